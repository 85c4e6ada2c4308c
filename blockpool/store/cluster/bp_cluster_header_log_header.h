// Cluster header log header: the 64-byte record that opens every entry of
// the cluster header log and is also the record of the header index file.
// Little-endian: own slot (u64), time stamp (u64), cluster (u32), rewrite
// count (u32), flags (u32), 28 zero bytes, then the first 8 bytes of the
// MD5 of bytes 0-55. A record whose check fails, or whose flags are above 1
// (bit 0: forensics collected), is invalid and yields no field.
#pragma once

#include <stdint.h>

constexpr uint32_t BP_CLUSTER_LOG_HEADER_SIZE = 64;

struct bp_cluster_log_header_t {
    uint64_t slot = 0;
    uint64_t time_stamp = 0;
    uint32_t cluster = 0;
    uint32_t rewrite_count = 0;
    uint32_t flags = 0;
};
// Fills bytes 0-27, zeroes 28-55, stores the check at 56.
void bp_cluster_header_log_header_write(const bp_cluster_log_header_t &h, uint8_t *out);
// False (and *h untouched) when the check fails or the flags are above 1.
bool bp_cluster_header_log_header_read(const uint8_t *in, bp_cluster_log_header_t *h);
