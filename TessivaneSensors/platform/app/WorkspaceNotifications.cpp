#include "TessivaneSensors/platform/app/WorkspaceNotifications.h"

namespace TessivaneSensors::WorkspaceNotifications {

NotificationCenter& center() {
    static auto* instance = new NotificationCenter;
    return *instance;
}

}  // namespace TessivaneSensors::WorkspaceNotifications
