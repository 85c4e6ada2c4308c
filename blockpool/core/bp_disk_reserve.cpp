// The disk reserve of an open local Blockpool (see bp_disk_reserve.h): its
// file's making, release and the stores' check.
#include "blockpool/core/bp_disk_reserve.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// The file grows by this much at a time.
constexpr uint64_t kStep = uint64_t(1) << 20;

int open_file(const bp_blockpool_t *p, bool create) {
    const std::string path = bp_blockpool_disk_reserve_path(p->directory.c_str());
    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

uint64_t held_of(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 0;
    return uint64_t(st.st_blocks) * 512;
}

uint64_t free_room_of(const std::string &directory) {
    struct statvfs v;
    if (statvfs(directory.c_str(), &v) != 0) return UINT64_MAX;
    return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

// Allocates [from, to) of the file: fallocate, or zeros written where the
// file system has no fallocate. false at the first refusal.
bool allocate(int fd, uint64_t from, uint64_t to) {
    static const std::vector<char> zeros(kStep, 0);
    if (fallocate(fd, 0, off_t(from), off_t(to - from)) == 0) return true;
    if (errno != EOPNOTSUPP) return false;
    for (uint64_t at = from; at < to;) {
        const ssize_t n = pwrite(fd, zeros.data(), size_t(std::min<uint64_t>(to - at, kStep)), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += uint64_t(n);
    }
    return true;
}

// Under reserve_mutex.
bool make_locked(bp_blockpool_t *p, ml_log *log) {
    if (p->reserve_holders != 0) return !p->reserve_short.load();
    const int fd = open_file(p, true);
    if (fd < 0) {
        p->reserve_short.store(true);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) > p->reserve) (void)!ftruncate(fd, off_t(p->reserve));
    bool whole = true;
    for (uint64_t at = 0; at < p->reserve && whole; at += kStep)
        whole = allocate(fd, at, std::min(p->reserve, at + kStep));
    // Whole once every allocation was taken: the blocks a file system
    // reports may be fewer than it set aside (zeros written where there is
    // no fallocate may be compressed), and a reserve judged short for that
    // would refuse every store on a disk with room.
    // Not kept part-made: the room it got stays free for the writes that
    // give room back (the pool's, the records of the removals beside it).
    if (!whole && ftruncate(fd, 0) == 0) (void)!fsync(fd);
    close(fd);
    const bool was_short = p->reserve_short.exchange(!whole);
    if (log != nullptr && was_short && whole && p->reserve_told) {
        ML_LOG(log, ml_log_level::Warning, "The Blockpool \"%s\" holds its disk reserve of %llu bytes again.",
               p->directory.c_str(), (unsigned long long)p->reserve);
        p->reserve_told = false;
    }
    return whole;
}

}  // namespace

uint64_t bp_disk_reserve_size(uint64_t cluster_body_size) { return cluster_body_size + BP_DISK_RESERVE_EXTRA; }

bool bp_disk_reserve_make(bp_blockpool_t *p, ml_log *log) {
    std::lock_guard<std::mutex> g(p->reserve_mutex);
    return make_locked(p, log);
}

void bp_disk_reserve_take(bp_blockpool_t *p, ml_log *log) {
    std::lock_guard<std::mutex> g(p->reserve_mutex);
    p->reserve_holders++;
    const uint64_t room = free_room_of(p->directory);
    if (room >= p->reserve) return;
    const int fd = open_file(p, false);
    if (fd < 0) return;
    const uint64_t held = held_of(fd);
    // Synced, so that the blocks freed are usable by the next write at once.
    const bool released = held == 0 || (ftruncate(fd, 0) == 0 && fsync(fd) == 0);
    close(fd);
    p->reserve_short.store(true);
    if (released && held != 0 && log != nullptr) {
        ML_LOG(log, ml_log_level::Warning,
               "The disk of the Blockpool \"%s\" has %llu bytes free: its disk reserve (%llu bytes) is released for "
               "its maintenance; stores wait until it is whole again.",
               p->directory.c_str(), (unsigned long long)room, (unsigned long long)held);
        p->reserve_told = true;
    }
}

void bp_disk_reserve_give(bp_blockpool_t *p, ml_log *log) {
    std::lock_guard<std::mutex> g(p->reserve_mutex);
    if (p->reserve_holders > 0) p->reserve_holders--;
    if (p->reserve_holders == 0 && p->reserve_short.load()) make_locked(p, log);
}

ml_error_stack *bp_disk_reserve_check(bp_blockpool_t *p, ml_log *log) {
    if (!p->reserve_short.load()) return nullptr;
    std::lock_guard<std::mutex> g(p->reserve_mutex);
    if (make_locked(p, log)) return nullptr;
    return ml_error_stack_create(
        BP_ERROR_DISK_FULL,
        "No space left on the disk of the Blockpool \"%s\": it keeps %llu bytes free for deleting and compacting "
        "(its disk reserve, %s), which the disk has not; delete pieces and compact to give room back.",
        p->directory.c_str(), (unsigned long long)p->reserve,
        bp_blockpool_disk_reserve_path(p->directory.c_str()).c_str());
}

std::string bp_disk_reserve_text(const bp_disk_reserve_state_t &s) {
    const std::string room = s.free_room == UINT64_MAX ? std::string("unknown free room")
                                                       : std::to_string(s.free_room) + " bytes free";
    const std::string reserve = "its disk reserve of " + std::to_string(s.size) + " bytes for deleting and compacting";
    if (s.whole && s.free_room >= s.size) return room + "; " + reserve + " held";
    return "out of room: " + room + "; " + reserve +
           (s.whole ? " held" : " not whole (stores are refused until it is)") +
           "; deleting pieces and compacting gives room back";
}

void bp_disk_reserve_state(bp_blockpool_t *p, bp_disk_reserve_state_t *out) {
    std::lock_guard<std::mutex> g(p->reserve_mutex);
    out->size = p->reserve;
    const int fd = open_file(p, false);
    out->held = held_of(fd);
    if (fd >= 0) close(fd);
    out->free_room = free_room_of(p->directory);
    out->whole = !p->reserve_short.load();
    out->holders = p->reserve_holders;
}
