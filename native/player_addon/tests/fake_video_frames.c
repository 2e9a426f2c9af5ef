/* A stand-in for libKIVVideoFrames with the same five C functions and behaviour a test picks.
 *
 * A video path "fake:KEY,KEY=VALUE,..." opens; any other path fails to open with
 * "No video at PATH.". Keys:
 *   log=FILE             the video's calls append lines to FILE (see below)
 *   missing              open fails with "No video at PATH."
 *   w=N, h=N             frame size (64x48 unless given)
 *   delay=MS             each frame call sleeps this long
 *   open-silent          open fails without an error text
 *   open-bad-utf8        open fails with a text holding invalid UTF-8
 *   open-text            open succeeds but also sets an error text
 *   frame-fail           frame calls fail with "Fake frame failure."
 *   frame-silent         frame calls fail without an error text
 *   frame-fail-lease     frame calls fail but still return a lease
 *   zero-width           frame calls report success with a width of 0
 *   nan-time             frame calls report success with a NaN timestamp
 *   frame-text           frame calls succeed but also set an error text
 *
 * A video's log gets one line a call: "open PATH", "frame N S surface=0x... lease=L" (or "frame N S
 * failed"), "overlap N" (two frame calls on one handle at once), "release L", "close N". The file
 * named by KIV_FAKE_VIDEO_LOG gets "unload handles=H leases=L errors=E" (what is still outstanding)
 * when the library is unmapped. The surface is a small block starting with the frame's size. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef struct FakeVideo {
    int id;
    char logPath[256];
    int width;
    int height;
    int delayMs;
    atomic_int inFlight;
    char options[256];
} FakeVideo;

typedef struct FakeSurface {
    int32_t width;
    int32_t height;
    double timestampUs;
} FakeSurface;

typedef struct FakeLease {
    int id;
    char logPath[256];
    FakeSurface surface;
} FakeLease;

static atomic_int nextVideoId = 1;
static atomic_int nextLeaseId = 1;
static atomic_int openHandles;
static atomic_int openLeases;
static atomic_int openErrors;

static void logLine(const char* path, const char* format, ...) {
    if (!path || !*path) return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
    line[length++] = '\n';
    /* One write a line, appended: lines of concurrent callers never mix. */
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line, (size_t)length);
    (void)written;
    close(fd);
}

static int hasOption(const char* options, const char* key) {
    size_t keyLength = strlen(key);
    for (const char* at = options; *at;) {
        const char* end = strchr(at, ',');
        size_t length = end ? (size_t)(end - at) : strlen(at);
        if (length == keyLength && strncmp(at, key, keyLength) == 0) return 1;
        at += length + (end ? 1 : 0);
    }
    return 0;
}

static int numberOption(const char* options, const char* key, int fallback) {
    size_t keyLength = strlen(key);
    for (const char* at = options; *at;) {
        const char* end = strchr(at, ',');
        size_t length = end ? (size_t)(end - at) : strlen(at);
        if (length > keyLength && strncmp(at, key, keyLength) == 0 && at[keyLength] == '=') {
            return atoi(at + keyLength + 1);
        }
        at += length + (end ? 1 : 0);
    }
    return fallback;
}

/* The value of KEY in "KEY=VALUE,..." copied into `value`, or an empty text. */
static void textOption(const char* options, const char* key, char* value, size_t size) {
    value[0] = 0;
    size_t keyLength = strlen(key);
    for (const char* at = options; *at;) {
        const char* end = strchr(at, ',');
        size_t length = end ? (size_t)(end - at) : strlen(at);
        if (length > keyLength && strncmp(at, key, keyLength) == 0 && at[keyLength] == '=') {
            snprintf(value, size, "%.*s", (int)(length - keyLength - 1), at + keyLength + 1);
            return;
        }
        at += length + (end ? 1 : 0);
    }
}

static void setError(char** outError, const char* text) {
    if (!outError) return;
    *outError = strdup(text);
    atomic_fetch_add(&openErrors, 1);
}

void* kiv_video_open(const char* path, char** outError) {
    if (outError) *outError = NULL;
    if (!path) {
        setError(outError, "A video path is required.");
        return NULL;
    }
    const char* options = strncmp(path, "fake:", 5) == 0 ? path + 5 : "missing";
    char logPath[256];
    textOption(options, "log", logPath, sizeof logPath);
    logLine(logPath, "open %s", path);
    if (hasOption(options, "missing")) {
        char text[400];
        snprintf(text, sizeof text, "No video at %s.", path);
        setError(outError, text);
        return NULL;
    }
    if (hasOption(options, "open-silent")) return NULL;
    if (hasOption(options, "open-bad-utf8")) {
        setError(outError, "Bad \xff bytes \xe2\x82 here.");
        return NULL;
    }
    FakeVideo* video = calloc(1, sizeof *video);
    video->id = atomic_fetch_add(&nextVideoId, 1);
    snprintf(video->logPath, sizeof video->logPath, "%s", logPath);
    snprintf(video->options, sizeof video->options, "%s", options);
    video->width = numberOption(options, "w", 64);
    video->height = numberOption(options, "h", 48);
    video->delayMs = numberOption(options, "delay", 0);
    atomic_fetch_add(&openHandles, 1);
    if (hasOption(video->options, "open-text")) setError(outError, "An open remark.");
    return video;
}

int32_t kiv_video_frame(void* handle, double seconds, void** outSurface, void** outLease, int32_t* outWidth,
                        int32_t* outHeight, double* outTimestampUs, char** outError) {
    if (outSurface) *outSurface = NULL;
    if (outLease) *outLease = NULL;
    if (outError) *outError = NULL;
    FakeVideo* video = handle;
    if (!video || !outSurface || !outLease || !outWidth || !outHeight || !outTimestampUs ||
        !isfinite(seconds) || seconds < 0) {
        setError(outError, "Invalid native video frame arguments.");
        return -1;
    }
    if (atomic_fetch_add(&video->inFlight, 1) != 0) logLine(video->logPath, "overlap %d", video->id);
    if (video->delayMs > 0) {
        struct timespec pause = {video->delayMs / 1000, (long)(video->delayMs % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    atomic_fetch_sub(&video->inFlight, 1);

    if (hasOption(video->options, "frame-fail")) {
        setError(outError, "Fake frame failure.");
        logLine(video->logPath, "frame %d %g failed", video->id, seconds);
        return -1;
    }
    if (hasOption(video->options, "frame-silent")) {
        logLine(video->logPath, "frame %d %g failed", video->id, seconds);
        return -1;
    }
    FakeLease* lease = calloc(1, sizeof *lease);
    lease->id = atomic_fetch_add(&nextLeaseId, 1);
    memcpy(lease->logPath, video->logPath, sizeof lease->logPath);
    lease->surface.width = video->width;
    lease->surface.height = video->height;
    lease->surface.timestampUs = seconds * 1000000.0;
    atomic_fetch_add(&openLeases, 1);
    *outLease = lease;
    *outSurface = &lease->surface;
    logLine(video->logPath, "frame %d %g surface=%p lease=%d", video->id, seconds, (void*)&lease->surface,
            lease->id);
    if (hasOption(video->options, "frame-fail-lease")) {
        setError(outError, "Fake frame failure with a lease.");
        return -1;
    }
    *outWidth = hasOption(video->options, "zero-width") ? 0 : video->width;
    *outHeight = video->height;
    *outTimestampUs = hasOption(video->options, "nan-time") ? NAN : lease->surface.timestampUs;
    if (hasOption(video->options, "frame-text")) setError(outError, "A frame remark.");
    return 0;
}

void kiv_video_release_frame(void* lease) {
    if (!lease) return;
    FakeLease* owned = lease;
    logLine(owned->logPath, "release %d", owned->id);
    atomic_fetch_sub(&openLeases, 1);
    free(owned);
}

void kiv_video_close(void* handle) {
    if (!handle) return;
    FakeVideo* video = handle;
    logLine(video->logPath, "close %d", video->id);
    atomic_fetch_sub(&openHandles, 1);
    free(video);
}

#ifndef FAKE_WITHOUT_FREE_ERROR
void kiv_video_free_error(char* text) {
    if (!text) return;
    atomic_fetch_sub(&openErrors, 1);
    free(text);
}
#endif

__attribute__((destructor)) static void fakeUnloaded(void) {
    logLine(getenv("KIV_FAKE_VIDEO_LOG"), "unload handles=%d leases=%d errors=%d", atomic_load(&openHandles),
            atomic_load(&openLeases), atomic_load(&openErrors));
}
