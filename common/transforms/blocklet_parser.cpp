// Blocklet parser registry, parser handle and cut divisor (see the header).
#include "common/transforms/blocklet_parser.h"

#include <math.h>
#include <string.h>

#include "common/runtime/mem_aligned.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_string.h"
#include "common/transforms/pf_fixed.h"
#include "common/transforms/pf_flex5.h"
#include "common/transforms/pf_md5.h"
#include "common/transforms/pf_playback.h"

namespace {

// Maps parser ids and names to entry functions, wraps an entry function in a checked handle, and
// works out and checks blocklet lengths. Whatever a parser does goes through its one entry
// function, selected by an operation code: lookups call it without state, while handle calls pass
// the state block the handle owns. A caller finds an entry, creates a handle, checks outside
// lengths against the entry, sets them, and destroys the handle at the end. The length check runs
// the divisor computation itself, so lengths with too small a divisor are refused before a parser
// gets them.
struct registry_row {
    pf_entry entry;
    int32_t id;
};

// Table order decides which version an id yields.
const registry_row kRegistry[] = {
    {pf_fixed, PF_ID_FIXED},    {pf_flex5_03, PF_ID_FLEX5}, {pf_flex5_02, PF_ID_FLEX5},
    {pf_flex5_01, PF_ID_FLEX5}, {pf_flex5_ck, PF_ID_FLEX5}, {pf_md5, PF_ID_MD5},
    {pf_playback, PF_ID_PLAYBACK}, {nullptr, PF_ID_NONE},
};

// An entry function returns each result as a 64-bit integer, so a text comes back as a pointer
// held in that integer. No state is passed, which lets names be read before a handle exists.
const char *text_of(pf_entry entry, uint32_t op) {
    return reinterpret_cast<const char *>(static_cast<uintptr_t>(entry(op, nullptr, 0, 0)));
}

bool same_name(const char *a, const char *b) { return ml_string_equal(a, b, ML_CASE_INSENSITIVE); }

// Values of 2^63 and above are halved, converted and doubled.
double to_double(uint64_t v) {
    // The shift drops the lowest bit, which a double with its 53-bit significand could not hold at
    // this size anyway.
    if (v >= (uint64_t{1} << 63)) return 2.0 * static_cast<double>(v >> 1);
    return static_cast<double>(v);
}

}  // namespace

pf_entry blocklet_parser_find(int32_t id) {
    // Rows are tried in table order, so Flex5 gives pf_flex5_03 where it is available, else
    // pf_flex5_02, and so on down to pf_flex5_ck. The row with the null entry ends the walk, so
    // PF_ID_NONE finds nothing although that row carries it.
    for (const registry_row *row = kRegistry; row->entry != nullptr; ++row)
        if (row->id == id && row->entry(PF_OP_AVAILABLE, nullptr, 0, 0) != 0) return row->entry;
    return nullptr;
}

bool blocklet_parser_is_available(pf_entry entry) {
    return entry(PF_OP_AVAILABLE, nullptr, 0, 0) != 0;
}

// Availability plays no part here: a family name is recognised even when none of its versions can
// run, and the lookup by id then gives null.
int32_t blocklet_parser_id_from_name(const char *name) {
    for (const registry_row *row = kRegistry; row->entry != nullptr; ++row)
        if (same_name(text_of(row->entry, PF_OP_NAME), name)) return row->id;
    return PF_ID_NONE;
}

pf_entry blocklet_parser_find_by_name(const char *name) {
    int32_t id = blocklet_parser_id_from_name(name);
    // A family name is settled here and does not fall through to the version names, so the result
    // is null when the family has no available version.
    if (id != PF_ID_NONE) return blocklet_parser_find(id);
    for (const registry_row *row = kRegistry; row->entry != nullptr; ++row)
        if (same_name(text_of(row->entry, PF_OP_VERSION), name)) return row->entry;
    return nullptr;
}

// Reports the first fault found and returns, so it does not stop a misuse by itself. The entry
// function is called only after the first magic number has matched and the pointer is not null,
// because a damaged handle could hold any address there.
void blocklet_parser_check(const blocklet_parser *parser) {
    if (parser == nullptr) {
        ML_FAIL("Parser is NULL.");
        return;
    }
    if (parser->magic1 != BLOCKLET_PARSER_MAGIC1) {
        ML_FAIL("Mag1.");
        return;
    }
    if (parser->entry == nullptr || parser->entry(PF_OP_IDENTIFY, nullptr, 0, 0) != PF_IDENTITY) {
        ML_FAIL("Function.");
        return;
    }
    if (parser->magic2 != BLOCKLET_PARSER_MAGIC2) ML_FAIL("Mag2.");
}

blocklet_parser *blocklet_parser_create(pf_entry entry) {
    if (entry == nullptr || entry(PF_OP_IDENTIFY, nullptr, 0, 0) != PF_IDENTITY) {
        ML_FAIL("Not a blocklet parser function.");
        return nullptr;
    }
    uint64_t size = entry(PF_OP_STATE_SIZE, nullptr, 0, 0);
    auto *parser = static_cast<blocklet_parser *>(mem_aligned_allocate(sizeof(blocklet_parser), 64));
    // A parser without state still gets one byte, so state is a real allocation that can be
    // zeroed, passed on and freed like any other.
    parser->state = mem_aligned_allocate(size == 0 ? 1 : size, 512);
    memset(parser->state, 0, size == 0 ? 1 : size);
    parser->entry = entry;
    parser->magic1 = BLOCKLET_PARSER_MAGIC1;
    parser->magic2 = BLOCKLET_PARSER_MAGIC2;
    // The state is zeroed and the handle's fields are set before the parser initialises itself.
    // The lengths it reports from here on are its defaults until a setter changes them.
    entry(PF_OP_INITIALISE, parser->state, 0, 0);
    blocklet_parser_check(parser);
    return parser;
}

void blocklet_parser_destroy(blocklet_parser *parser) {
    blocklet_parser_check(parser);
    if (parser == nullptr) return;
    // The first magic number is overwritten before the parser finalises its state, so a check made
    // from here on reports the handle. The state is freed once the entry function is done with it,
    // and the handle itself last.
    parser->magic1 = BLOCKLET_PARSER_DEAD1;
    parser->entry(PF_OP_FINALISE, parser->state, 0, 0);
    mem_aligned_free(parser->state);
    parser->state = nullptr;
    parser->magic2 = BLOCKLET_PARSER_DEAD2;
    mem_aligned_free(parser);
}

namespace {

// Common path of the getters and setters: a setter passes its value as argument b, a getter leaves
// it 0, and argument a is 0 for both.
uint64_t call(const blocklet_parser *parser, uint32_t op, uint64_t b = 0) {
    blocklet_parser_check(parser);
    return parser->entry(op, parser->state, 0, b);
}

const char *call_text(const blocklet_parser *parser, uint32_t op) {
    blocklet_parser_check(parser);
    return text_of(parser->entry, op);
}

}  // namespace

const char *blocklet_parser_name(const blocklet_parser *p) { return call_text(p, PF_OP_NAME); }
const char *blocklet_parser_version_name(const blocklet_parser *p) {
    return call_text(p, PF_OP_VERSION);
}
const char *blocklet_parser_description(const blocklet_parser *p) {
    return call_text(p, PF_OP_DESCRIPTION);
}
uint64_t blocklet_parser_get_min(const blocklet_parser *p) { return call(p, PF_OP_GET_MINIMUM); }
uint64_t blocklet_parser_get_mean(const blocklet_parser *p) { return call(p, PF_OP_GET_MEAN); }
uint64_t blocklet_parser_get_max(const blocklet_parser *p) { return call(p, PF_OP_GET_MAXIMUM); }
void blocklet_parser_set_min(blocklet_parser *p, uint64_t v) { call(p, PF_OP_SET_MINIMUM, v); }
void blocklet_parser_set_mean(blocklet_parser *p, uint64_t v) { call(p, PF_OP_SET_MEAN, v); }
void blocklet_parser_set_max(blocklet_parser *p, uint64_t v) { call(p, PF_OP_SET_MAXIMUM, v); }

// With M = mean - min and P = max - min, this solves x^(P+1) - (M+1)x + M = 0. Away from x = 1
// that is the same as x + x^2 + ... + x^P = M, the expected length beyond the minimum when x is
// the chance that a position is no cut. The divisor is 1 / (1 - x): for 512 / 2048 / 8192, M is
// 1536, P is 7680 and the result is 1549.
uint64_t blocklet_parser_divisor(uint64_t min, uint64_t mean, uint64_t max) {
    double dmin = to_double(min), dmean = to_double(mean), dmax = to_double(max);
    double M = dmean - dmin;
    double P = dmax - dmin;
    double c = dmin - dmean - 1.0;
    double x = 1.0 - 1.0 / M;
    // x = 1 solves the equation for any lengths, so the start decides which root is found. For a
    // large M the start lies just below 1. For M from 1 to 9 it is under 0.9 and is moved to 1 or
    // above, from where the iteration ends at 1 or in NaN and the mean is used instead.
    if (x < 0.9) x += 1.0;
    for (int i = 0; i < 1000; ++i) {
        double next = x - (pow(x, P + 1.0) + c * x + M) / ((P + 1.0) * pow(x, P) + c);
        // Stops when a step no longer changes x. The limit of 1000 steps ends a run that switches
        // between neighbouring values or has become NaN, which never equals itself.
        if (next == x) break;
        x = next;
    }
    double r = 1.0 / (1.0 - x);
    uint64_t value = mean;
    if (!isinf(r) && !isnan(r)) {
        double rounded = r;
        // Below this size the value is rounded to the nearest integer with halves going up, so
        // 1548.5 gives 1549. From here on a double has no fraction to round.
        if (fabs(r) < 4503599627370496.0) {  // 2^52
            double f = floor(r);
            rounded = (r - f < 0.5) ? f : ceil(r);
        }
        // A result below 1 or above the maximum leaves the mean in place. The last test keeps the
        // cast defined, because a huge maximum can itself round up to 2^64.
        if (!(rounded < 1.0) && !(rounded > dmax) && rounded < 18446744073709551616.0)
            value = static_cast<uint64_t>(rounded);
    }
    return misc_find_nearest_prime(value);
}

ml_error_stack *blocklet_parser_check_lengths(pf_entry entry, uint64_t min, uint64_t mean,
                                              uint64_t max) {
    if (entry == nullptr || entry(PF_OP_IDENTIFY, nullptr, 0, 0) != PF_IDENTITY)
        return ml_error_stack_create(ML_ERROR_INVALID, "Not a blocklet parser.");
    const char *family = text_of(entry, PF_OP_NAME);
    if (same_name(family, "Fixed")) {
        if (mean < 64)
            return ml_error_stack_create(ML_ERROR_INVALID,
                                         "Fixed blocklet length %lu is below 64.",
                                         static_cast<unsigned long>(mean));
        return nullptr;
    }
    if (same_name(family, "MD5")) {
        // The order of the tests keeps the unsigned arithmetic in range: once max is at most
        // 102400 and above min, min + 64 cannot overflow and max - 64 cannot wrap. With 128 and
        // 8192 as the limits, the mean may be 192 to 8128.
        if (min <= 63 || max > 102400 || max <= min || mean < min + 64 || mean > max - 64)
            return ml_error_stack_create(
                ML_ERROR_INVALID,
                "Blocklet lengths %lu / %lu / %lu are not allowed for the MD5 parser.",
                static_cast<unsigned long>(min), static_cast<unsigned long>(mean),
                static_cast<unsigned long>(max));
        return nullptr;
    }
    if (min < 64)
        return ml_error_stack_create(ML_ERROR_INVALID,
                                     "Minimum blocklet length %lu is below 64.",
                                     static_cast<unsigned long>(min));
    if (max > PF_MAXIMUM_LENGTH_LIMIT)
        return ml_error_stack_create(ML_ERROR_INVALID,
                                     "Maximum blocklet length %lu is above %lu.",
                                     static_cast<unsigned long>(max),
                                     static_cast<unsigned long>(PF_MAXIMUM_LENGTH_LIMIT));
    // Equal lengths are refused too, as P in the divisor equation would be 0.
    if (min >= max)
        return ml_error_stack_create(
            ML_ERROR_INVALID, "Minimum blocklet length %lu is not below the maximum %lu.",
            static_cast<unsigned long>(min), static_cast<unsigned long>(max));
    // The divisor falls back to the mean; an unbounded mean would make the
    // prime search unbounded too.
    if (mean > PF_MAXIMUM_LENGTH_LIMIT)
        return ml_error_stack_create(ML_ERROR_INVALID,
                                     "Mean blocklet length %lu is above %lu.",
                                     static_cast<unsigned long>(mean),
                                     static_cast<unsigned long>(PF_MAXIMUM_LENGTH_LIMIT));
    // Comes last because it relies on the bounds above. 64 / 3 / 128 passes all of them, yet its
    // divisor is 3 and it is refused.
    uint64_t d = blocklet_parser_divisor(min, mean, max);
    if (d < 5)
        return ml_error_stack_create(
            ML_ERROR_INVALID,
            "Blocklet lengths %lu / %lu / %lu give a cut divisor of %lu, below 5.",
            static_cast<unsigned long>(min), static_cast<unsigned long>(mean),
            static_cast<unsigned long>(max), static_cast<unsigned long>(d));
    return nullptr;
}
