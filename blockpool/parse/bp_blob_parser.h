// BLOB parser: turns the byte stream of one BLOB, delivered in pieces, into
// parsed blocklets. With filtering on, the stream's master filter marks the
// backup format's metadata; those regions are packed into META_DATA
// blocklets of serialised metadata records and removed from the data, the
// rest is cut and hashed by the blocklets pipeline, and every data blocklet
// carries its unfiltered length (the stream bytes it stands for).
//
// Invariants: the unfiltered lengths of the blocklets returned by a call add
// up to its consumed count, which never exceeds the bytes offered; regions
// split between calls and the last cut of a non-final call are held back and
// offered again (held) in the next call; a region already emitted by an
// earlier call is flagged in its record and counts no input length again.
// The blocklets of a call point into the caller's data or into the parser's
// own buffers (filtered data, META_DATA blocklets); those stay valid through
// the next call, so a caller may parse on while it still holds blocklets of
// the call before. The parser's buffers are made once and reused.
#pragma once

#include <stdint.h>

#include "blockpool/filter/bp_master_filter.h"
#include "blockpool/parse/bp_parsed_blocklet.h"

struct blocklet_parser;
struct bp_blob_parser;
struct bp_pattern_blocklet_matcher;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_BLOB_PARSER_MAGIC1 = 0xE4761C9A;
constexpr uint32_t BP_BLOB_PARSER_MAGIC2 = 0x88D534BA;
constexpr uint32_t BP_BLOB_PARSER_DEAD1 = 0x1B89E365;
constexpr uint32_t BP_BLOB_PARSER_DEAD2 = 0x772ACB45;

// filter_type: 1 no filtering, 3 auto-detect, 4 random, or a filter's type.
ml_error_stack *bp_blob_parser_create(const bp_settings_t *settings, blocklet_parser *parser,
                                      const bp_pattern_blocklet_matcher *matcher,
                                      uint8_t pattern_check, void *environment, ml_log *log,
                                      uint32_t filter_type, const char *options,
                                      bp_blob_parser **out);
ml_error_stack *bp_blob_parser_parse(bp_blob_parser *p, const uint8_t *data, uint64_t held,
                                     uint64_t fresh, bool final);
bool bp_blob_parser_next_blocklet(bp_blob_parser *p, bp_parsed_blocklet *blocklet);
uint64_t bp_blob_parser_consumed(bp_blob_parser *p);
uint64_t bp_blob_parser_parsed(bp_blob_parser *p);
uint64_t bp_blob_parser_get_offset(const bp_blob_parser *p);
void bp_blob_parser_set_offset(bp_blob_parser *p, uint64_t offset);
uint8_t bp_blob_parser_get_filter_type(const bp_blob_parser *p);
void bp_blob_parser_wait_idle(bp_blob_parser *p);
void bp_blob_parser_destroy(bp_blob_parser *p);
uint64_t bp_blob_parser_buffer_size(const bp_settings_t *settings);
// The blocklets pipeline of parsers made from now on: mode 0 to 3 with
// threads hashing threads (modes 2 and 3); a mode of -1 restores the choice
// by the CPUs the process may run on. For tests and benchmarks; every mode
// gives the same blocklets.
void bp_blob_parser_force_pipeline(int32_t mode, uint32_t threads);
void bp_blob_parser_check(const bp_blob_parser *p);

// The check of a call's filter locations (total: the bytes of the call):
// each bad location is logged at level 3 with its reason and removed, and
// checking goes on at the same index. A parse call runs it on the master
// filter's output.
void bp_blob_parser_validate_locations(bp_filter_locations *locations, uint64_t total,
                                       ml_log *log);
