// The uses of the stand-in appliance's pieces (see piece_use.h).
#include "appliance/piece_use.h"

#include <chrono>
#include <vector>

namespace appliance {

// Counts the uses of each piece under one mutex and hands a piece to the idle callback when its
// count reaches zero. The call that ends the last use marks the key in looking_ under that same
// lock, then the callback runs without the lock, on the caller's thread or, through queue_, on the
// object's own. A new use waits on the shared condition variable until the mark is erased. The
// free function at the end does the actual removal of an incomplete piece.
PieceUse::PieceUse(Idle idle, int wait_ms) : idle_(std::move(idle)), wait_ms_(wait_ms) {
    thread_ = std::thread([this] { run(); });
}

PieceUse::~PieceUse() {
    {
        // Set under the mutex so the thread cannot miss it between testing its wait condition and
        // going to sleep.
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void PieceUse::stop() {
    std::unique_lock<std::mutex> g(mu_);
    stopped_ = true;
    // Pieces waiting for the thread are not looked at.
    for (const std::string &key : queue_) looking_.erase(key);
    // Marks and queue entries go together, so the wait below covers only looks already running,
    // including one whose key run() has popped.
    queue_.clear();
    cv_.notify_all();
    // Bounded by the looks themselves (their removals never wait).
    cv_.wait(g, [&] { return looking_.empty(); });
}

bool PieceUse::begin(const std::string &rel) {
    std::string share, name;
    if (!PieceRemoval::split_rel(rel, &share, &name)) return true;
    const std::string key = share + "/" + name;
    std::unique_lock<std::mutex> g(mu_);
    // The wait gives up mu_, which look() needs to erase the mark. On a timeout no use has been
    // counted, so a refused begin needs no matching end.
    if (!cv_.wait_for(g, std::chrono::milliseconds(wait_ms_), [&] { return looking_.count(key) == 0; })) return false;
    uses_[key]++;
    return true;
}

bool PieceUse::release(const std::string &key, bool later) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = uses_.find(key);
    if (it == uses_.end()) return false;
    // With two uses the first end leaves 1 and stops here; the second reaches 0 and goes on.
    if (--it->second != 0) return false;
    uses_.erase(it);
    // (No use begins while a look is under way.)
    if (stopped_ || looking_.count(key) != 0) return false;
    looking_.insert(key);
    if (later) queue_.push_back(key);
    return true;
}

void PieceUse::look(const std::string &key) {
    const size_t slash = key.find('/');
    idle_(key.substr(0, slash), key.substr(slash + 1));
    {
        std::lock_guard<std::mutex> g(mu_);
        looking_.erase(key);
    }
    cv_.notify_all();
}

void PieceUse::end_now(const std::string &rel) {
    std::string share, name;
    if (!PieceRemoval::split_rel(rel, &share, &name)) return;
    const std::string key = share + "/" + name;
    if (release(key, false)) look(key);
}

void PieceUse::end(const std::string &rel) {
    std::string share, name;
    if (!PieceRemoval::split_rel(rel, &share, &name)) return;
    const std::string key = share + "/" + name;
    // All waiters are woken because begin() and stop() share this condition variable with the
    // thread.
    if (release(key, true)) cv_.notify_all();
}

size_t PieceUse::uses(const std::string &rel) {
    std::string share, name;
    if (!PieceRemoval::split_rel(rel, &share, &name)) return 0;
    std::lock_guard<std::mutex> g(mu_);
    auto it = uses_.find(share + "/" + name);
    return it == uses_.end() ? 0 : it->second;
}

void PieceUse::run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        const std::string key = queue_.front();
        queue_.pop_front();
        // look() takes mu_ itself, so holding it here would deadlock.
        g.unlock();
        look(key);
        g.lock();
    }
}

std::string remove_incomplete(State *state, PieceRemoval *removal, const std::string &store, const std::string &share,
                              const std::string &name) {
    uint64_t id = 0;
    int open_count = 0;
    // Not a piece, or one an MI session still has open.
    if (!state->named_id(share, name, &id, &open_count) || open_count != 0) return "";
    bool incomplete = false;
    const std::string failed = PieceRemoval::unlink_incomplete(store, share, name, &incomplete);
    if (!failed.empty() || !incomplete) return failed;
    const Result r = removal->gone(share, name);
    // NotFound counts as done: the record is already gone.
    if (r != Result::Ok && r != Result::NotFound)
        return "the removal of " + store + "/" + share + "/" + name + " is not finished";
    return "";
}

}  // namespace appliance
