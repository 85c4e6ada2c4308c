// Master filter over untrusted stream bytes: with every filter registered,
// any content fed in any split of calls must be scanned without an
// assertion, and every location must lie within what the call was given
// (a partial header may start before the buffer, by less than the largest
// header size). Input: mode byte (low bits: filter type to direct to, 0 for
// auto-detect; high bits: split seed), then the stream.
#include <stdint.h>
#include <stdlib.h>

#include <random>

#include "blockpool/filter/bp_master_filter.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

namespace {
void finish() {
    bp_master_filter_library_finalise();
    usebanks_finalise();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    usebanks_initialise(0, MB_NO_LIMIT);
    if (ml_error_stack *e = bp_master_filter_library_initialise()) ml_error_stack_destroy(e);
    atexit(finish);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t types[] = {BP_FILTER_TYPE_UNKNOWN, BP_FILTER_TYPE_TAR,
                                     BP_FILTER_TYPE_CPIO_NEWC, BP_FILTER_TYPE_NETAPPDUMP,
                                     BP_FILTER_TYPE_RMAN2K, BP_FILTER_TYPE_MTF,
                                     BP_FILTER_TYPE_NETWORKER, BP_FILTER_TYPE_TSM,
                                     BP_FILTER_TYPE_COMMVAULT, BP_FILTER_TYPE_HPDP,
                                     BP_FILTER_TYPE_LUMINEX, BP_FILTER_TYPE_UNKNOWN,
                                     BP_FILTER_TYPE_UNKNOWN, BP_FILTER_TYPE_UNKNOWN,
                                     BP_FILTER_TYPE_UNKNOWN, BP_FILTER_TYPE_UNKNOWN};
    const uint8_t mode = data[0];
    data++;
    size--;
    // Small windows and skips too, so that skipping runs on small inputs.
    const int64_t window = (mode & 0x10) ? 64 : BP_FILTER_DEFAULT_SCAN_WINDOW;
    const uint32_t skip = (mode & 0x10) ? 100 : BP_FILTER_DEFAULT_SKIP_LENGTH;
    bp_master_filter *master =
        bp_master_filter_create(window, skip, ~uint64_t(0), types[mode & 0x0F], nullptr, nullptr);
    std::minstd_rand random(mode >> 5);
    bp_filter_locations locations;
    size_t at = 0;
    while (at < size) {
        size_t n = size - at;
        if (mode >> 5) n = std::min<size_t>(n, 1 + random() % 700);
        locations.clear();
        bp_master_filter_find_next(master, data + at, int64_t(n), &locations);
        for (const bp_filter_location &l : locations) {
            if (l.kind == BP_FILTER_LOCATION_PARTIAL) {
                if (l.offset < -0xFFFF || l.offset > int64_t(n) || l.length > n) abort();
            } else if (l.offset < -0xFFFF || l.offset > int64_t(n)) {
                abort();
            }
        }
        at += n;
    }
    bp_master_filter_destroy(master);
    return 0;
}
