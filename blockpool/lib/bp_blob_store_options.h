// Store options of a new BLOB: the records are those of the store seam.
#pragma once

#include "blockpool/lib/bp_server_access.h"
