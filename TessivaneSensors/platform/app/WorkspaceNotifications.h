#pragma once

// The shared workspace's own notification centre, where the system announces sleep and wake.
// Nothing here watches power events: the embedding application posts these notices on the
// main executor when it learns of them (from logind's PrepareForSleep signal, for example).

#include "TessivaneSensors/platform/runtime/NotificationCenter.h"

namespace TessivaneSensors::WorkspaceNotifications {

inline constexpr const char* willSleep = "NSWorkspaceWillSleepNotification";
inline constexpr const char* didWake = "NSWorkspaceDidWakeNotification";

/// The workspace's notification centre (apart from the default centre).
NotificationCenter& center();

}  // namespace TessivaneSensors::WorkspaceNotifications
