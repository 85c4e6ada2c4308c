// Server features: the feature table, the exact and fallback version tables
// (searched in order, first match wins) and the set object.
#include "blockpool/protocol/bp_server_features.h"

#include <atomic>

#include <string.h>
#include <strings.h>

#include <string>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"
#include "common/runtime/version.h"

namespace {

// supported says whether this process announces the feature itself and is read only when the
// client bitmap and names are built; a server's names are matched against all rows, supported or
// not.
struct Feature {
    uint32_t supported;
    uint32_t bit;
    const char *name;
};

// Rows stand in bit order, row n for bit n, because bp_server_features_name uses the bit as an
// index. A new row must keep that order.
constexpr Feature kFeatures[BP_SERVER_FEATURES_COUNT] = {
    {1, 0, "BP_SERVER_FEATURES_REPLICATE_SESSION"},
    {1, 1, "BP_SERVER_FEATURES_REPORT_SET"},
    {0, 2, "BP_SERVER_FEATURES_BNP3_V2"},
    {1, 3, "BP_SERVER_FEATURES_REPLICATE_BLOB_V2"},
    {0, 4, "BP_SERVER_FEATURES_SML"},
    {1, 5, "BP_SERVER_FEATURES_BNP4"},
    {1, 6, "BP_SERVER_FEATURES_VERIFY2"},
    {1, 7, "BP_SERVER_FEATURES_PATTERN_BLOCKLETS"},
    {0, 8, "BP_SERVER_FEATURES_STORE_READ_WRITE"},
    {1, 9, "BP_SERVER_FEATURES_TAG_AND_FINISH"},
    {1, 10, "BP_SERVER_FEATURES_STORE_FROM_TAG"},
    {1, 11, "BP_SERVER_FEATURES_COMPACT_STATISTICS"},
    {0, 12, "BP_SERVER_FEATURES_MUNGE"},
    {1, 13, "BP_SERVER_FEATURES_QUERY_BLOB_LENGTH"},
    {1, 14, "BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS"},
    {1, 15, "BP_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS"},
    {1, 16, "BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS"},
    {1, 17, "BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE"},
    {1, 18, "BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH"},
    {1, 19, "BP_SERVER_FEATURES_TERMINATE"},
    {0, 20, "BP_SERVER_FEATURES_SNAPSHOT"},
    {1, 21, "BP_SERVER_FEATURES_REPLICATE_PULL"},
    {1, 22, "BP_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL"},
    {1, 23, "BP_SERVER_FEATURES_DUMP_BLOBS_REPORT"},
};

// Bit n of mask is feature n: 0x047 is bits 0, 1, 2 and 6, and 0x2FF is bits 0 to 7 and bit 9.
struct VersionRow {
    uint32_t pattern;
    uint32_t mask;
};

// Packs one byte per part, so a part must stay below 256 or it spills into its neighbour. v(13, 3,
// 1, 42) gives 0x0D03012A.
constexpr uint32_t v(uint32_t type, uint32_t major, uint32_t minor, uint32_t patch) {
    return type << 24 | major << 16 | minor << 8 | patch;
}
constexpr uint32_t any(uint32_t major, uint32_t minor, uint32_t patch) {
    return v(0xFF, major, minor, patch);
}

// Order matters for 3.1.42: the row for type 13 must stand before the any row, since search stops
// at the first match. Type 13 then gets 0x047, while type 5, say, gets 0x007.
const VersionRow kExact[] = {
    {any(2, 10, 5), 0x001}, {any(2, 11, 11), 0x001}, {any(2, 11, 12), 0x001},
    {any(2, 11, 14), 0x001}, {any(2, 12, 1), 0x001}, {any(2, 12, 3), 0x001},
    {any(2, 12, 4), 0x001}, {any(2, 12, 5), 0x001}, {any(2, 12, 6), 0x001},
    {any(2, 12, 7), 0x001}, {any(2, 12, 8), 0x001}, {any(2, 12, 9), 0x001},
    {any(2, 12, 10), 0x001}, {any(2, 12, 11), 0x001},
    {any(3, 0, 0), 0x007},
    {any(3, 1, 0), 0x007}, {any(3, 1, 1), 0x007}, {any(3, 1, 2), 0x007}, {any(3, 1, 3), 0x007},
    {any(3, 1, 4), 0x007}, {any(3, 1, 5), 0x007}, {any(3, 1, 6), 0x007}, {any(3, 1, 7), 0x007},
    {any(3, 1, 8), 0x007}, {any(3, 1, 9), 0x007}, {any(3, 1, 10), 0x007}, {any(3, 1, 11), 0x007},
    {any(3, 1, 12), 0x007}, {any(3, 1, 13), 0x007}, {any(3, 1, 14), 0x007},
    {any(3, 1, 15), 0x007}, {any(3, 1, 16), 0x007}, {any(3, 1, 17), 0x007},
    {any(3, 1, 18), 0x007}, {any(3, 1, 19), 0x007}, {any(3, 1, 20), 0x007},
    {any(3, 1, 21), 0x007},
    {any(3, 1, 22), 0x047}, {any(3, 1, 25), 0x047}, {any(3, 1, 28), 0x047},
    {any(3, 1, 30), 0x047}, {any(3, 1, 35), 0x047}, {any(3, 1, 36), 0x047},
    {any(3, 1, 37), 0x047}, {any(3, 1, 39), 0x047}, {any(3, 1, 40), 0x047},
    {any(3, 1, 43), 0x047},
    {any(3, 1, 23), 0x007}, {any(3, 1, 24), 0x007}, {any(3, 1, 26), 0x007},
    {any(3, 1, 27), 0x007}, {any(3, 1, 29), 0x007}, {any(3, 1, 31), 0x007},
    {any(3, 1, 32), 0x007}, {any(3, 1, 33), 0x007}, {any(3, 1, 34), 0x007},
    {any(3, 1, 38), 0x007}, {any(3, 1, 41), 0x007},
    {v(13, 3, 1, 42), 0x047}, {any(3, 1, 42), 0x007},
    {any(3, 2, 0), 0x01F}, {any(3, 2, 1), 0x01F}, {any(3, 2, 2), 0x01F}, {any(3, 2, 3), 0x01F},
    {any(3, 3, 0), 0x03F}, {any(3, 3, 1), 0x03F}, {any(3, 3, 2), 0x03F}, {any(3, 3, 3), 0x03F},
    {any(3, 3, 4), 0x03F}, {any(3, 3, 5), 0x03F}, {any(3, 3, 6), 0x03F}, {any(3, 3, 7), 0x03F},
    {any(3, 3, 8), 0x03F}, {any(3, 3, 9), 0x03F}, {any(3, 3, 10), 0x03F},
    {any(3, 3, 11), 0x03F}, {any(3, 3, 12), 0x03F}, {any(3, 3, 13), 0x03F},
    {any(3, 3, 14), 0x03F},
    {any(3, 4, 0), 0x0FF}, {any(3, 4, 1), 0x0FF}, {any(3, 4, 2), 0x0FF}, {any(3, 4, 3), 0x0FF},
    {any(3, 4, 4), 0x0FF}, {any(3, 4, 5), 0x0FF}, {any(3, 4, 6), 0x0FF}, {any(3, 4, 7), 0x0FF},
    {any(3, 4, 8), 0x0FF}, {any(3, 4, 9), 0x0FF}, {any(3, 4, 10), 0x0FF},
    {any(3, 4, 11), 0x0FF},
    {any(3, 5, 0), 0x2FF}, {any(3, 5, 1), 0x2FF}, {any(3, 5, 2), 0x2FF}, {any(3, 5, 3), 0x2FF},
    {any(3, 5, 4), 0x2FF}, {any(3, 5, 5), 0x2FF}, {any(3, 5, 6), 0x2FF},
};
static_assert(sizeof(kExact) / sizeof(kExact[0]) == 98, "98 exact rows");

const VersionRow kFallback[] = {
    {any(1, 0xFF, 0xFF), 0x000}, {any(2, 0xFF, 0xFF), 0x001}, {any(3, 0, 0xFF), 0x007},
    {any(3, 1, 0xFF), 0x007},    {any(3, 2, 0xFF), 0x01F},    {any(3, 3, 0xFF), 0x03F},
    {any(3, 4, 0xFF), 0x0FF},    {any(3, 5, 0xFF), 0x2FF},    {any(3, 7, 0xFF), 0xAFF},
};

// 0xFF is a wildcard on either side, so a version byte of 0xFF also matches whatever the pattern
// holds there.
bool slot_matches(uint32_t a, uint32_t b) {
    return a == 0xFF || b == 0xFF || a == b;
}

bool pattern_matches(uint32_t version, uint32_t pattern) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (!slot_matches(version >> shift & 0xFF, pattern >> shift & 0xFF)) return false;
    }
    return true;
}

bool search(const VersionRow *rows, size_t count, uint32_t version, uint32_t *mask) {
    for (size_t i = 0; i < count; ++i) {
        if (pattern_matches(version, rows[i].pattern)) {
            *mask = rows[i].mask;
            return true;
        }
    }
    return false;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Compares whole trimmed pieces of a comma-separated list without regard to case, so a name that
// is merely part of a longer one does not count.
bool has_name(const char *names, const char *name) {
    std::string text(names);
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (strcasecmp(trim(text.substr(start, comma - start)).c_str(), name) == 0) return true;
        // After the last piece comma equals text.size(), so start passes the size and the loop
        // ends. An empty text is looked at once, as one empty piece.
        start = comma + 1;
    }
    return false;
}

bp_server_features_t *new_set(uint32_t bits, const char *names) {
    auto *set = new bp_server_features_t{};
    set->magic1 = BP_SERVER_FEATURES_MAGIC1;
    set->magic2 = BP_SERVER_FEATURES_MAGIC2;
    set->bits = bits;
    set->names = names != nullptr ? rope_create_cstr(names) : nullptr;
    return set;
}

}  // namespace

const char *bp_server_features_name(uint32_t bit) {
    return bit < BP_SERVER_FEATURES_COUNT ? kFeatures[bit].name : nullptr;
}

// Names win over the version: once names is given, even as an empty text, server_version is not
// looked at. A name without a row sets no bit but stays in the kept text.
bp_server_features_t *bp_server_features_create(ml_log *log, uint32_t server_version,
                                                const char *names) {
    if (names != nullptr) {
        uint32_t bits = 0;
        for (const auto &f : kFeatures) {
            if (has_name(names, f.name)) bits |= 1u << f.bit;
        }
        return new_set(bits, names);
    }
    char text[VERSION_TEXT_SIZE];
    uint32_t mask = 0;
    // The exact table goes first because it holds exceptions within a minor release: 3.1.22 gets
    // 0x047 there, while the fallback row for 3.1 gives 0x007.
    if (!search(kExact, sizeof(kExact) / sizeof(kExact[0]), server_version, &mask)) {
        if (log != nullptr) {
            ML_LOG(log, ml_log_level::Warning,
                   "The server features for server version \"%s\" are unknown, looking up "
                   "fallback.",
                   version_format(server_version, text));
        }
        if (!search(kFallback, sizeof(kFallback) / sizeof(kFallback[0]), server_version, &mask)) {
            // A server newer (or older) than every table row: it offers nothing
            // this client knows of, and the caller's feature checks then fail.
            if (log != nullptr) {
                ML_LOG(log, ml_log_level::Warning,
                       "Server features could not be determined for version %s.",
                       version_format(server_version, text));
            }
            mask = 0;
        }
    }
    return new_set(mask & 0xFFFFFF, nullptr);
}

// The null test comes first because the other two read through the pointer. The magics lie at both
// ends of the struct, so an overwrite running in from either side hits one of them.
void bp_server_features_check(const bp_server_features_t *set) {
    ML_ASSERT(set != nullptr, "Server feature is NULL.");
    ML_ASSERT(set->magic1 == BP_SERVER_FEATURES_MAGIC1, "Server feature MAG1.");
    ML_ASSERT(set->magic2 == BP_SERVER_FEATURES_MAGIC2, "Server feature MAG2.");
}

// The range test comes before the shift, as shifting a 32-bit word by 32 or more is undefined. A
// bit of 24 or more gives false.
bool bp_server_features_has(const bp_server_features_t *set, uint32_t bit) {
    bp_server_features_check(set);
    return bit < BP_SERVER_FEATURES_COUNT && (set->bits >> bit & 1) != 0;
}

bool bp_server_features_has_names(const bp_server_features_t *set) {
    bp_server_features_check(set);
    return set->names != nullptr;
}

// Returns a new rope that the caller destroys. The server's own text is given back as it came,
// unknown names included; without one the list is built from the bits in table order.
rope *bp_server_features_get_names(const bp_server_features_t *set) {
    bp_server_features_check(set);
    if (set->names != nullptr) return rope_create_cstr(rope_cstr(set->names));
    rope *r = rope_create_cstr("");
    for (const auto &f : kFeatures) {
        if ((set->bits >> f.bit & 1) == 0) continue;
        if (rope_length(r) != 0) rope_append_char(r, ',');
        rope_append_cstr(r, f.name);
    }
    return r;
}

// Copies by way of the name list: create parses the text again and ignores the version, which is
// why 0 will do. names can be destroyed at once because the copy has a rope of its own.
bp_server_features_t *bp_server_features_duplicate(const bp_server_features_t *set, ml_log *log) {
    rope *names = bp_server_features_get_names(set);
    bp_server_features_t *copy = bp_server_features_create(log, 0, rope_cstr(names));
    rope_destroy(names);
    return copy;
}

namespace {

// Features this process leaves out of what it announces.
std::atomic<uint32_t> g_withheld{0};

}  // namespace

// Affects later announcements only; sets already created keep their bits. The atomic or lets
// threads switch different bits without losing each other's change, and an out-of-range bit is
// ignored.
void bp_server_features_withhold(uint32_t bit) {
    if (bit < BP_SERVER_FEATURES_COUNT) g_withheld.fetch_or(1u << bit);
}

void bp_server_features_announce(uint32_t bit) {
    if (bit < BP_SERVER_FEATURES_COUNT) g_withheld.fetch_and(~(1u << bit));
}

// With nothing withheld the bytes are 0xD7, 0x77 and 0xF7. Bit 9, for instance, lands in byte 1 as
// 0x80 >> 1, which is 0x40.
rope *bp_server_features_client_bitmap() {
    uint8_t bytes[3] = {0, 0, 0};
    for (const auto &f : kFeatures) {
        if (f.supported != 0 && !(g_withheld.load() & (1u << f.bit))) bytes[f.bit / 8] |= static_cast<uint8_t>(0x80 >> (f.bit % 8));
    }
    return rope_create_bytes(bytes, sizeof bytes);
}

// Applies the same two conditions as the bitmap, so that both forms announce the same features; a
// change here needs the same change there.
rope *bp_server_features_client_names() {
    rope *r = rope_create_cstr("");
    for (const auto &f : kFeatures) {
        if (f.supported == 0 || (g_withheld.load() & (1u << f.bit))) continue;
        if (rope_length(r) != 0) rope_append_char(r, ',');
        rope_append_cstr(r, f.name);
    }
    return r;
}

// Null is accepted and does nothing. The names rope goes before the set that holds the pointer to
// it, and the dead values are ones bp_server_features_check does not accept.
void bp_server_features_destroy(bp_server_features_t *set) {
    if (set == nullptr) return;
    bp_server_features_check(set);
    set->magic1 = BP_SERVER_FEATURES_DEAD1;
    set->magic2 = BP_SERVER_FEATURES_DEAD2;
    if (set->names != nullptr) rope_destroy(set->names);
    delete set;
}
