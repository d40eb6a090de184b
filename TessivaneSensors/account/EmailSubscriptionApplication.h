#pragma once

// Bringing the account service's email-subscription states into the settings without
// overwriting a local change made while the check that fetched them was in flight.
//
// The saved-account check takes a snapshot of the numeric "emailSubscription." settings
// before its first exchange, and applies the reply's states afterwards: a purpose is written
// only when its three keys (the state, ".registeredEpochMs" and ".mutationEpochMs") still hold
// what the snapshot saw, and only when the service's address for it matches the proof address
// (the kept subscription proof's email, else the saved account email), compared without
// regard to letter case. Both steps run on the main executor.

#include <atomic>
#include <map>
#include <optional>
#include <string>

namespace TessivaneSensors {

class UserDefaults;

namespace EmailSubscriptionApplication {

/// Settings key to number (a Boolean reads as 1 or 0) of every numeric setting whose key
/// begins with "emailSubscription.".
using Snapshot = std::map<std::string, double>;

Snapshot snapshot(UserDefaults& defaults);

/// A started application: a newer check may cancel it before it begins.
struct Handle {
    std::atomic<bool> cancelled{false};
};

/// Applies the states (see above); returns the states actually written. Writes nothing and
/// answers empty when `handle` was cancelled before the start.
std::map<std::string, bool> apply(UserDefaults& defaults, const std::map<std::string, bool>& subscriptions,
                                  const std::optional<std::map<std::string, std::string>>& subscriptionEmails,
                                  const std::optional<std::string>& replyEmail, const Snapshot& snapshot,
                                  const Handle& handle);

}  // namespace EmailSubscriptionApplication
}  // namespace TessivaneSensors
