// BLOB parser (see the header for the invariants).
#include "blockpool/parse/bp_blob_parser.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "blockpool/filter/bp_master_filter.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/parse/bp_pattern_blocklet.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"
#include "common/transforms/blocklets.h"
#include "common/transforms/signature.h"

namespace {
// Cuts the stream of one BLOB into parsed blocklets, call by call. bp_blob_parser_parse finds the
// metadata regions, packs them into blocklets of their own and gives the remaining bytes to the
// pipeline. The caller then takes blocklets from bp_blob_parser_next_blocklet until it returns
// false, asks bp_blob_parser_consumed how many bytes to drop, and offers the rest again as held
// bytes. Filter locations, the emitted mark and two generations of buffers carry over between
// calls, so each call builds on the consumed count of the one before.
constexpr uint64_t MIN_MAXIMUM_LENGTH = 64;

// A META_DATA blocklet's bytes: m bytes made once and reused, never
// zero-filled (a blocklet covers only the bytes serialised into it).
struct pending_blocklet {
    std::unique_ptr<uint8_t[]> data;
    // Filled in by close_metadata_blocklet once the bytes are complete;
    // bp_blob_parser_next_blocklet hands out a copy of it.
    bp_parsed_blocklet blocklet;
};

// What the blocklets of one parse call point into when filtering: the
// filtered copy of the data and the META_DATA blocklets. Two of them take
// turns, so the blocklets of a call stay valid through the next call (a
// caller may parse on before it has sent what the last call returned).
// Filtered data: a mapping of its own, in huge pages where the system gives
// them (a parser lives for one BLOB, and faulting its buffers in 4 KiB at a
// time costs more than the filter's copy itself).
struct mapped_bytes {
    uint8_t *data = nullptr;
    uint64_t size = 0;
    mapped_bytes() = default;
    // Not copyable, because two owners of one mapping would both unmap it.
    mapped_bytes(const mapped_bytes &) = delete;
    mapped_bytes &operator=(const mapped_bytes &) = delete;
    ~mapped_bytes() { release(); }
    void release() {
        if (data != nullptr) munmap(data, size);
        data = nullptr;
        size = 0;
    }
    // The old mapping goes first, so its contents are lost even when the new one fails; after a
    // failure data is null and size 0, and the caller may try again with a smaller n.
    bool make(uint64_t n) {
        release();
        void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        if (n >= (2u << 20)) madvise(m, n, MADV_HUGEPAGE);  // advice only
        data = static_cast<uint8_t *>(m);
        size = n;
        return true;
    }
};

struct parse_generation {
    mapped_bytes filtered;
    // Held by pointer, so that growing the vector does not move a blocklet that pending already
    // points to.
    std::vector<std::unique_ptr<pending_blocklet>> pool;
    size_t used = 0;  // blocklets of the pool taken by the call
};
}  // namespace

struct bp_blob_parser {
    uint32_t magic1;
    void *environment;
    ml_log *log;
    uint64_t maximum;          // m
    uint64_t boundary_minimum;  // G
    uint64_t hash_width;
    blocklets *pipeline;
    const bp_pattern_blocklet_matcher *matcher;
    uint32_t next_index;
    // Stream position just after the last byte offered; the held bytes of a call lie before it.
    uint64_t stream_offset;
    // Highest stream_offset reached; moving the offset back does not lower it.
    uint64_t high_water;
    bool filtering;
    bp_master_filter *master;
    parse_generation generations[2];
    uint32_t generation;
    // Blocklets of the current call, owned by the pool of its generation and returned before the
    // data blocklets.
    std::vector<pending_blocklet *> pending;
    // Stream position; a region that starts below it has had its record emitted by an earlier
    // call.
    uint64_t emitted_mark;
    uint64_t next_pending;
    uint64_t returned;
    bool in_progress;
    // Offsets count from the first byte of the current call's data, which is why they are rebased
    // when the next call starts.
    bp_filter_locations locations;
    // First location whose length has not yet been attributed to a returned blocklet.
    uint64_t cursor;
    // Cut hints as offsets into the filtered data, strictly ascending.
    std::vector<uint64_t> boundaries;
    signature_t *sg;
    // What the pipeline reads: the caller's data, or the filtered copy when regions were removed.
    const uint8_t *base;
    // Offset in base of the next data blocklet; it counts filtered bytes, whereas consumed counts
    // stream bytes.
    uint64_t running;
    uint64_t pipeline_length;
    uint64_t total;
    bool final;
    uint64_t data_returned;
    uint64_t consumed;
    uint8_t detected_type;
    uint8_t pattern_check;
    // Per-call state beyond the named fields.
    uint64_t previous_consumed;
    bool data_blocklet_returned;
    bool tail_done;
    uint32_t magic2;
};

namespace {

// Longest region whose record, with its 19 header bytes, still fits in one blocklet of m bytes:
// 32749 for m = 32768. The max keeps a tiny m from wrapping around and gives 0 instead.
uint64_t largest_piece(uint64_t m) { return std::max<uint64_t>(m, 19) - 19; }

bool ends_within(const bp_filter_location &l, uint64_t total) {
    return l.offset >= 0 && uint64_t(l.offset) + l.length <= total;
}

void log_bad(ml_log *log, uint32_t type, const char *reason) {
    if (!log) return;
    ML_LOG(log, ml_log_level::Debug, "The %s filter returned bad metadata. No data loss occurred. %s",
           bp_filter_type_name(type), reason);
}

// Step 3: rebase the locations kept from the previous call.
void rebase_locations(bp_blob_parser *p) {
    // Partial locations at the end are provisional and are not carried into the new call.
    auto &locs = p->locations;
    while (!locs.empty() && locs.back().kind == BP_FILTER_LOCATION_PARTIAL) locs.pop_back();
    size_t drop = 0;
    for (size_t i = 0; i < locs.size(); i++) {
        locs[i].offset -= int64_t(p->previous_consumed);
        // Negative now means that the region began in bytes already consumed. The list is ordered,
        // so everything up to the last such entry goes. With 5000 bytes consumed, a region at 4000
        // is dropped and one at 6000 moves to 1000.
        if (locs[i].offset < 0) drop = i + 1;
    }
    locs.erase(locs.begin(), locs.begin() + long(drop));
}

// Step 6.
void split_locations(bp_blob_parser *p) {
    // At least 45, since bp_blob_parser_create refuses a maximum below 64; a piece of 0 would make
    // the inner loop endless.
    const uint64_t piece = largest_piece(p->maximum);
    bp_filter_locations out;
    out.reserve(p->locations.size());
    for (const bp_filter_location &l : p->locations) {
        if (l.kind != BP_FILTER_LOCATION_METADATA || l.length <= piece) {
            out.push_back(l);
            continue;
        }
        // With m = 32768 a region of 70512 bytes becomes pieces of 32749, 32749 and 5014. The
        // pieces adjoin, so those kept for the next call pass the overlap check again, and a
        // region that runs past the data can be emitted piece by piece.
        for (uint64_t at = 0; at < l.length; at += piece) {
            bp_filter_location part = l;
            part.offset = l.offset + int64_t(at);
            part.length = std::min(piece, l.length - at);
            out.push_back(part);
        }
    }
    p->locations.swap(out);
}

// The next META_DATA blocklet of the call's generation (made on first use);
// null when there is no memory for it.
pending_blocklet *take_pending(bp_blob_parser *p) {
    parse_generation &g = p->generations[p->generation];
    if (g.used == g.pool.size()) {
        auto fresh = std::make_unique<pending_blocklet>();
        fresh->data.reset(new (std::nothrow) uint8_t[p->maximum]);
        if (!fresh->data) return nullptr;
        g.pool.push_back(std::move(fresh));
    }
    return g.pool[g.used++].get();
}

// Finishes the open blocklet, if it holds anything, and resets the three references so that the
// packing loop takes a new one. The unfiltered length is 0, because the stream bytes of the
// regions are counted by the data blocklets; input carries the bytes of the regions not emitted
// before.
void close_metadata_blocklet(bp_blob_parser *p, pending_blocklet *&open, uint64_t &used,
                             uint64_t &input) {
    if (!open || used == 0) return;
    uint8_t digest[64] = {};
    sg_digest(p->sg, open->data.get(), used, digest);
    bp_parsed_blocklet_initialise(&open->blocklet, open->data.get(), used, 0, input, 0,
                                  BP_PARSED_BLOCKLET_META_DATA, 0, 0, digest, p->hash_width);
    p->pending.push_back(open);
    open = nullptr;
    used = 0;
    input = 0;
}

// The metadata lengths attributable from the cursor at position `at` with
// running value u (metadata regions that end within the call's data).
uint64_t attribute(bp_blob_parser *p, uint64_t at, uint64_t u, uint64_t *cursor) {
    uint64_t c = *cursor;
    for (; c < p->locations.size(); c++) {
        const bp_filter_location &l = p->locations[c];
        if (l.kind != BP_FILTER_LOCATION_METADATA || !ends_within(l, p->total)) continue;
        // A region that starts exactly where the blocklet's bytes end still belongs to it. With at
        // = 0 and u = 100, a region of 512 bytes at 40 raises u to 612; a region at 612 is then
        // taken too, while one at 1000 waits for a later blocklet.
        if (uint64_t(l.offset) > at + u) break;
        u += l.length;
    }
    *cursor = c;
    return u;
}

std::atomic<int32_t> g_forced_mode{-1};
std::atomic<uint32_t> g_forced_threads{1};

// The pipeline of a new parser: the forced one, else by the CPUs this
// process may run on: one, everything on the caller's thread (mode 0); more,
// the cut on the caller's thread and the hashing on one thread (two or three
// CPUs) or two (mode 2). A background cut (mode 3) hands every blocklet
// over once more and cost a tenth more CPU in the engine's benchmark, with
// no gain in throughput on a busy machine.
void pipeline_choice(uint32_t *mode, uint32_t *threads) {
    const int32_t forced = g_forced_mode.load();
    if (forced >= 0) {
        *mode = uint32_t(forced);
        *threads = g_forced_threads.load();
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the affinity cannot be read, the choice is as for a single CPU.
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (!ml_thread_package_ready()) cpus = 1;  // no threads outside the started library
    if (cpus <= 1) {
        *mode = BLOCKLETS_MODE_SYNCHRONOUS;
        *threads = 1;
    } else {
        *mode = BLOCKLETS_MODE_FPBH;
        *threads = cpus >= 4 ? 2 : 1;
    }
}

}  // namespace

void bp_blob_parser_force_pipeline(int32_t mode, uint32_t threads) {
    // Threads are stored before the mode, so a pipeline_choice that sees the new mode does not
    // pair it with the thread count from before this call.
    g_forced_threads = std::clamp<uint32_t>(threads, 1, 8);
    g_forced_mode = mode < 0 || mode > int32_t(BLOCKLETS_MODE_BPBH) ? -1 : mode;
}

void bp_blob_parser_validate_locations(bp_filter_locations *locations, uint64_t total,
                                       ml_log *log) {
    auto &locs = *locations;
    size_t i = 0;
    // Each entry is compared with the last one kept, since a bad entry is erased before the next
    // is looked at. An offset equal to total is accepted, and so is a region that runs past total:
    // the parse call decides what to do with it.
    while (i < locs.size()) {
        const bp_filter_location &l = locs[i];
        const char *reason = nullptr;
        if (l.offset > int64_t(total)) reason = "Metadata offset is out of bounds.";
        else if (l.kind == BP_FILTER_LOCATION_METADATA && l.length == 0)
            reason = "Zero length metadata block found.";
        else if (l.offset < 0) reason = "Metadata offset is negative.";
        else if (i > 0 && l.offset < locs[i - 1].offset) reason = "Metadata is out of order.";
        else if (i > 0 && l.offset < locs[i - 1].offset + int64_t(locs[i - 1].length))
            reason = "Metadata overlaps.";
        else if (l.kind > BP_FILTER_LOCATION_PARTIAL) reason = "Unknown metadata kind.";
        if (reason) {
            // Logged before the erase, because l refers to the element that is removed.
            log_bad(log, l.filter_type, reason);
            locs.erase(locs.begin() + long(i));
            continue;
        }
        i++;
    }
}

void bp_blob_parser_check(const bp_blob_parser *p) {
    if (!p) ML_FAIL("NULL.");
    else if (p->magic1 != BP_BLOB_PARSER_MAGIC1) ML_FAIL("Mag1.");
    else if (p->magic2 != BP_BLOB_PARSER_MAGIC2) ML_FAIL("Mag2.");
}

uint64_t bp_blob_parser_buffer_size(const bp_settings_t *settings) {
    uint64_t m = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    // Matches what a non-final call may leave behind: a held back blocklet that stands for up to m
    // plus one piece of stream bytes, and up to one piece after the cut. For m = 32768 this is
    // 32768 + 2 * 32749 = 98266.
    return m + 2 * largest_piece(m);
}

ml_error_stack *bp_blob_parser_create(const bp_settings_t *settings, blocklet_parser *parser,
                                      const bp_pattern_blocklet_matcher *matcher,
                                      uint8_t pattern_check, void *environment, ml_log *log,
                                      uint32_t filter_type, const char *options,
                                      bp_blob_parser **out) {
    *out = nullptr;
    const int64_t m = bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH);
    if (m < int64_t(MIN_MAXIMUM_LENGTH))
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "Maximum blocklet length %lld is below %llu.", (long long)m,
                                     (unsigned long long)MIN_MAXIMUM_LENGTH);
    // The hash function setting names a signature function through the
    // settings table, not by its id.
    const int64_t id = bp_settings_get_signature_id(settings);
    blocklets *pipeline = nullptr;
    uint32_t mode = 0, threads = 1;
    pipeline_choice(&mode, &threads);
    if (ml_error_stack *e = blocklets_create(log, parser, int32_t(id), mode, 64, threads, &pipeline)) {
        ml_error_stack_set_code(e, BP_ERROR_NO_SYSTEM_RESOURCES);
        return e;
    }
    // The parentheses zero the plain fields, so offsets and counters start at 0 and master and sg
    // stay null when filtering is off.
    auto *p = new bp_blob_parser();
    p->magic1 = BP_BLOB_PARSER_MAGIC1;
    p->magic2 = BP_BLOB_PARSER_MAGIC2;
    p->environment = environment;
    p->log = log;
    p->maximum = uint64_t(m);
    p->boundary_minimum =
        uint64_t(std::max<int64_t>(0, bp_settings_get_integer(settings, BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH)));
    p->hash_width = blocklets_hash_width(pipeline);
    p->pipeline = pipeline;
    p->matcher = matcher;
    p->pattern_check = pattern_check;
    p->filtering = filter_type != BP_FILTER_TYPE_NONE;
    p->detected_type = BP_FILTER_TYPE_NONE;
    p->locations.reserve(512);
    if (p->filtering) {
        p->master = bp_master_filter_create(
            bp_settings_get_integer(settings, BP_SETTINGS_FILTER_SCAN_WINDOW),
            uint32_t(bp_settings_get_integer(settings, BP_SETTINGS_FILTER_SKIP_LENGTH)),
            uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_DISABLED_FILTERS)), filter_type,
            options, log);
        // Only META_DATA blocklets and the empty closing blocklet are hashed here; data blocklets
        // get their hash from the pipeline.
        p->sg = sg_create(uint32_t(id));
    }
    *out = p;
    return nullptr;
}

ml_error_stack *bp_blob_parser_parse(bp_blob_parser *p, const uint8_t *data, uint64_t held,
                                     uint64_t fresh, bool final) {
    bp_blob_parser_check(p);
    // The caller must have called bp_blob_parser_next_blocklet until it returned false; anything
    // else would discard blocklets of the last call.
    if (p->in_progress) ML_FAIL("Not all previous parsed blocklets returned.");
    const uint64_t total = held + fresh;
    // Stream position of data[0].
    const uint64_t start = p->stream_offset - held;
    const uint64_t piece = largest_piece(p->maximum);
    blocklets_reset(p->pipeline);
    p->returned = 0;
    p->in_progress = true;
    p->next_index = 0;
    p->base = data;
    p->running = 0;
    p->pipeline_length = total;
    p->total = total;
    p->final = final;
    p->data_returned = 0;
    p->consumed = 0;
    p->next_pending = 0;
    p->data_blocklet_returned = false;
    p->tail_done = false;

    if (!p->filtering) {
        blocklets_parse(p->pipeline, data, total, nullptr, 0, p->boundary_minimum);
    } else {
        // Must come before the filter runs: it needs the consumed count of the last call, and
        // first_new below is only right once the old entries are trimmed.
        rebase_locations(p);
        // Switches to the other set of buffers, so that the blocklets of the last call keep their
        // bytes while this call fills its own.
        p->generation ^= 1;
        parse_generation &gen = p->generations[p->generation];
        gen.used = 0;
        p->pending.clear();
        p->boundaries.clear();
        p->cursor = 0;
        const size_t first_new = p->locations.size();
        // Only the fresh bytes are scanned; the locations found in held bytes were kept from
        // earlier calls. Results count from data + held, hence the shift: with 300 held bytes, a
        // region found at 212 is at 512 of the call.
        bp_master_filter_find_next(p->master, data + held, int64_t(fresh), &p->locations);
        for (size_t i = first_new; i < p->locations.size(); i++)
            p->locations[i].offset += int64_t(held);
        bp_blob_parser_validate_locations(&p->locations, p->total, p->log);
        split_locations(p);

        uint64_t end = total;
        // No more bytes will come, so regions left incomplete at the end are dropped and their
        // bytes go out as ordinary data.
        if (final) {
            while (!p->locations.empty() && !ends_within(p->locations.back(), total))
                p->locations.pop_back();
        } else {
            // Moves the end back to the first region that needs more bytes, so that it is offered
            // whole next time. A partial one farther than a piece from the end is let through as
            // data, which bounds the held tail: with m = 8192 the piece is 8173, so of 100000
            // bytes a partial at 95000 is held back and one at 80000 is not.
            for (const bp_filter_location &l : p->locations) {
                bool partial_near_end = l.kind == BP_FILTER_LOCATION_PARTIAL &&
                                        total - uint64_t(l.offset) <= piece;
                bool beyond = l.kind == BP_FILTER_LOCATION_METADATA && !ends_within(l, total);
                if (partial_near_end || beyond) {
                    end = uint64_t(l.offset);
                    break;
                }
            }
        }
        // With nothing to remove or hint at, the pipeline reads the caller's bytes without a copy.
        if (p->locations.empty()) {
            p->pipeline_length = end;
            blocklets_parse(p->pipeline, data, end, nullptr, 0, p->boundary_minimum);
        } else {
            // Records of the metadata regions wholly before the end.
            bp_meta_data_array *records = bp_meta_data_array_create();
            const uint64_t mark = p->emitted_mark;
            uint64_t last = 0;
            bool any = false;
            for (const bp_filter_location &l : p->locations) {
                if (l.kind != BP_FILTER_LOCATION_METADATA || uint64_t(l.offset) + l.length > end)
                    continue;
                const uint64_t a = start + uint64_t(l.offset);
                bp_meta_data r;
                // A region can be offered twice, when the data blocklet that covers it was held
                // back. It still needs a record, so that it is cut out of the data again, but the
                // flag marks it as already counted.
                bp_meta_data_initialise(&r, uint8_t(l.filter_type), l.metadata_kind, a < mark ? 1 : 0,
                                        a, data + l.offset, l.length);
                bp_meta_data_array_add(records, &r);
                last = a;
                any = true;
            }
            // One past the start of the last region: if that was at 512 the mark is 513, and the
            // same region offered again compares below it.
            if (any) p->emitted_mark = last + 1;
            if (gen.filtered.size < total) {
                // Every byte the pipeline reads is written by the filter first.
                // With room to spare, so that calls a little longer than
                // the last do not make it again.
                const uint64_t room = (total + total / 8 + (2u << 20) - 1) & ~uint64_t((2u << 20) - 1);
                if (!gen.filtered.make(room) && !gen.filtered.make(total)) {
                    bp_meta_data_array_destroy(records);
                    p->in_progress = false;
                    return bp_error_create_out_of_memory("352048DF", false, total);
                }
            }
            // Pack the serialised records into META_DATA blocklets of m bytes.
            pending_blocklet *open = nullptr;
            uint64_t used = 0, input = 0;
            const uint64_t count = bp_meta_data_array_count(records);
            for (uint64_t i = 0; i < count; i++) {
                const bp_meta_data *r = bp_meta_data_array_get(records, i);
                const uint64_t size = BP_META_DATA_HEADER + r->length;
                // Records are not split over blocklets. With m = 8192, headers of 512 bytes make
                // records of 531, so fifteen fit (7965 bytes) and the sixteenth opens a new
                // blocklet. split_locations has made sure that any one record fits in an empty
                // blocklet.
                if (open && used + size > p->maximum) close_metadata_blocklet(p, open, used, input);
                if (!open) open = take_pending(p);
                if (!open) {
                    bp_meta_data_array_destroy(records);
                    p->pending.clear();
                    p->in_progress = false;
                    return bp_error_create_out_of_memory("352048E0", false, p->maximum);
                }
                bp_meta_data_serialise(r, open->data.get() + used, p->maximum - used);
                used += size;
                if (!r->flag) input += r->length;
                // The first record decides, and the type then stays for the life of the parser.
                if (p->detected_type == BP_FILTER_TYPE_NONE) p->detected_type = r->filter_type;
            }
            close_metadata_blocklet(p, open, used, input);
            if (any) {
                uint64_t filtered_length = 0;
                // Copies the bytes from start to end without the regions; from here on lengths and
                // offsets in the pipeline are those of the filtered data.
                bp_meta_data_array_filter(records, data, start, end, gen.filtered.data,
                                          gen.filtered.size, &filtered_length);
                p->base = gen.filtered.data;
                p->pipeline_length = filtered_length;
            } else {
                p->pipeline_length = end;
            }
            bp_meta_data_array_destroy(records);
            if (p->boundary_minimum > 0) {
                // Metadata bytes removed so far, used to turn a boundary's offset in the call into
                // one in the filtered data: after a region of 512 bytes at 0, a boundary at 1512
                // becomes 1000. Offsets at either end of the data or not above the last one are
                // left out, being no cut or a repeat.
                uint64_t before = 0;
                for (const bp_filter_location &l : p->locations) {
                    if (l.kind == BP_FILTER_LOCATION_METADATA) {
                        if (uint64_t(l.offset) + l.length <= end) before += l.length;
                    } else if (l.kind == BP_FILTER_LOCATION_BOUNDARY) {
                        if (uint64_t(l.offset) < before) continue;
                        uint64_t o = uint64_t(l.offset) - before;
                        if (o == 0 || o >= p->pipeline_length) continue;
                        if (!p->boundaries.empty() && p->boundaries.back() >= o) continue;
                        p->boundaries.push_back(o);
                    }
                }
            }
            blocklets_parse(p->pipeline, p->base, p->pipeline_length, p->boundaries.data(),
                            p->boundaries.size(), p->boundary_minimum);
        }
    }
    p->stream_offset += fresh;
    p->high_water = std::max(p->high_water, p->stream_offset);
    return nullptr;
}

bool bp_blob_parser_next_blocklet(bp_blob_parser *p, bp_parsed_blocklet *b) {
    bp_blob_parser_check(p);
    memset(b, 0, sizeof *b);
    if (!p->in_progress) return false;
    if (p->next_pending < p->pending.size()) {
        *b = p->pending[p->next_pending++]->blocklet;
        p->returned++;
        return true;
    }
    const uint64_t n = p->next_index;
    if (blocklets_wait_parsed(p->pipeline, n)) {
        uint64_t length = 0;
        uint8_t hash[BLOCKLETS_MAX_HASH_WIDTH] = {};
        blocklets_get(p->pipeline, n, &length, hash);
        uint64_t unfiltered = length;
        uint64_t cursor = p->cursor;
        // Works on a copy of the cursor, since the blocklet may yet be held back and its regions
        // must then stay unattributed.
        if (p->filtering) unfiltered = attribute(p, p->consumed, length, &cursor);
        if (unfiltered == 0) ML_FAIL("Attempted to create zero unfiltered length blocklet.");
        const bool another = blocklets_wait_parsed(p->pipeline, n + 1);
        // The last cut of a non-final call comes from the end of the data, not its content, so
        // more bytes could move it. It is returned all the same when it stands for too much, to
        // limit what is held: with m = 8192 the limit is 8192 + 8173 = 16365 stream bytes.
        if (another || p->final || unfiltered > p->maximum + largest_piece(p->maximum)) {
            // The input length is the blocklet's own bytes only; the regions it covers were
            // counted by their META_DATA blocklets, while the unfiltered length includes them.
            bp_parsed_blocklet_initialise(b, p->base + p->running, length, 0, length, unfiltered,
                                          p->master ? 0u : uint32_t(BP_PARSED_BLOCKLET_SKIPPED_FILTER), 0, 0,
                                          hash, p->hash_width);
            if (p->matcher) {
                uint32_t pattern = 0;
                if (bp_pattern_blocklet_matcher_match(p->matcher, hash, p->hash_width, b->data,
                                                      length, p->pattern_check != 0, &pattern)) {
                    b->flags |= BP_PARSED_BLOCKLET_PATTERN;
                    b->pattern = pattern;
                }
            }
            p->cursor = cursor;
            p->running += length;
            p->consumed += unfiltered;
            p->data_returned += length;
            p->next_index++;
            p->returned++;
            p->data_blocklet_returned = true;
            return true;
        }
        // Held back: its bytes come again in the next call.
    }
    // When no data blocklet went out, regions at the very start of the call would have nothing to
    // carry their length. An empty blocklet stands for them, so the caller can move on; tail_done
    // keeps it to one per call. Regions that follow held back data give q = 0 and wait with it.
    if (p->filtering && !p->tail_done && !p->data_blocklet_returned && !p->pending.empty()) {
        p->tail_done = true;
        uint64_t cursor = p->cursor;
        uint64_t q = attribute(p, p->consumed, 0, &cursor);
        if (q > 0) {
            uint8_t digest[64] = {};
            sg_digest(p->sg, nullptr, 0, digest);
            bp_parsed_blocklet_initialise(b, p->base, 0, 0, 0, q, BP_PARSED_BLOCKLET_PATTERN, 0, 0,
                                          digest, p->hash_width);
            p->cursor = cursor;
            p->consumed += q;
            p->returned++;
            return true;
        }
    }
    memset(b, 0, sizeof *b);
    p->in_progress = false;
    return false;
}

uint64_t bp_blob_parser_consumed(bp_blob_parser *p) {
    bp_blob_parser_check(p);
    // The pipeline may still be reading the caller's buffer, and the caller is about to drop or
    // move these bytes.
    blocklets_wait_idle(p->pipeline);
    if (p->consumed > p->total) ML_FAIL("Parsed too much data.");
    // The next parse call rebases the kept locations by this amount, so with filtering on this
    // function must be called between two parse calls.
    p->previous_consumed = p->consumed;
    return p->consumed;
}

uint64_t bp_blob_parser_parsed(bp_blob_parser *p) {
    blocklets_wait_idle(p->pipeline);
    return p->high_water;
}

uint64_t bp_blob_parser_get_offset(const bp_blob_parser *p) { return p->stream_offset; }

void bp_blob_parser_set_offset(bp_blob_parser *p, uint64_t offset) {
    bp_blob_parser_check(p);
    // Setting the current offset again changes nothing, so a running filter keeps its state. A
    // real jump makes the kept locations meaningless; the mark moves to the new offset so that
    // regions from there on count as new.
    if (offset != p->stream_offset && p->filtering) {
        bp_master_filter_reset(p->master);
        p->emitted_mark = offset;
        p->locations.clear();
        p->previous_consumed = 0;
    }
    p->stream_offset = offset;
}

uint8_t bp_blob_parser_get_filter_type(const bp_blob_parser *p) { return p->detected_type; }

void bp_blob_parser_wait_idle(bp_blob_parser *p) { blocklets_wait_idle(p->pipeline); }

void bp_blob_parser_destroy(bp_blob_parser *p) {
    if (!p) return;
    bp_blob_parser_check(p);
    // Goes before the delete, because the pipeline reads the filtered bytes that the generations
    // own.
    blocklets_destroy(p->pipeline);
    if (p->master) bp_master_filter_destroy(p->master);
    if (p->sg) sg_destroy(p->sg);
    p->magic1 = BP_BLOB_PARSER_DEAD1;
    p->magic2 = BP_BLOB_PARSER_DEAD2;
    delete p;
}
