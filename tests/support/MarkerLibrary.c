// A library whose constructor leaves a mark: it creates an empty file named as its own file with
// ".ran" added ("/tmp/x/libmarker.so.ran"). Put in a user's folder and named where a library of
// the system loads code from (an OpenSSL provider or engine module, a path handed to dlopen), it
// shows whether that code ever ran in a sealed program. It has no entry point of any kind, so a
// library that loads it as a module gives up on it (and may unload it) once it has run.
//
// Built without the sanitizers, so that it can run in any program.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMark(void) {
    Dl_info self;
    char mark[4096];
    if (!dladdr((void*)&leaveMark, &self) || !self.dli_fname ||
        snprintf(mark, sizeof mark, "%s.ran", self.dli_fname) >= (int)sizeof mark)
        return;
    const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}
