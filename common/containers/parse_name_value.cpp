// Name/value line reader over an input stream, remembering on which line
// each known field was given so that a repeat is refused.
#include "common/containers/parse_name_value.h"

#include <string.h>

#include "common/containers/hash_table.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_char.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// Reads one name and value per call from a stream it does not own, and keeps a table from field
// number to the line where that field was first given. Create the object, set a separator if it is
// not a space, then call parse_name_value_next once per line, consuming the newline yourself in
// between. The entry points that take the object test its two magic numbers first and do nothing
// further when they fail.
bool check(const parse_name_value *p) {
    if (p == nullptr) {
        ML_FAIL("NULL parse name value object.");
        return false;
    }
    if (p->magic1 != PARSE_NAME_VALUE_MAGIC1) {
        ML_FAIL("Parse name value object magic1 failed.");
        return false;
    }
    if (p->magic2 != PARSE_NAME_VALUE_MAGIC2) {
        ML_FAIL("Parse name value object magic2 failed.");
        return false;
    }
    return true;
}

bool space_newline_or_end(int c) { return c == IS_END || c == ' ' || c == '\n'; }

}  // namespace

parse_name_value *parse_name_value_create(i_stream *stream, parse_name_lookup lookup,
                                          uint64_t fields) {
    auto *p = static_cast<parse_name_value *>(mb_allocate(sizeof(parse_name_value)));
    p->magic1 = PARSE_NAME_VALUE_MAGIC1;
    p->stream = stream;
    p->lookup = lookup;
    // The table gets at least one place even for zero fields. The two 8s match the int64_t keys
    // and uint64_t lines stored below.
    p->seen = hash_table_create(HASH_TABLE_LINEAR, fields == 0 ? 1 : fields, 8, 8);
    p->separator = ' ';
    p->magic2 = PARSE_NAME_VALUE_MAGIC2;
    return p;
}

void parse_name_value_destroy(parse_name_value *p) {
    if (!check(p)) return;
    hash_table_destroy(p->seen);
    p->seen = nullptr;
    // Replacing the magics before the free means this memory no longer passes check.
    p->magic1 = PARSE_NAME_VALUE_DEAD1;
    p->magic2 = PARSE_NAME_VALUE_DEAD2;
    mb_free(p);
}

void parse_name_value_check(const parse_name_value *p) { check(p); }

i_stream *parse_name_value_get_stream(const parse_name_value *p) {
    return check(p) ? p->stream : nullptr;
}

void parse_name_value_set_separator(parse_name_value *p, int separator) {
    if (check(p)) p->separator = separator;
}

ml_error_stack *parse_name_value_next(parse_name_value *p, rope *name, rope *value, int *field) {
    if (!check(p)) return nullptr;
    i_stream *s = p->stream;
    *field = -1;
    rope_clear(name);
    rope_clear(value);
    int c = is_peek_or_end(s);
    // Leading spaces and newlines are not skipped, so a newline left over from the previous line
    // ends up here as an error.
    if (space_newline_or_end(c)) {
        return ml_error_stack_create(-1, "Expecting a name and a value on line %lu.",
                                     static_cast<unsigned long>(is_line(s)));
    }
    for (; !space_newline_or_end(c) && c != p->separator; c = is_peek_or_end(s)) {
        rope_append_char(name, static_cast<char>(c));
        is_advance(s);
    }
    for (; c == ' '; c = is_peek_or_end(s)) is_advance(s);
    // Spaces may surround any other separator: "size = 10" gives "size" and "10". In "size 1" with
    // '=' set, the character after the spaces is '1', which is an error.
    if (p->separator != ' ') {
        if (c != p->separator) {
            return ml_error_stack_create(-1, "Tuple separator not found on line %lu.",
                                         static_cast<unsigned long>(is_line(s)));
        }
        is_advance(s);
        for (c = is_peek_or_end(s); c == ' '; c = is_peek_or_end(s)) is_advance(s);
    }
    if (space_newline_or_end(c)) {
        return ml_error_stack_create(-1, "Expecting a value after the name on line %lu.",
                                     static_cast<unsigned long>(is_line(s)));
    }
    for (; c != IS_END && c != '\n'; c = is_peek_or_end(s)) {
        rope_append_char(value, static_cast<char>(c));
        is_advance(s);
    }
    uint64_t n = rope_length(value);
    while (n > 0 && ml_char_is_blank(rope_byte_at(value, n - 1))) --n;
    rope_truncate(value, n);

    int number = p->lookup(rope_cstr(name));
    // Unknown names are not recorded, so they may repeat.
    if (number >= 0) {
        // Widened to 64 bits because the table is given a pointer to an 8-byte key.
        int64_t key = number;
        uint64_t line = is_line(s);
        if (hash_table_find(p->seen, &key) != nullptr) {
            // The value has been read by now, but *field stays -1 and the table keeps the first
            // line.
            return ml_error_stack_create(-1, "Field %s on line %lu has been specified twice.",
                                         rope_cstr(name), static_cast<unsigned long>(line));
        }
        hash_table_put(p->seen, &key, &line);
    }
    *field = number < 0 ? -1 : number;
    return nullptr;
}

// Lines count from 1, which leaves 0 free for a field not given; a failed check also returns 0.
uint64_t parse_name_value_find(const parse_name_value *p, int field) {
    if (!check(p)) return 0;
    int64_t key = field;
    const void *line = hash_table_find(p->seen, &key);
    if (line == nullptr) return 0;
    uint64_t out = 0;
    memcpy(&out, line, sizeof out);
    return out;
}
