// The appliance's Blockpool service: the engine's Blockpool server (generic
// TCP server, transaction table and dispatcher, session, query and
// administration transactions) over Blockpools on disk (the local store)
// or the in-memory stand-in store, one generic server per listening
// address on one port, sharing one server object and store. On disk, the
// Blockpool of every virtual server is made at start when it is missing,
// from the preset and the settings given; DirectIO is 0 where the file
// system refuses O_DIRECT.
//
// The service runs in the foreground, with PID and log files "None" and
// user and group "*", whatever a configuration file says; it listens only
// on the appliance's (loopback) addresses. A stop is a soft termination:
// the accept loops end and every connected client gets the configured hard
// deadline.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance/lock_order.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/runtime/ml_ranked_mutex.h"

struct bp_config_t;
struct bp_server_access_t;
struct bp_server_t;
struct ml_log;
struct server_t;

namespace appliance {

class OpenPace;

struct BpOptions {
    std::vector<std::string> listen;
    int port = 1062;  // 0: chosen by the system
    bool port_given = false;
    std::string config_path;    // empty: the built-in configuration
    std::string security_file;  // built-in configuration: its Security value
    std::vector<std::string> settings;  // NAME=VALUE for every Blockpool
    std::string store_dir;              // the stand-in's scratch file; the default root
    // "disk": Blockpools on disk under root (the default); "memory": the
    // in-memory stand-in, which the fault switches below need.
    std::string store_kind = "disk";
    std::string root;                   // pools in root/blockpool/ (empty: store_dir)
    std::string preset = "default";     // settings of a pool created at start
    bp_memory_store_faults_t faults;
    std::vector<std::string> corrupt;  // blocklet hashes marked corrupt on arrival
    std::vector<std::string> lose;     // blocklet hashes taken out of their clusters on arrival
    std::map<std::string, int> delays;  // transaction wire name -> milliseconds before its reply
    uint32_t max_clients = 0;           // 0: the configuration's
    uint32_t version = 0;               // announced version (major << 16 | minor << 8 | patch); 0: the engine's
    std::vector<uint32_t> withheld;     // feature bits left out of Hello
    std::string segment_prefix;         // shared-memory segment names; empty: refused
    std::string record_path;            // one line per ended connection, appended; empty: none
    // Virtual servers (ID, Security value) of the built-in configuration in
    // place of the one "default"; they share one Blockpool.
    std::vector<std::pair<std::string, std::string>> virtual_servers;
    // Server-host files and tunnels of the built-in configuration: its
    // LocalFileRoot, TunnelSockets and FileWriteRoot (empty: none each;
    // without a FileWriteRoot WriteFile answers error 11).
    std::string local_file_root;
    std::vector<std::string> tunnel_sockets;
    std::string file_write_root;
    // The built-in configuration's AdminWithoutSecurity: clients that use
    // Security None may run the administration transactions and those that
    // delete, list or repair what every client stored.
    bool admin_without_security = false;
    // The sessions whose changes may be a backup's (see CommitWatch): those
    // whose Hello names backup_program (its software text is the name, a
    // blank and a version) and that came through the virtual server
    // backup_vserver to the service's own Blockpool (the built-in
    // configuration's; with a configuration file backup_vserver's
    // BPRootDir, none when the file has no such virtual server). Empty:
    // no session is.
    std::string backup_program;
    std::string backup_vserver;
};

// Watches the changes of BLOB references the service's clients make on
// disk: a BLOB store's finish (streamed, parsed, or from a file of the
// server's host) and references added to a stored BLOB. begin is called
// right before the change can reach the disk, with the tag (hexadecimal
// text, upper case), the client's address and whether the change may be a
// backup's (one reference, by a session that may be a backup's: see
// BpOptions::backup_program); false refuses the change. end is called with
// the token right after the change, on the same thread and before the
// client is answered (ok: it succeeded): nothing the watch takes in begin
// is held across a client's round trip. The change is on disk (the BLOB
// tree written) when end is called, and a store has put back its
// checked-out cluster before begin is called, so that begin may wait
// with no cluster of the pool checked out. A refusal's cause (*why, "":
// another change of the BLOB is being committed) is the client's answer:
// each of its lines an entry of the error, the innermost cause first.
class CommitWatch {
public:
    virtual ~CommitWatch() = default;
    virtual bool begin(const std::string &tag, const std::string &address, bool backup, void **token,
                       std::string *why) = 0;
    virtual void end(void *token, bool ok) = 0;
};

class BpService {
public:
    BpService() = default;
    ~BpService();
    BpService(const BpService &) = delete;
    BpService &operator=(const BpService &) = delete;
    // "" when every server listens, else what went wrong.
    std::string start(const BpOptions &options);
    // start in two steps: open loads the configuration and makes the
    // store (its pool answers the service's own calls, such as
    // blob_references, before any client can connect); serve then listens.
    std::string open(const BpOptions &options);
    // Loads a configuration file ahead of open, which then takes it when
    // options.config_path names the same file (a file whose Arguments are
    // asked for on the terminal is asked for once): its virtual servers'
    // Blockpool directories are known (config()) before anything is made.
    // "" or what is wrong.
    std::string load_configuration(const std::string &path);
    std::string serve();
    // Opens the service's own Blockpool at the start (after open, before
    // serve), so that a pool that cannot be opened is told then: "" when it
    // opened (or the service has none), else the cause, which is logged at
    // Error. The service serves on either way, as after a failed reopen of a
    // fenced pool: until the pool opens, every request on it answers the
    // store's error, and the next request's open is a new try.
    std::string open_own_pool();
    int port() const { return port_; }
    // Bytes read from clients by the connections that have ended.
    uint64_t received() const { return received_.load(); }
    // Called by the connection wrapper: one connection began or ended.
    void connection_began() { ++open_; }
    void connection_ended(const char *address, uint64_t bytes);
    // The stored BLOB of a tag (hexadecimal text) in the service's own
    // Blockpool: its length; false when it is not there (or there is no
    // such Blockpool). Thread-safe.
    bool blob_length(const std::string &tag, uint64_t *length);
    // len bytes of it from off, for the appliance's own reads of pieces
    // stored by extents; false when it is not there (or shorter) or a read
    // fails (a blocklet whose hash does not match fails it: no byte of it
    // is returned). reader names one reader (an open piece file): its
    // reads of one BLOB keep that BLOB's retrieve (and its session) open
    // for its next page, so that a page that starts where the last ended
    // reads on without a seek. A retrieve is let go when a read reaches
    // its BLOB's end, when end_reads is called for its reader, when its
    // reader opens more than a few BLOBs, and before a reference of its
    // BLOB is dropped: an open retrieve holds the BLOB and shared access
    // to the pool, which a delete of the BLOB and a full verify wait for.
    // At most kKeptReads retrieves are kept open at once (beyond that a
    // read opens one of its own). Reader 0 keeps nothing open. Thread-safe:
    // readers read side by side; the reads of one reader are serialised.
    // Once stop has begun every read (and the other calls on the pool
    // below) answers false: stop waits for the reads under way and closes
    // every kept retrieve before the pool, whichever thread read last.
    // While the pool on disk is fenced (a failed write, sync or truncation
    // of one of its files), every kept retrieve is let go at the next
    // session start on the pool, the clients' and the service's own (a read
    // among them), so that no idle reader keeps the pool from being opened
    // again (bp::LocalStore) by the next session; the read then goes on in a
    // session of its own.
    // A read that fails logs its cause (the pool that does not open, the
    // BLOB that is not there, the error of the read) and gives it in *cause
    // (may be NULL) as the errno value the data mover answers: ENOMEDIUM the
    // pool cannot be opened, ENODATA the BLOB is not in the pool (or shorter),
    // EUCLEAN its data is damaged, EAGAIN it cannot be read yet (its index
    // is being repaired), EIO anything else.
    bool read_blob(uint64_t reader, const std::string &tag, uint64_t off, void *buf, uint64_t len,
                   int *cause = nullptr);
    void end_reads(uint64_t reader);
    // Retrieves kept open now, and the seeks reads made (for tests).
    size_t kept_reads() const { return kept_.load(); }
    uint64_t read_seeks() const { return seeks_.load(); }
    static constexpr size_t kKeptReads = 64;
    static constexpr size_t kKeptPerReader = 4;
    // References of the stored BLOB of a tag (hexadecimal text), for the
    // removal of pieces: its reference count (*exists false when it is not
    // stored), and the removal of one reference, on the Blockpool before
    // the call returns. false when the store could not answer or refused
    // (the in-memory store keeps no references to drop). Thread-safe.
    bool blob_references(const std::string &tag, bool *exists, uint32_t *references);
    // The same for many tags through one store session (the start's check
    // of what no piece owns): each answer goes to each; false when the
    // store could not answer one (the answers before it were given).
    bool blob_references_each(const std::vector<std::string> &tags,
                              const std::function<void(const std::string &tag, bool exists, uint32_t references)> &each);
    bool drop_reference(const std::string &tag);
    // Whether the counts blob_references reads are the pool's settled ones:
    // false while the pool on disk is fenced (a change whose write or sync
    // failed may be in its memory, or not, and the pool's reopen may redo
    // or undo it from the disk). Thread-safe.
    bool references_settled() const;
    // While they are not: the last fence's cause (the file, the call, the
    // error), "" when the pool was not fenced (open read-only) or is
    // settled. Thread-safe.
    std::string unsettled_cause() const;
    // Before start: the watcher of the clients' store commits (on disk
    // only; the in-memory store keeps no references).
    void set_commit_watch(CommitWatch *watch) { watch_ = watch; }
    // Whether any change may be told to the watch as a backup's: only with
    // a watch, on disk, over the service's own Blockpool (see
    // BpOptions::backup_vserver) and with the stream tag feature announced (the
    // plug-in then holds a BLOB's tag before its finish; without it the
    // finish comes first, before any hold). Known once open has run.
    bool counts_backups() const { return counts_backups_.load(); }
    // The stand-in store behind the service (NULL before start and on disk).
    bp_memory_store_t *store() const { return store_; }
    const std::string &blockpool_directory() const { return directory_; }
    // The loaded configuration (NULL before start).
    bp_config_t *config() const { return config_; }
    // The engine's server object (NULL before start), e.g. its connection list.
    bp_server_t *server() const { return server_; }
    // Soft termination: ends the service's own reads (see read_blob), ends
    // the accept loops and gives clients the hard deadline; returns when
    // every server has stopped and the pool is closed.
    void stop();

private:
    std::string listen(const std::vector<std::string> &addresses, int port);
    void drop_masters();

    BpOptions options_;
    bp_config_t *config_ = nullptr;
    bp_memory_store_t *store_ = nullptr;
    bp_server_access_t *access_ = nullptr;
    bp_server_t *server_ = nullptr;
    ml_log *log_ = nullptr;
    std::vector<server_t *> masters_;
    std::vector<std::thread> threads_;
    int port_ = 0;
    // The service's own Blockpool: the built-in virtual servers', or with a
    // configuration file backup_vserver's BPRootDir (empty: none).
    std::string directory_;
    bool runtime_ = false;
    std::string loaded_path_;  // the file config_ was loaded from by load_configuration
    // Starts the memory banks and the thread package once.
    std::string start_runtime();
    bool on_disk_ = false;
    std::atomic<bool> counts_backups_{false};  // set by open, kept until the next
    std::string make_pools();
    ml::RankedMutex pool_mu_{lock_order::kBpPool};  // the opening and closing of pool_
    std::unique_ptr<bp::Store> local_store_;  // the store on disk
    CommitWatch *watch_ = nullptr;
    // The store the clients use on disk: lets a fenced pool's kept reads go
    // before each session start (below the watch, when watched).
    std::unique_ptr<bp::Store> releasing_store_;
    std::unique_ptr<bp::Store> watched_store_;  // the store the clients use, when watched
    bp::Store *blockpool_store_ = nullptr;    // the store in use, for the BLOB reads
    std::unique_ptr<bp::PoolHandle> pool_;
    // The pace of opening the pool on disk while it does not open (the
    // service's own opens and the clients'): see OpenPace.
    std::shared_ptr<OpenPace> open_pace_;
    // A BLOB read kept open for its reader's next page (see read_blob).
    struct KeptRead {
        std::string tag;
        std::unique_ptr<bp::StoreSession> session;
        std::unique_ptr<bp::RetrieveStream> stream;
        uint64_t position = 0;  // of the stream
        uint64_t used = 0;      // the reader's read count at its last read
    };
    struct Reader {
        ml::RankedMutex mu{lock_order::kBpReader};  // the reader's reads, one at a time
        std::vector<KeptRead> kept;
        uint64_t reads = 0;
    };
    // The map; let go before a Reader's mu is taken, never taken under one.
    ml::RankedMutex readers_mu_{lock_order::kBpReaders};
    std::map<uint64_t, std::shared_ptr<Reader>> readers_;
    std::atomic<size_t> kept_{0};
    std::atomic<uint64_t> seeks_{0};
    // The service's own calls on the pool under way, and whether stop has
    // closed them off (gate_mu_): stop waits for none to be under way.
    ml::RankedMutex gate_mu_{lock_order::kBpGate};
    std::condition_variable_any gate_cv_;
    uint64_t in_use_ = 0;
    bool closed_ = false;
    // One of the service's own calls on the pool: holds the gate open for
    // its lifetime; false (nothing held) once stop has begun.
    class PoolUse {
    public:
        explicit PoolUse(BpService *service);
        ~PoolUse();
        PoolUse(const PoolUse &) = delete;
        PoolUse &operator=(const PoolUse &) = delete;
        explicit operator bool() const { return entered_; }

    private:
        BpService *service_;
        bool entered_ = false;
    };
    // Closes the gate: no new call enters, those under way end, and every
    // kept read is closed.
    void end_own_reads();
    // Ends a kept read (its reader's mu held).
    void close_kept(KeptRead *k);
    // Lets go of the kept reads of a tag ("" for all), of every reader.
    void close_kept_reads(const std::string &tag);
    // Before a session starts on the pool: when it is fenced, every kept
    // read is let go, so that the session start may open it again.
    void let_go_if_fenced();
    // Opens the shared Blockpool for the service's own reads (pool_mu_ held);
    // why (may be NULL) receives the error text of an open that failed.
    bool open_pool(std::string *why = nullptr);
    // The open shared Blockpool (opened when it is not yet); nullptr when it
    // cannot be opened (why as for open_pool).
    bp::PoolHandle *shared_pool(std::string *why = nullptr);
    // A session on the open shared Blockpool for one of the service's own
    // operations; nullptr when it cannot be made.
    std::unique_ptr<bp::StoreSession> open_session(bp::PoolHandle *pool);
    std::atomic<uint64_t> received_{0};
    std::atomic<uint32_t> open_{0};
    std::mutex record_mu_;
};

}  // namespace appliance
