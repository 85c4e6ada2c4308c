// Engine error classification, construction and reporting.
#include "blockpool/core/bp_error.h"

#include <string>

#include "blockpool/core/bp_settings.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/usebanks.h"

// Severity goes by the number alone: 10000 is severe, while 9999 and a negative code such as
// BP_ERROR_GENERIC are not. The log and the console writer both ask here, so a code's log level
// and its printed prefix agree.
bool bp_error_is_severe(int32_t code) { return code > 9999; }

// The last test is a range over the enum's numbering, 10013 to 10017, so a code added or
// renumbered inside it starts to require a roll-back. 10012 and 10018 lie just outside.
bool bp_error_requires_rollback(int32_t code) {
    return code == BP_ERROR_CORRUPT || code == BP_ERROR_FILE_IO || code == BP_ERROR_SHARED_MEMORY_CHANGED ||
           (code >= BP_ERROR_DISK_LIMIT && code <= BP_ERROR_CANCELLED);
}

bool bp_error_is_network_error(int32_t code) { return code == BP_ERROR_NETWORK; }

void bp_error_log_stack(ml_log *log, ml_error_stack *error) {
    if (!error) {
        ML_FAIL("bp_error_log_stack: NULL error stack passed.");
        // ML_FAIL can come back, as it does under the tests' capture, so the return is what keeps
        // NULL from the calls below.
        return;
    }
    uint32_t level = bp_error_is_severe(ml_error_stack_code(error)) ? ml_log_level::Severe : ml_log_level::Error;
    ml_log_error_stack(log, level, __FILE__, __func__, __LINE__, error);
}

void bp_error_write_stack(o_stream *stream, bp_message_tally *tally, ml_error_stack *error) {
    if (!error) {
        ML_FAIL("bp_error_write_stack: NULL error stack passed.");
        return;
    }
    bool severe = bp_error_is_severe(ml_error_stack_code(error));
    os_printf(stream, severe ? "S: %s" : "E: %s", ml_error_stack_text(error, 1));
    // The stack's text already ends in a newline; this second one leaves an empty line after each
    // stack.
    os_write_str(stream, "\n");
    if (tally) {
        if (severe)
            tally->severe++;
        else
            tally->errors++;
    }
}

void bp_error_write_stack_destroy(o_stream *stream, bp_message_tally *tally, ml_error_stack **error) {
    if (!error || !*error) {
        ML_FAIL("bp_error_write_stack_destroy: NULL error stack passed.");
        return;
    }
    // The text is read out of the stack, so writing comes before destroying. The caller's pointer
    // is then cleared, and a second call stops at the NULL check above.
    bp_error_write_stack(stream, tally, *error);
    ml_error_stack_destroy(*error);
    *error = nullptr;
}

void bp_error_add_blob_not_found(ml_error_stack *error, const void *tag, uint64_t tag_length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    const uint8_t *bytes = static_cast<const uint8_t *>(tag);
    for (uint64_t i = 0; i < tag_length; i++) {
        // The high half comes first, so 0xAB gives "AB". The bytes are unsigned, which keeps both
        // indexes within 0 to 15.
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    ml_error_stack_push(error, "BLOB %s is not in the blockpool.", hex.c_str());
}

ml_error_stack *bp_error_refuse_analysis_pool(const bp_settings_t *settings, const char *reference,
                                              const char *operation) {
    if (bp_settings_get_integer(settings, BP_SETTINGS_POOL_TYPE) != 1) return nullptr;
    // The reference is printed as given here, while the two functions below put a '#' before
    // theirs.
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Internal reference %s.", reference);
    ml_error_stack_push(e, "%s is unsupported on an analysis Blockpool.", operation);
    return e;
}

ml_error_stack *bp_error_create_unsupported(const char *reference, const char *text) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Internal reference #%s.", reference);
    // The caller's text goes through "%s", so a percent sign in it is not read as a format.
    ml_error_stack_push(e, "%s", text);
    ml_error_stack_push(e, "This operation is not supported.");
    return e;
}

ml_error_stack *bp_error_create_out_of_memory(const char *reference, bool failure_point, uint64_t requested) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_OUT_OF_MEMORY, "Internal reference #%s.",
                                              reference ? reference : "NULL");
    ml_error_stack_push(e, "Requested %lu Allocated %lu Available %lu (bytes).", (unsigned long)requested,
                        (unsigned long)mb_bytes_allocated(mb_default_bank()),
                        (unsigned long)ms_available_memory());
    // Either branch pushes one entry, so "Out of memory." is entry 3 whichever is taken.
    if (failure_point) {
        ml_error_stack_push(e, "Failure point triggered.");
    } else {
        const char *reason = usebanks_reason_text();
        ml_error_stack_push(e, "%s", reason ? reason : "Unknown failure reason.");
    }
    ml_error_stack_push(e, "Out of memory.");
    return e;
}
