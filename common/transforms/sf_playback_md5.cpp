// The Playback_MD5 signature function (id 11): MD5 of the data, or the name
// carried by a genuine mock blocklet fed as one piece.
//
// Invariants: the name is taken only from a piece that is a whole genuine
// mock blocklet with a 16-byte name (header, stored length equal to the
// piece, "MOCKPOOL" fill); any other piece, however it starts, is hashed.
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/transforms/md5_vector.h"
#include "common/transforms/ml_mocklet.h"
#include "common/transforms/sf_internal.h"
#include "common/transforms/sf_md5.h"

namespace {

struct playback_context {
    sf_md5_context md5;
    uint8_t name[16];
    uint32_t name_taken;
};

bool take_name(const void *data, uint64_t length, uint8_t *name) {
    uint8_t candidate[16];
    if (!ml_mocklet_match(data, length, candidate, 16)) return false;
    if (!ml_mocklet_is_genuine(data, length)) return false;
    memcpy(name, candidate, 16);
    return true;
}

void playback_initialise(void *context) {
    playback_context *c = static_cast<playback_context *>(context);
    sf_md5_initialise(&c->md5);
    memset(c->name, 0, sizeof(c->name));
    c->name_taken = 0;
}

void playback_block(void *context, const void *data, uint64_t length) {
    playback_context *c = static_cast<playback_context *>(context);
    bool matched = take_name(data, length, c->name);
    c->name_taken = matched ? 1 : 0;
    if (!matched || ml_mocklet_real_work()) sf_md5_block(&c->md5, data, length);
}

void playback_retrieve(const void *context, uint8_t *digest) {
    const playback_context *c = static_cast<const playback_context *>(context);
    if (c->name_taken)
        memcpy(digest, c->name, 16);
    else
        sf_md5_retrieve(&c->md5, digest);
}

void playback_vector(sg_vector_record *records, uint64_t count) {
    sg_vector(SG_MD5, records, count);
    for (uint64_t i = 0; i < count; ++i) take_name(records[i].data, records[i].length, records[i].output);
}

const char *playback_answer(uint64_t test) { return sf_md5_impl.answer(test); }

}  // namespace

extern const signature_impl_t sf_playback_md5_impl = {
    SG_IMPL_MAGIC1, 16, sizeof(playback_context), "Playback_MD5", "Playback_MD5",
    playback_initialise, nullptr, playback_block, playback_retrieve, playback_answer,
    nullptr, playback_vector, nullptr, SG_IMPL_MAGIC2,
};
