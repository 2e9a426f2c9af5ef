/* Small effects for the plugin host's tests: a gain without latency, a delay that reports its
 * length as latency, a gain with a MIDI input (a music effect), a silent instrument, a level
 * analyser, an effect without audio ports and one that needs a feature no host offers. */
#include <lv2/core/lv2.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define BASICS "http://kiv.invalid/lv2/basics#"
#define UNAVAILABLE_FEATURE "http://kiv.invalid/lv2/ns#unavailable"
#define MAX_DELAY 48000

/* One struct backs every descriptor in the table below. Each connect function fills only the
   fields its own ports need, and calloc leaves the others null, so the run functions check
   optional control ports before use but take the audio buffers as connected. */
typedef struct {
    const float* in;
    float* out;
    const float* gain;
    const float* delayFrames;
    float* latency;
    float* level;
    float* line;
    uint32_t writeAt;
} Basics;

/* Shared by all descriptors, which it tells apart by the URI of the one it is called with.
   Returning NULL is how an LV2 plugin refuses to be created, so a refusal must leave nothing
   allocated. */
static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)rate;
    (void)bundle;
    if (strcmp(descriptor->URI, BASICS "needs-feature") == 0) {
        bool found = false;
        /* LV2 ends the feature array with a null entry; the test on the array itself also covers a
           host that passes none. */
        for (int i = 0; features && features[i]; ++i) {
            if (strcmp(features[i]->URI, UNAVAILABLE_FEATURE) == 0) found = true;
        }
        if (!found) return NULL;
    }
    Basics* self = (Basics*)calloc(1, sizeof(Basics));
    if (!self) return NULL;
    if (strcmp(descriptor->URI, BASICS "delay") == 0) {
        /* One slot more than the longest delay: with only MAX_DELAY slots, a delay of 48000 would
           wrap round to the sample just written and come out as no delay. */
        self->line = (float*)calloc(MAX_DELAY + 1, sizeof(float));
        if (!self->line) {
            free(self);
            return NULL;
        }
    }
    return self;
}

static void connectGain(LV2_Handle handle, uint32_t port, void* data) {
    Basics* self = (Basics*)handle;
    switch (port) {
        case 0:
            self->in = (const float*)data;
            break;
        case 1:
            self->out = (float*)data;
            break;
        case 2:
            self->gain = (const float*)data;
            break;
        default:
            break;
    }
}

/* Reads each sample before it writes the same index, so input and output may be one buffer. An
   unconnected gain counts as 1. */
static void runGain(LV2_Handle handle, uint32_t frames) {
    Basics* self = (Basics*)handle;
    const float gain = self->gain ? *self->gain : 1.0f;
    for (uint32_t i = 0; i < frames; ++i) self->out[i] = self->in[i] * gain;
}

static void connectDelay(LV2_Handle handle, uint32_t port, void* data) {
    Basics* self = (Basics*)handle;
    switch (port) {
        case 0:
            self->in = (const float*)data;
            break;
        case 1:
            self->out = (float*)data;
            break;
        case 2:
            self->delayFrames = (const float*)data;
            break;
        case 3:
            self->latency = (float*)data;
            break;
        default:
            break;
    }
}

/* Silences the whole line, so that a restarted plugin does not play samples from before. Only the
   delay has a line, so no other descriptor may use this function. */
static void activateDelay(LV2_Handle handle) {
    Basics* self = (Basics*)handle;
    memset(self->line, 0, (MAX_DELAY + 1) * sizeof(float));
    self->writeAt = 0;
}

static void runDelay(LV2_Handle handle, uint32_t frames) {
    Basics* self = (Basics*)handle;
    float wanted = self->delayFrames ? *self->delayFrames : 0.0f;
    /* Written as a negation so that NaN, for which every comparison is false, also becomes 0 and
       never reaches the conversion to an integer. */
    if (!(wanted >= 0.0f)) wanted = 0.0f;
    if (wanted > MAX_DELAY) wanted = MAX_DELAY;
    const uint32_t delay = (uint32_t)wanted;
    /* Set before the loop, so a block of 0 frames reports the latency and leaves the line and
       writeAt untouched. */
    if (self->latency) *self->latency = (float)delay;
    for (uint32_t i = 0; i < frames; ++i) {
        /* The input is stored before the output is read, so a delay of 0 returns the current
           sample. */
        self->line[self->writeAt] = self->in[i];
        /* The length is added before the delay is taken off to keep the unsigned sum from going
           below zero: with writeAt 2 and delay 3, (2 + 48001 - 3) % 48001 gives slot 48000. */
        const uint32_t readAt = (self->writeAt + (MAX_DELAY + 1) - delay) % (MAX_DELAY + 1);
        self->out[i] = self->line[readAt];
        self->writeAt = (self->writeAt + 1) % (MAX_DELAY + 1);
    }
}

/* Port 0 is the MIDI input, which the gain ignores. */
static void connectMidiGain(LV2_Handle handle, uint32_t port, void* data) {
    /* Shifts the audio and gain ports down by one to reuse connectGain: port 1 becomes its input
       0, port 3 its gain 2. */
    if (port >= 1) connectGain(handle, port - 1, data);
}

static void connectTone(LV2_Handle handle, uint32_t port, void* data) {
    Basics* self = (Basics*)handle;
    /* Port 0 is left unconnected, since runTone reads no input. */
    if (port == 1) self->out = (float*)data;
}

static void runTone(LV2_Handle handle, uint32_t frames) {
    Basics* self = (Basics*)handle;
    memset(self->out, 0, frames * sizeof(float));
}

static void connectAnalyser(LV2_Handle handle, uint32_t port, void* data) {
    Basics* self = (Basics*)handle;
    if (port == 0) self->in = (const float*)data;
    if (port == 1) self->level = (float*)data;
}

/* Reports the largest absolute sample of this block alone; a block of 0 frames gives 0. */
static void runAnalyser(LV2_Handle handle, uint32_t frames) {
    Basics* self = (Basics*)handle;
    float peak = 0.0f;
    for (uint32_t i = 0; i < frames; ++i) {
        const float v = self->in[i] < 0 ? -self->in[i] : self->in[i];
        if (v > peak) peak = v;
    }
    if (self->level) *self->level = peak;
}

static void connectControlOnly(LV2_Handle handle, uint32_t port, void* data) {
    Basics* self = (Basics*)handle;
    if (port == 0) self->gain = (const float*)data;
}

static void runNothing(LV2_Handle handle, uint32_t frames) {
    (void)handle;
    (void)frames;
}

static void cleanup(LV2_Handle handle) {
    Basics* self = (Basics*)handle;
    /* The line is null for all but the delay, and free accepts null. */
    free(self->line);
    free(self);
}

/* The position here is the index a host asks lv2_descriptor for. The NULL entries are, in order,
   activate, deactivate and the extension lookup; only the delay needs activation, to clear its
   line. */
static const LV2_Descriptor descriptors[] = {
    {BASICS "gain", instantiate, connectGain, NULL, runGain, NULL, cleanup, NULL},
    {BASICS "delay", instantiate, connectDelay, activateDelay, runDelay, NULL, cleanup, NULL},
    {BASICS "midi-gain", instantiate, connectMidiGain, NULL, runGain, NULL, cleanup, NULL},
    {BASICS "tone", instantiate, connectTone, NULL, runTone, NULL, cleanup, NULL},
    {BASICS "analyser", instantiate, connectAnalyser, NULL, runAnalyser, NULL, cleanup, NULL},
    {BASICS "no-audio", instantiate, connectControlOnly, NULL, runNothing, NULL, cleanup, NULL},
    {BASICS "needs-feature", instantiate, connectGain, NULL, runGain, NULL, cleanup, NULL},
};

/* A host counts up from 0 until it gets NULL, so the bound follows the table's size. */
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < sizeof(descriptors) / sizeof(descriptors[0]) ? &descriptors[index] : NULL;
}
