// Engine library start-up: the registration of every engine object type with
// the runtime's object table, and the start and stop of the engine library
// (the stream filter library and the registry of open Blockpools).
#pragma once

#include <stdint.h>

struct bp_blockpool_registry_t;
struct ml_error_stack;

struct bp_object_type {
    uint32_t magic;
    const char *name;
};
extern const bp_object_type bp_object_types[];
extern const uint32_t bp_object_type_count;  // 143

void bp_register_magic_numbers();
ml_error_stack *bp_library_initialise();
void bp_library_finalise();
bool bp_library_is_initialised();
// The process's registry of open Blockpools.
bp_blockpool_registry_t *bp_library_registry();
