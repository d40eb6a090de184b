#pragma once

// The application's window list, as far as the shared layer looks at it: each window's
// visibility and the size of its content layout rectangle in points. Nothing here reads a
// display: the embedding application keeps the list up to date. Main thread only.

#include <vector>

namespace TessivaneSensors {

struct ApplicationWindow {
    bool isVisible = false;
    double contentWidth = 0;
    double contentHeight = 0;
};

namespace ApplicationWindows {

/// The windows in the order the application lists them (empty until set).
std::vector<ApplicationWindow> windows();
void setWindows(std::vector<ApplicationWindow> windows);

}  // namespace ApplicationWindows
}  // namespace TessivaneSensors
