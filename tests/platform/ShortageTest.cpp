// The one rule both servers follow when accept4 fails, and what counts as a want of threads,
// descriptors or memory.

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/AcceptFailure.h"
#include "TessivaneSensors/platform/ResourceShortage.h"

namespace TessivaneSensors {
namespace {

// Each row pairs an errno value with the verdict acceptFailure must give, so that every listed
// error gets checked against its expected verdict of going on, pausing or ending.
TEST(AcceptFailure, EachErrorGoesOnPausesOrEnds) {
    const struct {
        int error;
        AcceptFailure expected;
    } rows[] = {
        {EINTR, AcceptFailure::goOn},   {EAGAIN, AcceptFailure::goOn},     {ECONNABORTED, AcceptFailure::goOn},
        {EPROTO, AcceptFailure::goOn},  {EMFILE, AcceptFailure::pause},    {ENFILE, AcceptFailure::pause},
        {ENOBUFS, AcceptFailure::pause}, {ENOMEM, AcceptFailure::pause},   {EPERM, AcceptFailure::pause},
        {EACCES, AcceptFailure::pause}, {EINVAL, AcceptFailure::end},      {EBADF, AcceptFailure::end},
        {ENOTSOCK, AcceptFailure::end}, {EOPNOTSUPP, AcceptFailure::end},  {EFAULT, AcceptFailure::end},
    };
    // Printing strerror with a failed expectation names the errno that broke.
    for (const auto& row : rows) EXPECT_EQ(acceptFailure(row.error), row.expected) << std::strerror(row.error);

    // ENFILE's reason says the whole system has run out, and ENOBUFS is counted as a want of
    // memory.
    EXPECT_EQ(acceptPauseReason(ENFILE, "program"), "for want of descriptors: the system has none left");
    EXPECT_EQ(acceptPauseReason(ENOBUFS, "program"), "for want of memory");
    // The EACCES reason ends with the system's own text for the error, so the test builds it from
    // strerror.
    EXPECT_EQ(acceptPauseReason(EACCES, "program"),
              "because a security module refuses it (" + std::string(std::strerror(EACCES)) + ")");
}

// The first paused() call reports the pause and repeats stay silent until accepted() clears the
// state, so the next shortage is reported again.
TEST(AcceptFailure, APauseIsSaidOncePerShortage) {
    AcceptPauseNotice notice;
    EXPECT_TRUE(notice.paused());
    EXPECT_FALSE(notice.paused());
    notice.accepted();
    EXPECT_TRUE(notice.paused());
}

TEST(ResourceShortage, OnlyAWantOfThreadsDescriptorsOrMemoryCounts) {
    // Wraps any thrown value in an exception_ptr, the form resourceShortage takes.
    auto of = [](auto error) { return resourceShortage(std::make_exception_ptr(error)); };
    EXPECT_EQ(of(std::bad_alloc()), ResourceShortage::memory);
    EXPECT_EQ(of(std::system_error(ENOMEM, std::generic_category())), ResourceShortage::memory);
    // EMFILE counts under the system category as well as the generic one.
    EXPECT_EQ(of(std::system_error(EMFILE, std::system_category())), ResourceShortage::descriptors);
    EXPECT_EQ(of(std::system_error(ENFILE, std::generic_category())), ResourceShortage::descriptors);
    // The error code for resource_unavailable_try_again, not bad_alloc, marks a want of threads.
    EXPECT_EQ(of(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
              ResourceShortage::threads);
    EXPECT_EQ(of(std::system_error(EINVAL, std::generic_category())), std::nullopt);
    // Only the exception's type counts, not its message text.
    EXPECT_EQ(of(std::runtime_error("std::bad_alloc")), std::nullopt);
    // A null exception_ptr is no shortage.
    EXPECT_EQ(resourceShortage(nullptr), std::nullopt);
}

}  // namespace
}  // namespace TessivaneSensors
