// The BLOB budget the index charges (one bucket read per lookup); the
// budget object is the engine core's.
#pragma once

#include "blockpool/core/bp_blob_budget.h"
