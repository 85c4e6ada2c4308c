// The lock order of the stand-in appliance, from the lock taken first to
// the one taken last, as lock ranks (common/runtime/ml_lock_rank.h): in
// debug and test builds each acquisition of a ranked lock is checked
// against the ranks its thread holds. Every Blockpool lock (the store's
// named mutexes, a cluster's check-out, the BLOB tree's locks) ranks after
// every lock here: no appliance lock is taken while the thread holds a
// store lock or has a cluster checked out.
//
//   MI store       MiService's store lock (mi_service.h)
//   removal        PieceRemoval's lock (removals, drops and retries)
//   tag            a tag's lock (PieceRemoval's, the Blockpool service's
//                  commits); several only in ascending tag order
//   pending holds  PieceRemoval's pending holds
//   state          the appliance state (appliance_state.h)
//   MI catalogue   the catalogue file's (catalogue.h): State appends under
//                  its own lock; the fold's worker takes it alone
//   MI logins      MiLogins (mi_logins.h)
//   data mover     a service's sessions, then one session's queue, then
//                  each of its leaf locks (open files, registry, fault
//                  counts, spare buffers, outbox, failed syncs), none taken
//                  under another
//   own files      the table of the appliance's own files (main.cpp), which
//                  the services ask and the catalogue tells of its
//                  replacements: nothing is taken under it
//   Blockpool      the Blockpool service's own locks (bp_service.h), which
//   service        the removal's worker takes under a tag's lock (counts,
//                  drops) and the data mover's reads under its locks: its
//                  readers' map, then one reader's reads, then the opening
//                  of its shared pool, then the gate of its own calls
//   Blockpool      ml::kLockRankLevelBase and above
//
// The MI service's store lock (one open at a time decides and creates in
// the store) comes first: under it an open records the piece (the state),
// registers it with the data mover, and hands a piece found gone to the
// removal, which without its worker (tests) does the removal's work on the
// calling thread. PieceUse's lock (piece_use.h) is not ranked: it guards
// the use counts only, nothing is taken under it (the look at an idle piece
// runs without it) and no tag lock is held where it is taken, so it closes
// no cycle.
#pragma once

#include "common/runtime/ml_lock_rank.h"

namespace appliance::lock_order {

inline constexpr ml::LockRank kMiStore{90, "MI store opens"};
inline constexpr ml::LockRank kRemoval{100, "piece removal"};
inline constexpr ml::LockRank kTag{110, "tag lock", ml::LockRankRule::ascending};
inline constexpr ml::LockRank kPendingHolds{120, "pending holds"};
inline constexpr ml::LockRank kState{130, "appliance state"};
inline constexpr ml::LockRank kCatalogue{135, "MI catalogue file"};
inline constexpr ml::LockRank kLogins{140, "MI logins"};
inline constexpr ml::LockRank kDmSessions{200, "data-mover sessions"};
inline constexpr ml::LockRank kDmSession{210, "data-mover session queue"};
inline constexpr ml::LockRank kDmFiles{220, "data-mover open files"};
inline constexpr ml::LockRank kDmRegistry{220, "data-mover registry"};
inline constexpr ml::LockRank kDmFaults{220, "data-mover fault counts"};
inline constexpr ml::LockRank kDmSpares{220, "data-mover spare buffers"};
inline constexpr ml::LockRank kDmOutbox{220, "data-mover outbox"};
inline constexpr ml::LockRank kDmFailedSyncs{220, "data-mover failed syncs"};
inline constexpr ml::LockRank kOwnFiles{250, "own files"};
inline constexpr ml::LockRank kBpReaders{300, "Blockpool service readers"};
inline constexpr ml::LockRank kBpReader{310, "Blockpool service reader"};
inline constexpr ml::LockRank kBpPool{320, "Blockpool service pool"};
inline constexpr ml::LockRank kBpGate{330, "Blockpool service gate"};

static_assert(kBpGate.rank < ml::kLockRankLevelBase, "the appliance's locks rank before the store's");

}  // namespace appliance::lock_order
