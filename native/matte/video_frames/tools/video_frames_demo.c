/*
 * Takes frames of a video through libKIVVideoFrames exactly as a host does (dlopen, dlsym, the
 * five functions and the surface API) and writes each as tightly packed BGRA.
 *
 * Usage: kiv-video-frames-demo <libKIVVideoFrames.so> <video> <output folder> <seconds>...
 * Prints one line a frame: "<file> <width> <height> <timestamp in microseconds>".
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "kiv_video_frames.h"

/* Ends the program when the name is missing, so main can use each returned pointer without
   checking it. */
static void* symbol(void* library, const char* name) {
    void* address = dlsym(library, name);
    if (!address) {
        fprintf(stderr, "kiv-video-frames-demo: %s\n", dlerror());
        exit(1);
    }
    return address;
}

int main(int argc, char** argv) {
    /* Five counts the program name, three fixed arguments and at least one time. */
    if (argc < 5) {
        fprintf(stderr, "usage: %s <libKIVVideoFrames.so> <video> <output folder> <seconds>...\n", argv[0]);
        return 64;
    }
    /* RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
       the library's names reachable only through this handle. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "kiv-video-frames-demo: %s\n", dlerror());
        return 1;
    }
    kiv_video_handle (*video_open)(const char*, char**) = symbol(library, "kiv_video_open");
    int32_t (*video_frame)(kiv_video_handle, double, kiv_surface_ref*, kiv_video_lease*, int32_t*, int32_t*,
                           double*, char**) = symbol(library, "kiv_video_frame");
    void (*release_frame)(kiv_video_lease) = symbol(library, "kiv_video_release_frame");
    void (*video_close)(kiv_video_handle) = symbol(library, "kiv_video_close");
    void (*free_error)(char*) = symbol(library, "kiv_video_free_error");
    size_t (*bytes_per_row)(kiv_surface_ref) = symbol(library, "kiv_surface_bytes_per_row");
    const void* (*base_address)(kiv_surface_ref) = symbol(library, "kiv_surface_base_address");

    /* Filled by the library on failure, and handed back to its own free_error rather than to
       free(). */
    char* error = NULL;
    kiv_video_handle video = video_open(argv[2], &error);
    if (!video) {
        fprintf(stderr, "kiv-video-frames-demo: %s\n", error);
        free_error(error);
        return 1;
    }
    int status = 0;
    /* A time that fails sets the exit status but does not stop the ones after it. */
    for (int i = 4; i < argc; ++i) {
        const double seconds = strtod(argv[i], NULL);
        kiv_surface_ref surface;
        kiv_video_lease lease;
        int32_t width, height;
        double timestamp;
        /* After success the lease is held, so both the failed fopen below and the normal path must
           release it. */
        if (video_frame(video, seconds, &surface, &lease, &width, &height, &timestamp, &error) != 0) {
            fprintf(stderr, "kiv-video-frames-demo: %s s: %s\n", argv[i], error);
            free_error(error);
            status = 1;
            continue;
        }
        char path[4096];
        /* Pads to eight characters: 1.5 gives frame-0001.500.bgra. */
        snprintf(path, sizeof path, "%s/frame-%08.3f.bgra", argv[3], seconds);
        FILE* out = fopen(path, "wb");
        if (!out) {
            fprintf(stderr, "kiv-video-frames-demo: cannot write %s\n", path);
            release_frame(lease);
            status = 1;
            continue;
        }
        const unsigned char* pixels = base_address(surface);
        /* Surface rows may be longer than width * 4 bytes, so each is found by its stride and only
           its pixels are written. */
        for (int32_t row = 0; row < height; ++row)
            fwrite(pixels + (size_t)row * bytes_per_row(surface), 4, (size_t)width, out);
        fclose(out);
        printf("%s %d %d %.0f\n", path, width, height, timestamp);
        /* Comes after the last use of pixels, which point into the leased surface. */
        release_frame(lease);
    }
    /* Must come before dlclose, which may unmap the code of video_close. */
    video_close(video);
    dlclose(library);
    return status;
}
