// The MI service in the test's own process, over loopback, with a store: an
// MI_OPEN_FILE that creates a piece answers only once the piece's file,
// then its share folder and then the store folder are synced, so that the
// new name and folder survive a power cut once the backup completes; one
// whose record cannot be written removes only a file it made.
#include "appliance/mi_service.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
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

// A store folder with users, the service over it on loopback and alice's
// session; fault (when given) may fail the catalogue's file calls.
struct Served {
    explicit Served(FileFault fault = nullptr, bool share_there = false) {
        dir = test_tmp::make_dir_removed_at_exit("mi_open_");
        EXPECT_FALSE(dir.empty());
        store = dir + "/store";
        const std::string users = dir + "/users";
        EXPECT_EQ(mkdir(store.c_str(), 0700), 0);
        if (share_there) EXPECT_EQ(mkdir((store + "/s1").c_str(), 0700), 0);
        {
            std::ofstream(users) << "alice:s3cret\n";
            EXPECT_EQ(chmod(users.c_str(), 0600), 0);
        }
        EXPECT_EQ(state.load_users(users), "");
        if (fault != nullptr) {
            state.set_file_fault(fault);
            EXPECT_EQ(state.use_catalogue(dir + "/catalogue"), "");
        }
        MiConfig config;
        config.listen = {"127.0.0.1"};
        config.port = 0;
        service = std::make_unique<MiService>(&state, config);
        MiStore files;
        files.dir = store;
        service->set_store(files);
        EXPECT_EQ(service->start(), "");
        int err = 0;
        mi = ost_mi_session("127.0.0.1", service->port(), nullptr, nullptr, "", false, &err);
        EXPECT_NE(mi, nullptr) << err;
        if (mi != nullptr) EXPECT_EQ(pgnauth_authenticate(mi, "alice", "s3cret", nullptr), 0);
    }
    ~Served() {
        if (mi != nullptr) ost_mi_shutdown(mi);
        service->stop();
    }
    // MI_OPEN_FILE of generic:/s1/<name>: its status.
    int32_t open(const char *name, uint32_t mode) {
        mi_open_file_req_t req = {};
        req.mode = mode;
        std::string path = std::string("generic:/s1/") + name;
        req.path = path.data();
        mi_open_file_reply_t reply = {};
        EXPECT_EQ(miSendRequest(mi, MI_OPEN_FILE, &req, &reply), 0);
        const int32_t status = reply.status;
        miFreeReply(MI_OPEN_FILE, &reply);
        return status;
    }
    std::string dir, store;
    State state;
    std::unique_ptr<MiService> service;
    ost_mi_client_t *mi = nullptr;
};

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
        std::vector<std::pair<dev_t, ino_t>> synced;
        std::string store;
        {
            Served served(nullptr, c.share_there);
            ASSERT_NE(served.mi, nullptr);
            store = served.store;
            {
                std::lock_guard<std::mutex> g(g_synced_mu);
                g_synced.clear();
            }
            EXPECT_EQ(served.open("p", MI_OPEN_CREATE | MI_OPEN_WRITE), 0);
            std::lock_guard<std::mutex> g(g_synced_mu);
            synced = g_synced;
        }
        auto at = synced.begin();
        for (const std::string &path : {store + "/s1/p", store + "/s1", store}) {
            at = std::find(at, synced.end(), id_of(path));
            EXPECT_NE(at, synced.end()) << path << " not synced (after the one before) before the answer";
        }
    }
}

std::atomic<bool> g_fail_catalogue{false};
int fail_catalogue_write(const char *operation, const char *) {
    return g_fail_catalogue && strcmp(operation, "write") == 0 ? EIO : 0;
}

// An open whose record cannot be written fails, and takes away only a file
// it made itself: a piece's file there before it (a file without a record,
// as a lost catalogue leaves it) stays as it was, whether the open asked
// to create or not.
TEST(MiOpen, AFailedRecordWriteRemovesOnlyTheFileTheOpenMade) {
    const struct Case {
        const char *what;
        bool there;
        uint32_t mode;
    } cases[] = {
        {"a piece the open makes", false, MI_OPEN_CREATE | MI_OPEN_WRITE},
        {"a file there before, opened to create", true, MI_OPEN_CREATE | MI_OPEN_WRITE},
        {"a file there before, opened", true, MI_OPEN_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Served served(fail_catalogue_write, true);
        ASSERT_NE(served.mi, nullptr);
        const std::string file = served.store + "/s1/p";
        if (c.there) std::ofstream(file) << "bytes of a piece";
        g_fail_catalogue = true;
        EXPECT_NE(served.open("p", c.mode), 0);
        g_fail_catalogue = false;
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, c.there);
        std::ifstream in(file);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.there) EXPECT_EQ(content, "bytes of a piece");
        // The name stays usable once the catalogue writes again.
        EXPECT_EQ(served.open("p", c.mode), 0);
    }
}

}  // namespace
}  // namespace appliance
