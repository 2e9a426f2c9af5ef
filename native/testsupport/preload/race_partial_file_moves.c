// Preloaded into a program under test (LD_PRELOAD), it plays another process that acts in the
// program's folders at the worst moment: just before a hidden partial file (".<name>.<tag>.partial…")
// is moved or linked into place, between the program's last look at it and the move. What it does
// there is KIV_TEST_PARTIAL_FILE_RACE's:
// - "swap": the partial file's name is given to a symbolic link to the file that
//   KIV_TEST_PLANTED_LINK_TARGET names (once a name); and the moment a file is moved aside under a
//   hidden ".<tag>.replaced" name, that file is taken away (to "<that name>.taken") and such a link
//   put in its place.
// - "kill": the program is killed (SIGKILL), as by a power cut or the user, before the move.
// - "plant": just before a partial file is renamed by a plain rename (no flag) to a name where
//   nothing is, in a folder under KIV_TEST_PLANTED_LINK_TARGET as the program names it, a file of
//   another's ("another's") is made at that name, with a second name "<name>.planted" (once a name).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "once_a_name.h"

static const char* lastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int isPartialName(const char* path) {
    const char* name = lastComponent(path);
    return name[0] == '.' && strstr(name, ".partial") != NULL;
}

static int isReplacedName(const char* path) {
    const char* name = lastComponent(path);
    const size_t length = strlen(name);
    return name[0] == '.' && length > 9 && strcmp(name + length - 9, ".replaced") == 0;
}

static int racing_(const char* race) {
    const char* chosen = getenv("KIV_TEST_PARTIAL_FILE_RACE");
    return chosen && strcmp(chosen, race) == 0;
}

// Whether the name (relative to `folder`) is met for the first time; names are told apart by folder
// descriptor and text, which is enough for one program's partial files.
static int firstTimeAt(int folder, const char* path) {
    char key[4200];
    snprintf(key, sizeof key, "%d/%s", folder, path);
    return firstTime(key);
}

// Called before any call that moves or links `path` (relative to `folder`) elsewhere.
static void beforeMove(int folder, const char* path) {
    if (!isPartialName(path)) return;
    const int saved = errno;
    if (racing_("kill")) raise(SIGKILL);
    const char* target = getenv("KIV_TEST_PLANTED_LINK_TARGET");
    if (racing_("swap") && target && *target && firstTimeAt(folder, path)) {
        if (unlinkat(folder, path, 0) == 0) (void)symlinkat(target, folder, path);
    }
    errno = saved;
}

// Called before a plain rename of `from` to `to` (relative to `folder`).
static void beforePlainRename(int folder, const char* from, const char* to) {
    const char* under = getenv("KIV_TEST_PLANTED_LINK_TARGET");
    if (!racing_("plant") || !isPartialName(from) || !under || !*under ||
        strncmp(to, under, strlen(under)) != 0 || !firstTimeAt(folder, to))
        return;
    const int saved = errno;
    const int planted = openat(folder, to, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (planted >= 0) {
        (void)!write(planted, "another's", 9);
        close(planted);
        char second[4200];
        snprintf(second, sizeof second, "%s.planted", to);
        (void)linkat(folder, to, folder, second, 0);
    }
    errno = saved;
}

// Called after a call that moved an entry to `path` (relative to `folder`).
static void afterMove(int folder, const char* path) {
    const char* target = getenv("KIV_TEST_PLANTED_LINK_TARGET");
    if (!racing_("swap") || !target || !*target || !isReplacedName(path)) return;
    const int saved = errno;
    char taken[4200];
    snprintf(taken, sizeof taken, "%s.taken", path);
    if (renameat(folder, path, folder, taken) == 0) (void)symlinkat(target, folder, path);
    errno = saved;
}

typedef int (*RenameAt2)(int, const char*, int, const char*, unsigned int);
typedef int (*RenameAt)(int, const char*, int, const char*);
typedef int (*LinkAt)(int, const char*, int, const char*, int);

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    static RenameAt2 next;
    if (!next) next = (RenameAt2)dlsym(RTLD_NEXT, "renameat2");
    beforeMove(fromFolder, from);
    if (flags == 0) beforePlainRename(toFolder, from, to);
    const int result = next(fromFolder, from, toFolder, to, flags);
    if (result == 0) afterMove(toFolder, to);
    return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static RenameAt next;
    if (!next) next = (RenameAt)dlsym(RTLD_NEXT, "renameat");
    beforeMove(fromFolder, from);
    beforePlainRename(toFolder, from, to);
    const int result = next(fromFolder, from, toFolder, to);
    if (result == 0) afterMove(toFolder, to);
    return result;
}

int rename(const char* from, const char* to) {
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    static LinkAt next;
    if (!next) next = (LinkAt)dlsym(RTLD_NEXT, "linkat");
    beforeMove(fromFolder, from);
    return next(fromFolder, from, toFolder, to, flags);
}

int link(const char* from, const char* to) {
    return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
