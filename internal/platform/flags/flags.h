// Command-line options in the single-dash style: -name, --name, -name=value, -name value,
// with the exact messages, usage listing and exit statuses users and support scripts rely on.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/clock/clock.h"

namespace vek::platform::flags {

class FlagSet {
 public:
  // program_name is the name shown in "Usage of <name>:".
  explicit FlagSet(std::string program_name);

  // Each registration sets *target to the default at once, so the target holds a sensible
  // value even when parsing stops early. A name registered again replaces the earlier option.
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Duration(std::string name, vek::platform::Duration* target,
                vek::platform::Duration default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);

  struct Result {
    int exit_status = 0;  // 0: parsed (or help asked for); 2: error
    bool stop = false;    // true: write `output` to standard error and exit with exit_status
    std::string output;   // error: the message line and the usage; help: the usage alone
    std::vector<std::string> remaining;  // the arguments left when parsing stopped
  };

  // args without the program name. Never prints and never exits: the caller does both, so the
  // parser can be driven from tests and from the interactive screen alike.
  Result Parse(const std::vector<std::string>& args);

  // "Usage of <name>:" and one entry per option in byte order of the names.
  std::string Usage() const;

 private:
  enum class Kind { kString, kDuration, kBool };
  struct Option {
    std::string name;
    std::string usage;
    Kind kind = Kind::kString;
    std::string* string_target = nullptr;
    vek::platform::Duration* duration_target = nullptr;
    bool* bool_target = nullptr;
    std::string default_text;  // as shown after "(default ", empty for the zero value
  };

  void Add(Option option);
  Option* Find(const std::string& name);

  std::string program_name_;
  std::vector<Option> options_;  // in registration order
};

}  // namespace vek::platform::flags
