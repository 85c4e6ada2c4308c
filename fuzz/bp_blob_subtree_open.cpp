// Fuzz harness: a BLOB sub-tree whose heap and index files were patched by
// the input. A small sub-tree (instances with none, one or two chunks, one
// header replaced, one deleted) is built once; each input is a list of
// 5-byte patches (file: even heap, odd index; offset, 3 bytes
// little-endian, modulo the file's size; a byte XORed in). The sub-tree is
// opened (and repaired when the open takes it out of service), every
// instance the index walk finds is opened as a store and read chunk by
// chunk: each step must end in data or an error, never an assertion, a
// crash or an endless walk.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/core/bp_settings.h"
#include "common/disk/ml_strand_iterator.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/fuzz_files.h"

namespace {

// Each input starts from the same tree: build() runs once and keeps the bytes of both files in
// memory, and a run patches copies of them and writes both files out whole, so damage from one
// input never reaches the next. The run then opens, repairs and walks the tree with the settings
// it was built with. Errors are dropped throughout, since only an assertion, a crash or a hang
// counts as a finding.
std::string blob;  // the BLOB directory
std::string sub;   // the sub-tree directory
std::string pristine_heap;
std::string pristine_index;
bp_settings_t *settings = nullptr;
bool ready = false;
// Only its address is used, as the argument passed along with handler.
int handler_object = 0;

// Does nothing, because the run asks bp_blob_bplus_tree_is_corrupt after a failed open instead.
void handler(void *, uint32_t, ml_log *) {}

// A file that cannot be opened gives an empty string, which build() treats like an empty file.
std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Only creates the object; the caller must still call bp_blob_bplus_tree_open. The result stays
// null when creation fails.
bp_blob_bplus_tree_t *open_tree() {
    bp_blob_bplus_tree_t *t = nullptr;
    ml_error_stack_drop(bp_blob_bplus_tree_create(&t, nullptr, 1, blob.c_str(), settings, nullptr, nullptr, nullptr, false, handler,
                                   &handler_object));
    return t;
}

// Rows are numbered from n0 and lie 512 bytes apart: rows(2, 3) gives offsets 1024, 1536 and 2048,
// with first hash bytes 2, 3 and 4. The caller destroys the list.
bp_blob_blocklet_list_t *rows(uint32_t n0, uint32_t count) {
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
    for (uint32_t n = n0; n < n0 + count; n++) {
        uint8_t hash[8] = {uint8_t(n), 1, 2, 3, 4, 5, 6, 7};
        bp_blob_blocklet_list_append(l, uint64_t(n) * 512, hash, 8, 10 + n, 0, 500, 0, 0x2);
    }
    return l;
}

void build() {
    settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE, 1024);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE, 128);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS, 32);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS, 2);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE, 8);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE, 8);
    // An early return here or below leaves ready false, and every input is then skipped.
    if (bp_blob_bplus_tree_create_files(blob.c_str(), 1, settings, nullptr, nullptr) != nullptr) return;
    bp_blob_bplus_tree_t *t = open_tree();
    if (t == nullptr || bp_blob_bplus_tree_open(t, nullptr) != nullptr) return;
    for (int i = 0; i < 8; i++) {
        bp_blob_header_t *h = bp_blob_header_create(settings);
        // Gives eight distinct tags, filled with 1, 30, 59 and so on up to 204; the replacement
        // tag's 0xEE (238) is none of them.
        std::vector<uint8_t> tag(16, uint8_t(i * 29 + 1));
        bp_blob_header_set_tag(h, tag.data());
        // Instances 0, 3 and 6 get no rows; the others get i rows, and the header's count must
        // agree.
        bp_blob_blocklet_list_t *l = i % 3 ? rows(0, uint32_t(i)) : nullptr;
        h->blocklet_count = uint64_t(l ? i : 0);
        bp_blob_store_t *s = nullptr;
        ml_error_stack_drop(bp_blob_bplus_tree_create_blob(t, h, l, nullptr, &s));
        if (s != nullptr && i % 3 == 2) {
            // The second chunk continues where the first ended: for i = 5 the first holds rows 0
            // to 4 and this one rows 5 to 7.
            bp_blob_blocklet_list_t *more = rows(uint32_t(i), 3);
            ml_error_stack_drop(bp_blob_store_write_blocklets(s, uint64_t(i), more, nullptr));
            bp_blob_blocklet_list_destroy(more);
        }
        if (s != nullptr && i == 4) {
            std::vector<uint8_t> other(16, 0xEE);
            bp_blob_header_set_tag(h, other.data());
            ml_error_stack_drop(bp_blob_store_replace_header(s, h, nullptr));
        }
        if (s != nullptr && i == 6) {
            bool deleted = false;
            ml_error_stack_drop(bp_blob_store_delete(s, nullptr, &deleted));
            // Cleared even if the delete failed, so the destroy below is not handed the deleted
            // store.
            s = nullptr;
        }
        bp_blob_store_destroy(s);
        if (l != nullptr) bp_blob_blocklet_list_destroy(l);
        bp_blob_header_destroy(h);
    }
    // Flush and destroy come before the files are read, so the copies miss nothing the tree still
    // held in memory.
    ml_error_stack_drop(bp_blob_bplus_tree_flush(t, nullptr, true));
    bp_blob_bplus_tree_destroy(t, nullptr);
    pristine_heap = slurp(sub + "blob_data.dat");
    pristine_index = slurp(sub + "blob_index.dat");
    // Neither copy may be empty, because patch offsets are taken modulo its size.
    ready = !pristine_heap.empty() && !pristine_index.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A non-empty path marks the set-up as done, even when build() failed, so it is never tried
    // twice.
    if (!blob.empty()) return 0;
    blob = fuzz_files::scratch_dir("blob_subtree") + "/";
    sub = bp_blob_bplus_tree_directory(blob, 1);
    build();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (blob.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    if (!ready || size > 5 * 64) return 0;
    std::string heap = pristine_heap;
    std::string index = pristine_index;
    for (size_t i = 0; i + 5 <= size; i += 5) {
        std::string &f = data[i] % 2 == 0 ? heap : index;
        // The bytes 1, 0x10, 2, 0, 0xFF flip every bit of index byte 528 (0x210), wrapped to the
        // file's size.
        uint32_t at = data[i + 1] | (uint32_t(data[i + 2]) << 8) | (uint32_t(data[i + 3]) << 16);
        f[at % f.size()] = static_cast<char>(f[at % f.size()] ^ data[i + 4]);
    }
    fuzz_files::put(sub + "blob_data.dat", reinterpret_cast<const uint8_t *>(heap.data()), heap.size());
    fuzz_files::put(sub + "blob_index.dat", reinterpret_cast<const uint8_t *>(index.data()), index.size());
    // Files left by an earlier input would otherwise be found beside the freshly patched pair; a
    // missing one is no error.
    unlink((sub + "blob_index_journal.dat").c_str());
    unlink((sub + "blob_index_rec.dat").c_str());
    unlink((sub + "blob_index_rec_journal.dat").c_str());

    bp_blob_bplus_tree_t *t = open_tree();
    ml_error_stack *e = bp_blob_bplus_tree_open(t, nullptr);
    if (e != nullptr) {
        bool repair = bp_blob_bplus_tree_is_corrupt(t);
        ml_error_stack_drop(e);
        if (repair) ml_error_stack_drop(bp_blob_bplus_tree_repair_run(t, nullptr));
    }
    // Covers a clean open and a repaired tree alike; after any other failure the walk is skipped.
    if (bp_blob_bplus_tree_is_usable(t)) {
        ml_strand_iterator_t *it = nullptr;
        ml_error_stack_drop(ml_strand_iterator_create(&it, t->strands, ML_STRAND_ITERATE_ALL, 0, nullptr, nullptr));
        // The limit of 100 ends a walk that damaged index links would keep going.
        for (int n = 0; it != nullptr && n < 100 && !ml_strand_iterator_is_at_end(it); n++) {
            ml_strand *st = nullptr;
            ml_error_stack_drop(ml_strand_iterator_open_strand(it, &st));
            bp_blob_store_t *s = nullptr;
            if (st != nullptr) ml_error_stack_drop(bp_blob_store_open(t, st, nullptr, &s));
            if (s != nullptr) {
                // The list takes its row shape from the opened store, whose header may itself be
                // patched.
                bp_blob_blocklet_list_t *l =
                    bp_blob_blocklet_list_create(bp_blob_store_get_hash_width(s), s->extra_word);
                uint64_t next = 0;
                for (int k = 0; k < 64; k++) {
                    uint64_t first = 0;
                    ml_error_stack *r = bp_blob_store_read_blocklets(s, next, &first, nullptr, l);
                    if (r != nullptr || bp_blob_blocklet_list_get_count(l) == 0) {
                        ml_error_stack_drop(r);
                        break;
                    }
                    // Reads return whole chunks, so first may lie before next. If damage keeps
                    // next from advancing, the 64-round limit ends the loop.
                    next = first + bp_blob_blocklet_list_get_count(l);
                }
                bp_blob_blocklet_list_destroy(l);
                bp_blob_store_destroy(s);
            }
            if (ml_error_stack *m = ml_strand_iterator_next(it, nullptr)) {
                ml_error_stack_drop(m);
                break;
            }
        }
        if (it != nullptr) ml_strand_iterator_destroy(it);
    }
    // Reached on every path, so the tree is gone before the next input rewrites its files.
    bp_blob_bplus_tree_destroy(t, nullptr);
    return 0;
}
