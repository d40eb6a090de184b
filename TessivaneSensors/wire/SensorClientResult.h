#pragma once

// The status vocabulary of the sensor client and the result of a sensor snapshot query.
// The sibling results of the other queries are declared with the client (SensorClient.h).

#include <optional>
#include <string_view>

#include "TessivaneSensors/wire/RawValue.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"

namespace TessivaneSensors {

/// The outcome of `SensorClient::read()`: a status and, exactly when the status is
/// `connected`, the snapshot that decoded and validated.
struct SensorClientResult {
    /// How one client call ended. Every failure of a query maps to exactly one of these.
    enum class Status {
        connected,    ///< the exchange completed and the reply decoded and validated
        missing,      ///< no companion is listening: no socket file, or nothing accepts on it
        untrusted,    ///< the process at the other end is not the companion of the same user
        timeout,      ///< the deadline passed, or the connection broke or closed early
        invalid,      ///< the request did not encode, or the reply's length or content was refused
        unavailable,  ///< no container, address or socket, or the connection ended in an error
    };

    Status status = Status::unavailable;
    std::optional<SensorSnapshot> snapshot;
};

std::string_view rawValue(SensorClientResult::Status status);
template <>
std::optional<SensorClientResult::Status> fromRaw<SensorClientResult::Status>(std::string_view raw);

}  // namespace TessivaneSensors
