// For the layers that add lines to the window-tree dump: text written the
// way the dump writes window text.
#pragma once

#include <string>

namespace nvplat::ui {

// The text in double quotes, with quotes, backslashes and control characters
// escaped (\", \\, \n, \r, \t, \xNN), so one window is one line.
std::string QuoteDumpText(const std::string& text);

// An image object's handle (icon, bitmap) as the dumps write it ("0xb10004");
// a front end asks the window's process for the image by this value
// (nvplat::ImageOfWindow).
std::string HandleText(const void* handle);

}  // namespace nvplat::ui
