/*
 * Holds one process-wide window list that is never destroyed. windows returns a copy, so callers
 * can keep it while setWindows replaces the list.
 */
#include "TessivaneSensors/platform/app/ApplicationWindows.h"

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors::ApplicationWindows {
namespace {

std::vector<ApplicationWindow>& list() {
    static NeverDestroyed<std::vector<ApplicationWindow>> instance;
    return *instance;
}

}  // namespace

std::vector<ApplicationWindow> windows() { return list(); }

void setWindows(std::vector<ApplicationWindow> windows) { list() = std::move(windows); }

}  // namespace TessivaneSensors::ApplicationWindows
