// The lock order of the stand-in appliance, from the lock taken first to
// the one taken last, as lock ranks (common/runtime/ml_lock_rank.h): in
// debug and test builds each acquisition of a ranked lock is checked
// against the ranks its thread holds. Every Blockpool lock (the store's
// named mutexes, a cluster's check-out, the BLOB tree's locks) ranks after
// every lock here: no appliance lock is taken while the thread holds a
// store lock or has a cluster checked out.
//
//   removal        PieceRemoval's lock (removals, drops and retries)
//   tag            a tag's lock (PieceRemoval's, the Blockpool service's
//                  commits); several only in ascending tag order
//   pending holds  PieceRemoval's pending holds
//   state          the appliance state (appliance_state.h)
//   MI logins      MiLogins (mi_logins.h)
//   data mover     a service's sessions, then one session's queue, then
//                  each of its leaf locks (open files, registry, fault
//                  counts, spare buffers, outbox), none taken under another
//   Blockpool      ml::kLockRankLevelBase and above
#pragma once

#include "common/runtime/ml_lock_rank.h"

namespace appliance::lock_order {

inline constexpr ml::LockRank kRemoval{100, "piece removal"};
inline constexpr ml::LockRank kTag{110, "tag lock", ml::LockRankRule::ascending};
inline constexpr ml::LockRank kPendingHolds{120, "pending holds"};
inline constexpr ml::LockRank kState{130, "appliance state"};
inline constexpr ml::LockRank kLogins{140, "MI logins"};
inline constexpr ml::LockRank kDmSessions{200, "data-mover sessions"};
inline constexpr ml::LockRank kDmSession{210, "data-mover session queue"};
inline constexpr ml::LockRank kDmFiles{220, "data-mover open files"};
inline constexpr ml::LockRank kDmRegistry{220, "data-mover registry"};
inline constexpr ml::LockRank kDmFaults{220, "data-mover fault counts"};
inline constexpr ml::LockRank kDmSpares{220, "data-mover spare buffers"};
inline constexpr ml::LockRank kDmOutbox{220, "data-mover outbox"};

static_assert(kDmOutbox.rank < ml::kLockRankLevelBase, "the appliance's locks rank before the store's");

}  // namespace appliance::lock_order
