// ReplicateBLOBV2 over two in-memory connections: the client half asks the
// server half, whose local side is a store in memory with a LocalFileRoot
// on disk and whose remote side is a WriteFile server writing beneath its
// own FileWriteRoot. BLOB to file, file to file and file to BLOB copy;
// BLOB to BLOB, a changed or short source, bad direct block sizes and
// server-host paths outside the rules are refused.
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_stream_test_store.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

namespace {

using bp_test::text_of;

// Runs both ReplicateBLOBV2 halves against each other over in-memory connections and compares what
// each side reports. One helper per copy starts the server half on its own thread, and a WriteFile
// server on another when a case needs the remote end, while the client runs on the test's thread.
// The fixture's store, directories and path policy are shared by these threads, so the tests look
// at files, blobs and return codes only after the helper has joined them. Cases that must be
// refused run with no remote server at all.
struct Outcome {
    int server = -1;         // the V2 server half's result
    std::string client;      // the client's error, "" for none
    std::string tag;         // the result rope
};

// Fixture with a fresh directory tree and store for each test. The raw pointers are owned here and
// released in TearDown.
class ReplicateV2 : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        dir_ = bp_test::make_temp_dir("replicate_v2");
        local_root_ = dir_ + "/local/";
        remote_root_ = dir_ + "/remote/";
        std::filesystem::create_directories(local_root_);
        std::filesystem::create_directories(remote_root_ + "sub");
        // A file beside the two roots and a link to it from inside the local root: the link's path
        // looks permitted by its text, but it resolves outside.
        test_capture::spit(dir_ + "/secret", "outside");
        std::filesystem::create_symlink(dir_ + "/secret", local_root_ + "link");
        store_ = new bp_test::MemoryStore;
        // The face works on the store it is given, so the store must outlive it; TearDown deletes
        // the face first.
        face_ = new bp_test::MemoryStoreFace(store_);
        face_->session.operations = true;
        // The policy borrows the characters of local_root_, so that string must not be changed
        // while a copy can run.
        policy_.root = local_root_.c_str();
    }
    void TearDown() override {
        delete face_;
        delete store_;
        std::filesystem::remove_all(dir_);
        // front() is evaluated only when the check fails, which is when the list has an entry to
        // show.
        EXPECT_TRUE(test_capture::reports().empty()) << test_capture::reports().front();
        ml_thread_package_fini();
        BankTest::TearDown();
    }

    // One ReplicateBLOBV2. serve_remote: a WriteFile server answers on the
    // remote connection (before_remote runs first on its thread).
    Outcome run(const bp_replicate_v2_request_t &request, bool serve_remote, bool client_is_local = true,
                bool remote_v2 = true, bool with_policy = true, std::function<void()> before_remote = nullptr,
                ml_observe *registry = nullptr) {
        // Replies may take long on a loaded machine: only the watchdog's
        // limit ends a wait.
        bp_test::TransactPair client(test_wait::kPeerLimitMs), remote(test_wait::kPeerLimitMs);
        // 32 channels on all four ends, because a transaction with fewer than 23 is refused before
        // the request is sent.
        for (transact_t *t : {client.client, client.server, remote.client, remote.server}) tr_set_channel_count(t, 32);
        bp_write_file_local_t local;
        local.session = &face_->session;
        // A null policy stands for a server without a LocalFileRoot.
        local.policy = with_policy ? &policy_ : nullptr;
        bp_replicate_v2_remote_t far;
        far.connection.t = remote.client;
        far.replicate_blob_v2 = remote_v2;
        Outcome o;
        // Stays empty unless serve_remote is set. Joining a thread that was never started throws,
        // hence the same condition at the join below.
        std::thread remote_server;
        if (serve_remote) {
            remote_server = std::thread([&] {
                if (before_remote) before_remote();
                remote_rc_ = bp_trans_write_file_server(remote.server, nullptr, remote_root_.c_str(), 0);
            });
        }
        // The thread borrows locals of this function by reference, so it has to be joined before
        // the function returns.
        std::thread server([&] { o.server = bp_trans_replicate_blob_v2_server(client.server, nullptr, &local, &far, client_is_local); });
        rope *tag = rope_create_cstr(nullptr);
        o.client = text_of(bp_trans_replicate_blob_v2_client(client.client, &request, tag, registry));
        // Assigned with its length because a tag is binary and may contain zero bytes.
        o.tag.assign(rope_data(tag), rope_length(tag));
        rope_destroy(tag);
        // o.server may be read only after this join; until then the server thread can still write
        // it.
        server.join();
        if (serve_remote) remote_server.join();
        return o;
    }

    // The source range stays at its defaults, which asks for the whole BLOB; tests narrow it
    // afterwards.
    static bp_replicate_v2_request_t blob_to_file(const std::string &tag, const std::string &to) {
        bp_replicate_v2_request_t r;
        r.source_kind = BP_REPLICATE_KIND_BLOB;
        r.source_tag = tag;
        r.destination_kind = BP_REPLICATE_KIND_FILE;
        r.destination.path = to;
        r.destination.sync = 1;
        return r;
    }
    static bp_replicate_v2_request_t file_to(const std::string &from, uint32_t kind, const std::string &to = "") {
        bp_replicate_v2_request_t r;
        r.source_kind = BP_REPLICATE_KIND_FILE;
        r.source.path = from;
        r.destination_kind = kind;
        // A BLOB destination has no endpoint, so only a file destination sets this.
        r.has_destination = kind == BP_REPLICATE_KIND_FILE;
        r.destination.path = to;
        return r;
    }
    uint64_t mtime_of(const std::string &path) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
        return uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
    }

    std::string dir_, local_root_, remote_root_;
    bp_test::MemoryStore *store_ = nullptr;
    bp_test::MemoryStoreFace *face_ = nullptr;
    bp_host_path_policy_t policy_;
    // Written by the remote thread and kept between runs, so it tells something only after a run
    // with serve_remote.
    int remote_rc_ = -1;
};

TEST_F(ReplicateV2, BlobRangeToARemoteFile) {
    const std::string data = bp_test::random_bytes(3 << 20, 1);
    const std::string tag = store_->put(data);
    bp_replicate_v2_request_t r = blob_to_file(tag, "sub/blob");
    r.source.offset = 100;
    // 2621447 bytes from offset 100 end at 2621547, inside the BLOB's 3145728, so the range is
    // valid and does not start or end on a round boundary.
    r.source.length = (5 << 19) + 7;
    // Nothing is written to the first three bytes of the new file; they read back as zeros, which
    // the comparison below puts in front of the data.
    r.destination.offset = 3;
    Outcome o = run(r, true);
    EXPECT_EQ(o.client, "");
    EXPECT_EQ(o.server, 0);
    EXPECT_EQ(remote_rc_, 0);
    EXPECT_EQ(test_capture::slurp(remote_root_ + "sub/blob"), std::string(3, '\0') + data.substr(100, (5 << 19) + 7));
    // The whole BLOB when no length is given, with the copy's observations.
    r = blob_to_file(tag, "whole");
    ml_observe *registry = nullptr;
    ASSERT_EQ(text_of(ml_observe_create(&registry)), "");
    EXPECT_EQ(run(r, true, true, true, true, nullptr, registry).client, "");
    EXPECT_EQ(test_capture::slurp(remote_root_ + "whole"), data);
    ml_observe_value v;
    // Counts the payload alone and so must equal the BLOB's size exactly, unlike the actual bytes
    // checked next.
    ml_observe_get(registry, "File pre-dedup Tx (bytes)", 0, &v);
    EXPECT_STREQ(v.value, std::to_string(data.size()).c_str());
    ml_observe_get(registry, "File actual Tx (bytes)", 0, &v);
    EXPECT_GT(strtoull(v.value, nullptr, 10), data.size()) << "the connection's bytes, framing included";
    ml_observe_destroy(registry);
}

TEST_F(ReplicateV2, FileToFileAndFileToBlob) {
    const std::string data = bp_test::random_bytes((2 << 20) + 12345, 2);
    test_capture::spit(local_root_ + "src", data);
    bp_replicate_v2_request_t r = file_to(local_root_ + "src", BP_REPLICATE_KIND_FILE, "copy");
    // Gives the server the source's current time, so an unchanged file has to pass the
    // changed-source check.
    r.source.mtime = mtime_of(local_root_ + "src");
    r.destination.sync = 1;
    Outcome o = run(r, true);
    EXPECT_EQ(o.client, "");
    EXPECT_EQ(o.server, 0);
    EXPECT_EQ(test_capture::slurp(remote_root_ + "copy"), data);

    // A range, in units of a source block size.
    r = file_to(local_root_ + "src", BP_REPLICATE_KIND_FILE, "range");
    r.source.offset = 4096;
    // 1 MiB is 256 blocks of 4096, and the offset is one block, so the range is aligned to the
    // block size set next.
    r.source.length = 1 << 20;
    r.source.block_size = 4096;
    EXPECT_EQ(run(r, true).client, "");
    EXPECT_EQ(test_capture::slurp(remote_root_ + "range"), data.substr(4096, 1 << 20));

    r = file_to(local_root_ + "src", BP_REPLICATE_KIND_BLOB);
    // No remote server is started: the file goes into the local store and the remote connection
    // stays idle.
    o = run(r, false);
    EXPECT_EQ(o.client, "");
    EXPECT_EQ(o.server, 0);
    EXPECT_EQ(o.tag, bp_test::MemoryStore::tag_of(data));
    ASSERT_EQ(store_->blobs.count(o.tag), 1u);
    EXPECT_EQ(store_->blobs[o.tag], data);
}

TEST_F(ReplicateV2, RefusedRequests) {
    const std::string tag = store_->put("stored");
    test_capture::spit(local_root_ + "src", "0123456789");
    struct Case {
        const char *name;
        bp_replicate_v2_request_t request;
        // Compared as a prefix, so a case can pin just the code or the beginning of the text as
        // well.
        std::string code;  // leading "NNN:" of the client's error
        int server;
    };
    bp_replicate_v2_request_t blob_blob = blob_to_file(tag, "");
    blob_blob.destination_kind = BP_REPLICATE_KIND_BLOB;
    blob_blob.has_destination = false;
    bp_replicate_v2_request_t beyond = file_to(local_root_ + "src", BP_REPLICATE_KIND_FILE, "f");
    // The source holds ten bytes, so this asks for one too many.
    beyond.source.length = 11;
    bp_replicate_v2_request_t direct = file_to(local_root_ + "src", BP_REPLICATE_KIND_FILE, "f");
    direct.source.direct_io = 1;
    // 1000 lies between 512 and 256 KiB but is not a multiple of 512, so it breaks the direct I/O
    // rule on that count alone.
    direct.source.block_size = 1000;
    bp_replicate_v2_request_t direct_to = blob_to_file(tag, "f");
    direct_to.destination.direct_io = 1;
    direct_to.destination.block_size = 1000;
    bp_replicate_v2_request_t short_tag = blob_to_file(tag.substr(0, 15), "f");
    const Case cases[] = {
        {"BLOB to BLOB", blob_blob, "7: BNP3 has been removed", 1},
        {"beyond the end", beyond, "15: Attempt to replicate beyond end", 1},
        {"direct source block 1000", direct, "8:", 1},
        {"direct destination block 1000", direct_to, "8:", 1},
        {"short tag", short_tag, "10018:", 1},
        {"relative source", file_to("src", BP_REPLICATE_KIND_FILE, "f"), "8: The path \"src\" is not allowed.", 1},
        {"outside the root", file_to(dir_ + "/secret", BP_REPLICATE_KIND_FILE, "f"), "8:", 1},
        {"symbolic link", file_to(local_root_ + "link", BP_REPLICATE_KIND_BLOB), "8:", 1},
        {"dot dot", file_to(local_root_ + "../secret", BP_REPLICATE_KIND_BLOB), "8:", 1},
        {"standard input", file_to("-", BP_REPLICATE_KIND_BLOB), "8:", 1},
        {"device", file_to("/dev/zero", BP_REPLICATE_KIND_BLOB), "8:", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.request, false);
        EXPECT_EQ(o.client.substr(0, c.code.size()), c.code) << o.client;
        EXPECT_EQ(o.server, c.server);
    }
    // The file cases all name "f" as destination, so one look after the loop covers them together.
    EXPECT_FALSE(std::filesystem::exists(remote_root_ + "f")) << "nothing was sent";
}

TEST_F(ReplicateV2, ServerHostSourcesNeedALocalClientAndALocalFileRoot) {
    test_capture::spit(local_root_ + "src", "data");
    // The path itself is allowed; only the client's address is wrong. This ends the connection
    // (2), while the missing root below is an ordinary failure (1).
    Outcome o = run(file_to(local_root_ + "src", BP_REPLICATE_KIND_BLOB), false, false);
    EXPECT_EQ(o.client.substr(0, 6), "10024:") << o.client;
    EXPECT_EQ(o.server, 2) << "the connection ends";
    o = run(file_to(local_root_ + "src", BP_REPLICATE_KIND_BLOB), false, true, true, false);
    EXPECT_EQ(o.client.substr(0, 2), "7:") << o.client;
    EXPECT_EQ(o.server, 1);
    // A remote server without the feature.
    o = run(file_to(local_root_ + "src", BP_REPLICATE_KIND_FILE, "f"), false, true, false);
    EXPECT_EQ(o.client, "7: Replicate file not supported.");
}

TEST_F(ReplicateV2, ASourceChangedDuringTheCopyIsFourteen) {
    const std::string src = local_root_ + "src";
    test_capture::spit(src, bp_test::random_bytes(3 << 20, 3));
    bp_replicate_v2_request_t r = file_to(src, BP_REPLICATE_KIND_FILE, "copy");
    // Taken before the copy starts, so the hook's change makes the file differ from what the
    // request states.
    r.source.mtime = mtime_of(src);
    // The hook runs on the remote thread before the WriteFile server starts to answer.
    Outcome o = run(r, true, true, true, true, [&] {
        // Another writer touches the source while it is copied.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
        utimensat(AT_FDCWD, src.c_str(), times, 0);
    });
    EXPECT_EQ(o.client.substr(0, 3), "14:") << o.client;
    EXPECT_EQ(o.server, 1);
}

}  // namespace
