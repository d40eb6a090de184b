#include "TessivaneSensors/platform/runtime/ShortTimeSlices.h"

#include <linux/sched.h>
#include <linux/sched/types.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace TessivaneSensors {
namespace {

bool readAttributes(sched_attr& attributes) noexcept {
    attributes = sched_attr{};
    return ::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0;
}

/// Sets the calling thread's slice, keeping its policy, nice value and reset-on-fork flag.
bool setSlice(sched_attr attributes, std::uint64_t nanoseconds) noexcept {
    attributes.size = sizeof attributes;
    attributes.sched_flags &= SCHED_FLAG_RESET_ON_FORK;
    attributes.sched_runtime = nanoseconds;
    return ::syscall(SYS_sched_setattr, 0, &attributes, 0) == 0;
}

}  // namespace

ShortTimeSlices::ShortTimeSlices() noexcept {
    const int error = errno;
    sched_attr attributes;
    if (readAttributes(attributes) && (attributes.sched_policy == SCHED_NORMAL || attributes.sched_policy == SCHED_BATCH) &&
        setSlice(attributes, sliceNanoseconds)) {
        changed_ = true;
        previous_ = attributes.sched_runtime;
    }
    errno = error;
}

ShortTimeSlices::~ShortTimeSlices() {
    if (!changed_) return;
    const int error = errno;
    sched_attr attributes;
    if (readAttributes(attributes)) (void)setSlice(attributes, previous_);
    errno = error;
}

std::optional<std::uint64_t> ShortTimeSlices::currentSlice() noexcept {
    const int error = errno;
    sched_attr attributes;
    const bool read = readAttributes(attributes);
    errno = error;
    if (!read) return std::nullopt;
    return attributes.sched_runtime;
}

}  // namespace TessivaneSensors
