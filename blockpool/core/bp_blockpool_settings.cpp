// Settings updates of an open local Blockpool: the checks of a change
// against the current settings (create-time settings fixed, verification,
// tenure thresholds never raised, the update rules, compression warnings),
// the local update (written to the settings file, effective at the next
// open) and the remote update of run-time settings (effective at once).
//
// Invariants: an update that fails before the file is written leaves the
// file and the current settings untouched; the current settings change only
// in a remote update after the file holds the new ones.
#include "blockpool/core/bp_blockpool.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"

namespace {

constexpr int64_t kClusterTableVerifyRequested = 0x287456AA;

// Replaces the code of whichever check failed, so callers see BP_ERROR_BAD_SETTINGS even for the
// create-time error, which is made with -1.
ml_error_stack *invalid(ml_error_stack *e) {
    ml_error_stack_push(e, "The settings provided are invalid.");
    ml_error_stack_set_code(e, BP_ERROR_BAD_SETTINGS);
    return e;
}

// Keeping or lowering the value passes; from 100 to 101 fails. The text must hold two %ld, the old
// value first.
ml_error_stack *not_raised(const bp_settings_t *current, const bp_settings_t *next, uint64_t id, const char *text) {
    int64_t from = bp_settings_get_integer(current, id), to = bp_settings_get_integer(next, id);
    if (to <= from) return nullptr;
    return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, text, (long)from, (long)to);
}

}  // namespace

ml_error_stack *bp_blockpool_check_settings_change(bp_blockpool_t *p, ml_log *log, const bp_settings_t *next) {
    bp_blockpool_check(p);
    uint64_t id = 0;
    // The compare leaves the differing setting in id, which the message turns into its name.
    if (!bp_settings_compare(p->settings, next, BP_SETTINGS_COMPARE_CREATE_TIME, &id))
        return ml_error_stack_create(-1, "Create-time settings are fixed and cannot be modified: %s is different.",
                                     bp_settings_name_of(id));
    if (ml_error_stack *e = bp_settings_verify_all(next, &id)) return e;
    // Each later check runs only while e is still null, so the first failure is the one returned
    // and no error stack is overwritten.
    ml_error_stack *e = not_raised(p->settings, next, BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD,
                                   "Blocklet tenure threshold cannot be increased (from %ld to %ld).");
    if (e == nullptr)
        e = not_raised(p->settings, next, BP_SETTINGS_BLOB_TENURE_THRESHOLD,
                       "BLOB tenure threshold cannot be increased (from %ld to %ld).");
    if (e == nullptr) e = bp_settings_check_update(p->settings, next);
    if (e != nullptr) return e;
    // Advice only: nothing in this block fails the update. The comparison is with the function
    // recorded in the states, not with the current setting, so a pool recorded with 0 logs the
    // warning at each checked update whose result has compression on.
    if (p->states != nullptr && log != nullptr) {
        int64_t initial = bp_states_get(p->states, BP_STATES_INITIAL_COMPRESSION_FUNCTION);
        int64_t wanted = bp_settings_get_integer(next, BP_SETTINGS_COMPRESSION_FUNCTION);
        if (initial == 0 && wanted != 0)
            ML_LOG(log, 6,
                   "Turning on compression in a repository created with compression\ndisabled, may cause the BFST "
                   "to create small cluster bodies.");
        else if (initial != 0 && initial != BP_STATES_NOT_SET && wanted == 0)
            ML_LOG(log, 6,
                   "Turning off compression in a repository created with compression\nenabled, may cause the BFST "
                   "to cache cluster headers less efficiently.");
    }
    return nullptr;
}

ml_error_stack *bp_blockpool_update_settings(bp_blockpool_t *p, const bp_settings_array_t *array, ml_log *log) {
    bp_blockpool_check(p);
    // Starting from the current settings discards what an earlier refused update left in
    // pending_settings; the array then overrides only what it carries.
    bp_settings_copy(p->settings, p->pending_settings);
    ml_error_stack *e = bp_settings_array_apply(array, p->pending_settings);
    if (e == nullptr) e = bp_blockpool_check_settings_change(p, log, p->pending_settings);
    if (e != nullptr) {
        e = invalid(e);
        ml_error_stack_push(e, "Error updating settings.");
        return e;
    }
    uint64_t fat = BP_SETTINGS_CLUSTER_FAT_BLOCKLET_PERCENT;
    // Compared with the current settings, so an update that repeats the present percentage
    // requests no verify. Without states there is nowhere to put the request.
    if (p->states != nullptr &&
        bp_settings_get_integer(p->settings, fat) != bp_settings_get_integer(p->pending_settings, fat)) {
        bp_states_set(p->states, BP_STATES_CLUSTER_TABLE_VERIFY, kClusterTableVerifyRequested);
        if (log)
            ML_LOG(log, 5, "Setting %s has changed. An automatic cluster table verify has been triggered.",
                   bp_settings_name_of(fat));
    }
    if ((e = bp_settings_write_file(p->statistics, log, p->pending_settings, p->settings_file.c_str()))) {
        ml_error_stack_push(e, "Error updating settings.");
        return e;
    }
    // p->settings still holds the old values here and is left that way: the running pool does not
    // see the change.
    bp_settings_report_changes(p->settings, p->pending_settings, log);
    return nullptr;
}

ml_error_stack *bp_blockpool_set_settings_remote(bp_blockpool_t *p, const bp_settings_array_t *array, ml_log *log) {
    bp_blockpool_check(p);
    bp_settings_copy(p->settings, p->pending_settings);
    ml_error_stack *e = bp_settings_array_apply(array, p->pending_settings);
    if (e == nullptr) e = bp_blockpool_check_settings_change(p, log, p->pending_settings);
    if (e != nullptr) e = invalid(e);
    uint64_t id = 0;
    // Comes after invalid() has been applied, so this refusal keeps its own code,
    // BP_ERROR_UNSUPPORTED, for a change that is valid but not possible at run time.
    if (e == nullptr && !bp_settings_compare(p->settings, p->pending_settings, BP_SETTINGS_COMPARE_NOT_RUN_TIME, &id))
        e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s can only be changed locally.", bp_settings_name_of(id));
    if (e == nullptr) e = bp_settings_write_file(p->statistics, log, p->pending_settings, p->settings_file.c_str());
    if (e != nullptr) {
        ml_error_stack_push(e, "Error updating settings.");
        return e;
    }
    // Must precede the copy below; after it both sides are equal and there would be no change to
    // report.
    bp_settings_report_changes(p->settings, p->pending_settings, log);
    bp_settings_copy(p->pending_settings, p->settings);
    // The file and the current settings already hold the new values, so an error here is returned
    // but does not undo the update.
    if ((e = bp_blockpool_load_extra_parameters(log, p->directory.c_str(), p->settings)))
        ml_error_stack_push(e, "Error updating settings.");
    return e;
}

ml_error_stack *bp_blockpool_load_extra_parameters(ml_log *log, const char *directory, const bp_settings_t *settings) {
    char path[BP_SETTINGS_STRING_BUFFER] = {0};
    if (bp_settings_get_string(settings, BP_SETTINGS_INI_FILE_PATH, path) < 0 || path[0] == '\0') return nullptr;
    // A relative path is joined without a separator, so directory must end in a slash: "/pool/"
    // and "extra.ini" give "/pool/extra.ini".
    std::string file = path[0] == '/' ? std::string(path) : std::string(directory) + path;
    ml_error_stack *e = ml_kvparam_load(file.c_str());
    if (e == nullptr) {
        if (log) ML_LOG(log, 5, "Loaded extra parameters from %s.", path);
        return nullptr;
    }
    // Only a file that is not there is tolerated: its error is logged and destroyed here, since
    // the caller gets nullptr. Any other load error passes to the caller, who then owns it.
    if (ml_error_stack_code(e) != ML_ERROR_NOT_FOUND) return e;
    if (log) ml_log_error_stack(log, 6, __FILE__, __func__, __LINE__, e);
    ml_error_stack_destroy(e);
    return nullptr;
}
