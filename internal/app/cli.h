// A small command-line parser for the service's entry point.
//
// An App has a name, version, usage line and string or switch flags with
// aliases; the help (--help, -h), version (--version, -v) flags and the help
// command (help, h) are built in. A flag is written with one or two dashes,
// its value after "=" or as the next argument (-c x, --conf=x); "--" or the
// first non-flag argument ends the flags. Help and version go to `out` and
// the action does not run. A missing required flag prints the help and fails
// with: Required flag "conf" not set; an unknown flag or a missing value
// prints "Incorrect Usage. <reason>", a blank line and the help, and fails
// with the reason. Not thread-safe; build and run on one thread.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "lib/common/error.h"

namespace quillon::app::cli {

struct Flag {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  bool required = false;
  bool takes_value = true;  // false: a switch (-x, -x=false)
};

// Parsed flag values by flag name (not alias).
class Values {
 public:
  bool IsSet(const std::string& name) const { return values_.count(name) > 0; }
  std::string String(const std::string& name) const;
  void Set(const std::string& name, std::string value) { values_[name] = std::move(value); }
  std::vector<std::string>& args() { return args_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> args_;  // positional arguments
};

struct App {
  std::string name;
  std::string version;
  std::string usage;
  std::vector<Flag> flags;
  std::function<Error(const Values&)> action;

  // args holds the program name first. Returns the parse error, the missing
  // flag error or the action's error.
  Error Run(const std::vector<std::string>& args, std::ostream& out) const;
  std::string Help() const;
};

}  // namespace quillon::app::cli
