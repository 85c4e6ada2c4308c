// Fuzz harness: a strand system whose heap and index files were patched by
// the input. A small system (strands of one to three segments, some
// spanning several blocks) is built once; each input is a list of 5-byte
// patches (file: even heap, odd index; offset, 3 bytes little-endian,
// modulo the file's size; a byte XORed in). The system is opened, verified
// and every strand the index walk finds is read whole and segment by
// segment: each step must end in data or an error, never an assertion, a
// crash or an endless walk.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/disk/ml_strand_iterator.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/fuzz_files.h"

namespace {

// Keeps unpatched copies of the two files in memory and derives the files on disk from them for
// each input, so damage does not build up from one input to the next. The setup creates the
// system, fills it, closes it and only then takes the copies. Each run writes the patched files,
// opens the system, verifies it, walks its strands and closes it again. Errors are dropped along
// the way, since an error is an accepted outcome.
constexpr uint32_t KW = 16;
constexpr uint32_t UL = 24;
constexpr uint32_t BLOCK = 128;
constexpr uint32_t GROWTH = 32;
constexpr uint32_t NODE = 1024;

// Ends in a slash, because file names are appended to it directly.
std::string base;
std::string pristine_heap;
std::string pristine_index;
// Stays false when the setup fails at any point that leaves no copies, and every input then
// returns at once.
bool ready = false;

// A file that cannot be opened gives an empty string, which the setup treats as a failure.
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

// The open error is dropped, so a caller that needs a working system has to ask for its state, as
// build() does.
ml_strand_system *open_system() {
    ml_strand_system *s = nullptr;
    ml_error_stack_drop(ml_strand_system_open(&s, base.c_str(), nullptr, "fz", KW, "fz", 8, 8, BLOCK, GROWTH, 2,
                               nullptr, nullptr, nullptr));
    return s;
}

void build() {
    uint64_t size = 0;
    ml_error_stack *e = ml_strand_system_create(base.c_str(), nullptr, nullptr, "fz", KW, UL, NODE,
                                                BLOCK, GROWTH, 2, nullptr, nullptr, nullptr, &size);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return;
    }
    ml_strand_system *s = open_system();
    if (!ml_strand_system_is_open(s)) {
        ml_error_stack_drop(ml_strand_system_close(s, nullptr, &size));
        return;
    }
    for (uint32_t i = 0; i < 12; i++) {
        // The multiplier keeps the 12 keys distinct although the byte wraps: strand 7 gets 259 -
        // 256 = 3.
        std::vector<uint8_t> key(KW, static_cast<uint8_t>(i * 37));
        std::vector<uint8_t> user(UL, static_cast<uint8_t>(i));
        std::vector<std::vector<uint8_t>> segs;
        // Strand 2 gets segments of 106, 207 and 308 bytes, the last needing three 128-byte
        // blocks; strand 0 gets a single empty one.
        for (uint32_t j = 0; j <= i % 3; j++)
            segs.emplace_back((i * 53 + j * 101) % 400, static_cast<uint8_t>(i + j));
        std::vector<ml_disk_heap_data> blocks;
        // These entries only point into segs, which is complete by now and must not change until
        // the strand is created.
        for (const auto &g : segs) blocks.push_back({g.data(), g.size()});
        ml_strand *st = nullptr;
        ml_error_stack_drop(ml_strand_create(s, key.data(), user.data(), blocks.data(), blocks.size(), nullptr,
                              &st));
        if (st != nullptr) ml_strand_close(st);
    }
    ml_error_stack_drop(ml_strand_system_close(s, nullptr, &size));
    pristine_heap = slurp(base + "fz_data.dat");
    pristine_index = slurp(base + "fz_index.dat");
    ready = !pristine_heap.empty() && !pristine_index.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    base = fuzz_files::scratch_dir("strand_system") + "/";
    build();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Covers a driver that calls this function without running the initialiser first.
    if (base.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    // At most 64 patches are taken; a tail shorter than 5 bytes is ignored by the loop.
    if (!ready || size > 5 * 64) return 0;
    std::string heap = pristine_heap;
    std::string index = pristine_index;
    for (size_t i = 0; i + 5 <= size; i += 5) {
        std::string &f = data[i] % 2 == 0 ? heap : index;
        // Bytes 1, 0x10, 0x02, 0, 0xFF give offset 528 in the index, taken modulo its size, and
        // flip all the bits there. The same patch given twice cancels out.
        uint32_t at = data[i + 1] | (uint32_t(data[i + 2]) << 8) | (uint32_t(data[i + 3]) << 16);
        f[at % f.size()] = static_cast<char>(f[at % f.size()] ^ data[i + 4]);
    }
    fuzz_files::put(base + "fz_data.dat", reinterpret_cast<const uint8_t *>(heap.data()),
                    heap.size());
    fuzz_files::put(base + "fz_index.dat", reinterpret_cast<const uint8_t *>(index.data()),
                    index.size());
    // A journal left by an earlier input belongs to other file contents and must not be there when
    // the system is opened.
    unlink((base + "fz_index_journal.dat").c_str());

    ml_strand_system *s = open_system();
    ml_error_stack_drop(ml_strand_system_verify(s, true, false, nullptr));
    ml_strand_iterator_t *it = nullptr;
    ml_error_stack_drop(ml_strand_iterator_create(&it, s, ML_STRAND_ITERATE_ALL, 0, nullptr, nullptr));
    // Patched links could keep the walk going, so it is capped well above the 12 strands built.
    for (int n = 0; it != nullptr && n < 1000 && !ml_strand_iterator_is_at_end(it); n++) {
        ml_strand *st = nullptr;
        ml_error_stack_drop(ml_strand_iterator_open_strand(it, &st));
        if (st != nullptr) {
            std::vector<std::vector<uint8_t>> out;
            ml_error_stack_drop(ml_strand_read_all(st, nullptr, &out, nullptr));
            ml_strand_close(st);
        }
        st = nullptr;
        ml_error_stack_drop(ml_strand_iterator_open_strand(it, &st));
        if (st != nullptr) {
            uint64_t offset = 0;
            // No strand was built with more than three segments; the cap ends a read whose offsets
            // never run out.
            for (int k = 0; k < 16; k++) {
                std::vector<uint8_t> seg;
                uint64_t o = offset;
                ml_error_stack *e = ml_strand_read_at(st, nullptr, &o, &seg, nullptr);
                if (e != nullptr || seg.empty()) {
                    ml_error_stack_drop(e);
                    break;
                }
                // The call may change o, so the next offset counts from where the segment was
                // reported, not from where it was asked for.
                offset = o + seg.size();
            }
            ml_strand_close(st);
        }
        ml_error_stack *e = ml_strand_iterator_next(it, nullptr);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            break;
        }
    }
    // The iterator was created on the system, so it goes before the system is closed.
    ml_strand_iterator_destroy(it);
    uint64_t final_size = 0;
    ml_error_stack_drop(ml_strand_system_close(s, nullptr, &final_size));
    return 0;
}
