// Server access: the server's table of the Blockpools it has opened for its
// virtual servers, shared by all connections, and of the shared-memory
// segments that colocated clients asked it to map. A Blockpool is known by
// its directory (exact comparison) and carries a count of the session
// handles that use it; it stays open between connections until it is
// closed, which is refused while sessions use it. Every operation holds the
// registry's mutex for its whole duration, opening and closing included.
//
// The Blockpools themselves are reached only through the bp::Store the
// server's owner supplies (blockpool/store/base/bp_store.h), which outlives
// the server access; the library holds no store of its own. Each open
// Blockpool is a pool handle the registry owns.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blockpool/store/base/bp_store.h"

struct bp_config_vserver_t;
struct ml_error_stack;
struct ml_log;
struct ml_shared_memory;

constexpr uint32_t BP_SERVER_ACCESS_MAGIC1 = 0xdc0dcec4;
constexpr uint32_t BP_SERVER_ACCESS_MAGIC2 = 0xf6841566;
constexpr uint32_t BP_SERVER_ACCESS_DEAD1 = 0x23f2313b;
constexpr uint32_t BP_SERVER_ACCESS_DEAD2 = 0x097bea99;

struct bp_server_access_entry_t {
    std::string directory;
    std::unique_ptr<bp::PoolHandle> handle;
    uint64_t references = 0;
};

struct bp_server_access_segment_t {
    std::string key;
    ml_shared_memory *segment = nullptr;
    uint64_t references = 0;
};

struct bp_server_access_t {
    uint32_t magic1;
    std::mutex mutex;  // "bp server access"
    ml_log *log;
    bp::Store *store;
    std::vector<bp_server_access_entry_t> open;
    std::vector<bp_server_access_segment_t> segments;
    uint32_t magic2;
};

bp_server_access_t *bp_server_access_create(ml_log *log, bp::Store &store);
void bp_server_access_destroy(bp_server_access_t *access);
void bp_server_access_check(const bp_server_access_t *access);
ml_error_stack *bp_server_access_open_blockpool(bp_server_access_t *access,
                                                const bp_config_vserver_t *vserver,
                                                uint32_t recovery_mode, bp::PoolHandle **handle);
bool bp_server_access_is_open(bp_server_access_t *access, const bp_config_vserver_t *vserver);
ml_error_stack *bp_server_access_get_blockpool(bp_server_access_t *access,
                                               const bp_config_vserver_t *vserver,
                                               bp::PoolHandle **handle);
void bp_server_access_release_blockpool(bp_server_access_t *access,
                                        const bp_config_vserver_t *vserver);
ml_error_stack *bp_server_access_close_blockpool(bp_server_access_t *access,
                                                 const bp_config_vserver_t *vserver);
void bp_server_access_close_all(bp_server_access_t *access);
bp::Store &bp_server_access_get_store(const bp_server_access_t *access);

// Shared-memory segments of colocated clients. Map attaches the segment of
// that key (of kind 1 POSIX, 2 Windows, 3 XSI) when it is not mapped yet
// (failure code 8) and counts one more user; unmap counts one user less;
// remove detaches and forgets a segment nobody uses (10019 while in use,
// 50005 for an unknown key).
ml_error_stack *bp_server_access_map_shared_memory(bp_server_access_t *access, const char *key,
                                                   uint32_t kind, ml_shared_memory **segment);
void bp_server_access_unmap_shared_memory(bp_server_access_t *access, const char *key);
ml_error_stack *bp_server_access_remove_shared_memory(bp_server_access_t *access, const char *key);
