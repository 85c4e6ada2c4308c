// BNP4 receiving session and tag server: every BNP4 exchange that writes a
// BLOB into the local Blockpool runs one receiving session. It serves tag
// requests on channel 3 (a BLOB named by its tag: when the Blockpool holds
// it only references are added and the session ends after one reply) and
// otherwise runs the menu server on channels 4 and 5 until the BLOB is
// finished or the peer cancels. One session stores at most one BLOB.
#pragma once

#include <stdint.h>

#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/store/base/bp_store.h"

struct ml_observe;

// Runs one receiving session; *tag gets the tag of the BLOB received or
// matched (width 0 when none).
ml_error_stack *bp_bnp4_replicate_receive(bp::StoreSession *session,
                                          transact_t *t, uint32_t pending_menus,
                                          const bp_store_parsed_options_t *options,
                                          uint32_t version, bp_bnp4_tag_t *tag,
                                          ml_observe *observe, ml_log *log);
// Serves the tag requests waiting on the channel.
ml_error_stack *bp_bnp4_tag_server_run(bp::StoreSession *session,
                                       transact_t *t, uint16_t channel, ml_log *log,
                                       uint32_t version, uint64_t *handled, bool *verify,
                                       bp_bnp4_tag_t *tag, ml_observe *observe);
