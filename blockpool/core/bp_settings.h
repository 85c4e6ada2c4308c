// Engine settings: the table of every numbered setting (name, class,
// deprecation, integer or text, default, value form), the settings object
// holding one value per setting with the version record of the Blockpool it
// describes, the text form of each value in both directions, comparison by
// kind, the change log, derived figures, and verification of the values.
//
// Invariants: the table holds exactly BP_SETTINGS_COUNT rows, row i has id i,
// and is constant data; an id above 195 is a programming error. A settings
// object always holds one value per row, of the row's kind; a deprecated
// setting keeps its default whatever is set; a string value never passes
// 4095 characters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "blockpool/core/bp_setting.h"

// Only pointers to these types appear in the declarations below, so incomplete types are enough
// here. A source that looks inside one must include its own header, as bp_settings_array.cpp does
// for the error stack, the log and the rope.
struct blocklet_parser;
struct ml_error_stack;
struct ml_log;
struct rope;

// Sizes both tables and the values array, and is also the first id a newer program may use that
// this one has no row for. Adding a setting means raising it together with a new id and a new row
// in each table. Code holding an id from outside compares it with this number before indexing, as
// the settings array does before it reads a class or a name.
constexpr uint32_t BP_SETTINGS_COUNT = 196;

// The class decides what may happen to a value after the Blockpool exists. In the settings array,
// create-time entries are dropped by bp_settings_array_filter and refused by
// bp_settings_array_check_remote; the other two classes pass through both. The underlying type
// matches the class_ member of the table row, so the two compare without a cast.
enum bp_settings_class_t : int32_t {
    BP_SETTINGS_CLASS_CREATE_TIME = 0,
    BP_SETTINGS_CLASS_RESTART = 1,
    BP_SETTINGS_CLASS_RUN_TIME = 2,
};

// One constant row of the table. The kind of a setting is not stored as a flag: it follows from
// string_default, so a string setting whose default is empty must still point to "" and not be
// NULL, or it would count as an integer.
struct bp_settings_field_t {
    int32_t deprecated;
    const char *name;
    // Holds a bp_settings_class_t number. The trailing underscore is needed because class is a C++
    // keyword.
    int32_t class_;
    // Repeats the position of the row. Lookups index the table directly with the id and do not
    // search for it, so a row put in the wrong place would give one setting the name, class and
    // default of another.
    int32_t id;
    const char *string_default;  // NULL for an integer setting
    int64_t integer_default;
};

// How a value reads from and writes to text.
enum bp_settings_form_t : uint32_t {
    // The numbers run on from 0 in order of declaration, so inserting a form renumbers those after
    // it. That is harmless for bp_settings_forms, which is built from the names, but the numbers
    // should not be stored or sent.
    BP_SETTINGS_FORM_DEPRECATED,
    BP_SETTINGS_FORM_INTEGER,
    BP_SETTINGS_FORM_SIZE,
    BP_SETTINGS_FORM_SIZE_UNLIMITED_0,
    BP_SETTINGS_FORM_SIZE_UNLIMITED_M1,
    BP_SETTINGS_FORM_SIZE_DISABLED_0,
    BP_SETTINGS_FORM_INTEGER_UNLIMITED_M1,
    BP_SETTINGS_FORM_INTEGER_DISABLED_0,
    BP_SETTINGS_FORM_INTEGER_INFINITE_M1,
    BP_SETTINGS_FORM_ENABLED_DISABLED,
    BP_SETTINGS_FORM_DURATION,
    BP_SETTINGS_FORM_PARSER,
    BP_SETTINGS_FORM_COMPRESSION,
    BP_SETTINGS_FORM_HASH,
    BP_SETTINGS_FORM_BLOB_TAG,
    BP_SETTINGS_FORM_BITMAP_COMPRESSION,
    BP_SETTINGS_FORM_INDEX_CACHE_MODE,
    BP_SETTINGS_FORM_SIFT_METHOD,
    BP_SETTINGS_FORM_POOL_TYPE,
    BP_SETTINGS_FORM_AGING,
    BP_SETTINGS_FORM_FILTER_LIST,
    BP_SETTINGS_FORM_BUDGET_LIST,
    BP_SETTINGS_FORM_SCRUB_LIST,
    BP_SETTINGS_FORM_FIXED,
    BP_SETTINGS_FORM_STRING,
};

// Each number is at once the index into both tables, the index into bp_settings_t::values and the
// id sent to other programs, for example on channel 2 by bp_settings_array_send_pre_v128. An id
// must therefore not be renumbered or given to a different setting; a new one goes at the end. The
// enumeration has no name and is based on uint32_t, so its constants convert to the uint32_t and
// uint64_t id parameters without a cast.
enum : uint32_t {
    // A deprecated setting keeps its number. Removing this one would move the others down, so that
    // id 1 would no longer be the parser here while other programs and saved data still used 1 for
    // it.
    BP_SETTINGS_DEPRECATED_LOG_LEVEL = 0,
    BP_SETTINGS_BLOCKLET_PARSER = 1,
    BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH = 2,
    BP_SETTINGS_MEAN_BLOCKLET_LENGTH = 3,
    BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH = 4,
    BP_SETTINGS_COMPRESSION_FUNCTION = 5,
    BP_SETTINGS_HASH_FUNCTION = 6,
    BP_SETTINGS_BLOB_TAG = 7,
    BP_SETTINGS_REFERENCE_COUNTING = 8,
    BP_SETTINGS_BITMAP_BITS_PER_BLOCKLET = 9,
    BP_SETTINGS_BITMAP_RUNS_PER_CYCLE = 10,
    BP_SETTINGS_BITMAP_SET_BIT_COUNT = 11,
    BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION = 12,
    BP_SETTINGS_INDEX_CACHE_MODE = 13,
    BP_SETTINGS_INDEX_INITIAL_WIDTH = 14,
    BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD = 15,
    BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD = 16,
    BP_SETTINGS_INDEX_READ_CACHE_SIZE = 17,
    BP_SETTINGS_INDEX_READ_CACHE_CYCLE_COUNT = 18,
    BP_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE = 19,
    BP_SETTINGS_INDEX_MAX_SIZE = 20,
    BP_SETTINGS_INDEX_SIFT_METHOD = 21,
    BP_SETTINGS_INDEX_SIFT_STRENGTH = 22,
    BP_SETTINGS_CLUSTER_BODY_SIZE = 23,
    BP_SETTINGS_CLUSTER_FAT_BLOCKLET_PERCENT = 24,
    BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE = 25,
    BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE = 26,
    BP_SETTINGS_CLUSTER_QUEUE_SIZE = 27,
    BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT = 28,
    BP_SETTINGS_CLUSTER_CACHE_LOOKUP_COUNT = 29,
    BP_SETTINGS_CLUSTER_TREE_FURCATION = 30,
    BP_SETTINGS_CLUSTER_TREE_DEPTH = 31,
    BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE = 32,
    BP_SETTINGS_VERIFY_LAST_SIZE = 33,
    BP_SETTINGS_DELETE_BUFFER_SIZE = 34,
    BP_SETTINGS_RETRIEVE_BUFFER_SIZE = 35,
    BP_SETTINGS_STORE_BUFFER_SIZE = 36,
    BP_SETTINGS_VERIFY_BUFFER_SIZE = 37,
    BP_SETTINGS_RETRIEVE_IMPLEMENTATION = 38,
    BP_SETTINGS_RETRIEVE_THREAD_COUNT = 39,
    BP_SETTINGS_RETRIEVE_THREAD_BUFFER_SIZE = 40,
    BP_SETTINGS_MAX_DISK = 41,
    BP_SETTINGS_INDEX_MUTEX_COUNT = 42,
    BP_SETTINGS_INDEX_SWEEP_COUNT = 43,
    BP_SETTINGS_INDEX_SWEEP_DELAY = 44,
    BP_SETTINGS_DUPLICATE_THRESHOLD = 45,
    BP_SETTINGS_DEDUPLICATE_THRESHOLD = 46,
    BP_SETTINGS_DISK_RESERVE_SIZE = 47,
    // This id and BP_SETTINGS_CLUSTER_TABLE_CACHE_SIZE, 96, are separate settings with separate
    // slots: values[48] and values[96]. Code that wants the current figure must use the name
    // without DEPRECATED.
    BP_SETTINGS_DEPRECATED_CLUSTER_TABLE_CACHE_SIZE = 48,
    BP_SETTINGS_DEADLOCK_DETECTION = 49,
    BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD = 50,
    BP_SETTINGS_POOL_TYPE = 51,
    BP_SETTINGS_DIRECT_IO = 52,
    BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE = 53,
    BP_SETTINGS_BLOCKLET_BUFFER_SIZE = 54,
    BP_SETTINGS_CLUSTER_TABLE_SET_SIZE = 55,
    // Paired in the same way with BP_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD, which has id 97 and a
    // slot of its own.
    BP_SETTINGS_DEPRECATED_CLUSTER_TABLE_REUSE_THRESHOLD = 56,
    BP_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS = 57,
    BP_SETTINGS_CLUSTER_TABLE_FLUSH_THRESHOLD = 58,
    BP_SETTINGS_BLOB_TENURE_THRESHOLD = 59,
    BP_SETTINGS_MAX_CLUSTER_COUNT = 60,
    BP_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD = 61,
    BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD = 62,
    BP_SETTINGS_AUTOMATIC_REPOPULATE_INDEX = 63,
    BP_SETTINGS_REPLICATE_SOURCE_BUFFER_SIZE = 64,
    BP_SETTINGS_REPLICATE_TARGET_BUFFER_SIZE = 65,
    BP_SETTINGS_BNP3_FIRST_MENU_COUNT = 66,
    BP_SETTINGS_BNP3_NEXT_MENU_COUNT = 67,
    BP_SETTINGS_BNP3_BLOCKLET_SEQUENCE_COUNT = 68,
    BP_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM = 69,
    BP_SETTINGS_CLUSTER_RUN_SIZE = 70,
    BP_SETTINGS_VERIFY_THREAD_COUNT = 71,
    BP_SETTINGS_VERIFY_UNCLEAN_SHUTDOWN = 72,
    BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE = 73,
    BP_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE = 74,
    BP_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE = 75,
    BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE = 76,
    BP_SETTINGS_INDEX_COMPACT_TARGET = 77,
    BP_SETTINGS_INDEX_COMPACT_TOLERANCE = 78,
    BP_SETTINGS_INDEX_MIN_SIZE = 79,
    BP_SETTINGS_INDEX_LOAD_BACKGROUND = 80,
    BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT = 81,
    BP_SETTINGS_CLUSTER_HEADER_FILE_GROWTH = 82,
    BP_SETTINGS_INDEX_FILE_COUNT = 83,
    BP_SETTINGS_INDEX_FILE_GROWTH = 84,
    BP_SETTINGS_INDEX_DISK_CACHE = 85,
    BP_SETTINGS_JOURNAL = 86,
    BP_SETTINGS_JOURNAL_FILE_SIZE = 87,
    BP_SETTINGS_BITMAP_SIZE = 88,
    BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH = 89,
    BP_SETTINGS_DISABLED_FILTERS = 90,
    BP_SETTINGS_CLUSTER_ALLOCATE_BATCH_COUNT = 91,
    BP_SETTINGS_BNP3_PENDING_MENU_COUNT = 92,
    BP_SETTINGS_INDEX_CYCLE_SIZE = 93,
    BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE = 94,
    BP_SETTINGS_CLUSTER_TABLE_FLUSH_PERCENT = 95,
    BP_SETTINGS_CLUSTER_TABLE_CACHE_SIZE = 96,
    BP_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD = 97,
    BP_SETTINGS_INDEX_DISK_CACHE_BUFFER_SIZE = 98,
    BP_SETTINGS_INDEX_NEW_CACHE_SIZE = 99,
    BP_SETTINGS_INDEX_NEW_CACHE_CYCLE_COUNT = 100,
    BP_SETTINGS_DISTRIBUTED_DIRECT_ACCESS = 101,
    BP_SETTINGS_GUEST_CLUSTER_BODY_CACHE_SIZE = 102,
    BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN = 103,
    BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN = 104,
    BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY = 105,
    BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT = 106,
    BP_SETTINGS_BLOB_STORES_FULL_HASH = 107,
    BP_SETTINGS_BNP3_MENU_BATCH_COUNT = 108,
    BP_SETTINGS_BNP3_BLOCKLETS_PER_ROUND_COUNT = 109,
    BP_SETTINGS_BLOB_BUDGET_OPERATIONS = 110,
    BP_SETTINGS_BLOB_BUDGET_WINDOW = 111,
    BP_SETTINGS_BLOB_BUDGET_READ_COUNT = 112,
    BP_SETTINGS_BLOB_BUDGET_WRITE_COUNT = 113,
    BP_SETTINGS_CLUSTER_HEADER_CACHE2_ENABLED = 114,
    BP_SETTINGS_CLUSTER_HEADER_CACHE2_SIZE = 115,
    BP_SETTINGS_CLUSTER_HEADER_CACHE2_FILE_COUNT = 116,
    BP_SETTINGS_CLUSTER_HEADER_CACHE2_BLOCKS_PER_RUN = 117,
    BP_SETTINGS_CLUSTER_HEADER_CACHE2_BUFFER_SIZE = 118,
    BP_SETTINGS_BLOB_HEADER_VERSION = 119,
    BP_SETTINGS_BNP4_MENU_COUNT = 120,
    BP_SETTINGS_BNP4_PENDING_MENU_COUNT = 121,
    BP_SETTINGS_BLOB_INDEX_DATA_MIN_ALLOC = 122,
    BP_SETTINGS_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT = 123,
    BP_SETTINGS_BLOB_INDEX_DATA_MAX_ALLOC = 124,
    BP_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS = 125,
    BP_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS = 126,
    BP_SETTINGS_MAX_CLUSTER_RUN_SIZE = 127,
    BP_SETTINGS_CLUSTER_HEADER_VERSION = 128,
    BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE = 129,
    BP_SETTINGS_CLUSTER_HEADER_RATIO = 130,
    BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD = 131,
    BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD = 132,
    BP_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE = 133,
    BP_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY = 134,
    BP_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE = 135,
    BP_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING = 136,
    BP_SETTINGS_CLUSTER_HEADER_INDEX_FILE_GROWTH = 137,
    BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE = 138,
    BP_SETTINGS_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP = 139,
    BP_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE = 140,
    BP_SETTINGS_VERIFY_BLOCKLETS_ON_READ = 141,
    BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT = 142,
    BP_SETTINGS_FILTER_SCAN_WINDOW = 143,
    BP_SETTINGS_FILTER_SKIP_LENGTH = 144,
    BP_SETTINGS_REFERENCE_COUNT_JOURNAL_FILE_SIZE = 145,
    BP_SETTINGS_REFERENCE_COUNT_JOURNAL_BUFFER_SIZE = 146,
    BP_SETTINGS_REFERENCE_COUNT_JOURNAL_WRITE_THRESHOLD = 147,
    BP_SETTINGS_SHARED_MEMORY_MODIFICATION_CHECK = 148,
    BP_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE = 149,
    BP_SETTINGS_COMPACT_THREAD_COUNT = 150,
    BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE = 151,
    BP_SETTINGS_INDEX_LOAD_BUFFER_SIZE = 152,
    BP_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH = 153,
    BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP = 154,
    BP_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA = 155,
    BP_SETTINGS_STORE_COMPACT_CLUSTERS = 156,
    BP_SETTINGS_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS = 157,
    BP_SETTINGS_WORK_QUEUE_THREAD_COUNT = 158,
    BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT = 159,
    BP_SETTINGS_SCRUB_TYPES = 160,
    BP_SETTINGS_SCRUB_INTERVAL = 161,
    BP_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT = 162,
    BP_SETTINGS_VERIFY_BLO_BS_THREAD_COUNT = 163,
    BP_SETTINGS_VERIFY_BLO_BS_BATCH_SIZE = 164,
    BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES = 165,
    BP_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE = 166,
    BP_SETTINGS_DEFERRED_BLOB_STITCH_COUNT = 167,
    BP_SETTINGS_DEFERRED_BLOB_STITCH_SOURCES = 168,
    BP_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE = 169,
    BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT = 170,
    BP_SETTINGS_COMPACT_BLOCKLETS_WITH_SUSPECT_REFERENCES = 171,
    BP_SETTINGS_CLUSTER_QUEUE_MAX_HEADER_APPEND_BATCH = 172,
    BP_SETTINGS_FILE_AFFINITIES = 173,
    BP_SETTINGS_CACHED_BLOB_STITCH_SOURCES = 174,
    BP_SETTINGS_BLOB_TREE_REPAIR_BATCH_BLOCKS = 175,
    BP_SETTINGS_S3_ENDPOINT = 176,
    BP_SETTINGS_S3_REGION = 177,
    BP_SETTINGS_S3_BUCKET = 178,
    BP_SETTINGS_S3_OBJECT_PREFIX = 179,
    BP_SETTINGS_CLUSTER_BODY_RETENTION = 180,
    BP_SETTINGS_S3_REQUEST_TIMEOUT = 181,
    BP_SETTINGS_S3_SCAN_THREAD_COUNT = 182,
    BP_SETTINGS_S3_DELETE_THREAD_COUNT = 183,
    BP_SETTINGS_S3_DELETE_BATCH_SIZE = 184,
    BP_SETTINGS_S3_REQUEST_RETRY_COUNT = 185,
    // Treated specially by bp_settings_array_check_remote, which refuses it by id whatever class
    // its row gives.
    BP_SETTINGS_INI_FILE_PATH = 186,
    BP_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO = 187,
    BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES = 188,
    BP_SETTINGS_BLOB_BUDGET_REPLICATION = 189,
    BP_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT = 190,
    BP_SETTINGS_LIBERATE_CLUSTER_COUNT = 191,
    BP_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT = 192,
    BP_SETTINGS_LIBERATE_FLUSH_COUNT = 193,
    BP_SETTINGS_LIBERATE_BLOB_BUFFER_SIZE = 194,
    // The last id must stay equal to BP_SETTINGS_COUNT - 1, here 195. If a later id were added
    // without raising the count, values[196] would lie past the end of the array.
    BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE = 195,
};

// Indexed by id with no range check of its own, so an id that came from a peer must be compared
// with BP_SETTINGS_COUNT first.
extern const bp_settings_field_t bp_settings_fields[BP_SETTINGS_COUNT];
// Runs parallel to bp_settings_fields: entry i gives the text form of the setting in row i, so the
// two tables must be extended together and in the same order.
extern const bp_settings_form_t bp_settings_forms[BP_SETTINGS_COUNT];

// Table lookups.
int64_t bp_settings_find_by_name(const char *name);  // -1 when none
// The id must be in the table. Callers that may hold an id from a newer program test it first;
// bp_settings_array_check_unknown, for one, prints the bare number for such an id.
const char *bp_settings_name_of(uint64_t id);
bool bp_settings_is_string_field(uint64_t id);
// Needs an id from the table, because the answer comes from its row. Code that handles received
// ids has to settle the range first, as kind_check does by returning early for ids from 196 up.
bool bp_settings_is_integer_field(uint64_t id);
void bp_settings_assert_string_field(uint64_t id);
void bp_settings_assert_integer_field(uint64_t id);
bool bp_settings_is_create_time_field(uint64_t id);
bool bp_settings_is_active_field(uint64_t id);
bool bp_settings_is_changeable(uint64_t id);
bp_settings_form_t bp_settings_form_of(uint64_t id);
const char *bp_settings_index_cache_mode_name(int64_t value);
const char *bp_settings_sift_method_name(int64_t value);
const char *bp_settings_pool_type_name(int64_t value);

// The settings object.
constexpr uint32_t BP_SETTINGS_MAGIC1 = 0xD320F02A;
constexpr uint32_t BP_SETTINGS_MAGIC2 = 0xE9A6E7D6;
// The dead values are the bitwise complements of the magic values: ~0xD320F02A is 0x2CDF0FD5 and
// ~0xE9A6E7D6 is 0x16591829. A marked object thus differs from a live one in every bit of both
// words.
constexpr uint32_t BP_SETTINGS_DEAD1 = 0x2CDF0FD5;
constexpr uint32_t BP_SETTINGS_DEAD2 = 0x16591829;
constexpr uint64_t BP_SETTINGS_FORMAT_VERSION = 130;
constexpr uint64_t BP_SETTINGS_MINOR_VERSION = 18;

// The two magic words stand at the ends of the object, so an overrun from either side is likely to
// damage one of them. Do not copy the object by plain assignment: the extra pointer would then be
// shared by two objects, and the string values hold pointers as well. bp_settings_copy is the way
// to duplicate one.
struct bp_settings_t {
    uint32_t magic1;
    uint64_t format_version;
    uint64_t loaded_format_version;
    uint64_t minor_version;
    uint64_t creator_version;
    uint32_t creator_date;
    uint32_t creator_revision;
    uint64_t upgrader_version;
    uint32_t upgrader_date;
    uint32_t upgrader_revision;
    uint64_t previous_version;
    uint32_t previous_date;
    uint32_t previous_revision;
    uint32_t creation_time;
    uint32_t upgrade_time;
    uint64_t repository_id;
    // The slot number is what identifies a setting: values[51] is the pool type because
    // BP_SETTINGS_POOL_TYPE is 51. bp_settings_array_from_settings relies on this and takes the id
    // from the slot, not from the value stored there.
    bp_setting_t values[BP_SETTINGS_COUNT];
    // Values of ids BP_SETTINGS_COUNT and up, read from a settings file of
    // a newer program and written back unchanged; extra[k] has id 196 + k.
    bp_setting_t *extra;
    // Length of the extra array. With a count of 2 it covers ids 196 and 197, at extra[0] and
    // extra[1].
    uint32_t extra_count;
    // Kept as the last member so that it closes the object; a new field belongs before it.
    uint32_t magic2;
};

enum bp_settings_comparison_t : uint32_t {
    BP_SETTINGS_COMPARE_ALL = 0,
    BP_SETTINGS_COMPARE_PARSER = 1,
    BP_SETTINGS_COMPARE_CREATE_TIME = 2,
    BP_SETTINGS_COMPARE_NOT_RUN_TIME = 3,
};

// Room for the longest string value, 4095 characters, and its terminating zero.
// bp_settings_array_set_string applies the same limit with a literal 4096, so the two have to
// change together.
constexpr size_t BP_SETTINGS_STRING_BUFFER = 4096;

bp_settings_t *bp_settings_create();
void bp_settings_destroy(bp_settings_t *settings);
// Returns nothing, so a caller cannot handle a failed check as an ordinary error.
void bp_settings_check(const bp_settings_t *settings);
// The source comes first here, whereas bp_setting_copy for a single value takes the destination
// first. The const on source lets the compiler catch a swap only when one of the objects passed is
// itself const.
void bp_settings_copy(const bp_settings_t *source, bp_settings_t *destination);
void bp_settings_reset_defaults(bp_settings_t *settings);
uint32_t bp_settings_count(const bp_settings_t *settings);
// Takes no settings object, so calling it changes none; a number is put into one with
// bp_settings_set_repository_id.
uint64_t bp_settings_new_repository_id();

int64_t bp_settings_get_integer(const bp_settings_t *settings, uint64_t id);
bool bp_settings_get_boolean(const bp_settings_t *settings, uint64_t id);
// Copies into a buffer of BP_SETTINGS_STRING_BUFFER bytes; returns the length.
int bp_settings_get_string(const bp_settings_t *settings, uint64_t id, char *buffer);
// Has no way to report a bad value to the caller. Whether a number is acceptable is a separate
// question, answered by bp_settings_verify, so a caller that sets values from outside should
// verify them afterwards.
void bp_settings_set_integer(bp_settings_t *settings, uint64_t id, int64_t value);
// Returns nullptr on success and an error stack otherwise, which the caller must look at.
// bp_settings_array_apply stops at the first such failure and passes the stack on.
ml_error_stack *bp_settings_set_string(bp_settings_t *settings, uint64_t id, const char *text);
// This and the string version below have the exact signatures of the two setter types, with the
// object passed as void *, so that they can be handed to bp_settings_parse_text. The target given
// along with them must really be a bp_settings_t, since the compiler cannot check it.
void bp_settings_set_integer_callback(void *settings, uint64_t id, int64_t value);
ml_error_stack *bp_settings_set_string_callback(void *settings, uint64_t id, const char *text);

// The text form: "=====(BeginBlockpoolSettingsV2)=====", one "name value"
// line per setting, "=====(EndBlockpoolSettingsV2)=====", with blank space
// and '#' comments around them. parse_text reads a text into any target
// through the two setters; read_text resets a settings object to its
// defaults, reads the text into it and verifies every setting (*count: the
// id of the first that fails, BP_SETTINGS_COUNT when all pass; *line: the
// line it was given on, or where the text failed). Failures carry code 9.
typedef void (*bp_settings_integer_setter)(void *target, uint64_t id, int64_t value);
// Unlike the integer setter, this one can fail, for instance on text that is too long, and it
// reports that through its result.
typedef ml_error_stack *(*bp_settings_string_setter)(void *target, uint64_t id, const char *text);
struct parse_name_value;
// The target and the two setters belong together: the target is passed on untyped, so a mismatch
// compiles and then goes wrong at run time. bp_settings_array_parse_text shows the pattern,
// passing a settings array with array_set_integer and array_set_string.
ml_error_stack *bp_settings_parse_text(const rope *text, void *target, bp_settings_integer_setter set_integer,
                                       bp_settings_string_setter set_string);
ml_error_stack *bp_settings_read_text_body(parse_name_value *parser, void *target,
                                           bp_settings_integer_setter set_integer,
                                           bp_settings_string_setter set_string);
ml_error_stack *bp_settings_read_text(const rope *text, bp_settings_t *settings, uint64_t *count,
                                      uint64_t *line);
// Takes the settings object first, unlike bp_settings_read_text, and has no count or line result,
// so the returned error stack is all that a caller learns about a failure.
ml_error_stack *bp_settings_read_text_file(bp_settings_t *settings, const char *path);

// One integer value from and to text by its form. parse may succeed without
// a value (deprecated settings): *has_value tells, when given.
ml_error_stack *bp_settings_parse_value(uint64_t id, const char *text, int64_t *value, bool *has_value = nullptr);
// Needs the id as well as the value because the form belongs to the setting: the same integer can
// read differently for two ids.
rope *bp_settings_format_value(uint64_t id, int64_t value);

uint64_t bp_settings_get_version(const bp_settings_t *s);
uint64_t bp_settings_get_created_version(const bp_settings_t *s);
uint64_t bp_settings_get_minor_version(const bp_settings_t *s);
uint64_t bp_settings_get_creator_version(const bp_settings_t *s);
uint32_t bp_settings_get_creator_date(const bp_settings_t *s);
uint32_t bp_settings_get_creator_revision(const bp_settings_t *s);
uint64_t bp_settings_get_upgrader_version(const bp_settings_t *s);
uint32_t bp_settings_get_upgrader_date(const bp_settings_t *s);
uint32_t bp_settings_get_upgrader_revision(const bp_settings_t *s);
uint64_t bp_settings_get_previous_version(const bp_settings_t *s);
uint32_t bp_settings_get_previous_date(const bp_settings_t *s);
uint32_t bp_settings_get_previous_revision(const bp_settings_t *s);
uint32_t bp_settings_get_creation_time(const bp_settings_t *s);
uint32_t bp_settings_get_upgrade_time(const bp_settings_t *s);
uint64_t bp_settings_get_repository_id(const bp_settings_t *s);
void bp_settings_set_repository_id(bp_settings_t *s, uint64_t id);
bool bp_settings_is_v110(const bp_settings_t *s);
bool bp_settings_version_at_least(const bp_settings_t *s, uint64_t version, uint64_t minor);
void bp_settings_upgrade_version(bp_settings_t *s, ml_log *log, uint64_t version);
// Takes a minor version too, which bp_settings_upgrade_version does not, so the two are not
// interchangeable.
void bp_settings_record_upgrade(bp_settings_t *s, ml_log *log, uint64_t version, uint64_t minor);
rope *bp_settings_describe_versions(const bp_settings_t *s);

// The kind is one of the bp_settings_comparison_t values, but the parameter is a plain uint32_t,
// so the compiler accepts other numbers as well.
bool bp_settings_compare(const bp_settings_t *a, const bp_settings_t *b, uint32_t kind, uint64_t *id);
// The order of the first two arguments matters and the compiler cannot check it, since both have
// the same type; swapped, old and new change places.
void bp_settings_report_changes(const bp_settings_t *old_settings, const bp_settings_t *new_settings, ml_log *log);

// Derived figures.
uint32_t bp_settings_signature_id(int64_t hash_function);
int64_t bp_settings_parse_hash_function(const char *text);
uint32_t bp_settings_get_signature_id(const bp_settings_t *s);
uint64_t bp_settings_get_hash_width(const bp_settings_t *s);
uint64_t bp_settings_get_blob_hash_width(const bp_settings_t *s);
uint64_t bp_settings_get_tag_width(const bp_settings_t *s);
int64_t bp_settings_check_blob_tag_algorithm(int64_t value);
int64_t bp_settings_get_read_buffer_size(const bp_settings_t *s);
bool bp_settings_uses_playback_parser(const bp_settings_t *s);
// The parser type is incomplete here, so code that goes on to use the result must include the
// header that defines it.
blocklet_parser *bp_settings_create_parser(const bp_settings_t *s);

// Verification.
ml_error_stack *bp_settings_verify(const bp_settings_t *s, uint64_t id);
// Takes an id result besides the error stack, so a caller can tie a failure to a setting without
// taking the message apart.
ml_error_stack *bp_settings_verify_all(const bp_settings_t *s, uint64_t *id);
ml_error_stack *bp_settings_check_range(const bp_settings_t *s, uint64_t id, int64_t low, int64_t high);
ml_error_stack *bp_settings_check_blocklet_lengths(const bp_settings_t *s, uint64_t which);
// The object in force comes first and the proposed one second. Both have the same type, so a swap
// would compile.
ml_error_stack *bp_settings_check_update(const bp_settings_t *current, const bp_settings_t *update);
