// Stream filter contract and registrar.
//
// A stream filter recognises one backup product's stream format inside a
// BLOB's bytes and reports where that format's metadata lies. This module
// holds what the engine and the filters agree on: the known filter types,
// the 824-byte registration record a filter fills, the callbacks with their
// results, the header result and the location handed to the BLOB parser,
// the process-wide registrar of registrations with the scanners built over
// their magics, and the text form of the DisabledFilters option.
//
// Invariants: the registrar is built once at library start (every record is
// checked before it is copied in, names and types unique, no magic a prefix
// of another) and is read-only until library stop, so any number of filter
// objects may read it at once. A filter set is a u64 mask with bit
// (type mod 64) per filter; a set bit enables the filter.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ml_error_stack;
struct ml_log;
struct ml_scanner;
struct rope;

// Filter types. 1 to 5 name modes, not formats.
enum : uint8_t {
    BP_FILTER_TYPE_NONE = 1,
    BP_FILTER_TYPE_NULL = 2,
    BP_FILTER_TYPE_UNKNOWN = 3,
    BP_FILTER_TYPE_RANDOM = 4,
    BP_FILTER_TYPE_PLAYBACK = 5,
    BP_FILTER_TYPE_TAR = 10,
    BP_FILTER_TYPE_COMMVAULT = 11,
    BP_FILTER_TYPE_NETWORKER = 12,
    BP_FILTER_TYPE_TSM = 13,
    BP_FILTER_TYPE_HPDP = 14,
    BP_FILTER_TYPE_RMAN2K = 15,
    BP_FILTER_TYPE_RMAN4K = 16,
    BP_FILTER_TYPE_RMAN8K = 17,
    BP_FILTER_TYPE_RMAN16K = 18,
    BP_FILTER_TYPE_RMAN32K = 19,
    BP_FILTER_TYPE_CPIO_NEWC = 20,
    BP_FILTER_TYPE_NETAPPDUMP = 21,
    BP_FILTER_TYPE_MTF = 22,
    BP_FILTER_TYPE_LUMINEX = 26,
};

// Callback results.
constexpr uint32_t BP_FILTER_SUCCESS = 0;
constexpr uint32_t BP_FILTER_STOP = 0x03E4CAB2;

// Header result codes.
constexpr uint32_t BP_FILTER_HEADER_NONE = 0x092F4D50;
constexpr uint32_t BP_FILTER_HEADER_DATA = 0x03B910A9;
constexpr uint32_t BP_FILTER_HEADER_PARTIAL = 0x096D8889;
constexpr uint32_t BP_FILTER_HEADER_METADATA = 0x0BF68050;

// Marker types.
constexpr uint32_t BP_FILTER_MARKER_NONE = 0x0C6F0C38;
constexpr uint32_t BP_FILTER_MARKER_METADATA = 0x0AEC17CE;
constexpr uint32_t BP_FILTER_MARKER_PADDING = 0x0C9F3E94;
constexpr uint32_t BP_FILTER_MARKER_BOUNDARY = 0x0B5604B6;
constexpr uint32_t BP_FILTER_MARKER_INVALID = 0x0267E4D3;

// Location kinds.
enum : uint32_t {
    BP_FILTER_LOCATION_BOUNDARY = 0,
    BP_FILTER_LOCATION_METADATA = 1,  // metadata or padding
    BP_FILTER_LOCATION_PARTIAL = 2,   // partial header
    BP_FILTER_LOCATION_UNRECOGNISED = 3,
};

// What process header writes; the framework resets it before each call.
struct bp_filter_header_result {
    uint32_t code;
    uint32_t metadata_length;
    int64_t next_header_position;  // relative to the current buffer
    bool boundary_pending;
    int64_t boundary_offset;
    uint32_t marker_type;
    int64_t marker_offset;
    uint32_t marker_length;
};

// What the BLOB parser receives.
struct bp_filter_location {
    uint32_t kind;
    uint32_t filter_type;
    int64_t offset;  // relative to the buffer passed
    uint64_t length;
    uint8_t metadata_kind;
};

// Callbacks. info points at an area of the filter object passed through to
// every call; results are BP_FILTER_SUCCESS or BP_FILTER_STOP.
typedef uint32_t (*bp_filter_create_fn)(ml_log *log, const char *options, void *info,
                                        void **context);
typedef uint32_t (*bp_filter_process_header_fn)(void *context, ml_log *log,
                                                bp_filter_header_result *result, void *info,
                                                int64_t position, const uint8_t *header,
                                                uint64_t available);
typedef uint32_t (*bp_filter_additional_information_fn)(void *context, ml_log *log, void *info,
                                                        int64_t position, uint64_t buffer_length,
                                                        bp_filter_location *location);
typedef uint32_t (*bp_filter_advance_offsets_fn)(void *context, ml_log *log, void *info,
                                                 uint64_t consumed);
// Distance from the header start to the magic, or negative.
typedef int64_t (*bp_filter_get_magic_offset_fn)(void *context, ml_log *log, void *info,
                                                 int64_t magic_position, const uint8_t *data,
                                                 uint64_t available);
typedef void (*bp_filter_destroy_fn)(void *context, ml_log *log, void *info);

constexpr size_t BP_FILTER_NAME_SIZE = 256;
constexpr size_t BP_FILTER_VERSION_SIZE = 256;
constexpr size_t BP_FILTER_MAGIC_SIZE = 256;

// The registration record, 824 bytes.
struct bp_filter_registration {
    char name[BP_FILTER_NAME_SIZE];  // NUL-terminated, 1 to 255 characters
    uint8_t type;
    char version[BP_FILTER_VERSION_SIZE];
    uint8_t metadata_kind;  // reported with this filter's regions
    uint8_t magic[BP_FILTER_MAGIC_SIZE];
    uint8_t magic_length;
    uint8_t reserved;
    uint32_t header_size;  // bytes needed to judge a header
    bp_filter_create_fn create;
    bp_filter_process_header_fn process_header;
    bp_filter_additional_information_fn additional_information;
    bp_filter_advance_offsets_fn advance_offsets;
    bp_filter_get_magic_offset_fn get_magic_offset;
    bp_filter_destroy_fn destroy;
};
static_assert(sizeof(bp_filter_registration) == 824);
static_assert(offsetof(bp_filter_registration, type) == 256);
static_assert(offsetof(bp_filter_registration, version) == 257);
static_assert(offsetof(bp_filter_registration, metadata_kind) == 513);
static_assert(offsetof(bp_filter_registration, magic) == 514);
static_assert(offsetof(bp_filter_registration, magic_length) == 770);
static_assert(offsetof(bp_filter_registration, header_size) == 772);
static_assert(offsetof(bp_filter_registration, create) == 776);
static_assert(offsetof(bp_filter_registration, destroy) == 816);

// A registration function of the filter library fills a fresh record.
typedef void (*bp_filter_register_fn)(bp_filter_registration *registration);
// The check the registration run applies to each filled record.
typedef void (*bp_filter_check_fn)(const bp_filter_registration *registration);

// The known-filter table.
struct bp_filter_known {
    const char *name;
    uint8_t type;
};
extern const bp_filter_known bp_filter_known_table[];
extern const size_t bp_filter_known_count;
// Types 1 to 5 are modes, not real filters.
bool bp_filter_type_is_mode(uint32_t type);

// Library start and stop, as the engine library calls them.
ml_error_stack *bp_master_filter_library_initialise();
void bp_master_filter_library_finalise();
ml_error_stack *bp_filter_library_initialise();
void bp_filter_library_finalise();
bool bp_filter_library_is_initialised();

// The filter library's own pieces: the registration run over its table, its
// version text and banner.
void bp_filter_library_register_all(bp_filter_check_fn check);
const char *bp_filter_library_version();
const char *bp_filter_library_banner();
// The engine's version text for a filter library linked into it.
const char *bp_filter_library_engine_version();

// Registrar. initialise creates the empty registrar, register checks one
// record and copies it in, build_scanners builds the magic scanners over
// what was registered, finalise releases everything.
void bp_filter_initialise();
void bp_filter_register(const bp_filter_registration *registration);
void bp_filter_build_scanners();
void bp_filter_finalise();
bool bp_filter_scanners_built();

size_t bp_filter_count();
const bp_filter_registration *bp_filter_get(size_t index);
const bp_filter_registration *bp_filter_find_by_name(const char *name);  // any case
const bp_filter_registration *bp_filter_find_by_type(uint32_t type);
// Index of the registration of a type, or -1.
int64_t bp_filter_index_of_type(uint32_t type);
bool bp_filter_name_registered(const char *name);
bool bp_filter_type_registered(uint32_t type);
bool bp_filter_magic_registered(const uint8_t *magic, size_t length);

// The scanner over every registered magic (NULL when none has one); a match
// index maps to a registration index through bp_filter_magic_registration.
const ml_scanner *bp_filter_combined_scanner();
size_t bp_filter_magic_registration(size_t magic_index);
// The scanner over one registration's magic (NULL for one without magic).
const ml_scanner *bp_filter_scanner(size_t index);

// "unfiltered" for 1, the registered name, else "unknown".
const char *bp_filter_type_name(uint32_t type);

// DisabledFilters option text: "None", "All" or a comma list of filter
// names. parse fills a mask (a clear bit disables a filter) or fails with
// code -1; format gives the text of a mask.
ml_error_stack *bp_filter_parse_isv_options(uint64_t *mask, const char *text);
rope *bp_filter_format_isv_options(uint64_t mask);
