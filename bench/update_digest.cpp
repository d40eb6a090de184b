// The archive digest over a 64 MiB archive, next to the system's sha256sum of the same file, and
// one inspection of a sealed bundle.
//
//   build/rel/bench/bench_update_digest

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/update/SensorBundleInspection.h"
#include "TessivaneSensors/update/SensorInstallPreparation.h"

using namespace TessivaneSensors;

// Declared here for posix_spawn, which takes the environment to hand to sha256sum; the child gets
// this process's environment unchanged.
extern char** environ;

namespace {

// Made on first use; `removeScratch` still names it as static objects are torn down.
const std::filesystem::path& scratch() {
    // The lambda runs once, on the first call; if mkdtemp fails it throws out of that call, and a
    // later call tries again because the static was never initialized.
    static const NeverDestroyed<std::filesystem::path> path([] {
        std::string pattern = "/tmp/tessivane-bench-XXXXXX";
        // mkdtemp replaces the trailing six X characters in place, which is why the pattern is a
        // mutable string whose data is passed and then turned into the path.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(pattern);
    }());
    return *path;
}

// Creates any missing parent folders first; the stream is a temporary, so the file is flushed and
// closed at the end of the statement.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    // Fills eight bytes per draw; when size is not a multiple of 8 the tail stays zero, e.g. size
    // 20 gets draws at 0 and 8 and leaves bytes 16 to 19 at zero.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(&bytes[i], &value, 8);
    }
    return bytes;
}

const std::string& archive() {
    static const std::string bytes = [] {
        // 64u << 20 is 67 108 864 bytes; seed 1 gives the same archive on every run, and it is
        // written to disk once so sha256sumOfArchive reads identical bytes.
        std::string data = randomBytes(64u << 20, 1);
        writeFile(scratch() / "archive.zip", data);
        return data;
    }();
    return bytes;
}

void digestOfArchive(benchmark::State& state) {
    const std::string& data = archive();
    // Digests the in-memory string, so no file reading is timed here, unlike the sha256sum case,
    // which also pays for process start-up and reading the file.
    for (auto _ : state) benchmark::DoNotOptimize(SensorInstallPreparation::digest(data));
    // With 10 iterations this reports 671 088 640 bytes, which the library turns into a throughput
    // figure comparable with the sha256sum case.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(digestOfArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

// The system tool on the same bytes (from the page cache after the first run).
void sha256sumOfArchive(benchmark::State& state) {
    // Called only for its side effect: the first call writes archive.zip, so the file exists even
    // when this benchmark runs alone.
    archive();
    const std::string path = (scratch() / "archive.zip").string();
    for (auto _ : state) {
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the tool's digest line to /dev/null so only its work, not terminal output, is
        // measured.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char* arguments[] = {const_cast<char*>("sha256sum"), const_cast<char*>(path.c_str()), nullptr};
        if (posix_spawn(&pid, "/usr/bin/sha256sum", &actions, nullptr, arguments, environ) != 0) {
            state.SkipWithError("sha256sum is missing");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // Waits for each child so the iteration covers the whole run and no zombie is left behind;
        // the exit status is not checked.
        waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(archive().size()));
}
BENCHMARK(sha256sumOfArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sealed bundle of 256 files (about 16 MiB) in 16 folders.
const std::filesystem::path& sealedBundle() {
    static const std::filesystem::path bundle = [] {
        const auto path = scratch() / "Tessivane Sensors.app";
        writeFile(path / "Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleExecutable</key><string>Tessivane Sensors</string>"
                  "<key>CFBundleIdentifier</key><string>com.zarvik.orvanta.sensors</string></dict></plist>");
        writeFile(path / "Contents/MacOS/Tessivane Sensors", "#!/bin/sh\nexit 0\n");
        chmod((path / "Contents/MacOS/Tessivane Sensors").c_str(), 0755);
        // File i goes into folder r(i mod 16), so f17 lands in r1; each gets 64 KiB from its own
        // seed i + 2, giving 256 × 64 KiB = 16 MiB.
        for (int i = 0; i < 256; ++i)
            writeFile(path / "Contents/Resources" / ("r" + std::to_string(i % 16)) / ("f" + std::to_string(i)),
                      randomBytes(64u << 10, static_cast<unsigned>(i + 2)));
        const CodeSigningKey anchor = CodeSigningKey::generate(), leaf = CodeSigningKey::generate();
        // A one-level chain: the leaf certificate is issued directly by the anchor key, with no
        // intermediate between them.
        auto certificate = CodeSigningCertificate::issue({{{"OU", "Q7M2VX9KLT"}}, {}, false}, leaf.publicKey(), anchor);
        if (!certificate || !BundleSeal::seal(path, "com.zarvik.orvanta.sensors", leaf, {*certificate}))
            throw std::runtime_error("cannot seal the bench bundle");
        return path;
    }();
    return bundle;
}

void inspectionOfSealedBundle(benchmark::State& state) {
    const auto& bundle = sealedBundle();
    for (auto _ : state) benchmark::DoNotOptimize(SensorBundleInspection::inspect(bundle));
}
BENCHMARK(inspectionOfSealedBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

// Its destructor runs during static teardown and deletes the whole scratch folder, archive and
// bundle included; errors are ignored so teardown never throws.
struct RemoveScratch {
    ~RemoveScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(scratch(), ignored);
    }
} removeScratch;

}  // namespace
