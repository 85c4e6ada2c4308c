// Writes index files and probe numbers for the independent Python checks:
//   tree N DIR    index_tree.dat of a freshly built N-cycle tree in DIR
//   cache DIR     index_cache.dat holding the record of cycle 5 (3 new
//                 entries {5000 + i, i + 1}, then deletes of {5500, 77} and
//                 {5501, 77}) in DIR
//   bits KEY...   the nine bit numbers the index bitmap probes per key
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "blockpool/core/bp_settings.h"
#include "blockpool/store/index/bp_bitmap.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "blockpool/store/index/bp_index_write_cache.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/usebanks.h"

// Picks one job from the first argument, runs it with default settings and passes null for the
// log, then tears down settings, metrics and memory in the reverse order of their setup. The file
// jobs go through the store's own write functions, so the outside checks see the real on-disk
// format. The exit code is 0 on success, 1 when an index operation returned an error, whose text
// goes to stderr, and 2 for wrong arguments or a failed memory setup.
int main(int argc, char **argv) {
    if (argc < 3) return 2;
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 2;
    ml_metrics_initialise();
    bp_settings_t *settings = bp_settings_create();
    std::string what = argv[1];
    int rc = 0;
    if (what == "tree" && argc == 4) {
        bp_index_tree *tree = bp_index_tree_create(nullptr, settings, std::string(argv[3]) + "/");
        // strtoul yields 0 for text that is not a number; no separate check is made here.
        bp_index_tree_build(tree, static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
        ml_error_stack *e = bp_index_tree_write(tree, nullptr, false);
        if (e != nullptr) {
            fprintf(stderr, "%s\n", ml_error_stack_text(e, 3));
            ml_error_stack_destroy(e);
            rc = 1;
        }
        bp_index_tree_destroy(tree);
    } else if (what == "cache" && argc == 3) {
        bp_index_disk_cache *dc = nullptr;
        ml_error_stack *e = bp_index_disk_cache_open(settings, nullptr, nullptr, std::string(argv[2]) + "/index_cache.dat", &dc);
        if (e == nullptr) {
            bp_index_write_cache wc;
            // Cycle 5 lands in slot 6, behind the header and five placeholders, so a file made
            // from nothing has seven slots.
            bp_index_write_cache_init(&wc, settings, 5);
            for (uint32_t i = 0; i < 3; i++) bp_index_write_cache_add_new(&wc, i + 1, 5000 + i);
            bp_index_write_cache_add_deleted(&wc, 77, 5500);
            bp_index_write_cache_add_deleted(&wc, 77, 5501);
            e = bp_index_disk_cache_write_cycle(dc, nullptr, 5, &wc);
            // The sync runs only after a successful write, so an error from the write is not
            // replaced.
            if (e == nullptr) e = bp_index_disk_cache_sync(dc, nullptr);
            bp_index_write_cache_finalise(&wc);
            ml_error_stack *f = bp_index_disk_cache_destroy(dc, nullptr);
            if (e == nullptr) e = f;
        }
        if (e != nullptr) {
            fprintf(stderr, "%s\n", ml_error_stack_text(e, 3));
            ml_error_stack_destroy(e);
            rc = 1;
        }
    } else if (what == "bits") {
        for (int i = 2; i < argc; i++) {
            // Base 0 accepts 0x for hexadecimal and reads a leading 0 as octal: 010 means 8.
            uint64_t key = strtoull(argv[i], nullptr, 0);
            for (uint32_t k = 0; k < 9; k++) printf("%s%u", k ? " " : "", bp_bitmap_probe(key, k));
            printf("\n");
        }
    } else {
        rc = 2;
    }
    bp_settings_destroy(settings);
    ml_metrics_finalise();
    usebanks_finalise();
    return rc;
}
