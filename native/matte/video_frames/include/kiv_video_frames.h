/*
 * libKIVVideoFrames: the frame of a video at a time, decoded in hardware, upright, as 8-bit BGRA on
 * a shareable surface.
 *
 * Ownership: the caller owns the video handle until kiv_video_close, each frame's lease until
 * kiv_video_release_frame, and each error text until kiv_video_free_error. A frame's surface is
 * borrowed from its lease and valid while the lease lives; a lease does not depend on its handle
 * and may be released before or after the handle is closed.
 *
 * Error texts are complete English sentences, NUL-terminated UTF-8 (a NUL inside a message is
 * written as U+FFFD so the text is never cut short).
 *
 * Every function may be called from any thread. kiv_video_open and kiv_video_frame block until
 * they are done. Frame requests on one handle are serialised; different handles work in parallel.
 *
 * Environment: KIV_DECODER_SESSION_LIMIT (live hardware sessions at which a new one first closes
 * idle sessions of other videos; default 10), KIV_DECODER_REFUSE_EVERY (every Nth session creation
 * is refused as by the hardware, for tests), KIV_DECODER_TRACE (session events on standard error).
 */
#ifndef KIV_VIDEO_FRAMES_H
#define KIV_VIDEO_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KIV_VIDEO_EXPORT __attribute__((visibility("default")))

typedef struct kiv_video_reader* kiv_video_handle;
typedef struct kiv_video_frame_lease* kiv_video_lease;
/* The shareable surface of a frame, borrowed from its lease. */
typedef struct kiv_surface* kiv_surface_ref;

/* Opens a video file (UTF-8 path, absolute or relative to the current directory). NULL on failure,
 * with the error text in *out_error when out_error is not NULL. */
KIV_VIDEO_EXPORT kiv_video_handle kiv_video_open(const char* path, char** outError);

/* The frame shown at `seconds` (finite, not negative). 0 on success; -1 on failure, with the error
 * text in *out_error when out_error is not NULL. *out_surface, *out_lease and *out_error are set to
 * NULL first; width, height and the timestamp (microseconds on the presentation timeline) are
 * written only on success. */
KIV_VIDEO_EXPORT int32_t kiv_video_frame(kiv_video_handle handle, double seconds, kiv_surface_ref* outSurface,
                                         kiv_video_lease* outLease, int32_t* outWidth, int32_t* outHeight,
                                         double* outTimestampUs, char** outError);

/* NULL does nothing. */
KIV_VIDEO_EXPORT void kiv_video_release_frame(kiv_video_lease lease);
KIV_VIDEO_EXPORT void kiv_video_close(kiv_video_handle handle);
KIV_VIDEO_EXPORT void kiv_video_free_error(char* error);

/*
 * The pixels of a frame's surface. The surface is a memfd holding `height` rows of `bytes_per_row`
 * bytes starting at offset 0, 8-bit blue, green, red, alpha (pixel format 'BGRA', 0x42475241).
 * Another process maps it with mmap(fd, size, MAP_SHARED); dup the descriptor to keep the pixels
 * beyond the lease. In this process they are also readable at the base address.
 */
KIV_VIDEO_EXPORT int kiv_surface_fd(kiv_surface_ref surface);
KIV_VIDEO_EXPORT size_t kiv_surface_size(kiv_surface_ref surface);
KIV_VIDEO_EXPORT size_t kiv_surface_bytes_per_row(kiv_surface_ref surface);
KIV_VIDEO_EXPORT int32_t kiv_surface_width(kiv_surface_ref surface);
KIV_VIDEO_EXPORT int32_t kiv_surface_height(kiv_surface_ref surface);
KIV_VIDEO_EXPORT uint32_t kiv_surface_pixel_format(kiv_surface_ref surface);
KIV_VIDEO_EXPORT const void* kiv_surface_base_address(kiv_surface_ref surface);
/* Unique in this process while the surface lives. */
KIV_VIDEO_EXPORT uint32_t kiv_surface_id(kiv_surface_ref surface);

#ifdef __cplusplus
}
#endif

#endif
