// Path optimisation (see pgn_path_optimization.h).
#include "plugin/common/pgn_path_optimization.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include "plugin/common/com_util.h"
#include "plugin/common/log.h"
#include "plugin/common/pgn_server_version.h"

namespace {

// Opens a session to a host and then tries to move it to a better address of the same server.
// mi_session makes the first connection. optimise then asks the server for its addresses and
// identity, drops blacklisted entries, ranks the rest and, unless the primary already ranks best,
// probes them with parallel TCP connects. A candidate replaces the first session only if its
// identity bytes equal those reported over the first one. The blacklist and probe timeout are
// file-wide settings read during this work, so they must be set before mi_session is called to
// affect it.
constexpr int kMiPort = 10002;
constexpr uint32_t kStsNotEnabled = MI_STS_BASE + 34;
constexpr int kLevelError = 3, kLevelWarning = 4, kLevelInfo = 6, kLevelDebug = 7;

// Either a list of hosts and addresses or the single entry "*". apo_set_blacklist keeps "*" from
// standing beside other entries, which is why optimise need only look at the first one.
std::vector<std::string> g_blacklist;
// Milliseconds, always positive: apo_set_probe_timeout rejects zero and negative values.
int64_t g_probe_timeout_ms = APO_DEFAULT_PROBE_TIMEOUT_MS;

// The caller's log function with this module's file name.
struct Logger {
    void *ctx;
    PgnLogFuncPtr_t func;
    void operator()(int level, int line, const char *fmt, ...) const
        __attribute__((format(printf, 4, 5))) {
        if (func == nullptr) return;
        // Longer messages are cut to 2047 characters plus the terminator.
        char text[2048];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        // The finished text is passed as an argument to "%s", so a percent sign in it is not
        // interpreted a second time.
        func(ctx, level, __FILE__, line, "%s", text);
    }
};

// A probe socket could not be created: probing is abandoned.
struct SocketError {
    int err;
};

// The monotonic clock is unaffected by changes to the wall clock. Its values are meaningful only
// as differences, as in the deadline and the elapsed times below.
int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One connection attempt; the socket is closed with the record.
struct apo_probe_t {
    // -1 means no socket, and the destructor then closes nothing.
    int sock = -1;
    int64_t start_ns = 0;
    int error = -1;
    apo_address_t entry;
    apo_probe_t() = default;
    // A copy would make two destructors close the same descriptor. Records are therefore held by
    // unique_ptr and moved between lists.
    apo_probe_t(const apo_probe_t &) = delete;
    apo_probe_t &operator=(const apo_probe_t &) = delete;
    ~apo_probe_t() {
        if (sock >= 0) close(sock);
    }
};

// Connects to every candidate in parallel and returns those that answered
// within the probe timeout. Throws SocketError when a socket cannot
// be created.
std::vector<apo_address_t> probe(const std::vector<apo_address_t> &candidates, int port,
                                 const Logger &log) {
    // Filled in the order in which connections complete, not in rank order, so the caller has to
    // sort it again.
    std::vector<apo_address_t> reachable;
    std::vector<std::unique_ptr<apo_probe_t>> polled;
    for (const apo_address_t &c : candidates) {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, c.address.c_str(), &sa.sin_addr) != 1) {
            log(kLevelDebug, __LINE__, "APO: Skipping address %s, not an IPv4 address.\n",
                c.address.c_str());
            continue;
        }
        auto p = std::make_unique<apo_probe_t>();
        p->entry = c;
        // With a non-blocking socket, connect returns without waiting for the peer, which lets all
        // the attempts run side by side under one deadline.
        p->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Unwinding destroys polled, which closes the sockets opened for earlier candidates.
        if (p->sock < 0) throw SocketError{errno};
        p->start_ns = now_ns();
        if (connect(p->sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
            log(kLevelDebug, __LINE__,
                "APO: Connection to address %s was immediately successful. No need to poll this "
                "one.\n",
                c.address.c_str());
            // The continue destroys the probe and closes its socket. Probing only tests
            // reachability; optimise opens a separate session to the address it picks.
            reachable.push_back(c);
            continue;
        }
        int e = errno;
        if (e == EAGAIN || e == EINPROGRESS) {
            log(kLevelDebug, __LINE__,
                "APO: Adding connection to address %s to poll set. connect() took ~%ldus.\n",
                c.address.c_str(), static_cast<long>((now_ns() - p->start_ns) / 1000));
            // Moving the record into the list keeps its socket open beyond this loop iteration.
            polled.push_back(std::move(p));
        } else {
            log(kLevelDebug, __LINE__, "APO: Connection to address %s failed with error %d.\n",
                c.address.c_str(), e);
        }
    }
    // The setting takes any positive 64-bit count; a wait is held to what
    // poll can express (about 24 days), so neither the deadline nor the
    // poll timeout can overflow.
    const int64_t wait_ms = std::min<int64_t>(g_probe_timeout_ms, INT_MAX);
    // At the cap of 2147483647 ms the product is about 2.1e15 ns, far below the 64-bit limit of
    // about 9.2e18.
    const int64_t deadline = now_ns() + wait_ms * 1000000;
    while (!polled.empty()) {
        // Division truncates towards zero, so 0.4 ms before or after the deadline both give 0 and
        // allow one last poll that does not wait. The loop ends here only once a full millisecond
        // has passed.
        int64_t left_ms = (deadline - now_ns()) / 1000000;
        if (left_ms < 0) break;
        std::vector<struct pollfd> pfds;
        // Rebuilt in the order of polled on every round, because index i below must refer to the
        // same connection in both vectors.
        for (auto &p : polled) pfds.push_back({p->sock, POLLOUT, 0});
        int r = poll(pfds.data(), pfds.size(), static_cast<int>(left_ms));
        if (r == 0) {
            log(kLevelDebug, __LINE__,
                "APO: poll timed out with %zu connections left in the poll set.\n", polled.size());
            break;
        }
        if (r < 0) {
            // An interrupted poll is retried with the time left recomputed from the fixed
            // deadline, so signals do not prolong the wait.
            if (errno == EINTR) continue;
            log(kLevelError, __LINE__, "APO: poll failed with error %d.\n", errno);
            break;
        }
        std::vector<std::unique_ptr<apo_probe_t>> still;
        for (size_t i = 0; i < polled.size(); i++) {
            apo_probe_t &p = *polled[i];
            // Connections not yet writable are carried over to the next round.
            if (!(pfds[i].revents & POLLOUT)) {
                still.push_back(std::move(polled[i]));
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // Writability only says that the attempt has finished. SO_ERROR tells how: 0 for a
            // connection, otherwise an error such as ECONNREFUSED.
            if (getsockopt(p.sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            p.error = err;
            log(kLevelDebug, __LINE__,
                "APO: poll reports connection to %s writeable after %ldus, error is %d.\n",
                p.entry.address.c_str(), static_cast<long>((now_ns() - p.start_ns) / 1000), err);
            if (err == 0) reachable.push_back(p.entry);
        }
        // After the swap, still holds the old list and is destroyed at the end of the round,
        // closing the sockets of the finished probes.
        polled.swap(still);
    }
    return reachable;
}

// Copies the bytes so that they outlive miFreeReply on the reply they came from.
std::vector<unsigned char> bytes_of(const mi_bytes_t &b) {
    return std::vector<unsigned char>(b.val, b.val + b.len);
}

// Takes ownership of the returned C string and frees it after copying. A null result becomes an
// empty string.
std::string remote_addr(ost_mi_client_t *mi) {
    char *a = ost_mi_client_remote_addr(mi);
    std::string s = a ? a : "";
    free(a);
    return s;
}

// Steps after the first session exists. Returns the session to use: first,
// or a redirected one (first is then shut down).
ost_mi_client_t *optimise(ost_mi_client_t *first, const char *host, int port, void *log_ctx,
                          PgnLogFuncPtr_t log_func, const char *tls_dir, bool tls,
                          const Logger &log) {
    if (!g_blacklist.empty() && g_blacklist[0] == "*") {
        log(kLevelInfo, __LINE__, "APO: Path optimization is disabled by our configuration.\n");
        return first;
    }
    if (apo_blacklist_contains(host)) {
        log(kLevelInfo, __LINE__, "APO: Path optimization for %s is disabled by our configuration.\n",
            host);
        return first;
    }
    // The blacklist is checked against the host as the caller gave it and then against the peer
    // address of the open session, so an entry may name either one.
    const std::string primary = remote_addr(first);
    if (apo_blacklist_contains(primary)) {
        log(kLevelInfo, __LINE__,
            "APO: Path optimization for %s (%s) is disabled by our configuration.\n", host,
            primary.c_str());
        return first;
    }
    pgn_server_version_t version = pgn_get_server_version(first);
    if (version.error != 0) return first;
    // The address request is sent only to servers whose protocol is 10 or higher.
    if (version.mi_protocol <= 9) {
        log(kLevelDebug, __LINE__,
            "APO: Not attempting path optimization for %s, MI proto %d does not support it.\n",
            host, version.mi_protocol);
        return first;
    }

    // Zeroed first, because miFreeReply is also called on it when the request fails.
    mi_get_server_addresses_reply_t reply = {};
    int e = miSendRequest(first, MI_GET_SERVER_ADDRESSES, nullptr, &reply);
    // There are two sources of failure: the request itself and the status the server put in its
    // reply. The first takes precedence.
    if (e == 0) e = reply.status;
    if (e != 0) {
        miFreeReply(MI_GET_SERVER_ADDRESSES, &reply);
        // These two errors are treated as a server that lacks the feature and are logged at debug
        // level; others produce a warning.
        if (static_cast<uint32_t>(e) == kStsNotEnabled || e == EIO) {
            log(kLevelDebug, __LINE__,
                "APO: Error %d attempting to get server IP addresses. No server support? Will "
                "stick with primary address %s.\n",
                e, host);
        } else {
            log(kLevelWarning, __LINE__,
                "APO: Error %d attempting to get server IP addresses. Will stick with primary "
                "address %s.\n",
                e, host);
        }
        log(kLevelDebug, __LINE__, "APO: Staying with original connection to primary address %s.\n",
            host);
        return first;
    }
    // The identity and addresses are copied into C++ containers before the reply is freed below.
    const std::vector<unsigned char> expected = bytes_of(reply.identity);
    std::vector<apo_address_t> entries;
    for (u_int i = 0; i < reply.addresses.len; i++) {
        const mi_server_address_t &a = reply.addresses.val[i];
        entries.push_back({a.address ? a.address : "", a.weight, a.cost});
    }
    miFreeReply(MI_GET_SERVER_ADDRESSES, &reply);

    if (!g_blacklist.empty()) {
        std::string dropped;
        auto keep = std::remove_if(entries.begin(), entries.end(), [&](const apo_address_t &a) {
            if (!apo_blacklist_contains(a.address)) return false;
            // The predicate also collects the names it removes, for the debug message that
            // follows.
            dropped += (dropped.empty() ? "" : ", ") + a.address;
            return true;
        });
        entries.erase(keep, entries.end());
        if (!dropped.empty()) {
            log(kLevelDebug, __LINE__, "APO: blacklist excluded %s.\n", dropped.c_str());
        }
    }
    // Passing primary breaks ties in its favour, so it is probed ahead of candidates with equal
    // weight and cost.
    std::stable_sort(entries.begin(), entries.end(), apo_candidate_order{primary});

    std::vector<apo_address_t> reachable;
    auto prim = std::find_if(entries.begin(), entries.end(),
                             [&](const apo_address_t &a) { return a.address == primary; });
    // An empty primary turns off the tie-break, leaving weight and cost alone to decide.
    const apo_candidate_order plain{""};
    // A tie is good enough to skip probing. With the primary at weight 10 and cost 3, another
    // address at 10 and 3 changes nothing, but one at 10 and 2 leads to a probe. The first test
    // also guards the dereference of prim when the primary is not in the list.
    if (prim != entries.end() &&
        std::none_of(entries.begin(), entries.end(),
                     [&](const apo_address_t &a) { return plain(a, *prim); })) {
        log(kLevelInfo, __LINE__, "APO: Primary IP %s is obviously best. Ignoring others.\n",
            primary.c_str());
        reachable.push_back(*prim);
    } else {
        // A port of 0 means the default, kMiPort, for the probe. The session call below receives
        // the original value.
        reachable = probe(entries, port != 0 ? port : kMiPort, log);
        // Probe results arrive in completion order, so they are ranked again. The stable sort
        // leaves equally ranked addresses in the order in which probe returned them.
        std::stable_sort(reachable.begin(), reachable.end(), plain);
        std::string text = "Prioritized IPs:";
        for (size_t i = 0; i < reachable.size(); i++) {
            text += (i ? ", " : " ") + reachable[i].address + ": " +
                    std::to_string(reachable[i].cost) + ": " + std::to_string(reachable[i].weight);
        }
        log(kLevelDebug, __LINE__, "APO: %s.\n", text.c_str());
    }

    // Goes from best to worst and stops at the primary, so addresses ranked below it are not
    // tried. If no candidate is accepted, the first session is kept.
    for (const apo_address_t &c : reachable) {
        if (c.address == primary) {
            log(kLevelDebug, __LINE__, "APO: Primary address %s is the \"best\" interface.\n",
                host);
            return first;
        }
        log(kLevelDebug, __LINE__, "APO: Attempting to redirect session for %s (%s) to %s.\n",
            host, primary.c_str(), c.address.c_str());
        // A local error variable keeps a failed candidate from altering the caller's errp, since
        // the caller still gets a working session.
        int err = 0;
        ost_mi_client_t *next =
            ost_mi_session(c.address.c_str(), port, log_ctx, log_func, tls_dir, tls, &err);
        if (next == nullptr) continue;
        std::vector<unsigned char> got;
        // next is a raw pointer, so an exception, for instance from an allocation, would leak the
        // session. The handler shuts it down and rethrows, and mi_session then falls back to
        // first.
        try {
            mi_identity_reply_t id = {};
            int rc = miSendRequest(next, MI_IDENTITY, nullptr, &id);
            if (rc != 0) {
                log(kLevelError, __LINE__, "APO: Error %d executing MI_IDENTITY message against %s.\n",
                    rc, remote_addr(next).c_str());
            } else if (id.status != 0) {
                log(kLevelError, __LINE__,
                    "APO: Server at %s responded to MI_IDENTITY message with error %d.\n",
                    remote_addr(next).c_str(), id.status);
            } else {
                got = bytes_of(id.identity);
            }
            miFreeReply(MI_IDENTITY, &id);
        } catch (...) {
            ost_mi_shutdown(next);
            throw;
        }
        // The identity check keeps the caller from being moved to an address where a different
        // server answers. first is shut down only after next has been accepted, so a fallback
        // exists until then.
        if (got == expected) {
            log(kLevelInfo, __LINE__, "APO: Connection to %s has been redirected to %s.\n", host,
                c.address.c_str());
            ost_mi_shutdown(first);
            return next;
        }
        log(kLevelWarning, __LINE__, "APO: Expected server ID %s at address %s, got %s.\n",
            apo_server_id_string(expected).c_str(), c.address.c_str(),
            apo_server_id_string(got).c_str());
        // A rejected session is closed before the next candidate is tried.
        ost_mi_shutdown(next);
    }
    log(kLevelDebug, __LINE__, "APO: Staying with original connection to primary address %s.\n",
        host);
    return first;
}

}  // namespace

// Higher weight comes first, then lower cost, then the primary. For example, weight 20 at cost 9
// precedes weight 10 at cost 2, which precedes weight 10 at cost 3.
bool apo_candidate_order::operator()(const apo_address_t &a, const apo_address_t &b) const {
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.cost != b.cost) return a.cost < b.cost;
    if (primary.empty()) return false;
    // The test on b makes the result false when both are the primary. Sorting requires that no
    // element orders before itself.
    return a.address == primary && b.address != primary;
}

// Returns null only when the first connection fails, and errp is passed only to that attempt.
// Otherwise the caller gets a single open session, either the first or its replacement.
ost_mi_client_t *mi_session(const char *host, int port, void *log_ctx, PgnLogFuncPtr_t log_func,
                            const char *tls_dir, bool tls, int *errp) {
    ost_mi_client_t *first = ost_mi_session(host, port, log_ctx, log_func, tls_dir, tls, errp);
    if (first == nullptr) return nullptr;
    const Logger log{log_ctx, log_func};
    // Nothing after the first session may end the caller: any failure falls
    // back to it.
    try {
        return optimise(first, host ? host : "", port, log_ctx, log_func, tls_dir, tls, log);
    } catch (const SocketError &e) {
        log(kLevelError, __LINE__,
            "APO: Path optimization failed: Error creating socket: %s. Staying with original "
            "connection to primary address %s.\n",
            strerror(e.err), host);
    } catch (const std::exception &ex) {
        log(kLevelError, __LINE__,
            "APO: Path optimization failed: %s. Staying with original connection to primary "
            "address %s.\n",
            ex.what(), host);
    } catch (...) {
        log(kLevelError, __LINE__,
            "APO: Path optimization failed. Staying with original connection to primary "
            "address %s.\n",
            host);
    }
    // Still open here, because optimise shuts first down only on the path that returns the
    // replacement.
    return first;
}

void apo_set_blacklist(const std::string &text) {
    std::vector<std::string> list = com_split_list(text);
    if (list.size() >= 2 && std::find(list.begin(), list.end(), "*") != list.end()) {
        list.assign(1, "*");
    }
    g_blacklist = list;
}

// Compares whole strings exactly, with no name lookup or pattern matching. "*" gets no special
// meaning here, so optimise tests for it separately.
bool apo_blacklist_contains(const std::string &text) {
    return std::find(g_blacklist.begin(), g_blacklist.end(), text) != g_blacklist.end();
}

// Joins the entries with a comma and a space; an empty list gives an empty string.
std::string apo_blacklist_string() {
    std::string out;
    for (size_t i = 0; i < g_blacklist.size(); i++) out += (i ? ", " : "") + g_blacklist[i];
    return out;
}

// A value that is rejected is logged and leaves the previous timeout in force. "0" fails the range
// test, while "abc" makes stoll throw.
void apo_set_probe_timeout(const std::string &text) {
    const char *reason = nullptr;
    long long value = 0;
    try {
        value = std::stoll(text);
        if (value <= 0) reason = "Value must be greater than zero";
    } catch (const std::logic_error &) {
        reason = "stoll";
    }
    if (reason != nullptr) {
        PGN_LOG(PGN_LOG_ERROR,
                "APO: Unable to parse \"%s\" as an acceptable value for "
                "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (%s.)\n",
                text.c_str(), reason);
        return;
    }
    g_probe_timeout_ms = value;
}

int64_t apo_get_probe_timeout() { return g_probe_timeout_ms; }

// Writes two uppercase digits per byte, so the bytes 0x0A and 0xFF give "0AFF". An empty ID gets a
// visible placeholder so that log lines stay readable.
std::string apo_server_id_string(const std::vector<unsigned char> &id) {
    if (id.empty()) return "<empty ID>";
    std::string out;
    char hex[3];
    for (unsigned char b : id) {
        snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}
