// Preloaded into a program under test (LD_PRELOAD), it plays another process watching the folders
// the program writes in: the moment the program asks to make a file (an open with O_CREAT) whose name
// matches the pattern KIV_TEST_PLANTED_FILES (fnmatch(3)), a link to the file that
// KIV_TEST_PLANTED_LINK_TARGET names takes that name first: a hard link where
// KIV_TEST_PLANTED_LINK_KIND is "hard", else a symbolic link. A writer that opened what is at the
// name would write into that file. Each name gets one link, so a program's own clean-up ends.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "once_a_name.h"

static void plantAt(int folder, const char* path, int flags) {
    const char* pattern = getenv("KIV_TEST_PLANTED_FILES");
    const char* target = getenv("KIV_TEST_PLANTED_LINK_TARGET");
    if (!(flags & O_CREAT) || !pattern || !*pattern || !target || !*target) return;
    const char* slash = strrchr(path, '/');
    if (fnmatch(pattern, slash ? slash + 1 : path, 0) != 0) return;
    const int saved = errno;
    char* whole = absolutePath(folder, path);
    if (whole) {
        if (firstTime(whole)) {
            const char* kind = getenv("KIV_TEST_PLANTED_LINK_KIND");
            if (kind && strcmp(kind, "hard") == 0)
                (void)link(target, whole);
            else
                (void)symlink(target, whole);
        }
        free(whole);
    }
    errno = saved;
}

static mode_t modeOf(int flags, va_list arguments) {
    return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char* path, int flags, ...) {
    static int (*next)(const char*, int, ...);
    if (!next) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    plantAt(AT_FDCWD, path, flags);
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static int (*next)(const char*, int, ...);
    if (!next) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    plantAt(AT_FDCWD, path, flags);
    return next(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    static int (*next)(int, const char*, int, ...);
    if (!next) next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    plantAt(folder, path, flags);
    return next(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    static int (*next)(int, const char*, int, ...);
    if (!next) next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    plantAt(folder, path, flags);
    return next(folder, path, flags, mode);
}
