// Source BLOB (see the header file): the scan to the segment's first
// blocklet, the metadata run before it, and the per-blocklet choice
// between referencing a stored copy and rebuilding a trimmed or rebased
// blocklet.
#include "blockpool/store/blob/bp_source_blob.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_retrieve_parsed.h"
#include "blockpool/store/blob/bp_tag_calculator.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/parse/bp_meta_data.h"
#include "common/containers/array.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/signature.h"

namespace {

// Copies a byte range of a stored BLOB into the BLOB behind a target interface.
// bp_source_blob_write_segment checks the range and the flags, then runs a Segment, which pulls
// blocklets in order through next and passes each to put as it is, or through cut or rebase, which
// build a new blocklet and hand it to store and so to put. The source object outlives a segment
// and carries the buffers, the counters and a scan position that lets a later segment skip ahead.
// The bytes counted by put are compared with the requested length at the end, which catches rows
// that run out early.
constexpr uint32_t STAT_STITCH_COUNT = 479;
constexpr uint32_t STAT_SOURCE_OPEN_COUNT = 481;
constexpr uint64_t BATCH = 64;

std::string hex(const std::vector<uint8_t> &tag) {
    std::string s(2 * tag.size(), '0');
    // The extra byte in the size is the string's own terminator, for which std::string keeps room
    // behind its characters.
    if (!tag.empty()) misc_bintohex_buf(tag.data(), tag.size(), s.data(), s.size() + 1);
    return s;
}

ml_error_stack *bad_data(const char *text) { return ml_error_stack_create(BP_ERROR_CORRUPT, "%s", text); }

// One segment write.
struct Segment {
    bp_source_blob_t *s = nullptr;
    ml_log *log = nullptr;
    const bp_stitch_target_t *target = nullptr;
    bp_tag_calculator_t *calculator = nullptr;
    // The segment is [o, o + l) in source offsets, and t is the target's offset when the write
    // began. A source offset x therefore lands at x - o + t, which is how rebase moves metadata
    // records.
    uint64_t o = 0, l = 0, t = 0;
    bool allow_corrupt = false;
    bool flagged = false;  // the source is flagged Possibly Corrupt
    bool whole = false;    // the whole source to the start of a new BLOB
    // The caller's result flag. The methods here only ever set it, so one corrupt blocklet marks
    // the whole segment.
    bool *corrupt = nullptr;
    array *batch = nullptr;
    uint64_t batch_first = 0;  // blocklet number of the batch's first element
    uint64_t batch_used = 0;
    uint64_t number = 0;  // blocklet number of the next blocklet
    uint64_t offset = 0;  // its offset in the source
    std::vector<std::pair<bp_parsed_blocklet, uint64_t>> run;  // metadata blocklets (and numbers) since the last data
    uint64_t run_number = 0, run_offset = 0;
    // Kept apart from run because a new run may already be collecting while data blocklets still
    // depend on the previous complete one.
    std::vector<std::pair<bp_parsed_blocklet, uint64_t>> last_run;  // the nearest complete run
    uint64_t last_run_number = 0, last_run_offset = 0;

    // The next blocklet of the source in order; *end when there is none.
    ml_error_stack *next(bp_parsed_blocklet *b, uint64_t *at, uint64_t *n, bool *end) {
        *end = false;
        // The batch is used up. A batch of exactly 64 may have more rows behind it, while a
        // shorter one, say 10, was the last and ends the source without another query. The test
        // number == batch_first covers the first call, when the array is still empty.
        if (batch_used == array_get_length(batch)) {
            bool full = array_get_length(batch) == BATCH || number == batch_first;
            if (!full) {
                *end = true;
                return nullptr;
            }
            uint64_t collected = 0;
            ml_error_stack *e =
                bp_retrieve_parsed_collect_full_hashes(s->blob, number, BATCH, true, log, batch, &collected);
            if (e != nullptr) return e;
            batch_first = number;
            batch_used = 0;
            if (collected == 0) {
                *end = true;
                return nullptr;
            }
        }
        if (batch_first + batch_used != number) return bad_data("Incorrect blocklet number.");
        *b = *static_cast<bp_parsed_blocklet *>(array_get(batch, batch_used++));
        *at = offset;
        *n = number;
        // Offsets count unfiltered bytes, the measure in which segments are given, not the stored
        // length, which leaves out metadata regions.
        offset += b->unfiltered_length;
        number++;
        return nullptr;
    }

    void warn_corrupt() {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "BLOB %s is corrupt.", hex(s->tag).c_str());
    }

    // Reads a blocklet back into the modify buffer.
    ml_error_stack *read(const bp_parsed_blocklet &b, uint64_t n) {
        // The length comes from the source's row, so it is checked before the read fills a buffer
        // of fixed size.
        if (b.length > s->buffer_size)
            return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet length %lu is larger than %lu.",
                                         (unsigned long)b.length, (unsigned long)s->buffer_size);
        // Allocated once at full size and reused by every later read, so each read overwrites the
        // bytes of the one before.
        if (s->buffer.empty()) s->buffer.resize(s->buffer_size);
        ml_error_stack *e = s->io.read(s->io.context, log, n, &b, s->buffer.data(), b.length);
        s->read_back++;
        // The error goes back to the caller whether or not corrupt data is allowed; allow_corrupt
        // decides only whether the extra message is pushed. The warning is left out when the
        // source is already flagged.
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
            *corrupt = true;
            if (!flagged) warn_corrupt();
            if (!allow_corrupt) ml_error_stack_push(e, "Source BLOB is corrupt.");
        }
        return e;
    }

    // Stores a rebuilt blocklet of data at the target's offset.
    ml_error_stack *store(const uint8_t *data, uint64_t length, uint64_t input_length, uint64_t unfiltered,
                          uint32_t flags) {
        uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {};
        sg_digest(s->signature, data, length, hash);
        bp_parsed_blocklet b{};
        ml_error_stack *e = bp_parsed_blocklet_try_initialise(&b, data, length, 0, input_length, unfiltered, flags, 0,
                                                              0, hash, s->hash_width);
        // The lengths derive from the source's rows, so a blocklet that cannot be initialised from
        // them is reported as corrupt data, whatever code the initialiser gave.
        if (e != nullptr) {
            ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
            return e;
        }
        return put(b, false);
    }

    // Hands one blocklet to the target (a reference when referenced) and
    // accounts for it.
    ml_error_stack *put(const bp_parsed_blocklet &b, bool referenced) {
        // Taken before the target is called, because the tag calculator needs the offset at which
        // this blocklet starts.
        uint64_t at = target->get_offset(target->context);
        ml_error_stack *e = nullptr;
        if (referenced) {
            bool copy_corrupt = false;
            e = target->at_cluster(target->context, log, &b, b.cluster, allow_corrupt, &copy_corrupt);
            if (copy_corrupt) {
                *corrupt = true;
                // Done once per segment, since flagged stays set afterwards. Errors from releasing
                // the clusters or flagging the source are dropped, so they cannot replace the
                // result of the reference itself in e.
                if (!flagged) {
                    ml_error_stack *r = target->release_clusters(target->context, log);
                    if (r != nullptr) ml_error_stack_destroy(r);
                    r = s->io.flag_corrupt(s->io.context, log);
                    if (r != nullptr) ml_error_stack_destroy(r);
                    flagged = true;
                    warn_corrupt();
                    if (allow_corrupt && log != nullptr)
                        ML_LOG(log, ml_log_level::Warning, "Writing corrupt BLOB %s data to new BLOB.",
                               hex(s->tag).c_str());
                }
                // Without permission the segment must fail even if at_cluster answered success, so
                // an error is made when there is none yet.
                if (!allow_corrupt) {
                    if (e == nullptr) e = bad_data("Source BLOB is corrupt.");
                    else ml_error_stack_push(e, "Source BLOB is corrupt.");
                }
            }
        } else {
            e = target->data(target->context, log, &b);
        }
        if (e != nullptr) return e;
        // Reached only when the target took the blocklet, so the tag, the counters and the written
        // bytes cover just what was accepted. Written grows by the unfiltered length, which is 0
        // for the metadata blocklets that rebase builds.
        if (calculator != nullptr)
            bp_tag_calculator_add_blocklet_hash(calculator, b.hash.hash, b.unfiltered_length, at);
        s->blocklets_written++;
        s->written += b.unfiltered_length;
        return nullptr;
    }

    // The metadata records of the nearest run at or before a data blocklet.
    ml_error_stack *records_of_run(bp_meta_data_array *records) {
        // Every blocklet of the run goes through the shared modify buffer, so this must finish
        // before cut reads its data blocklet into the same buffer.
        for (const auto &[m, n] : last_run) {
            ml_error_stack *e = read(m, n);
            if (e == nullptr) e = bp_meta_data_array_deserialise(records, s->buffer.data(), m.length);
            if (e != nullptr) {
                ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
                return e;
            }
        }
        return nullptr;
    }

    // A data blocklet at source offset at that the segment cuts.
    ml_error_stack *cut(const bp_parsed_blocklet &b, uint64_t at, uint64_t n) {
        uint64_t u = b.unfiltered_length, length = b.length;
        bp_meta_data_array *records = nullptr;
        ml_error_stack *e = target->release_clusters(target->context, log);
        if (e != nullptr) return e;
        // A difference means that metadata regions were filtered out of the stored bytes. The
        // records are then needed to translate source offsets into positions in those bytes;
        // without a difference the two match one to one.
        if (u != length) {
            records = bp_meta_data_array_create();
            e = records_of_run(records);
        }
        if (e == nullptr) {
            // A pattern blocklet is rebuilt from its 32-bit value instead of being read. Four
            // equal bytes, as in 0x41414141, can be cut anywhere and stay the same fill;
            // 0x41424142 would depend on where the cut falls and is refused.
            if (b.flags & BP_PARSED_BLOCKLET_PATTERN) {
                uint8_t p[4];
                for (int i = 0; i < 4; i++) p[i] = uint8_t(b.pattern >> (8 * i));
                if (p[0] != p[1] || p[0] != p[2] || p[0] != p[3]) {
                    e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Internal reference #88391953.");
                    ml_error_stack_push(
                        e, "Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not supported.");
                } else if (length > s->buffer_size) {
                    e = bad_data("Pattern blocklet is too long.");
                } else {
                    if (s->buffer.empty()) s->buffer.resize(s->buffer_size);
                    memset(s->buffer.data(), p[0], length);
                }
            } else {
                e = read(b, n);
            }
        }
        uint64_t start = 0;
        // The records must account for exactly the bytes that were filtered out, otherwise the
        // trims below would work out wrong positions.
        if (e == nullptr && records != nullptr &&
            bp_meta_data_array_overlap_length(records, at, u) != u - length)
            e = bad_data("Meta-data blocklet length mismatch.");
        // Trims the tail first, while at + u is still the blocklet's real end. Take at 100, u 50,
        // length 40, a 10-byte metadata region at 130 and the segment [110, 135). The span past
        // the end is 15 bytes, of which 5 are metadata and were never stored, so u becomes 35 and
        // length 30.
        if (e == nullptr && at + u > o + l) {
            uint64_t span = at + u - (o + l);
            uint64_t meta = records != nullptr ? bp_meta_data_array_overlap_length(records, o + l, span) : 0;
            if (meta > span || span - meta > length) {
                e = bad_data("Total removed length too large.");
            } else {
                u -= span;
                length -= span - meta;
            }
        }
        // Trims the head. In the same example the span is 10 with no metadata in it, so start is
        // 10, u becomes 25 and length 20: the segment's 25 bytes less the 5 metadata bytes left
        // inside it. The bounds use the values already reduced by the tail, so the two trims
        // together cannot take more than there is.
        if (e == nullptr && at < o) {
            uint64_t span = o - at;
            uint64_t meta = records != nullptr ? bp_meta_data_array_overlap_length(records, at, span) : 0;
            if (span > u || meta > span || span - meta > length) {
                e = bad_data("User data length too large.");
            } else {
                start = span - meta;
                u -= span;
                length -= span - meta;
            }
        }
        if (e == nullptr && length > u) e = bad_data("Length fields inconsistent.");
        if (records != nullptr) bp_meta_data_array_destroy(records);
        if (e != nullptr) return e;
        // Of the old flags only the hole flag is kept. A trimmed pattern is written out in the
        // buffer and so stored as ordinary data.
        return store(s->buffer.data() + start, length, length, u, b.flags & BP_PARSED_BLOCKLET_HOLE);
    }

    // A metadata blocklet: its records clipped to the segment and rebased.
    ml_error_stack *rebase(const bp_parsed_blocklet &b, uint64_t n) {
        ml_error_stack *e = target->release_clusters(target->context, log);
        if (e == nullptr) e = read(b, n);
        if (e != nullptr) return e;
        const uint8_t *in = s->buffer.data();
        if (!bp_meta_data_is_serialised_list(in, b.length)) return bad_data("Internal reference #45B48E4E.");
        // Clipping can only shorten or drop records, so the result never outgrows the input. It
        // needs its own buffer because kept.data still points into the modify buffer while the
        // record is serialised.
        if (s->output.size() < b.length) s->output.resize(b.length);
        uint64_t used = 0, input = 0;
        for (uint64_t p = 0; p < b.length;) {
            bp_meta_data r{};
            if (!bp_meta_data_deserialise(&r, in + p, b.length - p)) return bad_data("Internal reference #45B48E4E.");
            p += BP_META_DATA_HEADER + r.length;
            // With o 1000, l 500 and t 200, a record at 900 of length 300 keeps [1000, 1200): its
            // new offset is 200, its data starts 100 bytes further on and its length is 200. A
            // record whose end wraps around, or which has nothing inside the segment, is skipped.
            uint64_t first = std::max(r.offset, o);
            uint64_t last = std::min(r.offset + r.length, o + l);
            if (r.offset + r.length < r.offset || first >= last) continue;
            bp_meta_data kept = r;
            kept.offset = first - o + t;
            kept.data = r.data + (first - r.offset);
            kept.length = last - first;
            bp_meta_data_serialise(&kept, s->output.data() + used, s->output.size() - used);
            used += BP_META_DATA_HEADER + kept.length;
            input += kept.length;
        }
        // No record touches the segment, so no blocklet is stored and this counts as success.
        if (used == 0) return nullptr;
        if (input > UINT32_MAX) return bad_data("Input length is too large.");
        if (used > UINT32_MAX) return bad_data("Length is too large.");
        return store(s->output.data(), used, input, 0, BP_PARSED_BLOCKLET_META_DATA);
    }

    ml_error_stack *process(const bp_parsed_blocklet &b, uint64_t at, uint64_t n) {
        bool metadata = (b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
        // A whole copy starts at offset 0 on both sides, so the record offsets are already right
        // and the stored metadata can be referenced unchanged.
        if (metadata) return whole ? put(b, true) : rebase(b, n);
        uint64_t end = at + b.unfiltered_length;
        if (!(at < o + l && end > o)) return bad_data("Blocklet is not in BLOB segment.");
        // For the segment [1000, 1500), a blocklet at [1000, 1300) is referenced and one at [1400,
        // 1600) is cut. A blocklet that only touches the segment, such as [1500, 1600), was
        // refused above.
        if (at >= o && end <= o + l) return put(b, true);
        return cut(b, at, n);
    }

    // A data blocklet ends the run of metadata before it, which becomes the
    // nearest run (the one that describes the metadata regions of the data
    // that follows it).
    void data_met(bool *in_run) {
        // The run is copied only at the first data blocklet after it. Further data blocklets leave
        // last_run as it is, so they all see the same records.
        if (*in_run) {
            last_run = run;
            last_run_number = run_number;
            last_run_offset = run_offset;
            *in_run = false;
        } else {
            run.clear();
        }
    }

    ml_error_stack *run_segment() {
        // Find the first blocklet that reaches past o, keeping the metadata
        // run before it and the nearest run at or before it.
        if (s->scan_blocklet_number != 0 && o >= s->scan_segment_offset) {
            number = s->scan_blocklet_number;
            offset = s->scan_blocklet_offset;
        }
        // Makes next fetch on its first call and keeps its numbering check true when the scan
        // starts at a saved position.
        batch_first = number;
        bp_parsed_blocklet b{};
        uint64_t at = 0, n = 0;
        bool end = false, in_run = false;
        for (;;) {
            ml_error_stack *e = next(&b, &at, &n, &end);
            if (e != nullptr) return e;
            if (end) break;
            if (b.flags & BP_PARSED_BLOCKLET_META_DATA) {
                if (!in_run) {
                    run.clear();
                    run_number = n;
                    run_offset = at;
                    in_run = true;
                }
                run.emplace_back(b, n);
                continue;
            }
            data_met(&in_run);
            // Strictly past o: with o 1000, a blocklet [700, 1000) is passed over and [900, 1100)
            // ends the scan.
            if (at + b.unfiltered_length > o) break;
        }
        // The next segment of this source starts its scan at the nearest
        // run (or at this blocklet when there is none).
        s->scan_segment_offset = o;
        // Resuming at the run and not at the data blocklet lets the next segment collect the same
        // records again, which it needs if it cuts data that the run describes.
        s->scan_blocklet_number = !last_run.empty() ? last_run_number : (end ? number : n);
        s->scan_blocklet_offset = !last_run.empty() ? last_run_offset : (end ? offset : at);
        // The nearest run first: its records may fall inside the segment
        // (a run describes the regions of the data up to the next run).
        std::vector<std::pair<bp_parsed_blocklet, uint64_t>> kept = last_run;
        for (const auto &[m, k] : kept) {
            // Metadata must not count as user data. A metadata row with an unfiltered length of
            // its own would otherwise help to fill up the segment's length, so it fails here.
            uint64_t before = s->written;
            ml_error_stack *e = whole ? put(m, true) : rebase(m, k);
            if (e != nullptr) return e;
            if (s->written != before) return bad_data("This field shouldn't be modified for meta-data blocklets.");
        }
        // No data blocklet reaches past o. This returns success, and the caller's comparison of
        // written with the length turns it into an error.
        if (end) return nullptr;
        run.clear();
        for (;;) {
            bool metadata = (b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
            // A whole copy keeps the metadata that trails its last data.
            if (s->written >= l && !(whole && metadata)) return nullptr;
            if (metadata) {
                // Runs are tracked inside the segment as well, because the blocklet cut at the
                // segment's end may depend on a run met after its start.
                if (!in_run) {
                    run.clear();
                    run_number = n;
                    run_offset = at;
                    in_run = true;
                }
                run.emplace_back(b, n);
            } else {
                // Must come before process, since cut takes its records from last_run.
                data_met(&in_run);
            }
            ml_error_stack *e = process(b, at, n);
            if (e != nullptr) return e;
            e = next(&b, &at, &n, &end);
            if (e != nullptr) return e;
            if (end) return nullptr;
        }
    }
};

// The io of a source read through a nested parsed retrieve.
ml_error_stack *parsed_read(void *context, ml_log *log, uint64_t n, const bp_parsed_blocklet *blocklet,
                            uint8_t *buffer, uint64_t size) {
    auto *p = static_cast<bp_retrieve_parsed_t *>(context);
    // The retrieve gets a copy to work on, so the caller's row stays as it was and the result can
    // be compared with the request.
    bp_parsed_blocklet b = *blocklet;
    bp_retrieve_parsed_set_read_position(p, n);
    ml_error_stack *e = bp_retrieve_parsed_read_selected(p, buffer, size, &b, 1, nullptr, 0, log);
    // The caller goes on to use exactly size bytes of its own buffer, so a different length, or
    // data left somewhere else, counts as corruption even though the read succeeded.
    if (e == nullptr && (b.length != size || b.data != buffer))
        e = ml_error_stack_create(BP_ERROR_CORRUPT, "Stored blocklet length %lu differs from the BLOB's %lu.",
                                  (unsigned long)b.length, (unsigned long)size);
    return e;
}

ml_error_stack *parsed_flag_corrupt(void *context, ml_log *log) {
    return bp_retrieve_parsed_set_blob_flag(static_cast<bp_retrieve_parsed_t *>(context), log,
                                            BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
}

void parsed_close(void *context, ml_log *) { bp_retrieve_parsed_destroy(static_cast<bp_retrieve_parsed_t *>(context)); }

}  // namespace

ml_error_stack *bp_source_blob_open(void *opener, ml_log *log, const uint8_t *tag, bp_source_blob_t **out) {
    auto *o = static_cast<const bp_source_blob_opener_t *>(opener);
    const bp_settings_t *settings = bp_blockpool_get_settings(o->context->blockpool);
    uint64_t width = bp_blob_tree_get_tag_width(o->context->tree);
    bp_retrieve_parsed_t *p = nullptr;
    ml_error_stack *e = bp_retrieve_parsed_create_nested(o->context, o->queue, o->session, tag, width, ~0ull, true, &p,
                                                         log);
    if (e != nullptr) return e;
    // Once create succeeds, the source owns the retrieve through this close callback. When create
    // fails nothing has taken it over, so it is destroyed here.
    bp_stitch_source_io_t io{p, parsed_read, parsed_flag_corrupt, parsed_close};
    e = bp_source_blob_create(settings, bp_blockpool_get_statistics(o->context->blockpool), log, tag, width, p->blob,
                              &io, out);
    if (e != nullptr) bp_retrieve_parsed_destroy(p);
    return e;
}

void bp_source_blob_check(const bp_source_blob_t *s) {
    if (s == nullptr) {
        ML_FAIL("Source BLOB is NULL.");
        // ML_FAIL may return, so the null source must not reach the field checks below.
        return;
    }
    if (s->magic1 != BP_SOURCE_BLOB_MAGIC1) ML_FAIL("Source BLOB MAG1.");
    if (s->magic2 != BP_SOURCE_BLOB_MAGIC2) ML_FAIL("Source BLOB MAG2.");
}

// Takes over blob and io only on success; after an error they still belong to the caller. The
// signature is created before the object, so its failure leaves nothing to undo.
ml_error_stack *bp_source_blob_create(const bp_settings_t *settings, bp_statistics_t *statistics, ml_log *log,
                                      const uint8_t *tag, uint64_t tag_width, bp_blob_t *blob,
                                      const bp_stitch_source_io_t *io, bp_source_blob_t **out) {
    if (*out != nullptr) {
        ML_FAIL("NULL pointer expected in create.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "NULL pointer expected in create.");
    }
    uint32_t id = bp_settings_get_signature_id(settings);
    signature_t *signature = sg_create(id);
    if (signature == nullptr)
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Unable to create signature %u.", id);
    // The parentheses zero the plain fields, so the counters start at 0 and so does the scan
    // position, which makes the first segment scan from the first blocklet.
    auto *s = new bp_source_blob_t();
    s->magic1 = BP_SOURCE_BLOB_MAGIC1;
    s->blob = blob;
    s->io = *io;
    // Only the size is noted here; a source whose blocklets are all referenced never allocates the
    // buffer.
    s->buffer_size = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    s->signature = signature;
    s->statistics = statistics;
    s->hash_width = sg_width(signature);
    s->tag.assign(tag, tag + tag_width);
    s->magic2 = BP_SOURCE_BLOB_MAGIC2;
    if (statistics != nullptr) bp_statistics_add(statistics, log, STAT_SOURCE_OPEN_COUNT, 1);
    *out = s;
    return nullptr;
}

void bp_source_blob_destroy(bp_source_blob_t *s, ml_log *log) {
    if (s == nullptr) return;
    bp_source_blob_check(s);
    // With a close callback the BLOB goes with its context, so destroying it here as well would
    // free it twice.
    if (s->io.close != nullptr) {
        s->io.close(s->io.context, log);
    } else if (s->blob != nullptr) {
        bp_blob_destroy(s->blob, log);
    }
    sg_destroy(s->signature);
    // Inverting both marks before the delete means the object no longer passes for a live source.
    s->magic1 = ~BP_SOURCE_BLOB_MAGIC1;
    s->magic2 = ~BP_SOURCE_BLOB_MAGIC2;
    delete s;
}

ml_error_stack *bp_source_blob_write_segment(bp_source_blob_t *s, ml_log *log, const bp_stitch_target_t *target,
                                             bp_tag_calculator_t *calculator, uint64_t source_offset,
                                             uint64_t length, bool allow_corrupt, uint64_t *written, bool *corrupt) {
    bp_source_blob_check(s);
    *written = 0;
    *corrupt = false;
    uint64_t total = bp_blob_get_length(s->blob);
    // At the very end of the source the length stays 0, which passes the range check and writes
    // nothing.
    if (length == 0 && source_offset < total) length = total - source_offset;
    // Compared by subtraction, because source_offset + length could wrap around. With a total of
    // 1000 and offset 400, a length of 600 fits and 700 is refused.
    if (source_offset > total || length > total - source_offset)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "The requested segment is not in the source BLOB. Segment offset is %lu, length "
                                     "is %lu. Source BLOB length is %lu.",
                                     (unsigned long)source_offset, (unsigned long)length, (unsigned long)total);
    uint32_t flags = bp_blob_get_flags(s->blob);
    if (flags & (BP_BLOB_FLAG_CANCELLED | BP_BLOB_FLAG_PARTIAL))
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Adding cancelled or partial BLOB.");
    bool flagged = (flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT) != 0;
    // The caller learns of the corruption through *corrupt even when the segment is refused.
    if (flagged) {
        *corrupt = true;
        if (!allow_corrupt) return ml_error_stack_create(BP_ERROR_CORRUPT, "Source BLOB is corrupt.");
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning, "Writing corrupt BLOB %s data to new BLOB.", hex(s->tag).c_str());
    }
    const uint32_t inherited[] = {BP_BLOB_FLAG_POSSIBLY_CORRUPT, BP_BLOB_FLAG_FILTERED, BP_BLOB_FLAG_SKIPPED_FILTER,
                                  BP_BLOB_FLAG_BUDGET_LIMITED};
    // Done before the test for an empty segment, so the new BLOB takes on these flags even if no
    // bytes are copied.
    for (uint32_t f : inherited)
        if (flags & f) target->set_blob_flag(target->context, log, f, true);
    // Counted afresh for each segment, unlike read_back and blocklets_written, which add up over
    // the life of the source.
    s->written = 0;
    if (length == 0) return nullptr;
    Segment g;
    g.s = s;
    g.log = log;
    g.target = target;
    g.calculator = calculator;
    g.o = source_offset;
    g.l = length;
    // Must be read before anything is written, since it is the base for all rebased metadata
    // offsets in this segment.
    g.t = target->get_offset(target->context);
    g.allow_corrupt = allow_corrupt;
    g.flagged = flagged;
    g.corrupt = corrupt;
    // All three conditions are needed: any shift or clipping would make the record offsets in the
    // stored metadata wrong for the new BLOB.
    g.whole = g.t == 0 && source_offset == 0 && length == total;
    g.batch = array_create(sizeof(bp_parsed_blocklet));
    ml_error_stack *e = g.run_segment();
    array_destroy(g.batch);
    *written = s->written;
    // run_segment also returns success when the rows end early, so this comparison is what detects
    // a short or overlong copy. *written is set before it and so reports the partial amount on
    // failure too.
    if (e == nullptr && s->written != length)
        e = ml_error_stack_create(BP_ERROR_CORRUPT, "Did not store correct amount of data into BLOB.");
    if (e == nullptr && s->statistics != nullptr) bp_statistics_add(s->statistics, log, STAT_STITCH_COUNT, 1);
    return e;
}

const uint8_t *bp_source_blob_get_tag(const bp_source_blob_t *s) {
    bp_source_blob_check(s);
    // Points into the source's own storage, so it must not be used after the source is destroyed.
    return s->tag.data();
}

bool bp_source_blob_has_tag(const bp_source_blob_t *s, const uint8_t *tag) {
    bp_source_blob_check(s);
    // Compares as many bytes as the source's own tag has, so the caller must pass a tag at least
    // that long.
    return memcmp(s->tag.data(), tag, s->tag.size()) == 0;
}

void bp_source_blob_add_counters(const bp_source_blob_t *s, uint64_t *read_back, uint64_t *written) {
    // The totals are added to, not overwritten, so a caller can sum several sources; it must set
    // both to a starting value first.
    bp_source_blob_check(s);
    *read_back += s->read_back;
    *written += s->blocklets_written;
}
