#include "TessivaneSensors/platform/app/ApplicationWindows.h"

namespace TessivaneSensors::ApplicationWindows {
namespace {

std::vector<ApplicationWindow>& list() {
    static auto* instance = new std::vector<ApplicationWindow>;
    return *instance;
}

}  // namespace

std::vector<ApplicationWindow> windows() { return list(); }

void setWindows(std::vector<ApplicationWindow> windows) { list() = std::move(windows); }

}  // namespace TessivaneSensors::ApplicationWindows
