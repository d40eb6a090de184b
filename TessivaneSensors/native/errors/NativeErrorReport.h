#pragma once

// The error report posted once per reported error to the service path "client-error", and its
// two encoders: the details of an error as JSON text within a byte budget (naming what was
// left out), and the whole report as a packet of at most 4096 bytes (shedding fields in a fixed
// order, with a fixed last-resort packet when nothing else fits).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"
#include "TessivaneSensors/native/errors/NativeError.h"

namespace TessivaneSensors {

struct NativeErrorReport {
    /// The largest byte length of a packet, and of any single text field the packet keeps.
    static constexpr std::int64_t CLIENT_ERROR_PACKET_MAX_BYTES = 4096;

    std::string eventId;
    std::int64_t level = 2;
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> source;
    std::optional<std::string> details;
    std::optional<std::string> locale;
    std::optional<std::string> timezone;
    std::optional<std::string> platform;
    std::optional<std::string> platformVersion;
    std::optional<std::string> nativeAppVersion;
    std::optional<std::string> sessionId;
    std::optional<NativeDiagnosticContext> context;
    std::optional<bool> oversized;
    std::optional<std::vector<std::string>> omittedFields;
    std::optional<std::int64_t> originalBytes;
    std::optional<bool> encodingFailure;

    /// The result of `encodeDetails`.
    struct DetailsEncoding {
        std::optional<std::string> text;      ///< the JSON text, absent when nothing could be kept
        std::vector<std::string> omitted;     ///< paths left out, in the order met
        bool failed = false;                  ///< something was not representable (not merely too large)
        std::optional<std::int64_t> originalBytes;  ///< the largest raw-data size met

        /// "(text: Optional("{...}"), omitted: ["details"], failed: true, originalBytes: nil)"
        std::string debugDescription() const;
        bool operator==(const DetailsEncoding&) const = default;
    };

    /// The details map as compact JSON text with sorted keys, cut to `maximumBytes` (4096 when
    /// absent). Never fails; visits at most 4096 values and 2048 levels.
    static DetailsEncoding encodeDetails(const NativeDetailValue::Map& details,
                                         std::optional<std::int64_t> maximumBytes = std::nullopt);

    /// The packet: the report as a JSON object of at most 4096 bytes, keys sorted at every
    /// level, "/" written as "\/". Throws `JsonEncodeError` only when the encoder itself fails.
    static std::string encodePacket(const NativeErrorReport& report);
};

}  // namespace TessivaneSensors
