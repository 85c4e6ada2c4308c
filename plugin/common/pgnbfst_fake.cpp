// A stand-in for the BFST client API in the tests (see pgnbfst_fake.h).
#include "plugin/common/pgnbfst_fake.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"

// Simulates a BFST server in memory, so that code using the API can be run and its calls checked
// without a network. Objects go through the order the API asks for: credential, handle, connect,
// open, session, then one store or retrieve at a time, and calls out of order are refused with an
// error code and text. Finished stores put their bytes into a shared map of BLOBs by tag, from
// which retrieves and tag buffers read. One shared control object holds that map, the recorded
// calls and the failures and delays a test asks for, and its mutex is not recursive, so helpers
// that lock it must be called without it held.
struct _bfst2_credential_t {
    fake_bfst::Connect c;
};
// Moves from disconnected to connected to opened, and back to disconnected in one step. It can be
// destroyed only when disconnected.
struct _bfst2_handle_t {
    int state = BFST2_HANDLE_STATE_DISCONNECTED;
    // Set by session create and cleared by session destroy, not by session finish; while it is set
    // the handle cannot be disconnected.
    bool has_session = false;
    fake_bfst::Connect c;
};
// Goes from idle to started, and to in operation while a store or retrieve object exists on it.
// Destroying that object brings it back to started, so several can follow one another in one
// started session.
struct _bfst2_session_t {
    // Not owned. The session needs it when destroyed, to clear the handle's session mark.
    _bfst2_handle_t *handle = nullptr;
    int state = BFST2_SESSION_STATE_IDLE;
};
// Collects the whole BLOB in memory; other objects cannot see the bytes until a successful finish
// copies them to the shared map.
struct _bfst2_store_t {
    _bfst2_session_t *session = nullptr;
    unsigned state = BFST_STORE_CREATED;
    std::vector<uint8_t> data;
    // Upper-case hexadecimal, empty until the store is tagged and again after a cancel.
    std::string tag;
    // Simulated bytes sent: 4096 for a new full piece, 32 for a reference. It feeds both
    // statistics calls.
    uint64_t tx = 0;
};
struct _bfst2_retrieve_t {
    _bfst2_session_t *session = nullptr;
    unsigned state = BFST_RETRIEVE_IDLE;
    std::string tag;
    // Offset of the next byte to read; moved by seek and by each buffer read.
    uint64_t pos = 0;
};
// Describes where data comes from or goes to and owns no attached memory. The type decides which
// of the other fields count.
struct _bfst2_buffer_t {
    int type = 0;  // 0 detached, 1 memory, 2 tag
    uint8_t *mem = nullptr;
    uint64_t len = 0;
    std::string tag;
    // Used for tag buffers only; memory buffers are read and written from their start.
    uint64_t offset = 0;
};

namespace fake_bfst {

namespace {
Control g_control;
// Shared by all stores and kept by reset(false), so a second store of the same content is counted
// as references.
std::set<uint64_t> g_seen;  // content hashes of pieces already sent
// Serial number that makes each new tag unique. reset() does not set it back, so tags do not
// repeat within a process.
uint64_t g_tags = 0;
unsigned g_handles = 0;     // handles created and not destroyed
}  // namespace

// Gives out the live object, not a copy. A test that reads or changes it while other threads make
// API calls has to hold its mutex.
Control &control() { return g_control; }

// Clears the settings and records of one test. The initialized mark and the counts of live objects
// and handles stay, because objects may still exist across a reset.
void reset(bool all) {
    std::lock_guard<std::mutex> l(g_control.mu);
    g_control.fail.clear();
    g_control.busy_left = 0;
    g_control.delay.clear();
    g_control.calls.clear();
    g_control.connects.clear();
    g_control.accepted_secret.clear();
    g_control.retrieve_start_flags = 0;
    g_control.commits.clear();
    // Without all, stored BLOBs and known pieces survive together, so a test can clear its call
    // record between a backup and a restore, or before a second backup that should find known
    // content.
    if (all) {
        g_control.blobs.clear();
        g_seen.clear();
    }
}

// Counts calls recorded by enter(), including those that were then refused or made to fail. The
// name must match exactly.
int count(const std::string &name) {
    std::lock_guard<std::mutex> l(g_control.mu);
    return static_cast<int>(std::count(g_control.calls.begin(), g_control.calls.end(), name));
}

}  // namespace fake_bfst

namespace {

using fake_bfst::g_control;
using fake_bfst::g_handles;

// Builds the error text and passes the code through, so callers can return its result directly. It
// takes no lock and may be called with the mutex held.
bfst2_error_t fail(char **err, const char *fn, bfst2_error_t code, const char *what) {
    if (err) {
        char buf[512];
        // snprintf cuts a longer text to 511 characters and a zero. The strdup copy is released by
        // the caller through bfst2_free_error_string().
        snprintf(buf, sizeof buf, "%s() failed: %s", fn, what);
        *err = strdup(buf);
    }
    return code;
}

// Records the call, sleeps when asked; a non-zero result when the call is
// switched to fail.
bfst2_error_t enter(const char *fn, char **err) {
    // Both values are copied out under the lock and used after it, so a delayed call does not hold
    // up other threads.
    double delay = 0;
    uint32_t code = 0;
    {
        std::lock_guard<std::mutex> l(g_control.mu);
        g_control.calls.push_back(fn);
        auto d = g_control.delay.find(fn);
        if (d != g_control.delay.end()) delay = d->second;
        auto f = g_control.fail.find(fn);
        if (f != g_control.fail.end() && !f->second.empty()) {
            // Each call uses up one entry, and an entry of 0 means success. With the list {0, 5}
            // the first call passes, the second returns 5 and later ones pass again.
            code = f->second.front();
            f->second.erase(f->second.begin());
        }
    }
    // The delay is in seconds and usleep takes microseconds: 0.25 becomes 250000.
    if (delay > 0) usleep(static_cast<useconds_t>(delay * 1e6));
    if (code != 0) return fail(err, fn, code, "injected failure");
    return 0;
}

// Counts a new API object live and hands it to the caller.
template <class T>
bfst2_error_t hand_out(T *obj, T **out) {
    *out = obj;
    // Locks the mutex itself, so the caller must not hold it.
    std::lock_guard<std::mutex> l(g_control.mu);
    g_control.live_objects++;
    return 0;
}

// Counterpart of hand_out(): one object fewer is live. It also locks, so any lock the caller took
// must be released first.
template <class T>
bfst2_error_t destroy_object(T *obj) {
    delete obj;
    std::lock_guard<std::mutex> l(g_control.mu);
    g_control.live_objects--;
    return 0;
}

// A store or retrieve object: the session must be started and is in
// operation until the object is destroyed.
template <class T>
bfst2_error_t create_on_session(const char *fn, _bfst2_session_t *s, T **out, char **err) {
    // Both refusals come before the allocation, so a failed create leaves neither an object nor a
    // changed session.
    if (s->state == BFST2_SESSION_STATE_IDLE) return fail(err, fn, BFST2_ERROR_SESSION, "Session not started.");
    if (s->state == BFST2_SESSION_STATE_IN_OPERATION)
        return fail(err, fn, BFST2_ERROR_SESSION, "Session still in operation.");
    s->state = BFST2_SESSION_STATE_IN_OPERATION;
    auto *obj = new T;
    obj->session = s;
    return hand_out(obj, out);
}

// Destroys a store or retrieve object and gives its session back.
template <class T>
bfst2_error_t destroy_on_session(T *obj) {
    // Has to come before the delete, since the session is reached through the object. It goes back
    // to started, not idle, so the caller can create the next object at once and still has to
    // finish the session.
    obj->session->state = BFST2_SESSION_STATE_STARTED;
    return destroy_object(obj);
}

// Records the call and returns at once on an injected failure, before the function has changed any
// state. It needs a parameter named error_string. Calls whose failure must also change an object's
// state use enter() directly instead.
#define ENTER(fn)                                   \
    do {                                            \
        bfst2_error_t e_ = enter(#fn, error_string); \
        if (e_ != 0) return e_;                      \
    } while (0)

// Two upper-case digits for each byte, high half first: 0x2F gives "2F". The keys of the BLOB map
// are made this way, so another letter case here would break every lookup by tag.
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string tag_hex(const _bfst2_tag_t *t) { return hex(t->bytes, t->length); }

// A content hash that depends on byte order; the unsigned multiplication wraps by definition. It
// is used to recognise pieces and to fill half of a tag, not to protect anything.
uint64_t fnv(const uint8_t *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

void append(_bfst2_store_t *s, const uint8_t *p, uint64_t n) {
    // Pieces of 4 KiB at BLOB offsets: new content goes in full, known
    // content as a reference.
    std::lock_guard<std::mutex> l(g_control.mu);
    // Starts at the piece that holds the old end, because new bytes may complete it. With 5000
    // bytes present and 5000 added, the loop begins at 4096, counts the piece from 4096 to 8192
    // and leaves the last 1808 bytes uncounted until a later append fills that piece.
    const size_t before = s->data.size();
    s->data.insert(s->data.end(), p, p + n);
    for (size_t at = before / 4096 * 4096; at < s->data.size(); at += 4096) {
        const size_t len = std::min<size_t>(4096, s->data.size() - at);
        // Skips a piece without new bytes, which happens when nothing was added.
        if (at + len <= before) continue;
        if (len < 4096 && at + len != s->data.size()) continue;
        if (len == 4096) {
            // insert() reports whether the hash was new, so looking up and remembering are one
            // step. Two equal new pieces cost 4096 + 32 = 4128.
            if (fake_bfst::g_seen.insert(fnv(s->data.data() + at, len)).second)
                s->tx += 4096;
            else
                s->tx += 32;
        }
    }
}

// The refusal of a retrieve that is not started; an injected failure of a
// started one puts it in error.
bfst2_error_t retrieve_entry(const char *fn, _bfst2_retrieve_t *r, char **error_string) {
    // Runs first so that refused calls are recorded as well, and an injected code wins over the
    // refusal for a wrong state. A result of 0 therefore means that the retrieve is started.
    const bfst2_error_t injected = enter(fn, error_string);
    if (r->state == BFST_RETRIEVE_STARTED) {
        if (injected) r->state = BFST_RETRIEVE_ERROR;
        return injected;
    }
    if (injected) return injected;
    if (r->state == BFST_RETRIEVE_ERROR)
        return fail(error_string, fn, BFST2_ERROR_OPERATION_IN_ERROR, "Retrieve context in error.");
    return fail(error_string, fn, BFST2_ERROR_OPERATION_NOT_STARTED, "Retrieve not started.");
}

}  // namespace

extern "C" {

bfst2_error_t bfst2_initialize(const char *, char **error_string) {
    ENTER(bfst2_initialize);
    // enter() has released the mutex by now; taking it before ENTER would lock it twice.
    std::lock_guard<std::mutex> l(g_control.mu);
    if (g_control.initialized)
        return fail(error_string, "bfst2_initialize", BFST2_ERROR_API_ALREADY_INITIALIZED, "called when API already initialized.");
    g_control.initialized = true;
    return 0;
}

bfst2_error_t bfst2_finalize(char **error_string) {
    ENTER(bfst2_finalize);
    std::lock_guard<std::mutex> l(g_control.mu);
    if (!g_control.initialized) return fail(error_string, "bfst2_finalize", BFST2_ERROR_API_NOT_INITIALIZED, "API not initialized");
    // Only handles block this, not credentials or other objects. The text names an inner function,
    // so with two handles left it reads "finalise_internal() failed: There are 2 allocated BFST
    // handles."
    if (g_handles > 0)
        return fail(error_string, "finalise_internal", BFST2_ERROR_HANDLES_STILL_ALLOCATED,
                    ("There are " + std::to_string(g_handles) + " allocated BFST handles.").c_str());
    g_control.initialized = false;
    return 0;
}

// Neither recorded nor open to injected failures, so asking does not disturb a test's call counts.
bfst2_error_t bfst2_is_initialized(void) {
    std::lock_guard<std::mutex> l(g_control.mu);
    return g_control.initialized ? 0 : BFST2_ERROR_API_NOT_INITIALIZED;
}

// Matches the strdup in fail(). Like the lookup below, it leaves no trace in the recorded calls.
bfst2_error_t bfst2_free_error_string(char *error_string) {
    free(error_string);
    return 0;
}

const char *bfst2_get_error_string(bfst2_error_t code) {
    switch (code) {
    case 0: return "Success";
    case BFST2_ERROR_OUT_OF_MEMORY: return "Out of memory";
    case BFST2_ERROR_NETWORK_BUSY: return "Network busy";
    case BFST2_ERROR_BUSY: return "Busy";
    case BFST2_ERROR_INVALID_NETWORK_PASSWORD: return "Invalid network password or certificate mismatch";
    case BFST2_ERROR_BLOB_NOT_FOUND: return "BLOB not found";
    case BFST2_ERROR_FULL: return "BFST is full";
    case BFST2_ERROR_OUT_OF_DISK_SPACE:
    case BFST2_ERROR_OUT_OF_DISK_SPACE_ALT1: return "BFST out of disk space";
    case BFST2_ERROR_NETWORK: return "Network error";
    default: return "Unknown error";
    }
}

bfst2_error_t bfst2_credential_create_password(uint32_t method, const char *password, uint64_t,
                                               _bfst2_credential_t **out, char **error_string) {
    ENTER(bfst2_credential_create_password);
    // The certificate method is accepted only by the certificate call below, which in turn refuses
    // the others.
    if (method == BFST2_SECURITY_METHOD_TLS_SHA256_AES256)
        return fail(error_string, "bfst2_credential_create_password", BFST2_ERROR_INVALID_ARGUMENT,
                    "The selected security method cannot contain a password.");
    auto *c = new _bfst2_credential_t;
    c->c.method = method;
    c->c.secret = password ? password : "";
    return hand_out(c, out);
}

bfst2_error_t bfst2_credential_create_certificate_files(uint32_t method, uint32_t format, const char *ca,
                                                       const char *cert, const char *key, const char *crl,
                                                       uint64_t, _bfst2_credential_t **out, char **error_string) {
    ENTER(bfst2_credential_create_certificate_files);
    if (method != BFST2_SECURITY_METHOD_TLS_SHA256_AES256 || format != BFST2_CERTIFICATE_FORMAT_PEM)
        return fail(error_string, "bfst2_credential_create_certificate_files", BFST2_ERROR_INVALID_ARGUMENT, "bad method");
    // Null paths are optional and skipped. A path that cannot be read is itself the error text, so
    // the message shows which file it was. The contents are not looked at.
    for (const char *f : {ca, cert, key, crl})
        if (f && access(f, R_OK) != 0)
            return fail(error_string, "bfst2_credential_create_certificate_files", BFST2_ERROR_FILE_IO, f);
    auto *c = new _bfst2_credential_t;
    c->c.method = method;
    c->c.ca = ca ? ca : "";
    c->c.cert = cert ? cert : "";
    c->c.key = key ? key : "";
    c->c.crl = crl ? crl : "";
    return hand_out(c, out);
}

bfst2_error_t bfst2_credential_destroy(_bfst2_credential_t *c, uint64_t, char **error_string) {
    ENTER(bfst2_credential_destroy);
    return destroy_object(c);
}

bfst2_error_t bfst2_handle_create_remote_with_credential(const char *server, int port, uint32_t,
                                                         const char *serverid, _bfst2_credential_t *cred,
                                                         uint64_t, _bfst2_handle_t **out, char **error_string) {
    ENTER(bfst2_handle_create_remote_with_credential);
    if (!cred) return fail(error_string, "bfst2_handle_create_remote_with_credential", BFST2_ERROR_INVALID_ARGUMENT, "credential");
    auto *h = new _bfst2_handle_t;
    // A copy, so the credential may be destroyed as soon as the handle exists.
    h->c = cred->c;
    h->c.server = server ? server : "";
    h->c.serverid = serverid ? serverid : "";
    h->c.port = port;
    *out = h;
    // Does the work of hand_out() itself, because the handle count and the connect record belong
    // under the same lock and hand_out() would take it again.
    std::lock_guard<std::mutex> l(g_control.mu);
    g_control.live_objects++;
    g_handles++;
    // Recorded at creation, so an entry does not prove that bfst2_connect() was called or
    // succeeded.
    g_control.connects.push_back(h->c);
    return 0;
}

bfst2_error_t bfst2_handle_set_socket_option(_bfst2_handle_t *h, uint32_t option, int64_t value, uint64_t,
                                             char **error_string) {
    ENTER(bfst2_handle_set_socket_option);
    std::lock_guard<std::mutex> l(g_control.mu);
    if (option == BFST2_SOCKET_OPTION_READ_TIMEOUT) {
        h->c.read_timeout = value;
        // The record is a copy and has to be updated separately. The newest entry is this handle's
        // until another handle is created; the list can be empty after a reset(). Other options
        // are accepted without effect.
        if (!g_control.connects.empty()) g_control.connects.back().read_timeout = value;
    }
    return 0;
}

bfst2_error_t bfst2_handle_destroy(_bfst2_handle_t *h, uint64_t, char **error_string) {
    ENTER(bfst2_handle_destroy);
    if (h->state != BFST2_HANDLE_STATE_DISCONNECTED)
        return fail(error_string, "bfst2_handle_destroy", BFST2_ERROR_HANDLE_IS_STILL_CONNECTED, "The handle is still connected.");
    {
        std::lock_guard<std::mutex> l(g_control.mu);
        // The block ends the lock before destroy_object() takes it.
        g_handles--;
    }
    return destroy_object(h);
}

bfst2_error_t bfst2_connect(_bfst2_handle_t *h, uint64_t flags, char **error_string) {
    ENTER(bfst2_connect);
    std::lock_guard<std::mutex> l(g_control.mu);
    // The flags are noted before any check, so a test can see them even for a refused connect.
    if (!g_control.connects.empty()) g_control.connects.back().flags = flags;
    if (h->state != BFST2_HANDLE_STATE_DISCONNECTED)
        return fail(error_string, "bfst2_connect", BFST2_ERROR_HANDLE_IS_STILL_CONNECTED, "The handle is already connected.");
    // Each refused attempt uses up one, so 2 means that two connects fail and the third goes on.
    // The handle stays disconnected and can be tried again.
    if (g_control.busy_left > 0) {
        g_control.busy_left--;
        return fail(error_string, "bfst2_connect", g_control.busy_code, "busy");
    }
    // An empty accepted secret lets any credential through. Busy is answered first, so a wrong
    // secret shows only once the busy count is used up.
    if (!g_control.accepted_secret.empty() && h->c.secret != g_control.accepted_secret)
        return fail(error_string, "bfst2_connect", BFST2_ERROR_INVALID_NETWORK_PASSWORD, "authentication refused");
    h->state = BFST2_HANDLE_STATE_CONNECTED;
    return 0;
}

bfst2_error_t bfst2_disconnect(_bfst2_handle_t *h, uint64_t, char **error_string) {
    ENTER(bfst2_disconnect);
    if (h->state == BFST2_HANDLE_STATE_DISCONNECTED)
        return fail(error_string, "bfst2_disconnect", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "The handle is not connected.");
    // A finished session still counts; it has to be destroyed before the handle can be
    // disconnected.
    if (h->has_session)
        return fail(error_string, "bfst2_disconnect", BFST2_ERROR_SESSION, "There is an unfinished session.");
    h->state = BFST2_HANDLE_STATE_DISCONNECTED;
    return 0;
}

bfst2_error_t bfst2_open(_bfst2_handle_t *h, uint64_t, char **error_string) {
    ENTER(bfst2_open);
    if (h->state != BFST2_HANDLE_STATE_CONNECTED)
        return fail(error_string, "bfst2_open", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "The handle is not connected.");
    h->state = BFST2_HANDLE_STATE_OPENED;
    return 0;
}

bfst2_error_t bfst2_get_tag_length(_bfst2_handle_t *h, int32_t *len, char **error_string) {
    ENTER(bfst2_get_tag_length);
    // Enough that the handle is connected; it need not be opened. The length reported is the one
    // bfst2_store_tag() insists on.
    if (h->state == BFST2_HANDLE_STATE_DISCONNECTED)
        return fail(error_string, "bfst2_get_tag_length", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "The handle is not connected.");
    *len = 16;
    return 0;
}

bfst2_error_t bfst2_session_create(_bfst2_handle_t *h, uint64_t, _bfst2_session_t **out, char **error_string) {
    ENTER(bfst2_session_create);
    // Connecting alone is not enough, bfst2_open() must have succeeded.
    if (h->state != BFST2_HANDLE_STATE_OPENED)
        return fail(error_string, "bfst2_session_create", BFST2_ERROR_INVALID_HANDLE, "not opened");
    if (h->has_session)
        return fail(error_string, "bfst2_session_create", BFST2_ERROR_SESSION,
                    "There is already a session created for this handle.");
    auto *s = new _bfst2_session_t;
    s->handle = h;
    h->has_session = true;
    return hand_out(s, out);
}

bfst2_error_t bfst2_session_start(_bfst2_session_t *s, uint64_t, char **error_string) {
    ENTER(bfst2_session_start);
    if (s->state == BFST2_SESSION_STATE_STARTED)
        return fail(error_string, "bfst2_session_start", BFST2_ERROR_SESSION, "Session already started.");
    // Finish and destroy refuse this state in the same way: the store or retrieve object has to be
    // destroyed first.
    if (s->state == BFST2_SESSION_STATE_IN_OPERATION)
        return fail(error_string, "bfst2_session_start", BFST2_ERROR_OPERATION_CURRENTLY_IN_USE, "Session still in operation.");
    s->state = BFST2_SESSION_STATE_STARTED;
    return 0;
}

bfst2_error_t bfst2_session_finish(_bfst2_session_t *s, uint64_t, char **error_string) {
    ENTER(bfst2_session_finish);
    if (s->state == BFST2_SESSION_STATE_IDLE)
        return fail(error_string, "bfst2_session_finish", BFST2_ERROR_SESSION, "Session already finished.");
    if (s->state == BFST2_SESSION_STATE_IN_OPERATION)
        return fail(error_string, "bfst2_session_finish", BFST2_ERROR_OPERATION_CURRENTLY_IN_USE, "Session still in operation.");
    // Back to idle, from where the session can be started again or destroyed.
    s->state = BFST2_SESSION_STATE_IDLE;
    return 0;
}

bfst2_error_t bfst2_session_destroy(_bfst2_session_t *s, uint64_t, char **error_string) {
    ENTER(bfst2_session_destroy);
    if (s->state == BFST2_SESSION_STATE_STARTED)
        return fail(error_string, "bfst2_session_destroy", BFST2_ERROR_SESSION, "Session has been started.");
    if (s->state == BFST2_SESSION_STATE_IN_OPERATION)
        return fail(error_string, "bfst2_session_destroy", BFST2_ERROR_OPERATION_CURRENTLY_IN_USE, "Session still in operation.");
    // Must precede the delete, as the handle is reached through the session. It allows a new
    // session or a disconnect.
    s->handle->has_session = false;
    return destroy_object(s);
}

bfst2_error_t bfst2_ascii_to_tag(const char *text, uint32_t length, _bfst2_tag_t *tag, char **error_string) {
    ENTER(bfst2_ascii_to_tag);
    // The caller sets the tag's length beforehand, and the text must fit it exactly: 32 characters
    // for 16 bytes.
    if (length != 2u * tag->length)
        return fail(error_string, "bfst2_ascii_to_tag", BFST2_ERROR_INVALID_ARGUMENT, "Input length");
    for (uint32_t i = 0; i < tag->length; i++) {
        unsigned v = 0;
        for (int k = 0; k < 2; k++) {
            const char c = text[2 * i + k];
            // Makes room for the next digit: "2F" gives 2, then 2 * 16 + 15 = 47. Both letter
            // cases are read, and tag_hex() later writes upper case, so lower-case input finds the
            // same BLOB.
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else return fail(error_string, "bfst2_ascii_to_tag", BFST2_ERROR_INVALID_ARGUMENT, "not hexadecimal");
        }
        tag->bytes[i] = static_cast<uint8_t>(v);
    }
    return 0;
}

bfst2_error_t bfst2_tag_to_ascii(const _bfst2_tag_t *tag, char *text, uint32_t length, char **error_string) {
    ENTER(bfst2_tag_to_ascii);
    // A longer output buffer is fine. Only the digits are written, without a terminating zero.
    if (length < 2u * tag->length)
        return fail(error_string, "bfst2_tag_to_ascii", BFST2_ERROR_INVALID_ARGUMENT, "ASCII output buffer too short");
    const std::string h = tag_hex(tag);
    memcpy(text, h.data(), h.size());
    return 0;
}

bfst2_error_t bfst2_buffer_create(uint64_t, _bfst2_buffer_t **out, char **error_string) {
    ENTER(bfst2_buffer_create);
    return hand_out(new _bfst2_buffer_t, out);
}

bfst2_error_t bfst2_buffer_attach_memory(_bfst2_buffer_t *b, void *addr, uint64_t len, uint64_t,
                                         char **error_string) {
    ENTER(bfst2_buffer_attach_memory);
    b->type = 1;
    // Keeps the address and copies nothing, so the memory must stay valid as long as the buffer is
    // used with it.
    b->mem = static_cast<uint8_t *>(addr);
    b->len = len;
    return 0;
}

bfst2_error_t bfst2_buffer_attach_tag(_bfst2_buffer_t *b, _bfst2_tag_t *tag, uint64_t, char **error_string) {
    ENTER(bfst2_buffer_attach_tag);
    b->type = 2;
    // The tag is copied as text, so the caller's structure may change afterwards. Whether such a
    // BLOB exists is checked only when a store uses the buffer.
    b->tag = tag_hex(tag);
    b->offset = 0;
    return 0;
}

bfst2_error_t bfst2_buffer_seek(_bfst2_buffer_t *b, uint64_t off, uint64_t, char **error_string) {
    ENTER(bfst2_buffer_seek);
    // Not checked here; the store compares it with the size of the BLOB when it reads.
    b->offset = off;
    return 0;
}

bfst2_error_t bfst2_buffer_detach(_bfst2_buffer_t *b, uint64_t, char **error_string) {
    ENTER(bfst2_buffer_detach);
    if (b->type == 0) return fail(error_string, "bfst2_buffer_detach", BFST2_ERROR_INVALID_ARGUMENT, "Buffer already detached.");
    // The type alone marks the buffer as detached. It can then be attached again to memory or a
    // tag.
    b->type = 0;
    return 0;
}

bfst2_error_t bfst2_buffer_destroy(_bfst2_buffer_t *b, uint64_t, char **error_string) {
    ENTER(bfst2_buffer_destroy);
    return destroy_object(b);
}

// Stores follow the API's states: a buffer, tag or finish the engine fails
// puts a started store in error (a finish always ends it); only a started
// store can be cancelled; a store is destroyed only when it is not started,
// cancelled or tagged and unfinished.
bfst2_error_t bfst2_store_create(_bfst2_session_t *s, uint64_t, _bfst2_store_t **out, char **error_string) {
    ENTER(bfst2_store_create);
    return create_on_session("bfst2_store_create", s, out, error_string);
}

bfst2_error_t bfst2_store_start(_bfst2_store_t *s, uint64_t flags, char **error_string) {
    ENTER(bfst2_store_start);
    // Bits outside the mask are refused and the store stays created, so it can be started again
    // with other flags.
    if (flags & ~0xA0000000003003C3ull) return fail(error_string, "bfst2_store_start", BFST2_ERROR_INVALID_ARGUMENT, "flags");
    if (s->state != BFST_STORE_CREATED) return fail(error_string, "bfst2_store_start", BFST2_ERROR_OPERATION_ALREADY_STARTED, "Store already started.");
    s->state = BFST_STORE_STARTED;
    return 0;
}

bfst2_error_t bfst2_store_buffer(_bfst2_store_t *s, _bfst2_buffer_t *b, uint64_t len, uint64_t, char **error_string) {
    // Not ENTER, because an injected failure has to put a started store in error; in any other
    // state it only returns the code.
    const bfst2_error_t injected = enter("bfst2_store_buffer", error_string);
    if (s->state != BFST_STORE_STARTED) {
        if (injected) return injected;
        return fail(error_string, "bfst2_store_buffer", BFST2_ERROR_OPERATION_NOT_STARTED, "Store not started.");
    }
    if (injected) {
        s->state = BFST_STORE_ERROR;
        return injected;
    }
    if (b->type == 1) {
        // Asking for more than the attached memory counts as a failure of the store, which then
        // can no longer be tagged or cancelled, only finished or destroyed.
        if (len > b->len) {
            s->state = BFST_STORE_ERROR;
            return fail(error_string, "bfst2_store_buffer", BFST2_ERROR_INVALID_ARGUMENT, "length");
        }
        append(s, b->mem, len);
        return 0;
    }
    if (b->type == 2) {
        // The range is copied under the lock, so the shared map is not used once the lock is gone.
        std::vector<uint8_t> src;
        {
            std::lock_guard<std::mutex> l(g_control.mu);
            auto it = g_control.blobs.find(b->tag);
            bfst2_error_t bad = 0;
            // The offset is checked first so that the subtraction cannot wrap. With a BLOB of 100
            // bytes and offset 90, a length of 10 passes and 20 is refused.
            if (it == g_control.blobs.end()) bad = BFST2_ERROR_BLOB_NOT_FOUND;
            else if (b->offset > it->second.size() || len > it->second.size() - b->offset) bad = BFST2_ERROR_INVALID_ARGUMENT;
            if (bad) {
                s->state = BFST_STORE_ERROR;
                return fail(error_string, "bfst2_store_buffer", bad, bad == BFST2_ERROR_BLOB_NOT_FOUND ? "BLOB not found" : "range");
            }
            src.assign(it->second.begin() + static_cast<long>(b->offset), it->second.begin() + static_cast<long>(b->offset + len));
        }
        s->data.insert(s->data.end(), src.begin(), src.end());
        // One reference, however long the range is, since the server already has the data. That is
        // why append() is not used here.
        s->tx += 32;
        // Moves on like a file position, so calls in a row take adjoining ranges without a seek.
        b->offset += len;
        return 0;
    }
    return fail(error_string, "bfst2_store_buffer", BFST2_ERROR_INVALID_ARGUMENT, "Buffer is detached.");
}

bfst2_error_t bfst2_store_tag(_bfst2_store_t *s, uint64_t, _bfst2_tag_t *tag, char **error_string) {
    const bfst2_error_t injected = enter("bfst2_store_tag", error_string);
    // In each wrong state an injected code is preferred to the usual refusal, and the state does
    // not change.
    if (s->state == BFST_STORE_CREATED) return injected ? injected : fail(error_string, "bfst2_store_tag", BFST2_ERROR_OPERATION_NOT_STARTED, "Store not started.");
    if (s->state == BFST_STORE_CANCELLED) return injected ? injected : fail(error_string, "bfst2_store_tag", BFST2_ERROR_OPERATION_CANCELLED, "Store was cancelled.");
    if (s->state == BFST_STORE_ERROR) return injected ? injected : fail(error_string, "bfst2_store_tag", BFST2_ERROR_OPERATION_IN_ERROR, "Store in error.");
    if (s->state != BFST_STORE_STARTED && s->state != BFST_STORE_TAGGED)
        return injected ? injected : fail(error_string, "bfst2_store_tag", BFST2_ERROR_OPERATION_IN_ERROR, "The store has no valid tag.");
    if (tag->length != 16) return fail(error_string, "bfst2_store_tag", BFST2_ERROR_INVALID_ARGUMENT, "tag length");
    // Only a store without a tag goes into error; one already tagged keeps its tag, so the call
    // can be repeated.
    if (injected) {
        if (s->state == BFST_STORE_STARTED) s->state = BFST_STORE_ERROR;
        return injected;
    }
    // The tag is made once, and a repeated call returns the same one. From here on
    // bfst2_store_buffer() refuses more data, so the tag stays true to the content.
    if (s->state == BFST_STORE_STARTED) {
        uint64_t n;
        {
            std::lock_guard<std::mutex> l(g_control.mu);
            n = ++fake_bfst::g_tags;
        }
        const uint64_t h = fnv(s->data.data(), s->data.size());
        uint8_t bytes[16];
        for (int i = 0; i < 8; i++) {
            // Content hash in the first eight bytes and serial number in the last eight, high byte
            // first. Serial 258 ends in bytes 1 and 2. Stores of equal content thus share the
            // first half but never the whole tag.
            bytes[i] = static_cast<uint8_t>(h >> (56 - 8 * i));
            bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
        }
        s->tag = hex(bytes, 16);
        s->state = BFST_STORE_TAGGED;
    }
    // Turns each pair of digits back into a byte, "2F" into 47, so first and repeated calls share
    // one path.
    for (uint32_t i = 0; i < 16; i++) tag->bytes[i] = static_cast<uint8_t>(std::stoul(s->tag.substr(2 * i, 2), nullptr, 16));
    return 0;
}

bfst2_error_t bfst2_store_cancel(_bfst2_store_t *s, uint64_t, char **error_string) {
    ENTER(bfst2_store_cancel);
    if (s->state != BFST_STORE_STARTED && s->state != BFST_STORE_TAGGED)
        return fail(error_string, "bfst2_store_cancel", BFST2_ERROR_OPERATION_NOT_STARTED, "Store not started.");
    // A cancelled store still has to be finished before it can be destroyed, and clearing the tag
    // makes sure that no BLOB comes of it.
    s->state = BFST_STORE_CANCELLED;
    s->tag.clear();
    return 0;
}

bfst2_error_t bfst2_store_finish(_bfst2_store_t *s, uint64_t, char **error_string) {
    const bfst2_error_t injected = enter("bfst2_store_finish", error_string);
    if (s->state == BFST_STORE_CREATED || s->state == BFST_STORE_FINISHED)
        return injected ? injected : fail(error_string, "bfst2_store_finish", BFST2_ERROR_OPERATION_NOT_STARTED, "Store not started.");
    // Only a store that was tagged and then finished without failing keeps its BLOB.
    const bool keep = !injected && s->state == BFST_STORE_TAGGED && !s->tag.empty();
    // Set even for an injected failure, so the store can be destroyed afterwards but not finished
    // a second time.
    s->state = BFST_STORE_FINISHED;
    if (keep) {
        std::lock_guard<std::mutex> l(g_control.mu);
        // Only now can retrieves and tag buffers find the BLOB. The commit list keeps the order in
        // which stores finished, which the map does not show.
        g_control.blobs[s->tag] = s->data;
        g_control.commits.push_back(s->tag);
    }
    return injected;
}

bfst2_error_t bfst2_store_get_link_statistics(_bfst2_store_t *s, uint64_t, _bfst2_link_stat_t *out, char **error_string) {
    ENTER(bfst2_store_get_link_statistics);
    // Virtual is what the caller stored, actual what was sent. Two equal new pieces give 8192
    // against 4128. The received figures are fixed.
    out->virtual_tx = s->data.size();
    out->virtual_rx = 0;
    out->actual_tx = s->tx;
    out->actual_rx = 64;
    return 0;
}

bfst2_error_t bfst2_store_get_operation_statistics(_bfst2_store_t *s, uint64_t, _bfst2_operation_statistics_t *out,
                                                   char **error_string) {
    ENTER(bfst2_store_get_operation_statistics);
    // Unlike the link statistics, these are refused for a store in error.
    if (s->state == BFST_STORE_ERROR)
        return fail(error_string, "bfst2_store_get_operation_statistics", BFST2_ERROR_OPERATION_IN_ERROR, "Store in error.");
    out->input = s->data.size();
    out->unique_precompressed = s->tx;
    // A made-up ratio of one half: 4128 sent gives 2064.
    out->unique_compressed = s->tx / 2;
    return 0;
}

bfst2_error_t bfst2_store_destroy(_bfst2_store_t *s, uint64_t, char **error_string) {
    ENTER(bfst2_store_destroy);
    // These states need a finish first. Created, failed and finished stores go, and their session
    // returns to started.
    if (s->state == BFST_STORE_STARTED || s->state == BFST_STORE_CANCELLED || s->state == BFST_STORE_TAGGED)
        return fail(error_string, "bfst2_store_destroy", BFST2_ERROR_OPERATION_CURRENTLY_IN_USE, "Store not finished.");
    return destroy_on_session(s);
}

// Retrieves: a seek or buffer the engine fails puts a started retrieve in
// error; finish takes a started or failed one back to idle; a started one
// is not destroyed.
bfst2_error_t bfst2_retrieve_create(_bfst2_session_t *s, uint64_t, _bfst2_retrieve_t **out, char **error_string) {
    ENTER(bfst2_retrieve_create);
    return create_on_session("bfst2_retrieve_create", s, out, error_string);
}

bfst2_error_t bfst2_retrieve_start(_bfst2_retrieve_t *r, const _bfst2_tag_t *tag, uint64_t flags, char **error_string) {
    ENTER(bfst2_retrieve_start);
    if (r->state == BFST_RETRIEVE_STARTED)
        return fail(error_string, "bfst2_retrieve_start", BFST2_ERROR_OPERATION_ALREADY_STARTED, "Retrieve already started.");
    if (r->state == BFST_RETRIEVE_ERROR)
        return fail(error_string, "bfst2_retrieve_start", BFST2_ERROR_OPERATION_IN_ERROR, "Retrieve context in error.");
    std::lock_guard<std::mutex> l(g_control.mu);
    // Noted before the BLOB is looked up, so a test sees the flags even when the start fails.
    g_control.retrieve_start_flags = flags;
    r->tag = tag_hex(tag);
    // The retrieve stays idle, so it can be started again with another tag.
    if (!g_control.blobs.count(r->tag)) return fail(error_string, "bfst2_retrieve_start", BFST2_ERROR_BLOB_NOT_FOUND, "BLOB not found");
    r->state = BFST_RETRIEVE_STARTED;
    r->pos = 0;
    return 0;
}

bfst2_error_t bfst2_retrieve_seek(_bfst2_retrieve_t *r, uint64_t off, uint64_t, uint64_t *remaining, char **error_string) {
    // Handles injected failures and wrong states, so the code below runs only for a started
    // retrieve.
    if (bfst2_error_t e = retrieve_entry("bfst2_retrieve_seek", r, error_string)) return e;
    std::lock_guard<std::mutex> l(g_control.mu);
    const auto &b = g_control.blobs[r->tag];
    // An offset equal to the size is allowed and leaves 0 remaining. One beyond it is refused,
    // with the position unchanged and the retrieve still started.
    if (off > b.size()) return fail(error_string, "bfst2_retrieve_seek", BFST2_ERROR_INVALID_ARGUMENT, "offset");
    r->pos = off;
    *remaining = b.size() - off;
    return 0;
}

bfst2_error_t bfst2_retrieve_buffer(_bfst2_retrieve_t *r, _bfst2_buffer_t *b, uint64_t len, uint64_t,
                                    uint64_t *got, uint64_t *remaining, char **error_string) {
    if (bfst2_error_t e = retrieve_entry("bfst2_retrieve_buffer", r, error_string)) return e;
    if (b->type != 1) return fail(error_string, "bfst2_retrieve_buffer", BFST2_ERROR_INVALID_ARGUMENT, "buffer");
    // A length of 0 asks for the whole attached buffer.
    if (len == 0) len = b->len;
    if (len > b->len) return fail(error_string, "bfst2_retrieve_buffer", BFST2_ERROR_INVALID_ARGUMENT, "Data length exceeds buffer length.");
    std::lock_guard<std::mutex> l(g_control.mu);
    const auto &blob = g_control.blobs[r->tag];
    // Cuts the last read to what is left. A BLOB of 250 bytes read through a buffer of 100 gives
    // 100, 100 and 50, with 150, 50 and 0 remaining; another call succeeds with 0 bytes.
    const uint64_t n = std::min<uint64_t>(len, blob.size() - r->pos);
    memcpy(b->mem, blob.data() + r->pos, n);
    r->pos += n;
    *got = n;
    *remaining = blob.size() - r->pos;
    return 0;
}

bfst2_error_t bfst2_retrieve_finish(_bfst2_retrieve_t *r, uint64_t, char **error_string) {
    ENTER(bfst2_retrieve_finish);
    if (r->state == BFST_RETRIEVE_IDLE)
        return fail(error_string, "bfst2_retrieve_finish", BFST2_ERROR_OPERATION_NOT_STARTED, "Retrieve not started.");
    // Also clears an error, after which the same object can be started again from offset 0.
    r->state = BFST_RETRIEVE_IDLE;
    return 0;
}

bfst2_error_t bfst2_retrieve_destroy(_bfst2_retrieve_t *r, uint64_t, char **error_string) {
    ENTER(bfst2_retrieve_destroy);
    // A retrieve in error may be destroyed without a finish; either way its session returns to
    // started.
    if (r->state == BFST_RETRIEVE_STARTED)
        return fail(error_string, "bfst2_retrieve_destroy", BFST2_ERROR_OPERATION_CURRENTLY_IN_USE, "Retrieve in use.");
    return destroy_on_session(r);
}

}  // extern "C"
