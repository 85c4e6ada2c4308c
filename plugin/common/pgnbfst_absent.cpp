// The BFST client API calls of the Tessel path for a build without the API
// library: the API starts and stops (so the data-mover path works), every
// other call fails with "Blockpool feature is not supported.", so a backup
// on the Tessel path fails at its first BFST call with a clear text.
#include <stdlib.h>
#include <string.h>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"

namespace {

// Lets code written against the BFST API link and run with no library behind it. Starting and
// finishing report success, while each call that would make, use or destroy an API object goes
// through ABSENT to absent(), which returns one fixed code and, on request, a message naming the
// call. That message is heap memory which passes to the caller, who gives it back through
// bfst2_free_error_string(). No state is kept between calls, so their order does not matter and
// the message text is the one thing allocated.
bfst2_error_t absent(const char *fn, char **error_string) {
    // A caller that passes null for error_string still gets the error code, just without a text.
    if (error_string) {
        const char *tail = "() failed: Blockpool feature is not supported.";
        // The extra byte is for the terminating zero. malloc is used because
        // bfst2_free_error_string() releases the text with free(), so the two must stay a pair.
        char *t = static_cast<char *>(malloc(strlen(fn) + strlen(tail) + 1));
        // When memory runs out the caller's pointer becomes null, not a stale value, and the code
        // below is returned all the same. A caller must therefore accept an error without a text.
        if (t) {
            strcpy(t, fn);
            strcat(t, tail);
        }
        *error_string = t;
    }
    // The code does not depend on whether the text could be built, so callers can rely on it
    // alone.
    return BFST2_ERROR_FEATURE_UNSUPPORTED;
}

}  // namespace

// Turns the function name into the text for the message and needs a parameter named error_string
// in the function that uses it. The name is repeated by hand in each definition, so a copied line
// needs it changed in both places or the message names the wrong call. For bfst2_open the text
// becomes "bfst2_open() failed: Blockpool feature is not supported."
#define ABSENT(fn) return absent(#fn, error_string)

extern "C" {

// Returns 0 without writing to the error pointer, so a caller should look at the text only after a
// non-zero code.
bfst2_error_t bfst2_initialize(const char *, char **) { return 0; }
bfst2_error_t bfst2_finalize(char **) { return 0; }
// Takes the texts made by absent(); null is fine too, since free() ignores it.
bfst2_error_t bfst2_free_error_string(char *error_string) {
    free(error_string);
    return 0;
}
// Returns string literals, which must not be passed to bfst2_free_error_string().
const char *bfst2_get_error_string(bfst2_error_t code) {
    switch (code) {
    case 0: return "Success";
    // Same wording as the tail in absent(), so a log reads alike whether the caller prints the
    // message or looks up the code.
    case BFST2_ERROR_FEATURE_UNSUPPORTED: return "Blockpool feature is not supported.";
    default: return "Unknown error";
    }
}
// Like the other create calls below, this leaves the output pointer unwritten, so the caller's
// variable keeps the value it had before. Callers have to test the result before they use the
// object.
bfst2_error_t bfst2_credential_create_password(uint32_t, const char *, uint64_t, _bfst2_credential_t **,
                                               char **error_string) { ABSENT(bfst2_credential_create_password); }
bfst2_error_t bfst2_credential_create_certificate_files(uint32_t, uint32_t, const char *, const char *,
                                                       const char *, const char *, uint64_t,
                                                       _bfst2_credential_t **, char **error_string) {
    ABSENT(bfst2_credential_create_certificate_files);
}
// Destroy calls fail as well. Nothing is lost by that, because no create call here ever produces
// an object to release.
bfst2_error_t bfst2_credential_destroy(_bfst2_credential_t *, uint64_t, char **error_string) { ABSENT(bfst2_credential_destroy); }
bfst2_error_t bfst2_handle_create_remote_with_credential(const char *, int, uint32_t, const char *,
                                                         _bfst2_credential_t *, uint64_t, _bfst2_handle_t **,
                                                         char **error_string) {
    ABSENT(bfst2_handle_create_remote_with_credential);
}
bfst2_error_t bfst2_handle_set_socket_option(_bfst2_handle_t *, uint32_t, int64_t, uint64_t, char **error_string) { ABSENT(bfst2_handle_set_socket_option); }
bfst2_error_t bfst2_handle_destroy(_bfst2_handle_t *, uint64_t, char **error_string) { ABSENT(bfst2_handle_destroy); }
bfst2_error_t bfst2_connect(_bfst2_handle_t *, uint64_t, char **error_string) { ABSENT(bfst2_connect); }
bfst2_error_t bfst2_disconnect(_bfst2_handle_t *, uint64_t, char **error_string) { ABSENT(bfst2_disconnect); }
bfst2_error_t bfst2_open(_bfst2_handle_t *, uint64_t, char **error_string) { ABSENT(bfst2_open); }
// The length is not written on failure, so the caller's variable is meaningful only after a result
// of 0.
bfst2_error_t bfst2_get_tag_length(_bfst2_handle_t *, int32_t *, char **error_string) { ABSENT(bfst2_get_tag_length); }
bfst2_error_t bfst2_session_create(_bfst2_handle_t *, uint64_t, _bfst2_session_t **, char **error_string) { ABSENT(bfst2_session_create); }
bfst2_error_t bfst2_session_start(_bfst2_session_t *, uint64_t, char **error_string) { ABSENT(bfst2_session_start); }
bfst2_error_t bfst2_session_finish(_bfst2_session_t *, uint64_t, char **error_string) { ABSENT(bfst2_session_finish); }
bfst2_error_t bfst2_session_destroy(_bfst2_session_t *, uint64_t, char **error_string) { ABSENT(bfst2_session_destroy); }
bfst2_error_t bfst2_ascii_to_tag(const char *, uint32_t, _bfst2_tag_t *, char **error_string) { ABSENT(bfst2_ascii_to_tag); }
bfst2_error_t bfst2_tag_to_ascii(const _bfst2_tag_t *, char *, uint32_t, char **error_string) { ABSENT(bfst2_tag_to_ascii); }
bfst2_error_t bfst2_buffer_create(uint64_t, _bfst2_buffer_t **, char **error_string) { ABSENT(bfst2_buffer_create); }
bfst2_error_t bfst2_buffer_attach_memory(_bfst2_buffer_t *, void *, uint64_t, uint64_t, char **error_string) { ABSENT(bfst2_buffer_attach_memory); }
bfst2_error_t bfst2_buffer_attach_tag(_bfst2_buffer_t *, _bfst2_tag_t *, uint64_t, char **error_string) { ABSENT(bfst2_buffer_attach_tag); }
bfst2_error_t bfst2_buffer_seek(_bfst2_buffer_t *, uint64_t, uint64_t, char **error_string) { ABSENT(bfst2_buffer_seek); }
bfst2_error_t bfst2_buffer_detach(_bfst2_buffer_t *, uint64_t, char **error_string) { ABSENT(bfst2_buffer_detach); }
bfst2_error_t bfst2_buffer_destroy(_bfst2_buffer_t *, uint64_t, char **error_string) { ABSENT(bfst2_buffer_destroy); }
bfst2_error_t bfst2_store_create(_bfst2_session_t *, uint64_t, _bfst2_store_t **, char **error_string) { ABSENT(bfst2_store_create); }
bfst2_error_t bfst2_store_start(_bfst2_store_t *, uint64_t, char **error_string) { ABSENT(bfst2_store_start); }
bfst2_error_t bfst2_store_buffer(_bfst2_store_t *, _bfst2_buffer_t *, uint64_t, uint64_t, char **error_string) { ABSENT(bfst2_store_buffer); }
bfst2_error_t bfst2_store_tag(_bfst2_store_t *, uint64_t, _bfst2_tag_t *, char **error_string) { ABSENT(bfst2_store_tag); }
bfst2_error_t bfst2_store_cancel(_bfst2_store_t *, uint64_t, char **error_string) { ABSENT(bfst2_store_cancel); }
bfst2_error_t bfst2_store_finish(_bfst2_store_t *, uint64_t, char **error_string) { ABSENT(bfst2_store_finish); }
// The statistics structure is left as the caller passed it; this holds for the operation
// statistics below too.
bfst2_error_t bfst2_store_get_link_statistics(_bfst2_store_t *, uint64_t, _bfst2_link_stat_t *, char **error_string) { ABSENT(bfst2_store_get_link_statistics); }
bfst2_error_t bfst2_store_get_operation_statistics(_bfst2_store_t *, uint64_t, _bfst2_operation_statistics_t *, char **error_string) { ABSENT(bfst2_store_get_operation_statistics); }
bfst2_error_t bfst2_store_destroy(_bfst2_store_t *, uint64_t, char **error_string) { ABSENT(bfst2_store_destroy); }
bfst2_error_t bfst2_retrieve_create(_bfst2_session_t *, uint64_t, _bfst2_retrieve_t **, char **error_string) { ABSENT(bfst2_retrieve_create); }
bfst2_error_t bfst2_retrieve_start(_bfst2_retrieve_t *, const _bfst2_tag_t *, uint64_t, char **error_string) { ABSENT(bfst2_retrieve_start); }
bfst2_error_t bfst2_retrieve_seek(_bfst2_retrieve_t *, uint64_t, uint64_t, uint64_t *, char **error_string) { ABSENT(bfst2_retrieve_seek); }
// Neither the buffer nor the two counters are touched, so a read loop must stop on the result and
// not on the counters.
bfst2_error_t bfst2_retrieve_buffer(_bfst2_retrieve_t *, _bfst2_buffer_t *, uint64_t, uint64_t, uint64_t *, uint64_t *, char **error_string) { ABSENT(bfst2_retrieve_buffer); }
bfst2_error_t bfst2_retrieve_finish(_bfst2_retrieve_t *, uint64_t, char **error_string) { ABSENT(bfst2_retrieve_finish); }
bfst2_error_t bfst2_retrieve_destroy(_bfst2_retrieve_t *, uint64_t, char **error_string) { ABSENT(bfst2_retrieve_destroy); }

}  // extern "C"
