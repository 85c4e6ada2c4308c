// Transactions over in-memory byte pairs: exchanges of typed fields and
// ropes on 32 channels, the EOC/EOT cases, turn-taking, compression, data
// CRC, encryption between transactions, damaged and misordered parcels,
// the parcel manager's budget and pool, and observation transfer.
#include "common/network/transact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/containers/array.h"
#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/ml_trans_observe.h"
#include "common/network/transact_test_util.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/encrypt.h"
#include "common/transforms/signature.h"

using namespace transact_test;

namespace {

// A linear congruential generator, wrapping at 32 bits, of which the top byte is taken. The same
// seed gives the same bytes, so a check can rebuild what the writer sent, and a shorter pattern is
// the start of a longer one.
std::string pattern(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

// Appends by count rather than as a C string, so zero bytes survive. It stops at the first read
// that returns 0; the tests call it once the channel's end has arrived or its EOT is on the way.
std::string read_channel(transact_t *t, uint16_t channel) {
    std::string out;
    char buffer[4096];
    for (;;) {
        uint64_t n = tr_read(t, channel, buffer, sizeof buffer);
        if (n == 0) break;
        out.append(buffer, n);
    }
    return out;
}

// Compares the text instead of testing for NULL, so that a failure prints the error itself.
void ok(ml_error_stack *e) { EXPECT_EQ(text_of(e), ""); }

class TransactTest : public test_capture::BankTest {
protected:
    // Turns each captured assertion into a test failure, so a test that provokes one fails even
    // when its own expectations hold. The messages are read before the base class tears down.
    void TearDown() override {
        for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
        BankTest::TearDown();
    }
};

// One exchange: the client writes, sends EOT; the server receives it all
// and checks; parcels counts the client's parcels including the EOT.
struct Exchange {
    // Shown through SCOPED_TRACE, which tells the cases of the shared loop apart when one fails.
    const char *name;
    std::function<void(transact_t *)> write;
    std::function<void(transact_t *)> check;
    uint32_t parcels;
};

// Each case runs over a Link of its own, so parcel counts start from 0. The loop sends the EOT
// itself, and a case's expected count must therefore include one parcel more than its write
// function causes.
TEST_F(TransactTest, ExchangesOfOneTransaction) {
    // Captured by reference by both lambdas of the large write, so it has to outlive the case
    // table.
    const std::string big = pattern(600000);
    std::vector<Exchange> cases = {
        {"typed fields and ropes on 32 channels",
         [](transact_t *c) {
             // Both ends raise the channel count before they touch the higher channels; the reader
             // does the same in its check.
             tr_set_channel_count(c, 32);
             for (uint16_t ch = 0; ch < 32; ++ch) {
                 // The six values written to a channel stay buffered together and leave as one
                 // parcel, so 32 channels make 32 parcels and the EOT brings the count to 33.
                 ok(tr_write_u8(c, ch, uint8_t(ch)));
                 ok(tr_write_u16(c, ch, 0xA1B2));
                 ok(tr_write_u32(c, ch, 0xC3D4E5F6u + ch));
                 ok(tr_write_u64(c, ch, 0x0102030405060708ull * ch));
                 rope *r = rope_create_printf("channel %u", unsigned(ch));
                 ok(tr_write_rope(c, ch, r));
                 rope_destroy(r);
                 // A NULL rope is a valid value to write. It arrives as an empty rope, which the
                 // second tr_read_rope below checks, and does not shift the fields around it.
                 ok(tr_write_rope(c, ch, nullptr));
             }
         },
         [](transact_t *s) {
             tr_set_channel_count(s, 32);
             for (uint16_t ch = 0; ch < 32; ++ch) {
                 uint8_t a = 0;
                 uint16_t b = 0;
                 uint32_t d = 0;
                 uint64_t q = 0;
                 ok(tr_read_u8(s, ch, &a));
                 ok(tr_read_u16(s, ch, &b));
                 ok(tr_read_u32(s, ch, &d));
                 ok(tr_read_u64(s, ch, &q));
                 EXPECT_EQ(a, ch);
                 EXPECT_EQ(b, 0xA1B2);
                 EXPECT_EQ(d, 0xC3D4E5F6u + ch);
                 EXPECT_EQ(q, 0x0102030405060708ull * ch);
                 rope *r = rope_create(0);
                 ok(tr_read_rope(s, ch, r));
                 EXPECT_EQ(std::string(rope_cstr(r)), "channel " + std::to_string(ch));
                 rope_destroy(r);
                 r = rope_create(0);
                 ok(tr_read_rope(s, ch, r));
                 EXPECT_EQ(rope_length(r), 0u);
                 rope_destroy(r);
                 // No tr_send_eoc was called: the EOT ends the channels that were still open.
                 EXPECT_TRUE(tr_eoc_received(s, ch));
             }
         },
         33},
        {"channel ended by the EOT alone",
         [](transact_t *c) { ok(tr_write_string(c, 3, "0123456789")); },
         [](transact_t *s) {
             EXPECT_TRUE(tr_eoc_received(s, 3));
             EXPECT_EQ(read_channel(s, 3), "0123456789");
             // The state is 0 once the channel has ended and its data has been read. The parcel
             // manager test below sees it return to 1 after tr_next.
             EXPECT_EQ(tr_channel_state(s, 3), 0);
         },
         2},
        {"empty EOC parcel",
         [](transact_t *c) { ok(tr_send_eoc(c, 5)); },
         [](transact_t *s) {
             EXPECT_TRUE(tr_eoc_received(s, 5));
             EXPECT_EQ(tr_available(s, 5), 0u);
         },
         2},
        {"100 bytes and EOC in one parcel",
         [](transact_t *c) {
             std::string d = pattern(100);
             ok(tr_write(c, 1, d.data(), d.size()));
             // The 100 bytes are still buffered here, so the end of the channel travels in their
             // parcel instead of in an empty one: 1 parcel and the EOT make 2.
             ok(tr_send_eoc(c, 1));
         },
         [](transact_t *s) { EXPECT_EQ(read_channel(s, 1), pattern(100)); }, 2},
        {"600,000 bytes as 262144 + 262144 + 75712",
         [&](transact_t *c) { ok(tr_write(c, 2, big.data(), big.size())); },
         [&](transact_t *s) { EXPECT_EQ(read_channel(s, 2), big); }, 4},
        {"line regime",
         [](transact_t *c) {
             // Line buffering holds text back until a newline comes. "abc" sends nothing, then
             // "d\n" releases all 5 bytes in one parcel.
             tr_set_buffering(c, 4, TR_BUFFERING_LINE, 0);
             ok(tr_write_string(c, 4, "abc"));
             uint32_t in = 0, out = 0;
             ok(tr_get_parcel_counts(c, &in, &out));
             EXPECT_EQ(out, 0u);
             ok(tr_write_string(c, 4, "d\n"));
             ok(tr_get_parcel_counts(c, &in, &out));
             EXPECT_EQ(out, 1u);
         },
         [](transact_t *s) { EXPECT_EQ(read_channel(s, 4), "abcd\n"); }, 2},
        {"set buffering drops unflushed bytes",
         [](transact_t *c) {
             ok(tr_write_string(c, 6, "lost"));
             // Changing the regime throws away what is waiting in the buffer, so "lost" must not
             // reach the server, neither alone nor in front of "kept".
             tr_set_buffering(c, 6, TR_BUFFERING_NONE, 0);
             ok(tr_write_string(c, 6, "kept"));
         },
         [](transact_t *s) { EXPECT_EQ(read_channel(s, 6), "kept"); }, 2},
        {"direct write of 0 bytes",
         [](transact_t *c) { ok(tr_write_direct(c, 7, "", 0, false)); },
         [](transact_t *s) { EXPECT_EQ(tr_available(s, 7), 0u); }, 2},
    };
    for (const auto &x : cases) {
        SCOPED_TRACE(x.name);
        Link l;
        x.write(l.client);
        ok(tr_send_eot(l.client));
        l.pump();
        ok(tr_wait_eot(l.server));
        x.check(l.server);
        // The count is checked twice, from the client's own counter and by splitting the bytes
        // that crossed the link, so a wrong counter cannot hide a wrong stream.
        uint32_t in = 0, out = 0;
        ok(tr_get_parcel_counts(l.client, &in, &out));
        EXPECT_EQ(out, x.parcels);
        EXPECT_EQ(split_parcels(l.sent).size(), x.parcels);
        // The server answers with its own EOT, so both ends have sent and received one before
        // tr_next moves them on to the next transaction.
        ok(tr_send_eot(l.server));
        l.pump();
        ok(tr_wait_eot(l.client));
        ok(tr_next(l.client));
        ok(tr_next(l.server));
        // After tr_next the receiver must have given back all blocks; a remainder here would add
        // up over the transactions of a long connection.
        EXPECT_EQ(l.server->receiver->manager.memory_in_use, 0u);
    }
}

TEST_F(TransactTest, ParcelSizesOfALargeWrite) {
    Link l;
    std::string d = pattern(600000);
    ok(tr_write(l.client, 2, d.data(), d.size()));
    ok(tr_send_eot(l.client));
    l.pump();
    auto parcels = split_parcels(l.sent);
    ASSERT_EQ(parcels.size(), 4u);
    // Offsets in a plain parcel: 4 prefix bytes, then parcel number at 4, transaction at 8,
    // channel at 12, flags at 14 and length at 16. Byte 15 is the low byte of the flags.
    EXPECT_EQ(be32(parcels[0], 16), 262144u);
    EXPECT_EQ(be32(parcels[1], 16), 262144u);
    EXPECT_EQ(be32(parcels[2], 16), 75712u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(parcels[i][15], 0) << "no EOC flag";
    // An EOT carries no data: 4 + 24 = 28 bytes, padded by 4 to reach a multiple of 8.
    EXPECT_EQ(parcels[3].size(), 32u);
    EXPECT_EQ(parcels[3][15], 4);
}

// Three messages change hands inside one transaction. Each ends just its own channel with an EOC,
// which lets the other side reply without an EOT.
TEST_F(TransactTest, TurnTakingWithWaitEoc) {
    Link l;
    ok(tr_write_string_eoc(l.client, 1, "challenge"));
    l.pump();
    ok(tr_wait_eoc(l.server, 1));
    EXPECT_EQ(read_channel(l.server, 1), "challenge");
    ok(tr_write_string_eoc(l.server, 2, "response"));
    l.pump();
    ok(tr_wait_eoc(l.client, 2));
    EXPECT_EQ(read_channel(l.client, 2), "response");
    ok(tr_write_string_eoc(l.client, 3, "proof"));
    ok(tr_send_eot(l.client));
    l.pump();
    ok(tr_wait_eot(l.server));
    EXPECT_EQ(read_channel(l.server, 3), "proof");
    ok(tr_send_eot(l.server));
    l.pump();
    ok(tr_wait_eot(l.client));
    ok(tr_next(l.client));
    ok(tr_next(l.server));
    // Transactions count from 1, so the first tr_next leads to 2.
    EXPECT_EQ(tr_get_number(l.client), 2u);
}

TEST_F(TransactTest, CompressedChannelsAndReset) {
    Link l;
    std::string zeros(100000, '\0');
    // The 5,000 pseudo-random bytes hardly shrink and the 20,000 equal ones shrink well, so the
    // block mixes both kinds of input.
    std::string text = pattern(5000, 3) + std::string(20000, 'x');
    tr_enable_compression(l.client, 1, COMPRESS_RLC);
    tr_enable_compression(l.client, 2, COMPRESS_LZ_JB);
    tr_enable_compression(l.client, 3, COMPRESS_RLC);
    // The reader must switch before the parcels are processed, because it refuses a compressed
    // parcel on a channel that was not switched.
    tr_enable_decompression(l.server, 1);
    tr_enable_decompression(l.server, 2);
    tr_enable_decompression(l.server, 3);
    ok(tr_write(l.client, 1, zeros.data(), zeros.size()));
    ok(tr_write(l.client, 2, text.data(), text.size()));
    ok(tr_send_eoc(l.client, 3));  // empty EOC parcel: an empty compressed block
    ok(tr_send_eot(l.client));
    l.pump();
    // 125,000 bytes were written, so a total below 30,000 shows that compression really took place
    // and was not silently skipped.
    EXPECT_LT(l.sent.size(), 30000u);
    ok(tr_wait_eot(l.server));
    EXPECT_EQ(read_channel(l.server, 1), zeros);
    EXPECT_EQ(read_channel(l.server, 2), text);
    EXPECT_EQ(tr_available(l.server, 3), 0u);
    EXPECT_TRUE(tr_eoc_received(l.server, 3));
    ok(tr_send_eot(l.server));
    l.pump();
    ok(tr_wait_eot(l.client));
    ok(tr_next(l.client));
    ok(tr_next(l.server));
    // After the next transaction compression is off on both sides again.
    size_t before = l.sent.size();
    ok(tr_write(l.client, 1, zeros.data(), 1000));
    ok(tr_send_eot(l.client));
    l.pump();
    // Uncompressed, 1,000 bytes make a parcel of 1,032 and the EOT adds 32, in all 1,064. Had
    // compression stayed on, the zeros would shrink far below 1,000.
    EXPECT_GT(l.sent.size() - before, 1000u);
    ok(tr_wait_eot(l.server));
    EXPECT_EQ(read_channel(l.server, 1), std::string(1000, '\0'));
}

TEST_F(TransactTest, EncryptionSwitchedOnBetweenTransactions) {
    for (uint32_t cipher : {ENCRYPTION_AES128_CBC, ENCRYPTION_AES256_CBC}) {
        Link l;
        uint8_t key[32];
        for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
        ok(tr_send_eot(l.client));
        l.pump();
        ok(tr_wait_eot(l.server));
        ok(tr_send_eot(l.server));
        l.pump();
        ok(tr_wait_eot(l.client));
        uint64_t key_length = encryption_key_length(cipher);
        // Both ends switch after the EOTs have passed in both directions and before tr_next, when
        // no plain parcel is under way that the new cipher would garble.
        tr_enable_encryption(l.client, cipher, key, key_length);
        tr_enable_encryption(l.server, cipher, key, key_length);
        ok(tr_next(l.client));
        ok(tr_next(l.server));
        for (int round = 0; round < 3; ++round) {
            // The rounds send 1,000, 301,000 and 601,000 bytes, so parcels lie below and above the
            // parcel size while one cipher chain runs on across transactions.
            std::string d = pattern(1000 + 300000 * round, round);
            size_t before = l.sent.size();
            ok(tr_write(l.client, 1, d.data(), d.size()));
            ok(tr_write_string_eoc(l.client, 2, "hello"));
            ok(tr_send_eot(l.client));
            l.pump();
            // Parcels are padded to the cipher's block of 16 instead of 8, so the bytes of a whole
            // round divide by 16 too.
            EXPECT_EQ((l.sent.size() - before) % 16, 0u);
            EXPECT_EQ(l.sent.find(d.substr(0, 64)), std::string::npos) << "plain text on the wire";
            ok(tr_wait_eot(l.server));
            EXPECT_EQ(read_channel(l.server, 1), d);
            EXPECT_EQ(read_channel(l.server, 2), "hello");
            // The reply uses the other direction, which has a cipher chain of its own; the
            // client's traffic does not advance it.
            ok(tr_write_string(l.server, 1, "reply"));
            ok(tr_send_eot(l.server));
            l.pump();
            ok(tr_wait_eot(l.client));
            EXPECT_EQ(read_channel(l.client, 1), "reply");
            ok(tr_next(l.client));
            ok(tr_next(l.server));
        }
    }
}

// A transaction of several parcels, then one alteration of its stream.
struct Fault {
    const char *name;
    std::function<std::string(const std::vector<std::string> &)> alter;
    // A fragment to be found in the error text, not the whole text.
    const char *text;
    bool no_data_crc = false;
};

std::string join(const std::vector<std::string> &p) {
    std::string s;
    for (const auto &x : p) s += x;
    return s;
}

TEST_F(TransactTest, DamagedDroppedReplayedAndTruncatedParcels) {
    // Builds an alteration that inverts one bit in a copy of the parcels. Parcel and offset are
    // captured by value, as the returned function outlives this call.
    auto flip = [](size_t parcel, size_t at) {
        return [=](const std::vector<std::string> &p) {
            auto q = p;
            q[parcel][at] ^= 0x10;
            return join(q);
        };
    };
    // Plain offsets: prefix 0 to 3, header fields 4 to 19, header CRC 20 to 23, data from 24. In
    // parcel 0, 5,000 data bytes need 4 bytes of padding, so its trailer CRC starts at 5,028 and
    // the flip hits 5,029. A cut at 40 lies behind the header, in the body; a cut at 10 lies
    // inside the header.
    std::vector<Fault> faults = {
        {"prefix byte", flip(0, 1), "Inbound parcel header CRC check failed."},
        {"header byte", flip(1, 9), "Inbound parcel header CRC check failed."},
        {"header CRC byte", flip(1, 21), "Inbound parcel header CRC check failed."},
        {"data byte", flip(1, 30), "Inbound parcel trailer CRC check failed."},
        {"trailer CRC byte", flip(0, 4 + 20 + 5000 + 4 + 1), "Inbound parcel trailer CRC check failed."},
        {"dropped parcel",
         [](const std::vector<std::string> &p) { return p[0] + p[2] + p[3]; },
         "Parcel has bad parcel num."},
        {"replayed parcel",
         [](const std::vector<std::string> &p) { return p[0] + p[0] + p[1]; },
         "Parcel has bad parcel num."},
        {"reordered parcels",
         [](const std::vector<std::string> &p) { return p[1] + p[0]; },
         "Parcel has bad parcel num."},
        {"closed between parcels",
         [](const std::vector<std::string> &p) { return p[0]; },
         "Remote server closed connection while reading header."},
        {"closed inside a parcel",
         [](const std::vector<std::string> &p) { return p[0] + p[1].substr(0, 40); },
         "Remote server closed connection while reading data block+crc."},
        {"closed inside a header",
         [](const std::vector<std::string> &p) { return p[0] + p[1].substr(0, 10); },
         "Remote server closed connection while reading header."},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.name);
        Link l;
        std::string a = pattern(5000, 1), b = pattern(3000, 2);
        ok(tr_write(l.client, 1, a.data(), a.size()));
        // The flush makes a parcel of its own for this channel, so the stream is known: channel 1,
        // channel 2, channel 3 and the EOT, 4 parcels.
        ok(tr_flush(l.client, 1));
        ok(tr_write(l.client, 2, b.data(), b.size()));
        ok(tr_flush(l.client, 2));
        ok(tr_write_string(l.client, 3, "end"));
        ok(tr_send_eot(l.client));
        auto parcels = split_parcels(l.hold());
        ASSERT_EQ(parcels.size(), 4u);
        std::string altered = f.alter(parcels);
        l.deliver(altered);
        // With the stream closed, a reader that wants more bytes gets an error at once instead of
        // waiting.
        l.close_to_server();
        std::string first = text_of(tr_wait_eot(l.server));
        EXPECT_NE(first.find(f.text), std::string::npos) << first;
        // Later calls repeat the error.
        EXPECT_EQ(text_of(tr_wait_eoc(l.server, 1)), first);
        EXPECT_EQ(text_of(tr_send_eot(l.server)), first);
        EXPECT_EQ(text_of(tr_next(l.server)), first);

        // The same bytes from a real peer on loopback, which then closes.
        ml_socket_t *listener = nullptr;
        // Port 0 lets the system choose a free port, which is read back for the connect below.
        ASSERT_EQ(text_of(ml_socket_listen("127.0.0.1", 0, 4, ML_SOCKET_REUSEADDR, &listener)), "");
        uint16_t port = 0;
        ASSERT_EQ(text_of(ml_socket_addr_port(ml_socket_get_local_addr(listener), &port)), "");
        cs_t *peer = nullptr, *local = nullptr;
        ASSERT_EQ(text_of(cs_connect("127.0.0.1", port, 5000, nullptr, nullptr, &peer)), "");
        ASSERT_EQ(text_of(cs_accept(listener, 5000, nullptr, &local)), "");
        ml_socket_close(listener);
        ASSERT_TRUE(cs_write(peer, altered.data(), int64_t(altered.size())));
        // The peer closes before the reader starts, so the altered bytes must still be delivered
        // ahead of the closing.
        cs_destroy(peer);
        transact_t *t = tr_create(local);
        std::string e = text_of(tr_wait_eot(t));
        EXPECT_NE(e.find(f.text), std::string::npos) << e;
        // Damage and misordering must read the same over a socket as over the in-memory pair.
        // Where the connection closed early, only the expected fragment is compared.
        if (first.find("closed") == std::string::npos) {
            EXPECT_EQ(e, first);
        }
        // The transaction goes first because it works on the connection, which tr_destroy leaves
        // to the caller.
        tr_destroy(t);
        cs_destroy(local);
    }
}

// A plain parcel built field by field, with correct CRCs.
std::string make_parcel(uint32_t number, uint32_t transaction, uint16_t channel, uint16_t flags,
                        uint32_t length_field, const std::string &data) {
    // Big-endian: the highest byte is appended first, so be(0x0102, 2) gives 01 02.
    auto be = [](uint64_t v, int n) {
        std::string s;
        for (int i = n - 1; i >= 0; --i) s += char(v >> (8 * i));
        return s;
    };
    // length_field is written as given, apart from data.size(), so a header can claim a length
    // that the body does not have.
    std::string head = std::string(4, 'F') + be(number, 4) + be(transaction, 4) + be(channel, 2) +
                       be(flags, 2) + be(length_field, 4);
    signature_t *crc = sg_create(1);
    sg_block(crc, head.data(), head.size());
    // Takes the CRC midway and lets it run on over its own 4 bytes and the body, as send_parcel
    // does, so that the trailer matches.
    head += be(sg_retrieve_u32(crc), 4);
    sg_block(crc, head.data() + 20, 4);
    // Prefix and header are already 24 bytes, so only data and trailer CRC need filling up: 1 data
    // byte gives 5, hence 3 bytes of padding.
    std::string body = data + std::string((8 - (data.size() + 4) % 8) % 8, 'P');
    sg_block(crc, body.data(), body.size());
    std::string out = head + body + be(sg_retrieve_u32(crc), 4);
    sg_destroy(crc);
    return out;
}

// The CRCs are right in all these streams, so the error has to come from the field checks behind
// them.
TEST_F(TransactTest, ForgedHeaders) {
    struct Case {
        const char *name;
        std::string stream;
        const char *text;
    };
    // The values sit just past a limit or combine flags: channel 32 follows the last index 31,
    // 0x1000001 is one above PARCEL_MAX_DATA, 6 is EOT with EOC and 5 is EOT with compression. The
    // oversized parcel brings no data at all, so it must be refused from its header.
    std::vector<Case> cases = {
        {"bad transact number", make_parcel(1, 7, 1, 0, 1, "x"), "Parcel has bad transact number."},
        {"bad channel number", make_parcel(1, 1, 32, 0, 1, "x"), "Parcel has bad channel number."},
        {"length sanity", make_parcel(1, 1, 1, 0, 0x1000001, ""),
         "Parcel has length that is too big (sanity check)."},
        {"EOT with data", make_parcel(1, 1, 0, 4, 1, "x"), "Parcel has EOT + non-zero block length."},
        {"EOT with EOC", make_parcel(1, 1, 0, 6, 0, ""), "Parcel has EOT + EOC."},
        {"EOT compressed", make_parcel(1, 1, 0, 5, 0, ""), "Parcel has EOT + Compress."},
        {"data after EOC", make_parcel(1, 1, 1, 2, 1, "x") + make_parcel(2, 1, 1, 0, 1, "y"),
         "Channel has EOC set."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        l.deliver(c.stream);
        l.close_to_server();
        std::string e = text_of(tr_wait_eot(l.server));
        EXPECT_NE(e.find(c.text), std::string::npos) << e;
    }
    Link l;  // the largest parcel is accepted
    std::string largest(0x1000000, 'L');
    // The EOT follows as parcel 2, so that tr_wait_eot can return with the 16 MiB still queued.
    l.deliver(make_parcel(1, 1, 1, 0, 0x1000000, largest) + make_parcel(2, 1, 0, 4, 0, ""));
    ok(tr_wait_eot(l.server));
    EXPECT_EQ(tr_available(l.server, 1), 0x1000000u);
}

// A compressed parcel whose block header is sound (check value right) but
// claims more than a parcel may carry: refused before any block is taken.
TEST_F(TransactTest, CompressedParcelClaimingTooMuchIsRefusedBeforeAnyBlock) {
    auto be = [](uint64_t v, int n) {
        std::string s;
        for (int i = n - 1; i >= 0; --i) s += char(v >> (8 * i));
        return s;
    };
    // The lengths 5 + 4 * 4 + 7 bytes and a 4-byte check value make a header of 32. The explicit
    // counts are needed because the strings contain zero bytes. The third number, 0x1000001, is
    // one more than PARCEL_MAX_DATA.
    std::string header = std::string("\xFE\x00\x00\x00\x02", 5) + be(1, 4) + be(0, 4) +
                         be(0x1000001, 4) + be(0, 4) + std::string(7, '\0');
    // Computed over the first 28 bytes and then appended, so the header passes its check and the
    // size is what gets judged.
    header += be(compress_header_crc(2, header.data(), header.size()), 4);
    std::string block = header + "x";
    Link l;
    tr_enable_decompression(l.server, 1);
    l.deliver(make_parcel(1, 1, 1, 1, uint32_t(block.size()), block));
    l.close_to_server();
    std::string e = text_of(tr_wait_eot(l.server));
    EXPECT_NE(e.find("Inbound parcel did not decompress properly."), std::string::npos) << e;
    // The second fragment shows that the block was refused for its size and not for some other
    // damage.
    EXPECT_NE(e.find("too large"), std::string::npos) << e;
}

TEST_F(TransactTest, StalledPeerTimesOut) {
    Link l;
    ok(tr_write_string(l.client, 1, "partial"));
    ok(tr_send_eot(l.client));
    std::string s = l.hold();
    // "partial" travels in a parcel of 40 bytes: 24 up to the header CRC, then 7 + 5 + 4. 30 bytes
    // therefore complete the header and leave the body short.
    l.deliver(s.substr(0, 30));  // and nothing more
    // The link stays open, so nothing but this time-out of 100 ms ends the wait.
    cs_set_read_timeout(l.server_end, 100);
    std::string e = text_of(tr_wait_eot(l.server));
    EXPECT_NE(e.find("Timeout after 100(ms) reading"), std::string::npos) << e;
    // A time-out is kept like other receive errors: the second call returns the same text.
    EXPECT_EQ(text_of(tr_wait_eot(l.server)), e);
}

// With a parcel time-out, a parcel cut short in its header or its body
// fails once the time-out has passed since its first byte; the wait for a
// parcel to begin is not bounded by it.
TEST_F(TransactTest, ParcelTimeOutBoundsABegunParcelOnly) {
    struct Case {
        size_t cut;
        // The message counts within the part being read. 10 bytes fall short of the 24 up to the
        // header CRC; 30 bytes complete those and leave 6 of the remaining 16.
        const char *arrived;
    } cases[] = {{10, "(10 of 24 bytes arrived)"}, {30, "(6 of 16 bytes arrived)"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cut);
        Link l;
        ok(tr_write_string(l.client, 1, "partial"));
        ok(tr_send_eot(l.client));
        std::string s = l.hold();
        tr_set_parcel_timeout(l.server, 100);
        l.deliver(s.substr(0, c.cut));  // and nothing more
        std::string e = text_of(tr_wait_eot(l.server));
        EXPECT_NE(e.find("Timeout after 100(ms) waiting for the rest of a parcel"), std::string::npos) << e;
        EXPECT_NE(e.find(c.arrived), std::string::npos) << e;
    }
    Link l;
    ok(tr_write_string(l.client, 1, "partial"));
    ok(tr_send_eot(l.client));
    std::string s = l.hold();
    tr_set_parcel_timeout(l.server, 100);
    // Delivers after four times the parcel time-out. Nothing has arrived until then, so the bound
    // must not have started to run.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        l.deliver(s);
    });
    ok(tr_wait_eot(l.server));
    // The thread uses l and s by reference, so it has to end before they go out of scope.
    late.join();
    EXPECT_EQ(read_channel(l.server, 1), "partial");
}

TEST_F(TransactTest, FlippedDataWithoutDataCrcPasses) {
    Link l;
    ok(tr_disable_data_crc(l.client, 1));
    ok(tr_write_string(l.client, 1, "abcdef"));
    ok(tr_send_eot(l.client));
    auto parcels = split_parcels(l.hold());
    ASSERT_EQ(parcels.size(), 2u);
    // 8 is PARCEL_FLAG_NO_DATA_CRC. The flag tells the receiver to check the trailer without data
    // and padding, and is itself covered by the header CRC.
    EXPECT_EQ(parcels[0][15], 8);
    // Byte 24 is the first data byte: 'a' is 0x61, and 0x61 ^ 0x20 is 0x41, 'A'.
    parcels[0][24] ^= 0x20;
    l.deliver(join(parcels));
    ok(tr_wait_eot(l.server));
    EXPECT_EQ(read_channel(l.server, 1), "Abcdef");
}

TEST_F(TransactTest, UnderEncryptionEveryFlipIsCaught) {
    uint8_t key[32] = {1, 2, 3};
    // The positions cover the three cipher blocks of the first parcel: 0 and 13 in the first, 31
    // at the end of the second, 40 and 47 in the last.
    for (size_t at : {size_t(0), size_t(13), size_t(31), size_t(40), size_t(47)}) {
        SCOPED_TRACE(at);
        Link l;
        ok(tr_send_eot(l.client));
        ok(tr_send_eot(l.server));
        l.pump();
        ok(tr_wait_eot(l.client));
        ok(tr_wait_eot(l.server));
        tr_enable_encryption(l.client, ENCRYPTION_AES256_CBC, key, 32);
        tr_enable_encryption(l.server, ENCRYPTION_AES256_CBC, key, 32);
        ok(tr_next(l.client));
        ok(tr_next(l.server));
        // Even without a data CRC a flip in the data shows. The last block holds 5 data bytes, 7
        // of padding and the 4 of the trailer CRC, and one changed cipher bit garbles that whole
        // block on decryption.
        ok(tr_disable_data_crc(l.client, 1));
        ok(tr_write_string(l.client, 1, "hello"));
        ok(tr_send_eot(l.client));
        std::string s = l.hold();
        // Both parcels are 48 bytes: 12 + 5 + 24 = 41 is padded by 7, and the EOT's 12 + 24 = 36
        // by 12.
        ASSERT_EQ(s.size(), 48u + 48u);
        s[at] ^= 1;
        l.deliver(s);
        l.close_to_server();
        std::string e = text_of(tr_wait_eot(l.server));
        EXPECT_NE(e.find("CRC check failed."), std::string::npos) << e;
    }
}

TEST_F(TransactTest, CompressionMismatchesAndBadBlocks) {
    {
        Link l;  // compressed parcel on a channel the reader did not switch
        tr_enable_compression(l.client, 1, COMPRESS_RLC);
        ok(tr_write_string(l.client, 1, "x"));
        ok(tr_send_eot(l.client));
        l.pump();
        EXPECT_NE(text_of(tr_wait_eot(l.server)).find("Received compressed inbound parcel for an uncompressed channel."),
                  std::string::npos);
    }
    {
        // The reverse case: the reader expects compressed blocks and gets a plain parcel.
        Link l;
        tr_enable_decompression(l.server, 1);
        ok(tr_write_string(l.client, 1, "x"));
        ok(tr_send_eot(l.client));
        l.pump();
        EXPECT_NE(text_of(tr_wait_eot(l.server)).find("Received uncompressed inbound parcel for a compressed channel."),
                  std::string::npos);
    }
    {
        Link l;  // decompression switched on with data waiting: latched, no assertion
        ok(tr_write_string(l.client, 1, "x"));
        ok(tr_flush(l.client, 1));
        l.pump();
        // Takes in the waiting parcel without reading its data, so a byte is queued when
        // decompression is requested.
        ok(tr_receive(l.server));
        // tr_try runs the function and returns the error raised in it. The transaction travels
        // through the void pointer because the lambda captures nothing.
        ml_error_stack *e = tr_try(
            l.server, [](void *t) { tr_enable_decompression(static_cast<transact_t *>(t), 1); }, l.server);
        EXPECT_NE(text_of(e).find("Decompression cannot be turned on with data waiting."), std::string::npos);
    }
}

TEST_F(TransactTest, TypedReadersAtTheChannelEnd) {
    Link l;
    // Three bytes where tr_read_u32 needs four.
    ok(tr_write(l.client, 1, "abc", 3));
    // The literal is split because a hex escape takes as many hex digits as follow: joined, \x09
    // would swallow the letters of "abcd" too.
    ok(tr_write(l.client, 2, "\0\0\0\x09" "abcd", 8));  // rope of 9 announced, 4 sent
    ok(tr_write(l.client, 3, "\0\0", 2));                // half a rope length
    ok(tr_send_eot(l.client));
    l.pump();
    uint32_t v = 0;
    ml_error_stack *e = tr_read_u32(l.server, 1, &v);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NETWORK);
    EXPECT_EQ(text_of(e), "Error reading 4 byte value.");
    EXPECT_FALSE(tr_has_error(l.server)) << "not latched";
    EXPECT_EQ(tr_available(l.server, 1), 0u) << "the 3 bytes are consumed";
    rope *r = rope_create(0);
    EXPECT_NE(text_of(tr_read_rope(l.server, 2, r)), "");
    // After a failed read the rope stays empty; the 4 bytes that did arrive are not handed over.
    EXPECT_EQ(rope_length(r), 0u);
    EXPECT_NE(text_of(tr_read_rope(l.server, 3, r)), "");
    // Success, unlike the half length on channel 3: a channel that ends before the first byte of a
    // rope reads as an empty rope.
    ok(tr_read_rope(l.server, 4, r));  // a channel that carried nothing
    EXPECT_EQ(rope_length(r), 0u);
    EXPECT_FALSE(tr_has_error(l.server));
    // Both results start with wrong values, so the test fails if tr_read_exact leaves either of
    // them unset.
    bool complete = true;
    uint64_t got = 9;
    char buffer[100];
    ok(tr_read_exact(l.server, 5, buffer, 100, &complete, &got));
    EXPECT_FALSE(complete);
    EXPECT_EQ(got, 0u);
    rope_destroy(r);
}

TEST_F(TransactTest, ParcelManagerPoolBudgetAndPartlyReadHeads) {
    cs_t *a, *b;
    cs_create_pair(&a, &b);
    transact_receive_t *r = nullptr;
    ok(transact_receive_create(b, false, &r));
    parcel_manager_t *m = &r->manager;
    parcel_block *x = nullptr, *y = nullptr;
    // 65,513 bytes and the overhead of 23 come to exactly 65,536, one pool block. One byte more no
    // longer fits and is accounted at its own size, 65,537.
    ok(parcel_manager_take(m, 65513, &x));
    EXPECT_EQ(x->size, 0x10000u);
    ok(parcel_manager_take(m, 65514, &y));
    EXPECT_EQ(y->size, 65537u);
    EXPECT_EQ(m->memory_in_use, 0x10000u + 65537u);
    parcel_manager_release(m, x, false);
    parcel_manager_release(m, y, false);
    EXPECT_EQ(m->memory_in_use, 0u);
    // A budget below the minimum is raised to PARCEL_BUDGET_MIN, 3,276,800 bytes, which equals 50
    // pool blocks.
    parcel_manager_set_budget(m, 1);
    EXPECT_EQ(m->budget, 0x320000u);
    // Asks for the whole budget. With the overhead of 23 on top it goes beyond it, although no
    // memory is in use.
    ml_error_stack *e = parcel_manager_take(m, 0x320000, &x);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NO_MEMORY);
    EXPECT_EQ(text_of(e), "Out of parcel space.");
    transact_receive_destroy(r);
    cs_destroy(a);
    cs_destroy(b);

    Link l;
    tr_set_receive_budget(l.server, 0);
    // 4 MiB is more than the raised minimum budget of 3,276,800 bytes. Waiting for the EOT reads
    // nothing from the channel, so the parcels pile up until one is refused.
    std::string d = pattern(4 << 20);
    ok(tr_write(l.client, 1, d.data(), d.size()));
    ok(tr_send_eot(l.client));
    l.pump();
    e = tr_wait_eot(l.server);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NO_MEMORY);
    EXPECT_EQ(text_of(e), "Out of parcel space.");

    Link k;  // partly read heads, memory back to 0 after the next transaction
    std::string p = pattern(70000);
    ok(tr_write(k.client, 1, p.data(), p.size()));
    ok(tr_write_string(k.client, 2, "unread"));
    ok(tr_send_eot(k.client));
    k.pump();
    ok(tr_wait_eot(k.server));
    std::string got;
    // 777 does not divide 70,000, so reads end in the middle of blocks and the last one returns
    // just 70 bytes.
    char piece[777];
    while (uint64_t n = tr_read(k.server, 1, piece, sizeof piece)) got.append(piece, n);
    EXPECT_EQ(got, p);
    // Channel 1 has been read to its end, but "unread" on channel 2 still holds its block.
    EXPECT_GT(k.server->receiver->manager.memory_in_use, 0u);
    ok(tr_send_eot(k.server));
    k.pump();
    ok(tr_wait_eot(k.client));
    // Moving on drops data that was not read, and with it the last block.
    ok(tr_next(k.server));
    EXPECT_EQ(k.server->receiver->manager.memory_in_use, 0u);
    EXPECT_EQ(tr_channel_state(k.server, 2), 1);
}

TEST_F(TransactTest, ObservationTransfer) {
    ml_observe *set = nullptr;
    ok(ml_observe_create(&set));
    ml_observe_set(set, "Alpha", "1", 0);
    ml_observe_set(set, "Beta", "two", 0);
    ml_observe_set(set, "Gamma", "three", 0);
    rope *r = nullptr;
    uint64_t length = 0;
    ok(ml_trans_observe_serialise(set, &length, &r));
    EXPECT_EQ(length, 627u);
    ml_observe *back = nullptr;
    // The same bytes, with a length one more than was serialised, must be refused.
    EXPECT_EQ(text_of(ml_trans_observe_deserialise(628, rope_cstr(r), &back)),
              "Error de-serialising observation data.");
    rope_destroy(r);

    {
        Link l;  // one set over a channel; 628 bytes refused
        ok(ml_trans_observe_send(set, l.client, 1));
        ok(tr_write(l.client, 2, std::string(628, 'x').data(), 628));
        ok(tr_send_eot(l.client));
        l.pump();
        ok(tr_wait_eot(l.server));
        ml_observe *got = nullptr;
        ok(ml_observe_create(&got));
        ok(ml_trans_observe_receive(got, l.server, 1));
        EXPECT_EQ(ml_observe_count(got), 3u);
        ml_observe_value v;
        ml_observe_get(got, "Beta", 0, &v);
        EXPECT_STREQ(v.value, "two");
        // The 628 bytes arrived intact, so this error comes from the observation data and not from
        // the connection.
        EXPECT_EQ(text_of(ml_trans_observe_receive(got, l.server, 2)), "Error receiving observation data.");
        ml_observe_destroy(got);
    }
    {
        Link l;  // several sets, then a reply with no marker: an empty list
        array *sets = array_create(sizeof(ml_observe *));
        array_append(sets, &set);
        // The array holds pointers, so the same set is sent twice, while set itself is destroyed
        // once, at the end of the test.
        array_append(sets, &set);
        ok(ml_trans_observe_send_all(sets, l.client));
        ok(tr_send_eot(l.client));
        l.pump();
        ok(tr_wait_eot(l.server));
        array *got = array_create(sizeof(ml_observe *));
        ok(ml_trans_observe_receive_all(got, l.server));
        ASSERT_EQ(array_get_length(got), 2u);
        for (uint64_t i = 0; i < 2; ++i) {
            ml_observe *o = *static_cast<ml_observe **>(array_get(got, i));
            EXPECT_EQ(ml_observe_count(o), 3u);
            // The received sets are separate objects that belong to the caller; destroying the
            // array would not free them.
            ml_observe_destroy(o);
        }
        // Removes the pointers to the destroyed sets, so the array is empty before it is used for
        // the second transaction.
        array_clear(got);
        ok(tr_send_eot(l.server));
        l.pump();
        ok(tr_wait_eot(l.client));
        ok(tr_next(l.client));
        ok(tr_next(l.server));
        ok(tr_send_eot(l.client));
        l.pump();
        ok(tr_wait_eot(l.server));
        ok(ml_trans_observe_receive_all(got, l.server));
        EXPECT_EQ(array_get_length(got), 0u);
        array_destroy(got);
        array_destroy(sets);
    }
    ml_observe_destroy(set);
}

TEST_F(TransactTest, ErrorsRaiseThroughTheExceptionContexts) {
    Link l;
    // Closed before a single byte was sent, so the very first header read fails.
    l.close_to_server();
    ml_error_stack *e = tr_try(l.server, [](void *t) { tr_wait_eot_x(static_cast<transact_t *>(t)); }, l.server);
    std::string first = text_of(e);
    EXPECT_NE(first.find("Remote server closed connection while reading header."), std::string::npos);
    // A different operation, a flush, raises the receive error again with the same text, so
    // callers see the first cause whatever they try next.
    EXPECT_EQ(text_of(tr_try(l.server, [](void *t) { tr_flush_x(static_cast<transact_t *>(t), 1); }, l.server)),
              first);
    EXPECT_EQ(ml_error_stack_code(tr_get_error(l.server)), ML_ERROR_NETWORK);
}

}  // namespace
