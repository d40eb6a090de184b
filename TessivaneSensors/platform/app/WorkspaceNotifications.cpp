/*
 * Gives the workspace one notification centre of its own, held in a function-local static built on
 * the first call to center().
 */
#include "TessivaneSensors/platform/app/WorkspaceNotifications.h"

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors::WorkspaceNotifications {

NotificationCenter& center() {
    static NeverDestroyed<NotificationCenter> instance;
    return *instance;
}

}  // namespace TessivaneSensors::WorkspaceNotifications
