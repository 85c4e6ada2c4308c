// The disk reserve of an open local Blockpool: room the pool keeps for its
// own maintenance, so that on a file system that backups filled to the
// last block, deleting BLOBs, compacting and opening the pool again still
// find room to write their journals, trees and the cluster body a
// compaction fills before it frees the one it empties.
//
// The reserve is the file admin/disk_reserve.dat, allocated (not merely
// sized) to the pool's reserve bytes: the cluster body size plus
// BP_DISK_RESERVE_EXTRA (4 MiB: two journal files of the default 512 KiB
// written beside the ones they replace, and the tree, index and header
// pages a delete or a compaction rewrites). Its bytes mean nothing: it is
// written around the pool's file layers, never fences the pool, and a
// pool without it (made by an earlier release, or a kill while it was
// released) opens as usual and makes it; an earlier release ignores it.
//
// Who takes it: a maintenance (a BLOB delete, a compaction, the pool's
// open, which may recover) takes the reserve for its whole run; when the
// file system then has less free room than the reserve's size, the file is
// released (truncated and synced, so that the freed blocks are usable at
// once) for that work (a session that started without room for its
// journal file takes one then: bp_transaction_hold_reserve). The last
// maintenance to give it back makes the file whole again when the room
// lets it, else leaves it empty. While the file is not whole a store that
// wants room (its start, and every megabyte it appends) tries to make it
// whole when no maintenance holds it, and is otherwise refused with
// BP_ERROR_DISK_FULL (10014) naming the reserve: backups never take the
// room maintenance needs; restores, queries and maintenance go on.
//
// Invariants: the file holds the reserve's size or (released, or not
// made) nothing but what an interrupted make left; short is set
// whenever the file may hold less than it (from the open until the first
// make that found it whole); holders counts the maintenance runs under
// way. Lock: the pool's reserve_mutex, a leaf (no lock is taken under it
// but the log's when the release or the making again is told; file calls
// are made under it).
#pragma once

#include <stdint.h>

#include <string>

struct bp_blockpool_t;
struct ml_error_stack;
struct ml_log;

constexpr uint64_t BP_DISK_RESERVE_EXTRA = uint64_t(4) << 20;

// The reserve's size for a pool whose cluster bodies are cluster_body_size.
uint64_t bp_disk_reserve_size(uint64_t cluster_body_size);

// Makes the file whole when no maintenance holds it; whether it is whole.
// One that cannot be made whole is left empty (its room stays free for the
// writes that give room back: the pool's, the removals' records beside it).
bool bp_disk_reserve_make(bp_blockpool_t *pool, ml_log *log);
// A maintenance starts (releasing the file when the disk is short) / ends
// (the last one makes the file whole again).
void bp_disk_reserve_take(bp_blockpool_t *pool, ml_log *log);
void bp_disk_reserve_give(bp_blockpool_t *pool, ml_log *log);
// NULL, or (the file not whole and not made so now) the refusal a store
// that wants room gets: code 10014.
ml_error_stack *bp_disk_reserve_check(bp_blockpool_t *pool, ml_log *log);

// What the reserve holds now, for the report.
struct bp_disk_reserve_state_t {
    uint64_t size = 0;       // the reserve's size
    uint64_t held = 0;       // bytes the file holds on the disk
    uint64_t free_room = 0;  // free room of the pool's file system (UINT64_MAX: unknown)
    bool whole = false;
    uint32_t holders = 0;
};
void bp_disk_reserve_state(bp_blockpool_t *pool, bp_disk_reserve_state_t *out);
// The state as the report words it: the free room of the pool's file
// system and the reserve; when the pool is out of room (less free room than
// the reserve's size, or the reserve not whole) it says so, and that
// deleting pieces and compacting gives room back.
std::string bp_disk_reserve_text(const bp_disk_reserve_state_t &state);
