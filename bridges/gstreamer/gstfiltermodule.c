/* The GStreamer element `filtermodule`: a video filter that runs a filter
 * module on every frame, in place, with the pixels filter-host writes for
 * that frame as a picture. Its property `module` names the module (by
 * default the installed oval fade); a module that cannot be loaded is an
 * element error on the bus when the element starts. */
#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include "filter_bridge.h"

/* Loads a filter module when the element starts and runs its filter over each video frame, in the
   frame's own memory. The path is the only state the application sets: the property functions and
   the start step share it under the object lock, and start works from a private copy. Start opens
   the module and then creates the filter, stop and finalize release them in the reverse order, and
   frames are expected only between a successful start and the next stop. Pixel layout is not fixed
   here but read from each frame's format description, so one call serves all the packed formats in
   the caps. */
#define GST_TYPE_FILTER_MODULE (gst_filter_module_get_type())
G_DECLARE_FINAL_TYPE(GstFilterModule, gst_filter_module, GST, FILTER_MODULE, GstVideoFilter)

struct _GstFilterModule {
    /* The parent instance has to come first, because GObject casts the same pointer between
       GstFilterModule and its base types. */
    GstVideoFilter parent;
    /* Owned by the element and guarded by the object lock; null when nothing is set and no default
       was found. */
    gchar* module_path;
    /* Set by start and null otherwise. The filter is made from this module, so the module is
       closed only after the filter is destroyed. */
    FilterBridgeModule* module;
    FilterBridgeFilter* filter;
};

/* Generates the type function and the parent class pointer that finalize chains up through; it
   also expects the class_init and init functions below under exactly these names. */
G_DEFINE_TYPE(GstFilterModule, gst_filter_module, GST_TYPE_VIDEO_FILTER)

enum { PROP_0, PROP_MODULE };

/* Every packed format of 8 bits a channel: the filter gets red, green and
 * blue wherever the format keeps them, and alpha or padding stays. */
#define FILTER_MODULE_FORMATS "{ RGB, BGR, RGBx, BGRx, xRGB, xBGR, RGBA, BGRA, ARGB, ABGR }"
#define FILTER_MODULE_CAPS GST_VIDEO_CAPS_MAKE(FILTER_MODULE_FORMATS)

/* Both pads offer the same caps, since a frame changed in place leaves in the format and size it
   came in. */
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(FILTER_MODULE_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(FILTER_MODULE_CAPS));

/* The installed oval fade beside the element (a build tree) or where the
 * kit installs it; null when there is none. */
static gchar* default_module_path(void) {
    char path[4096];
    /* Its address lies inside this plug-in's binary, which gives the lookup a point to search
       from; its value is not used. */
    static const int anchor = 0;
    if (!FilterBridgeFindBesideOrInstalled(&anchor, FILTER_MODULE_INSTALLED_MODULE_DIR, FILTER_MODULE_DEFAULT_NAME,
                                           path, sizeof path)) {
        return NULL;
    }
    return g_strdup(path);
}

static void gst_filter_module_set_property(GObject* object, guint id, const GValue* value, GParamSpec* param_spec) {
    GstFilterModule* self = GST_FILTER_MODULE(object);
    switch (id) {
    case PROP_MODULE:
        /* The old string is freed here, so a reader may use the pointer only while holding the
           lock, or must copy the string first. A new path does not touch a module already loaded;
           start reads it the next time it runs. */
        GST_OBJECT_LOCK(self);
        g_free(self->module_path);
        self->module_path = g_value_dup_string(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param_spec);
        break;
    }
}

static void gst_filter_module_get_property(GObject* object, guint id, GValue* value, GParamSpec* param_spec) {
    GstFilterModule* self = GST_FILTER_MODULE(object);
    switch (id) {
    case PROP_MODULE:
        GST_OBJECT_LOCK(self);
        /* The value receives its own copy of the string, so it stays valid after the lock is
           released. */
        g_value_set_string(value, self->module_path);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param_spec);
        break;
    }
}

/* Serves stop, finalize and a failed start. Clearing both fields keeps finalize from releasing the
   same objects again after a stop. */
static void release_filter(GstFilterModule* self) {
    FilterBridgeDestroy(self->filter);
    self->filter = NULL;
    FilterBridgeClose(self->module);
    self->module = NULL;
}

static gboolean gst_filter_module_start(GstBaseTransform* transform) {
    GstFilterModule* self = GST_FILTER_MODULE(transform);
    char error[1024];
    /* Copies the path and lets go of the lock before anything else, because posting an element
       error takes the same lock and would deadlock. */
    GST_OBJECT_LOCK(self);
    gchar* path = g_strdup(self->module_path);
    GST_OBJECT_UNLOCK(self);
    if (path == NULL) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No filter module found"),
                          ("no installed " FILTER_MODULE_DEFAULT_NAME ", and the property 'module' is not set"));
        return FALSE;
    }
    self->module = FilterBridgeOpen(path, error, sizeof error);
    /* The filter is created only if the module opened, so after a failure the buffer holds the
       message of the step that failed. */
    if (self->module != NULL) {
        self->filter = FilterBridgeCreate(self->module, error, sizeof error);
    }
    if (self->filter == NULL) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not load the filter module %s", path), ("%s", error));
        /* The module may be open although no filter could be made, so it is closed here; the path
           is freed only after the error message has used it. */
        release_filter(self);
        g_free(path);
        return FALSE;
    }
    g_free(path);
    return TRUE;
}

static gboolean gst_filter_module_stop(GstBaseTransform* transform) {
    release_filter(GST_FILTER_MODULE(transform));
    return TRUE;
}

static GstFlowReturn gst_filter_module_transform_frame_ip(GstVideoFilter* filter, GstVideoFrame* frame) {
    GstFilterModule* self = GST_FILTER_MODULE(filter);
    const GstVideoFormatInfo* format = frame->info.finfo;
    guint8* pixels = GST_VIDEO_FRAME_PLANE_DATA(frame, 0);
    /* The distance between rows comes from the frame, as rows may be padded: an RGB row of 5
       pixels has 15 bytes of colour but usually takes 16. */
    const size_t stride = (size_t)GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
    /* Source and target are the same rows, so the filter works in place. For BGRx the pixel size
       is 4 and red, green and blue sit at offsets 2, 1 and 0, which leaves byte 3 alone; for xRGB
       the offsets are 1, 2 and 3. */
    if (!FilterBridgeApplyTopDown(self->filter, GST_VIDEO_FRAME_WIDTH(frame), GST_VIDEO_FRAME_HEIGHT(frame), pixels,
                                  stride, pixels, stride, (size_t)GST_VIDEO_FORMAT_INFO_PSTRIDE(format, 0),
                                  (size_t)GST_VIDEO_FORMAT_INFO_POFFSET(format, GST_VIDEO_COMP_R),
                                  (size_t)GST_VIDEO_FORMAT_INFO_POFFSET(format, GST_VIDEO_COMP_G),
                                  (size_t)GST_VIDEO_FORMAT_INFO_POFFSET(format, GST_VIDEO_COMP_B))) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory"), ("no working buffer for a frame"));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

static void gst_filter_module_finalize(GObject* object) {
    GstFilterModule* self = GST_FILTER_MODULE(object);
    release_filter(self);
    g_free(self->module_path);
    G_OBJECT_CLASS(gst_filter_module_parent_class)->finalize(object);
}

static void gst_filter_module_class_init(GstFilterModuleClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* video_filter_class = GST_VIDEO_FILTER_CLASS(klass);

    /* The accessors must be set before the property is installed, since GObject refuses a readable
       or writable property whose class lacks them. */
    object_class->set_property = gst_filter_module_set_property;
    object_class->get_property = gst_filter_module_get_property;
    object_class->finalize = gst_filter_module_finalize;
    gchar* default_path = default_module_path();
    g_object_class_install_property(
        object_class, PROP_MODULE,
        g_param_spec_string("module", "Filter module", "Path of the filter module (default: the installed oval fade)",
                            default_path, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    /* The parameter specification keeps its own copy of the default value; the static-strings flag
       covers just the name, nick and description. */
    g_free(default_path);

    gst_element_class_set_static_metadata(element_class, "Filter module", "Filter/Effect/Video",
                                          "Runs a filter module built with the filter SDK on every frame",
                                          "Oval fade developers <oval-fade@example.org>");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    /* Only the in-place frame function is supplied, which is why each instance is switched to
       in-place mode in its init function. */
    transform_class->start = GST_DEBUG_FUNCPTR(gst_filter_module_start);
    transform_class->stop = GST_DEBUG_FUNCPTR(gst_filter_module_stop);
    video_filter_class->transform_frame_ip = GST_DEBUG_FUNCPTR(gst_filter_module_transform_frame_ip);
}

static void gst_filter_module_init(GstFilterModule* self) {
    /* Looked up again for each instance, which owns the result. The module and filter fields need
       no setting, as GObject hands out zeroed instances. */
    self->module_path = default_module_path();
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

static gboolean plugin_init(GstPlugin* plugin) {
    /* Rank none keeps automatic plugging from choosing the element, so a pipeline has to name it. */
    return gst_element_register(plugin, "filtermodule", GST_RANK_NONE, GST_TYPE_FILTER_MODULE);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, filtermodule,
                  "Filter modules built with the filter SDK as a video filter", plugin_init, FILTER_MODULE_VERSION,
                  "unknown", "oval-fade", "https://example.org/oval-fade")
