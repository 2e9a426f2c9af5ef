// Preloaded into a program under test (LD_PRELOAD), it makes every write to a regular file take
// KIV_TEST_SLOW_WRITE_MS milliseconds longer, as a network share, a USB stick or a disk reached
// through FUSE may: write, pwrite and writev wait that long, then write. With KIV_TEST_SLOW_WRITES
// above 0 only that many writes wait, after the first KIV_TEST_SLOW_WRITES_AFTER (a disk waking up, a share
// that stops answering for a while), and with KIV_TEST_SLOW_WRITE_ERRNO each of those then fails with that
// error number. Writes to pipes, sockets and terminals (the program's standard streams, its frame pipe) go at
// their usual speed.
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

// 0, or the error number the write fails with after its wait.
static int waitIfRegular(int fd) {
    static long waited;
    const long milliseconds = setting("KIV_TEST_SLOW_WRITE_MS");
    const long writes = setting("KIV_TEST_SLOW_WRITES");
    const long first = setting("KIV_TEST_SLOW_WRITES_AFTER");
    struct stat info;
    if (milliseconds <= 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    if (writes > 0) {
        const long number = __atomic_add_fetch(&waited, 1, __ATOMIC_RELAXED);
        if (number <= first || number > first + writes) return 0;
    }
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
    return writes > 0 ? (int)setting("KIV_TEST_SLOW_WRITE_ERRNO") : 0;
}

#define WAIT_OR_FAIL(fd)                       \
    do {                                       \
        const int failure = waitIfRegular(fd); \
        if (failure) {                         \
            errno = failure;                   \
            return -1;                         \
        }                                      \
    } while (0)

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
    WAIT_OR_FAIL(fd);
    return ((ssize_t(*)(int, const void*, size_t))next(&found, "write"))(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static void* found;
    WAIT_OR_FAIL(fd);
    return ((ssize_t(*)(int, const void*, size_t, off_t))next(&found, "pwrite"))(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    static void* found;
    WAIT_OR_FAIL(fd);
    return ((ssize_t(*)(int, const void*, size_t, off_t))next(&found, "pwrite64"))(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static void* found;
    WAIT_OR_FAIL(fd);
    return ((ssize_t(*)(int, const struct iovec*, int))next(&found, "writev"))(fd, parts, count);
}
