// Regular expressions over PCRE2. Each object holds one compiled pattern
// whose memory functions are the default bank's, so the pattern is freed
// through the same bank; match data is made from the bank for each match
// and released before the call returns. Objects share no state.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/runtime/ml_regexp.h"

#include <pcre2.h>
#include <string.h>

#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// A zero-byte request asks the bank for one byte, so PCRE2 gets a real block back. PCRE2 takes a
// null return as out of memory and fails the call that needed it.
void *bank_allocate(PCRE2_SIZE size, void *) { return mb_try_allocate(size == 0 ? 1 : size); }

void bank_free(void *block, void *) {
    if (block != nullptr) mb_free(block);
}

// A general context that routes PCRE2's memory to the default bank; the
// context itself comes from the bank too and is freed by the caller.
pcre2_general_context *bank_context() {
    // The last argument is the user data that PCRE2 hands to both callbacks as their second
    // parameter; neither uses it.
    pcre2_general_context *g = pcre2_general_context_create(bank_allocate, bank_free, nullptr);
    ML_ASSERT(g != nullptr, "Unable to allocate a regular expression context.");
    return g;
}

pcre2_code *code_of(const ml_regexp *r) { return static_cast<pcre2_code *>(r->compiled); }

}  // namespace

// On success returns null and leaves in *out an object the caller must end with ml_regexp_destroy.
// On a compile error *out stays null and the caller owns the returned error stack.
ml_error_stack *ml_regexp_create(ml_regexp **out, const char *pattern, uint32_t flags) {
    *out = nullptr;
    pcre2_general_context *g = bank_context();
    pcre2_compile_context *c = pcre2_compile_context_create(g);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                      (flags & ML_REGEXP_CASELESS) ? PCRE2_CASELESS : 0, &error, &offset, c);
    // Both contexts can go before the pattern does: PCRE2 copies the memory functions into each
    // object it makes, so the compiled code can still free itself later.
    pcre2_compile_context_free(c);
    pcre2_general_context_free(g);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        // A negative result means an unknown code or a message too long for the buffer; either way
        // the text is replaced by a fixed one.
        if (pcre2_get_error_message(error, message, sizeof message) < 0)
            strcpy(reinterpret_cast<char *>(message), "unknown error");
        return ml_error_stack_create(-1, "Unable to create regexp, %s at character %i",
                                     reinterpret_cast<const char *>(message),
                                     static_cast<int>(offset));
    }
    ml_regexp *r = static_cast<ml_regexp *>(mb_allocate(sizeof(ml_regexp)));
    r->magic1 = ML_REGEXP_MAGIC1;
    r->compiled = code;
    r->slots = 1;
    // Counts every '(', also escaped ones and those of non-capturing groups, so slots is an upper
    // bound on the groups plus the whole match. "(a+)(x)?(b+)" gives 4; "\\((a)" gives 3 where 2
    // would do.
    for (const char *p = pattern; *p != '\0'; ++p)
        if (*p == '(') ++r->slots;
    r->magic2 = ML_REGEXP_MAGIC2;
    *out = r;
    return nullptr;
}

void ml_regexp_check(const ml_regexp *r, uint32_t) {
    ML_ASSERT(r != nullptr, "ml_regexp_check: Regexp is NULL.");
    // Reached when the assertion handler returns; stops the magic numbers from being read through
    // null.
    if (r == nullptr) return;
    ML_ASSERT(r->magic1 == ML_REGEXP_MAGIC1, "ml_regexp_check: Regexp MAG1.");
    ML_ASSERT(r->magic2 == ML_REGEXP_MAGIC2, "ml_regexp_check: Regexp MAG2.");
}

void ml_regexp_matches(const ml_regexp *r, const char *subject, uint64_t length, uint64_t slots,
                       array *matches) {
    ml_regexp_check(r, ML_CHECK_QUICK);
    // The records are copied in by element size, so an array of another size is refused and left
    // unchanged.
    if (array_get_element_size(matches) != sizeof(ml_regexp_match_t)) {
        ML_FAIL("ml_regexp_matches: p_matches not an array of ml_regexp_match_t.");
        return;
    }
    if (slots == 0) slots = r->slots;
    pcre2_general_context *g = bank_context();
    pcre2_match_data *data = pcre2_match_data_create(static_cast<uint32_t>(slots), g);
    ML_ASSERT(data != nullptr, "Unable to allocate regular expression match data.");
    int rc = pcre2_match(code_of(r), reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0, data,
                         nullptr);
    // A positive rc is the highest group that took part, plus one, so trailing unused groups get
    // no record: "(a)|(b)" on "a" gives 2. Zero means too few slots and negative means no match or
    // an error; both leave the array empty.
    uint64_t count = rc > 0 ? static_cast<uint64_t>(rc) : 0;
    array_set_length(matches, count);
    PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
    for (uint64_t i = 0; i < count; ++i) {
        ml_regexp_match_t m{-1, -1};
        // An unused group below the highest used one still has a record, which keeps both offsets
        // at -1.
        if (ovector[2 * i] != PCRE2_UNSET) {
            m.start = static_cast<int64_t>(ovector[2 * i]);
            m.end = static_cast<int64_t>(ovector[2 * i + 1]);
        }
        array_set(matches, i, &m);
    }
    pcre2_match_data_free(data);
    pcre2_general_context_free(g);
}

// With whole set, only the first match found is compared with the subject's bounds; no other
// alternative is tried. "a|ab" on "ab" finds [0, 1) and so gives false.
bool ml_regexp_match(const ml_regexp *r, const char *subject, uint64_t length, bool whole) {
    array *matches = array_create(sizeof(ml_regexp_match_t));
    ml_regexp_matches(r, subject, length, 0, matches);
    bool result = array_get_length(matches) > 0;
    if (result && whole) {
        const auto *m = static_cast<const ml_regexp_match_t *>(array_get(matches, 0));
        result = m->start == 0 && m->end == static_cast<int64_t>(length);
    }
    array_destroy(matches);
    return result;
}

void ml_regexp_destroy(ml_regexp *r) {
    ml_regexp_check(r, ML_CHECK_QUICK);
    // The pattern goes first, while the record still holds its pointer; the dead marks are written
    // before the record itself is freed.
    pcre2_code_free(code_of(r));
    r->compiled = nullptr;
    r->magic1 = ML_REGEXP_DEAD1;
    r->magic2 = ML_REGEXP_DEAD2;
    mb_free(r);
}
