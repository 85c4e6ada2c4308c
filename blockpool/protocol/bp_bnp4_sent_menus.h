// The replication source's record of the menus it has sent and the target
// has not yet confirmed, and the check of a target's blocklet request
// against them: a request may only name blocklets of those menus, since
// the source sizes its reads and replies from what it names.
//
// Invariants: menus leave in the order they were sent (the oldest first,
// when its reply arrives); `entries` is the number of entries the menus
// held hold; every entry of a held menu is found by its hash, length and
// the value its menu entry carried (the cluster, or the pattern of a
// pattern blocklet). A request is accepted only when its count is 1 to
// `entries` and every entry it names is held: otherwise 10031, and nothing
// is read or sent for it.
#pragma once

#include <stdint.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "blockpool/parse/bp_parsed_blocklet.h"

struct ml_error_stack;

struct bp_bnp4_sent_menu_t {
    uint32_t first_index = 0;
    std::vector<bp_parsed_blocklet> entries;  // as sent, without data
};

struct bp_bnp4_sent_menus_t {
    std::deque<bp_bnp4_sent_menu_t> menus;
    uint64_t base = 0;     // serial number of the oldest menu held
    uint64_t entries = 0;  // entries of the menus held
    // Hash key of an entry -> (menu serial, entry index).
    std::unordered_multimap<uint64_t, std::pair<uint64_t, uint32_t>> by_key;
};

// Takes the menu (its entries are moved).
void bp_bnp4_sent_menus_add(bp_bnp4_sent_menus_t *s, uint32_t first_index,
                            std::vector<bp_parsed_blocklet> &&entries);
// The oldest menu held; NULL when none.
const bp_bnp4_sent_menu_t *bp_bnp4_sent_menus_oldest(const bp_bnp4_sent_menus_t *s);
// Forgets the oldest menu (its reply came).
void bp_bnp4_sent_menus_pop(bp_bnp4_sent_menus_t *s);
// Checks the blocklets of a request (count of them) and points found[i]
// at the held entry that requested[i] names.
ml_error_stack *bp_bnp4_sent_menus_check(const bp_bnp4_sent_menus_t *s,
                                         const bp_parsed_blocklet *requested, uint64_t count,
                                         std::vector<const bp_parsed_blocklet *> *found);
