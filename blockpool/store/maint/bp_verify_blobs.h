// BLOB verification: every blocklet a BLOB's blocklet list names must still
// be in the cluster the list points to, and sound. One instance, every
// instance of a tag, or every BLOB an iterator yields; BLOBs found damaged
// are marked "Possibly Corrupt", and a marked BLOB that checks clean again
// has the mark cleared (by a check that looked at its clusters: a fast
// check, which takes unflagged clusters on trust, leaves a mark in place).
//
// Invariants: a batch holds at most VerifyBufferSize_ / 32 blocklet
// references (rows are read into it 1024 at a time), ordered by the
// header-log slot of their cluster, so each cluster is checked out at most
// once per batch and in header-log order; the references of a cluster that
// is looked into are walked by hash key, the first row of a repeated
// blocklet standing for it; at most one cluster is held checked out at a
// time. Damage (code 6) never
// ends a walk: it becomes the mark, a log line and status 1; a BLOB list
// that cannot be read to its end counts as damage of that BLOB. Other
// errors end the walk.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct bp_blob_t;
struct bp_blob_tree_iterator_t;
struct bp_statistics_t;
struct bp_verify_context_t;
struct ml_error_stack;
struct ml_log;

// fast: only clusters whose cluster-table corrupt flag is set are looked
// at; verify_blocklets: every cluster is reloaded whole and its body
// checked with decompression first. Not both. 6 when the BLOB is damaged.
// The BLOB must be write-locked (its flags are written).
ml_error_stack *bp_verify_blob_instance(const bp_verify_context_t *context, ml_log *log, bp_statistics_t *statistics,
                                        bp_blob_t *blob, bool fast, bool verify_blocklets);
// Every instance of the tag; good when one instance is. 5 when there is
// none, 6 when every instance is damaged.
ml_error_stack *bp_verify_blob_tag(const bp_verify_context_t *context, ml_log *log, const uint8_t *tag,
                                   bp_statistics_t *statistics, bool fast, bool verify_blocklets);
// Every tag the iterator yields (the BLOBs it hands out are released
// before their tag is checked); *status 1 when a BLOB was damaged. damaged,
// when given, counts the damaged tags and lists the first `listed` of them
// (upper-case hexadecimal).
ml_error_stack *bp_verify_blobs(const bp_verify_context_t *context, ml_log *log, bp_blob_tree_iterator_t *it,
                                bp_statistics_t *statistics, int32_t *status, bool fast,
                                uint64_t *damaged_count = nullptr, std::vector<std::string> *damaged = nullptr,
                                size_t listed = 0);
