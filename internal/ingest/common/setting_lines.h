// The text of a settings file (the configuration file, the upload keys file): one
// "name value" a line, blank lines and comments left out.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vek::ingest {

struct SettingLine {
  size_t number = 0;       // from 1
  std::string_view name;   // up to the first space or tab
  std::string_view value;  // the rest, white space around it dropped
  bool bare = false;       // the name alone, nothing after it
};

// Every line but the blank ones and those whose first character after white space is #, as
// views into `text`.
std::vector<SettingLine> SettingLines(std::string_view text);

}  // namespace vek::ingest
