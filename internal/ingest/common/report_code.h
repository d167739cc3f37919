// The agent's diagnostic codes, as every room of vek-ingest reads them: the two forms an upload
// may carry, and the key a typed or dictated code is looked up by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vek::ingest {

// A diagnostic code in one of the agent's two forms: VEK-YYYYMMDD-XXXXXXXX (eight upper-case
// hex digits) or VEK-YYYYMMDD-NNNNNN.
bool ValidDiagnosticID(std::string_view id);

// A diagnostic code as support types it, reduced to what identifies it: ASCII letters and
// digits only, upper case, with the "VEK" prefix added when it was left out. Spaces, dashes
// and other separators a user adds or drops while dictating do not count.
// "vek 20251103 09af-3c7e" and "VEK-20251103-09AF3C7E" give "VEK2025110309AF3C7E".
std::string CodeKey(std::string_view typed);

// What follows the date in a code key ("VEK" + eight date digits): the eight hex digits (or
// the six digits of the older form); empty for a key too short to have them.
std::string CodeTail(std::string_view code_key);

// One way to read a code as it was dictated or typed.
struct SpokenCode {
  std::string date;  // YYYYMMDD when the text holds a date; empty when it holds none
  std::string tail;  // what follows the date (or the whole text): upper case, look-alikes of
                     // digits read as digits; may be of the wrong length or hold non-hex
  // The code key of a whole code (CodeKey of "VEK-date-tail"); empty without a date or tail.
  std::string Key() const;
  friend bool operator==(const SpokenCode&, const SpokenCode&) = default;
};

// The readings of a code as people say and type it, most likely first (one or two, none for
// text that holds no code): any separators; a prefix that is missing, misspelt or Cyrillic
// (VEK, VK, VEC, ВЕК, МУЛ typed in the Russian layout...); Cyrillic letters that look like
// Latin ones or sit on the same keys of the Russian layout (А В С Е and lower case either
// way, У Ф И on the hex letters' keys); O for 0, I and L for 1, З for 3. The date may be
// YYYYMMDD, YYYY-MM-DD or DD.MM.YYYY. A text without a date is read as the tail alone, and an
// eight-digit date alone also as a tail.
std::vector<SpokenCode> ReadSpokenCode(std::string_view typed);

}  // namespace vek::ingest
