// Colocated file stores and retrieves through the client API: a client on
// the server's host names files instead of sending their bytes. The
// server is the appliance's Blockpool service on disk in a process of its
// own (forked before the API starts), listening on 127.0.0.1 and
// 127.0.0.2, with virtual server "default" (LocalFileRoot root/) and
// "plain" (none). A colocated store gives the tag a streamed store of the
// same bytes gives and sends no data; a colocated retrieve writes the
// file on the server's host, whole and by range; a path the server
// refuses, a server without LocalFileRoot and a client not on the
// server's address reach the caller as the server's errors, and nothing
// is written.
#define BFST2_INTERNAL 1
#include "blockpool/api/bfst2.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "appliance/bp_service.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"
#include "blockpool/api/bfst2_test_support.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "common/runtime/test_capture.h"

namespace {

using bfst2_testing::call;
using bfst2_testing::Outcome;

// The file at path holds exactly expected (failures name the size and the
// first differing byte, not the bytes).
::testing::AssertionResult holds(const std::string &path, const std::string &expected) {
    const std::string got = test_capture::slurp(path);
    if (got == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << path << " holds " << got.size() << " bytes, " << expected.size()
                                         << " expected; they differ from byte " << at;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The service runs in a child process: the API and the service each start
// the process-wide runtime, which a process has once.
class Colocated : public bfst2_testing::ApiSuite {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(bp_test::make_temp_dir("bfst2_colocated"));
        const std::string config = bp_test::make_local_root_service(*dir_, {"/client"});
        int ready[2], stop[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(stop), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            close(ready[0]);
            close(stop[1]);
            int port = 0;
            {
                appliance::BpOptions o;
                o.listen = {"127.0.0.1", "127.0.0.2"};
                o.port = 0;
                o.port_given = true;
                o.store_dir = *dir_;
                o.config_path = config;
                // Small caches and buffers: quick to open and to fill under sanitizers.
                o.settings = {"ClusterHeaderCacheSize=16777216", "ClusterQueueThreadCount=1",
                              "RetrieveBufferSize=4194304"};
                appliance::BpService service;
                if (service.start(o).empty()) port = service.port();
                if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
                // Serves until the test process closes its end (or ends).
                char c;
                while (port != 0 && read(stop[0], &c, 1) > 0) {
                }
            }
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        stop_ = stop[1];
        ASSERT_EQ(read(ready[0], &port_, sizeof port_), ssize_t(sizeof port_));
        close(ready[0]);
        ASSERT_NE(port_, 0);
        initialise("BFST_COLOCATED");
    }
    static void TearDownTestSuite() {
        ApiSuite::TearDownTestSuite();
        if (stop_ >= 0) close(stop_);
        if (child_ > 0) {
            int status = 0;
            waitpid(child_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        system(("rm -rf " + *dir_).c_str());
        delete dir_;
    }

    // A handle on host, opened, with a started session.
    struct Client {
        _bfst2_handle_t *handle = nullptr;
        _bfst2_session_t *session = nullptr;
        int32_t width = 0;
        Client(const char *host, const char *vserver) {
            EXPECT_EQ(bfst2_handle_create_remote(host, port_, 0, BFST2_SECURITY_METHOD_NONE, vserver, "", 0, &handle,
                                                 nullptr),
                      BFST2_SUCCESS);
            Outcome o = call([&](char **t) { return bfst2_connect(handle, 0, t); });
            EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
            EXPECT_EQ(bfst2_open(handle, 0, nullptr), BFST2_SUCCESS);
            EXPECT_EQ(bfst2_get_tag_length(handle, &width, nullptr), BFST2_SUCCESS);
            EXPECT_EQ(bfst2_session_create(handle, 0, &session, nullptr), BFST2_SUCCESS);
            EXPECT_EQ(bfst2_session_start(session, 0, nullptr), BFST2_SUCCESS);
        }
        // After a lost connection the handle is only disconnected and freed.
        ~Client() {
            bfst2_session_finish(session, 0, nullptr);
            bfst2_session_destroy(session, 0, nullptr);
            bfst2_close(handle, 0, nullptr);
            bfst2_disconnect(handle, 0, nullptr);
            EXPECT_EQ(bfst2_handle_destroy(handle, 0, nullptr), BFST2_SUCCESS);
        }
    };

    struct Stored {
        Outcome outcome;
        std::string tag;
        _bfst2_link_stat_t link{};
        _bfst2_operation_statistics_t operation{};
    };
    // One file store in a context of its own.
    static Stored store(Client &c, const std::string &path, uint64_t flags, const uint64_t *range = nullptr,
                        uint32_t shift = 0) {
        Stored r;
        _bfst2_store_t *s = nullptr;
        EXPECT_EQ(bfst2_store_create(c.session, 0, &s, nullptr), BFST2_SUCCESS);
        r.outcome =
            call([&](char **t) { return bfst2_store_file_shift(s, path.c_str(), range, 4096, shift, flags, t); });
        if (r.outcome.code == BFST2_SUCCESS) {
            _bfst2_tag_t *tag = nullptr;
            bfst2_tag_create(&tag, uint32_t(c.width), nullptr);
            EXPECT_EQ(bfst2_store_tag(s, 0, tag, nullptr), BFST2_SUCCESS);
            r.tag.assign(reinterpret_cast<char *>(tag->bytes), tag->length);
            bfst2_tag_destroy(tag, nullptr);
            EXPECT_EQ(bfst2_store_get_link_statistics(s, 0, &r.link, nullptr), BFST2_SUCCESS);
            EXPECT_EQ(bfst2_store_get_operation_statistics(s, 0, &r.operation, nullptr), BFST2_SUCCESS);
        }
        EXPECT_EQ(bfst2_store_destroy(s, 0, nullptr), BFST2_SUCCESS);
        return r;
    }
    // One file retrieve in a context of its own; file_range[1] gets the
    // bytes the BLOB range covers.
    static Outcome retrieve(Client &c, const std::string &tag, const std::string &path, uint64_t flags,
                            const uint64_t *blob_range = nullptr, uint64_t *file_range = nullptr,
                            uint32_t block_size = 4096) {
        _bfst2_retrieve_t *r = nullptr;
        EXPECT_EQ(bfst2_retrieve_create(c.session, 0, &r, nullptr), BFST2_SUCCESS);
        _bfst2_tag_t *t = nullptr;
        bfst2_tag_create(&t, uint32_t(c.width), nullptr);
        memcpy(t->bytes, tag.data(), std::min<size_t>(tag.size(), size_t(c.width)));
        Outcome o = call([&](char **text) {
            return bfst2_retrieve_file(r, t, blob_range, path.c_str(), file_range, block_size, flags, text);
        });
        bfst2_tag_destroy(t, nullptr);
        EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), BFST2_SUCCESS);
        return o;
    }

    static std::string in_root(const std::string &name) { return *dir_ + "/root/" + name; }

    static std::string *dir_;
    static pid_t child_;
    static int stop_;
    static int port_;
};

std::string *Colocated::dir_ = nullptr;
pid_t Colocated::child_ = -1;
int Colocated::stop_ = -1;
int Colocated::port_ = 0;

// The server reads the file itself: the tag is the one a streamed store of
// the same bytes gets, the file's bytes never cross the connection, the
// server's statistics come back, and the BLOB reads back byte for byte,
// through the server's host and over the connection alike.
TEST_F(Colocated, StoreGivesTheStreamedTagWithoutSendingTheData) {
    Client c("127.0.0.1", "default");
    const std::string data = bp_test::random_bytes((1 << 20) + 4321, 11);
    bp_test::write_file(in_root("sub/in"), data);
    bp_test::write_file(*dir_ + "/client/in", data);

    Stored streamed = store(c, *dir_ + "/client/in", BFST2_FLAG_BNP);
    ASSERT_EQ(streamed.outcome.code, BFST2_SUCCESS) << streamed.outcome.text;
    Stored colocated = store(c, in_root("sub/in"), BFST2_FLAG_COLOCATED);
    ASSERT_EQ(colocated.outcome.code, BFST2_SUCCESS) << colocated.outcome.text;
    EXPECT_EQ(colocated.tag, streamed.tag);
    EXPECT_EQ(colocated.link.virtual_tx, 0u);
    EXPECT_GT(colocated.link.actual_tx, 0u);
    EXPECT_LT(colocated.link.actual_tx, 4096u);
    EXPECT_GT(streamed.link.actual_tx, data.size() / 2);
    EXPECT_EQ(colocated.operation.input, data.size());

    ASSERT_EQ(retrieve(c, colocated.tag, in_root("whole"), BFST2_FLAG_COLOCATED).code, BFST2_SUCCESS);
    EXPECT_TRUE(holds(in_root("whole"), data));
    const std::string over = *dir_ + "/client/whole";
    ASSERT_EQ(retrieve(c, colocated.tag, over, 0).code, BFST2_SUCCESS);
    EXPECT_TRUE(holds(over, data));

    // A range of the file, shifted (the words of the data changed) or not,
    // is the streamed range's BLOB.
    const uint64_t range[2] = {100, 70000};
    Stored part = store(c, in_root("sub/in"), BFST2_FLAG_COLOCATED, range);
    ASSERT_EQ(part.outcome.code, BFST2_SUCCESS) << part.outcome.text;
    EXPECT_EQ(part.tag, store(c, *dir_ + "/client/in", 0, range).tag);
    ASSERT_EQ(retrieve(c, part.tag, in_root("part"), BFST2_FLAG_COLOCATED).code, BFST2_SUCCESS);
    EXPECT_TRUE(holds(in_root("part"), data.substr(100, 70000)));
    Stored shifted = store(c, in_root("sub/in"), BFST2_FLAG_COLOCATED, range, 7);
    ASSERT_EQ(shifted.outcome.code, BFST2_SUCCESS) << shifted.outcome.text;
    EXPECT_EQ(shifted.tag, store(c, *dir_ + "/client/in", 0, range, 7).tag);
    EXPECT_NE(shifted.tag, part.tag);

    // A relative path names the file beneath the caller's directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir((*dir_ + "/root").c_str()), 0);
    Stored relative = store(c, "sub/in", BFST2_FLAG_COLOCATED);
    Outcome back = retrieve(c, relative.tag, "relative", BFST2_FLAG_COLOCATED);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(relative.outcome.code, BFST2_SUCCESS) << relative.outcome.text;
    EXPECT_EQ(relative.tag, colocated.tag);
    ASSERT_EQ(back.code, BFST2_SUCCESS) << back.text;
    EXPECT_TRUE(holds(in_root("relative"), data));
}

// The server writes the range of the BLOB at the file offset into the file
// on its host, keeping the rest of the file; without a file range the file
// is cut behind the data. An existing file with the exclusive flag is
// left alone.
TEST_F(Colocated, RetrieveWritesOnTheServersHostWholeAndByRange) {
    Client c("127.0.0.1", "default");
    const std::string data = bp_test::random_bytes(300000, 12);
    bp_test::write_file(in_root("r.in"), data);
    Stored s = store(c, in_root("r.in"), BFST2_FLAG_COLOCATED);
    ASSERT_EQ(s.outcome.code, BFST2_SUCCESS) << s.outcome.text;

    bp_test::write_file(in_root("range"), std::string(3000, 'k'));
    const uint64_t blob_range[2] = {1000, 500};
    uint64_t file_range[2] = {10, 0};
    Outcome o = retrieve(c, s.tag, in_root("range"), BFST2_FLAG_COLOCATED, blob_range, file_range);
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_EQ(file_range[1], 500u);
    EXPECT_TRUE(holds(in_root("range"), std::string(10, 'k') + data.substr(1000, 500) + std::string(2490, 'k')));
    // A range past the BLOB's end stops at it.
    const uint64_t tail[2] = {data.size() - 9, 1000};
    file_range[0] = 0;
    o = retrieve(c, s.tag, in_root("tail"), BFST2_FLAG_COLOCATED, tail, file_range);
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_EQ(file_range[1], 9u);
    EXPECT_TRUE(holds(in_root("tail"), data.substr(data.size() - 9)));

    // Whole, over a longer file: cut behind the data; block size 0 takes
    // the default.
    bp_test::write_file(in_root("longer"), std::string(data.size() + 5000, 'z'));
    o = retrieve(c, s.tag, in_root("longer"), BFST2_FLAG_COLOCATED, nullptr, nullptr, 0);
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_TRUE(holds(in_root("longer"), data));

    o = retrieve(c, s.tag, in_root("longer"), BFST2_FLAG_COLOCATED | BFST2_FLAG_FILE_EXCLUSIVE);
    EXPECT_EQ(o.code, BFST2_ERROR_LOCATION_EXISTS) << o.text;
    o = retrieve(c, s.tag, in_root("fresh"), BFST2_FLAG_COLOCATED | BFST2_FLAG_FILE_EXCLUSIVE);
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_TRUE(holds(in_root("fresh"), data));

    // A block size the server cannot take is refused before anything is
    // sent: the connection goes on.
    o = retrieve(c, s.tag, in_root("huge"), BFST2_FLAG_COLOCATED, nullptr, nullptr, (64u << 20) + 1);
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT) << o.text;
    EXPECT_FALSE(exists(in_root("huge")));
    o = retrieve(c, s.tag, in_root("after"), BFST2_FLAG_COLOCATED);
    ASSERT_EQ(o.code, BFST2_SUCCESS) << o.text;
    EXPECT_TRUE(holds(in_root("after"), data));
}

// Paths the server refuses reach the caller as its error 8 under the
// call's name; nothing outside the root is read or written, and the
// session goes on.
TEST_F(Colocated, PathsTheServerRefusesReachTheCaller) {
    Client c("127.0.0.1", "default");
    bp_test::write_file(in_root("ok"), "inside");
    Stored s = store(c, in_root("ok"), BFST2_FLAG_COLOCATED);
    ASSERT_EQ(s.outcome.code, BFST2_SUCCESS) << s.outcome.text;
    const std::string paths[] = {
        *dir_ + "/outside/secret", in_root("../outside/secret"), in_root("link"), in_root("sub"), "-",
        "/dev/zero",
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        Stored refused = store(c, path, BFST2_FLAG_COLOCATED);
        EXPECT_EQ(refused.outcome.code, BFST2_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(refused.outcome.text, "bfst2_store_file_shift() failed: Error storing file \"" + path +
                                            "\".\n     The path \"" + path + "\" is not allowed.\n");
        Outcome o = retrieve(c, s.tag, path, BFST2_FLAG_COLOCATED);
        EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(o.text, "bfst2_retrieve_file() failed: Error retrieving BLOB to file \"" + path +
                              "\".\n     The path \"" + path + "\" is not allowed.\n");
    }
    EXPECT_TRUE(holds(*dir_ + "/outside/secret", "secret"));
    // A missing file inside is the server's file error.
    Stored missing = store(c, in_root("missing"), BFST2_FLAG_COLOCATED);
    EXPECT_EQ(missing.outcome.code, BFST2_ERROR_FILE_IO) << missing.outcome.text;
    Stored again = store(c, in_root("ok"), BFST2_FLAG_COLOCATED);
    ASSERT_EQ(again.outcome.code, BFST2_SUCCESS) << again.outcome.text;
    EXPECT_EQ(again.tag, s.tag);
}

// A virtual server without LocalFileRoot answers Feature unsupported; a
// client that reached the server on another of its addresses is rejected
// and loses its connection. Nothing is written either way.
TEST_F(Colocated, NoRootAndClientsElsewhereAreRefused) {
    bp_test::write_file(in_root("g"), "data");
    {
        Client plain("127.0.0.1", "plain");
        Stored s = store(plain, in_root("g"), BFST2_FLAG_COLOCATED);
        EXPECT_EQ(s.outcome.code, BFST2_ERROR_FEATURE_UNSUPPORTED) << s.outcome.text;
        EXPECT_NE(s.outcome.text.find("LocalFileRoot"), std::string::npos) << s.outcome.text;
        Outcome o = retrieve(plain, std::string(size_t(plain.width), 'x'), in_root("h"), BFST2_FLAG_COLOCATED);
        EXPECT_EQ(o.code, BFST2_ERROR_FEATURE_UNSUPPORTED) << o.text;
        // Without the flag the same session stores over the connection.
        EXPECT_EQ(store(plain, in_root("g"), 0).outcome.code, BFST2_SUCCESS);
    }
    {
        Client elsewhere("127.0.0.2", "default");
        Stored s = store(elsewhere, in_root("g"), BFST2_FLAG_COLOCATED);
        EXPECT_EQ(s.outcome.code, BFST2_ERROR_NETWORK_CONNECTION_REJECTED) << s.outcome.text;
        EXPECT_EQ(s.outcome.text, "bfst2_store_file_shift() failed: Error storing file \"" + in_root("g") +
                                      "\".\n     Transaction Store Local from 127.0.0.1 is not allowed.\n");
    }
    {
        Client elsewhere("127.0.0.2", "default");
        Outcome o = retrieve(elsewhere, std::string(size_t(elsewhere.width), 'x'), in_root("h"), BFST2_FLAG_COLOCATED);
        EXPECT_EQ(o.code, BFST2_ERROR_NETWORK_CONNECTION_REJECTED) << o.text;
    }
    EXPECT_FALSE(exists(in_root("h")));
}

}  // namespace
