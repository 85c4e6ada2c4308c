// Disk stashes: see ml_disk_stash.h for the files and invariants.
#include "common/disk/ml_disk_stash.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/disk/ml_free_list.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/transforms/sf_md5.h"

namespace {

// The stash name is a path prefix, so a stash named "a/b" lives in a/b.dat and a/b_journal.dat.
std::string data_path(const std::string &name) { return name + ".dat"; }
std::string journal_path(const std::string &name) { return name + "_journal.dat"; }

// The code set here matters to control flow: ml_disk_stash_open falls back to the journal only
// when loading the data file's header fails with ML_DISK_STASH_CORRUPT.
ml_error_stack *corrupt(const char *text) {
    return ml_error_stack_create(ML_DISK_STASH_CORRUPT, "%s", text);
}

// Gives a failure of the file layer the stash's code.
ml_error_stack *recode(ml_error_stack *e, int32_t code) {
    // A null error passes straight through, so callers can wrap the result of a call without
    // testing for success first.
    if (e == nullptr) return nullptr;
    int32_t c = ml_error_stack_code(e);
    // Lack of space, lack of memory and damage override the caller's code, so the real cause
    // survives. An error that is already ML_DISK_STASH_CORRUPT keeps that code when it is recoded
    // a second time further up.
    if (c == ML_ERROR_NO_SPACE)
        code = ML_DISK_STASH_NO_SPACE;
    else if (c == ML_ERROR_NO_MEMORY)
        code = ML_DISK_STASH_NO_MEMORY;
    else if (c == ML_FREE_LIST_ERROR_CORRUPT || c == ML_FREE_LIST_ERROR_MAXIMUM ||
             c == ML_DISK_STASH_CORRUPT)
        code = ML_DISK_STASH_CORRUPT;
    ml_error_stack_set_code(e, code);
    return e;
}

// Bytes left for the head free list in the header blocks. The 124 are the 108 bytes before the
// user header and the 16-byte digest that ends the last header block. With one block of 4096 and a
// user header of 100 bytes, 4096 - 100 - 124 leaves 3872. The sum would wrap if the header were
// too small, which create and check_primary both rule out.
uint64_t free_area(uint32_t H, uint32_t B, uint32_t U) { return uint64_t(H) * B - U - 124; }

// The header blocks: primary header, user header (already in place), the
// stored head free list and both digests.
void build_header(const ml_disk_stash *s, uint8_t *h, uint64_t count) {
    uint32_t B = s->block_size, H = s->header_blocks, U = s->user_length;
    ml_store_le32(h, s->version);
    ml_store_le32(h + 4, B);
    ml_store_le32(h + 8, H);
    ml_store_le32(h + 12, 0);
    ml_store_le32(h + 16, U);
    ml_store_le64(h + 20, count);
    memset(h + 28, 0, 64);
    // The first digest covers bytes 0 to 91 alone, so the sizes can be checked from a short read
    // before the length of the whole header is known.
    sf_md5_digest(h, 92, h + 92);
    ml_free_list_serialise(s->head, h + 108 + U, free_area(H, B, U));
    uint64_t P = uint64_t(H) * B;
    // The second digest runs from the user header to the last 16 bytes of the header blocks. It
    // must come after the free list is serialised and after the caller has filled in the user
    // header, or the next load rejects the header.
    sf_md5_digest(h + 108, P - 16 - 108, h + P - 16);
}

// Decoded fixed fields of a header. N counts blocks of the whole data file, header blocks
// included, so the highest valid index is N - 1.
struct primary {
    uint32_t version, B, H, U;
    uint64_t N;
};

// Shared by the data file and the journal, whose image starts with the same header. The digest is
// tested before a field is used, and out is filled in even when a later range check fails, so it
// is meaningful only on a null return.
ml_error_stack *check_primary(const uint8_t *p, primary *out) {
    if (!sf_md5_verify(p, 92, p + 92)) return corrupt("Disk stash primary header corrupt.");
    if (ml_load_le32(p + 12) != 0)
        return corrupt("Disk stash primary header contains invalid magic number.");
    out->version = ml_load_le32(p);
    out->B = ml_load_le32(p + 4);
    out->H = ml_load_le32(p + 8);
    out->U = ml_load_le32(p + 16);
    out->N = ml_load_le64(p + 20);
    // 180 is the 124 fixed bytes plus 56 for the free list, the same minimum that create reaches
    // with its smallest f of 4: 8 * 4 + 148. Passing this also means H is not zero, so N - 1
    // cannot wrap once N >= H holds.
    if (uint64_t(out->H) * out->B < uint64_t(out->U) + 180)
        return corrupt("Disk stash header size mismatch.");
    if (out->B < 72) return corrupt("Disk stash header corrupt, blocks too small.");
    // Dividing the limit instead of multiplying N keeps the test itself from overflowing, and
    // afterwards N * B is at most 2^62. The block size test above has to run first because it
    // rules out a division by zero.
    if (out->N < out->H || out->N > (uint64_t(1) << 62) / out->B)
        return corrupt("Disk stash header size mismatch.");
    return nullptr;
}

// Zeroed scratch memory aligned to 512 bytes and freed with the scope. Allocation failure shows as
// a null p rather than an error.
struct aligned_buffer {
    explicit aligned_buffer(uint64_t n) {
        if (posix_memalign(&p, 512, n == 0 ? 512 : n) != 0) p = nullptr;
        if (p != nullptr) memset(p, 0, n);
    }
    ~aligned_buffer() { free(p); }
    uint8_t *bytes() { return static_cast<uint8_t *>(p); }
    void *p = nullptr;
};

// Drops the cached overflow lists without saving them, modified ones included. Callers use it
// where the cache holds placeholders or where the lists are to be read again from the data file.
void clear_overflow(ml_disk_stash *s) {
    for (auto &n : s->overflow) ml_free_list_destroy(n.list);
    s->overflow.clear();
}

// Loads the header from f (the data file when data is set).
ml_error_stack *load_header(ml_disk_stash *s, ml_array_file *f, bool data, uint32_t growth,
                            io_stat *st, ml_log *log, std::vector<uint8_t> *user) {
    if (ml_array_file_get_length(f) < ML_DISK_STASH_PRIMARY)
        return corrupt("Disk stash corrupt, too small.");
    // The real block size is unknown until the primary header has been checked, so the first read
    // treats the file as made of blocks of ML_DISK_STASH_PRIMARY bytes. The true size is set right
    // after the check.
    ml_array_file_set_block_size(f, ML_DISK_STASH_PRIMARY);
    uint8_t p[ML_DISK_STASH_PRIMARY];
    bool sr = false;
    ml_error_stack *e = ml_array_file_read_blocks(f, st, 0, 1, &sr, p);
    if (e != nullptr) return recode(e, ML_DISK_STASH_READ);
    primary h;
    e = check_primary(p, &h);
    if (e != nullptr) return e;
    ml_array_file_set_block_size(f, h.B);
    if (ml_array_file_get_length(f) / h.B < h.H) return corrupt("Disk stash corrupt, too small.");
    if (data) {
        bool trimmed = false;
        uint64_t dropped = 0;
        e = ml_array_file_trim_partial_block(f, st, &trimmed, &dropped);
        // The header's N decides where the file ends. With N of 100, a file of 103 blocks is cut
        // back to 100, since no committed header refers to the three extra ones.
        if (e == nullptr && ml_array_file_get_block_count(f, nullptr) > h.N) {
            e = ml_array_file_truncate_blocks(f, st, h.N);
            trimmed = true;
        }
        if (e != nullptr) return recode(e, ML_DISK_STASH_WRITE);
        if (trimmed && log != nullptr)
            ML_LOG(log, ml_log_level::Warning, "Ignoring excess trailing bytes in %s.",
                   f->path.c_str());
        // The opposite case: with N of 100 and 98 blocks allocated, the file is extended by 2 so
        // that every index the header allows has a place in it.
        uint64_t have = ml_array_file_get_allocated_blocks(f, nullptr);
        if (have < h.N) {
            e = ml_array_file_resize_blocks(f, st, static_cast<int64_t>(h.N - have), false);
            if (e != nullptr) return recode(e, ML_DISK_STASH_WRITE);
        }
    }
    uint64_t P = uint64_t(h.H) * h.B;
    aligned_buffer blocks(P);
    if (blocks.p == nullptr)
        return ml_error_stack_create(ML_DISK_STASH_NO_MEMORY, "Out of memory.");
    e = ml_array_file_read_blocks(f, st, 0, h.H, &sr, blocks.p);
    if (e != nullptr) return recode(e, ML_DISK_STASH_READ);
    // Nothing in the stash has been replaced up to this point except the file block sizes, so a
    // bad digest or an unreadable free list leaves the old head list and counts as they were. That
    // lets open try again with the journal's header.
    if (!sf_md5_verify(blocks.bytes() + 108, P - 16 - 108, blocks.bytes() + P - 16))
        return corrupt("Disk stash extended header corrupt.");
    ml_free_list *list = nullptr;
    e = ml_free_list_deserialise(&list, blocks.bytes() + 108 + h.U, free_area(h.H, h.B, h.U),
                                 h.H, h.N - 1);
    if (e != nullptr) return recode(e, ML_DISK_STASH_CORRUPT);
    if (user != nullptr) user->assign(blocks.bytes() + 108, blocks.bytes() + 108 + h.U);
    ml_free_list_destroy(s->head);
    s->head = list;
    clear_overflow(s);
    s->version = h.version;
    s->block_size = h.B;
    s->header_blocks = h.H;
    s->user_length = h.U;
    // The file just read already has its block size; this gives the other one of the pair the same
    // size.
    ml_array_file_set_block_size(data ? s->journal : s->data, h.B);
    uint32_t cap = ml_free_list_get_capacity(list);
    // Growth is capped at the head list's capacity because ml_disk_stash_allocate_block pushes
    // that many new indices into an empty head list in one go. Zero asks for the largest step.
    s->growth = growth == 0 || growth > cap ? cap : growth;
    s->on_disk = h.N;
    s->count = h.N;
    // Numbering starts over here, and read_journal raises the number again if the journal on disk
    // carries a higher one.
    s->journal_number = 0;
    // A copy of the header as last committed. ml_disk_stash_rollback rebuilds the free list and
    // block count from it.
    s->committed.assign(blocks.bytes(), blocks.bytes() + P);
    return nullptr;
}

// Walks the overflow chain from the head list and reads lists from the data file until the free
// indices in memory reach s->reserve or the chain ends. Lists already cached are walked first and
// must match the chain in order. Because the reserve is tested after a list has been counted, a
// reserve of 0 still brings in one list when the chain is not empty.
ml_error_stack *load_overflow(ml_disk_stash *s, io_stat *st) {
    ML_ASSERT(s->count == ml_free_list_get_maximum(s->head) + 1,
              "Free list out of sync with file size.");
    ML_ASSERT(ml_free_list_get_minimum(s->head) == s->header_blocks,
              "Free list out of sync with header size.");
    // A null list marks placeholders left by read_journal: they carry block indices but no
    // contents, so they are thrown away and read afresh.
    if (!s->overflow.empty() && s->overflow.front().list == nullptr) clear_overflow(s);
    uint64_t c = ml_free_list_get_overflow_index(s->head);
    uint64_t known = ml_free_list_get_count(s->head);
    uint32_t B = s->block_size;
    // A chain visits each block at most once: no longer than the blocks the
    // data file holds plus the lists cached in memory.
    uint64_t limit = std::min<uint64_t>(s->count, ml_array_file_get_length(s->data) / B +
                                                      s->overflow.size());
    uint64_t steps = 0;
    size_t at = 0;
    aligned_buffer block(B);
    while (c != 0) {
        if (++steps > limit) return corrupt("Disk stash free list corrupt, overflow chain loops.");
        ml_free_list *list = nullptr;
        if (at < s->overflow.size()) {
            ML_ASSERT(s->overflow[at].index == c, "Overflow list inconsistent.");
            list = s->overflow[at].list;
        } else {
            // A block at or past on_disk has never been written, and one below header_blocks would
            // be the header itself, so neither can hold an overflow list.
            if (c >= s->on_disk || c < s->header_blocks)
                return corrupt("Disk stash free list corrupt, read reference out of range.");
            bool sr = false;
            ml_error_stack *e = ml_array_file_read_blocks(s->data, st, c, 1, &sr, block.p);
            if (e != nullptr) return recode(e, ML_DISK_STASH_READ);
            // An overflow block is a serialised list in its first B - 16 bytes followed by their
            // digest, the form in which ml_disk_stash_write_back lays it out.
            if (!sf_md5_verify(block.bytes(), B - 16, block.bytes() + B - 16))
                return corrupt("Disk stash free list overflow corrupt.");
            e = ml_free_list_deserialise(&list, block.bytes(), B - 16, s->header_blocks,
                                         s->count - 1);
            if (e != nullptr) return recode(e, ML_DISK_STASH_CORRUPT);
            s->overflow.push_back({c, false, list});
        }
        at++;
        known += ml_free_list_get_count(list);
        c = ml_free_list_get_overflow_index(list);
        if (known >= s->reserve) break;
    }
    return nullptr;
}

// The journal's own fields after checking. k is the number of overflow list blocks and n the
// number of user blocks; after is the block count of the data file once the batch is applied.
struct journal_view {
    uint64_t number, before, after, length;
    uint32_t k, n;
};

// Reads and checks the journal into the journal cache.
ml_error_stack *read_journal(ml_disk_stash *s, io_stat *st, std::vector<uint8_t> *user,
                             journal_view *out) {
    uint32_t B = s->block_size, H = s->header_blocks;
    uint64_t length = ml_array_file_get_length(s->journal);
    if (length == 0) return corrupt("Disk stash journal empty.");
    if (length < ml_disk_stash_journal_size(B, H, 0)) return corrupt("Disk stash journal too small.");
    if (length > ML_DISK_STASH_JOURNAL_MAX) return corrupt("Disk stash journal too big.");
    // The length is rounded up to whole blocks and the buffer zeroed, so a file that ends inside a
    // block still leaves defined bytes to the end of the buffer. A length of 10000 with blocks of
    // 4096 takes 3 blocks, 12288 bytes.
    uint64_t blocks = (length + B - 1) / B;
    if (s->cache_capacity < blocks * B) {
        free(s->cache);
        s->cache = nullptr;
        void *p = nullptr;
        if (posix_memalign(&p, 512, blocks * B) != 0)
            return ml_error_stack_create(ML_DISK_STASH_NO_MEMORY, "Out of memory.");
        s->cache = static_cast<uint8_t *>(p);
        s->cache_capacity = blocks * B;
        if (s->cache_capacity > s->cache_peak) s->cache_peak = s->cache_capacity;
    }
    uint8_t *j = s->cache;
    bool sr = false;
    memset(j, 0, blocks * B);
    ml_error_stack *e = ml_array_file_read_at(s->journal, st, 0, 0, &sr, j, length);
    if (e != nullptr) return recode(e, ML_DISK_STASH_READ);
    primary h;
    e = check_primary(j, &h);
    if (e != nullptr) return e;
    // The image is laid out with the stash's own sizes, so a journal whose block size, header size
    // or user header length differs cannot be indexed with the offsets used below.
    if (h.B != B) return corrupt("Journal block size mismatch.");
    if (h.H != H) return corrupt("Journal header block count mismatch.");
    if (h.U != s->user_length) return corrupt("Journal user header size mismatch.");
    uint64_t P = uint64_t(H) * B;
    if (!sf_md5_verify(j + 108, P - 16 - 108, j + P - 16))
        return corrupt("Disk stash journal extended header corrupt.");
    // This digest covers the header blocks together with the batch number, block counts and length
    // that follow them, so those fields are checked before they are used.
    if (!sf_md5_verify(j, P + 60, j + P + 60)) return corrupt("Disk stash journal corrupt.");
    journal_view v;
    v.number = ml_load_le64(j + P);
    v.before = ml_load_le64(j + P + 8);
    v.after = ml_load_le64(j + P + 16);
    v.length = ml_load_le32(j + P + 24);
    // The file may be longer than the batch it holds, because a larger earlier batch can leave a
    // tail behind. The recorded length decides, and a file shorter than that was not written
    // completely.
    if (v.length > length) return corrupt("Disk stash journal incomplete.");
    // Without this lower bound the subtraction in the next digest check would wrap, and the fields
    // up to offset P + 108 might lie outside the batch.
    if (v.length < P + 108) return corrupt("Journal length mismatch.");
    if (!sf_md5_verify(j + P + 92, v.length - P - 92, j + P + 76))
        return corrupt("Disk stash journal corrupt.");
    // The batch number is stored in both digested halves. Each half can be whole on its own and
    // still belong to a different batch; unequal numbers reveal such a mix.
    if (ml_load_le64(j + P + 92) != v.number) return corrupt("Disk stash journal incomplete, ID mismatch.");
    v.k = ml_load_le32(j + P + 100);
    v.n = ml_load_le32(j + P + 104);
    // Ties k and n to the length already checked against the file, so the index loops below stay
    // within the buffer.
    if (v.length != ml_disk_stash_journal_size(B, H, uint64_t(v.k) + v.n))
        return corrupt("Journal length mismatch.");
    if (v.after != h.N || v.after < H) return corrupt("Journal length mismatch.");
    // Indices must fall between the header blocks and the new end of the data file. A batch
    // replaces the header through its own image and never through a listed block.
    for (uint32_t i = 0; i < v.k; i++) {
        uint64_t x = ml_load_le64(j + P + 108 + 8 * uint64_t(i));
        if (x >= v.after || x < H) return corrupt("Disk stash journal has overflow blocks out of range.");
    }
    for (uint32_t i = 0; i < v.n; i++) {
        uint64_t x = ml_load_le64(j + P + 108 + 8 * (uint64_t(v.k) + i));
        if (x >= v.after || x < H) return corrupt("Disk stash journal has user blocks out of range.");
    }
    s->journal_count = v.after;
    clear_overflow(s);
    // Placeholders record where the overflow blocks go but hold no list. The other methods
    // recognise them by the null list at the front and clear them before use.
    for (uint32_t i = 0; i < v.k; i++)
        s->overflow.push_back({ml_load_le64(j + P + 108 + 8 * uint64_t(i)), false, nullptr});
    s->batch.assign(v.n, 0);
    for (uint32_t i = 0; i < v.n; i++) s->batch[i] = ml_load_le64(j + P + 108 + 8 * (uint64_t(v.k) + i));
    // The number never moves backwards, so the next batch is numbered above both the journal on
    // disk and what this stash has written.
    if (v.number > s->journal_number) s->journal_number = v.number;
    if (user != nullptr) user->assign(j + 108, j + 108 + s->user_length);
    *out = v;
    return nullptr;
}

// Writes the image in the journal cache in place: its blocks (overflow
// free lists, then user blocks) at the indices it lists, a sync, then the
// header blocks and a sync. The data file grows to the image's block count
// first.
ml_error_stack *write_in_place(ml_disk_stash *s, io_stat *st) {
    const uint32_t B = s->block_size, H = s->header_blocks;
    const uint64_t P = uint64_t(H) * B;
    const uint8_t *j = s->cache;
    // Everything needed is taken from the image rather than from the stash's current counts. The
    // write can therefore be repeated later from the same cache, even after blocks have been
    // allocated or freed in memory.
    const uint64_t after = ml_load_le64(j + P + 16);
    const uint64_t x = uint64_t(ml_load_le32(j + P + 100)) + ml_load_le32(j + P + 104);
    // Number of blocks taken by the batch fields and the index list, that is 108 + 8 * x bytes
    // rounded up. With x of 4 and B of 4096, 139 / 4096 + 1 gives 1; with B of 72 the same list
    // takes 2.
    const uint64_t I = (8 * x + 107) / B + 1;
    ml_error_stack *e = nullptr;
    // on_disk only ever rises here, so an image with a smaller block count leaves the data file's
    // length alone.
    if (s->on_disk < after) {
        uint64_t have = ml_array_file_get_allocated_blocks(s->data, nullptr);
        if (have < after) {
            e = ml_array_file_resize_blocks(s->data, st, static_cast<int64_t>(after - have), true);
            if (e != nullptr) return e;
        }
        s->on_disk = after;
    }
    for (uint64_t i = 0; i < x && e == nullptr; i++)
        e = ml_array_file_write_blocks(s->data, st, ml_load_le64(j + P + 108 + 8 * i), 1,
                                       j + P + (I + i) * B);
    // The listed blocks are made durable before the header that refers to them. In the other order
    // a crash could leave a header whose free list chain points at overflow blocks not yet
    // written.
    if (e == nullptr) e = ml_array_file_sync(s->data);
    if (e == nullptr) e = ml_array_file_write_blocks(s->data, st, 0, H, j);
    if (e == nullptr) e = ml_array_file_sync(s->data);
    return e;
}

// Replays a journal that read_journal has just placed in the cache. The head list is taken from
// the image, the counts are brought into line, the image is written in place, and the overflow
// lists are then read back from the data file. That last step needs the blocks in place, so it
// cannot move earlier.
ml_error_stack *apply_image(ml_disk_stash *s, io_stat *st, const journal_view &v) {
    uint32_t B = s->block_size, H = s->header_blocks;
    uint64_t P = uint64_t(H) * B;
    uint8_t *j = s->cache;
    ml_free_list *list = nullptr;
    ml_error_stack *e = ml_free_list_deserialise(&list, j + 108 + s->user_length,
                                                 free_area(H, B, s->user_length), H, v.after - 1);
    if (e != nullptr) return recode(e, ML_DISK_STASH_CORRUPT);
    ml_free_list_destroy(s->head);
    s->head = list;
    clear_overflow(s);
    // The data file is extended before the image is written if it is shorter than the batch
    // expects. If the stash already has more blocks, its count stays and the list's maximum is
    // raised to match, since load_overflow asserts that count equals maximum + 1.
    if (s->count < v.after) {
        uint64_t have = ml_array_file_get_allocated_blocks(s->data, nullptr);
        if (have < v.after) {
            e = ml_array_file_resize_blocks(s->data, st, static_cast<int64_t>(v.after - have), false);
            if (e != nullptr) {
                ml_error_stack_push(e, "Unable to increase stash size to accommodate journal.");
                return recode(e, ML_DISK_STASH_WRITE);
            }
        }
        s->count = v.after;
        if (s->on_disk < v.after) s->on_disk = v.after;
    } else if (s->count > v.after) {
        e = ml_free_list_set_maximum(s->head, s->count - 1);
        if (e != nullptr) return recode(e, ML_DISK_STASH_CORRUPT);
    }
    e = write_in_place(s, st);
    if (e != nullptr) return recode(e, ML_DISK_STASH_WRITE);
    s->in_place_pending = false;
    s->committed.assign(j, j + P);
    return load_overflow(s, st);
}

// Releases everything without writing a batch, so changes made since the last write back are lost.
// File close errors are dropped because the stash is going away. The pointers are tested because a
// failed open gets here with one or both files not yet opened.
void free_stash(ml_disk_stash *s, io_stat *st, ml_log *log) {
    free(s->cache);
    for (ml_array_file *f : {s->data, s->journal}) {
        if (f == nullptr) continue;
        ml_error_stack *e = ml_array_file_destroy(f, st, log);
        if (e != nullptr) ml_error_stack_destroy(e);
    }
    clear_overflow(s);
    ml_free_list_destroy(s->head);
    // The overwritten magics let ml_disk_stash_check catch a handle used after close while the
    // memory has not yet been reused.
    s->magic1 = ML_DISK_STASH_DEAD1;
    s->magic2 = ML_DISK_STASH_DEAD2;
    delete s;
}

// Lists become modified only at the front of the chain, whether newly pushed or balanced, so the
// modified ones form a prefix and counting up to the first unmodified list finds them all. These
// are the lists a batch has to rewrite.
uint32_t modified_prefix(const ml_disk_stash *s) {
    uint32_t k = 0;
    while (k < s->overflow.size() && s->overflow[k].modified) k++;
    return k;
}

}  // namespace

void ml_disk_stash_check(const ml_disk_stash *s) {
    ML_ASSERT(s != nullptr, "Stash is NULL.");
    // Kept alongside the assertion so that a null handle is not dereferenced should the assertion
    // return.
    if (s == nullptr) return;
    ML_ASSERT(s->magic1 == ML_DISK_STASH_MAGIC1, "Header magic invalid.");
    ML_ASSERT(s->magic2 == ML_DISK_STASH_MAGIC2, "Trailer magic invalid.");
    ML_ASSERT(s->journal != nullptr, "NULL journal.");
    ML_ASSERT(s->data != nullptr, "NULL store.");
}

// Journal bytes for x blocks: H header blocks, the batch fields with their index list, then the x
// blocks themselves. With B of 4096, H of 1 and x of 4, that is 4096 * (0 + 1 + 1) + 4 * 4096 =
// 24576. The result is always a whole number of blocks.
uint64_t ml_disk_stash_journal_size(uint32_t B, uint32_t H, uint64_t x) {
    return uint64_t(B) * ((8 * x + 107) / B + H + 1) + x * B;
}

// Rounds U + 8 * f + 148 bytes up to whole blocks. With B of 512, U of 400 and f of 10, 627 / 512
// + 1 gives 2 blocks, while a U of 100 gives 327 / 512 + 1, which is 1.
uint32_t ml_disk_stash_header_blocks(uint32_t B, uint32_t U, uint32_t f) {
    return static_cast<uint32_t>((uint64_t(U) + 8 * uint64_t(f) + 147) / B + 1);
}

// Builds a new stash on disk and leaves it closed. The header is composed through a temporary
// stash on the stack that holds just the fields build_header reads, and the data file is finished
// and synced before the empty journal is created.
ml_error_stack *ml_disk_stash_create(const char *data_affinity, const char *journal_affinity,
                                     const char *name, const void *user_header,
                                     uint32_t U, uint32_t B, uint32_t f, uint64_t initial,
                                     io_stat *st, uint64_t *header_bytes, ml_log *log) {
    ML_ASSERT(B >= 72, "Block size too small.");
    ML_ASSERT(f > 3, "Free list size too small.");
    ML_ASSERT(header_bytes != nullptr, "NULL stash size pointer.");
    if (B < 72 || f <= 3) return ml_error_stack_create(-1, "Invalid arguments.");
    uint32_t H = ml_disk_stash_header_blocks(B, U, f);
    ML_ASSERT(uint64_t(H) * B >= uint64_t(U) + 8 * uint64_t(f) + 148, "Header too short.");
    ml_disk_stash s{};
    s.magic1 = ML_DISK_STASH_MAGIC1;
    s.magic2 = ML_DISK_STASH_MAGIC2;
    s.version = 2;
    s.block_size = B;
    s.header_blocks = H;
    s.user_length = U;
    s.head = ml_free_list_create_for_block(free_area(H, B, U), H, ~uint64_t(0));
    uint64_t cap = ml_free_list_get_capacity(s.head);
    // The initial free blocks must all fit in the head list, because no overflow lists are written
    // here. A larger request is quietly reduced, so N can come out smaller than the caller asked
    // for.
    if (initial > cap) initial = cap;
    uint64_t N = H + initial;
    std::string dp = data_path(name), jp = journal_path(name);
    ml_error_stack *e = ml_array_file_create_file(st, dp.c_str(), B, N, data_affinity, log);
    ml_array_file *data = nullptr;
    if (e == nullptr) e = ml_array_file_create(dp.c_str(), B, false, true, st, &data);
    if (e != nullptr) {
        ml_free_list_destroy(s.head);
        return recode(e, ML_DISK_STASH_READ);
    }
    ml_free_list_push_range(s.head, H, initial);
    aligned_buffer h(uint64_t(H) * B);
    // The buffer starts zeroed, so a null user header is stored as U zero bytes.
    if (U != 0 && user_header != nullptr) memcpy(h.bytes() + 108, user_header, U);
    build_header(&s, h.bytes(), N);
    ml_free_list_destroy(s.head);
    e = ml_array_file_resize_blocks(data, st, static_cast<int64_t>(H), false);
    if (e == nullptr) e = ml_array_file_write_blocks(data, st, 0, H, h.p);
    if (e == nullptr) e = ml_array_file_sync(data);
    // The file is closed whether or not the writes succeeded, and an earlier write error takes
    // precedence over one from closing.
    e = ml_error_stack_keep_first(e, ml_array_file_destroy(data, st, log));
    if (e != nullptr) return recode(e, ML_DISK_STASH_WRITE);
    *header_bytes = uint64_t(H) * B;
    e = ml_array_file_create_file(st, jp.c_str(), B, 0, journal_affinity, log);
    return recode(e, ML_DISK_STASH_READ);
}

// Opens both files and loads the header from the data file, or from the journal if the data header
// is damaged and use_journal allows it. When the data header is good, a valid journal is only
// inspected: its user header is handed back, and the caller chooses between
// ml_disk_stash_apply_journal, ml_disk_stash_finish_open and dropping it. journal_used is set only
// when the journal was replayed here.
ml_error_stack *ml_disk_stash_open(const char *journal_affinity, const char *name,
                                   bool use_journal, uint64_t reserve, uint32_t growth,
                                   const char *display, io_stat *st, ml_log *log,
                                   ml_disk_stash **out, std::vector<uint8_t> *user_header,
                                   bool *journal_existed, bool *journal_used,
                                   std::vector<uint8_t> *journal_user_header) {
    ML_ASSERT(out != nullptr, "Passed NULL stash handle.");
    ML_ASSERT(user_header != nullptr, "Passed NULL user header handle.");
    ML_ASSERT(journal_user_header != nullptr, "Passed NULL journal header handle.");
    ML_ASSERT(journal_used != nullptr, "Passed NULL used journal pointer.");
    ML_ASSERT(journal_existed != nullptr, "Passed NULL journal existed pointer.");
    *out = nullptr;
    user_header->clear();
    journal_user_header->clear();
    *journal_existed = false;
    *journal_used = false;
    if (display == nullptr) display = name;
    auto *s = new ml_disk_stash{};
    s->magic1 = ML_DISK_STASH_MAGIC1;
    s->magic2 = ML_DISK_STASH_MAGIC2;
    s->name = name;
    s->reserve = reserve;
    std::string dp = data_path(name), jp = journal_path(name);
    // Every failure after the stash is allocated goes through here, so the handle is released and
    // neither output vector keeps data from a stash that did not open.
    auto fail = [&](ml_error_stack *e) {
        ml_error_stack_push(e, "Unable to open disk stash %s.", dp.c_str());
        free_stash(s, st, log);
        user_header->clear();
        journal_user_header->clear();
        return e;
    };
    ml_error_stack *e =
        ml_array_file_create(dp.c_str(), ML_DISK_STASH_PRIMARY, false, true, st, &s->data);
    if (e != nullptr) return fail(recode(e, ML_DISK_STASH_READ));
    struct stat sb;
    // An empty journal counts as none. That is the state left by create and by
    // ml_disk_stash_drop_journal.
    if (stat(jp.c_str(), &sb) == 0 && sb.st_size > 0) {
        *journal_existed = true;
    } else {
        e = ml_array_file_create_file(st, jp.c_str(), ML_DISK_STASH_PRIMARY, 0, journal_affinity,
                                      log);
        if (e != nullptr) return fail(recode(e, ML_DISK_STASH_WRITE));
    }
    e = ml_array_file_create(jp.c_str(), ML_DISK_STASH_PRIMARY, false, true, st, &s->journal);
    if (e != nullptr) return fail(recode(e, ML_DISK_STASH_READ));
    e = load_header(s, s->data, true, growth, st, log, user_header);
    if (e == nullptr) {
        if (*journal_existed) {
            journal_view v;
            ml_error_stack *je = read_journal(s, st, journal_user_header, &v);
            // A journal that fails its checks is no error while the data file's header is good.
            // Clearing the user header tells the caller, and the test below, that there is nothing
            // to replay.
            if (je != nullptr) {
                if (log != nullptr)
                    ML_LOG(log, ml_log_level::Debug, "%s journal error: %s", display,
                           ml_error_stack_text(je, 3));
                ml_error_stack_destroy(je);
                journal_user_header->clear();
            }
            // read_journal left the batch indices and placeholders behind. They are removed
            // because the batch has not been applied.
            s->batch.clear();
            clear_overflow(s);
        }
        // With a journal to reconcile, the overflow free lists are read
        // later (finish_open, or the journal's replay): the data file's
        // header may still name blocks its last batch rewrote in place
        // before a crash, which only the replay makes whole.
        if (!*journal_existed || journal_user_header->empty()) {
            e = load_overflow(s, st);
            if (e != nullptr) return fail(e);
        }
        *out = s;
        return nullptr;
    }
    // Read or write failures and memory shortage do not lead to the journal; replaying over a file
    // that is merely unreadable for the moment would be wrong.
    if (ml_error_stack_code(e) != ML_DISK_STASH_CORRUPT || !use_journal) return fail(e);
    // The data file's header is damaged: take the header from the journal.
    ml_error_stack *je = load_header(s, s->journal, false, growth, st, log, user_header);
    // If the journal has no usable header either, the caller gets the data file's error, since
    // that is the one that describes the original trouble.
    if (je != nullptr) {
        ml_error_stack_destroy(je);
        return fail(e);
    }
    if (log != nullptr) {
        ML_LOG(log, ml_log_level::Debug, "%s using journal, error was: %s", display,
               ml_error_stack_text(e, 3));
        ML_LOG(log, ml_log_level::Warning, "%s header corrupt. Attempting to apply journal.",
               display);
    }
    ml_error_stack_destroy(e);
    // The data file's sizes were not set up by a header load.
    uint64_t have = ml_array_file_get_allocated_blocks(s->data, nullptr);
    if (have < s->count) {
        e = ml_array_file_resize_blocks(s->data, st, static_cast<int64_t>(s->count - have), false);
        if (e != nullptr) return fail(recode(e, ML_DISK_STASH_WRITE));
    }
    e = ml_disk_stash_apply_journal(s, st, log);
    if (e != nullptr) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Debug, "%s failed to be repaired with journal.", display);
        return fail(e);
    }
    if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "%s journal applied.", display);
    *journal_used = true;
    // load_overflow asserts that the list's maximum is count - 1, so the two are brought into step
    // before it runs.
    e = ml_free_list_set_maximum(s->head, s->count - 1);
    if (e != nullptr) return fail(recode(e, ML_DISK_STASH_CORRUPT));
    e = load_overflow(s, st);
    if (e != nullptr) return fail(e);
    *out = s;
    return nullptr;
}

// Completes an open that held back the overflow lists because a journal was present. It is the
// path for a caller that goes on without replaying that journal; a replay loads the lists itself.
ml_error_stack *ml_disk_stash_finish_open(ml_disk_stash *s, uint64_t reserve, io_stat *st,
                                          ml_log *) {
    ml_disk_stash_check(s);
    s->reserve = reserve;
    return load_overflow(s, st);
}

void ml_disk_stash_close(ml_disk_stash *s, io_stat *st, ml_log *log) {
    if (s == nullptr) return;
    ml_disk_stash_check(s);
    free_stash(s, st, log);
}

void ml_disk_stash_close_delete(ml_disk_stash *s, io_stat *st, ml_log *log) {
    if (s == nullptr) return;
    ml_disk_stash_check(s);
    // The name is copied first because free_stash deletes the stash that owns it.
    std::string name = s->name;
    free_stash(s, st, log);
    // A failed removal is reported to the fences; the stash is gone either way.
    ml_error_stack_drop(ml_disk_stash_delete(name.c_str()));
}

// True only if neither file exists. A stat failure other than ENOENT also gives false, so a path
// that cannot be examined is not taken for a free name.
bool ml_disk_stash_absent(const char *name) {
    for (const std::string &p : {data_path(name), journal_path(name)}) {
        struct stat sb;
        if (stat(p.c_str(), &sb) == 0 || errno != ENOENT) return false;
    }
    return true;
}

// Looks at the data file alone, so a leftover journal does not make a stash exist, though
// ml_disk_stash_absent would still see it.
ml_error_stack *ml_disk_stash_exists(const char *name, io_stat *st, ml_log *, bool *exists) {
    return recode(ml_array_file_exists(st, data_path(name).c_str(), exists), ML_DISK_STASH_READ);
}

// The data file is removed before its journal and the first failure ends the work. A stop between
// the two leaves a lone journal, never a data file that has lost its journal.
ml_error_stack *ml_disk_stash_delete(const char *name) {
    for (const std::string &p : {data_path(name), journal_path(name)}) {
        ml_disk_kill_point("unlink", p.c_str(), 1);
        if (ml_error_stack *e = ml_io_remove_file(p.c_str())) return recode(e, ML_DISK_STASH_WRITE);
    }
    return nullptr;
}

// Both stashes must be closed, and the source's last batch must already be in place, because its
// journal is removed without being replayed.
ml_error_stack *ml_disk_stash_replace_closed(const char *source, const char *target) {
    // Both journals go first: a stash closed with everything in place needs
    // none, and a journal must never meet the other stash's data file.
    for (const std::string &p : {journal_path(target), journal_path(source)}) {
        // The fence is consulted before the file is touched, and a refusal ends the replacement
        // with both data files still under their own names.
        if (ml_error_stack *e = ml_fence_check(p.c_str())) return recode(e, ML_DISK_STASH_WRITE);
        ml_disk_kill_point("unlink", p.c_str(), 1);
        if (ml_error_stack *e = ml_io_remove_file(p.c_str())) return recode(e, ML_DISK_STASH_WRITE);
    }
    return recode(ml_io_array_file_rename(nullptr, data_path(source).c_str(),
                                          data_path(target).c_str()),
                  ML_DISK_STASH_WRITE);
}

// Gives up whatever the journal holds by cutting it to zero length and syncing, so the next open
// treats it as absent. The batch list is cleared even if that fails.
ml_error_stack *ml_disk_stash_drop_journal(ml_disk_stash *s, io_stat *st) {
    ml_disk_stash_check(s);
    ml_error_stack *e = ml_array_file_truncate_blocks(s->journal, st, 0);
    if (e == nullptr) e = ml_array_file_sync(s->journal);
    s->batch.clear();
    return recode(e, ML_DISK_STASH_WRITE);
}

// For a closed stash. The order is the same as in ml_disk_stash_rename, journal first and data
// file last, but a failure of the second step is returned without moving the journal back.
ml_error_stack *ml_disk_stash_rename_files(const char *old_name, const char *new_name) {
    ml_error_stack *e = ml_io_array_file_rename(nullptr, journal_path(old_name).c_str(),
                                                journal_path(new_name).c_str());
    if (e == nullptr)
        e = ml_io_array_file_rename(nullptr, data_path(old_name).c_str(),
                                    data_path(new_name).c_str());
    return recode(e, ML_DISK_STASH_WRITE);
}

ml_error_stack *ml_disk_stash_rename(ml_disk_stash *s, const char *new_name, ml_log *log) {
    ml_disk_stash_check(s);
    ML_ASSERT(ml_array_file_is_open(s->data), "Disk stash store not open.");
    ML_ASSERT(ml_array_file_is_open(s->journal), "Disk stash journal not open.");
    // The journal goes first and the data file last: the data file is what
    // tells that the stash is at the new name (an unfinished repair index,
    // say, is known by its data file).
    std::string od = s->data->path, oj = s->journal->path;
    std::string nd = data_path(new_name), nj = journal_path(new_name);
    ml_error_stack *e = ml_array_file_rename(s->journal, nj.c_str());
    if (e != nullptr) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Error, "Renaming disk stash %s from \"%s\" to \"%s\" failed: %s",
                   "journal", oj.c_str(), nj.c_str(), ml_error_stack_text(e, 3));
        return recode(e, ML_DISK_STASH_WRITE);
    }
    e = ml_array_file_rename(s->data, nd.c_str());
    if (e != nullptr) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Error, "Renaming disk stash %s from \"%s\" to \"%s\" failed: %s",
                   "data file", od.c_str(), nd.c_str(), ml_error_stack_text(e, 3));
        // The journal is moved back so that both files share the old name again. If this fails too
        // it is only logged, and the caller still receives the data file's error.
        ml_error_stack *back = ml_array_file_rename(s->journal, oj.c_str());
        if (back != nullptr) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Error,
                       "Renaming disk stash %s from \"%s\" to \"%s\" failed (unwinding journal "
                       "rename after failed data file rename)",
                       "journal", nj.c_str(), oj.c_str());
            ml_error_stack_destroy(back);
        }
        return recode(e, ML_DISK_STASH_WRITE);
    }
    // The name changes only once both files have moved, so after a failed rename it still gives
    // the old paths.
    s->name = new_name;
    // The rename completes a state: make it durable.
    std::string dir = nd;
    // dirname may modify the string it is given, hence the separate copy of the path. A failed
    // folder sync is returned as an error although both files and s->name already carry the new
    // name.
    return recode(ml_io_sync_folder(dirname(dir.data()), nd.c_str()), ML_DISK_STASH_WRITE);
}

// Sums the sizes of the two files by name, without opening the stash. A missing file adds nothing,
// so a stash that does not exist reports 0 and no error.
ml_error_stack *ml_disk_stash_get_file_size(const char *name, uint64_t *bytes) {
    ML_ASSERT(bytes != nullptr, "NULL p_size supplied.");
    *bytes = 0;
    for (const std::string &p : {data_path(name), journal_path(name)}) {
        struct stat sb;
        if (stat(p.c_str(), &sb) == 0) {
            *bytes += static_cast<uint64_t>(sb.st_size);
        } else if (errno != ENOENT) {
            return ml_error_stack_create_os_error(errno, "Error reading the size of \"%s\".", p.c_str());
        }
    }
    return nullptr;
}

uint64_t ml_disk_stash_get_size(const ml_disk_stash *s) {
    return ml_array_file_get_length(s->data) + ml_array_file_get_length(s->journal);
}
uint32_t ml_disk_stash_get_block_size(const ml_disk_stash *s) { return s->block_size; }
uint32_t ml_disk_stash_get_user_header_length(const ml_disk_stash *s) { return s->user_length; }
// Size of the image prepared by the latest ml_disk_stash_begin_write, whereas the next method
// gives the largest cache this stash has ever allocated.
uint64_t ml_disk_stash_get_journal_cache_used(const ml_disk_stash *s) { return s->cache_length; }
uint64_t ml_disk_stash_get_journal_cache_size(const ml_disk_stash *s) { return s->cache_peak; }
// Counts header blocks, free blocks and blocks added in memory that the data file does not hold
// yet.
uint64_t ml_disk_stash_get_block_count(const ml_disk_stash *s) { return s->count; }

// Takes an index from the head list, refilling it first if it has run dry: from the first overflow
// list if there is one, otherwise by growing the stash. The change stays in memory until a batch
// is written back.
ml_error_stack *ml_disk_stash_allocate_block(ml_disk_stash *s, uint64_t *index) {
    ml_disk_stash_check(s);
    ml_free_list *h = s->head;
    if (ml_free_list_is_exhausted(h)) {
        ML_ASSERT(ml_free_list_is_empty(h), "Free list not empty.");
        uint64_t old = s->count;
        // Growth is bookkeeping only; the data file is extended when the batch goes in place. With
        // a count of 100 and a growth of 8, the maximum rises to 107 and indices 100 to 107 are
        // pushed as free.
        s->count += s->growth;
        ML_ASSERT(s->count > old, "Block count shrunk.");
        ml_free_list_raise_maximum(h, s->growth);
        ML_ASSERT(ml_free_list_get_maximum(h) == s->count - 1, "Free list has wrong max index.");
        ml_free_list_push_range(h, old, s->growth);
    } else if (ml_free_list_is_empty(h)) {
        if (s->overflow.empty() || s->overflow.front().list == nullptr) {
            ml_error_stack *e = load_overflow(s, nullptr);
            if (e != nullptr) return e;
        }
        ML_ASSERT(!s->overflow.empty() && s->overflow.front().list != nullptr, "Overflow not read.");
        if (s->overflow.empty() || s->overflow.front().list == nullptr)
            return corrupt("Disk stash free list corrupt.");
        bool keep = true;
        ml_free_list_balance(h, s->overflow.front().list, &keep);
        // Balancing may use up the overflow list. A list that is kept has changed and must be part
        // of the next batch; one that is not kept leaves the cache, and the next in the chain
        // becomes the front.
        if (keep) {
            s->overflow.front().modified = true;
        } else {
            ml_free_list_destroy(s->overflow.front().list);
            s->overflow.pop_front();
        }
    }
    ml_free_list_pop(h, index);
    ML_ASSERT(*index >= s->header_blocks, "Disk stash corrupt, header block reported free.");
    return nullptr;
}

// Puts an allocated index back, making room in the head list first if it is full. If the first
// overflow list is full as well, a new one is started at the front of the chain; otherwise entries
// are shifted from the head into the existing one.
ml_error_stack *ml_disk_stash_free_block(ml_disk_stash *s, uint64_t index) {
    ml_disk_stash_check(s);
    ML_ASSERT(index >= s->header_blocks, "Disk stash, attempt to make header block free.");
    if (index < s->header_blocks || index >= s->count)
        return corrupt("Disk stash, attempt to free a block outside the stash.");
    ml_free_list *h = s->head;
    if (ml_free_list_is_full_with_overflow_full(h)) {
        if (!s->overflow.empty() && s->overflow.front().list == nullptr) {
            clear_overflow(s);
        } else if (!s->overflow.empty() && !s->overflow.back().modified) {
            // Before the cache gains a list, the last one may be let go if it is unmodified, since
            // it can be read again from the data file. With a reserve of 1000, a head of 400 and
            // three lists of 300, dropping the last keeps 400 + 600 = 1000, which is just enough.
            uint64_t held = ml_free_list_get_count(h);
            for (size_t i = 0; i + 1 < s->overflow.size(); i++)
                held += ml_free_list_get_count(s->overflow[i].list);
            if (held >= s->reserve) {
                ml_free_list_destroy(s->overflow.back().list);
                s->overflow.pop_back();
            }
        }
        ml_free_list *o = nullptr;
        ml_free_list_create_overflow(h, uint64_t(s->block_size) - 16, &o);
        // The new list goes to the front because the head now refers to it directly, and it is
        // marked modified because it exists only in memory so far.
        s->overflow.push_front({ml_free_list_get_overflow_index(h), true, o});
    } else if (ml_free_list_is_full(h)) {
        if (s->overflow.empty() || s->overflow.front().list == nullptr) {
            ml_error_stack *e = load_overflow(s, nullptr);
            if (e != nullptr) return e;
        }
        ML_ASSERT(!s->overflow.empty(), "Overflow free list missing.");
        if (s->overflow.empty() || s->overflow.front().list == nullptr)
            return corrupt("Disk stash free list corrupt.");
        // Balancing changes the overflow list's contents, so the list has to be journaled with the
        // next batch.
        s->overflow.front().modified = true;
        bool keep = true;
        ml_free_list_balance(h, s->overflow.front().list, &keep);
        ML_ASSERT(keep, "Overflowing free list deleted overflow.");
    }
    ml_free_list_push(h, index);
    return nullptr;
}

ml_error_stack *ml_disk_stash_read_block(ml_disk_stash *s, io_stat *st, uint64_t index,
                                         void *block, uint64_t size) {
    ml_disk_stash_check(s);
    ML_ASSERT(size == s->block_size, "Buffer incorrect size.");
    // Blocks from on_disk up to count exist only in memory, so they read as zeros without touching
    // the file. With on_disk at 100 and count at 108, index 103 gives zeros and index 108 is an
    // error. Blocks filled for a batch can be read back only after it has been written.
    if (index >= s->count)
        return ml_error_stack_create(ML_DISK_STASH_CORRUPT,
                                     "Disk stash block %lu is beyond the stash's %lu blocks.",
                                     (unsigned long)index, (unsigned long)s->count);
    if (index >= s->on_disk) {
        memset(block, 0, size);
        return nullptr;
    }
    bool sr = false;
    return recode(ml_array_file_read_blocks(s->data, st, index, 1, &sr, block), ML_DISK_STASH_READ);
}

// Makes a journal of unknown state fail its checks by zeroing its first block, which breaks the
// primary header's digest. The flag is cleared only after the sync succeeds, so
// ml_disk_stash_begin_write tries again and refuses new batches until it works.
ml_error_stack *ml_disk_stash_settle(ml_disk_stash *s, io_stat *st) {
    ml_disk_stash_check(s);
    if (!s->unsettled) return nullptr;
    const uint32_t B = s->block_size;
    void *p = nullptr;
    if (posix_memalign(&p, 512, B) != 0)
        return ml_error_stack_create(ML_DISK_STASH_NO_MEMORY, "Out of memory.");
    memset(p, 0, B);
    ml_error_stack *e = ml_array_file_write_blocks(s->journal, st, 0, 1, p);
    free(p);
    if (e == nullptr) e = ml_array_file_sync(s->journal);
    if (e == nullptr) {
        s->unsettled = false;
        return nullptr;
    }
    e = recode(e, ML_DISK_STASH_WRITE);
    ml_error_stack_push(e, "The journal of disk stash %s could not be voided after a failed "
                           "write: the stash takes no writes until it is.",
                        s->name.c_str());
    return e;
}

// Starts a batch of n user blocks. The caller then fills the user header and all n blocks through
// the two methods below and calls ml_disk_stash_write_back. Allocations and frees belong before
// this call, because the image is sized for the overflow lists that are modified now.
ml_error_stack *ml_disk_stash_begin_write(ml_disk_stash *s, uint32_t n) {
    ml_disk_stash_check(s);
    if (ml_error_stack *e = ml_disk_stash_settle(s, nullptr)) return e;
    // A batch is journaled only over a data file that holds the last one
    // wholly: a journal torn by a crash then leaves a data file that is
    // whole on its own.
    if (s->in_place_pending) {
        ml_error_stack *e = write_in_place(s, nullptr);
        if (e != nullptr) {
            e = recode(e, ML_DISK_STASH_WRITE);
            ml_error_stack_push(e, "Unable to complete the previous write of the disk stash.");
            return e;
        }
        s->in_place_pending = false;
    }
    uint32_t k = modified_prefix(s);
    // One modified overflow list and three user blocks make four blocks in the image, so with B of
    // 4096 and H of 1 the cache needs 24576 bytes.
    uint64_t need = ml_disk_stash_journal_size(s->block_size, s->header_blocks, uint64_t(k) + n);
    if (s->cache_capacity < need) {
        free(s->cache);
        s->cache = nullptr;
        s->cache_capacity = 0;
        void *p = nullptr;
        if (posix_memalign(&p, 512, need) != 0)
            return ml_error_stack_create(ML_DISK_STASH_NO_MEMORY, "Out of memory.");
        s->cache = static_cast<uint8_t *>(p);
        s->cache_capacity = need;
        if (need > s->cache_peak) s->cache_peak = need;
    }
    // Zeroing also wipes the previous user header, so it has to be supplied for every batch, even
    // if it has not changed.
    memset(s->cache, 0, need);
    s->cache_length = need;
    s->batch.assign(n, 0);
    // The overflow lists come before the user blocks in the image, so this count fixes where each
    // user block lies. ml_disk_stash_write_back checks that it still holds.
    s->batch_overflow = k;
    return nullptr;
}

uint32_t ml_disk_stash_get_write_count(const ml_disk_stash *s) {
    return static_cast<uint32_t>(s->batch.size());
}

uint8_t *ml_disk_stash_get_user_header_for_write(ml_disk_stash *s) {
    ml_disk_stash_check(s);
    ML_ASSERT(s->cache != nullptr && s->cache_length != 0,
              "Attempt to retrieve user header journal cache not initialized.");
    ML_ASSERT(s->cache_length >= 108 + uint64_t(s->user_length), "Journal cache too small.");
    // Points into the cached image, so the bytes must be filled before ml_disk_stash_write_back
    // computes the digests. The pointer does not outlive the next ml_disk_stash_begin_write, which
    // may free the buffer.
    return s->cache + 108;
}

// Assigns slot j of the batch to a block index and returns the memory to fill. Every slot must be
// claimed, because an unclaimed one keeps index 0, which is a header block.
uint8_t *ml_disk_stash_get_block_for_write(ml_disk_stash *s, uint32_t j, uint64_t index) {
    ml_disk_stash_check(s);
    if (j >= s->batch.size()) {
        ML_FAIL("Block index too high.");
        return nullptr;
    }
    s->batch[j] = index;
    uint32_t B = s->block_size;
    uint64_t x = uint64_t(s->batch_overflow) + s->batch.size();
    uint64_t I = (8 * x + 107) / B + 1;
    uint64_t at = uint64_t(s->header_blocks) * B + (I + s->batch_overflow + j) * B;
    ML_ASSERT(at + B <= s->cache_length, "Specified block index not in journal cache.");
    return s->cache + at;
}

// Completes the image, writes it to the journal and syncs, then writes the same image in place in
// the data file. The journal sync is the commit point: a failure before it voids the batch, while
// a failure after it leaves a batch that is committed and will be finished by the next
// ml_disk_stash_begin_write or by a replay.
ml_error_stack *ml_disk_stash_write_back(ml_disk_stash *s, io_stat *st, ml_log *) {
    ml_disk_stash_check(s);
    uint32_t B = s->block_size, H = s->header_blocks;
    if (!s->overflow.empty() && s->overflow.front().list == nullptr) clear_overflow(s);
    uint32_t k = modified_prefix(s);
    uint64_t n = s->batch.size();
    uint64_t L = ml_disk_stash_journal_size(B, H, k + n);
    ML_ASSERT(L % B == 0, "Journal buffer not whole number of file blocks.");
    ML_ASSERT(s->cache_length == L && k == s->batch_overflow, "Journal cache too small.");
    // Refuses the batch if allocations or frees since ml_disk_stash_begin_write changed the number
    // of modified overflow lists, since the user blocks already filled would then sit at the wrong
    // offsets.
    if (s->cache_length != L || k != s->batch_overflow)
        return ml_error_stack_create(-1, "Journal cache too small.");
    auto fail = [](ml_error_stack *e) {
        e = recode(e, ML_DISK_STASH_WRITE);
        ml_error_stack_push(e, "Unable to write disk stash.");
        return e;
    };
    ml_error_stack *e = nullptr;
    uint64_t jblocks = L / B;
    uint64_t have = ml_array_file_get_allocated_blocks(s->journal, nullptr);
    if (have < jblocks) {
        e = ml_array_file_resize_blocks(s->journal, st, static_cast<int64_t>(jblocks - have), true);
        if (e != nullptr) return fail(e);
    }
    uint64_t number = s->journal_number + 1;
    uint8_t *j = s->cache;
    uint64_t P = uint64_t(H) * B;
    // The user header is already in the image, so the digests made here cover it along with the
    // current free list and count.
    build_header(s, j, s->count);
    ml_store_le64(j + P, number);
    ml_store_le64(j + P + 8, s->on_disk);
    ml_store_le64(j + P + 16, s->count);
    ml_store_le32(j + P + 24, static_cast<uint32_t>(L));
    memset(j + P + 28, 0, 32);
    sf_md5_digest(j, P + 60, j + P + 60);
    // Repeats the number at the start of the second digested half, where read_journal compares it
    // with the first.
    ml_store_le64(j + P + 92, number);
    ml_store_le32(j + P + 100, k);
    ml_store_le32(j + P + 104, static_cast<uint32_t>(n));
    // The overflow blocks are listed in chain order, starting from the index the head list refers
    // to and following each list to the next.
    uint64_t expect = ml_free_list_get_overflow_index(s->head);
    for (uint32_t i = 0; i < k; i++) {
        ML_ASSERT(s->overflow[i].index == expect, "Overflow index mismatch.");
        ml_store_le64(j + P + 108 + 8 * uint64_t(i), s->overflow[i].index);
        expect = ml_free_list_get_overflow_index(s->overflow[i].list);
    }
    for (uint64_t i = 0; i < n; i++) ml_store_le64(j + P + 108 + 8 * (k + i), s->batch[i]);
    uint64_t I = (8 * (k + n) + 107) / B + 1;
    // Clears the rest of the index blocks, which are covered by the digest taken below.
    memset(j + P + 108 + 8 * (k + n), 0, I * B - 108 - 8 * (k + n));
    for (uint32_t i = 0; i < k; i++) {
        uint8_t *blk = j + P + (I + i) * B;
        ml_free_list_serialise(s->overflow[i].list, blk, B - 16);
        sf_md5_digest(blk, B - 16, blk + B - 16);
    }
    // Taken last, since it covers the index list, the overflow lists and the user blocks. It is
    // stored at P + 76, outside both digested ranges.
    sf_md5_digest(j + P + 92, L - P - 92, j + P + 76);
    e = ml_array_file_write_blocks(s->journal, st, 0, jblocks, j);
    if (e == nullptr) e = ml_array_file_sync(s->journal);
    if (e != nullptr) {
        // What reached the journal is unknown (a failed sync may leave the
        // whole batch there for a reopen to replay). The data file holds
        // the last batch wholly and synced, so a journal that fails its
        // checks (its first block zeroed, as a torn write leaves it: an
        // open ignores or drops it) settles the batch as not done, as the
        // caller is told.
        s->unsettled = true;
        ml_error_stack *d = ml_disk_stash_settle(s, st);
        if (d != nullptr) {
            // The failure to void the journal is added to the write error as text, and the caller
            // still gets the original error's code.
            ml_error_stack_push(e, "%s", ml_error_stack_text(d, 1));
            ml_error_stack_destroy(d);
        }
        return fail(e);
    }
    // Committed: a reopen can replay the journal from here on.
    s->journal_number = number;
    // The committed state moves forward before the in-place write, so if that write fails,
    // rollback returns to this batch and not to the one before.
    s->journal_count = s->count;
    s->committed.assign(j, j + P);
    // Stays set if the write below fails, which makes the next ml_disk_stash_begin_write repeat it
    // from the cache.
    s->in_place_pending = true;
    e = write_in_place(s, st);
    if (e != nullptr) return fail(e);
    s->in_place_pending = false;
    // The lists now match their blocks in the data file, so they need no rewriting and may be
    // dropped from the cache again.
    for (auto &node : s->overflow) node.modified = false;
    s->batch.clear();
    // Refills the cache up to the reserve. An error from here is returned even though the batch
    // itself has been written completely.
    e = load_overflow(s, st);
    return e == nullptr ? nullptr : fail(e);
}

// Reads the journal again from disk instead of relying on what open left in the cache. The batch
// list is cleared on success and failure alike, as the indices belong to the replayed batch and
// not to a new one.
ml_error_stack *ml_disk_stash_apply_journal(ml_disk_stash *s, io_stat *st, ml_log *) {
    ml_disk_stash_check(s);
    journal_view v;
    ml_error_stack *e = read_journal(s, st, nullptr, &v);
    if (e == nullptr) e = apply_image(s, st, v);
    s->batch.clear();
    return e;
}

ml_error_stack *ml_disk_stash_reconstruct(ml_disk_stash *s, io_stat *st) {
    ml_disk_stash_check(s);
    bool done = false;
    ml_error_stack *e = ml_array_file_reconstruct(s->data, st, &done);
    // The journal is attempted only if the data file succeeded. The done result of either step is
    // not passed on to the caller.
    if (e == nullptr) e = ml_array_file_reconstruct(s->journal, st, &done);
    return recode(e, ML_DISK_STASH_WRITE);
}

// Discards allocations, frees and batch contents since the last commit by rebuilding the head list
// and the count from the saved header. Overflow lists are read again from the data file. on_disk
// is left alone, since allocating blocks does not change the file.
ml_error_stack *ml_disk_stash_rollback(ml_disk_stash *s, io_stat *st) {
    ml_disk_stash_check(s);
    uint32_t B = s->block_size, H = s->header_blocks, U = s->user_length;
    const uint8_t *h = s->committed.data();
    uint64_t N = ml_load_le64(h + 20);
    ml_free_list *list = nullptr;
    ml_error_stack *e = ml_free_list_deserialise(&list, h + 108 + U, free_area(H, B, U), H, N - 1);
    // The saved list is decoded before the current one is destroyed, so on failure the stash keeps
    // its present state.
    if (e != nullptr) return recode(e, ML_DISK_STASH_CORRUPT);
    ml_free_list_destroy(s->head);
    s->head = list;
    clear_overflow(s);
    s->count = N;
    s->batch.clear();
    return load_overflow(s, st);
}
