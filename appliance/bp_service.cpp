// The appliance's Blockpool service over the stand-in store.
#include "appliance/bp_service.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_param.h"
#include "blockpool/core/bp_save.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/engine/bp_local_replication.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_delete.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/engine/bp_trans_liberate.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/protocol/bp_bnp4_server.h"
#include "blockpool/protocol/bp_bnp4_source_server.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_replicate_file.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans_local_blob.h"
#include "blockpool/protocol/bp_trans_remote_server.h"
#include "blockpool/protocol/bp_trans_replicate_server.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "blockpool/protocol/bp_trans_tunnel.h"
#include "blockpool/protocol/bp_trans_write_file.h"
#include "blockpool/store/base/bp_store_forwarding.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/local/bp_file_transfer.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "common/containers/file.h"
#include "common/network/clientsv.h"
#include "common/network/server.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"

namespace appliance {

namespace {

std::string text_of(ml_error_stack *e) {
    const ml::ErrorStackPtr owned(e);
    return ml_error_stack_text(e, 3);
}

// The Security value of the built-in configuration: the file's first line,
// from a file nobody else may read.
std::string read_security(const std::string &path, std::string *value) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "cannot read the security file " + path;
    if ((st.st_mode & 077) != 0) return "the security file " + path + " must have mode 0600 or stricter";
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.find('\n') != std::string::npos) return "the security file " + path + " is empty";
    *value = line;
    return "";
}

// The Blockpool directory of the built-in configuration.
std::string pool_directory(const BpOptions &o) {
    if (o.store_kind == "memory") return o.store_dir + "/default/";
    return (o.root.empty() ? o.store_dir : o.root) + "/blockpool/";
}

// "NAME=VALUE" of a number setting into settings.
std::string assign_setting(bp_settings_t *settings, const std::string &text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return "expected NAME=VALUE, got \"" + text + "\"";
    std::string name = text.substr(0, eq);
    int64_t id = bp_settings_find_by_name(name.c_str());
    if (id < 0) return "unknown setting \"" + name + "\"";
    if (!bp_settings_is_integer_field(uint64_t(id))) return "setting " + name + " is not a number setting";
    int64_t value = 0;
    if (ml_error_stack *e = bp_settings_parse_value(uint64_t(id), text.substr(eq + 1).c_str(), &value))
        return text_of(e);
    bp_settings_set_integer(settings, uint64_t(id), value);
    return "";
}

// Whether files in directory can be opened with O_DIRECT (tmpfs refuses it).
bool direct_io_works(const std::string &directory) {
    std::string probe = directory + "/.direct_io_probe";
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
    const bool works = fd >= 0 || errno != EINVAL;
    if (fd >= 0) close(fd);
    unlink(probe.c_str());
    return works;
}

std::string builtin_config(const BpOptions &o, const std::string &security) {
    std::ostringstream c;
    c << "=====(BeginBlockpoolServerConfigV1)=====\n"
         "-----(BeginMasterServer)-----\nArguments None\nListenIP *\nServerIP *\nClientIP *\n"
      << "Port " << o.port << "\n"
      << "MaxClients 64\nHardTerminationTimeout 10\nMemoryLimit None\nServerDir " << o.store_dir << "/\n"
      << "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
         "LogStreamSeverity Warning\nAdminEmail none@localhost\n-----(EndMasterServer)-----\n"
         "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP *\nDomain None\n"
         "DomainAlias None\nSecurity None\nCompression *\nUser *\nGroup *\nTimeoutMillisecs 30000\n"
         "AdminEmail none@localhost\n"
      // A required field: without --bp-file-write-root it names the scratch
      // directory's files/, but WriteFile is refused (see start).
      << "FileWriteRoot " << (o.file_write_root.empty() ? o.store_dir + "/files/" : o.file_write_root) << "\n";
    if (!o.local_file_root.empty()) c << "LocalFileRoot " << o.local_file_root << "\n";
    if (o.admin_without_security) c << "AdminWithoutSecurity Yes\n";
    if (!o.tunnel_sockets.empty()) {
        c << "TunnelSockets ";
        for (size_t i = 0; i < o.tunnel_sockets.size(); ++i) c << (i == 0 ? "" : ",") << o.tunnel_sockets[i];
        c << "\n";
    }
    c << "-----(EndDefaultSettings)-----\n";
    std::vector<std::pair<std::string, std::string>> servers = o.virtual_servers;
    if (servers.empty()) servers.push_back({"default", security});
    for (const auto &[id, sec] : servers) {
        c << "-----(BeginVirtualServer)-----\nID " << id << "\nDesc The stand-in Blockpool\n"
          << "Security " << sec << "\n"
          << "BPRootDir " << pool_directory(o) << "\n"
          << "-----(EndVirtualServer)-----\n";
    }
    c << "=====(EndBlockpoolServerConfigV1)=====\n";
    return c.str();
}

struct Delays {
    std::map<uint32_t, int> by_id;
};

void delay_half(void *context, uint32_t id) {
    auto *d = static_cast<Delays *>(context);
    auto it = d->by_id.find(id);
    if (it != d->by_id.end()) std::this_thread::sleep_for(std::chrono::milliseconds(it->second));
}

Delays g_delays;

// WriteFile on a built-in configuration without --bp-file-write-root:
// answered as by a virtual server that has no FileWriteRoot.
int write_file_without_root(const bp_server_session_call_t *call) {
    return bp_trans_write_file_server(call->transaction, call->log, nullptr, call->link_compression);
}

// The masters of running services, for the connection wrapper: the
// service that counts their bytes and the engine's connection handler.
struct Counted {
    BpService *service;
    server_connection_fn inner;
};
std::mutex g_counted_mu;
std::map<const server_t *, Counted> g_counted;

// The address of the client whose connection this thread serves ("" on
// other threads): the store sessions it starts are that client's.
thread_local std::string g_client_address;

void counting_connection(server_t *m, cs_t *cs, ml_log *log) {
    g_client_address = cs_get_remote_address(cs) != nullptr ? cs_get_remote_address(cs) : "";
    Counted c{};
    {
        std::lock_guard<std::mutex> hold(g_counted_mu);
        auto it = g_counted.find(m);
        if (it == g_counted.end()) return;
        c = it->second;
    }
    c.service->connection_began();
    c.inner(m, cs, log);
    c.service->connection_ended(m->listen_ip.c_str(), cs_get_total_rx(cs));
}

// The store the clients use when their commits are watched: every object
// forwards to the store's own; a session notes the finishes of its BLOB
// stores (and the references it adds) to the watch before they happen and
// reports them once its commit is over.
std::string hex_upper(const uint8_t *p, uint64_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint64_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// A change the watch refused, with its cause: nothing changed, and the
// client may try again. Each line of why is an entry, the first innermost.
ml_error_stack *refused_change(const std::string &why) {
    if (why.empty()) return ml_error_stack_create(BP_ERROR_BUSY, "Another store of the BLOB is being committed.");
    ml_error_stack *e = nullptr;
    for (size_t at = 0; at < why.size();) {
        size_t end = why.find('\n', at);
        if (end == std::string::npos) end = why.size();
        const std::string line = why.substr(at, end - at);
        if (!line.empty()) e = ml_error_stack_push_or_create(e, BP_ERROR_BUSY, "%s", line.c_str());
        at = end + 1;
    }
    return e != nullptr ? e : ml_error_stack_create(BP_ERROR_BUSY, "Another store of the BLOB is being committed.");
}

// The directory text without its trailing slashes, to compare directories.
std::string bare_directory(std::string d) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

// What tells a session that may be a backup's (see BpOptions).
struct BackupSessions {
    std::string program;
    std::string vserver;
    std::string directory;  // the service's own Blockpool
};

// Whether the session the calling connection thread starts on the pool at
// directory may be a backup's: its Hello named the backup program, and it
// came through the backup virtual server to the service's own Blockpool.
bool backup_session(const BackupSessions &b, const char *directory) {
    const bp_connection_t *c = bp_server_current_connection();
    if (c == nullptr || b.program.empty() || b.vserver.empty() || b.directory.empty()) return false;
    const std::string &software = c->client_software;
    const bool named = software.size() > b.program.size() && software.compare(0, b.program.size(), b.program) == 0 &&
                       software[b.program.size()] == ' ';
    return named && bp_connection_get_vserver_id(c) == b.vserver && directory != nullptr &&
           bare_directory(directory) == bare_directory(b.directory);
}

// One session's watch: every change of a tag's references it makes is one
// commit of the watch, begun right before the change and ended right after
// it, on the same thread and before the client hears the outcome, so that
// nothing the watch holds (the tag's lock) outlives the change or waits for
// the client.
struct Commits {
    CommitWatch *watch;
    std::string address;
    bool backup = false;  // the session may be a backup's
    // The change run of the references of tag; counted: it may back a hold
    // (one reference by a session that may be a backup's).
    template <class Run>
    ml_error_stack *change(const uint8_t *tag, uint64_t width, bool counted, Run run) {
        void *token = nullptr;
        std::string why;
        if (!watch->begin(hex_upper(tag, width), address, backup && counted, &token, &why))
            return refused_change(why);
        ml_error_stack *e = run().release();
        watch->end(token, e == nullptr);
        return e;
    }
};

class WatchedStream final : public bp::ForwardingStream {
public:
    WatchedStream(std::unique_ptr<bp::StoreStream> inner, Commits *commits)
        : ForwardingStream(std::move(inner)), commits_(commits) {}
    ml::Error finish(ml_log *log, uint8_t *tag, uint64_t tag_width) override {
        // The tag first, so that the watch knows the BLOB before its finish;
        // the store's clusters go back before the watch may wait.
        if (ml_error_stack *e = inner().tag(log, tag, tag_width).release()) return e;
        if (ml_error_stack *e = inner().flush(log).release()) return e;
        return commits_->change(tag, tag_width, true, [&] { return inner().finish(log, tag, tag_width); });
    }

private:
    Commits *commits_;
};

class WatchedParsed final : public bp::ForwardingParsed {
public:
    WatchedParsed(std::unique_ptr<bp::ParsedStore> inner, Commits *commits)
        : ForwardingParsed(std::move(inner)), commits_(commits) {}
    ml::Error finish(ml_log *log, const uint8_t *tag, uint64_t tag_width) override {
        // The store's checked-out cluster goes back before the watch may
        // wait: a store waiting for the tag's lock has no cluster checked
        // out, which a commit under way may have to write.
        if (!inner().done()) {
            if (ml_error_stack *e = inner().flush_clusters(log).release()) return e;
        }
        return commits_->change(tag, tag_width, true, [&] { return inner().finish(log, tag, tag_width); });
    }

private:
    Commits *commits_;
};

// The store side of a file store through a session's own store streams
// (a watched session's: its finish is watched).
class WatchedFileSink final : public bp::FileStoreSink {
public:
    WatchedFileSink(bp::StoreSession *session, const bp_blob_store_params_t *params,
                    const bp_blob_store_flags_t *flags, uint8_t *tag, uint64_t tag_width,
                    bp_statistics_operation_t *operation, ml_observe *observe)
        : session_(session), params_(params), flags_(flags), tag_(tag), tag_width_(tag_width),
          operation_(operation), observe_(observe) {}
    ml_error_stack *open(ml_log *log) override {
        return session_->create_store_stream(log, params_, flags_, false, true, 0, observe_, &stream_).release();
    }
    ml_error_stack *write(ml_log *log, const void *data, uint64_t length) override {
        return stream_->write(log, data, length, false).release();
    }
    ml_error_stack *finish(ml_log *log) override { return stream_->finish(log, tag_, tag_width_).release(); }
    ml_error_stack *statistics() override {
        return operation_ != nullptr ? stream_->statistics(operation_).release() : nullptr;
    }
    void close(ml_log *log) override {
        if (stream_ == nullptr) return;
        if (!stream_->done()) (void)stream_->cancel(log);
        stream_.reset();
    }

private:
    bp::StoreSession *session_;
    const bp_blob_store_params_t *params_;
    const bp_blob_store_flags_t *flags_;
    uint8_t *tag_;
    uint64_t tag_width_;
    bp_statistics_operation_t *operation_;
    ml_observe *observe_;
    std::unique_ptr<bp::StoreStream> stream_;
};

// Its stitch masters are the forwarding session's, which stitch into the
// store a WatchedParsed wraps.
class WatchedSession final : public bp::ForwardingSession {
public:
    WatchedSession(std::unique_ptr<bp::StoreSession> inner, CommitWatch *watch, bool backup)
        : ForwardingSession(std::move(inner)) {
        commits_.watch = watch;
        commits_.address = g_client_address;
        commits_.backup = backup;
    }
    ml::Error add_references(ml_log *log, const uint8_t *tag, uint64_t tag_width, uint32_t increment,
                             bool accept_corrupt, bool log_increment, bool,
                             bp_statistics_operation_t *statistics) override {
        // Only one reference can back a hold. Whatever the increment, the
        // BLOB tree is written before the watch lets the tag go (no flush
        // deferred to the session's end): the count moves under its lock.
        return commits_.change(tag, tag_width, increment == 1, [&] {
            return inner().add_references(log, tag, tag_width, increment, accept_corrupt, log_increment, false,
                                          statistics);
        });
    }
    // A store from a file of the server's host (a colocated store) runs as
    // a store stream of this session, so that its finish is watched as any
    // store's: the tag is known before the finish takes the reference.
    ml::Error store_from_file(ml_log *log, const bp_store_local_file_t *file, const bp_blob_store_params_t *params,
                              const bp_blob_store_flags_t *flags, uint8_t *tag, uint64_t tag_width,
                              bp_statistics_operation_t *operation, ml_observe *observe) override {
        if (tag_width != tag_length())
            return ml_error_stack_create(BP_ERROR_TAG_LENGTH, "The tag buffer does not fit the session's tags.");
        const bp_file_spec_t spec = bp::file_spec_of(file);
        WatchedFileSink sink(this, params, flags, tag, tag_width, operation, observe);
        ML_LOG(log, 4, "Storing file \"%s\".", file->path);
        uint64_t stored = 0;
        return bp::store_file(&sink, log, settings(), params->filter_type, &spec, &stored);
    }

protected:
    std::unique_ptr<bp::StoreStream> wrap_stream(std::unique_ptr<bp::StoreStream> stream) override {
        return std::make_unique<WatchedStream>(std::move(stream), &commits_);
    }
    std::unique_ptr<bp::ParsedStore> wrap_parsed(std::unique_ptr<bp::ParsedStore> store) override {
        return std::make_unique<WatchedParsed>(std::move(store), &commits_);
    }

private:
    Commits commits_;
};

// Sessions are started on the thread of the connection they serve, inside
// its TransactionStart: the connection tells whether they may be a
// backup's.
class WatchedPool final : public bp::ForwardingPool {
public:
    WatchedPool(std::unique_ptr<bp::PoolHandle> inner, CommitWatch *watch, const BackupSessions *backups)
        : ForwardingPool(std::move(inner)), watch_(watch), backups_(backups) {}

protected:
    std::unique_ptr<bp::StoreSession> wrap_session(std::unique_ptr<bp::StoreSession> session) override {
        return std::make_unique<WatchedSession>(std::move(session), watch_,
                                                backup_session(*backups_, inner().directory()));
    }

private:
    CommitWatch *watch_;
    const BackupSessions *backups_;
};

class WatchedStore final : public bp::ForwardingStore {
public:
    WatchedStore(bp::Store *inner, CommitWatch *watch, BackupSessions backups)
        : ForwardingStore(inner), watch_(watch), backups_(std::move(backups)) {}

protected:
    std::unique_ptr<bp::PoolHandle> wrap_pool(std::unique_ptr<bp::PoolHandle> pool) override {
        return std::make_unique<WatchedPool>(std::move(pool), watch_, &backups_);
    }

private:
    CommitWatch *watch_;
    BackupSessions backups_;
};

}  // namespace

// The pace of opening the pool on disk while it does not open, as a fenced
// pool's reopen is paced: an open that failed is not tried again before the
// store's reopen pause has passed since; meanwhile every open (the
// service's own and the clients') answers that failure at once, without a
// call on the disk, naming the next try. Each try that fails is logged
// once. Its mutex is a leaf.
class OpenPace {
public:
    OpenPace(std::string directory, ml_log *log) : directory_(std::move(directory)), log_(log) {}
    // Whether the opens of directory are paced here (those of the service's
    // own pool; another virtual server's are not).
    bool covers(const char *directory) const { return directory != nullptr && directory_ == directory; }
    // NULL: the caller tries the open now and tells its outcome to tried();
    // else the refusal. Callers within the pause, and those that come while
    // another tries, are refused.
    ml_error_stack *refusal() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (failure_ == nullptr) return nullptr;
        const uint64_t now = dt_monotonic_ms();
        if (now - tried_ms_ >= bp::LocalStore::reopen_pause()) {
            tried_ms_ = now;
            return nullptr;
        }
        ml_error_stack *e = ml_error_stack_copy(failure_.get());
        char next[DT_TEXT_SIZE];
        ml_error_stack_push(e, "The Blockpool \"%s\" did not open; the next try is at %s or later.", directory_.c_str(),
                            dt_text(next_try_, next));
        return e;
    }
    // The outcome of a try (e NULL: it opened).
    void tried(const ml_error_stack *e) {
        std::lock_guard<std::mutex> hold(mutex_);
        const bool again = failure_ != nullptr;
        tried_ms_ = dt_monotonic_ms();
        failure_.reset(e != nullptr ? ml_error_stack_copy(e) : nullptr);
        if (e == nullptr) return;
        const uint64_t pause_ms = bp::LocalStore::reopen_pause();
        next_try_ = dt_add(dt_now(), 0, 0, 0, int64_t((pause_ms + 999) / 1000));
        if (again && log_ != nullptr) {
            char next[DT_TEXT_SIZE];
            ml_log_printf_error(log_, ml_log_level::Warning, failure_.get(), __FILE__, __func__, __LINE__,
                                "Opening the Blockpool \"%s\" failed again; the next try is at %s or later.",
                                directory_.c_str(), dt_text(next_try_, next));
        }
    }

private:
    const std::string directory_;
    ml_log *const log_;
    std::mutex mutex_;
    uint64_t tried_ms_ = 0;      // monotonic (mutex_)
    dt_t next_try_{};            // (mutex_)
    ml::ErrorStackPtr failure_;  // the last try's failure (NULL: none failed) (mutex_)
};

namespace {

// The clients' sessions on disk: before each starts, a fenced pool's kept
// reads of the service are let go (see BpService::read_blob), so that an
// idle reader never keeps the next backup from opening the pool again.
class ReleasingPool final : public bp::ForwardingPool {
public:
    ReleasingPool(std::unique_ptr<bp::PoolHandle> inner, std::function<void()> before)
        : ForwardingPool(std::move(inner)), before_(std::move(before)) {}
    ml::Error start_session(ml_log *log, std::unique_ptr<bp::StoreSession> *session) override {
        before_();
        return ForwardingPool::start_session(log, session);
    }

private:
    std::function<void()> before_;
};

class ReleasingStore final : public bp::ForwardingStore {
public:
    ReleasingStore(bp::Store *inner, std::function<void()> before, OpenPace *pace)
        : ForwardingStore(inner), before_(std::move(before)), pace_(pace) {}
    // The clients' opens of a pool that does not open are paced (a pool
    // open in the process is shared and touches no disk).
    ml::Error open(const char *directory, uint32_t recovery_mode, ml_log *log,
                   std::unique_ptr<bp::PoolHandle> *handle) override {
        handle->reset();
        if (!pace_->covers(directory)) return ForwardingStore::open(directory, recovery_mode, log, handle);
        if (ml_error_stack *e = pace_->refusal()) return e;
        ml::Error e = ForwardingStore::open(directory, recovery_mode, log, handle);
        pace_->tried(e.get());
        return e;
    }

protected:
    std::unique_ptr<bp::PoolHandle> wrap_pool(std::unique_ptr<bp::PoolHandle> pool) override {
        return std::make_unique<ReleasingPool>(std::move(pool), before_);
    }

private:
    std::function<void()> before_;
    OpenPace *pace_;
};

struct Runner {
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::string failure;
};

int open_record(const std::string &path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }

}  // namespace

BpService::~BpService() { stop(); }

BpService::PoolUse::PoolUse(BpService *service) : service_(service) {
    ml::RankedLock hold(service_->gate_mu_);
    if (service_->closed_) return;
    ++service_->in_use_;
    entered_ = true;
}

BpService::PoolUse::~PoolUse() {
    if (!entered_) return;
    ml::RankedLock hold(service_->gate_mu_);
    if (--service_->in_use_ == 0 && service_->closed_) service_->gate_cv_.notify_all();
}

void BpService::end_own_reads() {
    {
        ml::RankedLock hold(gate_mu_);
        closed_ = true;
        gate_cv_.wait(hold, [this] { return in_use_ == 0; });
    }
    // No read is under way and none begins: every reader's kept retrieves
    // go now, before the pool (and its retrieve queue) closes.
    close_kept_reads("");
    ml::RankedLock hold(readers_mu_);
    readers_.clear();
}

std::string BpService::start(const BpOptions &options) {
    std::string problem = open(options);
    return problem.empty() ? serve() : problem;
}

std::string BpService::start_runtime() {
    if (runtime_) return "";
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return "cannot start the memory banks";
    runtime_ = true;
    ml_thread_package_init();
    return "";
}

std::string BpService::load_configuration(const std::string &path) {
    if (std::string problem = start_runtime(); !problem.empty()) return problem;
    bp_config_destroy(config_);
    config_ = nullptr;
    loaded_path_.clear();
    if (ml_error_stack *e = bp_config_load(path.c_str(), nullptr, &config_))
        return "Blockpool configuration: " + text_of(e);
    loaded_path_ = path;
    return "";
}

std::string BpService::open(const BpOptions &options) {
    // The file options become lines of the built-in configuration, which
    // checks them; a line break or "," would smuggle in other fields.
    std::vector<std::string> host_paths = options.tunnel_sockets;
    host_paths.push_back(options.local_file_root);
    host_paths.push_back(options.file_write_root);
    for (const std::string &path : host_paths) {
        for (char ch : path) {
            if (static_cast<unsigned char>(ch) < 0x20 || ch == ',' || ch == 0x7F)
                return "the server-host path \"" + path + "\" holds a control character or \",\"";
        }
    }
    if (!options.config_path.empty() &&
        (!options.local_file_root.empty() || !options.tunnel_sockets.empty() || !options.file_write_root.empty() ||
         options.admin_without_security))
        return "the local file root, tunnel sockets, file write root and administration without security are "
               "options of the built-in configuration";
    options_ = options;
    {
        ml::RankedLock hold(gate_mu_);
        closed_ = false;
    }
    if (std::string problem = start_runtime(); !problem.empty()) return problem;
    // The engine's identity: the version texts of the greeting and Hello.
    ml_param identity;
    bp_param_init(&identity);
    if (options.version != 0) identity.version = options.version;
    param_apply(&identity);
    for (uint32_t bit : options.withheld) bp_server_features_withhold(bit);
    compress_initialise();
    // Connection waits look at deadlines and termination once a second.
    static const cs_hooks hooks = {nullptr, nullptr, 1000000};
    cs_set_hooks(&hooks);

    ml_error_stack *e = nullptr;
    directory_.clear();
    if (config_ != nullptr && (options.config_path.empty() || options.config_path != loaded_path_)) {
        bp_config_destroy(config_);
        config_ = nullptr;
    }
    loaded_path_.clear();
    if (config_ != nullptr) {
        // Loaded by load_configuration.
    } else if (options.config_path.empty()) {
        std::string security = "None";
        if (!options.security_file.empty()) {
            std::string problem = read_security(options.security_file, &security);
            if (!problem.empty()) return problem;
        }
        std::string text = builtin_config(options, security);
        directory_ = pool_directory(options);
        e = bp_config_load_text("built-in", text.c_str(), 0600, nullptr, &config_);
        // The text may hold secrets.
        OPENSSL_cleanse(text.data(), text.size());
    } else {
        e = bp_config_load(options.config_path.c_str(), nullptr, &config_);
    }
    if (e != nullptr) return "Blockpool configuration: " + text_of(e);
    // With a configuration file the service's own Blockpool is that of the
    // virtual server the plug-in stores through (none when the file has no
    // such virtual server, or it names no Blockpool): a piece's extents
    // are checked, read and given back there, never in another virtual
    // server's Blockpool.
    if (!options.config_path.empty() && !options.backup_vserver.empty()) {
        if (const bp_config_vserver_t *v = bp_config_find_vserver(config_, options.backup_vserver.c_str()))
            directory_ = v->bp_root_dir.text;
    }
    // The stand-in stays in the foreground, writes no PID or log file and
    // keeps its user and group.
    config_->pid_file = {true, "None"};
    config_->log_file = {true, "None"};
    config_->user = {true, "*"};
    config_->group = {true, "*"};
    config_->needs_super_value = 0;
    if (options.port_given || options.config_path.empty()) config_->port_value = uint32_t(options.port);
    if (options.max_clients != 0) config_->max_clients_value = options.max_clients;

    o_stream *errors = os_create();
    os_att_file(errors, file_get_console(2));
    log_ = ml_log_create(nullptr, "Blockpool", errors);
    log_->stream_owned = 1;
    ml_log_set_levels(log_, ML_LOG_FILE | ML_LOG_SYSLOG, ml_log_level::Silence);
    ml_log_set_level(log_, ML_LOG_STREAM, ml_log_level::Warning);
    if (options.store_kind == "memory") {
        e = bp_memory_store_create(options.store_dir.c_str(), &store_);
        if (e != nullptr) return "Blockpool store: " + text_of(e);
        for (const std::string &s : options.settings) {
            e = bp_memory_store_set_setting(store_, s.c_str());
            if (e != nullptr) return "Blockpool setting " + s + ": " + text_of(e);
        }
        bp_memory_store_set_faults(store_, options.faults);
        for (const std::string &h : options.corrupt) bp_memory_store_mark_corrupt(store_, h.c_str());
        for (const std::string &h : options.lose) bp_memory_store_lose_blocklet(store_, h.c_str());
        blockpool_store_ = &bp_memory_store_store(store_);
    } else if (options.store_kind == "disk") {
        on_disk_ = true;
        ml_metrics_initialise();
        std::string problem = make_pools();
        if (!problem.empty()) return problem;
        local_store_ = std::make_unique<bp::LocalStore>();
        blockpool_store_ = local_store_.get();
    } else {
        return "unknown Blockpool store \"" + options.store_kind + "\" (disk or memory)";
    }
    // The clients' stores are watched on disk; the service's own reads and
    // drops go to the store itself.
    bp::Store *clients_store = blockpool_store_;
    if (on_disk_) {
        open_pace_ = std::make_shared<OpenPace>(directory_, log_);
        releasing_store_ =
            std::make_unique<ReleasingStore>(blockpool_store_, [this] { let_go_if_fenced(); }, open_pace_.get());
        clients_store = releasing_store_.get();
    }
    counts_backups_ = false;
    if (on_disk_ && watch_ != nullptr) {
        // Without a Blockpool of its own (directory_ is empty: a
        // configuration file without the plug-in's virtual server), or
        // without the stream tag feature (a backup's finish then comes
        // before its hold), no session is a backup's.
        const bool tag_first =
            std::find(options_.withheld.begin(), options_.withheld.end(),
                      uint32_t(BP_SERVER_FEATURES_TAG_AND_FINISH)) == options_.withheld.end();
        counts_backups_ = tag_first && !directory_.empty();
        watched_store_ = std::make_unique<WatchedStore>(
            clients_store, watch_,
            BackupSessions{options_.backup_program, options_.backup_vserver, counts_backups_ ? directory_ : ""});
        clients_store = watched_store_.get();
    }
    access_ = bp_server_access_create(log_, *clients_store);
    server_ = bp_server_create(config_, nullptr, log_, access_);
    g_delays.by_id.clear();
    for (const auto &[name, ms] : options.delays) {
        for (uint32_t i = 0; i < BP_SERVER_TRANSACTION_COUNT; ++i) {
            if (name == bp_server_transactions[i].wire_name) g_delays.by_id[i] = ms;
        }
    }
    server_->halves.before_half = delay_half;
    server_->halves.before_half_context = &g_delays;
    server_->halves.stream_blob = bp_trans_stream_blob_server_half;
    bp_replicate_file_install(&server_->halves);
    if (options.config_path.empty() && options.file_write_root.empty())
        server_->halves.by_id[BP_TRANSACTION_WRITE_FILE] = write_file_without_root;
    // The maintenance transactions run on the store's own maintenance: the
    // local Blockpools' on disk, the in-memory store's over memory.
    server_->halves.maintenance =
        on_disk_ ? &bp::local_maintenance() : &bp_memory_store_maintenance(store_);
    server_->halves.by_id[BP_TRANS_VERIFY_ID] = bp_trans_verify_half;
    server_->halves.by_id[BP_TRANS_VERIFY2_ID] = bp_trans_verify2_half;
    server_->halves.by_id[BP_TRANS_VERIFY_BLOB_ID] = bp_trans_verify_blob_half;
    server_->halves.by_id[BP_TRANS_VERIFY_CLUSTER_ID] = bp_trans_verify_cluster_half;
    server_->halves.by_id[BP_TRANS_COMPACT_ID] = bp_trans_compact_half;
    server_->halves.by_id[BP_TRANSACTION_LIBERATE] = bp_trans_liberate_half;
    server_->halves.by_id[BP_TRANSACTION_BLOB_REPORT] = bp_trans_blob_report_half;
    server_->halves.by_id[BP_TRANSACTION_REPORT] = bp_trans_report_half;
    server_->halves.by_id[BP_TRANSACTION_REPORT_SET] = bp_trans_report_set_half;
    server_->halves.by_id[BP_TRANSACTION_CONNECTIONS_REPORT] = bp_trans_connections_report_half;
    server_->halves.by_id[BP_TRANSACTION_DUMP] = bp_trans_dump_half;
    server_->halves.bnp4_server = bp_bnp4_server_hello;
    // The remote sessions and replication run the engine's client of the
    // other server.
    server_->halves.replication = &bp::local_replication();
    bp_trans_remote_install(&server_->halves);
    bp_trans_replicate_install(&server_->halves);
    server_->halves.by_id[BP_TRANSACTION_BNP4_SOURCE] = bp_bnp4_source_server;
    server_->halves.by_id[BP_TRANSACTION_RETRIEVE_LOCAL_BLOB] = bp_trans_retrieve_local_blob_server;
    server_->halves.by_id[BP_TRANSACTION_STORE_LOCAL_BLOB] = bp_trans_store_local_blob_server;
    server_->halves.by_id[BP_TRANSACTION_TUNNEL] = bp_trans_tunnel_server;
    server_->halves.by_id[BP_TRANSACTION_DELETE_BLOB] = bp_trans_delete_blob_half;
    server_->halves.by_id[BP_TRANSACTION_DEFRAG] = bp_trans_defrag_half;
    server_->halves.by_id[BP_TRANSACTION_QUERY_ALL_BLOBS] = bp_trans_query_all_blobs_half;
    server_->halves.segment_prefix = options_.segment_prefix.empty() ? nullptr : options_.segment_prefix.c_str();
    return "";
}

std::string BpService::serve() {
    // With any port asked for, the port the first address is given may be
    // taken on another address: every address then tries a new one.
    const bool any_port = config_->port_value == 0;
    for (int attempt = 1;; ++attempt) {
        std::string failure = listen(options_.listen, int(config_->port_value));
        if (failure.empty()) return "";
        if (!any_port || attempt == 8 || failure.find("Address already in use") == std::string::npos)
            return failure;
        drop_masters();
    }
}

// Every address on one port (the configured one, or the one the first
// address is given): "" when each listens, else what went wrong.
std::string BpService::listen(const std::vector<std::string> &addresses, int port) {
    for (const std::string &address : addresses) {
        server_t *m = server_create();
        bp_server_configure_master(server_, m, address.c_str());
        m->port = uint64_t(port);
        m->log = log_;
        {
            std::lock_guard<std::mutex> hold(g_counted_mu);
            g_counted[m] = Counted{this, m->connection};
        }
        m->connection = counting_connection;
        bp_server_add_master(server_, m);
        masters_.push_back(m);
        auto runner = std::make_shared<Runner>();
        threads_.emplace_back([m, runner] {
            ml_error_stack *r = server_start(m);
            if (r != nullptr) {
                std::lock_guard<std::mutex> hold(runner->mutex);
                runner->failure = text_of(r);
            }
            runner->ended = true;
        });
        for (int i = 0; i < 1000 && m->bound_port.load() == 0 && !runner->ended.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m->bound_port.load() == 0 || runner->ended.load()) {
            std::string failure;
            {
                std::lock_guard<std::mutex> hold(runner->mutex);
                failure = runner->failure.empty() ? std::string("no port") : runner->failure;
            }
            return "cannot start the Blockpool service on " + address + ": " + failure;
        }
        port = m->bound_port.load();
    }
    port_ = port;
    return "";
}

// Makes the Blockpool of every virtual server that has none yet: the
// preset, then the settings given, and DirectIO 0 where O_DIRECT is refused.
std::string BpService::make_pools() {
    bp_settings_t *settings = bp_settings_create();
    std::string problem;
    if (ml_error_stack *e = bp_save_load_predefined_settings(options_.preset.c_str(), settings))
        problem = "Blockpool preset " + options_.preset + ": " + text_of(e);
    bool direct_io_given = false;
    for (const std::string &s : options_.settings) {
        if (!problem.empty()) break;
        std::string bad = assign_setting(settings, s);
        if (!bad.empty()) problem = "Blockpool setting " + s + ": " + bad;
        direct_io_given = direct_io_given || s.rfind("DirectIO=", 0) == 0;
    }
    for (bp_config_vserver_t *v = config_->vservers; problem.empty() && v != nullptr; v = v->next) {
        const std::string directory = v->bp_root_dir.text;
        if (directory.empty()) continue;
        std::string parent = directory.substr(0, directory.find_last_not_of('/') + 1);
        parent = parent.substr(0, parent.rfind('/'));
        if (!parent.empty() && ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = "cannot make " + parent + ": " + strerror(errno);
            break;
        }
        bp_settings_t *own = bp_settings_create();
        bp_settings_copy(settings, own);
        if (!direct_io_given && bp_settings_get_integer(own, BP_SETTINGS_DIRECT_IO) != 0 &&
            !direct_io_works(parent.empty() ? "." : parent)) {
            bp_settings_set_integer(own, BP_SETTINGS_DIRECT_IO, 0);
            fprintf(stderr, "corvane_appliance: Notice: the file system of %s refuses O_DIRECT; DirectIO 0.\n",
                    parent.c_str());
        }
        bool created = false;
        if (ml_error_stack *e = bp::LocalStore::ensure_pool(directory.c_str(), own, log_, &created))
            problem = "Blockpool " + directory + ": " + text_of(e);
        else if (created)
            fprintf(stderr, "corvane_appliance: created Blockpool %s (preset %s)\n", directory.c_str(),
                    options_.preset.c_str());
        bp_settings_destroy(own);
    }
    bp_settings_destroy(settings);
    return problem;
}

void BpService::connection_ended(const char *address, uint64_t bytes) {
    std::lock_guard<std::mutex> hold(record_mu_);
    // The count moves only once the connection's line is written, so that
    // whoever sees the count can read the line.
    const uint64_t total = received_.load() + bytes;
    uint32_t open = --open_;
    if (!options_.record_path.empty()) {
        std::string line = "BP_CONNECTION_END at=" + std::string(address) + " received=" + std::to_string(bytes) +
                           " total=" + std::to_string(total) + " open=" + std::to_string(open) + "\n";
        int fd = open_record(options_.record_path);
        if (fd >= 0) {
            (void)!write(fd, line.data(), line.size());  // one write: the line stays whole beside other writers
            close(fd);
        }
    }
    received_.store(total);
}

// Stops every listening server and forgets it.
void BpService::drop_masters() {
    for (server_t *m : masters_) server_request_stop(m);
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    for (server_t *m : masters_) {
        if (server_ != nullptr) bp_server_remove_master(server_, m);
        {
            std::lock_guard<std::mutex> hold(g_counted_mu);
            g_counted.erase(m);
        }
        server_destroy(m);
    }
    masters_.clear();
}

void BpService::stop() {
    // The service's own reads end first: a retrieve held between a reader's
    // pages must not outlive the pool's retrieve queue.
    end_own_reads();
    drop_masters();
    if (access_ != nullptr) bp_server_access_close_all(access_);
    bp_server_destroy(server_);
    server_ = nullptr;
    bp_server_access_destroy(access_);
    access_ = nullptr;
    {
        ml::RankedLock hold(pool_mu_);
        if (pool_ != nullptr) (void)pool_->close(log_);
        pool_.reset();
        blockpool_store_ = nullptr;
        watched_store_.reset();
        releasing_store_.reset();
        local_store_.reset();
    }
    if (store_ != nullptr) bp_memory_store_destroy(store_);
    store_ = nullptr;
    if (on_disk_) ml_metrics_finalise();
    on_disk_ = false;
    bp_config_destroy(config_);
    config_ = nullptr;
    if (log_ != nullptr) ml_log_destroy(log_);
    log_ = nullptr;
    if (runtime_) {
        compress_finalise();
        ml_thread_package_fini();
        usebanks_finalise();
        runtime_ = false;
    }
}

}  // namespace appliance

namespace appliance {

namespace {

// The errno value a failed BLOB read answers for its error (see read_blob).
int read_cause(ml_error_stack *e) {
    switch (ml_error_stack_code(e)) {
        case BP_ERROR_BLOB_NOT_FOUND: return ENODATA;
        case BP_ERROR_CORRUPT:
        case BP_ERROR_CORRUPT_BLOCKPOOL: return EUCLEAN;
        case BP_ERROR_AGAIN:
        case BP_ERROR_BUSY: return EAGAIN;
        default: return EIO;
    }
}

bool tag_bytes(const std::string &hex, std::vector<uint8_t> *out) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 64) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = hex[i + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else return false;
        }
        out->push_back(uint8_t(v));
    }
    return true;
}

}  // namespace

bool BpService::blob_length(const std::string &tag, uint64_t *length) {
    PoolUse use(this);
    std::vector<uint8_t> t;
    if (!use || !tag_bytes(tag, &t)) return false;
    bp::PoolHandle *pool = shared_pool();
    if (pool == nullptr) return false;
    std::unique_ptr<bp::StoreSession> session = open_session(pool);
    if (session == nullptr) return false;
    bool exists = false;
    if (session->query_blob_length(log_, t.data(), t.size(), &exists, length)) exists = false;
    (void)session->end(log_);
    return exists;
}

void BpService::close_kept(KeptRead *k) {
    if (k->session == nullptr) return;
    k->stream.reset();
    if (k->session != nullptr) (void)k->session->end(log_);
    k->session.reset();
    --kept_;
}

bool BpService::read_blob(uint64_t reader, const std::string &tag, uint64_t off, void *buf, uint64_t len,
                          int *cause) {
    int own_cause = 0;
    if (cause == nullptr) cause = &own_cause;
    *cause = EIO;
    PoolUse use(this);
    std::vector<uint8_t> t;
    if (!use) return false;
    if (!tag_bytes(tag, &t)) {
        ML_LOG(log_, ml_log_level::Warning, "Reading BLOB %s failed: the tag is not valid.", tag.c_str());
        *cause = ENODATA;
        return false;
    }
    // A fenced pool is opened again once no session uses it: the reads
    // kept open let go of theirs (a read goes on in a session of its own).
    let_go_if_fenced();
    std::shared_ptr<Reader> r;
    if (reader != 0) {
        ml::RankedLock hold(readers_mu_);
        std::shared_ptr<Reader> &slot = readers_[reader];
        if (slot == nullptr) slot = std::make_shared<Reader>();
        r = slot;
    } else {
        r = std::make_shared<Reader>();
    }
    ml::RankedLock hold(r->mu);
    ++r->reads;
    KeptRead own;  // a read that is not kept
    KeptRead *k = nullptr;
    for (KeptRead &c : r->kept)
        if (c.tag == tag) k = &c;
    if (k == nullptr) {
        std::string why;
        bp::PoolHandle *pool = shared_pool(&why);
        if (pool == nullptr) {
            ML_LOG(log_, ml_log_level::Warning, "Reading BLOB %s failed: the Blockpool cannot be opened: %s",
                   tag.c_str(), why.c_str());
            *cause = ENOMEDIUM;
            return false;
        }
        ml::Error e = pool->start_session(log_, &own.session);
        if (e == nullptr) {
            ++kept_;
            // A piece's reader reads on in order: its stream reads ahead
            // (the retrieve queue's workers read and check the next
            // blocklets while pages go out). stop closes it before the pool.
            e.reset(own.session->open_retrieve(log_, t.data(), t.size(), reader != 0, false, nullptr, &own.stream)
                        .release());
        }
        if (e != nullptr) {
            ML_LOG(log_, ml_log_level::Warning, "Reading BLOB %s failed: it cannot be opened: %s", tag.c_str(),
                   ml_error_stack_text(e.get(), 3));
            *cause = read_cause(e.get());
            e.reset();
            close_kept(&own);
            return false;
        }
        own.tag = tag;
        // Kept when there is room: the reader's least recently read BLOB
        // makes room for it among the reader's.
        if (reader != 0 && r->kept.size() >= kKeptPerReader) {
            auto lru = std::min_element(r->kept.begin(), r->kept.end(),
                                        [](const KeptRead &x, const KeptRead &y) { return x.used < y.used; });
            close_kept(&*lru);
            r->kept.erase(lru);
        }
        if (reader != 0 && kept_.load() <= kKeptReads) {
            r->kept.push_back(std::move(own));
            k = &r->kept.back();
        } else {
            k = &own;
        }
    }
    k->used = r->reads;
    const uint64_t length = k->stream->length();
    ml::ErrorStackPtr e;
    const bool past_end = off > length || len > length - off;
    if (past_end) {
        e.reset(ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Read past the end of the BLOB."));
    } else if (off != k->position) {
        // Only a page that does not start where the last ended seeks.
        ++seeks_;
        e.reset(k->stream->seek(log_, off).release());
        if (e == nullptr) k->position = off;
    }
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint64_t got = 0;
    while (e == nullptr && got < len) {
        uint64_t n = 0;
        e.reset(k->stream->read(log_, p + got, len - got, &n).release());
        if (e == nullptr && n == 0) break;
        got += n;
        k->position += n;
    }
    // A failed read lets its retrieve go, as does a read to the BLOB's end
    // (its last) and a read that is not kept.
    const bool over = e != nullptr || k->position == length || k == &own;
    if (e != nullptr) {
        ML_LOG(log_, ml_log_level::Warning, "Reading BLOB %s at %llu failed: %s", tag.c_str(),
               (unsigned long long)off, ml_error_stack_text(e.get(), 3));
        *cause = past_end ? ENODATA : read_cause(e.get());
        e.reset();
        got = 0;
    } else if (got != len) {
        ML_LOG(log_, ml_log_level::Warning, "Reading BLOB %s at %llu failed: it ends at %llu.", tag.c_str(),
               (unsigned long long)off, (unsigned long long)length);
        *cause = ENODATA;
    }
    if (over) {
        close_kept(k);
        if (k != &own)
            r->kept.erase(r->kept.begin() + (k - r->kept.data()));
    }
    return got == len;
}

void BpService::end_reads(uint64_t reader) {
    // Once stop has begun, stop closes what is kept.
    PoolUse use(this);
    if (!use) return;
    std::shared_ptr<Reader> r;
    {
        ml::RankedLock hold(readers_mu_);
        auto it = readers_.find(reader);
        if (it == readers_.end()) return;
        r = it->second;
        readers_.erase(it);
    }
    ml::RankedLock hold(r->mu);
    for (KeptRead &k : r->kept) close_kept(&k);
    r->kept.clear();
}

void BpService::let_go_if_fenced() {
    if (on_disk_ && bp::LocalStore::fenced(directory_.c_str())) close_kept_reads("");
}

void BpService::close_kept_reads(const std::string &tag) {
    std::vector<std::shared_ptr<Reader>> all;
    {
        ml::RankedLock hold(readers_mu_);
        for (auto &kv : readers_) all.push_back(kv.second);
    }
    for (const std::shared_ptr<Reader> &r : all) {
        ml::RankedLock hold(r->mu);
        for (auto it = r->kept.begin(); it != r->kept.end();) {
            if (tag.empty() || it->tag == tag) {
                close_kept(&*it);
                it = r->kept.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace appliance

namespace appliance {

bool BpService::open_pool(std::string *why) {
    if (blockpool_store_ == nullptr) {
        if (why != nullptr) *why = "The Blockpool service is not running.";
        return false;
    }
    if (pool_ != nullptr) return true;
    if (open_pace_ != nullptr) {
        if (ml::Error refused{open_pace_->refusal()}) {
            if (why != nullptr) *why = ml_error_stack_text(refused.get(), 3);
            return false;
        }
    }
    const ml::Error e = blockpool_store_->open(directory_.c_str(), BP_RECOVER_BACKGROUND, log_, &pool_);
    if (open_pace_ != nullptr) open_pace_->tried(e.get());
    if (e == nullptr) return true;
    if (why != nullptr) *why = ml_error_stack_text(e.get(), 3);
    pool_.reset();
    return false;
}

bp::PoolHandle *BpService::shared_pool(std::string *why) {
    ml::RankedLock hold(pool_mu_);
    return open_pool(why) ? pool_.get() : nullptr;
}

std::string BpService::open_own_pool() {
    PoolUse use(this);
    if (!use || directory_.empty()) return "";
    std::string why;
    if (shared_pool(&why) != nullptr) return "";
    ML_LOG(log_, ml_log_level::Error,
           "The Blockpool \"%s\" cannot be opened: %s The Blockpool service answers errors until it opens; "
           "each request tries it again.",
           directory_.c_str(), why.c_str());
    return why;
}

std::unique_ptr<bp::StoreSession> BpService::open_session(bp::PoolHandle *pool) {
    let_go_if_fenced();
    std::unique_ptr<bp::StoreSession> session;
    if (!pool->start_session(log_, &session)) return session;
    return nullptr;
}

bool BpService::blob_references(const std::string &tag, bool *exists, uint32_t *references) {
    *exists = false;
    *references = 0;
    PoolUse use(this);
    std::vector<uint8_t> t;
    if (!use || !tag_bytes(tag, &t)) return false;
    bp::PoolHandle *pool = shared_pool();
    if (pool == nullptr) return false;
    std::unique_ptr<bp::StoreSession> session = open_session(pool);
    if (session == nullptr) return false;
    bp_blob_query_t q;
    ml::Error e = session->query_blob(log_, t.data(), t.size(), &q);
    bool answered = true;
    if (e == nullptr) {
        *exists = true;
        *references = q.references;
    } else {
        answered = ml_error_stack_code(e.get()) == BP_ERROR_BLOB_NOT_FOUND;
    }
    e.reset(session->end(log_).release());
    if (e != nullptr) answered = false;
    return answered;
}

bool BpService::blob_references_each(
    const std::vector<std::string> &tags,
    const std::function<void(const std::string &tag, bool exists, uint32_t references)> &each) {
    PoolUse use(this);
    if (!use) return false;
    bp::PoolHandle *pool = shared_pool();
    if (pool == nullptr) return false;
    std::unique_ptr<bp::StoreSession> session = open_session(pool);
    if (session == nullptr) return false;
    bool answered = true;
    std::vector<uint8_t> t;
    for (const std::string &tag : tags) {
        if (!tag_bytes(tag, &t)) {
            answered = false;
            break;
        }
        bp_blob_query_t q;
        ml::Error e = session->query_blob(log_, t.data(), t.size(), &q);
        if (e != nullptr && ml_error_stack_code(e.get()) != BP_ERROR_BLOB_NOT_FOUND) {
            answered = false;
            break;
        }
        each(tag, e == nullptr, e == nullptr ? q.references : 0);
    }
    ml::Error e(session->end(log_).release());
    return answered && e == nullptr;
}

bool BpService::references_settled() const {
    return !on_disk_ || !bp::LocalStore::fenced(directory_.c_str());
}

std::string BpService::unsettled_cause() const {
    if (references_settled()) return "";
    // The record is kept by the directory as the pool names it.
    std::string d = directory_;
    if (d.empty() || d.back() != '/') d += '/';
    bp_blockpool_fence_record_t r;
    if (!bp_blockpool_fence_record(d.c_str(), &r) || r.reopened) return "";
    return r.cause;
}

bool BpService::drop_reference(const std::string &tag) {
    PoolUse use(this);
    std::vector<uint8_t> t;
    if (!use || !tag_bytes(tag, &t)) return false;
    bp::PoolHandle *pool = shared_pool();
    if (pool == nullptr) return false;
    // The service's own reads of the BLOB are not kept open across its delete.
    close_kept_reads(tag);
    std::unique_ptr<bp::StoreSession> session = open_session(pool);
    if (session == nullptr) return false;
    // One reference, through the store's maintenance; a delete under way on
    // the BLOB is not waited for.
    bp::StoreMaintenance &maintenance = on_disk_ ? bp::local_maintenance() : bp_memory_store_maintenance(store_);
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    ml_error_stack *e =
        maintenance.delete_blob(session.get(), log_, nullptr, t.data(), 1, false, false, &statistics).release();
    // On disk before the caller records the drop.
    if (e == nullptr) e = session->flush(log_, BP_FLUSH_BLOB_TREE, false).release();
    // The end of the session commits the transaction.
    e = ml_error_stack_keep_first(e, session->end(log_).release());
    if (e == nullptr) return true;
    const ml::ErrorStackPtr owned(e);
    ML_LOG(log_, ml_log_level::Warning, "Dropping a reference of BLOB %s failed: %s", tag.c_str(),
           ml_error_stack_text(e, 3));
    return false;
}

}  // namespace appliance
