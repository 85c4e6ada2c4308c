// Predefined settings and the texts around them.
#include "blockpool/core/bp_save.h"

#include <strings.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/containers/pathname.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

// Overwrites the listed settings by id with small fixed values and leaves every setting outside
// the table as the caller had it. The "default" branch of bp_save_apply_predefined_settings starts
// from a fresh settings record instead. It is reached only once the name has matched, so it has no
// failure to report.
void apply_empty(bp_settings_t *s) {
    struct Value {
        uint32_t id;
        int64_t value;
    };
    static const Value values[] = {
        {BP_SETTINGS_MAX_CLUSTER_COUNT, 1},
        {BP_SETTINGS_CLUSTER_ALLOCATE_BATCH_COUNT, 1},
        {BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 1048576},
        {BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, 1048576},
        {BP_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 512},
        {BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, 1},
        {BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 16777216},
        {BP_SETTINGS_CLUSTER_TABLE_CACHE_SIZE, 1024},
        {BP_SETTINGS_CLUSTER_QUEUE_SIZE, 16777216},
        {BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, 1},
        {BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1},
        {BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1},
        {BP_SETTINGS_INDEX_FILE_COUNT, 1},
        {BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1},
        {BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1},
        {BP_SETTINGS_INDEX_CACHE_MODE, 0},
        {BP_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 1024},
        {BP_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA, 0},
    };
    for (const Value &v : values) bp_settings_set_integer(s, v.id, v.value);
}

}  // namespace

// Appends to the rope without clearing it, so the caller decides what stands before the header.
// Every line starts with '#' except the empty last one, which separates the header from whatever
// follows.
void bp_save_write_settings_header(rope *r, const char *purpose, const char *name) {
    char date[DT_TEXT_SIZE];
    // The date is that of the build, not of the call, so one build writes the same header each
    // time. The text is used twice, for the Date line and for the modification log.
    dt_date_text(param_build_date(), date);
    const char *rule = "##############################################################################\n";
    rope_append_cstr(r, rule);
    rope_append_cstr(r, "#\n# Blockpool Settings File\n# -----------------------\n");
    rope_append_printf(r, "# Date       : %s\n", date);
    rope_append_cstr(r,
                     "# Purpose    : This file contains settings that can be used to tune the\n"
                     "#              behavior of the Blockpool.\n"
                     "# NoWarranty : To the extent permitted by law there is NO WARRANTY.\n"
                     "#\n# Summary\n# -------\n"
                     "# This settings file can be used to create a Blockpool which is optimized\n");
    // Completes the sentence left open by "which is optimized" above, so purpose must be a
    // fragment without a full stop: "for the empty blockpool" becomes "# for the empty blockpool."
    rope_append_printf(r, "# %s.\n", purpose);
    rope_append_cstr(r,
                     "#\n# Settings Types\n# --------------\n"
                     "# There are three types of blockpool settings:\n"
                     "# - Create time settings: can only be set upon blockpool creation.\n"
                     "# - Restart settings: cannot be changed on a remote blockpool. You must stop\n"
                     "#   the blockpool server accessing the blockpool and change the settings\n"
                     "#   locally before restarting the server.\n"
                     "# - Run time settings: can be changed while a server is running, and take\n"
                     "#   effect immediately.\n"
                     "#\n# Modification Log\n# ----------------\n");
    rope_append_printf(r, "# %s Embedded in the Blockpool as the predefined \"%s\" settings.\n", date, name);
    rope_append_cstr(r, "#\n");
    rope_append_cstr(r, rule);
    rope_append_cstr(r, "\n");
}

// Tries the names in turn. "server" is not a preset here and ends in the error like any unknown
// name; bp_save_predefined_text handles it before calling.
ml_error_stack *bp_save_apply_predefined_settings(const char *name, rope *header, bp_settings_t *s) {
    if (strcasecmp(name, "default") == 0) {
        // The literal is passed on rather than the caller's spelling, so a request for "DEFAULT"
        // is still logged as "default".
        if (header != nullptr) bp_save_write_settings_header(header, "for best all round performance", "default");
        // The fresh record exists only to supply the built-in values and belongs to this function,
        // which destroys it after the copy.
        bp_settings_t *fresh = bp_settings_create();
        bp_settings_copy(fresh, s);
        bp_settings_destroy(fresh);
        return nullptr;
    }
    if (strcasecmp(name, "empty") == 0) {
        if (header != nullptr) bp_save_write_settings_header(header, "for the empty blockpool", "empty");
        apply_empty(s);
        return nullptr;
    }
    return ml_error_stack_create(BP_ERROR_GENERIC, "The predefined settings name \"%s\" is not recognized.", name);
}

// Applies the preset and throws its header text away. The scratch rope is destroyed on success and
// on failure, and the error, if there is one, passes to the caller.
ml_error_stack *bp_save_load_predefined_settings(const char *name, bp_settings_t *s) {
    rope *header = rope_create_cstr(nullptr);
    ml_error_stack *e = bp_save_apply_predefined_settings(name, header, s);
    rope_destroy(header);
    return e;
}

ml_error_stack *bp_save_check_predefined_name(const char *) { return nullptr; }

// Runs the preset against throwaway settings, which reuses the name check and the header writer.
// On success the text receives the comment header; on an unknown name it stays empty and the error
// is returned.
ml_error_stack *bp_save_predefined_text(const char *name, bool, rope *text) {
    // The text must come in empty, because the assertion after the preset is applied takes an
    // empty rope as proof that a failure wrote nothing.
    ML_ASSERT(rope_is_empty(text), "Rope is not NULL.");
    // The server configuration template has no settings text of its own.
    if (strcasecmp(name, "server") == 0) return nullptr;
    bp_settings_t *s = bp_settings_create();
    rope *header = rope_create_cstr(nullptr);
    ml_error_stack *e = bp_save_apply_predefined_settings(name, header, s);
    if (e == nullptr) rope_append_rope(text, header);
    ML_ASSERT(e == nullptr || rope_is_empty(text), "Rope should be empty.");
    rope_destroy(header);
    bp_settings_destroy(s);
    return e;
}

// Builds the path from the current directory: "/srv/pool" gives
// "/srv/pool/blockpool_settings.txt", while "/" already ends in a slash and gets no second one.
void bp_save_default_file_name(const char *name, rope *path) {
    ML_ASSERT(path != nullptr, "Rope is NULL.");
    ML_ASSERT(rope_is_empty(path), "File name is not empty.");
    pathname_get_cwd(path);
    // The empty test must come first, since it keeps length - 1 from going below zero.
    if (rope_is_empty(path) || rope_byte_at(path, rope_length(path) - 1) != '/') rope_append_char(path, '/');
    // Any name other than "server" gets the settings file name; an unknown preset is not rejected
    // here.
    rope_append_cstr(path, strcasecmp(name, "server") == 0 ? "blockpool_config.txt" : "blockpool_settings.txt");
}

// Returns a new rope that the caller must destroy. The text ends with a newline so that
// bp_save_help_text_with_server can append its own section directly.
rope *bp_save_help_text() {
    return rope_create_cstr(
        "   The available predefined settings are:\n"
        "      default                       - balance between speed and reduction for\n"
        "                                      best performance.\n"
        "      empty                         - an empty blockpool that can contain no\n"
        "                                      data, but consumes little memory.\n");
}

// Extends the rope from bp_save_help_text and hands the same one on to the caller. Unlike the
// shorter text, this one ends without a newline.
rope *bp_save_help_text_with_server() {
    rope *r = bp_save_help_text();
    rope_append_cstr(r,
                     "   The available predefined server config is:\n"
                     "      server                        - default server config template.");
    return r;
}
