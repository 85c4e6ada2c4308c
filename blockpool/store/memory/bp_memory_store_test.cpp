// The stand-in store through its bp::Store interface: tags (HashOfHashes checked against
// python3's MD5, Hash adoption, Sequence), a filtered BLOB read back at
// random offsets, references, and each fault switch once.
#include "blockpool/store/memory/bp_memory_store.h"

#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/store/memory/bp_memory_store_test_util.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace {

// The code and format-1 text these tests compare.
std::string text_of(ml_error_stack *e) { return bp_test::text_of(e, 1); }

using bp_memory_test::hex;
using bp_memory_test::md5;

// An independent MD5 of the concatenated hashes.
std::string python_md5_hex(const std::vector<std::string> &hashes) {
    // The hashes travel as hexadecimal text in the command's argument, since their raw bytes could
    // hold zeros or characters the shell treats specially; python3 turns them back into bytes
    // before it digests them.
    std::string arg;
    for (const std::string &h : hashes) arg += hex(h);
    std::string cmd = "python3 -c \"import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())\" " + arg;
    FILE *p = popen(cmd.c_str(), "r");
    char line[64] = {0};
    // When python3 cannot be started or prints nothing, the result is an empty string. That never
    // equals a 32-digit digest, so the comparing test fails instead of passing unchecked.
    if (p == nullptr || fgets(line, sizeof line, p) == nullptr) line[0] = 0;
    if (p != nullptr) pclose(p);
    std::string s = line;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The fixture holds one store and at most one open pool session. A test calls open(), begins a
// store with parsed(), adds blocklets with data(), gives the BLOB its tag with finish() and checks
// it with read() or references(). Since data() returns the hash even when the store refuses the
// blocklet, a test must look at last_error_ to learn the outcome.
class Standin : public test_capture::BankTest {
protected:
    // The compression library is started before the store is created and stopped after the store
    // is destroyed, so the store has it for its whole life.
    void SetUp() override {
        BankTest::SetUp();
        compress_initialise();
        ASSERT_EQ(text_of(bp_memory_store_create(test_tmp::base().c_str(), &store_)), "");
    }
    // Undoes SetUp backwards. The session and the handle belong to the store, so they have to go
    // before bp_memory_store_destroy.
    void TearDown() override {
        close_all();
        bp_memory_store_destroy(store_);
        compress_finalise();
        BankTest::TearDown();
    }
    // A failing ASSERT leaves only this helper, not the test that called it; the test would then
    // go on with a null session_.
    void open(const char *directory = "/pool/") {
        ASSERT_EQ(
            text_of(bp_memory_store_store(store_).open(directory, BP_RECOVER_BACKGROUND, nullptr, &handle_).release()),
            "");
        ASSERT_EQ(text_of(handle_->start_session(nullptr, &session_).release()), "");
    }
    // The session is ended and released before the handle it was started from. The null checks let
    // this run after a test that never opened a pool or failed between the two steps; errors are
    // dropped because the test's own checks are over.
    void close_all() {
        if (session_ != nullptr) (void)session_->end(nullptr);
        session_.reset();
        if (handle_ != nullptr) (void)handle_->close(nullptr);
        handle_.reset();
    }
    // EXPECT is used because gtest's ASSERT needs a function returning void. After a failure the
    // caller may therefore get a null pointer.
    std::unique_ptr<bp::ParsedStore> parsed(uint32_t references = 1) {
        bp_store_parsed_options_t o;
        o.initial_references = references;
        std::unique_ptr<bp::ParsedStore> p;
        EXPECT_EQ(text_of(session_->create_parsed_store(nullptr, &o, &p).release()), "");
        return p;
    }
    // A data blocklet of bytes (stored filtered), spanning unfiltered bytes.
    std::string data(const std::unique_ptr<bp::ParsedStore> &p, const std::string &bytes, uint64_t unfiltered = 0) {
        // The blocklet carries the true MD5 of its bytes. An unfiltered of 0 means that nothing
        // was filtered out, so the span equals the stored length; a filtered blocklet passes a
        // larger span, such as 2940 stored bytes spanning 3000.
        std::string h = md5(bytes);
        bp_parsed_blocklet b;
        ml_error_stack *e = bp_parsed_blocklet_try_initialise(
            &b, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0, bytes.size(),
            unfiltered != 0 ? unfiltered : bytes.size(), 0, 0, 0, reinterpret_cast<const uint8_t *>(h.data()), 16);
        // The blocklet is stored only if it could be initialised; either way last_error_ is
        // overwritten, with an empty text on success.
        if (e == nullptr) e = p->store_blocklet(nullptr, &b).release();
        last_error_ = text_of(e);
        return h;
    }
    // Takes the caller's pointer by reference and empties it, so p cannot be used after this call
    // whether the finish succeeded or not. The outcome is returned and last_error_ stays as it
    // was.
    std::string finish(std::unique_ptr<bp::ParsedStore> &p, const std::string &tag) {
        std::string r =
            text_of(p->finish(nullptr, reinterpret_cast<const uint8_t *>(tag.data()), tag.size()).release());
        p.reset();
        return r;
    }
    // Reads up to n bytes from offset at, through a new retrieve for each call. Asking for more
    // than the BLOB holds is allowed and gives the bytes up to its end, so a test can pass a
    // generous n to fetch a whole BLOB.
    std::string read(const std::string &tag, uint64_t at, uint64_t n) {
        std::unique_ptr<bp::RetrieveStream> r;
        std::string out;
        ml_error_stack *e = session_
                                ->open_retrieve(nullptr, reinterpret_cast<const uint8_t *>(tag.data()), tag.size(),
                                                true, false, nullptr, &r)
                                .release();
        if (e == nullptr) e = r->seek(nullptr, at).release();
        // One read may deliver less than was asked for, so the loop asks again for the remainder.
        // A read of 0 bytes ends it, which keeps the end of the BLOB from looping forever.
        while (e == nullptr && out.size() < n) {
            std::string piece(n - out.size(), '\0');
            uint64_t got = 0;
            e = r->read(nullptr, piece.data(), piece.size(), &got).release();
            if (got == 0) break;
            out += piece.substr(0, got);
        }
        if (r != nullptr) r.reset();
        last_error_ = text_of(e);
        return out;
    }
    // Gives the calculator each row with its offset, which is the sum of the lengths before it:
    // the first row sits at 0 and a row after one of 14 bytes at 14.
    std::string tag_by_calculator(const std::vector<std::pair<std::string, uint64_t>> &rows) {
        std::unique_ptr<bp::TagCalculator> t;
        EXPECT_EQ(text_of(session_->create_tag_calculator(1, &t).release()), "");
        uint64_t at = 0;
        for (const auto &[h, n] : rows) {
            t->add_hash(reinterpret_cast<const uint8_t *>(h.data()), 16, n, at);
            at += n;
        }
        uint8_t tag[16];
        EXPECT_EQ(text_of(t->tag(tag, 16).release()), "");
        t.reset();
        return std::string(reinterpret_cast<char *>(tag), 16);
    }
    uint32_t references(const std::string &tag) {
        bp_blob_query_t q;
        last_error_ =
            text_of(session_->query_blob(nullptr, reinterpret_cast<const uint8_t *>(tag.data()), 16, &q).release());
        return q.references;
    }
    bp_memory_store_t *store_ = nullptr;
    std::unique_ptr<bp::PoolHandle> handle_;
    std::unique_ptr<bp::StoreSession> session_;
    // Text of the error from the latest data(), read() or references() call, empty if it
    // succeeded. Each of these calls replaces it, so it must be checked before the next one.
    std::string last_error_;
};

TEST_F(Standin, HashOfHashesAndHashAdoption) {
    open();
    std::unique_ptr<bp::ParsedStore> p = parsed();
    std::vector<std::string> hashes;
    for (const char *piece : {"first blocklet", "second, longer blocklet of bytes", "third"}) hashes.push_back(data(p, piece));
    std::string tag = tag_by_calculator({{hashes[0], 14}, {hashes[1], 31}, {hashes[2], 5}});
    EXPECT_EQ(hex(tag), python_md5_hex(hashes));
    // The tag a finish gives is adopted unchanged (the Hash algorithm's way).
    std::string given(16, 'T');
    ASSERT_EQ(finish(p, given), "");
    EXPECT_EQ(read(given, 0, 1000), "first blocklet" "second, longer blocklet of bytes" "third");
    EXPECT_EQ(references(given), 1u);
    // A stream store's tag is the HashOfHashes of its rows as well.
    std::unique_ptr<bp::StoreStream> s;
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    ASSERT_EQ(text_of(session_->create_store_stream(nullptr, &params, &flags, false, false, 0, nullptr, &s).release()),
              "");
    std::string bytes(100000, 'x');
    // The values repeat every 251 bytes, a length that does not divide 65536, so the stream's two
    // blocklets differ and a read from a wrong offset shows up.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 % 251);
    ASSERT_EQ(text_of(s->write(nullptr, bytes.data(), bytes.size(), false).release()), "");
    uint8_t stream_tag[16];
    ASSERT_EQ(text_of(s->finish(nullptr, stream_tag, 16).release()), "");
    s.reset();
    // The stream is cut at 65536 bytes, so 100000 bytes make blocklets of 65536 and 34464 bytes,
    // and the expected tag is the MD5 of those two hashes.
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(stream_tag), 16)),
              python_md5_hex({md5(bytes.substr(0, 65536)), md5(bytes.substr(65536))}));
    // The range [1000, 71000) crosses the cut: 64536 bytes come from the first blocklet and 5464
    // from the second.
    EXPECT_EQ(read(std::string(reinterpret_cast<char *>(stream_tag), 16), 1000, 70000), bytes.substr(1000, 70000));
}

TEST_F(Standin, SequenceTagsDiffer) {
    // The setting has to come before open(), because settings are applied to a pool when it is
    // new.
    ASSERT_EQ(text_of(bp_memory_store_set_setting(store_, "BLOBTag=Sequence")), "");
    open("/sequence/");
    std::unique_ptr<bp::TagCalculator> t;
    ASSERT_EQ(text_of(session_->create_tag_calculator(2, &t).release()), "");
    uint8_t a[16], b[16];
    ASSERT_EQ(text_of(t->tag(a, 16).release()), "");
    ASSERT_EQ(text_of(t->tag(b, 16).release()), "");
    t.reset();
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), 16), std::string(reinterpret_cast<char *>(b), 16));
    // The sum is computed as an int, so a first tag ending in 255 would not match the 0 that
    // follows it. A new pool's sequence starts at 0, which keeps this test clear of that carry.
    EXPECT_EQ(b[15], a[15] + 1) << "the second tag's sequence number is the first one's plus one";
    // References cannot be added in a Blockpool of sequence tags.
    bp_statistics_operation_t o;
    bp_statistics_operation_init(&o);
    EXPECT_EQ(text_of(session_->add_references(nullptr, a, 16, 1, false, false, false, &o).release()).substr(0, 2),
              "7:");
}

TEST_F(Standin, FilteredBlobReadsBackAtRandomOffsets) {
    open();
    // The original stream: 6000 bytes with three metadata regions.
    std::string original(6000, '\0');
    // A fixed seed makes a failure repeatable. The same generator later picks the offsets and
    // lengths to read, so drawing more or fewer numbers here changes those too.
    std::mt19937 random(7);
    for (char &c : original) c = char(random());
    // The regions cover three cases: one inside the first data blocklet, one straddling the border
    // at 3000 (2990 to 3010), and one ending exactly at the end of the stream.
    struct Region {
        uint64_t offset, length;
    } regions[] = {{100, 50}, {2990, 20}, {5900, 100}};
    std::string records;
    for (const Region &g : regions) {
        bp_meta_data m;
        bp_meta_data_initialise(&m, 3, 1, 0, g.offset, reinterpret_cast<const uint8_t *>(original.data()) + g.offset, g.length);
        // A serialised record takes 19 bytes besides its region's data, so the three records are
        // 69, 39 and 119 bytes, 227 together in one blocklet.
        std::string r(19 + g.length, '\0');
        bp_meta_data_serialise(&m, reinterpret_cast<uint8_t *>(r.data()), r.size());
        records += r;
    }
    std::unique_ptr<bp::ParsedStore> p = parsed();
    // The metadata blocklet first, then data blocklets over [0,3000) and [3000,6000).
    {
        // Built by hand because data() sets no flags. The metadata blocklet has an unfiltered span
        // of 0: it takes no room in the BLOB, and the first data blocklet still starts at offset
        // 0.
        std::string h = md5(records);
        bp_parsed_blocklet b;
        ASSERT_EQ(text_of(bp_parsed_blocklet_try_initialise(&b, reinterpret_cast<const uint8_t *>(records.data()),
                                                            records.size(), 0, records.size(), 0, BP_PARSED_BLOCKLET_META_DATA,
                                                            0, 0, reinterpret_cast<const uint8_t *>(h.data()), 16)),
                  "");
        ASSERT_EQ(text_of(p->store_blocklet(nullptr, &b).release()), "");
    }
    // Copies [from, to) without the bytes that lie in a region. The first half loses 50 + 10 bytes
    // and keeps 2940; the second loses 10 + 100 and keeps 2890. Both still span 3000, the
    // difference being what the metadata records supply.
    auto filtered = [&](uint64_t from, uint64_t to) {
        std::string out;
        for (uint64_t i = from; i < to; ++i) {
            bool in_region = false;
            for (const Region &g : regions) in_region |= i >= g.offset && i < g.offset + g.length;
            if (!in_region) out.push_back(original[i]);
        }
        return out;
    };
    data(p, filtered(0, 3000), 3000);
    ASSERT_EQ(last_error_, "");
    data(p, filtered(3000, 6000), 3000);
    ASSERT_EQ(last_error_, "");
    std::string tag(16, 'F');
    ASSERT_EQ(finish(p, tag), "");
    for (int i = 0; i < 200; ++i) {
        uint64_t at = random() % 6000, n = 1 + random() % 700;
        // Cuts the length at the end of the stream: at 5900, a drawn length of 500 becomes 100.
        // Without it the read would come back shorter than n.
        n = std::min<uint64_t>(n, 6000 - at);
        ASSERT_EQ(read(tag, at, n), original.substr(at, n)) << "at " << at << " length " << n;
    }
    // A data blocklet whose span the regions do not account for is refused at finish.
    std::unique_ptr<bp::ParsedStore> bad = parsed();
    // The blocklet holds 2940 bytes and claims 2999, and this store was given no metadata blocklet
    // to explain the other 59.
    data(bad, filtered(0, 3000), 2999);
    EXPECT_EQ(finish(bad, std::string(16, 'G')).substr(0, 2), "6:");
}

TEST_F(Standin, FaultSwitches) {
    open();
    bp_memory_store_faults_t f;
    // The counts start at 1 and each switch fires once: the second blocklet stored and the first
    // match fail with fail_code, and the calls after them succeed again.
    f.fail_store_at = 2;
    f.fail_match_at = 1;
    f.fail_code = 10007;
    bp_memory_store_set_faults(store_, f);
    std::unique_ptr<bp::ParsedStore> p = parsed();
    std::string h1 = data(p, "one");
    EXPECT_EQ(last_error_, "");
    data(p, "two");
    EXPECT_EQ(last_error_.substr(0, 6), "10007:") << "the second store fails";
    std::string h3 = data(p, "three");
    EXPECT_EQ(last_error_, "") << "only once";
    ASSERT_EQ(finish(p, std::string(16, 'A')), "");

    bp::ClusterView *view = session_->cluster_view();
    // Reduces a match to "found", "not found" or the first six characters of the error, enough for
    // "10007:". The cluster's number and slot flags are read before put_back hands the cluster
    // back; without a cluster both are 0.
    auto match = [&](const std::string &h, uint64_t length, uint32_t *cluster_number, uint32_t *flags) {
        uint32_t last = 0, slot = 0;
        bool found = false, unusable = false, limited = false;
        bp::Cluster *cluster = nullptr;
        std::string e = text_of(view->match(nullptr, nullptr, reinterpret_cast<const uint8_t *>(h.data()), 16, length,
                                            15, 1, &last, &cluster, &slot, &found, &unusable, &limited)
                                    .release());
        *cluster_number = 0;
        *flags = 0;
        if (cluster != nullptr) {
            *cluster_number = cluster->number();
            *flags = cluster->slot_flags(slot);
            (void)view->put_back(cluster, 0);
        }
        return e.empty() ? (found ? "found" : "not found") : e.substr(0, 6);
    };
    uint32_t number = 0, flags = 0;
    EXPECT_EQ(match(h1, 3, &number, &flags), "10007:") << "the first match fails";
    EXPECT_EQ(match(h1, 3, &number, &flags), "found");
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(match(h1, 4, &number, &flags), "not found") << "the length must agree";

    // A corrupt mark shows in the cluster's slot flags and refuses new references.
    EXPECT_TRUE(bp_memory_store_mark_corrupt(store_, hex(h1).c_str()));
    EXPECT_EQ(match(h1, 3, &number, &flags), "found");
    EXPECT_EQ(flags, BP_CLUSTER_BLOCKLET_CORRUPT);
    std::string a(16, 'A');
    bp_statistics_operation_t o;
    bp_statistics_operation_init(&o);
    EXPECT_EQ(
        text_of(
            session_->add_references(nullptr, reinterpret_cast<const uint8_t *>(a.data()), 16, 1, false, true, true, &o)
                .release())
            .substr(0, 2),
        "6:");
    // The same call with its first flag set is accepted on the corrupt blocklet. The total of 3 is
    // the 1 from finish plus these 2, which also shows that the refused call above added nothing.
    EXPECT_EQ(
        text_of(
            session_->add_references(nullptr, reinterpret_cast<const uint8_t *>(a.data()), 16, 2, true, true, true, &o)
                .release()),
        "");
    EXPECT_EQ(references(a), 3u);

    // A lost blocklet cannot be referenced at its cluster: the data must come again.
    EXPECT_TRUE(bp_memory_store_lose_blocklet(store_, hex(h3).c_str()));
    std::unique_ptr<bp::ParsedStore> q = parsed();
    bp_parsed_blocklet b;
    // This blocklet names only a hash and a length of 5, with no data, so it can be stored only by
    // pointing at a copy the cluster already has.
    ASSERT_EQ(text_of(bp_parsed_blocklet_try_initialise(&b, nullptr, 5, 0, 5, 5, 0, 0, 0,
                                                        reinterpret_cast<const uint8_t *>(h3.data()), 16)),
              "");
    // Starts as true so that the false expected below must come from the call.
    bool found = true;
    EXPECT_EQ(text_of(q->store_at_cluster(nullptr, &b, 1, &found).release()), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(bp_memory_store_counters(store_).resends, 1u);
    data(q, "three");
    EXPECT_EQ(last_error_, "");
    EXPECT_EQ(text_of(q->store_at_cluster(nullptr, &b, 1, &found).release()), "");
    EXPECT_TRUE(found) << "a new copy brings it back";
    q.reset();
    // Only the second store_at_cluster counts here; the first, which found nothing, was counted as
    // a resend.
    EXPECT_EQ(bp_memory_store_counters(store_).stored_by_hash, 1u);
}

}  // namespace

TEST_F(Standin, DamageFlipsOneStoredByte) {
    open();
    // The second blocklet kept is damaged on arrival; the third is damaged
    // when the switch is set after it arrived.
    bp_memory_store_faults_t f;
    f.damage_at = 2;
    bp_memory_store_set_faults(store_, f);
    std::unique_ptr<bp::ParsedStore> p = parsed();
    const std::string one = "first blocklet", two = "second blocklet", three = "third blocklet!";
    data(p, one);
    data(p, two);
    data(p, two);  // a second copy of a damaged blocklet does not mend it
    data(p, three);
    ASSERT_EQ(last_error_, "") << "the hash was checked before the damage";
    std::string tag(16, 'D');
    ASSERT_EQ(finish(p, tag), "");
    std::string expected = one + two + two + three;
    std::string got = read(tag, 0, expected.size());
    ASSERT_EQ(last_error_, "") << "the store itself reports nothing";
    ASSERT_EQ(got.size(), expected.size());
    std::string damaged_two = two;
    // The flipped byte is the one at half the length: 15 / 2 = 7, the 'b' of "second blocklet",
    // which turns from 0x62 into 0x9D.
    damaged_two[two.size() / 2] = char(damaged_two[two.size() / 2] ^ 0xFF);
    // Both places of the second blocklet show the damage, because the two rows share one kept
    // copy.
    EXPECT_EQ(got, one + damaged_two + damaged_two + three);
    f.damage_at = 3;
    bp_memory_store_set_faults(store_, f);
    // Flipping the same byte twice would restore it, so a store that repeated the flip would fail
    // the read below.
    bp_memory_store_set_faults(store_, f);  // set twice: flipped once
    std::string damaged_three = three;
    damaged_three[three.size() / 2] = char(damaged_three[three.size() / 2] ^ 0xFF);
    EXPECT_EQ(read(tag, 0, expected.size()), one + damaged_two + damaged_two + damaged_three);
    // Four blocklets were stored but the repeated one was not kept again, which is also why "third
    // blocklet!" is number 3 for damage_at.
    EXPECT_EQ(bp_memory_store_counters(store_).blocklets_kept, 3u);
}

TEST_F(Standin, HolesReadAsZeros) {
    open();
    std::unique_ptr<bp::StoreStream> s;
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    ASSERT_EQ(text_of(session_->create_store_stream(nullptr, &params, &flags, false, false, 0, nullptr, &s).release()),
              "");
    // [0,100) data, [100,300) hole, [300,400) data, [400,500) hole at the end.
    std::string a(100, 'a'), b(100, 'b');
    ASSERT_EQ(text_of(s->write(nullptr, a.data(), a.size(), false).release()), "");
    ASSERT_EQ(text_of(s->seek(nullptr, 300).release()), "");
    ASSERT_EQ(text_of(s->write(nullptr, b.data(), b.size(), false).release()), "");
    // Nothing is written after this seek, so the position alone makes the BLOB 500 bytes long.
    ASSERT_EQ(text_of(s->seek(nullptr, 500).release()), "");
    uint8_t tag[16];
    ASSERT_EQ(text_of(s->finish(nullptr, tag, 16).release()), "");
    s.reset();
    std::string whole = a + std::string(200, '\0') + b + std::string(100, '\0');
    // Reads into a buffer full of other bytes: the holes come back as zeros.
    for (auto [at, n] : {std::pair<uint64_t, uint64_t>{0, 500}, {50, 100}, {150, 100}, {300, 100}, {320, 180}, {399, 2}}) {
        std::unique_ptr<bp::RetrieveStream> r;
        ASSERT_EQ(text_of(session_->open_retrieve(nullptr, tag, 16, true, false, nullptr, &r).release()), "");
        ASSERT_EQ(text_of(r->seek(nullptr, at).release()), "");
        std::string out(n, 'x');
        uint64_t got = 0;
        // A single read must fill the whole range, holes included; the fixture's read() would hide
        // a short one by asking again.
        ASSERT_EQ(text_of(r->read(nullptr, out.data(), n, &got).release()), "");
        r.reset();
        EXPECT_EQ(got, n);
        EXPECT_EQ(out, whole.substr(at, n)) << "at " << at;
    }
}
