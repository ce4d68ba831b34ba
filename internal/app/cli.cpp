/*
 * Parses command-line flags and dispatches for an App. Run takes args with the program name first,
 * reads the flags up to the first positional argument, and answers help or version at once. It
 * then requires every required flag and finally hands the collected Values to action. The help and
 * version flags are built in, listed in Help after the app's own flags, and recognised by
 * FindFlag.
 */
#include "internal/app/cli.h"

#include <algorithm>

#include "lib/format/format.h"

namespace quillon::app::cli {
namespace {

// Both built-in flags take no value; FindFlag tests them last, so they win over an app flag with
// the same name.
const Flag kHelpFlag{"help", {"h"}, "show help", false, false};
const Flag kVersionFlag{"version", {"v"}, "print the version", false, false};

bool Matches(const Flag& f, const std::string& name) {
  return f.name == name || std::find(f.aliases.begin(), f.aliases.end(), name) != f.aliases.end();
}

// A flag "config" with alias "c" that takes a value gives "--config value, -c value".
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

// The flag a command-line name means; null when none does.
const Flag* FindFlag(const std::vector<Flag>& flags, const std::string& name) {
  const Flag* flag = nullptr;
  for (const auto& f : flags) {
    // Without a break, a later flag in the list wins when two flags share a name.
    if (Matches(f, name)) flag = &f;
  }
  if (Matches(kHelpFlag, name)) flag = &kHelpFlag;
  if (Matches(kVersionFlag, name)) flag = &kVersionFlag;
  return flag;
}

// The spellings a boolean flag accepts after "=".
bool ParseBool(const std::string& value, bool* on) {
  if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
    *on = true;
    return true;
  }
  if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" || value == "False") {
    *on = false;
    return true;
  }
  return false;
}

// What the command line asked for.
struct Parsed {
  Values values;
  bool help = false;
  bool version = false;
};

// Reads the flag at args[*i] (a dash next) and its value, moving *i past
// them.
Error ReadFlag(const std::vector<Flag>& flags, const std::vector<std::string>& args, size_t* i, Parsed* parsed) {
  const std::string& s = args[*i];
  // "-name" and "--name" mean the same flag; the caller has already checked a leading dash and at
  // least two characters.
  size_t dashes = s[1] == '-' ? 2 : 1;
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=x"; a bare "--" never gets here.
  if (name.empty() || name[0] == '-' || name[0] == '=') return format::Errorf("bad flag syntax: %s", s);
  ++*i;
  bool has_value = false;
  std::string value;
  // "--config=a.yaml" carries its value inline, and the name is cut back to "config".
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  const Flag* flag = FindFlag(flags, name);
  if (flag == nullptr) return format::Errorf("flag provided but not defined: -%s", name);
  // A bare boolean flag means true. "=false" on an app flag stores nothing, so IsSet stays false
  // for it.
  if (!flag->takes_value) {
    bool on = true;
    if (has_value && !ParseBool(value, &on)) {
      return format::Errorf("invalid boolean value %q for -%s: parse error", value, name);
    }
    if (flag == &kHelpFlag)
      parsed->help = on;
    else if (flag == &kVersionFlag)
      parsed->version = on;
    else if (on)
      parsed->values.Set(flag->name, "true");
    return Error();
  }
  if (!has_value) {
    // A valued flag without "=" takes the next argument, even one that starts with a dash.
    if (*i >= args.size()) return format::Errorf("flag needs an argument: -%s", name);
    value = args[(*i)++];
  }
  parsed->values.Set(flag->name, value);
  return Error();
}

// Flags up to the first positional argument or "--"; the rest are
// positional.
Error ParseArgs(const std::vector<Flag>& flags, const std::vector<std::string>& args, Parsed* parsed) {
  // Index 0 is the program name and is skipped.
  size_t i = 1;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument without a leading dash ends the flags; later dashed arguments are
    // positional.
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    if (Error err = ReadFlag(flags, args, &i, parsed)) return err;
  }
  for (; i < args.size(); ++i) parsed->values.args().push_back(args[i]);
  return Error();
}

}  // namespace

std::string Values::String(const std::string& name) const {
  auto it = values_.find(name);
  // An unset flag and a flag set to "" both give the empty string.
  return it == values_.end() ? std::string() : it->second;
}

std::string App::Help() const {
  std::vector<Flag> all = flags;
  all.push_back(kHelpFlag);
  all.push_back(kVersionFlag);
  size_t width = 0;
  // Every title is padded to the longest one plus two spaces so the usage texts line up.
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
  Parsed parsed;
  // A parse error prints "Incorrect Usage." and the help, then returns the same error.
  if (Error err = ParseArgs(flags, args, &parsed)) {
    out << "Incorrect Usage. " << err.message() << "\n\n" << Help();
    out.flush();
    return err;
  }
  auto print = [&](const std::string& text) {
    out << text;
    out.flush();
    return Error();
  };
  const Values& values = parsed.values;
  if (parsed.help) return print(Help());
  if (parsed.version) return print(format::Format("%v version %v\n", name, version));
  // A first positional "help" or "h" also prints the help, like the flag.
  if (!values.args().empty() && (values.args()[0] == "help" || values.args()[0] == "h")) return print(Help());
  // Required flags are checked only after help and version, so those work without them.
  for (const auto& f : flags) {
    if (f.required && !values.IsSet(f.name)) {
      out << Help();
      out.flush();
      return format::Errorf("Required flag %q not set", f.name);
    }
  }
  out.flush();
  // Without an action, Run succeeds after parsing.
  return action ? action(values) : Error();
}

}  // namespace quillon::app::cli
