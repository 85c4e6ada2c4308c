// Settings verification: every setting checked against its rule (a range, a
// set of values, or a relation to other settings of the same object).
//
// Checks run in id order and stop at the first failure; every failure
// carries code 9. Values reach the rules unchecked from files and peers, so
// every bound is computed without signed overflow (128-bit arithmetic) and
// every divisor is checked before it divides. Verification never changes
// the object.
#include <stdarg.h>
#include <string.h>

#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_verify_scrub.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/compress.h"

namespace {

// Signed 128-bit type for the sums and products the rules build from setting values. A setting can
// hold any 64-bit value, so doubling, tripling or adding two of them in int64_t could overflow. In
// this type 3 times INT64_MAX still fits, and a comparison such as v >= minimum widens v rather
// than narrowing the bound.
typedef __int128 wide;
// Serves both as the printed upper bound of settings that have no tighter one and as the point
// past which size_text and the cluster tree loop must stop treating a wide value as a 64-bit
// signed number.
constexpr int64_t I64_MAX = INT64_MAX;
// The largest value that fits in 32 unsigned bits, held as a signed 64-bit constant so that it
// compares directly with setting values and can be the dividend in the repair batch rule.
constexpr int64_t U32_MAX = 4294967295LL;

// Formats a size for use inside an error message and holds the characters itself. A temporary of
// this type lives until the end of the full expression that creates it, which covers the call to
// fail it is passed to. Keeping the converted pointer beyond that expression would leave it
// dangling.
struct size_text {
    char text[MISC_TEXT_SIZE];
    explicit size_text(wide v) {
        // Values above INT64_MAX take the unsigned formatter, since casting them to int64_t would
        // not keep their value. The cluster table cache message depends on this: it prints 2 to
        // the power 63, which is one more than int64_t can hold. Negative values go to the signed
        // formatter, which matters when a message quotes another setting as it stands.
        if (v > I64_MAX)
            misc_size_exact_text(uint64_t(v), text);
        else
            misc_size_exact_text_signed(int64_t(v), text);
    }
    // Callers write the cast to const char * explicitly because fail takes variable arguments. No
    // parameter type is there to trigger this conversion, so without the cast the object itself
    // would be passed where %s expects a pointer.
    operator const char *() const { return text; }
};

// The separate declaration carries the format attribute, which lets the compiler check each call's
// arguments against its format string. That is why callers pass 16L or cast to long wherever the
// text says %ld.
ml_error_stack *fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Builds the error that a broken rule returns, with the bad settings code already set. A rule can
// therefore return the result directly, or push a further line on it first, as the low space
// threshold case does.
ml_error_stack *fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_error_stack *e = ml_error_stack_create_v(BP_ERROR_BAD_SETTINGS, format, args);
    va_end(args);
    return e;
}

// Makes a two-entry error: the reference goes in first and the readable text is pushed after it.
// The text passes through "%s", so a percent sign in it would be printed and not read as a
// conversion.
ml_error_stack *internal(const char *reference, const char *text) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "%s", text);
    return e;
}

// Both ends are included. If low is greater than high, no value passes; this can happen where the
// bounds are other settings, for example the retrieve gap rule when the block transfer size
// exceeds the cluster body size.
bool in(wide v, wide low, wide high) { return v >= low && v <= high; }

const char *enabled_text(const char *name) { return name; }

// Shared by the rules for the minimum and maximum index size. Both go on to compute v % cycle, so
// this check must come first: it limits the cycle to 524288 through 536870912 and thereby rules
// out a zero divisor. The cycle size's own case accepts any value, so a bad cycle is reported
// under one of the index size settings.
ml_error_stack *check_cycle_size(int64_t cycle) {
    if (!in(cycle, 524288, 536870912))
        return fail("The index cycle size must be at least %s and no more than %s.", (const char *)size_text(524288),
                    (const char *)size_text(536870912));
    return nullptr;
}

// The larger of the maximum blocklet length and 102400, plus one block transfer. With a maximum of
// 65536 and a block of 4096 the result is 102400 + 4096 = 106496; with a maximum of 204800 it is
// 208896. The addition is done in 128 bits because neither input need have been verified yet.
wide read_buffer_minimum(int64_t maximum, int64_t block) { return (wide(maximum) > 102400 ? wide(maximum) : 102400) + block; }

}  // namespace

// Checks one setting against fixed limits, both included, and names the setting in the message by
// its id. The limits come from the caller, and no relation to other settings is considered.
ml_error_stack *bp_settings_check_range(const bp_settings_t *s, uint64_t id, int64_t low, int64_t high) {
    int64_t v = bp_settings_get_integer(s, id);
    if (v >= low && v <= high) return nullptr;
    return fail("%s setting must be between %ld and %ld.", bp_settings_name_of(id), (long)low, (long)high);
}

// Reads the three lengths together but applies only the rule that belongs to which, so a failure
// is reported under the setting being verified. When all three rules pass, the minimum is at least
// 64, the mean at least 64 above it, the maximum at least 64 above the mean, and the maximum
// within the parser's limit. The smallest accepted set is 64, 128 and 192.
ml_error_stack *bp_settings_check_blocklet_lengths(const bp_settings_t *s, uint64_t which) {
    int64_t parser = bp_settings_get_integer(s, BP_SETTINGS_BLOCKLET_PARSER);
    // The upper limit depends on the parser, so an unknown parser has to be refused before a limit
    // is picked. As a result, verifying any of the three lengths can fail because of the parser
    // setting alone.
    if (parser != PF_ID_FLEX5 && parser != PF_ID_MD5) return internal("E76FAF86", "Unknown blocklet parser.");
    wide limit = parser == PF_ID_FLEX5 ? 1048576 : 102400;
    // Held in 128 bits so that adding or subtracting 64 below cannot overflow, even for a length
    // at the very edge of the 64-bit range.
    wide minimum = bp_settings_get_integer(s, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH);
    wide mean = bp_settings_get_integer(s, BP_SETTINGS_MEAN_BLOCKLET_LENGTH);
    wide maximum = bp_settings_get_integer(s, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH);
    switch (which) {
        case BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH:
            // Only the floor is tested here. The minimum is kept below the other lengths by the
            // mean's rule, so verifying this id alone says nothing about how the three compare.
            if (minimum < 64) return fail("The minimum blocklet length must be at least %s.", (const char *)size_text(64));
            return nullptr;
        case BP_SETTINGS_MEAN_BLOCKLET_LENGTH:
            // A gap of exactly 64 passes. With a mean of 128, a maximum of 192 gives 128 < 128,
            // which is false and so accepted, while 191 gives 127 < 128 and is refused.
            if (maximum - 64 < mean)
                return fail("The maximum blocklet length must be at least %s bytes greater than the mean\nblocklet length.",
                            (const char *)size_text(64));
            // Again a gap of exactly 64 passes: a minimum of 64 with a mean of 128 gives 128 >
            // 128, which is false, while a mean of 127 is refused.
            if (minimum + 64 > mean)
                return fail("The mean blocklet length must be between the minimum and the maximum\nblocklet lengths, and "
                            "the minimum distance between the mean and the minimum\nblocklet lengths must be %s bytes.",
                            (const char *)size_text(64));
            return nullptr;
        case BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH:
            if (maximum > limit)
                return fail("The maximum blocklet length must be less than or equal to %s.", (const char *)size_text(limit));
            return nullptr;
        // Any other id is a mistake in the calling code and not a bad setting, so it is raised
        // through ML_FAIL and not returned as a settings error.
        default: ML_FAIL("Not a blocklet length setting: %lu.", (unsigned long)which); return nullptr;
    }
}

// Only the S3 strings and the INI file path have rules here; the other string settings are
// accepted with any content.
static ml_error_stack *verify_string(const bp_settings_t *s, uint64_t id) {
    char text[BP_SETTINGS_STRING_BUFFER];
    int length = bp_settings_get_string(s, id, text);
    // Tests a span of ids, so it relies on the S3 string settings being numbered together from the
    // endpoint to the object prefix. A new string setting given an id inside that span would fall
    // under this rule too. An empty string passes whatever the pool type is.
    if (id >= BP_SETTINGS_S3_ENDPOINT && id <= BP_SETTINGS_S3_OBJECT_PREFIX) {
        if (length != 0 && bp_settings_get_integer(s, BP_SETTINGS_POOL_TYPE) != 2)
            return fail("S3 settings must not be set unless PoolType is set to \"S3\".");
        return nullptr;
    }
    if (id == BP_SETTINGS_INI_FILE_PATH) {
        if (length == 0) return nullptr;
        // The path needs a slash with at least one character after the last one: "/etc/pool.ini"
        // passes, "pool.ini" has no slash, and "/etc/" has nothing after it. Comparing the stored
        // length with strlen refuses a value containing a zero byte, which would otherwise be
        // judged only by its first part. This is a test of form; the file itself is not looked up.
        const char *slash = strrchr(text, '/');
        if (!slash || slash[1] == '\0' || size_t(length) != strlen(text))
            return fail("INIFilePath must be a syntactically valid path to a file.");
        return nullptr;
    }
    return nullptr;
}

// Applies the one rule that belongs to id, where null means the value is accepted. Many rules read
// other settings of the same object, and a caller may verify a single id on its own, so a case
// cannot assume that those settings have been verified. That is why cases recheck a divisor or
// widen their arithmetic even when the other setting has a rule of its own.
static ml_error_stack *verify_integer(const bp_settings_t *s, uint64_t id) {
    // Reads another setting's raw value from the same object. Nothing is checked on the way, so
    // the result may be zero, negative or very large.
    auto g = [s](uint64_t i) { return bp_settings_get_integer(s, i); };
    const int64_t v = g(id);
    const char *name = bp_settings_name_of(id);
    switch (id) {
        case BP_SETTINGS_BLOCKLET_PARSER: {
            // The range test has to come before the cast, since the lookup takes 32 bits. Without
            // it a value such as 4294967297 would be cut down to 1 and could match a parser that
            // was never asked for.
            pf_entry entry = v >= 0 && v <= INT32_MAX ? blocklet_parser_find(int32_t(v)) : nullptr;
            if (!entry || !blocklet_parser_is_available(entry)) return internal("C46A19EC", "Unknown blocklet parser.");
            return nullptr;
        }
        case BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH:
        case BP_SETTINGS_MEAN_BLOCKLET_LENGTH:
        case BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH: return bp_settings_check_blocklet_lengths(s, id);
        case BP_SETTINGS_COMPRESSION_FUNCTION: {
            // Only the low 32 bits are compared, so a value with higher bits set is judged by its
            // low word. The test is a list of refusals: any value other than the three named here
            // passes. The description may be null, and the empty string stands in for it because
            // %s needs a valid pointer.
            uint32_t low = uint32_t(uint64_t(v));
            if (low == COMPRESS_LZ || low == COMPRESS_PLAYBACK_LZ || low == COMPRESS_UNKNOWN) {
                const char *d = compress_algorithm_description(low);
                return fail("Unsupported compression function \"%s\".", d ? d : "");
            }
            return nullptr;
        }
        case BP_SETTINGS_HASH_FUNCTION:
            // The accepted values have a gap: 0, 1 and 7 through 11 pass, while 2 through 6 are
            // refused like any other unknown value.
            if (v == 0 || v == 1 || (v >= 7 && v <= 11)) return nullptr;
            return fail("Unknown hash function.");
        case BP_SETTINGS_BLOB_TAG: return in(v, 0, 2) ? nullptr : fail("Unknown BLOB tag algorithm.");
        case BP_SETTINGS_REFERENCE_COUNTING: return in(v, 0, 1) ? nullptr : fail("Unknown reference counting mode.");
        case BP_SETTINGS_BITMAP_RUNS_PER_CYCLE:
            if (!in(v, 1, 16)) return fail("Bitmap runs per cycle must be between 1 and %ld.", 16L);
            // A single run is allowed with any bitmap compression function. Two or more need a
            // function other than 0, so changing the compression setting to 0 can make an
            // unchanged run count fail.
            if (v > 1 && g(BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION) == 0)
                return fail("Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
            return nullptr;
        case BP_SETTINGS_BITMAP_SET_BIT_COUNT:
            return in(v, 1, 10) ? nullptr : fail("Bitmap set bit count must be between 1 and %ld.", 10L);
        case BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION:
            return v == 11 ? fail("Unknown bitmap compression function.") : nullptr;
        case BP_SETTINGS_INDEX_CACHE_MODE: return in(v, 0, 4) ? nullptr : fail("Unknown index cache mode.");
        case BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD:
            return in(v, 5, 95) ? nullptr
                                : fail("The minimum index cycle split threshold must be betweeen %ld and %ld.", 5L, 95L);
        case BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD:
            // The relation is tested before the range, so a maximum of 3 with a minimum of 5 is
            // reported as being below the minimum. The range test is still needed because the
            // minimum may itself be out of range: a minimum of 2 and a maximum of 3 satisfy the
            // relation. Equal thresholds are accepted.
            if (v < g(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD))
                return fail("The maximum index cycle split threshold must be greater or equal to the\nminimum split "
                            "threshold.");
            if (!in(v, 5, 95)) return fail("The maximum index cycle split threshold must be between %ld and %ld.", 5L, 95L);
            return nullptr;
        case BP_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE:
            if (v < 1024) return fail("The index cycle write cache must be at least %s.", (const char *)size_text(1024));
            if (v > 524288)
                return fail("The index cycle write cache must be less than or equal to %s.",
                            (const char *)size_text(524288));
            return nullptr;
        case BP_SETTINGS_INDEX_MAX_SIZE: {
            int64_t cycle = g(BP_SETTINGS_INDEX_CYCLE_SIZE);
            // The cycle size is checked even when no maximum is set, so a bad cycle is reported
            // here although the maximum index size is 0.
            if (ml_error_stack *e = check_cycle_size(cycle)) return e;
            // Zero means that there is no maximum, and the minimum index size rule reads it the
            // same way. Leaving here also skips the duplicate threshold conflict, which applies
            // only when a maximum is really set.
            if (v == 0) return nullptr;
            if (v < 524288) return fail("The maximum index size must be at least %s.", (const char *)size_text(524288));
            if (g(BP_SETTINGS_DUPLICATE_THRESHOLD) != 0)
                return fail("You cannot use both a maximum index size and enable blocklet duplication.");
            // The cycle was bounded above, so it cannot be zero here. With a cycle of 1048576, a
            // size of 2097152 passes, while 1572864 leaves a remainder of 524288 and is refused.
            if (v % cycle != 0) return fail("The maximum index size must be a multiple of %s.", (const char *)size_text(cycle));
            return nullptr;
        }
        case BP_SETTINGS_INDEX_SIFT_METHOD: return in(v, 1, 6) ? nullptr : fail("Unknown index sift method.");
        case BP_SETTINGS_INDEX_SIFT_STRENGTH:
            return in(v, 1, 100) ? nullptr : fail("The index sift strength must be between %ld and %ld.", 1L, 100L);
        case BP_SETTINGS_CLUSTER_BODY_SIZE:
            // A body must have room for two blocklets of the maximum length: with a maximum of
            // 65536 the smallest body is 131072. The doubling is done in 128 bits because the
            // maximum length may not have been verified.
            if (wide(v) < 2 * wide(g(BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH)))
                return fail("Average cluster body size must be at least twice the maximum blocklet length.");
            if (v > 104857600)
                return fail("Cluster body size must be less than or equal to %s.", (const char *)size_text(104857600));
            return nullptr;
        case BP_SETTINGS_CLUSTER_FAT_BLOCKLET_PERCENT:
            return in(v, 50, 100) ? nullptr : fail("Cluster fat blocklet percent must be between %ld and %ld.", 50L, 100L);
        case BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE:
            return v >= 1048576 ? nullptr
                                : fail("The cluster header cache size must be at least %s.", (const char *)size_text(1048576));
        case BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE: {
            // The cache must hold two cluster bodies, so a body size of 1048576 needs at least
            // 2097152. The cluster queue size below follows the same relation, which means that
            // raising the body size can make both of these settings fail without either having
            // changed.
            wide minimum = 2 * wide(g(BP_SETTINGS_CLUSTER_BODY_SIZE));
            return v >= minimum ? nullptr
                                : fail("The cluster body cache size must be at least %s.", (const char *)size_text(minimum));
        }
        case BP_SETTINGS_CLUSTER_QUEUE_SIZE: {
            wide minimum = 2 * wide(g(BP_SETTINGS_CLUSTER_BODY_SIZE));
            return v >= minimum ? nullptr
                                : fail("The cluster queue size must be at least %s.", (const char *)size_text(minimum));
        }
        case BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT:
        case BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT:
            return in(v, 1, 128) ? nullptr
                                 : fail("The number of cluster queue write threads must be between 1 and %ld.", 128L);
        case BP_SETTINGS_CLUSTER_TREE_FURCATION:
            return in(v, 1, 65536) ? nullptr : fail("Cluster tree furcation must be between 1 and %ld.", 65536L);
        case BP_SETTINGS_CLUSTER_TREE_DEPTH: {
            if (!in(v, 1, 10)) return fail("Cluster tree depth must be between 1 and %ld.", 10L);
            // The tree can hold furcation to the power of depth clusters. With a furcation of 256,
            // a depth of 3 gives 16777216, too few for 4294967295 clusters, while a depth of 4
            // gives 4294967296 and passes. A furcation of 0 gives 0 and is refused for any
            // positive cluster count.
            wide furcation = g(BP_SETTINGS_CLUSTER_TREE_FURCATION);
            wide power = 1;
            bool overflow = false;
            // The size is tested after each multiplication and the loop stops once the product
            // leaves the 64-bit range. Each step therefore multiplies two values of at most 64
            // bits, which 128 bits can hold.
            for (int64_t i = 0; i < v && !overflow; i++) {
                power *= furcation;
                if (power > I64_MAX || power < -I64_MAX) overflow = true;
            }
            int64_t clusters = g(BP_SETTINGS_MAX_CLUSTER_COUNT);
            // The comparison is skipped after an overflow, because a product above INT64_MAX
            // exceeds any cluster count. It also means that power fits in a long whenever the
            // message prints it.
            if (!overflow && power < clusters)
                return fail("The cluster tree depth and furcation do not create a large enough tree (%ld) to\nhold the "
                            "maximum number of clusters (%ld).",
                            (long)power, (long)clusters);
            return nullptr;
        }
        case BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE: {
            int64_t block = g(BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE), body = g(BP_SETTINGS_CLUSTER_BODY_SIZE);
            // Both limits are other settings and both are included. If the block transfer size is
            // larger than the cluster body size, no gap size can pass, and the fix lies in those
            // settings and not in this one.
            if (in(v, block, body)) return nullptr;
            return fail("The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (%ld), "
                        "and a maximum value of ClusterBodySize (%s).",
                        (long)block, (const char *)size_text(body));
        }
        case BP_SETTINGS_DELETE_BUFFER_SIZE:
            return v >= 1 ? nullptr : fail("The delete buffer size must be at least %s.", (const char *)size_text(1));
        case BP_SETTINGS_RETRIEVE_BUFFER_SIZE:
        case BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE: {
            // The two retrieve buffers share one minimum and differ only in the message, so a
            // change to read_buffer_minimum moves both.
            wide minimum = read_buffer_minimum(g(BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH), g(BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
            if (v >= minimum) return nullptr;
            return fail(id == BP_SETTINGS_RETRIEVE_BUFFER_SIZE ? "The retrieve buffer size must be at least %s."
                                                                : "The retrieve stream buffer size must be at least %s.",
                        (const char *)size_text(minimum));
        }
        case BP_SETTINGS_STORE_BUFFER_SIZE: {
            // Like the read buffers, but with room for three blocklets of the maximum length. With
            // a maximum of 65536 and a block of 4096 the minimum is 196608 + 4096 = 200704. With a
            // maximum of 20480, three blocklets come to only 61440, so the 102400 floor applies
            // and the minimum is 106496.
            wide three = 3 * wide(g(BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
            wide minimum = (three > 102400 ? three : 102400) + g(BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE);
            return v >= minimum ? nullptr
                                : fail("The store buffer size must be at least %s.", (const char *)size_text(minimum));
        }
        case BP_SETTINGS_VERIFY_BUFFER_SIZE:
            return v >= 1 ? nullptr : fail("The verify buffer size must be at least %s.", (const char *)size_text(1));
        case BP_SETTINGS_MAX_DISK: return v >= 0 ? nullptr : fail("Max disk parameter must be non-negative.");
        case BP_SETTINGS_INDEX_MUTEX_COUNT: return v >= 1 ? nullptr : fail("Index mutex count must be at least 1.");
        case BP_SETTINGS_INDEX_SWEEP_COUNT:
            return v >= 0 ? nullptr : fail("Index sweep count must be non-negative (zero disables).");
        case BP_SETTINGS_INDEX_SWEEP_DELAY: return v >= 0 ? nullptr : fail("Index sweep delay must be non-negative.");
        case BP_SETTINGS_DUPLICATE_THRESHOLD:
            // Zero turns duplication off and is accepted apart from the range. A threshold of 1 is
            // refused, as the range starts at 2.
            return v == 0 || in(v, 2, 1000000000) ? nullptr
                                                   : fail("Duplicate threshold must be between 2 and %ld.", 1000000000L);
        case BP_SETTINGS_DEDUPLICATE_THRESHOLD: {
            // Zero means disabled and passes whatever the duplicate threshold is. Any other value
            // needs duplication turned on and must stay strictly below its threshold: with a
            // duplicate threshold of 256, the values 1 through 255 pass. The test for a negative
            // value comes last, so a negative value with duplication off gets the message about
            // duplication.
            if (v == 0) return nullptr;
            int64_t duplicate = g(BP_SETTINGS_DUPLICATE_THRESHOLD);
            if (duplicate == 0) return fail("Deduplicate threshold must be disabled if duplicate threshold is.");
            if (v >= duplicate) return fail("Deduplicate threshold must be less than duplicate threshold.");
            if (v < 0) return fail("Deduplicate threshold must be at least 1.");
            return nullptr;
        }
        case BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD:
            return in(v, 1, U32_MAX) ? nullptr : fail("Blocklet tenure threshold must be between 1 and %ld.", (long)U32_MAX);
        case BP_SETTINGS_POOL_TYPE: return in(v, 0, 1) ? nullptr : fail("Unknown pool type.");
        case BP_SETTINGS_DIRECT_IO: return in(v, 0, 1) ? nullptr : fail("Unknown Direct I/O mode.");
        case BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE: {
            // The block size rule lives in bp_check_block_size; the line pushed here ties its
            // error to this setting. Whatever code that error carries is replaced by
            // bp_settings_verify before it reaches the caller.
            ml_error_stack *e = bp_check_block_size(v);
            if (e) ml_error_stack_push(e, "Optimum block transfer size is not valid.");
            return e;
        }
        case BP_SETTINGS_BLOCKLET_BUFFER_SIZE:
            return v >= 1 ? nullptr : fail("The blocklet buffer size must be at least %s.", (const char *)size_text(1));
        case BP_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS: return in(v, 0, 1) ? nullptr : fail("Unknown cluster reuse setting.");
        case BP_SETTINGS_BLOB_TENURE_THRESHOLD:
            return in(v, 1, U32_MAX) ? nullptr : fail("BLOB tenure threshold must be between 1 and %ld.", (long)U32_MAX);
        case BP_SETTINGS_MAX_CLUSTER_COUNT:
            return in(v, 1, U32_MAX) ? nullptr : fail("Max cluster count must be between 1 and %ld.", (long)U32_MAX);
        case BP_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD:
            // Only zero is accepted for the two allocation thresholds. They share their message
            // text, so the reference is what tells which of them was set.
            return v == 0 ? nullptr : internal("67EEC50D", "Cluster allocation is not supported by this build.");
        case BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD:
            return v == 0 ? nullptr : internal("AC90DAA6", "Cluster allocation is not supported by this build.");
        case BP_SETTINGS_AUTOMATIC_REPOPULATE_INDEX:
            return in(v, 0, 1) ? nullptr
                               : fail("Automatic repopulate index must be either 0 (disabled) or 1 (enabled).");
        case BP_SETTINGS_REPLICATE_SOURCE_BUFFER_SIZE: {
            int64_t stream = g(BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE);
            // Greater than stream + 10485759 is the same as at least stream + 10485760, the amount
            // the message names. With a stream buffer of 1048576 the smallest accepted value is
            // 11534336. The sum is done in 128 bits because the stream buffer may hold any value.
            if (!(wide(v) > wide(stream) + 10485759))
                return fail("The replicate source buffer size must be at least %s greater than the retrieve stream "
                            "buffer size which is %s.",
                            (const char *)size_text(10485760), (const char *)size_text(stream));
            // A floor of its own, equal to 10485760 + 102400. It decides the result when the
            // stream buffer is below 102400, for example when it is still unverified at 0 and the
            // relation above would already accept 10485760.
            if (v < 10588160)
                return fail("The replicate source buffer size must be at least %s.", (const char *)size_text(10588160));
            return nullptr;
        }
        case BP_SETTINGS_REPLICATE_TARGET_BUFFER_SIZE:
            return v >= 10485760 ? nullptr
                                 : fail("The replicate target buffer size must be at least %s.",
                                        (const char *)size_text(10485760));
        case BP_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM:
            return in(v, 0, 1) ? nullptr : fail("Invalid cache algorithm, must be \"%s\" or \"%s\".", "LRU", "LFU");
        case BP_SETTINGS_CLUSTER_RUN_SIZE:
        // Any value but zero is refused. bp_settings_verify sends these two ids here even when
        // they are not active fields, so the refusal does not depend on that.
        case BP_SETTINGS_MAX_CLUSTER_RUN_SIZE:
            return v == 0 ? nullptr
                          : fail("Cluster blocklet runs are not supported. Cannot open a blockpool that has the "
                                 "ClusterRunSize setting enabled or MaxClusterRunSize greater than zero.");
        case BP_SETTINGS_VERIFY_THREAD_COUNT:
            return in(v, 1, 32) ? nullptr : fail("Verify thread count must be between 1 and %ld.", 32L);
        case BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE:
            return in(v, 1024, 1073741824) ? nullptr
                                           : fail("The %s B+ node size must be between %ld and %s.", "BLOB index", 1024L,
                                                  (const char *)size_text(1073741824));
        case BP_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE:
            return in(v, 10, U32_MAX) ? nullptr
                                      : fail("The %s B+ tree internal node cache size must be at least %ld and no more "
                                             "than %ld.",
                                             "BLOB index", 10L, (long)U32_MAX);
        case BP_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE:
            return in(v, 3, U32_MAX) ? nullptr
                                     : fail("The %s B+ tree leaf node cache size must be at least %ld and no more than "
                                            "%ld.",
                                            "BLOB index", 3L, (long)U32_MAX);
        case BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE:
            // Both conditions must hold: 260 passes, while 258 is in range but not a multiple of
            // 4. The repair batch rule further down repeats this test before dividing by the block
            // size, so the two need to change together.
            return in(v, 256, 1073741824) && v % 4 == 0
                       ? nullptr
                       : fail("The %s strand data block size must be between %ld and %s, and a multiple of 4.",
                              "BLOB index", 256L, (const char *)size_text(1073741824));
        case BP_SETTINGS_INDEX_COMPACT_TARGET:
            return in(v, 85, 95) ? nullptr
                                 : fail("The compact index target size must be at least %ld and no more than %ld.", 85L, 95L);
        case BP_SETTINGS_INDEX_COMPACT_TOLERANCE:
            return in(v, 5, 10) ? nullptr
                                : fail("The compact index tolerance must be at least %ld and no more than %ld.", 5L, 10L);
        case BP_SETTINGS_INDEX_MIN_SIZE: {
            int64_t cycle = g(BP_SETTINGS_INDEX_CYCLE_SIZE);
            if (ml_error_stack *e = check_cycle_size(cycle)) return e;
            if (v < 524288) return fail("The minimum index size must be at least %s.", (const char *)size_text(524288));
            int64_t maximum = g(BP_SETTINGS_INDEX_MAX_SIZE);
            // A maximum of 0 means no maximum, so the comparison is skipped; otherwise the minimum
            // may equal the maximum. Unlike the maximum, the minimum itself cannot be 0, because
            // the floor of 524288 was tested just before.
            if (maximum != 0 && v > maximum)
                return fail("The minimum index size must be less than or equal to the maximum index\nsize.");
            if (v % cycle != 0) return fail("The minimum index size must be a multiple of %s.", (const char *)size_text(cycle));
            return nullptr;
        }
        case BP_SETTINGS_INDEX_LOAD_BACKGROUND:
            return in(v, 0, 1) ? nullptr : fail("Unknown index load background setting.");
        case BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT:
        case BP_SETTINGS_INDEX_FILE_COUNT:
            return in(v, 1, 255) ? nullptr
                                 : fail("The cluster header and index file count must be at least %ld and no more than "
                                        "%ld.",
                                        1L, 255L);
        case BP_SETTINGS_CLUSTER_HEADER_FILE_GROWTH:
        case BP_SETTINGS_INDEX_FILE_GROWTH:
        case BP_SETTINGS_CLUSTER_HEADER_INDEX_FILE_GROWTH:
            return v >= 0 ? nullptr
                          : fail("The cluster header and index file growth must be at least %ld and no more than %ld.",
                                 0L, (long)I64_MAX);
        case BP_SETTINGS_INDEX_DISK_CACHE: return in(v, 0, 1) ? nullptr : fail("Unknown index disk cache setting.");
        case BP_SETTINGS_JOURNAL_FILE_SIZE:
            return in(v, 10240, 1048576) ? nullptr
                                         : fail("The journal file size must be at least %ld and no more than %ld.",
                                                10240L, 1048576L);
        case BP_SETTINGS_BITMAP_SIZE:
            // Zero stands for "Disabled" and is accepted outside the range, while 1 through 1023
            // are refused.
            return v == 0 || in(v, 1024, 536870912)
                       ? nullptr
                       : fail("The index cycle bitmap size must be at least %ld and no more than %ld, or \"Disabled\".",
                              1024L, 536870912L);
        case BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH: {
            if (v < 0) return fail("The minimum filter blocklet length must be at least 1.");
            int64_t maximum = g(BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH);
            if (v > maximum)
                return fail("The minimum filter blocklet length must be less than or equal to the\nmaximum blocklet "
                            "length (%s).",
                            (const char *)size_text(maximum));
            return nullptr;
        }
        case BP_SETTINGS_DISABLED_FILTERS:
        case BP_SETTINGS_INDEX_CYCLE_SIZE:
        case BP_SETTINGS_FILTER_SCAN_WINDOW:
        // These settings accept any value here. They need cases of their own because an active
        // field that reaches the default is treated as a missing rule. The index cycle size is
        // still checked, through the rules for the minimum and maximum index size.
        case BP_SETTINGS_SHARED_MEMORY_MODIFICATION_CHECK: return nullptr;
        case BP_SETTINGS_CLUSTER_ALLOCATE_BATCH_COUNT:
            return in(v, 1, 128) ? nullptr
                                 : fail("The cluster allocate batch count must be at least %ld and no more than %ld.", 1L,
                                        128L);
        case BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE:
            // The lower bound is one byte more than the 16 that the reuse threshold rule takes off
            // each block, so the smallest block still leaves 8 bits there. The message says less
            // than 262145, which is the same limit as 262144 included.
            return in(v, 17, 262144) ? nullptr
                                     : fail("The cluster table block size must be at least %ld bytes and less than %s.",
                                            17L, (const char *)size_text(262145));
        case BP_SETTINGS_CLUSTER_TABLE_FLUSH_PERCENT:
            return in(v, 1, 100) ? nullptr
                                 : fail("The cluster table flush percentage must be at least %ld%% and less than or "
                                        "equal to %ld%%.",
                                        1L, 100L);
        case BP_SETTINGS_CLUSTER_TABLE_CACHE_SIZE: {
            if (v < 1024)
                return fail("The cluster table cache size must be at least %ld bytes and less than %s.", 1024L,
                            (const char *)size_text(wide(uint64_t(1) << 63)));
            int64_t block = g(BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE);
            // The cache must hold two table blocks: a block of 262144 needs at least 524288. For
            // blocks of 512 or less the floor of 1024 already decides. No upper bound is tested,
            // since the 2 to the power 63 in the message is beyond any int64_t.
            if (wide(v) < 2 * wide(block))
                return fail("The cluster table cache size must be at least twice the cluster table block size, which "
                            "is %s.",
                            (const char *)size_text(block));
            return nullptr;
        }
        case BP_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD: {
            if (!in(v, 1, 2097024))
                return fail("The cluster table reuse threshold must be at least %ld and less than or equal to %ld.", 1L,
                            2097024L);
            int64_t block = g(BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE);
            // Counts the bits in a table block after 16 bytes are taken off, one bit for each
            // cluster. A block of 4096 gives 4080 * 8 = 32640. The cap of 262144 gives 262128 * 8
            // = 2097024, the fixed limit tested above. A block of 16 or less gives zero or a
            // negative count, which refuses every threshold that passed the range test.
            wide bits = (wide(block < 262144 ? block : 262144) - 16) * 8;
            if (v > bits)
                return fail("The cluster table reuse threshold must be less than or equal to the cluster table block "
                            "size (in clusters), which is %lu.",
                            (unsigned long)(long)bits);
            return nullptr;
        }
        case BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN:
        case BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN: {
            // Both ids test both pairs, so a wrong pair is reported under whichever of the two is
            // verified first. With a file count of 1 the matching run length must be exactly 1.
            // Since this comes before the floor test, a run length of 0 with a single file gets
            // this message and not the one about the limits.
            if ((g(BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN) != 1 && g(BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT) == 1) ||
                (g(BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN) != 1 && g(BP_SETTINGS_INDEX_FILE_COUNT) == 1))
                return fail("The cluster header file blocks per run and index file cycles per run settings may only be "
                            "larger than one if the corresponding file count is also larger than one.");
            if (v < 1)
                return fail("The cluster header file blocks per run and index file cycles per run settings  must be at "
                            "least %ld and no more than %ld.",
                            1L, (long)I64_MAX);
            return nullptr;
        }
        case BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY:
            if (!in(v, 1, 256))
                return fail("The blocklet index frequency must be at least %ld and less than or equal to %ld.", 1L, 256L);
            // v & (v - 1) clears the lowest set bit, so the result is zero only if there was a
            // single one: 64 & 63 is 0, while 96 & 95 is 64. The range test must come first,
            // because 0 would pass this test.
            if ((v & (v - 1)) != 0) return fail("The blocklet index frequency must be a power of 2.");
            return nullptr;
        case BP_SETTINGS_BLOB_STORES_FULL_HASH:
            return in(v, 0, 1) ? nullptr : fail("Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash.");
        // The value is a set of bits, so it is handed over as unsigned and judged as a whole by
        // the budget code, whose error is returned unchanged.
        case BP_SETTINGS_BLOB_BUDGET_OPERATIONS: return bp_blob_budget_check_mask(uint64_t(v));
        case BP_SETTINGS_BLOB_BUDGET_WINDOW:
            return v >= 16384 ? nullptr
                              : fail("The BLOB budget window size must be at least %ld and less than or equal to %ld.",
                                     16384L, (long)I64_MAX);
        case BP_SETTINGS_BLOB_BUDGET_READ_COUNT:
        case BP_SETTINGS_BLOB_BUDGET_WRITE_COUNT:
            // -1 is how "Unlimited" is stored, so it has to pass. Zero is an ordinary count and is
            // accepted as well.
            return v >= -1 ? nullptr
                           : fail("The BLOB budget read and write counts must either be \"Unlimited\", or be at least "
                                  "%ld and less than or equal to %ld.",
                                  0L, (long)I64_MAX);
        case BP_SETTINGS_BNP4_MENU_COUNT:
            return in(v, 1, 32768) ? nullptr : fail("The menu count must be between %ld and %ld.", 1L, 32768L);
        case BP_SETTINGS_BNP4_PENDING_MENU_COUNT:
            return in(v, 1, 32) ? nullptr : fail("The pending menu count must be between %ld and %ld.", 1L, 32L);
        case BP_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS:
            if (v < 0) return fail("BLOB index data growth blocks must not be less than zero, value is %ld.", (long)v);
            if (v > U32_MAX)
                return fail("BLOB index data growth blocks must be no more than %ld, value is %ld.", (long)U32_MAX, (long)v);
            return nullptr;
        case BP_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS:
            if (v < 0)
                return fail("BLOB index data free list preferred blocks must not be less than zero, value is %ld.", (long)v);
            if (v > U32_MAX)
                return fail("BLOB index data free list preferred blocks must be no more than %ld, value is %ld.",
                            (long)U32_MAX, (long)v);
            return nullptr;
        case BP_SETTINGS_CLUSTER_HEADER_VERSION: return in(v, 1, 2) ? nullptr : fail("Unsupported cluster header version.");
        case BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE:
            if (!in(v, 1048576, 1073741824))
                return fail("Cluster header buffer size must be between %ld and %ld.", 1048576L, 1073741824L);
            // Equality is accepted here, whereas the low space threshold and the minimum capacity
            // must be strictly greater than the critical threshold. Together the rules give buffer
            // <= critical < low and critical < minimum capacity, so moving the critical threshold
            // can break any of the others.
            if (v > g(BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD))
                return fail("ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings.");
            return nullptr;
        case BP_SETTINGS_CLUSTER_HEADER_RATIO:
            return in(v, 105, 500) ? nullptr : fail("Cluster header ratio must be between %ld and %ld.", 105L, 500L);
        case BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD:
        case BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD: {
            // The two thresholds are judged as a pair along with the round up size, and both ids
            // run the same chain. Verifying either one can therefore fail because of the other.
            // The else-if chain keeps only the first failure, so a single error gets the closing
            // line pushed on it.
            ml_error_stack *e = nullptr;
            int64_t low = g(BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD);
            int64_t critical = g(BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD);
            if (!in(g(BP_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE), 512, 2048))
                e = fail("Cluster header log round up size must be between %ld and %ld.", 512L, 2048L);
            else if (!in(low, 1048576, 107374182400LL))
                e = fail("Cluster header low space threshold must be between %ld and %ld.", 1048576L, 107374182400L);
            else if (!in(critical, 1048576, 107374182400LL))
                e = fail("Cluster header critical space threshold must be between %ld and %ld.", 1048576L, 107374182400L);
            else if (critical >= low)
                e = fail("Cluster header critical space threshold must be lower than the cluster header low space "
                         "threshold.");
            if (e)
                ml_error_stack_push(e, "The combination of ClusterHeaderLowSpaceThreshold and "
                                       "ClusterHeaderCriticalSpaceThreshold settings is invalid.");
            return e;
        }
        case BP_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE:
            if (v < g(BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE))
                return fail("Cluster header index buffer size must not be smaller than the optimum block size.");
            if (v > 104857600) return fail("Cluster header index buffer size must not be greater than %ld.", 104857600L);
            return nullptr;
        case BP_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY:
            if (!in(v, 1048576, 107374182400LL))
                return fail("Cluster header minimum capacity must be between %ld and %ld.", 1048576L, 107374182400L);
            // The capacity must be strictly above the critical threshold: with a threshold of
            // 1048576, a capacity of 1048576 is refused and 1048577 passes.
            if (v <= g(BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD))
                return fail("ClusterHeaderMinimumCapacity settings must be larger than "
                            "ClusterHeaderCriticalSpaceThreshold settings.");
            return nullptr;
        case BP_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE:
            return in(v, 512, 2048) ? nullptr
                                    : fail("Cluster header log round up size must be between %ld and %ld.", 512L, 2048L);
        case BP_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING:
            return in(v, 0, 1) ? nullptr
                               : fail("Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking.");
        case BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE:
            // The upper bound is the header buffer size as currently set, so shrinking that buffer
            // can make an unchanged read size fail. Zero is accepted.
            return in(v, 0, g(BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE))
                       ? nullptr
                       : fail("Cluster header min read size must be between 0 and cluster header buffer size.");
        case BP_SETTINGS_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP:
            return in(v, 0, 1) ? nullptr
                               : fail("Cluster header log roll over dump setting must be either \"Disabled\" or "
                                      "\"Enabled\".");
        case BP_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE:
            return v >= -1 ? nullptr
                           : fail("StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\"");
        case BP_SETTINGS_VERIFY_BLOCKLETS_ON_READ:
            return in(v, 0, 1) ? nullptr
                               : fail("Verify blocklets on read setting must be either \"Disabled\" or \"Enabled\".");
        case BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT:
            return in(v, 1, U32_MAX) ? nullptr
                                     : fail("CompactClustersBatchCount_ is invalid. The value must be greater than zero "
                                            "and less than %lu.",
                                            (unsigned long)U32_MAX);
        case BP_SETTINGS_FILTER_SKIP_LENGTH:
            return v <= U32_MAX ? nullptr : fail("The must filter skip length must be most %ld.", (long)U32_MAX);
        case BP_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE:
            return v >= 1048576 ? nullptr
                                : fail("The reference count verify buffer size must be between %ld and %ld.", 1048576L,
                                       (long)I64_MAX);
        case BP_SETTINGS_COMPACT_THREAD_COUNT:
            return in(v, 1, 32) ? nullptr : fail("Compact thread count must be between 1 and %ld.", 32L);
        case BP_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH:
        case BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP:
        case BP_SETTINGS_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS:
        case BP_SETTINGS_COMPACT_BLOCKLETS_WITH_SUSPECT_REFERENCES:
        case BP_SETTINGS_FILE_AFFINITIES:
        case BP_SETTINGS_BLOB_BUDGET_REPLICATION:
        case BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE:
            // One message serves this whole group of on/off settings, so it has to include the
            // setting's name to tell them apart. A new on/off setting can join by adding its case
            // label.
            return in(v, 0, 1) ? nullptr
                               : fail("Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".", enabled_text(name));
        case BP_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA:
            // The cast folds two tests into one: a negative value becomes a very large unsigned
            // number, for example -1 becomes 18446744073709551615, and fails the same comparison.
            // Zero passes and stands for "Disabled".
            return uint64_t(v) <= 109951162777600ull
                       ? nullptr
                       : fail("ClusterBodyQuarantineQuota must be a positive value no more than %s, or \"Disabled\".",
                              (const char *)size_text(109951162777600LL));
        case BP_SETTINGS_STORE_COMPACT_CLUSTERS:
            // Only the value 1 depends on cluster reuse. Turning reuse off while this setting is 1
            // makes this one fail, although the reuse setting is valid by itself.
            return v == 1 && g(BP_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS) != 1
                       ? fail("StoreCompactClusters cannot be enabled with cluster reuse disabled.")
                       : nullptr;
        case BP_SETTINGS_WORK_QUEUE_THREAD_COUNT:
            return v >= 1 ? nullptr : fail("The number of work queue threads must be between 1 and %ld.", (long)I64_MAX);
        case BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT:
            // As with the quarantine quota, the unsigned comparison also refuses negative values,
            // so 0 through 100 pass.
            return uint64_t(v) <= 100 ? nullptr : fail("Work queue throttle percent must be between %ld and %ld.", 0L, 100L);
        case BP_SETTINGS_SCRUB_TYPES: return bp_verify_scrub_types_check(uint64_t(v));
        case BP_SETTINGS_SCRUB_INTERVAL:
            return in(v, 1, U32_MAX) ? nullptr
                                     : fail("Verify scrub clusters interval must be between %ld and %ld.", 1L, (long)U32_MAX);
        case BP_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT:
            return v >= 0 ? nullptr : fail("RetrieveStreamRequestLimit must be a non-negative value.");
        case BP_SETTINGS_VERIFY_BLO_BS_THREAD_COUNT:
            return v >= 0 ? nullptr : fail("Verify BLOBs thread count must be between %ld and %ld.", 0L, (long)I64_MAX);
        case BP_SETTINGS_VERIFY_BLO_BS_BATCH_SIZE:
            return v >= 1 ? nullptr : fail("Verify BLOBs batch size must be between %ld and %ld.", 1L, (long)I64_MAX);
        case BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES:
            return in(v, 1, U32_MAX) ? nullptr : fail("%s must be a value between %ld and %ld.", name, 1L, (long)U32_MAX);
        case BP_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE:
            return v >= -1 ? nullptr : fail("RetrieveStreamNetworkBufferSize must be a non-negative value.");
        case BP_SETTINGS_DEFERRED_BLOB_STITCH_COUNT:
            return v >= 0 ? nullptr : fail("DeferredBLOBStitchCount must be a positive value or \"Disabled\".");
        case BP_SETTINGS_DEFERRED_BLOB_STITCH_SOURCES:
            return v >= 0 ? nullptr : fail("DeferredBLOBStitchSources must be a positive value or \"Disabled\".");
        case BP_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE:
            return v >= 1 ? nullptr : fail("Verify references online batch size must be greater than 0.");
        case BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT:
            return v >= 1 ? nullptr : fail("VerifyBlockletsThreadCount must be between %ld and %ld.", 1L, (long)I64_MAX);
        case BP_SETTINGS_CLUSTER_QUEUE_MAX_HEADER_APPEND_BATCH:
            return in(v, 1, U32_MAX) ? nullptr
                                     : fail("ClusterQueueMaxHeaderAppendBatch must be between %ld and %ld.", 1L,
                                            (long)U32_MAX);
        case BP_SETTINGS_CACHED_BLOB_STITCH_SOURCES:
            return v >= 0 ? nullptr : fail("CachedBLOBStitchSources must be a positive value or \"Disabled\".");
        case BP_SETTINGS_BLOB_TREE_REPAIR_BATCH_BLOCKS: {
            int64_t block = g(BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE);
            // The block size is about to be a divisor and may not have been verified, so its own
            // rule is repeated here. Without this, a block size of 0 would divide by zero.
            if (!in(block, 256, 1073741824) || block % 4 != 0)
                return fail("The %s strand data block size must be between %ld and %s, and a multiple of 4.",
                            "BLOB index", 256L, (const char *)size_text(1073741824));
            // Caps the batch so that blocks times block size stays within 32 bits. A block size of
            // 4096 allows up to 1048575 blocks, and the largest one, 1073741824, allows 3. The
            // block size limits keep this at 1 or more, so some value can always pass.
            int64_t high = U32_MAX / block;
            return in(v, 1, high) ? nullptr : fail("%s must be a value between %ld and %ld.", name, 1L, (long)high);
        }
        case BP_SETTINGS_S3_REQUEST_TIMEOUT:
            return v >= 1 ? nullptr : fail("S3RequestTimeout value %ld, must be greater than 0.", (long)v);
        case BP_SETTINGS_S3_REQUEST_RETRY_COUNT:
            // -1 is how "Infinite" is stored; 0 is accepted too.
            return v >= -1 ? nullptr
                           : fail("S3RequestRetryCount value %ld, must be \"Infinite\" or at least 0.", (long)v);
        case BP_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO:
            return in(v, 1, 1000) ? nullptr
                                  : fail("Cluster header log base rewrite ratio must be between %ld and %ld.", 1L, 1000L);
        case BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES:
            return in(v, 1, 10) ? nullptr
                                : fail("Cluster header log low space grades must be between %ld and %ld.", 1L, 10L);
        case BP_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT:
            return v >= -1 ? nullptr
                           : fail("ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\".");
        case BP_SETTINGS_LIBERATE_CLUSTER_COUNT:
            return v >= 1 ? nullptr : fail("Liberate cluster count must be a positive integer.");
        case BP_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT:
            return v >= 1 ? nullptr : fail("BLOB tree defragmentation thread count must be a positive integer.");
        case BP_SETTINGS_LIBERATE_FLUSH_COUNT:
            return v >= 1 ? nullptr : fail("Liberate flush count must be a positive integer.");
        case BP_SETTINGS_LIBERATE_BLOB_BUFFER_SIZE:
            return v >= 0 ? nullptr : fail("Liberate BLOB buffer size must be a positive integer or \"Disabled\".");
        default:
            // An active integer setting that gets here has no rule, which is a mistake in this
            // switch and not in the settings. Every integer setting added to the table as active
            // therefore needs a case above, even if it only returns null.
            if (bp_settings_is_active_field(id))
                ML_FAIL("Missing setting in bp_settings_verify()!\nMissing setting is %s, value is %ld.", name, (long)v);
            return nullptr;
    }
}

// Picks the string or the integer rules for one setting and returns null when it passes. On
// failure the error stack is handed to the caller. Only the rule for id is applied, so a null
// result says nothing about the settings it was compared with.
ml_error_stack *bp_settings_verify(const bp_settings_t *s, uint64_t id) {
    bp_settings_check(s);
    // Tested before id is used for any lookup. An id past the end is a mistake in the caller, so
    // it goes to ML_FAIL and not into a settings error.
    if (id >= BP_SETTINGS_COUNT) {
        ML_FAIL("Settings field %lu out of range.", (unsigned long)id);
        return nullptr;
    }
    ml_error_stack *e;
    // String settings are sorted out first because the integer getter is meant for the rest.
    // Inactive integer settings pass without a check, except for the two cluster run sizes: those
    // still go to their rule, so a value other than zero is refused.
    if (bp_settings_is_string_field(id))
        e = verify_string(s, id);
    else if (!bp_settings_is_active_field(id) && id != BP_SETTINGS_CLUSTER_RUN_SIZE && id != BP_SETTINGS_MAX_CLUSTER_RUN_SIZE)
        e = nullptr;
    else
        e = verify_integer(s, id);
    // Some errors are made by other code, such as the block size, budget mask and scrub type
    // checks. Setting the code here gives every failure the same one, whatever its source.
    if (e) ml_error_stack_set_code(e, BP_ERROR_BAD_SETTINGS);
    return e;
}

// Verifies the settings in id order and returns the first failure, leaving the later ones
// unchecked. The id pointer may be null; otherwise it receives the failing id, or
// BP_SETTINGS_COUNT when all pass, so that value can be told apart from any real setting.
ml_error_stack *bp_settings_verify_all(const bp_settings_t *s, uint64_t *id) {
    for (uint64_t i = 0; i < BP_SETTINGS_COUNT; i++) {
        ml_error_stack *e = bp_settings_verify(s, i);
        if (e) {
            if (id) *id = i;
            return e;
        }
    }
    if (id) *id = BP_SETTINGS_COUNT;
    return nullptr;
}

// Compares one setting between the two objects: the maximum number of BLOB sub-trees may stay the
// same or grow but not shrink. With a current value of 8, an update to 8 or 16 passes and 4 is
// refused. The new value's own range is not tested here; that is the job of bp_settings_verify.
ml_error_stack *bp_settings_check_update(const bp_settings_t *current, const bp_settings_t *update) {
    int64_t now = bp_settings_get_integer(current, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES);
    int64_t next = bp_settings_get_integer(update, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES);
    if (next < now)
        return fail("%s is currently set to %ld. It cannot be set lower than this.",
                    bp_settings_name_of(BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES), (long)now);
    return nullptr;
}
