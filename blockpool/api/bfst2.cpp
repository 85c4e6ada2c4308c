// The BFST API frame, result codes, credentials, handles, sessions and the
// API's BLOB-tag calls.
//
// Invariants: one process-wide API state guarded by the mutex "BFST_API",
// which is never held together with an object's mutex; every live handle
// is in the handle set and counted; a handle has at most one session, which
// shares the handle's mutex; a call refused by the entry guard writes no
// trace and changes nothing.
#define BFST2_INTERNAL 1
#include "blockpool/api/bfst2.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "blockpool/engine/bp_client.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_local.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/core/bp_library.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_param.h"
#include "blockpool/core/bp_save.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/core/bp_settings.h"
#include "common/containers/comline.h"
#include "common/containers/hash_table.h"
#include "common/containers/ml_arg.h"
#include "common/containers/ml_file_path.h"
#include "common/runtime/datetime.h"
#include "common/runtime/dg.h"
#include "common/runtime/low_log.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/merilib.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_exception.h"
#include "common/runtime/ml_huge_pool.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/ot.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/stacktrace.h"
#include "common/runtime/usebanks.h"

namespace {

// Process-wide state behind each call in this file. api_lock guards it, except that handle_count
// is atomic and assertion_handler sets internal_error and internal_text without taking the mutex.
// The usual life is initialised going from 0 to 1 in bfst2_initialize and back to 0 in
// finalise_internal.
struct api_state {
    // Buffer that bfst2_initialize overwrites with the caller's name. Logs, parameters and engine
    // handles are given pointers into it, and a name is cut to 127 characters plus the terminator.
    char application_name[128] = "BFST_API";
    ml_mutex mutex{};
    bool mutex_ready = false;
    uint8_t initialised = 0;
    // Set by assertion_handler and tested by entry_guard, so that calls made after an assertion
    // failure are refused. bfst2_api_leave also reads it, to turn the result of a call already
    // under way into BFST2_ERROR_INTERNAL.
    uint8_t internal_error = 0;
    char internal_text[BFST2_ERROR_TEXT_SIZE] = {};
    // The set of live handles. Key and value are both the handle's address as a 64-bit number, so
    // a pointer can be looked up without reading the memory behind it. It is null before
    // initialisation and after finalisation.
    hash_table *handles = nullptr;
    // Number of handles created and not yet fully destroyed. It is raised before a handle joins
    // the set and lowered after its last part is gone, so it covers the whole life of the handle,
    // including the stretches where the set does not hold it.
    std::atomic<uint32_t> handle_count{0};
    bfst2_assertion_callback_t callback = nullptr;
    void *callback_data = nullptr;
    // Backing store for the pointer that bfst2_get_version_string returns. The next call of that
    // function rewrites it.
    char version[128] = {};
};

api_state g;

// Creates the mutex on first use rather than in bfst2_initialize, because entry_guard must lock
// before the API is initialised. Nothing here destroys the mutex, so it also serves calls made
// after bfst2_finalize and a later second initialisation.
void api_lock() {
    if (!g.mutex_ready) {
        ml_mutex_initialise(&g.mutex, "BFST_API", ML_MUTEX_NO_ORDER);
        g.mutex_ready = true;
    }
    ml_mutex_lock(&g.mutex);
}
void api_unlock() { ml_mutex_unlock(&g.mutex); }

// One row of the table that bfst2_get_error_string searches.
struct code_text {
    bfst2_error_t code;
    const char *text;
};

// Texts by result code, searched from the top, so the order matters only if a code were listed
// twice. Several codes share one text: the ALT variants of the file error all read "File
// Input/Output error", so a caller must compare codes and not texts.
const code_text k_texts[] = {
    {BFST2_SUCCESS, "Success"},
    {BFST2_ERROR_NETWORK, "Network error"},
    {BFST2_ERROR_GENERAL, "General error"},
    {BFST2_ERROR_MULTIPLE_CONCURRENT_ACCESS, "Multiple concurrent access detected"},
    {BFST2_ERROR_FEATURE_NOT_CONFIGURED, "Feature not configured"},
    {BFST2_ERROR_INVALID_SESSION, "Invalid session"},
    {BFST2_ERROR_FILE_OUT_OF_DISK_SPACE, "Out of disk space accessing file"},
    {BFST2_ERROR_OUT_OF_DISK_SPACE_ALT1, "BFST out of disk space"},
    {BFST2_ERROR_OPERATION_TIMED_OUT, "Operation timed out."},
    {BFST2_ERROR_IO_ALT1, "BFST Input/Output error"},
    {BFST2_ERROR_IO, "BFST Input/Output error"},
    {BFST2_ERROR_OUT_OF_RESOURCES, "Out of resources"},
    {BFST2_ERROR_NETWORK_BUSY, "Network busy"},
    {BFST2_ERROR_VERSION_TOO_OLD, "BFST version too old"},
    {BFST2_ERROR_TEMPORARILY_UNAVAILABLE, "Operation is temporarily unavailable."},
    {BFST2_ERROR_FULL, "BFST is full"},
    {BFST2_ERROR_HANDLE_IS_CLOSED, "Handle is closed."},
    {BFST2_ERROR_VERSION_TOO_NEW, "BFST version too new"},
    {BFST2_ERROR_FEATURE_UNSUPPORTED, "Feature unsupported"},
    {BFST2_ERROR_CORRUPT_DEPRECATED, "BFST corrupt (deprecated)"},
    {BFST2_ERROR_HARDWARE, "Hardware error"},
    {BFST2_ERROR_NOT_FOUND, "BFST not found"},
    {BFST2_ERROR_REPLICATE_BEYOND_END_OF_FILE, "Attempt to replicate beyond end of file."},
    {BFST2_ERROR_INITIALIZATION_FAILURE, "Initialization failure"},
    {BFST2_ERROR_FILE_IO_ALT1, "File Input/Output error"},
    {BFST2_ERROR_NETWORK_CONNECTION_REJECTED, "Network connection rejected"},
    {BFST2_ERROR_OPERATION_IN_ERROR, "Operation in error"},
    {BFST2_ERROR_OUT_OF_DISK_SPACE, "BFST out of disk space"},
    {BFST2_ERROR_FILE_IO, "File Input/Output error"},
    {BFST2_ERROR_DATA_CORRUPTION_DETECTED, "Data corruption detected"},
    {BFST2_ERROR_INVALID_SECURITY_METHOD, "Invalid security method"},
    {BFST2_ERROR_NETWORK_PROTOCOL, "Network protocol error"},
    {BFST2_ERROR_BAD_DIRECTORY_SPECIFICATION, "Bad directory specification"},
    {BFST2_ERROR_SHARED_MEMORY_DATA_CHANGED, "Data in shared memory buffer changed while being stored."},
    {BFST2_ERROR_OPERATION_ALREADY_STARTED, "Operation already started"},
    {BFST2_ERROR_INVALID_ARGUMENT, "Invalid argument"},
    {BFST2_ERROR_PREVIOUS_INTERNAL_ERROR, "Previous internal error"},
    {BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "Handle is not connected"},
    {BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ, "File changed while being read."},
    {BFST2_ERROR_INVALID_NETWORK_PASSWORD, "Invalid network password or certificate mismatch"},
    {BFST2_ERROR_FILE_IO_ALT2, "File Input/Output error"},
    {BFST2_ERROR_FILE_IO_ALT3, "File Input/Output error"},
    {BFST2_ERROR_HANDLE_IS_STILL_CONNECTED, "Handle is still connected"},
    {BFST2_ERROR_LOADING_DYNAMICALLY_LINKED_LIBRARY, "Error loading dynamically linked library"},
    {BFST2_ERROR_OPERATION_CANCELLED, "Operation cancelled"},
    {BFST2_ERROR_API_NOT_INITIALIZED, "API not initialized"},
    {BFST2_ERROR_INVALID_TAG_FORMAT, "Invalid tag format"},
    {BFST2_ERROR_IO_ALT2, "BFST Input/Output error"},
    {BFST2_ERROR_ALREADY_CALLED, "Already called"},
    {BFST2_ERROR_FILE_IO_ALT4, "File Input/Output error"},
    {BFST2_ERROR_HANDLES_STILL_ALLOCATED, "Handles still allocated"},
    {BFST2_ERROR_STORED_BLOB_DATA_CORRUPT, "Matched or newly stored BLOB data is corrupt."},
    {BFST2_ERROR_LOCATION_EXISTS, "Location exists"},
    {BFST2_ERROR_INVALID_NETWORK_ARGUMENT, "Invalid network argument"},
    {BFST2_ERROR_HASH_COLLISION_DETECTED, "Hash collision detected"},
    {BFST2_ERROR_OPEN, "BFST open error"},
    {BFST2_ERROR_VIRTUAL_SERVER_DISABLED, "Virtual server disabled"},
    {BFST2_ERROR_LOCATION_NOT_FOUND, "Location not found"},
    {BFST2_ERROR_OPERATION_NOT_STARTED, "Operation not started"},
    {BFST2_ERROR_UNKNOWN, "Unknown error"},
    {BFST2_ERROR_BAD_SETTINGS, "Bad settings"},
    {BFST2_ERROR_BUSY, "Busy"},
    {BFST2_ERROR_OPERATION_CURRENTLY_IN_USE, "Operation currently in use"},
    {BFST2_ERROR_BLOB_NOT_FOUND, "BLOB not found"},
    {BFST2_ERROR_BAD_SCHEMA_FILE, "Bad schema file"},
    {BFST2_ERROR_FILE_IO_ALT5, "File Input/Output error"},
    {BFST2_ERROR_SESSION, "Session error"},
    {BFST2_ERROR_INTERNAL, "Internal error"},
    {BFST2_ERROR_PARSED_BLOCKLETS_LOST, "Parsed blocklets lost"},
    {BFST2_ERROR_INVALID_HANDLE, "Invalid handle"},
    {BFST2_ERROR_API_ALREADY_INITIALIZED, "API already initialized"},
    {BFST2_ERROR_OUT_OF_MEMORY, "Out of memory"},
};

// Step 1 of the frame: answers 0 or the refusal with its text.
bfst2_error_t entry_guard(const char *name, char **error_string) {
    // The initialised test comes first, so a process that has not started the API is told that,
    // whatever internal_error holds. The lock is released before a text is formatted. With a null
    // error_string only the code is answered, which is how bfst2_initialize and
    // bfst2_is_initialized probe the state.
    api_lock();
    uint8_t initialised = g.initialised;
    api_unlock();
    if (!initialised)
        return bfst2_error_string_format(error_string, BFST2_ERROR_API_NOT_INITIALIZED,
                                         "%s() called when API uninitialized.", name);
    api_lock();
    uint8_t internal = g.internal_error;
    api_unlock();
    if (internal)
        return bfst2_error_string_format(
            error_string, BFST2_ERROR_PREVIOUS_INTERNAL_ERROR,
            "%s() called when a previous BFST API call caused an internal error or assertion "
            "failure.",
            name);
    return BFST2_SUCCESS;
}

// Writes one trace line; the caller holds the API mutex (or is initialise).
void trace(const char *name, bool entering, bfst2_error_t result) {
    // The environment is read and the file opened again for each line, so tracing can be switched
    // by the variable alone and no descriptor stays open between calls. Every failure from here on
    // is silent, because tracing must not change the result of the API call.
    const char *path = getenv("BFST2_API_DEBUG_FILE");
    if (path == nullptr || !ml_file_path_is_safe_name(path)) return;
    // O_APPEND puts each line at the current end of the file, also when several processes write to
    // it. O_NOFOLLOW refuses a path whose last component is a symbolic link, O_CLOEXEC keeps the
    // descriptor out of executed programs, and a new file is readable by its owner only.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    char line[512];
    unsigned long thread = static_cast<unsigned long>(ml_thread_self());
    unsigned long us = static_cast<unsigned long>(dt_monotonic_us());
    int n;
    // A successful return from bfst2_open ends in bfst2_open->RETURN:"Success"(0x0000000): the
    // code is printed as hexadecimal, padded to seven digits.
    if (entering)
        n = snprintf(line, sizeof line, "%lu:%lu:%s<-ENTER\n", thread, us, name);
    else
        n = snprintf(line, sizeof line, "%lu:%lu:%s->RETURN:\"%s\"(0x%07X)\n", thread, us, name,
                     bfst2_get_error_string(result), result);
    if (n > 0) {
        // snprintf returns the length the full line would have had, not what it stored. If that
        // were 600, the buffer holds 511 characters and a terminator, so 511 bytes are written and
        // the line loses its newline.
        size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
        ssize_t w = write(fd, line, length);
        (void)w;
    }
    close(fd);
}

// Runs when an assertion fails and does not return: it records the failure, logs it with a stack
// trace, calls the application's callback if one is set, and aborts the process. The API mutex is
// not taken here.
void assertion_handler(const char *report) {
    // Set before the logging and the callback, so that an API call made by the callback or by
    // another thread in the meantime is refused by entry_guard with
    // BFST2_ERROR_PREVIOUS_INTERNAL_ERROR.
    g.internal_error = 1;
    snprintf(g.internal_text, sizeof g.internal_text, "BFST internal error: Assertion failure: %s",
             report);
    low_log_printf(10, g.application_name, "%s", g.internal_text);
    stacktrace frames;
    stacktrace_capture(&frames);
    stacktrace_dmp_syslog(&frames, 10);
    if (g.callback != nullptr) {
        low_log_printf(10, g.application_name, "Calling assertion handler function.");
        // The application's last chance to act. If the callback returns, the process still ends in
        // abort below.
        g.callback(g.callback_data, 0);
    }
    low_log_printf(10, g.application_name, "Aborting.");
    ml_assertion_clear_active();
    abort();
}

// Undoes initialisation down from level; leaves the API initialised while
// handles are alive.
bfst2_error_t finalise_internal(char **error_string, int level) {
    // Each level includes the ones below it: 5 drops the handle set, 4 the library, 3 calls
    // ot_clr, 2 finalises the C library, and 1 resets only the flags. bfst2_finalize passes 5,
    // while a failed bfst2_initialize passes the level it had reached. The caller holds the API
    // mutex.
    if (level == 0) return BFST2_SUCCESS;
    uint32_t handles = g.handle_count.load();
    // This test comes before any teardown, so a refusal leaves everything usable: the caller can
    // destroy the remaining handles and call bfst2_finalize again.
    if (handles > 0)
        return bfst2_error_string_format(error_string, BFST2_ERROR_HANDLES_STILL_ALLOCATED,
                                         "%s() failed: There are %u allocated BFST handles.",
                                         "finalise_internal", handles);
    // The steps run in the reverse of the order in bfst2_initialize, so that each part goes while
    // the parts it was built on are still up.
    if (level >= 5 && g.handles != nullptr) {
        hash_table_destroy(g.handles);
        g.handles = nullptr;
    }
    // The library state is asked for here as well, so a library that is not initialised at this
    // point is passed over instead of being finalised.
    if (level >= 4 && bp_library_is_initialised()) bp_library_finalise();
    if (level >= 3) ot_clr();
    if (level >= 2 && !merilib_finalise()) ML_FAIL("Failed to finalize Merilund C library.");
    bfst2_error_t result = BFST2_SUCCESS;
    // A recorded assertion text makes finalisation answer BFST2_ERROR_INTERNAL although the
    // teardown has been done. Otherwise the caller's error text is set to null.
    if (g.internal_text[0] != '\0')
        result = bfst2_error_string_format(error_string, BFST2_ERROR_INTERNAL, "%s", g.internal_text);
    else
        bfst2_error_string_set_null(error_string);
    // Cleared before returning, so that the API can start again.
    g.initialised = 0;
    g.internal_error = 0;
    return result;
}

}  // namespace

// ---- texts and codes ---------------------------------------------------

const char *bfst2_get_error_string(bfst2_error_t code) {
    // Linear search. The answer is a string constant, so the caller must not free it, and a code
    // missing from the table gets the same text as BFST2_ERROR_UNKNOWN.
    for (const code_text &t : k_texts)
        if (t.code == code) return t.text;
    return "Unknown error";
}

// Marks "no text" for the caller. Success paths use it so that a pointer left over from an earlier
// call is not read or freed again; a null error_string means the caller wants no text.
void bfst2_error_string_set_null(char **error_string) {
    if (error_string != nullptr) *error_string = nullptr;
}

// Formats into a fixed buffer, cutting longer texts at BFST2_ERROR_TEXT_SIZE - 1 characters, and
// hands the caller a heap copy of just the needed size. The result is passed straight through, so
// callers can report and return in one statement.
bfst2_error_t bfst2_error_string_vformat(char **error_string, bfst2_error_t result,
                                         const char *format, va_list args) {
    char buffer[BFST2_ERROR_TEXT_SIZE];
    memset(buffer, 0, sizeof buffer);
    vsnprintf(buffer, sizeof buffer, format, args);
    if (error_string != nullptr) {
        size_t length = strlen(buffer);
        // Allocated with calloc because bfst2_free_error_string releases it with free; the two
        // must stay a pair. If the allocation fails, the caller gets a null text but still the
        // right result code.
        char *text = static_cast<char *>(calloc(length + 1, 1));
        if (text != nullptr) memcpy(text, buffer, length + 1);
        *error_string = text;
    }
    return result;
}

// Variadic front of bfst2_error_string_vformat. The text is built even when error_string is null,
// but then it is dropped and only the result is used.
bfst2_error_t bfst2_error_string_format(char **error_string, bfst2_error_t result,
                                        const char *format, ...) {
    va_list args;
    va_start(args, format);
    bfst2_error_string_vformat(error_string, result, format, args);
    va_end(args);
    return result;
}

// Maps engine error codes to the API's codes. Several engine codes can fall together: 10014 and
// 50007 both become BFST2_ERROR_OUT_OF_DISK_SPACE. 0 and 13 both count as success, and a number
// not listed, such as 10030, becomes BFST2_ERROR_UNKNOWN. A new engine code needs a case here or
// callers see it as unknown.
bfst2_error_t bfst2_result_from_error_code(int32_t code) {
    switch (code) {
        case 0: case 13: return BFST2_SUCCESS;
        case 1: case 10000: case 50009: return BFST2_ERROR_INTERNAL;
        case 2: case 50006: return BFST2_ERROR_LOCATION_EXISTS;
        case 3: case 50005: return BFST2_ERROR_LOCATION_NOT_FOUND;
        case 4: return BFST2_ERROR_BAD_DIRECTORY_SPECIFICATION;
        case 5: return BFST2_ERROR_BLOB_NOT_FOUND;
        case 6: case 10001: case 50014: return BFST2_ERROR_DATA_CORRUPTION_DETECTED;
        case 7: case 50008: return BFST2_ERROR_FEATURE_UNSUPPORTED;
        case 8: case 50002: case 50003: return BFST2_ERROR_INVALID_ARGUMENT;
        case 9: case 10: case 10011: case 10033: return BFST2_ERROR_BAD_SETTINGS;
        case 11: return BFST2_ERROR_FILE_IO;
        case 12: return BFST2_ERROR_HASH_COLLISION_DETECTED;
        case 14: return BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ;
        case 15: return BFST2_ERROR_REPLICATE_BEYOND_END_OF_FILE;
        case 16: return BFST2_ERROR_SHARED_MEMORY_DATA_CHANGED;
        case 17: return BFST2_ERROR_TEMPORARILY_UNAVAILABLE;
        case 10002: return BFST2_ERROR_MULTIPLE_CONCURRENT_ACCESS;
        case 10003: return BFST2_ERROR_NOT_FOUND;
        case 10004: return BFST2_ERROR_VERSION_TOO_NEW;
        case 10005: return BFST2_ERROR_VERSION_TOO_OLD;
        case 10006: case 10009: case 10013: case 50010: return BFST2_ERROR_OUT_OF_RESOURCES;
        case 10007: return BFST2_ERROR_IO;
        case 10008: return BFST2_ERROR_OUT_OF_MEMORY;
        case 10010: return BFST2_ERROR_SESSION;
        case 10012: case 10018: return BFST2_ERROR_INVALID_TAG_FORMAT;
        case 10014: case 50007: return BFST2_ERROR_OUT_OF_DISK_SPACE;
        case 10015: return BFST2_ERROR_FILE_OUT_OF_DISK_SPACE;
        case 10016: return BFST2_ERROR_FULL;
        case 10017: case 50013: return BFST2_ERROR_OPERATION_CANCELLED;
        case 10019: return BFST2_ERROR_BUSY;
        case 10020: return BFST2_ERROR_HARDWARE;
        case 10021: case 10029: case 50004: return BFST2_ERROR_NETWORK;
        case 10022: case 10031: return BFST2_ERROR_NETWORK_PROTOCOL;
        case 10023: return BFST2_ERROR_NETWORK_BUSY;
        case 10024: return BFST2_ERROR_NETWORK_CONNECTION_REJECTED;
        case 10025: return BFST2_ERROR_VIRTUAL_SERVER_DISABLED;
        case 10026: return BFST2_ERROR_INVALID_NETWORK_ARGUMENT;
        case 10027: case 50017: return BFST2_ERROR_INVALID_NETWORK_PASSWORD;
        case 10028: return BFST2_ERROR_INVALID_SECURITY_METHOD;
        case 10032: return BFST2_ERROR_OPERATION_TIMED_OUT;
        case 50000: case 50011: case 50015: case 50016: return BFST2_ERROR_GENERAL;
        case 50001: return BFST2_ERROR_LOADING_DYNAMICALLY_LINKED_LIBRARY;
        case 50012: return BFST2_ERROR_FEATURE_NOT_CONFIGURED;
        default: return BFST2_ERROR_UNKNOWN;
    }
}

// Turns an engine error stack into an API result and takes ownership of the stack. The result
// argument counts only when the stack is null; otherwise the code is derived from the stack. That
// is why callers that know they hold an error pass 0.
bfst2_error_t bfst2_result_from_error_stack(ml_error_stack *stack, const char *name,
                                            bfst2_error_t result, char **error_string) {
    if (stack == nullptr) {
        bfst2_error_string_set_null(error_string);
        return result;
    }
    result = bfst2_result_from_error_code(ml_error_stack_code(stack));
    // The text must be formatted before the stack is destroyed below, since it is read out of the
    // stack.
    if (error_string != nullptr)
        bfst2_error_string_format(error_string, result, "%s() failed: %s", name,
                                  ml_error_stack_text(stack, 1));
    ml_error_stack_destroy(stack);
    return result;
}

// Joins the two ways a locked section can fail: a refusal whose text is already written, or an
// engine error. A refusal returns at once and does not release e, so callers must leave e null
// whenever they set a refusal. Their if and else branches keep to that.
bfst2_error_t bfst2_refusal_or_result(bfst2_error_t refusal, ml_error_stack *e, const char *name,
                                      char **error_string) {
    if (refusal) return refusal;
    return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
}

// ---- frame ---------------------------------------------------------------

bfst2_error_t bfst2_api_enter(const char *name, char **error_string) {
    bfst2_error_t refused = entry_guard(name, error_string);
    if (refused != BFST2_SUCCESS) return refused;
    api_lock();
    trace(name, true, 0);
    api_unlock();
    ml_thread_state_create();
    return BFST2_SUCCESS;
}

// Closes a call that bfst2_api_enter let in. The thread state goes first, and the trace line is
// written after the result has been settled, so that the trace shows what the caller receives.
bfst2_error_t bfst2_api_leave(const char *name, bfst2_error_t result) {
    ml_thread_state_free();
    api_lock();
    // An internal error raised while the call was running overrides its own result, even a
    // success.
    if (g.internal_error) result = BFST2_ERROR_INTERNAL;
    trace(name, false, result);
    api_unlock();
    return result;
}

// Checks flags in two steps: combinations that contradict each other, then bits outside the mask
// that the calling function supports. Conflicts come first, so passing 0x30 to a function with
// mask 0 is answered with the conflict text and not as an invalid flag.
bfst2_error_t bfst2_check_flags(const char *name, uint64_t flags, uint64_t mask,
                                char **error_string) {
    const char *conflict = nullptr;
    // Comparing with the whole pattern asks for both bits at once: 0x1 & 0x3 gives 0x1 and passes,
    // while 0x3 & 0x3 gives 0x3 and is refused. The mask test cannot replace this, because
    // bfst2_open, for one, allows both the foreground and the background bit.
    if ((flags & 0x3) == 0x3)
        conflict = "BFST2_FLAG_COLOCATED and BFST2_FLAG_BNP can not be specified together.";
    else if ((flags & 0x30) == 0x30)
        conflict = "BFST2_FLAG_FOREGROUND and BFST2_FLAG_BACKGROUND can not be specified together.";
    else if ((flags & 0x101) == 0x101)
        conflict = "BFST2_FLAG_BNP and BFST2_FLAG_SKIP_DEDUPLICATION can not be specified together.";
    else if ((flags & BFST2_FLAG_FILTER_RANDOM) && !(flags & BFST2_FLAG_FILTER_METADATA))
        conflict = "BFST2_FLAG_FILTER_RANDOM must be specified with BFST2_FLAG_FILTER_METADATA.";
    if (conflict != nullptr)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "%s() failed: %s", name, conflict);
    // Reports just the offending bits. Flags 0x10 against mask 0 leave 0x10, printed as
    // '0x00000010'.
    if (flags & ~mask)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "%s() failed: Invalid flag encountered '0x%08llX'.", name,
                                         static_cast<unsigned long long>(flags & ~mask));
    return BFST2_SUCCESS;
}

// Refuses a null argument with a text naming the function and the parameter. Callers chain it with
// if (!r), so the first bad parameter decides the message.
bfst2_error_t bfst2_check_parameter_not_null(const char *name, const void *pointer,
                                             const char *parameter, char **error_string) {
    if (pointer != nullptr) return BFST2_SUCCESS;
    return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                     "%s() failed: Parameter \"%s\" is NULL.", name, parameter);
}

// The engine judges the size; its error gets a line of API context pushed on top before it is
// converted. The 0 passed on is not used, since the stack is not null at that point.
bfst2_error_t bfst2_check_block_size(const char *name, uint32_t block_size, char **error_string) {
    ml_error_stack *e = bp_check_block_size(block_size);
    if (e == nullptr) return BFST2_SUCCESS;
    ml_error_stack_push(e, "The block_size argument is not valid.");
    return bfst2_result_from_error_stack(e, name, 0, error_string);
}

// Accepts a pointer only if it is in the set of live handles and its record still carries both
// magic words. A pointer that was destroyed, or did not come from this API, is thus refused
// without being read. The check does not keep the handle alive afterwards, so the application must
// not destroy a handle while another call is using it.
bfst2_error_t bfst2_handle_check(const char *name, const _bfst2_handle_t *handle,
                                 char **error_string) {
    if (handle == nullptr)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_HANDLE,
                                         "%s() failed: Invalid NULL handle.", name);
    api_lock();
    uint64_t key = reinterpret_cast<uint64_t>(handle);
    bool known = g.handles != nullptr && hash_table_find(g.handles, &key) != nullptr;
    // The && order matters: the record is read only when the set knows the address. The lock is
    // still held, and bfst2_handle_destroy removes a handle from the set under the same lock
    // before freeing it, so the memory is valid during this read.
    bool intact = known && handle->magic1 == BFST2_HANDLE_MAGIC1 &&
                  handle->magic2 == BFST2_HANDLE_MAGIC2;
    api_unlock();
    if (!known)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_HANDLE,
                                         "%s() failed: Invalid handle.", name);
    if (!intact)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_HANDLE,
                                         "%s() failed: Corrupted BFST handle.", name);
    return BFST2_SUCCESS;
}

// The flag and handle checks that open most handle calls, in that order.
static bfst2_error_t check_flags_and_handle(const char *name, uint64_t flags, uint64_t mask,
                                            const _bfst2_handle_t *handle, char **error_string) {
    // A later check runs only if the earlier one passed, so one error text is allocated and the
    // first failure is the one reported.
    bfst2_error_t r = bfst2_check_flags(name, flags, mask, error_string);
    if (!r) r = bfst2_handle_check(name, handle, error_string);
    return r;
}

// The flag and session checks that open the session calls, in that order.
static bfst2_error_t check_flags_and_session(const char *name, uint64_t flags,
                                             const _bfst2_session_t *session,
                                             char **error_string) {
    // The mask is 0: the session calls that use this helper accept no flags at all.
    bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
    if (!r) r = bfst2_session_check(name, session, error_string);
    return r;
}

// A handle that is connected, whether or not it is open as well.
static bool is_connected(const _bfst2_handle_t *handle) {
    // The error states count as not connected, so after a network error the calls that ask for the
    // tag length or an address are refused until the handle has been disconnected and connected
    // again.
    return handle->state == BFST2_HANDLE_STATE_CONNECTED || handle->state == BFST2_HANDLE_STATE_OPENED;
}

// Tells a null credential from a damaged one. The null case goes through the general null check
// for its wording; otherwise both magic words must match, which a credential already destroyed
// fails because bfst2_credential_destroy inverts them.
static bfst2_error_t credential_check(const char *name, const _bfst2_credential_t *credential,
                                      const char *parameter, char **error_string) {
    if (credential == nullptr)
        return bfst2_check_parameter_not_null(name, nullptr, parameter, error_string);
    if (credential->magic1 != BFST2_CREDENTIAL_MAGIC1 || credential->magic2 != BFST2_CREDENTIAL_MAGIC2)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "%s() failed: Parameter \"%s\" is not valid.", name,
                                         parameter);
    return BFST2_SUCCESS;
}

// Unlike handles, sessions are kept in no set, so this check reads the magic words straight from
// the record. The pointer must therefore refer to a session that has not been destroyed.
bfst2_error_t bfst2_session_check(const char *name, const _bfst2_session_t *session,
                                  char **error_string) {
    if (session == nullptr)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_SESSION,
                                         "%s() failed: Invalid NULL session.", name);
    if (session->magic1 != BFST2_SESSION_MAGIC1 || session->magic2 != BFST2_SESSION_MAGIC2)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_SESSION,
                                         "%s() failed: Corrupted BFST session.", name);
    return BFST2_SUCCESS;
}

// Claims a started session for one operation. Despite the name, an IDLE session is refused: the
// state must be STARTED, and it becomes IN_OPERATION. Testing and changing it under one lock lets
// a single caller win when two threads try at once. On success the caller must call
// bfst2_session_release when the operation ends, or the session can be neither finished nor
// destroyed.
bfst2_error_t bfst2_session_check_idle_and_take(const char *name, _bfst2_session_t *session,
                                                char **error_string) {
    bfst2_error_t r = bfst2_session_check(name, session, error_string);
    if (r != BFST2_SUCCESS) return r;
    ml_mutex_lock(session->lock);
    if (session->state == BFST2_SESSION_STATE_IDLE)
        r = bfst2_error_string_format(error_string, BFST2_ERROR_SESSION,
                                      "%s() failed: Session not started.", name);
    else if (session->state == BFST2_SESSION_STATE_IN_OPERATION)
        r = bfst2_error_string_format(error_string, BFST2_ERROR_SESSION,
                                      "%s() failed: Session still in operation.", name);
    else
        session->state = BFST2_SESSION_STATE_IN_OPERATION;
    ml_mutex_unlock(session->lock);
    return r;
}

// Gives back a session claimed by bfst2_session_check_idle_and_take. The state is set to STARTED
// without looking at the old one, so it must be called only by the holder of the claim; on an idle
// session it would fake a start.
void bfst2_session_release(_bfst2_session_t *session) {
    ml_mutex_lock(session->lock);
    session->state = BFST2_SESSION_STATE_STARTED;
    ml_mutex_unlock(session->lock);
}

// Requires a tag to be exactly as long as the tags of the handle's Blockpool. If the engine
// reports 20, a tag of 16 or 32 is refused. Both failures are built as engine errors, so they pass
// through the same code mapping as errors from the engine itself.
bfst2_error_t bfst2_check_tag_length(const char *name, const _bfst2_handle_t *handle,
                                     const _bfst2_tag_t *tag, char **error_string) {
    if (tag == nullptr)
        return bfst2_result_from_error_stack(
            ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "NULL tag passed."), name, 0,
            error_string);
    uint64_t width = bp_handle_get_tag_length(handle->handle);
    if (tag->length != width)
        return bfst2_result_from_error_stack(
            ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                  "The specified tag was an incorrect length. Expected %lu characters.",
                                  static_cast<unsigned long>(width)),
            name, 0, error_string);
    return BFST2_SUCCESS;
}

// Answers the modification time in nanoseconds since the epoch: 1 second and 5 nanoseconds become
// 1000000005. stat follows symbolic links, so the time is that of the link's target. On failure
// p_mtime is left as it was. It runs without the API frame itself; bfst2_get_file_mtime adds that.
bfst2_error_t bfst2_stat_file_mtime(const char *filename, uint64_t *p_mtime, char **error_string) {
    if (filename == nullptr)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "filename must not be NULL.");
    if (p_mtime == nullptr)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "p_mtime must not be NULL.");
    struct stat st;
    if (stat(filename, &st) != 0)
        return bfst2_error_string_format(error_string, BFST2_ERROR_FILE_IO,
                                         "Cannot stat file \"%s\".", filename);
    *p_mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
               static_cast<uint64_t>(st.st_mtim.tv_nsec);
    return BFST2_SUCCESS;
}

// The pointer leads into the shared state and must not be freed; bfst2_initialize rewrites the
// text behind it.
const char *bfst2_application_name() { return g.application_name; }

// ---- initialise and finalise ----------------------------------------------

bfst2_error_t bfst2_initialize(const char *app_name, char **error_string) {
    static const char name[] = "bfst2_initialize";
    // A null name falls back to the default, and a longer one is cut to fit. This comes before the
    // parameters are set up, because they point at this buffer.
    snprintf(g.application_name, sizeof g.application_name, "%s",
             app_name != nullptr ? app_name : "BFST_API");
    // Static storage keeps the parameter block, like the name buffer it points to, valid after
    // this function has returned.
    static ml_param param;
    param_initialise(&param);
    bp_param_init(&param);
    param.program_name = g.application_name;
    param.low_log_id = g.application_name;
    param_apply(&param);

    // Here the guard's refusal is the good case: BFST2_ERROR_API_NOT_INITIALIZED means that there
    // is work to do. Success means the API is already up. The null error_string keeps the probe
    // from allocating a text that nobody would free.
    bfst2_error_t guard = entry_guard(name, nullptr);
    if (guard == BFST2_SUCCESS || guard == BFST2_ERROR_PREVIOUS_INTERNAL_ERROR) {
        // For an earlier internal error the guard is run a second time, now with the caller's
        // error_string, to produce its own text.
        bfst2_error_t result =
            guard == BFST2_SUCCESS
                ? bfst2_error_string_format(error_string, BFST2_ERROR_API_ALREADY_INITIALIZED,
                                            "%s() called when API already initialized.", name)
                : entry_guard(name, error_string);
        trace(name, false, result);
        return result;
    }
    // Installed before anything else is started, so that an assertion failing during the start-up
    // below is already reported through assertion_handler.
    ml_assertion_set_handler(assertion_handler);
    // Held until the outcome is settled, so another thread's entry_guard waits and sees either the
    // finished API or none.
    api_lock();
    trace(name, true, 0);
    // Without this, writing to a connection that the peer has closed would kill the process; now
    // the write fails with EPIPE and can be reported as an error. The setting applies to the whole
    // process, including the application that uses the API.
    signal(SIGPIPE, SIG_IGN);
    bp_quiet_level = 0;

    bfst2_error_t result = BFST2_SUCCESS;
    // The level handed to finalise_internal if a step fails. Each failing step sets it to cover
    // just what was started before: 1 when the C library itself did not start, 2 once it has, 4
    // once the library is up as well.
    int cleanup = 0;
    if (!merilib_initialise()) {
        result = bfst2_error_string_format(error_string, BFST2_ERROR_INITIALIZATION_FAILURE,
                                           "%s() failed: %s", name,
                                           "Failed to initialize Merilund C library.");
        cleanup = 1;
    }
    if (result == BFST2_SUCCESS) {
        usebanks_set_limit(UINT64_MAX);
        if (!usebanks_set_reserve(65536)) ML_FAIL("Unable to set reserve memory bank size.");
        ml_error_stack *e = ml_huge_pool_set_size(0);
        if (e != nullptr) {
            // Called for its text and for releasing the stack; the mapped code is dropped, and the
            // caller gets BFST2_ERROR_INITIALIZATION_FAILURE whatever the engine's code was.
            bfst2_result_from_error_stack(e, name, 0, error_string);
            result = BFST2_ERROR_INITIALIZATION_FAILURE;
            cleanup = 2;
        }
    }
    if (result == BFST2_SUCCESS) {
        bp_register_magic_numbers();
        bp_local_store_install();
        ml_error_stack *e = bp_library_initialise();
        // Code 13 is no failure, in line with bfst2_result_from_error_code, which maps it to
        // success. The stack must still be destroyed, and e is cleared so that the next test does
        // not see it.
        if (e != nullptr && ml_error_stack_code(e) == 13) {
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        if (e != nullptr) {
            result = bfst2_result_from_error_stack(e, name, 0, error_string);
            cleanup = 2;
        }
    }
    if (result == BFST2_SUCCESS) {
        // Set before the handle set exists, but no other thread can see that through entry_guard,
        // since the API mutex is held. If the set cannot be created, the failure branch below sets
        // the flag back to 0.
        g.initialised = 1;
        g.handles = hash_table_create(HASH_TABLE_LINEAR, 32, 8, 8);
        if (g.handles == nullptr) {
            result = bfst2_error_string_format(error_string, BFST2_ERROR_INITIALIZATION_FAILURE,
                                               "%s() failed: Unable to create the handle set.",
                                               name);
            cleanup = 4;
        }
    }
    if (result != BFST2_SUCCESS) {
        trace(name, false, result);
        // A null error_string is passed on purpose: the caller's error_string already holds the
        // reason for the failure, and finalise_internal would otherwise overwrite it with null and
        // lose the allocation.
        finalise_internal(nullptr, cleanup);
        g.initialised = 0;
        api_unlock();
        return result;
    }
    api_unlock();
    bfst2_error_string_set_null(error_string);
    trace(name, false, result);
    return result;
}

// Takes the API down from the highest level. While handles are alive it answers
// BFST2_ERROR_HANDLES_STILL_ALLOCATED and the API stays usable. It does its own guard, lock and
// trace lines, and holds the mutex across the teardown so that no call gets past entry_guard
// half-way through.
bfst2_error_t bfst2_finalize(char **error_string) {
    static const char name[] = "bfst2_finalize";
    bfst2_error_t refused = entry_guard(name, error_string);
    if (refused != BFST2_SUCCESS) return refused;
    api_lock();
    trace(name, true, 0);
    bfst2_error_t result = finalise_internal(error_string, 5);
    trace(name, false, result);
    api_unlock();
    return result;
}

// Answers a result code and not a truth value: BFST2_SUCCESS, which is 0, means initialised. After
// an internal error it answers BFST2_ERROR_PREVIOUS_INTERNAL_ERROR.
bfst2_error_t bfst2_is_initialized(void) { return entry_guard("bfst2_is_initialized", nullptr); }

// May be called at any time: before initialisation it answers a fixed text instead of an error.
// The pointer leads to one shared buffer, so it must not be freed, and its text can change with
// the next call.
const char *bfst2_get_version_string(void) {
    api_lock();
    if (!g.initialised) {
        snprintf(g.version, sizeof g.version, "%s", "API uninitialized");
    } else {
        // The banner can be written only to a stream, so it is collected in a rope. The rope is
        // detached from the stream before the stream is destroyed, and is then read and destroyed
        // separately.
        rope *text = rope_create(0);
        o_stream *out = os_create();
        os_att_rope(out, text);
        bp_write_version_banner(out, false);
        os_det(out, text);
        os_destroy(out);
        // At most 127 characters are copied, which with the terminator fills the 128-byte buffer
        // exactly.
        snprintf(g.version, sizeof g.version, "%.127s", rope_cstr(text));
        // Strips the line ends from the banner's tail: "text\r\n" loses two characters and becomes
        // "text". The n > 0 test comes first, so a banner of nothing but line ends stops at the
        // empty string.
        size_t n = strlen(g.version);
        while (n > 0 && (g.version[n - 1] == '\n' || g.version[n - 1] == '\r')) g.version[--n] = '\0';
        rope_destroy(text);
    }
    api_unlock();
    return g.version;
}

// Registers the function that assertion_handler calls before aborting. There is no entry guard, so
// it can be set before bfst2_initialize and thus cover the start-up. Once a callback is set, a
// second one is refused; finalisation does not clear it. Nor is there an error text, just the
// code.
bfst2_error_t bfst2_set_assertion_callback(bfst2_assertion_callback_t callback, void *data,
                                           uint64_t flags) {
    if (flags != 0) return BFST2_ERROR_INVALID_ARGUMENT;
    if (g.callback != nullptr) return BFST2_ERROR_ALREADY_CALLED;
    g.callback = callback;
    g.callback_data = data;
    return BFST2_SUCCESS;
}

// Releases a text handed out through an error_string parameter. It needs no initialised API,
// because texts also come from refused calls and from a failed bfst2_initialize. Null is an error
// here, unlike with free.
bfst2_error_t bfst2_free_error_string(char *error_string) {
    if (error_string == nullptr) return BFST2_ERROR_INVALID_ARGUMENT;
    free(error_string);
    return BFST2_SUCCESS;
}

// ---- BLOB tags -------------------------------------------------------------

bool bfst2_tag_from_hex(const char *text, uint64_t length, _bfst2_tag_t *tag) {
    // A 20-byte tag takes at most 40 digits. On a text that is too long or that the converter
    // refuses, the whole tag is zeroed, so no partly converted or older value is left behind.
    if (length > 2ull * tag->length ||
        misc_hextobin_buf(text, length, tag->bytes, tag->length) != nullptr) {
        memset(tag->bytes, 0, tag->length);
        return false;
    }
    return true;
}

// Writes two upper-case digits per byte, high half first: 0x3F becomes "3F". No terminator is
// added, and a longer buffer keeps its remaining bytes as they were. If the buffer is too short it
// is filled with zeros instead of receiving part of a tag.
void bfst2_tag_to_hex(const _bfst2_tag_t *tag, char *text, uint64_t length) {
    static const char digits[] = "0123456789ABCDEF";
    if (length < 2ull * tag->length) {
        memset(text, 0, length);
        return;
    }
    for (uint32_t i = 0; i < tag->length; i++) {
        text[2 * i] = digits[tag->bytes[i] >> 4];
        text[2 * i + 1] = digits[tag->bytes[i] & 0xF];
    }
}

// Allocates a tag for a given number of bytes. The caller owns it and releases it with
// bfst2_tag_destroy.
bfst2_error_t bfst2_tag_create(_bfst2_tag_t **p_tag, uint32_t length, char **error_string) {
    static const char name[] = "bfst2_tag_create";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_parameter_not_null(name, p_tag, "p_tag", error_string);
        if (r) return r;
        // The length is stored in a single byte, so 255 is the largest that fits; 256 would be
        // stored as 0.
        if (length > 255)
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: Tag length too large, maximum %u bytes, %u requested.", name, 255u,
                length);
        // One byte for the length and then the tag bytes themselves: a 20-byte tag takes 21 bytes.
        // The content is not set here; bfst2_ascii_to_tag can fill it.
        auto *tag = static_cast<_bfst2_tag_t *>(mb_allocate(length + 1));
        tag->length = static_cast<uint8_t>(length);
        *p_tag = tag;
        return BFST2_SUCCESS;
    });
}

// Tags carry no magic word, so null is the one bad pointer this can detect. The pointer must come
// from bfst2_tag_create, whose allocator matches the release here.
bfst2_error_t bfst2_tag_destroy(_bfst2_tag_t *p_tag, char **error_string) {
    static const char name[] = "bfst2_tag_destroy";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_parameter_not_null(name, p_tag, "p_tag", error_string);
        if (r) return r;
        mb_free(p_tag);
        return BFST2_SUCCESS;
    });
}

// Converts hexadecimal text into a tag whose length was fixed when it was created. The text must
// be exactly twice that length, and it needs no terminator because the length is passed in: for a
// 20-byte tag, 39 and 41 characters are both refused.
bfst2_error_t bfst2_ascii_to_tag(const char *p_ascii, uint32_t length, _bfst2_tag_t *p_tag,
                                 char **error_string) {
    static const char name[] = "bfst2_ascii_to_tag";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_parameter_not_null(name, p_ascii, "p_ascii", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_tag, "p_tag", error_string);
        if (r) return r;
        unsigned long required = 2ul * p_tag->length;
        if (length < required)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "%s() failed: Input length too short, require %lu bytes.",
                                             name, required);
        if (length > required)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "%s() failed: Input length too long, require %lu bytes.",
                                             name, required);
        // The conversion checks the whole text before it writes a byte.
        const char *message = misc_hextobin_buf(p_ascii, length, p_tag->bytes, p_tag->length);
        // The converter answers null for success and otherwise a message, which goes into the
        // error text as it is.
        if (message != nullptr)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "%s() failed: %s", name, message);
        bfst2_error_string_set_null(error_string);
        return BFST2_SUCCESS;
    });
}

// The reverse of bfst2_ascii_to_tag, but a longer buffer is accepted: for a 20-byte tag 40 bytes
// suffice. The text is not terminated, so a caller who wants a C string must add the zero in a
// buffer of at least 41 bytes.
bfst2_error_t bfst2_tag_to_ascii(const _bfst2_tag_t *p_tag, char *p_ascii, uint32_t length,
                                 char **error_string) {
    static const char name[] = "bfst2_tag_to_ascii";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_parameter_not_null(name, p_tag, "p_tag", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_ascii, "p_ascii", error_string);
        if (r) return r;
        uint32_t required = 2u * p_tag->length;
        if (length < required)
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: ASCII output buffer too short, require at least %u bytes.", name,
                required);
        bfst2_tag_to_hex(p_tag, p_ascii, length);
        bfst2_error_string_set_null(error_string);
        return BFST2_SUCCESS;
    });
}

// ---- credentials ------------------------------------------------------------

namespace {

// 0 for an unknown word.
uint32_t engine_security_method(uint32_t word) {
    // Keeps the API's numbering separate from the engine's, so either can change without the
    // other. Callers test the answer against 0, so a method added here must not have 0 as its
    // engine value.
    switch (word) {
        case BFST2_SECURITY_METHOD_NONE: return BP_SECURITY_METHOD_NONE;
        case BFST2_SECURITY_METHOD_SHA_AES: return BP_SECURITY_METHOD_SHA_AES;
        case BFST2_SECURITY_METHOD_SHA_NONE: return BP_SECURITY_METHOD_SHA_NONE;
        case BFST2_SECURITY_METHOD_SHA256_AES256: return BP_SECURITY_METHOD_SHA256_AES256;
        case BFST2_SECURITY_METHOD_SHA256_NONE: return BP_SECURITY_METHOD_SHA256_NONE;
        case BFST2_SECURITY_METHOD_TLS_SHA256_AES256: return BP_SECURITY_METHOD_TLS_SHA256_AES256;
        default: return 0;
    }
}

// Used as a format string with one argument, the function's name, so each use must pass exactly
// that.
const char k_invalid_method[] =
    "%s() failed: The 'security_method' argument does not contain a valid security method.";

// Hands out the engine credential that a creation with the result e made.
bfst2_error_t credential_hand_out(const char *name, ml_error_stack *e, bp_credential_t *engine,
                                  _bfst2_credential_t **p_credential, char **error_string) {
    // On failure p_credential is left untouched. On success the wrapper takes over the engine
    // credential, and bfst2_credential_destroy releases both.
    if (e != nullptr) return bfst2_result_from_error_stack(e, name, 0, error_string);
    auto *c = static_cast<_bfst2_credential_t *>(mb_allocate(sizeof(_bfst2_credential_t)));
    c->magic1 = BFST2_CREDENTIAL_MAGIC1;
    c->credential = engine;
    c->magic2 = BFST2_CREDENTIAL_MAGIC2;
    *p_credential = c;
    bfst2_error_string_set_null(error_string);
    return BFST2_SUCCESS;
}

}  // namespace

// Makes a credential for the methods that rest on a password. A null password is refused here,
// whereas bfst2_handle_create_remote accepts one and passes on an empty text.
bfst2_error_t bfst2_credential_create_password(uint32_t security_method, const char *password,
                                               uint64_t flags, _bfst2_credential_t **p_credential,
                                               char **error_string) {
    static const char name[] = "bfst2_credential_create_password";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_credential, "p_credential", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, password, "password", error_string);
        if (r) return r;
        uint32_t method = engine_security_method(security_method);
        // TLS is a valid method but works with certificates, so it is refused with its own message
        // before the test for unknown methods.
        if (method == BP_SECURITY_METHOD_TLS_SHA256_AES256)
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: The selected security method cannot contain a password.", name);
        if (method == 0)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             k_invalid_method, name);
        bp_credential_t *engine = nullptr;
        ml_error_stack *e = bp_credential_create_password(method, password, &engine);
        return credential_hand_out(name, e, engine, p_credential, error_string);
    });
}

// The counterpart of bfst2_credential_create_password for TLS, the one method accepted here. The
// CA, certificate and key files are required, while crl_file is not checked and goes to the engine
// even when null.
bfst2_error_t bfst2_credential_create_certificate_files(
    uint32_t security_method, uint32_t certificate_format, const char *cacert_file,
    const char *cert_file, const char *key_file, const char *crl_file, uint64_t flags,
    _bfst2_credential_t **p_credential, char **error_string) {
    static const char name[] = "bfst2_credential_create_certificate_files";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_credential, "p_credential", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, cacert_file, "cacert_file", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, cert_file, "cert_file", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, key_file, "key_file", error_string);
        if (r) return r;
        if (certificate_format != BFST2_CERTIFICATE_FORMAT_PEM)
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: The 'certificate_format' argument does not contain a valid format.",
                name);
        uint32_t method = engine_security_method(security_method);
        if (method == 0)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             k_invalid_method, name);
        if (method != BP_SECURITY_METHOD_TLS_SHA256_AES256)
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: The selected security method cannot contain certificate files.", name);
        bp_credential_t *engine = nullptr;
        ml_error_stack *e = bp_credential_create_certificate_files(
            method, BP_CREDENTIAL_FORMAT_FILES, cacert_file, cert_file, key_file, crl_file, &engine);
        return credential_hand_out(name, e, engine, p_credential, error_string);
    });
}

// Releases a credential made by either creator. A handle made with
// bfst2_handle_create_remote_with_credential borrows the engine credential without owning it, so
// the credential must be kept for as long as that handle may still connect.
bfst2_error_t bfst2_credential_destroy(_bfst2_credential_t *p_credential, uint64_t flags,
                                       char **error_string) {
    static const char name[] = "bfst2_credential_destroy";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = credential_check(name, p_credential, "p_credential", error_string);
        if (r) return r;
        bp_credential_destroy(p_credential->credential);
        // Inverting the magic words makes credential_check refuse the old pointer for as long as
        // the freed memory has not been reused.
        p_credential->magic1 = ~BFST2_CREDENTIAL_MAGIC1;
        p_credential->magic2 = ~BFST2_CREDENTIAL_MAGIC2;
        mb_free(p_credential);
        return BFST2_SUCCESS;
    });
}

// ---- handles ---------------------------------------------------------------

namespace {

const char k_not_connected[] = "%s() failed: The handle is not connected.";

// Locks one handle. Its session uses the same mutex through session->lock, so this also excludes
// session state changes. The API mutex must not be held at the same time.
void handle_lock(_bfst2_handle_t *h) { ml_mutex_lock(h->mutex); }
void handle_unlock(_bfst2_handle_t *h) { ml_mutex_unlock(h->mutex); }

// The port arrives as an int and is later narrowed to 16 bits, which would turn 70000 into 4464
// without a word. The check must therefore come before the cast in the creators.
bfst2_error_t check_port(const char *name, int port, char **error_string) {
    if (port < 1 || port > 65535)
        return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                         "%s() failed: Port %d is outside 1 to 65535.", name, port);
    return BFST2_SUCCESS;
}

// The checks that open both creators of a remote handle by server name.
bfst2_error_t check_remote_arguments(const char *name, uint64_t flags, const char *servername,
                                     const char *serverid, _bfst2_handle_t **p_bfst_handle,
                                     char **error_string) {
    // The parameters are tested in the order in which they are reported, so with several bad ones
    // the caller learns of the first. The port is left to check_port, since it is tested after
    // these and, in one creator, after the credential.
    bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
    if (!r) r = bfst2_check_parameter_not_null(name, servername, "servername", error_string);
    if (!r) r = bfst2_check_parameter_not_null(name, serverid, "serverid", error_string);
    if (!r) r = bfst2_check_parameter_not_null(name, p_bfst_handle, "p_bfst_handle", error_string);
    return r;
}

// The common creator; takes the engine credential (owned when owns is set,
// also on failure). With local_root the handle is a local one on that
// Blockpool directory.
bfst2_error_t handle_create_internal(const char *servername, uint16_t port, const char *serverid,
                                     bp_credential_t *credential, bool owns,
                                     _bfst2_handle_t **p_bfst_handle, const char *local_root = nullptr) {
    const uint32_t type = local_root != nullptr ? BP_HANDLE_TYPE_LOCAL : BP_HANDLE_TYPE_REMOTE;
    auto *h = static_cast<_bfst2_handle_t *>(mb_allocate(sizeof(_bfst2_handle_t)));
    // Clears the record first, so that fields not set below start as zero.
    memset(h, 0, sizeof *h);
    h->magic1 = BFST2_HANDLE_MAGIC1;
    // This mutex is shared with the handle's session, and bfst2_handle_destroy destroys it apart
    // from the record.
    h->mutex = ml_mutex_create(local_root != nullptr ? "BFST Handle Local" : "BFST Handle Remote", false,
                               ML_MUTEX_NO_ORDER);
    // The connection data is only stored here; nothing is contacted until bfst2_connect. A wrong
    // server name or directory therefore shows up there and not at creation.
    h->connect_info = bp_connect_info_create();
    h->connect_info->handle_type = type;
    if (local_root != nullptr) rope_set_cstr(h->connect_info->root_directory, local_root);
    rope_set_cstr(h->connect_info->host_name, servername);
    h->connect_info->port = port;
    h->connect_info->difference_protocol = 4;
    rope_set_cstr(h->connect_info->server_id, serverid);
    h->connect_info->credential = credential;
    // Remembers who releases the credential. Handles built from a password or a node string own
    // theirs; one built from a caller's credential does not.
    h->owns_credential = owns ? 1 : 0;
    h->log = ml_log_create(nullptr, g.application_name, nullptr);
    h->handle = bp_handle_create(type, nullptr, g.application_name, nullptr);
    h->state = BFST2_HANDLE_STATE_DISCONNECTED;
    snprintf(h->identifier, sizeof h->identifier, "%s", "Unknown");
    h->has_session = 0;
    // Written after the other fields, with magic1 first, so the two words bracket the setting up
    // of the record and bfst2_handle_check can demand both.
    h->magic2 = BFST2_HANDLE_MAGIC2;
    *p_bfst_handle = h;
    // Raised before the handle enters the set: a finalisation that reads the count from here on
    // refuses, and so leaves g.handles in place for the insertion below.
    g.handle_count.fetch_add(1);
    api_lock();
    uint64_t key = reinterpret_cast<uint64_t>(h);
    uint64_t value = key;
    // An address already in the set would mean that a destroyed handle was not removed, so this
    // counts as an internal error. The mutex is released before the failure is raised.
    if (hash_table_find(g.handles, &key) != nullptr) {
        api_unlock();
        ML_FAIL("Duplicate BFST handle detected.");
        return BFST2_ERROR_INTERNAL;
    }
    hash_table_put(g.handles, &key, &value);
    api_unlock();
    return BFST2_SUCCESS;
}

}  // namespace

// Creates a handle from a server name and password, making the engine credential itself. TLS is
// refused because it needs certificate files; such handles come from
// bfst2_handle_create_remote_with_credential or from a node string.
bfst2_error_t bfst2_handle_create_remote(const char *servername, int port, uint32_t unused,
                                         uint32_t security_method, const char *serverid,
                                         const char *password, uint64_t flags,
                                         _bfst2_handle_t **p_bfst_handle, char **error_string) {
    static const char name[] = "bfst2_handle_create_remote";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r =
            check_remote_arguments(name, flags, servername, serverid, p_bfst_handle, error_string);
        if (!r) r = check_port(name, port, error_string);
        if (r) return r;
        uint32_t method = engine_security_method(security_method);
        if (method == BP_SECURITY_METHOD_TLS_SHA256_AES256)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             "%s() failed: Unsupported security method.", name);
        if (method == 0)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                             k_invalid_method, name);
        bp_credential_t *engine = nullptr;
        ml_error_stack *e =
            bp_credential_create_password(method, password != nullptr ? password : "", &engine);
        if (e != nullptr) return bfst2_result_from_error_stack(e, name, 0, error_string);
        // Ownership of the new credential passes to the handle with the true argument, so there is
        // nothing to release here.
        return handle_create_internal(servername, static_cast<uint16_t>(port), serverid, engine,
                                      true, p_bfst_handle);
    });
}

// Creates a handle on a credential the caller keeps. The same credential can serve several
// handles, since none of them destroys it.
bfst2_error_t bfst2_handle_create_remote_with_credential(const char *servername, int port,
                                                         uint32_t unused, const char *serverid,
                                                         _bfst2_credential_t *credential,
                                                         uint64_t flags,
                                                         _bfst2_handle_t **p_bfst_handle,
                                                         char **error_string) {
    static const char name[] = "bfst2_handle_create_remote_with_credential";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r =
            check_remote_arguments(name, flags, servername, serverid, p_bfst_handle, error_string);
        if (!r) r = credential_check(name, credential, "credential", error_string);
        if (!r) r = check_port(name, port, error_string);
        if (r) return r;
        return handle_create_internal(servername, static_cast<uint16_t>(port), serverid,
                                      credential->credential, false, p_bfst_handle);
    });
}

// Creates a handle from one node string, using the command-line parser that understands the N
// argument. The server id, domain, port, method and credential all come from that text, and the
// port stays at BP_DEFAULT_PORT if the text does not change it.
bfst2_error_t bfst2_handle_create_remote_string(const char *node, uint32_t unused, uint64_t flags,
                                                _bfst2_handle_t **p_bfst_handle,
                                                char **error_string) {
    static const char name[] = "bfst2_handle_create_remote_string";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_bfst_handle, "p_bfst_handle", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, node, "node", error_string);
        if (r) return r;
        // The parser expects an option on a command line, so the node text is given the prefix +N
        // and parsed as if it had been typed there.
        rope *line = rope_create_printf("+N%s", node);
        comline *cl = cl_create();
        rope *report = cl_par(cl, rope_cstr(line), 0, nullptr, false);
        rope_destroy(line);
        // The parser answers null for success and otherwise a report. The report is copied into
        // the error text before it is destroyed, and at this point just the report and the parser
        // have to be released.
        if (report != nullptr) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                          "%s() failed: %s", name, rope_cstr(report));
            rope_destroy(report);
            cl_destroy(cl);
            return r;
        }
        rope *id = rope_create(0), *method = rope_create(0), *domain = rope_create(0),
             *credential = rope_create(0), *path = rope_create(0);
        uint16_t port = BP_DEFAULT_PORT;
        bool empty_credential = false;
        o_stream *out = os_create();  // attached to nothing: the lines are dropped
        dg_tuple *tally = dg_create();
        bool ok = ml_arg_process_network(out, cl, tally, id, method, domain, &port, credential,
                                         path, &empty_credential, ML_ARG_NO_PATH, 'N');
        dg_destroy(tally);
        os_destroy(out);
        cl_destroy(cl);
        bp_credential_t *engine = nullptr;
        ml_error_stack *e = nullptr;
        // When processing fails, r holds the refusal and no credential is made, so the code below
        // skips the creation and still reaches the common release of the ropes.
        if (!ok) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_ARGUMENT,
                                          "%s() failed: Unable to process node argument.", name);
        } else {
            // The method name decides how the credential text is read: for TLS it names the
            // certificate files, for the other methods it is the password. 0 marks an unknown
            // name, as in engine_security_method.
            uint32_t m = bp_security_method_from_name(rope_cstr(method));
            if (m == 0)
                e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                          "The 'security_method' argument does not contain a "
                                          "valid security method.");
            else if (m == BP_SECURITY_METHOD_TLS_SHA256_AES256)
                e = bp_credential_create_from_files_string(m, BP_CREDENTIAL_FORMAT_FILES,
                                                           rope_cstr(credential), &engine);
            else
                e = bp_credential_create_password(m, rope_cstr(credential), &engine);
            if (e != nullptr) r = bfst2_result_from_error_stack(e, name, 0, error_string);
        }
        // r is still success only if processing and credential both worked. The handle then owns
        // the credential, whichever kind it is.
        if (r == BFST2_SUCCESS)
            r = handle_create_internal(rope_cstr(domain), port, rope_cstr(id), engine, true,
                                       p_bfst_handle);
        // The credential text is wiped before its rope goes.
        if (rope_length(credential) > 0)
            memset(const_cast<char *>(rope_cstr(credential)), 0, rope_length(credential));
        // The ropes go last, because the handle creation above reads the domain and id from them.
        // Both the success and the failure path come through here.
        rope_destroy(id);
        rope_destroy(method);
        rope_destroy(domain);
        rope_destroy(credential);
        rope_destroy(path);
        return r;
    });
}

// Creates a handle on a Blockpool directory of this machine. Support is tested before the
// arguments, so a build without local Blockpools gives the same answer whatever is passed.
bfst2_error_t bfst2_handle_create_local(const char *location, uint32_t unused, uint64_t flags,
                                        _bfst2_handle_t **p_bfst_handle, char **error_string) {
    static const char name[] = "bfst2_handle_create_local";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        // The plug-in's build has no local Blockpools.
        if (!bp_handle_local_supported())
            return bfst2_error_string_format(error_string, BFST2_ERROR_FEATURE_UNSUPPORTED,
                                             "%s() failed: %s", name,
                                             "Blockpool feature is not supported.");
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, location, "location", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_bfst_handle, "p_bfst_handle", error_string);
        if (r) return r;
        // The host name, port, server id and credential have no use for a local handle and are
        // passed empty; the non-null location is what selects the local type.
        return handle_create_internal("", 0, "", nullptr, false, p_bfst_handle, location);
    });
}

// Makes a new Blockpool at a location. It yields no handle: to use the pool, the caller goes on
// with bfst2_handle_create_local.
bfst2_error_t bfst2_create(const char *location, const char *settings_file, uint64_t flags,
                           char **error_string) {
    static const char name[] = "bfst2_create";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, location, "location", error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, settings_file, "settings_file", error_string);
        if (r) return r;
        // "_name" applies a predefined settings set, another non-empty
        // argument reads a text settings file; the result is verified before
        // the pool is made (the plug-in's build refuses the creation itself).
        bp_settings_t *settings = bp_settings_create();
        ml_error_stack *e = nullptr;
        // The character after the underscore is tested too, so "_" alone is taken as the name of a
        // settings file. An empty argument skips both branches and goes on with the settings as
        // bp_settings_create made them.
        if (settings_file[0] == '_' && settings_file[1] != '\0') {
            e = bp_save_load_predefined_settings(settings_file + 1, settings);
            if (e != nullptr) {
                bp_settings_destroy(settings);
                // Called for the text and to release the stack. An unknown set name is a mistake
                // in the argument, so the code is fixed and does not depend on the engine's error.
                bfst2_result_from_error_stack(e, name, 0, error_string);
                return BFST2_ERROR_INVALID_ARGUMENT;
            }
        } else if (settings_file[0] != '\0') {
            e = bp_settings_read_text_file(settings, settings_file);
        }
        // From here each step runs only while e is null, so the first error is kept, and the log
        // and the settings are released on one common path. Verifying first means bad settings
        // leave nothing on disk from this call.
        if (e == nullptr) e = bp_settings_verify_all(settings, nullptr);
        ml_log *log = ml_log_create(nullptr, g.application_name, nullptr);
        if (e == nullptr) e = bp_handle_create_blockpool(location, settings, log);
        ml_log_destroy(log);
        bp_settings_destroy(settings);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Destroys a disconnected handle. No test for a session is needed, because bfst2_disconnect
// refuses while one exists. A handle in an error state must be disconnected first as well.
bfst2_error_t bfst2_handle_destroy(_bfst2_handle_t *handle, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_handle_destroy";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, 0, handle, error_string);
        if (r) return r;
        if (handle->state != BFST2_HANDLE_STATE_DISCONNECTED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_STILL_CONNECTED,
                                             "%s() failed: The handle is still connected.", name);
        api_lock();
        uint64_t key = reinterpret_cast<uint64_t>(handle);
        // The handle leaves the set before any part of it is released, so from here on
        // bfst2_handle_check refuses the pointer. If two threads destroy the same handle, one
        // removal fails and ends in the internal error below.
        bool removed = hash_table_remove(g.handles, &key);
        api_unlock();
        if (!removed) {
            ML_FAIL("Removed invalid BFST handle!");
            return BFST2_ERROR_INTERNAL;
        }
        ml_mutex *mutex = handle->mutex;
        // Waits for a call that still holds the handle's mutex, before the parts are taken away.
        ml_mutex_lock(mutex);
        bp_handle_destroy(handle->handle);
        ml_log_destroy(handle->log);
        // The credential is taken out of the connection data before that is destroyed, so
        // owns_credential alone decides whether it is released. A borrowed one stays with the
        // caller.
        const bp_credential_t *credential = handle->connect_info->credential;
        handle->connect_info->credential = nullptr;
        bp_connect_info_destroy(handle->connect_info);
        if (handle->owns_credential) bp_credential_destroy(const_cast<bp_credential_t *>(credential));
        // The mutex leaves the record before the record is freed.
        handle->mutex = nullptr;
        handle->magic1 = BFST2_HANDLE_DEAD1;
        handle->magic2 = BFST2_HANDLE_DEAD2;
        mb_free(handle);
        // Works through the local copy of the mutex, as the record is already freed. The mutex
        // must be unlocked before it is destroyed.
        ml_mutex_unlock(mutex);
        ml_mutex_destroy(mutex);
        // Lowered last, so bfst2_finalize cannot take the library down while parts of this handle
        // are still being released.
        g.handle_count.fetch_sub(1);
        return BFST2_SUCCESS;
    });
}

// Connects a handle and moves it from DISCONNECTED to CONNECTED. On failure the state stays as it
// was, so the call can be repeated on the same handle. bfst2_open must follow before a session can
// be created.
bfst2_error_t bfst2_connect(_bfst2_handle_t *handle, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_connect";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, BFST2_FLAG_CONNECT_ACCEPTED, handle, error_string);
        if (r) return r;
        if (handle->state != BFST2_HANDLE_STATE_DISCONNECTED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_STILL_CONNECTED,
                                             "%s() failed: The handle is already connected.", name);
        handle_lock(handle);
        // Set again for each connection, so every attempt starts from the same value whatever
        // connect_info held before.
        handle->connect_info->difference_protocol = 4;
        ml_error_stack *e = bp_handle_connect(handle->handle, handle->connect_info);
        if (e == nullptr) {
            handle->state = BFST2_HANDLE_STATE_CONNECTED;
            const bool local = bp_handle_get_type(handle->handle) == BP_HANDLE_TYPE_LOCAL;
            // The identifier is "Local" or up to 20 characters of the peer's address. With no
            // address it stays "Unknown", which bfst2_handle_get_remote_identifier takes as a sign
            // that there is none.
            const char *peer = local ? "Local" : bp_handle_get_peer_address(handle->handle);
            if (peer != nullptr && peer[0] != '\0')
                snprintf(handle->identifier, sizeof handle->identifier, "%.20s", peer);
        }
        handle_unlock(handle);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Returns a handle to DISCONNECTED from any connected or error state, provided no session is left.
bfst2_error_t bfst2_disconnect(_bfst2_handle_t *handle, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_disconnect";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, 0, handle, error_string);
        if (r) return r;
        // An opened local handle must be closed first, while a remote one may be disconnected
        // without bfst2_close.
        if (handle->state == BFST2_HANDLE_STATE_OPENED &&
            bp_handle_get_type(handle->handle) != BP_HANDLE_TYPE_REMOTE)
            return bfst2_error_string_format(error_string, BFST2_ERROR_OPEN,
                                             "%s() failed: The handle is still opened.", name);
        if (handle->state == BFST2_HANDLE_STATE_DISCONNECTED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_NOT_CONNECTED,
                                             "%s() failed: The handle is not connected.", name);
        if (handle->has_session)
            return bfst2_error_string_format(error_string, BFST2_ERROR_SESSION,
                                             "%s() failed: There is an unfinished session.", name);
        handle_lock(handle);
        // A connection already known lost gets no End: it is closed as it is.
        ml_error_stack *e = handle->state == BFST2_HANDLE_STATE_NETWORK_ERROR
                                ? bp_handle_abort(handle->handle)
                                : bp_handle_disconnect(handle->handle);
        snprintf(handle->identifier, sizeof handle->identifier, "%s", "Unknown");
        // Set even when the engine reports an error, so the handle can be connected again or
        // destroyed. The error still reaches the caller.
        handle->state = BFST2_HANDLE_STATE_DISCONNECTED;
        handle_unlock(handle);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Opens the Blockpool behind a connected handle, the step that session creation requires. The
// state is tested under the lock, so of two threads opening at once the second finds the handle
// opened and is refused.
bfst2_error_t bfst2_open(_bfst2_handle_t *handle, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_open";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, BFST2_FLAG_FOREGROUND | BFST2_FLAG_BACKGROUND,
                                            error_string);
        if (!r) r = bfst2_handle_check(name, handle, error_string);
        if (r) return r;
        handle_lock(handle);
        ml_error_stack *e = nullptr;
        if (handle->state == BFST2_HANDLE_STATE_OPENED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPEN,
                                          "%s() failed: The handle is already opened.", name);
        } else if (handle->state != BFST2_HANDLE_STATE_CONNECTED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_NOT_CONNECTED,
                                          k_not_connected, name);
        } else {
            // Background recovery is the default: flags of 0 and BFST2_FLAG_BACKGROUND have the
            // same effect. Both flags together were already refused by bfst2_check_flags.
            uint32_t mode = (flags & BFST2_FLAG_FOREGROUND) ? BP_RECOVER_FOREGROUND : BP_RECOVER_BACKGROUND;
            // A network error moves the handle to NETWORK_ERROR, which makes bfst2_disconnect
            // abort the connection. After any other error the handle stays CONNECTED and the open
            // can be tried again.
            e = bp_handle_open(handle->handle, mode, nullptr, handle->log);
            if (e == nullptr)
                handle->state = BFST2_HANDLE_STATE_OPENED;
            else if (bp_error_is_network_error(ml_error_stack_code(e)))
                handle->state = BFST2_HANDLE_STATE_NETWORK_ERROR;
        }
        handle_unlock(handle);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// The reverse of bfst2_open: on success the handle is CONNECTED again and can be reopened or
// disconnected.
bfst2_error_t bfst2_close(_bfst2_handle_t *handle, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_close";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, 0, handle, error_string);
        if (r) return r;
        handle_lock(handle);
        ml_error_stack *e = nullptr;
        if (handle->state != BFST2_HANDLE_STATE_OPENED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_CLOSED, "Handle is closed.");
        } else if (handle->has_session) {
            // Made as an engine error so that it takes the common path through
            // bfst2_refusal_or_result. The state does not change, so closing works once the
            // session has been destroyed.
            e = ml_error_stack_create(BP_ERROR_SESSION, "There is an open session.");
        } else {
            e = bp_handle_close(handle->handle, true, nullptr, handle->log);
            // Unlike a failed open, a failed close does not leave the old state. The handle goes
            // to one of the two error states, from which bfst2_disconnect is the way back.
            if (e == nullptr)
                handle->state = BFST2_HANDLE_STATE_CONNECTED;
            else if (bp_error_is_network_error(ml_error_stack_code(e)))
                handle->state = BFST2_HANDLE_STATE_NETWORK_ERROR;
            else
                handle->state = BFST2_HANDLE_STATE_ERROR;
        }
        handle_unlock(handle);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Checks the handle and, in the CONNECTED state, also pings the other end. In other states the
// engine is not asked, and a handle that passes bfst2_handle_check is answered as valid.
bfst2_error_t bfst2_handle_is_valid(_bfst2_handle_t *handle, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_handle_is_valid";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, 0, handle, error_string);
        if (r) return r;
        handle_lock(handle);
        ml_error_stack *e = nullptr;
        if (handle->state == BFST2_HANDLE_STATE_CONNECTED) e = bp_handle_ping(handle->handle);
        handle_unlock(handle);
        if (e == nullptr) {
            bfst2_error_string_set_null(error_string);
            return BFST2_SUCCESS;
        }
        // Keeps the engine's text but drops its code: a failed ping is reported as
        // BFST2_ERROR_INVALID_HANDLE, whatever the cause.
        bfst2_result_from_error_stack(e, name, 0, error_string);
        return BFST2_ERROR_INVALID_HANDLE;
    });
}

// Reports the state as it is at the moment of reading. Another thread can change it right
// afterwards, so a following call must still deal with its own refusal.
bfst2_error_t bfst2_handle_get_state(_bfst2_handle_t *handle, int32_t *p_handle_state,
                                     uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_handle_get_state";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_handle_state, "p_handle_state", error_string);
        if (!r) r = bfst2_handle_check(name, handle, error_string);
        if (r) return r;
        *p_handle_state = handle->state;
        return BFST2_SUCCESS;
    });
}

// Sets a socket option for a remote handle that is not yet connected; the engine handle keeps it
// for the connection to come.
bfst2_error_t bfst2_handle_set_socket_option(_bfst2_handle_t *handle, uint32_t option,
                                             int64_t value, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_handle_set_socket_option";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, 0, handle, error_string);
        if (r) return r;
        // The value comes in as 64 bits but is passed on as 32, so anything that would lose bits
        // is refused first.
        if (value < INT32_MIN || value > INT32_MAX)
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: Option value exceeds bounds. Value must be between %i and %i", name,
                INT32_MIN, INT32_MAX);
        if (bp_handle_get_type(handle->handle) != BP_HANDLE_TYPE_REMOTE)
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: Setting socket options is only supported on remote blockpool sessions.",
                name);
        if (handle->state != BFST2_HANDLE_STATE_DISCONNECTED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_STILL_CONNECTED,
                                             "%s() failed: This handle must not be connected.", name);
        // The API's option numbers are translated to the engine's, and an option without a case is
        // refused, so a new option must be added here.
        uint32_t engine = 0;
        switch (option) {
            case BFST2_SOCKET_OPTION_TCP_KEEPIDLE: engine = 8; break;
            case BFST2_SOCKET_OPTION_TCP_KEEPINTVL: engine = 9; break;
            case BFST2_SOCKET_OPTION_TCP_KEEPCNT: engine = 7; break;
            case BFST2_SOCKET_OPTION_READ_TIMEOUT: engine = BP_CLIENT_OPTION_READ_TIMEOUT; break;
            default:
                return bfst2_error_string_format(error_string, BFST2_ERROR_BAD_SETTINGS,
                                                 "%s() failed: Invalid socket option.", name);
        }
        // The bounds check above lets zero and negative values through. For the time-out they are
        // refused, since the cast below would turn -1 into 4294967295.
        if (engine == BP_CLIENT_OPTION_READ_TIMEOUT && value <= 0)
            return bfst2_error_string_format(
                error_string, BFST2_ERROR_INVALID_ARGUMENT,
                "%s() failed: The read time-out must be at least 1 second.", name);
        handle_lock(handle);
        ml_error_stack *e =
            bp_handle_set_socket_option(handle->handle, engine, static_cast<uint32_t>(value));
        handle_unlock(handle);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Answers the text that bfst2_connect stored. The pointer leads into the handle's record: it must
// not be freed, its text returns to "Unknown" on disconnect, and it is invalid once the handle is
// destroyed.
bfst2_error_t bfst2_handle_get_remote_identifier(_bfst2_handle_t *handle, uint64_t flags,
                                                 const char **p_identifier, char **error_string) {
    static const char name[] = "bfst2_handle_get_remote_identifier";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, 0, handle, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_identifier, "p_identifier", error_string);
        if (r) return r;
        handle_lock(handle);
        *p_identifier = handle->identifier;
        // "Unknown" on a connected handle means that the engine gave no address, which is answered
        // as BFST2_ERROR_FEATURE_UNSUPPORTED. The pointer has been handed out by then in either
        // case.
        if (is_connected(handle))
            r = strcmp(handle->identifier, "Unknown") == 0 ? BFST2_ERROR_FEATURE_UNSUPPORTED : 0;
        else
            r = bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_NOT_CONNECTED,
                                          "%s() failed: This handle must be connected.", name);
        handle_unlock(handle);
        return r;
    });
}

// Answers the address under which the server says it sees this client, so it makes sense for
// remote handles alone.
bfst2_error_t bfst2_handle_get_reported_address(_bfst2_handle_t *handle, uint64_t flags,
                                                const char **p_reported_address,
                                                char **error_string) {
    static const char name[] = "bfst2_handle_get_reported_address";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, 0, handle, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_reported_address, "p_reported_address",
                                                   error_string);
        if (r) return r;
        if (bp_handle_get_type(handle->handle) != BP_HANDLE_TYPE_REMOTE)
            return bfst2_error_string_format(error_string, BFST2_ERROR_INVALID_HANDLE,
                                             "%s() failed: The handle is not remote.", name);
        handle_lock(handle);
        if (is_connected(handle)) {
            const char *address = bp_handle_get_reported_address(handle->handle);
            *p_reported_address = address;
            // A server may leave the address out. The pointer is passed on even then, but the
            // result tells the caller not to rely on it.
            if (address == nullptr || address[0] == '\0')
                r = bfst2_error_string_format(error_string, BFST2_ERROR_FEATURE_UNSUPPORTED,
                                              "%s() failed: The server did not report our IP.", name);
        } else {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_NOT_CONNECTED,
                                          k_not_connected, name);
        }
        handle_unlock(handle);
        return r;
    });
}

// Shared by the handle and the session form of the call. The caller has checked the handle and the
// pointer; the connection is tested here under the lock, and tag_length is written only on
// success.
static bfst2_error_t tag_length_of(const char *name, _bfst2_handle_t *handle, int32_t *tag_length,
                                   char **error_string) {
    handle_lock(handle);
    bfst2_error_t r = BFST2_SUCCESS;
    if (is_connected(handle))
        *tag_length = static_cast<int32_t>(bp_handle_get_tag_length(handle->handle));
    else
        r = bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_NOT_CONNECTED,
                                      k_not_connected, name);
    handle_unlock(handle);
    return r;
}

// Answers the tag length in bytes of the connected Blockpool, the value bfst2_check_tag_length
// compares against. A caller would pass it to bfst2_tag_create.
bfst2_error_t bfst2_get_tag_length(_bfst2_handle_t *handle, int32_t *tag_length,
                                   char **error_string) {
    static const char name[] = "bfst2_get_tag_length";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_handle_check(name, handle, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, tag_length, "tag_length", error_string);
        if (r) return r;
        return tag_length_of(name, handle, tag_length, error_string);
    });
}

// ---- sessions --------------------------------------------------------------

bfst2_error_t bfst2_session_create(_bfst2_handle_t *handle, uint64_t flags,
                                   _bfst2_session_t **p_bfst_session, char **error_string) {
    static const char name[] = "bfst2_session_create";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_handle(name, flags, 0, handle, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_bfst_session, "p_bfst_session", error_string);
        if (r) return r;
        // CONNECTED is not enough: bfst2_open must have succeeded.
        if (handle->state != BFST2_HANDLE_STATE_OPENED)
            return bfst2_error_string_format(error_string, BFST2_ERROR_HANDLE_IS_NOT_CONNECTED,
                                             "%s() failed: The handle is not open.", name);
        handle_lock(handle);
        // The session shares the handle's mutex and state, so a second one is refused and the
        // caller's pointer set to null. The has_session flag set below is what makes bfst2_close
        // and bfst2_disconnect refuse until bfst2_session_destroy clears it.
        if (handle->has_session) {
            *p_bfst_session = nullptr;
            r = bfst2_error_string_format(
                error_string, BFST2_ERROR_SESSION,
                "%s() failed: There is already a session created for this handle.", name);
            handle_unlock(handle);
            return r;
        }
        bp_session_handle_t *engine = nullptr;
        ml_error_stack *e = bp_session_handle_create(handle->handle, handle->log, &engine);
        if (e == nullptr) {
            // The record is made only after the engine session exists, so a failure leaves nothing
            // to undo. A new session is IDLE and needs bfst2_session_start before it can take
            // operations.
            auto *s = static_cast<_bfst2_session_t *>(mb_allocate(sizeof(_bfst2_session_t)));
            s->magic1 = BFST2_SESSION_MAGIC1;
            s->handle = handle;
            s->lock = handle->mutex;
            s->state = BFST2_SESSION_STATE_IDLE;
            s->session = engine;
            s->magic2 = BFST2_SESSION_MAGIC2;
            handle->has_session = 1;
            *p_bfst_session = s;
        }
        handle_unlock(handle);
        return bfst2_result_from_error_stack(e, name, BFST2_SUCCESS, error_string);
    });
}

// Moves a session from IDLE to STARTED by starting a transaction in the engine. If that fails, the
// session stays IDLE and the start can be repeated.
bfst2_error_t bfst2_session_start(_bfst2_session_t *session, uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_session_start";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_session(name, flags, session, error_string);
        if (r) return r;
        ml_mutex_lock(session->lock);
        ml_error_stack *e = nullptr;
        if (session->state == BFST2_SESSION_STATE_STARTED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_SESSION,
                                          "%s() failed: Session already started.", name);
        } else if (session->state == BFST2_SESSION_STATE_IN_OPERATION) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                          "%s() failed: Session still in operation.", name);
        } else {
            e = bp_session_handle_transaction_start(session->session);
            if (e == nullptr) session->state = BFST2_SESSION_STATE_STARTED;
        }
        ml_mutex_unlock(session->lock);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Ends the transaction and brings a STARTED session back to IDLE, from where it can be started
// again or destroyed. A session with an operation running is refused until bfst2_session_release
// has been called.
bfst2_error_t bfst2_session_finish(_bfst2_session_t *session, uint64_t flags,
                                   char **error_string) {
    static const char name[] = "bfst2_session_finish";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_session(name, flags, session, error_string);
        if (r) return r;
        ml_mutex_lock(session->lock);
        ml_error_stack *e = nullptr;
        if (session->state == BFST2_SESSION_STATE_IDLE) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_SESSION,
                                          "%s() failed: Session already finished.", name);
        } else if (session->state == BFST2_SESSION_STATE_IN_OPERATION) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                          "%s() failed: Session still in operation.", name);
        } else {
            e = bp_session_handle_transaction_finish(session->session);
            // Set whether or not the engine reports an error. A failed finish is therefore not
            // repeated: the caller gets the error, and the session can be started afresh or
            // destroyed.
            session->state = BFST2_SESSION_STATE_IDLE;
        }
        ml_mutex_unlock(session->lock);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Destroys an idle session and frees the handle for a new one. A started session must be finished
// first, so that no transaction is dropped unnoticed.
bfst2_error_t bfst2_session_destroy(_bfst2_session_t *session, uint64_t flags,
                                    char **error_string) {
    static const char name[] = "bfst2_session_destroy";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = check_flags_and_session(name, flags, session, error_string);
        if (r) return r;
        // The handle is kept in a local variable because the session record is freed below, while
        // the mutex still has to be unlocked afterwards. It is the same mutex as session->lock.
        _bfst2_handle_t *handle = session->handle;
        handle_lock(handle);
        ml_error_stack *e = nullptr;
        if (session->state == BFST2_SESSION_STATE_STARTED) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_SESSION,
                                          "%s() failed: Session has been started.", name);
        } else if (session->state == BFST2_SESSION_STATE_IN_OPERATION) {
            r = bfst2_error_string_format(error_string, BFST2_ERROR_OPERATION_CURRENTLY_IN_USE,
                                          "%s() failed: Session still in operation.", name);
        } else {
            // Marks the record as dead before it is released, so that bfst2_session_check refuses
            // the old pointer for as long as the memory has not been reused.
            session->magic1 = BFST2_SESSION_DEAD1;
            session->magic2 = BFST2_SESSION_DEAD2;
            e = bp_session_handle_destroy(session->session, handle->log);
            // Cleared even if the engine reports an error, since the record goes in any case;
            // otherwise the handle could not be closed or disconnected again.
            handle->has_session = 0;
            mb_free(session);
        }
        handle_unlock(handle);
        return bfst2_refusal_or_result(r, e, name, error_string);
    });
}

// Reports IDLE, STARTED or IN_OPERATION as it is at the moment of reading, without waiting for the
// handle's mutex.
bfst2_error_t bfst2_session_get_state(_bfst2_session_t *session, int32_t *p_session_state,
                                      uint64_t flags, char **error_string) {
    static const char name[] = "bfst2_session_get_state";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_check_flags(name, flags, 0, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, p_session_state, "p_session_state", error_string);
        if (!r) r = bfst2_session_check(name, session, error_string);
        if (r) return r;
        *p_session_state = session->state;
        return BFST2_SUCCESS;
    });
}

// The session form of bfst2_get_tag_length. The session must be checked first, because the handle
// is then read from its record, and the handle is checked in turn before its mutex is used.
bfst2_error_t bfst2_session_get_tag_length(_bfst2_session_t *session, int32_t *tag_length,
                                           char **error_string) {
    static const char name[] = "bfst2_session_get_tag_length";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        bfst2_error_t r = bfst2_session_check(name, session, error_string);
        if (!r) r = bfst2_handle_check(name, session->handle, error_string);
        if (!r) r = bfst2_check_parameter_not_null(name, tag_length, "tag_length", error_string);
        if (r) return r;
        return tag_length_of(name, session->handle, tag_length, error_string);
    });
}

// Puts the API frame around bfst2_stat_file_mtime, so that the call is guarded and traced like the
// others.
bfst2_error_t bfst2_get_file_mtime(const char *filename, uint64_t *p_mtime, char **error_string) {
    static const char name[] = "bfst2_get_file_mtime";
    return bfst2_frame(name, error_string, [&]() -> bfst2_error_t {
        return bfst2_stat_file_mtime(filename, p_mtime, error_string);
    });
}
