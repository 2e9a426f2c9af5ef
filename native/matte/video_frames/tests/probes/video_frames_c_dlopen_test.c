/*
 * The library as a host uses it: reached only through dlopen and dlsym, every error text freed
 * with kiv_video_free_error (run under LeakSanitizer), and the process living on for three seconds
 * after dlclose, while the library's session sweep keeps running. The host's signal dispositions
 * are the host's: the library leaves every one of them as it found it.
 *
 * Usage: video_frames_c_dlopen_test <path of libKIVVideoFrames.so>
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kiv_video_frames.h"

/* Passed to posix_spawnp, so ffmpeg runs with the environment of this process. */
extern char** environ;

/* Raised by CHECK, which never ends the run. main turns a count above zero into exit status 1. */
static int failures = 0;

/* The signals whose handling a program sets up at its start; a library must touch none of them. */
static const int kHostSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
/* A constant expression, so it can size the arrays in main as well as bound the loops. */
#define HOST_SIGNAL_COUNT (sizeof kHostSignals / sizeof kHostSignals[0])

/* A NULL new action makes sigaction a pure query, so reading changes nothing. The caller must
   supply room for HOST_SIGNAL_COUNT entries. */
static void readDispositions(struct sigaction* dispositions) {
    for (size_t i = 0; i < HOST_SIGNAL_COUNT; ++i) sigaction(kHostSignals[i], NULL, &dispositions[i]);
}

/* Counts a failure and carries on, so a failed pointer check does not keep the next lines from
   using that pointer. The do/while makes the macro one statement, which keeps it whole under an if
   without braces. */
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* dlsym returns a bare address, so the compiler cannot compare these types with the functions they
   are cast to. A signature changed in the library must be changed here by hand. */
typedef kiv_video_handle (*open_fn)(const char*, char**);
typedef int32_t (*frame_fn)(kiv_video_handle, double, kiv_surface_ref*, kiv_video_lease*, int32_t*, int32_t*,
                            double*, char**);
typedef void (*release_fn)(kiv_video_lease);
typedef void (*close_fn)(kiv_video_handle);
typedef void (*free_error_fn)(char*);
typedef int (*surface_fd_fn)(kiv_surface_ref);
typedef size_t (*surface_size_fn)(kiv_surface_ref);
typedef int32_t (*surface_int_fn)(kiv_surface_ref);
typedef uint32_t (*surface_u32_fn)(kiv_surface_ref);
typedef const void* (*surface_base_fn)(kiv_surface_ref);

/* Ends the process when the name is missing, so callers use the result without testing it. */
static void* symbol(void* library, const char* name) {
    void* address = dlsym(library, name);
    if (!address) {
        fprintf(stderr, "missing symbol %s: %s\n", name, dlerror());
        exit(1);
    }
    return address;
}

/* A 320x240, 30 frames a second, 3 s H.264 clip with B-frames. */
static int makeClip(const char* path) {
    /* The 90 frames lie exactly 1/30 s apart, which is what lets main ask for a time and know the
       timestamp to expect. The list must end with NULL, and -nostdin keeps ffmpeg from reading the
       terminal of the test. */
    char* argv[] = {"ffmpeg", "-hide_banner", "-loglevel", "error",   "-nostdin",
                    "-y",     "-f",           "lavfi",     "-i",      "testsrc2=s=320x240:r=30:d=3",
                    "-c:v",   "libx264",      "-pix_fmt",  "yuv420p", "-bf",
                    "2",      (char*)path,    NULL};
    pid_t child;
    /* posix_spawnp returns an error number instead of setting errno, so any nonzero value is a
       failure to start. */
    if (posix_spawnp(&child, "ffmpeg", NULL, NULL, argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    /* WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. An ffmpeg
       ended by a signal counts as a failure. */
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

/* Exits with 2 on wrong usage, 1 when the setup or a check fails, and 0 when every check holds. */
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <libKIVVideoFrames.so>\n", argv[0]);
        return 2;
    }
    const char* temporary = getenv("TMPDIR");
    char folder[4096];
    snprintf(folder, sizeof folder, "%s/kiv-video-frames-c-XXXXXX",
             temporary && *temporary ? temporary : "/tmp");
    /* mkdtemp writes the real name over the X characters, so folder must be a writable array and
       is the valid path only after this call. */
    if (!mkdtemp(folder)) return 1;
    /* Large enough for the longest folder: 4095 characters, 9 for "/clip.mp4" and the closing zero
       make 4105. */
    char clip[4200];
    snprintf(clip, sizeof clip, "%s/clip.mp4", folder);
    if (makeClip(clip) != 0) {
        fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }

    struct sigaction hostDispositions[HOST_SIGNAL_COUNT];
    /* Read before dlopen, so a change made while the library loads is caught too. */
    readDispositions(hostDispositions);
    /* RTLD_NOW resolves the library's function references here, so a missing dependency fails at
       once and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the global
       scope. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    open_fn video_open = (open_fn)symbol(library, "kiv_video_open");
    frame_fn video_frame = (frame_fn)symbol(library, "kiv_video_frame");
    close_fn video_close = (close_fn)symbol(library, "kiv_video_close");
    release_fn release_frame = (release_fn)symbol(library, "kiv_video_release_frame");
    free_error_fn free_error = (free_error_fn)symbol(library, "kiv_video_free_error");
    surface_fd_fn surface_fd = (surface_fd_fn)symbol(library, "kiv_surface_fd");
    surface_size_fn surface_size = (surface_size_fn)symbol(library, "kiv_surface_size");
    surface_size_fn surface_bytes_per_row = (surface_size_fn)symbol(library, "kiv_surface_bytes_per_row");
    surface_int_fn surface_width = (surface_int_fn)symbol(library, "kiv_surface_width");
    surface_int_fn surface_height = (surface_int_fn)symbol(library, "kiv_surface_height");
    surface_u32_fn surface_pixel_format = (surface_u32_fn)symbol(library, "kiv_surface_pixel_format");
    surface_base_fn surface_base = (surface_base_fn)symbol(library, "kiv_surface_base_address");

    /* A missing path. */
    char* error = (char*)1;
    /* error starts as a non-NULL dummy, so the text compared next can only have been written by
       the call. */
    CHECK(video_open(NULL, &error) == NULL);
    CHECK(error && strcmp(error, "A video path is required.") == 0);
    free_error(error);
    /* The error slot is optional: the refusal must come back the same way with nowhere to put its
       text. */
    CHECK(video_open(NULL, NULL) == NULL);

    /* A file that is not there: the reader's own sentence. */
    char missing[4200];
    snprintf(missing, sizeof missing, "%s/missing.mp4", folder);
    error = NULL;
    CHECK(video_open(missing, &error) == NULL);
    CHECK(error && strlen(error) > 0);
    free_error(error);

    /* A dummy again, this time to prove that success writes NULL over whatever the slot held. */
    error = (char*)1;
    kiv_video_handle video = video_open(clip, &error);
    CHECK(video != NULL);
    CHECK(error == NULL);
    if (!video) return 1;

    kiv_surface_ref surface = NULL;
    kiv_video_lease lease = NULL;
    int32_t width = 0, height = 0;
    double timestamp = 0;
    /* 1.5 s is exactly frame 45 of the clip (1.5 x 30). Its timestamp comes back in microseconds,
       and 1500000 is a whole number that a double holds exactly, so == is sound below. */
    CHECK(video_frame(video, 1.5, &surface, &lease, &width, &height, &timestamp, &error) == 0);
    CHECK(error == NULL);
    CHECK(surface != NULL && lease != NULL);
    CHECK(width == 320 && height == 240);
    CHECK(timestamp == 1500000.0);
    CHECK(surface_width(surface) == 320 && surface_height(surface) == 240);
    CHECK(surface_pixel_format(surface) == 0x42475241u);
    /* A row takes 320 x 4 = 1280 bytes of pixels but may be longer, so code that walks the picture
       must step by the reported row length. */
    CHECK(surface_bytes_per_row(surface) >= 320 * 4);
    CHECK(surface_size(surface) >= surface_bytes_per_row(surface) * 240);
    /* The descriptor shows the same pixels as the base address. */
    void* mapped = mmap(NULL, surface_size(surface), PROT_READ, MAP_SHARED, surface_fd(surface), 0);
    CHECK(mapped != MAP_FAILED);
    if (mapped != MAP_FAILED) {
        /* Covers 240 whole rows, any padding included. */
        CHECK(memcmp(mapped, surface_base(surface), surface_bytes_per_row(surface) * 240) == 0);
        munmap(mapped, surface_size(surface));
    }
    /* Ends the use of this surface; the calls below fetch their own. */
    release_frame(lease);

    /* Refused times leave every output as it was (and the pointers NULL). */
    const double refused[] = {-0.001, INFINITY, -INFINITY, NAN};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        /* Refilled on each pass with values that no real frame gives, so both an output written by
           mistake and a pointer left uncleared show up. */
        width = height = -7;
        timestamp = -7;
        surface = (kiv_surface_ref)1;
        lease = (kiv_video_lease)1;
        error = NULL;
        CHECK(video_frame(video, refused[i], &surface, &lease, &width, &height, &timestamp, &error) == -1);
        CHECK(error && strcmp(error, "Invalid native video frame arguments.") == 0);
        CHECK(surface == NULL && lease == NULL);
        CHECK(width == -7 && height == -7 && timestamp == -7);
        free_error(error);
    }
    CHECK(video_frame(video, NAN, &surface, &lease, &width, &height, &timestamp, NULL) == -1);
    CHECK(video_frame(NULL, 1, &surface, &lease, &width, &height, &timestamp, NULL) == -1);
    /* Without a lease the caller could not give the frame back, so the call must refuse and hand
       out no surface. */
    CHECK(video_frame(video, 1, &surface, NULL, &width, &height, &timestamp, NULL) == -1);
    CHECK(surface == NULL);

    /* -0 is a time like 0. */
    CHECK(video_frame(video, -0.0, &surface, &lease, &width, &height, &timestamp, NULL) == 0);
    /* C compares -0.0 and 0.0 as equal, so this holds for either sign. */
    CHECK(timestamp == 0.0);
    release_frame(lease);

    /* A lease outlives its handle. */
    CHECK(video_frame(video, 2.0, &surface, &lease, &width, &height, &timestamp, NULL) == 0);
    const size_t bytes = surface_bytes_per_row(surface) * (size_t)height;
    unsigned char* before = malloc(bytes);
    /* Copied while the handle is still open, as the reference for the comparison after
       video_close. */
    memcpy(before, surface_base(surface), bytes);
    video_close(video);
    unsigned long sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum += before[i];
    /* An all-zero picture would also match cleared memory, so the comparison needs some nonzero
       bytes to mean anything. */
    CHECK(sum > 0);
    /* Reads the surface after its handle is closed: the lease alone must keep the memory mapped
       and unchanged. */
    CHECK(memcmp(before, surface_base(surface), bytes) == 0);
    free(before);
    release_frame(lease);

    /* All three must accept NULL, as free does, so a host can clean up without testing first. */
    release_frame(NULL);
    video_close(NULL);
    free_error(NULL);

    /* Taken after the last call into the library, so loading, opening, decoding and closing are
       all covered. */
    struct sigaction afterUse[HOST_SIGNAL_COUNT];
    readDispositions(afterUse);
    for (size_t i = 0; i < HOST_SIGNAL_COUNT; ++i) {
        CHECK(afterUse[i].sa_handler == hostDispositions[i].sa_handler);
        CHECK(afterUse[i].sa_flags == hostDispositions[i].sa_flags);
    }

    CHECK(dlclose(library) == 0);
    unlink(clip);
    rmdir(folder);
    /* The library stays mapped (it is linked never to unload): its sweep thread must not crash. */
    sleep(3);
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
