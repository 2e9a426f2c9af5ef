// Preloaded into a program under test (LD_PRELOAD), it makes every file system look like one that
// has neither renameat2's flags nor hard links, as network shares, phones and cloud folders mounted
// through FUSE answer: renameat2 with a flag fails with EINVAL, link and linkat with EPERM, whether
// called through their C library functions or through syscall(). Every other call, plain rename
// included, goes through as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

static int refuse(int error) {
    errno = error;
    return -1;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    if (flags != 0) return refuse(EINVAL);
    return renameat(fromFolder, from, toFolder, to);
}

int link(const char* from, const char* to) {
    (void)from;
    (void)to;
    return refuse(EPERM);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    (void)fromFolder;
    (void)from;
    (void)toFolder;
    (void)to;
    (void)flags;
    return refuse(EPERM);
}

typedef long (*Syscall)(long, ...);

// The C library's syscall(), found at the first call: libraries call it while the program loads,
// before any constructor of this library could run.
static Syscall nextSyscall(void) {
    static Syscall next;
    Syscall found = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!found) {
        found = (Syscall)dlsym(RTLD_NEXT, "syscall");
        __atomic_store_n(&next, found, __ATOMIC_RELEASE);
    }
    return found;
}

// The system call's arguments are six machine words whatever the call; the C library's syscall()
// passes on six likewise.
long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    long arguments[6];
    for (int i = 0; i < 6; ++i) arguments[i] = va_arg(list, long);
    va_end(list);
    if (number == SYS_renameat2 && arguments[4] != 0) return refuse(EINVAL);
    if (number == SYS_link || number == SYS_linkat) return refuse(EPERM);
    return nextSyscall()(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                         arguments[5]);
}
