// Tests of body attach, verification and header reconstruction against a
// model of the cluster (random clusters, random damage: every intact element
// comes back with its count and flags, referenced lost ones as placeholders),
// and of compaction (with the check of the blocklets it copies), truncation
// and repair.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>

#include "blockpool/store/cluster/bp_cluster_compact.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/store/cluster/bp_cluster_reconstruct.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/parse/bp_meta_data.h"
#include "common/runtime/ml_byte_order.h"

using namespace cluster_test;

namespace {

struct Item {
    std::vector<uint8_t> data;
    std::vector<uint8_t> hash;
    uint32_t count;
    uint32_t flags;  // as stored
    uint32_t offset, serialised, length;
};

class Reconstruct : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        open_pool();
    }
    void TearDown() override {
        EXPECT_TRUE(test_capture::reports().empty()) << test_capture::reports()[0];
        Fixture::TearDown();
    }

    // A complete cluster filled with count random blocklets; the model holds them.
    bp_cluster_t *fill(std::mt19937 &rng, uint32_t count, std::vector<Item> &model, uint32_t number = 21) {
        bp_cluster_t *c = bp_cluster_create(number, true, settings, states);
        for (uint32_t i = 0; i < count; i++) add(c, rng, model);
        return c;
    }
    void add(bp_cluster_t *c, std::mt19937 &rng, std::vector<Item> &model, std::vector<uint8_t> data = {}) {
        if (data.empty()) {
            uint32_t length = 1 + rng() % 3000;
            data = rng() % 2 ? compressible(length, rng()) : noise(length, rng());
        }
        Item it;
        it.data = data;
        it.hash = digest(data);
        it.count = rng() % 3;
        ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 11, data.data(), uint32_t(data.size()), uint32_t(data.size()),
                                            it.hash.data(), 0, it.count, log));
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, bp_cluster_get_blocklet_count(c) - 1, &r);
        it.flags = r.flags;
        it.offset = r.offset;
        it.serialised = r.serialised_length;
        it.length = r.length;
        model.push_back(it);
    }
    // The stored form: the header as the log would give it back, in a new
    // incomplete cluster, and a copy of the rounded body.
    bp_cluster_t *stored_header(bp_cluster_t *c) {
        std::vector<uint8_t> entry(bp_cluster_header_serialised_size(settings, states) - 64);
        bp_cluster_serialise_header(c, entry.data());
        bp_cluster_t *loaded = bp_cluster_create(1, false, settings, states);
        ml_error_stack *e = bp_cluster_load_header(loaded, entry.data());
        EXPECT_EQ(e, nullptr) << text(e);
        return loaded;
    }
    std::vector<uint8_t> body_of(bp_cluster_t *c) {
        bp_cluster_round_body(c);
        return std::vector<uint8_t>(c->body->data, c->body->data + c->body->length);
    }
    // Attaches bytes as the cluster's body (repairing) and parses it.
    ml_error_stack *attach_and_parse(bp_cluster_t *c, const std::vector<uint8_t> &bytes) {
        bp_cluster_body_t *body = nullptr;
        EXPECT_EQ(bp_cluster_body_create_sized("T", bytes.size(), &body), nullptr);
        if (!bytes.empty()) memcpy(body->data, bytes.data(), bytes.size());
        ml_error_stack *e = bp_cluster_verify(c, log, statistics, body, true, nullptr);
        if (e != nullptr) {
            bp_cluster_body_destroy(body);
            return e;
        }
        bp_cluster_context_t *context = bp_cluster_context_create(settings);
        bp_cluster_parse_counters_t counters{};
        e = bp_cluster_parse_body(c, log, statistics, context, &counters, true, false);
        bp_cluster_context_destroy(context);
        return e;
    }
    // Every item not in lost is back with its data, count and flags; every
    // referenced lost item is a placeholder; unreferenced lost ones are gone.
    void expect_recovered(bp_cluster_t *c, const std::vector<Item> &model, const std::set<size_t> &lost) {
        EXPECT_EQ(bp_cluster_check_text(c, ML_CHECK_THOROUGH), nullptr);
        std::vector<uint8_t> buffer(40000);
        for (size_t i = 0; i < model.size(); i++) {
            SCOPED_TRACE(i);
            const Item &it = model[i];
            int64_t slot = bp_cluster_find_blocklet(c, it.hash.data());
            if (lost.count(i)) {
                if (it.count == 0) {
                    EXPECT_EQ(slot, -1);
                    continue;
                }
                ASSERT_GE(slot, 0);
                EXPECT_TRUE(bp_cluster_blocklets_is_corrupt_without_data(c->header->table, uint32_t(slot)));
                EXPECT_EQ(bp_cluster_blocklets_get_reference_count(c->header->table, uint32_t(slot)), it.count);
                continue;
            }
            ASSERT_GE(slot, 0);
            EXPECT_EQ(bp_cluster_blocklets_get_reference_count(c->header->table, uint32_t(slot)), it.count);
            EXPECT_EQ(bp_cluster_blocklets_get_flags(c->header->table, uint32_t(slot)), it.flags);
            uint32_t got = 0;
            ml_error_stack *e = bp_cluster_get_blocklet_data(c, log, nullptr, uint32_t(slot), buffer.data(),
                                                             buffer.size(), &got);
            EXPECT_EQ(e, nullptr) << text(e);
            if (e != nullptr) ml_error_stack_destroy(e);
            EXPECT_EQ(got, it.data.size());
            EXPECT_TRUE(std::equal(it.data.begin(), it.data.end(), buffer.begin()));
        }
    }
};

TEST_F(Reconstruct, AttachSizes) {
    std::mt19937 rng(1);
    std::vector<Item> model;
    bp_cluster_t *c = fill(rng, 3, model);
    bp_cluster_t *h = stored_header(c);
    std::vector<uint8_t> body = body_of(c);
    // Exactly the rounded length attaches without any check.
    bp_cluster_body_t *b = nullptr;
    ASSERT_EQ(bp_cluster_body_create_sized("T", body.size(), &b), nullptr);
    memcpy(b->data, body.data(), body.size());
    ASSERT_EQ(bp_cluster_attach_body(h, log, b, false), nullptr);
    EXPECT_TRUE(bp_cluster_is_complete(h));
    bp_cluster_body_destroy(bp_cluster_detach_body(h));
    // 100 bytes longer, without repair: refused, the caller keeps the body.
    ASSERT_EQ(bp_cluster_body_create_sized("T", body.size() + 100, &b), nullptr);
    ml_error_stack *e = bp_cluster_attach_body(h, log, b, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 6);
    EXPECT_NE(text(e).find("Body size does not match header body size. Internal reference #43DFEB2A."),
              std::string::npos);
    ml_error_stack_destroy(e);
    EXPECT_FALSE(bp_cluster_is_complete(h));
    EXPECT_EQ(bp_cluster_get_stored_body_length(h), 0u);
    bp_cluster_body_destroy(b);
    bp_cluster_destroy(h);
    bp_cluster_destroy(c);
}

// Random clusters, random damage; the model says what must come back.
TEST_F(Reconstruct, RandomDamageAgainstModel) {
    std::mt19937 rng(42);
    int rounds = getenv("CORVANE_LONG_TESTS") ? 400 : 40;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        std::vector<Item> model;
        uint32_t count = 2 + rng() % 12;
        bp_cluster_t *c = fill(rng, count, model);
        bp_cluster_t *h = stored_header(c);
        std::vector<uint8_t> body = body_of(c);
        std::set<size_t> lost;
        size_t k = rng() % count;
        int kind = round % 4;
        if (kind == 0) {
            // Truncated inside element k: k and everything after are lost.
            body.resize(model[k].offset + rng() % model[k].serialised);
            for (size_t i = k; i < count; i++) lost.insert(i);
        } else if (kind == 1) {
            // A bad length word.
            ml_store_le32(body.data() + model[k].offset, 0x00FFFFF0u + (rng() % 8));
            lost.insert(k);
        } else if (kind == 2) {
            // Flipped data in the middle of element k.
            body[model[k].offset + 4 + (model[k].serialised - 4) / 2] ^= 0x5A;
            lost.insert(k);
        } else {
            // All fill.
            std::fill(body.begin(), body.end(), 0xFE);
            for (size_t i = 0; i < count; i++) lost.insert(i);
        }
        ml_error_stack *e = attach_and_parse(h, body);
        // The first damage found is what the parse reports; a truncated body
        // is repaired by the attach itself, and when nothing referenced was
        // lost the parse after it finds nothing wrong.
        if (kind != 0) {
            EXPECT_EQ(ml_error_stack_code_or_zero(e), 6) << text(e);
        }
        if (e != nullptr) ml_error_stack_destroy(e);
        EXPECT_TRUE(bp_cluster_is_verified(h));
        // A damaged element may be read back as other data (a new blocklet
        // under a new hash); what the old header knew must be right.
        expect_recovered(h, model, lost);
        bp_cluster_destroy(h);
        bp_cluster_destroy(c);
    }
}

TEST_F(Reconstruct, ExtraElementTornLayoutsAndDuplicates) {
    std::mt19937 rng(7);
    {
        // The body holds one element more than its header.
        std::vector<Item> model;
        bp_cluster_t *c = fill(rng, 4, model);
        bp_cluster_t *h = stored_header(c);
        add(c, rng, model);
        std::vector<uint8_t> body = body_of(c);
        bp_statistics_reset(statistics);
        ml_error_stack *e = attach_and_parse(h, body);
        EXPECT_EQ(e, nullptr) << text(e);
        EXPECT_EQ(bp_statistics_get(statistics, bp_cluster_internal::STAT_TENURE_BLOCKLETS), 1);
        int64_t slot = bp_cluster_find_blocklet(h, model[4].hash.data());
        ASSERT_GE(slot, 0);
        EXPECT_EQ(bp_cluster_blocklets_get_reference_count(h->header->table, uint32_t(slot)), 0xFFFFFFFFu);
        EXPECT_TRUE(bp_cluster_blocklets_has_flags(h->header->table, uint32_t(slot),
                                                   BP_CLUSTER_BLOCKLET_INDEX_STATE_UNKNOWN));
        model[4].count = 0xFFFFFFFF;
        model[4].flags = BP_CLUSTER_BLOCKLET_INDEX_STATE_UNKNOWN | (model[4].flags & BP_CLUSTER_BLOCKLET_COMPRESSED);
        expect_recovered(h, model, {});
        EXPECT_EQ(h->header->modified & 0x16, 0x16);
        bp_cluster_destroy(h);
        bp_cluster_destroy(c);
    }
    {
        // Two layouts torn together: the first half of X's body, then Y's.
        std::vector<Item> mx, my;
        bp_cluster_t *x = fill(rng, 6, mx);
        bp_cluster_t *y = fill(rng, 6, my, 22);
        bp_cluster_t *h = stored_header(x);
        std::vector<uint8_t> bx = body_of(x), by = body_of(y);
        size_t cut = mx[3].offset;
        std::vector<uint8_t> body(bx.begin(), bx.begin() + long(cut));
        body.insert(body.end(), by.begin() + long(std::min(cut, by.size())), by.end());
        body.resize(bx.size(), 0xFE);
        ml_error_stack *e = attach_and_parse(h, body);
        EXPECT_EQ(ml_error_stack_code_or_zero(e), 6) << text(e);
        if (e != nullptr) ml_error_stack_destroy(e);
        std::set<size_t> lost;
        for (size_t i = 0; i < mx.size(); i++) {
            if (i >= 3 && mx[i].offset != my[i].offset) lost.insert(i);
        }
        // The first three are intact for sure; X's later ones survive only
        // where Y happens to hold the same bytes (never, with random data).
        for (size_t i = 3; i < mx.size(); i++) lost.insert(i);
        expect_recovered(h, mx, lost);
        bp_cluster_destroy(h);
        bp_cluster_destroy(x);
        bp_cluster_destroy(y);
    }
    {
        // An element repeated at the end: the second is refused as "Cluster
        // header is full" for its range; the first keeps its count.
        std::vector<Item> model;
        bp_cluster_t *c = fill(rng, 3, model);
        bp_cluster_t *h = stored_header(c);
        std::vector<uint8_t> body(c->body->data, c->body->data + bp_cluster_get_used_length(c));
        body.insert(body.end(), c->body->data + model[0].offset,
                    c->body->data + model[0].offset + model[0].serialised);
        body.resize((body.size() + 511) / 512 * 512 + 512, 0xFE);  // a size the header does not expect
        // The attach repairs (its "Cluster header is full" is logged and
        // dropped) and the parse that follows finds nothing wrong.
        ml_error_stack *e = attach_and_parse(h, body);
        EXPECT_EQ(e, nullptr) << text(e);
        EXPECT_EQ(bp_cluster_get_blocklet_count(h), 3u);
        EXPECT_EQ(bp_cluster_get_modified_state(h) & 0x16, 0x16);
        expect_recovered(h, model, {});
        bp_cluster_destroy(h);
        bp_cluster_destroy(c);
    }
}

// A metadata element behind a damaged one, with no compressed-element
// marker to restart at and no old header: found by its record magic, parsed
// from its length word, flagged metadata with the records' length.
TEST_F(Reconstruct, MetadataElementInAGap) {
    open_pool({0, 0, 32768});
    std::mt19937 rng(9);
    std::vector<Item> model;
    bp_cluster_t *c = bp_cluster_create(23, true, settings, states);
    add(c, rng, model, noise(700, 1));
    std::vector<uint8_t> records(2 * BP_META_DATA_HEADER + 30 + 40);
    uint8_t payload[40] = {};
    bp_meta_data r1, r2;
    bp_meta_data_initialise(&r1, 3, 1, 0, 1000, payload, 30);
    bp_meta_data_initialise(&r2, 3, 1, 1, 2000, payload, 40);
    bp_meta_data_serialise(&r1, records.data(), records.size());
    bp_meta_data_serialise(&r2, records.data() + BP_META_DATA_HEADER + 30, records.size() - BP_META_DATA_HEADER - 30);
    add(c, rng, model, records);
    add(c, rng, model, noise(500, 2));
    std::vector<uint8_t> body = body_of(c);
    ml_store_le32(body.data(), 0x00FFFFFF);  // first element's length word
    bp_cluster_body_t *b = nullptr;
    ASSERT_EQ(bp_cluster_body_create_sized("T", body.size(), &b), nullptr);
    memcpy(b->data, body.data(), body.size());
    bp_cluster_t *h = bp_cluster_create(1, false, settings, states);
    ASSERT_EQ(bp_cluster_reconstruct_header(log, 23, b, h, statistics), nullptr);
    int64_t slot = bp_cluster_find_blocklet(h, model[1].hash.data());
    ASSERT_GE(slot, 0);
    EXPECT_TRUE(bp_cluster_blocklets_has_flags(h->header->table, uint32_t(slot), BP_CLUSTER_BLOCKLET_METADATA));
    EXPECT_EQ(bp_cluster_blocklets_get_length(h->header->table, uint32_t(slot)), 30u) << "flag-0 records only";
    EXPECT_GE(bp_cluster_find_blocklet(h, model[2].hash.data()), 0);
    EXPECT_EQ(bp_cluster_find_blocklet(h, model[0].hash.data()), -1);
    EXPECT_EQ(count_lines("Cluster header 23 was"), 1);
    bp_cluster_destroy(h);
    bp_cluster_destroy(c);
}

// An uncompressed element whose data ends in 0xFF just before a compressed
// element: the false marker must not cost the element behind a damaged one.
TEST_F(Reconstruct, FalseMarkerBeforeACompressedElement) {
    std::mt19937 rng(13);
    std::vector<Item> model;
    bp_cluster_t *c = bp_cluster_create(25, true, settings, states);
    add(c, rng, model, noise(700, 1));
    std::vector<uint8_t> b = noise(600, 2);
    b[599] = 0xFF;
    add(c, rng, model, b);
    add(c, rng, model, compressible(4000, 3));
    ASSERT_TRUE(model[2].flags & BP_CLUSTER_BLOCKLET_COMPRESSED);
    bp_cluster_t *h = stored_header(c);
    std::vector<uint8_t> body = body_of(c);
    ml_store_le32(body.data(), 0x00FFFFF0);
    ml_error_stack *e = attach_and_parse(h, body);
    EXPECT_EQ(ml_error_stack_code_or_zero(e), 6);
    if (e != nullptr) ml_error_stack_destroy(e);
    expect_recovered(h, model, {0});
    bp_cluster_destroy(h);
    bp_cluster_destroy(c);
}

TEST_F(Reconstruct, LostHeaderRebuiltFromBody) {
    std::mt19937 rng(11);
    std::vector<Item> model;
    bp_cluster_t *c = fill(rng, 8, model);
    std::vector<uint8_t> body = body_of(c);
    bp_cluster_body_t *b = nullptr;
    ASSERT_EQ(bp_cluster_body_create_sized("T", body.size(), &b), nullptr);
    memcpy(b->data, body.data(), body.size());
    bp_cluster_t *h = bp_cluster_create(1, false, settings, states);
    ASSERT_EQ(bp_cluster_reconstruct_header(log, 21, b, h, statistics), nullptr);
    EXPECT_EQ(bp_cluster_get_blocklet_count(h), 8u);
    for (Item &it : model) {
        it.count = 0xFFFFFFFF;
        it.flags = BP_CLUSTER_BLOCKLET_INDEX_STATE_UNKNOWN | (it.flags & BP_CLUSTER_BLOCKLET_COMPRESSED);
    }
    expect_recovered(h, model, {});
    EXPECT_EQ(count_lines("Cluster header 21 was reconstructed. Cluster contains 8 blocklets."), 1);
    bp_cluster_destroy(h);
    bp_cluster_destroy(c);
}

class Compact : public Reconstruct {};

TEST_F(Compact, DropsUnreferencedKeepsOrder) {
    std::mt19937 rng(3);
    std::vector<Item> model;
    bp_cluster_t *c = fill(rng, 5, model);
    for (uint32_t i = 0; i < 5; i++) {
        model[i].count = (i == 2 || i == 4) ? 0 : 1;
        bp_cluster_set_reference_count(c, log, nullptr, i, model[i].count, nullptr);
    }
    std::vector<uint8_t> h = golden_hash(40, width());
    bp_cluster_header_add_compacted(c->header, 10, 10, h.data(), 0);
    bp_cluster_set_stored_body_length(c, 8192);
    bp_statistics_reset(statistics);
    uint64_t removed = 0;
    ASSERT_EQ(bp_cluster_compact(c, statistics, &removed, log), nullptr);
    EXPECT_EQ(removed, uint64_t(model[2].serialised + model[4].serialised));
    EXPECT_EQ(bp_statistics_get(statistics, bp_cluster_internal::STAT_DELETED_BLOCKLETS), -2);
    EXPECT_EQ(bp_cluster_get_blocklet_count(c), 3u);
    uint32_t expect_offset = 0;
    for (uint32_t k : {0u, 1u, 3u}) {
        int64_t slot = bp_cluster_find_blocklet(c, model[k].hash.data());
        ASSERT_GE(slot, 0);
        EXPECT_EQ(bp_cluster_blocklets_get_offset(c->header->table, uint32_t(slot)), expect_offset);
        expect_offset += model[k].serialised;
    }
    ASSERT_EQ(bp_cluster_get_compacted_count(c), 3u);
    bp_cluster_blocklet_t r;
    bp_cluster_get_compacted(c, 0, &r);
    EXPECT_TRUE(std::equal(model[2].hash.begin(), model[2].hash.end(), bp_blocklet_hash_data(&r.hash)));
    bp_cluster_get_compacted(c, 2, &r);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), bp_blocklet_hash_data(&r.hash)));
    EXPECT_EQ(c->body->data[expect_offset], 0xFD);
    EXPECT_EQ(bp_cluster_get_modified_state(c), 0x16);
    model[2].count = 0;
    expect_recovered(c, {model[0], model[1], model[3]}, {});
    bp_cluster_destroy(c);
}

TEST_F(Compact, SuspectSettingAndTruncation) {
    for (int64_t setting : {0, 1}) {
        SCOPED_TRACE(setting);
        bp_settings_set_integer(settings, BP_SETTINGS_COMPACT_BLOCKLETS_WITH_SUSPECT_REFERENCES, setting);
        std::mt19937 rng(4);
        std::vector<Item> model;
        bp_cluster_t *c = fill(rng, 2, model);
        bp_cluster_set_reference_count(c, log, nullptr, 0, 1, nullptr);
        bp_cluster_set_reference_count(c, log, nullptr, 1, 0, nullptr);
        bp_cluster_set_blocklet_flags(c, 1, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE, true);
        ASSERT_EQ(bp_cluster_compact(c, nullptr, nullptr, log), nullptr);
        EXPECT_EQ(bp_cluster_get_blocklet_count(c), setting ? 1u : 2u);
        bp_cluster_destroy(c);
    }
    bp_settings_set_integer(settings, BP_SETTINGS_COMPACT_BLOCKLETS_WITH_SUSPECT_REFERENCES, 0);
    // Truncation works on the table alone.
    std::mt19937 rng(5);
    std::vector<Item> model;
    bp_cluster_t *c = fill(rng, 3, model);
    bp_cluster_t *h = stored_header(c);
    for (uint32_t i = 0; i < 3; i++) bp_cluster_set_reference_count(h, log, nullptr, i, i == 0 ? 0 : 1, nullptr);
    EXPECT_FALSE(bp_cluster_can_truncate(h));
    for (uint32_t i = 0; i < 3; i++) bp_cluster_set_reference_count(h, log, nullptr, i, i == 0 ? 1 : 0, nullptr);
    EXPECT_TRUE(bp_cluster_can_truncate(h));
    uint64_t stored = bp_cluster_get_stored_body_length(h), removed = 0;
    ASSERT_EQ(bp_cluster_truncate(h, nullptr, &removed, log), nullptr);
    EXPECT_EQ(bp_cluster_get_blocklet_count(h), 1u);
    EXPECT_EQ(bp_cluster_get_compacted_count(h), 2u);
    EXPECT_EQ(removed, uint64_t(model[1].serialised + model[2].serialised));
    EXPECT_EQ(bp_cluster_get_stored_body_length(h), stored);
    EXPECT_EQ(bp_cluster_get_modified_state(h), BP_CLUSTER_MODIFIED_HEADER);
    bp_cluster_destroy(h);
    bp_cluster_destroy(c);
}

// The check compaction makes before it copies: a changed byte in a
// referenced element, stored plain or compressed, is found; one in an
// unreferenced element (never copied) or none is not; and the check flags
// no slot corrupt, so the header can still be rebuilt from the body.
TEST_F(Compact, ReferencedCheckFindsChangedBytesAndFlagsNothing) {
    std::mt19937 rng(7);
    std::vector<Item> model;
    bp_cluster_t *c = bp_cluster_create(21, true, settings, states);
    add(c, rng, model, noise(900, 1));
    add(c, rng, model, compressible(900, 2));
    add(c, rng, model, noise(20, 3));
    add(c, rng, model, noise(900, 4));
    for (uint32_t i = 0; i < 4; i++) bp_cluster_set_reference_count(c, log, nullptr, i, i == 2 ? 0 : 1, nullptr);
    ASSERT_EQ(model[0].flags & BP_CLUSTER_BLOCKLET_COMPRESSED, 0u);
    ASSERT_NE(model[1].flags & BP_CLUSTER_BLOCKLET_COMPRESSED, 0u);
    bp_cluster_context_t *context = bp_cluster_context_create(settings);
    const struct {
        int slot;  // -1: nothing changed
        bool found;
    } cases[] = {{-1, false}, {0, true}, {1, true}, {2, false}, {3, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.slot);
        uint8_t *at = k.slot < 0 ? nullptr : c->body->data + model[k.slot].offset + model[k.slot].serialised - 1;
        if (at != nullptr) *at ^= 0x5A;
        ml_error_stack *e = bp_cluster_check_referenced(c, context);
        EXPECT_EQ(e != nullptr, k.found);
        if (e != nullptr) {
            EXPECT_EQ(ml_error_stack_code(e), 6) << text(e);
            ml_error_stack_destroy(e);
        }
        EXPECT_EQ(bp_cluster_get_corrupt_count(c), 0u);
        if (at != nullptr) *at ^= 0x5A;
    }
    bp_cluster_context_destroy(context);
    bp_cluster_destroy(c);
}

TEST_F(Compact, Repairs) {
    std::mt19937 rng(6);
    std::vector<Item> model;
    open_pool({0, 7, 32768});
    bp_cluster_t *c = fill(rng, 0, model);
    add(c, rng, model, noise(900, 1));          // uncompressed
    add(c, rng, model, compressible(5000, 2));  // compressed
    add(c, rng, model, noise(800, 3));
    ASSERT_EQ(model[0].flags, BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE);
    ASSERT_TRUE(model[1].flags & BP_CLUSTER_BLOCKLET_COMPRESSED);
    bp_cluster_set_stored_body_length(c, 16384);
    // Uncompressed corrupt slot: rewritten in place.
    c->body->data[model[0].offset + 10] ^= 1;
    bp_cluster_set_blocklet_flags(c, 0, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    uint64_t used = bp_cluster_get_used_length(c);
    uint32_t slot = 0;
    bp_cluster_clear_modified(c);
    ASSERT_TRUE(bp_cluster_repair_blocklet(c, log, &slot, model[0].data.data(), 900));
    EXPECT_EQ(bp_cluster_get_used_length(c), used);
    EXPECT_EQ(bp_cluster_get_modified_state(c), 0x06);
    EXPECT_EQ(count_lines("Repaired all referenced blocklets in cluster 21."), 1);
    // Compressed corrupt slot: rebuilt, and the stored body is replaced.
    c->body->data[model[1].offset + 40] ^= 1;
    bp_cluster_set_blocklet_flags(c, 1, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    bp_cluster_clear_modified(c);
    slot = 1;
    ASSERT_TRUE(bp_cluster_repair_blocklet(c, log, &slot, model[1].data.data(), 5000));
    EXPECT_EQ(bp_cluster_get_modified_state(c) & 0x16, 0x16) << "a rebuilt repair replaces the stored body";
    expect_recovered(c, model, {});
    // Repair by hash of a hash compaction removed.
    bool repaired = true;
    int64_t s = 0;
    std::vector<uint8_t> gone = golden_hash(50, width());
    bp_cluster_repair_blocklet_by_hash(c, log, &s, gone.data(), model[0].data.data(), 900, &repaired);
    EXPECT_FALSE(repaired);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(count_lines("went missing after compaction. Internal reference #1CACE048."), 1);
    bp_cluster_destroy(c);

    // A placeholder of 100 bytes with exactly 103 bytes free: 10009.
    open_pool({0, 0, 32768});
    bp_cluster_t *p = bp_cluster_create(24, true, settings, states);
    uint64_t body_size = p->body_size;
    std::vector<uint8_t> big = noise(32768, 9);
    uint32_t i = 0;
    while (bp_cluster_get_used_length(p) + 32772 + 103 <= body_size) {
        big[0] = uint8_t(i), big[1] = uint8_t(i >> 8), i++;
        ASSERT_TRUE(bp_cluster_add_blocklet(p, nullptr, 0, big.data(), 32768, 32768, digest(big).data(), 0, 1, log));
    }
    uint32_t rest = uint32_t(body_size - bp_cluster_get_used_length(p) - 103 - 4);
    std::vector<uint8_t> tail = noise(rest, 10);
    ASSERT_TRUE(bp_cluster_add_blocklet(p, nullptr, 0, tail.data(), rest, rest, digest(tail).data(), 0, 1, log));
    ASSERT_EQ(body_size - bp_cluster_get_used_length(p), 103u);
    std::vector<uint8_t> hundred = noise(100, 11);
    ASSERT_TRUE(bp_cluster_add_placeholder(p, log, 100, digest(hundred).data(), false, 1));
    uint32_t ps = bp_cluster_get_blocklet_count(p) - 1;
    EXPECT_EQ(bp_cluster_check_repair_space(p, ps, 100), 1);
    EXPECT_FALSE(bp_cluster_repair_blocklet(p, log, &ps, hundred.data(), 100));
    EXPECT_EQ(count_lines("Failed to repair blocklet in cluster 24. Cluster body 24 does not have space"), 1);
    bp_cluster_destroy(p);
}

}  // namespace
