// Test tool: runs the master filter over a file fed in pieces and prints the
// locations it reports, with offsets made absolute (from the file start).
//
//   bp_filter_scan [--split N] [--seed S] [--type T] [--window W] [--skip S]
//                  [--disable TEXT] FILE
//
// --split N feeds N-byte pieces (default: the whole file); with --seed the
// pieces have random lengths from 1 to N. Output lines:
//   M offset length type kind   metadata or padding
//   B offset                    boundary
//   P offset length             partial header carried to the next piece
//   U offset length             unrecognised marker
//   R result                    find-next result of each piece
//   L text                      a log line
// --cut-range A B instead runs a fresh filter for every cut c from A to B
// over the two pieces [0, c) and [c, end), each run opened by "X c".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "blockpool/filter/bp_master_filter.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/usebanks.h"

namespace {

void on_log(void *, uint32_t, const char *, const char *, const char *, const char *, int,
            const char *message) {
    printf("L %s\n", message);
}

int usage() {
    fprintf(stderr,
            "usage: bp_filter_scan [--split N] [--seed S] [--type T] [--window W] [--skip S] "
            "[--disable TEXT] FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t split = 0;
    long long seed = -1;
    uint32_t type = BP_FILTER_TYPE_UNKNOWN;
    int64_t window = BP_FILTER_DEFAULT_SCAN_WINDOW;
    uint32_t skip = BP_FILTER_DEFAULT_SKIP_LENGTH;
    const char *disable = "None";
    const char *path = nullptr;
    long long cut_from = -1, cut_to = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--split" && more) split = strtoull(argv[++i], nullptr, 0);
        else if (a == "--seed" && more) seed = strtoll(argv[++i], nullptr, 0);
        else if (a == "--type" && more) type = uint32_t(strtoul(argv[++i], nullptr, 0));
        else if (a == "--window" && more) window = strtoll(argv[++i], nullptr, 0);
        else if (a == "--skip" && more) skip = uint32_t(strtoul(argv[++i], nullptr, 0));
        else if (a == "--disable" && more) disable = argv[++i];
        else if (a == "--cut-range" && i + 2 < argc) {
            cut_from = strtoll(argv[++i], nullptr, 0);
            cut_to = strtoll(argv[++i], nullptr, 0);
        }
        else if (!path && a[0] != '-') path = argv[i];
        else return usage();
    }
    if (!path) return usage();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "bp_filter_scan: cannot read %s\n", path);
        return 1;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    if (ml_error_stack *e = bp_master_filter_library_initialise()) {
        ml_error_stack_destroy(e);
        return 1;
    }
    uint64_t mask = 0;
    if (ml_error_stack *e = bp_filter_parse_isv_options(&mask, disable)) {
        fprintf(stderr, "bp_filter_scan: bad --disable text\n");
        ml_error_stack_destroy(e);
        return 2;
    }
    ml_log *log = ml_log_create(nullptr, nullptr, nullptr);
    ml_log_set_callback(log, on_log, nullptr);
    auto print = [](uint64_t base, const bp_filter_locations &locations) {
        for (const bp_filter_location &l : locations) {
            long long at = (long long)(int64_t(base) + l.offset);
            switch (l.kind) {
            case BP_FILTER_LOCATION_METADATA:
                printf("M %lld %llu %u %u\n", at, (unsigned long long)l.length, l.filter_type,
                       l.metadata_kind);
                break;
            case BP_FILTER_LOCATION_BOUNDARY:
                printf("B %lld\n", at);
                break;
            case BP_FILTER_LOCATION_PARTIAL:
                printf("P %lld %llu\n", at, (unsigned long long)l.length);
                break;
            default:
                printf("U %lld %llu\n", at, (unsigned long long)l.length);
            }
        }
    };
    if (cut_from >= 0) {
        for (long long c = cut_from; c <= cut_to && c <= (long long)data.size(); c++) {
            printf("X %lld\n", c);
            bp_master_filter *master = bp_master_filter_create(window, skip, mask, type, nullptr, log);
            bp_filter_locations locations;
            uint64_t pieces[2][2] = {{0, uint64_t(c)}, {uint64_t(c), data.size() - uint64_t(c)}};
            for (auto &piece : pieces) {
                locations.clear();
                uint32_t result = bp_master_filter_find_next(master, data.data() + piece[0],
                                                             int64_t(piece[1]), &locations);
                print(piece[0], locations);
                printf("R %u\n", result);
            }
            bp_master_filter_destroy(master);
        }
    } else {
        bp_master_filter *master = bp_master_filter_create(window, skip, mask, type, nullptr, log);
        std::mt19937_64 random(uint64_t(seed < 0 ? 0 : seed));
        uint64_t base = 0;
        bp_filter_locations locations;
        while (base < data.size()) {
            uint64_t n = data.size() - base;
            if (split) {
                uint64_t piece = seed >= 0 ? 1 + random() % split : split;
                if (piece < n) n = piece;
            }
            locations.clear();
            uint32_t result =
                bp_master_filter_find_next(master, data.data() + base, int64_t(n), &locations);
            print(base, locations);
            printf("R %u\n", result);
            base += n;
        }
        bp_master_filter_destroy(master);
    }
    ml_log_destroy(log);
    bp_master_filter_library_finalise();
    usebanks_finalise();
    return 0;
}
