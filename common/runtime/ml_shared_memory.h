// Shared memory segments: attach a POSIX ("/name") or System V (decimal
// key) segment another process made, map it, report its address and size,
// unmap, remove and free it; or create a fresh segment under a unique name.
// A handle belongs to one user at a time; its magic words are checked on
// every use.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct ml_error_stack;
struct rope;

constexpr uint32_t ML_SHM_MAGIC1 = 0xD68690F4;
constexpr uint32_t ML_SHM_MAGIC2 = 0xCFBED88E;
constexpr uint32_t ML_SHM_DEAD1 = 0x29796F0B;
constexpr uint32_t ML_SHM_DEAD2 = 0x30412771;

enum : uint32_t {
    ML_SHM_POSIX = 1,
    ML_SHM_WINDOWS = 2,
    ML_SHM_XSI = 3,
};
enum : uint32_t {
    ML_SHM_READ = 1,
    ML_SHM_READ_WRITE = 3,
};

struct ml_shared_memory {
    uint32_t magic1;
    int32_t descriptor;  // POSIX descriptor or XSI segment id, -1 when none
    uint64_t length;
    void *address;
    rope *key;
    int flags;
    uint32_t type;
    uint32_t magic2;
};

ml_error_stack *ml_shared_memory_attach(const rope *key, uint32_t type, uint32_t mode,
                                        ml_shared_memory **out);
// The new segment's name or key goes into the empty rope; the segment stays.
ml_error_stack *ml_shared_memory_create(const char *name, uint64_t size, mode_t permissions,
                                        uint32_t type, rope *out);
ml_error_stack *ml_shared_memory_detach(ml_shared_memory *m);
ml_error_stack *ml_shared_memory_remove(ml_shared_memory *m);
void ml_shared_memory_destroy(ml_shared_memory *m);
void *ml_shared_memory_address(const ml_shared_memory *m);
uint64_t ml_shared_memory_size(const ml_shared_memory *m);
uint32_t ml_shared_memory_type(const ml_shared_memory *m);
const rope *ml_shared_memory_key(const ml_shared_memory *m);
const char *ml_shared_memory_type_name(const ml_shared_memory *m);
ml_error_stack *ml_shared_memory_get_size(ml_shared_memory *m, uint64_t *size);
