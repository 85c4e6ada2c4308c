// WriteFile: the client end against the server half over an in-memory
// connection, the server writing beneath a scratch FileWriteRoot. Paths
// that leave the root (answered with error 11), bad block sizes, a data
// block after the finish and an abort are refused; one fdatasync follows the last block announced
// before the finish (this test wraps fdatasync and notes the file's size at
// each call).
#include "blockpool/protocol/bp_trans_write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_session_test_util.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

// Runs the client calls on the test's thread and bp_trans_write_file_server on a second one, then
// compares the handler result, the client's error code, the files beneath the root and the
// captured log. With the linker's wrap option for fdatasync, the server's calls arrive in
// __wrap_fdatasync, which notes them and passes them on to the function declared here. The notes
// go to g_syncs, shared between the threads under g_sync_mu, and are taken only while the fixture
// has set g_watched. The log text and the handler result carry no lock: they are read after the
// server thread is joined.
extern "C" int __real_fdatasync(int fd);

namespace {

// Sizes of the files below the watched directory at each fdatasync.
std::mutex g_sync_mu;
// Path prefix whose synchronisations are noted; empty turns the noting off, so calls outside a
// running test leave no entry.
std::string g_watched;
// One entry per noted call, in call order: the path relative to g_watched and the file's size at
// that moment, or -1 when fstat failed.
std::vector<std::pair<std::string, int64_t>> g_syncs;

}  // namespace

// Gets the file's name back from the descriptor alone, through its link in /proc, so it works on
// Linux only.
extern "C" int __wrap_fdatasync(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    // readlink writes no terminating NUL, so the string is built from the returned length; a
    // failure gives an empty path, which matches no watched prefix.
    std::string path = n > 0 ? std::string(target, size_t(n)) : std::string();
    {
        std::lock_guard<std::mutex> hold(g_sync_mu);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // watched root ends in a slash, so the remainder is relative: "sub/f".
        if (!g_watched.empty() && path.rfind(g_watched, 0) == 0) {
            struct stat st;
            g_syncs.push_back({path.substr(g_watched.size()), fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1});
        }
    }
    return __real_fdatasync(fd);
}

namespace {

using bp_test::text_of;

// Log callback, run on the server's thread during a transfer; context is the fixture's log_.
// Messages are joined by newlines, so tests search for a substring rather than compare the whole
// text.
void capture(void *context, uint32_t, const char *, const char *, const char *, const char *, int,
             const char *message) {
    static_cast<std::string *>(context)->append(message).append("\n");
}

// Consumes the error: the code is read before the drop, and e must not be used afterwards.
// Success, a null pointer, becomes 0.
int code_of(ml_error_stack *e) {
    int c = e != nullptr ? ml_error_stack_code(e) : 0;
    ml_error_stack_drop(e);
    return c;
}

// Gives each test a fresh root with a neighbour directory "outside" and two symbolic links that
// lead there, so an escape from the root would show as a change to outside/x.
class WriteFile : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        dir_ = bp_test::make_temp_dir("write_file");
        // The trailing slash matters: the server forms the full name by plain concatenation of
        // root and relative path, and the noted names are cut off after this prefix.
        root_ = dir_ + "/root/";
        std::filesystem::create_directories(root_ + "sub");
        std::filesystem::create_directories(dir_ + "/outside");
        test_capture::spit(dir_ + "/outside/x", "untouched");
        std::filesystem::create_symlink(dir_ + "/outside", root_ + "out");
        std::filesystem::create_symlink(dir_ + "/outside/x", root_ + "link");
        std::lock_guard<std::mutex> hold(g_sync_mu);
        // Noting starts only once the tree is ready, with the entries of an earlier test cleared.
        g_watched = root_;
        g_syncs.clear();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> hold(g_sync_mu);
            g_watched.clear();
        }
        std::filesystem::remove_all(dir_);
        // The streamed front() is evaluated only when the expectation fails, that is when there is
        // at least one report.
        EXPECT_TRUE(test_capture::reports().empty()) << test_capture::reports().front();
        ml_thread_package_fini();
        BankTest::TearDown();
    }

    // One WriteFile: the server half runs on its own thread over the pair;
    // body drives the client end. Returns the server's handler result.
    template <class Body>
    int run(const char *root, Body body, uint32_t compression = 0) {
        bp_test::TransactPair pair(test_wait::kPeerLimitMs);  // replies may take long on a loaded machine
        ml_log *log = ml_log_create(nullptr, "wf", nullptr);
        ml_log_set_callback(log, capture, &log_);
        int rc = -1;
        std::thread server([&] {
            // Written by the server thread and read after the join, which orders the two accesses.
            // For a request refused without a reply, closing the pipe is what releases a client
            // still waiting for the server's end of transaction.
            rc = bp_trans_write_file_server(pair.server, log, root, compression);
            // The dispatcher ends the connection after a result of 2.
            if (rc == 2) cs_pipe_close(pair.b);
        });
        body(pair.client);
        // The join comes before the log is destroyed, since the server logs until it returns, and
        // before rc is read.
        server.join();
        ml_log_destroy(log);
        return rc;
    }

    // Opens the destination, writes the blocks and finishes with a sync;
    // the first error of the client end.
    int send(transact_t *t, const bp_replicate_file_t &to, const std::vector<std::string> &blocks,
             bool finish = true) {
        // The open call sets f even when it returns an error, so f can be used below whatever e
        // is. Each later step is skipped after the first error, which is the one returned.
        bp_trans_write_file_t *f = nullptr;
        ml_error_stack *e = bp_trans_write_file_open(t, 0, &to, &f);
        for (const std::string &b : blocks)
            if (e == nullptr) e = bp_trans_write_file_write(f, b.data(), b.size());
        if (e == nullptr) e = finish ? bp_trans_write_file_finish_sync(f) : bp_trans_write_file_close(f);
        // Destroy asserts that the record is closed. An error from this extra close is dropped so
        // that it cannot replace the first one.
        if (!f->closed) ml_error_stack_drop(bp_trans_write_file_close(f));
        bp_trans_write_file_destroy(f);
        return code_of(e);
    }

    // Only path, offset, direct flag and block size travel to the server; length, sync and mtime
    // keep their defaults and play no part in these tests.
    static bp_replicate_file_t to(const std::string &path, uint64_t offset = 0, uint32_t block_size = 512,
                                  bool direct = false) {
        bp_replicate_file_t d;
        d.path = path;
        d.offset = offset;
        d.block_size = block_size;
        d.direct_io = direct ? 1 : 0;
        return d;
    }

    std::string dir_, root_, log_;
};

TEST_F(WriteFile, WritesBeneathTheRootAtTheOffsetAndSyncsOnceAfterTheLastBlock) {
    // With a block size of 512 the server's unit is 1048576 bytes, so a fits in one piece while b
    // is split into 1048576 and 251424 and is acknowledged once, after the second.
    std::string a(700000, 'a'), b(1300000, 'b'), c(5, 'c');
    int client = -1;
    uint64_t acknowledged = 0;
    EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) {
                  bp_replicate_file_t d = to("sub/f", 10);
                  bp_trans_write_file_t *f = nullptr;
                  ml_error_stack *e = bp_trans_write_file_open(t, 0, &d, &f);
                  for (const std::string *s : {&a, &b, &c})
                      if (e == nullptr) e = bp_trans_write_file_write(f, s->data(), s->size());
                  // A block of length 0 writes nothing and is acknowledged.
                  if (e == nullptr) e = bp_trans_write_file_write(f, "", 0);
                  // Also closes the record: it waits for the server's end of transaction and takes
                  // in the remaining acknowledgements, so no poll is needed before reading the
                  // total.
                  if (e == nullptr) e = bp_trans_write_file_finish_sync(f);
                  client = code_of(e);
                  acknowledged = f->acknowledged;
                  bp_trans_write_file_destroy(f);
              }),
              0);
    EXPECT_EQ(client, 0);
    // Acknowledgements carry a running total, not a block's size, and leave out the offset: 700000
    // + 1300000 + 5 = 2000005, while the file is 2000015 bytes long.
    EXPECT_EQ(acknowledged, a.size() + b.size() + c.size());
    EXPECT_EQ(test_capture::slurp(root_ + "sub/f"), std::string(10, '\0') + a + b + c);
    std::lock_guard<std::mutex> hold(g_sync_mu);
    // An assertion rather than an expectation, because the next lines index the first entry.
    ASSERT_EQ(g_syncs.size(), 1u);
    EXPECT_EQ(g_syncs[0].first, "sub/f");
    EXPECT_EQ(g_syncs[0].second, int64_t(10 + a.size() + b.size() + c.size())) << "synced after the last block";
    EXPECT_NE(log_.find("Replicated file " + root_ + "sub/f from "), std::string::npos) << log_;
}

TEST_F(WriteFile, CloseWithoutFinishDoesNotSyncAndKeepsWhatFollowsTheOffset) {
    test_capture::spit(root_ + "keep", "0123456789");
    int client = -1;
    // Closing ends the command channel without command 3, so the server waits for the piece in
    // flight and returns without a synchronisation.
    EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) { client = send(t, to("keep", 2), {"ab"}, false); }), 0);
    EXPECT_EQ(client, 0);
    EXPECT_EQ(test_capture::slurp(root_ + "keep"), "01ab456789") << "written in place, not truncated";
    std::lock_guard<std::mutex> hold(g_sync_mu);
    EXPECT_TRUE(g_syncs.empty());
}

TEST_F(WriteFile, PathsThatLeaveTheRootAreRefused) {
    // The explicit length 3 keeps the embedded NUL, which would otherwise end the string after
    // "a". "out/x" and "link" contain no ".." and are refused for the symbolic links made in
    // SetUp.
    const std::vector<std::string> paths = {"../x",  "/etc/x", "a/../../x", std::string("a\0b", 3), "",
                                            "out/x", "link",   "..",        "sub/../../outside/x"};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        log_.clear();
        int client = -1;
        EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) { client = send(t, to(path), {"evil"}); }), 2)
            << "the connection ends";
        // The server gives every failure to open the destination the file error code, so the
        // client sees 11 whatever the reason; the reason itself is checked in the log.
        EXPECT_EQ(client, 11) << "after the reply";
        EXPECT_NE(log_.find("is not allowed."), std::string::npos) << log_;
    }
    EXPECT_EQ(test_capture::slurp(dir_ + "/outside/x"), "untouched");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "a"));
}

TEST_F(WriteFile, BadBlockSizesAndParametersAreRefusedBeforeTheFileIsOpened) {
    struct Case {
        uint32_t block_size;
        bool direct;
        const char *logged;
    };
    // The second size exceeds the 64 MiB limit; the third is below it but leaves 488 when divided
    // by 512, which matters only with direct I/O.
    const Case cases[] = {
        {0, false, "Received block size of zero."},
        {0xFFFFFFFFu, false, "Received block size of 4294967295."},
        {1000, true, "Received block size of 1000 with direct I/O."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block_size);
        log_.clear();
        int client = -1;
        EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) { client = send(t, to("f", 0, c.block_size, c.direct), {"x"}); }),
                  2);
        // These refusals return before any reply is sent, so the code is the client's own for a
        // lost connection, unlike the 11 of a refused path.
        EXPECT_EQ(client, 10021);
        EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
        EXPECT_NE(log_.find("Error retrieving parameters."), std::string::npos) << log_;
        EXPECT_FALSE(std::filesystem::exists(root_ + "f"));
    }
}

TEST_F(WriteFile, WithoutFileWriteRootTheReplyIsElevenAndNothingIsWritten) {
    int client = -1;
    // The root is tested before the path is read, yet this failure still goes through the normal
    // reply, so the client gets a code instead of a lost connection.
    EXPECT_EQ(run(nullptr, [&](transact_t *t) { client = send(t, to("f"), {"x"}); }), 2);
    EXPECT_EQ(client, 11);
    EXPECT_NE(log_.find("Received WRITE FILE transaction but FileWriteRoot not defined."), std::string::npos);
}

TEST_F(WriteFile, ADataBlockAfterTheFinishIsAProtocolError) {
    int client = -1;
    EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) {
                  bp_replicate_file_t d = to("f");
                  bp_trans_write_file_t *f = nullptr;
                  ml_error_stack *e = bp_trans_write_file_open(t, 0, &d, &f);
                  if (e == nullptr) e = bp_trans_write_file_write(f, "one", 3);
                  // Sent as a bare command because bp_trans_write_file_finish_sync would also
                  // close the record, and a closed record refuses the next write on the client's
                  // side.
                  if (e == nullptr) e = bp_trans_write_file_command(f, BP_WRITE_FILE_COMMAND_FINISH_SYNC);
                  if (e == nullptr) e = bp_trans_write_file_write(f, "two", 3);
                  if (e == nullptr) e = bp_trans_write_file_close(f);
                  client = code_of(e);
                  if (!f->closed) ml_error_stack_drop(bp_trans_write_file_close(f));
                  bp_trans_write_file_destroy(f);
              }),
              2);
    // The reply may be picked up by the write's own check for the server's end or by the close; e
    // keeps it either way.
    EXPECT_EQ(client, 10022);
    EXPECT_EQ(test_capture::slurp(root_ + "f"), "one");
}

TEST_F(WriteFile, AbortEndsTheTransferWithCancelled) {
    int client = -1;
    EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) {
                  bp_replicate_file_t d = to("f");
                  bp_trans_write_file_t *f = nullptr;
                  ml_error_stack *e = bp_trans_write_file_open(t, 0, &d, &f);
                  if (e == nullptr) e = bp_trans_write_file_write(f, "one", 3);
                  // Sends command 2, then closes to collect the reply. The server returns on
                  // reading that command, so an announced block it has not yet read is not
                  // written; the file's content is left unchecked here.
                  if (e == nullptr) e = bp_trans_write_file_abort(f);
                  EXPECT_NE(e, nullptr);
                  if (e != nullptr) {
                      // The text has to be read before code_of below, which drops the error.
                      EXPECT_NE(std::string(ml_error_stack_text(e, 2)).find("aborted at client's request"),
                                std::string::npos);
                  }
                  client = code_of(e);
                  EXPECT_TRUE(f->closed);
                  bp_trans_write_file_destroy(f);
              }),
              2);
    EXPECT_EQ(client, 10017);
    std::lock_guard<std::mutex> hold(g_sync_mu);
    EXPECT_TRUE(g_syncs.empty());
}

// Hostile clients: an unknown command byte, a block shorter than its
// announced length.
TEST_F(WriteFile, MalformedCommandsEndTheTransferWithAnError) {
    int client = -1;
    EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) {
                  bp_replicate_file_t d = to("f");
                  bp_trans_write_file_t *f = nullptr;
                  ml_error_stack_drop(bp_trans_write_file_open(t, 0, &d, &f));
                  uint8_t bad = 9;
                  // Written straight to channel 5, since bp_trans_write_file_command asserts that
                  // the byte lies between 1 and 3.
                  ml_error_stack_drop(tr_write(t, 5, &bad, 1));
                  client = code_of(bp_trans_write_file_close(f));
                  bp_trans_write_file_destroy(f);
              }),
              2);
    EXPECT_EQ(client, 10022);

    EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) {
                  bp_replicate_file_t d = to("g");
                  bp_trans_write_file_t *f = nullptr;
                  ml_error_stack_drop(bp_trans_write_file_open(t, 0, &d, &f));
                  // Big-endian: 0x10 in the third byte from the end is 0x10 << 16 = 1048576,
                  // exactly one server unit, so the server waits for it as a single piece.
                  const uint8_t length[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};  // 1 MiB announced, 4 bytes sent
                  ml_error_stack_drop(tr_write(t, 6, length, 8));
                  ml_error_stack_drop(tr_write(t, 7, "four", 4));
                  uint8_t one = 1;
                  ml_error_stack_drop(tr_write(t, 5, &one, 1));
                  // The client's end of transaction closes the data channel after 4 bytes, which
                  // turns the server's exact read into an incomplete one instead of an endless
                  // wait.
                  client = code_of(bp_trans_write_file_close(f));
                  bp_trans_write_file_destroy(f);
              }),
              2);
    // client still held 10022 from the first run, so -1 can only come from this reply, not from
    // the initial value.
    EXPECT_EQ(client, -1) << "Failed to read data.";
}

}  // namespace

// Transfers that start beyond the end leave their hole only within the
// file's first GiB: six starts each just under 1 GiB past the current end
// make one such hole, the five after it are refused (error 8, the
// connection ends) and the file stays under 1 GiB; a start at the end of
// the file still appends.
TEST_F(WriteFile, HolesStayWithinTheFirstGiBOverManyTransfers) {
    // 1073741824 - 512 = 1073741312, so on a new file the first start lies below the limit and is
    // accepted.
    const uint64_t gap = BP_WRITE_FILE_OFFSET_GAP_MAX - 512;
    uint64_t size = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        int client = -1;
        // From the second round on the start is 1073741316 + 1073741312 = 2147482628, beyond both
        // the file's end and the limit. The offset is checked after the open but before the writer
        // starts, so the size stays as it was.
        const int server = run(root_.c_str(), [&](transact_t *t) { client = send(t, to("sparse", size + gap), {"data"}); });
        size = std::filesystem::file_size(root_ + "sparse");
        if (i == 0) {
            EXPECT_EQ(server, 0);
            EXPECT_EQ(client, 0);
            EXPECT_EQ(size, gap + 4);
        } else {
            EXPECT_EQ(server, 2) << "the connection ends";
            EXPECT_EQ(client, 8);
            EXPECT_EQ(size, gap + 4) << "nothing written";
        }
    }
    EXPECT_NE(log_.find("past 1073741824 bytes"), std::string::npos) << log_;
    int client = -1;
    // A start equal to the length passes whatever the limit says, because it leaves no hole; the
    // four bytes bring the file to gap + 8.
    EXPECT_EQ(run(root_.c_str(), [&](transact_t *t) { client = send(t, to("sparse", size), {"more"}); }), 0);
    EXPECT_EQ(client, 0);
    EXPECT_EQ(std::filesystem::file_size(root_ + "sparse"), gap + 8);
}
