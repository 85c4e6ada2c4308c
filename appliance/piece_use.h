// Who uses each piece of the stand-in appliance's store, and the removal of
// a piece a failed or abandoned backup left incomplete once nobody uses it.
//
// A use is an MI open of the piece (until its MI_CLOSE_FILE or the end of
// its connection) or a data-mover open of it (until its close or the end of
// its connection), or a data-mover attribute request by its name (for the
// request's time). A backup holds its piece open through MI from its open to
// its close, and writes its "backup_info" attribute before that close; a
// piece without the attribute that nobody uses any more is what a backup
// that ended without completing left, and nothing can complete it.
//
// Invariants: a piece is named "SHARE/NAME" (empty components left out;
// other names are not counted). When its last use ends, the piece is looked
// at (on the calling thread, or on the object's own thread for uses ended
// where no work may be done) while no new use can begin: a use that begins
// meanwhile waits for the look to end (bounded). A look at a piece in use
// does nothing, so no writer that is still going (a second connection of the
// same backup, a slow writer) loses its piece; once stopped (the services
// stopping) nothing is looked at any more. remove_incomplete removes the
// file first (its unlink synced), then the record with its references (the
// record is marked removed; the removal's worker drops the references, so
// a look never waits for the Blockpool), as the start's clean-up does: a
// kill between them leaves a record whose file is gone, which the next
// start removes.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "appliance/appliance_state.h"
#include "appliance/piece_removal.h"

namespace appliance {

class PieceUse {
  public:
    // Looks at the piece share/name nobody uses any more.
    using Idle = std::function<void(const std::string &share, const std::string &name)>;
    // wait_ms: how long a use waits for a look at its piece to end.
    explicit PieceUse(Idle idle, int wait_ms = 120000);
    // Pieces still to be looked at are left (the next start removes them).
    ~PieceUse();
    PieceUse(const PieceUse &) = delete;
    PieceUse &operator=(const PieceUse &) = delete;

    // rel (relative to the store) begins a use; false when a look at it did
    // not end in time (the use must be refused).
    bool begin(const std::string &rel);
    // A use of rel ends: the last one looks at the piece on the calling
    // thread (end_now) or on the object's thread (end).
    void end_now(const std::string &rel);
    void end(const std::string &rel);
    // Uses of rel now (for tests).
    size_t uses(const std::string &rel);
    // From now on no piece is looked at (the services are stopping: the
    // next start removes what is left); waits for the looks under way.
    void stop();

  private:
    // Ends a use; true when the piece is now to be looked at (it is marked,
    // and with later queued for the thread).
    bool release(const std::string &key, bool later);
    void look(const std::string &key);
    void run();

    Idle idle_;
    int wait_ms_;
    std::mutex mu_;
    std::condition_variable cv_;  // a look ended, or work for the thread
    std::map<std::string, size_t> uses_;
    std::set<std::string> looking_;
    std::deque<std::string> queue_;  // ended where no work may be done
    bool stop_ = false;     // the thread ends
    bool stopped_ = false;  // no more looks
    std::thread thread_;
};

// Removes the piece share/name of the store directory when its record is
// there and its file lacks "backup_info" (its file first, then the record
// with its references), or when its file is gone. "" or what was left
// undone (the next start finishes it).
std::string remove_incomplete(State *state, PieceRemoval *removal, const std::string &store,
                              const std::string &share, const std::string &name);

}  // namespace appliance
