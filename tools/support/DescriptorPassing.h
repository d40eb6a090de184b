#pragma once

// One descriptor at a time over a Unix socket (SCM_RIGHTS), with one byte of data beside it: how
// the socket-peer tool lends the connections it accepts to the test or benchmark that serves them.

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

/// Sends a copy of `descriptor` with the byte `byte` over `channel`; false when it was not sent.
bool sendDescriptor(int channel, int descriptor, char byte);

/// The next descriptor sent over `channel` (received close-on-exec); empty when the message
/// carried none, or the channel has ended.
UniqueFd receiveDescriptor(int channel);

}  // namespace TessivaneSensors
