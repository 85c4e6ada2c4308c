// Object table storage and the leak dump over a bank's live blocks.
#include "common/runtime/ot.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Kinds are registered in a fixed array through ot_add, and find searches it from the start.
// ot_dmp walks a bank's live blocks, looks up a word from each and lets the kind's dump routine
// add detail. Names are kept as pointers, so their text must outlive the table.
struct ot_entry {
    uint32_t key;
    const char *name;
    ot_dump_routine dump;
};

ot_entry g_entries[OT_MAX_ENTRIES];
uint32_t g_count = 0;
uint32_t g_repeats = 0;

const ot_entry *find(uint32_t key) {
    for (uint32_t i = 0; i < g_count && i < OT_MAX_ENTRIES; ++i) {
        if (g_entries[i].key == key) return &g_entries[i];
    }
    return nullptr;
}

void check() { ML_ASSERT(g_count <= OT_MAX_ENTRIES, "ot_chk: Overfull."); }

}  // namespace

void ot_add(uint32_t key, const char *name, ot_dump_routine dump) {
    // Repeats are tested before fullness, so a known key given to a full table counts as a repeat
    // and does not fail.
    if (find(key) != nullptr) {
        ++g_repeats;
        return;
    }
    if (g_count >= OT_MAX_ENTRIES) {
        ML_FAIL("ot_add: Object table is full.");
        return;
    }
    g_entries[g_count++] = ot_entry{key, name, dump};
}

bool ot_has(uint32_t key) { return find(key) != nullptr; }

bool ot_get(uint32_t index, uint32_t *key, char *text, size_t size) {
    if (index >= g_count) return false;
    const ot_entry &e = g_entries[index];
    if (key) *key = e.key;
    if (text && size > 0) {
        const char *name = e.name ? e.name : "[NULL]";
        // Leaves room for the terminator: with size 4, "rope" is copied as "rop".
        size_t n = strnlen(name, size - 1);
        memcpy(text, name, n);
        text[n] = '\0';
    }
    return true;
}

uint32_t ot_count() {
    check();
    return g_count;
}

bool ot_empty() {
    check();
    return g_count == 0;
}

uint32_t ot_repeats() { return g_repeats; }

void ot_dmp(const mb_bank *bank, char *report) {
    for (void *block = mb_first_block(bank); block != nullptr; block = mb_next_block(block)) {
        uint32_t word;
        memcpy(&word, block, sizeof(word));
        const ot_entry *e = find(word);
        // The first word is tried as a key, then the word at byte 8. An unknown block is reported
        // by its first word, and the walk goes on.
        if (e == nullptr) {
            uint32_t at8;
            memcpy(&at8, static_cast<const char *>(block) + 8, sizeof(at8));
            e = find(at8);
        }
        if (e == nullptr) {
            ml_assertion_text_printf(report, "ot_dmp: Unknown object: Block[0..3]=%u\n", word);
            continue;
        }
        ml_assertion_text_printf(report, "%s\n", e->name ? e->name : "[NULL]");
        if (e->dump) e->dump(block, report);
    }
}

void ot_clr() {
    // Old entries stay in the array, but searches stop at g_count and so no longer see them.
    g_count = 0;
    g_repeats = 0;
}
