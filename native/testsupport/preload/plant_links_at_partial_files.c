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

enum { kRemembered = 256 };

static pthread_mutex_t planting = PTHREAD_MUTEX_INITIALIZER;
static uint64_t planted[kRemembered];
static int plantedCount;

static uint64_t hashOf(const char* text) {
    uint64_t hash = 14695981039346656037ull;
    for (; *text; ++text) hash = (hash ^ (unsigned char)*text) * 1099511628211ull;
    return hash;
}

static int isPartialName(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return name[0] == '.' && strstr(name, ".partial") != NULL;
}

// `path` as the folder `folder` and the name relative to it give it, or NULL where it cannot be told.
static char* absolutePath(int folder, const char* path) {
    if (path[0] == '/' || folder == AT_FDCWD) return strdup(path);
    char link[64], base[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    const ssize_t length = readlink(link, base, sizeof base - 1);
    if (length < 0) return NULL;
    base[length] = '\0';
    char* whole = malloc((size_t)length + strlen(path) + 2);
    if (whole) sprintf(whole, "%s/%s", base, path);
    return whole;
}

static void plantAt(int folder, const char* path) {
    const char* target = getenv("KIV_TEST_PLANTED_LINK_TARGET");
    if (!target || !*target || !isPartialName(path)) return;
    const int saved = errno;
    char* whole = absolutePath(folder, path);
    if (whole) {
        const uint64_t hash = hashOf(whole);
        pthread_mutex_lock(&planting);
        int seen = 0;
        for (int i = 0; i < plantedCount; ++i) seen |= planted[i] == hash;
        if (!seen && plantedCount < kRemembered) {
            planted[plantedCount++] = hash;
            (void)symlink(target, whole);
        }
        pthread_mutex_unlock(&planting);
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
