// The console's one stylesheet, served as /support/console.css.
#pragma once

#include <string_view>

namespace vek::ingest::console {

std::string_view StyleSheet();

}  // namespace vek::ingest::console
