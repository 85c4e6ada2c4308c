// I/O statistics records: in-place and bank-allocated forms, the adders and
// the getters. Adders check the record's magic words.
#include "common/runtime/iostat.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Keeps a record of counters between two magic words and updates each counter with a separate
// atomic operation. Whole-record work such as init, reset and merge walks the counters as an array
// starting at opens, so they must stay adjacent, of one type, and with opens first. Adders, reset
// and merge pass through usable, which ignores NULL quietly and reports a damaged record before
// refusing it. A record goes from iostat_init or iostat_create to iostat_fini or iostat_destroy,
// and the getters read without any check.
ml_atomic64 *first(io_stat *s) { return &s->opens; }
const ml_atomic64 *first(const io_stat *s) { return &s->opens; }
// Must equal the number of ml_atomic64 members from opens to adjust_bytes; a counter added to the
// record needs this raised too.
constexpr int kCounters = 14;

// Adder check: false (after the report) when the record is bad.
bool usable(const io_stat *s) {
    // Tested first because iostat_check would report a NULL, which is allowed here.
    if (s == nullptr) return false;
    iostat_check(s);
    // iostat_check only reports and returns nothing, so the words are compared again to get the
    // answer.
    return s->magic1 == IOSTAT_MAGIC1 && s->magic2 == IOSTAT_MAGIC2;
}

}  // namespace

void iostat_check(const io_stat *s) {
    if (s == nullptr) {
        ML_FAIL("iostat_check: NULL.");
        return;
    }
    // Returning after the first mismatch gives at most one report per check.
    if (s->magic1 != IOSTAT_MAGIC1) {
        ML_FAIL("iostat_check: MAG1");
        return;
    }
    if (s->magic2 != IOSTAT_MAGIC2) ML_FAIL("iostat_check: MAG2");
}

// Does not look at the old contents, so it can be used on raw memory.
void iostat_init(io_stat *s) {
    s->magic1 = IOSTAT_MAGIC1;
    for (int i = 0; i < kCounters; i++) ml_atomic64_init(&first(s)[i], 0);
    s->magic2 = IOSTAT_MAGIC2;
}

void iostat_fini(io_stat *s) {
    iostat_check(s);
    for (int i = 0; i < kCounters; i++) ml_atomic64_fini(&first(s)[i]);
    // Once these words are in place, a later adder call on the record reports MAG1 and changes
    // nothing.
    s->magic1 = IOSTAT_DEAD1;
    s->magic2 = IOSTAT_DEAD2;
}

void iostat_init_opt(io_stat *s) {
    if (s != nullptr) iostat_init(s);
}

void iostat_fini_opt(io_stat *s) {
    if (s != nullptr) iostat_fini(s);
}

io_stat *iostat_create() {
    auto *s = static_cast<io_stat *>(mb_allocate(sizeof(io_stat)));
    iostat_init(s);
    return s;
}

void iostat_destroy(io_stat *s) {
    if (s == nullptr) return;
    iostat_fini(s);
    mb_free(s);
}

void iostat_reset(io_stat *s) {
    if (!usable(s)) return;
    for (int i = 0; i < kCounters; i++) ml_atomic64_set(&first(s)[i], 0);
}

void iostat_merge(io_stat *destination, const io_stat *source) {
    // A bad destination ends the test, so the source is then not checked or reported.
    if (!usable(destination) || !usable(source)) return;
    for (int i = 0; i < kCounters; i++) {
        // Adds to what is there and leaves the source unchanged: 5 merged with 3 gives 8. Counters
        // are read one after another, so concurrent adders may show up in some and not in others.
        ml_atomic64_add(&first(destination)[i], ml_atomic64_get(&first(source)[i]));
    }
}

void iostat_add_opens(io_stat *s, uint64_t n) {
    if (usable(s)) ml_atomic64_add(&s->opens, n);
}

void iostat_add_seeks(io_stat *s, uint64_t n) {
    if (usable(s)) ml_atomic64_add(&s->seeks, n);
}

void iostat_add_reads(io_stat *s, uint64_t calls, uint64_t bytes) {
    if (!usable(s)) return;
    // Two separate additions, so a reader in between can see the call without its bytes.
    ml_atomic64_add(&s->reads, calls);
    ml_atomic64_add(&s->read_bytes, bytes);
}

void iostat_add_writes(io_stat *s, uint64_t calls, uint64_t bytes) {
    if (!usable(s)) return;
    ml_atomic64_add(&s->writes, calls);
    ml_atomic64_add(&s->write_bytes, bytes);
}

void iostat_add_extends(io_stat *s, uint64_t count, uint64_t bytes) {
    // With zero bytes the count is dropped as well: a count of 1 with 0 bytes leaves extends
    // unchanged.
    if (!usable(s) || bytes == 0) return;
    ml_atomic64_add(&s->extends, count);
    ml_atomic64_add(&s->extend_bytes, bytes);
}

void iostat_add_preallocations(io_stat *s, uint64_t count, uint64_t bytes) {
    if (!usable(s) || bytes == 0) return;
    ml_atomic64_add(&s->preallocations, count);
    ml_atomic64_add(&s->allocated_bytes, bytes);
}

void iostat_add_expansions(io_stat *s, uint64_t count, uint64_t bytes) {
    if (!usable(s) || bytes == 0) return;
    ml_atomic64_add(&s->expansions, count);
    // Shares allocated_bytes with preallocations: 100 bytes preallocated and 50 expanded read as
    // 150, while the two counts stay apart.
    ml_atomic64_add(&s->allocated_bytes, bytes);
}

void iostat_add_contractions(io_stat *s, uint64_t count, uint64_t bytes) {
    if (!usable(s) || bytes == 0) return;
    ml_atomic64_add(&s->contractions, count);
    // Contractions have their own total and do not lower allocated_bytes: expanding by 100 and
    // contracting by 40 leaves 100 and 40.
    ml_atomic64_add(&s->contracted_bytes, bytes);
}

void iostat_add_adjust_bytes(io_stat *s, uint64_t n) {
    if (usable(s)) ml_atomic64_add(&s->adjust_bytes, n);
}

// The getters use the pointer directly, so unlike the adders they must not be given NULL.
uint64_t iostat_opens(const io_stat *s) { return ml_atomic64_get(&s->opens); }
uint64_t iostat_seeks(const io_stat *s) { return ml_atomic64_get(&s->seeks); }
uint64_t iostat_reads(const io_stat *s) { return ml_atomic64_get(&s->reads); }
uint64_t iostat_read_bytes(const io_stat *s) { return ml_atomic64_get(&s->read_bytes); }
uint64_t iostat_writes(const io_stat *s) { return ml_atomic64_get(&s->writes); }
uint64_t iostat_write_bytes(const io_stat *s) { return ml_atomic64_get(&s->write_bytes); }
uint64_t iostat_extends(const io_stat *s) { return ml_atomic64_get(&s->extends); }
uint64_t iostat_extend_bytes(const io_stat *s) { return ml_atomic64_get(&s->extend_bytes); }
uint64_t iostat_preallocations(const io_stat *s) { return ml_atomic64_get(&s->preallocations); }
uint64_t iostat_expansions(const io_stat *s) { return ml_atomic64_get(&s->expansions); }
uint64_t iostat_contractions(const io_stat *s) { return ml_atomic64_get(&s->contractions); }
uint64_t iostat_allocated_bytes(const io_stat *s) { return ml_atomic64_get(&s->allocated_bytes); }
uint64_t iostat_contracted_bytes(const io_stat *s) { return ml_atomic64_get(&s->contracted_bytes); }
uint64_t iostat_adjust_bytes(const io_stat *s) { return ml_atomic64_get(&s->adjust_bytes); }
