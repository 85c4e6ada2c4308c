// Helpers shared by the stream filters: bounded big- and little-endian field
// reads, the registration filler and the filters' log line.
//
// Every read takes a pointer the caller has already checked against the bytes
// it was given; the filters test each field's end against the available count
// before they call these.
#pragma once

#include <stdint.h>
#include <string.h>

#include "blockpool/filter/bp_filter.h"
#include "common/runtime/ml_byte_order.h"

struct ml_log;

namespace bp_filter_util {

// Fills the fixed fields of a registration record.
inline void fill(bp_filter_registration *r, const char *name, uint8_t type, const char *version,
                 uint8_t kind, const void *magic, uint8_t magic_length, uint32_t header_size) {
    memset(r, 0, sizeof *r);
    strncpy(r->name, name, sizeof r->name - 1);
    r->type = type;
    strncpy(r->version, version, sizeof r->version - 1);
    r->metadata_kind = kind;
    memcpy(r->magic, magic, magic_length);
    r->magic_length = magic_length;
    r->header_size = header_size;
}

// A line in the stream's log at level 3 (nothing without a log).
void log_line(ml_log *log, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Callbacks shared by filters without work to do.
uint32_t create_nothing(ml_log *, const char *, void *, void **context);
uint32_t advance_nothing(void *, ml_log *, void *, uint64_t);
uint32_t information_stop(void *, ml_log *, void *, int64_t, uint64_t, bp_filter_location *);
void destroy_nothing(void *, ml_log *, void *);
// Frees a context made with calloc.
void destroy_free(void *context, ml_log *, void *);

// Sets a metadata result.
inline void set_metadata(bp_filter_header_result *r, uint32_t length, int64_t next) {
    r->code = BP_FILTER_HEADER_METADATA;
    r->metadata_length = length;
    r->next_header_position = next;
}
inline void set_boundary(bp_filter_header_result *r, int64_t at) {
    r->boundary_pending = true;
    r->boundary_offset = at;
}
inline void set_marker(bp_filter_header_result *r, uint32_t type, int64_t at, uint32_t length) {
    r->marker_type = type;
    r->marker_offset = at;
    r->marker_length = length;
}

}  // namespace bp_filter_util

// Registration functions of the filter library.
void bp_filter_tar_register(bp_filter_registration *r);
void bp_filter_cpio_register(bp_filter_registration *r);
void bp_filter_netappdump_register(bp_filter_registration *r);
void bp_filter_rman2k_register(bp_filter_registration *r);
void bp_filter_rman4k_register(bp_filter_registration *r);
void bp_filter_rman8k_register(bp_filter_registration *r);
void bp_filter_rman16k_register(bp_filter_registration *r);
void bp_filter_rman32k_register(bp_filter_registration *r);
void bp_filter_mtf_register(bp_filter_registration *r);
void bp_filter_networker_register(bp_filter_registration *r);
void bp_filter_tsm_register(bp_filter_registration *r);
void bp_filter_commvault_register(bp_filter_registration *r);
void bp_filter_hpdp_register(bp_filter_registration *r);
void bp_filter_luminex_register(bp_filter_registration *r);
