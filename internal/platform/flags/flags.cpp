/*
 * Registers command-line options with a default and a target, then walks an argument list and
 * writes what it reads into those targets. Strings, durations and bools are stored as soon as they
 * are met, while the values of parsed options are kept as text and read in a second pass after the
 * walk. Registration has to come before Parse, and the targets must outlive it, because the set
 * holds plain pointers to them. Failures come back as a message followed by the usage listing.
 */
#include "internal/platform/flags/flags.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/platform/text/timefmt.h"
#include "internal/platform/text/utf8.h"

namespace vek::platform::flags {

namespace {

// The truth values accepted after "=" for a bool option; anything else is an error so that a
// typo such as -json=yes is not silently read as false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Starts each further line of a usage text at the tab stop where the first one stands. A text
// ending in a newline therefore leaves an indented empty line behind it.
std::string IndentContinuations(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    if (c == '\n') {
      out += "\n    \t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Largest unit first: FormatSize takes the first one that divides evenly, so 2^30 prints as "1GiB"
// and not as "1024MiB".
constexpr std::pair<size_t, const char*> kSizeUnits[] = {
    {size_t{1} << 40, "TiB"}, {size_t{1} << 30, "GiB"}, {size_t{1} << 20, "MiB"}, {1024, "KiB"}};

}  // namespace

std::expected<size_t, std::string> ParseSize(std::string_view text) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  const std::string_view unit(end, text.data() + text.size() - end);
  // Zero marks an unknown unit, and the check below tests for it before dividing by scale. "16MiB"
  // gives n = 16 and unit "MiB"; "16MB" leaves scale at 0.
  size_t scale = unit.empty() ? 1 : 0;
  for (auto [size, suffix] : kSizeUnits) {
    if (unit == suffix) scale = size;
  }
  // The division finds an overflow before the product is formed. With a 64-bit size_t and GiB the
  // largest n is 17179869183, since one more would make exactly 2^64.
  if (ec != std::errc() || end == text.data() || scale == 0 || n > SIZE_MAX / scale ||
      n * scale == 0) {
    return std::unexpected("bad size " + std::string(text) +
                           ": want a positive number of bytes, KiB, MiB, GiB or TiB");
  }
  return n * scale;
}

std::string FormatSize(size_t n) {
  for (auto [size, suffix] : kSizeUnits) {
    // Zero is a multiple of every unit and would print as "0TiB" without the first test. 1536 is a
    // multiple of none and stays in bytes.
    if (n != 0 && n % size == 0) return std::to_string(n / size) + suffix;
  }
  return std::to_string(n);
}

std::optional<uint64_t> ParseCount(std::string_view text, uint64_t min, uint64_t max) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // For an unsigned type from_chars accepts no sign and no leading space, and comparing end with
  // the end of the text refuses anything after the digits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return std::nullopt;
  }
  return n;
}

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

void FlagSet::String(std::string name, std::string* target, std::string default_value,
                     std::string usage) {
  *target = default_value;
  Option o;
  o.name = std::move(name);
  o.usage = std::move(usage);
  o.kind = Kind::kString;
  o.string_target = target;
  // An empty default leaves default_text empty, which makes Usage drop the "(default ...)" part.
  if (!default_value.empty()) o.default_text = text::Quote(default_value);
  Add(std::move(o));
}

void FlagSet::Duration(std::string name, vek::platform::Duration* target,
                       vek::platform::Duration default_value, std::string usage) {
  *target = default_value;
  Option o;
  o.name = std::move(name);
  o.usage = std::move(usage);
  o.kind = Kind::kDuration;
  o.duration_target = target;
  if (default_value != vek::platform::Duration::zero()) {
    o.default_text = text::FormatDuration(default_value);
  }
  Add(std::move(o));
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  Option o;
  o.name = std::move(name);
  o.usage = std::move(usage);
  o.kind = Kind::kBool;
  o.bool_target = target;
  if (default_value) o.default_text = "true";
  Add(std::move(o));
}

void FlagSet::Size(std::string name, size_t* target, size_t default_value, Range range,
                   std::string usage) {
  *target = default_value;
  AddParsed(
      std::move(name), FormatSize(default_value), std::move(usage),
      [target, range = std::move(range)](std::string_view text) -> std::optional<std::string> {
        // "0" is how a size option that may be zero says so; ParseSize takes none.
        const std::expected<size_t, std::string> n =
            range.min == 0 && text == "0" ? 0 : ParseSize(text);
        // The target is written only for an accepted value, so a refusal leaves it as it was.
        if (n && *n >= range.min && *n <= range.max) {
          *target = *n;
          return std::nullopt;
        }
        // The option's own words come before both other reasons. Without them malformed text gets
        // ParseSize's error, and a well-formed size outside the range gets the bounds.
        if (!range.want.empty()) return range.want;
        if (!n) return n.error();
        return "want " + FormatSize(range.min) + " to " + FormatSize(range.max);
      });
}

std::string FlagSet::CountRefusal(const Range& range) {
  if (!range.want.empty()) return range.want;
  return "want " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

void FlagSet::AddParsed(std::string name, std::string default_text, std::string usage,
                        std::function<std::optional<std::string>(std::string_view)> parse) {
  Option o;
  o.name = std::move(name);
  o.usage = std::move(usage);
  o.kind = Kind::kParsed;
  o.parse = std::move(parse);
  if (!default_text.empty()) o.default_text = text::Quote(default_text);
  Add(std::move(o));
}

void FlagSet::Add(Option option) {
  // Replacing in place keeps names unique, which the lookups rely on when they stop at the first
  // match.
  if (Option* existing = Find(option.name)) {
    *existing = std::move(option);
    return;
  }
  options_.push_back(std::move(option));
}

FlagSet::Option* FlagSet::Find(const std::string& name) {
  for (Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result result;
  // Text left from an earlier Parse would otherwise be read again in the second pass. The targets
  // themselves are not set back to their defaults.
  for (Option& o : options_) o.given.reset();
  size_t i = 0;
  // This only records the failure. The walk breaks after calling it, and the second pass ends at
  // its check of stop.
  auto fail = [&](const std::string& message) {
    result.exit_status = 2;
    result.stop = true;
    // An option's name goes to the terminal as typed, so its control characters are escaped.
    result.output = text::Neutralize(message) + "\n" + Usage();
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // The argument stays unconsumed, as with any argument parsing stopped at.
      fail("bad flag syntax: " + s);
      break;
    }
    // From here the argument counts as consumed, so after an unknown option or a bad value the
    // remaining arguments start behind it.
    ++i;

    bool has_value = false;
    std::string value;
    // The value is copied out before name is cut at the "=". Only the first "=" splits, so
    // "name=a=b" gives the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    Option* o = Find(name);
    if (o == nullptr) {
      // Reached only when no such option is registered, so a program may define "h" or "help" for
      // itself.
      if (name == "help" || name == "h") {
        result.stop = true;
        result.output = Usage();
      } else {
        fail("flag provided but not defined: -" + name);
      }
      break;
    }

    if (o->kind == Kind::kBool) {
      if (!has_value) {
        *o->bool_target = true;
        continue;
      }
      const std::optional<bool> b = ParseBool(value);
      if (!b) {
        fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": parse error");
        break;
      }
      *o->bool_target = *b;
      continue;
    }

    if (!has_value) {
      // The next argument is the value whatever it looks like, so "-report-key -abc" works.
      if (i >= args.size()) {
        fail("flag needs an argument: -" + name);
        break;
      }
      value = args[i++];
    }
    if (o->kind == Kind::kString) {
      *o->string_target = std::move(value);
      continue;
    }
    if (o->kind == Kind::kParsed) {
      o->given = std::move(value);
      continue;
    }
    auto d = text::ParseDuration(value);
    if (!d) {
      fail("invalid value " + text::Quote(value) + " for flag -" + name + ": parse error");
      break;
    }
    *o->duration_target = *d;
  }
  result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Parsed values are read once every argument is: the last one given counts, and a request
  // for help or an unknown option is answered whatever the values.
  for (Option& o : options_) {
    if (result.stop) break;
    if (!o.given) continue;
    std::optional<std::string> reason = o.parse(*o.given);
    if (!reason) continue;
    fail("invalid value " + text::Quote(*o.given) + " for flag -" + o.name + ": " + *reason);
    // The reason is moved only after fail has copied it into the message.
    result.refused = Result::Refusal{o.name, *o.given, std::move(*reason)};
  }
  return result;
}

FlagSet::Takes FlagSet::What(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name != name) continue;
    if (o.kind == Kind::kBool) return Takes::kBool;
    if (o.kind == Kind::kDuration) return Takes::kDuration;
    return Takes::kText;
  }
  return Takes::kNone;
}

std::string FlagSet::Usage() const {
  std::vector<const Option*> sorted;
  sorted.reserve(options_.size());
  // Sorting pointers leaves options_ in registration order, the order in which Parse reads the
  // parsed values.
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  // The name is whatever started us (argv[0], a renamed .exe): outside text like any other.
  std::string out = "Usage of " + text::Neutralize(program_name_) + ":\n";
  for (const Option* o : sorted) {
    // Two spaces, a dash and one letter make the four characters tested below; a type word after
    // them makes the entry too long.
    std::string entry = "  -" + o->name;
    // A parsed option's value is typed as text in its parser's syntax.
    if (o->kind == Kind::kString || o->kind == Kind::kParsed) entry += " string";
    if (o->kind == Kind::kDuration) entry += " duration";
    // A one-letter bool fits before the tab stop; everything else gets its own line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += IndentContinuations(o->usage);
    if (!o->default_text.empty()) entry += " (default " + o->default_text + ")";
    entry += "\n";
    out += entry;
  }
  return out;
}

}  // namespace vek::platform::flags
