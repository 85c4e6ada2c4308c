// Fences: which open domains a failure reaches (paths however spelled, a
// structure's own files), the refusal's text and code, nesting, a domain's
// reopen, the notice; and the renames, removals and folder syncs of the
// file layers under a fence and when they fail.
#include "common/disk/ml_fence.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/disk/bplustree.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_disk_array.h"
#include "common/disk/ml_disk_bitmap.h"
#include "common/disk/ml_disk_heap.h"
#include "common/disk/ml_disk_stash.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/test_capture.h"

namespace {

class FenceTest : public test_capture::BankTest {};

std::string text_of(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string s = ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    return s;
}

TEST_F(FenceTest, AFailureFencesEveryOpenDomainHoldingTheFileAndNoOther) {
    std::vector<std::string> notices;
    auto note = [](void *context, const char *cause) {
        static_cast<std::vector<std::string> *>(context)->push_back(cause);
    };
    ml_fence *pool = ml_fence_open("/fence-test/pool", note, &notices);
    ml_fence *inner = ml_fence_open("/fence-test/pool/blobs/", note, &notices);
    ml_fence *other = ml_fence_open("/fence-test/pool2", note, &notices);

    EXPECT_EQ(ml_fence_check("/fence-test/pool/blobs/heap.dat"), nullptr);
    EXPECT_TRUE(ml_fence_failed("/fence-test/pool/blobs/heap.dat", "fdatasync", EIO));
    EXPECT_TRUE(ml_fence_is_fenced(pool));
    EXPECT_TRUE(ml_fence_is_fenced(inner));
    EXPECT_FALSE(ml_fence_is_fenced(other)) << "a folder whose name only starts like the pool's";
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "fdatasync of \"/fence-test/pool/blobs/heap.dat\" failed: Input/output error");

    // A second failure keeps the first cause and tells no one again.
    EXPECT_TRUE(ml_fence_failed("/fence-test/pool/index/a.dat", "pwrite", ENOSPC));
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(ml_fence_cause(pool), notices[0]);

    // Every file of the pool is refused, naming the first failure; the other pool's are not.
    ml_error_stack *e = ml_fence_check("/fence-test/pool/clusters/c1");
    ASSERT_NE(e, nullptr);
    ml_error_stack *eio = ml_error_stack_create_os_error(EIO, "x");
    EXPECT_EQ(ml_error_stack_code(e), ml_error_stack_code(eio)) << "the first failure's code";
    ml_error_stack_destroy(eio);
    std::string t = text_of(e);
    EXPECT_NE(t.find("heap.dat"), std::string::npos) << t;
    EXPECT_NE(t.find("fdatasync"), std::string::npos) << t;
    EXPECT_NE(t.find("opened again"), std::string::npos) << t;
    EXPECT_EQ(ml_fence_check("/fence-test/pool2/x"), nullptr);
    EXPECT_FALSE(ml_fence_failed("/elsewhere/file", "fsync", EIO)) << "no domain holds it";

    // The inner domain opened anew starts unfenced; the pool still refuses its files.
    ml_fence_close(inner);
    inner = ml_fence_open("/fence-test/pool/blobs", note, &notices);
    EXPECT_FALSE(ml_fence_is_fenced(inner));
    EXPECT_NE(text_of(ml_fence_check("/fence-test/pool/blobs/heap.dat")), "");

    // Once the pool closes and opens anew, nothing is refused.
    ml_fence_close(pool);
    EXPECT_EQ(ml_fence_check("/fence-test/pool/blobs/heap.dat"), nullptr);
    pool = ml_fence_open("/fence-test/pool/", note, &notices);
    EXPECT_EQ(ml_fence_check("/fence-test/pool/blobs/heap.dat"), nullptr);
    ml_fence_close(pool);
    ml_fence_close(inner);
    ml_fence_close(other);
}

// A fenced store kept in memory while a second object of it opens: its
// domains (the store's own and one nested in it, fenced or not) are taken
// out of force; meanwhile the new object's domains alone judge the folder's
// files (a failure fences the new ones only), then the old ones are put
// back with their first cause. A domain beside the folder is left alone.
TEST_F(FenceTest, ASuspendedStoresDomainsRefuseNothingAndComeBackAsTheyWere) {
    ml_fence *old_pool = ml_fence_open("/fence-test/s/pool", nullptr, nullptr);
    ml_fence *old_inner = ml_fence_open_files("/fence-test/s/pool/index/i_", {"data.dat"}, nullptr, nullptr);
    ml_fence *beside = ml_fence_open("/fence-test/s/pool2", nullptr, nullptr);
    ASSERT_TRUE(ml_fence_failed("/fence-test/s/pool/blobs/heap.dat", "fdatasync", EIO));
    ASSERT_TRUE(ml_fence_failed("/fence-test/s/pool2/x", "pwrite", EIO));
    const std::string cause = ml_fence_cause(old_pool);
    ASSERT_FALSE(ml_fence_is_fenced(old_inner));

    ml_fence_suspension *old = ml_fence_suspend("/fence-test/s/pool/");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(ml_fence_check("/fence-test/s/pool/blobs/heap.dat"), nullptr);
    EXPECT_NE(text_of(ml_fence_check("/fence-test/s/pool2/x")), "") << "a domain beside the folder";
    ml_fence *fresh = ml_fence_open("/fence-test/s/pool", nullptr, nullptr);
    EXPECT_FALSE(ml_fence_is_fenced(fresh));
    EXPECT_TRUE(ml_fence_failed("/fence-test/s/pool/index/i_data.dat", "fdatasync", ENOSPC));
    EXPECT_TRUE(ml_fence_is_fenced(fresh));
    EXPECT_FALSE(ml_fence_is_fenced(old_inner)) << "a failure while taken out fenced it";
    EXPECT_EQ(ml_fence_cause(old_pool), cause);
    ml_fence_close(fresh);
    EXPECT_EQ(ml_fence_check("/fence-test/s/pool/blobs/heap.dat"), nullptr);

    ml_fence_resume(old);
    const std::string refused = text_of(ml_fence_check("/fence-test/s/pool/clusters/c1"));
    EXPECT_NE(refused.find("heap.dat"), std::string::npos) << refused;
    EXPECT_TRUE(ml_fence_is_fenced(old_pool));
    EXPECT_EQ(ml_fence_suspend("/fence-test/elsewhere"), nullptr);
    // Taken out and put back once more, then closed: nothing stays fenced.
    ml_fence_resume(ml_fence_suspend("/fence-test/s/pool"));
    ml_fence_close(old_inner);
    ml_fence_close(old_pool);
    EXPECT_EQ(ml_fence_check("/fence-test/s/pool/clusters/c1"), nullptr);
    ml_fence_close(beside);
    EXPECT_EQ(ml_fence_check("/fence-test/s/pool2/x"), nullptr);
}

TEST_F(FenceTest, ADomainOfFilesHoldsOnlyThoseWithItsPrefix) {
    ml_fence *strands = ml_fence_open_files("/fence-test/d/blobs_", {"index", "data.dat"}, nullptr, nullptr);
    EXPECT_FALSE(ml_fence_failed("/fence-test/d/blobs_b_index", "pwrite", EIO)) << "a sibling named with the prefix";
    EXPECT_FALSE(ml_fence_failed("/fence-test/d/other_data.dat", "pwrite", EIO));
    EXPECT_FALSE(ml_fence_is_fenced(strands));
    EXPECT_TRUE(ml_fence_failed("/fence-test/d/blobs_index", "fdatasync", EIO));
    EXPECT_TRUE(ml_fence_is_fenced(strands));
    EXPECT_NE(text_of(ml_fence_check("/fence-test/d/blobs_data.dat")), "");
    EXPECT_EQ(ml_fence_check("/fence-test/d/other_data.dat"), nullptr);
    ml_fence_close(strands);
}

// Only a write refused for space before any byte of it was written is known
// to have changed nothing; a part written, or any other error, is not.
TEST_F(FenceTest, OnlyAWriteRefusedForSpaceBeforeAnyByteChangedNothing) {
    struct Case {
        int number;
        uint64_t written;
        bool nothing;
    };
    const Case cases[] = {
        {ENOSPC, 0, true}, {EDQUOT, 0, true}, {ENOSPC, 1, false}, {EDQUOT, 4096, false},
        {EIO, 0, false},   {0, 0, false},     {EROFS, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ml_fence_changed_nothing(c.number, c.written), c.nothing) << c.number << " " << c.written;
}

// Every spelling of a file under a domain's folder fences it, and is
// refused once it is fenced: "..", ".", repeated slashes, a path relative
// to the working folder, a symbolic link to the folder (the domain opened
// by the real path, or by the link), a failed file whose folder is gone.
TEST_F(FenceTest, APathFencesHoweverItIsSpelled) {
    disk_test::TempDir tmp;
    const std::string t = tmp.dir;
    std::filesystem::create_directories(t + "/pool/sub");
    std::filesystem::create_directories(t + "/other");
    std::filesystem::create_directory_symlink(t + "/pool", t + "/link");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        const char *domain;    // under t
        std::string reported;  // "" + t + ... or relative to t
        bool from_t;           // the working folder is t
    };
    const Case cases[] = {
        {"/pool", t + "/other/../pool/x", false},
        {"/pool", t + "//pool/x", false},
        {"/pool", t + "/./pool/x", false},
        {"/pool", t + "/pool//sub/./x", false},
        {"/pool", "./pool/x", true},
        {"/pool", "pool/sub/../x", true},
        {"/pool/", t + "/pool", false},
        {"/pool", t + "/pool/", false},
        {"/pool", t + "/link/x", false},
        {"/link", t + "/pool/x", false},
        {"/link/", t + "/other/../pool/sub/x", false},
        {"/pool", t + "/link/gone/x", false},
        {"//pool/.", t + "/pool/x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " <- " + c.reported);
        ml_fence *domain = ml_fence_open((t + c.domain).c_str(), nullptr, nullptr);
        ASSERT_NE(domain, nullptr);
        if (c.from_t) ASSERT_EQ(chdir(t.c_str()), 0);
        EXPECT_TRUE(ml_fence_failed(c.reported.c_str(), "fdatasync", EIO));
        EXPECT_TRUE(ml_fence_is_fenced(domain));
        EXPECT_NE(text_of(ml_fence_check(c.reported.c_str())), "") << "the same spelling checked";
        ASSERT_EQ(chdir(cwd), 0);
        ml_fence_close(domain);
        // Fenced by the plain path, the respelled one is refused too.
        domain = ml_fence_open((t + c.domain).c_str(), nullptr, nullptr);
        EXPECT_TRUE(ml_fence_failed((t + "/pool/y").c_str(), "fdatasync", EIO));
        if (c.from_t) ASSERT_EQ(chdir(t.c_str()), 0);
        EXPECT_NE(text_of(ml_fence_check(c.reported.c_str())), "");
        ASSERT_EQ(chdir(cwd), 0);
        ml_fence_close(domain);
    }
    // A folder beside it whose name starts alike is no part of it.
    ml_fence *domain = ml_fence_open((t + "/pool").c_str(), nullptr, nullptr);
    std::filesystem::create_directories(t + "/pool2");
    EXPECT_FALSE(ml_fence_failed((t + "/pool2/x").c_str(), "fdatasync", EIO));
    EXPECT_FALSE(ml_fence_failed((t + "/pool/../pool2/x").c_str(), "fdatasync", EIO));
    EXPECT_FALSE(ml_fence_is_fenced(domain));
    ml_fence_close(domain);
}

// A domain of files holds exactly its structure's files, however spelled;
// not another structure's whose name starts with its prefix.
TEST_F(FenceTest, ADomainOfFilesHoldsExactlyItsOwnFiles) {
    disk_test::TempDir tmp;
    const std::string t = tmp.dir;
    struct Case {
        std::string reported;
        bool held;
    };
    const Case cases[] = {
        {t + "/a_data.dat", true},
        {t + "/a_index_journal.dat", true},
        {t + "//./a_index.dat", true},
        {t + "/x/../a_data.dat", true},
        {t + "/a_b_data.dat", false},
        {t + "/a_b_index.dat", false},
        {t + "/a_data.dat.old", false},
        {t + "/a_", false},
        {t + "/", false},
        {t + "/sub/a_data.dat", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        ml_fence *a = ml_fence_open_files((t + "/a_").c_str(), {"data.dat", "index.dat", "index_journal.dat"},
                                          nullptr, nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(ml_fence_failed(c.reported.c_str(), "pwrite", EIO), c.held);
        EXPECT_EQ(ml_fence_is_fenced(a), c.held);
        ml_fence_close(a);
    }
}

// A domain over nothing would hold every path (or none): refused.
TEST_F(FenceTest, ADomainOverNoFolderIsRefused) {
    EXPECT_EQ(ml_fence_open("", nullptr, nullptr), nullptr);
    EXPECT_EQ(ml_fence_open(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(ml_fence_open_files("", {"data.dat"}, nullptr, nullptr), nullptr);
    EXPECT_EQ(ml_fence_open_files("/fence-test/d/", {"data.dat"}, nullptr, nullptr), nullptr);
    EXPECT_EQ(ml_fence_open_files("/fence-test/d/a_", {}, nullptr, nullptr), nullptr);
    EXPECT_FALSE(ml_fence_failed("/anything/at/all", "pwrite", EIO));
    // A relative folder is taken from the working folder at the open.
    ml_fence *here = ml_fence_open("fence-test-here", nullptr, nullptr);
    ASSERT_NE(here, nullptr);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_TRUE(ml_fence_failed((std::string(cwd) + "/fence-test-here/x").c_str(), "pwrite", EIO));
    ml_fence_close(here);
}

// The renames, removals and folder syncs of the file layers, over the
// files of a folder: each fills the folder with what it works on.
struct Change {
    const char *name;
    const char *fault;  // the file layer's operation to fail ("" for none that can be failed)
    bool space;         // a failure for space applies (and changes nothing)
    std::function<ml_error_stack *(const std::string &t)> run;
};

void put(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
}

void fill(const std::string &t) {
    put(t + "/a", "a");
    put(t + "/arr.dat", "arr");
    put(t + "/multi/0.dat", "m0");
    put(t + "/multi/1.dat", "m1");
    put(t + "/b.dat", "runs");
    put(t + "/b_counts.dat", "counts");
    put(t + "/s.dat", "stash");
    put(t + "/s_journal.dat", "journal");
    put(t + "/t_journal.dat", "other journal");
    put(t + "/n_index.dat", "index");
    put(t + "/n_index_journal.dat", "index journal");
}

// Every file under t and its content.
std::map<std::string, std::string> files_of(const std::string &t) {
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(t)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::stringstream b;
        b << in.rdbuf();
        out[e.path().string().substr(t.size())] = b.str();
    }
    return out;
}

const std::vector<Change> &changes() {
    static const std::vector<Change> list = {
        {"rename of a file", "rename", true,
         [](const std::string &t) { return ml_io_array_file_rename(nullptr, (t + "/a").c_str(), (t + "/a2").c_str()); }},
        {"removal of a file", "remove", false, [](const std::string &t) { return ml_io_remove_file((t + "/a").c_str()); }},
        {"folder sync", "dirsync", false, [](const std::string &t) { return ml_io_sync_folder(t.c_str()); }},
        {"disk array removal (one file)", "remove", false,
         [](const std::string &t) { return ml_disk_array_delete((t + "/arr").c_str(), ".dat", 1, nullptr, nullptr); }},
        {"disk array removal (a folder)", "", false,
         [](const std::string &t) { return ml_disk_array_delete((t + "/multi/").c_str(), ".dat", 2, nullptr, nullptr); }},
        {"disk array rename", "rename", true,
         [](const std::string &t) { return ml_disk_array_rename((t + "/arr").c_str(), (t + "/arr2").c_str(), ".dat", 1); }},
        {"bitmap removal", "remove", false, [](const std::string &t) { return ml_disk_bitmap_delete((t + "/b").c_str()); }},
        {"bitmap rename", "rename", true,
         [](const std::string &t) {
             bool renamed = false;
             return ml_disk_bitmap_rename((t + "/b").c_str(), (t + "/b2").c_str(), nullptr, nullptr, false, &renamed);
         }},
        {"stash removal", "remove", false, [](const std::string &t) { return ml_disk_stash_delete((t + "/s").c_str()); }},
        {"tree removal", "remove", false, [](const std::string &t) { return bplustree_delete_files((t + "/n_index").c_str()); }},
        {"stash put in place of another", "remove", false,
         [](const std::string &t) { return ml_disk_stash_replace_closed((t + "/s").c_str(), (t + "/t").c_str()); }},
        {"stash files renamed", "rename", true,
         [](const std::string &t) { return ml_disk_stash_rename_files((t + "/s").c_str(), (t + "/u").c_str()); }},
        {"strand system's folder sync", "dirsync", false,
         [](const std::string &t) { return ml_strand_system_sync_directory(t + "/", "n"); }},
    };
    return list;
}

int g_fault = 0;
const char *g_fault_operation = "";

// Under a fenced domain, each is refused naming the fence and changes
// nothing: over a folder (a pool's) and over a strand system's own files
// where the change is one of that system's.
TEST_F(FenceTest, EveryRenameRemovalAndFolderSyncUnderAFenceIsRefusedAndChangesNothing) {
    for (const bool strand : {false, true}) {
        for (const Change &c : changes()) {
            const std::string name = c.name;
            if (strand && name != "tree removal" && name != "strand system's folder sync") continue;
            SCOPED_TRACE(name + (strand ? " (a strand system's domain)" : " (a folder's domain)"));
            disk_test::TempDir tmp;
            fill(tmp.dir);
            ml_fence *domain = strand ? ml_fence_open_files((tmp.dir + "/n_").c_str(),
                                                            {"data.dat", "index.dat", "index_journal.dat"}, nullptr,
                                                            nullptr)
                                      : ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
            ASSERT_TRUE(ml_fence_failed((tmp.dir + (strand ? "/n_data.dat" : "/x")).c_str(), "fdatasync", EIO));
            const auto before = files_of(tmp.dir);
            int32_t code = 0;
            const std::string t = disk_test::take(c.run(tmp.dir), &code);
            EXPECT_NE(t.find("takes no change until it is opened again"), std::string::npos) << t;
            EXPECT_EQ(files_of(tmp.dir), before);
            ml_fence_close(domain);
        }
    }
}

// Each failing with EIO fences the domain, keeping the error number (the
// answer's code and the fence's cause); a rename refused for space changes
// nothing and fences nothing, answered as no space.
TEST_F(FenceTest, AFailedRenameRemovalOrFolderSyncFencesKeepingItsErrorNumber) {
    ml_array_file_set_fault([](const char *operation, const char *) {
        return strcmp(operation, g_fault_operation) == 0 ? g_fault : 0;
    });
    for (const int number : {EIO, ENOSPC}) {
        for (const Change &c : changes()) {
            if (c.fault[0] == '\0' || (number == ENOSPC && !c.space)) continue;
            SCOPED_TRACE(std::string(c.name) + " failing with " + strerror(number));
            disk_test::TempDir tmp;
            fill(tmp.dir);
            ml_fence *domain = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
            // The strand system's own domain learns of its folder's failure too.
            ml_fence *strand = ml_fence_open_files((tmp.dir + "/n_").c_str(), {"data.dat"}, nullptr, nullptr);
            g_fault = number;
            g_fault_operation = c.fault;
            int32_t code = 0;
            const std::string t = disk_test::take(c.run(tmp.dir), &code);
            g_fault = 0;
            EXPECT_NE(t.find(strerror(number)), std::string::npos) << t;
            if (number == ENOSPC) {
                EXPECT_TRUE(code == ML_ERROR_NO_SPACE || code == ML_DISK_STASH_NO_SPACE) << code << " " << t;
                EXPECT_FALSE(ml_fence_is_fenced(domain));
            } else {
                EXPECT_TRUE(ml_fence_is_fenced(domain));
                EXPECT_NE(ml_fence_cause(domain).find(strerror(EIO)), std::string::npos) << ml_fence_cause(domain);
                int32_t refused = 0;
                disk_test::take(ml_fence_check((tmp.dir + "/a").c_str()), &refused);
                EXPECT_EQ(refused, ml_os_error_code(EIO));
                if (std::string(c.name) == "strand system's folder sync") EXPECT_TRUE(ml_fence_is_fenced(strand));
            }
            ml_fence_close(strand);
            ml_fence_close(domain);
        }
    }
    // A disk heap whose folder sync fails at its creation keeps the failure
    // and fences its store.
    disk_test::TempDir tmp;
    ml_fence *domain = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
    g_fault = EIO;
    g_fault_operation = "dirsync";
    uint64_t size = 0;
    const std::string t = disk_test::take(
        ml_disk_heap_create((tmp.dir + "/h.dat").c_str(), nullptr, 512, 4, 1, nullptr, &size));
    g_fault = 0;
    EXPECT_NE(t.find(strerror(EIO)), std::string::npos) << t;
    EXPECT_TRUE(ml_fence_is_fenced(domain));
    ml_fence_close(domain);
    ml_array_file_set_fault(nullptr);
}

}  // namespace
