// BFST transport of the Tessel path (see pgnbfst.h).
#include "plugin/common/pgnbfst.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"
#include "plugin/common/com_util.h"
#include "plugin/common/log.h"
#include "plugin/common/mi_comm.h"
#include "plugin/common/pgnbfst_link.h"
#include "plugin/common/pgnconfig.h"
#include "transport/ost_mi.h"
#include "transport/util.h"

// A tag as the path keeps it: the length byte and the tag bytes.
using tag_copy = std::vector<uint8_t>;

// Per-image transport state, hung on img->bfst from pgnbfst_initialize_gp until
// pgnbfst_finalize_gp. The API pointers are null whenever the object does not exist, which is how
// pgnbfst_disconnect_gp knows what is left to release. A store and a retrieve are not meant to be
// open together: reads assert that no store exists, and writes finish an open retrieve first.
struct pgnbfst_info_t {
    uint32_t method = 0;
    uint64_t blob_limit = 0;
    _bfst2_handle_t *handle = nullptr;
    uint32_t tag_length = 0;
    // Separate from session being non-null: the session object is created once per connection, but
    // it is started and finished again around each BLOB written and around runs of reads.
    bool session_started = false;
    _bfst2_session_t *session = nullptr;
    _bfst2_store_t *store = nullptr;
    _bfst2_retrieve_t *retrieve = nullptr;
    // Tag of the BLOB the open retrieve context was started on; a read of another BLOB compares
    // against it and replaces the context.
    tag_copy retrieve_tag;
    // One-entry cache of the last extent the appliance named.
    uint64_t cache_image_offset = 0;
    // Offset in the BLOB that corresponds to cache_image_offset. An offset o inside the entry lies
    // at cache_blob_offset + (o - cache_image_offset).
    uint64_t cache_blob_offset = 0;
    uint64_t cache_length = 0;
    // An empty tag with a nonzero cache_length is a valid entry for a sparse range; only an empty
    // tag together with length zero means that nothing is cached.
    tag_copy cache_tag;
    // Bytes stored so far in the open BLOB. It stays at or below blob_limit and returns to zero
    // when the BLOB is finished or cancelled.
    uint64_t blob_bytes = 0;
    // Image offset at which the next stored byte lands. It only moves forward, and next_offset -
    // blob_bytes is the image offset where the open BLOB begins.
    uint64_t next_offset = 0;
    _bfst2_credential_t *credential = nullptr;
    bfst_api_profile_metric prof[PROF_COUNT] = {};
    // Text of a failure to read the link secret, handed out by pgnbfst_connect_problem. Each new
    // connect clears it first, so it describes the latest attempt only.
    std::string problem;
};

namespace {

// Status values the functions here return and compare with reply.status, which is signed and
// therefore cast to uint32_t first. A nonzero result of miSendRequest is returned through the same
// uint32_t, so callers should treat every nonzero value as failure and not just the ones listed
// here.
enum : uint32_t {
    STS_EINVAL = MI_STS_BASE + 0x01,
    STS_EMALLOC = MI_STS_BASE + 0x02,
    STS_EBUSY = MI_STS_BASE + 0x05,
    STS_ECLAIM = MI_STS_BASE + 0x09,
    STS_EINIT = MI_STS_BASE + 0x0A,
    STS_EABORT = MI_STS_BASE + 0x0E,
    STS_EFNOTFOUND = MI_STS_BASE + 0x12,
    STS_ECONNECT = MI_STS_BASE + 0x14,
    STS_EPROTO = MI_STS_BASE + 0x15,
    STS_EINTERNAL = MI_STS_BASE + 0x16,
    STS_EAUTH = MI_STS_BASE + 0x1D,
    STS_ENOSPC = MI_STS_BASE + 0x1F,
    STS_EADMINALERTDISABLED = MI_STS_BASE + 0x3D,
};

// Seconds to sleep between two connect attempts against a busy server. It applies to the whole
// process, not to one image.
double g_busy_wait = 10.0;

#define BLOG(level, ...) PGN_LOG(level, __VA_ARGS__)

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Truncates to whole milliseconds: 0.0019 s gives 1 and 0.0009 s gives 0. Where results are summed
// call by call, as in close_latency_ms, the fractions of each call are lost.
uint64_t whole_ms(double seconds) { return static_cast<uint64_t>(seconds * 1000.0); }

// The address points into the image's state, so img->bfst must exist before any timed call that
// passes it.
bfst_api_profile_metric *prof(image_handle *img, bfst_profile_kind k) { return &img->bfst->prof[k]; }

// A tag in API form, built in local storage.
struct api_tag {
    // One length byte followed by up to 255 tag bytes, viewed through the API's tag type by the
    // casts below. The length byte limits a tag to 255 bytes, which is why the connect rejects a
    // server that reports a longer one.
    alignas(8) uint8_t raw[1 + 255] = {};
    _bfst2_tag_t *get() { return reinterpret_cast<_bfst2_tag_t *>(raw); }
    const _bfst2_tag_t *get() const { return reinterpret_cast<const _bfst2_tag_t *>(raw); }
    void set_length(uint32_t n) { raw[0] = static_cast<uint8_t>(n); }
    // Takes only the used part: a 20-byte tag gives a vector of 21 bytes. The length byte is
    // included, so the result of a zero-length tag is one byte long and not empty; an empty
    // tag_copy is left free to mean a sparse range.
    tag_copy copy() const { return tag_copy(raw, raw + 1 + raw[0]); }
    // Clears the whole buffer first so that no bytes of an earlier, longer tag remain, and an
    // empty copy yields a tag of length zero. The copy is cut at 256 bytes, the size of raw.
    void from(const tag_copy &t) {
        memset(raw, 0, sizeof raw);
        if (!t.empty()) memcpy(raw, t.data(), std::min<size_t>(t.size(), sizeof raw));
    }
};

// The tag as upper-case hex text (2 x length + 1 bytes, last byte 0).
bfst_call_result tag_text(image_handle *img, const source_location &loc, const _bfst2_tag_t *tag,
                          std::string *out) {
    // Two hex digits for each tag byte: a 20-byte tag needs 40 characters, and the buffer has a
    // 41st for the end mark. The API is told 40, and the end mark is set again after the call, so
    // the assign below stops inside the buffer whatever the API wrote.
    const uint32_t n = 2u * tag->length;
    std::vector<char> text(n + 1, '\0');
    bfst_call_result r = timed_bfst_call(img, "bfst2_tag_to_ascii", loc, prof(img, PROF_TAG_TO_ASCII),
                                         bfst2_tag_to_ascii, tag, text.data(), n);
    text[n] = '\0';
    out->assign(text.data());
    return r;
}

// Splits the time into whole seconds and nanoseconds: 2.5 becomes 2 s and 500000000 ns. When a
// signal interrupts the sleep, nanosleep writes the remaining time back into ts and the loop
// sleeps only for that rest.
void sleep_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double wall_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// ---- timed calls and errors ------------------------------------------------

double pgnbfst_alert_seconds() {
    // The cast goes through an unsigned 32-bit value, so a setting of -1 would read as 4294967295
    // seconds and not as a negative time.
    return static_cast<double>(static_cast<uint32_t>(pgnconfig_get().admin_alert_time));
}

// Success maps to 0, so a caller can return the mapped code directly without testing it first.
// Codes without a case of their own become STS_EINTERNAL; the exact API code is then found only in
// the log and the failure text.
uint32_t pgnbfst_map_error(bfst2_error_t code) {
    switch (code) {
    case BFST2_SUCCESS: return 0;
    case BFST2_ERROR_OUT_OF_MEMORY: return STS_EMALLOC;
    case BFST2_ERROR_API_NOT_INITIALIZED: return STS_EINIT;
    case BFST2_ERROR_OPERATION_CANCELLED: return STS_EABORT;
    case BFST2_ERROR_BLOB_NOT_FOUND: return STS_EFNOTFOUND;
    // A server or virtual server at its client limit, or a BLOB another
    // store is committing: the appliance is busy, not unreachable.
    case BFST2_ERROR_NETWORK_BUSY:
    case BFST2_ERROR_BUSY: return STS_EBUSY;
    case BFST2_ERROR_NETWORK_PROTOCOL: return STS_EPROTO;
    case BFST2_ERROR_INVALID_NETWORK_PASSWORD: return STS_EAUTH;
    case BFST2_ERROR_FILE_OUT_OF_DISK_SPACE:
    case BFST2_ERROR_OUT_OF_DISK_SPACE:
    case BFST2_ERROR_OUT_OF_DISK_SPACE_ALT1:
    case BFST2_ERROR_FULL: return STS_ENOSPC;
    default: return STS_EINTERNAL;
    }
}

namespace {
// Guards g_failure_text, which is shared by all images of the process. The text keeps the first
// failure until pgnbfst_clear_failure_text empties it.
std::mutex g_failure_mu;
std::string g_failure_text;
}  // namespace

// Returns a copy made under the lock, so the caller's string does not change when another thread
// records or clears a failure.
std::string pgnbfst_failure_text() {
    std::lock_guard<std::mutex> hold(g_failure_mu);
    return g_failure_text;
}

void pgnbfst_clear_failure_text() {
    std::lock_guard<std::mutex> hold(g_failure_mu);
    g_failure_text.clear();
}

// Writes one log line at the caller's source position and, if the API or the caller supplies any
// text, offers it as the process's failure text. With an API string "busy" and a text "limit
// reached" the stored text is "busy: limit reached"; with only one of them, that one is stored
// alone.
void pgnbfst_log_error(const source_location &loc, bfst2_error_t code, const std::string &text,
                       const char *fmt, ...) {
    const char *api = bfst2_get_error_string(code);
    if (!text.empty() || (api != nullptr && *api != '\0')) {
        // The first failure is the cause; what follows (a cancel, a lost
        // connection) comes of it.
        std::lock_guard<std::mutex> hold(g_failure_mu);
        if (g_failure_text.empty()) {
            if (api == nullptr || *api == '\0') g_failure_text = text;
            else g_failure_text = text.empty() ? std::string(api) : std::string(api) + ": " + text;
        }
    }
    // The caller's message is cut at 1023 characters by vsnprintf; the API string and the detail
    // text are passed separately and do not count towards that.
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    LogMessage(PGN_LOG_ERROR, loc.file, static_cast<int>(loc.line), LogGetCurrent(), nullptr,
               "%s: 0x%X [%s]: %s\n", msg, code, api ? api : "", text.c_str());
}

// Reports a call that took too long. The warning in the log is written in every case; the message
// to the server is sent only when the image has an MI connection and its alert flag is still set.
// Failures here are logged and never change the result of the slow call.
void process_admin_alert(image_handle *img, const source_location &loc, const char *name,
                         double seconds) {
    const std::string alert = com_format("%s:%d, %s(): %s", loc.file, static_cast<int>(loc.line),
                                         loc.function, name);
    const unsigned whole = static_cast<unsigned>(seconds);
    if (img && img->mi && (img->flags & PGNBFST_FLAG_ALERTS)) {
        char *buf = static_cast<char *>(calloc(1, 1024));
        if (!buf) {
            BLOG(PGN_LOG_ERROR, "malloc failed in %s\n", "process_admin_alert");
        } else {
            ost_strlcpy(buf, alert.c_str(), 1024);
            mi_admin_alert_req_t req = {};
            req.file_id = img->file_id;
            req.pid = static_cast<uint64_t>(getpid());
            req.elapsed_s = static_cast<uint64_t>(seconds);
            req.text = buf;
            const uint32_t limit = static_cast<uint32_t>(pgnconfig_get().admin_alert_limit);
            // Alerts are still sent once the limit is reached, but with the other flags value.
            // With a limit of 3, the fourth alert is the first to carry 9, because alert_count is
            // then 3.
            req.flags = img->alert_count >= limit ? 9 : 1;
            mi_status_reply_t reply = {};
            int rc = miSendRequest(img->mi, MI_ADMIN_ALERT, &req, &reply);
            if (rc != 0) {
                BLOG(PGN_LOG_ERROR, "Message(MI_ADMIN_ALERT) send failed: %d\n", rc);
            } else if (static_cast<uint32_t>(reply.status) == STS_EADMINALERTDISABLED) {
                BLOG(PGN_LOG_INFO, "OST admin alerts for BFST transport disabled on server\n");
                // The server's answer is remembered in the image's own flags, so later slow calls
                // of this image skip the message and only write the warning.
                img->flags &= ~static_cast<uint32_t>(PGNBFST_FLAG_ALERTS);
            } else {
                img->alert_count++;
            }
            miFreeReply(MI_ADMIN_ALERT, &reply);
            free(buf);
        }
    }
    BLOG(PGN_LOG_WARNING, "%s is slow, took %u seconds\n", alert.c_str(), whole);
}

// ---- the API for the process ----------------------------------------------

uint32_t pgnbfst_api_initialize_gp(const char *app_name) {
    char *err = nullptr;
    bfst2_error_t code = bfst2_initialize(app_name, &err);
    if (code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST API initialization failed.");
        if (err) bfst2_free_error_string(err);
        return pgnbfst_map_error(code);
    }
    return 0;
}

bool pgnbfst_api_running() { return bfst2_is_initialized() == BFST2_SUCCESS; }

uint32_t pgnbfst_api_finalize_gp() {
    char *err = nullptr;
    bfst2_error_t code = bfst2_finalize(&err);
    if (code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST API finalization failed.");
        if (err) bfst2_free_error_string(err);
        return pgnbfst_map_error(code);
    }
    return 0;
}

// ---- connection -------------------------------------------------------------

uint32_t pgnbfst_security_method(uint32_t flags) {
    // Without the encrypt flag the other method flags have no effect. With it, the tests run in
    // order and the first match wins: an image with both the SHA_AES and the TLS flag gets
    // SHA_AES.
    if (!(flags & PGNBFST_FLAG_ENCRYPT)) return BFST2_SECURITY_METHOD_SHA_NONE;
    if (flags & PGNBFST_FLAG_SHA_AES) return BFST2_SECURITY_METHOD_SHA_AES;
    if (flags & PGNBFST_FLAG_SHA256_AES256) return BFST2_SECURITY_METHOD_SHA256_AES256;
    if (flags & PGNBFST_FLAG_TLS) return BFST2_SECURITY_METHOD_TLS_SHA256_AES256;
    BLOG(PGN_LOG_WARNING, "Invalid encryption type, setting it to default SHA256-AES256\n");
    return BFST2_SECURITY_METHOD_SHA256_AES256;
}

const char *pgnbfst_virtual_server(uint32_t flags) {
    // Two flags select one of four names. The encrypt flag decides both this name and the security
    // method, so the two stay matched for a connection.
    const bool ost = (flags & PGNBFST_FLAG_OST) != 0;
    if (!(flags & PGNBFST_FLAG_ENCRYPT)) return ost ? "ost-no-encrypt" : "hybrid-dedupe-no-encrypt";
    return ost ? "ost" : "hybrid-dedupe";
}

// Must run before any other call that uses img->bfst, and once only until finalize. The security
// method is fixed here from the image's flags; a later change of those flags does not alter it. A
// failed allocation returns STS_EMALLOC and leaves img->bfst null.
uint32_t pgnbfst_initialize_gp(image_handle *img, uint64_t blob_limit) {
    COM_ASSERT(img && !img->bfst, "image already has BFST state");
    pgnbfst_info_t *info = new (std::nothrow) pgnbfst_info_t;
    if (!info) return STS_EMALLOC;
    info->blob_limit = blob_limit;
    info->method = pgnbfst_security_method(img->flags);
    img->bfst = info;
    return 0;
}

// Frees only the state structure. The handle and the credential are plain API pointers that the
// delete does not release, so pgnbfst_disconnect_gp has to run first; the asserts cover the store
// and the session.
uint32_t pgnbfst_finalize_gp(image_handle *img) {
    COM_ASSERT(img && img->bfst, "image has no BFST state");
    COM_ASSERT(!img->bfst->store && !img->bfst->session, "BFST state still in use");
    delete img->bfst;
    img->bfst = nullptr;
    return 0;
}

// Returns a reference to the string inside the image's state, valid until finalize. An image
// without state yields a shared empty string, so the result can be used without a test.
const std::string &pgnbfst_connect_problem(const image_handle *img) {
    static const std::string none;
    return img && img->bfst ? img->bfst->problem : none;
}

// Starts the session created by the connect. The flag is set only after success, so a failed start
// can be tried again by the next chunk or read.
static bfst2_error_t start_bfst_session(image_handle *img) {
    pgnbfst_info_t *info = img->bfst;
    COM_ASSERT(!info->session_started, "BFST session already started");
    bfst_call_result r = timed_bfst_call(img, "bfst2_session_start", PGNBFST_HERE,
                                         prof(img, PROF_SESSION_START), bfst2_session_start,
                                         info->session, uint64_t(0));
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST session start failed.");
        return r.code;
    }
    info->session_started = true;
    return 0;
}

// The store and the retrieve live inside the session and must be gone before it is finished; the
// assert enforces this order.
static bfst2_error_t finish_bfst_session(image_handle *img) {
    pgnbfst_info_t *info = img->bfst;
    COM_ASSERT(!info->store && !info->retrieve && info->session && info->session_started,
               "BFST session cannot be finished now");
    bfst_call_result r = timed_bfst_call(img, "bfst2_session_finish", PGNBFST_HERE,
                                         prof(img, PROF_SESSION_FINISH), bfst2_session_finish,
                                         info->session, uint64_t(0));
    if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST session finish failed.");
    // Cleared even when the finish failed. Otherwise pgnbfst_disconnect_gp would finish the same
    // session again, and the next BLOB would take it for a started one.
    info->session_started = false;
    return r.code;
}

static void finish_bfst_retrieve(image_handle *img);

// The credential of the image's security method.
static uint32_t build_credential(image_handle *img) {
    pgnbfst_info_t *info = img->bfst;
    char *err = nullptr;
    bfst2_error_t code = 0;
    if (info->method == BFST2_SECURITY_METHOD_TLS_SHA256_AES256) {
        const std::string dir = ost_mi_ssl_config_path(img->mi);
        const std::string ca = dir + "/cacert.pem", cert = dir + "/cert.pem", key = dir + "/key.pem";
        const std::string crl = dir + "/crl.pem";
        // A revocation list is optional: if crl.pem is absent, null is passed in its place. The
        // other three paths are handed over without a test, so a missing one shows up as an error
        // of the API call.
        const bool with_crl = file_exists(crl);
        code = bfst2_credential_create_certificate_files(
            info->method, BFST2_CERTIFICATE_FORMAT_PEM, ca.c_str(), cert.c_str(), key.c_str(),
            with_crl ? crl.c_str() : nullptr, 0, &info->credential, &err);
        if (code != 0) {
            pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "",
                              "BFST Invalid certificate material is provided.");
            pgnbfst_log_error(PGNBFST_HERE, code, "", "BFST connection create failed.");
        }
    } else {
        // SHA256-AES256 uses one entry of the link file, and the remaining methods outside TLS use
        // the other. pgnbfst_link_read reports failure through a non-empty text, which is kept in
        // info->problem so the caller can show it.
        const char *key = info->method == BFST2_SECURITY_METHOD_SHA256_AES256 ? PGN_LINK_CREDENTIAL
                                                                              : PGN_LINK_PASSWORD;
        char secret[PGN_LINK_BUF];
        info->problem = pgnbfst_link_read(pgnbfst_link_path(), key, secret);
        if (!info->problem.empty()) {
            pgnbfst_link_wipe(secret, sizeof secret);
            BLOG(PGN_LOG_ERROR, "%s\n", info->problem.c_str());
            return STS_EAUTH;
        }
        code = bfst2_credential_create_password(info->method, secret, 0, &info->credential, &err);
        // The secret is wiped as soon as the credential has been created, before the result is
        // examined, so no return path leaves it on the stack. The failed read above wipes it for
        // the same reason.
        pgnbfst_link_wipe(secret, sizeof secret);
        if (code != 0) {
            pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "",
                              "BFST credential object creation failed.");
            pgnbfst_log_error(PGNBFST_HERE, code, "", "BFST connection create failed.");
        }
    }
    if (err) bfst2_free_error_string(err);
    // After a failure the pointer is forced to null, so the disconnect that follows does not try
    // to destroy a credential that was never made.
    if (code != 0) info->credential = nullptr;
    return pgnbfst_map_error(code);
}

// Connects, retrying while the server or the virtual server is full.
static uint32_t handle_bfst_connect_retry(image_handle *img) {
    // Only the two busy codes are retried; any other error ends the loop at once with its mapped
    // status. The time-out is tested after each sleep, so with a wait of 10 s and a limit of 25 s
    // the attempts are followed by sleeps ending near 10, 20 and 30 s, and the third gives up. A
    // limit of 0 still allows one attempt and one sleep.
    pgnbfst_info_t *info = img->bfst;
    const uint64_t flags = img->path_mode == PGNBFST_PATH_MODE_TESSEL ? BFST2_FLAG_CONNECT_ACCEPTED : 0;
    const double start = wall_seconds();
    const int timeout = pgnconfig_get().data_connection_busy_timeout;
    int attempts = 0;
    for (;;) {
        char *err = nullptr;
        bfst2_error_t code = bfst2_connect(info->handle, flags, &err);
        std::string text = err ? err : "";
        if (err) bfst2_free_error_string(err);
        if (code == 0) {
            if (attempts > 0) {
                BLOG(PGN_LOG_INFO, "BFST connect success after %d retries.\n", attempts);
                pgnbfst_clear_failure_text();  // a busy server was no failure
            }
            return 0;
        }
        if (code != BFST2_ERROR_NETWORK_BUSY && code != BFST2_ERROR_BUSY) {
            pgnbfst_log_error(PGNBFST_HERE, code, text, "BFST connect failed.");
            return pgnbfst_map_error(code);
        }
        // Each busy answer is logged as an error and may become the failure text. That is wanted
        // if the loop gives up, and it is undone if a later attempt succeeds.
        pgnbfst_log_error(PGNBFST_HERE, code, text,
                          code == BFST2_ERROR_NETWORK_BUSY
                              ? "BFST connect exceeded the server's maximum client connections - retrying."
                              : "BFST connect exceeded the virtual server's maximum client connections - retrying.");
        sleep_seconds(g_busy_wait);
        attempts++;
        const double elapsed = wall_seconds() - start;
        if (elapsed > static_cast<double>(timeout)) {
            pgnbfst_log_error(PGNBFST_HERE, code, "",
                              "BFST connect timeout of %d seconds reached after %d attempts; giving up.",
                              timeout, attempts);
            // No connection was made: a connect failure, whose cause (the
            // server's busy answer) goes with it in the failure text.
            return STS_ECONNECT;
        }
    }
}

// Builds the connection in a fixed order: credential, handle, read time-out, connect, open,
// session, tag length. Each step needs the ones before it. A failure at any point calls
// pgnbfst_disconnect_gp, which releases exactly what exists so far, so the caller has nothing to
// clean up. The session is created here but not started; the first chunk or read does that.
uint32_t pgnbfst_connect_new_session_gp(image_handle *img) {
    COM_ASSERT(img && img->bfst, "image has no BFST state");
    pgnbfst_info_t *info = img->bfst;
    info->problem.clear();
    char *addr = img->mi ? ost_mi_client_remote_addr(img->mi) : nullptr;
    const std::string server = addr ? addr : "";
    // The address string is allocated for the caller, so it is copied and freed before the steps
    // that can return early.
    free(addr);
    const char *vserver = pgnbfst_virtual_server(img->flags);

    uint32_t rc = build_credential(img);
    if (rc != 0) {
        pgnbfst_disconnect_gp(img);
        return rc;
    }
    char *err = nullptr;
    bfst2_error_t code = bfst2_handle_create_remote_with_credential(
        server.c_str(), PGNBFST_PORT, 60, vserver, info->credential, 0, &info->handle, &err);
    if (code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST connection create failed.");
        if (err) bfst2_free_error_string(err);
        // Set to null by hand, because the disconnect below would otherwise disconnect and destroy
        // a handle whose creation failed.
        info->handle = nullptr;
        pgnbfst_disconnect_gp(img);
        return pgnbfst_map_error(code);
    }
    // Every wait on the server ends within the limit of a wait on the appliance.
    const int timeout = pgnconfig_get().appliance_timeout;
    // A setting of zero or less leaves the API's own read time-out in place. The option is set
    // before the connect so that it covers the connect's replies as well.
    if (timeout > 0) {
        code = bfst2_handle_set_socket_option(info->handle, BFST2_SOCKET_OPTION_READ_TIMEOUT, timeout,
                                              0, &err);
        if (code != 0) {
            pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST read time-out setting failed.");
            if (err) bfst2_free_error_string(err);
            pgnbfst_disconnect_gp(img);
            return pgnbfst_map_error(code);
        }
    }
    rc = handle_bfst_connect_retry(img);
    if (rc != 0) {
        pgnbfst_disconnect_gp(img);
        return rc;
    }
    code = bfst2_open(info->handle, 0, &err);
    if (code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST open failed.");
        if (err) bfst2_free_error_string(err);
        pgnbfst_disconnect_gp(img);
        return pgnbfst_map_error(code);
    }
    bfst_call_result r = timed_bfst_call(img, "bfst2_session_create", PGNBFST_HERE,
                                         prof(img, PROF_SESSION_CREATE), bfst2_session_create,
                                         info->handle, uint64_t(0), &info->session);
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST session create failed.");
        info->session = nullptr;
        pgnbfst_disconnect_gp(img);
        return pgnbfst_map_error(r.code);
    }
    int32_t tag_length = 0;
    code = bfst2_get_tag_length(info->handle, &tag_length, &err);
    // The length must fit the single length byte of a tag: 20 is accepted, while 0 and 256 are
    // turned into a tag format error. In that case the API itself succeeded, and the failure is
    // logged with no text of its own.
    if (code == 0 && (tag_length <= 0 || tag_length > 255)) code = BFST2_ERROR_INVALID_TAG_FORMAT;
    if (code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST get tag length failed.");
        if (err) bfst2_free_error_string(err);
        pgnbfst_disconnect_gp(img);
        return pgnbfst_map_error(code);
    }
    info->tag_length = static_cast<uint32_t>(tag_length);
    BLOG(PGN_LOG_DEBUG, "Connected to BFST %s\n", server.c_str());
    return 0;
}

// Destroys the image's store context; a failure is logged and returned.
static bfst2_error_t destroy_store(image_handle *img) {
    pgnbfst_info_t *info = img->bfst;
    bfst_call_result r = timed_bfst_call(img, "bfst2_store_destroy", PGNBFST_HERE,
                                         prof(img, PROF_STORE_DESTROY), bfst2_store_destroy,
                                         info->store, uint64_t(0));
    if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST store destroy failed.");
    // The pointer is dropped even when the destroy failed, so no later step uses or destroys the
    // same store twice.
    info->store = nullptr;
    return r.code;
}

// Cancels the open BLOB of a failed image: nothing of it is kept or recorded.
// The API releases a store only once it is finished: a started store is
// cancelled, then finished (which ends a store left in error as well) and
// destroyed. Each step runs whatever the one before gave, so the store and
// with it the session and the connection can always be released.
static void cancel_open_store(image_handle *img) {
    // Needs a store that exists and was started. It leaves the session started, so the caller must
    // finish that afterwards: finish_blob does so directly, and pgnbfst_disconnect_gp does so in
    // its session step. next_offset is not moved back.
    pgnbfst_info_t *info = img->bfst;
    bfst_call_result r = timed_bfst_call(img, "bfst2_store_cancel", PGNBFST_HERE, nullptr,
                                         bfst2_store_cancel, info->store, uint64_t(0));
    if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST store cancel failed.");
    r = timed_bfst_call(img, "bfst2_store_finish", PGNBFST_HERE, prof(img, PROF_STORE_FINISH),
                        bfst2_store_finish, info->store, uint64_t(0));
    if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST store finish failed.");
    destroy_store(img);
    info->blob_bytes = 0;
}

// Releases everything from the inside out: store, retrieve, session, handle, credential. It may be
// called at any stage of a connection and again after a complete disconnect, since each step first
// tests its pointer. Only the result of finishing the last BLOB is returned; errors while
// releasing are logged, because the data has been settled by then.
uint32_t pgnbfst_disconnect_gp(image_handle *img) {
    COM_ASSERT(img && img->bfst, "image has no BFST state");
    pgnbfst_info_t *info = img->bfst;
    uint32_t rc = 0;
    // Closing a healthy image completes the BLOB that is still open, so the last and usually
    // partly filled piece is recorded here. A caller that ignores the return value would miss the
    // loss of that piece. A failed image has its open BLOB cancelled instead.
    if (info->store) {
        if (img->failed)
            cancel_open_store(img);
        else
            rc = finish_blob_in_image_gp(img);
    }
    if (info->retrieve) finish_bfst_retrieve(img);
    if (info->session) {
        // finish_blob already finishes the session, so after a normal last BLOB this is skipped;
        // it applies after a cancelled store or after reads that left the session started.
        if (info->session_started) finish_bfst_session(img);
        bfst_call_result r = timed_bfst_call(img, "bfst2_session_destroy", PGNBFST_HERE,
                                             prof(img, PROF_SESSION_DESTROY), bfst2_session_destroy,
                                             info->session, uint64_t(0));
        if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST session destroy failed.");
        info->session = nullptr;
        info->session_started = false;
    }
    if (info->handle) {
        char *err = nullptr;
        bfst2_error_t code = bfst2_disconnect(info->handle, 0, &err);
        if (code != 0)
            pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST connection disconnect failed.");
        if (err) bfst2_free_error_string(err);
        err = nullptr;
        code = bfst2_handle_destroy(info->handle, 0, &err);
        if (code != 0)
            pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST connection destroy failed.");
        if (err) bfst2_free_error_string(err);
        info->handle = nullptr;
    }
    if (info->credential) {
        char *err = nullptr;
        bfst2_error_t code = bfst2_credential_destroy(info->credential, 0, &err);
        if (code != 0)
            pgnbfst_log_error(PGNBFST_HERE, code, err ? err : "", "BFST credential object destroy failed.");
        if (err) bfst2_free_error_string(err);
        info->credential = nullptr;
    }
    BLOG(PGN_LOG_DEBUG, "Disconnected from BFST\n");
    return rc;
}

// Takes effect at the next sleep of a connect retry, since the loop reads the value each time.
void pgnbfst_set_busy_wait(double seconds) { g_busy_wait = seconds; }

// Returns null for an image without state. The pointer leads into that state and becomes invalid
// with pgnbfst_finalize_gp.
const bfst_api_profile_metric *pgnbfst_profile(const image_handle *img, bfst_profile_kind kind) {
    return img && img->bfst ? &img->bfst->prof[kind] : nullptr;
}

// ---- store --------------------------------------------------------------------

uint64_t pgnbfst_blob_bytes(const image_handle *img) { return img->bfst ? img->bfst->blob_bytes : 0; }
uint64_t pgnbfst_blob_limit(const image_handle *img) { return img->bfst ? img->bfst->blob_limit : 0; }

// Draws n bytes from the image's space credit and asks the server for more while it is too small.
// Each positive answer counts as one blob_limit: with a limit of 100, a credit of 30 and n of 250,
// three requests raise the credit to 130, 230 and 330, and 80 remain. When a request fails, credit
// gained earlier in the loop is kept and n is not deducted.
uint32_t pgnbfst_check_space(image_handle *img, uint64_t n) {
    COM_ASSERT(img && img->bfst, "image has no BFST state");
    while (img->space_credit < n) {
        mi_file_req_t req = {};
        req.file_id = img->file_id;
        mi_file_reply_t reply = {};
        int rc = miSendRequest(img->mi, MI_CHECK_SPACE, &req, &reply);
        miFreeReply(MI_CHECK_SPACE, &reply);
        if (rc != 0) {
            BLOG(PGN_LOG_ERROR, "Message (MI_CHECK_SPACE) Send Failed:%d\n", rc);
            return static_cast<uint32_t>(rc);
        }
        if (reply.status != 0) {
            if (static_cast<uint32_t>(reply.status) == STS_ENOSPC)
                BLOG(PGN_LOG_ERROR, "MI_CHECK_SPACE failed: no space\n");
            else
                BLOG(PGN_LOG_ERROR, "MI_CHECK_SPACE failed: error %d\n", reply.status);
            return static_cast<uint32_t>(reply.status);
        }
        const uint64_t limit = img->bfst->blob_limit;
        // The sum is held at UINT64_MAX rather than wrapping round to a small value, which would
        // make the loop ask again and again.
        img->space_credit = img->space_credit > UINT64_MAX - limit ? UINT64_MAX : img->space_credit + limit;
        // With a limit of 0 the credit would never grow and the loop would not end, so one
        // positive answer is taken as enough. The deduction below is capped for this case and
        // leaves a credit of 0.
        if (limit == 0) break;
    }
    img->space_credit -= std::min(n, img->space_credit);
    return 0;
}

// Creates and starts a store in the started session. On failure info->store is null again, so
// ensure_store can rely on a non-null store being one that was started.
static bfst2_error_t start_bfst_store(image_handle *img) {
    pgnbfst_info_t *info = img->bfst;
    COM_ASSERT(!info->store && info->session_started, "BFST store cannot be started now");
    bfst_call_result r = timed_bfst_call(img, "bfst2_store_create", PGNBFST_HERE,
                                         prof(img, PROF_STORE_CREATE), bfst2_store_create,
                                         info->session, uint64_t(0), &info->store);
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST store create failed.");
        info->store = nullptr;
    } else {
        uint64_t flags = BFST2_FLAG_FILTER_METADATA | BFST2_FLAG_NO_COMPACTION_ON_ROLLBACK;
        if (img->path_mode == PGNBFST_PATH_MODE_TESSEL) flags |= BFST2_FLAG_BNP;
        r = timed_bfst_call(img, "bfst2_store_start", PGNBFST_HERE, prof(img, PROF_STORE_START),
                            bfst2_store_start, info->store, flags);
        if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST store start failed.");
    }
    // A store that was created but did not start is destroyed directly, without the cancel and
    // finish that a started one needs.
    if (r.code != 0 && info->store) destroy_store(img);
    // The time is counted anew for each BLOB, because set_extent reports it for that single BLOB.
    img->stats.bfst_seconds = 0;
    return r.code;
}

// Holds or drops a tag on the appliance.
static uint32_t manage_tag(image_handle *img, const _bfst2_tag_t *tag, uint32_t msg) {
    // The message number chooses between hold and drop; the request and reply are the same for
    // both. Returns 0 only if the message was delivered and the server accepted it, so finish_blob
    // can treat any other value as no hold. Where a drop follows an earlier error its result is
    // ignored and that error is returned.
    COM_ASSERT(img && tag, "manage_tag without image or tag");
    std::string text;
    bfst_call_result r = tag_text(img, PGNBFST_HERE, tag, &text);
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST tag_to_ascii failed.");
        return pgnbfst_map_error(r.code);
    }
    const bool hold = msg == MI_BFST_HOLD_TAG;
    mi_bfst_tag_req_t req = {};
    req.file_id = img->file_id;
    req.tag = text.data();
    mi_status_reply_t reply = {};
    int rc = miSendRequest(img->mi, msg, &req, &reply);
    miFreeReply(msg, &reply);
    if (rc != 0) {
        BLOG(PGN_LOG_ERROR, "Message(%s) send failed: %d\n", hold ? "MI_BFST_HOLD_TAG" : "MI_BFST_DROP_TAG", rc);
        return static_cast<uint32_t>(rc);
    }
    if (reply.status != 0) BLOG(PGN_LOG_ERROR, "Received error(%d) from server\n", reply.status);
    BLOG(PGN_LOG_DEBUG, "%s tag for %s\n", hold ? "Hold" : "Drop", text.c_str());
    return static_cast<uint32_t>(reply.status);
}

// Records the finished BLOB as one extent of the image.
static uint32_t set_extent(image_handle *img, const _bfst2_tag_t *tag, uint64_t image_offset,
                           uint64_t length) {
    // A BLOB is always recorded whole, from its first byte, so tag_offset is 0 and length is the
    // full count of bytes stored. Image offset 4000 with length 1000 maps image bytes 4000 to 4999
    // onto BLOB bytes 0 to 999.
    std::string text;
    bfst_call_result r = tag_text(img, PGNBFST_HERE, tag, &text);
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST tag_to_ascii failed.");
        return pgnbfst_map_error(r.code);
    }
    image_stats_t &s = img->stats;
    mi_bfst_set_extent_accel_req_t req = {};
    req.file_id = img->file_id;
    req.offset = image_offset;
    req.tag = text.data();
    req.tag_offset = 0;
    req.length = length;
    req.virtual_tx = s.virtual_tx;
    req.virtual_rx = s.virtual_rx;
    req.actual_tx = s.actual_tx;
    req.actual_rx = s.actual_rx;
    req.bfst_time_ms = whole_ms(s.bfst_seconds);
    // The flags choose the message, and the later test wins: an image with both flags sends the
    // ACCEL form, with the chargeback fields already filled in as well.
    uint32_t msg = MI_BFST_SET_EXTENT;
    if (img->flags & PGNBFST_FLAG_CHARGEBACK) {
        req.input_bytes = s.input_bytes;
        req.unique_bytes = s.unique_bytes;
        req.unique_compressed_bytes = s.unique_compressed_bytes;
        msg = MI_BFST_SET_EXTENT_CHARGEBACK;
    }
    if (img->flags & PGNBFST_FLAG_ACCEL) {
        req.IngestDataBytes = s.ingest_data_bytes;
        req.IngestUniqueBytes = s.unique_bytes;
        req.IngestSynthBytes = s.ingest_synth_bytes;
        req.DataExtents = s.data_extents;
        req.SynthExtents = s.synth_extents;
        req.CloseLatencyMS = s.close_latency_ms;
        BLOG(PGN_LOG_DEBUG,
             "Accelerator stats - IngestDataBytes:%lu, IngestUniqueBytes:%lu, IngestSynthBytes:%lu, "
             "DataExtents:%lu, SynthExtents:%lu, CloseLatencyMS:%lu.\n",
             ul(req.IngestDataBytes), ul(req.IngestUniqueBytes), ul(req.IngestSynthBytes),
             ul(req.DataExtents), ul(req.SynthExtents), ul(req.CloseLatencyMS));
        msg = MI_BFST_SET_EXTENT_ACCEL;
    }
    // The three bodies share their leading fields, so one request serves all.
    mi_status_reply_t reply = {};
    int rc = miSendRequest(img->mi, msg, &req, &reply);
    miFreeReply(msg, &reply);
    // These counters describe one extent. They are cleared once the message has been tried,
    // whatever came of it, so that the next BLOB does not report the same bytes again.
    if (msg == MI_BFST_SET_EXTENT_ACCEL) {
        s.ingest_data_bytes = 0;
        s.ingest_synth_bytes = 0;
        s.data_extents = 0;
        s.synth_extents = 0;
        s.close_latency_ms = 0;
    }
    if (rc != 0) {
        BLOG(PGN_LOG_ERROR, "Message(%d) send failed: %d\n", static_cast<int>(msg), rc);
        return static_cast<uint32_t>(rc);
    }
    if (reply.status != 0) {
        BLOG(PGN_LOG_ERROR, "Received error(%d) from server\n", reply.status);
        // Here the status number alone would not tell the user what to change, so an explanation
        // is stored, unless an earlier failure already supplied the text.
        if (static_cast<uint32_t>(reply.status) == STS_ECLAIM) {
            // The appliance found no reference of this BLOB's store from
            // the MI session's address: the piece would not own its data.
            std::lock_guard<std::mutex> hold(g_failure_mu);
            if (g_failure_text.empty())
                g_failure_text = "no reference of the BLOB's store was counted for this client's address "
                                 "(its MI and Blockpool connections must reach the appliance from one address)";
        }
        return static_cast<uint32_t>(reply.status);
    }
    BLOG(PGN_LOG_DEBUG, "Set extent for BLOB tag %s img offset %#lx tag offset %#lx length %#lx\n",
         text.c_str(), ul(image_offset), 0ul, ul(length));
    return 0;
}

// Turns the open BLOB into a recorded extent. The order matters: fetch the tag, have the appliance
// hold it, finish the store, finish the session, then record the extent. Holding comes before the
// commit so that no committed BLOB is without a record on the appliance. On every return the store
// is gone, blob_bytes is 0 and the session is no longer started, so the next chunk begins afresh.
static uint32_t finish_blob(image_handle *img) {
    pgnbfst_info_t *info = img->bfst;
    COM_ASSERT(info->store && !info->retrieve, "no BLOB to finish");
    const uint64_t length = info->blob_bytes;
    // The start of the BLOB is derived, not stored: with next_offset at 5000 and 1000 bytes in the
    // BLOB, it began at 4000. This works only if next_offset still marks the end of the BLOB, so
    // callers must finish a BLOB before they move over a gap.
    const uint64_t image_offset = info->next_offset - length;
    image_stats_t &s = img->stats;

    api_tag tag;
    // The length byte is filled in before the call, from the tag length the server reported at
    // connect, so that the API knows how much room the tag has.
    tag.set_length(info->tag_length);
    bfst_call_result r = timed_bfst_call(img, "bfst2_store_tag", PGNBFST_HERE, prof(img, PROF_STORE_TAG),
                                         bfst2_store_tag, info->store, uint64_t(0), tag.get());
    s.close_latency_ms += whole_ms(r.seconds);
    const bool have_tag = r.code == 0;
    uint32_t result = 0;
    if (!have_tag) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST store tag failed.");
        result = pgnbfst_map_error(r.code);
    } else {
        result = manage_tag(img, tag.get(), MI_BFST_HOLD_TAG);
        // The hook runs after the hold and before its result is acted on, whether or not the hold
        // succeeded.
        if (const failpoint_ops *fp = failpoint_table(); fp && fp->hit)
            fp->hit("pgnbfst_hold_tag_post", "hold_tag");
        if (result != 0) {
            // The finish would commit the BLOB and take a reference that no
            // record on the appliance names: without a confirmed hold the
            // store is cancelled instead, and the piece fails.
            BLOG(PGN_LOG_ERROR, "The BLOB's tag could not be held; its store is cancelled.\n");
            cancel_open_store(img);
            finish_bfst_session(img);
            return result;
        }
    }

    _bfst2_link_stat_t link = {};
    r = timed_bfst_call(img, "bfst2_store_get_link_statistics", PGNBFST_HERE,
                        prof(img, PROF_LINK_STATISTICS), bfst2_store_get_link_statistics, info->store,
                        uint64_t(0), &link);
    // Statistics are not worth failing a BLOB for: the error is logged, link stays zeroed, and the
    // work goes on.
    if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST get link statistics failed.");
    // The test against zero avoids a division by zero when nothing was written or included by
    // reference. 1048576 bytes in 2 s come out as 512 KB/sec.
    const double wr = s.write_seconds > 0 ? static_cast<double>(s.bytes_written) / s.write_seconds / 1024 : 0;
    const double ir = s.include_seconds > 0 ? static_cast<double>(s.bytes_included) / s.include_seconds / 1024 : 0;
    BLOG(PGN_LOG_DEBUG,
         "Image Name: %s, Bytes written=%llu, KB/sec=%.1f, Bytes included =%llu, KB/sec %.1f, Bytes "
         "virtual_tx=%llu, Bytes actual_tx=%llu, Bytes virtual_rx=%llu, Bytes actual_rx=%llu, BFST "
         "time (ms)=%.1f\n",
         img->name ? img->name : "", ull(s.bytes_written), wr, ull(s.bytes_included), ir,
         ull(link.virtual_tx), ull(link.actual_tx), ull(link.virtual_rx), ull(link.actual_rx),
         1000.0 * s.bfst_seconds);
    s.virtual_tx = link.virtual_tx;
    s.virtual_rx = link.virtual_rx;
    s.actual_tx = link.actual_tx;
    s.actual_rx = link.actual_rx;

    r = timed_bfst_call(img, "bfst2_store_finish", PGNBFST_HERE, prof(img, PROF_STORE_FINISH),
                        bfst2_store_finish, info->store, uint64_t(0));
    if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST store finish failed.");
    // Kept apart from r, which the statistics call below overwrites. The first error of the
    // finish, the destroy and the session finish, in that order, becomes the result.
    bfst2_error_t finish_code = r.code;

    if (img->flags & PGNBFST_FLAG_CHARGEBACK) {
        _bfst2_operation_statistics_t op = {};
        r = timed_bfst_call(img, "bfst2_store_get_operation_statistics", PGNBFST_HERE,
                            prof(img, PROF_OPERATION_STATISTICS), bfst2_store_get_operation_statistics,
                            info->store, uint64_t(0), &op);
        if (r.code != 0)
            pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST get operation statistics failed.");
        BLOG(PGN_LOG_DEBUG,
             "Image Name: %s, Bytes input=%llu, Bytes unique_precompressed=%llu, Bytes "
             "unique_compressed=%llu\n",
             img->name ? img->name : "", ull(op.input), ull(op.unique_precompressed),
             ull(op.unique_compressed));
        s.input_bytes = op.input;
        s.unique_bytes = op.unique_precompressed;
        s.unique_compressed_bytes = op.unique_compressed;
    }

    const bfst2_error_t destroy_code = destroy_store(img);
    if (finish_code == 0) finish_code = destroy_code;
    info->blob_bytes = 0;

    const bfst2_error_t session_code = finish_bfst_session(img);
    if (finish_code != 0 || session_code != 0) {
        // The hold was taken before the finish, so it must be given back when the finish fails.
        // Without a tag no hold was made and there is nothing to drop.
        if (have_tag) manage_tag(img, tag.get(), MI_BFST_DROP_TAG);
        return pgnbfst_map_error(finish_code != 0 ? finish_code : session_code);
    }
    // result is nonzero here only when the store gave no tag. The store and the session had to be
    // closed first, so the return is delayed to this point, and no extent is recorded.
    if (result != 0) return result;
    result = set_extent(img, tag.get(), image_offset, length);
    if (result != 0) {
        // The appliance keeps no BLOB alive that no extent names.
        manage_tag(img, tag.get(), MI_BFST_DROP_TAG);
        return result;
    }
    // Counted only after the extent was recorded, so failed pieces do not add to the total.
    img->wire_bytes += link.actual_tx;
    return 0;
}

// Marks the image as failed on any error, so that a later pgnbfst_disconnect_gp cancels an open
// store instead of committing it.
uint32_t finish_blob_in_image_gp(image_handle *img) {
    const uint32_t rc = finish_blob(img);
    if (rc != 0) img->failed = true;
    return rc;
}

// Logs a failed step of a buffer sequence; the sequence reports its first
// failure, so a later one only adds to the log.
static void keep_first_failure(const bfst_call_result &r, const source_location &loc, const char *what,
                               bfst2_error_t *first) {
    if (r.code == 0) return;
    pgnbfst_log_error(loc, r.code, r.text, "%s", what);
    if (*first == 0) *first = r.code;
}

// Stores len bytes of an attached buffer into the image's open store.
static void store_buffer(image_handle *img, _bfst2_buffer_t *buf, uint64_t len, const source_location &loc,
                         bfst2_error_t *first) {
    bfst_call_result r = timed_bfst_call(img, "bfst2_store_buffer", loc, prof(img, PROF_STORE_BUFFER),
                                         bfst2_store_buffer, img->bfst->store, buf, len, uint64_t(0));
    img->stats.close_latency_ms += whole_ms(r.seconds);
    keep_first_failure(r, loc, "BFST buffer store failed.", first);
}

static void destroy_buffer(image_handle *img, _bfst2_buffer_t *buf, const source_location &loc,
                           bfst2_error_t *first) {
    bfst_call_result r = timed_bfst_call(img, "bfst2_buffer_destroy", loc, prof(img, PROF_BUFFER_DESTROY),
                                         bfst2_buffer_destroy, buf, uint64_t(0));
    keep_first_failure(r, loc, "BFST buffer destroy failed.", first);
}

// Stores len bytes of memory into the open BLOB.
static uint32_t store_chunk(image_handle *img, const void *data, uint64_t len) {
    // One API buffer serves one chunk and is destroyed before returning, also after a failed
    // attach or store, so the caller's memory is needed only during the call. The const_cast is
    // there because the attach call takes a non-const pointer; the buffer is used here only as a
    // source for the store.
    _bfst2_buffer_t *buf = nullptr;
    bfst_call_result r = timed_bfst_call(img, "bfst2_buffer_create", PGNBFST_HERE,
                                         prof(img, PROF_BUFFER_CREATE), bfst2_buffer_create,
                                         uint64_t(0), &buf);
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST buffer create failed.");
        return pgnbfst_map_error(r.code);
    }
    bfst2_error_t first = 0;
    r = timed_bfst_call(img, "bfst2_buffer_attach_memory", PGNBFST_HERE,
                        prof(img, PROF_BUFFER_ATTACH_MEMORY), bfst2_buffer_attach_memory, buf,
                        const_cast<void *>(data), len, uint64_t(0));
    keep_first_failure(r, PGNBFST_HERE, "BFST buffer attach failed.", &first);
    if (first == 0) store_buffer(img, buf, len, PGNBFST_HERE, &first);
    destroy_buffer(img, buf, PGNBFST_HERE, &first);
    return pgnbfst_map_error(first);
}

// Session and store context for the next chunk.
static uint32_t ensure_store(image_handle *img) {
    // Called before each chunk and does nothing while a BLOB is open. After finish_blob both the
    // session and the store have ended, so the first chunk of the next BLOB starts both. A session
    // still started from earlier reads is used as it is.
    pgnbfst_info_t *info = img->bfst;
    if (!info->session_started) {
        bfst2_error_t code = start_bfst_session(img);
        if (code != 0) return pgnbfst_map_error(code);
    }
    if (!info->store) {
        bfst2_error_t code = start_bfst_store(img);
        if (code != 0) {
            // A session without a store is not left running after the failure, so the next attempt
            // starts from the same state as the first.
            if (info->session_started) finish_bfst_session(img);
            return pgnbfst_map_error(code);
        }
    }
    return 0;
}

static void drop_cached_extent(pgnbfst_info_t *info) {
    info->cache_tag.clear();
    info->cache_length = 0;
    info->cache_image_offset = 0;
    info->cache_blob_offset = 0;
}

static bool cache_empty(const pgnbfst_info_t *info) {
    return info->cache_tag.empty() && info->cache_length == 0;
}

// Stores data that must arrive in ascending image order and cuts it into BLOBs of at most
// blob_limit bytes. Writing behind next_offset is refused, because those bytes are already in a
// BLOB. On an error *stored tells how many bytes went into a store before it, which does not mean
// that their BLOB was recorded.
static uint32_t write_image(image_handle *img, const void *data, uint64_t len, uint64_t off,
                            uint64_t *stored) {
    pgnbfst_info_t *info = img->bfst;
    // Must come first: finish_blob asserts that no retrieve is open, and a full BLOB can be
    // finished further down in this same call.
    if (info->retrieve) finish_bfst_retrieve(img);
    // The cached extent is dropped unless it begins at or after the end of the write. With an
    // entry starting at 4096, a write of 4096 bytes at 0 keeps it and one of 4097 bytes drops it.
    // An entry that lies wholly before the write is dropped too, which costs one more lookup and
    // nothing else.
    if (len != 0 && !cache_empty(info) && info->cache_image_offset < off + len) drop_cached_extent(info);
    // A gap ends the open BLOB, since an extent covers one unbroken range of the image. The
    // skipped range itself gets no extent. Only after the finish may next_offset jump, because
    // finish_blob computes the start of the BLOB from it.
    if (off > info->next_offset) {
        if (info->blob_bytes > 0) {
            BLOG(PGN_LOG_INFO, "BFST seek from offset %lu to %lu, finish processing BLOB.\n",
                 ul(info->next_offset), ul(off));
            uint32_t rc = finish_blob_in_image_gp(img);
            if (rc != 0) return rc;
        }
        info->next_offset = off;
    } else if (off < info->next_offset) {
        BLOG(PGN_LOG_ERROR, "BFST seek back from offset %lu not allowed.\n", ul(info->next_offset));
        return STS_EINTERNAL;
    }
    *stored = 0;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // With a limit of 100 and 70 bytes already in the open BLOB, a write of 250 bytes is stored as
    // chunks of 30, 100, 100 and 20. The first three each complete a BLOB and the last stays open
    // for the next write or the disconnect.
    while (*stored < len) {
        const uint64_t room = info->blob_limit - info->blob_bytes;
        COM_ASSERT(room != 0, "BLOB over its limit");
        const uint64_t chunk = std::min(len - *stored, room);
        uint32_t rc = ensure_store(img);
        if (rc != 0) return rc;
        rc = store_chunk(img, p, chunk);
        if (rc != 0) return rc;
        p += chunk;
        info->next_offset += chunk;
        info->blob_bytes += chunk;
        *stored += chunk;
        img->stats.ingest_data_bytes += chunk;
        COM_ASSERT(info->blob_bytes <= info->blob_limit, "BLOB over its limit");
        // A full BLOB is finished at once and not at the next write. This keeps room above zero at
        // the top of the loop, which the assert there relies on.
        if (info->blob_bytes == info->blob_limit) {
            rc = finish_blob_in_image_gp(img);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

// stored may be null when the caller does not need the count. Any error, including a refused seek
// backwards, marks the image as failed, so that its open BLOB is cancelled on disconnect.
uint32_t pgnbfst_write_gp(image_handle *img, const void *data, uint64_t len, uint64_t off,
                          uint64_t *stored) {
    COM_ASSERT(img && img->bfst, "image has no BFST state");
    uint64_t dummy = 0;
    if (!stored) stored = &dummy;
    *stored = 0;
    const uint32_t rc = write_image(img, data, len, off, stored);
    if (rc != 0) img->failed = true;
    return rc;
}

// Reserves n bytes, using the image's credit before asking the server for the missing part. With a
// credit of 30 and n of 100 it requests 70 and leaves 0; with whole_blob and a blob_limit of 1000
// it requests 1000 and leaves 930, so that following calls need no message. A failure leaves the
// credit unchanged.
uint32_t pgnbfst_reserve_lsu_gp(image_handle *img, uint64_t n, bool whole_blob) {
    COM_ASSERT(img && img->bfst, "image has no BFST state");
    if (img->space_credit >= n) {
        img->space_credit -= n;
        return 0;
    }
    uint64_t request = n - img->space_credit;
    if (whole_blob && request < img->bfst->blob_limit) request = img->bfst->blob_limit;
    mi_reserve_lsuspace_req_t req = {};
    req.file_id = img->file_id;
    req.bytes = request;
    mi_status_reply_t reply = {};
    int rc = miSendRequest(img->mi, MI_RESERVE_LSUSPACE, &req, &reply);
    miFreeReply(MI_RESERVE_LSUSPACE, &reply);
    if (rc != 0) {
        BLOG(PGN_LOG_ERROR, "Message(MI_RESERVE_LSUSPACE) Send Failed:%d\n", rc);
        return static_cast<uint32_t>(rc);
    }
    if (reply.status != 0) {
        // A refusal is logged as information only when whole_blob enlarged the request, and as an
        // error when just the missing bytes were asked for.
        BLOG(whole_blob ? PGN_LOG_INFO : PGN_LOG_ERROR,
             "Received error(%d) from server, MI_RESERVE_LSUSPACE for %lld bytes failed\n",
             reply.status, static_cast<long long>(request));
        return static_cast<uint32_t>(reply.status);
    }
    img->space_credit += request;
    img->space_credit -= n;
    return 0;
}

// ---- read -----------------------------------------------------------------------

// Destroys the image's retrieve context; a failure is only logged.
static void destroy_retrieve(image_handle *img) {
    pgnbfst_info_t *info = img->bfst;
    bfst_call_result r = timed_bfst_call(img, "bfst2_retrieve_destroy", PGNBFST_HERE,
                                         prof(img, PROF_RETRIEVE_DESTROY), bfst2_retrieve_destroy,
                                         info->retrieve, uint64_t(0));
    if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST retrieve destroy failed.");
    info->retrieve = nullptr;
}

// Ends the open retrieve and forgets its tag. Errors are only logged, because the bytes have
// already been delivered; the session stays started and can serve another retrieve or a store.
static void finish_bfst_retrieve(image_handle *img) {
    pgnbfst_info_t *info = img->bfst;
    COM_ASSERT(info->retrieve, "no retrieve context");
    bfst_call_result r = timed_bfst_call(img, "bfst2_retrieve_finish", PGNBFST_HERE,
                                         prof(img, PROF_RETRIEVE_FINISH), bfst2_retrieve_finish,
                                         info->retrieve, uint64_t(0));
    if (r.code != 0) pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST retrieve finish failed.");
    destroy_retrieve(img);
    info->retrieve_tag.clear();
}

// The extent at image offset o: its tag (empty for a sparse range), the
// offset in the BLOB and the bytes available from o.
static uint32_t get_extent_from_server(image_handle *img, uint64_t o, const tag_copy **tag,
                                       uint64_t *blob_offset, uint64_t *avail) {
    // Answers from the one-entry cache or asks the server. The returned tag pointer leads into
    // that cache and is valid only until the next lookup, write or truncate on this image. Zero
    // avail with a result of 0 means that the server has nothing at this offset.
    pgnbfst_info_t *info = img->bfst;
    static const tag_copy none;
    *tag = &none;
    *blob_offset = 0;
    *avail = 0;
    const char *word = "hit";
    // The offset must lie within the cached range, its end excluded. The distance is computed only
    // after o is known not to be below the start, so the unsigned subtraction cannot wrap, and no
    // sum of start and length is needed.
    if (cache_empty(info) || o < info->cache_image_offset ||
        o - info->cache_image_offset >= info->cache_length) {
        mi_bfst_get_extent_req_t req = {};
        req.file_id = img->file_id;
        req.offset = o;
        mi_bfst_get_extent_reply_t reply = {};
        int rc = miSendRequest(img->mi, MI_BFST_GET_EXTENT, &req, &reply);
        if (rc != 0) {
            miFreeReply(MI_BFST_GET_EXTENT, &reply);
            BLOG(PGN_LOG_ERROR, "Message(MI_BFST_GET_EXTENT) send failed: %d\n", rc);
            return static_cast<uint32_t>(rc);
        }
        if (reply.status != 0) {
            const int32_t st = reply.status;
            miFreeReply(MI_BFST_GET_EXTENT, &reply);
            BLOG(PGN_LOG_ERROR, "Received error(%d) from server.\n", st);
            return static_cast<uint32_t>(st);
        }
        // The tag text and the two numbers are copied out before miFreeReply, which releases what
        // the reply points to.
        const std::string text = reply.tag ? reply.tag : "";
        const uint64_t r_off = reply.tag_offset, r_len = reply.length;
        miFreeReply(MI_BFST_GET_EXTENT, &reply);
        // An extent of length zero is not cached; the earlier entry remains, and the caller sees
        // avail at 0.
        if (r_len == 0) return 0;
        tag_copy fresh;
        if (!text.empty()) {
            BLOG(PGN_LOG_TRACE, "Get extent for offset %#lx returned tag %s. Offset %#lx, length %#lx.\n",
                 ul(o), text.c_str(), ul(r_off), ul(r_len));
            api_tag t;
            const size_t n = text.size() / 2;
            bfst_call_result r;
            // The text must hold two digits for each byte and at most 255 bytes: 40 characters
            // give a 20-byte tag, while 41 or 512 characters are refused before the conversion
            // could write past the local tag.
            if (n > 255 || text.size() % 2 != 0) {
                r.code = BFST2_ERROR_INVALID_TAG_FORMAT;
                r.seconds = 0;
            } else {
                t.set_length(static_cast<uint32_t>(n));
                auto convert = [&](char **err) {
                    return bfst2_ascii_to_tag(text.c_str(), static_cast<uint32_t>(text.size()), t.get(), err);
                };
                r = timed_bfst_call(img, "bfst2_ascii_to_tag", PGNBFST_HERE, prof(img, PROF_ASCII_TO_TAG),
                                    convert);
            }
            if (r.code != 0) {
                const char *api = bfst2_get_error_string(r.code);
                BLOG(PGN_LOG_ERROR, "Error converting \"%s\" to BLOB tag: 0x%X [%s]: %s\n", text.c_str(),
                     r.code, api ? api : "", r.text.c_str());
                return pgnbfst_map_error(r.code);
            }
            fresh = t.copy();
        } else {
            BLOG(PGN_LOG_TRACE, "Get extent for offset %#lx returned a sparse region with length %#lx.\n",
                 ul(o), ul(r_len));
        }
        // The entry is replaced only after the conversion succeeded, so a bad reply leaves the
        // earlier one intact. It is anchored at the requested offset, not at the start of the
        // extent, so later reads further on hit it while reads before o miss.
        info->cache_tag = std::move(fresh);
        info->cache_image_offset = o;
        info->cache_blob_offset = r_off;
        info->cache_length = r_len;
        word = "miss";
    }
    *tag = &info->cache_tag;
    *blob_offset = info->cache_blob_offset + (o - info->cache_image_offset);
    *avail = info->cache_image_offset + info->cache_length - o;
    if (!info->cache_tag.empty())
        BLOG(PGN_LOG_DEBUG,
             "Tag cache %s. Requested image offset %#lx, BLOB start offset %#lx. Available length %#lx.\n",
             word, ul(o), ul(*blob_offset), ul(*avail));
    else
        BLOG(PGN_LOG_DEBUG, "Tag cache %s. Requested image offset %#lx, sparse extent. Available length %#lx.\n",
             word, ul(o), ul(*avail));
    return 0;
}

// Opens a retrieve on one BLOB in the started session. retrieve_tag is set only after the start
// succeeded; on failure the context is destroyed, so an open retrieve always has its matching tag.
static uint32_t start_bfst_retrieve(image_handle *img, const tag_copy &tag) {
    pgnbfst_info_t *info = img->bfst;
    bfst_call_result r = timed_bfst_call(img, "bfst2_retrieve_create", PGNBFST_HERE,
                                         prof(img, PROF_RETRIEVE_CREATE), bfst2_retrieve_create,
                                         info->session, uint64_t(0), &info->retrieve);
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST retrieve create failed.");
        info->retrieve = nullptr;
    } else {
        const pgn_config_t &cfg = pgnconfig_get();
        // The API is asked to buffer if the configuration turns server read buffering on, or if
        // the read cache size is 0.
        const uint64_t flags = cfg.server_read_buffered > 0 || cfg.read_cache_size == 0 ? BFST2_FLAG_BUFFERING : 0;
        api_tag t;
        t.from(tag);
        const _bfst2_tag_t *tp = t.get();
        r = timed_bfst_call(img, "bfst2_retrieve_start", PGNBFST_HERE, prof(img, PROF_RETRIEVE_START),
                            bfst2_retrieve_start, info->retrieve, tp, flags);
        if (r.code != 0) {
            pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST retrieve start failed.");
        } else {
            info->retrieve_tag = tag;
            return 0;
        }
    }
    if (info->retrieve) destroy_retrieve(img);
    return pgnbfst_map_error(r.code);
}

// Reads up to n bytes from offset b of one BLOB straight into dst. It may deliver less than n
// without an error, so the caller has to loop. The session is started on demand, and on failure
// *got is 0 even if some bytes already reached dst.
static uint32_t retrieve_extent_from_blob(image_handle *img, const tag_copy &tag, uint64_t b,
                                          void *dst, uint64_t n, uint64_t *got) {
    pgnbfst_info_t *info = img->bfst;
    *got = 0;
    if (!info->session_started) {
        bfst2_error_t code = start_bfst_session(img);
        if (code != 0) return pgnbfst_map_error(code);
    }
    // Consecutive reads from the same BLOB keep one retrieve open and only seek; a change of BLOB
    // closes it and opens another.
    if (info->retrieve && info->retrieve_tag != tag) finish_bfst_retrieve(img);
    if (!info->retrieve) {
        uint32_t rc = start_bfst_retrieve(img, tag);
        if (rc != 0) return rc;
    }
    uint64_t remaining = 0;
    bfst_call_result r = timed_bfst_call(img, "bfst2_retrieve_seek", PGNBFST_HERE,
                                         prof(img, PROF_RETRIEVE_SEEK), bfst2_retrieve_seek,
                                         info->retrieve, b, uint64_t(0), &remaining);
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST retrieve seek failed.");
        return pgnbfst_map_error(r.code);
    }
    _bfst2_buffer_t *buf = nullptr;
    r = timed_bfst_call(img, "bfst2_buffer_create", PGNBFST_HERE, prof(img, PROF_BUFFER_CREATE),
                        bfst2_buffer_create, uint64_t(0), &buf);
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST buffer create failed.");
        return pgnbfst_map_error(r.code);
    }
    bfst2_error_t first = 0;
    r = timed_bfst_call(img, "bfst2_buffer_attach_memory", PGNBFST_HERE,
                        prof(img, PROF_BUFFER_ATTACH_MEMORY), bfst2_buffer_attach_memory, buf, dst, n,
                        uint64_t(0));
    if (r.code != 0) {
        pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST buffer attach failed.");
        first = r.code;
    } else {
        // The request is limited to what the BLOB still holds after the seek: for n of 1000 with
        // 600 remaining it asks for 600.
        const uint64_t k = std::min(n, remaining);
        uint64_t retrieved = 0, left = 0;
        r = timed_bfst_call(img, "bfst2_retrieve_buffer", PGNBFST_HERE, prof(img, PROF_RETRIEVE_BUFFER),
                            bfst2_retrieve_buffer, info->retrieve, buf, k, uint64_t(0), &retrieved, &left);
        img->stats.close_latency_ms += whole_ms(r.seconds);
        keep_first_failure(r, PGNBFST_HERE, "BFST buffer retrieve failed.", &first);
        if (first == 0) {
            // Never report more than was asked for.
            *got = std::min(retrieved, k);
            BLOG(PGN_LOG_DEBUG, "bytes retrieved %lld \n", static_cast<long long>(*got));
        }
    }
    destroy_buffer(img, buf, PGNBFST_HERE, &first);
    if (first != 0) *got = 0;
    return pgnbfst_map_error(first);
}

// Fills dst by walking over the extents from off. Sparse ranges become zeros without any BLOB
// traffic. A result of 0 with *nread below len means that the data ended early, so callers must
// check both. An image with an open store cannot be read, which the assert enforces.
uint32_t pgnbfst_read_gp(image_handle *img, void *dst, uint64_t len, uint64_t off, uint64_t *nread) {
    COM_ASSERT(img && img->bfst && !img->bfst->store, "image cannot be read now");
    pgnbfst_info_t *info = img->bfst;
    *nread = 0;
    if (len == 0) return 0;
    unsigned char *out = static_cast<unsigned char *>(dst);
    uint32_t status = 0;
    for (;;) {
        const tag_copy *tag = nullptr;
        uint64_t blob_offset = 0, avail = 0;
        status = get_extent_from_server(img, off, &tag, &blob_offset, &avail);
        // Covers both the end of the data and a failed lookup, since the lookup sets avail to 0
        // before it can fail. status tells them apart and is returned after the cleanup below.
        if (avail == 0) {
            BLOG(PGN_LOG_DEBUG, "Got zero length extent, bailing out.\n");
            break;
        }
        const uint64_t chunk = std::min(len - *nread, avail);
        uint64_t got = 0;
        if (!tag->empty()) {
            // A private copy, because the pointer leads into the extent cache and not into storage
            // owned by this call.
            const tag_copy t = *tag;
            status = retrieve_extent_from_blob(img, t, blob_offset, out, chunk, &got);
            if (status != 0) break;
            if (got == 0) {
                BLOG(PGN_LOG_WARNING, "Unexpected zero length read, bailing out.\n");
                break;
            }
        } else {
            memset(out, 0, chunk);
            got = chunk;
        }
        *nread += got;
        off += got;
        out += got;
        // A complete read returns with the retrieve and the session still open, so that the next
        // read in the same BLOB needs only a seek. A later write, a read of another BLOB or the
        // disconnect closes the retrieve. Every other way out of the loop closes both below.
        if (*nread == len) return 0;
    }
    if (info->retrieve) finish_bfst_retrieve(img);
    if (info->session_started) finish_bfst_session(img);
    return status;
}

void pgnbfst_notify_truncate(image_handle *img, uint64_t offset) {
    COM_ASSERT(img && img->bfst, "image has no BFST state");
    // The whole entry is dropped whatever the offset is. That may cost one extra lookup, but no
    // range beyond the new end can be answered from the cache.
    drop_cached_extent(img->bfst);
}

// ---- include by reference ----------------------------------------------------------

uint32_t pgnbfst_include_in_image_gp(image_handle *src, uint64_t s, uint64_t len, image_handle *tgt,
                                     uint64_t t, uint64_t *stored) {
    // Adds len bytes of the source image to the target by naming the BLOBs that hold them, so
    // their data does not pass through this process. The source supplies only extents; all stores,
    // timings and statistics belong to the target. As with a write, the target offset must not go
    // backwards, and a gap first finishes the open BLOB. stored must not be null here.
    COM_ASSERT(src && src->bfst && tgt && tgt->bfst && !tgt->bfst->retrieve, "bad include");
    pgnbfst_info_t *ti = tgt->bfst;
    if (t > ti->next_offset) {
        if (ti->blob_bytes > 0) {
            BLOG(PGN_LOG_INFO, "BFST gap from offset %#lx to %#lx found. Finish processing\n",
                 ul(ti->next_offset), ul(t));
            uint32_t rc = finish_blob_in_image_gp(tgt);
            if (rc != 0) return rc;
        }
        ti->next_offset = t;
    } else if (t < ti->next_offset) {
        BLOG(PGN_LOG_ERROR, "BFST seek back from offset %#lx not allowed\n", ul(ti->next_offset));
        return STS_EINVAL;
    }
    *stored = 0;
    while (len > 0) {
        const tag_copy *tag = nullptr;
        uint64_t blob_offset = 0, avail = 0;
        uint32_t rc = get_extent_from_server(src, s, &tag, &blob_offset, &avail);
        if (rc != 0) {
            BLOG(PGN_LOG_ERROR, "Couldn't get the BFST source tag for image %s and offset %#lx \n",
                 src->name ? src->name : "", ul(s));
            return rc;
        }
        // Unlike a read, an include cannot bridge a sparse range: there is no BLOB to refer to, so
        // the call ends with STS_EINVAL and *stored shows how far it got.
        if (avail == 0 || tag->empty()) {
            BLOG(PGN_LOG_ERROR, "No data available in source image %s at offset %#lx \n",
                 src->name ? src->name : "", ul(s));
            return STS_EINVAL;
        }
        const uint64_t room = ti->blob_limit - ti->blob_bytes;
        COM_ASSERT(room != 0, "BLOB over its limit");
        // Each step is bounded by the request, the source extent and the free room in the target
        // BLOB. With 1000 bytes wanted, 600 in the extent and 400 of room, the first step takes
        // 400 and fills the BLOB; the next takes the remaining 200 of that extent into a new one.
        const uint64_t chunk = std::min({len, avail, room});
        rc = ensure_store(tgt);
        if (rc != 0) return rc;
        api_tag at;
        at.from(*tag);
        _bfst2_buffer_t *buf = nullptr;
        bfst_call_result r = timed_bfst_call(tgt, "bfst2_buffer_create", PGNBFST_HERE,
                                             prof(tgt, PROF_BUFFER_CREATE), bfst2_buffer_create,
                                             uint64_t(0), &buf);
        if (r.code != 0) {
            pgnbfst_log_error(PGNBFST_HERE, r.code, r.text, "BFST buffer create failed.");
            return pgnbfst_map_error(r.code);
        }
        bfst2_error_t first = 0;
        r = timed_bfst_call(tgt, "bfst2_buffer_attach_tag", PGNBFST_HERE, prof(tgt, PROF_BUFFER_ATTACH_TAG),
                            bfst2_buffer_attach_tag, buf, at.get(), uint64_t(0));
        keep_first_failure(r, PGNBFST_HERE, "BFST buffer attach failed.", &first);
        if (first == 0) {
            // The buffer stands for the whole source BLOB, so it is positioned at the wanted bytes
            // before the store takes chunk bytes from there.
            r = timed_bfst_call(tgt, "bfst2_buffer_seek", PGNBFST_HERE, prof(tgt, PROF_BUFFER_SEEK),
                                bfst2_buffer_seek, buf, blob_offset, uint64_t(0));
            keep_first_failure(r, PGNBFST_HERE, "BFST buffer seek on tag failed.", &first);
        }
        if (first == 0) store_buffer(tgt, buf, chunk, PGNBFST_HERE, &first);
        // The detach and the destroy run after a failed attach, seek or store too, so that the
        // buffer is released in any case; first still holds the earliest error.
        r = timed_bfst_call(tgt, "bfst2_buffer_detach", PGNBFST_HERE, prof(tgt, PROF_BUFFER_DETACH),
                            bfst2_buffer_detach, buf, uint64_t(0));
        keep_first_failure(r, PGNBFST_HERE, "BFST buffer detach failed.", &first);
        destroy_buffer(tgt, buf, PGNBFST_HERE, &first);
        if (first != 0) return pgnbfst_map_error(first);
        s += chunk;
        ti->next_offset += chunk;
        ti->blob_bytes += chunk;
        *stored += chunk;
        // Counted as synthesized bytes, apart from the ingest_data_bytes of ordinary writes, so
        // that the extent record can tell the two kinds of data in one BLOB apart.
        tgt->stats.ingest_synth_bytes += chunk;
        len -= chunk;
        BLOG(PGN_LOG_DEBUG, "Bytes stitched in this iteration %lu. Total bytes stitched in this call so far %llu\n",
             ul(chunk), ull(*stored));
        COM_ASSERT(ti->blob_bytes <= ti->blob_limit, "BLOB over its limit");
        // Same rule as for writes: a full BLOB is finished at once, so the next turn of the loop
        // finds room again.
        if (ti->blob_bytes == ti->blob_limit) {
            rc = finish_blob_in_image_gp(tgt);
            if (rc != 0) return rc;
        }
    }
    return 0;
}
