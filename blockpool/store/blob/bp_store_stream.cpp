// Local store stream: shift, tag calculator, BLOB parser and parsed store
// behind buffered and unbuffered writes, seeks, hole filling at tag time,
// finish with its summary line.
#include "blockpool/store/blob/bp_store_stream.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_source_blob.h"
#include "blockpool/store/blob/bp_tag_calculator.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/filter/bp_filter.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/parse/bp_pattern_component.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/signature.h"

// State of one store stream. Three offsets matter: write_position is where the next write lands,
// parse_position is the end of the bytes handed to the parser, and the store keeps an offset of
// its own. If the first write brings 100 bytes and the parser consumes 64, both positions are 100,
// the store stands at 64 and 36 bytes wait in held.
struct bp_store_stream_t {
    uint32_t magic1;
    bp_delete_context_t context;
    bp_store_stream_options_t options;
    std::string filter_text;
    bp_store_parsed_t *store;
    blocklet_parser *blocklets;
    bp_blob_parser *parser;
    // True after an unbuffered write that left bytes unconsumed. Those bytes exist only in the
    // caller's buffer, so buffered writes, stitches, jumps and the tag are refused until the
    // caller hands them in again.
    bool unbuffered_data;
    uint32_t algorithm;
    std::vector<uint8_t> held;  // parsed but not consumed (buffered writes)
    ml_observe *observe;
    signature_t *signature;
    std::vector<uint8_t> zeros;  // hole pieces, made on first use
    ml_error_stack *error;       // the failure that ended the stream
    // Non-empty also means that the tag has been taken, which closes the stream for writing.
    std::vector<uint8_t> tag;    // once computed
    uint64_t write_position;
    uint64_t parse_position;
    uint32_t maximum_blocklet;
    bool full_hash;
    bp_tag_calculator_t *calculator;
    bp_stitch_master_t *master;  // with BLOBTag not Hash and a source opener
    // Points at this struct's own context, so the stream must stay at the address where it was
    // allocated.
    bp_source_blob_opener_t local_sources;  // sources of this pool, over `context`
    uint32_t magic2;
};

namespace {

using stream_t = bp_store_stream_t;

const bp_settings_t *settings_of(const stream_t *s) { return bp_blockpool_get_settings(s->context.blockpool); }

// The buffer size passed on counts the terminator that std::string keeps behind its characters.
std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(2 * n, '0');
    if (n != 0) misc_bintohex_buf(bytes, n, s.data(), s.size() + 1);
    return s;
}

// The error that ended the stream, again for every later call.
ml_error_stack *refused(const stream_t *s) {
    // The caller owns the copy, while the stored error stays with the stream until it is
    // destroyed. A null result means that no failure has been recorded.
    if (s->error != nullptr) return ml_error_stack_copy(s->error);
    return nullptr;
}

// Records the first failure and hands e back unchanged, still owned by the caller. A null e passes
// through, so a call's result can be wrapped directly.
ml_error_stack *failed(stream_t *s, ml_error_stack *e) {
    if (e != nullptr && s->error == nullptr) s->error = ml_error_stack_copy(e);
    return e;
}

// Stitch failures and flushes at tag time: the parsed store is cancelled.
ml_error_stack *failed_cancel(stream_t *s, ml_log *log, ml_error_stack *e) {
    // An error from the cancel is dropped so that the caller sees the failure that caused it.
    if (!bp_store_parsed_is_done(s->store)) ml_error_stack_drop(bp_store_parsed_cancel(s->store, log));
    // Pushed before failed() takes its copy, so that later calls report this line as well.
    ml_error_stack_push(e, "Error storing BLOB.");
    return failed(s, e);
}

ml_error_stack *observe_length(void *context, char *value) {
    snprintf(value, 128, "%lu", (unsigned long)bp_store_stream_get_length(static_cast<stream_t *>(context)));
    return nullptr;
}

ml_error_stack *observe_offset(void *context, char *value) {
    snprintf(value, 128, "%lu", (unsigned long)bp_store_stream_tell(static_cast<stream_t *>(context)));
    return nullptr;
}

// Adds the shift to each whole 16-bit little-endian word; an odd last byte
// stays as it is.
void shift_words(uint8_t *data, uint64_t length, uint64_t shift) {
    // Stopping at i + 1 < length keeps the second byte in range: with length 5 the words at 0 and
    // 2 change and byte 4 does not.
    for (uint64_t i = 0; i + 1 < length; i += 2) {
        const uint16_t w = uint16_t(data[i] | (data[i + 1] << 8));
        // The sum wraps at 16 bits: the bytes FF FF with a shift of 2 give 0x0001, stored as 01
        // 00.
        const uint16_t v = uint16_t(w + uint16_t(shift));
        data[i] = uint8_t(v);
        data[i + 1] = uint8_t(v >> 8);
    }
}

// The core of every write: h held bytes at the front of data (shifted and
// tagged before), n new ones.
// Every byte is shifted already (the held bytes by the call that brought
// them).
ml_error_stack *parse_and_store(stream_t *s, ml_log *log, const uint8_t *data, uint64_t h, uint64_t n, bool last,
                                uint64_t *consumed) {
    *consumed = 0;
    // Only the new bytes go to the calculator, because the held ones were added by the call that
    // brought them. parse_position is still the offset of the first new byte here, as the callers
    // advance it afterwards.
    if (n != 0) bp_tag_calculator_add_data(s->calculator, data + h, n, s->parse_position);
    ml_error_stack *e = nullptr;
    // With no bytes at all the parser is not called, even for the last write; consumed stays 0 and
    // the checks below pass.
    if (h + n > 0) {
        // The store's offset belongs to the first held byte, not to the first new one. It is
        // counted on locally so that each hash is filed under its blocklet's start: blocklets of
        // 4096 and 8192 bytes from offset 0 are added at 0 and 4096.
        uint64_t offset = bp_store_parsed_get_offset(s->store);
        e = bp_blob_parser_parse(s->parser, data, h, n, last);
        bp_parsed_blocklet b{};
        // Testing e first stops the loop before another blocklet is fetched after a failed store.
        while (e == nullptr && bp_blob_parser_next_blocklet(s->parser, &b)) {
            bp_tag_calculator_add_blocklet_hash(s->calculator, b.hash.hash, b.unfiltered_length, offset);
            offset += b.unfiltered_length;
            e = bp_store_parsed_data(s->store, log, &b);
        }
        if (e == nullptr) *consumed = bp_blob_parser_consumed(s->parser);
    }
    // The hash thread may still read the caller's bytes.
    bp_tag_calculator_wait(s->calculator);
    // Errors are returned after the wait, so that on failure too the caller may free or reuse its
    // buffer.
    if (e != nullptr) return failed(s, e);
    ML_ASSERT(*consumed <= h + n, "Stored length too high.");
    // The last write must leave no remainder, since no later call would bring the bytes that
    // complete a blocklet.
    if (last && *consumed != h + n) return failed(s, ml_error_stack_create(BP_ERROR_INTERNAL, "Did not store all data."));
    s->unbuffered_data = *consumed < h + n;
    return nullptr;
}

// Parses new bytes behind the held ones and keeps what the parser leaves over. Called with no data
// and last set, it pushes the held bytes out as the end of a run, which is how jumps, stitches and
// the tag empty the buffer.
ml_error_stack *buffered_write(stream_t *s, ml_log *log, const uint8_t *data, uint64_t length, bool last) {
    if (s->unbuffered_data)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Previously stored BLOB data missing.");
    uint64_t consumed = 0;
    ml_error_stack *e = nullptr;
    // A shift needs the copy even when nothing is held, because the caller's data is const.
    // Without either, the bytes are parsed where they lie and just the tail is copied.
    if (!s->held.empty() || s->options.shift != 0) {
        // The held bytes are kept shifted: the new ones are shifted in place.
        const uint64_t h = s->held.size();
        // Grown with room to spare: grown to each write's exact need, the
        // buffer would move to fresh pages whenever the held bytes grow.
        if (s->held.capacity() < h + length) s->held.reserve(h + length + (h + length) / 2);
        s->held.insert(s->held.end(), data, data + length);
        if (s->options.shift != 0) shift_words(s->held.data() + h, length, s->options.shift);
        e = parse_and_store(s, log, s->held.data(), h, length, last, &consumed);
        // With 36 held and 100 new bytes, a consumed count of 120 leaves the last 16 for the next
        // write.
        if (e == nullptr) s->held.erase(s->held.begin(), s->held.begin() + int64_t(consumed));
    } else {
        e = parse_and_store(s, log, data, 0, length, last, &consumed);
        if (e == nullptr) s->held.assign(data + consumed, data + length);
    }
    // parse_and_store sets the flag whenever a tail is left, but here the tail is in held and the
    // caller owes nothing.
    s->unbuffered_data = false;
    // Counts the held tail as well, so a following contiguous write finds both positions equal.
    s->parse_position += length;
    return e;
}

// Decides whether this pool's settings allow a write that does not follow the previous one. It
// depends on settings alone, so the answer stays the same for the whole life of the stream.
ml_error_stack *unsupported_seek(const stream_t *s) {
    if (s->algorithm == BP_TAG_ALGORITHM_HASH)
        return bp_error_create_unsupported("78CA0F88",
                                           "Non-linear BLOB store is not supported with the current BLOB tag type.");
    if (!s->full_hash)
        return bp_error_create_unsupported("E654E83E",
                                           "Non-linear BLOB store is only supported with full BLOB blocklet hashes.");
    return nullptr;
}

// Before a write or stitch at a position the parser has not reached.
ml_error_stack *move_to_write_position(stream_t *s, ml_log *log) {
    // Contiguous writes leave here with the held bytes untouched, which lets a blocklet span
    // several write calls.
    if (s->write_position == s->parse_position) return nullptr;
    if (s->unbuffered_data)
        return ml_error_stack_create(
            BP_ERROR_INVALID_ARGUMENT,
            "The last write call had unbuffered data that this store stream context does not have. This data would "
            "be lost if an attempt to write at a non-contiguous offset is made.");
    if (ml_error_stack *e = unsupported_seek(s)) return e;
    // The held bytes belong in front of the jump, so they are stored as a final piece while parser
    // and store still stand at the old offset. Moving the offsets first would file them at the new
    // position.
    if (!s->held.empty()) {
        ml_error_stack *e = buffered_write(s, log, nullptr, 0, true);
        if (e != nullptr) {
            s->parse_position = s->write_position;
            return e;
        }
    }
    // Parser, store and parse_position move together. After 100 bytes at 0 and a seek to 4096, all
    // three become 4096, and the gap from 100 to 4096 is left for fill_holes.
    bp_blob_parser_set_offset(s->parser, s->write_position);
    bp_store_parsed_set_offset(s->store, s->write_position);
    s->parse_position = s->write_position;
    return nullptr;
}

// Gate for every write call. Data added after the tag was computed would not be covered by it.
ml_error_stack *writable(stream_t *s) {
    if (ml_error_stack *e = refused(s)) return e;
    if (!s->tag.empty())
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "Writing BLOB data after the tag has been retrieved is not supported.");
    return nullptr;
}

// Fills every gap of the BLOB map with zeros: pattern rows by hash, or,
// with check data (no store by hash), zero data flagged hole.
ml_error_stack *fill_holes(stream_t *s, ml_log *log) {
    const uint64_t width = bp_settings_get_hash_width(settings_of(s));
    const bool check_data = bp_store_parsed_checks_data(s->store);
    uint64_t previous_end = 0;
    bool first = true;
    uint8_t hash[64];
    uint64_t hashed_length = 0;
    uint64_t start = 0, length = 0;
    // Each search starts again from 0, so progress depends on the pieces just stored closing the
    // gap. The assertion below stops the loop if a hole is reported before the end of the previous
    // one.
    while (bp_store_parsed_find_hole(s->store, 0, &start, &length)) {
        ML_ASSERT(first || start >= previous_end, "Infinite loop in hole detection.");
        first = false;
        // Set once per hole; the pieces then follow one another from there.
        bp_store_parsed_set_offset(s->store, start);
        if (s->zeros.empty()) s->zeros.assign(s->maximum_blocklet, 0);
        uint64_t at = start;
        const uint64_t end = start + length;
        while (at < end) {
            // A hole of 70000 bytes with a maximum of 32768 is stored as pieces of 32768, 32768
            // and 4464.
            const uint64_t m = std::min<uint64_t>(end - at, s->maximum_blocklet);
            // All pieces are zeros, so the hash depends on the length alone and is computed again
            // only when that changes. The 0 that hashed_length starts with never equals m, which
            // is at least 1.
            if (m != hashed_length) {
                sg_digest(s->signature, s->zeros.data(), m, hash);
                hashed_length = m;
            }
            // The calculator gets the holes too, so that the tag takes in the zeros between the
            // written ranges.
            bp_tag_calculator_add_blocklet_hash(s->calculator, hash, m, at);
            bp_parsed_blocklet b{};
            ml_error_stack *e = nullptr;
            if (check_data) {
                bp_parsed_blocklet_initialise(&b, s->zeros.data(), m, 0, m, m, BP_PARSED_BLOCKLET_HOLE, 0, 0, hash,
                                              width);
                e = bp_store_parsed_data(s->store, log, &b);
            } else {
                // No data pointer is given, as the row is stored by its hash alone. That is why a
                // missing match below is an error: there are no bytes to fall back on.
                bp_parsed_blocklet_initialise(&b, nullptr, m, 0, m, m,
                                              BP_PARSED_BLOCKLET_PATTERN | BP_PARSED_BLOCKLET_HOLE, 0, 0, hash, width);
                bool matched = false;
                e = bp_store_parsed_hash(s->store, log, &b, 0, &matched);
                if (e == nullptr && !matched)
                    e = ml_error_stack_create(BP_ERROR_INTERNAL,
                                              "No match or I/O is required so success is guaranteed.");
            }
            if (e != nullptr) return e;
            at += m;
        }
        previous_end = end;
    }
    return nullptr;
}

}  // namespace

// The two marks sit at the first and last field, so an overwrite at either end shows up, as does a
// pointer to something else. A failure is an assertion, not an error the caller can handle.
void bp_store_stream_check(const bp_store_stream_t *s) {
    ML_ASSERT(s != nullptr, "Store stream is NULL.");
    ML_ASSERT(s->magic1 == BP_STORE_STREAM_MAGIC1, "Store stream MAG1.");
    ML_ASSERT(s->magic2 == BP_STORE_STREAM_MAGIC2, "Store stream MAG2.");
}

// Builds the parts in order, each step skipped once e is set. The struct starts zeroed, so on
// failure the destroy function can take down a half-built stream, and *out remains null.
ml_error_stack *bp_store_stream_create(const bp_delete_context_t *context, ml_log *log,
                                       const bp_store_stream_options_t *options, const bp_store_options_t *store,
                                       ml_observe *observe, bp_store_stream_t **out) {
    *out = nullptr;
    auto *s = new bp_store_stream_t{};
    s->magic1 = BP_STORE_STREAM_MAGIC1;
    s->magic2 = BP_STORE_STREAM_MAGIC2;
    s->context = *context;
    s->options = *options;
    // The text is copied and the pointer in the options cleared, so the stream does not depend on
    // the caller's string after this call.
    if (options->filter_text != nullptr) s->filter_text = options->filter_text;
    s->options.filter_text = nullptr;
    const bp_settings_t *settings = settings_of(s);
    s->algorithm = uint32_t(bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG));
    s->full_hash = bp_settings_get_integer(settings, BP_SETTINGS_BLOB_STORES_FULL_HASH) == 1;
    s->maximum_blocklet = uint32_t(bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    // Hole filling advances by this length, so a zero would keep its loop from ending.
    if (s->maximum_blocklet == 0) s->maximum_blocklet = 0x8000;
    s->signature = sg_create(bp_settings_get_signature_id(settings));
    // A copy, so that the change for filter type 1 does not reach the caller's options.
    bp_store_options_t store_options = *store;
    if (options->filter_type == 1) store_options.unfiltered = 1;
    ml_error_stack *e = bp_store_parsed_create(context, &store_options, nullptr, log, &s->store);
    if (e == nullptr) {
        s->blocklets = bp_settings_create_parser(settings);
        // Runs of one byte value become pattern rows; those need the full
        // hash and are not kept when every blocklet's data is checked.
        const bp_pattern_blocklet_matcher *patterns =
            s->full_hash && store_options.check_data == 0 ? bp_blockpool_get_pattern_matcher(s->context.blockpool)
                                                          : nullptr;
        e = bp_blob_parser_create(settings, s->blocklets, patterns, store_options.check_data, nullptr, log,
                                  options->filter_type, s->filter_text.empty() ? nullptr : s->filter_text.c_str(),
                                  &s->parser);
    }
    if (e == nullptr) e = bp_tag_calculator_create(settings, log, &s->calculator);
    bp_stitch_open_source_fn open_source = options->open_source;
    void *open_context = options->open_context;
    // An opener given by the caller wins; the source queue is used only without one.
    if (open_source == nullptr && options->source_queue != nullptr) {
        s->local_sources = bp_source_blob_opener_t{&s->context, options->source_queue, options->source_session};
        open_source = bp_source_blob_open;
        open_context = &s->local_sources;
    }
    // Without a master the stream still takes ordinary writes, but bp_store_stream_write_from_blob
    // is refused.
    if (e == nullptr && s->algorithm != BP_TAG_ALGORITHM_HASH && open_source != nullptr)
        e = bp_stitch_master_create(&s->context, open_source, open_context,
                                    uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_DEFERRED_BLOB_STITCH_COUNT)),
                                    uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_DEFERRED_BLOB_STITCH_SOURCES)),
                                    &s->master);
    if (e == nullptr && observe != nullptr) {
        ml_observe_set(observe, "Stream Type", "Store");
        e = ml_observe_register(observe, observe_length, s, "Length");
        if (e == nullptr) e = ml_observe_register(observe, observe_offset, s, "Offset");
        // s->observe is set only when both values are registered, because destroy removes both
        // through it. A partial registration is undone right here.
        if (e == nullptr) {
            s->observe = observe;
        } else {
            ml_error_stack_drop(ml_observe_deregister(observe, s, "Length", true));
            ml_error_stack_drop(ml_observe_remove(observe, "Stream Type"));
        }
    }
    if (e != nullptr) {
        bp_store_stream_destroy(s, log);
        return e;
    }
    *out = s;
    return nullptr;
}

// Accepts null and a stream that create gave up halfway. A store that is not done is cancelled, so
// dropping a stream without finishing it discards the BLOB.
void bp_store_stream_destroy(bp_store_stream_t *s, ml_log *log) {
    if (s == nullptr) return;
    bp_store_stream_check(s);
    // The observers go first, since their callbacks read the stream, its store and its master.
    if (s->observe != nullptr) {
        ml_error_stack_drop(ml_observe_remove(s->observe, "Stream Type"));
        ml_error_stack_drop(ml_observe_deregister(s->observe, s, "Offset", true));
        ml_error_stack_drop(ml_observe_deregister(s->observe, s, "Length", true));
    }
    // The parser was created over the blocklet parser and is destroyed before it.
    if (s->parser != nullptr) bp_blob_parser_destroy(s->parser);
    if (s->blocklets != nullptr) blocklet_parser_destroy(s->blocklets);
    if (s->store != nullptr) {
        if (!bp_store_parsed_is_done(s->store)) ml_error_stack_drop(bp_store_parsed_cancel(s->store, log));
        bp_store_parsed_destroy(s->store, log);
    }
    if (s->master != nullptr) {
        // Protections and deferred stitches that are left go (none after a
        // finish: the tag ran them).
        bp_stitch_master_cancel(s->master, log);
        bp_stitch_master_destroy(s->master, log);
    }
    if (s->calculator != nullptr) bp_tag_calculator_destroy(s->calculator);
    if (s->signature != nullptr) sg_destroy(s->signature);
    ml_error_stack_drop(s->error);
    s->magic1 = BP_STORE_STREAM_DEAD1;
    s->magic2 = BP_STORE_STREAM_DEAD2;
    delete s;
}

// Buffered write: whatever the parser leaves over is copied, so the caller may reuse its buffer on
// return. Set last for the final bytes of a run, so that nothing is held back.
ml_error_stack *bp_store_stream_write(bp_store_stream_t *s, ml_log *log, const void *data, uint64_t length,
                                      bool last) {
    bp_store_stream_check(s);
    if (ml_error_stack *e = writable(s)) return e;
    if (ml_error_stack *e = move_to_write_position(s, log)) return e;
    ml_error_stack *e = buffered_write(s, log, static_cast<const uint8_t *>(data), length, last);
    // Moves on even after a failure, in step with parse_position.
    s->write_position += length;
    return e;
}

// Unbuffered write: the caller keeps the unconsumed bytes and puts them in front of the next ones.
// If 100 fresh bytes report 64 consumed, the next call passes the remaining 36 first, with held =
// 36. The buffer is modified when a shift is set.
ml_error_stack *bp_store_stream_write_unbuffered(bp_store_stream_t *s, ml_log *log, void *data, uint64_t held,
                                                 uint64_t fresh, bool last, uint64_t *consumed) {
    bp_store_stream_check(s);
    *consumed = 0;
    if (ml_error_stack *e = writable(s)) return e;
    if (!s->held.empty())
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "Buffered and unbuffered writes are not mixed in one store stream.");
    if (held == 0 && s->unbuffered_data)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Previously stored BLOB data missing.");
    // When leftover bytes are handed in again the parser is in the middle of a run, so no jump is
    // made.
    if (held == 0 || !s->unbuffered_data) {
        if (ml_error_stack *e = move_to_write_position(s, log)) return e;
    }
    // The new bytes are shifted in the caller's buffer, so that what it
    // hands in again is shifted already.
    uint8_t *bytes = static_cast<uint8_t *>(data);
    if (s->options.shift != 0) shift_words(bytes + held, fresh, s->options.shift);
    ml_error_stack *e = parse_and_store(s, log, bytes, held, fresh, last, consumed);
    // Only fresh bytes count: 100 bytes, then 36 held with 50 fresh, end at 150.
    s->write_position += fresh;
    s->parse_position += fresh;
    return e;
}

ml_error_stack *bp_store_stream_write_from_blob(bp_store_stream_t *s, ml_log *log, const uint8_t *source_tag,
                                                bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                                uint64_t *written, bool *corrupt) {
    bp_store_stream_check(s);
    *written = 0;
    *corrupt = false;
    if (ml_error_stack *e = writable(s)) return e;
    // The refusals from here to the master check change nothing in the stream, so it can still be
    // used for ordinary writes. Failures after them cancel the store.
    if (s->unbuffered_data)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Previously stored BLOB data missing.");
    if (s->algorithm == BP_TAG_ALGORITHM_HASH)
        return bp_error_create_unsupported(
            "8DEE24F2", "Writing another BLOB's data is not supported with the current BLOB tag type.");
    if (s->options.shift != 0)
        return bp_error_create_unsupported("23903599",
                                           "Writing another BLOB's data is not supported with data shifting.");
    if (s->master == nullptr)
        return bp_error_create_unsupported("5A1C0E47", "Writing another BLOB's data is not available on this store.");
    ml_error_stack *e = move_to_write_position(s, log);
    // A contiguous stitch passes move_to_write_position without emptying the buffer. The held
    // bytes must reach the store first, because its offset is where the stitched range begins.
    if (e == nullptr && !s->held.empty()) e = buffered_write(s, log, nullptr, 0, true);
    if (e != nullptr) return failed_cancel(s, log, e);
    const bp_stitch_target_t target = bp_stitch_master_store_target(s->store);
    const uint64_t at = bp_store_parsed_get_offset(s->store);
    e = bp_stitch_master_write_from_blob(s->master, &target, s->calculator, log, source_tag, allow_corrupt,
                                         source_offset, length, written, corrupt);
    if (e != nullptr) return failed_cancel(s, log, e);
    // A deferred stitch leaves the store's offset: the stream moves it on.
    bp_store_parsed_set_offset(s->store, at + *written);
    // Everything moves by *written rather than by the requested length, so the next write
    // continues behind what was really taken over.
    s->parse_position = at + *written;
    bp_blob_parser_set_offset(s->parser, s->parse_position);
    s->write_position += *written;
    return nullptr;
}

// Just records the position. Whether the jump is allowed is decided by the next write, and seeking
// back before that write has no effect on the held bytes.
void bp_store_stream_seek(bp_store_stream_t *s, uint64_t position) {
    bp_store_stream_check(s);
    s->write_position = position;
}

uint64_t bp_store_stream_tell(const bp_store_stream_t *s) {
    bp_store_stream_check(s);
    return s->write_position;
}

uint64_t bp_store_stream_get_length(const bp_store_stream_t *s) {
    bp_store_stream_check(s);
    // parse_position includes held bytes that the store has not seen, but it drops when writing
    // resumes at a lower offset. The larger of the two is used, and the master's length joins in
    // for stitches it has deferred.
    uint64_t length = std::max(s->parse_position, bp_store_parsed_get_length(s->store));
    if (s->master != nullptr) length = std::max(length, bp_stitch_master_get_length(s->master));
    return length;
}

// Leaves the held bytes where they are; storing them here would cut a blocklet short at an
// arbitrary point. On a store that is already done there is nothing to flush.
ml_error_stack *bp_store_stream_flush(bp_store_stream_t *s, ml_log *log) {
    bp_store_stream_check(s);
    if (ml_error_stack *e = refused(s)) return e;
    if (bp_store_parsed_is_done(s->store)) return nullptr;
    return failed(s, bp_store_parsed_flush_clusters(s->store, log));
}

// Ends the store but not the stream object, which still has to be destroyed.
ml_error_stack *bp_store_stream_cancel(bp_store_stream_t *s, ml_log *log) {
    bp_store_stream_check(s);
    if (s->master != nullptr) bp_stitch_master_cancel(s->master, log);
    return bp_store_parsed_cancel(s->store, log);
}

uint64_t bp_store_stream_get_tag_width(const bp_store_stream_t *s) {
    bp_store_stream_check(s);
    return bp_tag_calculator_get_width(s->calculator);
}

// Computes the tag once and returns the cached bytes on later calls. The caller's buffer must hold
// bp_store_stream_get_tag_width bytes.
ml_error_stack *bp_store_stream_tag(bp_store_stream_t *s, ml_log *log, uint8_t *tag) {
    bp_store_stream_check(s);
    if (ml_error_stack *e = refused(s)) return e;
    if (s->unbuffered_data)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Not all BLOB data stored.");
    if (!s->tag.empty()) {
        memcpy(tag, s->tag.data(), s->tag.size());
        return nullptr;
    }
    if (!s->held.empty()) {
        ml_error_stack *e = buffered_write(s, log, nullptr, 0, true);
        if (e != nullptr) return failed_cancel(s, log, e);
    }
    // Deferred stitches run before the hole search; otherwise their ranges would look like gaps
    // and be filled with zeros.
    if (s->master != nullptr) {
        const bp_stitch_target_t target = bp_stitch_master_store_target(s->store);
        ml_error_stack *e = bp_stitch_master_flush(s->master, &target, s->calculator, log);
        if (e != nullptr) return failed_cancel(s, log, e);
    }
    ml_error_stack *e = fill_holes(s, log);
    if (e != nullptr) return e;
    std::vector<uint8_t> t(bp_tag_calculator_get_width(s->calculator));
    e = bp_tag_calculator_finish(s->calculator, s->store, log, t.data());
    if (e != nullptr) return e;
    // Stored after everything has succeeded; from here on writable() refuses new data.
    s->tag = t;
    memcpy(tag, t.data(), t.size());
    return nullptr;
}

// Completes the BLOB: takes the tag, which also empties the buffer and fills the holes, then
// finishes the store under it. The summary line is logged only when the pool is verbose.
ml_error_stack *bp_store_stream_finish(bp_store_stream_t *s, ml_log *log, uint8_t *tag) {
    bp_store_stream_check(s);
    ml_error_stack *e = bp_store_stream_tag(s, log, tag);
    if (e != nullptr) return e;
    const uint32_t flags = bp_store_parsed_get_blob_flags(s->store);
    const uint64_t length = bp_store_parsed_get_length(s->store);
    bp_store_parsed_counts_t counts{};
    bp_store_parsed_get_counts(s->store, &counts);
    e = bp_store_parsed_finish(s->store, log, tag);
    if (e != nullptr) return failed(s, e);
    if (bp_blockpool_get_verbose(s->context.blockpool) != 0) {
        char text[512];
        size_t used = 0;
        // Appends one formatted piece whole or not at all, keeping text terminated. With 508
        // characters used, a piece of 4 is rejected because no room would remain for the
        // terminator.
        auto piece = [&](const char *format, unsigned long value) {
            char one[64];
            const int n = snprintf(one, sizeof one, format, value);
            if (n < 0 || used + size_t(n) >= sizeof text) return false;
            memcpy(text + used, one, size_t(n) + 1);
            used += size_t(n);
            return true;
        };
        text[0] = 0;
        const bool corrupt = (flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
        // The blocklet count is shown even when zero, the others only when they are not: 12
        // blocklets with 3 new rows and nothing else give " B12 N3". Once a piece does not fit,
        // room stays false and the rest is left out.
        bool room = piece(" B%lu", (unsigned long)counts.blocklets);
        const struct {
            const char *format;
            uint64_t value;
        } rest[] = {{" N%lu", counts.new_rows},         {" MD%lu", counts.metadata},
                    {" H%lu", counts.hole_rows},        {" P%lu", counts.pattern_rows},
                    {" NL%lu", counts.non_linear_segments}, {" U%lu", counts.unique_clusters}};
        for (const auto &r : rest)
            if (room && r.value != 0) room = piece(r.format, (unsigned long)r.value);
        if (room && corrupt) room = piece(" C", 0);
        uint64_t read_back = 0, stitched = 0;
        if (s->master != nullptr) bp_stitch_master_get_counters(s->master, &read_back, &stitched);
        if (room && stitched != 0) room = piece(" S%lu", (unsigned long)stitched);
        if (room && read_back != 0) room = piece(" R%lu", (unsigned long)read_back);
        char size[64];
        misc_size_exact_text(length, size);
        ML_LOG(log, ml_log_level::Information, "Stored %sBLOB %s %s %s%s.", corrupt ? "corrupt " : "",
               hex(tag, s->tag.size()).c_str(), size, bp_filter_type_name(bp_blob_parser_get_filter_type(s->parser)),
               text);
    }
    return nullptr;
}

void bp_store_stream_merge_statistics(const bp_store_stream_t *s, bp_statistics_operation_t *into) {
    bp_store_stream_check(s);
    bp_store_parsed_merge_statistics(s->store, into);
}

bool bp_store_stream_is_done(const bp_store_stream_t *s) {
    bp_store_stream_check(s);
    return bp_store_parsed_is_done(s->store);
}

// The stream keeps ownership; the pointer is valid until the stream is destroyed.
bp_store_parsed_t *bp_store_stream_get_store(const bp_store_stream_t *s) {
    bp_store_stream_check(s);
    return s->store;
}
