// Error stacks: records and entries in 256-byte units of one slab guarded
// by the mutex "errstack" (units from the default bank while the package is
// stopped), entry text rules (cut at 255 characters with "...", line breaks
// folded into one space), the four text formats and the format-2 parser.
#include "common/runtime/ml_error_stack.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "common/runtime/low_log.h"
#include "common/runtime/mem_slab.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

// Builds error records made of a code and a bounded list of text entries, entry 0 being the
// oldest. Creation prints the first entry and then links it into a new record; pushing adds
// context, and formatting walks the entries in either direction. take_unit and release_unit supply
// storage for records and entries alike, and the shared Package state tells them whether to use
// the slab or the bank. Destroying a stack returns its entries, its cached text and then itself.
constexpr size_t kFormatSize = 5180;

// A null slab means the package is stopped, and units then come from the bank. The mutex guards
// the slab's allocations and the warned flag.
struct Package {
    mem_slab *slab = nullptr;
    void *area = nullptr;
    ml_mutex *mutex = nullptr;
    bool warned = false;  // never cleared
};
Package g;

// Callers must write the unit before reading it. When the slab is full this asserts and falls back
// to the bank, so an error can still be reported.
void *take_unit() {
    if (g.slab == nullptr) return mb_allocate(ML_ERROR_STACK_UNIT);
    ml_mutex_lock(g.mutex);
    void *unit = mem_slab_allocate_frames(g.slab, 1);
    uint64_t in_use = mem_slab_allocated_frames(g.slab);
    // The count is compared for equality right after this allocation, under the lock, so the
    // thread that reaches the mark logs it, and the flag keeps later crossings quiet.
    bool warn = in_use == ML_ERROR_STACK_HIGH_WATER && !g.warned;
    if (warn) g.warned = true;
    ml_mutex_unlock(g.mutex);
    if (warn) {
        low_log_printf(LOW_LOG_WARNING, param_program_name(),
                       "Error stack high water mark hit: %lu.",
                       static_cast<unsigned long>(ML_ERROR_STACK_HIGH_WATER));
    }
    if (unit == nullptr) {
        ML_FAIL("Error stack memory exhausted.");
        return mb_allocate(ML_ERROR_STACK_UNIT);
    }
    return unit;
}

// The unit's address decides where it goes back: a slab unit to the slab, anything else to the
// bank, which covers units taken before start-up or after exhaustion.
void release_unit(void *unit) {
    if (g.slab != nullptr) {
        ml_mutex_lock(g.mutex);
        bool ours = mem_slab_contains(g.slab, unit);
        if (ours) mem_slab_free(g.slab, unit);
        ml_mutex_unlock(g.mutex);
        if (ours) return;
    }
    mb_free(unit);
}

// Prints the text into a fresh unit that the caller then owns. Folding line breaks also keeps the
// format 2 separator, which contains line feeds, from appearing inside an entry.
char *make_entry(const char *format, va_list args) {
    char *entry = static_cast<char *>(take_unit());
    int n = vsnprintf(entry, ML_ERROR_STACK_UNIT, format, args);
    if (n < 0) {
        ML_FAIL("Printf return error.");
        entry[0] = '\0';
    } else if (static_cast<uint64_t>(n) >= ML_ERROR_STACK_UNIT) {
        // With 256-byte units the dots fill bytes 252 to 254 and the terminator byte 255, so 252
        // characters of the text survive. A text of exactly 255 characters is kept whole.
        memcpy(entry + ML_ERROR_STACK_UNIT - 4, "...", 4);
    }
    ml_string_fold_line_breaks(entry, ' ');
    return entry;
}

char *make_entry_f(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *make_entry_f(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *entry = make_entry(format, args);
    va_end(args);
    return entry;
}

// Takes over first_entry. A record has at least one entry from birth, which ml_error_stack_copy
// relies on when it reads entries[0].
ml_error_stack *new_record(int32_t code, char *first_entry) {
    auto *stack = static_cast<ml_error_stack *>(take_unit());
    memset(stack, 0, sizeof(*stack));
    stack->magic1 = ML_ERROR_STACK_MAGIC1;
    stack->code = code;
    stack->count = 1;
    stack->entries[0] = first_entry;
    stack->text = nullptr;
    stack->magic2 = ML_ERROR_STACK_MAGIC2;
    return stack;
}

// Owns the entry even on failure: a full stack releases it here, since the caller keeps no pointer
// to it.
void append_entry(ml_error_stack *stack, char *entry) {
    if (stack->count >= ML_ERROR_STACK_MAX_ENTRIES) {
        ML_FAIL("Error stack full!");
        release_unit(entry);
        return;
    }
    stack->entries[stack->count++] = entry;
}

// Whether the unit holds a live stack record.
bool is_record(const void *unit) {
    auto *s = static_cast<const ml_error_stack *>(unit);
    return s->magic1 == ML_ERROR_STACK_MAGIC1 && s->magic2 == ML_ERROR_STACK_MAGIC2;
}

// The reference becomes the oldest entry and the system's text the newest, the reverse of
// ml_error_stack_create_os_v.
ml_error_stack *internal(int number, const char *reference) {
    ml_error_stack *s =
        new_record(ml_os_error_code(number), make_entry_f("Internal reference %s.", reference));
    append_entry(s, make_entry_f("%s.", ml_os_error_text(number)));
    return s;
}

// Leak dump line for one stack, through a local buffer (format 1).
void dump_one(const ml_error_stack *stack) {
    // One static buffer suffices because es_leak_dump, the caller, holds the package mutex
    // throughout.
    static char text[kFormatSize];
    size_t length = 0;
    ml_error_stack_format(stack, text, sizeof(text), &length, 1);
    low_log_printf(LOW_LOG_WARNING, param_low_log_id(),
                   "AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
                   "es_leak_dump: Dumping errstack\n%s",
                   text);
}

}  // namespace

void ml_error_stack_package_init() {
    if (g.slab != nullptr || g.mutex != nullptr) {
        ML_FAIL("errstack package already initialised.");
        return;
    }
    // Not zero-filled: every unit is written before it is read (records are
    // cleared when made, entries printed into), and the pages of units never
    // taken then cost no memory.
    g.area = mb_allocate(ML_ERROR_STACK_AREA);
    g.mutex = ml_mutex_create("errstack", false, ML_MUTEX_NO_ORDER);
    mem_slab *slab = mem_slab_create(g.area, ML_ERROR_STACK_AREA, ML_ERROR_STACK_UNIT);
    ml_mutex_lock(g.mutex);
    // The slab is set last, once the area and the mutex exist, because take_unit locks g.mutex as
    // soon as it sees a slab.
    g.slab = slab;
    ml_mutex_unlock(g.mutex);
}

// Order matters: the leak dump locks the mutex itself, so it runs before the lock here; units are
// freed while the slab still exists; and the slab goes before the area beneath it. The mutex is
// destroyed last.
void ml_error_stack_package_fini() {
    if (g.slab == nullptr) return;
    es_leak_dump();
    ml_mutex_lock(g.mutex);
    // Leaked stacks lose their units; their cached texts go back to the bank.
    for (void *unit = mem_slab_next_allocated(g.slab, nullptr); unit != nullptr;
         unit = mem_slab_next_allocated(g.slab, unit)) {
        auto *s = static_cast<ml_error_stack *>(unit);
        if (is_record(s) && s->text != nullptr) {
            rope_destroy(s->text);
            s->text = nullptr;
        }
        mem_slab_free(g.slab, unit);
    }
    mem_slab *slab = g.slab;
    g.slab = nullptr;
    ml_mutex_unlock(g.mutex);
    mem_slab_destroy(slab, nullptr);
    mb_free(g.area);
    g.area = nullptr;
    ml_mutex_destroy(g.mutex);
    g.mutex = nullptr;
}

bool ml_error_stack_validate(const ml_error_stack *stack) {
    if (stack == nullptr) {
        ML_FAIL("Error stack is NULL.");
        return false;
    }
    if (stack->magic1 != ML_ERROR_STACK_MAGIC1) {
        ML_FAIL("Error stack magic1.");
        return false;
    }
    if (stack->magic2 != ML_ERROR_STACK_MAGIC2) {
        ML_FAIL("Error stack magic2.");
        return false;
    }
    if (stack->count > ML_ERROR_STACK_MAX_ENTRIES) {
        ML_FAIL("Error stack too deep.");
        return false;
    }
    return true;
}

// The entry is printed before the record is taken, so a one-entry stack uses two units.
ml_error_stack *ml_error_stack_create_v(int32_t code, const char *format, va_list args) {
    return new_record(code, make_entry(format, args));
}

ml_error_stack *ml_error_stack_create(int32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_error_stack *stack = ml_error_stack_create_v(code, format, args);
    va_end(args);
    return stack;
}

void ml_error_stack_push_v(ml_error_stack *stack, const char *format, va_list args) {
    // NULL stands for success, so adding context to it is quietly ignored.
    if (stack == nullptr) return;
    if (!ml_error_stack_validate(stack)) return;
    if (stack->count >= ML_ERROR_STACK_MAX_ENTRIES) {
        ML_FAIL("Error stack full!");
        return;
    }
    stack->entries[stack->count++] = make_entry(format, args);
}

void ml_error_stack_push(ml_error_stack *stack, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_error_stack_push_v(stack, format, args);
    va_end(args);
}

ml_error_stack *ml_error_stack_push_or_create(ml_error_stack *stack, int32_t code,
                                              const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (stack == nullptr) {
        stack = ml_error_stack_create_v(code, format, args);
    } else {
        ml_error_stack_push_v(stack, format, args);
    }
    va_end(args);
    return stack;
}

// Entry 0 is the system's text and entry 1 the caller's, so newest-first formats show what was
// attempted above its cause.
ml_error_stack *ml_error_stack_create_os_v(int number, const char *format, va_list args) {
    ml_error_stack *s =
        new_record(ml_os_error_code(number), make_entry_f("%s.", ml_os_error_text(number)));
    append_entry(s, make_entry(format, args));
    return s;
}

ml_error_stack *ml_error_stack_create_os_error(int number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_error_stack *s = ml_error_stack_create_os_v(number, format, args);
    va_end(args);
    return s;
}

ml_error_stack *ml_error_stack_create_errno(const char *format, ...) {
    // errno is saved first, since later calls, allocation and printing among them, may change it.
    int number = errno;
    va_list args;
    va_start(args, format);
    ml_error_stack *s = ml_error_stack_create_os_v(number, format, args);
    va_end(args);
    return s;
}

ml_error_stack *ml_error_stack_create_socket_error(const char *format, ...) {
    int number = ml_socket_error_get();
    va_list args;
    va_start(args, format);
    ml_error_stack *s = ml_error_stack_create_os_v(number, format, args);
    va_end(args);
    return s;
}

ml_error_stack *ml_error_stack_create_internal_os(int number, const char *reference) {
    return internal(number, reference);
}
ml_error_stack *ml_error_stack_create_internal_errno(const char *reference) {
    return internal(errno, reference);
}
ml_error_stack *ml_error_stack_create_internal_os_error(int number, const char *reference) {
    return internal(number, reference);
}

// magic1 is overwritten first, so validation refuses the stack while it is being taken apart;
// magic2 follows just before the unit is released. Unlike in ml_error_stack_drop, NULL is an
// assertion here.
void ml_error_stack_destroy(ml_error_stack *stack) {
    if (!ml_error_stack_validate(stack)) return;
    stack->magic1 = ML_ERROR_STACK_DEAD1;
    for (uint64_t i = 0; i < stack->count; ++i) release_unit(stack->entries[i]);
    if (stack->text != nullptr) rope_destroy(stack->text);
    stack->text = nullptr;
    stack->magic2 = ML_ERROR_STACK_DEAD2;
    release_unit(stack);
}

void ml_error_stack_drop(ml_error_stack *stack) {
    if (stack != nullptr) ml_error_stack_destroy(stack);
}

ml_error_stack *ml_error_stack_copy(const ml_error_stack *stack) {
    if (!ml_error_stack_validate(stack)) return nullptr;
    // Entries pass through "%s" so that a percent sign in their text is not read as a conversion.
    // The cached text is not copied.
    ml_error_stack *c = new_record(stack->code, make_entry_f("%s", stack->entries[0]));
    for (uint64_t i = 1; i < stack->count; ++i) {
        append_entry(c, make_entry_f("%s", stack->entries[i]));
    }
    return c;
}

int32_t ml_error_stack_code(const ml_error_stack *stack) {
    return ml_error_stack_validate(stack) ? stack->code : 0;
}

int32_t ml_error_stack_code_or_zero(const ml_error_stack *stack) {
    return stack == nullptr ? 0 : ml_error_stack_code(stack);
}

void ml_error_stack_set_code(ml_error_stack *stack, int32_t code) {
    if (ml_error_stack_validate(stack)) stack->code = code;
}

// Consumes both arguments: the losing stack is destroyed, so the caller should go on with the
// result alone, which is NULL when both were.
ml_error_stack *ml_error_stack_keep_first(ml_error_stack *first, ml_error_stack *second) {
    if (first == nullptr) return second;
    if (second != nullptr) ml_error_stack_destroy(second);
    return first;
}

// b wins over a non-null a when it has the code and a lacks it. Preferring 7, codes 5 and 7 return
// b; 7 and 7, or 5 and 6, return a. The other stack is destroyed.
ml_error_stack *ml_error_stack_prefer_code(ml_error_stack *a, ml_error_stack *b, int32_t code) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    if (ml_error_stack_code(a) != code && ml_error_stack_code(b) == code) {
        ml_error_stack_destroy(a);
        return b;
    }
    ml_error_stack_destroy(b);
    return a;
}

// The mirror case: avoiding 7, codes 7 and 5 return b, while 7 and 7 return a. A NULL argument
// yields the other one, whatever its code.
ml_error_stack *ml_error_stack_avoid_code(ml_error_stack *a, ml_error_stack *b, int32_t code) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    if (ml_error_stack_code(a) == code && ml_error_stack_code(b) != code) {
        ml_error_stack_destroy(a);
        return b;
    }
    ml_error_stack_destroy(b);
    return a;
}

size_t ml_error_stack_format_size(int format) {
    return format >= 1 && format <= 4 ? kFormatSize : 0;
}

// Entries "a", "b", "c" give in format 1 c, then b indented by 5 and a by 7, each on its own line;
// format 4 omits the last line feed. Format 2 gives them oldest first, and format 3 newest first
// on one line. Output that does not fit is cut and terminated, and length receives the count
// without the terminator.
void ml_error_stack_format(const ml_error_stack *stack, char *buffer, size_t size,
                           size_t *length, int format) {
    if (length != nullptr) *length = 0;
    if (!ml_error_stack_validate(stack) || buffer == nullptr || size == 0) return;
    bool newest_first = format == 1 || format == 3 || format == 4;
    const char *separator = "";
    if (format == 1 || format == 4) separator = "\n";
    if (format == 2) separator = "\n-\n";
    if (format == 3) separator = " ";
    size_t indent_start = format == 1 || format == 4 ? 3 : 0;
    size_t indent_step = format == 1 || format == 4 ? 2 : 0;
    bool final_line_feed = !(format >= 2 && format <= 4);

    const size_t last = size - 1;
    size_t pos = 0;
    auto finish = [&] {
        buffer[pos] = '\0';
        if (length != nullptr) *length = pos;
    };
    for (uint64_t k = 0; k < stack->count; ++k) {
        const char *entry = stack->entries[newest_first ? stack->count - 1 - k : k];
        if (k > 0) {
            for (size_t i = 0; i < indent_start + indent_step * k; ++i) {
                if (pos >= last) return finish();
                buffer[pos++] = ' ';
            }
        }
        for (const char *c = entry; *c != '\0'; ++c) {
            if (*c == '\n') ML_FAIL("Newline character found in error stack entry.");
            if (pos >= last) return finish();
            buffer[pos++] = *c;
        }
        if (k + 1 < stack->count) {
            // The size passed counts the terminator. If the separator does not fit, pos stays put,
            // so the partial copy is overwritten by the ending.
            int n = snprintf(buffer + pos, last - pos + 1, "%s", separator);
            if (n < 0 || static_cast<size_t>(n) > last - pos) {
                if (final_line_feed && pos < last) buffer[pos++] = '\n';
                return finish();
            }
            pos += static_cast<size_t>(n);
        }
    }
    if (final_line_feed && pos < last) buffer[pos++] = '\n';
    finish();
}

// The text lives in a rope owned by the stack, which the next call rewrites and destruction frees,
// so callers must copy what they want to keep.
const char *ml_error_stack_text(ml_error_stack *stack, int format) {
    if (!ml_error_stack_validate(stack)) return nullptr;
    size_t size = ml_error_stack_format_size(format);
    if (size == 0) {
        ML_FAIL("Unknown error stack text format.");
        return nullptr;
    }
    if (stack->text == nullptr) {
        stack->text = rope_create(size);
    } else {
        rope_resize(stack->text, size);
    }
    size_t length = 0;
    ml_error_stack_format(stack, rope_data(stack->text), size, &length, format);
    rope_truncate(stack->text, length);
    return rope_cstr(stack->text);
}

// Reverses format 2: pieces come oldest first, so pushing them in turn restores the order. The
// code is not part of the text, so it becomes -1, and empty or NULL text gives one empty entry.
ml_error_stack *ml_error_stack_parse(int format, const char *text) {
    if (format == 1 || format == 3 || format == 4) {
        ML_FAIL("Unimplemented deserialisation.");
        return nullptr;
    }
    if (format != 2) {
        ML_FAIL("Unknown error stack text format.");
        return nullptr;
    }
    if (text == nullptr) text = "";
    // The text may come from a peer: a stack takes at most
    // ML_ERROR_STACK_MAX_ENTRIES entries, so a longer text keeps its first
    // pieces and ends in an entry that counts the pieces dropped. A piece is
    // read no further than an entry can hold (the rest would be cut anyway).
    static const char kSeparator[] = "\n-\n";
    size_t total = 1;
    for (const char *p = strstr(text, kSeparator); p != nullptr; p = strstr(p + 3, kSeparator))
        ++total;
    // One slot is held back for the closing entry. With a limit of M and M + 2 pieces, M - 1 are
    // kept and the note reports 3 dropped.
    const size_t keep = total > ML_ERROR_STACK_MAX_ENTRIES ? ML_ERROR_STACK_MAX_ENTRIES - 1 : total;
    ml_error_stack *stack = nullptr;
    const char *piece = text;
    for (size_t i = 0; i < keep; ++i) {
        const char *end = strstr(piece, kSeparator);
        size_t length = end ? static_cast<size_t>(end - piece) : strlen(piece);
        // A whole unit's length, one more than fits, is passed for long pieces so that make_entry
        // sees the overflow and adds the dots. The cap also keeps the cast to int in range.
        int n = static_cast<int>(length < ML_ERROR_STACK_UNIT ? length : ML_ERROR_STACK_UNIT);
        if (stack == nullptr) {
            stack = ml_error_stack_create(-1, "%.*s", n, piece);
        } else {
            ml_error_stack_push(stack, "%.*s", n, piece);
        }
        if (end == nullptr) break;
        piece = end + 3;
    }
    if (total > keep)
        ml_error_stack_push(stack, "%lu further error stack entries dropped.",
                            static_cast<unsigned long>(total - keep));
    return stack;
}

void ml_error_stack_print(const ml_error_stack *stack) {
    char text[kFormatSize];
    size_t length = 0;
    ml_error_stack_format(stack, text, sizeof(text), &length, 1);
    fputs(text, stderr);
}

bool ml_error_stack_equal(const ml_error_stack *a, const ml_error_stack *b) {
    if (!ml_error_stack_validate(a) || !ml_error_stack_validate(b)) return false;
    if (a->code != b->code || a->count != b->count) return false;
    for (uint64_t i = 0; i < a->count; ++i) {
        if (strcmp(a->entries[i], b->entries[i]) != 0) return false;
    }
    return true;
}

// Counts slab units, records and entries together; those from the bank are left out, and a stopped
// package gives 0.
uint64_t ml_error_stack_units_in_use() {
    if (g.mutex == nullptr) return 0;
    ml_mutex_lock(g.mutex);
    uint64_t n = g.slab ? mem_slab_allocated_frames(g.slab) : 0;
    ml_mutex_unlock(g.mutex);
    return n;
}

uint64_t ml_error_stack_bytes_in_use() { return ml_error_stack_units_in_use() * ML_ERROR_STACK_UNIT; }

// Returns whether a live record was found. The mutex is held for the whole walk so that units
// cannot be released between steps.
bool es_leak_dump() {
    if (g.slab == nullptr) return false;
    bool any = false;
    ml_mutex_lock(g.mutex);
    for (void *unit = mem_slab_next_allocated(g.slab, nullptr); unit != nullptr;
         unit = mem_slab_next_allocated(g.slab, unit)) {
        if (!is_record(unit)) continue;
        any = true;
        dump_one(static_cast<ml_error_stack *>(unit));
    }
    ml_mutex_unlock(g.mutex);
    return any;
}

namespace ml {

ErrorStack::ErrorStack(int32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    stack_ = ml_error_stack_create_v(code, format, args);
    va_end(args);
}

ErrorStack::ErrorStack(FromErrno, const char *format, ...) {
    int number = errno;
    va_list args;
    va_start(args, format);
    stack_ = ml_error_stack_create_os_v(number, format, args);
    va_end(args);
}

// The copy is deep because each object destroys its own stack; a copy of an empty object stays
// empty.
ErrorStack::ErrorStack(const ErrorStack &other)
    : stack_(other.stack_ ? ml_error_stack_copy(other.stack_) : nullptr) {}

ErrorStack::~ErrorStack() {
    if (stack_ != nullptr) ml_error_stack_destroy(stack_);
}

// On an object without a stack this does nothing, because the push ignores NULL.
void ErrorStack::push(const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_error_stack_push_v(stack_, format, args);
    va_end(args);
}

}  // namespace ml
