// The archive digest: SHA-256 in 1 MiB slices on a detached task, stopped by the caller's
// cancellation between slices.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <thread>

#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/update/SensorInstallPreparation.h"

namespace TessivaneSensors {
namespace {

// The reference: OpenSSL's one-shot SHA-256, formatted here.
std::string oneShot(const std::string& data) {
    unsigned char value[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), value);
    char text[65];
    for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", value[i]);
    return text;
}

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    // Byte i is (i * 131 + i / 7) & 0xff, so i = 8 gives 1049 & 0xff = 25. The bytes keep varying
    // across the 1 MiB slices, so a dropped or repeated slice would change the hash.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return data;
}

TEST(SensorInstallPreparation, DigestsEverySliceBoundaryLikeAOneShotHash) {
    // Empty input hashes no slice but must still give a full 64-character digest.
    EXPECT_EQ(SensorInstallPreparation::digest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(SensorInstallPreparation::digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One byte below, exactly at and one byte above a 1 MiB slice, then three full slices plus a
    // 5-byte tail.
    for (std::size_t size : {std::size_t{1048575}, std::size_t{1048576}, std::size_t{1048577}, std::size_t{3145728 + 5}}) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size);
        const std::string digest = SensorInstallPreparation::digest(data);
        EXPECT_EQ(digest, oneShot(data));
        EXPECT_EQ(digest.size(), 64u);
        // Only lower-case hex is accepted, which the `%02x` reference also produces.
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

// Runs `body` in a task that is already cancelled when `body` starts.
template <class F>
void inCancelledTask(F body) {
    // `body` waits on `go` until `cancel()` has been called, so its first instruction runs in an
    // already cancelled task. `wait()` keeps the locals captured by reference alive until `body`
    // ends.
    std::atomic<bool> go{false};
    TaskHandle task = Task::detached([&] {
        while (!go) std::this_thread::yield();
        body();
    });
    task.cancel();
    go = true;
    task.wait();
}

TEST(SensorInstallPreparation, ACancelledCallerGetsTheCancellationErrorUnlessNothingIsLeftToHash) {
    // 4 MiB means four slices, so at least one cancellation check happens before the end.
    const std::string data = pattern(4 * 1048576);
    bool cancelled = false;
    inCancelledTask([&] {
        try {
            SensorInstallPreparation::digest(data);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    EXPECT_TRUE(cancelled);

    // Empty input hashes no slice, so there is no check at which to stop.
    std::string emptyDigest;
    inCancelledTask([&] { emptyDigest = SensorInstallPreparation::digest(""); });
    EXPECT_EQ(emptyDigest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SensorInstallPreparation, CancellingWhileHashingStopsBeforeTheEnd) {
    // 64 slices of 1 MiB leave many checks after `started` is set, so the cancel from the test
    // thread is expected to land before the last slice.
    const std::string data(64 * 1048576, 'x');
    std::atomic<bool> started{false};
    bool cancelled = false;
    TaskHandle task = Task::detached([&] {
        started = true;
        try {
            SensorInstallPreparation::digest(data);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    while (!started) std::this_thread::yield();
    task.cancel();
    // Waiting is needed before `data` and `cancelled` leave scope, because the detached task
    // captured them by reference.
    task.wait();
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace TessivaneSensors
