/* A stereo gain with saved settings beyond its ports: it counts the blocks it has run and keeps a
 * small notes file that it writes through the host's path features when its state is saved. */
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STATE_URI "http://kiv.invalid/lv2/state"
#define RUNS_KEY STATE_URI "#runs"
#define NOTES_KEY STATE_URI "#notes"
#define NOTES_TEXT "kiv state notes"

/* One instance. The pointers are the host's port buffers, and the four URIDs are numbers that the
   host's map gave out for this run, so they are looked up anew for each instance and not saved. */
typedef struct {
    const float* in[2];
    float* out[2];
    const float* level;
    float* runsOut;
    float* notesOut;
    int32_t runs;
    bool notesRestored;
    LV2_URID atomInt;
    LV2_URID atomPath;
    LV2_URID runsKey;
    LV2_URID notesKey;
} State;

/* Returns the feature's data, so a feature offered with null data looks the same as one not
   offered. */
static const void* findFeature(const LV2_Feature* const* features, const char* uri) {
    for (int i = 0; features && features[i]; ++i) {
        if (strcmp(features[i]->URI, uri) == 0) return features[i]->data;
    }
    return NULL;
}

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)descriptor;
    (void)rate;
    (void)bundle;
    /* The URID map is required: without it there are no keys to save or restore under, so creation
       is refused before anything is allocated. */
    const LV2_URID_Map* map = (const LV2_URID_Map*)findFeature(features, LV2_URID__map);
    if (!map) return NULL;
    State* self = (State*)calloc(1, sizeof(State));
    if (!self) return NULL;
    self->atomInt = map->map(map->handle, LV2_ATOM__Int);
    self->atomPath = map->map(map->handle, LV2_ATOM__Path);
    self->runsKey = map->map(map->handle, RUNS_KEY);
    self->notesKey = map->map(map->handle, NOTES_KEY);
    return self;
}

static void connect(LV2_Handle handle, uint32_t port, void* data) {
    State* self = (State*)handle;
    switch (port) {
        case 0:
            self->in[0] = (const float*)data;
            break;
        case 1:
            self->in[1] = (const float*)data;
            break;
        case 2:
            self->out[0] = (float*)data;
            break;
        case 3:
            self->out[1] = (float*)data;
            break;
        case 4:
            self->level = (const float*)data;
            break;
        case 5:
            self->runsOut = (float*)data;
            break;
        case 6:
            self->notesOut = (float*)data;
            break;
        default:
            break;
    }
}

/* Scales both channels, then reports the count and the notes flag on output ports. The ports
   change only here, so after a restore the host sees the new values once a block has run. */
static void run(LV2_Handle handle, uint32_t frames) {
    State* self = (State*)handle;
    const float level = self->level ? *self->level : 1.0f;
    for (int c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < frames; ++i) self->out[c][i] = self->in[c][i] * level;
    }
    /* An empty block refreshes the output ports without counting: after three real blocks and one
       of 0 frames, runs is still 3. */
    if (frames > 0) self->runs += 1;
    if (self->runsOut) *self->runsOut = (float)self->runs;
    if (self->notesOut) *self->notesOut = self->notesRestored ? 1.0f : 0.0f;
}

static void cleanup(LV2_Handle handle) {
    free(handle);
}

/* Strings from the path features must go back through the host's own freePath where it has one;
   plain free is for hosts without it. */
static void freePath(const LV2_Feature* const* features, char* path) {
    const LV2_State_Free_Path* freer = (const LV2_State_Free_Path*)findFeature(features, LV2_STATE__freePath);
    if (freer) {
        freer->free_path(freer->handle, path);
    } else {
        free(path);
    }
}

/* Stores the run count first and then, if the host offers both path features, the notes file.
   Without them the count alone is a complete save and the result is success. */
static LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle storeHandle,
                             uint32_t flags, const LV2_Feature* const* features) {
    (void)flags;
    State* self = (State*)handle;
    LV2_State_Status status = store(storeHandle, self->runsKey, &self->runs, sizeof(self->runs),
                                    self->atomInt, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    if (status != LV2_STATE_SUCCESS) return status;

    const LV2_State_Make_Path* maker = (const LV2_State_Make_Path*)findFeature(features, LV2_STATE__makePath);
    const LV2_State_Map_Path* mapper = (const LV2_State_Map_Path*)findFeature(features, LV2_STATE__mapPath);
    if (!maker || !mapper) return LV2_STATE_SUCCESS;
    /* The host picks where the file goes; the plugin gives only a relative name. */
    char* path = maker->path(maker->handle, "notes.txt");
    if (!path) return LV2_STATE_ERR_NO_FEATURE;
    FILE* file = fopen(path, "w");
    if (file) {
        fputs(NOTES_TEXT, file);
        fclose(file);
    }
    /* The state holds the abstract form, which restore turns back into a real path that may differ
       from this one. The real path is freed only after the mapping has read it. */
    char* abstract = mapper->abstract_path(mapper->handle, path);
    freePath(features, path);
    if (!abstract) return LV2_STATE_ERR_NO_FEATURE;
    /* The size includes the terminating zero, which restore insists on: "notes.txt" would be
       stored as 10 bytes. */
    status = store(storeHandle, self->notesKey, abstract, strlen(abstract) + 1, self->atomPath,
                   LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    freePath(features, abstract);
    return status;
}

/* A missing count is no error and keeps the present one. A count of the wrong type or size is
   refused before any field changes. Notes that cannot be read only leave notesRestored false. */
static LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve,
                                LV2_State_Handle retrieveHandle, uint32_t flags,
                                const LV2_Feature* const* features) {
    (void)flags;
    State* self = (State*)handle;
    size_t size = 0;
    uint32_t type = 0;
    uint32_t valueFlags = 0;
    const void* runs = retrieve(retrieveHandle, self->runsKey, &size, &type, &valueFlags);
    if (runs) {
        if (type != self->atomInt || size != sizeof(int32_t)) return LV2_STATE_ERR_BAD_TYPE;
        /* Copied out, because the value belongs to the host, and by memcpy, so its alignment does
           not matter. */
        memcpy(&self->runs, runs, sizeof(int32_t));
    }
    /* Cleared first, so a success from an earlier restore cannot outlast a state without notes. */
    self->notesRestored = false;
    const char* notes = (const char*)retrieve(retrieveHandle, self->notesKey, &size, &type, &valueFlags);
    const LV2_State_Map_Path* mapper = (const LV2_State_Map_Path*)findFeature(features, LV2_STATE__mapPath);
    /* The size test comes before the index, which would wrap at size 0, and the last byte must be
       zero before the value is used as a C string. */
    if (notes && type == self->atomPath && mapper && size > 0 && notes[size - 1] == '\0') {
        char* path = mapper->absolute_path(mapper->handle, notes);
        if (path) {
            char text[64] = {0};
            FILE* file = fopen(path, "r");
            if (file) {
                /* Reads at most 63 of the 64 bytes, which leaves room for the terminator. The
                   expected text has 15 characters, so a longer file cannot match it. */
                size_t got = fread(text, 1, sizeof(text) - 1, file);
                text[got] = '\0';
                fclose(file);
                self->notesRestored = strcmp(text, NOTES_TEXT) == 0;
            }
            freePath(features, path);
        }
    }
    return LV2_STATE_SUCCESS;
}

/* The only way a host reaches save and restore: it asks for the state interface by URI and gets
   NULL for any other. */
static const void* extensionData(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    return strcmp(uri, LV2_STATE__interface) == 0 ? &state : NULL;
}

static const LV2_Descriptor descriptor = {STATE_URI, instantiate, connect, NULL,
                                          run,       NULL,        cleanup, extensionData};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : NULL;
}
