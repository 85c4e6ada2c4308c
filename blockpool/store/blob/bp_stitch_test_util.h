// Test support for stitching: a source BLOB built from a random stream
// (data blocklets, filtered ones with their metadata blocklets, pattern
// blocklets) whose rows come from memory, the stored copies of its
// blocklets (the cluster store doubled in memory, with copies marked
// corrupt on demand), and a target that records what a segment write
// hands it and lays the rows out again as the stream they stand for.
#pragma once

#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_source_blob.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/parse/bp_meta_data.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/signature.h"

namespace stitch_test {

// Width of each hash made, keyed or compared here. key() reads this many bytes from a bare
// pointer, so it must stay the digest length that md5() produces.
constexpr uint64_t HASH_WIDTH = 16;  // MD5, the default HashFunction

inline std::vector<uint8_t> md5(const uint8_t *data, uint64_t n) {
    std::vector<uint8_t> out(HASH_WIDTH);
    signature_t *sg = sg_create(9);
    sg_digest(sg, data, n, out.data());
    sg_destroy(sg);
    return out;
}

// The hash goes in as raw bytes with an explicit length, so a zero byte in it does not cut the key
// short. The same hash in two clusters gives two keys.
inline std::string key(uint32_t cluster, const uint8_t *hash) {
    return std::to_string(cluster) + ":" + std::string(reinterpret_cast<const char *>(hash), HASH_WIDTH);
}

// The stored copies of blocklets, by cluster and hash.
struct Copies {
    std::map<std::string, std::vector<uint8_t>> data;
    // Keys as key() builds them. The bytes stay in data: read() refuses such a copy, while
    // Target::at_cluster can still reference it when corrupt data is allowed.
    std::set<std::string> corrupt;
    // Counted before the lookup, so failed reads are included.
    uint64_t reads = 0;
    uint64_t flagged = 0;  // flag_corrupt calls

    // Looks the copy up by the blocklet's own cluster and hash. A missing copy, one marked corrupt
    // and one of another length all answer BP_ERROR_CORRUPT; only the message tells them apart.
    static ml_error_stack *read(void *context, ml_log *, uint64_t, const bp_parsed_blocklet *b, uint8_t *buffer,
                                uint64_t size) {
        auto *c = static_cast<Copies *>(context);
        c->reads++;
        std::string k = key(b->cluster, b->hash.hash);
        auto it = c->data.find(k);
        if (it == c->data.end()) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet is missing.");
        if (c->corrupt.count(k)) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet copy is corrupt.");
        if (it->second.size() != size) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet length differs.");
        // An empty copy may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (size > 0) memcpy(buffer, it->second.data(), size);
        return nullptr;
    }
    static ml_error_stack *flag_corrupt(void *context, ml_log *) {
        static_cast<Copies *>(context)->flagged++;
        return nullptr;
    }
    // The result points back at this object, so the Copies must outlive each source opened with
    // it.
    bp_stitch_source_io_t io() { return bp_stitch_source_io_t{this, read, flag_corrupt, nullptr}; }
};

// A source stream and its rows, blocklet by blocklet.
struct Source {
    // The unfiltered bytes. Its size is also the offset at which the next group or pattern begins.
    std::vector<uint8_t> stream;
    // Owned here and freed by the destructor, so a Source is held by pointer and not copied.
    bp_blob_blocklet_list_t *rows = bp_blob_blocklet_list_create(HASH_WIDTH, false);
    Copies *copies;
    std::mt19937 random;
    // A running counter, not a cluster number; row() maps it to clusters 1 to 5.
    uint32_t cluster = 1;
    bool filtered = false;

    explicit Source(Copies *c, uint32_t seed = 7) : copies(c), random(seed) {}
    ~Source() { bp_blob_blocklet_list_destroy(rows); }

    // bytes is what the cluster holds and what the hash covers; unfiltered is the span in the
    // stream. The two differ when metadata has been taken out, and a metadata row spans 0.
    void row(uint64_t offset, const std::vector<uint8_t> &bytes, uint64_t unfiltered, uint32_t flags) {
        std::vector<uint8_t> hash = md5(bytes.data(), bytes.size());
        // The counter starts at 1, so successive rows get clusters 2, 3, 4, 5, 1, 2 and so on.
        // Cluster 0 is left to pattern rows.
        uint32_t c = cluster++ % 5 + 1;  // a few clusters
        bp_blob_blocklet_list_append(rows, offset, hash.data(), HASH_WIDTH, c, 0, uint32_t(bytes.size()),
                                     uint32_t(unfiltered), flags);
        copies->data[key(c, hash.data())] = bytes;
    }
    // A data blocklet of u stream bytes; regions (offset within the
    // blocklet, length) are metadata, described by a metadata blocklet
    // written before it.
    void data(uint64_t u, const std::vector<std::pair<uint64_t, uint64_t>> &regions = {}) {
        group({u}, regions);
    }
    // Data blocklets of the given lengths after one metadata blocklet that
    // describes the regions (offsets from the first blocklet's start) of
    // all of them.
    void group(const std::vector<uint64_t> &lengths, const std::vector<std::pair<uint64_t, uint64_t>> &regions) {
        // Regions count from s, but their records carry stream offsets. After 7000 bytes,
        // data(6000, {{10, 90}}) writes a record at 7010 of length 90 and a data row at 7000 that
        // spans 6000 and stores 5910 bytes.
        uint64_t s = stream.size(), u = 0;
        for (uint64_t n : lengths) u += n;
        // The stream reaches its full size before the records below take pointers into it, as a
        // later push_back could move the bytes.
        for (uint64_t i = 0; i < u; i++) stream.push_back(uint8_t(random()));
        // One mark for each byte of the group. A region must end within u, since the marking below
        // does not check its bounds.
        std::vector<bool> meta(u, false);
        if (!regions.empty()) {
            filtered = true;
            std::vector<uint8_t> list;
            for (auto [at, n] : regions) {
                bp_meta_data r{};
                bp_meta_data_initialise(&r, 1, 2, 0, s + at, stream.data() + s + at, n);
                std::vector<uint8_t> bytes(BP_META_DATA_HEADER + n);
                bp_meta_data_serialise(&r, bytes.data(), bytes.size());
                list.insert(list.end(), bytes.begin(), bytes.end());
                for (uint64_t k = at; k < at + n; k++) meta[k] = true;
            }
            row(s, list, 0, BP_BLOB_ROW_METADATA);
        }
        uint64_t at = 0;
        for (uint64_t n : lengths) {
            // Only unmarked bytes are stored. A blocklet wholly inside a region becomes an empty
            // row that still spans n.
            std::vector<uint8_t> kept;
            for (uint64_t i = at; i < at + n; i++)
                if (!meta[i]) kept.push_back(stream[s + i]);
            row(s + at, kept, n, 0);
            at += n;
        }
    }
    // A pattern blocklet of u bytes of the pattern's low byte.
    void pattern(uint64_t u, uint32_t pattern) {
        uint64_t s = stream.size();
        for (uint64_t i = 0; i < u; i++) stream.push_back(uint8_t(pattern));
        std::vector<uint8_t> bytes(u, uint8_t(pattern));
        std::vector<uint8_t> hash = md5(bytes.data(), u);
        // No copy is stored, because at_cluster makes the bytes from the pattern. The row keeps
        // all 32 bits of it, though only the low byte shows in the stream.
        bp_blob_blocklet_list_append(rows, s, hash.data(), HASH_WIDTH, 0, pattern, uint32_t(u), uint32_t(u),
                                     BP_BLOB_ROW_PATTERN);
    }

    static ml_error_stack *read_rows(void *context, uint64_t n, uint64_t *first, ml_log *,
                                     bp_blob_blocklet_list_t *list) {
        auto *s = static_cast<Source *>(context);
        *first = n;
        // Hands out one row a call. Past the last row the list is left as it was and the call
        // succeeds.
        if (n < bp_blob_blocklet_list_get_count(s->rows)) bp_blob_blocklet_list_append_range(list, s->rows, n, 1);
        return nullptr;
    }
    // A stored BLOB over the rows; length 0: the stream's length.
    bp_blob_t *open(const bp_settings_t *settings, uint32_t extra_flags = 0, uint64_t length = 0) {
        // The blob reads its rows through this object, which must therefore outlive it. An
        // explicit length changes the header alone, not the rows.
        bp_blob_header_t *h = bp_blob_header_create(settings);
        h->flags = uint32_t(BP_BLOB_FLAG_FULL_HASH) | (filtered ? uint32_t(BP_BLOB_FLAG_FILTERED) : 0u) | extra_flags;
        h->length = length != 0 ? length : stream.size();
        h->blocklet_count = bp_blob_blocklet_list_get_count(rows);
        return bp_blob_open_rows(settings, h, read_rows, this);
    }
};

// The BLOB being stored, recorded.
struct Target {
    struct Row {
        uint64_t at;
        uint32_t flags;
        uint64_t unfiltered;
        std::vector<uint8_t> data;
        bool referenced;
    };
    // Not owned. It may be null when rows are pushed in directly and only stream() is used.
    Copies *copies;
    // Where the next row lands. set_offset can move it back, so rows may be recorded out of stream
    // order; stream() places them by their own offset.
    uint64_t offset = 0;
    std::vector<Row> rows;
    uint32_t blob_flags = 0;
    uint64_t releases = 0;
    // Faults do not fail the call that meets them, so a test has to compare this list with an
    // empty one.
    std::vector<std::string> faults;  // what a real store would refuse

    explicit Target(Copies *c) : copies(c) {}

    // A blocklet that fails validation is still recorded, so the layout can be checked as well.
    void append(uint64_t at, const bp_parsed_blocklet *b, std::vector<uint8_t> data, bool referenced) {
        if (ml_error_stack *e = bp_parsed_blocklet_validate(b)) {
            faults.push_back(ml_error_stack_text(e, 0));
            ml_error_stack_destroy(e);
        }
        rows.push_back(Row{at, b->flags, b->unfiltered_length, std::move(data), referenced});
        // Moves by the stream span, not the stored length: a filtered blocklet of 5910 stored
        // bytes that spans 6000 moves it by 6000.
        offset += b->unfiltered_length;
    }
    static ml_error_stack *at_cluster(void *context, ml_log *, const bp_parsed_blocklet *b, uint32_t cluster,
                                      bool allow_corrupt, bool *corrupt) {
        auto *t = static_cast<Target *>(context);
        *corrupt = false;
        std::vector<uint8_t> data;
        if (b->flags & BP_PARSED_BLOCKLET_PATTERN) {
            data.assign(b->length, uint8_t(b->pattern));
        } else {
            std::string k = key(cluster, b->hash.hash);
            auto it = t->copies->data.find(k);
            if (it == t->copies->data.end())
                return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Blocklet not found in cluster.");
            if (t->copies->corrupt.count(k)) {
                *corrupt = true;
                // corrupt is already set when the blocklet is refused, so the caller can tell this
                // failure from others. Nothing has been appended and the offset has not moved.
                if (!allow_corrupt) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet is corrupt.");
                t->blob_flags |= BP_BLOB_FLAG_POSSIBLY_CORRUPT;
            }
            data = it->second;
        }
        t->append(t->offset, b, std::move(data), true);
        return nullptr;
    }
    static ml_error_stack *store(void *context, ml_log *, const bp_parsed_blocklet *b) {
        auto *t = static_cast<Target *>(context);
        std::vector<uint8_t> data(b->data, b->data + b->length);
        if (md5(data.data(), data.size()) != std::vector<uint8_t>(b->hash.hash, b->hash.hash + HASH_WIDTH))
            t->faults.push_back("hash of a rebuilt blocklet differs from its data");
        t->append(t->offset, b, std::move(data), false);
        return nullptr;
    }
    static ml_error_stack *release(void *context, ml_log *) {
        static_cast<Target *>(context)->releases++;
        return nullptr;
    }
    static uint64_t get_offset(void *context) { return static_cast<Target *>(context)->offset; }
    static void set_offset(void *context, uint64_t offset) { static_cast<Target *>(context)->offset = offset; }
    static void set_flag(void *context, ml_log *, uint32_t flag, bool value) {
        auto *t = static_cast<Target *>(context);
        t->blob_flags = value ? (t->blob_flags | flag) : (t->blob_flags & ~flag);
    }
    // The fields are filled by position, so their order must match the struct. All state stays in
    // this Target, so results of separate calls act on the same recording.
    bp_stitch_target_t target() {
        return bp_stitch_target_t{this, at_cluster, store, release, get_offset, set_offset, set_flag};
    }
    uint64_t rebuilt_data() const {
        uint64_t n = 0;
        // Counts rows, not bytes: data blocklets that came through store() rather than by
        // reference.
        for (const Row &r : rows) n += !r.referenced && !(r.flags & BP_PARSED_BLOCKLET_META_DATA);
        return n;
    }

    // The stream [0, length) the rows stand for: metadata records put in
    // their place, data bytes filling the rest of each blocklet's span.
    // Faults (bytes left over or missing, overlaps) are recorded.
    std::vector<uint8_t> stream(uint64_t length) {
        std::vector<uint8_t> out(length, 0);
        std::vector<uint8_t> meta(length, 0), covered(length, 0);
        // Metadata goes first over all rows, because the data pass must know each position a
        // record fills before it can lay bytes around it.
        for (const Row &r : rows) {
            if (!(r.flags & BP_PARSED_BLOCKLET_META_DATA)) continue;
            for (uint64_t p = 0; p < r.data.size();) {
                bp_meta_data m{};
                if (!bp_meta_data_deserialise(&m, r.data.data() + p, r.data.size() - p)) {
                    faults.push_back("metadata blocklet is not a record list");
                    break;
                }
                // Advances before the range check, so a record outside the stream is skipped and
                // those after it are still read. An unreadable record ends the row, as its length
                // is unknown.
                p += BP_META_DATA_HEADER + m.length;
                if (m.offset + m.length > length) {
                    faults.push_back("metadata record outside the stream");
                    continue;
                }
                for (uint64_t k = 0; k < m.length; k++) {
                    out[m.offset + k] = m.data[k];
                    meta[m.offset + k] = 1;
                }
            }
        }
        for (const Row &r : rows) {
            if (r.flags & BP_PARSED_BLOCKLET_META_DATA) continue;
            uint64_t used = 0;
            // A row that runs past length is cut there, and its surplus then shows as a fault:
            // with length 100, a plain row of 20 bytes at 90 uses only 10.
            for (uint64_t k = r.at; k < r.at + r.unfiltered && k < length; k++) {
                if (covered[k]++) faults.push_back("rows overlap at " + std::to_string(k));
                if (meta[k]) continue;
                if (used < r.data.size()) out[k] = r.data[used];
                // Counts on past the end of the data, so a short blocklet shows too: a span of 100
                // with 10 metadata bytes needs exactly 90 stored bytes.
                used++;
            }
            if (used != r.data.size())
                faults.push_back("blocklet at " + std::to_string(r.at) + " holds " + std::to_string(r.data.size()) +
                                 " bytes for " + std::to_string(used));
        }
        return out;
    }
};

}  // namespace stitch_test
