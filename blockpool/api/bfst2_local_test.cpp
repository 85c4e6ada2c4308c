// Tests of local Blockpools through the API (library bfst2): bfst2_create
// from presets, a text file and the defaults, its refusals, and the local
// handle's life: connect, open, a session, close and disconnect, a second
// process refused while the pool is open; a file stored and retrieved
// through a local handle's session. The plug-in's build (bfst2_remote)
// refuses both calls; bfst2_test checks that.
#define BFST2_INTERNAL 1
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_retrieve.h"
#include "blockpool/api/bfst2_store.h"
#include "blockpool/api/bfst2_test_support.h"
#include "common/runtime/test_tmp.h"

namespace {

using bfst2_testing::call;
using bfst2_testing::Outcome;

// Each test gets a fresh temporary directory and a pool path inside it that nothing has made yet,
// so bfst2_create is tested on an absent location. The two handle helpers take a pool from connect
// to open and back down again; a test puts its own steps between them.
class LocalApi : public bfst2_testing::ApiSuite {
protected:
    static void SetUpTestSuite() { initialise("bfst2_local_test"); }
    void SetUp() override {
        dir = test_tmp::make_dir("bfst2_local_");
        ASSERT_FALSE(dir.empty());
        pool = dir + "/pool";
    }
    // Removes whatever the test left, pool included. The single quotes keep the path one word for
    // the shell.
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    // A stat that fails for whatever reason counts as absent.
    bool exists(const std::string &p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0;
    }
    // Connects and opens a local handle on the pool.
    _bfst2_handle_t *open_handle() {
        // The checks here are expectations, not assertions, since a function that returns a value
        // cannot use ASSERT. After a failed step the later calls still run and h is returned as it
        // stands.
        _bfst2_handle_t *h = nullptr;
        EXPECT_EQ(call([&](char **t) { return bfst2_handle_create_local(pool.c_str(), 0, 0, &h, t); }).text, "");
        EXPECT_EQ(call([&](char **t) { return bfst2_connect(h, 0, t); }).text, "");
        EXPECT_EQ(call([&](char **t) { return bfst2_open(h, BFST2_FLAG_FOREGROUND, t); }).text, "");
        return h;
    }
    // Undoes open_handle in reverse. Close has to come before disconnect, because an opened local
    // handle refuses to disconnect.
    void close_handle(_bfst2_handle_t *h) {
        EXPECT_EQ(call([&](char **t) { return bfst2_close(h, 0, t); }).text, "");
        EXPECT_EQ(call([&](char **t) { return bfst2_disconnect(h, 0, t); }).text, "");
        EXPECT_EQ(call([&](char **t) { return bfst2_handle_destroy(h, 0, t); }).text, "");
    }
    std::string dir, pool;
};

TEST_F(LocalApi, CreateFromPresetsATextFileAndTheDefaults) {
    std::string text = dir + "/settings.txt";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before bfst2_create reads it.
    std::ofstream(text) << "=====(BeginBlockpoolSettingsV2)=====\nMinimumBlockletLength 2048\n"
                           "=====(EndBlockpoolSettingsV2)=====\n";
    // The sources share one pool path, so each round must leave the path as it found it.
    for (const std::string &source : {std::string("_default"), std::string("_empty"), text, std::string()}) {
        SCOPED_TRACE(source);
        Outcome o = call([&](char **t) { return bfst2_create(pool.c_str(), source.c_str(), 0, t); });
        EXPECT_EQ(o.code, BFST2_SUCCESS) << o.text;
        EXPECT_TRUE(exists(pool + "/admin/settings.dat"));
        _bfst2_handle_t *h = open_handle();
        close_handle(h);
        // A create on a directory that is not empty is refused, so the pool has to go before the
        // next source. An assertion is used because the next round would fail for the wrong
        // reason.
        ASSERT_EQ(system(("rm -rf '" + pool + "'").c_str()), 0);
    }
}

TEST_F(LocalApi, CreateRefusals) {
    struct Case {
        std::string location;
        std::string settings;
        // Zero means that some failure is required but its code is left open; otherwise the code
        // must match exactly.
        bfst2_error_t code;
    };
    std::string bad_text = dir + "/bad.txt";
    std::ofstream(bad_text) << "=====(BeginBlockpoolSettingsV2)=====\nNoSuchSetting 1\n"
                               "=====(EndBlockpoolSettingsV2)=====\n";
    for (const Case &c : std::vector<Case>{{pool, "_nosuchpreset", BFST2_ERROR_INVALID_ARGUMENT},
                                           {pool, dir + "/missing.txt", 0},
                                           {pool, bad_text, 0},
                                           {"relative", "", 0}}) {
        Outcome o = call([&](char **t) { return bfst2_create(c.location.c_str(), c.settings.c_str(), 0, t); });
        EXPECT_NE(o.code, BFST2_SUCCESS) << c.settings;
        if (c.code != 0) {
            EXPECT_EQ(o.code, c.code) << o.text;
        }
        // With a start position of 0, rfind can match only at index 0, so this checks that the
        // text begins with the prefix, without searching the rest.
        EXPECT_EQ(o.text.rfind("bfst2_create() failed: ", 0), 0u) << o.text;
        // A refused create must leave nothing at the pool path. The create after the loop depends
        // on that too, since it must succeed there.
        EXPECT_FALSE(exists(pool));
    }
    // A pool already there is never overwritten.
    ASSERT_EQ(bfst2_create(pool.c_str(), "", 0, nullptr), BFST2_SUCCESS);
    // The same call that has just succeeded now meets the pool it made.
    Outcome o = call([&](char **t) { return bfst2_create(pool.c_str(), "", 0, t); });
    EXPECT_NE(o.code, BFST2_SUCCESS);
    EXPECT_NE(o.text.find("is not empty"), std::string::npos) << o.text;
}

TEST_F(LocalApi, HandleLifeAndASecondProcess) {
    ASSERT_EQ(bfst2_create(pool.c_str(), "_default", 0, nullptr), BFST2_SUCCESS);
    _bfst2_handle_t *h = open_handle();
    const char *identifier = nullptr;
    EXPECT_EQ(bfst2_handle_get_remote_identifier(h, 0, &identifier, nullptr), BFST2_SUCCESS);
    EXPECT_STREQ(identifier, "Local");
    int32_t width = 0;
    EXPECT_EQ(bfst2_get_tag_length(h, &width, nullptr), BFST2_SUCCESS);
    EXPECT_GT(width, 0);
    // An opened local handle cannot be disconnected.
    Outcome o = call([&](char **t) { return bfst2_disconnect(h, 0, t); });
    // The refusal changes nothing: the handle goes on to carry a session below.
    EXPECT_EQ(o.code, BFST2_ERROR_OPEN);
    EXPECT_EQ(o.text, "bfst2_disconnect() failed: The handle is still opened.");
    // A session on the pool: create, start, finish, destroy.
    _bfst2_session_t *s = nullptr;
    EXPECT_EQ(call([&](char **t) { return bfst2_session_create(h, 0, &s, t); }).text, "");
    EXPECT_EQ(call([&](char **t) { return bfst2_session_start(s, 0, t); }).text, "");
    EXPECT_EQ(call([&](char **t) { return bfst2_session_finish(s, 0, t); }).text, "");
    o = call([&](char **t) { return bfst2_close(h, 0, t); });
    // Finishing the session is not enough. It still belongs to the handle until it is destroyed,
    // and close is refused until then.
    EXPECT_EQ(o.code, BFST2_ERROR_SESSION) << o.text;
    EXPECT_EQ(call([&](char **t) { return bfst2_session_destroy(s, 0, t); }).text, "");
    // Another process is refused while this one holds the pool.
    fflush(nullptr);
    pid_t pid = fork();
    // The child makes its own handle and reports through its exit code: 2 for a failed create, 3
    // for a failed connect, 4 if open gave some other result, 0 for the expected refusal. It
    // leaves by _exit so that it does not run on into the rest of the test and remove the
    // directory its parent is using.
    if (pid == 0) {
        _bfst2_handle_t *other = nullptr;
        if (bfst2_handle_create_local(pool.c_str(), 0, 0, &other, nullptr) != BFST2_SUCCESS) _exit(2);
        if (bfst2_connect(other, 0, nullptr) != BFST2_SUCCESS) _exit(3);
        _exit(bfst2_open(other, 0, nullptr) == BFST2_ERROR_MULTIPLE_CONCURRENT_ACCESS ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status has a meaning only after a normal exit, so WIFEXITED is tested first. A
    // child killed by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close_handle(h);
    // The lock file has to be gone once the handle is closed.
    EXPECT_FALSE(exists(pool + "/admin/file_lock.txt"));
}

TEST_F(LocalApi, CreateLocalArguments) {
    _bfst2_handle_t *h = nullptr;
    // First the location is null, then the place for the new handle; both are argument errors.
    Outcome o = call([&](char **t) { return bfst2_handle_create_local(nullptr, 0, 0, &h, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT) << o.text;
    o = call([&](char **t) { return bfst2_handle_create_local(pool.c_str(), 0, 0, nullptr, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT) << o.text;
    // A handle on a directory without a pool connects but does not open.
    ASSERT_EQ(bfst2_handle_create_local(pool.c_str(), 0, 0, &h, nullptr), BFST2_SUCCESS);
    // Connecting a local handle does not look for the pool, so the missing directory shows up at
    // open.
    EXPECT_EQ(bfst2_connect(h, 0, nullptr), BFST2_SUCCESS);
    o = call([&](char **t) { return bfst2_open(h, 0, t); });
    EXPECT_NE(o.code, BFST2_SUCCESS);
    EXPECT_NE(o.text.find("No directory found at"), std::string::npos) << o.text;
    // The failed open left the handle connected but not opened, so it disconnects without a close.
    EXPECT_EQ(bfst2_disconnect(h, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
}

// The store and retrieve contexts on a local handle: a file stored through
// bfst2_store_file reads back byte-identical through bfst2_retrieve_file.
TEST_F(LocalApi, StoreAndRetrieveThroughALocalHandle) {
    ASSERT_EQ(bfst2_create(pool.c_str(), "_default", 0, nullptr), BFST2_SUCCESS);
    std::string data;
    // The product is taken before the remainder: i = 1 gives 919, i = 2 gives 15838 % 1000 = 838.
    // As 7919 shares no factor with 1000, all 300 lines differ.
    for (int i = 0; i < 300; i++) data += "line " + std::to_string(i * 7919 % 1000) + " of a local store\n";
    // A long run of one byte follows the varied lines, so the file holds both kinds of content.
    data += std::string(70000, 'z');
    const std::string in = dir + "/in", out = dir + "/out";
    std::ofstream(in, std::ios::binary) << data;
    _bfst2_handle_t *h = open_handle();
    _bfst2_session_t *s = nullptr;
    ASSERT_EQ(call([&](char **t) { return bfst2_session_create(h, 0, &s, t); }).text, "");
    ASSERT_EQ(call([&](char **t) { return bfst2_session_start(s, 0, t); }).text, "");
    int32_t width = 0;
    ASSERT_EQ(bfst2_session_get_tag_length(s, &width, nullptr), BFST2_SUCCESS);
    _bfst2_tag_t *tag = nullptr;
    // The tag record is made with the session's width before the store fills it in.
    ASSERT_EQ(bfst2_tag_create(&tag, uint32_t(width), nullptr), BFST2_SUCCESS);

    _bfst2_store_t *store = nullptr;
    ASSERT_EQ(call([&](char **t) { return bfst2_store_create(s, 0, &store, t); }).text, "");
    EXPECT_EQ(call([&](char **t) { return bfst2_store_file(store, in.c_str(), nullptr, 0, 0, t); }).text, "");
    // bfst2_store_file runs the whole store, so no start or finish appears here. The tag has to be
    // fetched before the context is destroyed.
    EXPECT_EQ(call([&](char **t) { return bfst2_store_tag(store, 0, tag, t); }).text, "");
    EXPECT_EQ(call([&](char **t) { return bfst2_store_destroy(store, 0, t); }).text, "");

    _bfst2_retrieve_t *retrieve = nullptr;
    ASSERT_EQ(call([&](char **t) { return bfst2_retrieve_create(s, 0, &retrieve, t); }).text, "");
    // The retrieve runs in the session that made the store, with the tag as its sole link to the
    // data.
    EXPECT_EQ(call([&](char **t) { return bfst2_retrieve_file(retrieve, tag, nullptr, out.c_str(), nullptr, 0, 0, t); })
                  .text,
              "");
    // cmp exits with 0 only when both files can be read and are identical, so a missing output
    // fails here too.
    EXPECT_EQ(system(("cmp -s '" + in + "' '" + out + "'").c_str()), 0);
    EXPECT_EQ(call([&](char **t) { return bfst2_retrieve_destroy(retrieve, 0, t); }).text, "");

    EXPECT_EQ(bfst2_tag_destroy(tag, nullptr), BFST2_SUCCESS);
    // The session is finished and destroyed before close_handle, because close is refused while a
    // session exists.
    EXPECT_EQ(call([&](char **t) { return bfst2_session_finish(s, 0, t); }).text, "");
    EXPECT_EQ(call([&](char **t) { return bfst2_session_destroy(s, 0, t); }).text, "");
    close_handle(h);
}

}  // namespace
