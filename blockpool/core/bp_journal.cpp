// Journal files: entries in memory, compaction, the whole-file image and its
// checked reader.
#include "blockpool/core/bp_journal.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "blockpool/core/bp_admin_file.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/signature.h"
#include "common/runtime/ml_byte_order.h"

namespace {

constexpr uint32_t kTrailer = 496;  // MD5 of bytes 0..495 sits here
constexpr uint8_t kFiller = 0xF1;
// Bounds the buffer load() allocates from the size on disk: exactly 64 MiB is still read, one byte
// more is answered as corrupt.
constexpr uint64_t kJournalFileMax = 64ull << 20;

// Ten fixed bytes (kind, type, 8-byte sequence), then the tag or a 4-byte cluster number. With
// 16-byte tags an entry takes 26 bytes and a block holds 19 of them (1 + 19 * 26 = 495); of
// cluster entries it holds 35 (1 + 35 * 14 = 491).
uint32_t entry_size(const bp_journal_entry &e, uint32_t width) { return e.type == BP_JOURNAL_BLOB ? 10 + width : 14; }

void md5(const uint8_t *data, size_t size, uint8_t out[16]) {
    signature_t *s = sg_create(9);
    sg_digest(s, data, size, out);
    sg_destroy(s);
}

// Order that brings entries of one BLOB or cluster side by side: BLOBs first by tag bytes, then
// clusters by number. compact() groups by it, and the list functions at the end rely on it to drop
// duplicates.
int compare_keys(const bp_journal_entry &a, const bp_journal_entry &b, uint32_t width) {
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    if (a.type == BP_JOURNAL_CLUSTER) return a.cluster < b.cluster ? -1 : a.cluster > b.cluster ? 1 : 0;
    return memcmp(a.tag, b.tag, width);
}

// Reduces the list to the opens that no close has cancelled. Within one key the entries are
// replayed by sequence with a stack: open 0, close 1, open 2 leaves open 2, while open 0, open 1,
// close 2 leaves open 0. A close with no open before it is dropped, so no close survives. The
// result is ordered by key, not by sequence.
std::vector<bp_journal_entry> compact(std::vector<bp_journal_entry> entries, uint32_t width) {
    std::stable_sort(entries.begin(), entries.end(), [width](const bp_journal_entry &a, const bp_journal_entry &b) {
        int c = compare_keys(a, b, width);
        return c != 0 ? c < 0 : a.sequence < b.sequence;
    });
    std::vector<bp_journal_entry> out;
    size_t i = 0;
    while (i < entries.size()) {
        size_t j = i;
        std::vector<bp_journal_entry> open;
        for (; j < entries.size() && compare_keys(entries[i], entries[j], width) == 0; j++) {
            if (entries[j].kind == BP_JOURNAL_OPEN)
                open.push_back(entries[j]);
            else if (!open.empty())
                open.pop_back();  // cancels the latest earlier open still standing
        }
        out.insert(out.end(), open.begin(), open.end());
        i = j;
    }
    return out;
}

ml_error_stack *corrupt(const char *reference) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "The journal file is corrupt.");
    return e;
}

// The whole file: header, then the blocks of entries.
std::vector<uint8_t> image_of(const std::vector<bp_journal_entry> &entries, uint32_t width) {
    std::vector<uint8_t> blocks;
    signature_t *running = sg_create(9);
    sg_initialise(running);
    size_t i = 0;
    while (i < entries.size()) {
        uint8_t block[BP_JOURNAL_BLOCK];
        memset(block, kFiller, sizeof block);
        // Byte 0 is kept for the count, which is known only when the block is full.
        uint32_t at = 1;
        uint32_t count = 0;
        // An entry is not split across blocks; one that does not fit starts the next block. The
        // cap of 255 keeps the count within its byte.
        while (i < entries.size() && count < 255 && at + entry_size(entries[i], width) <= kTrailer) {
            const bp_journal_entry &e = entries[i];
            block[at] = uint8_t(e.kind);
            block[at + 1] = uint8_t(e.type);
            ml_store_le_n(block + at + 2, e.sequence, 8);
            if (e.type == BP_JOURNAL_BLOB)
                memcpy(block + at + 10, e.tag, width);
            else
                ml_store_le_n(block + at + 10, e.cluster, 4);
            at += entry_size(e, width);
            count++;
            i++;
        }
        // Stored before the digest is taken, because the digest covers the count too.
        block[0] = uint8_t(count);
        md5(block, kTrailer, block + kTrailer);
        // The header's digest runs over the block trailers in order, so a block that is lost,
        // added or moved shows even when each remaining block is intact.
        sg_block(running, block + kTrailer, 16);
        blocks.insert(blocks.end(), block, block + BP_JOURNAL_BLOCK);
    }
    uint8_t header[BP_JOURNAL_BLOCK];
    memset(header, kFiller, sizeof header);
    ml_store_le_n(header, BP_JOURNAL_FILE_MAGIC, 4);
    ml_store_le_n(header + 4, 2, 2);
    // With no entries this is the digest of no input, and the image is the 512-byte header alone.
    sg_retrieve(running, header + 6);
    sg_destroy(running);
    md5(header, kTrailer, header + kTrailer);
    std::vector<uint8_t> out(BP_JOURNAL_BLOCK + blocks.size());
    memcpy(out.data(), header, BP_JOURNAL_BLOCK);
    if (!blocks.empty()) memcpy(out.data() + BP_JOURNAL_BLOCK, blocks.data(), blocks.size());
    return out;
}

// Every change to the file passes through here: the whole list is compacted if a close was added,
// turned into an image and saved in place of the old one. On failure pending, size and the
// unwritten marks stay as they were, so a later flush tries again.
ml_error_stack *write(bp_journal_t *j, ml_log *log) {
    if (j->unsaved) {
        // Lent while its pool was fenced: the refusal names the fence.
        if (ml_error_stack *refused = ml_fence_check(j->path.c_str())) {
            // Translates the fence's own code into the pool's codes, keeping a full disk apart
            // from other disk failures.
            const bool full = ml_error_stack_code(refused) == ML_ERROR_NO_SPACE;
            ml_error_stack_set_code(refused, full ? BP_ERROR_DISK_FULL : BP_ERROR_IO);
            return refused;
        }
        return ml_error_stack_create(BP_ERROR_DISK_FULL,
                                     "There was no room on the disk for the journal \"%s\" of the session; it can "
                                     "only read.",
                                     j->path.c_str());
    }
    if (j->needs_compaction) {
        j->entries = compact(j->entries, j->tag_width);
        j->needs_compaction = false;
    }
    std::vector<uint8_t> image = image_of(j->entries, j->tag_width);
    ml_error_stack *e = bp_admin_file_save(j->statistics, log, j->path.c_str(), image.data(), image.size());
    if (e != nullptr) {
        ml_error_stack_push(e, "An error was encountered while writing to the journal file \"%s\".", j->path.c_str());
        return e;
    }
    for (auto &entry : j->entries) entry.unwritten = 0;
    j->pending = 0;
    // The statistic is moved by the difference to the last written size, so this must come before
    // size is updated: a journal shrinking from 1024 to 512 bytes adds -512.
    if (j->statistics != nullptr)
        bp_statistics_add(j->statistics, log, BP_STAT_DISK, int64_t(image.size()) - int64_t(j->size));
    j->size = image.size();
    return nullptr;
}

bp_journal_t *make(const char *path, const bp_settings_t *settings, bp_statistics_t *st) {
    // The parentheses zero the fields not set below: a new journal has sequence 0, size 0, nothing
    // pending, and is not unsaved.
    bp_journal_t *j = new bp_journal_t();
    j->magic1 = BP_JOURNAL_MAGIC1;
    j->magic2 = BP_JOURNAL_MAGIC2;
    j->statistics = st;
    j->tag_width = uint32_t(bp_settings_get_tag_width(settings));
    // The width is used as the length of copies into the fixed tag array of an entry, so it must
    // not exceed that array.
    ML_ASSERT(j->tag_width >= 1 && j->tag_width <= BP_JOURNAL_TAG_MAX, "Tag width out of range.");
    j->path = path;
    j->temporary = j->path + ".tmp";
    j->limit = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_JOURNAL_FILE_SIZE));
    return j;
}

void free_journal(bp_journal_t *j) {
    // The dead values make a stale pointer likely to fail bp_journal_check. Nothing is written
    // here; saving is up to the caller.
    j->magic1 = BP_JOURNAL_DEAD1;
    j->magic2 = BP_JOURNAL_DEAD2;
    delete j;
}

// Loads the file into *image; a missing file sets *missing. The buffer is
// sized by the file (a journal never grows past a few blocks beyond its
// limit, and a file past kJournalFileMax is refused).
ml_error_stack *load(bp_journal_t *j, ml_log *log, std::vector<uint8_t> *image, bool *missing) {
    uint64_t allocated = 0, size = 0;
    bool exists = false;
    *missing = false;
    ml_error_stack *e = bp_wrap_file_get_sizes(j->path.c_str(), true, &allocated, &size, &exists);
    if (!exists) {
        ml_error_stack_destroy(e);
        *missing = true;
        // A missing file is still returned as an error; the flag is what lets bp_journal_open tell
        // it from a failed read and create the file.
        return ml_error_stack_create(BP_ERROR_IO, "The journal file \"%s\" is missing.", j->path.c_str());
    }
    if (e != nullptr) return e;
    if (size > kJournalFileMax) return corrupt("3E9A51C7");
    // The extra byte keeps the buffer from being empty for a zero-length file. The resize below
    // cuts it to what was read, and the parser then refuses an image with no header block.
    image->assign(size_t(size) + 1, 0);
    int64_t length = 0;
    e = bp_wrap_load_file(j->statistics, log, true, j->path.c_str(), image->data(), image->size(), 0, &length, missing);
    if (e != nullptr) return e;
    image->resize(size_t(length));
    return nullptr;
}

// Records in memory only; the entry reaches the file with the next write(). For a BLOB, tag must
// hold tag_width bytes.
void append(bp_journal_t *j, uint32_t kind, uint32_t type, uint32_t cluster, const uint8_t *tag) {
    bp_journal_entry e{};
    e.kind = kind;
    e.type = type;
    e.cluster = cluster;
    if (tag != nullptr) memcpy(e.tag, tag, j->tag_width);
    e.unwritten = 1;
    e.sequence = j->next_sequence++;
    j->entries.push_back(e);
    j->pending++;
}

}  // namespace

void bp_journal_check(const bp_journal_t *j) {
    ML_ASSERT(j != nullptr, "Journal is NULL.");
    // Keeps the reads below off a NULL pointer should the assertion return.
    if (j == nullptr) return;
    ML_ASSERT(j->magic1 == BP_JOURNAL_MAGIC1, "Journal mag1.");
    ML_ASSERT(j->magic2 == BP_JOURNAL_MAGIC2, "Journal mag2.");
}

// Checks digests before using what they cover, and bounds before each read. Entries are appended
// as they are read, so after an error the vector may hold part of the journal and the caller must
// discard it. width must not exceed BP_JOURNAL_TAG_MAX.
ml_error_stack *bp_journal_parse(const uint8_t *data, size_t size, uint32_t width, ml_log *log,
                                 std::vector<bp_journal_entry> *entries) {
    if (size % BP_JOURNAL_BLOCK != 0 && log)
        ML_LOG(log, ml_log_level::Warning, "The journal file is incomplete, using partial journal.");
    // Bytes past the last full block are ignored: 1300 bytes give 2 blocks and 276 bytes unused.
    // In version 2 the header's digest must still match the full blocks, so a file cut inside a
    // block it counted ends as corrupt.
    size_t blocks = size / BP_JOURNAL_BLOCK;
    if (blocks == 0) return corrupt("59FDD5CA");
    uint8_t sum[16];
    md5(data, kTrailer, sum);
    if (memcmp(sum, data + kTrailer, 16) != 0) return corrupt("F7447DB1");
    uint32_t first = uint32_t(ml_load_le_n(data, 4));
    // A version 1 file starts with the number 1 in place of the magic and has no separate version
    // field.
    uint32_t version = first == 1 ? 1 : uint32_t(ml_load_le_n(data + 4, 2));
    if (first != 1) {
        if (first != BP_JOURNAL_FILE_MAGIC) return corrupt("EB3CEDAB");
        if (version >= 3) {
            ml_error_stack *e = ml_error_stack_create(BP_ERROR_VERSION_TOO_NEW, "Unknown journal file format.");
            ml_error_stack_push(e, "You need a newer version of this program to read this Blockpool.");
            return e;
        }
    }
    signature_t *running = sg_create(9);
    sg_initialise(running);
    ml_error_stack *e = nullptr;
    for (size_t b = 1; b < blocks && e == nullptr; b++) {
        const uint8_t *block = data + b * BP_JOURNAL_BLOCK;
        md5(block, kTrailer, sum);
        if (memcmp(sum, block + kTrailer, 16) != 0) {
            e = corrupt("DB5BB5A5");
            break;
        }
        sg_block(running, block + kTrailer, 16);
        uint32_t count = block[0];
        uint32_t at = 1;
        for (uint32_t k = 0; k < count; k++) {
            bp_journal_entry entry{};
            // The type must be read before the entry's full length is known, so the ten fixed
            // bytes are checked first and the full length below. A cluster entry at 483 passes
            // here (493) but fails there (497 > 496).
            if (at + 10 > kTrailer) {
                e = corrupt("6D0E3B21");
                ml_error_stack_push(e, "Log entry too big.");
                break;
            }
            entry.kind = block[at];
            entry.type = block[at + 1];
            // Also ensures that whatever is not a BLOB below is a cluster.
            if (entry.kind > BP_JOURNAL_CLOSE || entry.type > BP_JOURNAL_CLUSTER) {
                e = corrupt("4C7F0A12");
                ml_error_stack_push(e, "Unknown entry type.");
                break;
            }
            if (at + entry_size(entry, width) > kTrailer) {
                e = corrupt("6D0E3B21");
                ml_error_stack_push(e, "Log entry too big.");
                break;
            }
            entry.sequence = ml_load_le_n(block + at + 2, 8);
            if (entry.type == BP_JOURNAL_BLOB)
                memcpy(entry.tag, block + at + 10, width);
            else
                entry.cluster = uint32_t(ml_load_le_n(block + at + 10, 4));
            at += entry_size(entry, width);
            entries->push_back(entry);
        }
    }
    uint8_t whole[16];
    sg_retrieve(running, whole);
    sg_destroy(running);
    // Only version 2 is held to the digest over the trailers; an error found earlier is kept.
    if (e == nullptr && version == 2 && memcmp(whole, data + 6, 16) != 0) e = corrupt("1A1B1430");
    return e;
}

ml_error_stack *bp_journal_open(const char *path, ml_log *log, const bp_settings_t *settings, bp_statistics_t *st,
                                bp_journal_t **out) {
    *out = nullptr;
    bp_journal_t *j = make(path, settings, st);
    // Removes a temporary file left behind by an interrupted save; that none exists is the normal
    // case.
    if (unlink(j->temporary.c_str()) != 0 && errno != ENOENT) {
        ml_error_stack *e = ml_error_stack_create_os_error(errno, "Error deleting file \"%s\".", j->temporary.c_str());
        ml_error_stack_set_code(e, BP_ERROR_IO);
        free_journal(j);
        return e;
    }
    std::vector<uint8_t> image;
    bool missing = false;
    ml_error_stack *e = load(j, log, &image, &missing);
    if (e != nullptr && missing) {
        ml_error_stack_destroy(e);
        // The new journal has no entries, so this creates a file of just the header.
        e = write(j, log);
        if (e != nullptr) {
            unlink(j->path.c_str());
            free_journal(j);
            return e;
        }
        *out = j;
        return nullptr;
    }
    if (e == nullptr) e = bp_journal_parse(image.data(), image.size(), j->tag_width, log, &j->entries);
    if (e != nullptr) {
        free_journal(j);
        return e;
    }
    j->size = image.size();
    uint64_t next = 0;
    // Taken before compaction, which may drop the highest number: open 4 and close 5 cancel out,
    // yet the next entry must get 6. The compacted list stays in memory until the next write.
    for (const auto &entry : j->entries) next = std::max(next, entry.sequence + 1);
    j->entries = compact(j->entries, j->tag_width);
    j->next_sequence = next;
    *out = j;
    return nullptr;
}

bp_journal_t *bp_journal_create_unsaved(const char *path, const bp_settings_t *settings, bp_statistics_t *st) {
    bp_journal_t *j = make(path, settings, st);
    j->unsaved = true;
    return j;
}

bool bp_journal_is_unsaved(const bp_journal_t *j) {
    bp_journal_check(j);
    return j->unsaved;
}

// Replaces the file with an empty journal without parsing the old one, so it also works on a
// corrupt file. The old size is looked up only so that write() books the right difference: 2048
// bytes replaced by 512 count as -1536.
ml_error_stack *bp_journal_reset(const char *path, ml_log *log, const bp_settings_t *settings, bp_statistics_t *st) {
    bp_journal_t *j = make(path, settings, st);
    unlink(j->temporary.c_str());
    uint64_t allocated = 0, size = 0;
    bool exists = false;
    if (ml_error_stack *e = bp_wrap_file_get_sizes(path, true, &allocated, &size, &exists)) ml_error_stack_destroy(e);
    j->size = exists ? size : 0;
    ml_error_stack *e = write(j, log);
    free_journal(j);
    return e;
}

ml_error_stack *bp_journal_open_blob(bp_journal_t *j, ml_log *log, const uint8_t *tag) {
    bp_journal_check(j);
    size_t before = j->entries.size();
    uint64_t sequence = j->next_sequence;
    append(j, BP_JOURNAL_OPEN, BP_JOURNAL_BLOB, 0, tag);
    ml_error_stack *e = write(j, log);
    // Holds only if write() did not compact. Compaction drops at least one close and sorts the
    // list, after which the last element need not be the one added here.
    if (e != nullptr && j->entries.size() == before + 1) {
        j->entries.pop_back();  // what the file does not hold is not recorded
        j->next_sequence = sequence;
    }
    return e;
}

// Records the whole batch with a single write. A cluster named twice gets two opens and needs two
// closes.
ml_error_stack *bp_journal_open_clusters(bp_journal_t *j, ml_log *log, const std::vector<uint32_t> &clusters) {
    bp_journal_check(j);
    if (clusters.empty()) return nullptr;
    // A full copy, because write() may compact and reorder the list before it fails; popping the
    // new entries would then not restore it.
    std::vector<bp_journal_entry> saved = j->entries;
    uint64_t sequence = j->next_sequence;
    for (uint32_t c : clusters) append(j, BP_JOURNAL_OPEN, BP_JOURNAL_CLUSTER, c, nullptr);
    ml_error_stack *e = write(j, log);
    if (e != nullptr) {
        j->entries = saved;
        j->next_sequence = sequence;
    }
    return e;
}

// Does not touch the disk. Until the next write or flush the file still shows the BLOB as open,
// and after a crash in between it counts as such.
void bp_journal_close_blob(bp_journal_t *j, const uint8_t *tag) {
    bp_journal_check(j);
    append(j, BP_JOURNAL_CLOSE, BP_JOURNAL_BLOB, 0, tag);
    j->needs_compaction = true;
}

void bp_journal_close_cluster(bp_journal_t *j, uint32_t cluster) {
    bp_journal_check(j);
    append(j, BP_JOURNAL_CLOSE, BP_JOURNAL_CLUSTER, cluster, nullptr);
    j->needs_compaction = true;
}

void bp_journal_close_clusters(bp_journal_t *j, const std::vector<uint32_t> &clusters) {
    for (uint32_t c : clusters) bp_journal_close_cluster(j, c);
}

// The sequence numbers run on, and the file shrinks to its header.
ml_error_stack *bp_journal_clear(bp_journal_t *j, ml_log *log) {
    bp_journal_check(j);
    j->entries.clear();
    j->needs_compaction = false;
    return write(j, log);
}

ml_error_stack *bp_journal_flush(bp_journal_t *j, ml_log *log) {
    bp_journal_check(j);
    // Opens write themselves, so what is usually pending here are closes.
    return j->pending != 0 ? write(j, log) : nullptr;
}

// The journal is freed even when the write fails, so the pointer is dead after any return. Without
// discard the file is rewritten even if nothing is pending.
ml_error_stack *bp_journal_close(bp_journal_t *j, ml_log *log, bool discard) {
    bp_journal_check(j);
    ml_error_stack *e = discard || j->unsaved ? nullptr : write(j, log);
    free_journal(j);
    return e;
}

// Works on a copy and leaves the journal as it is. The queries below go through it, so each of
// them copies and sorts the whole list.
std::vector<bp_journal_entry> bp_journal_compacted(const bp_journal_t *j) {
    bp_journal_check(j);
    return compact(j->entries, j->tag_width);
}

bool bp_journal_is_blob_open(const bp_journal_t *j, const uint8_t *tag) {
    for (const auto &e : bp_journal_compacted(j))
        if (e.type == BP_JOURNAL_BLOB && memcmp(e.tag, tag, j->tag_width) == 0) return true;
    return false;
}

bool bp_journal_is_cluster_open(const bp_journal_t *j, uint32_t cluster) {
    for (const auto &e : bp_journal_compacted(j))
        if (e.type == BP_JOURNAL_CLUSTER && e.cluster == cluster) return true;
    return false;
}

std::vector<std::string> bp_journal_open_blobs(const bp_journal_t *j) {
    std::vector<std::string> out;
    for (const auto &e : bp_journal_compacted(j)) {
        if (e.type != BP_JOURNAL_BLOB) continue;
        // Built with an explicit length, since tag bytes may include zeros.
        std::string tag(reinterpret_cast<const char *>(e.tag), j->tag_width);
        if (out.empty() || out.back() != tag) out.push_back(tag);
    }
    return out;
}

std::vector<uint32_t> bp_journal_open_cluster_list(const bp_journal_t *j) {
    std::vector<uint32_t> out;
    // Several opens of one cluster stand side by side after compaction, so comparing with the last
    // number is enough; the list comes out ascending.
    for (const auto &e : bp_journal_compacted(j))
        if (e.type == BP_JOURNAL_CLUSTER && (out.empty() || out.back() != e.cluster)) out.push_back(e.cluster);
    return out;
}

bool bp_journal_is_empty(const bp_journal_t *j) { return bp_journal_compacted(j).empty(); }

uint64_t bp_journal_size(const bp_journal_t *j) {
    bp_journal_check(j);
    return j->size;
}

bool bp_journal_is_full(const bp_journal_t *j) {
    bp_journal_check(j);
    // Compares the size last written, so closes not yet flushed do not count. The limit is only
    // reported: write() does not enforce it, and a full journal still takes entries.
    return j->size >= j->limit;
}
