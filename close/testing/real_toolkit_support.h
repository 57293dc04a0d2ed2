// For tests in the real window toolkit: the windows a person would see on
// an X display, read from the X server itself (whichever process and thread
// drew them), and pictures of them.
#pragma once

#include <string>
#include <vector>

namespace close_test {

// The titles of the top-level windows shown (mapped and viewable) on the
// display; empty when it cannot be reached.
std::vector<std::string> ShownWindowTitles(const std::string& display);
bool WindowShown(const std::string& display, const std::string& title);

// The first shown window of that title as a binary PPM, as the server holds
// it; false when none is shown.
bool SaveShownWindowImage(const std::string& display, const std::string& title, const std::string& path);

// True when the PPM at `path` shows more than one flat colour (drawn).
bool ImageDrawn(const std::string& path);

}  // namespace close_test
