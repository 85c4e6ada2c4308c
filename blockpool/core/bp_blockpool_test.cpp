// Tests of the local Blockpool object on a disk-backed directory: create
// (presets, a text file, refusals), open and close with test components
// (order, a failing component), the lock file (a second process, kill -9),
// integrity after crashes (suspect clusters, a tag never reused), flush
// masks, and crash tests that kill a child at each admin-file write, sync
// and rename of create, open and close.
#include "blockpool/core/bp_blockpool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_integrity.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_save.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_array.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/ml_page_drop.h"
#include "common/runtime/ml_kvparam.h"

namespace {

using bp_admin_test::take;

// What the test components saw, in order.
std::vector<std::string> g_events;
// BP_COMPONENT_COUNT matches no slot, so by default no component fails.
uint32_t g_failing_slot = BP_COMPONENT_COUNT;

// Indexed by component slot. The tests expect a close to run through the slots from 0 to 7 and an
// open from 7 down to 0.
const char *const kSlotNames[BP_COMPONENT_COUNT] = {"scrub",   "work",    "retrieve",  "blob",
                                                    "parser",  "cluster", "extractor", "index"};

// Undoes the encoding of the open callback, which stores slot + 1 as the state so that slot 0 does
// not look like a null state: slot 0 is stored as 1, slot 7 as 8.
uint32_t slot_of(void *state) { return uint32_t(reinterpret_cast<uintptr_t>(state)) - 1; }

// Builds one component per slot. The lambdas capture nothing, and create and open are handed no
// state that could tell them their slot, so the slot is a template argument. Each instantiation
// has its own static table, which stays valid for as long as it is installed.
template <uint32_t Slot>
const bp_blockpool_component *test_component() {
    static const bp_blockpool_component c = {
        kSlotNames[Slot],
        [](bp_blockpool_t *pool, ml_log *) -> ml_error_stack * {
            // A component's own file, made inside the pool being built.
            std::ofstream(std::string(bp_blockpool_get_root_directory(pool)) + "index/" + kSlotNames[Slot]) << "x";
            g_events.push_back(std::string("create ") + kSlotNames[Slot]);
            return nullptr;
        },
        [](bp_blockpool_t *, ml_log *, void **state) -> ml_error_stack * {
            // Refuses before the state is set or an event recorded, so a failed open leaves no
            // trace in g_events and the tests can require that no close follows for it.
            if (g_failing_slot == Slot) return ml_error_stack_create(BP_ERROR_IO, "Test component refused.");
            *state = reinterpret_cast<void *>(uintptr_t(Slot) + 1);
            g_events.push_back(std::string("open ") + kSlotNames[Slot]);
            return nullptr;
        },
        [](bp_blockpool_t *, void *state, uint32_t type, bool empty, ml_log *) -> ml_error_stack * {
            // One event per call, such as "flush cluster 256", so the tests see both the order of
            // the calls and how a mask was split into types.
            g_events.push_back(std::string(empty ? "empty " : "flush ") + kSlotNames[slot_of(state)] + " " +
                               std::to_string(type));
            return nullptr;
        },
        [](bp_blockpool_t *, void *state, ml_log *) -> ml_error_stack * {
            g_events.push_back(std::string("close ") + kSlotNames[slot_of(state)]);
            return nullptr;
        },
    };
    return &c;
}

// Written out because a template argument must be a constant; a loop variable cannot select the
// instantiation.
void install_components() {
    bp_blockpool_set_component(0, test_component<0>());
    bp_blockpool_set_component(1, test_component<1>());
    bp_blockpool_set_component(2, test_component<2>());
    bp_blockpool_set_component(3, test_component<3>());
    bp_blockpool_set_component(4, test_component<4>());
    bp_blockpool_set_component(5, test_component<5>());
    bp_blockpool_set_component(6, test_component<6>());
    bp_blockpool_set_component(7, test_component<7>());
}

// The installed components are process-wide, so TearDown clears every slot, also after tests that
// installed none; otherwise they would leak into the next test.
void remove_components() {
    for (uint32_t s = 0; s < BP_COMPONENT_COUNT; s++) bp_blockpool_set_component(s, nullptr);
}

// A file that cannot be opened reads as an empty string, so a comparison of two missing files
// would pass. Tests that depend on the file being there need another check as well.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Fixture of the pool tests. The pool directory is only named in SetUp, not made, so each test
// decides whether a creation finds nothing, an empty directory or something else there. The
// members open and close hide the system calls of the same name, which is why the tests write
// ::open and ::close.
class Blockpool : public bp_admin_test::AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        // Events and the failing slot are globals and would otherwise carry over from the test
        // before.
        g_events.clear();
        g_failing_slot = BP_COMPONENT_COUNT;
        pool_dir = dir + "pool/";
        settings = bp_settings_create();
    }
    void TearDown() override {
        remove_components();
        bp_settings_destroy(settings);
        AdminTest::TearDown();
    }
    // A failed ASSERT in a helper leaves the helper only; the calling test goes on, with the
    // failure recorded.
    void create() { ASSERT_EQ(take(bp_blockpool_create_new(pool_dir.c_str(), settings, log)), ""); }
    // Opens a new object on the pool; "" or the error text.
    std::string open(bp_blockpool_t **out, int32_t *code = nullptr) {
        *out = bp_blockpool_create(pool_dir.c_str());
        std::string text = take(bp_blockpool_open(*out, BP_RECOVERY_FOREGROUND, log), code);
        if (!text.empty()) {
            // A failed open leaves the object to its creator. It is destroyed here and the pointer
            // set to null, so callers must not close it after an error text.
            bp_blockpool_destroy(*out);
            *out = nullptr;
        }
        return text;
    }
    void close(bp_blockpool_t *pool, bool save = true) {
        // EXPECT rather than ASSERT, so that the object is destroyed even when the close reports
        // an error.
        EXPECT_EQ(take(bp_blockpool_close(pool, save, log)), "");
        bp_blockpool_destroy(pool);
    }
    // Opens, checks and closes; returns the integrity state seen.
    struct Seen {
        bool unclean;
        bool all;
        uint32_t tag;
        std::vector<uint32_t> suspects;
    };
    Seen open_and_close() {
        bp_blockpool_t *pool = nullptr;
        EXPECT_EQ(open(&pool), "");
        // The zeroed result reads as a clean pool, but the EXPECT above has already failed the
        // test.
        if (pool == nullptr) return {};
        bp_integrity_t *g = bp_blockpool_get_integrity(pool);
        // Copied out before the close, because the integrity object is reached through the pool,
        // which close() destroys.
        Seen seen{bp_integrity_is_unclean(g), bp_integrity_checks_all(g), bp_integrity_get_tag(g),
                  bp_integrity_get_suspects(g)};
        close(pool);
        return seen;
    }
    // A child that opens the pool, runs body and is killed.
    void crash_child(const std::function<void(bp_blockpool_t *)> &body) {
        // Empties the stdio buffers before the fork; otherwise the child would inherit pending
        // output and could print it a second time.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            bp_blockpool_t *pool = bp_blockpool_create(pool_dir.c_str());
            if (ml_error_stack *e = bp_blockpool_open(pool, BP_RECOVERY_FOREGROUND, nullptr)) {
                ml_error_stack_destroy(e);
                // _exit keeps the child from running the parent's test teardown and exit handlers.
                // As an ordinary exit is not a signal, the assertion below fails and prints the
                // status.
                _exit(3);
            }
            body(pool);
            // SIGKILL cannot be caught, so no close and no destructor runs and the lock file stays
            // behind, as after a real crash.
            raise(SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    std::string pool_dir;
    bp_settings_t *settings = nullptr;
};

// The object works out its paths from the directory alone, without touching the disk: "/pool"
// gains its trailing slash, and the free path functions are given a root that already has one.
TEST_F(Blockpool, PathsOfTheObject) {
    bp_blockpool_t *pool = bp_blockpool_create("/pool");
    EXPECT_STREQ(bp_blockpool_get_root_directory(pool), "/pool/");
    EXPECT_STREQ(bp_blockpool_get_settings_file(pool), "/pool/admin/settings.dat");
    EXPECT_EQ(bp_blockpool_clusters_path("/pool/"), "/pool/clusters/");
    EXPECT_EQ(bp_blockpool_quarantine_path("/pool/"), "/pool/quarantine/");
    EXPECT_EQ(bp_blockpool_disk_reserve_path("/pool/"), "/pool/admin/disk_reserve.dat");
    EXPECT_EQ(pool->lock_file, "/pool/admin/file_lock.txt");
    EXPECT_FALSE(bp_blockpool_is_open(pool));
    bp_blockpool_destroy(pool);
}

TEST_F(Blockpool, CreateFromPresetsAndATextFile) {
    struct Case {
        const char *source;
        int64_t minimum;  // MinimumBlockletLength read back
    };
    std::string text_file = dir + "settings.txt";
    std::ofstream(text_file) << "=====(BeginBlockpoolSettingsV2)=====\nMinimumBlockletLength 2048\n"
                                "=====(EndBlockpoolSettingsV2)=====\n";
    bp_settings_t *reference = bp_settings_create();
    ASSERT_EQ(take(bp_save_load_predefined_settings("default", reference)), "");
    // Read from the preset itself, so the expected number follows the preset when it changes.
    const int64_t preset_minimum = bp_settings_get_integer(reference, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH);
    bp_settings_destroy(reference);
    // A leading underscore marks a preset, whose name is the rest: "_default" loads "default". A
    // minimum of -1 means that the value is not compared with a fixed number.
    for (const Case &c : std::vector<Case>{{"_default", preset_minimum}, {"_empty", -1}, {"text", 2048}}) {
        SCOPED_TRACE(c.source);
        // The settings object is shared by the cases; without the reset, values of the case before
        // would show through where a source does not set them.
        bp_settings_reset_defaults(settings);
        if (c.source[0] == '_')
            ASSERT_EQ(take(bp_save_load_predefined_settings(c.source + 1, settings)), "");
        else
            ASSERT_EQ(take(bp_settings_read_text_file(settings, text_file.c_str())), "");
        const int64_t minimum = bp_settings_get_integer(settings, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH);
        if (c.minimum >= 0) {
            EXPECT_EQ(minimum, c.minimum);
        }
        create();
        for (const char *d : {"admin", "backup/admin", "journal", "blobs", "clusters", "index", "quarantine"})
            EXPECT_TRUE(exists(pool_dir + d)) << d;
        // The hidden sibling name must be gone once the creation has succeeded.
        EXPECT_FALSE(exists(dir + ".pool.creating"));
        // The files of a text-made pool decode with the independent reader.
        if (c.minimum == 2048) {
            auto lines = bp_admin_test::python_read("settings", pool_dir + "admin/settings.dat");
            EXPECT_TRUE(bp_admin_test::has_line(lines, "setting " + std::to_string(BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH) +
                                                           " " + std::to_string(minimum)));
            lines = bp_admin_test::python_read("states", pool_dir + "admin/states.dat");
            EXPECT_TRUE(bp_admin_test::has_line(lines, "count 42"));
        }
        // The main and the backup copy of the states must agree byte for byte in a new pool.
        EXPECT_EQ(read_file(pool_dir + "admin/states.dat"), read_file(pool_dir + "backup/admin/states.dat"));
        // Opens clean, with the settings it was made with.
        bp_blockpool_t *pool = nullptr;
        ASSERT_EQ(open(&pool), "");
        EXPECT_FALSE(bp_integrity_is_unclean(bp_blockpool_get_integrity(pool)));
        EXPECT_EQ(bp_blockpool_get_setting(pool, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH), minimum);
        EXPECT_NE(bp_blockpool_get_open_time(pool), 0u);
        EXPECT_EQ(bp_blockpool_get_hash_width(pool), bp_settings_get_hash_width(settings));
        close(pool);
        // A clean close removes the lock file; one left behind would make the next open treat the
        // pool as uncleanly shut down.
        EXPECT_FALSE(exists(pool_dir + "admin/file_lock.txt"));
        // The next case creates at the same path, and a creation refuses a directory that is not
        // empty.
        ASSERT_EQ(system(("rm -rf '" + pool_dir + "'").c_str()), 0);
    }
}

TEST_F(Blockpool, CreateRefusals) {
    struct Case {
        std::string directory;
        int32_t code;
        const char *text;
    };
    mkdirs("full");
    std::ofstream(dir + "full/file") << "x";
    // Three refusals, each with its own code: a path that is not absolute, a directory that holds
    // a file, and a path whose parent directory does not exist, as a creation does not make
    // missing parents.
    for (const Case &c : std::vector<Case>{
             {"relative/pool", BP_ERROR_BAD_DIRECTORY, "is not a syntactically valid directory"},
             {dir + "full", BP_ERROR_EXISTS, "is not empty"},
             {dir + "missing/pool", BP_ERROR_BLOCKPOOL_NOT_FOUND, "No directory found at"},
         }) {
        int32_t code = 0;
        std::string text = take(bp_blockpool_create_new(c.directory.c_str(), settings, log), &code);
        EXPECT_EQ(code, c.code) << c.directory;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    // The refusal must not have touched what was already in the directory.
    EXPECT_EQ(read_file(dir + "full/file"), "x");
    // Settings that do not verify make nothing.
    bp_settings_set_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 1);
    // A maximum blocklet length of 1 does not pass verification, and the check comes early enough
    // that not even the pool directory is made.
    std::string text = take(bp_blockpool_create_new(pool_dir.c_str(), settings, log));
    EXPECT_NE(text.find("The settings provided are invalid."), std::string::npos) << text;
    EXPECT_FALSE(exists(pool_dir));
    // An empty directory is taken.
    bp_settings_reset_defaults(settings);
    mkdirs("pool");
    create();
    EXPECT_TRUE(exists(pool_dir + "admin/settings.dat"));
}

TEST_F(Blockpool, OpenRefusals) {
    struct Case {
        std::string directory;
        int32_t code;
    };
    mkdirs("plain");
    // The last case is a directory that exists but holds no pool; it gives an I/O error, unlike an
    // absent directory.
    for (const Case &c : std::vector<Case>{{"relative/", BP_ERROR_BAD_DIRECTORY},
                                           {dir + "absent/", BP_ERROR_BLOCKPOOL_NOT_FOUND},
                                           {dir + "plain/", BP_ERROR_IO}}) {
        bp_blockpool_t *pool = bp_blockpool_create(c.directory.c_str());
        int32_t code = 0;
        take(bp_blockpool_open(pool, BP_RECOVERY_FOREGROUND, log), &code);
        EXPECT_EQ(code, c.code) << c.directory;
        EXPECT_FALSE(bp_blockpool_is_open(pool));
        // After a failed open the object counts as closed, so it is destroyed without a close.
        bp_blockpool_destroy(pool);
    }
    // A settings file that fails its digest: the open fails and leaves no lock.
    create();
    std::string settings_file = pool_dir + "admin/settings.dat";
    std::string image = read_file(settings_file);
    // One flipped bit is enough to break the digest, while the length of the file stays the same.
    image[200] ^= 1;
    std::ofstream(settings_file, std::ios::binary) << image;
    bp_blockpool_t *pool = nullptr;
    EXPECT_NE(open(&pool), "");
    EXPECT_FALSE(exists(pool_dir + "admin/file_lock.txt"));
}

// A damaged or missing settings file fails the open with an error that
// names the file; the open takes apart what it made without a failed
// assertion, leaves no lock file, and opens again once the file is back.
TEST_F(Blockpool, ADamagedSettingsFileFailsTheOpenNamingTheFile) {
    // Installed so that g_events would show a component opening before the settings were read;
    // nothing else in the test depends on them.
    install_components();
    create();
    const std::string file = pool_dir + "admin/settings.dat";
    const std::string image = read_file(file);
    // The damage below reaches offset 260, so the image must be longer than that for the indexing
    // to stay in range.
    ASSERT_GT(image.size(), 300u);
    struct Case {
        const char *name;
        std::function<void(std::string *)> damage;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"three bytes in the values",
         [](std::string *i) {
             // XOR with a nonzero value changes the byte whatever it held, so the damage cannot
             // turn out to be a no-op.
             for (size_t at : {120, 200, 260}) (*i)[at] ^= 0x5A;
         },
         "Settings file checksum mismatch."},
        {"three bytes of the digest",
         [](std::string *i) {
             // Counts back from the end: offsets size - 1, size - 5 and size - 9.
             for (size_t back : {1, 5, 9}) (*i)[i->size() - back] ^= 0x01;
         },
         "Settings file checksum mismatch."},
        {"cut to 20 bytes", [](std::string *i) { i->resize(20); },
         "The settings file is far too small. Is the Blockpool corrupt?"},
        {"missing", nullptr, "The settings file is missing."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a damage function stands for the missing file: it is unlinked instead of
        // rewritten.
        if (c.damage != nullptr) {
            std::string broken = image;
            c.damage(&broken);
            std::ofstream(file, std::ios::binary | std::ios::trunc) << broken;
        } else {
            ASSERT_EQ(unlink(file.c_str()), 0);
        }
        // Cleared so that the check for an empty list of messages below covers this open alone.
        test_capture::reports().clear();
        g_events.clear();
        bp_blockpool_t *pool = nullptr;
        int32_t code = 0;
        const std::string text = open(&pool, &code);
        EXPECT_EQ(pool, nullptr);
        EXPECT_EQ(code, BP_ERROR_CORRUPT) << text;
        // The error text carries all its layers, and three are checked: the cause, the settings
        // file with its full path, and the failed open around them.
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_NE(text.find("Error reading the settings file \"" + file + "\"."), std::string::npos) << text;
        EXPECT_NE(text.find("Error opening the Blockpool"), std::string::npos) << text;
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
        // The settings are read before any component opens, so a bad file leaves no component to
        // close.
        EXPECT_TRUE(g_events.empty());
        EXPECT_FALSE(exists(pool_dir + "admin/file_lock.txt"));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << image;
        // With the image back the pool opens clean: a failed open removes its own lock file and
        // does not count as an unclean shutdown.
        EXPECT_FALSE(open_and_close().unclean);
    }
}

TEST_F(Blockpool, ComponentsOpenInReverseCloseOrderAndAFailureClosesWhatOpened) {
    install_components();
    create();
    EXPECT_EQ(g_events.size(), 8u);  // each component made its files
    EXPECT_TRUE(exists(pool_dir + "index/cluster"));
    g_events.clear();
    bp_blockpool_t *pool = nullptr;
    ASSERT_EQ(open(&pool), "");
    close(pool);
    // The two halves mirror each other: the index opens first and closes last, the scrub opens
    // last and closes first.
    EXPECT_EQ(g_events, (std::vector<std::string>{"open index", "open extractor", "open cluster", "open parser",
                                                   "open blob", "open retrieve", "open work", "open scrub",
                                                   "close scrub", "close work", "close retrieve", "close blob",
                                                   "close parser", "close cluster", "close extractor",
                                                   "close index"}));
    // The cluster cache refuses: what opened before it closes in close order,
    // the lock file goes, and the next open works.
    g_events.clear();
    g_failing_slot = BP_COMPONENT_CLUSTER_CACHE;
    test_capture::reports().clear();
    std::string text = open(&pool);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
    EXPECT_NE(text.find("Test component refused."), std::string::npos) << text;
    EXPECT_NE(text.find("Error opening the Blockpool"), std::string::npos) << text;
    // The index and the extractor had opened when the cluster slot refused. Only these two close,
    // extractor before index; the refusing slot gets no close, and the slots after it were never
    // tried.
    EXPECT_EQ(g_events, (std::vector<std::string>{"open index", "open extractor", "close extractor", "close index"}));
    EXPECT_FALSE(exists(pool_dir + "admin/file_lock.txt"));
    // Puts back the value that matches no slot, so the open that follows can succeed.
    g_failing_slot = BP_COMPONENT_COUNT;
    EXPECT_FALSE(open_and_close().unclean);
}

// The pages of every file of the pool, as mincore shows them: how many are
// resident, summed over the regular files under folder (links not
// followed); -1 when one cannot be told.
int64_t resident_pages(const std::string &folder, size_t *files = nullptr) {
    int64_t n = 0;
    size_t count = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        // is_regular_file looks through a symbolic link to its target, so links need the second
        // test to be left out.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        ++count;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st {};
        // Empty files add to the file count but have no pages, and mmap refuses a length of 0.
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            const size_t length = size_t(st.st_size);
            // Mapping a file does not read it in, so the measurement leaves the cache as it was.
            // The mapping is never accessed for the same reason.
            void *m = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
            const size_t page = size_t(sysconf(_SC_PAGESIZE));
            // mincore fills one byte per page, so the length is rounded up: 4097 bytes with pages
            // of 4096 need 2 entries.
            std::vector<unsigned char> in((length + page - 1) / page);
            const bool told = m != MAP_FAILED && mincore(m, length, in.data()) == 0;
            if (m != MAP_FAILED) munmap(m, length);
            // Checked after the munmap, so that the failure path has only the descriptor left to
            // release.
            if (!told) {
                ::close(fd);
                return -1;
            }
            // The lowest bit of each byte says whether the page is resident; the other bits are
            // masked off.
            for (unsigned char c : in) n += c & 1;
        }
        ::close(fd);
    }
    if (files != nullptr) *files = count;
    return n;
}

// What the open saw when it dropped its files' pages.
struct Dropped {
    int calls = 0;
    std::string folder;
    uint64_t files = 0;
    int64_t resident = -1;     // the pool's pages resident right after the drop
    size_t events = 0;         // components opened by then
    bool locked = false;       // the open's lock file there by then
};
// Globals, because the observer set in the test below is a lambda without captures and has no
// other way to reach the test's data.
Dropped g_dropped;
std::string g_dropped_pool;

// Every open of a pool reads what the disk holds: before it reads anything
// (no component open, no lock file yet) it drops the cached pages of every
// file under its directory, so that none of its files has a page resident
// when it starts reading them (a page a failed sync left in the cache,
// clean with bytes the disk never took, among them). Here the pool's files
// were synced and read just before, every page resident.
TEST_F(Blockpool, TheOpenDropsTheCachedPagesOfThePoolsFilesBeforeItReadsThem) {
    install_components();
    create();
    EXPECT_EQ(open_and_close().unclean, false);
    struct statfs fsinfo {};
    // On tmpfs and ramfs the page cache is itself the storage, so pages cannot be dropped. There,
    // and when statfs fails, the test skips only the resident count at its end and keeps all the
    // other checks.
    const bool pages_stay =
        statfs(pool_dir.c_str(), &fsinfo) != 0 || fsinfo.f_type == TMPFS_MAGIC || fsinfo.f_type == RAMFS_MAGIC;
    size_t files = 0;
    int64_t pages = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(pool_dir)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        ++files;
        // Synced and read: every page cached, clean.
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << entry.path();
        // Dirty pages cannot be discarded before they are written back, so the sync makes every
        // page one that a drop can remove.
        ASSERT_EQ(fdatasync(fd), 0);
        std::vector<char> buffer(1 << 16);
        // The bytes are not used; reading to the end of the file pulls all of its pages into the
        // cache.
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
        // Rounded up to units of 4096 bytes; the sum serves only the message of the last
        // expectation.
        pages += int64_t((entry.file_size() + 4095) / 4096);
    }
    ASSERT_GT(files, 5u);
    ASSERT_GT(resident_pages(pool_dir), 0) << "the pool's files are cached before the open";
    g_dropped = Dropped{};
    g_dropped_pool = pool_dir;
    g_events.clear();
    // Runs inside the open, at the moment of the drop, and records what is true just then:
    // resident pages, components opened so far, and whether the lock file exists. After the open
    // these could no longer be told, since it reads the files again and makes the lock.
    ml_page_drop_set_observer([](const char *folder, uint64_t n) {
        g_dropped.calls++;
        g_dropped.folder = folder;
        g_dropped.files = n;
        g_dropped.resident = resident_pages(g_dropped_pool);
        g_dropped.events = g_events.size();
        g_dropped.locked = exists(g_dropped_pool + "admin/file_lock.txt");
    });
    bp_blockpool_t *pool = nullptr;
    const std::string opened = open(&pool);
    // Removed before the first assertion that could leave the test, so the observer does not stay
    // installed for later tests.
    ml_page_drop_set_observer(nullptr);
    ASSERT_EQ(opened, "");
    close(pool);
    EXPECT_EQ(g_dropped.calls, 1) << "the open drops no cached page";
    // The folder is reported without its trailing slash, so one is added for the comparison.
    EXPECT_EQ(g_dropped.folder + "/", pool_dir);
    // The same number as counted before the open: no file was skipped, and none had been added by
    // then.
    EXPECT_EQ(g_dropped.files, files);
    EXPECT_EQ(g_dropped.events, 0u) << "a component opened before the drop";
    EXPECT_FALSE(g_dropped.locked) << "the open began before the drop";
    if (!pages_stay) EXPECT_EQ(g_dropped.resident, 0) << "of " << pages << " pages";
}

TEST_F(Blockpool, FlushMasks) {
    install_components();
    create();
    bp_blockpool_t *pool = nullptr;
    ASSERT_EQ(open(&pool), "");
    g_events.clear();
    lines.clear();
    // Gives the flush a state and a statistic to write; both are looked up on disk afterwards.
    bp_states_set(bp_blockpool_get_states(pool), BP_STATES_MIN_INDEX_FREQUENCY, 77);
    bp_statistics_add(bp_blockpool_get_statistics(pool), log, BP_STAT_INPUT_BYTES, 5);
    EXPECT_EQ(take(bp_flush(pool, BP_FLUSH_ALL, false, log, true)), "");
    // The mask reaches the components as single types, in a fixed order that is not numeric. The
    // cluster component serves four of them and is therefore called four times.
    EXPECT_EQ(g_events, (std::vector<std::string>{"flush blob 1024", "flush index 2", "flush cluster 256",
                                                   "flush cluster 16", "flush cluster 64", "flush cluster 512"}));
    EXPECT_TRUE(logged("Flushing \"States\" ..."));
    EXPECT_TRUE(bp_admin_test::has_line(bp_admin_test::python_read("states", pool_dir + "admin/states.dat"),
                                        "state 9 77"));
    // Loads the file into a separate object, as the pool's own statistics would hold the value
    // whether or not it had been written.
    bp_statistics_t *saved = bp_statistics_create();
    bp_statistics_load(saved, log, (pool_dir + "admin/statistics.dat").c_str());
    EXPECT_GE(bp_statistics_get(saved, BP_STAT_INPUT_BYTES), 5);
    bp_statistics_destroy(saved);
    // 160: both refused parts; the first refusal is kept.
    g_events.clear();
    int32_t code = 0;
    std::string text = take(bp_flush(pool, 160, false, log, false), &code);
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_EQ(text, "Reference count journal is unsupported.|");
    EXPECT_TRUE(g_events.empty());
    // Emptying asks the owners to empty; 0 does nothing.
    EXPECT_EQ(take(bp_flush(pool, BP_FLUSH_BLOB_TREE | BP_FLUSH_CLUSTER_CACHE, true, log, false)), "");
    EXPECT_EQ(take(bp_flush(pool, 0, false, log, false)), "");
    EXPECT_EQ(g_events, (std::vector<std::string>{"empty blob 1", "empty cluster 256"}));
    close(pool);
    // 5 is 1 + 4, Blob Tree and States, and the names come out in that order. The full mask gives
    // the single word "All" instead of a list.
    EXPECT_EQ(bp_flush_types_text(5), "Blob Tree, States");
    EXPECT_EQ(bp_flush_types_text(BP_FLUSH_ALL), "All");
    EXPECT_EQ(bp_flush_types_text(0), "");
    EXPECT_STREQ(bp_flush_type_name(512), "Cluster Queue");
}

// Remote updates change run-time settings at once; anything else is
// refused before the file is touched. Local updates reach the file only.
TEST_F(Blockpool, SettingsUpdates) {
    // Set before the creation so that the last case below, 100 + 1 = 101, is a raise of a known
    // threshold.
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD, 100);
    create();
    bp_blockpool_t *pool = nullptr;
    ASSERT_EQ(open(&pool), "");
    const std::string file = pool_dir + "admin/settings.dat";
    struct Case {
        uint64_t id;
        int64_t delta;
        int32_t code;  // 0: accepted
        const char *text;
    };
    // One case for each outcome: a run-time setting is accepted, one that needs a reopen is valid
    // but refused remotely, a create-time setting is fixed, and a tenure threshold may not rise.
    for (const Case &c : std::vector<Case>{
             {BP_SETTINGS_MAX_DISK, 1000, 0, ""},
             {BP_SETTINGS_INDEX_MUTEX_COUNT, 1, BP_ERROR_UNSUPPORTED, "IndexMutexCount_ can only be changed locally."},
             {BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 1024, BP_ERROR_BAD_SETTINGS, "Create-time settings are fixed"},
             {BP_SETTINGS_BLOB_TENURE_THRESHOLD, 1, BP_ERROR_BAD_SETTINGS, "BLOB tenure threshold cannot be increased"},
         }) {
        SCOPED_TRACE(bp_settings_name_of(c.id));
        const std::string before = read_file(file);
        // Derived from the current value, so that each case is a real change whatever the defaults
        // are.
        const int64_t value = bp_blockpool_get_setting(pool, c.id) + c.delta;
        bp_settings_array_t *array = bp_settings_array_create();
        bp_settings_array_set_integer(array, uint32_t(c.id), value);
        int32_t code = 0;
        std::string text = take(bp_blockpool_set_settings_remote(pool, array, log), &code);
        bp_settings_array_destroy(array);
        EXPECT_EQ(code, c.code) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        if (c.code == 0) {
            EXPECT_EQ(bp_blockpool_get_setting(pool, c.id), value);
            EXPECT_NE(read_file(file), before);
        } else {
            // A refusal leaves both sides alone: the file is the same byte for byte and the pool
            // does not report the new value.
            EXPECT_EQ(read_file(file), before);
            EXPECT_NE(bp_blockpool_get_setting(pool, c.id), value);
        }
    }
    // Extra parameters: a missing file is logged and accepted; a file that
    // is there is loaded.
    ml_kvparam_init();
    // Both names are set as absolute paths. Only the second file is made, just before its update,
    // so the first pass exercises the branch that tolerates a missing file.
    for (const char *name : {"missing.ini", "extra.ini"}) {
        if (std::string(name) == "extra.ini") std::ofstream(pool_dir + name) << "[pool]\nkey=value\n";
        bp_settings_array_t *ini = bp_settings_array_create();
        ASSERT_EQ(take(bp_settings_array_set_string(ini, BP_SETTINGS_INI_FILE_PATH, (pool_dir + name).c_str())), "");
        // Cleared in each pass, so the log check after the loop sees the lines of the second pass
        // only.
        lines.clear();
        EXPECT_EQ(take(bp_blockpool_set_settings_remote(pool, ini, log)), "") << name;
        bp_settings_array_destroy(ini);
    }
    EXPECT_TRUE(logged("Loaded extra parameters from " + pool_dir + "extra.ini."));
    bp_settings_array_t *none = bp_settings_array_create();
    ASSERT_EQ(take(bp_settings_array_set_string(none, BP_SETTINGS_INI_FILE_PATH, "")), "");
    // An empty path loads nothing, and it does not unload either: the key read from extra.ini is
    // still there below.
    EXPECT_EQ(take(bp_blockpool_set_settings_remote(pool, none, log)), "");
    bp_settings_array_destroy(none);
    // The key is the section name and the key in the file joined by a dot.
    rope *value = ml_kvparam_get_rope("pool.key");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(rope_cstr(value), "value");
    rope_destroy(value);
    ml_kvparam_fini();
    // A local update of a restart setting goes to the file, not the pool.
    const int64_t mutexes = bp_blockpool_get_setting(pool, BP_SETTINGS_INDEX_MUTEX_COUNT);
    bp_settings_array_t *array = bp_settings_array_create();
    bp_settings_array_set_integer(array, BP_SETTINGS_INDEX_MUTEX_COUNT, mutexes * 2);
    EXPECT_EQ(take(bp_blockpool_update_settings(pool, array, log)), "");
    bp_settings_array_destroy(array);
    // The running pool still has the old count after the local update; the doubled one shows only
    // after the close and the new open below.
    EXPECT_EQ(bp_blockpool_get_setting(pool, BP_SETTINGS_INDEX_MUTEX_COUNT), mutexes);
    close(pool);
    ASSERT_EQ(open(&pool), "");
    EXPECT_EQ(bp_blockpool_get_setting(pool, BP_SETTINGS_INDEX_MUTEX_COUNT), mutexes * 2);
    close(pool);
}

TEST_F(Blockpool, CloseWithoutSaveLeavesTheFiles) {
    create();
    bp_blockpool_t *pool = nullptr;
    ASSERT_EQ(open(&pool), "");
    // Taken after the open, so that anything the open itself writes is already part of the
    // comparison.
    std::string states = read_file(pool_dir + "admin/states.dat");
    std::string statistics = read_file(pool_dir + "admin/statistics.dat");
    bp_states_set(bp_blockpool_get_states(pool), BP_STATES_MIN_INDEX_FREQUENCY, 5);
    bp_statistics_add(bp_blockpool_get_statistics(pool), log, BP_STAT_INPUT_BYTES, 5);
    // The second argument turns saving off, so the changed state and the added bytes are lost with
    // the object.
    close(pool, false);
    EXPECT_EQ(read_file(pool_dir + "admin/states.dat"), states);
    EXPECT_EQ(read_file(pool_dir + "admin/statistics.dat"), statistics);
}

TEST_F(Blockpool, ASecondProcessIsRefusedAndAKilledOneLeavesThePoolUnclean) {
    create();
    // One pipe for each direction. The child reports 'o' for an open that worked or 'f' for one
    // that failed, then waits for a letter: 'c' makes it close the pool, any other makes it kill
    // itself.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        bp_blockpool_t *pool = bp_blockpool_create(pool_dir.c_str());
        char c = bp_blockpool_open(pool, BP_RECOVERY_FOREGROUND, nullptr) == nullptr ? 'o' : 'f';
        if (write(to_parent[1], &c, 1) != 1) _exit(2);
        if (read(to_child[0], &c, 1) != 1) _exit(2);
        if (c == 'c') {
            ml_error_stack *e = bp_blockpool_close(pool, true, nullptr);
            bp_blockpool_destroy(pool);
            _exit(e == nullptr ? 0 : 1);
        }
        raise(SIGKILL);
    }
    char c = 0;
    // Blocks until the child has finished its open, so the attempt below meets a live holder and
    // not one still starting.
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    bp_blockpool_t *pool = nullptr;
    int32_t code = 0;
    std::string text = open(&pool, &code);
    EXPECT_EQ(code, BP_ERROR_CONCURRENT_ACCESS) << text;
    EXPECT_NE(text.find("currently opened by a process"), std::string::npos) << text;
    EXPECT_TRUE(exists(pool_dir + "admin/file_lock.txt"));  // the holder's lock stays
    c = 'k';
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    int status = 0;
    // Waits until the child is gone before the pool is opened again; while it lived, that open
    // would be refused as concurrent.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The killed holder left its lock file: unclean, counted, remembered.
    ASSERT_EQ(open(&pool), "");
    EXPECT_TRUE(bp_integrity_is_unclean(bp_blockpool_get_integrity(pool)));
    EXPECT_TRUE(logged("The Blockpool was uncleanly shut down."));
    EXPECT_EQ(bp_statistics_get(bp_blockpool_get_statistics(pool), BP_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
    EXPECT_TRUE(bp_admin_test::has_line(bp_admin_test::python_read("states", pool_dir + "admin/states.dat"),
                                        "state 1 1"));
    close(pool);
    // Closed cleanly, but verify never ran: still unclean until marked clean.
    lines.clear();
    // The clean close before this did not clear the mark, so the reason logged is now an unclean
    // shutdown in the past rather than a fresh one.
    EXPECT_TRUE(open_and_close().unclean);
    EXPECT_TRUE(logged("has been shut down uncleanly in the past"));
    ASSERT_EQ(open(&pool), "");
    // The mark is lifted explicitly, and only the open after the next close shows the pool as
    // clean.
    EXPECT_EQ(take(bp_integrity_mark_clean(bp_blockpool_get_integrity(pool), log)), "");
    close(pool);
    EXPECT_FALSE(open_and_close().unclean);
    ::close(to_child[0]);
    ::close(to_child[1]);
    ::close(to_parent[0]);
    ::close(to_parent[1]);
}

// A pool left unclean whose next open fails keeps its lock file, so the
// open after that still finds it unclean.
TEST_F(Blockpool, AFailedOpenOfAnUncleanPoolKeepsItUnclean) {
    create();
    // The empty body means that the child dies right after its open, leaving only the lock file
    // behind.
    crash_child([](bp_blockpool_t *) {});
    const std::string file = pool_dir + "admin/settings.dat";
    const std::string image = read_file(file);
    std::string broken = image;
    broken[200] ^= 1;
    std::ofstream(file, std::ios::binary) << broken;
    bp_blockpool_t *pool = nullptr;
    EXPECT_NE(open(&pool), "");
    // In contrast to a failed open of a clean pool, which removes its lock: this file was there
    // before and is the evidence of the crash, so losing it would make the next open look clean.
    EXPECT_TRUE(exists(pool_dir + "admin/file_lock.txt"));
    std::ofstream(file, std::ios::binary) << image;
    EXPECT_TRUE(open_and_close().unclean);
    EXPECT_TRUE(logged("The Blockpool was uncleanly shut down."));
}

// A close whose states cannot be written leaves the pool unclean.
TEST_F(Blockpool, ACloseThatCannotSaveTheStatesLeavesThePoolUnclean) {
    create();
    bp_blockpool_t *pool = nullptr;
    ASSERT_EQ(open(&pool), "");
    // A changed state gives the close something to write, so that it reaches the failing write.
    bp_states_set(bp_blockpool_get_states(pool), BP_STATES_MIN_INDEX_FREQUENCY, 3);
    // The first admin-file write from here on fails with ENOSPC, which the close reports as
    // BP_ERROR_DISK_FULL.
    test_failure_points::arm("ADMIN_FILE_WRITE", 1, ENOSPC);
    int32_t code = 0;
    std::string text = take(bp_blockpool_close(pool, true, log), &code);
    // Disarmed before the reopening below, whose own writes must go through.
    test_failure_points::disarm();
    // The fixture's close() expects success, so this test closes and destroys the object by
    // itself.
    bp_blockpool_destroy(pool);
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << text;
    EXPECT_NE(text.find("Error closing the Blockpool."), std::string::npos) << text;
    EXPECT_TRUE(exists(pool_dir + "admin/file_lock.txt"));
    EXPECT_TRUE(open_and_close().unclean);
}

// Sessions of a crashed process held clusters 7 and 9 open: they are the
// suspects; a second crash after clusters were stamped with the new tag
// leaves them suspect again under a third tag.
TEST_F(Blockpool, IntegrityAfterCrashesWithOpenClusters) {
    create();
    // The tag of a clean open is the base that the tags after the crashes are compared with.
    const uint32_t tag0 = open_and_close().tag;
    // Opens one session journal per cluster and never closes it, so the kill leaves the clusters
    // recorded as open. The exit codes 4 and 5 tell in the status which of the two steps failed.
    auto hold_open = [](bp_blockpool_t *pool, std::vector<uint32_t> clusters) {
        for (uint32_t c : clusters) {
            bp_session_journal_t *sj = nullptr;
            if (bp_session_journal_create(bp_blockpool_get_settings(pool), nullptr, nullptr,
                                          bp_blockpool_get_master_journal(pool), &sj) != nullptr)
                _exit(4);
            if (bp_session_journal_open_clusters(sj, nullptr, {c}) != nullptr) _exit(5);
        }
    };
    crash_child([&](bp_blockpool_t *pool) { hold_open(pool, {7, 9}); });
    Seen first = open_and_close();
    EXPECT_TRUE(first.unclean);
    EXPECT_FALSE(first.all);
    EXPECT_EQ(first.suspects, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(first.tag, tag0 + 1);
    // The needs-check rule against the tag of this open.
    bp_blockpool_t *pool = nullptr;
    ASSERT_EQ(open(&pool), "");
    bp_integrity_t *g = bp_blockpool_get_integrity(pool);
    const uint32_t tag = bp_integrity_get_tag(g);
    EXPECT_EQ(tag, first.tag + 1);  // still unclean: every open checks with a new tag
    // Cluster 8 is no suspect and needs no check, whatever its tag. Cluster 9 is one: stamped with
    // the old tag it must be checked, stamped with the tag of this open it has been checked
    // already.
    EXPECT_FALSE(bp_integrity_cluster_needs_check(g, 8, 0));
    EXPECT_TRUE(bp_integrity_cluster_needs_check(g, 9, tag0));
    EXPECT_FALSE(bp_integrity_cluster_needs_check(g, 9, tag));
    close(pool);
    // A process opens (new tag T), stamps clusters with T and is killed: the
    // next open must not reuse T.
    uint32_t stamped = 0;
    // The child's memory is lost with it, so the tag comes back through a pipe. The parent reads
    // only after the child is dead, which works because these few bytes fit into the pipe's
    // buffer.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    crash_child([&](bp_blockpool_t *p) {
        uint32_t t = bp_integrity_get_tag(bp_blockpool_get_integrity(p));
        if (write(pipe_fds[1], &t, sizeof t) != sizeof t) _exit(6);
    });
    ASSERT_EQ(read(pipe_fds[0], &stamped, sizeof stamped), ssize_t(sizeof stamped));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_EQ(open(&pool), "");
    g = bp_blockpool_get_integrity(pool);
    // If the tag were used again, clusters stamped by the killed process would pass as already
    // checked in this open.
    EXPECT_GT(bp_integrity_get_tag(g), stamped);
    EXPECT_TRUE(bp_integrity_cluster_needs_check(g, 7, stamped));
    EXPECT_EQ(bp_integrity_get_suspects(g), (std::vector<uint32_t>{7, 9}));
    close(pool);
}

TEST_F(Blockpool, MissingJournalDirectoryMakesEveryClusterSuspect) {
    create();
    // Without the journals nothing tells which clusters were open, so any of them may be damaged
    // and all have to be checked.
    ASSERT_EQ(system(("rm -rf '" + pool_dir + "journal'").c_str()), 0);
    bp_blockpool_t *pool = nullptr;
    ASSERT_EQ(open(&pool), "");
    bp_integrity_t *g = bp_blockpool_get_integrity(pool);
    EXPECT_TRUE(bp_integrity_checks_all(g));
    EXPECT_TRUE(bp_integrity_cluster_needs_check(g, 12345, 0));
    // Even then a cluster stamped with the tag of this open is not checked a second time.
    EXPECT_FALSE(bp_integrity_cluster_needs_check(g, 12345, bp_integrity_get_tag(g)));
    close(pool);
}

// A child killed at each admin-file step (and at the final rename) of a
// creation leaves either no pool (a new creation then works) or a whole one.
TEST_F(Blockpool, CrashDuringCreateLeavesNoPoolOrAWholeOne) {
    install_components();
    auto points = bp_admin_test::crash_points();
    // Adds the rename that puts the finished pool in place, which is not among the common
    // admin-file points.
    points.push_back({"BLOCKPOOL_CREATE_RENAME", ML_FAILURE_POINT_KILL});
    int kills = 0;
    for (const auto &point : points) {
        // Moves the kill one hit further each round until a child gets through unkilled. A point
        // that is passed three times gives kills at counts 1 to 3, and round 4 ends the loop.
        for (uint64_t count = 1;; count++) {
            SCOPED_TRACE(std::string(point.name) + " #" + std::to_string(count));
            bool killed = bp_admin_test::run_killed(point, count, [&] {
                ml_error_stack *e = bp_blockpool_create_new(pool_dir.c_str(), settings, nullptr);
                _exit(e == nullptr ? 0 : 1);
            });
            // If the directory is there, the pool must open clean, with no half-made state
            // between. If it is not, a new creation must succeed despite whatever the killed one
            // left beside it.
            if (exists(pool_dir)) {
                EXPECT_FALSE(open_and_close().unclean);
            } else {
                create();
            }
            // Done before the loop can end, so that the next round and the next point both start
            // without a pool.
            ASSERT_EQ(system(("rm -rf '" + pool_dir + "'").c_str()), 0);
            if (!killed) break;
            kills++;
        }
    }
    // Guards against a test that passes because its points were never reached.
    EXPECT_GE(kills, 20);
}

// A child killed at each admin-file write, sync and rename of an open and
// close reopens: every admin file reads as the old or the new one.
TEST_F(Blockpool, CrashDuringOpenAndCloseReopens) {
    create();
    int kills = 0;
    for (const auto &point : bp_admin_test::crash_points()) {
        for (uint64_t count = 1;; count++) {
            SCOPED_TRACE(std::string(point.name) + " #" + std::to_string(count));
            bool killed = bp_admin_test::run_killed(point, count, [&] {
                bp_blockpool_t *pool = bp_blockpool_create(pool_dir.c_str());
                if (bp_blockpool_open(pool, BP_RECOVERY_FOREGROUND, nullptr) != nullptr) _exit(1);
                // The value changes with each round, so the close has a new state to write.
                bp_states_set(bp_blockpool_get_states(pool), BP_STATES_MIN_INDEX_FREQUENCY, int64_t(count));
                ml_error_stack *e = bp_blockpool_close(pool, true, nullptr);
                _exit(e == nullptr ? 0 : 1);
            });
            // Both copies are read directly, before the next open gets a chance to rewrite them.
            for (const char *file : {"admin/states.dat", "backup/admin/states.dat"}) {
                bp_states_t *states = bp_states_create();
                EXPECT_EQ(take(bp_states_read(states, nullptr, nullptr, (pool_dir + file).c_str(), true)), "")
                    << file;
                bp_states_destroy(states);
            }
            Seen seen = open_and_close();
            // Only killed rounds are checked. The round that runs through says nothing about being
            // clean, because the pool stays marked from the kills before it.
            if (killed) {
                EXPECT_TRUE(seen.unclean);
            }
            if (!killed) break;
            kills++;
        }
    }
    EXPECT_GE(kills, 10);
}

}  // namespace
