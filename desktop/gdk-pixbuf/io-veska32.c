/*
 * A gdk-pixbuf loader for the two picture kinds of VESKA32 (eog, gThumb,
 * file-chooser previews, gdk-pixbuf-thumbnailer).
 *
 * It gathers the whole file, lets libveska32 read and convert it, and hands
 * the JPEG stream the library returns to gdk-pixbuf's own JPEG loader: the
 * pixels are exactly what any program gets from that stream. Everything it
 * says about a file (why it is refused, that it is cut short) is the
 * library's text.
 */
#include <limits.h>
#include <string.h>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <veska32.h>

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    GByteArray *bytes;
} VeskaLoad;

static gpointer veska_begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                                 GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    VeskaLoad *load = g_new0(VeskaLoad, 1);
    load->size_func = size_func;
    load->prepared_func = prepared_func;
    load->updated_func = updated_func;
    load->user_data = user_data;
    load->bytes = g_byte_array_new();
    return load;
}

static gboolean veska_load_increment(gpointer data, const guchar *buf, guint size, GError **error) {
    VeskaLoad *load = data;
    /* The library takes lengths of 31 bits. */
    if ((guint64)load->bytes->len + size > INT_MAX) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "The file is too large for the picture converter (2 GiB or more)");
        return FALSE;
    }
    g_byte_array_append(load->bytes, buf, size);
    return TRUE;
}

/* The stream's pixels through gdk-pixbuf's JPEG loader, at the size the
 * host asked for. A stream the library calls cut short or damaged ends
 * early or holds bad data; the JPEG loader may then complain after it has
 * made the picture, and the picture as far as it goes is shown. */
static GdkPixbuf *veska_decode_stream(const guchar *stream, gsize size, int width, int height,
                                      int facts_width, int facts_height, gboolean damaged, GError **error) {
    GError *inner_error = NULL;
    GdkPixbufLoader *jpeg = gdk_pixbuf_loader_new_with_type("jpeg", error);
    if (jpeg == NULL)
        return NULL;
    if (width != facts_width || height != facts_height)
        gdk_pixbuf_loader_set_size(jpeg, width, height);
    gboolean written = gdk_pixbuf_loader_write(jpeg, stream, size, &inner_error);
    gboolean closed = gdk_pixbuf_loader_close(jpeg, written ? &inner_error : NULL);
    GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(jpeg);
    if (pixbuf != NULL && ((written && closed) || damaged)) {
        g_object_ref(pixbuf);
        g_clear_error(&inner_error);
    } else {
        pixbuf = NULL;
        if (inner_error != NULL)
            g_propagate_error(error, inner_error);
        else
            g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                                "The JPEG stream of the file gives no picture");
    }
    g_object_unref(jpeg);
    return pixbuf;
}

static gboolean veska_stop_load(gpointer data, GError **error) {
    VeskaLoad *load = data;
    gboolean ok = FALSE;
    const guchar *file = load->bytes->data;
    int length = (int)load->bytes->len;

    VESKA_JPEG_FACTS facts;
    memset(&facts, 0, sizeof facts);
    facts.structSize = (int)sizeof facts;
    int status = ReadKnownJpegHeader(file, length, 0, &facts);
    if (status < 0) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR,
                            status == VESKA32_CHECK_NOT_VARIANT ? GDK_PIXBUF_ERROR_UNKNOWN_TYPE
                                                                 : GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            facts.text);
        goto done;
    }

    /* The host may scale (a thumbnail) or want the size alone (0 x 0). */
    int width = facts.width, height = facts.height;
    if (load->size_func != NULL) {
        load->size_func(&width, &height, load->user_data);
        if (width == 0 || height == 0) {
            ok = TRUE;
            goto done;
        }
    }

    int size = 0, flags = 0;
    VESKA_HGLOBAL block = ConvertKnownJpegImage(file, length, &size, &flags, 0);
    if (block == NULL) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to convert the picture");
        goto done;
    }
    GdkPixbuf *pixbuf = NULL;
    const guchar *stream = GlobalLock(block);
    if (stream != NULL) {
        pixbuf = veska_decode_stream(stream, (gsize)size, width, height, facts.width, facts.height,
                                     status != VESKA32_CHECK_WHOLE, error);
        GlobalUnlock(block);
    } else {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to convert the picture");
    }
    GlobalFree(block);
    if (pixbuf == NULL)
        goto done;

    /* What the library said of a picture it converted with a warning (cut
     * short, damaged) goes with the picture, for hosts that show it. */
    if (status != VESKA32_CHECK_WHOLE)
        gdk_pixbuf_set_option(pixbuf, "x-veska32-status", facts.text);
    if (load->prepared_func != NULL)
        load->prepared_func(pixbuf, NULL, load->user_data);
    if (load->updated_func != NULL)
        load->updated_func(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                           load->user_data);
    g_object_unref(pixbuf);
    ok = TRUE;

done:
    g_byte_array_unref(load->bytes);
    g_free(load);
    return ok;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->begin_load = veska_begin_load;
    module->load_increment = veska_load_increment;
    module->stop_load = veska_stop_load;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    static GdkPixbufModulePattern signature[] = {
        {"VOK94A", NULL, 100},
        /* "BM", the bitmap header's bytes 2 to 29 whatever they are, and
         * "JPEG" in its compression field. */
        {"BMxxxxxxxxxxxxxxxxxxxxxxxxxxxxJPEG", "  xxxxxxxxxxxxxxxxxxxxxxxxxxxx    ", 100},
        {NULL, NULL, 0},
    };
    static gchar *mime_types[] = {"image/x-veska-vok", "image/x-veska-pic", NULL};
    static gchar *extensions[] = {"vok", "pic", NULL};

    info->name = "veska32";
    info->signature = signature;
    info->description = "Marker-shifted and bitmap-wrapped JPEG";
    info->mime_types = mime_types;
    info->extensions = extensions;
    /* The library keeps no state between calls, nor does this loader. */
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "MIT";
}
