// Where cluster bodies live: the body tree's arithmetic and directories (see
// the header).
#include "blockpool/store/cluster/bp_cluster_body_tree_path.h"

#include <stdio.h>

#include <vector>

#include "blockpool/store/cluster/bp_cluster_body_file.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/dirread.h"
#include "common/runtime/filetype.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace bp {

namespace {

// Turns a cluster number into directory and file names by splitting x = n - 1 into digits, and
// turns names found on disk back into digits. The first direction serves the makers of
// directories, which work from the top level down so that a parent exists before its child. The
// second serves the search for the highest cluster, which enters the largest digit first and steps
// back when that subtree holds no body. The wrappers report errors as pointers, and these leave
// here as exceptions.
constexpr uint32_t LOG_WARNING = 6;

// A decimal number made of digits only, or -1.
int64_t parse_decimal(const std::string &text) {
    // At most nine digits keeps the value below one thousand million, so the loop cannot overflow.
    // Leading zeros are accepted: "0045" gives 45.
    if (text.empty() || text.size() > 9) return -1;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool ends_with(const std::string &s, const char *suffix) {
    std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

void throw_if(ml_error_stack *e) {
    if (e != nullptr) throw ml::ErrorStack(e);
}

void warn_foreign(ml_log *log, const std::string &path) {
    if (log != nullptr) ML_LOG(log, LOG_WARNING, "Found foreign file \"%s\" in repository. Ignored.", path.c_str());
}

// The entries of one directory with their kinds.
struct Entry {
    std::string name;
    uint32_t kind;
};

// Collects the whole directory before returning, so the search has closed this reader by the time
// it descends into a child directory.
std::vector<Entry> read_directory(const std::string &directory) {
    std::vector<Entry> entries;
    dirread *reader = nullptr;
    throw_if(bp_wrap_directory_open(true, directory.c_str(), &reader));
    rope *name = rope_create_cstr(nullptr);
    ml_error_stack *e = nullptr;
    for (;;) {
        bool end = false;
        uint32_t kind = 0;
        rope_clear(name);
        e = bp_wrap_directory_next(true, reader, name, &end, &kind);
        if (e != nullptr || end) break;
        entries.push_back({std::string(rope_cstr(name), rope_length(name)), kind});
    }
    rope_destroy(name);
    // The reader is closed even after a failed read, and only then is an error thrown, so no
    // handle stays open.
    throw_if(ml_error_stack_keep_first(e, bp_wrap_directory_close(true, reader)));
    return entries;
}

}  // namespace

ClusterBodyTreePath::ClusterBodyTreePath(const std::string &directory, bp_statistics_t *statistics,
                                         const bp_settings_t *settings)
    : blockpool_directory_(directory), statistics_(statistics) {
    // The paths below are built by plain concatenation, so each directory string must end with a
    // slash.
    if (!blockpool_directory_.empty() && blockpool_directory_.back() != '/') blockpool_directory_ += '/';
    tree_directory_ = blockpool_directory_ + "cluster_bodies/";
    furcation_ = static_cast<uint32_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_TREE_FURCATION));
    depth_ = static_cast<uint32_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_TREE_DEPTH));
}

ClusterBodyTreePath::~ClusterBodyTreePath() { magic1_ = DEAD1; }

// The two marks are the first and the last data member, so a stray overwrite from either side is
// likely to hit one of them.
void ClusterBodyTreePath::check() const {
    ML_ASSERT(magic1_ == MAGIC1, "Cluster body tree path MAG1.");
    ML_ASSERT(magic2_ == MAGIC2, "Cluster body tree path MAG2.");
}

// Divides by F once per level and takes the remainder. With F = 100 and x = 12345, level 0 gives
// 45, level 1 gives 23 and level 2 gives 1; levels above the number's length give 0.
uint64_t ClusterBodyTreePath::digit(uint32_t x, uint32_t level) const {
    ML_ASSERT(level <= 100, "Digit arg.");
    ML_ASSERT(furcation_ >= 1 && furcation_ <= 65536, "Base arg.");
    if (furcation_ <= 1) return 0;
    uint64_t v = x;
    for (uint32_t i = 0; i < level && v != 0; i++) v /= furcation_;
    return v % furcation_;
}

std::string ClusterBodyTreePath::directory_path(uint32_t cluster) const {
    check();
    ML_ASSERT(cluster != 0, "Cluster is zero.");
    std::string path = tree_directory_;
    char part[32];
    // Counts from D - 1 down to 1, because digit 0 belongs to the file name. With F = 100 and D =
    // 3, cluster 12346 gives "02_0001/01_0023/"; with D = 1 the loop does not run and bodies lie
    // directly in the tree directory.
    for (uint32_t level = depth_; level-- > 1;) {
        snprintf(part, sizeof part, "%02u_%04lu/", level, static_cast<unsigned long>(digit(cluster - 1, level)));
        path += part;
    }
    return path;
}

std::string ClusterBodyTreePath::file_name(uint32_t cluster, bool temporary) const {
    check();
    ML_ASSERT(cluster != 0, "Cluster is zero.");
    char name[32];
    snprintf(name, sizeof name, "%04lu%s", static_cast<unsigned long>(digit(cluster - 1, 0)),
             temporary ? ".tmp" : ".dat");
    // Four digits and the suffix are exactly 8 characters, so the cut changes only five-digit
    // names: "12345.dat" becomes "12345.da". parse_file_name relies on this fixed length.
    return std::string(name).substr(0, 8);
}

std::string ClusterBodyTreePath::file_path(uint32_t cluster, bool temporary) const {
    return directory_path(cluster) + file_name(cluster, temporary);
}

// With F = 100 this holds for clusters 1, 101, 201 and so on, where digit 0 of n - 1 is 0.
bool ClusterBodyTreePath::starts_leaf(uint32_t cluster) const {
    return cluster == 1 || (cluster - 1) % furcation_ == 0;
}

int64_t ClusterBodyTreePath::parse_directory_name(const std::string &name, uint32_t level) const {
    // Two digits of level, an underscore and four or five digits of value make 7 or 8 characters.
    // The length test must come first, since name[2] is read next.
    if (name.size() != 7 && name.size() != 8) return -1;
    if (name[2] != '_') return -1;
    if (parse_decimal(name.substr(0, 2)) != int64_t(level)) return -1;
    int64_t d = parse_decimal(name.substr(3));
    if (d < 0 || d >= int64_t(furcation_)) return -1;
    return d;
}

int64_t ClusterBodyTreePath::parse_file_name(const std::string &name) const {
    if (name.size() != 8) return -1;
    int64_t d = -1;
    if (ends_with(name, ".dat") || ends_with(name, ".tmp")) {
        d = parse_decimal(name.substr(0, 4));
    } else if (furcation_ > 9999 && (ends_with(name, ".da") || ends_with(name, ".tm"))) {
        // Five-digit names: the body (".da") and its temporary body (".tm"),
        // both written by this tree when F is above 10000.
        d = parse_decimal(name.substr(0, 5));
    }
    // A digit of F or more cannot come from digit(), so with F = 100 the name "0100.dat" is
    // foreign although it is well formed.
    if (d < 0 || d >= int64_t(furcation_)) return -1;
    return d;
}

// Relies on clusters being added in ascending order: a cluster inside a leaf returns at once,
// because the first cluster of that leaf made its directories.
void ClusterBodyTreePath::create_cluster_directory(ml_log *log, uint32_t cluster) const {
    check();
    ML_ASSERT(cluster != 0, "Cluster is zero.");
    if (!starts_leaf(cluster)) return;
    std::string walk = tree_directory_;
    ml_error_stack *e = nullptr;
    bool missing = false;
    char part[32];
    for (uint32_t level = depth_; level-- > 1;) {
        std::string parent = walk;
        snprintf(part, sizeof part, "%02u_%04lu/", level, static_cast<unsigned long>(digit(cluster - 1, level)));
        walk += part;
        // A level whose digit equals that of the cluster before already has its directory. With F
        // = 100 and D = 3, cluster 201 makes only "01_0002", while cluster 10001 makes "02_0001"
        // and "01_0000" below it. Cluster 1 has no predecessor and makes all levels.
        if (cluster != 1 && digit(cluster - 1, level) == digit(cluster - 2, level)) continue;
        e = bp_cluster_body_directory_make(statistics_, log, walk, &missing);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error creating cluster directory.");
            break;
        }
        e = bp_cluster_body_directory_sync(statistics_, log, parent, &missing);
        if (e != nullptr) break;
    }
    // An error with missing set means that a directory expected to be there is gone, so the error
    // is dropped and the whole chain is rebuilt instead.
    if (e != nullptr && missing) {
        ml_error_stack_destroy(e);
        recreate_cluster_directories(log, cluster);
        return;
    }
    throw_if(e);
}

void ClusterBodyTreePath::ensure_directory(ml_log *log, const std::string &directory) const {
    bool exists = false;
    ml_error_stack *e = bp_wrap_path_exists(statistics_, log, directory.c_str(), &exists);
    if (e == nullptr && !exists) e = bp_cluster_body_directory_make(statistics_, log, directory, nullptr);
    if (e != nullptr) {
        ml_error_stack_push(e, "Internal reference #%s.", "3F0CC7B7");
        ml_error_stack_push(e, "Error re-creating directory \"%s\".", directory.c_str());
        throw ml::ErrorStack(e);
    }
}

void ClusterBodyTreePath::recreate_cluster_directories(ml_log *log, uint32_t cluster) const {
    check();
    ML_ASSERT(cluster != 0, "Cluster is zero.");
    // The order matters: the Blockpool directory holds the tree directory, which holds the levels.
    ensure_directory(log, blockpool_directory_);
    ensure_directory(log, tree_directory_);
    std::string walk = tree_directory_;
    char part[32];
    for (uint32_t level = depth_; level-- > 1;) {
        std::string parent = walk;
        snprintf(part, sizeof part, "%02u_%04lu/", level, static_cast<unsigned long>(digit(cluster - 1, level)));
        walk += part;
        ensure_directory(log, walk);
        // The parent is synced even if the child was already there, since an earlier attempt may
        // have stopped between making and syncing it.
        throw_if(bp_cluster_body_directory_sync(statistics_, log, parent, nullptr));
    }
}

void ClusterBodyTreePath::ensure_base_directories(ml_log *log) const {
    check();
    for (const std::string &directory : {blockpool_directory_, tree_directory_}) {
        bool exists = false;
        throw_if(bp_wrap_path_exists(statistics_, log, directory.c_str(), &exists));
        if (exists) continue;
        if (log != nullptr)
            ML_LOG(log, LOG_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                   directory.c_str(), "CFC22D9F");
        throw_if(bp_cluster_body_directory_make(statistics_, log, directory, nullptr));
    }
}

void ClusterBodyTreePath::sync_directory(ml_log *log, const std::string &directory) const {
    check();
    throw_if(bp_cluster_body_directory_sync(statistics_, log, directory, nullptr));
}

// With D = 1 there are no level directories and the files are scanned at once; otherwise the
// search starts at level D - 1 with base 0.
uint32_t ClusterBodyTreePath::find_highest_cluster_number(ml_log *log) const {
    check();
    ML_ASSERT(depth_ != 0, "Depth too low.");
    if (depth_ == 0) return 0;
    uint64_t highest = depth_ == 1 ? find_highest_in_files(log, tree_directory_, 0)
                                   : find_highest_in_level(log, tree_directory_, depth_ - 1, 0);
    // The cast loses nothing, because find_highest_in_files rejects numbers above 32 bits.
    return static_cast<uint32_t>(highest);
}

// The base is the value of the digits above the file. Base 12300 and file "0045.dat" give cluster
// 12346, the added 1 undoing x = n - 1. Temporary bodies count too, and 0 means that no body was
// found.
uint64_t ClusterBodyTreePath::find_highest_in_files(ml_log *log, const std::string &directory, uint64_t base) const {
    int64_t largest = -1;
    for (const Entry &entry : read_directory(directory)) {
        std::string path = directory + entry.name;
        int64_t d = entry.kind == FT_FILE ? parse_file_name(entry.name) : -1;
        // A number beyond the 32-bit cluster numbers cannot be a body.
        if (d >= 0 && base + uint64_t(d) + 1 > 0xFFFFFFFFull) d = -1;
        if (d < 0) {
            warn_foreign(log, path);
            continue;
        }
        if (d > largest) largest = d;
    }
    return largest < 0 ? 0 : base + uint64_t(largest) + 1;
}

// A larger digit at this level outranks whatever lies under a smaller one, so the first subtree
// from the top that holds a body has the answer. The directory is read again on each pass, with
// the limit excluding the digits already tried.
uint64_t ClusterBodyTreePath::find_highest_in_level(ml_log *log, const std::string &directory, uint32_t level,
                                                    uint64_t base) const {
    ML_ASSERT(level < depth_, "Depth too high.");
    ML_ASSERT(level != 0, "Call find_highest_cluster_number_file() instead.");
    if (level == 0) return find_highest_in_files(log, directory, base);
    uint64_t power = 1;
    for (uint32_t i = 0; i < level; i++) power *= furcation_;
    uint64_t highest = 0;
    int64_t limit = -1;  // no limit
    uint64_t candidates = 0;
    do {
        candidates = 0;
        int64_t best = -1;
        std::string best_name;
        for (const Entry &entry : read_directory(directory)) {
            int64_t d = entry.kind == FT_DIRECTORY ? parse_directory_name(entry.name, level) : -1;
            if (d < 0) {
                warn_foreign(log, directory + entry.name);
                continue;
            }
            if (limit >= 0 && d >= limit) continue;
            candidates++;
            if (d > best) {
                best = d;
                best_name = entry.name;
            }
        }
        if (best < 0) break;
        std::string child = directory + best_name + "/";
        // One step of this digit is worth F to the power of level. With F = 100, digit 1 at level
        // 2 gives base 10000, and digit 23 below it gives 12300.
        uint64_t child_base = base + uint64_t(best) * power;
        highest = level == 1 ? find_highest_in_files(log, child, child_base)
                             : find_highest_in_level(log, child, level - 1, child_base);
        // Suppose directories 0, 1 and 2 exist and 2 holds no body: the next pass admits only 0
        // and 1 and picks 1. The loop ends when a body is found or when the digit just tried was
        // the only candidate left.
        limit = best;
    } while (candidates > 1 && highest == 0);
    return highest;
}

}  // namespace bp
