/* The GIMP 2.10 plug-in `filter-modules`: one procedure for every filter
 * module it finds, plug-in-filter-module-<id> (the filter ID's four
 * characters in lower case), under Filters > Filter Modules. A procedure
 * runs its module on the drawable's selected part as filter-host runs it on
 * a picture: RGB as it is, gray as three equal channels and back, alpha kept,
 * the selection's mask applied as every GIMP filter applies it, in one undo
 * step.
 *
 * Modules are looked for, in this order (the first module of an ID wins), in
 * every folder of the environment variable FILTER_MODULES_PATH, in the
 * folder filter-modules of the user's GIMP folder, beside the plug-in, and
 * where the kit installs the oval fade. */
#include <libgimp/gimp.h>

#include <stdlib.h>
#include <string.h>

#include "filter_bridge.h"

#define PROCEDURE_PREFIX "plug-in-filter-module-"
#define MENU_PATH "<Image>/Filters/Filter Modules"
#define ERROR_SIZE 1024

typedef struct {
    gchar* path;
    guint32 id;
    gchar* id_list;
} FoundModule;

static void found_module_free(gpointer data) {
    FoundModule* found = data;
    if (found == NULL) {
        return;
    }
    g_free(found->path);
    g_free(found->id_list);
    g_free(found);
}

/* plug-in-filter-module-cnts; an ID that is not four letters or digits is
 * named by its eight hex digits instead, as procedure names allow no more. */
static gchar* procedure_name(guint32 id) {
    gchar characters[5];
    FilterBridgeIdCharacters(id, characters);
    for (int at = 0; at < 4; ++at) {
        if (!g_ascii_isalnum(characters[at])) {
            return g_strdup_printf(PROCEDURE_PREFIX "%08x", id);
        }
    }
    gchar* lower = g_ascii_strdown(characters, 4);
    gchar* name = g_strconcat(PROCEDURE_PREFIX, lower, NULL);
    g_free(lower);
    return name;
}

/* The folder of this program, every link resolved. */
static gchar* program_folder(void) {
    char* program = realpath("/proc/self/exe", NULL);
    if (program == NULL) {
        return g_strdup(".");
    }
    gchar* folder = g_path_get_dirname(program);
    free(program);
    return folder;
}

static GPtrArray* module_folders(void) {
    GPtrArray* folders = g_ptr_array_new_with_free_func(g_free);
    const gchar* named = g_getenv("FILTER_MODULES_PATH");
    if (named != NULL) {
        gchar** parts = g_strsplit(named, G_SEARCHPATH_SEPARATOR_S, -1);
        for (gchar** part = parts; *part != NULL; ++part) {
            if (**part != '\0') {
                g_ptr_array_add(folders, g_strdup(*part));
            }
        }
        g_strfreev(parts);
    }
    g_ptr_array_add(folders, g_build_filename(gimp_directory(), "filter-modules", NULL));
    gchar* own = program_folder();
    g_ptr_array_add(folders, g_strdup(own));
    g_ptr_array_add(folders, g_build_filename(own, FILTER_MODULES_INSTALLED_MODULE_DIR, NULL));
    g_free(own);
    return folders;
}

static gboolean has_id(GList* modules, guint32 id) {
    for (GList* item = modules; item != NULL; item = item->next) {
        if (((FoundModule*)item->data)->id == id) {
            return TRUE;
        }
    }
    return FALSE;
}

/* The module at `path` with its ID, or null (with a warning on stderr) when
 * it is no filter module. */
static FoundModule* examine_module(const gchar* path) {
    char error[ERROR_SIZE];
    FilterBridgeModule* module = FilterBridgeOpen(path, error, sizeof error);
    FilterBridgeFilter* filter = module != NULL ? FilterBridgeCreate(module, error, sizeof error) : NULL;
    FoundModule* found = NULL;
    if (filter != NULL) {
        found = g_new0(FoundModule, 1);
        found->path = g_strdup(path);
        found->id = FilterBridgeFilterId(filter);
        const char* id_list = FilterBridgeIdList(filter);
        found->id_list = g_strdup(id_list != NULL ? id_list : "");
    } else {
        g_printerr("filter-modules: %s is skipped: %s\n", path, error);
    }
    FilterBridgeDestroy(filter);
    FilterBridgeClose(module);
    return found;
}

/* Every filter module of every folder, the first of each ID. */
static GList* find_modules(void) {
    GPtrArray* folders = module_folders();
    GList* modules = NULL;
    for (guint at = 0; at < folders->len; ++at) {
        const gchar* folder = g_ptr_array_index(folders, at);
        GDir* listing = g_dir_open(folder, 0, NULL);
        if (listing == NULL) {
            continue;
        }
        GList* names = NULL;
        for (const gchar* name = g_dir_read_name(listing); name != NULL; name = g_dir_read_name(listing)) {
            if (g_str_has_suffix(name, "." G_MODULE_SUFFIX)) {
                names = g_list_insert_sorted(names, g_strdup(name), (GCompareFunc)g_strcmp0);
            }
        }
        g_dir_close(listing);
        for (GList* item = names; item != NULL; item = item->next) {
            gchar* path = g_build_filename(folder, item->data, NULL);
            FoundModule* found = examine_module(path);
            g_free(path);
            if (found != NULL && !has_id(modules, found->id)) {
                modules = g_list_append(modules, found);
            } else if (found != NULL) {
                found_module_free(found);
            }
        }
        g_list_free_full(names, g_free);
    }
    g_ptr_array_unref(folders);
    return modules;
}

static void query(void) {
    static const GimpParamDef arguments[] = {
        {GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_IMAGE, "image", "The image"},
        {GIMP_PDB_DRAWABLE, "drawable", "The drawable to filter"},
    };
    GList* modules = find_modules();
    for (GList* item = modules; item != NULL; item = item->next) {
        const FoundModule* found = item->data;
        gchar characters[5];
        FilterBridgeIdCharacters(found->id, characters);
        gchar* name = procedure_name(found->id);
        gchar* blurb = g_strdup_printf("Runs the filter module %s (ID %08X, \"%s\") on the drawable",
                                       found->path, found->id, found->id_list);
        gchar* label = g_strdup_printf("%s", g_utf8_validate(characters, -1, NULL) ? characters : name);
        gimp_install_procedure(name, blurb,
                               "Runs the module on the selected part of the drawable, as filter-host runs it "
                               "on a picture: RGB as it is, gray as three equal channels and back, alpha kept.",
                               "Oval fade developers", "Oval fade developers", "2026", label, "RGB*, GRAY*",
                               GIMP_PLUGIN, G_N_ELEMENTS(arguments), 0, arguments, NULL);
        gimp_plugin_menu_register(name, MENU_PATH);
        g_free(label);
        g_free(blurb);
        g_free(name);
    }
    g_list_free_full(modules, found_module_free);
}

/* The module whose procedure is `name`, or null. */
static FoundModule* module_of_procedure(const gchar* name) {
    GList* modules = find_modules();
    FoundModule* chosen = NULL;
    for (GList* item = modules; item != NULL && chosen == NULL; item = item->next) {
        gchar* its_name = procedure_name(((FoundModule*)item->data)->id);
        if (strcmp(its_name, name) == 0) {
            chosen = item->data;
            item->data = NULL;
        }
        g_free(its_name);
    }
    g_list_free_full(modules, found_module_free);
    return chosen;
}

/* Gray pixels (one byte, and alpha after it when `alpha`) as RGB, in place
 * in a buffer with room for the wider pixels. */
static void widen_gray(guint8* pixels, gsize count, gboolean alpha) {
    const gsize narrow = alpha ? 2 : 1;
    const gsize wide = alpha ? 4 : 3;
    for (gsize at = count; at-- > 0;) {
        const guint8 gray = pixels[at * narrow];
        const guint8 opacity = alpha ? pixels[at * narrow + 1] : 0;
        pixels[at * wide] = gray;
        pixels[at * wide + 1] = gray;
        pixels[at * wide + 2] = gray;
        if (alpha) {
            pixels[at * wide + 3] = opacity;
        }
    }
}

/* RGB back to gray: the Rec. 601 luma in 8-bit fixed point, whose weights
 * add up to one, so three equal channels give their own value. */
static void narrow_to_gray(guint8* pixels, gsize count, gboolean alpha) {
    const gsize narrow = alpha ? 2 : 1;
    const gsize wide = alpha ? 4 : 3;
    for (gsize at = 0; at < count; ++at) {
        const guint8* from = pixels + at * wide;
        const guint luma = (77u * from[0] + 150u * from[1] + 29u * from[2] + 128u) >> 8;
        const guint8 opacity = alpha ? from[3] : 0;
        pixels[at * narrow] = (guint8)luma;
        if (alpha) {
            pixels[at * narrow + 1] = opacity;
        }
    }
}

/* Runs the filter on the drawable's selected part; null, or why it failed. */
static gchar* filter_drawable(FilterBridgeFilter* filter, gint32 drawable) {
    gint x, y, width, height;
    if (!gimp_drawable_mask_intersect(drawable, &x, &y, &width, &height)) {
        return NULL;  /* nothing selected on this drawable */
    }
    const gboolean gray = gimp_drawable_is_gray(drawable);
    const gboolean alpha = gimp_drawable_has_alpha(drawable);
    const Babl* format = babl_format(gray ? (alpha ? "Y'A u8" : "Y' u8") : (alpha ? "R'G'B'A u8" : "R'G'B' u8"));
    const gsize wide = alpha ? 4 : 3;
    const gsize count = (gsize)width * (gsize)height;
    guint8* pixels = g_try_malloc(count * wide);
    if (pixels == NULL) {
        return g_strdup("not enough memory for the drawable's pixels");
    }
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
    GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(drawable);
    const GeglRectangle area = {x, y, width, height};
    gegl_buffer_get(buffer, &area, 1.0, format, pixels, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    gimp_progress_update(0.25);
    if (gray) {
        widen_gray(pixels, count, alpha);
    }
    const gsize stride = wide * (gsize)width;
    gchar* failure = NULL;
    if (FilterBridgeApplyTopDown(filter, width, height, pixels, stride, pixels, stride, wide, 0, 1, 2)) {
        gimp_progress_update(0.75);
        if (gray) {
            narrow_to_gray(pixels, count, alpha);
        }
        gegl_buffer_set(shadow, &area, 0, format, pixels, GEGL_AUTO_ROWSTRIDE);
    } else {
        failure = g_strdup("not enough memory for the filter's rows");
    }
    g_object_unref(shadow);
    g_object_unref(buffer);
    g_free(pixels);
    if (failure == NULL) {
        gimp_drawable_merge_shadow(drawable, TRUE);
        gimp_drawable_update(drawable, x, y, width, height);
        gimp_progress_update(1.0);
    }
    return failure;
}

/* Loads the procedure's module and runs it; null, or why it failed. */
static gchar* run_procedure(const gchar* name, gint32 image, gint32 drawable) {
    FoundModule* found = module_of_procedure(name);
    if (found == NULL) {
        return g_strdup_printf("%s: its filter module is no longer in any of the folders searched", name);
    }
    char error[ERROR_SIZE];
    FilterBridgeModule* module = FilterBridgeOpen(found->path, error, sizeof error);
    FilterBridgeFilter* filter = module != NULL ? FilterBridgeCreate(module, error, sizeof error) : NULL;
    gchar* failure = NULL;
    if (filter == NULL) {
        failure = g_strdup(error);
    } else {
        gchar characters[5];
        FilterBridgeIdCharacters(found->id, characters);
        gimp_progress_init_printf("Filter module %s", g_utf8_validate(characters, -1, NULL) ? characters : name);
        gimp_image_undo_group_start(image);
        failure = filter_drawable(filter, drawable);
        gimp_image_undo_group_end(image);
    }
    FilterBridgeDestroy(filter);
    FilterBridgeClose(module);
    found_module_free(found);
    return failure;
}

static void run(const gchar* name, gint parameter_count, const GimpParam* parameters, gint* result_count,
                GimpParam** results) {
    static GimpParam values[2];
    *result_count = 1;
    *results = values;
    values[0].type = GIMP_PDB_STATUS;
    if (parameter_count != 3) {
        values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
        return;
    }
    gegl_init(NULL, NULL);
    const GimpRunMode mode = (GimpRunMode)parameters[0].data.d_int32;
    gchar* failure = run_procedure(name, parameters[1].data.d_image, parameters[2].data.d_drawable);
    if (failure == NULL) {
        values[0].data.d_status = GIMP_PDB_SUCCESS;
        if (mode != GIMP_RUN_NONINTERACTIVE) {
            gimp_displays_flush();
        }
        return;
    }
    /* GIMP shows the message; a script gets it with the error status. The
     * text stays until the plug-in ends, right after returning. */
    static gchar* last_failure = NULL;
    g_free(last_failure);
    last_failure = failure;
    gimp_message(failure);
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = last_failure;
    *result_count = 2;
}

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()
