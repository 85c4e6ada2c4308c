// Live MI logins and piece owners (see mi_logins.h).
#include "appliance/mi_logins.h"

#include <errno.h>
#include <sys/xattr.h>

#include <vector>

namespace appliance {

// The "user." prefix puts the attribute in the namespace that an ordinary process may set on
// regular files it can write.
const char kOwnerAttr[] = "user.corvane.owner";

// Logins and bindings draw from the one counter, which starts at 1, so no number stands for both
// and 0 is left to mean none.
uint64_t MiLogins::add(const std::string &address, const std::string &user) {
    ml::RankedLock g(mu_);
    const uint64_t n = next_++;
    logins_[n] = Login{address, user, 0};
    return n;
}

void MiLogins::remove(uint64_t login) {
    ml::RankedLock g(mu_);
    logins_.erase(login);
}

// An unknown login and one at the limit are passed over silently: with eight requests unspent, a
// ninth adds nothing.
void MiLogins::expect_dm(uint64_t login) {
    ml::RankedLock g(mu_);
    auto it = logins_.find(login);
    if (it != logins_.end() && it->second.expected < kExpectedMax) it->second.expected++;
}

// The map runs in rising number, so the first match is the oldest. If logins 3 and 5 share the
// address and each expects one session, the first call spends 3's expectation and the second 5's.
uint64_t MiLogins::bind_dm(const std::string &address) {
    ml::RankedLock g(mu_);
    for (auto &[n, l] : logins_) {
        if (l.address != address || l.expected == 0) continue;
        l.expected--;
        const uint64_t b = next_++;
        bindings_[b] = Binding{address, l.user};
        return b;
    }
    return 0;
}

void MiLogins::unbind_dm(uint64_t binding) {
    ml::RankedLock g(mu_);
    bindings_.erase(binding);
}

// The binding holds an address and a user, not a login number, so another login of the same pair
// keeps it alive. *user is written only when the result is true.
bool MiLogins::user_of(uint64_t binding, std::string *user) const {
    ml::RankedLock g(mu_);
    auto b = bindings_.find(binding);
    if (b == bindings_.end()) return false;
    for (const auto &[n, l] : logins_) {
        if (l.address == b->second.address && l.user == b->second.user) {
            *user = l.user;
            return true;
        }
    }
    return false;
}

int set_piece_owner(int fd, const std::string &user) {
    return fsetxattr(fd, kOwnerAttr, user.data(), user.size(), 0) == 0 ? 0 : -errno;
}

int check_piece_owner(int fd, const std::string &user) {
    // User names are short; a longer value is not any user's.
    std::vector<char> owner(user.size() + 1);
    // The spare byte exposes a longer value: for "ann" the buffer holds 4 bytes, so "anna" is read
    // and fails the size comparison, while "annabel" gives ERANGE, which becomes -EACCES below.
    ssize_t n = fgetxattr(fd, kOwnerAttr, owner.data(), owner.size());
    if (n < 0 && errno == ENODATA) {
        // Made before owners were kept: the first login to touch it takes it
        // (exclusively, so that of two first touches one wins).
        if (fsetxattr(fd, kOwnerAttr, user.data(), user.size(), XATTR_CREATE) == 0) return 0;
        // EEXIST means that another login took the file since the first read, so the owner is read
        // again and compared like any other.
        if (errno != EEXIST) return -errno;
        n = fgetxattr(fd, kOwnerAttr, owner.data(), owner.size());
    }
    if (n < 0) return errno == ERANGE ? -EACCES : -errno;
    return size_t(n) == user.size() && std::string(owner.data(), size_t(n)) == user ? 0 : -EACCES;
}

}  // namespace appliance
