// Engine library start-up and the object types of the engine.
#include "blockpool/core/bp_library.h"

#include "blockpool/filter/bp_filter.h"
#include "blockpool/core/bp_blockpool_registry.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ot.h"

// Lists the engine's object types by magic number and name for the runtime's object table, and
// starts and stops the library. Registration is a separate call that start-up does not make.
// Start-up brings up the stream filters, then the registry of open Blockpools; shutdown takes them
// down in the opposite order. One static registry is shared by the functions below, and whether it
// is started is the sole record of the library being initialised. The first and last entries and
// the total are checked by a test, so adding a type means updating the expected total there.
const bp_object_type bp_object_types[] = {
    {0xB537D0A7, "blockpool"},
    {0xD97D840D, "blockpool access lock"},
    {0xB283FDBD, "blockpool access waiter"},
    {0xD45BC68B, "blockpool access"},
    {0xE24943FA, "bitmap"},
    {0xD9520F87, "BLOB attributes"},
    {0x85DD0F5E, "BLOB blocklet list"},
    {0x0B8D170A, "BLOB blocklet"},
    {0xAF50C5B9, "BLOB B+ tree iterator"},
    {0xB3FF8710, "BLOB B+ tree"},
    {0x5ECE90E8, "BLOB B+ tree repair"},
    {0x868B1DC5, "BLOB budget"},
    {0xD462DB23, "BLOB header"},
    {0xF51F5C7E, "BLOB iterator"},
    {0xD54EBD59, "BLOB"},
    {0x16652B60, "BLOB map"},
    {0xDE5C74AB, "BLOB order iterator"},
    {0xE4761C9A, "BLOB parser"},
    {0xCE33B766, "BLOB record"},
    {0xFCC0D7AE, "BLOB space"},
    {0xF9F06F7E, "BLOB store"},
    {0xD5247490, "BLOB tag"},
    {0x83E4CC31, "BLOB tree"},
    {0x75F04ABC, "BLOB tree repair"},
    {0x5BBCD410, "Blocklet extractor"},
    {0x2192DD88, "Blocklet filter"},
    {0xD1FDEAF2, "Blocklet hash"},
    {0xBC68FAFD, "Blocklet map"},
    {0x97B32EEE, "Blocklet quarantine"},
    {0x0BC0F16D, "BNP 4 menu reply"},
    {0x69BBFA24, "BNP 4 menu request"},
    {0xADFCB1DE, "BNP"},
    {0x9139A600, "BNP 4 blocklet reply"},
    {0xEA2C3574, "BNP 4 blocklet request"},
    {0x4B646985, "BNP 4 blocklet server"},
    {0x347E0012, "BNP 4 match"},
    {0x0AF730A0, "BNP 4 stitch reply"},
    {0x464BACF5, "BNP 4 stitch request"},
    {0x4BA3D9E4, "BNP 4 store request"},
    {0x50CDD863, "BNP 4 menu server"},
    {0x2EA6B14B, "BNP 4 tag reply"},
    {0x257F70DC, "BNP 4 tag request"},
    {0xDD7859AD, "client"},
    {0xE9620F78, "cluster allocator"},
    {0xC398691A, "cluster blocklets"},
    {0xB7E85E98, "cluster body"},
    {0x1111FD12, "cluster body tree"},
    {0x6124A7F2, "cluster body tree path"},
    {0x23DEF381, "Cluster body tree strategy analysis"},
    {0xBA838B43, "Cluster body tree strategy filesystem"},
    {0xB8CC98BD, "cluster cache index"},
    {0xD732BACF, "cluster cache"},
    {0xD1BCF3DE, "cluster context"},
    {0x10EB39B1, "cluster creator"},
    {0xB96C34F8, "cluster reuse table"},
    {0xD0749EF0, "cluster header index"},
    {0x442C8D68, "cluster header log iterator"},
    {0x77A78EB8, "cluster header log"},
    {0x978B5573, "cluster header"},
    {0xF91A93D0, "cluster iterator"},
    {0xF51798A7, "cluster"},
    {0xA121A97D, "cluster pool"},
    {0xBF6751AE, "cluster pre-allocator"},
    {0xDFE6C924, "cluster queue entry"},
    {0xDA27D539, "cluster queue"},
    {0xDD57FE69, "cluster table iterator"},
    {0xD22F4DB8, "cluster table"},
    {0x822D442B, "cluster view"},
    {0xA1D1516E, "compact context"},
    {0x17C07385, "compact thread"},
    {0xD2B14ECD, "connection"},
    {0xF74366AC, "credential"},
    {0xB1AC08D3, "cycle buffer"},
    {0xD7790156, "cycle cache"},
    {0x9EA1ED42, "cycle lock"},
    {0x37D4A942, "defer blob stitches"},
    {0xD2B1DB3D, "disk cache cycle"},
    {0xEBC33660, "dump context"},
    {0xC977C1AE, "filter"},
    {0xE289A3EC, "handle"},
    {0xD515AC76, "hybrid cycle"},
    {0xD8F12032, "index cache"},
    {0xD61F0057, "index disk cache buffer"},
    {0xE0B1B806, "index disk cache"},
    {0xD45D5613, "index"},
    {0xD300AA1A, "index write cache"},
    {0xDE4FAD32, "integrity"},
    {0xB950A5D0, "journal"},
    {0x92915F8E, "liberate"},
    {0xDBFE2054, "tag list file"},
    {0xDE0AF6F7, "master filter"},
    {0xD2718779, "master journal"},
    {0xEAA10873, "meta data array"},
    {0xFC344433, "index tree node"},
    {0xBFD0E82A, "pattern blocklet matcher"},
    {0xACD0C294, "query iterator"},
    {0xDADF45CC, "query handle iterator"},
    {0xD2644D1D, "retrieve stream handle"},
    {0xD57478D0, "store parsed handle"},
    {0xE8849DD3, "store stream handle"},
    {0x69DA7205, "verify references online"},
    {0xD8C72F2D, "report"},
    {0x04A7C4B6, "replicate parsed"},
    {0xD5C8FCCB, "retrieve parsed"},
    {0xA481E7B5, "retrieve queue"},
    {0xFC9F2369, "retrieve queue entry"},
    {0xD6516DCE, "retrieve queue thread"},
    {0xD348B013, "retrieve stream"},
    {0xBBD6FB06, "retrieve stream request"},
    {0xDC0DCEC4, "server access"},
    {0xC732301A, "server features"},
    {0xE67D40E9, "session handle"},
    {0xE2266861, "session journal"},
    {0xD320F02A, "settings"},
    {0x80DA6DC7, "setting"},
    {0x664B4441, "settings_array"},
    {0x05F62496, "source blob"},
    {0xDE7F821A, "statistics"},
    {0x45A967BB, "statistics operation"},
    {0xE86EDB42, "states"},
    {0x096CA406, "stitch master"},
    {0xD47E0012, "parsed store"},
    {0xD000E012, "stream store"},
    {0x81B94C8A, "stream buffer"},
    {0xCCD8DF10, "upgrade cluster header"},
    {0xB8D0C1F5, "transaction"},
    {0x0265AC43, "BLOB tag calculator"},
    {0xDFC22BDB, "compact transaction"},
    {0xDFE17E65, "transaction stream"},
    {0x4000E483, "transaction tunnel server"},
    {0x982E1867, "transaction tunnel client"},
    {0xD16252B1, "transaction write file"},
    {0xFC494333, "index tree"},
    {0x14E38C21, "verify BLOBs"},
    {0x618807AF, "verify cluster"},
    {0x856EDAB1, "verify clusters"},
    {0x2204D856, "verify scrub"},
    {0x2365851B, "verify scrub thread"},
    {0xBD014ABE, "verify thread"},
    {0x6B5DACBD, "work queue"},
    {0x8FE6467C, "work queue entry"},
    {0xAB4A28A2, "work queue thread"},
    {0x8C76CD70, "write file"},
};
// Worked out from the table, so it follows when a row is added. The header declares both constants
// extern before they are defined here; without that, a const at namespace scope would have
// internal linkage in C++ and other files could not link to it.
const uint32_t bp_object_type_count = sizeof(bp_object_types) / sizeof(bp_object_types[0]);

// Static storage gives the registry a defined state before initialise has run. That matters
// because is_started is asked about it first, and the zeroed state has to read as not started.
static bp_blockpool_registry_t g_registry = {0, nullptr, nullptr};

// Adds one table entry per row. The names are string literals, so the pointers passed on stay
// valid as long as the process runs. Calling this twice does not enlarge the table; the second
// round is counted as repeats.
void bp_register_magic_numbers() {
    for (uint32_t i = 0; i < bp_object_type_count; i++) ot_add(bp_object_types[i].magic, bp_object_types[i].name, nullptr);
}

// Points to static storage: the address is the same before start-up, while running and after
// shutdown, and the caller must not free it. Having the pointer says nothing about whether the
// registry is started.
bp_blockpool_registry_t *bp_library_registry() { return &g_registry; }

// Asks the registry instead of keeping a separate flag, so the two cannot drift apart. The state
// of the filter library plays no part in the answer.
bool bp_library_is_initialised() { return bp_blockpool_registry_is_started(&g_registry); }

// Returns null on success, otherwise an error stack. Must be paired with bp_library_finalise
// before it is called again; after that pairing a new start is allowed.
ml_error_stack *bp_library_initialise() {
    // Leaves before the registry is touched, so a second call cannot initialise it over the one in
    // use. The call reports an assertion and still returns null, which means that null alone does
    // not tell a caller that this call did the starting.
    if (bp_blockpool_registry_is_started(&g_registry)) {
        ML_FAIL("bp_library_initialise: Blockpool library is already initialised.");
        return nullptr;
    }
    ml_error_stack *filters = bp_master_filter_library_initialise();
    // Has to precede the start, which works on an initialised registry. This also makes a restart
    // after shutdown begin from a fresh registry.
    bp_blockpool_registry_init(&g_registry);
    ml_error_stack *registry = bp_blockpool_registry_start(&g_registry);
    // Undoes the filter step when the registry did not start, so a failed start does not leave the
    // filter library running behind a library that reads as not initialised.
    if (registry) bp_master_filter_library_finalise();
    // Both steps may have produced an error, and the caller receives a single stack to deal with.
    return ml_error_stack_keep_first(registry, filters);
}

// Returns nothing, so misuse shows up through the assertion report alone.
void bp_library_finalise() {
    // Without a matching start there is nothing to take down, and the steps below would run on a
    // registry and a filter library that are not up. This also covers a second call in a row.
    if (!bp_blockpool_registry_is_started(&g_registry)) {
        ML_FAIL("bp_library_finalise: Blockpool library is not initialised.");
        return;
    }
    // Stop comes before finalise because it needs a registry that is still started; once
    // finalised, the registry reads as not started. The filter library goes last, having been
    // started first.
    bp_blockpool_registry_stop(&g_registry);
    bp_blockpool_registry_finalise(&g_registry);
    bp_master_filter_library_finalise();
}
