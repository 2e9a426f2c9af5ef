// Preloaded into a program under test (LD_PRELOAD), it plays another process watching the folder
// the program makes its folders in: the moment the program makes a folder whose name matches the
// pattern KIV_TEST_SWAPPED_FOLDERS (fnmatch(3)), that folder is moved aside (to "<name>-aside") and a
// symbolic link to the folder KIV_TEST_SWAPPED_FOLDER_TARGET names takes its name. A writer that
// reached the folder by its name again would write into that other folder. Each name is swapped
// once, so a program's own clean-up ends.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kRemembered = 256 };

static pthread_mutex_t swapping = PTHREAD_MUTEX_INITIALIZER;
static uint64_t swapped[kRemembered];
static int swappedCount;

static uint64_t hashOf(const char* text) {
    uint64_t hash = 14695981039346656037ull;
    for (; *text; ++text) hash = (hash ^ (unsigned char)*text) * 1099511628211ull;
    return hash;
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

static void swapAt(int folder, const char* path) {
    const char* pattern = getenv("KIV_TEST_SWAPPED_FOLDERS");
    const char* target = getenv("KIV_TEST_SWAPPED_FOLDER_TARGET");
    if (!pattern || !*pattern || !target || !*target) return;
    const char* slash = strrchr(path, '/');
    if (fnmatch(pattern, slash ? slash + 1 : path, 0) != 0) return;
    const int saved = errno;
    char* whole = absolutePath(folder, path);
    if (whole) {
        const uint64_t hash = hashOf(whole);
        pthread_mutex_lock(&swapping);
        int seen = 0;
        for (int i = 0; i < swappedCount; ++i) seen |= swapped[i] == hash;
        if (!seen && swappedCount < kRemembered) {
            swapped[swappedCount++] = hash;
            char* aside = malloc(strlen(whole) + sizeof "-aside");
            if (aside) {
                sprintf(aside, "%s-aside", whole);
                if (rename(whole, aside) == 0) (void)symlink(target, whole);
                free(aside);
            }
        }
        pthread_mutex_unlock(&swapping);
        free(whole);
    }
    errno = saved;
}

int mkdir(const char* path, mode_t mode) {
    static int (*next)(const char*, mode_t);
    if (!next) next = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
    const int result = next(path, mode);
    if (result == 0) swapAt(AT_FDCWD, path);
    return result;
}

int mkdirat(int folder, const char* path, mode_t mode) {
    static int (*next)(int, const char*, mode_t);
    if (!next) next = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
    const int result = next(folder, path, mode);
    if (result == 0) swapAt(folder, path);
    return result;
}
