// How cluster bodies are stored: the strategies of the cluster body tree,
// chosen by PoolType_. The Filesystem strategy keeps one file per cluster
// under cluster_bodies; the Analysis strategy stores nothing (a pool that
// only measures deduplication): writes succeed without effect and reads
// hand back a full-size body of undefined content.
//
// Filesystem invariants:
// - A temporary write replaces a body safely: the ".tmp" file is cut to
//   zero length (or pre-allocated, which also empties it), written from the
//   start and synced; only then is the ".dat" file deleted and the ".tmp"
//   renamed over it. At every instant the ".dat" file is the old or the new
//   body whole, or it is missing and the ".tmp" is the new body whole,
//   which the next read or commit renames into place.
// - Directory syncs are deferred: the directory of the last write is
//   pending and is synced when a write goes to another directory or at
//   flush, so many writes into one leaf directory cost one sync.
// - Writes use O_DIRECT when DirectIO is 1 and the length is a multiple of
//   512 (the body data must then be 512-aligned: an assertion).
// The strategies do not serialise operations on one cluster (the cluster
// layer does); the I/O mutex guards only the pending directory, the
// preserve-copy mutex a whole preserve copy. Failures are thrown as
// ml::ErrorStack.
#pragma once

#include <stdint.h>

#include <string>

#include "common/runtime/ml_named_mutex.h"

struct bp_cluster_body_t;
struct bp_settings_t;
struct bp_statistics_t;
struct ml_log;
struct ml_quarantine_event;
struct o_stream;

namespace bp {

class ClusterBodyTreePath;

class ClusterBodyTreeStrategy {
public:
    virtual ~ClusterBodyTreeStrategy() = default;
    virtual bool supports_truncation() const = 0;
    virtual uint64_t body_size() const = 0;
    // Writes the body (".tmp" then replacing ".dat" when temporary). pending
    // is the size change still to be counted; disk_delta gets what this
    // write changed on disk. Both are set also when the write fails.
    virtual void write_body(ml_log *log, uint32_t cluster, bool temporary, const bp_cluster_body_t *body,
                            int64_t *pending, int64_t *disk_delta) = 0;
    // Loads the body into body's data (body size bytes); length gets the
    // bytes loaded.
    virtual void read_body(ml_log *log, uint32_t cluster, bp_cluster_body_t *body, uint64_t *length) = 0;
    virtual void read_range(ml_log *log, uint32_t cluster, uint64_t offset, uint64_t length, void *buffer,
                            uint64_t *read) = 0;
    // missing is set (and nothing thrown) when the body file does not exist.
    virtual void truncate_body(ml_log *log, uint32_t cluster, uint64_t length, bool *missing) = 0;
    virtual void commit_temporary_body(ml_log *log, uint32_t cluster) = 0;
    virtual void flush(ml_log *log) = 0;
    virtual void preserve_copy(ml_quarantine_event *event, ml_log *log, uint32_t cluster) = 0;
    // Hooks the tree calls only when a strategy overrides them (neither of
    // these strategies does).
    virtual void apply_settings(ml_log *log, const bp_settings_t *settings);
    virtual bool overrides_apply_settings() const { return false; }
    virtual void print(ml_log *log, uint32_t cluster, o_stream *out) = 0;
    virtual void new_cluster_directory(ml_log *log, uint32_t cluster);
    virtual bool overrides_new_cluster_directory() const { return false; }
};

class FilesystemClusterBodyTreeStrategy final : public ClusterBodyTreeStrategy {
public:
    static constexpr uint32_t MAGIC1 = 0xBA838B43;
    static constexpr uint32_t MAGIC2 = 0xBFCD35BC;
    static constexpr uint32_t DEAD1 = 0x457C74BC;
    static constexpr uint32_t DEAD2 = 0x4032CA43;

    FilesystemClusterBodyTreeStrategy(const ClusterBodyTreePath *path, const bp_settings_t *settings,
                                      bp_statistics_t *statistics);
    ~FilesystemClusterBodyTreeStrategy() override;
    FilesystemClusterBodyTreeStrategy(const FilesystemClusterBodyTreeStrategy &) = delete;
    FilesystemClusterBodyTreeStrategy &operator=(const FilesystemClusterBodyTreeStrategy &) = delete;

    void check() const;
    bool supports_truncation() const override { return true; }
    uint64_t body_size() const override { return body_size_; }
    void write_body(ml_log *log, uint32_t cluster, bool temporary, const bp_cluster_body_t *body, int64_t *pending,
                    int64_t *disk_delta) override;
    void read_body(ml_log *log, uint32_t cluster, bp_cluster_body_t *body, uint64_t *length) override;
    void read_range(ml_log *log, uint32_t cluster, uint64_t offset, uint64_t length, void *buffer,
                    uint64_t *read) override;
    void truncate_body(ml_log *log, uint32_t cluster, uint64_t length, bool *missing) override;
    void commit_temporary_body(ml_log *log, uint32_t cluster) override;
    void flush(ml_log *log) override;
    void preserve_copy(ml_quarantine_event *event, ml_log *log, uint32_t cluster) override;
    void print(ml_log *log, uint32_t cluster, o_stream *out) override;
    // The directory whose sync is owed ("" when none).
    std::string pending_directory();

private:
    // Writes the bytes to the body or temporary body of the cluster;
    // written gets the bytes written, also on failure.
    void write_file(ml_log *log, uint32_t cluster, bool temporary, const uint8_t *data, uint64_t length,
                    uint64_t *written);
    void load(ml_log *log, const std::string &path, bp_cluster_body_t *body, uint64_t *length, bool *missing);

    uint32_t magic1_ = MAGIC1;
    const ClusterBodyTreePath *path_;
    bp_statistics_t *statistics_;
    uint64_t body_size_;
    bool direct_io_;
    bool preallocate_temporary_;
    ml::NamedMutex io_mutex_;
    std::string pending_sync_;
    ml::NamedMutex preserve_mutex_;
    uint32_t magic2_ = MAGIC2;
};

class AnalysisClusterBodyTreeStrategy final : public ClusterBodyTreeStrategy {
public:
    static constexpr uint32_t MAGIC1 = 0x23DEF381;
    static constexpr uint32_t MAGIC2 = 0x545853B2;

    explicit AnalysisClusterBodyTreeStrategy(uint64_t body_size) : body_size_(body_size) {}
    bool supports_truncation() const override { return true; }
    uint64_t body_size() const override { return body_size_; }
    void write_body(ml_log *, uint32_t, bool, const bp_cluster_body_t *, int64_t *, int64_t *disk_delta) override {
        *disk_delta = 0;
    }
    void read_body(ml_log *, uint32_t, bp_cluster_body_t *, uint64_t *length) override { *length = body_size_; }
    void read_range(ml_log *, uint32_t, uint64_t, uint64_t, void *, uint64_t *read) override { *read = 0; }
    void truncate_body(ml_log *, uint32_t, uint64_t, bool *missing) override { *missing = false; }
    void commit_temporary_body(ml_log *, uint32_t) override {}
    void flush(ml_log *) override {}
    void preserve_copy(ml_quarantine_event *, ml_log *, uint32_t) override {}
    void print(ml_log *log, uint32_t cluster, o_stream *out) override;

private:
    uint32_t magic1_ = MAGIC1;
    uint64_t body_size_;
    uint32_t magic2_ = MAGIC2;
};

}  // namespace bp
