// Fuzz harness: the record of clusters whose unwritten remnants the next
// open recounts, as read from its file. The record decoded is empty or
// lists at most the slot's limit of distinct, ascending, non-zero
// clusters, and encoding it gives a slot that decodes to the same record.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/store/blob/bp_remnant_clusters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const bp_remnant_clusters_t r = bp_remnant_clusters_decode(data, size);
  if (r.clusters.size() > BP_REMNANT_CLUSTERS_LISTED) abort();
  for (size_t i = 0; i < r.clusters.size(); i++)
    if (r.clusters[i] == 0 || (i > 0 && r.clusters[i] <= r.clusters[i - 1])) abort();
  if (r.every && !r.clusters.empty()) abort();
  uint8_t slot[BP_REMNANT_CLUSTERS_SLOT];
  bp_remnant_clusters_encode(r, slot);
  const bp_remnant_clusters_t back = bp_remnant_clusters_decode(slot, sizeof slot);
  if (r.sequence != 0 || !r.empty()) {
    if (back.sequence != r.sequence || back.every != r.every || back.clusters != r.clusters) abort();
  }
  return 0;
}
