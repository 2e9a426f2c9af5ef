/* The editor's X11 user interface; for now it declines to open, so hosts fall back to a generic
 * parameter view. */
#include <lv2/ui/ui.h>

#include <stddef.h>
#include <stdint.h>

static LV2UI_Handle instantiate(const LV2UI_Descriptor* descriptor, const char* pluginUri, const char* bundle,
                                LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget* widget,
                                const LV2_Feature* const* features) {
    (void)descriptor;
    (void)pluginUri;
    (void)bundle;
    (void)write;
    (void)controller;
    (void)widget;
    (void)features;
    return NULL;
}

static void cleanup(LV2UI_Handle handle) {
    (void)handle;
}

static const LV2UI_Descriptor descriptor = {"http://kiv.invalid/lv2/editor#ui", instantiate, cleanup, NULL,
                                            NULL};

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : NULL;
}
