// Command-line options in the single-dash style: -name, --name, -name=value, -name value,
// with the exact messages, usage listing and exit statuses users and support scripts rely on.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/clock/clock.h"

namespace vek::platform::flags {

// A byte count as Size options take it: "1048576", "512KiB", "16MiB", "20GiB", "2TiB", never zero
// and never more than size_t holds. The error names the text and the forms a size takes.
std::expected<size_t, std::string> ParseSize(std::string_view text);

// The shortest exact form ParseSize reads back: "16MiB", "1KiB", "1000", "0".
std::string FormatSize(size_t n);

// A whole decimal number from min to max, nothing before or after it.
std::optional<uint64_t> ParseCount(std::string_view text, uint64_t min, uint64_t max);

// The values a Count or Size option accepts, both ends included. A refused value is told
// "want <min> to <max>" (a size's malformed text: what a size looks like) unless `want` gives
// the words for every refusal of the option.
struct Range {
  uint64_t min = 0;
  uint64_t max = UINT64_MAX;
  std::string want = {};
};

// Reads an option's text into its target, or says why the text is refused.
template <class T>
using Parser = std::function<std::optional<std::string>(std::string_view text, T* target)>;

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

  // An option of any type. `parse` reads default_text at once (it must accept it) and the last
  // value given once every argument is parsed, so a later value replaces a bad earlier one and
  // -h or an unknown option is answered whatever the values. A refusal is an error:
  // "invalid value "<text>" for flag -<name>: <reason>", the usage, exit status 2.
  // The listing shows the option as a string with default_text quoted, as users type it.
  template <class T>
  void Value(std::string name, T* target, std::string default_text, std::string usage,
             std::type_identity_t<Parser<T>> parse) {
    parse(default_text, target);
    AddParsed(
        std::move(name), std::move(default_text), std::move(usage),
        [target, parse = std::move(parse)](std::string_view text) { return parse(text, target); });
  }

  // A whole number within `range`, which T must hold.
  template <std::integral T>
  void Count(std::string name, T* target, std::type_identity_t<T> default_value, Range range,
             std::string usage) {
    *target = default_value;
    AddParsed(
        std::move(name), std::to_string(default_value), std::move(usage),
        [target, range = std::move(range)](std::string_view text) -> std::optional<std::string> {
          const std::optional<uint64_t> n = ParseCount(text, range.min, range.max);
          if (!n) return CountRefusal(range);
          *target = static_cast<T>(*n);
          return std::nullopt;
        });
  }

  // A byte count in ParseSize's forms within `range`; with a range from 0, "0" is zero.
  void Size(std::string name, size_t* target, size_t default_value, Range range, std::string usage);

  struct Result {
    int exit_status = 0;  // 0: parsed (or help asked for); 2: error
    bool stop = false;    // true: write `output` to standard error and exit with exit_status
    std::string output;   // error: the message line and the usage; help: the usage alone
    std::vector<std::string> remaining;  // the arguments left when parsing stopped

    // Set when the parser of a Value, Count or Size option refused its value (then `stop` is
    // true and exit_status 2), so that a caller may word the refusal its own way.
    struct Refusal {
      std::string flag;  // without the dash
      std::string value;
      std::string reason;
    };
    std::optional<Refusal> refused;
  };

  // args without the program name. Never prints and never exits: the caller does both, so the
  // parser can be driven from tests and from the interactive screen alike.
  Result Parse(const std::vector<std::string>& args);

  // "Usage of <name>:" and one entry per option in byte order of the names.
  std::string Usage() const;

  // What an option takes, for callers that build arguments from another source (a file of
  // settings): kNone for a name that is no option.
  enum class Takes { kNone, kBool, kDuration, kText };
  Takes What(std::string_view name) const;

 private:
  enum class Kind { kString, kDuration, kBool, kParsed };
  struct Option {
    std::string name;
    std::string usage;
    Kind kind = Kind::kString;
    std::string* string_target = nullptr;
    vek::platform::Duration* duration_target = nullptr;
    bool* bool_target = nullptr;
    std::function<std::optional<std::string>(std::string_view)> parse;  // kParsed
    std::optional<std::string> given;  // kParsed: the last value of this Parse, read at its end
    std::string default_text;          // as shown after "(default ", empty for the zero value
  };

  static std::string CountRefusal(const Range& range);
  void AddParsed(std::string name, std::string default_text, std::string usage,
                 std::function<std::optional<std::string>(std::string_view)> parse);
  void Add(Option option);
  Option* Find(const std::string& name);

  std::string program_name_;
  std::vector<Option> options_;  // in registration order
};

}  // namespace vek::platform::flags
