// The agent's diagnostic codes, as every room of vek-ingest reads them: the two forms an upload
// may carry, and the key a typed or dictated code is looked up by.
#pragma once

#include <string>
#include <string_view>

namespace vek::ingest {

// A diagnostic code in one of the agent's two forms: VEK-YYYYMMDD-XXXXXXXX (eight upper-case
// hex digits) or VEK-YYYYMMDD-NNNNNN.
bool ValidDiagnosticID(std::string_view id);

// A diagnostic code as support types it, reduced to what identifies it: ASCII letters and
// digits only, upper case, with the "VEK" prefix added when it was left out. Spaces, dashes
// and other separators a user adds or drops while dictating do not count.
// "vek 20251103 09af-3c7e" and "VEK-20251103-09AF3C7E" give "VEK2025110309AF3C7E".
std::string CodeKey(std::string_view typed);

}  // namespace vek::ingest
