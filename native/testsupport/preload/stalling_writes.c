// Preloaded into a program under test (LD_PRELOAD), it makes writes to regular files stall, as a USB
// disk waking up or a network share that stops answering for a while: each of the first
// KIV_TEST_STALLED_WRITES writes (every write when 0) waits KIV_TEST_STALL_WRITE_MS milliseconds,
// then is written, or fails with the error number KIV_TEST_STALL_WRITE_ERRNO where that is set.
// Writes to pipes, sockets and terminals go at their usual speed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static long setting(const char* name) {
    const char* value = getenv(name);
    return value && *value ? strtol(value, NULL, 10) : 0;
}

// 0, or the error the write fails with after its stall.
static int stallIfRegular(int fd) {
    static long stalled;
    const long milliseconds = setting("KIV_TEST_STALL_WRITE_MS");
    const long stalls = setting("KIV_TEST_STALLED_WRITES");
    struct stat info;
    if (milliseconds <= 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    const long number = __atomic_add_fetch(&stalled, 1, __ATOMIC_RELAXED);
    if (stalls > 0 && number > stalls) return 0;
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
    return (int)setting("KIV_TEST_STALL_WRITE_ERRNO");
}

static void* next(void** found, const char* name) {
    void* function = __atomic_load_n(found, __ATOMIC_ACQUIRE);
    if (!function) {
        function = dlsym(RTLD_NEXT, name);
        __atomic_store_n(found, function, __ATOMIC_RELEASE);
    }
    return function;
}

#define STALL_OR_FAIL(fd)                     \
    do {                                      \
        const int error = stallIfRegular(fd); \
        if (error) {                          \
            errno = error;                    \
            return -1;                        \
        }                                     \
    } while (0)

ssize_t write(int fd, const void* data, size_t size) {
    static void* found;
    STALL_OR_FAIL(fd);
    return ((ssize_t(*)(int, const void*, size_t))next(&found, "write"))(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static void* found;
    STALL_OR_FAIL(fd);
    return ((ssize_t(*)(int, const void*, size_t, off_t))next(&found, "pwrite"))(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    static void* found;
    STALL_OR_FAIL(fd);
    return ((ssize_t(*)(int, const void*, size_t, off_t))next(&found, "pwrite64"))(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static void* found;
    STALL_OR_FAIL(fd);
    return ((ssize_t(*)(int, const struct iovec*, int))next(&found, "writev"))(fd, parts, count);
}
