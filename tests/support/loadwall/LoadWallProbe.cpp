// tessivane-test-load-wall [--without-step] REQUEST...: takes the first step of a sealed program
// (SealedProgramStart.h; "--without-step": not), then makes each request in turn and writes one
// line for each: "loaded", or "not loaded: " and what dlerror() says ("[EACCES]" after it when
// errno says so).
//
//   open PATH            dlopen(PATH, RTLD_NOW)
//   quietly PATH         the same, but dlerror() is not asked: the line says "not loaded" alone
//   query PATH           dlopen(PATH, RTLD_NOW | RTLD_NOLOAD)
//   deep PATH            dlopen(PATH, RTLD_NOW | RTLD_DEEPBIND)
//   base PATH            dlmopen(LM_ID_BASE, PATH, RTLD_NOW)
//   namespace PATH       dlmopen(LM_ID_NEWLM, PATH, RTLD_NOW)
//   error                what dlerror() says now, or "(nothing)"
//   symbol NAME          dlsym(RTLD_DEFAULT, NAME): "found" or "not found"
//   versioned NAME VER   dlvsym(RTLD_DEFAULT, NAME, VER): "found" or "not found"
//   hold PATH            dlopen(PATH, RTLD_NOW | RTLD_NOLOAD), kept for the two below
//   close                dlclose of the library held: "closed" or "not closed"
//   info                 dlinfo of the library held with a request no loader knows: "answered"
//                        or "not answered"
//   fork PATH COUNT      forks COUNT children while three threads of this program refuse PATH over
//                        and over (each refusal a line in the system log, captured here); each child
//                        refuses PATH once (the first child's line goes to standard error, the
//                        others' to /dev/null) and ends. The line counts the children that ended
//                        with the refusal and those that had not ended 30 s after the last fork
//                        (killed then), and says whether the threads' refusals were logged
//   namespace-provider CRYPTO MODULE, deep-provider CRYPTO MODULE
//                        opens libcrypto at CRYPTO in a namespace of its own (dlmopen), or with
//                        RTLD_DEEPBIND, and has it load MODULE as a provider: libcrypto's own call
//                        of dlopen ("loaded" only when both loads were)
//
// Built three ways (tests/CMakeLists.txt): with the load wall, as every program that takes the
// step must be; without it; and holding the wall without exporting it. The last two must refuse
// to start.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"

namespace {

/// The library "hold" keeps.
void* held = nullptr;

/// The request "fork" (above).
std::string forkBesideRefusals(const char* path, int count) {
    using namespace TessivaneSensors;
    // Blocked before the threads start, so that no child's end is lost to them: sigtimedwait below
    // takes each one.
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &childEnded, nullptr);
    const SystemLog::Capture log;
    std::atomic<bool> stop{false};
    std::atomic<long> refusals{0};
    // Three threads, so that a lock of the log is held at more of the forks.
    std::vector<std::thread> refusers;
    for (int i = 0; i < 3; ++i)
        refusers.emplace_back([&] {
            while (!stop.load()) {
                (void)::dlopen(path, RTLD_NOW);
                refusals.fetch_add(1);
            }
        });
    while (refusals.load() < 3) std::this_thread::yield();
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::set<pid_t> running;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (i > 0) ::dup2(quiet, STDERR_FILENO);
            errno = 0;
            const bool refused = !::dlopen(path, RTLD_NOW) && errno == EACCES;
            ::_exit(refused ? 0 : 1);
        }
        if (pid > 0) running.insert(pid);
    }
    stop.store(true);
    for (std::thread& refuser : refusers) refuser.join();
    int refused = 0;
    const auto reap = [&] {
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (::waitpid(*it, &status, WNOHANG) != *it) {
                ++it;
                continue;
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++refused;
            it = running.erase(it);
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (reap(); !running.empty(); reap()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        (void)::sigtimedwait(&childEnded, nullptr, &wait);
    }
    for (const pid_t pid : running) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return std::to_string(refused) + " refused, " + std::to_string(running.size()) + " hung; the threads' refusals " +
           (log.lines().empty() ? "were not logged" : "were logged");
}

std::string outcome(void* handle) {
    if (handle) return "loaded";
    const int error = errno;
    const char* message = ::dlerror();
    return std::string("not loaded: ") + (message ? message : "(dlerror() says nothing)") +
           (error == EACCES ? " [EACCES]" : "");
}

/// libcrypto, opened by `open`, loads `module` as a provider.
template <class Open>
std::string loadsProvider(Open open, const char* module) {
    void* crypto = open();
    if (!crypto) return outcome(crypto);
    using Load = void* (*)(void*, const char*);
    const auto load = reinterpret_cast<Load>(::dlsym(crypto, "OSSL_PROVIDER_load"));
    if (!load) return "not loaded: no OSSL_PROVIDER_load";
    return load(nullptr, module) ? "loaded" : "not loaded: OpenSSL refused the provider";
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    if (argc > 1 && std::strcmp(argv[1], "--without-step") == 0)
        ++at;
    else
        TessivaneSensors::SealedProgramStart::begin(argv);
    std::string lines;
    while (at < argc) {
        const std::string request = argv[at++];
        errno = 0;
        static const std::set<std::string> withoutPath{"error", "close", "info"};
        static const std::set<std::string> withTwo{"namespace-provider", "deep-provider", "versioned", "fork"};
        const bool takesPath = !withoutPath.contains(request);
        if (takesPath && at + (withTwo.contains(request) ? 1 : 0) >= argc) {
            lines += "the request " + request + " lacks its arguments\n";
            break;
        }
        const char* path = takesPath ? argv[at++] : nullptr;
        if (request == "open") {
            lines += outcome(::dlopen(path, RTLD_NOW));
        } else if (request == "quietly") {
            lines += ::dlopen(path, RTLD_NOW) ? "loaded" : "not loaded";
        } else if (request == "query") {
            lines += outcome(::dlopen(path, RTLD_NOW | RTLD_NOLOAD));
        } else if (request == "deep") {
            lines += outcome(::dlopen(path, RTLD_NOW | RTLD_DEEPBIND));
        } else if (request == "base") {
            lines += outcome(::dlmopen(LM_ID_BASE, path, RTLD_NOW));
        } else if (request == "namespace") {
            lines += outcome(::dlmopen(LM_ID_NEWLM, path, RTLD_NOW));
        } else if (request == "error") {
            const char* message = ::dlerror();
            lines += message ? message : "(nothing)";
        } else if (request == "symbol") {
            lines += ::dlsym(RTLD_DEFAULT, path) ? "found" : "not found";
        } else if (request == "versioned") {
            lines += ::dlvsym(RTLD_DEFAULT, path, argv[at++]) ? "found" : "not found";
        } else if (request == "hold") {
            held = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
            lines += outcome(held);
        } else if (request == "close") {
            lines += held && ::dlclose(held) == 0 ? "closed" : "not closed";
        } else if (request == "info") {
            int answer = 0;
            lines += held && ::dlinfo(held, 0x7fff, &answer) == 0 ? "answered" : "not answered";
        } else if (request == "fork") {
            lines += forkBesideRefusals(path, std::atoi(argv[at++]));
        } else if (request == "namespace-provider") {
            lines += loadsProvider([path] { return ::dlmopen(LM_ID_NEWLM, path, RTLD_NOW); }, argv[at++]);
        } else if (request == "deep-provider") {
            lines += loadsProvider([path] { return ::dlopen(path, RTLD_NOW | RTLD_DEEPBIND); }, argv[at++]);
        } else {
            lines += "unknown request " + request;
        }
        lines += '\n';
    }
    return ::write(STDOUT_FILENO, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) ? 0 : 3;
}
