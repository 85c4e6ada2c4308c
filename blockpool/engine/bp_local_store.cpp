// The local store of this engine build: the store components of a local
// Blockpool, the cluster hooks of transactions and the retrieve queue's
// reader, all of store/local.
#include "blockpool/engine/bp_local_store.h"

#include "blockpool/store/local/bp_local_components.h"

void bp_local_store_install() { bp_local_components_install(); }
