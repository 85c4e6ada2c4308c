// Body verification and header reconstruction: attaching a body read from
// disk to a cluster whose header came from the log, verifying it slot by
// slot, and, when they disagree, rebuilding the header from what the body
// holds while keeping the counts and flags the old header knew. Also the way
// a cluster whose header is lost gets one again.
//
// Invariants: damage never ends a parse: it ends in a rebuilt header,
// placeholders for referenced blocklets whose data is gone, corrupt flags
// and an error of code 6. Only other errors (memory, termination) abort a
// parse, and they put the old header back. A body has one owner: attached it
// belongs to the cluster, otherwise to the caller; nothing here frees a body
// it was given.
#pragma once

#include <stdint.h>

struct bp_cluster_t;
struct bp_cluster_body_t;
struct bp_cluster_context_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

struct bp_cluster_parse_counters_t {
    uint32_t elements;  // elements parsed into the rebuilt header
    uint32_t missing;   // old slots whose data was not found
    uint32_t added;     // rebuilt slots whose hash the old header did not have
};

ml_error_stack *bp_cluster_verify(bp_cluster_t *cluster, ml_log *log, bp_statistics_t *statistics,
                                  bp_cluster_body_t *body, bool repair, bp_cluster_parse_counters_t *counters);
ml_error_stack *bp_cluster_attach_body(bp_cluster_t *cluster, ml_log *log, bp_cluster_body_t *body, bool repair);
ml_error_stack *bp_cluster_parse_body(bp_cluster_t *cluster, ml_log *log, bp_statistics_t *statistics,
                                      bp_cluster_context_t *context, bp_cluster_parse_counters_t *counters,
                                      bool check_compressed, bool skip_verification);
ml_error_stack *bp_cluster_reparse_body(bp_cluster_t *cluster, ml_log *log, bp_cluster_context_t *context,
                                        bool check_compressed);
// Gives an incomplete cluster a header rebuilt from body. On success the
// body is attached to the cluster; on failure the cluster has let go of it
// and the caller still owns it (and frees it once).
ml_error_stack *bp_cluster_reconstruct_header(ml_log *log, uint32_t number, bp_cluster_body_t *body,
                                              bp_cluster_t *cluster, bp_statistics_t *statistics);
