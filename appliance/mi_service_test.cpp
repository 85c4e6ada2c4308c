// The MI service in the test's own process, over loopback, with a store: an
// MI_OPEN_FILE that creates a piece answers only once the piece's file,
// then its share folder and then the store folder are synced, so that the
// new name and folder survive a power cut once the backup completes.
#include "appliance/mi_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/test_tmp.h"
#include "plugin/common/mi_comm.h"
#include "plugin/common/pgnauth.h"
#include "transport/ost_mi.h"

// The syncs this program makes, seen from the test: each fsync notes the
// device and inode of what it syncs, before the real sync (this definition
// takes the C library's place in the program).
namespace {
std::mutex g_synced_mu;
std::vector<std::pair<dev_t, ino_t>> g_synced;
}  // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> g(g_synced_mu);
        g_synced.emplace_back(st.st_dev, st.st_ino);
    }
    return int(syscall(SYS_fsync, fd));
}

namespace appliance {
namespace {

std::pair<dev_t, ino_t> id_of(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// What the open synced (the file, then its share folder, then the store
// folder, each after the one before) must be there when it answers, the
// share folder made by the open or there before it.
TEST(MiOpen, ACreatedPieceItsShareFolderAndTheStoreAreSyncedBeforeTheAnswer) {
    const struct Case {
        const char *what;
        bool share_there;
    } cases[] = {
        {"a share folder the open makes", false},
        {"a share folder there before", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test_tmp::make_dir_removed_at_exit("mi_open_");
        ASSERT_FALSE(dir.empty());
        const std::string store = dir + "/store", users = dir + "/users";
        ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
        if (c.share_there) ASSERT_EQ(mkdir((store + "/s1").c_str(), 0700), 0);
        {
            std::ofstream(users) << "alice:s3cret\n";
            ASSERT_EQ(chmod(users.c_str(), 0600), 0);
        }
        State state;
        ASSERT_EQ(state.load_users(users), "");
        MiConfig config;
        config.listen = {"127.0.0.1"};
        config.port = 0;
        MiService service(&state, config);
        MiStore files;
        files.dir = store;
        service.set_store(files);
        ASSERT_EQ(service.start(), "");

        int err = 0;
        ost_mi_client_t *mi = ost_mi_session("127.0.0.1", service.port(), nullptr, nullptr, "", false, &err);
        ASSERT_NE(mi, nullptr) << err;
        ASSERT_EQ(pgnauth_authenticate(mi, "alice", "s3cret", nullptr), 0);
        {
            std::lock_guard<std::mutex> g(g_synced_mu);
            g_synced.clear();
        }
        mi_open_file_req_t req = {};
        req.mode = MI_OPEN_CREATE | MI_OPEN_WRITE;
        char path[] = "generic:/s1/p";
        req.path = path;
        mi_open_file_reply_t reply = {};
        ASSERT_EQ(miSendRequest(mi, MI_OPEN_FILE, &req, &reply), 0);
        EXPECT_EQ(reply.status, 0);
        miFreeReply(MI_OPEN_FILE, &reply);
        std::vector<std::pair<dev_t, ino_t>> synced;
        {
            std::lock_guard<std::mutex> g(g_synced_mu);
            synced = g_synced;
        }
        ost_mi_shutdown(mi);
        service.stop();

        auto at = synced.begin();
        for (const std::string &path : {store + "/s1/p", store + "/s1", store}) {
            at = std::find(at, synced.end(), id_of(path));
            EXPECT_NE(at, synced.end()) << path << " not synced (after the one before) before the answer";
        }
    }
}

}  // namespace
}  // namespace appliance
