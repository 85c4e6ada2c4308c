// The stand-in store through its seam: tags (HashOfHashes checked against
// python3's MD5, Hash adoption, Sequence), a filtered BLOB read back at
// random offsets, references, and each fault switch once.
#include "appliance/bp_store_standin.h"

#include <stdio.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace {

// The code and format-1 text these tests compare.
std::string text_of(ml_error_stack *e) { return bp_test::text_of(e, 1); }

// Gives the 16 digest bytes raw, the form in which the seam takes hashes and tags; hex turns them
// into text for comparing.
std::string md5(const std::string &data) {
    signature_t *sg = sg_create(9);
    uint8_t out[64];
    sg_digest(sg, data.data(), data.size(), out);
    sg_destroy(sg);
    return std::string(reinterpret_cast<char *>(out), 16);
}

std::string hex(const std::string &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    // Read as unsigned char, because a negative char would shift to a negative index. The byte
    // 0xA7 gives "a7", in lower case as Python's hexdigest writes it.
    for (unsigned char c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// An independent MD5 of the concatenated hashes.
std::string python_md5_hex(const std::vector<std::string> &hashes) {
    // The hashes travel as hexadecimal on the command line and fromhex turns them back, so the MD5
    // is taken over the raw bytes: three hashes are 96 digits here but 48 bytes there.
    std::string arg;
    for (const std::string &h : hashes) arg += hex(h);
    std::string cmd = "python3 -c \"import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())\" " + arg;
    FILE *p = popen(cmd.c_str(), "r");
    char line[64] = {0};
    // If python3 cannot be run the result is empty, which makes the comparison fail instead of
    // passing unnoticed.
    if (p == nullptr || fgets(line, sizeof line, p) == nullptr) line[0] = 0;
    if (p != nullptr) pclose(p);
    std::string s = line;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Gives each test a store of its own, with at most one open handle and session. The helpers reach
// the store only through the seam's functions, as a real caller would, and turn each
// ml_error_stack into text, where an empty string means success.
class Standin : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        compress_initialise();
        ASSERT_EQ(text_of(bp_store_standin_create("/tmp", &store_)), "");
    }
    void TearDown() override {
        // The session and handle belong to the store, so they are closed before it is destroyed. A
        // test that did not call open has both null, and close_all then does nothing.
        close_all();
        bp_store_standin_destroy(store_);
        compress_finalise();
        BankTest::TearDown();
    }
    void open(const char *directory = "/pool/") {
        // The seam has to be filled first, since both calls below, and close_all later, go through
        // it.
        bp_store_standin_seam(store_, &seam_);
        ASSERT_EQ(text_of(seam_.bp_handle_open(seam_.context, directory, BP_RECOVER_BACKGROUND, nullptr, &handle_)), "");
        ASSERT_EQ(text_of(seam_.bp_session_handle_create(seam_.context, handle_, nullptr, &session_)), "");
    }
    void close_all() {
        // The session was made from the handle and so goes first. The returned errors are dropped,
        // as a teardown has nothing to compare them with.
        if (session_ != nullptr) ml_error_stack_drop(seam_.bp_session_handle_destroy(seam_.context, session_, nullptr));
        if (handle_ != nullptr) ml_error_stack_drop(seam_.bp_handle_close(seam_.context, handle_, nullptr));
        // Cleared so that a second close_all does not destroy them again.
        session_ = nullptr;
        handle_ = nullptr;
    }
    // The caller must end the result with finish, which also destroys it, or destroy it through
    // the seam.
    bp_store_parsed_t *parsed(uint32_t references = 1) {
        bp_store_parsed_options_t o;
        o.initial_references = references;
        bp_store_parsed_t *p = nullptr;
        EXPECT_EQ(text_of(seam_.bp_handle_store_parsed_create(seam_.context, session_, nullptr, &o, &p)), "");
        return p;
    }
    // A data blocklet of bytes (stored filtered), spanning unfiltered bytes.
    std::string data(bp_store_parsed_t *p, const std::string &bytes, uint64_t unfiltered = 0) {
        // Returns the hash even when the store fails, so a test can go on to look the blocklet up;
        // the outcome itself is in last_error_.
        std::string h = md5(bytes);
        bp_parsed_blocklet b;
        // With unfiltered left at 0 the blocklet spans exactly its own bytes, meaning nothing was
        // filtered out of it. Filtered data passes the larger span it had in the original stream.
        ml_error_stack *e = bp_parsed_blocklet_try_initialise(
            &b, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0, bytes.size(),
            unfiltered != 0 ? unfiltered : bytes.size(), 0, 0, 0, reinterpret_cast<const uint8_t *>(h.data()), 16);
        // Skipped if the blocklet could not be set up, so that last_error_ reports the first
        // failure.
        if (e == nullptr) e = seam_.bp_handle_store_parsed_data(seam_.context, p, nullptr, &b);
        last_error_ = text_of(e);
        return h;
    }
    std::string finish(bp_store_parsed_t *p, const std::string &tag) {
        std::string r = text_of(seam_.bp_handle_store_parsed_finish(
            seam_.context, p, nullptr, reinterpret_cast<const uint8_t *>(tag.data()), tag.size()));
        // Destroyed whether or not the finish succeeded, so p must not be used after this helper.
        seam_.bp_handle_store_parsed_destroy(seam_.context, p);
        return r;
    }
    // Returns up to n bytes from offset at, and fewer if the BLOB ends or a call fails;
    // last_error_ tells the two apart.
    std::string read(const std::string &tag, uint64_t at, uint64_t n) {
        bp_store_retrieve_stream_t *r = nullptr;
        std::string out;
        ml_error_stack *e = seam_.bp_handle_retrieve_stream_create(
            seam_.context, session_, nullptr, reinterpret_cast<const uint8_t *>(tag.data()), tag.size(), true, false,
            nullptr, &r);
        if (e == nullptr) e = seam_.bp_handle_retrieve_stream_seek(seam_.context, r, nullptr, at);
        while (e == nullptr && out.size() < n) {
            // One read may deliver less than asked, so each pass asks only for what is still
            // missing.
            std::string piece(n - out.size(), '\0');
            uint64_t got = 0;
            e = seam_.bp_handle_retrieve_stream_read(seam_.context, r, nullptr, piece.data(), piece.size(), &got);
            // No bytes means the end of the BLOB or an error; without this exit a request past the
            // end would loop for ever.
            if (got == 0) break;
            out += piece.substr(0, got);
        }
        // Still null when the create failed, and then there is nothing to destroy.
        if (r != nullptr) seam_.bp_handle_retrieve_stream_destroy(seam_.context, r);
        last_error_ = text_of(e);
        return out;
    }
    // Each row is a blocklet's hash and its length, in stream order.
    std::string tag_by_calculator(const std::vector<std::pair<std::string, uint64_t>> &rows) {
        bp_store_tag_calculator_t *t = nullptr;
        EXPECT_EQ(text_of(seam_.bp_tag_calculator_create(seam_.context, session_, 1, &t)), "");
        uint64_t at = 0;
        for (const auto &[h, n] : rows) {
            seam_.bp_tag_calculator_add_blocklet_hash(seam_.context, t, reinterpret_cast<const uint8_t *>(h.data()), 16, n, at);
            // The offsets are the running sum of the lengths: rows of 14, 31 and 5 bytes are added
            // at 0, 14 and 45.
            at += n;
        }
        uint8_t tag[16];
        EXPECT_EQ(text_of(seam_.bp_tag_calculator_get_tag(seam_.context, t, tag, 16)), "");
        seam_.bp_tag_calculator_destroy(seam_.context, t);
        return std::string(reinterpret_cast<char *>(tag), 16);
    }
    uint32_t references(const std::string &tag) {
        bp_blob_query_t q;
        last_error_ = text_of(seam_.bp_session_handle_query_blob(seam_.context, session_, nullptr,
                                                                 reinterpret_cast<const uint8_t *>(tag.data()), 16, &q));
        return q.references;
    }
    bp_store_standin_t *store_ = nullptr;
    bp_store_seam_t seam_{};
    bp_store_handle_t *handle_ = nullptr;
    bp_store_session_t *session_ = nullptr;
    // The outcome of the latest data, read or references call, which return something else. The
    // next such call overwrites it, so it has to be checked straight away; finish returns its
    // error text directly.
    std::string last_error_;
};

TEST_F(Standin, HashOfHashesAndHashAdoption) {
    open();
    bp_store_parsed_t *p = parsed();
    std::vector<std::string> hashes;
    // Kept in the order of storing, because a hash of the concatenated hashes depends on it.
    for (const char *piece : {"first blocklet", "second, longer blocklet of bytes", "third"}) hashes.push_back(data(p, piece));
    std::string tag = tag_by_calculator({{hashes[0], 14}, {hashes[1], 31}, {hashes[2], 5}});
    EXPECT_EQ(hex(tag), python_md5_hex(hashes));
    // The tag a finish gives is adopted unchanged (the Hash algorithm's way).
    std::string given(16, 'T');
    ASSERT_EQ(finish(p, given), "");
    // Asks for far more than is stored, so this also checks that the BLOB ends after the third
    // blocklet.
    EXPECT_EQ(read(given, 0, 1000), "first blocklet" "second, longer blocklet of bytes" "third");
    EXPECT_EQ(references(given), 1u);
    // A stream store's tag is the HashOfHashes of its rows as well.
    bp_store_store_stream_t *s = nullptr;
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_create(seam_.context, session_, nullptr, &params, &flags, false, false, 0,
                                                          nullptr, &s)),
              "");
    std::string bytes(100000, 'x');
    // The pattern repeats every 251 bytes, which does not divide 65536: the second blocklet begins
    // at value 175, not 0, so bytes taken from the wrong blocklet would show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 % 251);
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_write(seam_.context, s, nullptr, bytes.data(), bytes.size(), false)), "");
    uint8_t stream_tag[16];
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_finish(seam_.context, s, nullptr, stream_tag, 16)), "");
    seam_.bp_handle_store_stream_destroy(seam_.context, s);
    // The 100000 bytes are expected to be cut into blocklets of 65536 and 34464.
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(stream_tag), 16)),
              python_md5_hex({md5(bytes.substr(0, 65536)), md5(bytes.substr(65536))}));
    // Reads from 1000 to 71000 and so crosses the blocklet boundary at 65536.
    EXPECT_EQ(read(std::string(reinterpret_cast<char *>(stream_tag), 16), 1000, 70000), bytes.substr(1000, 70000));
}

TEST_F(Standin, SequenceTagsDiffer) {
    ASSERT_EQ(text_of(bp_store_standin_set_setting(store_, "BLOBTag=Sequence")), "");
    open("/sequence/");
    bp_store_tag_calculator_t *t = nullptr;
    ASSERT_EQ(text_of(seam_.bp_tag_calculator_create(seam_.context, session_, 2, &t)), "");
    uint8_t a[16], b[16];
    // The same calculator is asked twice with no blocklet added in between, so a tag made from
    // content would come out equal both times.
    ASSERT_EQ(text_of(seam_.bp_tag_calculator_get_tag(seam_.context, t, a, 16)), "");
    ASSERT_EQ(text_of(seam_.bp_tag_calculator_get_tag(seam_.context, t, b, 16)), "");
    seam_.bp_tag_calculator_destroy(seam_.context, t);
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), 16), std::string(reinterpret_cast<char *>(b), 16));
    // Only the last byte is compared, and the sum is an int, so this holds as long as the first
    // tag's last byte is below 255.
    EXPECT_EQ(b[15], a[15] + 1) << "the second tag's sequence number is the first one's plus one";
    // References cannot be added in a Blockpool of sequence tags.
    bp_statistics_operation_t o;
    bp_statistics_operation_init(&o);
    // Only the code in front of the colon is compared, which leaves the wording of the message
    // free.
    EXPECT_EQ(text_of(seam_.bp_handle_store_parsed_increment_references(seam_.context, session_, nullptr, a, 16, 1, false,
                                                                        false, false, &o))
                  .substr(0, 2),
              "7:");
}

TEST_F(Standin, FilteredBlobReadsBackAtRandomOffsets) {
    open();
    // The original stream: 6000 bytes with three metadata regions.
    std::string original(6000, '\0');
    // The fixed seed makes the content and the offsets below the same in every run, so a failure
    // can be repeated.
    std::mt19937 random(7);
    for (char &c : original) c = char(random());
    // The second region, 2990 to 3010, lies across the border of the two data blocklets at 3000,
    // and the third ends exactly at the end of the stream.
    struct Region {
        uint64_t offset, length;
    } regions[] = {{100, 50}, {2990, 20}, {5900, 100}};
    std::string records;
    for (const Region &g : regions) {
        bp_meta_data m;
        bp_meta_data_initialise(&m, 3, 1, 0, g.offset, reinterpret_cast<const uint8_t *>(original.data()) + g.offset, g.length);
        // Each record is 19 bytes plus the region's content, so the three together take 227 bytes.
        std::string r(19 + g.length, '\0');
        bp_meta_data_serialise(&m, reinterpret_cast<uint8_t *>(r.data()), r.size());
        records += r;
    }
    bp_store_parsed_t *p = parsed();
    // The metadata blocklet first, then data blocklets over [0,3000) and [3000,6000).
    {
        std::string h = md5(records);
        bp_parsed_blocklet b;
        // The unfiltered span is 0 here: the metadata blocklet takes up no stretch of the stream
        // itself, as its records carry their own offsets.
        ASSERT_EQ(text_of(bp_parsed_blocklet_try_initialise(&b, reinterpret_cast<const uint8_t *>(records.data()),
                                                            records.size(), 0, records.size(), 0, BP_PARSED_BLOCKLET_META_DATA,
                                                            0, 0, reinterpret_cast<const uint8_t *>(h.data()), 16)),
                  "");
        ASSERT_EQ(text_of(seam_.bp_handle_store_parsed_data(seam_.context, p, nullptr, &b)), "");
    }
    // Copies the original bytes of a range without those inside a region: 2940 remain of the first
    // 3000 and 2890 of the second.
    auto filtered = [&](uint64_t from, uint64_t to) {
        std::string out;
        for (uint64_t i = from; i < to; ++i) {
            bool in_region = false;
            for (const Region &g : regions) in_region |= i >= g.offset && i < g.offset + g.length;
            if (!in_region) out.push_back(original[i]);
        }
        return out;
    };
    // The span stays 3000 although fewer bytes are stored; the difference is what the metadata
    // records have to fill.
    data(p, filtered(0, 3000), 3000);
    ASSERT_EQ(last_error_, "");
    data(p, filtered(3000, 6000), 3000);
    ASSERT_EQ(last_error_, "");
    std::string tag(16, 'F');
    ASSERT_EQ(finish(p, tag), "");
    for (int i = 0; i < 200; ++i) {
        uint64_t at = random() % 6000, n = 1 + random() % 700;
        // Cut at the end of the stream, since read would return fewer bytes there: at 5900 at most
        // 100 remain.
        n = std::min<uint64_t>(n, 6000 - at);
        ASSERT_EQ(read(tag, at, n), original.substr(at, n)) << "at " << at << " length " << n;
    }
    // A data blocklet whose span the regions do not account for is refused at finish.
    bp_store_parsed_t *bad = parsed();
    // 2940 bytes that claim a span of 2999 leave 59 to be filled, and this store was given no
    // metadata blocklet at all. The test looks for the refusal at the finish, not here.
    data(bad, filtered(0, 3000), 2999);
    EXPECT_EQ(finish(bad, std::string(16, 'G')).substr(0, 2), "6:");
}

TEST_F(Standin, FaultSwitches) {
    open();
    bp_store_standin_faults_t f;
    // Counted from 1 in calls after the switch is set, so "one" passes and "two" fails.
    f.fail_store_at = 2;
    f.fail_match_at = 1;
    f.fail_code = 10007;
    bp_store_standin_set_faults(store_, f);
    bp_store_parsed_t *p = parsed();
    std::string h1 = data(p, "one");
    EXPECT_EQ(last_error_, "");
    data(p, "two");
    EXPECT_EQ(last_error_.substr(0, 6), "10007:") << "the second store fails";
    std::string h3 = data(p, "three");
    EXPECT_EQ(last_error_, "") << "only once";
    // The failed blocklet does not spoil the store: the BLOB is finished with "one" and "three",
    // which the checks below build on.
    ASSERT_EQ(finish(p, std::string(16, 'A')), "");

    bp_store_blockpool_t *pool = seam_.bp_session_handle_get_blockpool(seam_.context, session_);
    bp_store_cluster_view_t *view =
        seam_.bp_transaction_get_cluster_view(seam_.context, seam_.bp_session_handle_get_transaction(seam_.context, session_));
    // Folds the outcome into one string: the first six characters of an error, which hold "10007:"
    // whole, or else whether the hash was found.
    auto match = [&](const std::string &h, uint64_t length, uint32_t *cluster_number, uint32_t *flags) {
        uint32_t last = 0, slot = 0;
        bool found = false, unusable = false, limited = false;
        bp_store_cluster_t *cluster = nullptr;
        std::string e = text_of(seam_.bp_blocklet_matcher_match_hash(
            seam_.context, pool, view, nullptr, nullptr, nullptr, 0, reinterpret_cast<const uint8_t *>(h.data()), 16, length,
            15, 1, &last, &cluster, &slot, &found, &unusable, &limited));
        *cluster_number = 0;
        *flags = 0;
        // The number and flags can only be read while the cluster is held, so it is put back last.
        // Without a cluster both stay 0.
        if (cluster != nullptr) {
            *cluster_number = seam_.bp_cluster_get_number(seam_.context, cluster);
            *flags = seam_.bp_cluster_blocklets_get_flags(seam_.context, seam_.bp_cluster_get_blocklets(seam_.context, cluster), slot);
            ml_error_stack_drop(seam_.bp_cluster_view_put_cluster(seam_.context, view, cluster, 0));
        }
        return e.empty() ? (found ? "found" : "not found") : e.substr(0, 6);
    };
    uint32_t number = 0, flags = 0;
    EXPECT_EQ(match(h1, 3, &number, &flags), "10007:") << "the first match fails";
    // The same call as before now succeeds, which shows that the fault struck once.
    EXPECT_EQ(match(h1, 3, &number, &flags), "found");
    // This cluster number is the one passed to the calls at a cluster further down.
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(match(h1, 4, &number, &flags), "not found") << "the length must agree";

    // A corrupt mark shows in the cluster's slot flags and refuses new references.
    EXPECT_TRUE(bp_store_standin_mark_corrupt(store_, hex(h1).c_str()));
    EXPECT_EQ(match(h1, 3, &number, &flags), "found");
    // The match still succeeds; a caller learns of the corruption only from the slot's flags.
    EXPECT_EQ(flags, BP_CLUSTER_BLOCKLET_CORRUPT);
    std::string a(16, 'A');
    bp_statistics_operation_t o;
    bp_statistics_operation_init(&o);
    // This call and the next differ in the count and in the first flag after it: false has the
    // corrupt blocklet refused, true lets the references through.
    EXPECT_EQ(text_of(seam_.bp_handle_store_parsed_increment_references(
                          seam_.context, session_, nullptr, reinterpret_cast<const uint8_t *>(a.data()), 16, 1, false, true, true, &o))
                  .substr(0, 2),
              "6:");
    EXPECT_EQ(text_of(seam_.bp_handle_store_parsed_increment_references(
                  seam_.context, session_, nullptr, reinterpret_cast<const uint8_t *>(a.data()), 16, 2, true, true, true, &o)),
              "");
    // One from the finish plus the two just added; had the refused call counted as well, this
    // would be 4.
    EXPECT_EQ(references(a), 3u);

    // A lost blocklet cannot be referenced at its cluster: the data must come again.
    EXPECT_TRUE(bp_store_standin_lose_blocklet(store_, hex(h3).c_str()));
    bp_store_parsed_t *q = parsed();
    bp_parsed_blocklet b;
    // Describes the blocklet by hash and length alone, with no data, as a reference to something
    // already stored needs no bytes.
    ASSERT_EQ(text_of(bp_parsed_blocklet_try_initialise(&b, nullptr, 5, 0, 5, 5, 0, 0, 0,
                                                        reinterpret_cast<const uint8_t *>(h3.data()), 16)),
              "");
    // Starts as true so that the check proves the call cleared it. A lost blocklet is no error,
    // only not found.
    bool found = true;
    EXPECT_EQ(text_of(seam_.bp_handle_store_parsed_at_cluster(seam_.context, q, nullptr, &b, 1, &found)), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(bp_store_standin_counters(store_).resends, 1u);
    // Sending the bytes again under the same hash restores the blocklet, and the same call at
    // cluster 1 then succeeds.
    data(q, "three");
    EXPECT_EQ(last_error_, "");
    EXPECT_EQ(text_of(seam_.bp_handle_store_parsed_at_cluster(seam_.context, q, nullptr, &b, 1, &found)), "");
    EXPECT_TRUE(found) << "a new copy brings it back";
    // Given up without a finish, so no BLOB comes of this store.
    seam_.bp_handle_store_parsed_destroy(seam_.context, q);
    // Only the second call at the cluster counts; the one that did not find its blocklet adds
    // nothing.
    EXPECT_EQ(bp_store_standin_counters(store_).stored_by_hash, 1u);
}

}  // namespace

TEST_F(Standin, DamageFlipsOneStoredByte) {
    open();
    // The second blocklet kept is damaged on arrival; the third is damaged
    // when the switch is set after it arrived.
    bp_store_standin_faults_t f;
    // Counts distinct blocklets kept, not calls: the repeated "second blocklet" below gets no
    // number, which makes "third blocklet!" number 3.
    f.damage_at = 2;
    bp_store_standin_set_faults(store_, f);
    bp_store_parsed_t *p = parsed();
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
    // The byte in the middle is the damaged one: index 7 of 15, with all its bits inverted.
    damaged_two[two.size() / 2] = char(damaged_two[two.size() / 2] ^ 0xFF);
    // Both uses of the blocklet show the damage, since they share one kept copy.
    EXPECT_EQ(got, one + damaged_two + damaged_two + three);
    f.damage_at = 3;
    bp_store_standin_set_faults(store_, f);
    // Inverting a byte twice restores it, so a second flip would bring back the clean text and
    // fail the comparison below.
    bp_store_standin_set_faults(store_, f);  // set twice: flipped once
    std::string damaged_three = three;
    damaged_three[three.size() / 2] = char(damaged_three[three.size() / 2] ^ 0xFF);
    // The second blocklet remains damaged after the switch has moved on to the third.
    EXPECT_EQ(read(tag, 0, expected.size()), one + damaged_two + damaged_two + damaged_three);
    EXPECT_EQ(bp_store_standin_counters(store_).blocklets_kept, 3u);
}

TEST_F(Standin, HolesReadAsZeros) {
    open();
    bp_store_store_stream_t *s = nullptr;
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_create(seam_.context, session_, nullptr, &params, &flags, false, false, 0,
                                                          nullptr, &s)),
              "");
    // [0,100) data, [100,300) hole, [300,400) data, [400,500) hole at the end.
    std::string a(100, 'a'), b(100, 'b');
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_write(seam_.context, s, nullptr, a.data(), a.size(), false)), "");
    // Moves the write position from 100 to 300 without writing, which is what makes the hole.
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_seek(seam_.context, s, nullptr, 300)), "");
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_write(seam_.context, s, nullptr, b.data(), b.size(), false)), "");
    // No write follows this seek, so the finish itself has to extend the BLOB to 500 bytes.
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_seek(seam_.context, s, nullptr, 500)), "");
    uint8_t tag[16];
    ASSERT_EQ(text_of(seam_.bp_handle_store_stream_finish(seam_.context, s, nullptr, tag, 16)), "");
    seam_.bp_handle_store_stream_destroy(seam_.context, s);
    std::string whole = a + std::string(200, '\0') + b + std::string(100, '\0');
    // Reads into a buffer full of other bytes: the holes come back as zeros.
    for (auto [at, n] : {std::pair<uint64_t, uint64_t>{0, 500}, {50, 100}, {150, 100}, {300, 100}, {320, 180}, {399, 2}}) {
        // The ranges cover the whole BLOB, data running into a hole, the inside of a hole, data
        // alone, data into the final hole, and the last data byte with the first zero after it.
        bp_store_retrieve_stream_t *r = nullptr;
        ASSERT_EQ(text_of(seam_.bp_handle_retrieve_stream_create(seam_.context, session_, nullptr, tag, 16, true, false,
                                                                 nullptr, &r)),
                  "");
        ASSERT_EQ(text_of(seam_.bp_handle_retrieve_stream_seek(seam_.context, r, nullptr, at)), "");
        // Filled with 'x' because a hole that was skipped and not written would otherwise pass for
        // zeros.
        std::string out(n, 'x');
        uint64_t got = 0;
        ASSERT_EQ(text_of(seam_.bp_handle_retrieve_stream_read(seam_.context, r, nullptr, out.data(), n, &got)), "");
        seam_.bp_handle_retrieve_stream_destroy(seam_.context, r);
        // There is no loop here, unlike in the read helper: a single call has to deliver the full
        // length, even across the edge of a hole.
        EXPECT_EQ(got, n);
        EXPECT_EQ(out, whole.substr(at, n)) << "at " << at;
    }
}
