// ReplicateBLOBV2, both halves: a client asks a server to copy a BLOB range
// or a server-host file to a file beneath the remote server's FileWriteRoot
// (over the connection's remote session), or a server-host file into a new
// local BLOB. Also the channel field readers the server half uses.
//
// Invariants: the server reads every field of the request from what is
// already received, bounded (a path of at most PATH_MAX bytes, a tag of the
// session's width); a kind other than "BLOB" or "File" ends the
// connection. A server-host file source is opened only for a client on the
// server's own address (10024, connection ended), only with a LocalFileRoot
// (7) and only beneath it (8), by the server-host path routine. Block sizes
// with direct I/O are multiples of 512 from 512 to 256 KiB (8). A lost
// remote connection (10021) is answered as 10029 and ends the client's
// connection. A transaction with fewer than 23 channels cannot carry the
// request and is refused before any channel is touched.
#pragma once

#include <stdint.h>

#include <string>

#include "blockpool/protocol/bp_trans_write_file.h"
#include "blockpool/protocol/bp_write_file_replicate.h"

struct bp_server_session_call_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct rope;
struct transact_t;

// Kinds of a source or destination.
enum : uint32_t {
    BP_REPLICATE_KIND_BLOB = 1,
    BP_REPLICATE_KIND_FILE = 2,
};

constexpr uint32_t BP_REPLICATE_V2_CHANNELS = 23;
constexpr uint32_t BP_REPLICATE_V2_DIRECT_BLOCK_MAX = 256 * 1024;

// What the client asks.
struct bp_replicate_v2_request_t {
    uint32_t source_kind = BP_REPLICATE_KIND_BLOB;
    bp_replicate_file_t source;  // the path of a File source; range, direct I/O and block size of both
    std::string source_tag;      // the tag bytes of a BLOB source
    uint32_t destination_kind = BP_REPLICATE_KIND_FILE;
    bool has_destination = true;      // a File destination's endpoint
    bp_replicate_file_t destination;  // path relative to the remote FileWriteRoot
    bool dont_update_references = false;
    // Store options of a File to BLOB copy: bytes 0 (channel 19), 1
    // (channel 22), 2 ("DontCompress"), 3 (channel 17); the store-file
    // option byte (channel 20), the store-file option (channel 18) and flag
    // (channel 21).
    uint8_t store_bytes[4] = {0, 0, 0, 0};
    uint8_t store_file_option = 0;
    uint32_t store_file_option_long = 0;
    bool store_file_flag = false;
};

// The remote end of the server half: the remote connection (NULL: none)
// and whether the remote server announced ReplicateBLOBV2.
struct bp_replicate_v2_remote_t {
    bp_write_file_remote_t connection;
    bool replicate_blob_v2 = false;
};

// Client half. result: for a BLOB destination, the new tag (may be NULL);
// registry: the server's observations are read into it (may be NULL).
ml_error_stack *bp_trans_replicate_blob_v2_client(transact_t *t, const bp_replicate_v2_request_t *request,
                                                  rope *result, ml_observe *registry);

// Server half: 0, 1 (failed, reply sent) or 2 (the connection ends).
// client_is_local: the client is on the server's own address (File sources
// need it).
int bp_trans_replicate_blob_v2_server(transact_t *t, ml_log *log, const bp_write_file_local_t *local,
                                      const bp_replicate_v2_remote_t *remote, bool client_is_local);

// Channel field readers: the waiting bytes of the channel as a value, or 0
// (false) when they do not hold one.
uint64_t bp_trans_read_u64_field(transact_t *t, uint16_t channel);
uint32_t bp_trans_read_u32_field(transact_t *t, uint16_t channel);
bool bp_trans_read_yes_no(transact_t *t, uint16_t channel);
