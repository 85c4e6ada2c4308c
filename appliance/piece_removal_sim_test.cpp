// Simulation of the pieces' references: the real PieceRemoval and catalogue
// (State, on files) over a Blockpool whose reference counts are a map,
// driven by seeded random interleavings of backups (open, hold, store
// commit, extent or drop, the same BLOB stored again, a failed hold, a
// lost session, completion), identical backups at once from one and from
// several addresses, clients that are not backups storing and giving back
// the same content, removals, drops the store refuses and counts it cannot
// read for a while, and kills at every kind of step: at a catalogue file
// call or around a Blockpool change, inside the start's clean-up too, with
// clients acting as soon as the start is over.
//
// A kill freezes what is on disk at that point (the catalogue file as it
// was before the call, the counts); the objects are dropped and a new
// State and PieceRemoval start from the files, as a restarted appliance
// does. After each sequence: a kill, a start with nothing refused, the
// retries run dry, then every finished piece owns exactly one reference per
// extent it recorded, every client keeps the references its acknowledged
// stores took, every BLOB's count is what the pieces and clients own, plus
// at most the references the rule chooses to leave (a store that took its
// reference but was never acknowledged, a count moved by a client's
// give-back while a commit or drop of the tag waited to be settled), and
// nothing else is left in the catalogue.
//
// CORVANE_SIM_SEED=N replays one sequence (a failure prints its seed);
// CORVANE_LONG_TESTS=1 runs ten times as many.
// Clients that are not backups store from a backup's address too, half of
// the time: a commit is told apart from a backup's by what commit_begin is
// given (SimCommit::backup: the Blockpool service's word that the session
// is the plug-in's), never by the address alone. CORVANE_SIM_SAME_ADDRESS=0
// keeps them at addresses of their own.
// CORVANE_SIM_RACE_START=1 lets stores meet the start's clean-up, as when
// the services listened before it: a commit then moves a count that a
// change cut short is settled by, and a reference is taken from its owner
// (why the appliance settles everything before it listens).
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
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

// The world one sequence runs in. The hook of the catalogue's file calls
// reaches it through g_world (one sequence at a time).
struct World;
World *g_world = nullptr;

struct World {
    std::string dir;  // catalogue and store
    std::map<std::string, uint32_t> pool;  // the counts ("disk")
    bool refuse_drop = false;
    bool refuse_count = false;
    uint64_t points = 0;   // kill points passed
    uint64_t kill_at = 0;  // 0: none
    bool kill_at_drop = false;  // at the next drop, before it or after it
    bool kill_after_drop = false;
    bool dead = false;
    // The catalogue's files (its snapshot and its log) as a kill left them.
    std::string frozen[2];
    bool frozen_exists[2] = {false, false};
    // Stores of other threads meeting the worker's Blockpool calls: run at
    // its count and drop calls (not at catalogue calls: the state's lock is
    // held there) while race_ok; never nested.
    std::function<void()> racer;
    bool race_ok = false;
    bool racing = false;
    uint64_t kills = 0, starts = 0, steps = 0, races = 0;

    void race() {
        if (dead || !race_ok || racing || !racer) return;
        racing = true;
        racer();
        racing = false;
    }
    std::string trace;   // the last steps, for a failure's report

    std::string catalogue() const { return dir + "/mi_catalogue"; }
    std::string store() const { return dir + "/store"; }
    std::string piece(const std::string &name) const { return store() + "/s1/" + name; }

    // A kill point: true once the process is dead (at this point or before).
    bool point() {
        if (dead) return true;
        if (kill_at != 0 && ++points == kill_at) {
            for (int i = 0; i < 2; i++) {
                std::ifstream in(catalogue() + (i == 0 ? "" : ".log"), std::ios::binary);
                std::stringstream text;
                if (in) text << in.rdbuf();
                frozen_exists[i] = bool(in);
                frozen[i] = text.str();
            }
            dead = true;
            ++kills;
            trace += " [killed]";
        }
        return dead;
    }

    BlobReferences references() {
        BlobReferences r;
        r.count = [this](const std::string &tag, bool *exists, uint32_t *n) {
            race();
            if (refuse_count) return false;
            auto it = pool.find(tag);
            *exists = it != pool.end();
            *n = *exists ? it->second : 0;
            return true;
        };
        r.drop_one = [this](const std::string &tag) {
            race();
            if (kill_at_drop && !refuse_drop && !kill_after_drop) kill_at = points + 1;
            if (refuse_drop || point()) return false;
            auto it = pool.find(tag);
            if (it == pool.end() || it->second == 0) return false;
            if (--it->second == 0) pool.erase(it);
            if (kill_at_drop) kill_at = points + 1;
            point();  // after the drop, before its record
            race();
            return true;
        };
        return r;
    }
};

void catalogue_point(const char *, const char *) { g_world->point(); }

// A store's commit of a simulated client: backup says whether it is a
// backup's (through the plug-in, under its hold).
struct SimCommit {
    bool backup = true;
    bool begun = false;
    bool took = false;  // the Blockpool took its reference
    PieceRemoval::Commit commit;
};

struct Backup {
    std::string name, tag, address;
    uint64_t session = 0;
    uint64_t record = 0;
    // Drop: its store failed; the tag is given back, the backup fails.
    enum Stage { Open, Hold, Begin, Commit, Extent, Finish, Drop } stage = Open;
    int rounds = 1;       // stores of its BLOB still to make
    int extents = 0;      // extents recorded (each claims a reference)
    uint64_t offset = 0;  // of its next extent
    bool hold_fails = false;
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

class Sim {
  public:
    Sim(World *w, uint64_t seed, bool same_address, bool race_start)
        : w_(w), rng_(seed), same_address_(same_address), race_start_(race_start) {
        w_->racer = [this] { race(); };
    }

    // Runs one sequence; "" or what is wrong.
    std::string run(int steps) {
        std::string bad = start();
        for (int i = 0; i < steps && bad.empty(); ++i) bad = step();
        if (bad.empty()) bad = quiesce();
        return bad;
    }

  private:
    bool chance(int percent) { return int(rng_() % 100) < percent; }
    size_t pick(size_t n) { return size_t(rng_() % n); }
    void note(const std::string &what) {
        w_->trace += " " + what;
        if (w_->trace.size() > 4000) w_->trace.erase(0, w_->trace.size() - 4000);
    }

    // A new process on the files; its start may be killed too.
    std::string start() {
        for (int attempt = 0; attempt < 8; ++attempt) {
            removal_.reset();
            state_.reset();
            if (w_->dead) {
                for (int i = 0; i < 2; i++) {
                    const std::string path = w_->catalogue() + (i == 0 ? "" : ".log");
                    if (w_->frozen_exists[i])
                        std::ofstream(path, std::ios::binary | std::ios::trunc) << w_->frozen[i];
                    else
                        fs::remove(path);
                }
                w_->dead = false;
            }
            // Every session and store of the process that ended is gone.
            fail_everything();
            w_->kill_at_drop = attempt < 3 && chance(10);
            w_->kill_at = w_->points + (attempt < 3 && chance(25) ? 1 + pick(12) : 0);
            if (w_->kill_at == w_->points) w_->kill_at = 0;
            state_ = std::make_unique<State>();
            state_->set_file_hook(catalogue_point);
            const std::string err = state_->use_catalogue(w_->catalogue());
            if (!err.empty()) return "the catalogue does not load: " + err;
            removal_ = std::make_unique<PieceRemoval>(state_.get(), w_->references(), w_->store());
            note("start");
            ++w_->starts;
            // The services listen once the start's clean-up is over: no
            // client meets it (unless told to, as when they listened first).
            w_->race_ok = race_start_;
            removal_->recover();
            w_->race_ok = true;
            if (w_->dead) continue;
            // A finished piece whose file is gone was removed at start.
            for (Finished &f : finished_)
                if (!f.removed && !fs::exists(w_->piece(f.name))) f.removed = true;
            w_->kill_at = chance(30) ? w_->points + 1 + pick(40) : 0;
            // Or at the next drop of a reference, just before it or just
            // after it (its record not written yet).
            w_->kill_at_drop = w_->kill_at == 0 && chance(20);
            w_->kill_after_drop = chance(50);
            return "";
        }
        return "the start was killed too often";
    }

    // The process died: its backups fail, its stores end unacknowledged.
    void fail_everything() {
        for (Client &c : clients_) {
            // A reference taken but never acknowledged: the client does not
            // count it; no piece does.
            if (c.store.begun && c.store.took) leaks_[c.tag]++;
            c.store = SimCommit{};
            c.store.backup = false;
        }
        backups_.clear();
    }

    std::string restart_if_dead() {
        if (!w_->dead) return "";
        return start();
    }

    // A store of another thread at one of the worker's Blockpool calls:
    // only what never hands work to the worker (a commit's begin or end,
    // a client's give-back).
    void race() {
        if (quiet_ || !chance(25)) return;
        std::vector<Backup *> ready;
        for (Backup &b : backups_)
            if (!b.busy && ((b.stage == Backup::Begin && !removal_->tag_locked(b.tag)) || b.stage == Backup::Commit))
                ready.push_back(&b);
        ++w_->races;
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
        ++w_->steps;
        const int what = int(pick(100));
        if (what < 12 && backups_.size() < 5) {
            new_backup();
        } else if (what < 55 && !backups_.empty()) {
            advance(backups_[pick(backups_.size())]);
        } else if (what < 68) {
            client_step();
        } else if (what < 76) {
            remove_one();
        } else if (what < 82) {
            note("retry");
            removal_->retry();
        } else if (what < 86) {
            w_->refuse_drop = chance(30);
            w_->refuse_count = chance(15);
            note(std::string("refuse") + (w_->refuse_drop ? " drops" : "") + (w_->refuse_count ? " counts" : ""));
        } else if (what < 89) {
            note("kill");
            w_->kill_at = w_->points + 1;
            w_->point();
        } else if (!backups_.empty() && what < 92) {
            // A backup's MI session is lost between two of its steps.
            Backup &b = backups_[pick(backups_.size())];
            if (b.stage != Backup::Commit) {
                note("lost " + b.name);
                fail(b);
            }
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
        b.address = kBackupAddresses[chance(70) ? 0 : 1];
        b.rounds = chance(20) ? 2 : 1;
        b.hold_fails = chance(8);
        note("new " + b.name + " " + b.tag + "@" + b.address);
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

    void advance_busy(Backup &b) {
        note(b.name + ":" + std::to_string(int(b.stage)));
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
            // A commit of a tag whose lock is held waits: not now.
            if (removal_->tag_locked(b.tag)) return;
            b.store = SimCommit{};
            if (!begin(b.tag, b.address, &b.store)) {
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
                if (!w_->dead) fail(b);
                return;
            }
            if (w_->dead) return;
            b.extents++;
            b.offset += 64;
            if (--b.rounds > 0) {
                b.stage = Backup::Hold;
                return;
            }
            b.stage = Backup::Finish;
            return;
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
        removal_->drop_tag(b.record, b.tag);
        if (!w_->dead) fail(b);
    }

    bool begin(const std::string &tag, const std::string &address, SimCommit *c) {
        if (!removal_->commit_begin(tag, address, c->backup, &c->commit)) return false;
        c->begun = true;
        return true;
    }

    // The store's commit on the Blockpool and its end; true when it
    // succeeded (and the process lives).
    bool commit(const std::string &tag, SimCommit *c) {
        const bool ok = chance(90);
        const bool takes = ok || chance(30);  // a finish that fails after its commit took
        if (takes && !w_->point()) {
            w_->pool[tag]++;
            c->took = true;
            w_->point();
        }
        if (w_->dead) return false;
        // Its reference nobody counts (unless a kill leaves the commit to
        // the next start, which counts it by the count).
        if (c->took && !ok) leaks_[tag]++;
        removal_->commit_end(&c->commit, ok && c->took);
        if (w_->dead) return false;
        return ok && c->took;
    }

    void client_step(Client *chosen = nullptr) {
        if (chosen == nullptr && (clients_.empty() || (clients_.size() < 3 && chance(20)))) {
            Client c;
            c.tag = kTags[pick(2)];
            c.address = same_address_ && chance(50) ? kBackupAddresses[0] : kClientAddress;
            c.store.backup = false;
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
            c.store = SimCommit{};
            c.store.backup = false;
            if (ok) c.refs++;
        } else if (c.refs > 0 && chance(40)) {
            // Its give-back goes to the Blockpool: nothing the appliance
            // watches. A count it moves while a change of the tag waits to
            // be settled is not taken for that change: a reference stays.
            note("client gives back " + c.tag);
            if (removal_->tag_locked(c.tag)) leaks_[c.tag]++;
            auto it = w_->pool.find(c.tag);
            if (it != w_->pool.end() && --it->second == 0) w_->pool.erase(it);
            c.refs--;
        } else if (!removal_->tag_locked(c.tag)) {
            note("client store " + c.tag);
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

    std::string quiesce() {
        note("end");
        quiet_ = true;
        w_->kill_at = w_->points + 1;
        w_->point();
        w_->refuse_drop = w_->refuse_count = false;
        std::string bad = start();
        if (!bad.empty()) return bad;
        w_->kill_at = 0;
        w_->kill_at_drop = false;
        size_t left = 0;
        for (int i = 0; i < 8; ++i)
            if ((left = removal_->retry()) == 0) break;
        if (left != 0) return std::to_string(left) + " changes left after the retries";
        return check();
    }

    std::string check() {
        std::map<std::string, int64_t> owned;  // by the finished pieces
        std::set<std::string> names;
        for (const Finished &f : finished_) {
            if (f.removed) continue;
            names.insert(f.name);
            owned[f.tag] += f.extents;
            File rec;
            if (!state_->find("s1", f.name, &rec)) return "finished piece " + f.name + " has no record";
            if (!fs::exists(w_->piece(f.name))) return "finished piece " + f.name + " has no file";
            const auto more = rec.more.find(f.tag);
            const int64_t has = rec.held_tags.count(f.tag) == 0 ? 0 : 1 + (more == rec.more.end() ? 0 : more->second);
            // Fewer only where the rule left a reference nobody counted (it
            // stays on the Blockpool: checked below).
            if (has > f.extents || (short_[f.tag] += f.extents - has) > leaks_[f.tag])
                return "finished piece " + f.name + " owns " + std::to_string(has) + " references of " + f.tag +
                       ", its extents claimed " + std::to_string(f.extents);
        }
        for (const File &rec : state_->named()) {
            if (names.count(rec.name) == 0) return "record " + rec.name + " is no finished piece's";
            // (A hold without a reference is what an extent that claimed
            // none leaves.)
            if (!rec.owed.empty() || !rec.dropping.empty() || !rec.backing.empty())
                return "record " + rec.name + " has a change left";
        }
        if (!state_->removals().empty()) return "a removal is left";
        if (!state_->unclaimed().empty()) return "unclaimed references are left";
        for (const Client &c : clients_) owned[c.tag] += c.refs;
        for (const char *tag : kTags) {
            const int64_t n = w_->pool.count(tag) != 0 ? w_->pool[tag] : 0;
            const int64_t want = owned[tag];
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
    bool quiet_ = false;  // the end: nothing meets the start
    std::unique_ptr<State> state_;
    std::unique_ptr<PieceRemoval> removal_;
    std::vector<Backup> backups_;
    std::vector<Client> clients_;
    std::vector<Finished> finished_;
    std::map<std::string, int64_t> leaks_;
    std::map<std::string, int64_t> short_;  // references finished pieces own fewer than they claimed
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

TEST(RemovalSimulation, EveryInterleavingKeepsEachOwnersReferences) {
    const std::string dir = memory_dir();
    ASSERT_FALSE(dir.empty());
    struct Cleanup {
        std::string dir;
        ~Cleanup() { test_tmp::remove_tree(dir); }
    } cleanup{dir};
    fs::create_directories(dir + "/store/s1");
    const std::string probe = dir + "/probe";
    std::ofstream(probe) << "x";
    if (setxattr(probe.c_str(), "user.backup_info", "i", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
    fs::remove(probe);

    const char *same = getenv("CORVANE_SIM_SAME_ADDRESS");
    const bool same_address = same == nullptr || strcmp(same, "0") != 0;
    const bool race_start = env_on("CORVANE_SIM_RACE_START");
    std::vector<uint64_t> seeds;
    if (const char *one = getenv("CORVANE_SIM_SEED"); one != nullptr && *one != 0) {
        seeds.push_back(strtoull(one, nullptr, 10));
    } else {
        const uint64_t n = env_on("CORVANE_LONG_TESTS") ? 20000 : 2000;
        for (uint64_t s = 1; s <= n; ++s) seeds.push_back(s);
    }
    constexpr int kSteps = 60;
    int failures = 0;
    uint64_t steps = 0, kills = 0, starts = 0, races = 0;
    for (uint64_t seed : seeds) {
        fs::remove_all(dir + "/store");
        fs::remove(dir + "/mi_catalogue");
        fs::remove(dir + "/mi_catalogue.log");
        fs::create_directories(dir + "/store/s1");
        World w;
        w.dir = dir;
        g_world = &w;
        std::string bad;
        {
            Sim sim(&w, seed, same_address, race_start);
            bad = sim.run(kSteps);
        }
        g_world = nullptr;
        steps += w.steps;
        kills += w.kills;
        starts += w.starts;
        races += w.races;
        if (!bad.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << bad << "\n  replay: CORVANE_SIM_SEED=" << seed
                          << (same_address ? "" : " CORVANE_SIM_SAME_ADDRESS=0")
                          << (race_start ? " CORVANE_SIM_RACE_START=1" : "") << "\n  last steps:" << w.trace;
            if (++failures == 3) break;
        }
    }
    printf("%zu sequences, %llu steps, %llu kills, %llu starts, %llu stores met the worker's calls\n",
           seeds.size(), (unsigned long long)steps, (unsigned long long)kills, (unsigned long long)starts,
           (unsigned long long)races);
    RecordProperty("sequences", int(seeds.size()));
}

}  // namespace
}  // namespace appliance
