// Name/value line reader: each line is a name, a separator (a space unless
// set otherwise) and a value to the end of the line; names map to field
// numbers through the caller's look-up, and a field given twice is refused.
// Errors are error stacks of code -1 naming the line.
#pragma once

#include <stdint.h>

struct hash_table;
struct i_stream;
struct ml_error_stack;
struct rope;

constexpr uint32_t PARSE_NAME_VALUE_MAGIC1 = 0xE2C5AD1F;
constexpr uint32_t PARSE_NAME_VALUE_MAGIC2 = 0xD18B6783;
constexpr uint32_t PARSE_NAME_VALUE_DEAD1 = 0x1D3A52E0;
constexpr uint32_t PARSE_NAME_VALUE_DEAD2 = 0x2E74987C;

// Field number of a name, -1 for a name the reader does not know.
typedef int (*parse_name_lookup)(const char *name);

struct parse_name_value {
    uint32_t magic1;
    i_stream *stream;  // not owned
    parse_name_lookup lookup;
    hash_table *seen;  // field number -> line it was given on
    int separator;
    uint32_t magic2;
};

parse_name_value *parse_name_value_create(i_stream *stream, parse_name_lookup lookup,
                                          uint64_t fields);
void parse_name_value_destroy(parse_name_value *p);
void parse_name_value_check(const parse_name_value *p);
i_stream *parse_name_value_get_stream(const parse_name_value *p);
void parse_name_value_set_separator(parse_name_value *p, int separator);
// One line; *field is -1 for an unknown name. The newline is left unread.
ml_error_stack *parse_name_value_next(parse_name_value *p, rope *name, rope *value, int *field);
// The line the field was given on, 0 when it was not given.
uint64_t parse_name_value_find(const parse_name_value *p, int field);
