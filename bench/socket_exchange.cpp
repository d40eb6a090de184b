// One full sensor exchange of the client (connect, peer check of a sealed companion with a warm
// verification cache, request, length-prefixed reply, decode and validation of a snapshot) next
// to a bare Unix-socket round trip of the same bytes on the same machine (connect, 9 bytes out,
// header and payload back), so the cost of trust and validation shows as a difference.
//
// The companion's identity comes from a copy of tools/tessivane-socket-peer sealed as the
// companion, which listens on the socket and accepts each connection itself (keeping its end,
// as the client requires) and lends it to this program, which serves it. Like the companion, it
// holds files open besides (the arguments: how many, and whether they sit above the companion's
// descriptor floor, as the companion keeps its attribute files, or below its connections): 5, a
// companion serving 20 sensors (about 30 descriptors), 200 (about 230) and 2000 (about 560).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"
#include "TessivaneSensors/platform/hardware/AttributeFiles.h"
#include "TessivaneSensors/wire/SensorClient.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"
#include "tools/support/DescriptorPassing.h"

namespace {

using namespace TessivaneSensors;
namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// A 24-reading version-2 snapshot taken now, as the companion would send it.
std::string snapshotPayload() {
    SensorSnapshot snapshot;
    snapshot.version = 2;
    snapshot.uptime = SensorTransport::systemUptime();
    snapshot.registryID = 0x1234567890ull;
    snapshot.model = "Bench CPU";
    for (int i = 0; i < 24; ++i) {
        const std::string key = "TC" + std::to_string(i % 10) + static_cast<char>('A' + i / 10);
        snapshot.readings.emplace_back(key, SensorReading::Unit::celsius, 40.0 + i);
    }
    return snapshot.encode();
}

/// Serves every connection lent over `channel` (or, with `lent` false, accepted on the
/// listening socket `channel`): reads the 9-byte word, sends a fresh snapshot, and tells the
/// lending program it may close its end.
class Server {
public:
    explicit Server(int listener, bool lent = true) : listener_(listener), lent_(lent), thread_([this] { run(); }) {}
    ~Server() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            UniqueFd connection = lent_ ? receiveDescriptor(listener_) : UniqueFd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                // The lending program is gone: nothing more will come.
                if ((entry.revents & (POLLHUP | POLLERR)) != 0) return;
                continue;
            }
            struct Done {
                int channel;
                bool lent;
                ~Done() {
                    if (lent) (void)!::send(channel, "d", 1, MSG_NOSIGNAL);
                }
            } done{listener_, lent_};
            char word[9];
            std::size_t got = 0;
            while (got < sizeof word) {
                const ssize_t n = ::recv(connection.get(), word + got, sizeof word - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got != sizeof word) continue;
            const std::string payload = snapshotPayload();
            const auto header = SensorTransport::lengthHeader(static_cast<std::uint32_t>(payload.size()));
            std::string frame(header.data(), header.size());
            frame += payload;
            (void)!::send(connection.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
        }
    }

    int listener_;
    bool lent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// A temp folder with a sealed companion, a trust store naming its anchor and the group
/// container; the companion's identity listens on the container's socket.
class Setup {
public:
    Setup() {
        char pattern[] = "/tmp/tsv-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root_ = pattern;

        const CodeSigningKey anchor = CodeSigningKey::generate();
        const CodeSigningKey intermediate = CodeSigningKey::generate();
        const CodeSigningKey leaf = CodeSigningKey::generate();
        const auto intermediateCertificate = CodeSigningCertificate::issue(
            {{{"CN", "Developer ID Certification Authority"}}, {"1.2.840.113635.100.6.2.6"}, true},
            intermediate.publicKey(), anchor);
        const auto leafCertificate = CodeSigningCertificate::issue(
            {{{"CN", "Developer ID Application"}, {"OU", std::string(SensorTransport::teamIdentifier)}},
             {"1.2.840.113635.100.6.1.13"},
             false},
            leaf.publicKey(), intermediate);
        if (!intermediateCertificate || !leafCertificate) throw std::runtime_error("certificates");

        const fs::path bundle = root_ / "Companion.app";
        writeText(bundle / "Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "\t<key>CFBundleExecutable</key>\n\t<string>Sensors</string>\n"
                  "\t<key>CFBundleShortVersionString</key>\n\t<string>1.1.0</string>\n"
                  "\t<key>CFBundleVersion</key>\n\t<string>1</string>\n</dict>\n</plist>\n");
        program_ = bundle / "Contents/MacOS/Sensors";
        fs::create_directories(program_.parent_path());
        fs::copy_file(fs::path(TESSIVANE_BINARY_DIR) / "tessivane-socket-peer", program_);
        fs::permissions(program_, fs::perms(0755));
        if (!BundleSeal::seal(bundle, SensorTransport::companionID, leaf,
                              {*leafCertificate, *intermediateCertificate}))
            throw std::runtime_error("seal");

        const fs::path store = root_ / "trust-store.json";
        // With a minimum build for the companion, as the build's own store holds one: the check
        // judges the sealed release too.
        writeText(store, TrustStore::fromKeys({anchor.publicKey()}, {},
                                              {{std::string(SensorTransport::companionID), {"1.1.0", "1"}}})
                             ->encode());
        ::chmod(store.c_str(), 0600);
        ::setenv("TESSIVANE_TRUST_STORE", store.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        fs::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
        const auto container = SensorTransport::groupContainer();
        if (!container) throw std::runtime_error("group container");
        socketPath_ = *container / std::string(SensorTransport::endpoint);

        // Settle the status-change times so the verification below is cached.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CodeSigningResult verified;
        if (!VerifiedBundleCache::shared().verify(bundle, CodeCheckFlags::noNetworkAccess,
                                                  TrustStore::processDefault(), &verified))
            throw std::runtime_error("the sealed companion does not verify: " + verified.message);
    }

    ~Setup() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    /// The process-wide setup: the trust store is read once per process, so one setup serves
    /// every run of the benchmarks.
    static Setup& shared() {
        static Setup setup;
        return setup;
    }

    /// The channel over which the sealed companion program lends the connections it accepts
    /// on the companion's socket (bound here, handed to it as descriptor 3, on which it
    /// listens; the channel is its descriptor 4), holding `files` more files from descriptor
    /// `lowest` up (0: wherever they open, below the connections it accepts).
    int companionListener(unsigned files, int lowest) {
        if (!channel_ || files != files_ || lowest != lowest_) {
            stopCompanion();
            lendCompanion(files, lowest);
        }
        return channel_.get();
    }

private:
    void stopCompanion() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
        channel_.reset();
        listener_.reset();
        std::error_code ignored;
        fs::remove(socketPath_, ignored);
    }

    void lendCompanion(unsigned files, int lowest) {
        pid_t& child = child_;
        files_ = files;
        lowest_ = lowest;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = SensorTransport::address(socketPath_.string());
        if (!address || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
            throw std::runtime_error("bind");
        std::string program = program_.string(), count = std::to_string(files), from = std::to_string(lowest);
        char mode[] = "listen", seconds[] = "600";
        char* argv[] = {program.data(), mode, seconds, count.data(), from.data(), nullptr};
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        UniqueFd channel(pair[0]), lent(pair[1]);
        // Both above 10 first, so that placing them at 3 and 4 cannot overwrite one with the other.
        UniqueFd highListener(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10)), highLent(::fcntl(lent.get(), F_DUPFD_CLOEXEC, 10));
        if (!highListener || !highLent) throw std::runtime_error("fcntl");
        const int listener = highListener.get(), lentChannel = highLent.get();
        // The program writes "ready" once it listens.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        child = ::fork();
        if (child == 0) {
            if (::dup2(report[1], STDOUT_FILENO) >= 0 && ::dup2(listener, 3) >= 0 && ::dup2(lentChannel, 4) >= 0)
                ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(report[1]);
        char line[6] = {};
        std::size_t used = 0;
        while (used < sizeof line) {
            const ssize_t got = ::read(report[0], line + used, sizeof line - used);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
        }
        ::close(report[0]);
        if (used != sizeof line || std::memcmp(line, "ready\n", 6) != 0)
            throw std::runtime_error("the companion identity did not start");
        listener_ = std::move(fd);
        channel_ = std::move(channel);
    }

    fs::path root_;
    fs::path program_;
    fs::path socketPath_;
    UniqueFd listener_, channel_;
    pid_t child_ = -1;
    unsigned files_ = 0;
    int lowest_ = 0;
};

void BM_SensorClientRead(benchmark::State& state) {
    state.SetLabel(state.range(1) != 0 ? "files above the floor" : "files below the connections");
    {
        Server server(Setup::shared().companionListener(static_cast<unsigned>(state.range(0)),
                                                        state.range(1) != 0 ? AttributeFiles::descriptorFloor : 0));
        for (auto _ : state) {
            const SensorClientResult result = SensorClient::read();
            if (result.status != SensorClientResult::Status::connected) {
                state.SkipWithError(("read ended " + std::string(rawValue(result.status))).c_str());
                break;
            }
            benchmark::DoNotOptimize(result);
        }
    }
}
BENCHMARK(BM_SensorClientRead)
    ->ArgNames({"files", "aboveFloor"})
    ->Args({5, 1})
    ->Args({30, 1})
    ->Args({230, 1})
    ->Args({560, 1})
    ->Args({230, 0})
    ->Args({560, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_BareUnixSocketRoundTrip(benchmark::State& state) {
    char pattern[] = "/tmp/tsv-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const fs::path root = pattern;
    const auto address = SensorTransport::address((root / "echo.sock").string());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener.get(), 4) != 0) {
        state.SkipWithError("listen");
        return;
    }
    {
        Server server(listener.get(), false);
        for (auto _ : state) {
            UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
                state.SkipWithError("connect");
                break;
            }
            (void)!::send(fd.get(), "sensors2\n", 9, MSG_NOSIGNAL);
            char buffer[65536];
            std::size_t total = 0;
            for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
                total += static_cast<std::size_t>(n);
            benchmark::DoNotOptimize(total);
        }
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_BareUnixSocketRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
