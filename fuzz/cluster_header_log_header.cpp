// Cluster header log header from disk: any 64 bytes read as an invalid
// header or as fields that write back to a header that reads the same; the
// write of the fields read differs from the input only in the unchecked
// zero bytes 28-55 and then the check. Input: 64 bytes (short input reads
// as zeros).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/store/cluster/bp_cluster_header_log_header.h"
#include "fuzz/cluster_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    cluster_fuzz::pool(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t in[64] = {};
    memcpy(in, data, size < 64 ? size : 64);
    bp_cluster_log_header_t h;
    if (!bp_cluster_header_log_header_read(in, &h)) return 0;
    if (h.flags > 1) abort();
    uint8_t out[64];
    bp_cluster_header_log_header_write(h, out);
    if (memcmp(out, in, 28) != 0) abort();
    bp_cluster_log_header_t again;
    if (!bp_cluster_header_log_header_read(out, &again)) abort();
    if (again.slot != h.slot || again.time_stamp != h.time_stamp || again.cluster != h.cluster ||
        again.rewrite_count != h.rewrite_count || again.flags != h.flags)
        abort();
    return 0;
}
