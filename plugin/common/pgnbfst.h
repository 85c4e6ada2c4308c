// BFST transport of the Tessel path: the per-image record.
//
// So far only the fields the SBT layer fills itself; the BFST state, caches
// and statistics join them with the Tessel path.
#pragma once

#include <stdint.h>

struct ost_mi_client_t;

struct image_handle {
    uint64_t file_id;          // appliance file identifier; 0 = no file open
    ost_mi_client_t *mi;       // MI session of the image
    uint32_t flags;            // MI_OPEN_FILE reply flags plus the SBT layer's bits
    uint32_t path_mode;
};
