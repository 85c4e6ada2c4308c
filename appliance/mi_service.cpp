// MI service of the stand-in appliance (see mi_service.h).
#include "appliance/mi_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include "appliance/mount_check.h"
#include "appliance/piece_removal.h"
#include "plugin/common/mi_comm.h"
#include "transport/ost_mi.h"
#include "transport/pthread_locks.h"
#include "transport/xcomm.h"
#include "transport/xcomm_ssl.h"

namespace appliance {

namespace {

// Body statuses are this base plus a small offset, so kEauth is 0x21E0001D. They stay positive as
// int32_t, and 0 is left for success.
constexpr uint32_t kStsBase = 0x21E00000u;
constexpr int32_t kEinval = int32_t(kStsBase + 1);
constexpr int32_t kEbusy = int32_t(kStsBase + 5);
constexpr int32_t kEexist = int32_t(kStsBase + 6);
constexpr int32_t kEclaim = int32_t(kStsBase + 9);
constexpr int32_t kEnoent = int32_t(kStsBase + 13);
constexpr int32_t kEnotsup = int32_t(kStsBase + 16);
constexpr int32_t kEauth = int32_t(kStsBase + 29);
constexpr int32_t kEoverlap = int32_t(kStsBase + 30);
constexpr int32_t kEnospc = int32_t(kStsBase + 31);
constexpr int32_t kEnotenabled = int32_t(kStsBase + 34);
constexpr int32_t kEinternal = int32_t(kStsBase + 22);
constexpr int32_t kEimgstate = int32_t(kStsBase + 39);
constexpr int32_t kEaccess = int32_t(kStsBase + 35);
// Frame status of a request that could not be understood at all.
constexpr int16_t kFrameFailure = -1;
// Room beyond the sessions for connections not yet authenticated.
constexpr int kUnauthenticatedRoom = 8;
// How much of a password enters the login digest: a longer one is cut to this length, a shorter
// one is padded with zeros.
constexpr size_t kPasswordBytes = 32;

struct Name {
    uint32_t id;
    const char *name;
};
// Besides giving names for the record, this table decides which messages handle accepts. A message
// that miFindMessage knows but that is not listed here is refused with a frame failure, so a new
// message needs a row here as well as a case in handle.
const Name kNames[] = {
    {MI_AUTHENTICATE_CLIENT, "MI_AUTHENTICATE_CLIENT"},
    {MI_RESERVE_LSUSPACE, "MI_RESERVE_LSUSPACE"},
    {MI_GET_VERSION, "MI_GET_VERSION"},
    {MI_CONFIG_GET_AUTH_ATTR, "MI_CONFIG_GET_AUTH_ATTR"},
    {MI_BFST_SET_EXTENT, "MI_BFST_SET_EXTENT"},
    {MI_BFST_GET_EXTENT, "MI_BFST_GET_EXTENT"},
    {MI_BFST_HOLD_TAG, "MI_BFST_HOLD_TAG"},
    {MI_BFST_DROP_TAG, "MI_BFST_DROP_TAG"},
    {MI_BFST_SET_EXTENT_CHARGEBACK, "MI_BFST_SET_EXTENT_CHARGEBACK"},
    {MI_ADMIN_ALERT, "MI_ADMIN_ALERT"},
    {MI_BFST_SET_EXTENT_ACCEL, "MI_BFST_SET_EXTENT_ACCEL"},
    {MI_OPEN_FILE, "MI_OPEN_FILE"},
    {MI_CLOSE_FILE, "MI_CLOSE_FILE"},
    {MI_DM_PORT, "MI_DM_PORT"},
    {MI_CHECK_SPACE, "MI_CHECK_SPACE"},
    {MI_SET_USER_AGENT, "MI_SET_USER_AGENT"},
    {MI_GET_SERVER_ADDRESSES, "MI_GET_SERVER_ADDRESSES"},
    {MI_IDENTITY, "MI_IDENTITY"},
};

// An identifier without a row comes back as eight hexadecimal digits, so that a refused message
// can still be told apart in the record. The buffer has room for "0x", the digits and the end.
std::string name_of(uint32_t id) {
    for (const Name &n : kNames)
        if (n.id == id) return n.name;
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", id);
    return buf;
}

// Two upper-case digits per byte, with leading zeros kept: the bytes 10 and 255 give "0AFF". No
// bytes give an empty string.
std::string hex(const unsigned char *p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X", p[i]);
        out += b;
    }
    return out;
}

// NotOpen and BadName both become kEinval, so a client cannot tell them apart. The switch has no
// default; a value outside the cases falls to the kEinval at the end.
int32_t status_of(Result r) {
    switch (r) {
    case Result::Ok: return 0;
    case Result::NotFound: return kEnoent;
    case Result::Exists: return kEexist;
    case Result::NoSpace: return kEnospc;
    case Result::Overlap: return kEoverlap;
    case Result::NotOpen:
    case Result::BadName: return kEinval;
    case Result::Io: return kEinternal;
    case Result::Busy: return kEbusy;
    case Result::Unclaimed: return kEclaim;
    }
    return kEinval;
}

// "generic:/share/name" or "generic:N:/share/name".
bool split_path(const std::string &path, std::string *share, std::string *name) {
    const std::string prefix = "generic:";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    size_t pos = prefix.size();
    // In "generic:3:/s/n" pos starts at 8, digits stops at 9 on the colon, and pos moves to 10,
    // the slash before the share.
    size_t digits = pos;
    while (digits < path.size() && isdigit(static_cast<unsigned char>(path[digits]))) digits++;
    // The number is skipped only when a colon ends it. In "generic:3/s/n" pos stays on the digit,
    // so the test for a slash refuses the path.
    if (digits > pos && digits < path.size() && path[digits] == ':') pos = digits + 1;
    if (pos >= path.size() || path[pos] != '/') return false;
    // The share ends at the next slash. A path without a second slash names no file and is
    // refused.
    size_t slash = path.find('/', pos + 1);
    if (slash == std::string::npos) return false;
    *share = path.substr(pos + 1, slash - pos - 1);
    // One doubled slash after the share is tolerated, so "/s//n" still gives "n". Further slashes
    // stay in the name: "/s/a/b" gives "a/b", which open_in_store then refuses as no plain
    // component.
    size_t start = slash + 1;
    if (start < path.size() && path[start] == '/') start++;
    *name = path.substr(start);
    return !share->empty() && !name->empty();
}

// Every reply body the service produces; each begins with its int status.
union ReplyBody {
    mi_status_reply_t status;
    mi_config_get_auth_attr_reply_t auth_attr;
    mi_get_version_reply_t version;
    mi_get_server_addresses_reply_t addresses;
    mi_identity_reply_t identity;
    mi_dm_port_reply_t dm_port;
    mi_open_file_reply_t open_file;
    mi_file_reply_t file;
    mi_bfst_get_extent_reply_t extent;
};

}  // namespace

// What the service knows of one connection. handle makes it at the connection's first request and
// forget takes it away. The login part (authenticated, user, login) can end and begin again within
// it, while session, admitted and the opens last as long as the connection.
struct MiService::Conn {
    bool authenticated = false;
    bool admitted = false;                 // authenticated once: holds a session's room
    std::string user;                      // once authenticated
    uint64_t login = 0;                    // its live login (with logins kept)
    std::vector<unsigned char> challenge;  // the value handed out, until answered
    uint64_t session = 0;                  // the MI session's number (never reused)
    std::string address;                   // the client's address
    std::map<uint64_t, int> opened;        // file identifiers opened here, with their open count
    std::map<uint64_t, std::string> piece;  // the piece of each (its use taken with each open)
};

// One listening address with its own transport context, endpoint and thread. It must stay at one
// place in memory, because the endpoint's owner field and the thread both hold its address; start
// therefore makes it on the heap. The connection map needs no lock as long as one thread at a time
// touches it.
struct MiService::Listener {
    MiService *svc = nullptr;
    std::string address;
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    bool open = false;
    std::map<xcomm_fd_t *, Conn> conns;  // touched only by the listener's thread
    // Copied from store_ in start, and called by forget once the connection's files are closed.
    std::function<void(uint64_t session)> session_ended;
    int admitted = 0;                    // connections that hold a session's room (its thread)
};

namespace {

// The transport's notice that a connection is gone. The listener is found through the endpoint's
// owner field, which start sets before it listens.
void on_disconnect(xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
    auto *l = static_cast<MiService::Listener *>(endp->owner);
    if (l != nullptr) l->svc->forget(l, fd);
}

// Takes every message the endpoint still holds off its completed list.
void drain(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    // Polls without waiting and ends at the first error or empty answer. An attached reply is
    // released before the message that carries it, since the pointer to it is in that message.
    for (;;) {
        xcomm_msg_t *m = nullptr;
        if (xcomm_endp_wait(ctx, endp, &m, XCOMM_QUEUE_POLL, 0) != 0 || m == nullptr) return;
        if (m->rsp) xcomm_release_msg(m->rsp);
        xcomm_release_msg(m);
    }
}

}  // namespace

// Takes a name from the table or a hexadecimal number after "0x", and gives 0 when it is neither.
// The number is looked up with miFindMessage and not in the table, so it may be a message that
// handle refuses.
uint32_t mi_message_id(const std::string &text) {
    for (const Name &n : kNames)
        if (text == n.name) return n.id;
    if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) {
        char *end = nullptr;
        unsigned long v = strtoul(text.c_str() + 2, &end, 16);
        // The whole text must be digits: "0x1z" stops at the z and is refused.
        if (*end == '\0' && miFindMessage(static_cast<uint32_t>(v)) != nullptr)
            return static_cast<uint32_t>(v);
    }
    return 0;
}

bool is_loopback_address(const std::string &text) {
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

// The state is used through the pointer by the serving threads and by forget, so it has to outlive
// the service.
MiService::MiService(State *state, MiConfig config) : state_(state), config_(std::move(config)) {}

// The threads have to be joined before their objects go: destroying a std::thread that can still
// be joined ends the program.
MiService::~MiService() { stop(); }

// Returns an empty string on success, or the text of the failure. All addresses are checked before
// the first socket is opened, and the threads start only after the last listener is up. Listeners
// opened before a failure stay in listeners_ until stop, or the destructor through it, takes them
// down.
std::string MiService::start() {
    if (config_.listen.empty()) return "no listening address";
    for (const std::string &a : config_.listen)
        if (!is_loopback_address(a)) return "not a loopback address: " + a;
    for (const MiAddress &a : config_.addresses)
        if (!is_loopback_address(a.address)) return "not a loopback address: " + a.address;
    // With port 0 the first listener gets a port from the system, which is stored here further
    // down; the addresses after it then ask for that same port, so that all of them share one
    // number.
    port_ = config_.port;
    for (const std::string &addr : config_.listen) {
        // Find a taken port at once (the transport retries a failing bind
        // for several seconds).
        if (port_ != 0) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            // Without this option, connections of an earlier run still in TIME_WAIT could make the
            // trial bind fail although the port is free to listen on.
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            struct sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port_));
            inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
            int rc = bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
            // Kept before the close, which may change errno.
            int e = errno;
            close(s);
            if (rc != 0) return "cannot bind " + addr + ":" + std::to_string(port_) + ": " + strerror(e);
        }
        auto l = std::make_unique<Listener>();
        l->svc = this;
        l->address = addr;
        std::string bind_name = port_ != 0 ? std::to_string(port_) + "@" + addr : addr;
        if (xcomm_ctx_init(&l->ctx) != 0) return "xcomm_ctx_init failed";
        // Room for every session and, beside them, for the connections not
        // yet authenticated (bounded by the transport): the table never fills.
        const int sessions = std::max(config_.sessions, 1);
        // With 4 configured sessions the room is 12 and the table gets 16 entries: 4 for the
        // sessions and 12 for connections still to log in. A configured count below 1 is taken as
        // 1.
        const int room = sessions + kUnauthenticatedRoom;
        int rc = xcomm_endp_init(&l->ctx, &l->endp, bind_name.c_str(), sessions + room,
                                 sessions + room, 0, 0);
        if (rc != 0) {
            // The listener is not in listeners_ yet, so stop would not find this context; it is
            // shut down on the spot.
            xcomm_ctx_shutdown(&l->ctx);
            return "cannot listen on " + bind_name + ": " + ost_strerror(rc);
        }
        // stop shuts down only listeners with this flag, so it is set as soon as the endpoint
        // exists and before the steps that can still fail.
        l->open = true;
        // Has to be set before listening starts, because on_disconnect reaches the connection map
        // through it.
        l->endp.owner = l.get();
        l->session_ended = store_.session_ended;
        l->endp.disconnect_cb = on_disconnect;
        l->endp.unadmitted_max = room;
        // One address may hold as many connections without a login as there are sessions, which is
        // fewer than the whole room and leaves at least eight places for other addresses.
        l->endp.unadmitted_per_addr = sessions;
        l->endp.admit_timeout_ms = std::max(config_.login_timeout_ms, 1);
        if (!config_.tls_dir.empty()) {
            // A failure here leaves rc nonzero, so the endpoint does not begin to listen without
            // its TLS configuration; the error is returned after the listener has been stored.
            rc = xcomm_ssl_initialize_config(config_.tls_dir.c_str(), &l->endp);
            if (config_.tls_required) l->endp.tls_flags |= XCOMM_TLS_REQUIRED;
        }
        if (rc == 0) rc = xcomm_endp_listen(&l->ctx, &l->endp);
        // Stored before rc is looked at, so that stop also takes down an endpoint that was set up
        // but could not listen.
        listeners_.push_back(std::move(l));
        if (rc != 0) return "cannot listen on " + bind_name + ": " + ost_strerror(rc);
        if (port_ == 0) port_ = static_cast<int>(xcomm_endp_local_port(&listeners_.back()->endp));
    }
    // The threads get plain pointers to the listeners. These stay valid until stop clears the
    // list, which it does after the join.
    for (auto &l : listeners_) {
        Listener *p = l.get();
        threads_.emplace_back([this, p] { serve(p); });
    }
    return "";
}

// The order matters: the flag ends the serving loops, the join makes this the one thread touching
// the listeners, and only then are messages and endpoints taken down. A second call finds both
// lists empty and does nothing.
void MiService::stop() {
    stop_ = true;
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    for (auto &l : listeners_) {
        if (!l->open) continue;
        // With the serving thread gone nobody handles these messages any more; they are released
        // unanswered.
        drain(&l->ctx, &l->endp);
        xcomm_endp_shutdown(&l->ctx, &l->endp);
        // Messages cancelled by the shutdown itself stay on the completed list.
        xcomm_link_t *h = &l->endp.completed_list;
        // The list is circular: it is empty when the head points to itself. Each turn unlinks the
        // first entry before releasing it, since the link lies inside the message.
        while (h->next != nullptr && h->next != h) {
            xcomm_link_t *link = h->next;
            link->prev->next = link->next;
            link->next->prev = link->prev;
            // The list links point into the middle of the messages; taking off the offset of the
            // link member gives the start of the message.
            auto *m = reinterpret_cast<xcomm_msg_t *>(reinterpret_cast<char *>(link) -
                                                      offsetof(xcomm_msg_t, link));
            xcomm_release_msg(m);
        }
        xcomm_ctx_shutdown(&l->ctx);
        l->open = false;
    }
    // The listeners go last, because the endpoint, the context and the owner pointer used by the
    // disconnect callback all lead into them.
    listeners_.clear();
}

// Ends the login but not the connection: its opens and its place among the sessions stay until
// forget. Calling it without a login does nothing.
void MiService::end_login(Listener *, Conn *conn) {
    if (!conn->authenticated) return;
    conn->authenticated = false;
    // Removing the login also withdraws the data-mover sessions it still expected. A number of 0
    // means that no login was registered.
    if (logins_ != nullptr && conn->login != 0) logins_->remove(conn->login);
    conn->login = 0;
    conn->user.clear();
}

// Undoes all that the connection holds: its opens, its login, its session and its place in the
// count. A connection that closed before its first request has no entry and needs none of this.
void MiService::forget(Listener *l, xcomm_fd_t *fd) {
    auto it = l->conns.find(fd);
    if (it == l->conns.end()) return;
    // Its opens end with it: nothing more of its backups is written.
    for (const auto &[fid, count] : it->second.opened) {
        // An identifier opened twice is closed twice here, and the use of its piece is given back
        // twice, matching the one use that open_in_store took for each open.
        auto piece = it->second.piece.find(fid);
        for (int i = 0; i < count; i++) {
            state_->close(fid);
            if (piece != it->second.piece.end() && store_.end_use_later) store_.end_use_later(piece->second);
        }
    }
    end_login(l, &it->second);
    // Comes after the closes above, so the session is reported ended when none of its files is
    // open through it any longer.
    if (it->second.session != 0 && l->session_ended) l->session_ended(it->second.session);
    // The only place where a session's place is given back. A connection that loses its login and
    // makes a new one therefore keeps the place it has and is counted once.
    if (it->second.admitted) l->admitted--;
    // Last, because the steps above still read the entry.
    l->conns.erase(it);
}

// Appends one line, opening and closing the file each time, so a line is handed to the system when
// the call returns. The static mutex is shared by the listeners' threads, and by several services
// in one process, and keeps their lines whole. An empty path turns the record off.
void MiService::record(const std::string &line) {
    if (config_.record_path.empty()) return;
    static std::mutex mu;
    std::lock_guard<std::mutex> g(mu);
    std::ofstream out(config_.record_path, std::ios::app);
    out << line << "\n";
}

void MiService::serve(Listener *l) {
    while (!stop_.load()) {
        xcomm_msg_t *m = nullptr;
        // 50 ms at most pass in one wait, which bounds how long an idle thread takes to notice
        // stop_.
        struct timeval tv = {0, 50000};
        int rc = xcomm_endp_wait(&l->ctx, &l->endp, &m, &tv, 0);
        if (rc == 0 && m != nullptr) handle(l, m);
    }
}

// Handles one message on the listener's thread and owns it from here: each path out releases it. A
// request's bytes are joined and checked as a frame; then a ping is echoed, or an MI message is
// decoded, carried out and encoded into the reply frame. The reply is built completely in frame
// before the request is released and the answer sent. While this runs, other clients of the same
// listener wait.
void MiService::handle(Listener *l, xcomm_msg_t *m) {
    if (m->hdr.type != XCOMM_MSG_REQ || m->status != XCOMM_STS_DONE || m->fd == nullptr) {
        // Acknowledged replies and requests of closed connections.
        if (m->rsp) xcomm_release_msg(m->rsp);
        xcomm_release_msg(m);
        return;
    }
    xcomm_fd_t *fd = m->fd;
    // Creates the entry at the first request. The reference stays valid while entries of other
    // connections come and go, as std::map does not move its elements.
    Conn &conn = l->conns[fd];
    if (conn.session == 0) {
        // 0 marks a new entry, so number and address are set once and stay the same for all later
        // requests of the connection.
        conn.session = ++sessions_;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &fd->remote.addr.sin_addr, text, sizeof text);
        conn.address = text;
    }
    // The transport may deliver the body in several pieces. Joining them lets the size be checked
    // as a whole and the decoder read one flat buffer.
    std::vector<unsigned char> in;
    for (int i = 0; i < m->sgl_ents; i++) {
        const unsigned char *p = static_cast<const unsigned char *>(m->sgl[i].iov_base);
        in.insert(in.end(), p, p + m->sgl[i].iov_len);
    }

    // Zeroed, so that a refused frame or a short reply goes out with zeros behind it and not with
    // leftover stack bytes.
    unsigned char frame[OST_MI_FRAME_SIZE] = {0};
    ost_mi_hdr_t fh = {};
    fh.type = OST_MI_TYPE_XDR;
    unsigned char *out = frame + OST_MI_HDR_SIZE;
    bool close_conn = false;

    ost_mi_hdr_t rh = {};
    // Decoded only from a full frame. For any other size rh stays zero, and the size test below
    // already refuses it.
    if (in.size() == OST_MI_FRAME_SIZE) ost_mi_hdr_decode(in.data(), &rh);
    if (in.size() != OST_MI_FRAME_SIZE || (rh.type != OST_MI_TYPE_XDR && rh.type != OST_MI_TYPE_PING)) {
        // A bad frame is still answered, with this status and an empty body, and the connection
        // stays open.
        fh.status = kFrameFailure;
        record("BAD_FRAME size=" + std::to_string(in.size()));
    } else if (rh.type == OST_MI_TYPE_PING) {
        fh.type = OST_MI_TYPE_PING;
        // A ping gets its own body back, with no login needed and no line in the record.
        memcpy(out, in.data() + OST_MI_HDR_SIZE, OST_MI_BODY_SIZE);
    } else {
        mi_header_t hdr = {};
        // A first pass over the header alone: the message identifier has to be known before the
        // routine and the size for the body can be chosen.
        const uint32_t id = [&] {
            mi_header_t h = {};
            mi_xdr_decode(in.data() + OST_MI_HDR_SIZE, OST_MI_BODY_SIZE, &h, nullptr, nullptr, 0,
                          nullptr);
            return static_cast<uint32_t>(h.msg_id);
        }();
        const mi_message_t *msg = miFindMessage(id);
        // Whole 8-byte words give the request structure its alignment, and the vector zeroes them.
        // Dividing and adding one rounds up: a structure of 20 bytes gets 3 words, 24 bytes.
        std::vector<uint64_t> req_store(msg ? msg->request_size / 8 + 1 : 1);
        void *req = req_store.data();
        // An unknown identifier has no body routine, so it is marked as undecodable without a
        // second pass.
        int drc = msg == nullptr ? EBADMSG
                                 : mi_xdr_decode(in.data() + OST_MI_HDR_SIZE, OST_MI_BODY_SIZE, &hdr,
                                                 msg->request_routine, req,
                                                 msg->request_size, nullptr);
        bool ours = false;
        for (const Name &n : kNames) ours = ours || n.id == id;
        if (drc != 0 || hdr.type != MI_MSG_REQUEST || !ours) {
            fh.status = kFrameFailure;
            record(name_of(id) + " refused at=" + l->address);
        } else {
            MiFault fault;
            auto fit = config_.faults.find(id);
            if (fit != config_.faults.end()) fault = fit->second;
            // The delay comes before the work and blocks the listener's thread, so it also holds
            // up the other connections of this address.
            if (fault.delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
            ReplyBody reply;
            // Whatever a case leaves unset goes out as zero, and the status starts as success.
            memset(&reply, 0, sizeof reply);
            std::string detail;
            // Declared outside the switch because the reply only points into addr_list, identity
            // and tag_text: they have to live until it has been encoded below.
            std::vector<mi_server_address_t> addr_list;
            std::vector<unsigned char> identity;
            std::string tag_text;
            // File operations act only on what this connection opened.
            auto opened_here = [&conn](uint64_t fid) { return conn.opened.count(fid) != 0; };
            // One reference serves all messages, because the status lies at the start of whichever
            // body is in use.
            int32_t &status = reply.status.status;
            // The messages a client may send before it has logged in. The others get kEauth, also
            // after a later attempt to authenticate on the connection has failed.
            const bool open_msg = id == MI_GET_VERSION || id == MI_CONFIG_GET_AUTH_ATTR ||
                                  id == MI_AUTHENTICATE_CLIENT || id == MI_SET_USER_AGENT ||
                                  id == MI_GET_SERVER_ADDRESSES || id == MI_IDENTITY;
            if (fault.close) {
                // The message is dropped before any of its work is done, though it is still
                // recorded, marked as closed.
                close_conn = true;
            } else if (!open_msg && !conn.authenticated) {
                status = kEauth;
            } else {
                switch (id) {
                case MI_GET_VERSION: {
                    auto *r = static_cast<mi_get_version_req_t *>(req);
                    // The protocol goes in the upper 16 bits and the version in the lower 16:
                    // protocol 10 with version 3 gives 0x000A0003.
                    reply.version.version =
                        int32_t((uint32_t(config_.protocol) << 16) | uint32_t(config_.ost_version & 0xFFFF));
                    char b[96];
                    snprintf(b, sizeof b, " min=%d max=%d operating=0x%x", r->min_version,
                             r->max_version, unsigned(r->operating_version));
                    detail = b;
                    break;
                }
                case MI_CONFIG_GET_AUTH_ATTR: {
                    auto *r = static_cast<mi_config_get_auth_attr_req_t *>(req);
                    // A request for another attribute is no error: it is answered with kind none
                    // and status 0, and a value handed out earlier stays open.
                    if (r->attr != MI_AUTH_ATTR_CHALLENGE) {
                        reply.auth_attr.kind = MI_AUTH_ATTR_NONE;
                        break;
                    }
                    // Replaces a value not yet answered, so only the latest one can be used to log
                    // in. The call also gives the buffer the size that RAND_bytes fills.
                    conn.challenge.assign(MI_AUTH_VALUE_SIZE, 0);
                    // A configured value is used only when it has exactly the right size;
                    // otherwise a random one is drawn.
                    if (config_.challenge.size() == MI_AUTH_VALUE_SIZE) {
                        conn.challenge = config_.challenge;
                    } else if (RAND_bytes(conn.challenge.data(), MI_AUTH_VALUE_SIZE) != 1) {
                        // Emptied so that no login can be made against the buffer's zeros:
                        // authentication requires a value of full size.
                        conn.challenge.clear();
                        status = kEinval;
                        break;
                    }
                    reply.auth_attr.kind = MI_AUTH_ATTR_CHALLENGE;
                    memcpy(reply.auth_attr.value, conn.challenge.data(), MI_AUTH_VALUE_SIZE);
                    detail = " value=" + hex(conn.challenge.data(), conn.challenge.size());
                    break;
                }
                case MI_AUTHENTICATE_CLIENT: {
                    auto *r = static_cast<mi_authenticate_client_req_t *>(req);
                    std::string user = r->user ? r->user : "";
                    std::string password;
                    bool ok = false;
                    // Without a digest credential, an open value and a known user, ok stays false.
                    // An unknown user and a wrong password thus get the same kEauth.
                    if (r->kind == MI_CRED_DIGEST && conn.challenge.size() == MI_AUTH_VALUE_SIZE &&
                        state_->password_of(user, &password)) {
                        // The digest covers all 128 bytes: the password in bytes 0 to 31, filled
                        // up with zeros, the handed-out value from byte 32, and zeros behind it.
                        // The client has to build the same block, so neither offsets nor length
                        // can change on one side alone.
                        unsigned char block[128] = {0};
                        memcpy(block, password.data(), std::min(password.size(), kPasswordBytes));
                        memcpy(block + 32, conn.challenge.data(), MI_AUTH_VALUE_SIZE);
                        unsigned char expect[16];
                        ost_md5(block, sizeof block, expect);
                        // Both copies of the password are wiped as soon as the digest is made.
                        // OPENSSL_cleanse is used because a plain memset of memory not read again
                        // may be optimised away.
                        OPENSSL_cleanse(block, sizeof block);
                        OPENSSL_cleanse(&password[0], password.size());
                        // Compares in a time that does not depend on where the first difference
                        // lies.
                        ok = CRYPTO_memcmp(expect, r->digest, sizeof expect) == 0;
                    }
                    // Each value answers once.
                    conn.challenge.clear();
                    // A connection that authenticates again is first let go.
                    if (conn.authenticated) end_login(l, &conn);
                    // The limit counts connections of this listener and applies only to one
                    // without a place. With 2 sessions both taken, a third connection gets kEbusy
                    // although its password is right, while one of the two can log in again.
                    bool busy = ok && !conn.admitted && l->admitted >= std::max(config_.sessions, 1);
                    if (ok && !busy) {
                        conn.authenticated = true;
                        conn.user = user;
                        // The place is taken and the transport told once per connection; a later
                        // login on it finds admitted set.
                        if (!conn.admitted) {
                            conn.admitted = true;
                            l->admitted++;
                            xcomm_fd_admit(&l->endp, fd);
                        }
                        // The address in the same text form is what the data mover's sessions are
                        // matched by. The login's number is kept so that end_login can remove just
                        // this one.
                        if (logins_ != nullptr) {
                            char address[INET_ADDRSTRLEN] = "";
                            inet_ntop(AF_INET, &fd->remote.addr.sin_addr, address, sizeof address);
                            conn.login = logins_->add(address, user);
                        }
                    }
                    // Busy is tested first, because ok is true in that case too.
                    status = busy ? kEbusy : ok ? 0 : kEauth;
                    detail = " user=" + user + " digest=" + hex(r->digest, 16) +
                             (busy ? " result=busy" : ok ? " result=ok" : " result=refused");
                    break;
                }
                case MI_SET_USER_AGENT: {
                    auto *r = static_cast<mi_set_user_agent_req_t *>(req);
                    detail = std::string(" text=") + (r->user_agent ? r->user_agent : "");
                    break;
                }
                case MI_GET_SERVER_ADDRESSES:
                    // The list is offered from protocol 10 on, and only when addresses are
                    // configured.
                    if (config_.addresses.empty() || config_.protocol < 10) {
                        status = kEnotenabled;
                        break;
                    }
                    // The entries borrow the text held in config_. The cast is there because the
                    // field is not const; encoding only reads through it.
                    for (const MiAddress &a : config_.addresses)
                        addr_list.push_back({const_cast<char *>(a.address.c_str()), a.weight, a.cost});
                    identity = config_.identity;
                    reply.addresses.addresses.len = u_int(addr_list.size());
                    reply.addresses.addresses.val = addr_list.data();
                    reply.addresses.identity.len = u_int(identity.size());
                    reply.addresses.identity.val = identity.data();
                    break;
                case MI_IDENTITY: {
                    // An identity set for this listening address comes before the general one, so
                    // two listeners can answer differently.
                    auto it = config_.identity_at.find(l->address);
                    identity = it != config_.identity_at.end() ? it->second : config_.identity;
                    reply.identity.identity.len = u_int(identity.size());
                    reply.identity.identity.val = identity.data();
                    detail = " identity=" + hex(identity.data(), identity.size());
                    break;
                }
                case MI_DM_PORT:
                    // Loaded once into the reply, so that the test and the answer see the same
                    // port even if it is set meanwhile.
                    reply.dm_port.port = dm_port_.load();
                    if (reply.dm_port.port == 0) status = kEnotenabled;
                    // The login may open one data-mover session from its address.
                    else if (logins_ != nullptr) logins_->expect_dm(conn.login);
                    detail = " port=" + std::to_string(reply.dm_port.port);
                    break;
                case MI_OPEN_FILE: {
                    auto *r = static_cast<mi_open_file_req_t *>(req);
                    std::string share, name, path = r->path ? r->path : "";
                    // Stays 0 when the path is refused, and the reply and the record then show
                    // that.
                    uint64_t fid = 0;
                    if (!split_path(path, &share, &name)) {
                        status = kEinval;
                    } else if (!store_.dir.empty()) {
                        // With a store folder the piece is also a file on disk, and open_in_store
                        // keeps the two in step. Without one, the state alone knows of the piece.
                        status = open_in_store(share, name, r->mode, conn.user, &fid);
                    } else {
                        status = status_of(state_->open(share, name, (r->mode & MI_OPEN_CREATE) != 0,
                                                        (r->mode & MI_OPEN_EXCL) != 0, &fid, conn.user));
                    }
                    if (status == 0) {
                        // Counted because one identifier can be opened more than once here, and
                        // each open needs its own close.
                        conn.opened[fid]++;
                        // The name is remembered only when a use was taken with the open; the
                        // close and forget give the use back under it.
                        if (!store_.dir.empty() && store_.use) conn.piece[fid] = share + "/" + name;
                    }
                    reply.open_file.file_id = fid;
                    reply.open_file.flags = config_.open_flags;
                    detail = " mode=" + std::to_string(r->mode) + " path=" + path +
                             " id=" + std::to_string(fid) + " flags=" + std::to_string(config_.open_flags);
                    break;
                }
                case MI_CLOSE_FILE:
                case MI_CHECK_SPACE: {
                    auto *r = static_cast<mi_file_req_t *>(req);
                    detail = " id=" + std::to_string(r->file_id);
                    // An identifier that another connection opened is answered as not found, the
                    // same as one that does not exist.
                    if (!opened_here(r->file_id)) {
                        status = kEnoent;
                        break;
                    }
                    status = status_of(id == MI_CLOSE_FILE ? state_->close(r->file_id)
                                                           : state_->check_space(r->file_id));
                    if (id == MI_CLOSE_FILE && status == 0) {
                        // The name is copied out first, since the entry it lies in may be erased a
                        // few lines below while the name is still needed for end_use.
                        auto piece = conn.piece.find(r->file_id);
                        const std::string rel = piece != conn.piece.end() ? piece->second : "";
                        // At the last close the identifier leaves the map. opened_here then
                        // refuses it, and forget does not close it a second time.
                        if (--conn.opened[r->file_id] == 0) {
                            conn.opened.erase(r->file_id);
                            if (piece != conn.piece.end()) conn.piece.erase(piece);
                        }
                        // A backup that ended without completing gives its
                        // piece back before the close is answered.
                        if (!rel.empty() && store_.end_use) store_.end_use(rel);
                    }
                    break;
                }
                case MI_RESERVE_LSUSPACE: {
                    auto *r = static_cast<mi_reserve_lsuspace_req_t *>(req);
                    // The opened_here test comes first, so the state is not touched for an
                    // identifier that is not the connection's own.
                    status = !opened_here(r->file_id) ? kEnoent : status_of(state_->reserve(r->file_id, r->bytes));
                    detail = " id=" + std::to_string(r->file_id) + " bytes=" + std::to_string(r->bytes);
                    break;
                }
                case MI_BFST_GET_EXTENT: {
                    auto *r = static_cast<mi_bfst_get_extent_req_t *>(req);
                    Extent e;
                    status = !opened_here(r->file_id) ? kEnoent
                                                      : status_of(state_->get_extent(r->file_id, r->offset, &e));
                    // The tag is copied because e ends with this case, while the reply is encoded
                    // after the switch. For a refused request it is the tag of a fresh Extent.
                    tag_text = e.tag;
                    reply.extent.tag = tag_text.data();
                    reply.extent.tag_offset = e.tag_offset;
                    reply.extent.length = e.length;
                    detail = " id=" + std::to_string(r->file_id) + " offset=" + std::to_string(r->offset);
                    break;
                }
                case MI_BFST_HOLD_TAG:
                case MI_BFST_DROP_TAG: {
                    auto *r = static_cast<mi_bfst_tag_req_t *>(req);
                    // A request without a tag is treated as one with an empty tag; building a
                    // string from a null pointer is not allowed.
                    std::string tag = r->tag ? r->tag : "";
                    // A hold waits for this session's store of the BLOB; a
                    // dropped tag gives back the reference that store took.
                    if (!opened_here(r->file_id))
                        status = kEnoent;
                    else if (id == MI_BFST_HOLD_TAG)
                        status = status_of(store_.hold_tag
                                               ? store_.hold_tag(r->file_id, tag, conn.session, conn.address)
                                               : state_->hold_tag(r->file_id, tag));
                    else
                        status = status_of(store_.drop_tag ? store_.drop_tag(r->file_id, tag, conn.session)
                                                           : state_->drop_tag(r->file_id, tag));
                    detail = " id=" + std::to_string(r->file_id) + " tag=" + tag;
                    break;
                }
                case MI_BFST_SET_EXTENT:
                case MI_BFST_SET_EXTENT_CHARGEBACK:
                case MI_BFST_SET_EXTENT_ACCEL: {
                    // The three bodies share their first ten fields.
                    auto *r = static_cast<mi_bfst_set_extent_req_t *>(req);
                    Extent e;
                    e.tag = r->tag ? r->tag : "";
                    e.tag_offset = r->tag_offset;
                    e.length = r->length;
                    uint64_t blob_len = 0;
                    if (fault.body_status_set) {
                        // A refused extent is not recorded.
                    } else if (!opened_here(r->file_id)) {
                        status = kEnoent;
                    } else if (blob_length_ && !blob_length_(e.tag, &blob_len)) {
                        // The extent names a BLOB that the lookup does not find. Without a lookup
                        // set, neither this nor the range test is made.
                        status = kEnoent;
                    } else if (blob_length_ && (e.tag_offset > blob_len || e.length > blob_len - e.tag_offset)) {
                        // The test subtracts instead of adding, so that a huge offset or length
                        // cannot wrap around. In a BLOB of 100 bytes at offset 90, a length of 10
                        // passes and 20 is refused.
                        status = kEinval;
                    } else {
                        // The hook, when set, is also told the session, which the state's own call
                        // does not take.
                        status = status_of(store_.set_extent
                                               ? store_.set_extent(r->file_id, r->offset, e, conn.session)
                                               : state_->set_extent(r->file_id, r->offset, e));
                    }
                    detail = " id=" + std::to_string(r->file_id) + " offset=" + std::to_string(r->offset) +
                             " tag=" + e.tag + " tag_offset=" + std::to_string(e.tag_offset) +
                             " length=" + std::to_string(e.length) + " vtx=" + std::to_string(r->virtual_tx) +
                             " vrx=" + std::to_string(r->virtual_rx) + " atx=" + std::to_string(r->actual_tx) +
                             " arx=" + std::to_string(r->actual_rx) + " ms=" + std::to_string(r->bfst_time_ms);
                    // The longer bodies begin with the same fields, so the one request can be read
                    // through a larger type, but only for the identifiers whose request really has
                    // that size. The accelerated form contains the chargeback fields too, hence
                    // two separate tests.
                    if (id != MI_BFST_SET_EXTENT) {
                        auto *c = static_cast<mi_bfst_set_extent_chargeback_req_t *>(req);
                        detail += " input=" + std::to_string(c->input_bytes) + " unique=" +
                                  std::to_string(c->unique_bytes) + " unique_compressed=" +
                                  std::to_string(c->unique_compressed_bytes);
                    }
                    if (id == MI_BFST_SET_EXTENT_ACCEL) {
                        auto *a = static_cast<mi_bfst_set_extent_accel_req_t *>(req);
                        detail += " ingest_data=" + std::to_string(a->IngestDataBytes) + " ingest_unique=" +
                                  std::to_string(a->IngestUniqueBytes) + " ingest_synth=" +
                                  std::to_string(a->IngestSynthBytes) + " data_extents=" +
                                  std::to_string(a->DataExtents) + " synth_extents=" +
                                  std::to_string(a->SynthExtents) + " close_latency=" +
                                  std::to_string(a->CloseLatencyMS);
                    }
                    break;
                }
                case MI_ADMIN_ALERT: {
                    // The alert is only recorded: nothing checks its file identifier, and the
                    // status stays 0.
                    auto *r = static_cast<mi_admin_alert_req_t *>(req);
                    detail = " id=" + std::to_string(r->file_id) + " elapsed=" + std::to_string(r->elapsed_s) +
                             " flags=" + std::to_string(r->flags) + " text=" + (r->text ? r->text : "");
                    break;
                }
                default:
                    // Reached when a message has a row in kNames but no case here.
                    status = kEnotsup;
                    break;
                }
            }
            // Replaces the status after the work is done. An open answered with a set failure has
            // still taken place and is counted in opened, so it is undone when the connection
            // goes.
            if (fault.body_status_set) status = fault.body_status;
            // The body is encoded all the same; only the frame's own status changes.
            if (fault.frame_status_set) fh.status = fault.frame_status;
            // Written before the reply is sent, so a client that has its answer can already find
            // the line.
            record(name_of(id) + " at=" + l->address + " status=" + std::to_string(status) +
                   (close_conn ? " closed" : "") + detail);
            if (!close_conn) {
                mi_header_t rhdr = {};
                struct timeval now;
                gettimeofday(&now, nullptr);
                rhdr.send_time = uint64_t(now.tv_sec);
                rhdr.type = MI_MSG_REPLY;
                rhdr.msg_id = int32_t(id);
                // A reply that does not fit or cannot be encoded turns into a frame failure,
                // although its operation has been carried out.
                if (mi_xdr_encode(&rhdr, msg->reply_routine, &reply, out, OST_MI_BODY_SIZE, nullptr) != 0) {
                    fh.status = kFrameFailure;
                }
            }
            OPENSSL_cleanse(&reply, sizeof reply);
        }
        // Frees what decoding allocated inside the request, also for one that was decoded and then
        // refused. It comes after the cases have copied the texts they need.
        if (msg != nullptr && drc == 0) miFreeRequest(id, req);
    }

    if (close_conn) {
        xcomm_release_msg(m);
        // The shutdown is made under the endpoint's mutex. Through on_disconnect and forget it can
        // erase the connection's entry, so conn must not be used after it.
        ost_mutex_lock(&l->endp.mutex);
        xcomm_fd_shutdown(&l->endp, fd);
        ost_mutex_unlock(&l->endp.mutex);
        return;
    }
    // Encoded last, when the frame status is final.
    ost_mi_hdr_encode(&fh, frame);
    xcomm_msg_t *rsp = xcomm_new_msg(OST_MI_FRAME_SIZE);
    // The number is read before the message is released; in rpc_id it tells the client which
    // request the reply belongs to.
    const uint16_t rpc = m->hdr.msg_id;
    xcomm_release_msg(m);
    // Without memory for a reply the request goes unanswered. The message has been released
    // already, so nothing is left behind.
    if (rsp == nullptr) return;
    memcpy(xcomm_msg_data(rsp), frame, OST_MI_FRAME_SIZE);
    rsp->hdr.type = XCOMM_MSG_RSP;
    rsp->hdr.rpc_id = rpc;
    rsp->fd = fd;
    int rc;
    // While the transport is busy, it is given up to 10 ms to make progress before the next try.
    // The reply stays this method's own until a send succeeds.
    while ((rc = xcomm_send_msg(&l->ctx, &l->endp, rsp, 0)) == XCOMM_ERR_BUSY) {
        struct timeval tv = {0, 10000};
        xcomm_select(&l->ctx, &l->endp, &tv);
    }
    // A reply that was not accepted for any other reason is released here, since it will not come
    // back on the completed list.
    if (rc != 0) xcomm_release_msg(rsp);
}

namespace {

// Keeps a name to one step below its folder: "..", "a/b" and the empty name are refused. A zero
// byte is refused because the system calls would stop at it and use a shorter name than the one
// checked.
bool plain_component(const std::string &c) {
    return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
           c.find('\0') == std::string::npos;
}

// Syncing a file does not make its name durable; that takes an fsync of the folder holding the
// name.
bool sync_folder(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

// Wraps open_piece in the two things it needs: the use of the piece and the store's lock. On
// success the use stays taken, and handle remembers it for the close.
int32_t MiService::open_in_store(const std::string &share, const std::string &name,
                                 uint32_t mode, const std::string &user, uint64_t *id) {
    // Checked before the use is taken, so that a bad name leaves nothing to give back.
    if (!plain_component(share) || !plain_component(name)) return kEinval;
    const bool create = (mode & MI_OPEN_CREATE) != 0;
    const bool exclusive = (mode & MI_OPEN_EXCL) != 0;
    // The piece's use first: a removal of it under way is over before the
    // open looks at the store. Taken before the store's lock, so that no
    // other open waits for this piece's look. A failed open gives it back.
    const std::string rel = share + "/" + name;
    if (store_.use && !store_.use(rel)) return kEbusy;
    int32_t status = 0;
    {
        // Held over the whole of open_piece, which looks at the file and the record and then
        // changes both. Two listeners opening one name would otherwise act on each other's
        // half-done work.
        ml::RankedLock g(store_mu_);
        status = open_piece(share, name, create, exclusive, user, id);
    }
    // After the lock is released, so end_use does not run under it.
    if (status != 0 && store_.use && store_.end_use) store_.end_use(rel);
    return status;
}

// Brings file and record together: finds the share folder, drops a record that no longer fits the
// file, decides by mode, makes and marks a new file if asked, and then opens the record. Called
// with store_mu_ held. The folder's descriptor stays open to the end, so the returns on the way
// close it themselves.
int32_t MiService::open_piece(const std::string &share, const std::string &name, bool create, bool exclusive,
                              const std::string &user, uint64_t *id) {
    int root = open(store_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return kEinval;
    // Opened relative to the store folder and without following links, so a share that is a
    // symbolic link is not entered.
    int dir = openat(root, share.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 && errno == ENOENT && create) {
        // EEXIST is as good as success: the folder was made by someone else in the meantime, and
        // the open that follows uses it.
        if (mkdirat(root, share.c_str(), 0700) == 0 || errno == EEXIST)
            dir = openat(root, share.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    close(root);
    struct stat st;
    // Only a regular file counts. st is filled only when the look succeeded, so later uses of it
    // test exists first. A link or a folder of that name counts as absent, and creating the piece
    // then fails with kEexist.
    const bool exists = dir >= 0 && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(st.st_mode);
    int32_t status = 0;
    bool made = false;  // the file is this open's
    if (!exists) {
        if (store_.on_gone) store_.on_gone(share, name);
        // A removal that could not finish still leaves the name free.
        state_->forget_name(share, name);
    }
    uint64_t recorded = 0;
    // An own file of the appliance's that a share also holds (a hard link,
    // a bind mount) is never opened, marked or recorded; nor is any file on
    // another mount than its share folder (a file bind mount).
    if (exists && ((store_.own_file && store_.own_file(uint64_t(st.st_dev), uint64_t(st.st_ino))) ||
                   mounted_apart(dir, dir, name.c_str()))) {
        // Leaves before anything is marked or recorded for this file.
        close(dir);
        return kEaccess;
    }
    // The file's mark: the record of its name is its own only when it
    // keeps the identifier the mark holds (a root put back from an older
    // copy brings records of earlier files of the name). One that is not is
    // taken as gone for this file, as when the file is gone; the file is
    // then one no record names.
    PieceRemoval::FileMark mark;
    std::string recorded_mark;
    const std::string path = store_.dir + "/" + share + "/" + name;
    // A mark that cannot be read leaves open whose record this is, so the open fails and changes
    // neither the record nor the file.
    if (exists && !PieceRemoval::read_mark(path, &mark)) {
        close(dir);
        return kEinternal;
    }
    if (exists && state_->named_mark(share, name, &recorded, &recorded_mark) &&
        !PieceRemoval::record_of_file(recorded_mark, mark)) {
        // The hook hears of it while the state still has the old record; the same order is kept
        // above for a file that is gone.
        if (store_.on_gone) store_.on_gone(share, name);
        state_->forget_name(share, name);
    }
    // A new record keeps the file's identifier: the one this open writes,
    // or the existing file's (none: the file was made otherwise).
    std::string new_mark = mark.value;
    if (exists && create && exclusive) {
        // Only create and exclusive together refuse an existing file; with create alone it is
        // opened as it is.
        status = kEexist;
    } else if (!exists && !create) {
        status = kEnoent;
    } else if (exists && !state_->named_id(share, name, &recorded) && PieceRemoval::bytes_elsewhere(path)) {
        // A complete piece whose bytes the lost record named: a record made
        // now would serve it empty. It stays as it is, for its catalogue.
        status = kEimgstate;
    } else if (!exists) {
        // Without a share folder there is nothing to create in, and -1 leads to the failure below.
        // O_EXCL makes sure that the file is new, so the cleanup further down cannot remove
        // someone else's.
        int fd = dir < 0 ? -1
                         : openat(dir, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // errno is looked at only when dir is valid, because otherwise openat was not called
            // and the value is from something earlier.
            status = dir >= 0 && errno == EEXIST ? kEexist : kEinval;
        } else {
            // The piece is the login's from its start, and marked as an
            // open's (the start removes such a file, empty and named by no
            // record, and no other). Then the file, its name, its share
            // folder's name in the store folder: durable before the answer
            // (the folders with fsync), so that a backup that later
            // completes never finds its piece gone after a power cut.
            // The mark holds a fresh identifier, which the record keeps.
            if (logins_ != nullptr && set_piece_owner(fd, user) != 0) status = kEinternal;
            if (status == 0 && !PieceRemoval::new_mark(&new_mark)) status = kEinternal;
            // (A file system without user attributes keeps no mark: the
            // start then leaves the file, the safe side, and the record
            // keeps no identifier.)
            if (status == 0 &&
                fsetxattr(fd, PieceRemoval::kOpenedAttribute, new_mark.data(), new_mark.size(), 0) != 0) {
                if (errno == ENOTSUP)
                    new_mark.clear();
                else
                    status = kEinternal;
            }
            if (status == 0 && (fsync(fd) != 0 || fsync(dir) != 0 || !sync_folder(store_.dir)))
                status = kEinternal;
            close(fd);
            // A file that could not be owned, marked or synced is taken away at once, so a retry
            // does not meet a half-made one. made stays false and the later cleanup has nothing to
            // do.
            if (status != 0)
                unlinkat(dir, name.c_str(), 0);
            else
                made = true;
        }
    }
    // The record follows the store: an existing file gets one when it has none.
    if (status == 0) status = status_of(state_->open(share, name, true, false, id, user, new_mark));
    // made limits this to a file created by this very call; an existing file is left in place when
    // its record cannot be opened.
    if (status != 0 && made) {
        // Its record could not be written: the file this open made goes
        // again, durably, so that the name is free for the retry (a
        // failure here leaves it to the start, which removes such a file).
        if (unlinkat(dir, name.c_str(), 0) == 0) fsync(dir);
    }
    // dir is negative when the share folder could not be opened, for example when it does not
    // exist and create was not asked for.
    if (dir >= 0) close(dir);
    // Runs after the record is open, so *id is valid, and still under store_mu_, which the caller
    // holds.
    if (status == 0 && store_.on_open) store_.on_open(*id, share + "/" + name);
    return status;
}

}  // namespace appliance
