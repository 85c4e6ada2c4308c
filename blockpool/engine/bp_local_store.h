// The local store of this engine build: installs the store components of a
// local Blockpool, the cluster hooks of transactions and the retrieve
// queue's reader over local sessions (store/local/bp_local_components.h),
// so every pool opened afterwards has them. Only the engine library that
// opens local Blockpools carries it; the plug-in's remote-only build
// installs nothing.
//
// Invariant: installed before any pool opens (a second call installs the
// same again); pools opened before keep what they opened with.
#pragma once

void bp_local_store_install();
