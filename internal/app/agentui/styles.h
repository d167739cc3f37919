// The screen's styles, built once.
#pragma once

#include "internal/platform/tui/style.h"

namespace vek::agentui {

const platform::tui::Style& titleStyle();
const platform::tui::Style& subtitleStyle();
const platform::tui::Style& okStyle();
const platform::tui::Style& warnStyle();
const platform::tui::Style& errorStyle();
const platform::tui::Style& mutedStyle();
// The frame around the whole block; its width is set anew for every frame.
const platform::tui::Style& boxStyle();

}  // namespace vek::agentui
