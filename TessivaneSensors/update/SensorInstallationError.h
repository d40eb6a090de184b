#pragma once

// The one error the update and installation code throws for its own refusals. Errors of the
// platform (transport, decoding, property lists, file writes, the Trash) and cancellation pass
// through unchanged beside it.

#include <cstdint>
#include <exception>

#include "TessivaneSensors/native/errors/NativeError.h"

namespace TessivaneSensors {

class SensorInstallationError : public std::exception {
public:
    /// The cases, numbered as they are bridged to an error code.
    enum class Case : std::int64_t {
        download = 0,   ///< a fetched reply fails a transfer check
        untrusted = 1,  ///< content fails an identity, integrity, signature or age check
        install = 2,    ///< a file or process operation fails
    };

    explicit SensorInstallationError(Case kind) : kind_(kind) {}
    static SensorInstallationError download() { return SensorInstallationError(Case::download); }
    static SensorInstallationError untrusted() { return SensorInstallationError(Case::untrusted); }
    static SensorInstallationError install() { return SensorInstallationError(Case::install); }

    Case kind() const { return kind_; }
    /// The bare case name: "download", "untrusted" or "install".
    const char* what() const noexcept override;
    /// Domain "TessivaneSensors.SensorInstallationError", the case number as code, and the
    /// platform's generic sentence as localized description.
    NativeError nativeError() const;

    bool operator==(const SensorInstallationError& other) const { return kind_ == other.kind_; }

private:
    Case kind_;
};

}  // namespace TessivaneSensors
