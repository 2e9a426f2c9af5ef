// Preloaded into a program under test (LD_PRELOAD), it makes every write to a regular file take
// KIV_TEST_SLOW_WRITE_MS milliseconds longer, as a network share, a USB stick or a disk reached
// through FUSE may: write, pwrite and writev wait that long, then write. Writes to pipes, sockets and
// terminals (the program's standard streams, its frame pipe) go at their usual speed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static void waitIfRegular(int fd) {
    const char* value = getenv("KIV_TEST_SLOW_WRITE_MS");
    const long milliseconds = value && *value ? strtol(value, NULL, 10) : 0;
    struct stat info;
    if (milliseconds <= 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

static void* next(void** found, const char* name) {
    void* function = __atomic_load_n(found, __ATOMIC_ACQUIRE);
    if (!function) {
        function = dlsym(RTLD_NEXT, name);
        __atomic_store_n(found, function, __ATOMIC_RELEASE);
    }
    return function;
}

ssize_t write(int fd, const void* data, size_t size) {
    static void* found;
    waitIfRegular(fd);
    return ((ssize_t(*)(int, const void*, size_t))next(&found, "write"))(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static void* found;
    waitIfRegular(fd);
    return ((ssize_t(*)(int, const void*, size_t, off_t))next(&found, "pwrite"))(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    static void* found;
    waitIfRegular(fd);
    return ((ssize_t(*)(int, const void*, size_t, off_t))next(&found, "pwrite64"))(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static void* found;
    waitIfRegular(fd);
    return ((ssize_t(*)(int, const struct iovec*, int))next(&found, "writev"))(fd, parts, count);
}
