// The source's sent menus and the blocklet-request check; see the header.
#include "blockpool/protocol/bp_bnp4_sent_menus.h"

#include "blockpool/protocol/bp_bnp4_common.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// The value a menu entry carried on the wire after the lengths.
uint32_t carried_value(const bp_parsed_blocklet *b) {
    return (b->flags & BP_PARSED_BLOCKLET_PATTERN) ? b->pattern : b->cluster;
}

// A request gives back the carried value in its cluster field even for a pattern blocklet: an
// entry with pattern 0xABABABAB is matched by a requested cluster of 0xABABABAB.
bool names(const bp_parsed_blocklet *entry, const bp_parsed_blocklet *requested) {
    return entry->length == requested->length && carried_value(entry) == requested->cluster &&
           bp_blocklet_hash_equal(&entry->hash, &requested->hash);
}

}  // namespace

void bp_bnp4_sent_menus_add(bp_bnp4_sent_menus_t *s, uint32_t first_index,
                            std::vector<bp_parsed_blocklet> &&entries) {
    // A serial never changes while its menu is held, and serial minus base is the menu's place in
    // the deque: with base 5 and two menus held the new one gets 7, and after one pop it is found
    // at 7 - 6 = 1.
    const uint64_t serial = s->base + s->menus.size();
    s->menus.push_back(bp_bnp4_sent_menu_t{first_index, std::move(entries)});
    const bp_bnp4_sent_menu_t &m = s->menus.back();
    for (uint32_t i = 0; i < m.entries.size(); ++i)
        s->by_key.emplace(bp_parsed_blocklet_hash_key(&m.entries[i]), std::make_pair(serial, i));
    s->entries += m.entries.size();
}

const bp_bnp4_sent_menu_t *bp_bnp4_sent_menus_oldest(const bp_bnp4_sent_menus_t *s) {
    return s->menus.empty() ? nullptr : &s->menus.front();
}

void bp_bnp4_sent_menus_pop(bp_bnp4_sent_menus_t *s) {
    if (s->menus.empty()) return;
    const bp_bnp4_sent_menu_t &m = s->menus.front();
    for (uint32_t i = 0; i < m.entries.size(); ++i) {
        auto range = s->by_key.equal_range(bp_parsed_blocklet_hash_key(&m.entries[i]));
        // Other entries may share this hash key, so only the pair with this serial and index goes;
        // the loop must stop there because the erase invalidates its iterator.
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.first == s->base && it->second.second == i) {
                s->by_key.erase(it);
                break;
            }
        }
    }
    // m refers to the front menu, so its size is read before the pop.
    s->entries -= m.entries.size();
    s->menus.pop_front();
    ++s->base;
}

ml_error_stack *bp_bnp4_sent_menus_check(const bp_bnp4_sent_menus_t *s,
                                         const bp_parsed_blocklet *requested, uint64_t count,
                                         std::vector<const bp_parsed_blocklet *> *found) {
    found->clear();
    if (count == 0) return bp_bnp4_malformed("Received blocklet request with zero blocklets.");
    // Checked before the reserve, so a peer's count cannot size an allocation beyond the entries
    // held.
    if (count > s->entries)
        return bp_bnp4_malformed("Blocklet request for %lu blocklets when %lu are unconfirmed.",
                                 (unsigned long)count, (unsigned long)s->entries);
    found->reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const bp_parsed_blocklet *r = &requested[i];
        const bp_parsed_blocklet *hit = nullptr;
        auto range = s->by_key.equal_range(bp_parsed_blocklet_hash_key(r));
        // An equal key alone proves no match, so names() compares the whole entry, and the first
        // match is taken.
        for (auto it = range.first; it != range.second && hit == nullptr; ++it) {
            const bp_parsed_blocklet *entry = &s->menus[it->second.first - s->base].entries[it->second.second];
            if (names(entry, r)) hit = entry;
        }
        if (hit == nullptr) {
            found->clear();
            return bp_bnp4_malformed("Blocklet request entry %lu is in no unconfirmed menu.", (unsigned long)i);
        }
        // The pointer leads into a held menu and is valid until that menu is popped.
        found->push_back(hit);
    }
    return nullptr;
}
