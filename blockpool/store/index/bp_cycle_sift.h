// Sifting and folding cycles: a full cycle of an index at its maximum size
// throws away a share of its entries by one of six methods (1 Even,
// 2 Random, 3 FIFO, 4 Empty, 5 ClusterAge, 6 LRU), and two sibling cycles
// are folded into one that ends at or below the survivor's split threshold
// (unless sifting stops making progress). Both work on images in memory and
// rebuild the image by re-adding the kept entries oldest first (lowest slot
// position first), so slot positions reflect age again afterwards.
//
// The lost-sampled flag tells whether entries the sampling rule of
// BlockletIndexFrequency would keep were removed (always set when no
// sampling pass ran).
#pragma once

#include <stdint.h>

#include "blockpool/store/index/bp_cycle.h"

struct bp_settings_t;
struct ml_log;
struct ml_random;

uint32_t bp_cycle_sift(bp_cycle_t *cycle, ml_log *log, const bp_settings_t *settings, ml_random *random,
                       bool *lost_sampled);
void bp_cycle_merge(bp_cycle_t *cycle, bp_cycle_t *sibling, ml_log *log, const bp_settings_t *settings,
                    ml_random *random, uint64_t threshold, bool *lost_sampled);
