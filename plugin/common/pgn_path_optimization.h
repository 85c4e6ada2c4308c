// Path optimisation ("APO" in the log): opens the MI session to the
// configured host and, when the server supports it (MI protocol 10 and
// later), moves the session to the best of the server's own addresses that
// this client can reach. The server ranks its addresses by weight (larger is
// better) and cost (smaller is better); reachability is probed with
// non-blocking connects in parallel under one time limit; a new session is
// kept only when the server behind it answers MI_IDENTITY with the identity
// the first server gave.
//
// Invariants: only a failure to open the first session returns null; any
// later failure (an error reply, an unreachable candidate, an exception such
// as a probe socket that cannot be created) leaves the first session in
// use. At most two sessions are open at once and the one not returned is
// always shut down. The blacklist and the probe timeout are process-wide,
// written while the configuration is read, before any session is opened.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "plugin/common/mi_comm.h"

enum { APO_DEFAULT_PROBE_TIMEOUT_MS = 1000 };

// One address of the server with its rank.
struct apo_address_t {
    std::string address;
    uint64_t weight;
    uint64_t cost;
};

// Candidate order: larger weight first, then smaller cost, then (when
// primary is not empty) the primary address before others.
struct apo_candidate_order {
    std::string primary;
    bool operator()(const apo_address_t &a, const apo_address_t &b) const;
};

// Opens the MI session (arguments as for ost_mi_session) and moves it to
// the best reachable address of the server. Candidates are probed on port
// (the MI port the plug-in uses, 10002, when port is 0).
ost_mi_client_t *mi_session(const char *host, int port, void *log_ctx, PgnLogFuncPtr_t log_func,
                            const char *tls_dir, bool tls, int *errp);

// Replaces the blacklist with the comma-separated entries of text; a list
// of two or more entries holding "*" becomes just "*" (path optimisation off).
void apo_set_blacklist(const std::string &text);
bool apo_blacklist_contains(const std::string &text);
std::string apo_blacklist_string();
// Sets the probe timeout from decimal text; a value without digits, out of
// range or not above zero is logged and ignored.
void apo_set_probe_timeout(const std::string &text);
int64_t apo_get_probe_timeout();
// Upper-case hexadecimal, or "<empty ID>".
std::string apo_server_id_string(const std::vector<unsigned char> &id);
