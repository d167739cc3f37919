// IBM code page 866, the DOS Cyrillic OEM code page of the Russian Windows console.
#pragma once

#include <string>
#include <string_view>

namespace vek::platform::text {

// Decodes every byte from code page 866 into UTF-8: 0x00-0x7F are ASCII, 0x80-0xFF the code
// page's Cyrillic letters, box drawing and signs.
std::string DecodeCP866(std::string_view bytes);

}  // namespace vek::platform::text
