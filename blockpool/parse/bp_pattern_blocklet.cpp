// Pattern blocklet matcher (see the header).
#include "blockpool/parse/bp_pattern_blocklet.h"

#include <string.h>

#include <vector>

#include "common/runtime/ml_assertion.h"
#include "common/transforms/signature.h"

// Recognises blocklets that repeat one byte value by looking their digest up among 256 digests
// worked out beforehand. Create hashes a run of the configured length for each byte value and
// files it under the digest's first 8 bytes; match finds candidates by that key, compares the
// whole digest and then looks at the data. Create returns null when it gets no signature object;
// otherwise the caller owns the matcher until destroy.
bp_pattern_blocklet_matcher *bp_pattern_blocklet_matcher_create(uint32_t pattern_length,
                                                                uint32_t signature_id) {
    signature_t *sg = sg_create(signature_id);
    if (!sg) return nullptr;
    auto *m = new bp_pattern_blocklet_matcher();
    m->magic1 = BP_PATTERN_MATCHER_MAGIC1;
    m->magic2 = BP_PATTERN_MATCHER_MAGIC2;
    m->pattern_length = pattern_length;
    m->hash_width = sg_width(sg);
    std::vector<uint8_t> run(pattern_length);
    for (int v = 0; v < 256; v++) {
        memset(run.data(), v, run.size());
        memset(m->digests[v], 0, sizeof m->digests[v]);
        sg_digest(sg, run.data(), run.size(), m->digests[v]);
        uint64_t key = 0;
        // A digest narrower than 8 bytes leaves the rest of the key zero; match builds its key the
        // same way, so the two stay comparable.
        memcpy(&key, m->digests[v], std::min<uint64_t>(8, m->hash_width));
        m->table.emplace(key, uint8_t(v));
    }
    sg_destroy(sg);
    return m;
}

bool bp_pattern_blocklet_matcher_match(const bp_pattern_blocklet_matcher *m, const uint8_t *hash,
                                       uint64_t hash_width, const uint8_t *data, uint64_t length,
                                       bool check_every_byte, uint32_t *pattern) {
    bp_pattern_blocklet_matcher_check(m);
    if (hash_width != m->hash_width) {
        ML_FAIL("Unexpected blocklet hash length.");
        return false;
    }
    if (length != m->pattern_length || length == 0) return false;
    uint64_t key = 0;
    memcpy(&key, hash, std::min<uint64_t>(8, hash_width));
    auto range = m->table.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        // The byte value becomes a 4-byte pattern below: 0xAB gives 0xABABABAB.
        const uint8_t v = it->second;
        // Runs whose digests agree in the first 8 bytes share a key, so the full digest decides.
        if (memcmp(m->digests[v], hash, hash_width) != 0) continue;
        // Without the full scan only the first byte is compared, and the equal digest stands for
        // the rest.
        if (check_every_byte) {
            for (uint64_t i = 0; i < length; i++)
                if (data[i] != v) return false;
        } else if (data[0] != v) {
            return false;
        }
        *pattern = uint32_t(v) * 0x01010101u;
        return true;
    }
    return false;
}

void bp_pattern_blocklet_matcher_destroy(bp_pattern_blocklet_matcher *m) {
    if (!m) return;
    bp_pattern_blocklet_matcher_check(m);
    // The dead marks differ from the live magics, so check no longer accepts this object.
    m->magic1 = BP_PATTERN_MATCHER_DEAD1;
    m->magic2 = BP_PATTERN_MATCHER_DEAD2;
    delete m;
}

void bp_pattern_blocklet_matcher_check(const bp_pattern_blocklet_matcher *m) {
    if (!m) ML_FAIL("Blocklet pattern matcher is NULL.");
    else if (m->magic1 != BP_PATTERN_MATCHER_MAGIC1) ML_FAIL("Blocklet pattern matcher MAG1.");
    else if (m->magic2 != BP_PATTERN_MATCHER_MAGIC2) ML_FAIL("Blocklet pattern matcher MAG2.");
}
