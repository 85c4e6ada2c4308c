// MI service of the stand-in appliance: answers every MI message the plug-in
// sends (version, authentication, user agent, server addresses and
// identity, data-mover port, file open/close, space, tags and extents, admin
// alerts) over the listening side of the framed transport, optionally TLS,
// on one or more loopback addresses sharing one port.
//
// Invariants: each listening address has its own transport endpoint served
// by its own thread; all of them work on one shared State. A connection is
// authenticated only by a correct answer to the 64-byte value it was handed
// on that connection, and each value answers once; at most config.sessions
// connections of an address are authenticated at once, and one that does
// not authenticate in time is closed. The files a connection opened are
// closed when it ends. Requests from the network are input: a frame of the
// wrong size or type, an unknown message or a body that does not decode is
// answered with a failure frame status, never trusted.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance/appliance_state.h"
#include "appliance/lock_order.h"
#include "appliance/mi_logins.h"
#include "common/runtime/ml_ranked_mutex.h"

struct xcomm_msg_t;
struct xcomm_fd_t;

namespace appliance {

struct MiAddress {
    std::string address;
    uint64_t weight = 0;
    uint64_t cost = 0;
};

// A fault switch for one message id.
struct MiFault {
    bool body_status_set = false;
    int32_t body_status = 0;   // status field of the reply body
    bool frame_status_set = false;
    int16_t frame_status = 0;  // status of the reply frame
    int delay_ms = 0;          // wait this long before answering
    bool close = false;        // close the connection instead of answering
};

struct MiConfig {
    std::vector<std::string> listen;  // loopback addresses; the first is the primary
    int port = 10002;                 // 0: chosen by the system (reported by port())
    int protocol = 11;                // MI protocol answered to MI_GET_VERSION
    int ost_version = 3;
    std::vector<MiAddress> addresses; // MI_GET_SERVER_ADDRESSES; empty: not enabled
    std::vector<unsigned char> identity;
    std::map<std::string, std::vector<unsigned char>> identity_at;  // by listening address
    std::string tls_dir;              // certificate directory; empty: plain TCP only
    bool tls_required = false;
    std::vector<unsigned char> challenge;  // fixed 64-byte value; empty: random
    std::map<uint32_t, MiFault> faults;    // by message id
    std::string record_path;          // one line per message handled, appended
    uint32_t open_flags = 0;          // flags word of every MI_OPEN_FILE reply
    // Authenticated connections served at once on each listening address;
    // an MI_AUTHENTICATE_CLIENT beyond them is answered MI_STS_EBUSY.
    int sessions = 64;
    // A connection that has not authenticated within this many milliseconds
    // is closed. Connections not authenticated are bounded: at most
    // `sessions` of them from one client address (more are closed at once)
    // and `sessions` + 8 in all (beyond that the address holding the most
    // gives up its oldest, or the new one is closed).
    int login_timeout_ms = 30000;
};

// The length of a stored BLOB by its tag text; false when the store does not
// hold it. Set on the MI service, extent messages refuse a tag the store
// does not hold and a range past the BLOB's end.
using BlobLength = std::function<bool(const std::string &tag, uint64_t *length)>;

// The files behind the MI file records: a store directory shared with the
// data-mover service. With a store, an MI_OPEN_FILE path must name one share
// and one file (no further "/", no "." or ".."); the store decides whether a
// file exists (a record whose file is gone is handed to on_gone when set,
// which removes the piece with its references, and its name is forgotten in
// any case), a create makes the store file at once (exclusively when asked),
// marked as an open's (PieceRemoval::kOpenedAttribute, holding a fresh
// identifier that its new record keeps) and durable before
// the answer: the file synced, then its share folder and the store folder
// (fsync), so that a piece whose backup completes keeps its name and
// folder through a power cut; a create whose record cannot be written
// removes the file it made again (its folder synced), so that the name is
// free for a retry. The record of an existing file's name is its record
// only when the file's mark holds its identifier (PieceRemoval::
// record_of_file); one that is not (made for an earlier file of the name)
// is handed to on_gone and its name forgotten, as for a file gone. An
// existing file no record names gets one ("the record follows the store",
// keeping the file's identifier), except a complete piece whose file holds
// none of its bytes (PieceRemoval::bytes_elsewhere: the record that named
// them is lost), whose open is refused with MI_STS_EIMGSTATE and which
// stays as it is. Every file opened is handed to on_open with its identifier and its
// path relative to the store. MI_BFST_DROP_TAG goes to drop_tag when set, with
// the MI session, which drops the tag's reference on the Blockpool
// (PieceRemoval::drop_tag);
// without it the record only forgets the tag. MI_BFST_HOLD_TAG goes to
// hold_tag when set, with the MI session (a number never reused) and its
// client's address, and session_ended is told when that session's
// connection ends; without it the record just holds the tag. An extent
// (MI_BFST_SET_EXTENT and its variants) goes to set_extent when set, with
// the MI session, so that the session's pending hold of its tag claims its
// store's reference (PieceRemoval::set_extent).
//
// With use set, an open takes a use of the piece ("SHARE/NAME") before it
// looks at the store (false: the open is refused busy), before it takes
// the store's lock, so that no other open waits while it waits for a look
// at its piece; the use ends with
// its MI_CLOSE_FILE (end_use, on the service's thread, before the answer)
// or with its connection (end_use_later: the connection's opens are closed
// then).
//
// With own_file set, an existing store file it names (by its device and
// inode: one of the appliance's own files that a share also holds) is
// refused MI_STS_EACCESS: the open neither records nor marks it; so is one
// on another mount than its share folder (a file bind mount, as
// mount_check.h tells it).
//
// File operations act only on file identifiers the same connection opened
// (and has not closed); a record is opened only by the user whose login
// made it.
struct MiStore {
    std::string dir;
    std::function<void(uint64_t id, const std::string &rel)> on_open;
    std::function<void(const std::string &share, const std::string &name)> on_gone;
    std::function<Result(uint64_t id, const std::string &tag, uint64_t session)> drop_tag;
    std::function<Result(uint64_t id, const std::string &tag, uint64_t session, const std::string &address)>
        hold_tag;
    std::function<void(uint64_t session)> session_ended;
    std::function<Result(uint64_t id, uint64_t offset, const Extent &extent, uint64_t session)> set_extent;
    std::function<bool(const std::string &rel)> use;
    std::function<void(const std::string &rel)> end_use;
    std::function<void(const std::string &rel)> end_use_later;
    std::function<bool(uint64_t dev, uint64_t ino)> own_file;
};

// Message id of an MI message name ("MI_OPEN_FILE") or hex text ("0x20000036");
// 0 when unknown.
uint32_t mi_message_id(const std::string &text);
// True for an IPv4 address text in 127.0.0.0/8.
bool is_loopback_address(const std::string &text);

class MiService {
  public:
    MiService(State *state, MiConfig config);
    ~MiService();
    MiService(const MiService &) = delete;
    MiService &operator=(const MiService &) = delete;

    // Opens every listening endpoint and starts serving; "" or what failed.
    std::string start();
    // Port all endpoints listen on.
    int port() const { return port_; }
    // The port MI_DM_PORT answers; 0: no data-mover service.
    void set_dm_port(int port) { dm_port_ = port; }
    // Before start().
    void set_store(MiStore store) { store_ = std::move(store); }
    // Before start().
    void set_blob_length(BlobLength fn) { blob_length_ = std::move(fn); }
    // Before start(): the live logins are kept there (each authenticated
    // connection's, with its client address, and the data-mover sessions it
    // asked for), and a store file MI creates is marked as the login's.
    void set_logins(MiLogins *logins) { logins_ = logins; }
    // Before start(): config.sessions.
    void set_sessions(int n) { config_.sessions = n; }
    void stop();

    struct Listener;
    struct Conn;
    // A connection of l has gone (the listener's thread).
    void forget(Listener *l, ::xcomm_fd_t *fd);

  private:
    void serve(Listener *l);
    void handle(Listener *l, ::xcomm_msg_t *m);
    void record(const std::string &line);
    void end_login(Listener *l, Conn *conn);
    int32_t open_in_store(const std::string &share, const std::string &name, uint32_t mode,
                          const std::string &user, uint64_t *id);
    // The open itself, its piece's use taken (store_mu_ held).
    int32_t open_piece(const std::string &share, const std::string &name, bool create, bool exclusive,
                       const std::string &user, uint64_t *id);

    State *state_;
    MiConfig config_;
    int port_ = 0;
    std::atomic<int> dm_port_{0};
    MiStore store_;
    BlobLength blob_length_;
    MiLogins *logins_ = nullptr;
    ml::RankedMutex store_mu_{lock_order::kMiStore};  // one open at a time decides and creates in the store
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sessions_{0};  // MI sessions numbered from 1
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::thread> threads_;
};

}  // namespace appliance
