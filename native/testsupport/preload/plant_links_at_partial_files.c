// Preloaded into a program under test (LD_PRELOAD), it plays another process watching the folders
// the program writes in: the moment a hidden partial file's name (".<name>.<tag>.partial…") is given
// up by a call that removes the file there, a symbolic link to the file that
// KIV_TEST_PLANTED_LINK_TARGET names takes that name. A writer that opened the name again would
// write through the link into that file. Each name gets one link, so a program's own clean-up ends.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "once_a_name.h"

static int isPartialName(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return name[0] == '.' && strstr(name, ".partial") != NULL;
}

static void plantAt(int folder, const char* path) {
    const char* target = getenv("KIV_TEST_PLANTED_LINK_TARGET");
    if (!target || !*target || !isPartialName(path)) return;
    const int saved = errno;
    char* whole = absolutePath(folder, path);
    if (whole) {
        if (firstTime(whole)) (void)symlink(target, whole);
        free(whole);
    }
    errno = saved;
}

int unlink(const char* path) {
    static int (*next)(const char*);
    if (!next) next = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    const int result = next(path);
    if (result == 0) plantAt(AT_FDCWD, path);
    return result;
}

int unlinkat(int folder, const char* path, int flags) {
    static int (*next)(int, const char*, int);
    if (!next) next = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    const int result = next(folder, path, flags);
    if (result == 0 && !(flags & AT_REMOVEDIR)) plantAt(folder, path);
    return result;
}

int remove(const char* path) {
    static int (*next)(const char*);
    if (!next) next = (int (*)(const char*))dlsym(RTLD_NEXT, "remove");
    const int result = next(path);
    if (result == 0) plantAt(AT_FDCWD, path);
    return result;
}
