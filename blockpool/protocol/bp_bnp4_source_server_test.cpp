// BNP4Source's server half over a store double, on an in-memory connection
// pair, with nothing of the engine or a real store linked: a pull request
// the half refuses is answered 701 before the store is asked for the BLOB;
// a served one opens the BLOB by the tag sent (with patterns), answers 602
// at the version in use, sends menus capped by the session's own limits,
// serves blocklet requests from the store's reads, and lets the BLOB go;
// between two pools of the in-memory store, with the real receive on the
// other end, a pull carries the BLOB whole.
#include "blockpool/protocol/bp_bnp4_source_server.h"

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/protocol/bp_bnp4_blocklet_reply.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_menu_reply.h"
#include "blockpool/protocol/bp_bnp4_menu_request.h"
#include "blockpool/protocol/bp_bnp4_pull.h"
#include "blockpool/protocol/bp_bnp4_tag_request.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_store_double_test_util.h"
#include "blockpool/protocol/bp_tag_server.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace {

// Plays the puller against bp_bnp4_source_serve, the code under test, over an in-memory pair.
// serve runs the half on a thread of its own while a lambda on the test's thread writes the pull
// with ask, reads the verdict with answer and goes on by hand with tag, menu and blocklet
// messages. Session stands in for the store and makes a Blob for each open that succeeds; both
// count what happens in the Session's plain integers. Those counters have no lock, so tests read
// them after serve has joined the thread. The last test swaps the double for two pools of the
// memory store.
std::string take(ml_error_stack *e) { return bp_test::text_of(e); }
// The code is the text in front of the first colon; a text without a colon comes back whole.
std::string code_of(const std::string &reply) { return reply.substr(0, reply.find(':')); }

// Session offers this width as its tag length, so a pull naming a tag of 15 bytes is one of the
// refused cases.
constexpr uint64_t kTagWidth = 16;

struct Session;

// A stored BLOB of the double: its blocklets and their bytes.
struct Blob final : bp::ParsedRetrieve {
    // Not owned. The Session has to outlive the Blob, whose destructor still writes to
    // session->live.
    Session *session;
    // The rows carry no data pointer until read fills it in.
    std::vector<bp_parsed_blocklet> rows;
    // Runs in step with rows; read finds the entry again from the first byte of a row's hash.
    std::vector<std::string> bytes;
    uint32_t flags = 0;
    // Cursor of collect. It only moves forward, and read does not use it.
    size_t next = 0;
    Blob(Session *s, uint32_t header_flags);
    ~Blob() override;
    uint64_t blocklet_count() override { return rows.size(); }
    // 100 + 200 + 300 = 600, the length the tag request is expected to carry.
    uint64_t length() override {
        uint64_t n = 0;
        for (const std::string &b : bytes) n += b.size();
        return n;
    }
    bool has_flag(uint32_t flag) override { return (flags & flag) != 0; }
    // Hands out up to count rows from the cursor on. Asked for 2 at a time it gives 2, then 1,
    // then an empty list, and the end is not an error.
    ml::Error collect(ml_log *, uint64_t count, std::vector<bp_parsed_blocklet> *out) override {
        out->clear();
        for (; count > 0 && next < rows.size(); --count) out->push_back(rows[next++]);
        return nullptr;
    }
    ml::Error read(ml_log *, uint8_t *buffer, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                   uint64_t *read) override;
};

// A session that offers only its settings, its tag width and the parsed
// retrieve of one BLOB; it records the opens.
struct Session final : bp_test::RefusingSession {
    // Made and destroyed with the Session; the hash width of every row also comes from here.
    bp_settings_t *own = bp_settings_create();
    int open_error = 0;         // the open fails with it
    uint32_t blob_flags = 0;    // the BLOB's header flags
    // Filled before open_error is looked at, so failed opens are listed too.
    std::vector<std::string> opened;  // tag bytes, with "+patterns" when asked
    // live goes up in Blob's constructor and down in its destructor, so 0 at the end shows that
    // each opened BLOB was let go. reads counts calls of Blob::read, not blocklets.
    int live = 0, reads = 0;
    Session() {
        bp_settings_set_integer(own, BP_SETTINGS_BLOB_TAG, BP_BLOB_TAG_HASH_OF_HASHES);
        // With three blocklets in the BLOB, a cap of 2 forces a second, shorter menu.
        bp_settings_set_integer(own, BP_SETTINGS_BNP4_MENU_COUNT, 2);
        bp_settings_set_integer(own, BP_SETTINGS_BNP4_PENDING_MENU_COUNT, 2);
    }
    ~Session() override { bp_settings_destroy(own); }
    const bp_settings_t *settings() override { return own; }
    uint64_t tag_length() override { return kTagWidth; }
    // Shared by the rows of Blob and the limits the puller decodes with, so both ends agree on the
    // width of a hash.
    uint64_t hash_width() { return bp_settings_get_hash_width(own); }
    ml::Error open_parsed_retrieve(ml_log *, const uint8_t *tag, uint64_t width, bool patterns,
                                   std::unique_ptr<bp::ParsedRetrieve> *out, bool *partial) override {
        *partial = false;
        // The string is built from pointer and width, since a tag is binary and may hold zero
        // bytes.
        opened.push_back(std::string(reinterpret_cast<const char *>(tag), width) + (patterns ? "+patterns" : ""));
        // On this path *out is left as it was.
        if (open_error != 0) return ml_error_stack_create(open_error, "BLOB not in the double.");
        *out = std::make_unique<Blob>(this, blob_flags);
        return nullptr;
    }
};

// Three blocklets of 100, 200 and 300 bytes of 'a', 'b', 'c'.
Blob::Blob(Session *s, uint32_t header_flags) : session(s), flags(header_flags) {
    ++s->live;
    for (uint32_t i = 0; i < 3; ++i) {
        // For i = 1 this is 200 times 'b', the blocklet asked for later.
        bytes.push_back(std::string(100 * (i + 1), char('a' + i)));
        uint8_t hash[64] = {};
        // The hash is no digest of the bytes: its first byte, 0xA0 to 0xA2, is the blocklet's
        // index plus 0xA0, which lets read look the bytes up.
        hash[0] = uint8_t(0xA0 + i);
        bp_parsed_blocklet b{};
        bp_parsed_blocklet_initialise(&b, nullptr, bytes.back().size(), 0, bytes.back().size(), bytes.back().size(),
                                      0, 7 + i, 0, hash, s->hash_width());
        rows.push_back(b);
    }
}
Blob::~Blob() { --session->live; }

// Copies the bytes of the named blocklets one after another into buffer and stops at the first
// that does not fit. With room for 250 bytes and the rows of 100 and 200 bytes, the first is
// copied, 200 > 150 ends the loop, and *read is 1. Stopping early is no error, even when nothing
// fitted.
ml::Error Blob::read(ml_log *, uint8_t *buffer, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                     uint64_t *read) {
    ++session->reads;
    *read = 0;
    uint64_t used = 0;
    for (; *read < count; ++*read) {
        bp_parsed_blocklet &b = blocklets[*read];
        const std::string &data = bytes[b.hash.hash[0] - 0xA0];
        // used never passes room, so the subtraction cannot wrap.
        if (data.size() > room - used) break;
        memcpy(buffer + used, data.data(), data.size());
        // Points into the caller's buffer, so it is good only as long as that buffer is.
        b.data = buffer + used;
        used += data.size();
    }
    return nullptr;
}

// The value is arbitrary: the double records the tag it is asked for but does not compare it with
// anything.
std::string tag_bytes() { return std::string(kTagWidth, '\x42'); }

struct Pull {
    // The defaults make up a request the half accepts, so a test changes just the field it is
    // about.
    uint16_t version = 5;
    uint32_t pending = 6;
    uint32_t menu = 1024;
    // Kept apart from the tag string so that a case can send none, or only 15, of its 16 bytes.
    uint64_t width = kTagWidth;
    uint32_t flags = 0;
};

// Sends the pull request and then the source's name on the string channel. A failed ASSERT in here
// leaves this helper only; the caller carries on.
void ask(transact_t *t, const Pull &p, const std::string &tag = tag_bytes()) {
    bp_bnp4_pull_request_t q;
    q.flags = p.flags;
    q.version = p.version;
    q.pending = p.pending;
    q.menu_size = p.menu;
    bp_bnp4_tag_set(&q.tag, reinterpret_cast<const uint8_t *>(tag.data()), p.width);
    ASSERT_EQ(take(bp_bnp4_write_pull_request(t, &q)), "");
    ASSERT_EQ(take(tr_write_string_eoc(t, BP_BNP4_CHANNEL_STRING, "BNP4Source")), "");
}

// The 602 ("version N, flags F") or the 701's code.
std::string answer(transact_t *t) {
    // Three outcomes stay apart in the returned text: "read ..." when the reply could not be read,
    // a bare number when an error record was received, and the version and flags otherwise.
    uint32_t flags = 0;
    uint16_t version = 0;
    ml_error_stack *received = nullptr;
    std::string e = take(bp_bnp4_read_pull_reply(t, &flags, &version, &received));
    if (!e.empty()) return "read " + e;
    // The read itself succeeded here; the error is what the other side sent.
    if (received != nullptr) return code_of(take(received));
    return "version " + std::to_string(version) + ", flags " + std::to_string(flags);
}

// Runs the half on the server end while puller plays the other side, then
// both end marks; the half's result.
int serve(Session *session, const std::function<void(transact_t *)> &puller) {
    bp_test::TransactPair p;
    // A value that differs from the 0 and 2 the tests expect, so a half that never returned a
    // result is noticed.
    int result = -1;
    std::thread server([&] { result = bp_bnp4_source_serve(p.server, nullptr, session, 0); });
    // Runs on the calling thread. An ASSERT that fails in the lambda returns from the lambda
    // alone, so the end marks and the join below still happen.
    puller(p.client);
    // The error texts of these three calls are dropped: what is judged is the half's own result.
    take(tr_send_eot(p.client));
    take(tr_wait_eot(p.client));
    take(tr_next(p.client));
    // result belongs to this frame and is written by the thread, so it may be read only after the
    // join.
    server.join();
    return result;
}

class Bnp4SourceServer : public test_capture::BankTest {};

TEST_F(Bnp4SourceServer, RefusedPullRequestsAreAnsweredBeforeTheStoreIsAsked) {
    struct Case {
        const char *name;
        Pull pull;
        bool session;
        const char *code;
    };
    // Each row starts from an acceptable pull and the lines below spoil one field by index; a row
    // put in the middle would shift those indexes. Row 1 needs no such line, as it differs by
    // passing a null session.
    std::vector<Case> cases = {
        {"version 1", {}, true, "10031"},
        {"no session", {}, false, "10010"},
        {"no tag", {}, true, "10031"},
        {"tag one byte short", {}, true, "10031"},
        {"no pending menus", {}, true, "10031"},
        {"menus of no blocklets", {}, true, "10031"},
    };
    cases[0].pull.version = 1;
    cases[2].pull.width = 0;
    cases[3].pull.width = kTagWidth - 1;
    cases[4].pull.pending = 0;
    cases[5].pull.menu = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A new double for each case, so that opened starts empty.
        Session session;
        std::string reply;
        EXPECT_EQ(serve(k.session ? &session : nullptr,
                        [&](transact_t *t) {
                            ask(t, k.pull);
                            reply = answer(t);
                        }),
                  2);
        EXPECT_EQ(reply, k.code);
        // Together with the result 2 and the code, this shows that the refusal came before any
        // open.
        EXPECT_TRUE(session.opened.empty());
    }
}

// The store's own refusal reaches the puller with its code.
TEST_F(Bnp4SourceServer, ABlobTheStoreCannotOpenIsAnswered701WithItsCode) {
    Session session;
    // Everything in the pull itself is acceptable, so the half gets as far as the open.
    session.open_error = BP_ERROR_BLOB_NOT_FOUND;
    std::string reply;
    EXPECT_EQ(serve(&session,
                    [&](transact_t *t) {
                        ask(t, Pull{});
                        reply = answer(t);
                    }),
              2);
    EXPECT_EQ(reply, std::to_string(BP_ERROR_BLOB_NOT_FOUND));
    // One open, with patterns asked for, shows that the request passed the checks and was not
    // tried again after the failure.
    EXPECT_EQ(session.opened, std::vector<std::string>{tag_bytes() + "+patterns"});
}

// A target that holds the BLOB ends the pull at the tag step; the version
// asked above the highest is answered at the highest, and the BLOB's
// skipped filter is told in the 602.
TEST_F(Bnp4SourceServer, ATargetHoldingTheBlobEndsThePullAtTheTag) {
    Session session;
    // A flag of the stored BLOB, which has to come back as a different constant, the flag of the
    // pull reply.
    session.blob_flags = BP_BLOB_FLAG_SKIPPED_FILTER;
    std::string reply;
    // Lives outside the lambda because it is checked after the exchange has ended.
    bp_bnp4_tag_request_t q{};
    EXPECT_EQ(serve(&session,
                    [&](transact_t *t) {
                        Pull pull;
                        // 9 is asked and 5 is expected back.
                        pull.version = 9;
                        ask(t, pull);
                        reply = answer(t);
                        bp_bnp4_header_t h;
                        // The header is read first, as the tag request reader takes its command
                        // and size from it.
                        ASSERT_EQ(take(bp_bnp4_read_header(t, BP_BNP4_CHANNEL_TAG, &h)), "");
                        ASSERT_EQ(take(bp_bnp4_tag_request_read(t, &h, &q)), "");
                        ASSERT_EQ(take(bp_bnp4_tag_reply_write(t, &q.tag, BP_BNP4_TAG_MATCHED, nullptr)), "");
                        // Writing a tag reply does not flush, so without this the half could wait
                        // for an answer still held on this side.
                        ASSERT_EQ(take(tr_flush(t, BP_BNP4_CHANNEL_TAG)), "");
                    }),
              0);
    EXPECT_EQ(reply, "version 5, flags " + std::to_string(BP_BNP4_PULL_REPLY_SKIPPED_FILTER));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(q.tag.bytes), q.tag.width), tag_bytes());
    EXPECT_EQ(q.blob_length, 600u);
    EXPECT_EQ(session.opened, std::vector<std::string>{tag_bytes() + "+patterns"});
    // The BLOB was opened before the tag step, so it has to be released even though no menu was
    // sent.
    EXPECT_EQ(session.live, 0) << "the BLOB is let go";
}

// Menus hold at most the session's own 2 blocklets, whatever the puller
// asked (1024); a blocklet request is answered with the bytes the store
// read; confirmed menus end the pull.
TEST_F(Bnp4SourceServer, MenusAndBlockletsComeFromTheStoresRetrieve) {
    Session session;
    std::vector<size_t> menu_sizes;
    std::vector<uint16_t> menu_flags;
    std::string served;
    EXPECT_EQ(serve(&session,
                    [&](transact_t *t) {
                        ask(t, Pull{});
                        ASSERT_EQ(answer(t), "version 5, flags 0");
                        bp_bnp4_header_t h;
                        bp_bnp4_tag_request_t q{};
                        ASSERT_EQ(take(bp_bnp4_read_header(t, BP_BNP4_CHANNEL_TAG, &h)), "");
                        ASSERT_EQ(take(bp_bnp4_tag_request_read(t, &h, &q)), "");
                        // This answer, unlike a match, makes the half go on to its menus.
                        ASSERT_EQ(take(bp_bnp4_tag_reply_write(t, &q.tag, BP_BNP4_TAG_NOT_PRESENT, nullptr)), "");
                        ASSERT_EQ(take(tr_flush(t, BP_BNP4_CHANNEL_TAG)), "");
                        std::vector<bp_parsed_blocklet> entries;
                        // Three blocklets at 2 a menu come as two menus.
                        for (int m = 0; m < 2; ++m) {
                            ASSERT_EQ(take(bp_bnp4_read_header(t, BP_BNP4_CHANNEL_MENU, &h)), "");
                            bp_bnp4_limits_t limits{session.hash_width(), 1 << 20, 0};
                            bp_bnp4_menu_request_t *menu = nullptr;
                            ASSERT_EQ(take(bp_bnp4_menu_request_read(t, &h, &limits, &menu)), "");
                            menu_sizes.push_back(menu->entries.size());
                            menu_flags.push_back(menu->flags);
                            // The entries are copied out before the menu is destroyed; the
                            // blocklet request below is built from a copy.
                            entries.insert(entries.end(), menu->entries.begin(), menu->entries.end());
                            bp_bnp4_menu_request_destroy(menu);
                        }
                        // Also guards the use of entries[1] below.
                        ASSERT_EQ(entries.size(), 3u);
                        // Ask for the second blocklet.
                        std::string body, s;
                        // A zeroed tag has width 0 and stands for "no tag", here and in the first
                        // menu reply.
                        bp_bnp4_tag_t none{};
                        // The body is put together first because the header in front of it has to
                        // state its size.
                        bp_bnp4_put_u16(&body, 0);
                        bp_bnp4_put_tag(&body, &none);
                        bp_bnp4_put_u32(&body, 1);
                        bp_bnp4_put_short_entry(&body, &entries[1]);
                        bp_bnp4_put_header(&s, BP_BNP4_BLOCKLET_REQUEST, uint32_t(body.size()));
                        s += body;
                        ASSERT_EQ(take(tr_write(t, BP_BNP4_CHANNEL_BLOCKLET, s.data(), s.size())), "");
                        // The half answers only what has left this side, so the request is flushed
                        // before the reply is awaited.
                        ASSERT_EQ(take(tr_flush(t, BP_BNP4_CHANNEL_BLOCKLET)), "");
                        ASSERT_EQ(take(bp_bnp4_blocklet_reply_read_header(t, 5, &h)), "");
                        std::vector<uint8_t> buffer(4096);
                        bp_bnp4_blocklet_reply_t r;
                        bp_bnp4_blocklet_reply_initialise(&r);
                        bp_bnp4_limits_t limits{session.hash_width(), 3, 4096};
                        ASSERT_EQ(take(bp_bnp4_blocklet_reply_read(t, &h, &limits, buffer.data(), buffer.size(), &r,
                                                                   nullptr)),
                                  "");
                        // Copied into a string before the reply is finalised and the buffer goes
                        // out of scope.
                        served.assign(reinterpret_cast<const char *>(r.blocklet.data), r.blocklet.length);
                        bp_bnp4_blocklet_reply_finalise(&r);
                        // Confirm both menus, the last with the BLOB's tag.
                        const bp_bnp4_mark_t present{BP_BNP4_MARK_PRESENT, 0};
                        // Two marks answer the first menu; one mark, starting at 2, answers the
                        // second, so 2 + 1 cover the three blocklets.
                        const bp_bnp4_mark_t marks[2] = {present, present};
                        ASSERT_EQ(take(bp_bnp4_menu_reply_write(t, 0, nullptr, 0, marks, 2, &none, nullptr)), "");
                        ASSERT_EQ(take(bp_bnp4_menu_reply_write(t, BP_BNP4_REPLY_FINISHED, nullptr, 2, marks, 1,
                                                                &q.tag, nullptr)),
                                  "");
                    }),
              0);
    EXPECT_EQ(menu_sizes, (std::vector<size_t>{2, 1}));
    // Ends the test before the two elements are indexed.
    ASSERT_EQ(menu_flags.size(), 2u);
    EXPECT_TRUE(menu_flags[0] & BP_BNP4_MENU_OPEN);
    EXPECT_TRUE(menu_flags[1] & BP_BNP4_MENU_FINISH);
    EXPECT_EQ(served, std::string(200, 'b'));
    // One request led to one read: the menus were made from the collected rows alone.
    EXPECT_EQ(session.reads, 1);
    EXPECT_EQ(session.live, 0);
}

// The source pool holds a BLOB of 100000 bytes; the target receives it
// over BNP4 as the engine's pull does.
TEST_F(Bnp4SourceServer, APullBetweenInMemoryPoolsCarriesTheBlob) {
    // Paired with compress_finalise, the last call of the test.
    compress_initialise();
    bp_memory_store_t *store = nullptr;
    ASSERT_EQ(take(bp_memory_store_create(test_tmp::base().c_str(), &store)), "");
    std::unique_ptr<bp::PoolHandle> a, b;
    std::unique_ptr<bp::StoreSession> source, target;
    // Both pools are opened on the same store under different roots, so the BLOB has to be carried
    // over to be found in the second.
    ASSERT_EQ(take(bp_memory_store_store(store).open("/a/", BP_RECOVER_BACKGROUND, nullptr, &a).release()), "");
    ASSERT_EQ(take(bp_memory_store_store(store).open("/b/", BP_RECOVER_BACKGROUND, nullptr, &b).release()), "");
    ASSERT_EQ(take(a->start_session(nullptr, &source).release()), "");
    ASSERT_EQ(take(b->start_session(nullptr, &target).release()), "");
    // Blocklets of 8000 bytes (the last shorter), tagged HashOfHashes.
    std::string bytes(100000, '\0');
    // 251 is prime and no factor of 7919, so the pattern repeats after 251 bytes; 8000 is no
    // multiple of it either, so the pieces begin at different points and no two are equal.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919) % 251);
    std::unique_ptr<bp::ParsedStore> w;
    bp_store_parsed_options_t stored;
    stored.initial_references = 1;
    ASSERT_EQ(take(source->create_parsed_store(nullptr, &stored, &w).release()), "");
    std::unique_ptr<bp::TagCalculator> calculator;
    ASSERT_EQ(take(source->create_tag_calculator(BP_BLOB_TAG_HASH_OF_HASHES, &calculator).release()), "");
    // 100000 / 8000 gives twelve full pieces and a last one of 4000 bytes.
    for (size_t at = 0; at < bytes.size(); at += 8000) {
        const std::string piece = bytes.substr(at, 8000);
        signature_t *sg = sg_create(9);  // the in-memory pools' MD5
        uint8_t hash[64];
        sg_digest(sg, piece.data(), piece.size(), hash);
        sg_destroy(sg);
        const uint64_t width = 16;
        bp_parsed_blocklet blocklet;
        // The blocklet is made over the bytes of piece, which stays alive until the store call
        // below has returned.
        ASSERT_EQ(take(bp_parsed_blocklet_try_initialise(&blocklet, reinterpret_cast<const uint8_t *>(piece.data()),
                                                          piece.size(), 0, piece.size(), piece.size(), 0, 0, 0, hash,
                                                          width)),
                  "");
        ASSERT_EQ(take(w->store_blocklet(nullptr, &blocklet).release()), "");
        // The same hash and size go to the calculator in BLOB order, with the piece's offset, so
        // the tag describes exactly what was stored.
        calculator->add_hash(hash, width, piece.size(), at);
    }
    std::string tag(kTagWidth, '\0');
    ASSERT_EQ(take(calculator->tag(reinterpret_cast<uint8_t *>(tag.data()), tag.size()).release()), "");
    // The tag can be had only after the last hash was added, and it is what the BLOB is finished
    // under.
    ASSERT_EQ(take(w->finish(nullptr, reinterpret_cast<const uint8_t *>(tag.data()), tag.size()).release()), "");
    // The writer is gone before the pull opens the BLOB through the same session.
    w.reset();
    calculator.reset();

    bp_bnp4_tag_t received{};
    std::string reply, receive;
    {
        bp_test::TransactPair p;
        int result = -1;
        // From here to the join there is no ASSERT in this body: returning with a joinable
        // std::thread would end the process. Outcomes are kept in strings and checked afterwards.
        // The thread uses only the source session and this side only the target.
        std::thread server([&] { result = bp_bnp4_source_serve(p.server, nullptr, source.get(), 0); });
        ask(p.client, Pull{}, tag);
        reply = answer(p.client);
        // Receiving after a refusal would wait for messages that are not coming; the end marks are
        // exchanged either way.
        if (reply == "version 5, flags 0") {
            bp_store_parsed_options_t options;
            options.initial_references = 1;
            // The 6 and the 5 equal the pending menus and the version that Pull{} asked for.
            receive = take(bp_bnp4_replicate_receive(target.get(), p.client, 6, &options, 5, &received, nullptr,
                                                     nullptr));
        }
        take(tr_send_eot(p.client));
        take(tr_wait_eot(p.client));
        take(tr_next(p.client));
        server.join();
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(reply, "version 5, flags 0");
    EXPECT_EQ(receive, "");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(received.bytes), received.width), tag);
    std::unique_ptr<bp::RetrieveStream> r;
    ASSERT_EQ(take(target
                       ->open_retrieve(nullptr, reinterpret_cast<const uint8_t *>(tag.data()), tag.size(), false, false,
                                       nullptr, &r)
                       .release()),
              "");
    // One byte more than the BLOB, so that a copy that came out too long is noticed instead of
    // being cut to the right size.
    std::string back(bytes.size() + 1, '\0');
    uint64_t got = 0, n = 0;
    // Each read continues where the last one ended; the loop stops at a read of 0 bytes or a full
    // buffer.
    do {
        ASSERT_EQ(take(r->read(nullptr, back.data() + got, back.size() - got, &n).release()), "");
        got += n;
    } while (n != 0 && got < back.size());
    // Cut to what was read, so the comparison covers the length as well.
    back.resize(got);
    EXPECT_TRUE(back == bytes) << "the BLOB arrives whole (" << got << " bytes)";
    // Taken down from the inside out: stream, sessions, pools, then the store they all came from.
    r.reset();
    for (auto *session : {&source, &target}) (void)(*session)->end(nullptr);
    source.reset();
    target.reset();
    (void)a->close(nullptr);
    (void)b->close(nullptr);
    a.reset();
    b.reset();
    bp_memory_store_destroy(store);
    compress_finalise();
}

}  // namespace
