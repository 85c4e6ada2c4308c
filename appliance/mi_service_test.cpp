// The MI service in the test's own process, over loopback, with a store: an
// MI_OPEN_FILE that creates a piece answers only once the piece's file,
// then its share folder and then the store folder are synced, so that the
// new name and folder survive a power cut once the backup completes; one
// whose record cannot be written removes only a file it made. A record
// answers only for the file its open made (the identifier in the file's
// mark): to the MI open, to the data mover's reads and at the start; an
// earlier appliance's catalogue and files keep restoring. Where statx is
// missing or refused, an existing piece is opened all the same.
#include "appliance/mi_service.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/dm_service.h"
#include "appliance/extent_source.h"
#include "appliance/piece_removal.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_tmp.h"
#include "common/transforms/sf_crc.h"
#include "plugin/common/com_util.h"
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

// Where statx is missing or refused, an existing piece is opened again
// (told from a file bind mount by its device, mount_check_test.cpp).
std::atomic<int> g_statx_error{0};

TEST(MiOpen, WithoutStatxAnExistingPieceIsOpened) {
    Served served;
    ASSERT_NE(served.mi, nullptr);
    ASSERT_EQ(served.open("p", MI_OPEN_CREATE | MI_OPEN_WRITE), 0);
    for (int e : {ENOSYS, EPERM}) {
        SCOPED_TRACE(strerror(e));
        g_statx_error = e;
        ml_failure_point_set_handler([](uint64_t *value, const char *name) {
            if (strcmp(name, "MOUNT_STATX") != 0) return false;
            *value = uint64_t(g_statx_error.load());
            return true;
        });
        EXPECT_EQ(served.open("p", MI_OPEN_WRITE), 0);
        ml_failure_point_reset_all();
    }
}

// A store of share s1, its users, a Blockpool stand-in (reference counts
// by tag) and an MI service with its removal over them.
class Marks : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test_tmp::make_dir_removed_at_exit("mi_marks_");
        ASSERT_FALSE(dir_.empty());
        std::filesystem::create_directories(dir_ + "/store/s1");
        const std::string probe = dir_ + "/probe";
        std::ofstream(probe) << "";
        if (setxattr(probe.c_str(), "user.backup_info", "i", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
        std::ofstream(dir_ + "/users") << "alice:s3cret\n";
        ASSERT_EQ(chmod((dir_ + "/users").c_str(), 0600), 0);
    }
    void TearDown() override { stop(); }

    std::string store() const { return dir_ + "/store"; }
    std::string path(const std::string &name) const { return store() + "/s1/" + name; }

    BlobReferences references() {
        BlobReferences r;
        r.count = [this](const std::string &tag, bool *exists, uint32_t *n) {
            auto it = counts_.find(tag);
            *exists = it != counts_.end();
            *n = *exists ? it->second : 0;
            return true;
        };
        r.drop_one = [this](const std::string &tag) {
            auto it = counts_.find(tag);
            if (it == counts_.end() || it->second == 0) return false;
            if (--it->second == 0) counts_.erase(it);
            return true;
        };
        return r;
    }

    // The state on the catalogue of the folder, and the removal over it.
    void open_state() {
        state_.emplace();
        ASSERT_EQ(state_->load_users(dir_ + "/users"), "");
        ASSERT_EQ(state_->use_catalogue(dir_ + "/mi_catalogue"), "");
        removal_.emplace(&*state_, references(), store());
    }
    void start_mi() {
        MiConfig config;
        config.listen = {"127.0.0.1"};
        config.port = 0;
        mi_.emplace(&*state_, config);
        MiStore files;
        files.dir = store();
        files.on_gone = [this](const std::string &share, const std::string &name) { removal_->gone(share, name); };
        mi_->set_store(files);
        ASSERT_EQ(mi_->start(), "");
        int err = 0;
        client_ = ost_mi_session("127.0.0.1", mi_->port(), nullptr, nullptr, "", false, &err);
        ASSERT_NE(client_, nullptr) << err;
        ASSERT_EQ(pgnauth_authenticate(client_, "alice", "s3cret", nullptr), 0);
    }
    void stop() {
        if (client_ != nullptr) ost_mi_shutdown(client_);
        client_ = nullptr;
        if (mi_) mi_->stop();
        mi_.reset();
        removal_.reset();
        state_.reset();
    }
    // MI_OPEN_FILE of s1/name: its status, and the identifier.
    int32_t mi_open(const std::string &name, uint32_t mode, uint64_t *id = nullptr) {
        mi_open_file_req_t req = {};
        req.mode = mode;
        std::string p = "generic:/s1/" + name;
        req.path = p.data();
        mi_open_file_reply_t reply = {};
        EXPECT_EQ(miSendRequest(client_, MI_OPEN_FILE, &req, &reply), 0);
        if (id != nullptr) *id = reply.file_id;
        const int32_t status = reply.status;
        miFreeReply(MI_OPEN_FILE, &reply);
        return status;
    }
    // What the data mover's open learns of s1/name: 1 with its extents'
    // end, 0 (its own bytes) or -errno.
    int dm_extents(const std::string &name, uint64_t *size) {
        ExtentSource src;
        src.state = &*state_;
        const int fd = open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << name;
        *size = 0;
        const int e = extent_size(&src, ("s1/" + name).c_str(), fd, size);
        close(fd);
        return e;
    }
    std::optional<std::string> file_mark(const std::string &name) {
        PieceRemoval::FileMark m;
        EXPECT_TRUE(PieceRemoval::read_mark(path(name), &m)) << name;
        return m.present ? std::optional<std::string>(m.value) : std::nullopt;
    }

    // A store file: of the Tessel path (empty, never written through the
    // data mover) or of the data mover's (its bytes its own, written
    // through the data mover unless its attributes were lost in a copy),
    // complete, with the mark given (none: no mark attribute).
    void make_file(const std::string &name, bool tessel, const std::optional<std::string> &mark,
                   bool copied = false) {
        const std::string full = path(name);
        std::ofstream(full) << (tessel ? "" : "own bytes");
        const char *p = full.c_str();
        ASSERT_EQ(setxattr(p, "user.backup_info", "i", 1, 0), 0);
        if (!tessel && !copied) ASSERT_EQ(setxattr(p, DM_WRITTEN_ATTRIBUTE, "", 0, 0), 0);
        if (mark) ASSERT_EQ(setxattr(p, PieceRemoval::kOpenedAttribute, mark->data(), mark->size(), 0), 0);
    }
    // A record of s1/name keeping mark, whose backed hold of tag owns one
    // reference and whose extent names the tag's BLOB (4096 bytes).
    uint64_t make_record(const std::string &name, const std::string &mark, const std::string &tag) {
        uint64_t id = 0;
        EXPECT_EQ(state_->open("s1", name, true, true, &id, "alice", mark), Result::Ok);
        EXPECT_EQ(state_->close(id), Result::Ok);
        EXPECT_EQ(state_->hold_tag(id, tag), Result::Ok);
        EXPECT_EQ(state_->mark_backing(id, tag, 0), Result::Ok);
        EXPECT_EQ(state_->settle_backing(id, tag, true), Result::Ok);
        EXPECT_EQ(state_->set_extent(id, 0, Extent{tag, 0, 4096}), Result::Ok);
        counts_[tag] = 1;
        return id;
    }

    std::string dir_;
    std::map<std::string, uint32_t> counts_;
    std::optional<State> state_;
    std::optional<PieceRemoval> removal_;
    std::optional<MiService> mi_;
    ost_mi_client_t *client_ = nullptr;
};

constexpr uint32_t kRead = MI_OPEN_READ;
constexpr int32_t kImgState = int32_t(MI_STS_EIMGSTATE);

// Each record's mark and its file's, on both paths: a record answers for
// the file whose mark holds its identifier, and for a file without a mark
// that the data mover never wrote (which cannot be told apart: its
// attributes lost in a copy); an earlier appliance's record and file (no
// identifier in either) pair as they did, and so does such a record with a
// file the data mover made by name. A file whose mark names another
// identifier, an earlier open's file under a later record, a later file
// under an earlier record and a file the data mover made under a record
// with an identifier (a delete whose record stayed, its name used again)
// are not the record's: the data mover reads them as they
// are, the MI open takes the record as gone (its reference given back)
// and the file is record-less (a Tessel file refused, a data-mover file
// given a record of its own), and so does the start (the Tessel file named
// in its notice, left in place).
TEST_F(Marks, ARecordAnswersOnlyForTheFileItsOpenMade) {
    const std::string x = "identifier-x", y = "identifier-y";
    const std::optional<std::string> none;
    const struct Case {
        const char *what;
        std::string record;
        std::optional<std::string> file;
        bool tessel;
        bool own;             // the record is the file's
        bool copied = false;  // a data-mover file whose attributes were lost
    } cases[] = {
        {"an earlier appliance's record and file", "", std::string(), true, true},
        {"a record and its file", x, x, true, true},
        {"a record and a file copied without its mark", x, none, false, true, true},
        {"an earlier record and a file without a mark", "", none, true, true},
        {"an earlier record and a file the data mover made", "", none, false, true},
        {"a file the data mover made again under a record", x, none, false, false},
        {"a later Tessel file", x, y, true, false},
        {"a later data-mover file", x, y, false, false},
        {"a later file under an earlier appliance's record", "", y, true, false},
        {"an earlier appliance's file under a later record", x, std::string(), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(store() + "/s1");
        std::filesystem::create_directories(store() + "/s1");
        for (const char *f : {"/mi_catalogue", "/mi_catalogue.log"}) std::filesystem::remove(dir_ + f);
        counts_.clear();
        make_file("p", c.tessel, c.file, c.copied);
        // While the appliance serves.
        open_state();
        const uint64_t old_id = make_record("p", c.record, "AA");
        start_mi();
        uint64_t size = 0;
        EXPECT_EQ(dm_extents("p", &size), c.own ? 1 : 0);
        EXPECT_EQ(size, c.own ? 4096u : 0u);
        uint64_t id = 0;
        EXPECT_EQ(mi_open("p", kRead, &id), c.own ? 0 : c.tessel ? kImgState : 0);
        uint64_t named = 0;
        std::string mark;
        EXPECT_EQ(state_->named_mark("s1", "p", &named, &mark), c.own || !c.tessel);
        if (c.own) {
            EXPECT_EQ(id, old_id);
            EXPECT_EQ(counts_["AA"], 1u);
        } else {
            EXPECT_EQ(counts_.count("AA"), 0u);  // its reference given back
            if (!c.tessel) {
                // The data-mover file's record of its own.
                EXPECT_NE(id, old_id);
                EXPECT_EQ(named, id);
                EXPECT_EQ(mark, c.file.value_or(""));
                EXPECT_EQ(dm_extents("p", &size), 0);
            }
        }
        stop();
        EXPECT_TRUE(std::filesystem::exists(path("p")));
        // At the start.
        std::filesystem::remove(dir_ + "/mi_catalogue");
        std::filesystem::remove(dir_ + "/mi_catalogue.log");
        counts_.clear();
        open_state();
        make_record("p", c.record, "AA");
        stop();
        open_state();
        EXPECT_EQ(removal_->recover(), "");
        EXPECT_EQ(state_->named_mark("s1", "p", &named, &mark), c.own);
        EXPECT_EQ(counts_.count("AA"), c.own ? 1u : 0u);
        EXPECT_EQ(removal_->unrecorded_pieces().find("s1/p;") != std::string::npos, !c.own && c.tessel)
            << removal_->unrecorded_pieces();
        EXPECT_TRUE(std::filesystem::exists(path("p")));
        stop();
    }
}

// While set, every write of the catalogue fails.
std::atomic<bool> g_catalogue_blocked{false};
int blocked_catalogue(const char *operation, const char *) {
    return g_catalogue_blocked && strcmp(operation, "write") == 0 ? EIO : 0;
}

// A data-mover delete whose removal cannot be recorded (the catalogue's
// write fails) leaves the record under the name; a file a client of the
// data mover then makes again under that name (its own bytes, no open's
// mark) is read as it is, never through the old record's extents, and an
// MI open takes the old record as gone (its reference given back).
TEST_F(Marks, AFileTheDataMoverMakesAgainAfterAFailedDeleteIsNotTheOldRecords) {
    make_file("p", true, std::string("identifier-x"));
    open_state();
    const uint64_t old_id = make_record("p", "identifier-x", "AA");
    state_->set_file_fault(blocked_catalogue);
    uint64_t size = 0;
    ASSERT_EQ(dm_extents("p", &size), 1);
    // The data mover's delete: the file first, then its removal.
    ASSERT_EQ(unlink(path("p").c_str()), 0);
    g_catalogue_blocked = true;
    EXPECT_EQ(removal_->deleted("s1/p"), Result::Io);
    g_catalogue_blocked = false;
    uint64_t named = 0;
    std::string mark;
    ASSERT_TRUE(state_->named_mark("s1", "p", &named, &mark));
    EXPECT_EQ(named, old_id);
    // Made again by name, as the data mover's create makes it.
    std::ofstream(path("p")) << "new bytes";
    ASSERT_EQ(setxattr(path("p").c_str(), DM_WRITTEN_ATTRIBUTE, "", 0, 0), 0);
    EXPECT_EQ(dm_extents("p", &size), 0);
    EXPECT_EQ(size, 0u);
    start_mi();
    uint64_t id = 0;
    EXPECT_EQ(mi_open("p", kRead, &id), 0);
    EXPECT_NE(id, old_id);
    EXPECT_EQ(counts_.count("AA"), 0u);
    EXPECT_EQ(dm_extents("p", &size), 0);
}

// A piece an MI open makes carries a fresh identifier in its mark, which
// its record keeps: two pieces, two identifiers.
TEST_F(Marks, AnOpenWritesAFreshIdentifierIntoItsFileAndItsRecord) {
    open_state();
    start_mi();
    std::set<std::string> seen;
    for (const char *name : {"a", "b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mi_open(name, MI_OPEN_CREATE | MI_OPEN_WRITE | MI_OPEN_EXCL), 0);
        const std::optional<std::string> m = file_mark(name);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->size(), 16u);
        uint64_t id = 0;
        std::string recorded;
        ASSERT_TRUE(state_->named_mark("s1", name, &id, &recorded));
        EXPECT_EQ(recorded, *m);
        seen.insert(*m);
    }
    EXPECT_EQ(seen.size(), 2u);
    stop();
    // Kept by the catalogue.
    open_state();
    uint64_t id = 0;
    std::string recorded;
    ASSERT_TRUE(state_->named_mark("s1", "a", &id, &recorded));
    EXPECT_EQ(recorded, *file_mark("a"));
}

// An entry of a catalogue log.
std::string entry(const std::string &body) {
    char head[64];
    snprintf(head, sizeof head, "change %zu %08X\n", body.size(), ml_crc32_update(0, body.data(), body.size()));
    return head + body;
}

// The previous appliance's catalogue, byte for byte (a snapshot and its
// log, records without identifiers), over its files (each with an empty
// mark): a Tessel piece of the snapshot and one of the log, and a
// data-mover piece. The start keeps them all with their references and
// names none; each opens as its record, the Tessel ones read through their
// extents.
TEST_F(Marks, AnEarlierAppliancesCatalogueAndFilesKeepRestoring) {
    // s1/t0, s1/t1, s1/d; user alice; tags AA and BB.
    std::ofstream(dir_ + "/mi_catalogue")
        << "corvane-mi-catalogue 8\ngeneration 3\nnext 2\n"
           "file 1 7331 7430\nowner 616C696365\ntag AA\nextent 0 AA 0 4096\n";
    std::ofstream(dir_ + "/mi_catalogue.log")
        << "corvane-mi-catalogue-log 9\ngeneration 3\n" +
               entry("next 3\nfile 2 7331 7431\nowner 616C696365\nhold BB\n") +
               entry("unclaimed BB 3132372E302E302E31 1\n") +
               entry("unclaimed BB 3132372E302E302E31 0\nat 2\nuntag BB\ntag BB\nextent 0 BB 0 8192\n") +
               entry("next 4\nfile 3 7331 64\nowner 616C696365\n");
    counts_ = {{"AA", 1}, {"BB", 1}};
    make_file("t0", true, std::string());
    make_file("t1", true, std::string());
    make_file("d", false, std::string());
    open_state();
    EXPECT_EQ(removal_->recover(), "");
    EXPECT_EQ(removal_->unrecorded_pieces(), "");
    EXPECT_EQ(counts_, (std::map<std::string, uint32_t>{{"AA", 1}, {"BB", 1}}));
    start_mi();
    const struct {
        const char *name;
        uint64_t id;
        int extents;
        uint64_t size;
    } pieces[] = {{"t0", 1, 1, 4096}, {"t1", 2, 1, 8192}, {"d", 3, 0, 0}};
    for (const auto &p : pieces) {
        SCOPED_TRACE(p.name);
        uint64_t id = 0, size = 0;
        EXPECT_EQ(mi_open(p.name, kRead, &id), 0);
        EXPECT_EQ(id, p.id);
        EXPECT_EQ(dm_extents(p.name, &size), p.extents);
        EXPECT_EQ(size, p.size);
        EXPECT_EQ(file_mark(p.name), std::string());
    }
    EXPECT_EQ(counts_, (std::map<std::string, uint32_t>{{"AA", 1}, {"BB", 1}}));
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
