#pragma once

// The system calls the freestanding code makes itself, with the few texts it builds: the layer
// beneath the rule of running code (CodeRule.h) and a sealed program's first look at its own code
// (process/FirstLook.h). Nothing here calls a library, and nothing a compiler could turn into a
// call of one is used. Only the freestanding sources (TESSIVANE_FREESTANDING_SOURCES in
// CMakeLists.txt, compiled with options of their own) include this header: its inline functions
// would otherwise be compiled twice, once with the sanitizers' instrumentation, and the link could
// keep either copy.
//
// Every function is safe to call before anything else has run in a process, from any thread,
// and allocates nothing.

#ifndef TESSIVANE_FREESTANDING_CODE
#error "SystemCalls.h is included only by the freestanding sources"
#endif

#include <cstddef>
#include <cstdint>

#include <linux/stat.h>

#include "TessivaneSensors/platform/kernel/CodeRule.h"

namespace TessivaneSensors::Kernel {

/// The raw system call `number`: its result, or the negated errno value of its failure.
long systemCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);

inline long arg(const void* pointer) { return reinterpret_cast<long>(pointer); }

/// Whether a system call's result is a failure (-4095 .. -1).
inline bool failed(long result) { return result < 0 && result > -4096; }

/// openat, made again when interrupted: the descriptor, or the negated errno value.
int openAt(int folder, const char* path, int flags);
void closeFd(int fd);

/// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { closeFd(fd_); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

/// read and pread64, made again when interrupted.
long readSome(int fd, char* into, std::size_t size);
long readAt(int fd, void* into, std::size_t size, std::uint64_t offset);

/// Reads the whole file open at `fd` into `into`: its length, the negated errno value when it
/// cannot be read, and `size` + 1 when it does not fit.
long readWhole(int fd, char* into, std::size_t size);

/// The status of `path` relative to `folder` (flags as statx takes them): type, mode, owner,
/// inode, size, modification and change times. `error` (when given) receives the errno value of
/// a failure.
bool status(int folder, const char* path, int flags, struct statx& out, int* error = nullptr);

inline std::uint64_t deviceOf(const struct statx& st) {
    return CodeRule::deviceNumber(st.stx_dev_major, st.stx_dev_minor);
}

/// The first page of the file open at `fd`, mapped private and read-only; null when it cannot be.
void* mapFirstPage(int fd);
/// Anonymous memory, private and writable; null when it cannot be had.
void* mapMemory(std::size_t size);
void unmap(void* at, std::size_t size);

/// Writes all of `text` to `fd`, as far as the descriptor takes it.
void writeAll(int fd, const char* text, std::size_t size);

[[noreturn]] void endProcess(int status);

/// The value of entry `type` (AT_PAGESZ, AT_EXECFN, ...) of this process's auxiliary vector, as
/// /proc/self/auxv gives it, read once; 0 when it has no such entry or the vector cannot be read,
/// with `error` (when given) then the errno value of the open or read that failed.
unsigned long auxiliaryValue(unsigned long type, int* error = nullptr);

// ---- Texts ------------------------------------------------------------------------------------

inline std::size_t length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

inline bool same(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
    if (aLength != bLength) return false;
    for (std::size_t i = 0; i < aLength; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline bool startsWith(const char* text, std::size_t textLength, const char* prefix) {
    const std::size_t n = length(prefix);
    return textLength >= n && same(text, n, prefix, n);
}

inline bool contains(const char* text, std::size_t textLength, const char* part) {
    const std::size_t n = length(part);
    for (std::size_t at = 0; at + n <= textLength; ++at)
        if (same(text + at, n, part, n)) return true;
    return false;
}

inline void copyBytes(char* to, const char* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

/// Splits off the next space-separated field of [at, end).
inline void field(const char*& at, const char* end, const char*& start, std::size_t& n) {
    while (at < end && *at == ' ') ++at;
    start = at;
    while (at < end && *at != ' ') ++at;
    n = static_cast<std::size_t>(at - start);
}

/// The number `text` spells in `base` (10 or 16), without sign or spaces; false when it spells
/// none or one beyond 64 bits.
inline bool number(const char* text, std::size_t n, unsigned base, std::uint64_t& out) {
    if (n == 0) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (value > (~std::uint64_t{0} - digit) / base) return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

/// A text built in a fixed buffer; what does not fit is cut.
class Text {
public:
    Text(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    Text& operator<<(const char* text) { return add(text, length(text)); }
    Text& add(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && used_ < size_; ++i) buffer_[used_++] = text[i];
        return *this;
    }
    Text& operator<<(std::uint64_t number) {
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (n > 0 && used_ < size_) buffer_[used_++] = digits[--n];
        return *this;
    }
    std::size_t size() const { return used_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t used_ = 0;
};

/// A path as a NUL-terminated copy on the stack; false when it is too long or holds a NUL.
class PathCopy {
public:
    PathCopy(const char* path, std::size_t n) {
        ok_ = n < sizeof text_;
        if (!ok_) return;
        copyBytes(text_, path, n);
        text_[n] = '\0';
        for (std::size_t i = 0; i < n; ++i) ok_ = ok_ && text_[i] != '\0';
    }
    explicit operator bool() const { return ok_; }
    const char* get() const { return text_; }
    char* mutableText() { return text_; }

private:
    char text_[4096];
    bool ok_ = false;
};

}  // namespace TessivaneSensors::Kernel
