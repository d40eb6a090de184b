#pragma once

// A file's size and its modification and status-change times, as `fstat` gives them: the one
// comparison that tells whether a file may have been written since it was looked at. A write
// moves the modification time, and every change moves the status-change time, which no process
// can set. Safe to use between fork and exec (nothing here allocates or calls the C library).

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace TessivaneSensors {

struct FileTimes {
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    /// The size and times of the file whose status is `st`.
    static FileTimes of(const struct stat& st) { return {st.st_size, st.st_mtim, st.st_ctim}; }

    friend bool operator==(const FileTimes& a, const FileTimes& b) {
        return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
               a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
               a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

}  // namespace TessivaneSensors
