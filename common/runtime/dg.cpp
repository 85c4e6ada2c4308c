// Diagnostic counters: creation, arithmetic, the sentence and the tuple text
// with its parser. The parser reads only what the tuple text can hold and
// answers false on anything else; it never asserts.
#include "common/runtime/dg.h"

#include <stdio.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Keeps eight diagnostic counters in a tuple and treats them as one array, so that adding,
// comparing, writing and parsing are loops over the same index. That index also selects the letter
// in the tuple text, so field order and letter order must agree. The tuple text omits zero
// counters and dg_parse restores them by clearing first. The sentence, the severity and the total
// use only the five diagnostic classes and ignore the last three counters.
constexpr char kLetters[8] = {'W', 'E', 'S', 'F', 'A', 'X', 'Y', 'Z'};
constexpr const char *kTupNames[8] = {"war", "err", "sev", "fat", "ass", "usr1", "usr2", "usr3"};
// Applied by both dg_tup and dg_parse, so the writer produces no number the parser would refuse.
constexpr uint64_t kMaxValue = 4294967295u;

// Relies on the eight counters lying side by side in the tuple, starting with warnings and in the
// order of kLetters. Moving or inserting a field changes what every loop here reads.
uint64_t *counters(dg_tuple *t) { return &t->warnings; }
const uint64_t *counters(const dg_tuple *t) { return &t->warnings; }

}  // namespace

// The tuple starts with all counters at zero and is given back through dg_destroy.
dg_tuple *dg_create() {
    auto *t = static_cast<dg_tuple *>(mb_allocate(sizeof(dg_tuple)));
    dg_clear(t);
    return t;
}

void dg_destroy(dg_tuple *t) {
    if (t == nullptr) return;
    dg_clear(t);
    mb_free(t);
}

void dg_clear(dg_tuple *t) { memset(t, 0, sizeof(*t)); }

void dg_copy(dg_tuple *destination, const dg_tuple *source) { *destination = *source; }

// Sums are not limited here, so a counter can grow past what dg_tup is willing to write.
void dg_add(dg_tuple *destination, const dg_tuple *source) {
    for (int i = 0; i < 8; i++) counters(destination)[i] += counters(source)[i];
}

bool dg_equal(const dg_tuple *a, const dg_tuple *b) {
    for (int i = 0; i < 8; i++) {
        if (counters(a)[i] != counters(b)[i]) return false;
    }
    return true;
}

// Warnings are included in the total; the three user counters are not.
uint64_t dg_error_count(const dg_tuple *t) {
    return t->warnings + t->errors + t->severe_errors + t->fatal_errors + t->assertion_errors;
}

// Tests from the most severe class down, so the first non-zero counter decides. User counters
// alone give 0.
uint32_t dg_severity(const dg_tuple *t) {
    if (t->assertion_errors != 0) return 5;
    if (t->fatal_errors != 0) return 4;
    if (t->severe_errors != 0) return 3;
    if (t->errors != 0) return 2;
    if (t->warnings != 0) return 1;
    return 0;
}

char *dg_str(const dg_tuple *t, char *text) {
    struct Item {
        uint64_t count;
        const char *format;
    };
    // Most severe first.
    const Item all[5] = {{t->assertion_errors, "%1lu Assertion error"},
                         {t->fatal_errors, "%1lu Fatal error"},
                         {t->severe_errors, "%1lu Severe error"},
                         {t->errors, "%1lu Error"},
                         {t->warnings, "%1lu Warning"}};
    Item items[5];
    int n = 0;
    for (const Item &i : all) {
        // Zero counters are dropped first, so the separators below depend only on how many items
        // are really printed.
        if (i.count != 0) items[n++] = i;
    }
    if (n == 0) {
        strcpy(text, "SUCCESS: No diagnostics.");
        return text;
    }
    size_t at = static_cast<size_t>(
        snprintf(text, DG_STR_SIZE, "There %s ", items[0].count == 1 ? "was" : "were"));
    for (int i = 0; i < n; i++) {
        at += static_cast<size_t>(snprintf(text + at, DG_STR_SIZE - at, items[i].format,
                                           static_cast<unsigned long>(items[i].count)));
        if (items[i].count != 1) at += static_cast<size_t>(snprintf(text + at, DG_STR_SIZE - at, "s"));
        // Counts the items still to come: two or more call for a comma, exactly one for "and",
        // none for the full stop.
        const int following = n - i - 1;
        if (following > 1) {
            at += static_cast<size_t>(snprintf(text + at, DG_STR_SIZE - at, ", "));
        } else if (following == 1) {
            at += static_cast<size_t>(snprintf(text + at, DG_STR_SIZE - at, " and "));
        }
    }
    snprintf(text + at, DG_STR_SIZE - at, ".");
    return text;
}

// Writes the non-zero counters in letter order, so 2 errors and 1 warning give "(W1,E2)" and an
// empty tuple gives "()". At most this takes 98 bytes: eight letters with ten digits each, seven
// commas, two brackets and the terminator.
char *dg_tup(const dg_tuple *t, char *text) {
    size_t at = 0;
    text[at++] = '(';
    bool first = true;
    for (int i = 0; i < 8; i++) {
        uint64_t v = counters(t)[i];
        if (v == 0) continue;
        // An oversized counter is reported and left out, so the rest of the text stays readable by
        // dg_parse.
        if (v > kMaxValue) {
            ml_assertion_failure(__FILE__, "", __LINE__, "dg_tup: %s.", kTupNames[i]);
            continue;
        }
        at += static_cast<size_t>(snprintf(text + at, DG_TUP_SIZE - at, "%s%c%lu", first ? "" : ",",
                                           kLetters[i], static_cast<unsigned long>(v)));
        first = false;
    }
    text[at++] = ')';
    text[at] = '\0';
    return text;
}

// The tuple is cleared first and filled as the text is read, so after a false result it may hold
// the counters read before the fault.
bool dg_parse(dg_tuple *t, const char *text) {
    dg_clear(t);
    if (text == nullptr || *text != '(') return false;
    const char *p = text + 1;
    if (p[0] == ')' ) return p[1] == '\0';
    int next = 0;  // the first letter index still allowed
    for (;;) {
        int index = -1;
        // Starting at next enforces letter order and rules out repeats: after E in "(E2,W1)" the
        // search begins at S, so W is not found. A comma before the closing bracket fails here as
        // well.
        for (int i = next; i < 8; i++) {
            if (*p == kLetters[i]) {
                index = i;
                break;
            }
        }
        if (index < 0) return false;
        p++;
        if (*p < '1' || *p > '9') return false;  // no digits, or a leading zero
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            // Checked after every digit, so the value stays far below the 64-bit limit however
            // many digits follow.
            if (v > kMaxValue) return false;
            p++;
        }
        counters(t)[index] = v;
        next = index + 1;
        if (*p == ',') {
            p++;
            continue;
        }
        // The bracket must be the last character; trailing text makes the whole input invalid.
        if (*p == ')' && p[1] == '\0') return true;
        return false;
    }
}
