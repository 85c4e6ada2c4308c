// Fuzz harness: index_cache.dat images. Open either fails with an error or
// succeeds (deleting a damaged file); every fetch, run read and record
// application then runs without an assertion, a crash or an allocation
// from an unchecked count.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_index_write_cache.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/bp_index_fuzz.h"
#include "fuzz/fuzz_files.h"

// Each input is written out as the cache file, opened as a disk cache and read in two ways: cycles
// 0 to 3 are fetched singly, each record being applied to a cycle and moved into a write cache,
// then cycles 0 to 7 are read as one run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bp_index_fuzz::settings() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_settings_t *settings = bp_index_fuzz::settings();
    if (size > 1 << 20) return 0;
    // Static, so the directory is requested once and later inputs overwrite the same file.
    static std::string path = fuzz_files::own_dir("bp_index_disk_cache_") + "/index_cache.dat";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    bp_index_disk_cache *dc = nullptr;
    ml_error_stack *e = bp_index_disk_cache_open(settings, nullptr, nullptr, path, &dc);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        unlink(path.c_str());
        return 0;
    }
    bp_cycle_t *cycle = bp_cycle_create(settings, 0, 0, 0);
    bp_index_write_cache wc;
    bp_index_write_cache_init(&wc, settings, 0);
    for (uint32_t c = 0; c < 4; c++) {
        bp_disk_cache_cycle *r = nullptr;
        e = bp_index_disk_cache_fetch(dc, nullptr, c, true, &r);
        if (e != nullptr) ml_error_stack_destroy(e);
        // The record pointer, not the error, decides whether there is anything to apply, as a
        // fetch may give neither.
        if (r == nullptr) continue;
        // Both counts share one limit: 65535 new entries with none deleted pass, one deleted entry
        // more aborts.
        if (r->new_count + r->deleted_count > 65535) abort();
        // Copied before the apply, so that the move to the write cache starts from the entries as
        // fetched.
        bp_disk_cache_cycle *copy = bp_disk_cache_cycle_create(r->order != 0);
        bp_disk_cache_cycle_set(copy, r->new_entries, r->new_count, r->deleted_entries, r->deleted_count);
        bp_disk_cache_cycle_apply(r, nullptr, cycle);
        bp_disk_cache_cycle_move_to_write_cache(copy, cycle, &wc);
        bp_disk_cache_cycle_release(copy);
        bp_disk_cache_cycle_release(r);
    }
    bp_index_disk_cache_buffer *b = bp_index_disk_cache_buffer_create(settings, 8);
    e = bp_index_disk_cache_read_run(dc, nullptr, 0, 8, b);
    if (e != nullptr) ml_error_stack_destroy(e);
    // Every slot is fetched and released even when the run read failed.
    for (uint32_t k = 0; k < 8; k++) bp_disk_cache_cycle_release(bp_index_disk_cache_buffer_get(b, nullptr, k));
    bp_index_disk_cache_buffer_destroy(b);
    bp_index_write_cache_finalise(&wc);
    bp_cycle_destroy(cycle);
    e = bp_index_disk_cache_destroy(dc, nullptr);
    if (e != nullptr) ml_error_stack_destroy(e);
    // Removed only after the cache is destroyed.
    unlink(path.c_str());
    return 0;
}
