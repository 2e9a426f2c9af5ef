/* A pass-through effect with a mix control whose bundle declares an X11 editor.
 *
 * The library also holds a second plugin that this bundle does not declare: the same effect with
 * any number of further controls (which it ignores) for tests of generic editors, whose bundle the
 * tests write themselves with as many controls as they need. */
#include <lv2/core/lv2.h>

#include <stdint.h>
#include <stdlib.h>

typedef struct {
    const float* in;
    float* out;
    const float* mix;
} Editor;

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)descriptor;
    (void)rate;
    (void)bundle;
    (void)features;
    return calloc(1, sizeof(Editor));
}

static void connect(LV2_Handle handle, uint32_t port, void* data) {
    Editor* self = (Editor*)handle;
    if (port == 0) self->in = (const float*)data;
    if (port == 1) self->out = (float*)data;
    if (port == 2) self->mix = (const float*)data;
}

static void run(LV2_Handle handle, uint32_t frames) {
    Editor* self = (Editor*)handle;
    const float mix = self->mix ? *self->mix : 1.0f;
    for (uint32_t i = 0; i < frames; ++i) self->out[i] = self->in[i] * mix;
}

static void cleanup(LV2_Handle handle) {
    free(handle);
}

static const LV2_Descriptor descriptor = {
    "http://kiv.invalid/lv2/editor", instantiate, connect, NULL, run, NULL, cleanup, NULL};
static const LV2_Descriptor controlsDescriptor = {
    "http://kiv.invalid/lv2/editor-controls", instantiate, connect, NULL, run, NULL, cleanup, NULL};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    switch (index) {
        case 0:
            return &descriptor;
        case 1:
            return &controlsDescriptor;
        default:
            return NULL;
    }
}
