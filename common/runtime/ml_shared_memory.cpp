// Shared memory segments over shm_open/mmap (POSIX) and shmget/shmat (XSI).
#include "common/runtime/ml_shared_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/rope.h"

namespace {

// Opens, maps and releases shared memory through one handle, and makes fresh segments under a new
// name or key. Attach validates its arguments, builds the handle, opens the segment, asks for its
// size and maps it; the accessors then read what attach stored. Detach unmaps, remove deletes the
// segment from the system and destroy frees the handle. Destroy comes last, because it does not
// unmap and the other two need a live handle. Create makes no handle; it hands back the text that
// attach takes as its key.
const char *type_text(uint32_t type) {
    switch (type) {
    case ML_SHM_POSIX: return "Posix Realtime shared memory";
    case ML_SHM_WINDOWS: return "Windows shared memory";
    case ML_SHM_XSI: return "XSI shared memory";
    default: return nullptr;
    }
}

// The magic words sit at both ends of the struct, so an overwrite running in from either side, or
// a pointer to something else, is likely to be noticed before the fields are used.
bool check(const ml_shared_memory *m) {
    if (m == nullptr) {
        ML_FAIL("Is NULL.");
        return false;
    }
    if (m->magic1 != ML_SHM_MAGIC1) {
        ML_FAIL("MAG1.");
        return false;
    }
    if (m->magic2 != ML_SHM_MAGIC2) {
        ML_FAIL("MAG2.");
        return false;
    }
    return true;
}

// For accessors that need a live mapping. Detach sets the address to nullptr, so a detached handle
// passes check but stops here.
bool check_mapped(const ml_shared_memory *m) {
    if (!check(m)) return false;
    if (m->address == nullptr) {
        ML_FAIL("Shared memory segment is not mapped.");
        return false;
    }
    return true;
}

}  // namespace

ml_error_stack *ml_shared_memory_attach(const rope *key, uint32_t type, uint32_t mode,
                                        ml_shared_memory **out) {
    *out = nullptr;
    if (mode != ML_SHM_READ && mode != ML_SHM_READ_WRITE) {
        ML_FAIL("Invalid attach mode flags.");
        return ml_error_stack_create(ML_ERROR_INVALID, "Invalid attach mode flags.");
    }
    if (type == 0 || type == 4) {
        ML_FAIL("Invalid shared memory type.");
        return ml_error_stack_create(ML_ERROR_INVALID, "Invalid shared memory type.");
    }
    // Windows is a known type, so it gets the unsupported error and not the invalid one.
    if (type == ML_SHM_WINDOWS) {
        ML_FAIL("Incompatible OS. This function must be called on Windows.");
        return ml_error_stack_create(ML_ERROR_UNSUPPORTED,
                                     "Incompatible OS. This function must be called on Windows.");
    }
    if (type != ML_SHM_POSIX && type != ML_SHM_XSI) {
        ML_FAIL("Invalid shared memory type %u.", type);
        return ml_error_stack_create(ML_ERROR_INVALID, "Invalid shared memory type %u.", type);
    }
    auto *m = static_cast<ml_shared_memory *>(mb_allocate(sizeof(ml_shared_memory)));
    m->magic1 = ML_SHM_MAGIC1;
    // Destroy may run on a half-built handle, so the descriptor starts at -1 and the address at
    // nullptr until the real values are known.
    m->descriptor = -1;
    m->length = 0;
    m->address = nullptr;
    // The handle owns its own copy of the key, which destroy releases; the caller keeps and frees
    // the rope it passed.
    m->key = rope_copy(key);
    m->type = type;
    m->magic2 = ML_SHM_MAGIC2;
    ml_error_stack *e = nullptr;
    if (type == ML_SHM_POSIX) {
        m->flags = mode == ML_SHM_READ ? O_RDONLY : O_RDWR;
        // Without O_CREAT a missing name is an error, so attach does not make a segment by
        // accident. The descriptor stays open until destroy, which lets the size be asked for
        // again later.
        m->descriptor = ml_retry_interrupted([&] { return shm_open(rope_cstr(m->key), m->flags, 0); });
    } else {
        m->flags = mode == ML_SHM_READ ? SHM_RDONLY : 0;
        int64_t number = 0;
        const char *complaint = ml_string_parse_i64(rope_cstr(m->key), &number);
        if (complaint != nullptr) {
            e = ml_error_stack_create(ML_ERROR_INVALID, "Error parsing shared memory key: %s",
                                      complaint);
        } else {
            // Create prints the key as an unsigned 32-bit number, while key_t is signed. Keeping
            // the low 32 bits restores it: 4294967295 becomes the key -1 again.
            key_t k = static_cast<key_t>(static_cast<uint32_t>(number & 0xFFFFFFFF));
            // Size 0 and no IPC_CREAT make this a lookup of an existing segment.
            m->descriptor = shmget(k, 0, 0);
        }
    }
    if (e == nullptr && m->descriptor < 0)
        e = ml_error_stack_create_errno("Error opening shared memory segment.");
    uint64_t size = 0;
    // The mapping needs the length, so the size is read first. The handle has no address yet,
    // which is why the size query uses check and not check_mapped.
    if (e == nullptr) e = ml_shared_memory_get_size(m, &size);
    if (e == nullptr) {
        void *address;
        if (type == ML_SHM_POSIX) {
            int protection = mode == ML_SHM_READ ? PROT_READ : PROT_READ | PROT_WRITE;
            // MAP_SHARED makes writes visible to the other processes that map the segment. A
            // zero-length segment ends in the error below, since mmap refuses length 0.
            address = mmap(nullptr, size, protection, MAP_SHARED, m->descriptor, 0);
            if (address == MAP_FAILED) address = nullptr;
        } else {
            address = shmat(m->descriptor, nullptr, m->flags);
            if (address == reinterpret_cast<void *>(-1)) address = nullptr;
        }
        if (address == nullptr) {
            // errno is saved before strerror or the building of the error can change it.
            int err = errno;
            e = ml_error_stack_create_os_error(err, "%s. Error mapping shared memory segment \"%s\".",
                                               strerror(err), type_text(type));
        } else {
            m->address = address;
            m->length = size;
        }
    }
    if (e != nullptr) {
        // The failures after the handle was built meet here. The outer entry must be added before
        // destroy, because its text reads the handle's key.
        ml_error_stack_push(e, "Error attaching to %s with key %s.", type_text(type),
                            rope_cstr(m->key));
        ml_shared_memory_destroy(m);
        return e;
    }
    *out = m;
    return nullptr;
}

ml_error_stack *ml_shared_memory_create(const char *name, uint64_t size, mode_t permissions,
                                        uint32_t type, rope *out) {
    // The XSI branch appends to the rope, so leftover text would become part of the key.
    if (!rope_is_empty(out)) {
        ML_FAIL("Rope not empty.");
        return ml_error_stack_create(ML_ERROR_INVALID, "Rope not empty.");
    }
    // A slash is put in front of the name below, and a portable POSIX name has no other one.
    if (strchr(name, '/') != nullptr) {
        ML_FAIL("Name contains one or more / characters.");
        return ml_error_stack_create(ML_ERROR_INVALID, "Name contains one or more / characters.");
    }
    if (type == 0 || type == 4 || type > 4) {
        ML_FAIL("Invalid shared memory type.");
        return ml_error_stack_create(ML_ERROR_INVALID, "Invalid shared memory type.");
    }
    // The six X characters are placeholders that the POSIX search overwrites. The XSI branch uses
    // this text only in its error message.
    rope *tmpl = rope_create_printf("%s%sXXXXXX", "/", name);
    ml_error_stack *e = nullptr;
    if (type == ML_SHM_XSI) {
        for (;;) {
            uint64_t key = ms_random_seed();
            key_t k = static_cast<key_t>(static_cast<uint32_t>(key));
            // With IPC_PRIVATE the system would make a segment that no other process could look up
            // by key, so another key is drawn.
            if (k == IPC_PRIVATE) continue;
            // IPC_EXCL turns a key already in use into EEXIST; without it the call could return
            // somebody else's segment.
            int id = shmget(k, size, static_cast<int>(permissions) | IPC_CREAT | IPC_EXCL);
            if (id >= 0) {
                rope_append_printf(out, "%ld", static_cast<long>(static_cast<uint32_t>(k)));
                break;
            }
            // Only a taken key leads to another draw. Other errors would most likely repeat, so
            // they end the loop.
            if (errno != EEXIST) {
                e = ml_error_stack_create_errno("Error creating %s.", rope_cstr(tmpl));
                break;
            }
        }
    } else if (type == ML_SHM_WINDOWS) {
        ML_FAIL("Attempted to use invalid shared memory type: %d on OS_UNX build.", type);
        e = ml_error_stack_create(ML_ERROR_UNSUPPORTED,
                                  "Attempted to use invalid shared memory type: %d on OS_UNX build.",
                                  type);
    } else {
        static const char kDigits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        rope *candidate = rope_copy(tmpl);
        uint64_t n = static_cast<uint64_t>(getpid());
        bool made = false;
        int err = 0;
        // Adding 62 leaves the first of the six characters alone and advances the second. Process
        // id 1000 is 16 * 62 + 8, which gives IQAAAA, and the next try, 1062, gives IRAAAA.
        for (uint64_t tries = 0; tries < 238328 && !made; ++tries, n += 62) {
            // The six characters are rewritten inside the rope's own buffer, so its length does
            // not change.
            char *x = rope_data(candidate) + rope_length(candidate) - 6;
            uint64_t v = n;
            for (int i = 0; i < 6; ++i) {
                x[i] = kDigits[v % 62];
                v /= 62;
            }
            int fd = ml_retry_interrupted([&] {
                return shm_open(rope_cstr(candidate), O_RDWR | O_CREAT | O_EXCL, permissions);
            });
            if (fd < 0) {
                err = errno;
                if (err == EEXIST) continue;
                break;  // any other failure ends the search at once
            }
            // A new POSIX object has length 0; this gives it the requested size.
            int r = ml_retry_interrupted([&] { return ftruncate(fd, static_cast<off_t>(size)); });
            // Taken before close and shm_unlink, either of which may change errno.
            err = errno;
            close(fd);
            if (r != 0) {
                // The name already exists at this point, so it is removed again to leave no
                // unsized segment behind.
                shm_unlink(rope_cstr(candidate));
                break;
            }
            made = true;
        }
        if (made)
            rope_set_rope(out, candidate);
        else
            e = ml_error_stack_create_os_error(err, "Error creating %s.", rope_cstr(tmpl));
        rope_destroy(candidate);
    }
    rope_destroy(tmpl);
    return e;
}

// Unmaps but keeps the handle, so remove can still follow. The address is cleared even if the
// system call fails, and a second detach then does nothing.
ml_error_stack *ml_shared_memory_detach(ml_shared_memory *m) {
    if (!check(m)) return nullptr;
    ml_error_stack *e = nullptr;
    if (m->address != nullptr) {
        int r = m->type == ML_SHM_POSIX ? munmap(m->address, m->length) : shmdt(m->address);
        if (r != 0) e = ml_error_stack_create_errno("Error unmapping %s segment.", type_text(m->type));
    }
    m->address = nullptr;
    m->length = 0;
    return e;
}

// POSIX segments are removed by name and XSI ones by id. Existing mappings stay usable after
// either call; the memory goes once the last user has let go.
ml_error_stack *ml_shared_memory_remove(ml_shared_memory *m) {
    if (!check(m)) return nullptr;
    int r = m->type == ML_SHM_POSIX ? shm_unlink(rope_cstr(m->key))
                                    : shmctl(m->descriptor, IPC_RMID, nullptr);
    if (r != 0) return ml_error_stack_create_errno("Error removing %s segment.", type_text(m->type));
    return nullptr;
}

void ml_shared_memory_destroy(ml_shared_memory *m) {
    if (!check(m)) return;
    // For XSI the field holds a segment id, not a file descriptor, so it must not be passed to
    // close.
    if (m->type == ML_SHM_POSIX && m->descriptor >= 0) {
        // Unlike the other calls this one is not repeated on EINTR: Linux has released the
        // descriptor by then, and a second close could hit one opened by another thread.
        if (close(m->descriptor) != 0 && errno != EINTR)
            ML_FAIL("close() returned an error (errno=%d).", errno);
    }
    // Marked dead before the memory is given back, so check refuses the handle for as long as
    // these marks remain.
    m->magic1 = ML_SHM_DEAD1;
    m->magic2 = ML_SHM_DEAD2;
    rope_destroy(m->key);
    mb_free(m);
}

void *ml_shared_memory_address(const ml_shared_memory *m) {
    return check_mapped(m) ? m->address : nullptr;
}

uint64_t ml_shared_memory_size(const ml_shared_memory *m) { return check_mapped(m) ? m->length : 0; }

uint32_t ml_shared_memory_type(const ml_shared_memory *m) { return check(m) ? m->type : 0; }

// The rope still belongs to the handle and goes away with destroy.
const rope *ml_shared_memory_key(const ml_shared_memory *m) { return check(m) ? m->key : nullptr; }

const char *ml_shared_memory_type_name(const ml_shared_memory *m) {
    if (!check(m)) return nullptr;
    const char *t = type_text(m->type);
    if (t == nullptr) ML_FAIL("Unknown shared memory type");
    return t;
}

// Asks the system on each call, whereas ml_shared_memory_size returns the length stored at attach.
ml_error_stack *ml_shared_memory_get_size(ml_shared_memory *m, uint64_t *size) {
    if (!check(m)) return nullptr;
    if (m->type == ML_SHM_POSIX) {
        struct stat st;
        if (ml_retry_interrupted([&] { return fstat(m->descriptor, &st); }) != 0)
            return ml_error_stack_create_errno("Error getting %s size.", rope_cstr(m->key));
        *size = static_cast<uint64_t>(st.st_size);
    } else {
        struct shmid_ds ds;
        if (shmctl(m->descriptor, IPC_STAT, &ds) != 0)
            return ml_error_stack_create_errno("Error getting %s size.", rope_cstr(m->key));
        *size = ds.shm_segsz;
    }
    return nullptr;
}
