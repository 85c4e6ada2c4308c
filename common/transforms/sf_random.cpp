// The "random" signature function (id 12): sixteen fresh bytes at every
// retrieval from one generator shared by all random objects.
//
// Invariants: the generator and its mutex "sf_random" are made once per
// process (sf_random_initialise, or the first retrieval) and live until the
// process ends; every use of the generator holds the mutex.
#include <mutex>

#include <x86intrin.h>

#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_random.h"
#include "common/transforms/sf_internal.h"
#include "common/transforms/signature.h"

namespace {

std::once_flag random_once;
ml_mutex *random_mutex = nullptr;
ml_random *random_generator = nullptr;

void random_initialise(void *) {}
void random_block(void *, const void *, uint64_t) {}

void random_retrieve(const void *, uint8_t *digest) {
    sf_random_initialise();
    ml_mutex_lock(random_mutex);
    ml_random_fill(random_generator, digest, 16);
    ml_mutex_unlock(random_mutex);
}

const char *random_answer(uint64_t) { return SG_ANSWER_NONE; }

}  // namespace

void sf_random_initialise() {
    std::call_once(random_once, [] {
        random_mutex = ml_mutex_create("sf_random", false, ML_MUTEX_NO_ORDER);
        random_generator = ml_random_create(__rdtsc());
    });
}

extern const signature_impl_t sf_random_impl = {
    SG_IMPL_MAGIC1, 16, 1, "random", "random: Random signature.",
    random_initialise, nullptr, random_block, random_retrieve, random_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
