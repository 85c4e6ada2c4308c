// The stand-in Blockpool store behind the bp::Store interface (its
// maintenance is in bp_memory_maintenance.cpp): the bp:: objects
// themselves, each holding its own state (a session its pool and cluster
// view, a parsed store or store stream the BLOB it builds, a retrieve the
// BLOB it reads), each interface method doing its work on the store's
// records under the store's mutex.
//
// Invariants: the rows of every open parsed store, store stream and
// retrieve are in the store's live set from their creation to their
// destruction; a cluster checked out of a session's view is a MemoryCluster
// of that view and is put back only there (any other is refused, never
// cast).
#include "blockpool/store/memory/bp_memory_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/store/base/bp_retrieve_stream_request.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/base/bp_store_maintenance.h"
#include "blockpool/store/base/bp_stream_buffer.h"
#include "blockpool/store/memory/bp_memory_store_internal.h"
#include "common/runtime/datetime.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace bp_memory {

// Builds a new error on each call, which passes to the caller. Here the session returns it for the
// two calls that work on files of the server host.
ml_error_stack *refused() { return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Blockpool feature is not supported."); }

// The string is sized first, two characters a byte, and the conversion writes straight into it: 16
// bytes give 32 characters.
std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(size_t(2 * n), '0');
    misc_bintohex_buf(bytes, n, s.data(), s.size());
    return s;
}

// Reads exactly n bytes or fails. A short pread is continued where it stopped: with n = 100 and a
// first read of 60, the second asks for 40 bytes at at + 60. After a failure out may hold part of
// the bytes.
ml_error_stack *scratch_read(Store *s, uint64_t at, uint8_t *out, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        ssize_t r = pread(s->scratch, out + done, n - done, off_t(at + done));
        // A signal that arrived before any byte was read is no failure; the same read is tried
        // again.
        if (r < 0 && errno == EINTR) continue;
        // Zero means the end of the file, so the range reaches past what was appended. It has to
        // count as an error, as done would no longer grow and the loop would not end.
        if (r <= 0) return ml_error_stack_create(BP_ERROR_IO, "Cannot read the store's scratch file.");
        done += uint64_t(r);
    }
    return nullptr;
}

// Frees the disk space of a blocklet but keeps the file's size, so the offsets of other blocklets
// stay valid. A length of 0 is skipped because fallocate refuses it. The result is ignored: where
// holes cannot be punched the space simply stays in use.
void release_bytes(Store *s, uint64_t at, uint64_t length) {
    if (length != 0) (void)fallocate(s->scratch, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(length));
}

// The digest under the pool's signature, cut to hash_width bytes. That is the form in which hashes
// are keys of the pool's blocklets map, so the result can be looked up directly.
std::string digest(Pool *p, const uint8_t *data, uint64_t n) {
    signature_t *sg = sg_create(p->signature);
    uint8_t out[64];
    sg_digest(sg, data, n, out);
    sg_destroy(sg);
    return std::string(reinterpret_cast<char *>(out), p->hash_width);
}

}  // namespace bp_memory

using bp_memory::Blob;
using bp_memory::Blocklet;
using bp_memory::digest;
using bp_memory::hex;
using bp_memory::Pool;
using bp_memory::refused;
using bp_memory::release_bytes;
using bp_memory::Row;
using bp_memory::scratch_read;
using bp_memory::Store;

namespace {

// Clusters fill in order of arrival: the first takes slots 0 to 1023, and the next blocklet opens
// a new cluster at slot 0.
constexpr uint32_t kClusterSize = 1024;  // blocklets per synthetic cluster
// The row size of store streams. 150000 bytes written without a seek become rows of 65536, 65536
// and, at the end, 18928 bytes.
constexpr uint64_t kStreamChunk = 64 * 1024;

// A run of the BLOB's unfiltered bytes that is kept in a metadata blocklet instead of in the data,
// with its place in the unfiltered BLOB. regions_of collects these and fill_blob puts them back
// between the stored bytes.
struct Region {
    uint64_t offset;
    std::string bytes;
};

}  // namespace

namespace {

// The text passed in becomes the subject of the message, so it should read as a noun phrase, such
// as "Stitching from a filtered BLOB".
ml_error_stack *unsupported(const char *what) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s is not supported by this store.", what);
}

// A BLOB being built by a parsed store or a store stream; its rows are
// known to reclamation while it lives.
struct Builder {
    Builder(Store *store, Pool *pool);
    ~Builder();
    // The live set is keyed by the address of blob.rows. A copied builder would have rows the set
    // does not know, and two destructors would destroy the same running digest.
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;
    Store *store;
    Pool *pool;
    // Grows row by row and is copied into the pool by file_blob. Until then the BLOB cannot be
    // found under a tag.
    Blob blob;
    uint64_t offset = 0;  // where the next row goes
    uint64_t length = 0;  // highest offset written
    // Set by a successful finish and by cancel. Further data blocklets, a read-back digest and
    // another finish are then refused with a session error.
    bool done = false;
    bool skipped_filter = false;
    // The references a newly filed BLOB starts with, or the number added when the tag is already
    // in the pool.
    uint32_t initial_references = 1;
    bp_statistics_operation_t statistics{};
    bp_store_blob_counts_t counts;
    std::string pending;  // store streams: bytes not yet cut into a row
    // The BLOB offset of the first byte in pending, so the stream's position is pending_at plus
    // the size of pending.
    uint64_t pending_at = 0;
    ml::ErrorStackPtr held;  // store streams: the first error of a write
    // Parsed stores: the digest of the bytes [0, digested) read back so far
    // (UINT64_MAX after a failed read-back).
    signature_t *running = nullptr;
    // Everything below this offset has already gone into running, so a later digest call starts
    // reading here.
    uint64_t digested = 0;
};

// Takes the store's mutex itself to enter the rows in the live set. The mutex is not recursive, so
// a parsed store or store stream must be created while it is not held.
Builder::Builder(Store *s, Pool *p) : store(s), pool(p) {
    bp_statistics_operation_init(&statistics);
    statistics.valid = 1;
    std::lock_guard<std::mutex> hold(store->mutex);
    store->live.emplace(&blob.rows, pool);
}

// The rows leave the live set before the vector is freed, so reclamation, which works from that
// set, cannot meet a dangling pointer. As in the constructor, the caller must not hold the mutex.
Builder::~Builder() {
    {
        std::lock_guard<std::mutex> hold(store->mutex);
        store->live.erase(&blob.rows);
    }
    if (running != nullptr) sg_destroy(running);
}

// Counts a blocklet store and fails the one whose number matches. The count goes up first, so
// fail_store_at = 1 hits the first store. Equality makes it fail once: the next call has a higher
// count and passes. The caller holds the mutex.
ml_error_stack *fault_store(Store *s) {
    ++s->counters.stores;
    if (s->faults.fail_store_at != 0 && s->counters.stores == s->faults.fail_store_at) {
        return ml_error_stack_create(s->faults.fail_code, "Injected failure of blocklet store %lu.",
                                     (unsigned long)s->counters.stores);
    }
    return nullptr;
}

// Appends bytes to the scratch file; *at gets their place.
ml_error_stack *scratch_append(Store *s, const uint8_t *bytes, uint64_t n, uint64_t *at) {
    *at = s->scratch_size;
    uint64_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(s->scratch, bytes + done, n - done, off_t(s->scratch_size + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return ml_error_stack_create(BP_ERROR_IO, "Cannot write the store's scratch file: %s", strerror(errno));
        }
        done += uint64_t(w);
    }
    // The end moves only after the last byte is written. After a failure the next append starts at
    // the same place and overwrites the partial bytes.
    s->scratch_size += n;
    return nullptr;
}

// Flips the middle byte of the Nth kept blocklet (1-based) in the scratch
// file; nothing for an empty blocklet.
void damage(Store *s, uint64_t n) {
    // Numbers start at 1, so n = 1 means kept[0]. The comparison with s->damaged keeps a repeated
    // request from flipping the byte a second time, which would restore it.
    if (n == 0 || n > s->kept.size() || s->damaged == n) return;
    s->damaged = n;
    auto [at, length] = s->kept[n - 1];
    if (length == 0) return;
    uint8_t byte = 0;
    // Integer division picks the place: 5 bytes damage index 2, a single byte damages index 0.
    off_t place = off_t(at + length / 2);
    if (pread(s->scratch, &byte, 1, place) != 1) return;
    // Inverting the eight bits guarantees a byte that differs from the old one, whatever its value
    // was.
    byte ^= 0xFF;
    (void)!pwrite(s->scratch, &byte, 1, place);
}

// Finds a pool by the exact directory string or makes it on first use. The map owns pools through
// unique_ptr, so the returned pointer stays valid while other pools are added. The caller holds
// the mutex.
Pool *pool_for(Store *s, const std::string &directory) {
    auto it = s->pools.find(directory);
    if (it != s->pools.end()) return it->second.get();
    auto p = std::make_unique<Pool>();
    p->store = s;
    p->directory = directory;
    p->settings = bp_settings_create();
    bp_settings_set_repository_id(p->settings, bp_settings_new_repository_id());
    // Assignments are applied in the order they were made, so the last one for a setting wins.
    // This comes before the signature, hash and tag values are read below, as those are derived
    // from the settings.
    for (const auto &[id, value] : s->settings) bp_settings_set_integer(p->settings, id, value);
    p->signature = bp_settings_get_signature_id(p->settings);
    p->hash_width = bp_settings_get_hash_width(p->settings);
    p->tag_algorithm = bp_settings_get_integer(p->settings, BP_SETTINGS_BLOB_TAG);
    p->tag_width = bp_settings_get_tag_width(p->settings);
    p->opened = dt_now();
    Pool *raw = p.get();
    s->pools.emplace(directory, std::move(p));
    return raw;
}

// Keeps a blocklet's bytes (already uncompressed and checked) unless the
// pool holds them already.
ml_error_stack *keep_blocklet(Pool *p, const std::string &hash, const uint8_t *data, uint64_t length,
                              uint32_t flags) {
    // Repeated bytes are not stored twice: a known hash costs no scratch space unless its copy is
    // marked corrupt. The caller has already checked the data against the hash.
    auto it = p->blocklets.find(hash);
    if (it != p->blocklets.end()) {
        // A new copy repairs a corrupt one: its bytes (checked against the
        // hash at intake) replace the kept ones, which may be damaged.
        if (it->second.corrupt && length == it->second.length) {
            uint64_t at = 0;
            // The new bytes are written before the old ones are released, so a failed append
            // leaves the record pointing at its former place.
            if (ml_error_stack *e = scratch_append(p->store, data, length, &at)) return e;
            release_bytes(p->store, it->second.at, it->second.length);
            it->second.at = at;
        }
        it->second.corrupt = false;
        it->second.lost = false;
        return nullptr;
    }
    Blocklet b;
    b.length = length;
    b.flags = flags;
    // The bytes go to the file before the map gets its entry. If the write fails, no record exists
    // that names bytes which are not there.
    ml_error_stack *e = scratch_append(p->store, data, length, &b.at);
    if (e != nullptr) return e;
    Store *s = p->store;
    // Marks requested before the blocklet existed take effect now. The hash stays in the list, so
    // the same blocklet arriving in another pool is marked as well.
    b.corrupt = std::find(s->corrupt_on_arrival.begin(), s->corrupt_on_arrival.end(), hash) != s->corrupt_on_arrival.end();
    b.lost = std::find(s->lose_on_arrival.begin(), s->lose_on_arrival.end(), hash) != s->lose_on_arrival.end();
    // A new cluster is opened when there is none or the last one is full.
    if (p->clusters.empty() || p->clusters.back().size() >= kClusterSize) p->clusters.emplace_back();
    // Cluster numbers start at 1, being the size after the possible append, while slots start at
    // 0. That leaves 0 free to mean no cluster, as match uses it. With 1024 blocklets in one
    // cluster, the next gets cluster 2, slot 0.
    b.cluster = uint32_t(p->clusters.size());
    b.slot = uint32_t(p->clusters.back().size());
    p->clusters.back().push_back(hash);
    p->blocklets.emplace(hash, b);
    // kept records arrivals across all pools of the store, and its order gives the numbers that
    // damage() counts by.
    s->kept.emplace_back(b.at, length);
    s->counters.blocklets_kept = s->kept.size();
    // A damage request for a blocklet not yet kept waits in faults and fires here when the number
    // is reached. With damage_at = 5, the fifth kept blocklet is hit right after it is written.
    if (s->faults.damage_at == s->kept.size()) damage(s, s->faults.damage_at);
    return nullptr;
}

// The uncompressed bytes of a parsed blocklet, hash checked: *out points
// at the caller's data when it is not compressed, else at the store's work
// buffer (valid while the store's mutex is held).
ml_error_stack *blocklet_bytes(Pool *p, const bp_parsed_blocklet *b, const uint8_t **out) {
    // The structure is validated before its lengths and flags steer the steps below.
    if (ml_error_stack *e = bp_parsed_blocklet_validate(b)) return e;
    // The width has to match before the memcmp further down, which compares hash_width bytes of
    // both hashes.
    if (b->hash.width != p->hash_width) {
        return ml_error_stack_create(BP_ERROR_BNP_PROTOCOL, "Incorrect hash length.");
    }
    if (b->data == nullptr && b->length != 0) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "No blocklet data.");
    Store *s = p->store;
    if (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) {
        // The compressed form carries a 4-byte length ahead of the data, so a blocklet of 100
        // bytes needs 104 and gets a buffer of 168.
        uint64_t room = b->length + 4 + 64;
        // The buffer is shared by the whole store and replaced only when too small, so the next
        // compressed blocklet overwrites the bytes *out points at.
        if (s->work_size < room) {
            s->work.reset(new uint8_t[room]);  // not zeroed: the decompressor fills what is used
            s->work_size = room;
        }
        uint8_t *buffer = s->work.get();
        uint64_t got = 0;
        ml_error_stack *e = compress_decompress_this(b->data, b->compressed_length, buffer, room, &got);
        if (e != nullptr) {
            // Whatever code the decompressor gave, callers see undecodable data as corruption.
            ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
            return e;
        }
        // Has to come before the prefix is read and before got - 4, which would wrap round for a
        // smaller value.
        if (got < 4) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet length does not match its compressed data.");
        // Little-endian: the bytes 44, 1, 0, 0 make 44 + 256 = 300. Both this prefix and the
        // number of bytes actually produced must equal the length the blocklet claims.
        uint32_t prefix = uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 | uint32_t(buffer[2]) << 16 |
                          uint32_t(buffer[3]) << 24;
        if (got - 4 != b->length || prefix != b->length) {
            return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet length does not match its compressed data.");
        }
        *out = buffer + 4;
    } else if (b->flags & BP_PARSED_BLOCKLET_PATTERN) {
        *out = nullptr;
        // A pattern has no bytes to check, so it leaves without a hash comparison. store_data
        // keeps no bytes for it either; its row carries the pattern.
        return nullptr;
    } else {
        *out = b->data;
    }
    // The digest is taken over the uncompressed bytes, so a blocklet has the same hash whether it
    // was sent compressed or not.
    std::string h = digest(p, *out, b->length);
    if (memcmp(h.data(), b->hash.hash, p->hash_width) != 0) {
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet %s does not match its hash.",
                                     hex(b->hash.hash, p->hash_width).c_str());
    }
    return nullptr;
}

// The hash as a binary string, in the form used for map keys and rows; its length is the width the
// blocklet states.
std::string hash_of(const bp_parsed_blocklet *b) {
    return std::string(reinterpret_cast<const char *>(b->hash.hash), b->hash.width);
}

// Appends a row at the builder's offset and moves the offset on by the unfiltered length. Rows
// therefore come out sorted by offset, which the search in fill_blob depends on.
void add_row(Builder *w, const bp_parsed_blocklet *b) {
    Row r;
    r.hash = hash_of(b);
    r.length = b->length;
    bool meta = (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
    // A metadata row takes no room in the BLOB, so the next row gets the same offset. For data, an
    // unfiltered length of 0 means nothing was filtered out: length 90 with 100 unfiltered moves
    // on by 100, length 90 with 0 by 90.
    r.unfiltered = meta ? 0 : (b->unfiltered_length != 0 ? b->unfiltered_length : b->length);
    r.flags = b->flags;
    r.pattern = b->pattern;
    r.offset = w->offset;
    w->blob.rows.push_back(r);
    w->offset += r.unfiltered;
    w->length = std::max(w->length, w->offset);
    ++w->counts.blocklets;
    if (meta) ++w->counts.metadata;
    if (b->flags & BP_PARSED_BLOCKLET_PATTERN) ++w->counts.patterns;
    bp_statistics_operation_add(&w->statistics, b->input_length != 0 ? b->input_length : r.unfiltered, 0, 0);
}

// The metadata regions of a BLOB, from its metadata rows.
ml_error_stack *regions_of(Pool *p, const Blob &blob, std::vector<Region> *regions) {
    // Works through the metadata rows in order and keeps regions in rising order of offset, which
    // first_region_after and overlap need. It reads the scratch file, so the caller holds the
    // mutex.
    regions->clear();
    for (const Row &r : blob.rows) {
        if (!(r.flags & BP_PARSED_BLOCKLET_META_DATA)) continue;
        auto it = p->blocklets.find(r.hash);
        if (it == p->blocklets.end()) return ml_error_stack_create(BP_ERROR_CORRUPT, "Metadata blocklet missing.");
        std::string bytes(it->second.length, '\0');
        if (ml_error_stack *e = scratch_read(p->store, it->second.at, reinterpret_cast<uint8_t *>(bytes.data()), bytes.size()))
            return e;
        const uint8_t *at = reinterpret_cast<const uint8_t *>(bytes.data());
        uint64_t left = bytes.size();
        bool first = true;
        while (left > 0) {
            bp_meta_data m;
            if (!bp_meta_data_deserialise(&m, at, left)) {
                return ml_error_stack_create(BP_ERROR_CORRUPT, "Failed to deserialise metadata blocklet.");
            }
            // A later blocklet replaces what earlier ones said about the same
            // and later offsets.
            if (first || (!regions->empty() && m.offset <= regions->back().offset)) {
                while (!regions->empty() && regions->back().offset >= m.offset) regions->pop_back();
            }
            first = false;
            regions->push_back({m.offset, std::string(reinterpret_cast<const char *>(m.data), m.length)});
            // A record takes up 19 bytes besides its data, so one with 5 bytes of data moves the
            // position on by 24. A blocklet may hold several records one after another.
            uint64_t used = 19 + m.length;
            at += used;
            left -= used;
        }
    }
    return nullptr;
}

uint64_t region_end(const Region &g) { return g.offset + g.bytes.size(); }

// The first region that ends after pos (regions sorted and not overlapping,
// so their ends are sorted too).
size_t first_region_after(const std::vector<Region> &regions, uint64_t pos) {
    // A region ending exactly at pos is passed over. With regions [0, 10) and [20, 30), pos 9
    // gives index 0 and pos 10 gives index 1; past the last region the result is the size of the
    // vector.
    auto it = std::partition_point(regions.begin(), regions.end(), [pos](const Region &g) { return region_end(g) <= pos; });
    return size_t(it - regions.begin());
}

// Bytes of the regions within [from, to), starting at region *g and
// leaving *g at the first region that may still reach past to (calls come
// with from never below the previous call's to).
uint64_t overlap(const std::vector<Region> &regions, size_t *g, uint64_t from, uint64_t to) {
    while (*g < regions.size() && region_end(regions[*g]) <= from) ++*g;
    uint64_t n = 0;
    // Counts with its own index k and leaves *g alone, because a region that reaches past to must
    // be counted again for the next row.
    for (size_t k = *g; k < regions.size() && regions[k].offset < to; ++k) {
        uint64_t a = std::max(from, regions[k].offset), b = std::min(to, region_end(regions[k]));
        if (a < b) n += b - a;
    }
    return n;
}

// Checks a finished BLOB: rows name stored blocklets, do not overlap, and
// the metadata regions fill exactly what each data row does not.
ml_error_stack *check_blob(Pool *p, const Blob &blob) {
    // Run before a BLOB is filed, so a bad one gets no tag. It first rebuilds the regions, which
    // also proves that the metadata blocklets exist and can be decoded.
    std::vector<Region> regions;
    if (ml_error_stack *e = regions_of(p, blob, &regions)) return e;
    // Comparing neighbours is enough, since regions_of returns the regions sorted by offset.
    for (size_t i = 1; i < regions.size(); ++i) {
        if (regions[i].offset < region_end(regions[i - 1])) {
            return ml_error_stack_create(BP_ERROR_CORRUPT, "Metadata regions overlap.");
        }
    }
    uint64_t end = 0;
    // One region index is carried through the loop. As the rows must not overlap, from only rises
    // and the regions are walked once.
    size_t g = 0;
    for (const Row &r : blob.rows) {
        if (r.flags & BP_PARSED_BLOCKLET_META_DATA) continue;
        // Pattern rows are exempt: their bytes come from the row, and no blocklet is kept for
        // them.
        if (!(r.flags & BP_PARSED_BLOCKLET_PATTERN) && p->blocklets.find(r.hash) == p->blocklets.end()) {
            return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB row names a blocklet that is not stored.");
        }
        if (r.offset < end) return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB rows overlap.");
        end = r.offset + r.unfiltered;
        // A row of 90 stored and 100 unfiltered bytes needs exactly 10 region bytes within its
        // span. The first test keeps the subtraction from wrapping when the stored length is the
        // larger one.
        if (r.unfiltered < r.length || r.unfiltered - r.length != overlap(regions, &g, r.offset, end)) {
            return ml_error_stack_create(BP_ERROR_CORRUPT, "Metadata does not account for the unfiltered length of a blocklet.");
        }
    }
    return nullptr;
}

// Writes the unfiltered bytes of [from, from + n) of a BLOB that rows and
// regions hold into out; holes are left alone. Returns the bytes written,
// or UINT64_MAX when rows or regions overlap (then a count could cover a
// hole twice).
ml_error_stack *fill_blob(Pool *p, const Blob &blob, const std::vector<Region> &regions, uint64_t from, uint64_t n,
                          uint8_t *out, uint64_t *written) {
    // Copies the regions first, then lets the stored bytes of each data row fill the places
    // between them. covered adds up the copied bytes, so covered == n tells read_blob that the
    // range has no holes. The caller holds the mutex.
    uint64_t to = from + n;
    uint64_t covered = 0;
    bool disjoint = true;
    size_t g0 = first_region_after(regions, from);
    for (size_t g = g0; g < regions.size() && regions[g].offset < to; ++g) {
        const Region &r = regions[g];
        if (g > g0 && r.offset < region_end(regions[g - 1])) disjoint = false;
        uint64_t a = std::max(from, r.offset), b = std::min(to, region_end(r));
        if (a < b) {
            memcpy(out + (a - from), r.bytes.data() + (a - r.offset), b - a);
            covered += b - a;
        }
    }
    // Finds the last row that starts at or before from, as that one may reach into the range: with
    // rows at 0, 100 and 200, from = 150 starts at the row at 100.
    auto first = std::upper_bound(blob.rows.begin(), blob.rows.end(), from,
                                  [](uint64_t v, const Row &r) { return v < r.offset; });
    if (first != blob.rows.begin()) --first;
    std::string data;
    uint64_t previous_end = 0;
    for (auto it = first; it != blob.rows.end() && it->offset < to; ++it) {
        const Row &r = *it;
        if (r.flags & BP_PARSED_BLOCKLET_META_DATA) continue;
        uint64_t span_end = r.offset + r.unfiltered;
        if (span_end <= from) continue;
        // An overlap would count bytes twice and could hide a hole of the same size, so it makes
        // the count unusable.
        if (r.offset < previous_end) disjoint = false;
        previous_end = span_end;
        const char *bytes = nullptr;
        uint64_t size = 0;
        if (r.flags & BP_PARSED_BLOCKLET_PATTERN) {
            // Pattern rows produce their bytes here; no blocklet is looked up for them.
            data.assign(r.length, char(r.pattern & 0xFF));
            bytes = data.data();
            size = data.size();
        } else {
            auto b = p->blocklets.find(r.hash);
            if (b == p->blocklets.end()) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet missing from the store.");
            size = b->second.length;
            // A row wholly inside the range and without regions is read
            // straight into place.
            if (r.length == r.unfiltered && r.offset >= from && span_end <= to && size == r.unfiltered) {
                size_t g = first_region_after(regions, r.offset);
                if (g == regions.size() || regions[g].offset >= span_end) {
                    if (ml_error_stack *e = scratch_read(p->store, b->second.at, out + (r.offset - from), size)) return e;
                    covered += size;
                    continue;
                }
            }
            data.resize(size);
            if (ml_error_stack *e = scratch_read(p->store, b->second.at, reinterpret_cast<uint8_t *>(data.data()), size))
                return e;
            bytes = data.data();
        }
        // The stored bytes fill the places of the span that no region holds.
        uint64_t k = 0;
        // k counts stored bytes and pos the place in the unfiltered BLOB. For a row at 0 with 90
        // bytes, a span of 100 and a region [40, 50), bytes 0 to 39 go to 0 to 39, pos jumps to
        // 50, and bytes 40 to 89 go to 50 to 99.
        uint64_t pos = r.offset;
        size_t g = first_region_after(regions, pos);
        while (pos < span_end && k < size) {
            // The place belongs to a region, which was copied above. pos moves to its end without
            // using up stored bytes.
            if (g < regions.size() && regions[g].offset <= pos) {
                pos = region_end(regions[g]);
                ++g;
                continue;
            }
            uint64_t stop = span_end;
            // A run ends where the next region begins or where the span does, whichever comes
            // first.
            if (g < regions.size()) stop = std::min(stop, regions[g].offset);
            uint64_t run = std::min(stop - pos, size - k);
            // The run is clipped to the wanted range for copying only. k and pos advance by the
            // whole run, so the mapping stays right for rows that begin before from.
            uint64_t a = std::max(from, pos), b = std::min(to, pos + run);
            if (a < b) {
                memcpy(out + (a - from), bytes + k + (a - pos), b - a);
                covered += b - a;
            }
            k += run;
            pos += run;
        }
    }
    *written = disjoint ? covered : UINT64_MAX;
    return nullptr;
}

// Unfiltered bytes of [from, from + n) of a BLOB into out (zeros in holes).
// Without holes nothing is written twice; with them (or overlaps) the
// range is zeroed and filled again.
ml_error_stack *read_blob(Pool *p, const Blob &blob, const std::vector<Region> &regions, uint64_t from, uint64_t n,
                          uint8_t *out) {
    // The first attempt assumes there is no hole, which saves clearing the buffer in the usual
    // case.
    uint64_t written = 0;
    if (ml_error_stack *e = fill_blob(p, blob, regions, from, n, out, &written)) return e;
    if (written == n) return nullptr;
    // After clearing, the second pass puts the data back and the places that nothing covers stay
    // zero. Its count is no longer looked at. An overlap also ends up here, as UINT64_MAX does not
    // equal n.
    memset(out, 0, n);
    return fill_blob(p, blob, regions, from, n, out, &written);
}

// ---------------------------------------------------------------------------
// Handles, sessions and cluster views

class MemoryClusterView;

// A synthetic cluster checked out of a session's view.
class MemoryCluster final : public bp::Cluster {
public:
    // Holds only the cluster's number and looks into the pool on each query, so it sees marks set
    // after it was checked out.
    MemoryCluster(MemoryClusterView *view, Store *store, Pool *pool, uint32_t number)
        : view_(view), store_(store), pool_(pool), number_(number) {}
    uint32_t number() override { return number_; }
    uint32_t slot_flags(uint32_t slot) override {
        std::lock_guard<std::mutex> hold(store_->mutex);
        // The number starts at 1 and the vector at 0. Both ways of making a cluster supply an
        // existing number: match from a blocklet's record, check_out after a range check.
        const auto &members = pool_->clusters[number_ - 1];
        if (slot >= members.size()) return 0;
        auto it = pool_->blocklets.find(members[slot]);  // a slot given back names nothing
        return it != pool_->blocklets.end() && it->second.corrupt ? uint32_t(BP_CLUSTER_BLOCKLET_CORRUPT) : 0u;
    }
    MemoryClusterView *view() const { return view_; }

private:
    MemoryClusterView *view_;
    Store *store_;
    Pool *pool_;
    uint32_t number_;
};

// A session's view of its pool's clusters and the matcher over them.
class MemoryClusterView final : public bp::ClusterView {
public:
    MemoryClusterView(Store *store, Pool *pool) : store_(store), pool_(pool) {}
    // On a hit *cluster is a new object the caller has to return through put_back of this same
    // view.
    ml::Error match(ml_log *log, bp::BlobBudget *budget, const uint8_t *hash, uint64_t hash_width, uint64_t length,
                    uint32_t options, uint32_t copy_mode, uint32_t *last_cluster, bp::Cluster **cluster, uint32_t *slot,
                    bool *found, bool *unusable, bool *budget_limited) override;
    ml::Error check_out(ml_log *log, uint32_t number, uint32_t flags, bp::Cluster **cluster) override;
    ml::Error put_back(bp::Cluster *cluster, uint32_t flags) override;

private:
    Store *store_;
    Pool *pool_;
};

// A session on a pool: one operation at a time (a parsed retrieve holds it
// while it lives).
class MemorySession final : public bp::StoreSession {
public:
    MemorySession(Store *store, Pool *pool) : store(store), pool(pool), view_(store, pool) {}
    // Records the end and releases nothing; pool_of_session then no longer gives out the session's
    // pool.
    ml::Error end(ml_log *) override {
        ended = true;
        return nullptr;
    }
    uint32_t type() override { return BP_SESSION_HANDLE_TYPE_LOCAL; }
    const bp_settings_t *settings() override { return pool->settings; }
    uint64_t tag_length() override { return pool->tag_width; }
    void add_statistics(ml_log *log, uint32_t counter, int64_t amount) override;
    void observe(ml_observe *o) override { observed = o; }
    // Refuses a second operation instead of waiting for the first. A parsed retrieve takes the
    // same flag, so the two exclude each other.
    ml::Error start_operation(ml_log *) override {
        if (in_operation) return ml_error_stack_create(BP_ERROR_SESSION, "Already in operation.");
        in_operation = true;
        return nullptr;
    }
    void finish_operation(ml_log *) override { in_operation = false; }
    // No BLOB operation is logged.
    bool logs_blob_operations() override { return false; }
    ml::Error query_blob(ml_log *log, const uint8_t *tag, uint64_t tag_width, bp_blob_query_t *result) override;
    ml::Error query_blob_length(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool *exists,
                                uint64_t *length) override;
    ml::Error add_references(ml_log *log, const uint8_t *tag, uint64_t tag_width, uint32_t increment,
                             bool accept_corrupt, bool log_increment, bool defer_blob_tree_flush,
                             bp_statistics_operation_t *statistics) override;
    // Stored data needs no flushing here, so the call is just counted.
    ml::Error flush(ml_log *, uint32_t, bool) override {
        std::lock_guard<std::mutex> hold(store->mutex);
        ++store->counters.flushes;
        return nullptr;
    }
    ml::Error open_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool buffered, bool colocated,
                            ml_observe *observe, std::unique_ptr<bp::RetrieveStream> *out) override;
    ml::Error create_store_stream(ml_log *log, const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                                  bool skip_source_compression, bool colocated, uint32_t bnp, ml_observe *observe,
                                  std::unique_ptr<bp::StoreStream> *out) override;
    ml::Error create_parsed_store(ml_log *log, const bp_store_parsed_options_t *options,
                                  std::unique_ptr<bp::ParsedStore> *out) override;
    ml::Error create_stitch_master(ml_log *log, std::unique_ptr<bp::StitchMaster> *out) override;
    ml::Error create_tag_calculator(uint32_t algorithm, std::unique_ptr<bp::TagCalculator> *out) override;
    ml::Error create_blob_budget(std::unique_ptr<bp::BlobBudget> *out) override;
    bp::ClusterView *cluster_view() override { return &view_; }
    // Server-host files are the local store's alone.
    ml::Error retrieve_to_file(ml_log *, const uint8_t *, uint64_t, const bp_store_local_file_t *, bool, uint64_t,
                               uint64_t, bool, ml_observe *) override {
        return refused();
    }
    ml::Error store_from_file(ml_log *, const bp_store_local_file_t *, const bp_blob_store_params_t *,
                              const bp_blob_store_flags_t *, uint8_t *, uint64_t, bp_statistics_operation_t *,
                              ml_observe *) override {
        return refused();
    }
    ml::Error open_parsed_retrieve(ml_log *log, const uint8_t *tag, uint64_t tag_width, bool patterns,
                                   std::unique_ptr<bp::ParsedRetrieve> *retrieve, bool *partial) override;

    Store *const store;
    Pool *const pool;
    ml_observe *observed = nullptr;
    // Set by start_operation and open_parsed_retrieve, cleared by finish_operation and by the
    // parsed retrieve's destructor.
    bool in_operation = false;
    bool ended = false;

private:
    // Clusters are tied to the address of this member: put_back compares it to tell its own
    // clusters from those of another session. The session must therefore outlive clusters that are
    // still checked out.
    MemoryClusterView view_;
};

// A pool opened through the store: the pool lives as long as the store,
// so a close has nothing to do.
class MemoryPoolHandle final : public bp::PoolHandle {
public:
    MemoryPoolHandle(Store *store, Pool *pool) : store_(store), pool_(pool) {}
    ml::Error close(ml_log *) override { return nullptr; }
    const bp_settings_t *settings() override { return pool_->settings; }
    const char *directory() override { return pool_->directory.c_str(); }
    ml::Error apply_settings(ml_log *log, const bp_settings_array_t *settings, bool remote) override;
    ml::Error start_session(ml_log *, std::unique_ptr<bp::StoreSession> *out) override {
        *out = std::make_unique<MemorySession>(store_, pool_);
        return nullptr;
    }

private:
    Store *store_;
    Pool *pool_;
};

// Changes are tried on a copy, so when one of several assignments fails the pool keeps its
// settings as they were.
ml::Error MemoryPoolHandle::apply_settings(ml_log *log, const bp_settings_array_t *array, bool remote) {
    std::lock_guard<std::mutex> hold(store_->mutex);
    Pool *p = pool_;
    if (remote) {
        if (ml_error_stack *e = bp_settings_array_check_remote(array)) return e;
    }
    bp_settings_t *copy = bp_settings_create();
    bp_settings_copy(p->settings, copy);
    ml_error_stack *e = bp_settings_array_apply(array, copy);
    if (e == nullptr) {
        // The differences are logged before the next line overwrites the old values they are
        // compared with.
        bp_settings_report_changes(p->settings, copy, log);
        // Copied into the existing object rather than swapped for it, because settings() has
        // handed that pointer to callers.
        bp_settings_copy(copy, p->settings);
    }
    bp_settings_destroy(copy);
    return e;
}

// Of the counters reported through a session, the store keeps the one named ReplicationResends and
// ignores the others. A number without a name is ignored too.
void MemorySession::add_statistics(ml_log *, uint32_t counter, int64_t amount) {
    char name[128];
    if (!bp_statistics_get_name(counter, name)) return;
    std::lock_guard<std::mutex> hold(store->mutex);
    if (strcmp(name, "ReplicationResends") == 0) store->counters.resends += uint64_t(amount);
}

// ---------------------------------------------------------------------------
// BLOB queries and references

ml::Error MemorySession::query_blob(ml_log *, const uint8_t *tag, uint64_t width, bp_blob_query_t *q) {
    std::lock_guard<std::mutex> hold(store->mutex);
    Pool *p = pool;
    auto it = p->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
    // An unknown tag is an error here, while query_blob_length answers the same case with *exists
    // false and length 0.
    if (it == p->blobs.end()) {
        return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the blockpool.", hex(tag, width).c_str());
    }
    const Blob &b = it->second;
    q->references = b.references;
    q->length = b.length;
    uint32_t metadata = 0;
    for (const Row &r : b.rows) metadata += (r.flags & BP_PARSED_BLOCKLET_META_DATA) ? 1 : 0;
    // Rows in all, BLOB flags, metadata rows and an unused 0, in that order. The first number
    // includes the metadata rows.
    q->values[0] = uint32_t(b.rows.size());
    q->values[1] = b.flags;
    q->values[2] = metadata;
    q->values[3] = 0;
    q->last = 0;
    return nullptr;
}

ml::Error MemorySession::query_blob_length(ml_log *, const uint8_t *tag, uint64_t width, bool *exists,
                                           uint64_t *length) {
    std::lock_guard<std::mutex> hold(store->mutex);
    Pool *p = pool;
    auto it = p->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
    *exists = it != p->blobs.end();
    *length = *exists ? it->second.length : 0;
    return nullptr;
}

ml::Error MemorySession::add_references(ml_log *log, const uint8_t *tag, uint64_t width, uint32_t increment,
                                        bool accept_corrupt, bool log_increment, bool,
                                        bp_statistics_operation_t *statistics) {
    Store *s = store;
    std::lock_guard<std::mutex> hold(s->mutex);
    Pool *p = pool;
    std::string text = hex(tag, width);
    // Sequence tags come from a counter and not from the content. Pools using them refuse added
    // references before the tag is even looked up.
    if (p->tag_algorithm == 2) {
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "This operation is not supported for Blockpools using BLOB sequence tags.");
    }
    auto it = p->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
    if (it == p->blobs.end()) {
        return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the blockpool.", text.c_str());
    }
    Blob &b = it->second;
    // Without accept_corrupt the BLOB must be whole: neither flagged corrupt nor with a data or
    // metadata row whose blocklet is missing, lost or marked corrupt. With it, the rows are not
    // examined and a flagged BLOB merely gets a log line.
    if (!accept_corrupt) {
        if (b.flags & BP_BLOB_FLAG_CORRUPT) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blob corrupt flag set.");
        for (const Row &r : b.rows) {
            auto k = p->blocklets.find(r.hash);
            // The blocklets map has no entry for a pattern row, so testing it would report missing
            // data.
            if (r.flags & BP_PARSED_BLOCKLET_PATTERN) continue;
            if (k == p->blocklets.end() || k->second.lost || k->second.corrupt) {
                return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB %s has missing or corrupt data.", text.c_str());
            }
        }
    } else if (b.flags & BP_BLOB_FLAG_CORRUPT) {
        ML_LOG(log, 6, "Incrementing reference count of corrupt BLOB %s.", text.c_str());
    }
    // An increment of 0 thus works as a check: an unknown or damaged BLOB is still refused, but no
    // counter changes.
    if (increment == 0) return nullptr;
    if (log_increment) ML_LOG(log, ml_log_level::Information, "Incrementing %u BLOB %s.", increment, text.c_str());
    b.references += increment;
    ++s->counters.reference_increments;
    if (statistics != nullptr) bp_statistics_operation_set(statistics, b.length * increment, 0, 0);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Retrieve streams

// Asynchronous retrieve. Memory buffers of a stream are bounded together
// by the pool's RetrieveStreamBufferSize, outstanding requests by its
// RetrieveStreamRequestLimit (0: by the longest list one issue may carry).
// Requests complete in issue order; the wait mode changes nothing, as every
// outstanding request can be completed at once.
constexpr uint64_t kRequestCeiling = 65536;

// A retrieve of a copy of a BLOB's rows, known to reclamation while it
// lives.
class MemoryRetrieve final : public bp::RetrieveStream {
public:
    // Copies the BLOB, so its rows, length and flags stay fixed for the life of the retrieve. The
    // live set is not touched here, as open_retrieve already holds the mutex and enters the rows
    // itself.
    MemoryRetrieve(Store *store, Pool *pool, const Blob &blob, std::vector<Region> regions)
        : store_(store), pool_(pool), blob_(blob), regions_(std::move(regions)) {}
    // Takes the mutex, so a retrieve must not be destroyed by code that holds it. The rows leave
    // the live set before the copied BLOB goes.
    ~MemoryRetrieve() override {
        {
            std::lock_guard<std::mutex> hold(store_->mutex);
            store_->live.erase(&blob_.rows);
        }
        // Requests that next has not handed back still belong to the stream and end with it.
        for (bp_retrieve_stream_request_t *q : outstanding_) bp_retrieve_stream_request_destroy(q);
    }
    // The rows it reads, which the creator enters in the live set.
    const std::vector<Row> *rows() const { return &blob_.rows; }
    // Reads up to length bytes from the current position. With 30 bytes left, a read of 100
    // returns 30; at the end it succeeds with 0.
    ml::Error read(ml_log *, void *buffer, uint64_t length, uint64_t *read) override {
        *read = 0;
        if (position_ >= blob_.length) return nullptr;
        uint64_t n = std::min(length, blob_.length - position_);
        std::lock_guard<std::mutex> hold(store_->mutex);
        ml_error_stack *e = read_blob(pool_, blob_, regions_, position_, n, static_cast<uint8_t *>(buffer));
        if (e != nullptr) return e;
        // The position moves after a successful read only, so a failed one can be repeated from
        // the same place.
        position_ += n;
        *read = n;
        return nullptr;
    }
    ml::Error seek(ml_log *, uint64_t position) override {
        // Seeking exactly to the end is allowed; the next read then returns 0 bytes.
        if (position > blob_.length) {
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Seek beyond the end of the BLOB.");
        }
        position_ = position;
        return nullptr;
    }
    uint64_t length() override { return blob_.length; }
    bool at_end() override { return position_ >= blob_.length; }
    ml::Error make_buffer(uint64_t end, uint64_t offset, uint32_t type, uint32_t shm_kind, const rope *key,
                          bp_stream_buffer_t **buffer) override;
    // Returns a memory buffer's size to the stream's budget and destroys the buffer. The smaller
    // of the two values is taken off, so the unsigned total cannot wrap below zero.
    void release_buffer(bp_stream_buffer_t *buffer) override {
        if (buffer == nullptr) return;
        if (bp_stream_buffer_get_type(buffer) == BP_STREAM_BUFFER_MEMORY)
            buffered_ -= std::min(buffered_, bp_stream_buffer_get_end(buffer));
        bp_stream_buffer_destroy(buffer);
    }
    ml::Error issue(bp_retrieve_stream_request_t **requests, uint64_t count) override;
    ml::Error next(uint32_t wait_mode, bp_retrieve_stream_request_t **request) override;
    // Marks the request and nothing more. It keeps its place in the queue and comes back from next
    // in its turn, carrying a cancelled error and no data. An unknown token, or one already handed
    // back, is refused.
    ml::Error cancel(uint64_t token) override {
        for (bp_retrieve_stream_request_t *q : outstanding_) {
            if (bp_retrieve_stream_request_get_token(q) == token) {
                cancelled_.insert(token);
                return nullptr;
            }
        }
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.",
                                     (unsigned long)token);
    }

private:
    ml_error_stack *complete(bp_retrieve_stream_request_t *q);
    Store *store_;
    Pool *pool_;
    Blob blob_;
    std::vector<Region> regions_;
    uint64_t position_ = 0;
    // Asynchronous requests, owned from their issue until next hands them
    // back, in issue order; each is read when next takes it.
    std::deque<bp_retrieve_stream_request_t *> outstanding_;
    std::unordered_set<uint64_t> cancelled_;  // tokens of outstanding requests
    // Counts up before use, so the first request gets token 1 and tokens do not repeat within a
    // stream.
    uint64_t last_token_ = 0;
    uint64_t buffered_ = 0;  // bytes of memory buffers made and not yet released
};

ml::Error MemorySession::open_retrieve(ml_log *, const uint8_t *tag, uint64_t width, bool, bool, ml_observe *,
                                       std::unique_ptr<bp::RetrieveStream> *out) {
    // An old retrieve in *out is destroyed before the lock below, because its destructor takes the
    // same mutex.
    out->reset();
    std::lock_guard<std::mutex> hold(store->mutex);
    Pool *p = pool;
    auto it = p->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
    if (it == p->blobs.end()) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
        ml_error_stack_push(e, "BLOB %s is not in the blockpool.", hex(tag, width).c_str());
        return e;
    }
    std::vector<Region> regions;
    // Metadata is decoded once at the open, so a BLOB with unreadable metadata is refused here and
    // later reads use the decoded regions.
    if (ml_error_stack *e = regions_of(p, it->second, &regions)) return e;
    auto r = std::make_unique<MemoryRetrieve>(store, p, it->second, std::move(regions));
    // Entered under the same lock as the lookup, leaving no moment in which reclamation could run
    // between the copy of the rows and their entry in the live set.
    store->live.emplace(r->rows(), p);
    *out = std::move(r);
    return nullptr;
}

ml::Error MemoryRetrieve::make_buffer(uint64_t end, uint64_t offset, uint32_t type, uint32_t shm_kind, const rope *key,
                                      bp_stream_buffer_t **out) {
    *out = nullptr;
    if (offset > end) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Offset exceeds length.");
    if (type == BP_STREAM_BUFFER_SHARED_MEMORY) {
        // Both the kind and the key are checked before a shared memory buffer is created. Such
        // buffers do not count against the stream's budget; release_buffer makes the same
        // distinction.
        if (shm_kind < 1 || shm_kind > 3 || key == nullptr) {
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", type);
        }
        *out = bp_stream_buffer_create_shared_memory(shm_kind, key, end);
        return nullptr;
    }
    if (type != BP_STREAM_BUFFER_MEMORY) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", type);
    }
    int64_t setting = bp_settings_get_integer(pool_->settings, BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE);
    // A setting of zero or less leaves no budget, so a memory buffer of even one byte is refused.
    uint64_t budget = setting > 0 ? uint64_t(setting) : 0;
    // Compares with what is left instead of adding, which could overflow. With a budget of 1000
    // and 700 in use, 300 are left and a buffer of 400 is refused; the inner min keeps the
    // difference from wrapping.
    if (end > budget - std::min(budget, buffered_)) {
        return ml_error_stack_create(BP_ERROR_OUT_OF_RESOURCES,
                                     "A retrieve buffer of %lu bytes exceeds what is left of the stream's %lu bytes.",
                                     (unsigned long)end, (unsigned long)budget);
    }
    *out = bp_stream_buffer_create_memory(end);
    if (*out == nullptr) return ml_error_stack_create(BP_ERROR_OUT_OF_MEMORY, "No memory for a retrieve buffer.");
    // Charged after the buffer exists, so a failed creation leaves the budget as it was.
    buffered_ += end;
    return nullptr;
}

ml::Error MemoryRetrieve::issue(bp_retrieve_stream_request_t **requests, uint64_t count) {
    if (count == 0 || requests == nullptr) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "No requests.");
    int64_t setting = bp_settings_get_integer(pool_->settings, BP_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT);
    // Settings of 0 and of 100000 both give 65536; a setting of 8 gives 8.
    uint64_t limit = setting > 0 ? std::min<uint64_t>(uint64_t(setting), kRequestCeiling) : kRequestCeiling;
    // The first test keeps limit - count from wrapping. With a limit of 4 and 3 outstanding, 2
    // more fail because 3 > 4 - 2, while 1 more is accepted.
    if (count > limit || outstanding_.size() > limit - count) {
        return ml_error_stack_create(BP_ERROR_OUT_OF_RESOURCES,
                                     "Too many asynchronous retrieve requests: %lu outstanding, %lu more, limit %lu.",
                                     (unsigned long)outstanding_.size(), (unsigned long)count, (unsigned long)limit);
    }
    // The whole list is checked before a request is taken. A refused call therefore leaves the
    // requests with the caller, with their tokens unchanged.
    for (uint64_t i = 0; i < count; ++i) {
        if (requests[i] == nullptr || bp_retrieve_stream_request_get_buffer(requests[i]) == nullptr) {
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A retrieve request has no buffer.");
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        bp_retrieve_stream_request_set_token(requests[i], ++last_token_);
        // From here the stream owns the request until next returns it.
        outstanding_.push_back(requests[i]);
    }
    return nullptr;
}

// Reads a request's range into its buffer at the buffer's offset: as many
// bytes as the buffer has room for and the BLOB holds.
ml_error_stack *MemoryRetrieve::complete(bp_retrieve_stream_request_t *q) {
    bp_stream_buffer_t *b = bp_retrieve_stream_request_get_buffer(q);
    uint64_t offset = bp_retrieve_stream_request_get_offset(q);
    // A start exactly at the end passes this test and completes with 0 bytes; one byte further is
    // an error.
    if (offset > blob_.length) {
        return ml_error_stack_create(BP_ERROR_REPLICATE_BEYOND_EOF, "The request starts beyond the end of the BLOB.");
    }
    // The smallest of three limits: a request for 100 bytes with 64 free in the buffer and 30 left
    // in the BLOB reads 30.
    uint64_t n = std::min({bp_retrieve_stream_request_get_length(q), bp_stream_buffer_get_available(b),
                           blob_.length - offset});
    if (n == 0) return nullptr;
    uint8_t *data = nullptr;
    if (ml_error_stack *e = bp_stream_buffer_map(b, &data)) return e;
    // The mutex is taken for the read and not by next, so completing a request needs it to be
    // free.
    std::lock_guard<std::mutex> hold(store_->mutex);
    if (ml_error_stack *e = read_blob(pool_, blob_, regions_, offset, n, data + bp_stream_buffer_get_offset(b)))
        return e;
    bp_retrieve_stream_request_set_result_length(q, n);
    return nullptr;
}

// Does the reading itself, in the caller's thread, for the oldest request. An empty queue is the
// one case that fails the call; a failed or cancelled read is reported on the request, which
// passes to the caller either way.
ml::Error MemoryRetrieve::next(uint32_t, bp_retrieve_stream_request_t **out) {
    *out = nullptr;
    if (outstanding_.empty()) {
        return ml_error_stack_create(BP_ERROR_NOT_FOUND, "No asynchronous retrieve request is outstanding.");
    }
    bp_retrieve_stream_request_t *q = outstanding_.front();
    outstanding_.pop_front();
    // Cleared beforehand, so a cancelled, failed or empty read does not show a length from an
    // earlier use of the request.
    bp_retrieve_stream_request_set_result_length(q, 0);
    // Erasing both asks and forgets: the token leaves the set together with its request.
    if (cancelled_.erase(bp_retrieve_stream_request_get_token(q)) != 0) {
        bp_retrieve_stream_request_set_error(
            q, ml_error_stack_create(BP_ERROR_CANCELLED, "The asynchronous retrieve request was cancelled."));
    } else if (ml_error_stack *e = complete(q)) {
        bp_retrieve_stream_request_set_error(q, e);
    }
    *out = q;
    return nullptr;
}

// A BLOB's rows as parsed blocklets (each with its blocklet's cluster, no
// data), their bytes read from the scratch file (patterns filled in). A row
// whose blocklet is missing, lost or corrupt marks the BLOB possibly
// corrupt and fails this and every later call (6). It holds the session's
// operation while it lives.
class MemoryParsedRetrieve final : public bp::ParsedRetrieve {
public:
    // Works on its own copy of the BLOB. The tag is kept so that damage() can find the pool's
    // record and mark it.
    MemoryParsedRetrieve(MemorySession *session, std::string tag, Blob blob, bool patterns)
        : session_(session), tag_(std::move(tag)), blob_(std::move(blob)), patterns_(patterns) {}
    // Writes to the session, so the retrieve must be destroyed before its session.
    ~MemoryParsedRetrieve() override { session_->in_operation = false; }
    uint64_t blocklet_count() override { return blob_.rows.size(); }
    uint64_t length() override { return blob_.length; }
    // Answers from the flags copied at the open. A mark that damage() sets later shows in the next
    // retrieve of the BLOB.
    bool has_flag(uint32_t flag) override { return (blob_.flags & flag) != 0; }
    ml::Error collect(ml_log *, uint64_t count, std::vector<bp_parsed_blocklet> *out) override {
        out->clear();
        std::lock_guard<std::mutex> hold(session_->store->mutex);
        // next_ carries on from one call to the next: with four rows, a collect of 3 and then one
        // of 10 give 3 and 1. After the last row the result is empty without an error.
        for (; !damaged_ && count > 0 && next_ < blob_.rows.size(); --count, ++next_) {
            const Row &r = blob_.rows[next_];
            uint32_t cluster = 0;
            if (r.flags & BP_PARSED_BLOCKLET_PATTERN) {
                // Leaves before next_ moves, so another call meets the same row and fails in the
                // same way. Rows gathered earlier in this call stay in out.
                if (!patterns_) return unsupported("Replicating pattern blocklets to a target without patterns");
            } else if (const Blocklet *b = stored(r.hash, r.length)) {
                cluster = b->cluster;
            }
            bp_parsed_blocklet b{};
            // The flag for compression is dropped because the kept bytes are uncompressed, and
            // both lengths are set to the row's length. The data pointer stays null until read
            // fills it.
            ml_error_stack *e = bp_parsed_blocklet_try_initialise(
                &b, nullptr, r.length, 0, r.length, r.unfiltered, r.flags & ~uint32_t(BP_PARSED_BLOCKLET_COMPRESSED),
                cluster, r.pattern, reinterpret_cast<const uint8_t *>(r.hash.data()), r.hash.size());
            // A row that does not form a valid blocklet counts as damage, like a missing blocklet.
            // The detailed error is dropped, as damage() makes the one the caller sees.
            if (e != nullptr) damaged_ = true;
            ml_error_stack_drop(e);
            if (!damaged_) out->push_back(b);
        }
        return damage();
    }
    ml::Error read(ml_log *, uint8_t *buffer, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                   uint64_t *read) override {
        *read = 0;
        std::lock_guard<std::mutex> hold(session_->store->mutex);
        uint64_t used = 0;
        // Stops at the first blocklet that does not fit instead of skipping to a smaller one, so
        // *read is a count from the start of the array. used stays at or below room, so the
        // subtraction does not wrap.
        for (uint64_t i = 0; !damaged_ && i < count && blocklets[i].length <= room - used; ++i, ++*read) {
            bp_parsed_blocklet &b = blocklets[i];
            if (b.flags & BP_PARSED_BLOCKLET_PATTERN) {
                memset(buffer + used, int(b.pattern & 0xFF), b.length);
            } else if (const Blocklet *k = stored(hash_of(&b), b.length)) {
                if (ml_error_stack *e = scratch_read(session_->store, k->at, buffer + used, b.length)) return e;
            } else {
                // stored() has noted the damage. The blocklets before this one are filled and
                // counted in *read, but the call still returns the error.
                break;
            }
            // Points into the caller's buffer, so the data is valid as long as that buffer is and
            // until it is used for another read.
            b.data = buffer + used;
            used += b.length;
        }
        return damage();
    }

private:
    // The blocklet of a row, readable; NULL (the BLOB damaged) otherwise.
    const Blocklet *stored(const std::string &hash, uint64_t length) {
        // The length is compared too, as the caller is about to read that many bytes from the
        // blocklet's place.
        auto it = session_->pool->blocklets.find(hash);
        if (it != session_->pool->blocklets.end() && !it->second.lost && !it->second.corrupt &&
            it->second.length == length)
            return &it->second;
        damaged_ = true;
        return nullptr;
    }
    // Null while nothing is wrong. Otherwise it marks the pool's record and makes a new error,
    // again on later calls, as damaged_ is not reset. The BLOB may have left the pool since the
    // open; then there is no record to mark.
    ml_error_stack *damage() {
        if (!damaged_) return nullptr;
        auto it = session_->pool->blobs.find(tag_);
        if (it != session_->pool->blobs.end()) it->second.flags |= BP_BLOB_FLAG_POSSIBLY_CORRUPT;
        return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB %s has a blocklet the store cannot read.",
                                     hex(reinterpret_cast<const uint8_t *>(tag_.data()), tag_.size()).c_str());
    }
    MemorySession *session_;
    std::string tag_;
    Blob blob_;
    bool patterns_;
    size_t next_ = 0;
    bool damaged_ = false;
};

ml::Error MemorySession::open_parsed_retrieve(ml_log *, const uint8_t *tag, uint64_t width, bool patterns,
                                              std::unique_ptr<bp::ParsedRetrieve> *out, bool *partial) {
    // A parsed retrieve still in *out goes first, which frees its session's operation. Reopening
    // through the same pointer therefore passes the check below.
    out->reset();
    *partial = false;
    std::lock_guard<std::mutex> hold(store->mutex);
    auto it = pool->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
    // The tag is looked up before the operation is checked, so an unknown BLOB gives not found
    // even on a busy session, and the operation stays free.
    if (it == pool->blobs.end()) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
        ml_error_stack_push(e, "BLOB %s is not in the blockpool.", hex(tag, width).c_str());
        return e;
    }
    if (in_operation) return ml_error_stack_create(BP_ERROR_SESSION, "Already in operation.");
    // Given back by the destructor of the object made on the next line.
    in_operation = true;
    *out = std::make_unique<MemoryParsedRetrieve>(this, it->first, it->second, patterns);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Parsed stores

ml_error_stack *store_data(Store *s, Builder *w, const bp_parsed_blocklet *b) {
    Pool *p = w->pool;
    if (w->done) return ml_error_stack_create(BP_ERROR_SESSION, "The store is finished.");
    const uint8_t *bytes = nullptr;
    // The data is checked before the store is counted, so a blocklet refused for its content does
    // not use up a number of the injected fault.
    ml_error_stack *e = blocklet_bytes(p, b, &bytes);
    if (e == nullptr) e = fault_store(s);
    if (e != nullptr) return e;
    std::string h = hash_of(b);
    // Asked before keep_blocklet, which enters the hash and would make each blocklet look known.
    bool known = p->blocklets.count(h) != 0;
    if (!(b->flags & BP_PARSED_BLOCKLET_PATTERN)) {
        // Bytes are kept before the row is added, so a failure here leaves the BLOB without a row
        // that names nothing.
        e = keep_blocklet(p, h, bytes, b->length, b->flags);
        if (e != nullptr) return e;
    }
    ++s->counters.blocklets_requested;
    if (!known) {
        ++w->counts.new_blocklets;
        // New blocklets report two sizes, the uncompressed one and the one that was sent. The
        // input size is added by add_row for new and known blocklets alike.
        bp_statistics_operation_add(&w->statistics, 0, b->length, b->flags & BP_PARSED_BLOCKLET_COMPRESSED ? b->compressed_length : b->length);
    } else {
        ++w->counts.matched;
    }
    add_row(w, b);
    return nullptr;
}

// Files the built BLOB under the tag.
ml_error_stack *file_blob(Store *s, Builder *w, const std::string &tag) {
    Pool *p = w->pool;
    // Nothing has changed when this fails: the pool has no new BLOB and the builder is not marked
    // done.
    if (ml_error_stack *e = check_blob(p, w->blob)) return e;
    w->blob.length = w->length;
    if (w->skipped_filter) w->blob.flags |= BP_BLOB_FLAG_SKIPPED_FILTER;
    auto it = p->blobs.find(tag);
    if (it != p->blobs.end()) {
        // The tag is already filed, so its BLOB gains the references and the rows just built are
        // not stored a second time. With 2 references there and initial_references of 1, it ends
        // with 3.
        it->second.references += w->initial_references;
    } else {
        w->blob.references = w->initial_references;
        p->blobs.emplace(tag, w->blob);
    }
    w->done = true;
    ++s->counters.blobs_finished;
    return nullptr;
}

// A BLOB stored blocklet by blocklet.
class MemoryParsed final : public bp::ParsedStore {
public:
    // Takes store and pool from the session and keeps no pointer to the session. Without options
    // the BLOB starts with one reference and no skipped-filter flag.
    MemoryParsed(MemorySession *session, const bp_store_parsed_options_t *options)
        : store_(session->store), w_(session->store, session->pool) {
        w_.skipped_filter = options != nullptr && options->skipped_filter != 0;
        w_.initial_references = options != nullptr ? options->initial_references : 1;
    }
    ml::Error store_at_cluster(ml_log *log, const bp_parsed_blocklet *b, uint32_t cluster, bool *found) override;
    ml::Error store_blocklet_hash(ml_log *log, const bp_parsed_blocklet *b, uint32_t flags) override;
    ml::Error store_blocklet(ml_log *, const bp_parsed_blocklet *b) override {
        std::lock_guard<std::mutex> hold(store_->mutex);
        return store_data(store_, &w_, b);
    }
    // The statement that the blocklet is new is not relied on; store_data looks it up as it does
    // for store_blocklet.
    ml::Error store_new_blocklet(ml_log *, const bp_parsed_blocklet *b, bool) override {
        std::lock_guard<std::mutex> hold(store_->mutex);
        return store_data(store_, &w_, b);
    }
    ml::Error flush_clusters(ml_log *) override { return nullptr; }
    ml::Error finish(ml_log *, const uint8_t *tag, uint64_t width) override {
        std::lock_guard<std::mutex> hold(store_->mutex);
        if (w_.done) return ml_error_stack_create(BP_ERROR_SESSION, "The store is finished.");
        // Checked here because the tag becomes a key of the pool's blobs map, where the other tags
        // have this width.
        if (width != w_.pool->tag_width) return ml_error_stack_create(BP_ERROR_TAG_LENGTH, "Wrong BLOB tag width.");
        return file_blob(store_, &w_, std::string(reinterpret_cast<const char *>(tag), width));
    }
    // Stops further data from being added. Blocklets already kept stay in the pool; the rows
    // remain in the live set until the object is destroyed.
    ml::Error cancel(ml_log *) override {
        w_.done = true;
        return nullptr;
    }
    uint64_t offset() override { return w_.offset; }
    uint64_t length() override { return w_.length; }
    bool done() override { return w_.done; }
    void statistics(bp_statistics_operation_t *statistics) override {
        bp_statistics_operation_copy(statistics, &w_.statistics);
    }
    void counts(bp_store_blob_counts_t *counts) override { *counts = w_.counts; }
    ml::Error digest(ml_log *log, uint8_t *digest, uint64_t width) override;
    // The BLOB being built, for a stitch into it.
    Builder *builder() { return &w_; }

private:
    Store *store_;
    Builder w_;
};

ml::Error MemorySession::create_parsed_store(ml_log *, const bp_store_parsed_options_t *options,
                                             std::unique_ptr<bp::ParsedStore> *out) {
    *out = std::make_unique<MemoryParsed>(this, options);
    return nullptr;
}

// Adds a row without receiving the bytes, provided the pool still holds the blocklet in the stated
// cluster. If not, the call succeeds with *found false, adds no row and counts a resend, so the
// caller can send the data instead.
ml::Error MemoryParsed::store_at_cluster(ml_log *, const bp_parsed_blocklet *b, uint32_t cluster, bool *found) {
    Store *s = store_;
    std::lock_guard<std::mutex> hold(s->mutex);
    Builder *w = &w_;
    *found = false;
    if (ml_error_stack *e = bp_parsed_blocklet_validate(b)) return e;
    if (ml_error_stack *e = fault_store(s)) return e;
    auto it = w->pool->blocklets.find(hash_of(b));
    // A blocklet that has moved to another cluster counts as not found, even though its hash is
    // known.
    if (it == w->pool->blocklets.end() || it->second.lost || it->second.cluster != cluster ||
        it->second.length != b->length) {
        ++s->counters.resends;
        return nullptr;
    }
    *found = true;
    ++s->counters.stored_by_hash;
    ++w->counts.by_hash;
    add_row(w, b);
    return nullptr;
}

// Like store_at_cluster without the cluster, except that a blocklet the pool cannot supply is an
// error and not an answer.
ml::Error MemoryParsed::store_blocklet_hash(ml_log *, const bp_parsed_blocklet *b, uint32_t) {
    Store *s = store_;
    std::lock_guard<std::mutex> hold(s->mutex);
    Builder *w = &w_;
    if (ml_error_stack *e = bp_parsed_blocklet_validate(b)) return e;
    if (ml_error_stack *e = fault_store(s)) return e;
    auto it = w->pool->blocklets.find(hash_of(b));
    if (it == w->pool->blocklets.end() || it->second.lost || it->second.length != b->length) {
        ++s->counters.resends;
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet %s is not in the blockpool.",
                                     hex(b->hash.hash, b->hash.width).c_str());
    }
    ++s->counters.stored_by_hash;
    ++w->counts.by_hash;
    add_row(w, b);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Tags

class MemoryTagCalculator final : public bp::TagCalculator {
public:
    // The algorithm is the caller's choice and may differ from the pool's. A running digest exists
    // for algorithm 1 alone, and add_hash does nothing for the others.
    MemoryTagCalculator(Store *store, Pool *pool, int64_t algorithm)
        : store_(store), pool_(pool), algorithm_(algorithm) {
        if (algorithm == 1) sg_ = sg_create(pool->signature);
    }
    ~MemoryTagCalculator() override {
        if (sg_ != nullptr) sg_destroy(sg_);
    }
    void add_hash(const uint8_t *hash, uint64_t width, uint64_t length, uint64_t offset) override {
        // Hashes must arrive in offset order without gaps: after one at 0 of length 100, the next
        // has to be at 100. One that does not fit is ignored and position_ stays.
        if (sg_ == nullptr || offset != position_) return;
        sg_block(sg_, hash, width);
        position_ += length;
    }
    ml::Error tag(uint8_t *tag, uint64_t width) override;

private:
    Store *store_;
    Pool *pool_;
    int64_t algorithm_;
    signature_t *sg_ = nullptr;
    uint64_t position_ = 0;
};

ml::Error MemorySession::create_tag_calculator(uint32_t algorithm, std::unique_ptr<bp::TagCalculator> *out) {
    out->reset();
    if (algorithm > 2) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Unknown BLOB tag algorithm.");
    *out = std::make_unique<MemoryTagCalculator>(store, pool, algorithm);
    return nullptr;
}

ml::Error MemoryTagCalculator::tag(uint8_t *tag, uint64_t width) {
    if (width != pool_->tag_width) return ml_error_stack_create(BP_ERROR_TAG_LENGTH, "Wrong BLOB tag width.");
    if (algorithm_ == 1) {
        uint8_t out[64];
        sg_retrieve(sg_, out);
        memcpy(tag, out, width);
        return nullptr;
    }
    if (algorithm_ == 2) {
        std::lock_guard<std::mutex> hold(store_->mutex);
        // Each call takes a new number, so two calls give different tags. The counter belongs to
        // the pool, hence the mutex.
        uint64_t n = ++pool_->sequence;
        memset(tag, 0, 16);
        tag[7] = 1;  // sub-tree 1
        // The number goes into the last eight bytes, highest byte first, so tags sort bytewise in
        // the order they were given. 258 ends in the bytes 1 and 2.
        for (int i = 0; i < 8; ++i) tag[8 + i] = uint8_t(n >> (56 - 8 * i));
        return nullptr;
    }
    // The calculator sees hashes and no data, so it cannot work out a digest of the bytes.
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "The Hash tag algorithm takes the tag from the data.");
}

// The digest of the bytes of a builder's BLOB as a retrieve reads them
// (metadata put back, patterns filled in) into out (the signature's width).
ml_error_stack *bytes_digest(Pool *p, const Builder *w, uint8_t *out) {
    std::vector<Region> regions;
    ml_error_stack *e = regions_of(p, w->blob, &regions);
    signature_t *sg = sg_create(p->signature);
    std::vector<uint8_t> buffer(1 << 20);
    // Reads 1 MiB at a time, so 2.5 MiB take three rounds, the last of half a buffer. Holes go
    // into the digest as zeros. An error ends the loop, and out is then left unset.
    for (uint64_t at = 0; e == nullptr && at < w->length; at += buffer.size()) {
        uint64_t n = std::min<uint64_t>(buffer.size(), w->length - at);
        e = read_blob(p, w->blob, regions, at, n, buffer.data());
        if (e == nullptr) sg_block(sg, buffer.data(), n);
    }
    if (e == nullptr) sg_retrieve(sg, out);
    sg_destroy(sg);
    return e;
}

// The tag of a finished builder under the pool's algorithm: Hash digests
// the bytes, HashOfHashes the data rows' hashes in offset order.
ml_error_stack *tag_of(Builder *w, std::string *tag) {
    Pool *p = w->pool;
    // A sequence tag does not depend on the content. It is laid out as in MemoryTagCalculator::tag
    // and draws on the same counter.
    if (p->tag_algorithm == 2) {
        uint8_t t[16] = {0};
        uint64_t n = ++p->sequence;
        t[7] = 1;
        for (int i = 0; i < 8; ++i) t[8 + i] = uint8_t(n >> (56 - 8 * i));
        tag->assign(reinterpret_cast<char *>(t), 16);
        return nullptr;
    }
    uint8_t out[64];
    if (p->tag_algorithm == 1) {
        signature_t *sg = sg_create(p->signature);
        // Takes every row in order. The callers are store streams, which make data rows only, so
        // no metadata hash gets in.
        for (const Row &r : w->blob.rows) sg_block(sg, r.hash.data(), r.hash.size());
        sg_retrieve(sg, out);
        sg_destroy(sg);
    } else if (ml_error_stack *e = bytes_digest(p, w, out)) {
        return e;
    }
    tag->assign(reinterpret_cast<char *>(out), p->tag_width);
    return nullptr;
}

// Reads back only the bytes stored since the last call.
ml::Error MemoryParsed::digest(ml_log *, uint8_t *digest, uint64_t width) {
    std::lock_guard<std::mutex> hold(store_->mutex);
    Builder *w = &w_;
    Pool *p = w->pool;
    if (w->done) return ml_error_stack_create(BP_ERROR_SESSION, "The store is finished.");
    // A shorter width is allowed and gives the leading bytes of the digest.
    if (width == 0 || width > p->hash_width) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "A digest of %lu bytes does not fit this Blockpool.",
                                     (unsigned long)width);
    }
    if (w->digested == UINT64_MAX)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "An earlier read-back of the BLOB being stored failed.");
    if (w->running == nullptr) w->running = sg_create(p->signature);
    // Skipped when nothing was added, so repeated calls read nothing. With 3 MiB digested and 3.5
    // MiB written, the loop reads the last half.
    if (w->length != w->digested) {
        std::vector<Region> regions;
        ml_error_stack *e = regions_of(p, w->blob, &regions);
        std::vector<uint8_t> buffer(1 << 20);
        for (uint64_t at = w->digested; e == nullptr && at < w->length; at += buffer.size()) {
            uint64_t n = std::min<uint64_t>(buffer.size(), w->length - at);
            e = read_blob(p, w->blob, regions, at, n, buffer.data());
            if (e == nullptr) sg_block(w->running, buffer.data(), n);
        }
        if (e != nullptr) {
            // running may already have taken in part of the range, and that cannot be undone. The
            // mark makes later calls fail instead of returning a wrong digest.
            w->digested = UINT64_MAX;
            return e;
        }
        w->digested = w->length;
    }
    // The result is taken from a copy, so that running stays open for the bytes of later calls.
    signature_t *copy = sg_copy(w->running);
    uint8_t out[64];
    sg_retrieve(copy, out);
    sg_destroy(copy);
    memcpy(digest, out, width);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Store streams: written bytes are cut into rows of a fixed size.

// Cuts the pending bytes into a row at their offset.
ml_error_stack *stream_cut(Store *s, Builder *w) {
    // Nothing pending means no row, so callers can cut at any time without creating empty rows.
    if (w->pending.empty()) return nullptr;
    Pool *p = w->pool;
    if (!w->blob.rows.empty()) {
        const Row &last = w->blob.rows.back();
        // Refuses a row that starts before the end of the last one, as after a seek back. This
        // keeps rows sorted and apart for the search in fill_blob; a gap between rows is allowed
        // and reads as zeros.
        if (w->pending_at < last.offset + last.unfiltered) {
            return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Overwriting stored data is not supported by this store.");
        }
    }
    if (ml_error_stack *e = fault_store(s)) return e;
    std::string h = digest(p, reinterpret_cast<const uint8_t *>(w->pending.data()), w->pending.size());
    // Looked up before the blocklet is kept, as in store_data; a known one adds 0 to the two
    // amounts for new data.
    bool known = p->blocklets.count(h) != 0;
    if (ml_error_stack *e = keep_blocklet(p, h, reinterpret_cast<const uint8_t *>(w->pending.data()), w->pending.size(), 0))
        return e;
    Row r;
    r.hash = h;
    r.length = r.unfiltered = w->pending.size();
    r.offset = w->pending_at;
    w->blob.rows.push_back(r);
    w->length = std::max(w->length, r.offset + r.unfiltered);
    bp_statistics_operation_add(&w->statistics, r.length, known ? 0 : r.length, known ? 0 : r.length);
    // Offset and buffer change once the row is in place. After an earlier error both stay as they
    // were, and the same bytes are still pending.
    w->pending_at += w->pending.size();
    w->pending.clear();
    return nullptr;
}

class MemoryStoreStream final : public bp::StoreStream {
public:
    explicit MemoryStoreStream(MemorySession *session)
        : store_(session->store), w_(session->store, session->pool) {}
    ml::Error write(ml_log *log, const void *data, uint64_t length, bool last) override;
    ml::Error write_from_blob(ml_log *log, const uint8_t *tag, uint64_t tag_width, uint64_t offset, uint64_t length,
                              bool store_even_if_corrupt, uint64_t *stored, bool *source_corrupt) override;
    ml::Error seek(ml_log *, uint64_t position) override {
        std::lock_guard<std::mutex> hold(store_->mutex);
        // What was written before the seek belongs at the old position, so it is cut first, even
        // if that makes a short row.
        ml_error_stack *e = stream_cut(store_, &w_);
        if (e != nullptr) return e;
        w_.pending_at = position;
        // A seek forward lengthens the BLOB by itself: seeking to 1000 in an empty stream and
        // finishing gives 1000 bytes that read as zeros.
        w_.length = std::max(w_.length, position);
        return nullptr;
    }
    ml::Error tag(ml_log *, uint8_t *tag, uint64_t width) override {
        std::lock_guard<std::mutex> hold(store_->mutex);
        if (width != w_.pool->tag_width) return ml_error_stack_create(BP_ERROR_TAG_LENGTH, "Wrong BLOB tag width.");
        // The tag has to cover the bytes written so far, so pending ones become a row, possibly a
        // short one, before it is worked out.
        ml_error_stack *e = stream_cut(store_, &w_);
        std::string t;
        if (e == nullptr) e = tag_of(&w_, &t);
        if (e == nullptr) memcpy(tag, t.data(), width);
        return e;
    }
    ml::Error finish(ml_log *, uint8_t *tag, uint64_t width) override {
        std::lock_guard<std::mutex> hold(store_->mutex);
        // After a failed write the stream cannot be finished; each attempt returns a copy of that
        // first error and held keeps the original.
        if (w_.held != nullptr) return ml_error_stack_copy(w_.held.get());
        if (w_.done) return ml_error_stack_create(BP_ERROR_SESSION, "The store is finished.");
        if (width != w_.pool->tag_width) return ml_error_stack_create(BP_ERROR_TAG_LENGTH, "Wrong BLOB tag width.");
        // The order matters: the last row has to exist before the tag is taken, and the tag is
        // needed to file the BLOB. The caller's tag buffer is written when all three have
        // succeeded.
        ml_error_stack *e = stream_cut(store_, &w_);
        std::string t;
        if (e == nullptr) e = tag_of(&w_, &t);
        if (e == nullptr) e = file_blob(store_, &w_, t);
        if (e == nullptr) memcpy(tag, t.data(), width);
        return e;
    }
    ml::Error statistics(bp_statistics_operation_t *statistics) override {
        bp_statistics_operation_copy(statistics, &w_.statistics);
        return nullptr;
    }
    ml::Error flush(ml_log *) override { return w_.held != nullptr ? ml_error_stack_copy(w_.held.get()) : nullptr; }
    uint64_t position() override { return w_.pending_at + w_.pending.size(); }
    // Bytes still pending lie beyond w_.length, so they are counted in. After a seek back the
    // greater extent remains.
    uint64_t length() override { return std::max(w_.length, w_.pending_at + w_.pending.size()); }
    bool done() override { return w_.done; }
    ml::Error cancel(ml_log *) override {
        w_.done = true;
        return nullptr;
    }

private:
    Store *store_;
    Builder w_;
};

ml::Error MemorySession::create_store_stream(ml_log *, const bp_blob_store_params_t *, const bp_blob_store_flags_t *,
                                             bool, bool, uint32_t, ml_observe *,
                                             std::unique_ptr<bp::StoreStream> *out) {
    *out = std::make_unique<MemoryStoreStream>(this);
    return nullptr;
}

// Collects bytes until a chunk is full and cuts it. Write sizes do not affect the rows: ten writes
// of 10000 bytes and one of 100000 both cut at 65536. last cuts the remainder too, but the BLOB is
// filed by finish.
ml::Error MemoryStoreStream::write(ml_log *, const void *data, uint64_t length, bool last) {
    std::lock_guard<std::mutex> hold(store_->mutex);
    Builder *w = &w_;
    // An earlier write failed, so bytes are missing and further ones are not accepted.
    if (w->held != nullptr) return ml_error_stack_copy(w->held.get());
    const char *bytes = static_cast<const char *>(data);
    ml_error_stack *e = nullptr;
    while (length > 0 && e == nullptr) {
        uint64_t room = kStreamChunk - w->pending.size();
        uint64_t n = std::min(room, length);
        w->pending.append(bytes, n);
        bytes += n;
        length -= n;
        if (w->pending.size() == kStreamChunk) e = stream_cut(store_, w);
    }
    if (e == nullptr && last) e = stream_cut(store_, w);
    // The error is copied because the original goes to the caller, while held must last for later
    // calls.
    if (e != nullptr) w->held.reset(ml_error_stack_copy(e));
    return e;
}

ml::Error MemoryStoreStream::write_from_blob(ml_log *log, const uint8_t *tag, uint64_t width, uint64_t offset,
                                             uint64_t length, bool even_if_corrupt, uint64_t *stored,
                                             bool *source_corrupt) {
    *stored = 0;
    *source_corrupt = false;
    // The range is read into memory first, within a block of its own, so the mutex is released
    // before write takes it again. Holding it across that call would deadlock.
    std::string bytes;
    {
        std::lock_guard<std::mutex> hold(store_->mutex);
        Pool *p = w_.pool;
        auto it = p->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
        if (it == p->blobs.end()) {
            return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the blockpool.", hex(tag, width).c_str());
        }
        *source_corrupt = (it->second.flags & BP_BLOB_FLAG_CORRUPT) != 0;
        if (*source_corrupt && !even_if_corrupt) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blob corrupt flag set.");
        // Written without offset + length, which could wrap. For a BLOB of 100 bytes, offset 60
        // and length 50 are refused because 50 > 40.
        if (offset > it->second.length || length > it->second.length - offset) {
            return ml_error_stack_create(BP_ERROR_REPLICATE_BEYOND_EOF, "The range lies beyond the end of the source BLOB.");
        }
        std::vector<Region> regions;
        if (ml_error_stack *e = regions_of(p, it->second, &regions)) return e;
        bytes.resize(length);
        if (ml_error_stack *e = read_blob(p, it->second, regions, offset, length, reinterpret_cast<uint8_t *>(bytes.data())))
            return e;
    }
    // The copied bytes join those pending from earlier writes, and as last is false a remainder
    // stays pending.
    ml_error_stack *e = write(log, bytes.data(), bytes.size(), false).release();
    // Set after the write went through, so it is either 0 or the full length.
    if (e == nullptr) *stored = length;
    return e;
}

// ---------------------------------------------------------------------------
// Stitching: ranges of stored BLOBs copied into a parsed store. Whole rows
// are copied by reference; a row the range cuts is stored again from its
// bytes.

class MemoryStitch final : public bp::StitchMaster {
public:
    MemoryStitch(Store *store, Pool *pool) : store_(store), pool_(pool) {}
    ml::Error stitch(bp::ParsedStore &store, ml_log *log, const uint8_t *source_tag, uint64_t tag_width, uint32_t flags,
                     uint64_t offset, uint64_t length, uint64_t *written, uint32_t *flag) override;
    void cancel(ml_log *) override {}
    void counters(uint64_t *stitched, uint64_t *deferred) override {
        *stitched = stitched_;
        *deferred = deferred_;
    }

private:
    Store *store_;
    Pool *pool_;
    uint64_t stitched_ = 0;
    uint64_t deferred_ = 0;
};

ml::Error MemorySession::create_stitch_master(ml_log *, std::unique_ptr<bp::StitchMaster> *out) {
    *out = std::make_unique<MemoryStitch>(store, pool);
    return nullptr;
}

// A parsed store of another store is refused.
ml::Error MemoryStitch::stitch(bp::ParsedStore &store, ml_log *, const uint8_t *tag, uint64_t width, uint32_t,
                               uint64_t offset, uint64_t length, uint64_t *written, uint32_t *flag) {
    *written = 0;
    *flag = 0;
    // The pointer form of the cast gives null for an object of another class, where a reference
    // cast would throw.
    auto *target = dynamic_cast<MemoryParsed *>(&store);
    if (target == nullptr)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The parsed store is not this store's.");
    std::lock_guard<std::mutex> hold(store_->mutex);
    Builder *w = target->builder();
    Pool *p = pool_;
    auto it = p->blobs.find(std::string(reinterpret_cast<const char *>(tag), width));
    if (it == p->blobs.end()) {
        return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the blockpool.", hex(tag, width).c_str());
    }
    const Blob &src = it->second;
    if (offset > src.length || length > src.length - offset) {
        return ml_error_stack_create(BP_ERROR_REPLICATE_BEYOND_EOF, "The range lies beyond the end of the source BLOB.");
    }
    std::vector<Region> regions;
    if (ml_error_stack *e = regions_of(p, src, &regions)) return e;
    // A filtered row covers more of the BLOB than it stores, and the difference lies in metadata.
    // With such sources refused, the rows below carry their whole span and regions is empty.
    if (!regions.empty()) return unsupported("Stitching from a filtered BLOB");
    // A corrupt source is still stitched; the caller learns of it through *flag.
    if (src.flags & BP_BLOB_FLAG_CORRUPT) *flag = 1;
    uint64_t end = offset + length;
    uint64_t at = offset;
    // For source rows [0, 100) and [100, 200) and a range of 150 from 50, the first row is cut and
    // its bytes 50 to 99 are stored as a new blocklet, while the second is taken by reference at
    // 50 past the target's offset.
    for (const Row &r : src.rows) {
        if (at >= end) break;
        uint64_t row_end = r.offset + r.unfiltered;
        // Rows entirely before or after the range are passed over, and so are rows without any
        // length at the current place.
        if (row_end <= at || r.offset >= end) continue;
        if (r.offset > at) at = r.offset;  // a hole in the source stays a hole
        // True for a row that lies wholly in the range and of which nothing has been skipped; it
        // can share the stored blocklet.
        if (r.offset == at && row_end <= end) {
            Row copy = r;
            // at - offset is the distance into the range. w->offset stays fixed until the loop is
            // over, so both kinds of row are placed from the same base.
            copy.offset = w->offset + (at - offset);
            w->blob.rows.push_back(copy);
            ++w->counts.by_hash;
            at = row_end;
        } else {
            uint64_t stop = std::min(row_end, end);
            std::string part(stop - at, '\0');
            if (ml_error_stack *e = read_blob(p, src, regions, at, part.size(), reinterpret_cast<uint8_t *>(part.data())))
                return e;
            std::string h = digest(p, reinterpret_cast<const uint8_t *>(part.data()), part.size());
            // The blocklet is kept before its row is added, and an already known one is not stored
            // again.
            if (ml_error_stack *e = keep_blocklet(p, h, reinterpret_cast<const uint8_t *>(part.data()), part.size(), 0))
                return e;
            Row nr;
            nr.hash = h;
            nr.length = nr.unfiltered = part.size();
            nr.offset = w->offset + (at - offset);
            w->blob.rows.push_back(nr);
            ++w->counts.new_blocklets;
            at = stop;
        }
    }
    // Moves on by the whole length, so a hole at the end of the range is carried over and the next
    // row lands behind it.
    w->offset += length;
    w->length = std::max(w->length, w->offset);
    stitched_ += length;
    *written = length;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Budgets, matcher and clusters

// A budget that limits nothing: the credited bytes are only counted.
class MemoryBudget final : public bp::BlobBudget {
public:
    void count_header_write(uint32_t) override {}
    void credit(uint64_t length) override { credited_ += length; }

private:
    uint64_t credited_ = 0;
};

ml::Error MemorySession::create_blob_budget(std::unique_ptr<bp::BlobBudget> *out) {
    *out = std::make_unique<MemoryBudget>();
    return nullptr;
}

// Looks a blocklet up by hash and length. A miss is a success with *found false and *last_cluster
// 0. A blocklet marked corrupt still counts as found; the cluster's slot_flags reports that state.
ml::Error MemoryClusterView::match(ml_log *, bp::BlobBudget *, const uint8_t *hash, uint64_t width, uint64_t length,
                                   uint32_t, uint32_t, uint32_t *last_cluster, bp::Cluster **cluster, uint32_t *slot,
                                   bool *found, bool *unusable, bool *budget_limited) {
    Store *s = store_;
    std::lock_guard<std::mutex> hold(s->mutex);
    Pool *p = pool_;
    *cluster = nullptr;
    *slot = 0;
    *found = false;
    *unusable = false;
    *budget_limited = false;
    ++s->counters.matches;
    // Numbered like the store faults: the count has just gone up, so fail_match_at = 1 fails the
    // first match. It comes before the argument check, so a match with a wrong width is counted
    // too.
    if (s->faults.fail_match_at != 0 && s->counters.matches == s->faults.fail_match_at) {
        return ml_error_stack_create(s->faults.fail_code, "Injected failure of match %lu.", (unsigned long)s->counters.matches);
    }
    if (width != p->hash_width) return ml_error_stack_create(BP_ERROR_BNP_PROTOCOL, "Incorrect hash length.");
    auto it = p->blocklets.find(std::string(reinterpret_cast<const char *>(hash), width));
    // A lost blocklet is treated as absent, so its data will be sent again, and keep_blocklet
    // clears the mark when it arrives.
    if (it == p->blocklets.end() || it->second.length != length || it->second.lost) {
        *last_cluster = 0;
        return nullptr;
    }
    *found = true;
    *slot = it->second.slot;
    *last_cluster = it->second.cluster;
    *cluster = new MemoryCluster(this, s, p, it->second.cluster);
    return nullptr;
}

ml::Error MemoryClusterView::check_out(ml_log *, uint32_t number, uint32_t, bp::Cluster **cluster) {
    std::lock_guard<std::mutex> hold(store_->mutex);
    *cluster = nullptr;
    // Numbers run from 1 to the number of clusters; 0 means no cluster and is refused.
    if (number == 0 || number > pool_->clusters.size()) {
        return ml_error_stack_create(BP_ERROR_NOT_FOUND, "Cluster %u does not exist.", number);
    }
    *cluster = new MemoryCluster(this, store_, pool_, number);
    return nullptr;
}

// Only a cluster this view checked out goes back here; another view's (or
// another store's) is refused and left as it is.
ml::Error MemoryClusterView::put_back(bp::Cluster *cluster, uint32_t) {
    // Casting a null pointer gives null, so a null cluster is refused as well.
    auto *own = dynamic_cast<MemoryCluster *>(cluster);
    if (own == nullptr || own->view() != this)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The cluster was not checked out of this view.");
    // The view made the object with new and takes it back here; the caller must not use the
    // pointer after a successful call.
    delete own;
    return nullptr;
}

bool binary_hash(const char *hash_hex, std::string *bin) {
    std::string text = hash_hex;
    // At most 64 digits, that is 32 bytes, the widest digest that bp_memory_store_set_setting
    // accepts for HashFunction. An odd number of digits cannot form whole bytes.
    if (text.empty() || text.size() % 2 != 0 || text.size() > 64) return false;
    bin->assign(text.size() / 2, '\0');
    return misc_hextobin_buf(text.c_str(), text.size(), bin->data(), bin->size()) == nullptr;
}

// Applies the mark to the blocklet in every Blockpool that holds it.
bool mark(Store *s, const std::string &bin, bool corrupt) {
    bool any = false;
    for (auto &[directory, pool] : s->pools) {
        auto it = pool->blocklets.find(bin);
        if (it == pool->blocklets.end()) continue;
        (corrupt ? it->second.corrupt : it->second.lost) = true;
        any = true;
    }
    // False tells the caller that no pool holds the blocklet yet, upon which it puts the hash on
    // an arrival list.
    return any;
}

}  // namespace

// Null for a session of another kind, an ended one, or one whose pool belongs to a different
// store.
Pool *bp_memory::pool_of_session(Store *s, bp::StoreSession *session) {
    auto *m = dynamic_cast<MemorySession *>(session);
    if (m == nullptr || m->ended) return nullptr;
    return m->pool->store == s ? m->pool : nullptr;
}

// Opening the same directory again gives a new handle on the same pool, so handles share its
// blocklets and BLOBs.
ml::Error bp_memory_store_t::open(const char *directory, uint32_t, ml_log *, std::unique_ptr<bp::PoolHandle> *handle) {
    std::lock_guard<std::mutex> hold(mutex);
    *handle = std::make_unique<MemoryPoolHandle>(this, pool_for(this, directory));
    return nullptr;
}

ml_error_stack *bp_memory_store_create(const char *scratch_dir, bp_memory_store_t **out) {
    *out = nullptr;
    // A null or empty directory falls back to /tmp. mkstemp replaces the six X characters in
    // place, so the path has to be a writable string.
    std::string path = std::string(scratch_dir != nullptr && *scratch_dir ? scratch_dir : "/tmp") + "/bp_scratch_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        return ml_error_stack_create(BP_ERROR_IO, "Cannot create the store's scratch file in %s: %s",
                                     scratch_dir != nullptr ? scratch_dir : "/tmp", strerror(errno));
    }
    // The name is removed at once while the descriptor keeps the file alive. The space is freed
    // when the descriptor closes, even if the process ends without destroying the store.
    unlink(path.c_str());
    auto *s = new bp_memory_store_t;
    s->scratch = fd;
    s->maintenance = bp_memory::create_maintenance(s);
    *out = s;
    return nullptr;
}

// Sessions, streams and retrieves hold plain pointers to the store, and some take its mutex when
// destroyed, so they must be gone first. Null is accepted.
void bp_memory_store_destroy(bp_memory_store_t *s) {
    if (s == nullptr) return;
    // The settings objects were made with bp_settings_create and are destroyed by hand while the
    // pools still exist.
    for (auto &[directory, pool] : s->pools) bp_settings_destroy(pool->settings);
    if (s->scratch >= 0) close(s->scratch);
    delete s;
}

// Checks the name and value now and stores the pair. pool_for applies it when a pool is first
// opened, so pools already made are not changed.
ml_error_stack *bp_memory_store_set_setting(bp_memory_store_t *s, const char *assignment) {
    std::string text = assignment;
    size_t eq = text.find('=');
    // Both "BLOBTag" and "=1" are refused; a second equals sign would become part of the value.
    if (eq == std::string::npos || eq == 0) {
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Expected NAME=VALUE, got \"%s\".", assignment);
    }
    std::string name = text.substr(0, eq);
    int64_t id = bp_settings_find_by_name(name.c_str());
    if (id < 0) return ml_error_stack_create(BP_ERROR_UNKNOWN_SETTINGS, "Unknown setting \"%s\".", name.c_str());
    if (!bp_settings_is_integer_field(uint64_t(id))) {
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Setting %s is not a number setting.", name.c_str());
    }
    int64_t value = 0;
    if (ml_error_stack *e = bp_settings_parse_value(uint64_t(id), text.substr(eq + 1).c_str(), &value)) return e;
    // The tag code knows the algorithms 0, 1 and 2, so another number is stopped here and does not
    // reach a pool.
    if (id == BP_SETTINGS_BLOB_TAG && (value < 0 || value > 2)) {
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "BLOBTag must be 0, 1 or 2.");
    }
    if (id == BP_SETTINGS_HASH_FUNCTION) {
        uint32_t sg = bp_settings_signature_id(value);
        if (!sg_id_is_valid(sg) || sg_id_width(sg) > 32) {
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "HashFunction must name a digest of at most 32 bytes.");
        }
    }
    std::lock_guard<std::mutex> hold(s->mutex);
    // Appended without replacing an earlier entry for the same setting; as pool_for applies them
    // in order, the later one wins.
    s->settings.emplace_back(uint64_t(id), value);
    return nullptr;
}

void bp_memory_store_set_faults(bp_memory_store_t *s, const bp_memory_store_faults_t &faults) {
    std::lock_guard<std::mutex> hold(s->mutex);
    s->faults = faults;
    // A number already reached takes effect at once. With three blocklets kept, damage_at = 2
    // damages the second now, while damage_at = 5 waits for the fifth to arrive.
    if (faults.damage_at != 0 && faults.damage_at <= s->kept.size()) damage(s, faults.damage_at);
}

// True when a pool holds the blocklet now. False has two meanings: the hash was malformed and
// nothing is recorded, or the mark waits for the blocklet to arrive.
bool bp_memory_store_mark_corrupt(bp_memory_store_t *s, const char *hash_hex) {
    std::string bin;
    if (!binary_hash(hash_hex, &bin)) return false;
    std::lock_guard<std::mutex> hold(s->mutex);
    if (mark(s, bin, true)) return true;
    s->corrupt_on_arrival.push_back(bin);
    return false;
}

// The bytes stay in the scratch file and only the record is marked, which makes lookups and
// retrieves treat the blocklet as missing. The result reads as for bp_memory_store_mark_corrupt.
bool bp_memory_store_lose_blocklet(bp_memory_store_t *s, const char *hash_hex) {
    std::string bin;
    if (!binary_hash(hash_hex, &bin)) return false;
    std::lock_guard<std::mutex> hold(s->mutex);
    if (mark(s, bin, false)) return true;
    s->lose_on_arrival.push_back(bin);
    return false;
}

bp_memory_store_counters_t bp_memory_store_counters(bp_memory_store_t *s) {
    std::lock_guard<std::mutex> hold(s->mutex);
    // The totals held are worked out on a copy from the pools' present contents, so the running
    // counters are not changed and repeated calls do not add up.
    bp_memory_store_counters_t c = s->counters;
    for (const auto &[directory, pool] : s->pools) {
        c.blocklets_held += pool->blocklets.size();
        for (const auto &[hash, b] : pool->blocklets) c.bytes_held += b.length;
    }
    return c;
}

bp::Store &bp_memory_store_store(bp_memory_store_t *store) { return *store; }

bp::StoreMaintenance &bp_memory_store_maintenance(bp_memory_store_t *store) { return *store->maintenance; }
