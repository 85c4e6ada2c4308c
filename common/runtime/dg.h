// Diagnostic counters: how many messages of each severity a piece of work
// produced, counted by the log objects. A tuple turns into an English
// sentence for people (dg_str) or a compact text "(W3,S1,F2)" that parses
// back (dg_tup, dg_parse).
//
// Invariants: eight u64 counters in tuple-letter order W E S F A X Y Z; the
// tuple text carries only non-zero counters, each at most 4,294,967,295,
// letters strictly in that order.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct dg_tuple {
    uint64_t warnings;          // W
    uint64_t errors;            // E
    uint64_t severe_errors;     // S
    uint64_t fatal_errors;      // F
    uint64_t assertion_errors;  // A
    uint64_t user1;             // X, Information messages
    uint64_t user2;             // Y, Notice messages
    uint64_t user3;             // Z
};

// Room for any sentence and any tuple text.
constexpr size_t DG_STR_SIZE = 160;
constexpr size_t DG_TUP_SIZE = 96;

dg_tuple *dg_create();
void dg_destroy(dg_tuple *t);
void dg_clear(dg_tuple *t);
void dg_copy(dg_tuple *destination, const dg_tuple *source);
void dg_add(dg_tuple *destination, const dg_tuple *source);
bool dg_equal(const dg_tuple *a, const dg_tuple *b);

uint64_t dg_error_count(const dg_tuple *t);
// 5 assertion errors, 4 fatal, 3 severe, 2 errors, 1 warnings, 0 none.
uint32_t dg_severity(const dg_tuple *t);

// The sentence into text (at least DG_STR_SIZE bytes).
char *dg_str(const dg_tuple *t, char *text);
// The tuple text into text (at least DG_TUP_SIZE bytes).
char *dg_tup(const dg_tuple *t, char *text);
// Reads a tuple text (NUL-terminated); the tuple is zeroed first in any
// case; true when the text was well formed.
bool dg_parse(dg_tuple *t, const char *text);
