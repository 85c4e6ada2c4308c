// BFST transport of the Tessel path: the per-image record and its BFST
// state, the connection (security method, credential, handle, session), the
// store of an image by extents, the read of an image by extents, the timed
// BFST calls with their administrator alerts, and the map from BFST result
// codes to the plug-in's MI-style statuses.
//
// Invariants: an image is connected at most once at a time, on the caller's
// thread; a store context and a retrieve context are never open together;
// a BLOB never spans a hole and never holds more than the BLOB size limit;
// the next image offset only grows; against a Blockpool server that
// announces the stream tag feature, a BLOB is finished (the Blockpool's
// commit, which takes its reference) only after the appliance confirmed
// the hold of its tag, and a BLOB whose hold fails or goes unanswered is
// cancelled, never finished; against one that does not, its tag comes only
// with its finish (bfst2_store_tag finishes it), so the BLOB is finished
// before its hold, and one whose hold then fails keeps the reference its
// finish took, named by no record (a leak a verify reports, never data
// lost), while the image fails; every extent recorded on the appliance
// names a BLOB that was finished and whose tag is held, and an extent the
// appliance refuses (such as MI_STS_ECLAIM: it counted no reference of the
// store for the MI session's address) gives its tag back; after a failure
// of a write, a hold, a BLOB finish or an extent record the image is marked
// failed and no further extent is recorded for it. Busy answers map to MI_STS_EBUSY
// (a connect that gives up on them to MI_STS_ECONNECT), every out-of-space
// code to MI_STS_ENOSPC. Every API error text is released
// after use; the link secrets live in a 256-byte buffer only for the
// credential call.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

#include "blockpool/api/bfst2.h"

struct ost_mi_client_t;
struct pgnbfst_info_t;
struct wb_cache_t;
struct ra_cache_t;

// Bits of the image flags word read by the Tessel path.
enum : uint32_t {
    PGNBFST_FLAG_ENCRYPT = 0x2,
    PGNBFST_FLAG_SHA_AES = 0x4,
    PGNBFST_FLAG_SHA256_AES256 = 0x8,
    PGNBFST_FLAG_TLS = 0x20,
    PGNBFST_FLAG_CHARGEBACK = 0x40,
    PGNBFST_FLAG_ACCEL = 0x200,
    PGNBFST_FLAG_OST = 0x400,
    PGNBFST_FLAG_ALERTS = 0x800,
};

enum : uint32_t { PGNBFST_PATH_MODE_TESSEL = 16 };
// Largest number of image bytes in one BLOB, as the SBT layer passes it.
constexpr uint64_t PGNBFST_BLOB_LIMIT = 0x10000000;
// The appliance's Blockpool server port.
constexpr int PGNBFST_PORT = 1062;

struct image_stats_t {
    uint64_t bytes_written, bytes_included;
    double write_seconds, include_seconds;
    double bfst_seconds;
    uint64_t virtual_tx, virtual_rx, actual_tx, actual_rx;  // link counters, last BLOB
    uint64_t input_bytes, unique_bytes, unique_compressed_bytes;  // last BLOB
    uint64_t ingest_data_bytes, ingest_synth_bytes, synth_extents, data_extents;
    uint64_t close_latency_ms;
};

struct image_handle {
    uint64_t file_id;          // appliance file identifier; 0 = no file open
    ost_mi_client_t *mi;       // MI session of the image
    const char *name;          // image name for the statistics lines; null = ""
    image_stats_t stats;
    uint64_t space_credit;     // bytes the appliance confirmed room for
    uint32_t alert_count;      // administrator alerts sent for this image
    wb_cache_t *wb_cache;
    ra_cache_t *ra_cache;
    pgnbfst_info_t *bfst;      // BFST state, null outside initialize/finalize
    uint32_t flags;            // MI_OPEN_FILE reply flags plus the SBT layer's bits
    uint32_t path_mode;
    bool failed;               // a write, BLOB finish or extent record failed
    uint64_t wire_bytes;       // actual bytes sent, summed over the image's BLOBs
};

// ---- timed calls and errors ----------------------------------------------

struct source_location {
    uint32_t line;
    const char *file;
    const char *function;
};
#define PGNBFST_HERE (source_location{static_cast<uint32_t>(__LINE__), __FILE__, __func__})

struct bfst_api_profile_metric {
    double seconds;
    uint32_t calls;
};

// The kinds of BFST call profiled per image, in this order.
enum bfst_profile_kind {
    PROF_SESSION_CREATE, PROF_SESSION_START, PROF_SESSION_FINISH, PROF_SESSION_DESTROY,
    PROF_STORE_CREATE, PROF_STORE_START, PROF_STORE_TAG, PROF_STORE_FINISH, PROF_STORE_DESTROY,
    PROF_RETRIEVE_CREATE, PROF_RETRIEVE_START, PROF_RETRIEVE_SEEK, PROF_RETRIEVE_FINISH,
    PROF_RETRIEVE_DESTROY, PROF_BUFFER_CREATE, PROF_BUFFER_ATTACH_MEMORY, PROF_RETRIEVE_BUFFER,
    PROF_STORE_BUFFER, PROF_BUFFER_DESTROY, PROF_BUFFER_ATTACH_TAG, PROF_BUFFER_SEEK,
    PROF_BUFFER_DETACH, PROF_ASCII_TO_TAG, PROF_TAG_TO_ASCII, PROF_LINK_STATISTICS,
    PROF_OPERATION_STATISTICS, PROF_COUNT
};

struct bfst_call_result {
    bfst2_error_t code;
    std::string text;  // the API's error text, empty when it gave none
    double seconds;    // duration of the call
};

// Plug-in status of a BFST result code (0 for 0).
uint32_t pgnbfst_map_error(bfst2_error_t code);
// Writes "<message>: 0x%X [<API text of code>]: <text>" at ERROR.
void pgnbfst_log_error(const source_location &loc, bfst2_error_t code, const std::string &text,
                       const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// "<API text of the code>: <text>" of the first BFST failure logged through
// pgnbfst_log_error in this process since the last clear: the cause (such
// as "BFST out of disk space: ..."), for the SBT error text of the
// operation it failed; the failures that follow from it are only logged.
// Empty when none came. Thread-safe.
std::string pgnbfst_failure_text();
void pgnbfst_clear_failure_text();
// Alert step of a slow call.
void process_admin_alert(image_handle *image, const source_location &loc, const char *name,
                         double seconds);

// Calls fn(args..., &error_text), times it into metric, raises the alert
// for a slow call, and hands back the code and the copied error text.
template <typename Fn, typename... Args>
bfst_call_result timed_bfst_call(image_handle *image, const char *name, const source_location &loc,
                                 bfst_api_profile_metric *metric, Fn fn, Args... args);

// ---- the BFST API for the process ----------------------------------------

uint32_t pgnbfst_api_initialize_gp(const char *app_name);
uint32_t pgnbfst_api_finalize_gp();
// Whether the API is started in this process (also after a finalisation
// that failed because something of it was still allocated).
bool pgnbfst_api_running();

// ---- connection ----------------------------------------------------------

uint32_t pgnbfst_initialize_gp(image_handle *image, uint64_t blob_limit);
uint32_t pgnbfst_finalize_gp(image_handle *image);
uint32_t pgnbfst_connect_new_session_gp(image_handle *image);
// Finishes the open BLOB (or, for a failed image, cancels it) and releases
// session, handle and credential; the status of finishing the BLOB.
uint32_t pgnbfst_disconnect_gp(image_handle *image);
// A text saying why the last connect failed beyond its status (a link
// secret that is missing, ill-shaped or exposed); empty otherwise.
const std::string &pgnbfst_connect_problem(const image_handle *image);
// Security-method word chosen for a flags word (logs the fallback warning).
uint32_t pgnbfst_security_method(uint32_t flags);
// Virtual server for a flags word.
const char *pgnbfst_virtual_server(uint32_t flags);

// ---- store ---------------------------------------------------------------

uint32_t pgnbfst_check_space(image_handle *image, uint64_t bytes);
uint32_t pgnbfst_write_gp(image_handle *image, const void *data, uint64_t len, uint64_t offset,
                          uint64_t *stored);
uint32_t finish_blob_in_image_gp(image_handle *image);
uint32_t pgnbfst_reserve_lsu_gp(image_handle *image, uint64_t bytes, bool whole_blob);
uint32_t pgnbfst_include_in_image_gp(image_handle *source, uint64_t source_offset, uint64_t len,
                                     image_handle *target, uint64_t target_offset,
                                     uint64_t *stored);
// Bytes in the open BLOB and the BLOB size limit (for the cache callbacks).
uint64_t pgnbfst_blob_bytes(const image_handle *image);
uint64_t pgnbfst_blob_limit(const image_handle *image);

// ---- read ----------------------------------------------------------------

uint32_t pgnbfst_read_gp(image_handle *image, void *dst, uint64_t len, uint64_t offset,
                         uint64_t *nread);
void pgnbfst_notify_truncate(image_handle *image, uint64_t offset);

// ---- for tests -----------------------------------------------------------

// Seconds waited between connect attempts while the server is busy (10).
void pgnbfst_set_busy_wait(double seconds);
// Profile record of one call kind (null without BFST state).
const bfst_api_profile_metric *pgnbfst_profile(const image_handle *image, bfst_profile_kind kind);

// ---- template body ---------------------------------------------------------

double pgnbfst_alert_seconds();

template <typename Fn, typename... Args>
bfst_call_result timed_bfst_call(image_handle *image, const char *name, const source_location &loc,
                                 bfst_api_profile_metric *metric, Fn fn, Args... args) {
    char *err = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    const bfst2_error_t code = fn(args..., &err);
    const auto t1 = std::chrono::steady_clock::now();
    bfst_call_result r;
    r.code = code;
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    if (metric) {
        metric->calls++;
        metric->seconds += r.seconds;
    }
    if (r.seconds >= pgnbfst_alert_seconds()) process_admin_alert(image, loc, name, r.seconds);
    if (err) {
        r.text = err;
        bfst2_free_error_string(err);
    }
    return r;
}
