#pragma once

// The system-call filters a process runs under, as the "Seccomp:" line (the mode: 0 none, 1
// strict, 2 filter) and the "Seccomp_filters:" line (their count, from Linux 5.9) of its
// /proc/<pid>/status show them. Nothing shows whose filters they are.

#include <optional>
#include <string_view>

namespace TessivaneSensors {

struct SystemCallFilters {
    unsigned mode = 0;
    std::optional<unsigned> count;

    /// The filters a status text shows; absent when a line of either is not a number, or when it
    /// gives a count without the mode. A kernel without seccomp prints neither line: nothing can
    /// be filtered there, and that reads as mode 0.
    static std::optional<SystemCallFilters> parse(std::string_view status);

    /// Whether this process runs under a system-call filter (mode 2, "filter"), as its own
    /// status shows; false when that cannot be read.
    static bool thisProcessFiltered();

    /// The sandboxes that usually put a program under a filter, for a line that names one.
    static constexpr std::string_view usualSources =
        "a container's seccomp profile (Docker's and Podman's default one too), systemd's SystemCallFilter=, "
        "Flatpak and Firejail each install one";
};

}  // namespace TessivaneSensors
