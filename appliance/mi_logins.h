// Live MI logins of the stand-in appliance, shared by its MI service and its
// data mover, and the rule of who may touch a piece in the store.
//
// The data mover's wire carries no credential: its client is known only by
// its remote address. A data-mover session is therefore served for a client
// that holds a live MI login from the same address and asked MI for the
// data-mover port on it (MI_DM_PORT, which the plug-in sends just before it
// opens its data-mover session): each such request lets one data-mover
// session from that address act for that login's user, the oldest request
// first. The session may act while its user holds a live login from its
// address (clients of one user on one address are not told apart: any of
// their sessions may end first).
//
// A piece belongs to the user whose login made it: its store file carries
// the user's name in an extended attribute (kOwnerAttr) from its creation.
// A store file without one (made before owners were kept) goes to the first
// login that touches it.
//
// Invariants: a login's number is never 0 and never reused; every call
// takes the one mutex (rank lock_order::kLogins, after the appliance
// state's), takes no other lock under it, and none holds it across file
// I/O.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "appliance/lock_order.h"
#include "common/runtime/ml_ranked_mutex.h"

namespace appliance {

// The extended attribute of a store file that names the user owning it.
// Clients of the data mover may neither read nor write it.
extern const char kOwnerAttr[];

class MiLogins {
  public:
    // A connection from address authenticated as user: its login (never 0).
    uint64_t add(const std::string &address, const std::string &user);
    // The login's connection has gone.
    void remove(uint64_t login);
    // The login asked for the data-mover port: one more data-mover session
    // from its address may act for it (at most kExpectedMax outstanding).
    void expect_dm(uint64_t login);
    // A data-mover session from address: it acts for the user of the
    // oldest live login from there that expects one (the expectation is
    // spent). Its binding (never 0), or 0 when no login expects one.
    uint64_t bind_dm(const std::string &address);
    // The data-mover session of the binding has ended.
    void unbind_dm(uint64_t binding);
    // The user a binding acts for, while that user holds a live login from
    // the binding's address; false otherwise.
    bool user_of(uint64_t binding, std::string *user) const;

    static constexpr uint32_t kExpectedMax = 8;

  private:
    struct Login {
        std::string address;
        std::string user;
        uint32_t expected = 0;  // data-mover sessions it may still open
    };
    struct Binding {
        std::string address;
        std::string user;
    };
    mutable ml::RankedMutex mu_{lock_order::kLogins};
    uint64_t next_ GUARDED_BY(mu_) = 1;
    std::map<uint64_t, Login> logins_ GUARDED_BY(mu_);      // by number: the oldest first
    std::map<uint64_t, Binding> bindings_ GUARDED_BY(mu_);  // of the data-mover sessions, by number
};

// Marks the store file open at fd as user's. 0 or -errno.
int set_piece_owner(int fd, const std::string &user);
// Whether user may touch the store file open at fd: 0 when it is user's
// (a file without an owner becomes user's), -EACCES when it is another's,
// or -errno when its owner cannot be read or set.
int check_piece_owner(int fd, const std::string &user);

}  // namespace appliance
