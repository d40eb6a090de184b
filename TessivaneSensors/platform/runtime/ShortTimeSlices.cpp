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

/// Sets the calling thread's slice (0: the scheduler's default) when it runs under the normal or
/// batch policy (a deadline thread's runtime is its budget), giving the slice it had; absent
/// when it was left as it was.
std::optional<std::uint64_t> setNormalSlice(std::uint64_t nanoseconds) noexcept {
    const int error = errno;
    sched_attr attributes;
    std::optional<std::uint64_t> previous;
    if (readAttributes(attributes) && (attributes.sched_policy == SCHED_NORMAL || attributes.sched_policy == SCHED_BATCH) &&
        setSlice(attributes, nanoseconds))
        previous = attributes.sched_runtime;
    errno = error;
    return previous;
}

}  // namespace

ShortTimeSlices::ShortTimeSlices() noexcept {
    if (const std::optional<std::uint64_t> previous = setNormalSlice(sliceNanoseconds)) {
        changed_ = true;
        previous_ = *previous;
    }
}

ShortTimeSlices::~ShortTimeSlices() {
    if (changed_) (void)setNormalSlice(previous_);
}

void ShortTimeSlices::dropInherited() noexcept { (void)setNormalSlice(0); }

UsualTimeSlices::UsualTimeSlices() noexcept {
    if (ShortTimeSlices::currentSlice() == ShortTimeSlices::sliceNanoseconds) shortSlice_ = setNormalSlice(0);
}

UsualTimeSlices::~UsualTimeSlices() {
    if (shortSlice_) (void)setNormalSlice(*shortSlice_);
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
