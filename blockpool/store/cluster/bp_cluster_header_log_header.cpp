// Cluster header log header: the 64-byte record's stored form.
#include "blockpool/store/cluster/bp_cluster_header_log_header.h"

#include <string.h>

#include "common/transforms/signature.h"
#include "common/runtime/ml_byte_order.h"

namespace {

// Packs a log header into little-endian fields at fixed offsets and seals it with a truncated
// digest of the first 56 bytes, which the read recomputes before it takes over a field.
constexpr uint32_t MD5_ID = 9;

void check_of(const uint8_t *p, uint8_t *out8) {
    uint8_t d[64];
    signature_t *sg = sg_create(MD5_ID);
    sg_digest(sg, p, 56, d);
    sg_destroy(sg);
    memcpy(out8, d, 8);
}

}  // namespace

void bp_cluster_header_log_header_write(const bp_cluster_log_header_t &h, uint8_t *out) {
    // Bytes 28 to 55 hold no field but are covered by the check, so they need a fixed value before
    // it is computed.
    memset(out, 0, BP_CLUSTER_LOG_HEADER_SIZE);
    ml_store_le_n(out, h.slot, 8);
    ml_store_le_n(out + 8, h.time_stamp, 8);
    ml_store_le_n(out + 16, h.cluster, 4);
    ml_store_le_n(out + 20, h.rewrite_count, 4);
    ml_store_le_n(out + 24, h.flags, 4);
    check_of(out, out + 56);
}

bool bp_cluster_header_log_header_read(const uint8_t *in, bp_cluster_log_header_t *h) {
    uint8_t c[8];
    check_of(in, c);
    if (memcmp(c, in + 56, 8) != 0) return false;
    uint32_t flags = uint32_t(ml_load_le_n(in + 24, 4));
    // Flags of 2 or more are refused even when the check matches; a failed read leaves *h
    // untouched.
    if (flags > 1) return false;
    h->slot = ml_load_le_n(in, 8);
    h->time_stamp = ml_load_le_n(in + 8, 8);
    h->cluster = uint32_t(ml_load_le_n(in + 16, 4));
    h->rewrite_count = uint32_t(ml_load_le_n(in + 20, 4));
    h->flags = flags;
    return true;
}

