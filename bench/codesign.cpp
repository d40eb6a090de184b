// Cost of the code-signing checks on a bundle of about 20 MB:
//  - Sha256Floor: reading and hashing the same files, the least any cold check must pay;
//  - ColdVerify: a full static verification (walk, hash every member, signatures, chain);
//  - WarmPeerCheck: a peer check of a sealed child process answered from the cache (a walk
//    of status records only);
//  - WarmPeerCheckStep: each step of that warm check alone, so its cost can be told apart;
//  - RefusedFakeBundlePeerCheck: repeated peer checks of a process running from a fake bundle
//    (a bogus seal beside a 1 GiB sparse member): the first check pays for the bundle, the
//    following ones (measured) meet the remembered refusal;
//  - SealedProgramStartLook: what a sealed program's first step costs once at start when its
//    environment holds no loader variable (the loader's search folders judged, and its own
//    descriptor table taken); no exchange pays anything for it.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <sched.h>
#include <openssl/evp.h>

#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/kernel/CodeRule.h"
#include "TessivaneSensors/platform/codesign/ConnectionEnd.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "TessivaneSensors/platform/codesign/PeerIdentity.h"
#include "TessivaneSensors/platform/codesign/RunningCode.h"
#include "TessivaneSensors/platform/SmallFile.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/process/ProcessStatus.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"

using namespace TessivaneSensors;
namespace fs = std::filesystem;

namespace {

// Forty blobs of 512 KiB make the bundle's bulk: 40 × 524288 = 20971520 bytes, with the executable
// and property list added on top.
constexpr int fileCount = 40;
constexpr std::size_t fileBytes = 512 * 1024;

// A temporary folder holding one sealed bundle, plus a trust store whose single anchor key issued
// the bundle's certificate chain; the whole folder is removed when the fixture is destroyed.
struct Fixture {
    fs::path root;
    fs::path bundle;
    TrustStore trust;
    std::vector<fs::path> files;

    Fixture() {
        // mkdtemp rewrites the trailing Xs in place, so after the call pattern holds the path of
        // the folder it created.
        char pattern[] = "/tmp/tsv-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root = pattern;
        bundle = root / "Tessivane Sensors.app";
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(bundle / "Contents/Resources");
        std::ofstream(bundle / "Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>Tessivane Sensors</string>"
               "<key>CFBundleShortVersionString</key><string>1.1.0</string>"
               "<key>CFBundleVersion</key><string>1</string></dict></plist>";
        // The socket peer program, so that the sealed peer below can make its own connection.
        fs::copy_file(fs::path(TESSIVANE_BINARY_DIR) / "tessivane-socket-peer", bundle / "Contents/MacOS/Tessivane Sensors");
        // A fixed seed gives the same blob contents on every run; each 64-bit draw is cut to its
        // low 8 bits when stored as a char.
        std::mt19937_64 random(42);
        std::string data(fileBytes, '\0');
        for (int i = 0; i < fileCount; ++i) {
            for (auto& c : data) c = static_cast<char>(random());
            const fs::path file = bundle / "Contents/Resources" / ("blob" + std::to_string(i));
            std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
            files.push_back(file);
        }
        // files ends up holding every member written above, blobs first, so Sha256Floor reads all
        // of them.
        files.push_back(bundle / "Contents/MacOS/Tessivane Sensors");
        files.push_back(bundle / "Contents/Info.plist");

        // Three fresh keys on each run form a chain: the anchor issues the intermediate's
        // certificate, the intermediate issues the leaf's, and the leaf signs the seal.
        const auto anchor = CodeSigningKey::generate(), intermediate = CodeSigningKey::generate(),
                   leaf = CodeSigningKey::generate();
        const auto middle = *CodeSigningCertificate::issue({{{"CN", "CA"}}, {"1.2.840.113635.100.6.2.6"}, true},
                                                           intermediate.publicKey(), anchor);
        const auto leafCert = *CodeSigningCertificate::issue(
            {{{"OU", "Q7M2VX9KLT"}}, {"1.2.840.113635.100.6.1.13"}, false}, leaf.publicKey(), intermediate);
        // A failed seal throws out of the constructor, so no benchmark ever runs against an
        // unsealed bundle.
        if (!BundleSeal::seal(bundle, "com.zarvik.orvanta.sensors", leaf, {leafCert, middle}))
            throw std::runtime_error("seal");
        // With a minimum build for the companion, as the build's own store holds one.
        trust = *TrustStore::fromKeys({anchor.publicKey()}, {}, {{"com.zarvik.orvanta.sensors", {"1.1.0", "1"}}});
        // Let the coarse clock pass the bundle's change times so the cache may keep the result.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The fixture is a function-local static, so the bundle is built by the first benchmark that asks
// for it, and every later benchmark shares that one bundle.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Each iteration opens every listed file, reads it in 64 KiB chunks into a fresh digest context,
// and frees the context before moving on.
void Sha256Floor(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<char> buffer(1 << 16);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const fs::path& file : f.files) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
                EVP_DigestUpdate(md, buffer.data(), static_cast<std::size_t>(n));
                bytes += n;
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(md, digest, &length);
            EVP_MD_CTX_free(md);
            ::close(fd);
            benchmark::DoNotOptimize(digest);
        }
    }
    // bytes accumulates across all iterations, so the reported rate covers the total work done.
    state.SetBytesProcessed(bytes);
}
BENCHMARK(Sha256Floor)->Unit(benchmark::kMillisecond);

// No cache is passed, so every iteration pays for the whole verification; a failure skips the
// benchmark with the verifier's own message.
void ColdVerify(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        CodeSigningResult result;
        auto signature = CodeCheck::verify(f.bundle, CodeCheckFlags::installation, f.trust, &result);
        if (!signature) state.SkipWithError(result.message.c_str());
        benchmark::DoNotOptimize(signature);
    }
    // The byte figure counts only the blobs (iterations × 40 × 512 KiB), not the executable or the
    // property list.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fileCount * static_cast<std::int64_t>(fileBytes));
}
BENCHMARK(ColdVerify)->Unit(benchmark::kMillisecond);

/// A child running the sealed bundle's executable, which connects to a socket of ours by
/// itself, with the accepted connection.
class SealedPeer {
public:
    // Binds a listening socket at root/s, forks a child that runs the bundle's program with the
    // arguments connect, the socket path and 60, then accepts the child's connection. Any stale
    // socket file is removed first so that bind can succeed.
    explicit SealedPeer(const Fixture& f) : socketPath_(f.root / "s") {
        ::unlink(socketPath_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than the field's size keeps the terminating NUL that the
        // zeroed address already holds.
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        const fs::path program = f.bundle / "Contents/MacOS/Tessivane Sensors";
        child_ = ::fork();
        if (child_ == 0) {
            // The child's standard output goes to /dev/null so that the peer's output does not mix
            // with the benchmark table.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execl(program.c_str(), "peer", "connect", socketPath_.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // accept4 blocks until the child has made its connection.
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The exec may still be under way (the exe link changes before the new program's layout
        // is set): the checks below judge the program it ends in.
        const std::string exe = "/proc/" + std::to_string(child_) + "/exe";
        // Polls for up to about 2000 × 1 ms = 2 s; if neither condition holds by then, the
        // constructor returns anyway.
        for (int i = 0; i < 2000; ++i) {
            std::error_code error;
            if (fs::read_symlink(exe, error) == program && PeerIdentity::ofProcess(child_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The child is killed and reaped before the sockets are closed and the socket file is removed.
    ~SealedPeer() {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        ::close(connection_);
        ::close(listener_);
        ::unlink(socketPath_.c_str());
    }
    int connection() const { return connection_; }
    pid_t pid() const { return child_; }

private:
    fs::path socketPath_;
    int listener_ = -1, connection_ = -1;
    pid_t child_ = -1;
};

// The requirement the peer checks judge against; its leaf OU and identifier match what the fixture
// issued and sealed.
SigningRequirement companionRequirement() {
    return *SigningRequirement::compile(
        "anchor apple generic and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and identifier "
        "\"com.zarvik.orvanta.sensors\"");
}

// One check before the loop fills the cache, so each timed check is answered from it. The
// cacheHits counter records how many checks the cache answered.
void WarmPeerCheck(benchmark::State& state) {
    Fixture& f = fixture();
    const SealedPeer peer(f);
    const auto requirement = companionRequirement();
    VerifiedBundleCache cache;
    if (!CodeCheck::checkPeer(peer.connection(), requirement, f.trust, cache)) state.SkipWithError("first check failed");
    for (auto _ : state) {
        const CodeSigningResult result = CodeCheck::checkPeer(peer.connection(), requirement, f.trust, cache);
        if (!result) state.SkipWithError(result.message.c_str());
    }
    state.counters["cacheHits"] = static_cast<double>(cache.hits());
}
BENCHMARK(WarmPeerCheck)->Unit(benchmark::kMicrosecond);

/// What each step of a warm peer check costs on its own, against the same sealed peer.
void WarmPeerCheckStep(benchmark::State& state) {
    // Everything a step needs is taken once, outside the timing: the /proc folder, a pidfd, the
    // identity with the executable's stat, and the exe link target.
    Fixture& f = fixture();
    const SealedPeer peer(f);
    VerifiedBundleCache cache;
    if (const CodeSigningResult first = CodeCheck::checkPeer(peer.connection(), companionRequirement(), f.trust, cache);
        !first)
        state.SkipWithError(("first check failed: " + first.message).c_str());
    const UniqueFd proc(::open(("/proc/" + std::to_string(peer.pid())).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid(), 0)));
    struct stat executable {};
    const auto identity = PeerIdentity::ofProcessDirectory(proc.get(), executable);
    std::string target(4096, '\0');
    // readlinkat writes no NUL; resizing to its returned length leaves exactly the link's text.
    target.resize(static_cast<std::size_t>(::readlinkat(proc.get(), "exe", target.data(), target.size())));
    // The range argument from 0 to 9 selects both the timed step and its label in names.
    const std::int64_t step = state.range(0);
    static constexpr const char* names[] = {"credentials, pidfd and /proc folder", "identity (stat, exe)",
                                            "user namespace", "tracer (status)", "executable link",
                                            "bundle unchanged (cache walk)", "running code (maps, pagemap)",
                                            "still alive (pidfd signal)", "connection end (sock_diag, fds)",
                                            "checked again after the request (tracer, identity, running code)"};
    state.SetLabel(names[step]);
    for (auto _ : state) {
        bool ok = true;
        switch (step) {
            // Takes the peer's credentials and a pidfd from the socket, then opens the /proc
            // folder of the credentials' pid. The pidfd is closed when owned goes out of scope at
            // the end of the block.
            case 0: {
                ucred credentials {};
                socklen_t length = sizeof credentials;
                int raw = -1;
                socklen_t rawLength = sizeof raw;
                ok = ::getsockopt(peer.connection(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                     ::getsockopt(peer.connection(), SOL_SOCKET, 77 /* SO_PEERPIDFD */, &raw, &rawLength) == 0;
                const UniqueFd owned(raw);
                const UniqueFd folder(::open(("/proc/" + std::to_string(credentials.pid)).c_str(),
                                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                ok = ok && folder;
                break;
            }
            // The step passes only if a fresh reading of the identity equals the one taken at
            // setup.
            case 1: ok = PeerIdentity::ofProcessDirectory(proc.get()) == identity; break;
            case 2: {
                struct stat st {};
                ok = ::fstatat(proc.get(), "ns/user", &st, 0) == 0;
                break;
            }
            case 3: {
                // The status file is read as a single record, capped at 64 KiB, and must parse.
                const auto text = SmallFile::readAt(proc.get(), "status", 64 * 1024, SmallFile::Reads::oneRecord);
                ok = text && ProcessStatus::parse(*text);
                break;
            }
            case 4: {
                char link[4096];
                ok = ::readlinkat(proc.get(), "exe", link, sizeof link) > 0;
                break;
            }
            // This verify call uses the cache that the first check filled, with network access
            // disallowed.
            case 5: ok = cache.verify(f.bundle, CodeCheckFlags::noNetworkAccess, f.trust).has_value(); break;
            case 6:
                // Judges the running code against the exe target, the device and inode, and the
                // code range that were all taken at setup.
                ok = identity && RunningCode::checkProcess(proc.get(), target, executable.st_dev, executable.st_ino,
                                                           identity->startCode, identity->endCode).ok();
                break;
            // Sending signal 0 through the pidfd tests whether the process is alive without
            // delivering anything.
            case 7: ok = ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0; break;
            case 8: {
                const auto inode = ConnectionEnd::peerSocketInode(peer.connection());
                // The step passes only if the peer process holds its end of the socket with
                // close-on-exec set.
                ok = inode && ConnectionEnd::holding(proc.get(), *inode) == ConnectionEnd::Holding::heldCloseOnExec;
                break;
            }
            case 9: ok = identity && CodeCheck::checkPeerAgain(*identity).ok(); break;
        }
        // Any failed step marks the whole run as an error rather than reporting a misleading time.
        if (!ok) state.SkipWithError("the step failed");
    }
}
// DenseRange(0, 9) registers ten runs, one per entry in names.
BENCHMARK(WarmPeerCheckStep)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

// Builds a fake bundle beside the real one, containing the peer program, a 1 GiB member and
// signature files holding only {}, then starts a child from it that connects to a socket of ours.
void RefusedFakeBundlePeerCheck(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path bundle = f.root / "Fake.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/_CodeSignature");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>Fake</string></dict></plist>";
    const fs::path program = bundle / "Contents/MacOS/Fake";
    fs::copy_file(fs::path(TESSIVANE_BINARY_DIR) / "tessivane-socket-peer", program,
                  fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    // Creates the file empty; truncate then extends it to 2^30 bytes.
    std::ofstream(bundle / "Contents/Resources.bin").close();
    ::truncate((bundle / "Contents/Resources.bin").c_str(), 1ll << 30);  // sparse: costs no disk
    std::ofstream(bundle / "Contents/_CodeSignature/CodeDirectory") << "{}";
    std::ofstream(bundle / "Contents/_CodeSignature/CodeSignature") << "{}";

    const fs::path socketPath = f.root / "fake.sock";
    ::unlink(socketPath.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    // The child's timeout argument of 600 keeps it connected for the whole measurement.
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execl(program.c_str(), "Fake", "connect", socketPath.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The requirement holds only the anchor clause, so the fake is expected to fail even this
    // minimal test.
    const auto requirement = *SigningRequirement::compile("anchor apple generic");
    VerifiedBundleCache cache;
    // Only this first check pays for reading the bundle; the loop then measures repeated refusals,
    // and a pass at any point is reported as an error.
    if (CodeCheck::checkPeer(connection, requirement, f.trust, cache)) state.SkipWithError("a fake bundle passed");
    for (auto _ : state) {
        const CodeSigningResult result = CodeCheck::checkPeer(connection, requirement, f.trust, cache);
        if (result) state.SkipWithError("a fake bundle passed");
    }
    // The counter is read before cleanup, which kills and reaps the child, closes both sockets and
    // removes the socket file.
    state.counters["refusalHits"] = static_cast<double>(cache.refusalHits());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(connection);
    ::close(listener);
    ::unlink(socketPath.c_str());
}
BENCHMARK(RefusedFakeBundlePeerCheck)->Unit(benchmark::kMicrosecond);

// Each iteration also calls unshare(CLONE_FILES), which gives the calling thread its own copy of
// the descriptor table, as the program's first step does.
void SealedProgramStartLook(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TessivaneSensors::SealedProgramStart::foreignSearchFolders());
        if (::unshare(CLONE_FILES) != 0) state.SkipWithError("unshare");
    }
}
BENCHMARK(SealedProgramStartLook)->Unit(benchmark::kMicrosecond);

/// The first step's look at the program's own code, as a start makes it: this process judged by
/// the rule of running code, with no verdict kept from an earlier look.
void OwnCodeLook(benchmark::State& state) {
    // Gathers once what judging this process needs: /proc/self, the executable path with its
    // device and inode, and the code range from /proc/self/stat. If any of these fails, the
    // benchmark is skipped.
    const UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char executable[4096];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
    struct stat st {};
    const auto stat = SmallFile::read("/proc/self/stat", 4096);
    if (!self || length <= 0 || ::stat("/proc/self/exe", &st) != 0 || !stat) {
        state.SkipWithError("cannot look at this process");
        return;
    }
    const auto fields = ProcessStat::parse(*stat);
    // readlink writes no NUL, so the path is passed together with its length.
    const CodeRule::MainExecutable main{executable, static_cast<std::size_t>(length), st.st_dev, st.st_ino};
    // One 256 KiB workspace is reused by every judgement in the loop.
    std::vector<char> workspace(256 * 1024);
    for (auto _ : state) {
        // If /proc/self/stat did not parse, a code range of 0 to 0 is passed instead.
        const auto verdict = CodeRule::judgeProcess(self.get(), main, fields ? fields->startCode : 0,
                                                    fields ? fields->endCode : 0, {workspace.data(), workspace.size()});
        // Any finding other than byTheRule marks the run as an error.
        if (verdict.finding != CodeRule::Finding::byTheRule) state.SkipWithError("this process is not by the rule");
    }
}
BENCHMARK(OwnCodeLook)->Unit(benchmark::kMicrosecond);

}  // namespace
