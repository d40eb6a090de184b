#pragma once

// The one error the update and installation code throws for its own refusals. Errors of the
// platform (transport, decoding, property lists, file writes, the Trash) and cancellation pass
// through unchanged beside it.
//
// Besides its case, a refusal may carry the reason it was made ("an absolute name: /etc/x", "the
// applications folder is reached through a link"). The reason is for the line the update road
// and the tools write beside the case's own; it takes no part in the case's identity, its text
// form or its bridged form.

#include <cstdint>
#include <exception>
#include <string>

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

    explicit SensorInstallationError(Case kind, std::string reason = {}) : kind_(kind), reason_(std::move(reason)) {}
    static SensorInstallationError download(std::string reason = {}) {
        return SensorInstallationError(Case::download, std::move(reason));
    }
    static SensorInstallationError untrusted(std::string reason = {}) {
        return SensorInstallationError(Case::untrusted, std::move(reason));
    }
    static SensorInstallationError install(std::string reason = {}) {
        return SensorInstallationError(Case::install, std::move(reason));
    }

    Case kind() const { return kind_; }
    /// Why the refusal was made, in a few words; empty when nothing more is known than the case.
    const std::string& reason() const { return reason_; }
    /// The bare case name: "download", "untrusted" or "install".
    const char* what() const noexcept override;
    /// Domain "TessivaneSensors.SensorInstallationError", the case number as code, and the
    /// platform's generic sentence as localized description.
    NativeError nativeError() const;

    bool operator==(const SensorInstallationError& other) const { return kind_ == other.kind_; }

private:
    Case kind_;
    std::string reason_;
};

/// The reason `error` carries when it is a `SensorInstallationError` with one; else empty.
std::string refusalReason(const std::exception& error);

}  // namespace TessivaneSensors
