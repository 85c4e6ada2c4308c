// Removal of the stand-in appliance's pieces and of the tags they give back:
// when a piece's file leaves the store (deleted through the data mover,
// found gone, or left incomplete by an interrupted backup), the Blockpool
// references its record holds are dropped, one per held tag, so that the
// store's own reclamation gets the space back, and then the record goes.
// A tag a client gives back (MI_BFST_DROP_TAG) has its reference dropped the
// same way, and the record keeps its other tags.
//
// Invariants: removals and drops run one at a time, all through one drop of
// a held tag. Each drop is recorded before it and after it in the catalogue
// (State::mark_dropping / mark_dropped), so a kill at any point leaves a tag
// held with its record, dropped without it, or under way; a drop under way
// is finished only when the BLOB still has the reference count seen before
// it (a lower count or a missing BLOB says it was done), so no reference is
// dropped twice. A removal or drop the Blockpool refuses stays recorded in
// the catalogue and is finished at the next start. A held tag whose text
// can name no BLOB (a client may hold any text) holds no reference: it goes
// without asking the Blockpool, so that it never keeps a record.
// The check at start happens before any service answers: a piece whose
// file is gone, or whose file lacks "backup_info" (only a complete backup
// has it), is removed; its file first, so that a kill leaves a record
// whose file is gone, which the next start removes again.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>

#include "appliance/appliance_state.h"

namespace appliance {

// What a removal asks of the Blockpool.
struct BlobReferences {
    // The reference count of the BLOB of tag (hexadecimal text); *exists
    // false when it is not stored. false when the store could not answer.
    std::function<bool(const std::string &tag, bool *exists, uint32_t *references)> count;
    // Removes one reference of the BLOB, durably; false when that failed.
    std::function<bool(const std::string &tag)> drop_one;
};

class PieceRemoval {
  public:
    // store: the directory holding the share directories of the pieces.
    PieceRemoval(State *state, BlobReferences references, std::string store);

    // The file rel (relative to the store) was deleted; a piece's record
    // (rel is SHARE/NAME) is removed. Result::NotFound when rel names no
    // piece; Io when a step failed (the removal is finished at the next
    // start).
    Result deleted(const std::string &rel);
    // The piece share/name has no file any more.
    Result gone(const std::string &share, const std::string &name);
    // The record id gives its held tag back: the tag's reference is dropped
    // and the tag leaves the record. A drop of the tag that was cut short is
    // finished. NotFound when the record (not being removed) neither holds
    // the tag nor is dropping it; Io when a step failed (a drop under way is
    // finished at the next start).
    Result drop_tag(uint64_t id, const std::string &tag);
    // At start: finishes the removals and drops under way, then removes the
    // pieces whose file is gone or incomplete. "" or what is left undone.
    std::string recover();

  private:
    // One held tag's reference: dropping on disk, dropped, then gone.
    Result drop_held(uint64_t id, const std::string &tag);
    // A drop under way, which saw the count before.
    Result finish_drop(uint64_t id, const std::string &tag, uint32_t before);
    Result finish(uint64_t id);
    Result remove(const std::string &share, const std::string &name);

    State *state_;
    BlobReferences references_;
    std::string store_;
    std::mutex mu_;
};

}  // namespace appliance
