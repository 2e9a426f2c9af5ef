// What the preloaded racers share: each acts once a name, so that a program's own clean-up ends, and
// names a file relative to a folder descriptor by the path that descriptor stands for.
#pragma once
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kRemembered = 256 };

static pthread_mutex_t onceLock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t onceSeen[kRemembered];
static int onceCount;

static inline uint64_t hashOf(const char* text) {
    uint64_t hash = 14695981039346656037ull;
    for (; *text; ++text) hash = (hash ^ (unsigned char)*text) * 1099511628211ull;
    return hash;
}

// Whether `key` is met for the first time (while fewer than kRemembered names were).
static inline int firstTime(const char* key) {
    const uint64_t hash = hashOf(key);
    pthread_mutex_lock(&onceLock);
    int seen = 0;
    for (int i = 0; i < onceCount; ++i) seen |= onceSeen[i] == hash;
    const int first = !seen && onceCount < kRemembered;
    if (first) onceSeen[onceCount++] = hash;
    pthread_mutex_unlock(&onceLock);
    return first;
}

// `path` as the folder `folder` and the name relative to it give it, or NULL where it cannot be told.
static inline char* absolutePath(int folder, const char* path) {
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
