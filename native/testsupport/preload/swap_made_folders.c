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

#include "once_a_name.h"

static void swapAt(int folder, const char* path) {
    const char* pattern = getenv("KIV_TEST_SWAPPED_FOLDERS");
    const char* target = getenv("KIV_TEST_SWAPPED_FOLDER_TARGET");
    if (!pattern || !*pattern || !target || !*target) return;
    const char* slash = strrchr(path, '/');
    if (fnmatch(pattern, slash ? slash + 1 : path, 0) != 0) return;
    const int saved = errno;
    char* whole = absolutePath(folder, path);
    if (whole) {
        if (firstTime(whole)) {
            char* aside = malloc(strlen(whole) + sizeof "-aside");
            if (aside) {
                sprintf(aside, "%s-aside", whole);
                if (rename(whole, aside) == 0) (void)symlink(target, whole);
                free(aside);
            }
        }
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
