// The freestanding code's system calls (SystemCalls.h). Compiled freestanding: this file calls no
// function it does not define itself. Only the kernel's headers are included, for numbers and
// layouts.

#include "TessivaneSensors/platform/kernel/SystemCalls.h"

#include <asm/unistd.h>
#include <linux/auxvec.h>
#include <linux/fcntl.h>
#include <linux/mman.h>

namespace TessivaneSensors::Kernel {

namespace {
// Linux's EINTR value, defined here because no C library header is included; an interrupted call
// returns its negation, -4.
constexpr long EINTR_ = 4;
}  // namespace

#if defined(__x86_64__)
// x86-64 convention: number in rax, arguments in rdi, rsi, rdx, r10, r8, r9, result in rax. The
// instruction overwrites rcx and r11, and the "memory" clobber stops the compiler from keeping
// buffers the kernel reads or fills in registers across the call.
long systemCall(long number, long a, long b, long c, long d, long e, long f) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
// AArch64 convention: number in x8, arguments in x0 to x5. The result comes back in x0, so x0 is
// both an input and an output.
long systemCall(long number, long a, long b, long c, long d, long e, long f) {
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}
#else
#error "the freestanding code makes its system calls itself: add this architecture's calling convention"
#endif

// Only -EINTR is retried; any other failure is returned as its negated errno value. The mode
// argument is always 0.
int openAt(int folder, const char* path, int flags) {
    for (;;) {
        const long fd = systemCall(__NR_openat, folder, arg(path), flags, 0);
        if (fd != -EINTR_) return static_cast<int>(fd);
    }
}

// Negative values, such as a failed openAt result held by an Fd, are skipped. The result of close
// is neither checked nor retried.
void closeFd(int fd) {
    if (fd >= 0) systemCall(__NR_close, fd);
}

long readSome(int fd, char* into, std::size_t size) {
    for (;;) {
        const long n = systemCall(__NR_read, fd, arg(into), static_cast<long>(size));
        if (n != -EINTR_) return n;
    }
}

// pread64 reads at `offset` without moving the descriptor's file position.
long readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const long n = systemCall(__NR_pread64, fd, arg(into), static_cast<long>(size), static_cast<long>(offset));
        if (n != -EINTR_) return n;
    }
}

// A full buffer is not yet proof the file fits, so one more byte is probed. With size 1024, a
// 1024-byte file probes 0 bytes and returns 1024, while a 1025-byte file probes 1 byte and returns
// 1025, which is size + 1.
long readWhole(int fd, char* into, std::size_t size) {
    std::size_t used = 0;
    for (;;) {
        if (used == size) {
            char probe;
            const long n = readSome(fd, &probe, 1);
            return n == 0 ? static_cast<long>(used) : n < 0 ? n : static_cast<long>(size) + 1;
        }
        const long n = readSome(fd, into + used, size - used);
        if (n < 0) return n;
        if (n == 0) return static_cast<long>(used);
        used += static_cast<std::size_t>(n);
    }
}

bool status(int folder, const char* path, int flags, struct statx& out, int* error) {
    const long r = systemCall(__NR_statx, folder, arg(path), flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO |
                                                                          STATX_SIZE | STATX_MTIME | STATX_CTIME,
                              arg(&out));
    if (error) *error = r < 0 ? static_cast<int>(-r) : 0;
    return r == 0;
}

void* mapFirstPage(int fd) {
    // Length 1 is rounded up by the kernel to a whole page at offset 0.
    const long r = systemCall(__NR_mmap, 0, 1, PROT_READ, MAP_PRIVATE, fd, 0);
    // mmap returns its address as a long, so only -4095 to -1 mean failure.
    return failed(r) ? nullptr : reinterpret_cast<void*>(r);
}

void* mapMemory(std::size_t size) {
    const long r = systemCall(__NR_mmap, 0, static_cast<long>(size), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return failed(r) ? nullptr : reinterpret_cast<void*>(r);
}

void unmap(void* at, std::size_t size) { systemCall(__NR_munmap, arg(at), static_cast<long>(size)); }

// Stops without a word on any error or zero-length write; partial writes move `text` forward.
void writeAll(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const long n = systemCall(__NR_write, fd, arg(text), static_cast<long>(size));
        if (n == -EINTR_) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void endProcess(int status) {
    // Loops so the function cannot return, as [[noreturn]] requires.
    for (;;) systemCall(__NR_exit_group, status);
}

unsigned long auxiliaryValue(unsigned long type, int* error) {
    // Read once: the vector never changes in a process's life. Any thread may read it first;
    // each word is stored atomically, and all find the same.
    static unsigned long known[128];
    static long knownWords = 0;
    // Acquire pairs with the release store below, so a thread that sees a non-zero count also sees
    // the words stored before it.
    long words = __atomic_load_n(&knownWords, __ATOMIC_ACQUIRE);
    if (words == 0) {
        const Fd auxv(openAt(AT_FDCWD, "/proc/self/auxv", O_RDONLY | O_CLOEXEC));
        unsigned long entries[128];
        // When the open failed, auxv.get() is the negated errno value and flows into `n`.
        const long n = auxv ? readWhole(auxv.get(), reinterpret_cast<char*>(entries), sizeof entries) : auxv.get();
        if (n < 0 && error) *error = static_cast<int>(-n);
        // A vector larger than the buffer (size + 1) or an empty read gives 0. knownWords stays 0,
        // so the next call reads the file again.
        if (n <= 0 || n > static_cast<long>(sizeof entries)) return 0;
        words = n / static_cast<long>(sizeof(unsigned long));
        for (long i = 0; i < words; ++i) __atomic_store_n(&known[i], entries[i], __ATOMIC_RELAXED);
        __atomic_store_n(&knownWords, words, __ATOMIC_RELEASE);
    }
    // Entries are type/value word pairs; `i + 1 < words` makes sure a value follows the type, and
    // the first match wins.
    for (long i = 0; i + 1 < words; i += 2)
        if (__atomic_load_n(&known[i], __ATOMIC_RELAXED) == type) return __atomic_load_n(&known[i + 1], __ATOMIC_RELAXED);
    return 0;
}

}  // namespace TessivaneSensors::Kernel
