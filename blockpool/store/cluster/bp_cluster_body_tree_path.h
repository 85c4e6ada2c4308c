// Where cluster bodies live: the arithmetic and the directory handling of
// the "cluster_bodies" tree under a Blockpool directory. Cluster n (from 1)
// has x = n - 1 written in base F (ClusterTreeFurcation) with D
// (ClusterTreeDepth) digits; digits D-1 .. 1 name the level directories
// ("%02u_%04lu") and digit 0 the file ("%04lu" + ".dat", or ".tmp" for a
// temporary body, cut to 8 characters: five digits + ".da"/".tm" when F is
// above 10000). A leaf directory holds the bodies of F consecutive
// clusters.
//
// The object is immutable after construction and holds no file handles;
// any thread may use it. Directory creation tolerates a directory that
// already exists, so two threads may create the same one. Failures are
// thrown as ml::ErrorStack; callers of the cluster store catch them.
#pragma once

#include <stdint.h>

#include <string>

struct bp_settings_t;
struct bp_statistics_t;
struct ml_log;

namespace bp {

class ClusterBodyTreePath {
public:
    static constexpr uint32_t MAGIC1 = 0x6124A7F2;
    static constexpr uint32_t MAGIC2 = 0x5CCA247A;
    static constexpr uint32_t DEAD1 = 0x9EDB580D;

    // directory: the Blockpool directory (a trailing "/" is added).
    ClusterBodyTreePath(const std::string &directory, bp_statistics_t *statistics, const bp_settings_t *settings);
    virtual ~ClusterBodyTreePath();
    ClusterBodyTreePath(const ClusterBodyTreePath &) = delete;
    ClusterBodyTreePath &operator=(const ClusterBodyTreePath &) = delete;

    void check() const;
    uint32_t furcation() const { return furcation_; }
    uint32_t depth() const { return depth_; }
    const std::string &blockpool_directory() const { return blockpool_directory_; }
    const std::string &tree_directory() const { return tree_directory_; }

    // digit_L(x) in base F.
    uint64_t digit(uint32_t x, uint32_t level) const;
    // The tree directory and the level directories of cluster n, ending
    // with "/".
    std::string directory_path(uint32_t cluster) const;
    std::string file_name(uint32_t cluster, bool temporary) const;
    std::string file_path(uint32_t cluster, bool temporary) const;
    // Whether cluster n is the first of its leaf directory.
    bool starts_leaf(uint32_t cluster) const;

    // Makes the directories that cluster n needs when it starts a new leaf
    // directory, syncing each new directory's parent.
    void create_cluster_directory(ml_log *log, uint32_t cluster) const;
    // Makes sure the whole chain of cluster n exists.
    void recreate_cluster_directories(ml_log *log, uint32_t cluster) const;
    // Makes sure the Blockpool directory and the tree directory exist,
    // warning about each one that was missing.
    void ensure_base_directories(ml_log *log) const;
    void sync_directory(ml_log *log, const std::string &directory) const;
    // The highest cluster number with a body or temporary body file, 0 when
    // there is none: the highest file of the highest non-empty subtree.
    uint32_t find_highest_cluster_number(ml_log *log) const;

    // Name parsing: the digit value, or -1 when the name is not valid
    // (for a level directory of the given level, for a body file).
    int64_t parse_directory_name(const std::string &name, uint32_t level) const;
    int64_t parse_file_name(const std::string &name) const;

private:
    uint64_t find_highest_in_files(ml_log *log, const std::string &directory, uint64_t base) const;
    uint64_t find_highest_in_level(ml_log *log, const std::string &directory, uint32_t level,
                                   uint64_t base) const;
    void ensure_directory(ml_log *log, const std::string &directory) const;

    uint32_t magic1_ = MAGIC1;
    std::string blockpool_directory_;
    std::string tree_directory_;
    bp_statistics_t *statistics_;
    uint32_t furcation_;
    uint32_t depth_;
    uint32_t magic2_ = MAGIC2;
};

}  // namespace bp
