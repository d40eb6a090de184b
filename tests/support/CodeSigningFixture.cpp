/*
 * Test support for code signing: builds a throwaway signing identity from freshly generated keys
 * (an anchor that signs an intermediate certificate, which signs a leaf, plus a notary key, with
 * the anchor and notary trusted), seals and optionally notarizes bundles with it, and writes
 * property-list XML and bundle layouts. Executables built in the build tree are copied in
 * stripped, through a cache that lasts the process's life. Two helpers cover timing and resources:
 * one waits until the coarse real-time clock passes a tree's newest change time, and one runs
 * code-signing steps in a forked child held to a set number of free descriptors, whose report is
 * parsed back into results.
 */
#include "support/CodeSigningFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "support/TestSupport.h"

extern char** environ;

namespace TessivaneSensors::Testing {

namespace {

// Throws instead of returning an empty value, so a failed issue surfaces when the identity is
// built.
CodeSigningCertificate issue(const CodeSigningCertificate::Subject& subject, const CodeSigningKey& key,
                             const CodeSigningKey& issuer) {
    auto cert = CodeSigningCertificate::issue(subject, key.publicKey(), issuer);
    if (!cert) throw std::runtime_error("cannot issue a test certificate");
    return *cert;
}

// Only these three characters are escaped; quotes pass through, since the text only ever goes
// between tags, never into attributes. For example "a<b" becomes "a&lt;b".
std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

// The certificate initializers read the anchor, intermediate and leaf keys, so those keys must be
// generated first; .value() throws if a trust store cannot be made.
SigningIdentity::SigningIdentity(const std::string& team, std::vector<std::string> leafMarkers,
                                 std::vector<std::string> intermediateMarkers)
    : anchor(CodeSigningKey::generate()),
      intermediate(CodeSigningKey::generate()),
      leaf(CodeSigningKey::generate()),
      notary(CodeSigningKey::generate()),
      intermediateCertificate(issue({{{"CN", "Developer ID Certification Authority"}},
                                     std::move(intermediateMarkers), true},
                                    intermediate, anchor)),
      leafCertificate(issue({{{"CN", "Developer ID Application (" + team + ")"}, {"OU", team}},
                             std::move(leafMarkers), false},
                            leaf, intermediate)),
      trust(TrustStore::fromKeys({anchor.publicKey()}, {notary.publicKey()}).value()) {}

// Any failure throws with the message it returned; notarizing is tried only after a successful
// seal.
void SigningIdentity::seal(const std::filesystem::path& bundle, const std::string& identifier,
                           bool notarize) const {
    if (auto r = BundleSeal::seal(bundle, identifier, leaf, chain()); !r)
        throw std::runtime_error("seal failed: " + r.message);
    if (notarize) {
        if (auto r = BundleSeal::notarize(bundle, notary); !r)
            throw std::runtime_error("notarize failed: " + r.message);
    }
}

// Entries keep their given order, and duplicate keys are written twice; a string value is escaped,
// a bool becomes an empty true or false element.
std::string infoPlist(const std::vector<std::pair<std::string, PlistValue>>& entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) {
        xml += "\t<key>" + escapeXml(key) + "</key>\n";
        if (const auto* text = std::get_if<std::string>(&value)) xml += "\t<string>" + escapeXml(*text) + "</string>\n";
        else xml += std::get<bool>(value) ? "\t<true/>\n" : "\t<false/>\n";
    }
    return xml + "</dict>\n</plist>\n";
}

void makeBundle(const std::filesystem::path& bundle, const std::string& plist,
                const std::string& executable, const std::filesystem::path& executableSource) {
    writeFile(bundle / "Contents" / "Info.plist", plist);
    const auto target = bundle / "Contents" / "MacOS" / executable;
    std::filesystem::create_directories(target.parent_path());
    // With no source, the executable is a shell script that exits 0.
    if (executableSource.empty()) {
        writeFile(target, "#!/bin/sh\nexit 0\n");
    } else {
        std::filesystem::copy_file(bundledProgram(executableSource), target,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Set after writing or copying, so the target is executable either way.
    std::filesystem::permissions(target, std::filesystem::perms(0755));
}

// Returns `source` unchanged unless an objcopy tool is configured and the program lies under the
// build folder; otherwise each program is stripped once and later calls get the cached copy.
std::filesystem::path bundledProgram(const std::filesystem::path& source) {
    namespace fs = std::filesystem;
    const std::string build = fs::weakly_canonical(TESSIVANE_BINARY_DIR).string() + "/";
    const fs::path program = fs::weakly_canonical(source);
    const std::string objcopy = TESSIVANE_OBJCOPY;
    // The build prefix ends in "/", so a sibling folder whose name merely starts the same way does
    // not match.
    if (objcopy.empty() || program.string().rfind(build, 0) != 0) return source;
    static std::mutex mutex;
    static std::map<fs::path, fs::path> made;
    static const TempDir folder;  // kept for the process's life, removed at its end
    // Guards the cache and the folder numbering when several threads ask at once.
    std::lock_guard lock(mutex);
    if (const auto found = made.find(program); found != made.end()) return found->second;
    // Numbered subfolders keep two programs with the same file name apart: the first goes to
    // 0/name, the second to 1/name.
    const fs::path stripped = folder / std::to_string(made.size()) / program.filename();
    fs::create_directories(stripped.parent_path());
    std::string tool = objcopy, option = "--strip-all", from = program.string(), to = stripped.string();
    char* argv[] = {tool.data(), option.data(), from.data(), to.data(), nullptr};
    pid_t pid = -1;
    int status = -1;
    // Fails if the tool cannot start, is ended by a signal or exits nonzero.
    if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("objcopy --strip-all " + from + " failed");
    fs::permissions(stripped, fs::perms(0755));
    made.emplace(program, stripped);
    return stripped;
}

// lstat gives links their own change time; the clock is then polled about once a millisecond, 2000
// times, before giving up.
void waitUntilChangesSettle(const std::filesystem::path& tree) {
    struct timespec newest {};
    auto consider = [&](const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 &&
            (st.st_ctim.tv_sec > newest.tv_sec ||
             (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec)))
            newest = st.st_ctim;
    };
    consider(tree);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) consider(entry.path());
    for (int i = 0; i < 2000; ++i) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > newest.tv_sec || (now.tv_sec == newest.tv_sec && now.tv_nsec > newest.tv_nsec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the coarse clock did not pass the bundle's change times");
}

namespace {

/// One forked run of `shortOfDescriptors`' steps: what the child reported. The child is forked
/// from a quiet moment, so it waits on no lock another thread held; one that reports nothing
/// within two minutes (its steps take milliseconds) hangs, which fails the test.
std::string reportOfChild(std::size_t extra, const std::vector<DescriptorStep>& steps) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t child = forkWhenQuiet();
    if (child == 0) {
        ::close(report[0]);
        // Every number up to the highest descriptor held taken (the gaps by /dev/null), so that
        // exactly `extra` more fit under the limit.
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        // open returns the lowest free number, so the gaps fill first. With 0, 1, 2 and 5 held,
        // the opens return 3 and 4, then 6, which is above 5, so it is closed and the loop ends.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) ::_exit(3);
            if (fd > highest) {
                ::close(fd);
                break;
            }
        }
        rlimit saved {};
        if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) ::_exit(3);
        rlimit few = saved;
        // With 5 the highest held and extra 2, the limit is 8, which leaves exactly 6 and 7 free.
        few.rlim_cur = static_cast<rlim_t>(highest + 1) + extra;
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(3);
        std::string text;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Only the first step runs under the lowered limit; the saved limit is restored before
            // the second.
            if (i == 1 && ::setrlimit(RLIMIT_NOFILE, &saved) != 0) ::_exit(3);
            const CodeSigningResult r = steps[i]();
            // Each record is the error number, a newline, the system error, a newline, then the
            // message, ended by a NUL, so a message may itself contain newlines.
            text += std::to_string(static_cast<int>(r.error)) + "\n" + std::to_string(r.systemError) + "\n" + r.message;
            text.push_back('\0');
        }
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t n = ::write(report[1], text.data() + written, text.size() - written);
            // Exit status 3 means setup failed and 4 means the report could not be written; the
            // parent turns either into a thrown error.
            if (n <= 0) ::_exit(4);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    bool stuck = false;
    for (;;) {
        pollfd entry{report[0], POLLIN, 0};
        // Each wait is at most two minutes; a silent child is killed and marked stuck, and
        // interrupted waits or reads are retried.
        const int ready = ::poll(&entry, 1, 120000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            stuck = true;
            ::kill(child, SIGKILL);
            break;
        }
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    // The child is reaped even after being killed, before any error is thrown.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (stuck) throw std::runtime_error("the child short of descriptors reported nothing within two minutes: it hung");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child short of descriptors ended with status " + std::to_string(status));
    return text;
}

}  // namespace

// Splits the report at each NUL and rebuilds one failure result per step.
std::vector<CodeSigningResult> shortOfDescriptors(std::size_t extra, const std::vector<DescriptorStep>& steps) {
    const std::string text = reportOfChild(extra, steps);
    std::vector<CodeSigningResult> results;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        const std::string one = text.substr(start, end - start);
        // The message is everything after the second newline; std::stoi throws if either number is
        // malformed.
        const std::size_t first = one.find('\n'), second = one.find('\n', first + 1);
        results.push_back(CodeSigningResult::failure(static_cast<CodeSigningError>(std::stoi(one.substr(0, first))),
                                                     one.substr(second + 1),
                                                     std::stoi(one.substr(first + 1, second - first - 1))));
        start = end + 1;
    }
    // Catches a child that wrote fewer records than there were steps.
    if (results.size() != steps.size()) throw std::runtime_error("the child short of descriptors did not report");
    return results;
}

}  // namespace TessivaneSensors::Testing
