#include "internal/app/cli.h"

#include <algorithm>

#include "lib/format/format.h"

namespace quillon::app::cli {
namespace {

const Flag kHelpFlag{"help", {"h"}, "show help", false, false};
const Flag kVersionFlag{"version", {"v"}, "print the version", false, false};

bool Matches(const Flag& f, const std::string& name) {
  return f.name == name || std::find(f.aliases.begin(), f.aliases.end(), name) != f.aliases.end();
}

std::string FlagTitle(const Flag& f) {
  std::string title;
  auto one = [&](const std::string& n) {
    if (!title.empty()) title += ", ";
    title += (n.size() == 1 ? "-" : "--") + n;
    if (f.takes_value) title += " value";
  };
  one(f.name);
  for (const auto& a : f.aliases) one(a);
  return title;
}

}  // namespace

std::string Values::String(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::string App::Help() const {
  std::vector<Flag> all = flags;
  all.push_back(kHelpFlag);
  all.push_back(kVersionFlag);
  size_t width = 0;
  for (const auto& f : all) width = std::max(width, FlagTitle(f).size());

  std::string out = "NAME:\n   " + name + " - " + usage + "\n\n";
  out += "USAGE:\n   " + name + " [global options] command [command options] [arguments...]\n\n";
  out += "VERSION:\n   " + version + "\n\n";
  out += "COMMANDS:\n   help, h  Shows a list of commands or help for one command\n\n";
  out += "GLOBAL OPTIONS:\n";
  for (const auto& f : all) {
    std::string title = FlagTitle(f);
    out += "   " + title + std::string(width - title.size() + 2, ' ') + f.usage;
    if (f.required) out += " (required)";
    out += "\n";
  }
  return out;
}

Error App::Run(const std::vector<std::string>& args, std::ostream& out) const {
  Values values;
  bool help = false;
  bool version_flag = false;

  auto fail = [&](const Error& err) {
    out << "Incorrect Usage. " << err.message() << "\n\n" << Help();
    out.flush();
    return err;
  };

  size_t i = 1;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = s[1] == '-' ? 2 : 1;
    if (dashes == 2 && s.size() == 2) {
      ++i;
      break;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(format::Errorf("bad flag syntax: %s", s));
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags) {
      if (Matches(f, name)) flag = &f;
    }
    if (Matches(kHelpFlag, name)) flag = &kHelpFlag;
    if (Matches(kVersionFlag, name)) flag = &kVersionFlag;
    if (flag == nullptr) return fail(format::Errorf("flag provided but not defined: -%s", name));

    if (!flag->takes_value) {
      bool on = true;
      if (has_value) {
        if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
          on = true;
        } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                   value == "False") {
          on = false;
        } else {
          return fail(format::Errorf("invalid boolean value %q for -%s: parse error", value, name));
        }
      }
      if (flag == &kHelpFlag)
        help = on;
      else if (flag == &kVersionFlag)
        version_flag = on;
      else if (on)
        values.Set(flag->name, "true");
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail(format::Errorf("flag needs an argument: -%s", name));
      value = args[i++];
    }
    values.Set(flag->name, value);
  }
  for (; i < args.size(); ++i) values.args().push_back(args[i]);

  if (help) {
    out << Help();
    out.flush();
    return Error();
  }
  if (version_flag) {
    out << format::Format("%v version %v\n", name, version);
    out.flush();
    return Error();
  }
  if (!values.args().empty() && (values.args()[0] == "help" || values.args()[0] == "h")) {
    out << Help();
    out.flush();
    return Error();
  }
  for (const auto& f : flags) {
    if (f.required && !values.IsSet(f.name)) {
      out << Help();
      out.flush();
      return format::Errorf("Required flag %q not set", f.name);
    }
  }
  out.flush();
  return action ? action(values) : Error();
}

}  // namespace quillon::app::cli
