// Server access: the server's table of the Blockpools it has opened for its
// virtual servers, shared by all connections. A Blockpool is known by its
// directory (exact comparison) and carries a count of the session handles
// that use it; it stays open between connections until it is closed, which
// is refused while sessions use it. Every operation holds the registry's
// mutex for its whole duration, opening and closing included.
//
// The Blockpools themselves are reached only through the store seam: the
// local-handle and session-handle operations that Open, Close and
// TransactionStart/Finish need, with the names of the handle interface.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

struct bp_config_vserver_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_RECOVER_FOREGROUND = 0x53A48CEA;
constexpr uint32_t BP_RECOVER_BACKGROUND = 0x3A972922;

struct bp_store_handle_t;   // an open local Blockpool handle of the store
struct bp_store_session_t;  // a session handle on it

struct bp_store_seam_t {
    void *context;
    // Creates a local handle for the directory and opens it in the mode.
    ml_error_stack *(*bp_handle_open)(void *context, const char *directory, uint32_t recovery_mode,
                                      ml_log *log, bp_store_handle_t **handle);
    // Full, final close; the handle is destroyed whatever the result.
    ml_error_stack *(*bp_handle_close)(void *context, bp_store_handle_t *handle, ml_log *log);
    const bp_settings_t *(*bp_handle_get_settings)(void *context, bp_store_handle_t *handle);
    const char *(*bp_handle_get_directory)(void *context, bp_store_handle_t *handle);
    ml_error_stack *(*bp_session_handle_create)(void *context, bp_store_handle_t *handle,
                                                ml_log *log, bp_store_session_t **session);
    ml_error_stack *(*bp_session_handle_destroy)(void *context, bp_store_session_t *session,
                                                 ml_log *log);
};

constexpr uint32_t BP_SERVER_ACCESS_MAGIC1 = 0xdc0dcec4;
constexpr uint32_t BP_SERVER_ACCESS_MAGIC2 = 0xf6841566;
constexpr uint32_t BP_SERVER_ACCESS_DEAD1 = 0x23f2313b;
constexpr uint32_t BP_SERVER_ACCESS_DEAD2 = 0x097bea99;

struct bp_server_access_entry_t {
    std::string directory;
    bp_store_handle_t *handle = nullptr;
    uint64_t references = 0;
};

struct bp_server_access_t {
    uint32_t magic1;
    std::mutex mutex;  // "bp server access"
    ml_log *log;
    bp_store_seam_t seam;
    std::vector<bp_server_access_entry_t> open;
    uint32_t magic2;
};

bp_server_access_t *bp_server_access_create(ml_log *log, const bp_store_seam_t *seam);
void bp_server_access_destroy(bp_server_access_t *access);
void bp_server_access_check(const bp_server_access_t *access);
ml_error_stack *bp_server_access_open_blockpool(bp_server_access_t *access,
                                                const bp_config_vserver_t *vserver,
                                                uint32_t recovery_mode, bp_store_handle_t **handle);
bool bp_server_access_is_open(bp_server_access_t *access, const bp_config_vserver_t *vserver);
ml_error_stack *bp_server_access_get_blockpool(bp_server_access_t *access,
                                               const bp_config_vserver_t *vserver,
                                               bp_store_handle_t **handle);
void bp_server_access_release_blockpool(bp_server_access_t *access,
                                        const bp_config_vserver_t *vserver);
ml_error_stack *bp_server_access_close_blockpool(bp_server_access_t *access,
                                                 const bp_config_vserver_t *vserver);
void bp_server_access_close_all(bp_server_access_t *access);
