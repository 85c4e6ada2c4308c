// Simulation of the pieces' references: the real PieceRemoval and catalogue
// (State, on files) over a Blockpool whose reference counts are a map,
// driven by seeded random interleavings of backups (open, hold, store
// commit, extent or drop, the same BLOB stored again, a failed hold, a
// lost session, completion), identical backups at once from one and from
// several addresses, clients that are not backups storing and giving back
// the same content, removals, drops the store refuses and counts it cannot
// read for a while, and kills at every kind of step: at a catalogue file
// call or around a Blockpool change, inside the start's clean-up too, with
// clients acting as soon as the start is over. Beside the plug-in's usual
// order, what a client may do all the same: a backup whose Blockpool
// connection comes from another address than its MI session (a NAT that
// maps each connection on its own), another MI session of the same owner
// giving back a backup's tag, a piece giving back a tag it owns (once, or
// again while that drop is owed), commits of several references at once,
// and a client's DeleteBLOB (of one or several of its references) landing
// inside a counted commit. A part of the sequences runs the worker thread,
// as the appliance does once it listens.
//
// A kill freezes what is on disk at that point (the catalogue files as they
// were before the call, the counts); the objects are dropped and a new
// State and PieceRemoval start from the files, as a restarted appliance
// does. After every step no BLOB has fewer references than the finished
// pieces and the clients own. After each sequence: a kill, a start with
// nothing refused, the retries run dry, then every finished piece (every
// extent it recorded was answered Ok) owns exactly one reference per
// extent, every client keeps the references its acknowledged stores took,
// every BLOB's count is what the pieces and clients own, plus at most the
// references the rule chooses to leave (a store that took its reference
// but was never acknowledged or was no backup's, a count moved by a
// client's give-back while a commit or drop of the tag waited to be
// settled), and nothing else is left in the catalogue.
//
// CORVANE_SIM_SEED=N replays one sequence (a failure prints its seed; one
// that ran the worker thread may take another course);
// CORVANE_LONG_TESTS=1 runs ten times as many.
// Clients that are not backups store from a backup's address too, half of
// the time: a commit is told apart from a backup's by what commit_begin is
// given (SimCommit::backup: the Blockpool service's word that the session
// is the plug-in's), never by the address alone. CORVANE_SIM_SAME_ADDRESS=0
// keeps them at addresses of their own.
// CORVANE_SIM_RACE_START=1 lets stores meet the start's clean-up, as when
// the services listened before it: a commit then moves a count that a
// change cut short is settled by, and a reference is taken from its owner
// (why the appliance settles everything before it listens); the second
// test checks that the default run finds it.
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/appliance_state.h"
#include "appliance/piece_removal.h"
#include "common/runtime/ml_lock_rank.h"
#include "appliance/piece_use.h"
#include "common/runtime/test_tmp.h"

namespace appliance {

// These tests play the steps of several threads (a commit in flight, a
// drop, a start) one after another on one thread, so the lock order, which
// is per thread, does not apply to them: its reports are let pass here. The
// appliance's own tests run it with the order checked.
const ml::LockRankHandler g_order_per_thread_only = ml::lock_rank_set_handler([](const ml::LockRankReport &) {});
namespace {

namespace fs = std::filesystem;

constexpr const char *kBackupAddresses[] = {"127.0.0.1", "127.0.0.2"};
constexpr const char *kClientAddress = "127.0.0.9";
constexpr const char *kTags[] = {"AA01", "BB02"};

// What the sequences did, summed over a run.
struct Figures {
    uint64_t sequences = 0, steps = 0, kills = 0, starts = 0, races = 0;
    uint64_t worker = 0;         // sequences that ran the worker thread
    uint64_t extents = 0;        // extents answered Ok
    uint64_t cross = 0;          // backups' commits from another address than their hold
    uint64_t foreign = 0;        // drops of a backup's tag from another MI session
    uint64_t foreign_pending = 0;  // ... while the backup's hold was pending
    uint64_t backed = 0;         // drops of a tag the piece owns
    uint64_t again = 0;          // ... given back again while its drop was owed or under way
    uint64_t multi = 0;          // commits of several references at once
    uint64_t inside = 0;         // DeleteBLOBs landing inside a counted commit
    uint64_t seq_backed = 0, seq_again = 0, seq_v7 = 0;  // sequences that reached them

    void add(const Figures &o) {
        sequences += o.sequences, steps += o.steps, kills += o.kills, starts += o.starts, races += o.races;
        worker += o.worker, extents += o.extents, cross += o.cross, foreign += o.foreign, foreign_pending += o.foreign_pending;
        backed += o.backed, again += o.again, multi += o.multi, inside += o.inside;
        seq_backed += o.seq_backed, seq_again += o.seq_again, seq_v7 += o.seq_v7;
    }
};

// The world one sequence runs in. The hook of the catalogue's file calls
// reaches it through g_world (one sequence at a time). The worker thread,
// when it runs, reaches the counts and the kill points too: mu guards them.
struct World;
World *g_world = nullptr;

struct World {
    std::string dir;  // catalogue and store
    // Guards the counts, the kill points and the trace (the sim's thread
    // and the worker's); taken under the state's lock (the file hook), never
    // the other way round.
    std::recursive_mutex mu;
    std::map<std::string, uint32_t> pool;  // the counts ("disk")
    std::atomic<bool> refuse_drop{false};
    std::atomic<bool> refuse_count{false};
    uint64_t points = 0;   // kill points passed
    uint64_t kill_at = 0;  // 0: none
    bool kill_at_drop = false;  // at the next drop, before it or after it
    bool kill_after_drop = false;
    std::atomic<bool> dead{false};
    // The catalogue's files (its snapshot, its log, and a new snapshot
    // waiting as PATH.tmp) as a kill left them.
    static constexpr const char *kFiles[3] = {"", ".log", ".tmp"};
    std::string frozen[3];
    bool frozen_exists[3] = {false, false, false};
    // Stores of other threads meeting the worker's Blockpool calls: run at
    // its count and drop calls (not at catalogue calls: the state's lock is
    // held there) while race_ok; never nested. Only without the worker
    // thread (its calls then run on the sim's thread).
    std::function<void()> racer;
    bool race_ok = false;
    bool racing = false;
    Figures fig;

    void race() {
        if (dead || !race_ok || racing || !racer) return;
        racing = true;
        racer();
        racing = false;
    }
    std::string trace;   // the last steps, for a failure's report

    void note(const std::string &what) {
        std::lock_guard<std::recursive_mutex> g(mu);
        trace += " " + what;
        if (trace.size() > 6000) trace.erase(0, trace.size() - 6000);
    }

    std::string catalogue() const { return dir + "/mi_catalogue"; }
    std::string store() const { return dir + "/store"; }
    std::string piece(const std::string &name) const { return store() + "/s1/" + name; }

    // A kill point: true once the process is dead (at this point or before).
    bool point() {
        std::lock_guard<std::recursive_mutex> g(mu);
        if (dead) return true;
        if (kill_at != 0 && ++points == kill_at) {
            for (int i = 0; i < 3; i++) {
                std::ifstream in(catalogue() + kFiles[i], std::ios::binary);
                std::stringstream text;
                if (in) text << in.rdbuf();
                frozen_exists[i] = bool(in);
                frozen[i] = text.str();
            }
            dead = true;
            ++fig.kills;
            trace += " [killed]";
        }
        return dead;
    }

    uint32_t count_of(const std::string &tag) {
        std::lock_guard<std::recursive_mutex> g(mu);
        auto it = pool.find(tag);
        return it == pool.end() ? 0 : it->second;
    }

    BlobReferences references() {
        BlobReferences r;
        r.count = [this](const std::string &tag, bool *exists, uint32_t *n) {
            race();
            std::lock_guard<std::recursive_mutex> g(mu);
            if (refuse_count) return false;
            auto it = pool.find(tag);
            *exists = it != pool.end();
            *n = *exists ? it->second : 0;
            return true;
        };
        r.drop_one = [this](const std::string &tag) {
            race();
            {
                std::lock_guard<std::recursive_mutex> g(mu);
                if (kill_at_drop && !refuse_drop && !kill_after_drop) kill_at = points + 1;
                if (refuse_drop || point()) return false;
                auto it = pool.find(tag);
                if (it == pool.end() || it->second == 0) return false;
                if (--it->second == 0) pool.erase(it);
                if (kill_at_drop) kill_at = points + 1;
                point();  // after the drop, before its record
            }
            race();
            return true;
        };
        return r;
    }
};

void catalogue_point(const char *, const char *) { g_world->point(); }

// A store's commit of a simulated client: backup says whether it is a
// backup's (through the plug-in, under its hold); references: how many it
// adds (the Blockpool service ties only a commit of one to a backup).
struct SimCommit {
    bool backup = true;
    uint32_t references = 1;
    bool client = false;  // a client's, which owns what it took once acknowledged
    bool begun = false;
    bool took = false;    // the Blockpool took its references
    bool leaked = false;  // ... and no one will own them
    PieceRemoval::Commit commit;
};

struct Backup {
    std::string name, tag;
    std::string address;     // of its MI session
    std::string bp_address;  // of its Blockpool connection
    uint64_t session = 0;
    uint64_t record = 0;
    // Drop: its store failed; the tag is given back, the backup fails.
    // GiveBack: it gives back the tag it owns (once or more), then fails.
    enum Stage { Open, Hold, Begin, Commit, Extent, Finish, Drop, GiveBack } stage = Open;
    int rounds = 1;       // stores of its BLOB still to make
    int extents = 0;      // extents recorded (each claims a reference)
    uint64_t offset = 0;  // of its next extent
    uint32_t references = 1;  // its commits add this many (one: a backup's)
    bool hold_fails = false;
    bool doomed = false;  // another session of its owner gave back what it owns: it fails
    bool busy = false;  // a step of it under way
    SimCommit store;
};

struct Client {
    std::string address, tag;
    int refs = 0;  // references its acknowledged stores took
    bool busy = false;  // a step of it under way
    SimCommit store;
};

struct Finished {
    std::string name, tag;
    int extents = 0;
    bool removed = false;
};

// The references a record keeps of tag: those it owns less those it is
// giving back.
int64_t kept_of(const File &f, const std::string &tag) {
    const auto more = f.more.find(tag);
    const int64_t beyond = more == f.more.end() ? 0 : more->second;
    if (f.held_tags.count(tag) != 0) return 1 + beyond;
    const auto again = f.again.find(tag);
    if (f.owed.count(tag) != 0 || f.dropping.count(tag) != 0)
        return beyond - (again == f.again.end() ? 0 : again->second);
    return 0;
}

class Sim {
  public:
    Sim(World *w, uint64_t seed, bool same_address, bool race_start)
        : w_(w), rng_(seed), same_address_(same_address), race_start_(race_start) {
        w_->racer = [this] { race(); };
        // A quarter of the sequences run the worker thread.
        worker_ = chance(25);
        // Two sequences in five are killed less often: their backups get
        // further (more pieces own, and give back, their tags).
        calm_ = chance(40);
        if (worker_) ++w_->fig.worker;
    }

    // Runs one sequence; "" or what is wrong.
    std::string run(int steps) {
        std::string bad = start();
        for (int i = 0; i < steps && bad.empty(); ++i) {
            bad = step();
            if (bad.empty()) bad = owners_keep_theirs();
        }
        if (bad.empty()) bad = quiesce();
        if (saw_backed_) ++w_->fig.seq_backed;
        if (saw_again_) ++w_->fig.seq_again;
        if (saw_v7_) ++w_->fig.seq_v7;
        return bad;
    }

    bool ran_worker() const { return worker_; }

  private:
    bool chance(int percent) { return int(rng_() % 100) < percent; }
    size_t pick(size_t n) { return size_t(rng_() % n); }
    void note(const std::string &what) { w_->note(what); }

    // A new process on the files; its start may be killed too.
    std::string start() {
        for (int attempt = 0; attempt < 8; ++attempt) {
            removal_.reset();
            state_.reset();
            if (w_->dead) {
                for (int i = 0; i < 3; i++) {
                    const std::string path = w_->catalogue() + w_->kFiles[i];
                    if (w_->frozen_exists[i])
                        std::ofstream(path, std::ios::binary | std::ios::trunc) << w_->frozen[i];
                    else
                        fs::remove(path);
                }
                w_->dead = false;
            }
            // Every session and store of the process that ended is gone.
            fail_everything();
            {
                std::lock_guard<std::recursive_mutex> g(w_->mu);
                w_->kill_at_drop = attempt < 3 && chance(10);
                w_->kill_at = w_->points + (attempt < 3 && chance(25) ? 1 + pick(12) : 0);
                if (w_->kill_at == w_->points) w_->kill_at = 0;
            }
            state_ = std::make_unique<State>();
            state_->set_file_hook(catalogue_point);
            const std::string err = state_->use_catalogue(w_->catalogue());
            if (!err.empty()) return "the catalogue does not load: " + err;
            removal_ = std::make_unique<PieceRemoval>(state_.get(), w_->references(), w_->store());
            note("start");
            ++w_->fig.starts;
            // The services listen once the start's clean-up is over: no
            // client meets it (unless told to, as when they listened first:
            // then at every Blockpool call of the start).
            w_->race_ok = race_start_;
            starting_ = race_start_;
            // (Those that connected before it even act first.)
            if (race_start_) race();
            removal_->recover();
            starting_ = false;
            w_->race_ok = !worker_;
            if (w_->dead) continue;
            // A finished piece whose file is gone was removed at start.
            for (Finished &f : finished_)
                if (!f.removed && !fs::exists(w_->piece(f.name))) f.removed = true;
            {
                std::lock_guard<std::recursive_mutex> g(w_->mu);
                w_->kill_at = chance(calm_ ? 8 : 30) ? w_->points + 1 + pick(40) : 0;
                // Or at the next drop of a reference, just before it or just
                // after it (its record not written yet).
                // (More often when the start is met by the clients: a drop
                // cut short is what their stores can confuse.)
                w_->kill_at_drop = w_->kill_at == 0 && chance(race_start_ ? 60 : 20);
                w_->kill_after_drop = chance(50);
            }
            // The appliance's worker does the drops and settles from here on.
            if (worker_ && !quiet_) removal_->start_retries(2);
            return "";
        }
        return "the start was killed too often";
    }

    // The process died: its backups fail, its stores end unacknowledged.
    void fail_everything() {
        for (Client &c : clients_) {
            // References taken but never acknowledged: the client does not
            // count them; no piece does.
            if (c.store.begun && c.store.took && !c.store.leaked) leaks_[c.tag] += c.store.references;
            c.store = client_store();
        }
        // (A backup's commit that a hold counted and a kill cut short is
        // settled by the start.)
        backups_.clear();
    }

    std::string restart_if_dead() {
        if (!w_->dead) return "";
        return start();
    }

    // A store of another thread at one of the worker's Blockpool calls:
    // only what never hands work to the worker (a commit's begin or end,
    // a client's give-back). At a start met by the clients, at every call.
    void race() {
        if (quiet_ || !(starting_ || chance(25))) return;
        std::vector<Backup *> ready;
        for (Backup &b : backups_)
            if (!b.busy && ((b.stage == Backup::Begin && !removal_->tag_locked(b.tag)) || b.stage == Backup::Commit))
                ready.push_back(&b);
        ++w_->fig.races;
        if (!ready.empty() && chance(60)) {
            note("(race)");
            advance(*ready[pick(ready.size())]);
            return;
        }
        if (clients_.empty()) return;
        Client &c = clients_[pick(clients_.size())];
        if (!c.busy && (c.store.begun || !removal_->tag_locked(c.tag))) {
            note("(race)");
            client_step(&c);
        }
    }

    std::string step() {
        ++w_->fig.steps;
        const int what = int(pick(100));
        if (what < 12 && backups_.size() < 5) {
            new_backup();
        } else if (what < 60 && !backups_.empty()) {
            advance(backups_[pick(backups_.size())]);
        } else if (what < 71) {
            client_step();
        } else if (what < 78) {
            remove_one();
        } else if (what < 83) {
            note("retry");
            removal_->retry();
        } else if (what < 87) {
            w_->refuse_drop = chance(30);
            // A count the worker thread cannot read keeps the tag locked
            // until it can: a commit would wait out its bound meanwhile.
            w_->refuse_count = !worker_ && chance(15);
            note(std::string("refuse") + (w_->refuse_drop ? " drops" : "") + (w_->refuse_count ? " counts" : ""));
        } else if (what < 90) {
            if (calm_ && !chance(30)) return restart_if_dead();
            note("kill");
            {
                std::lock_guard<std::recursive_mutex> g(w_->mu);
                w_->kill_at = w_->points + 1;
            }
            w_->point();
        } else if (what < 93) {
            if (!backups_.empty()) {
                // A backup's MI session is lost between two of its steps.
                Backup &b = backups_[pick(backups_.size())];
                if (b.stage != Backup::Commit) {
                    note("lost " + b.name);
                    fail(b);
                }
            }
        } else if (what < 97) {
            foreign_drop();
        } else if (!backups_.empty()) {
            advance(backups_[pick(backups_.size())]);
        }
        if (!w_->dead) {
            // Finished and failed backups leave.
            std::erase_if(backups_, [](const Backup &b) { return b.session == 0 && b.stage != Backup::Open; });
        }
        return restart_if_dead();
    }

    void new_backup() {
        Backup b;
        b.name = "p" + std::to_string(++pieces_);
        // Identical backups: often the same tag from the same address.
        b.tag = kTags[pick(2)];
        const int at = chance(70) ? 0 : 1;
        b.address = kBackupAddresses[at];
        // Its Blockpool connection from another address, now and then.
        b.bp_address = kBackupAddresses[chance(20) ? 1 - at : at];
        b.rounds = chance(60) ? (chance(40) ? 3 : 2) : 1;
        b.references = chance(5) ? 2 : 1;
        b.hold_fails = chance(8);
        note("new " + b.name + " " + b.tag + "@" + b.address + (b.bp_address != b.address ? "/bp@" + b.bp_address : "") +
             (b.rounds > 1 ? " x" + std::to_string(b.rounds) : "") + (b.references > 1 ? " refs 2" : ""));
        backups_.push_back(b);
    }

    // The backup's session ends without completing: the plug-in's
    // connection goes, the piece is left incomplete and, its last use
    // ended, removed.
    void fail(Backup &b) {
        // (Its store does not go on meanwhile: a store after the end of its
        // session would be no backup's, a reference left to the verify.)
        b.busy = true;
        if (b.session != 0) removal_->session_ended(b.session);
        if (b.record != 0) {
            state_->close(b.record);
            remove_incomplete(state_.get(), removal_.get(), w_->store(), "s1", b.name);
        }
        b.session = 0;
        b.stage = Backup::Finish;
    }

    void advance(Backup &b) {
        b.busy = true;
        advance_busy(b);
        b.busy = false;
    }

    // The store whose commit holds tag's lock ends it, if one does.
    void finish_holder(const std::string &tag) {
        for (Client &c : clients_)
            if (!c.busy && c.store.begun && c.tag == tag) {
                note("(holder)");
                client_step(&c);
                return;
            }
        for (Backup &o : backups_)
            if (!o.busy && o.stage == Backup::Commit && o.tag == tag) {
                note("(holder)");
                advance(o);
                return;
            }
    }

    // MI_BFST_DROP_TAG of record id's tag from the MI session `session`.
    Result drop(uint64_t id, const std::string &tag, uint64_t session) {
        return removal_->drop_tag(id, tag, session);
    }

    // After a drop of a piece's tag: whether the catalogue on disk has an
    // "again" line (a drop owed after another: the lines of version 7), in
    // its snapshot or its log.
    void look_for_again(uint64_t id, const std::string &tag) {
        File f;
        if (w_->dead || !state_->file(id, &f) || f.again.count(tag) == 0) return;
        for (const std::string &path : {w_->catalogue(), w_->catalogue() + ".log"}) {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("again ", 0) == 0) saw_v7_ = true;
        }
    }

    void advance_busy(Backup &b) {
        note(b.name + ":" + std::to_string(int(b.stage)));
        // Another session of its owner gave back what it owns: the backup
        // fails (its commit under way ends first).
        if (b.doomed && b.stage != Backup::Commit) {
            fail(b);
            return;
        }
        switch (b.stage) {
        case Backup::Open: {
            std::ofstream(w_->piece(b.name)) << "piece";
            b.session = ++sessions_;
            if (state_->open("s1", b.name, true, false, &b.record) != Result::Ok) {
                b.record = 0;
                fail(b);
                return;
            }
            b.stage = Backup::Hold;
            return;
        }
        case Backup::Hold:
            // A hold that fails: the plug-in cancels its store.
            if (b.hold_fails || removal_->hold(b.record, b.tag, b.session, b.address) != Result::Ok) {
                fail(b);
                return;
            }
            b.stage = Backup::Begin;
            return;
        case Backup::Begin:
            // A commit of a tag whose lock is held waits: not now (the
            // holder's commit may end meanwhile).
            if (removal_->tag_locked(b.tag)) {
                if (chance(50)) finish_holder(b.tag);
                return;
            }
            b.store = SimCommit{};
            b.store.references = b.references;
            // Only a commit of one reference may be a backup's.
            b.store.backup = b.references == 1;
            if (b.bp_address != b.address) ++w_->fig.cross;
            if (!begin(b.tag, b.bp_address, &b.store)) {
                b.stage = Backup::Drop;
                return;
            }
            b.stage = Backup::Commit;
            return;
        case Backup::Commit: {
            const bool ok = commit(b.tag, &b.store);
            if (w_->dead) return;
            b.store.begun = false;
            b.stage = ok ? Backup::Extent : Backup::Drop;
            return;
        }
        case Backup::Drop:
            drop_tag(b);
            return;
        case Backup::Extent:
            // The extent, or the tag given back (the plug-in's extent
            // failed).
            if (chance(8)) {
                drop_tag(b);
                return;
            }
            if (removal_->set_extent(b.record, b.offset, Extent{b.tag, 0, 64}, b.session) != Result::Ok) {
                // The backup fails (the plug-in gives its tag back first,
                // or its session ends).
                if (!w_->dead && chance(50)) drop(b.record, b.tag, b.session);
                if (!w_->dead) fail(b);
                return;
            }
            if (w_->dead) return;
            ++w_->fig.extents;
            b.extents++;
            b.offset += 64;
            // A piece that owns its tag gives it back after all (its
            // backup fails later on): once, or again while its drop is owed.
            if (chance(b.extents > 1 ? 90 : 25)) {
                b.stage = Backup::GiveBack;
                return;
            }
            if (--b.rounds > 0) {
                b.stage = Backup::Hold;
                return;
            }
            b.stage = Backup::Finish;
            return;
        case Backup::GiveBack: {
            File before;
            if (!state_->file(b.record, &before)) {
                fail(b);
                return;
            }
            // The BLOB read meanwhile: the store refuses the drop for now.
            if (chance(70)) w_->refuse_drop = true;
            if (before.held_tags.count(b.tag) != 0) ++w_->fig.backed, saw_backed_ = true;
            if (before.owed.count(b.tag) != 0 || before.dropping.count(b.tag) != 0) ++w_->fig.again, saw_again_ = true;
            note(b.name + " gives back " + b.tag);
            drop(b.record, b.tag, b.session);
            if (w_->dead) return;
            look_for_again(b.record, b.tag);
            File after;
            if (chance(80) && state_->file(b.record, &after) && kept_of(after, b.tag) > 0) return;
            fail(b);
            return;
        }
        case Backup::Finish: {
            // Complete once its attribute is set; then its close and its
            // session's end.
            setxattr(w_->piece(b.name).c_str(), "user.backup_info", "i", 1, 0);
            finished_.push_back(Finished{b.name, b.tag, b.extents});
            state_->close(b.record);
            removal_->session_ended(b.session);
            b.session = 0;
            return;
        }
        }
    }

    // The store failed: the tag is given back, the backup fails.
    void drop_tag(Backup &b) {
        drop(b.record, b.tag, b.session);
        if (!w_->dead) fail(b);
    }

    // Another MI session of the backup's owner, the piece open there too,
    // gives the backup's tag back. Whatever the rule, the backup's pending
    // hold stays its own; if what the piece owns is given back, its owner
    // chose so and the backup fails.
    void foreign_drop() {
        // Mostly while the backup's hold is pending.
        const bool pending = chance(80);
        std::vector<Backup *> open;
        for (Backup &b : backups_)
            if (!b.busy && b.record != 0 && b.session != 0 && !b.doomed &&
                (!pending || b.stage == Backup::Begin || b.stage == Backup::Commit || b.stage == Backup::Extent))
                open.push_back(&b);
        if (open.empty()) return;
        Backup &b = *open[pick(open.size())];
        File before, after;
        if (!state_->file(b.record, &before)) return;
        ++w_->fig.foreign;
        if (b.stage == Backup::Begin || b.stage == Backup::Commit || b.stage == Backup::Extent)
            ++w_->fig.foreign_pending;
        note("another session drops " + b.name + "'s " + b.tag);
        drop(b.record, b.tag, ++sessions_);
        if (w_->dead) return;
        look_for_again(b.record, b.tag);
        if (state_->file(b.record, &after) && kept_of(after, b.tag) < kept_of(before, b.tag)) b.doomed = true;
    }

    static SimCommit client_store() {
        SimCommit c;
        c.backup = false;
        c.client = true;
        return c;
    }

    bool begin(const std::string &tag, const std::string &address, SimCommit *c) {
        if (!removal_->commit_begin(tag, address, c->backup, &c->commit)) return false;
        c->begun = true;
        return true;
    }

    // A client's DeleteBLOB of some of its references of tag, which the
    // appliance does not watch (no tag lock): the commit or drop of the tag
    // under way or waiting to be settled counts none of its own then (a
    // reference stays).
    void unwatched_delete(Client &c, int n) {
        std::lock_guard<std::recursive_mutex> g(w_->mu);
        if (removal_->tag_locked(c.tag)) leaks_[c.tag]++;
        auto it = w_->pool.find(c.tag);
        if (it != w_->pool.end()) {
            it->second -= std::min<uint32_t>(it->second, uint32_t(n));
            if (it->second == 0) w_->pool.erase(it);
        }
        c.refs -= n;
    }

    // A DeleteBLOB of a client of the tag inside a commit, now and then.
    void delete_inside(const std::string &tag, const SimCommit &commit) {
        if (!chance(10)) return;
        std::vector<Client *> owners;
        for (Client &c : clients_)
            if (c.tag == tag && c.refs > 0 && !c.busy) owners.push_back(&c);
        if (owners.empty()) return;
        Client &c = *owners[pick(owners.size())];
        // One reference, or (a maintenance delete) several.
        const int n = c.refs > 1 && chance(40) ? 2 : 1;
        note("client deletes " + std::to_string(n) + " of " + tag + " inside the commit");
        if (commit.commit.counted) ++w_->fig.inside;
        unwatched_delete(c, n);
    }

    // The store's commit on the Blockpool and its end; true when it
    // succeeded (and the process lives).
    bool commit(const std::string &tag, SimCommit *c) {
        const bool ok = chance(90);
        const bool takes = ok || chance(30);  // a finish that fails after its commit took
        if (c->references > 1) ++w_->fig.multi;
        delete_inside(tag, *c);
        {
            std::lock_guard<std::recursive_mutex> g(w_->mu);
            if (takes && !w_->point()) {
                w_->pool[tag] += c->references;
                c->took = true;
                // References no one will own: a finish that failed after
                // its commit took, a backup's that no hold counted (never
                // given back).
                if (!ok || (!c->client && !c->commit.counted)) {
                    leaks_[tag] += c->references;
                    c->leaked = true;
                }
                w_->point();
            }
        }
        if (w_->dead) return false;
        delete_inside(tag, *c);
        removal_->commit_end(&c->commit, ok && c->took);
        if (w_->dead) return false;
        return ok && c->took;
    }

    void client_step(Client *chosen = nullptr) {
        if (chosen == nullptr && (clients_.empty() || (clients_.size() < 3 && chance(20)))) {
            Client c;
            c.tag = kTags[pick(2)];
            c.address = same_address_ && chance(50) ? kBackupAddresses[0] : kClientAddress;
            c.store = client_store();
            clients_.push_back(c);
            note("client " + c.tag + "@" + c.address);
            return;
        }
        Client &c = chosen != nullptr ? *chosen : clients_[pick(clients_.size())];
        c.busy = true;
        client_act(c);
        c.busy = false;
    }

    void client_act(Client &c) {
        if (c.store.begun) {
            note("client commit " + c.tag);
            const bool ok = commit(c.tag, &c.store);
            if (w_->dead) return;
            if (ok) c.refs += int(c.store.references);
            c.store = client_store();
        } else if (c.refs > 0 && chance(40)) {
            // Its give-back goes to the Blockpool: nothing the appliance
            // watches. A count it moves while a change of the tag waits to
            // be settled is not taken for that change: a reference stays.
            note("client gives back " + c.tag);
            unwatched_delete(c, 1);
        } else if (!removal_->tag_locked(c.tag)) {
            // Several references at once, now and then.
            c.store.references = chance(25) ? 2 + uint32_t(pick(2)) : 1;
            note("client store " + c.tag + (c.store.references > 1 ? " x" + std::to_string(c.store.references) : ""));
            begin(c.tag, c.address, &c.store);
        }
    }

    void remove_one() {
        std::vector<Finished *> live;
        for (Finished &f : finished_)
            if (!f.removed) live.push_back(&f);
        if (live.empty()) return;
        Finished &f = *live[pick(live.size())];
        note("remove " + f.name);
        fs::remove(w_->piece(f.name));
        const Result r = removal_->deleted("s1/" + f.name);
        // Not recorded: the record stays with its name, its file gone; the
        // retries or the next start remove it.
        (void)r;
        f.removed = true;
    }

    // What the finished pieces and the clients own of each tag.
    std::map<std::string, int64_t> owned() const {
        std::map<std::string, int64_t> out;
        for (const Finished &f : finished_)
            if (!f.removed) out[f.tag] += f.extents;
        for (const Client &c : clients_) out[c.tag] += c.refs;
        return out;
    }

    // After every step: no BLOB has fewer references than its owners own
    // (a finished piece's data is there, whatever runs meanwhile).
    std::string owners_keep_theirs() {
        for (const auto &[tag, want] : owned()) {
            const int64_t n = w_->count_of(tag);
            if (n < want)
                return "BLOB " + tag + " has " + std::to_string(n) + " references while its finished pieces and "
                       "clients own " + std::to_string(want) + ": one was taken from its owner";
        }
        return "";
    }

    std::string quiesce() {
        note("end");
        quiet_ = true;
        {
            std::lock_guard<std::recursive_mutex> g(w_->mu);
            w_->kill_at = w_->points + 1;
        }
        w_->point();
        w_->refuse_drop = w_->refuse_count = false;
        std::string bad = start();
        if (!bad.empty()) return bad;
        {
            std::lock_guard<std::recursive_mutex> g(w_->mu);
            w_->kill_at = 0;
            w_->kill_at_drop = false;
        }
        size_t left = 0;
        for (int i = 0; i < 8; ++i)
            if ((left = removal_->retry()) == 0) break;
        if (left != 0) return std::to_string(left) + " changes left after the retries";
        return check();
    }

    std::string check() {
        std::set<std::string> names;
        for (const Finished &f : finished_) {
            if (f.removed) continue;
            names.insert(f.name);
            File rec;
            if (!state_->find("s1", f.name, &rec)) return "finished piece " + f.name + " has no record";
            if (!fs::exists(w_->piece(f.name))) return "finished piece " + f.name + " has no file";
            const auto more = rec.more.find(f.tag);
            const int64_t has = rec.held_tags.count(f.tag) == 0 ? 0 : 1 + (more == rec.more.end() ? 0 : more->second);
            // Each extent answered Ok claimed its reference: a piece that
            // owns fewer was told it succeeded without its data.
            if (has != f.extents)
                return "finished piece " + f.name + " owns " + std::to_string(has) + " references of " + f.tag +
                       ", its extents claimed " + std::to_string(f.extents);
        }
        for (const File &rec : state_->named()) {
            if (names.count(rec.name) == 0) return "record " + rec.name + " is no finished piece's";
            if (!rec.owed.empty() || !rec.dropping.empty() || !rec.backing.empty())
                return "record " + rec.name + " has a change left";
        }
        if (!state_->removals().empty()) return "a removal is left";
        if (!state_->unclaimed().empty()) return "unclaimed references are left";
        std::map<std::string, int64_t> own = owned();
        for (const char *tag : kTags) {
            const int64_t n = w_->count_of(tag);
            const int64_t want = own[tag];
            if (n < want)
                return std::string("BLOB ") + tag + " has " + std::to_string(n) + " references for " +
                       std::to_string(want) + " owned: one was taken from its owner";
            if (n > want + leaks_[tag])
                return std::string("BLOB ") + tag + " has " + std::to_string(n) + " references for " +
                       std::to_string(want) + " owned and " + std::to_string(leaks_[tag]) + " left by the rule";
        }
        return "";
    }

    World *w_;
    std::mt19937_64 rng_;
    bool same_address_;
    bool race_start_;
    bool worker_ = false;
    bool calm_ = false;
    bool quiet_ = false;  // the end: nothing meets the start
    bool starting_ = false;  // the start's clean-up runs, met by the clients
    bool saw_backed_ = false, saw_again_ = false, saw_v7_ = false;
    std::unique_ptr<State> state_;
    std::unique_ptr<PieceRemoval> removal_;
    std::vector<Backup> backups_;
    std::vector<Client> clients_;
    std::vector<Finished> finished_;
    std::map<std::string, int64_t> leaks_;
    uint64_t sessions_ = 0;
    int pieces_ = 0;
};

// A folder in memory when one is at hand: the catalogue is synced at every
// change, thousands of times a sequence.
std::string memory_dir() {
    struct statfs st;
    const std::string base = test_tmp::base();
    if (statfs(base.c_str(), &st) == 0 && st.f_type == 0x01021994 /* TMPFS_MAGIC */)
        return test_tmp::make_dir("piece_removal_sim_");
    if (access("/dev/shm", W_OK) == 0) {
        std::string templ = "/dev/shm/piece_removal_sim_XXXXXX";
        if (mkdtemp(templ.data()) != nullptr) return templ;
    }
    return test_tmp::make_dir("piece_removal_sim_");
}

bool env_on(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && *v != 0 && strcmp(v, "0") != 0;
}

constexpr int kSteps = 80;

// The seeds of a run: one given, or the default run's (ten times as many
// in the long mode).
std::vector<uint64_t> run_seeds() {
    std::vector<uint64_t> seeds;
    if (const char *one = getenv("CORVANE_SIM_SEED"); one != nullptr && *one != 0) {
        seeds.push_back(strtoull(one, nullptr, 10));
    } else {
        const uint64_t n = env_on("CORVANE_LONG_TESTS") ? 15000 : 1500;
        for (uint64_t s = 1; s <= n; ++s) seeds.push_back(s);
    }
    return seeds;
}

// The catalogue file as a sequence left it, for a failure's report.
std::string catalogue_text(const std::string &dir) {
    std::ifstream in(dir + "/mi_catalogue");
    std::stringstream text;
    if (in) text << in.rdbuf();
    return text.str().substr(0, 4000);
}

// Runs the sequences of seeds in dir until max_failures failed; each
// failure's report (seed, replay, last steps) goes to failures.
Figures run_sequences(const std::string &dir, const std::vector<uint64_t> &seeds, bool same_address,
                      bool race_start, size_t max_failures, std::vector<std::string> *failures) {
    Figures all;
    for (uint64_t seed : seeds) {
        fs::remove_all(dir + "/store");
        fs::remove(dir + "/mi_catalogue");
        fs::remove(dir + "/mi_catalogue.log");
        fs::create_directories(dir + "/store/s1");
        World w;
        w.dir = dir;
        g_world = &w;
        std::string bad;
        bool worker = false;
        {
            Sim sim(&w, seed, same_address, race_start);
            bad = sim.run(kSteps);
            worker = sim.ran_worker();
        }
        g_world = nullptr;
        w.fig.sequences = 1;
        all.add(w.fig);
        if (!bad.empty()) {
            failures->push_back("seed " + std::to_string(seed) + ": " + bad + "\n  replay: CORVANE_SIM_SEED=" +
                                std::to_string(seed) + (same_address ? "" : " CORVANE_SIM_SAME_ADDRESS=0") +
                                (race_start ? " CORVANE_SIM_RACE_START=1" : "") +
                                (worker ? " (the worker thread ran: a replay may take another course)" : "") +
                                "\n  last steps:" + w.trace + "\n  catalogue:\n" + catalogue_text(dir));
            if (failures->size() == max_failures) break;
        }
    }
    return all;
}

class RemovalSimulation : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = memory_dir();
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ + "/store/s1");
        const std::string probe = dir_ + "/probe";
        std::ofstream(probe) << "x";
        if (setxattr(probe.c_str(), "user.backup_info", "i", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
        fs::remove(probe);
    }
    void TearDown() override {
        if (!dir_.empty()) test_tmp::remove_tree(dir_);
    }
    std::string dir_;
};

TEST_F(RemovalSimulation, EveryInterleavingKeepsEachOwnersReferences) {
    const char *same = getenv("CORVANE_SIM_SAME_ADDRESS");
    const bool same_address = same == nullptr || strcmp(same, "0") != 0;
    const bool race_start = env_on("CORVANE_SIM_RACE_START");
    std::vector<std::string> failures;
    const Figures f = run_sequences(dir_, run_seeds(), same_address, race_start, 3, &failures);
    for (const std::string &failure : failures) ADD_FAILURE() << failure;
    printf("%llu extents answered Ok\n", (unsigned long long)f.extents);
    printf("%llu sequences (%llu with the worker thread), %llu steps, %llu kills, %llu starts, %llu stores met "
           "the worker's calls\n"
           "%llu commits from another address than their hold, %llu drops from another session (%llu while the "
           "hold was pending), %llu drops of an owned tag (in %llu sequences), %llu of them again while its drop "
           "was owed (in %llu sequences; again lines written in %llu), %llu commits of several references, %llu "
           "DeleteBLOBs inside a counted commit\n",
           (unsigned long long)f.sequences, (unsigned long long)f.worker, (unsigned long long)f.steps,
           (unsigned long long)f.kills, (unsigned long long)f.starts, (unsigned long long)f.races,
           (unsigned long long)f.cross, (unsigned long long)f.foreign, (unsigned long long)f.foreign_pending,
           (unsigned long long)f.backed, (unsigned long long)f.seq_backed, (unsigned long long)f.again,
           (unsigned long long)f.seq_again, (unsigned long long)f.seq_v7, (unsigned long long)f.multi,
           (unsigned long long)f.inside);
    RecordProperty("sequences", int(f.sequences));
    // The new kinds of step are reached, not only written: each in a good
    // share of the default run (a replay of one seed checks none).
    if (f.sequences >= 1000) {
        EXPECT_GT(f.cross * 10, f.sequences);
        EXPECT_GT(f.foreign_pending * 10, f.sequences);
        EXPECT_GT(f.seq_backed * 5, f.sequences);
        EXPECT_GT(f.seq_again * 30, f.sequences);
        EXPECT_GT(f.seq_v7 * 30, f.sequences);
        EXPECT_GT(f.multi * 10, f.sequences);
        EXPECT_GT(f.inside * 20, f.sequences);
        EXPECT_GT(f.worker * 8, f.sequences);
    }
}

// The simulation is strong enough to see the start's order reverted (the
// services listening before its clean-up) in the default run: some
// sequence loses a reference its owner kept.
TEST_F(RemovalSimulation, StoresMeetingTheStartsCleanUpAreCaught) {
    if (getenv("CORVANE_SIM_SEED") != nullptr) GTEST_SKIP() << "a replay of one seed";
    std::vector<std::string> failures;
    const Figures f = run_sequences(dir_, run_seeds(), true, true, 1, &failures);
    printf("the start met by stores: caught after %llu sequences\n", (unsigned long long)f.sequences);
    ASSERT_EQ(failures.size(), 1u) << "no sequence of " << f.sequences << " lost a reference";
    printf("%s\n", failures[0].substr(0, failures[0].find('\n')).c_str());
}

}  // namespace
}  // namespace appliance
