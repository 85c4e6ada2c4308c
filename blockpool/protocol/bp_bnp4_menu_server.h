// BNP4 menu server: the receiving side of a BNP4 store. It reads menus of
// blocklet entries on channel 4, matches every hash in the store, asks on
// channel 5 only for the blocklets it cannot reference, stores each
// blocklet in order (by reference to the cluster that holds it, or with the
// data that arrives), answers each menu with a menu reply, and tags and
// finishes the BLOB. It works on the store only through its bp::StoreSession.
//
// Nothing is stored under a hash the server has not seen to be the hash of
// its bytes: received blocklets (compressed ones decoded first) are hashed
// in batches of the replies a menu owes, on the session's worker threads
// while the connection thread reads the next batch
// (bp_bnp4_received_check.h); a batch is stored, in order, only after its
// check, and a failed check ends the store as a check on the connection
// thread would. A pattern entry is checked against the hash of the bytes
// its pattern reads back as. A mismatch ends the store with "Blocklet hash
// or CRC does not match contents.". Nor is a BLOB filed under a tag that
// is not its own: with BLOBTag Hash the client's tag is taken only when it
// is the digest of the bytes stored as they read back (menu result 8,
// "Unexpected BLOB tag." otherwise), read back after each completed menu so
// that the check at the end reads only the last menu's bytes; the other
// algorithms compute the tag here and read nothing back.
//
// Invariants: menus are processed oldest first and each is answered exactly
// once (or freed without reply when the session ends); at most the pending
// limit of menus is queued; a blocklet repeated in queued menus of one BLOB
// is requested once; the parsed store exists only between the first menu
// processed (or stitch) and the end of the session. Peer values are checked
// before use; a peer that ends a message early gets an error, never an
// internal-consistency failure. The store keeps no cluster checked out
// while the connection thread waits on its client: its cluster goes back
// (the store's flush_clusters) at the end of every menu's processing
// before the menu reply is written, before the wait for each owed
// blocklet reply, and before the replies owed are dropped to ask again; a
// stitch puts back what it checked out before it is answered. So no
// client's idleness or slowness between its messages holds another
// store's check-out of that cluster, nor its finish (which waits, under
// its tag's lock in the appliance, for the clusters it changed).
//
// Locks: the server takes none of its own; the only lock it keeps across
// calls is a cluster's check-out (the cluster's lock in the cluster cache),
// held within one call into the server and never across a wait on the peer.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_received_check.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/core/bp_statistics.h"

struct ml_observe;
struct signature_t;

constexpr uint32_t BP_BNP4_MENU_SERVER_MAGIC1 = 0x50CDD863;
constexpr uint32_t BP_BNP4_MENU_SERVER_MAGIC2 = 0x0EBFE171;
constexpr uint32_t BP_BNP4_PENDING_MENU_MAGIC1 = 0x4BA3D9E4;
constexpr uint32_t BP_BNP4_PENDING_MENU_MAGIC2 = 0xE853C33E;
constexpr uint32_t BP_BNP4_PENDING_MENU_DEAD = 0xB45C261B;
constexpr uint32_t BP_BNP4_MATCH_MAGIC1 = 0x347E0012;
constexpr uint32_t BP_BNP4_MATCH_MAGIC2 = 0x147304C0;

// Per-entry results (never on the wire).
enum : uint32_t {
    BP_BNP4_RESULT_BY_HASH = 0x0522AFDA,
    BP_BNP4_RESULT_CORRUPT_MATCH = 0x01406CC0,
    BP_BNP4_RESULT_BUDGET_LIMITED = 0x07A8114F,
    BP_BNP4_RESULT_SEND_DATA = 0x0C2C63FE,
};

struct bp_bnp4_result_t {
    uint32_t code;
    uint32_t cluster;
};

struct bp_bnp4_pending_menu_t {
    uint32_t magic1;
    uint8_t skipped_filter;
    bp_bnp4_tag_t tag;
    uint64_t blob_length;
    std::vector<bp_parsed_blocklet> entries;
    uint32_t first_index;
    uint8_t finish;
    uint8_t tag_flag;
    uint8_t compressed;
    uint8_t skip_compression;
    std::vector<bp_bnp4_result_t> results;
    uint32_t next_entry;
    uint32_t requested;
    uint32_t menu_result;
    uint32_t magic2;
};

// The digest of a run of a pattern, kept for the next entries that carry it.
struct bp_bnp4_pattern_digest_t {
    uint32_t pattern;
    uint64_t length;
    uint8_t digest[32];
};
constexpr size_t BP_BNP4_PATTERN_DIGESTS = 16;

struct bp_bnp4_match_t {
    uint32_t magic1;
    bp::ClusterView *view;  // the session's
    uint32_t last_number;
    bp::Cluster *last;
    std::unique_ptr<bp::BlobBudget> budget;
    uint32_t magic2;
};

enum : uint32_t {
    BP_BNP4_STREAM_IDLE = 0,
    BP_BNP4_STREAM_OPEN = 1,
    BP_BNP4_STREAM_TAGGED = 2,
    BP_BNP4_STREAM_FINISHED = 3,
};

enum : uint32_t {
    BP_BNP4_STORE_NONE = 0,
    BP_BNP4_STORE_STORING = 1,
    BP_BNP4_STORE_TAGGED = 2,
    BP_BNP4_STORE_FINISHED = 3,
};

struct bp_bnp4_menu_server_t {
    uint32_t magic1;
    uint32_t pending_limit;
    std::deque<bp_bnp4_pending_menu_t *> queue;
    std::deque<std::vector<uint8_t>> inserted;  // per queued menu: entries whose key it added
    std::unique_ptr<bp::ParsedStore> store;
    bp_bnp4_match_t match;
    std::unique_ptr<bp::StitchMaster> stitch_master;
    std::unique_ptr<bp::TagCalculator> tag_calculator;
    std::vector<uint8_t> buffer;
    // The batches of received replies and their checks (made at the first
    // reply).
    std::unique_ptr<bp_bnp4_checker_t> checker;
    uint32_t batch_slots;
    std::vector<bp_bnp4_pattern_digest_t> pattern_digests;
    uint64_t pattern_digest_next;
    uint64_t hash_width;
    std::unordered_set<std::string> pending_hashes;
    uint32_t stream_state;
    uint32_t store_state;
    bp_bnp4_tag_t blob_tag;
    uint64_t menus_received;
    uint64_t stitch_requests;
    uint64_t blocklets_stored;
    uint64_t pre_dedup_bytes;
    uint64_t blocklet_replies;
    uint64_t blocklets_requested;
    uint64_t blobs_finished;
    uint64_t cancels_answered;
    bp_store_parsed_options_t options;
    bp_store_blob_counts_t counts;
    uint32_t version;
    signature_t *signature;
    // What the server works with.
    bp::StoreSession *session;
    const bp_settings_t *settings;
    int64_t tag_algorithm;
    uint64_t tag_width;
    uint32_t menu_size;
    bp_statistics_operation_t statistics;
    ml_observe *observe;  // the transaction's observation registry, or none
    ml_log *log;          // the protocol log lines
    uint32_t magic2;
};

ml_error_stack *bp_bnp4_menu_server_create(bp::StoreSession *session,
                                           ml_log *log, uint32_t pending_limit,
                                           uint64_t buffer_size, uint32_t version,
                                           const bp_store_parsed_options_t *options,
                                           bp_bnp4_menu_server_t **out);
void bp_bnp4_menu_server_destroy(bp_bnp4_menu_server_t *server, ml_log *log);
ml_error_stack *bp_bnp4_menu_server_abort(bp_bnp4_menu_server_t *server, ml_log *log);
void bp_bnp4_menu_server_check(const bp_bnp4_menu_server_t *server);
// Reads channel 4 until the pending limit is reached or nothing more waits,
// then processes the oldest menu. verify (a source that flagged its BLOB
// possibly corrupt) asks for nothing more: every received blocklet is
// decoded and hashed whatever its value.
ml_error_stack *bp_bnp4_menu_server_run(bp_bnp4_menu_server_t *server, transact_t *t, ml_log *log,
                                        bool verify);
ml_error_stack *bp_bnp4_menu_server_process(bp_bnp4_menu_server_t *server, transact_t *t,
                                            ml_log *log, bool verify);
// True when the next entry of the oldest menu is stored by reference.
bool bp_bnp4_menu_server_head_ready(const bp_bnp4_menu_server_t *server);
// True once a BLOB was finished or a cancel answered: the session is over.
bool bp_bnp4_menu_server_done(const bp_bnp4_menu_server_t *server);

void bp_bnp4_pending_menu_destroy(bp_bnp4_pending_menu_t *menu);
ml_error_stack *bp_bnp4_pending_menu_request_blocklets(bp_bnp4_pending_menu_t *menu,
                                                       uint32_t version, transact_t *t,
                                                       ml_log *log, uint64_t *count);
// The "Pre-dedup Tx (bytes)" observation of a menu server (the context).
ml_error_stack *bp_bnp4_menu_server_observe_bytes(void *server, char *value);
// The report form of an operation-statistics record in an observation set.
void bp_bnp4_add_operation_statistics(ml_observe *observe, const bp_statistics_operation_t *statistics);
// Pushes the summary pieces of a stored BLOB (" B%lu", " N%lu", ...).
std::string bp_format_blocklet_flags(const bp_store_blob_counts_t *counts, uint64_t stitched,
                                     uint64_t deferred);
// The replication log line, at level 4 when the Blockpool logs BLOB
// operations.
void bp_bnp4_replicate_log(bp::StoreSession *session, ml_log *log,
                           transact_t *t, const char *kind, bool incoming,
                           const bp_bnp4_tag_t *tag, const std::string &summary);
