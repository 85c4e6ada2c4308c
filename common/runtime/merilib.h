// The library start and stop ("libmerilundc"): one call brings the
// packages of the common library up in a fixed order (the ladder of fifteen
// rungs) and one call takes them down in the reverse order; and the
// object-kind registry that names leaked objects in leak dumps.
//
// Invariants: the initialised flag is set only as the last act of a
// complete start and cleared as the first act of a stop; a failed start
// leaves every rung it had done undone (the random-signature seed and the
// PCRE rung have no undo). Start and stop run on one thread while no other
// thread uses the library; the ladder takes no lock.
#pragma once

#include <stdint.h>

constexpr uint32_t MERILIB_RUNGS = 15;
constexpr uint32_t MERILIB_OBJECT_KINDS = 120;

bool merilib_initialise();
bool merilib_finalise();
void merilib_assert_initialised();
// Undoes the rungs from rung down to 2 that have an undo action.
void merilib_unwind(uint32_t rung);
void merilib_before_fork();
bool merilib_after_fork();
const char *merilib_version();
const char *merilib_banner();
void merilib_set_pcre_hooks();
void merilib_register_object_kinds();

// Test support: the start of failing_rung (2, 6, 11 or 14) reports failure
// without running, and observer, when set, is told the name of each undo
// action as it runs. 0 and NULL restore the plain ladder.
void merilib_set_test_hooks(uint32_t failing_rung, void (*observer)(const char *undo));
