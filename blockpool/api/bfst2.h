// The BFST client API: the one door from the plug-in into the deduplication
// engine. This header holds the result codes, the flag word, the object
// types and the calls of the frame (initialise, finalise, texts), of
// credentials and handles, of sessions and of BLOB tags; buffers, store
// contexts and retrieve contexts have their own headers.
//
// Every call returns a bfst2_error_t (0 is success). A call whose last
// argument is a char ** hands back, on failure, a heap text the caller frees
// with bfst2_free_error_string; callers set it to NULL before each call.
// Every call but the few named in their comments fails with
// BFST2_ERROR_API_NOT_INITIALIZED before bfst2_initialize.
#pragma once

#include <stdint.h>

typedef uint32_t bfst2_error_t;

// Result codes. Several codes share one text; they stay distinct values.
#define BFST2_SUCCESS 0x0u
#define BFST2_ERROR_NETWORK 0x7BB498u
#define BFST2_ERROR_GENERAL 0xA8F065u
#define BFST2_ERROR_MULTIPLE_CONCURRENT_ACCESS 0xDE7404u
#define BFST2_ERROR_FEATURE_NOT_CONFIGURED 0x140A3CAu
#define BFST2_ERROR_INVALID_SESSION 0x14BC843u
#define BFST2_ERROR_FILE_OUT_OF_DISK_SPACE 0x14E34CDu
#define BFST2_ERROR_OUT_OF_DISK_SPACE_ALT1 0x14E7ACAu
#define BFST2_ERROR_OPERATION_TIMED_OUT 0x161E59Cu
#define BFST2_ERROR_IO_ALT1 0x1C164DEu
#define BFST2_ERROR_IO 0x23323C4u
#define BFST2_ERROR_OUT_OF_RESOURCES 0x26D62D7u
#define BFST2_ERROR_NETWORK_BUSY 0x2D21900u
#define BFST2_ERROR_VERSION_TOO_OLD 0x2E44D64u
#define BFST2_ERROR_TEMPORARILY_UNAVAILABLE 0x33CA7FBu
#define BFST2_ERROR_FULL 0x3570080u
#define BFST2_ERROR_HANDLE_IS_CLOSED 0x3A03F04u
#define BFST2_ERROR_VERSION_TOO_NEW 0x3B89EE8u
#define BFST2_ERROR_FEATURE_UNSUPPORTED 0x3BDFF60u
#define BFST2_ERROR_CORRUPT_DEPRECATED 0x3FB942Fu
#define BFST2_ERROR_HARDWARE 0x4961EBCu
#define BFST2_ERROR_NOT_FOUND 0x56D2D9Fu
#define BFST2_ERROR_REPLICATE_BEYOND_END_OF_FILE 0x57D17F2u
#define BFST2_ERROR_INITIALIZATION_FAILURE 0x57F5281u
#define BFST2_ERROR_FILE_IO_ALT1 0x6806CA1u
#define BFST2_ERROR_NETWORK_CONNECTION_REJECTED 0x6A4AE82u
#define BFST2_ERROR_OPERATION_IN_ERROR 0x6CA3268u
#define BFST2_ERROR_OUT_OF_DISK_SPACE 0x6E4BEE8u
#define BFST2_ERROR_FILE_IO 0x7203E55u
#define BFST2_ERROR_DATA_CORRUPTION_DETECTED 0x752D529u
#define BFST2_ERROR_INVALID_SECURITY_METHOD 0x762569Fu
#define BFST2_ERROR_NETWORK_PROTOCOL 0x7B500FAu
#define BFST2_ERROR_BAD_DIRECTORY_SPECIFICATION 0x822435Eu
#define BFST2_ERROR_SHARED_MEMORY_DATA_CHANGED 0x8262B8Du
#define BFST2_ERROR_OPERATION_ALREADY_STARTED 0x88447ABu
#define BFST2_ERROR_INVALID_ARGUMENT 0x8853DB5u
#define BFST2_ERROR_PREVIOUS_INTERNAL_ERROR 0x899674Au
#define BFST2_ERROR_HANDLE_IS_NOT_CONNECTED 0x93CA3D7u
#define BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ 0x96AF4ADu
#define BFST2_ERROR_INVALID_NETWORK_PASSWORD 0x96C29ABu
#define BFST2_ERROR_FILE_IO_ALT2 0x9724406u
#define BFST2_ERROR_FILE_IO_ALT3 0x9AEDF10u
#define BFST2_ERROR_HANDLE_IS_STILL_CONNECTED 0x9B96A8Au
#define BFST2_ERROR_LOADING_DYNAMICALLY_LINKED_LIBRARY 0x9D80EF8u
#define BFST2_ERROR_OPERATION_CANCELLED 0x9E7552Du
#define BFST2_ERROR_API_NOT_INITIALIZED 0xA1C21E6u
#define BFST2_ERROR_INVALID_TAG_FORMAT 0xA6CA85Fu
#define BFST2_ERROR_IO_ALT2 0xAA9A7B7u
#define BFST2_ERROR_ALREADY_CALLED 0xABBFB4Bu
#define BFST2_ERROR_FILE_IO_ALT4 0xACF4461u
#define BFST2_ERROR_HANDLES_STILL_ALLOCATED 0xB03481Du
#define BFST2_ERROR_STORED_BLOB_DATA_CORRUPT 0xB315FAFu
#define BFST2_ERROR_LOCATION_EXISTS 0xB7AB478u
#define BFST2_ERROR_INVALID_NETWORK_ARGUMENT 0xB81B927u
#define BFST2_ERROR_HASH_COLLISION_DETECTED 0xC18A87Du
#define BFST2_ERROR_OPEN 0xC59ABCFu
#define BFST2_ERROR_VIRTUAL_SERVER_DISABLED 0xCCCB381u
#define BFST2_ERROR_LOCATION_NOT_FOUND 0xCFA5328u
#define BFST2_ERROR_OPERATION_NOT_STARTED 0xD361465u
#define BFST2_ERROR_UNKNOWN 0xD9DB649u
#define BFST2_ERROR_BAD_SETTINGS 0xDA39414u
#define BFST2_ERROR_BUSY 0xDAB673Fu
#define BFST2_ERROR_OPERATION_CURRENTLY_IN_USE 0xDC3899Cu
#define BFST2_ERROR_BLOB_NOT_FOUND 0xE80B2B3u
#define BFST2_ERROR_BAD_SCHEMA_FILE 0xE89ADA3u
#define BFST2_ERROR_FILE_IO_ALT5 0xE8EBF0Du
#define BFST2_ERROR_SESSION 0xEDDBF1Fu
#define BFST2_ERROR_INTERNAL 0xEF751E4u
#define BFST2_ERROR_PARSED_BLOCKLETS_LOST 0xF561F5Cu
#define BFST2_ERROR_INVALID_HANDLE 0xF595427u
#define BFST2_ERROR_API_ALREADY_INITIALIZED 0xF9A52B2u
#define BFST2_ERROR_OUT_OF_MEMORY 0xFE07465u

// The flag word. Each call accepts the bits of its own mask only.
#define BFST2_FLAG_BNP 0x1ull
#define BFST2_FLAG_COLOCATED 0x2ull
#define BFST2_FLAG_FILE_EXCLUSIVE 0x4ull          // fail when the file exists
#define BFST2_FLAG_DIRECT_IO 0x8ull               // block size: 512 .. 256 KiB, multiple of 512
#define BFST2_FLAG_FOREGROUND 0x10ull
#define BFST2_FLAG_BACKGROUND 0x20ull
#define BFST2_FLAG_FILTER_METADATA 0x40ull
#define BFST2_FLAG_SKIP_COMPRESSION 0x80ull
#define BFST2_FLAG_SKIP_DEDUPLICATION 0x100ull
#define BFST2_FLAG_NO_COMPACTION_ON_ROLLBACK 0x200ull
#define BFST2_FLAG_NO_OPEN 0x2000ull              // attach a file by name only
#define BFST2_FLAG_SOCKET_ALLOWED 0x4000ull
#define BFST2_FLAG_CONNECT_ACCEPTED 0x10000ull    // accepted by bfst2_connect, no effect
#define BFST2_FLAG_ALLOW_CORRUPT 0x20000ull
#define BFST2_FLAG_BUFFERING 0x40000ull
#define BFST2_FLAG_SKIP_SOURCE_COMPRESSION 0x100000ull
#define BFST2_FLAG_NON_BLOCKING_STITCH 0x200000ull
#define BFST2_FLAG_FILTER_RANDOM 0x2000000000000000ull
#define BFST2_FLAG_SKIP_TAG_CHECK 0x4000000000000000ull
#define BFST2_FLAG_IMMUNITY 0x8000000000000000ull

// Security methods, certificate format, socket options.
#define BFST2_SECURITY_METHOD_NONE 0x11898F1u
#define BFST2_SECURITY_METHOD_SHA_AES 0x8A361DCu
#define BFST2_SECURITY_METHOD_SHA_NONE 0xD70A169u
#define BFST2_SECURITY_METHOD_SHA256_AES256 0xB615B7Bu
#define BFST2_SECURITY_METHOD_SHA256_NONE 0x8B9BD29u
#define BFST2_SECURITY_METHOD_TLS_SHA256_AES256 0x1A2B3C4u
#define BFST2_CERTIFICATE_FORMAT_PEM 0x34A147Fu
#define BFST2_SOCKET_OPTION_TCP_KEEPIDLE 0x8FD01AAu
#define BFST2_SOCKET_OPTION_TCP_KEEPINTVL 0xFC76B2Fu
#define BFST2_SOCKET_OPTION_TCP_KEEPCNT 0x49A7BF5u
// Read time-out of the handle's connection in seconds (600 when not set):
// a wait on the server that runs out ends the call with
// BFST2_ERROR_NETWORK and the connection is dropped.
#define BFST2_SOCKET_OPTION_READ_TIMEOUT 0x5D3E7A1u

// Handle and session states.
#define BFST2_HANDLE_STATE_DISCONNECTED 0
#define BFST2_HANDLE_STATE_CONNECTED 1
#define BFST2_HANDLE_STATE_OPENED 2
#define BFST2_HANDLE_STATE_NETWORK_ERROR 3
#define BFST2_HANDLE_STATE_ERROR 4
#define BFST2_SESSION_STATE_IDLE 0
#define BFST2_SESSION_STATE_STARTED 1
#define BFST2_SESSION_STATE_IN_OPERATION 2

// Opaque API objects.
typedef struct _bfst2_credential_t _bfst2_credential_t;
typedef struct _bfst2_handle_t _bfst2_handle_t;
typedef struct _bfst2_session_t _bfst2_session_t;
typedef struct _bfst2_store_t _bfst2_store_t;
typedef struct _bfst2_retrieve_t _bfst2_retrieve_t;
typedef struct _bfst2_buffer_t _bfst2_buffer_t;

// An API BLOB tag: a length byte (0 to 255) and that many tag bytes. Made by
// bfst2_tag_create, which sets the length; its bytes are the caller's.
typedef struct _bfst2_tag_t {
    uint8_t length;
    uint8_t bytes[];
} _bfst2_tag_t;

// Link statistics of a remote store, in this order: bytes the caller wrote,
// a second counter (0), bytes sent on the connection, bytes received on it.
typedef struct _bfst2_link_stat_t {
    uint64_t virtual_tx;
    uint64_t virtual_rx;
    uint64_t actual_tx;
    uint64_t actual_rx;
} _bfst2_link_stat_t;

typedef struct _bfst2_operation_statistics_t {
    uint64_t input;
    uint64_t unique_precompressed;
    uint64_t unique_compressed;
} _bfst2_operation_statistics_t;

// Called by the assertion handler with the registered data and 0.
typedef void (*bfst2_assertion_callback_t)(void *data, int reserved);

extern "C" {

// ---- frame -------------------------------------------------------------
// app_name NULL means "BFST_API"; at most 127 characters are kept.
bfst2_error_t bfst2_initialize(const char *app_name, char **error_string);
bfst2_error_t bfst2_finalize(char **error_string);
// 0 when initialised and usable, else the entry guard's code.
bfst2_error_t bfst2_is_initialized(void);
// Works at any time; "API uninitialized" before initialisation.
const char *bfst2_get_version_string(void);
// Works before initialisation; once per process.
bfst2_error_t bfst2_set_assertion_callback(bfst2_assertion_callback_t callback, void *data,
                                           uint64_t flags);
// No entry guard.
bfst2_error_t bfst2_free_error_string(char *error_string);
// The fixed text of a code ("Unknown error" for any other); works at any time.
const char *bfst2_get_error_string(bfst2_error_t code);

// ---- credentials and handles ------------------------------------------
bfst2_error_t bfst2_credential_create_password(uint32_t security_method, const char *password,
                                               uint64_t flags, _bfst2_credential_t **p_credential,
                                               char **error_string);
bfst2_error_t bfst2_credential_create_certificate_files(
    uint32_t security_method, uint32_t certificate_format, const char *cacert_file,
    const char *cert_file, const char *key_file, const char *crl_file, uint64_t flags,
    _bfst2_credential_t **p_credential, char **error_string);
bfst2_error_t bfst2_credential_destroy(_bfst2_credential_t *p_credential, uint64_t flags,
                                       char **error_string);

// port: 1 to 65535. unused: kept for callers, no effect.
bfst2_error_t bfst2_handle_create_remote(const char *servername, int port, uint32_t unused,
                                         uint32_t security_method, const char *serverid,
                                         const char *password, uint64_t flags,
                                         _bfst2_handle_t **p_bfst_handle, char **error_string);
// The credential is borrowed and must outlive the handle.
bfst2_error_t bfst2_handle_create_remote_with_credential(const char *servername, int port,
                                                         uint32_t unused, const char *serverid,
                                                         _bfst2_credential_t *credential,
                                                         uint64_t flags,
                                                         _bfst2_handle_t **p_bfst_handle,
                                                         char **error_string);
// node: [serverid][/method][:credential]@server[:port][/path], port 1062 by
// default.
bfst2_error_t bfst2_handle_create_remote_string(const char *node, uint32_t unused, uint64_t flags,
                                                _bfst2_handle_t **p_bfst_handle,
                                                char **error_string);
// Local Blockpools (library bfst2; the plug-in's bfst2_remote answers
// BFST2_ERROR_FEATURE_UNSUPPORTED to both). create_local makes a handle on
// the Blockpool directory location (unused has no effect); bfst2_create makes
// a new Blockpool at location (absent or empty) from "_name" (a predefined
// settings set), a text settings file, or "" for the defaults.
bfst2_error_t bfst2_handle_create_local(const char *location, uint32_t unused, uint64_t flags,
                                        _bfst2_handle_t **p_bfst_handle, char **error_string);
bfst2_error_t bfst2_create(const char *location, const char *settings_file, uint64_t flags,
                           char **error_string);
bfst2_error_t bfst2_handle_destroy(_bfst2_handle_t *handle, uint64_t flags, char **error_string);
bfst2_error_t bfst2_connect(_bfst2_handle_t *handle, uint64_t flags, char **error_string);
bfst2_error_t bfst2_disconnect(_bfst2_handle_t *handle, uint64_t flags, char **error_string);
bfst2_error_t bfst2_open(_bfst2_handle_t *handle, uint64_t flags, char **error_string);
bfst2_error_t bfst2_close(_bfst2_handle_t *handle, uint64_t flags, char **error_string);
bfst2_error_t bfst2_handle_is_valid(_bfst2_handle_t *handle, uint64_t flags, char **error_string);
bfst2_error_t bfst2_handle_get_state(_bfst2_handle_t *handle, int32_t *p_handle_state,
                                     uint64_t flags, char **error_string);
bfst2_error_t bfst2_handle_set_socket_option(_bfst2_handle_t *handle, uint32_t option,
                                             int64_t value, uint64_t flags, char **error_string);
// The texts handed out belong to the handle.
bfst2_error_t bfst2_handle_get_remote_identifier(_bfst2_handle_t *handle, uint64_t flags,
                                                 const char **p_identifier, char **error_string);
bfst2_error_t bfst2_handle_get_reported_address(_bfst2_handle_t *handle, uint64_t flags,
                                                const char **p_reported_address,
                                                char **error_string);
// The BLOB tag width in bytes of a connected or opened handle.
bfst2_error_t bfst2_get_tag_length(_bfst2_handle_t *handle, int32_t *tag_length,
                                   char **error_string);

// ---- sessions ----------------------------------------------------------
bfst2_error_t bfst2_session_create(_bfst2_handle_t *handle, uint64_t flags,
                                   _bfst2_session_t **p_bfst_session, char **error_string);
bfst2_error_t bfst2_session_start(_bfst2_session_t *session, uint64_t flags, char **error_string);
bfst2_error_t bfst2_session_finish(_bfst2_session_t *session, uint64_t flags,
                                   char **error_string);
bfst2_error_t bfst2_session_destroy(_bfst2_session_t *session, uint64_t flags,
                                    char **error_string);
bfst2_error_t bfst2_session_get_state(_bfst2_session_t *session, int32_t *p_session_state,
                                      uint64_t flags, char **error_string);
bfst2_error_t bfst2_session_get_tag_length(_bfst2_session_t *session, int32_t *tag_length,
                                           char **error_string);

// ---- BLOB tags ---------------------------------------------------------
// length 0 to 255; the bytes are not initialised.
bfst2_error_t bfst2_tag_create(_bfst2_tag_t **p_tag, uint32_t length, char **error_string);
bfst2_error_t bfst2_tag_destroy(_bfst2_tag_t *p_tag, char **error_string);
// The text must be exactly twice the tag's length of hexadecimal digits
// (either case).
bfst2_error_t bfst2_ascii_to_tag(const char *p_ascii, uint32_t length, _bfst2_tag_t *p_tag,
                                 char **error_string);
// Writes twice the tag's length upper-case digits and no NUL.
bfst2_error_t bfst2_tag_to_ascii(const _bfst2_tag_t *p_tag, char *p_ascii, uint32_t length,
                                 char **error_string);

// A file's modification time in nanoseconds (for the store calls that
// check a file did not change).
bfst2_error_t bfst2_get_file_mtime(const char *filename, uint64_t *p_mtime, char **error_string);

}  // extern "C"

#ifdef BFST2_INTERNAL
// ---- the API's own records and helpers (its modules only) --------------
#include <stdarg.h>

struct bp_connect_info_t;
struct bp_credential_t;
struct bp_handle_t;
struct bp_session_handle_t;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;

constexpr uint32_t BFST2_CREDENTIAL_MAGIC1 = 0x40D1C772;
constexpr uint32_t BFST2_CREDENTIAL_MAGIC2 = 0xF44A710A;
constexpr uint32_t BFST2_HANDLE_MAGIC1 = 0xE0C57031;
constexpr uint32_t BFST2_HANDLE_MAGIC2 = 0xD0F7C1C7;
constexpr uint32_t BFST2_HANDLE_DEAD1 = 0x1F3A8FCE;
constexpr uint32_t BFST2_HANDLE_DEAD2 = 0x2F083E38;
constexpr uint32_t BFST2_SESSION_MAGIC1 = 0xDAFC2266;
constexpr uint32_t BFST2_SESSION_MAGIC2 = 0xEE6C7B07;
constexpr uint32_t BFST2_SESSION_DEAD1 = 0x2503DD99;
constexpr uint32_t BFST2_SESSION_DEAD2 = 0x119384F8;
constexpr uint64_t BFST2_ERROR_TEXT_SIZE = 16384;

struct _bfst2_credential_t {
    uint32_t magic1;
    bp_credential_t *credential;
    uint32_t magic2;
};

struct _bfst2_handle_t {
    uint32_t magic1;
    ml_mutex *mutex;  // "BFST Handle Remote"; also the session's lock
    ml_log *log;
    bp_connect_info_t *connect_info;
    uint8_t owns_credential;
    bp_handle_t *handle;
    int32_t state;
    char identifier[21];
    uint8_t has_session;
    uint32_t magic2;
};

struct _bfst2_session_t {
    uint32_t magic1;
    _bfst2_handle_t *handle;
    ml_mutex *lock;  // the handle's mutex
    int32_t state;
    bp_session_handle_t *session;
    uint32_t magic2;
};

// The call frame: enter runs the entry guard, the ENTER trace and gives the
// thread its state record; a non-zero answer is the refusal (no trace).
// leave frees the thread state, turns the result into Internal error when
// the internal-error flag is now set, and writes the RETURN trace.
bfst2_error_t bfst2_api_enter(const char *name, char **error_string);
bfst2_error_t bfst2_api_leave(const char *name, bfst2_error_t result);

template <class Body>
inline bfst2_error_t bfst2_frame(const char *name, char **error_string, Body &&body) {
    bfst2_error_t result = bfst2_api_enter(name, error_string);
    if (result != BFST2_SUCCESS) return result;
    return bfst2_api_leave(name, body());
}

// Texts: formatted into a 16384-byte buffer, then copied to the heap when
// error_string is not NULL. Each answers result.
bfst2_error_t bfst2_error_string_format(char **error_string, bfst2_error_t result,
                                        const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bfst2_error_t bfst2_error_string_vformat(char **error_string, bfst2_error_t result,
                                         const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
void bfst2_error_string_set_null(char **error_string);

bfst2_error_t bfst2_result_from_error_code(int32_t code);
// Destroys the stack; NULL: the text is set to NULL and result is answered.
bfst2_error_t bfst2_result_from_error_stack(ml_error_stack *stack, const char *name,
                                            bfst2_error_t result, char **error_string);

bfst2_error_t bfst2_check_flags(const char *name, uint64_t flags, uint64_t mask,
                                char **error_string);
bfst2_error_t bfst2_check_parameter_not_null(const char *name, const void *pointer,
                                             const char *parameter, char **error_string);
// The end of a call that either refused (refusal set) or ran the engine
// with the result e: the refusal, or the result of e.
bfst2_error_t bfst2_refusal_or_result(bfst2_error_t refusal, ml_error_stack *e, const char *name,
                                      char **error_string);
// The block size of a direct-I/O file: 0, or the refusal with its text.
bfst2_error_t bfst2_check_block_size(const char *name, uint32_t block_size, char **error_string);
bfst2_error_t bfst2_handle_check(const char *name, const _bfst2_handle_t *handle,
                                 char **error_string);
bfst2_error_t bfst2_session_check(const char *name, const _bfst2_session_t *session,
                                  char **error_string);
// Under the session's lock: the session must be started with no context;
// on success it moves to "in operation".
bfst2_error_t bfst2_session_check_idle_and_take(const char *name, _bfst2_session_t *session,
                                                char **error_string);
// Under the session's lock: back to "started".
void bfst2_session_release(_bfst2_session_t *session);
// NULL tag, or a length other than the handle's tag width.
bfst2_error_t bfst2_check_tag_length(const char *name, const _bfst2_handle_t *handle,
                                     const _bfst2_tag_t *tag, char **error_string);
// The file's modification time in nanoseconds.
bfst2_error_t bfst2_stat_file_mtime(const char *filename, uint64_t *p_mtime,
                                    char **error_string);
// The API's application name (for the engine handles it creates).
const char *bfst2_application_name();

// Internal tag text helpers (no frame).
bool bfst2_tag_from_hex(const char *text, uint64_t length, _bfst2_tag_t *tag);
void bfst2_tag_to_hex(const _bfst2_tag_t *tag, char *text, uint64_t length);
#endif  // BFST2_INTERNAL
