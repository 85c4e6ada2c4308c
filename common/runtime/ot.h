// Object table: the names of object kinds, keyed by their first magic word,
// so that leak dumps can name what a block holds. Process-wide and unlocked:
// filled during library start, read at termination. At most 1,024 kinds, in
// registration order; a repeated key keeps its first entry.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mb_bank;

// Adds lines about one object to a report buffer (see ml_assertion.h).
typedef void (*ot_dump_routine)(const void *object, char *report);

constexpr uint32_t OT_MAX_ENTRIES = 1024;

void ot_add(uint32_t key, const char *name, ot_dump_routine dump);
bool ot_has(uint32_t key);
// Copies the name of entry index ("[NULL]" when it has none); false for an
// index past the count.
bool ot_get(uint32_t index, uint32_t *key, char *text, size_t size);
uint32_t ot_count();
bool ot_empty();
uint32_t ot_repeats();
// Names every live block of the bank in the report.
void ot_dmp(const mb_bank *bank, char *report);
void ot_clr();
