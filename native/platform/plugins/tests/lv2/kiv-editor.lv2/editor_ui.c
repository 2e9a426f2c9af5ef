/* The editor's X11 user interface: a child window of the host's, filled with one colour that tests
 * look for on the screen. A click sets the mix to 0.25 and makes the window grow.
 *
 * KIV_TEST_EDITOR_UI picks how it behaves, for the host's fallbacks:
 *   unset   opens at 360 x 240 and tells the host that size;
 *   "zero"  opens and tells the host a size of 0 x 0;
 *   "silent" makes its window but never shows it nor tells its size;
 *   "none"  declines to open. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <lv2/ui/ui.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EDITOR_WIDTH 360
#define EDITOR_HEIGHT 240
#define GROWN_WIDTH 420
#define GROWN_HEIGHT 300
#define MIX_PORT 2

/* The state of one open editor. It owns the display connection and the window; write, controller
   and resize belong to the host, and resize is null where the host does not offer it. */
typedef struct {
    Display* display;
    Window window;
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    const LV2UI_Resize* resize;
    float mix;
} EditorUi;

/* Returns the whole feature rather than its data, so a caller can tell a missing feature from one
   whose data is null. */
static const LV2_Feature* findFeature(const LV2_Feature* const* features, const char* uri) {
    for (; features && *features; ++features) {
        if (strcmp((*features)->URI, uri) == 0) return *features;
    }
    return NULL;
}

/* Checks the mode and the parent before it allocates, so those refusals have nothing to release; a
   failed display connection frees the struct again. */
static LV2UI_Handle instantiate(const LV2UI_Descriptor* descriptor, const char* pluginUri, const char* bundle,
                                LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget* widget,
                                const LV2_Feature* const* features) {
    (void)descriptor;
    (void)pluginUri;
    (void)bundle;
    const char* mode = getenv("KIV_TEST_EDITOR_UI");
    if (!mode) mode = "";
    if (strcmp(mode, "none") == 0) return NULL;
    const LV2_Feature* parent = findFeature(features, LV2_UI__parent);
    if (!parent) return NULL;

    EditorUi* self = (EditorUi*)calloc(1, sizeof(EditorUi));
    if (!self) return NULL;
    /* A connection of its own, so the events that idle takes off the queue are not the host's. */
    self->display = XOpenDisplay(NULL);
    if (!self->display) {
        free(self);
        return NULL;
    }
    self->write = write;
    self->controller = controller;
    const LV2_Feature* resize = findFeature(features, LV2_UI__resize);
    self->resize = resize ? (const LV2UI_Resize*)resize->data : NULL;
    self->mix = 1.0f;

    XColor colour;
    memset(&colour, 0, sizeof colour);
    /* X colour channels have 16 bits: 0x2000, 0xA000 and 0xE000 are 32, 160 and 224 on an
       eight-bit scale. */
    colour.red = 0x2000;
    colour.green = 0xA000;
    colour.blue = 0xE000;
    colour.flags = DoRed | DoGreen | DoBlue;
    const int screen = DefaultScreen(self->display);
    /* On success XAllocColor fills in the pixel value; on failure black stands in, so the window
       still gets a valid one. */
    if (!XAllocColor(self->display, DefaultColormap(self->display, screen), &colour)) {
        colour.pixel = BlackPixel(self->display, screen);
    }
    /* The parent feature's data is the window id itself carried in a pointer, not the address of
       one. */
    self->window = XCreateSimpleWindow(self->display, (Window)(uintptr_t)parent->data, 0, 0, EDITOR_WIDTH,
                                       EDITOR_HEIGHT, 0, colour.pixel, colour.pixel);
    XSelectInput(self->display, self->window, ExposureMask | ButtonPressMask);
    /* The silent mode skips both the mapping and the size report, yet still returns a window to
       the host. */
    if (strcmp(mode, "silent") != 0) {
        XMapRaised(self->display, self->window);
        if (self->resize) {
            const int zero = strcmp(mode, "zero") == 0;
            self->resize->ui_resize(self->resize->handle, zero ? 0 : EDITOR_WIDTH, zero ? 0 : EDITOR_HEIGHT);
        }
    }
    /* Xlib buffers requests, so they are sent now instead of waiting for the first idle call. */
    XFlush(self->display);
    *widget = (LV2UI_Widget)(uintptr_t)self->window;
    return self;
}

/* The window goes first, because destroying it needs the connection that is closed next. */
static void cleanup(LV2UI_Handle handle) {
    EditorUi* self = (EditorUi*)handle;
    XDestroyWindow(self->display, self->window);
    XCloseDisplay(self->display);
    free(self);
}

/* Protocol 0 is LV2's plain float value; the size is checked before the buffer is read as one. The
   value is only stored, nothing is redrawn. */
static void portEvent(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t protocol,
                      const void* buffer) {
    EditorUi* self = (EditorUi*)handle;
    if (port == MIX_PORT && protocol == 0 && size == sizeof(float)) self->mix = *(const float*)buffer;
}

/* The host has to call this regularly, as nothing else handles the window's events. XPending is
   asked first because XNextEvent blocks on an empty queue. Returning 0 tells the host that the
   editor is still open. */
static int idle(LV2UI_Handle handle) {
    EditorUi* self = (EditorUi*)handle;
    while (XPending(self->display) > 0) {
        XEvent event;
        XNextEvent(self->display, &event);
        if (event.type == ButtonPress) {
            self->mix = 0.25f;
            self->write(self->controller, MIX_PORT, sizeof(float), 0, &self->mix);
            /* The window resizes itself and then tells the host, so that the host can fit its own
               window round it. */
            XResizeWindow(self->display, self->window, GROWN_WIDTH, GROWN_HEIGHT);
            if (self->resize) self->resize->ui_resize(self->resize->handle, GROWN_WIDTH, GROWN_HEIGHT);
            XFlush(self->display);
        }
    }
    return 0;
}

/* The interface is static because the host keeps using the pointer after this returns. */
static const void* extensionData(const char* uri) {
    static const LV2UI_Idle_Interface idleInterface = {idle};
    if (strcmp(uri, LV2_UI__idleInterface) == 0) return &idleInterface;
    return NULL;
}

static const LV2UI_Descriptor descriptor = {"http://kiv.invalid/lv2/editor#ui", instantiate, cleanup,
                                            portEvent, extensionData};

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : NULL;
}
