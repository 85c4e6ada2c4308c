// Recursive-descent helpers and record field readers over an input stream.
//
// Every failure is a new error stack of code -1 whose text says what was
// expected and, unless the caller passes quiet, on which line (" on line N",
// the stream's current line). Success returns NULL. Characters consumed
// before a failure stay consumed.
#pragma once

#include <stdint.h>

struct i_stream;
struct ml_error_stack;
struct rope;

constexpr uint64_t PA_LINE_SUFFIX_SIZE = 32;

// The whole file as text into the empty rope.
ml_error_stack *pa_read_file(const char *path, rope *text);
void pa_attach_rope(i_stream *s, const rope *text);
// " on line N" with the stream's current line.
void pa_line_suffix(i_stream *s, char buffer[PA_LINE_SUFFIX_SIZE]);

// Spaces, newlines and '#' comments (to the next newline).
void pa_skip_blanks(i_stream *s);
// Spaces and newlines only.
void pa_skip_space(i_stream *s);
// True once text has been read in a row; false when the input ends first.
bool pa_skip_to(i_stream *s, const char *text);

ml_error_stack *pa_literal(i_stream *s, const char *text, bool quiet);
ml_error_stack *pa_keyword(i_stream *s, const char *text, bool quiet);
ml_error_stack *pa_char(i_stream *s, char c, bool quiet);
ml_error_stack *pa_newline(i_stream *s);
// One of 2 to 10 keywords; *index gets its 1-based number. The shortest
// keyword that matches wins.
ml_error_stack *pa_alt(i_stream *s, uint32_t count, const char *const *texts, bool quiet,
                       uint32_t *index);
ml_error_stack *pa_alt2(i_stream *s, const char *first, const char *second, bool quiet,
                        uint32_t *index);
ml_error_stack *pa_alt3(i_stream *s, const char *first, const char *second, const char *third,
                        bool quiet, uint32_t *index);
ml_error_stack *pa_keyword_alt2(i_stream *s, const char *first, const char *second, bool quiet);
// Unsigned 32-bit numbers; digits 0 reads as many as come, else exactly that
// many. letter_case: ML_HEX_UPPER, ML_HEX_LOWER or ML_HEX_EITHER.
ml_error_stack *pa_decimal(i_stream *s, uint64_t digits, bool quiet, uint32_t *value);
ml_error_stack *pa_hex(i_stream *s, uint64_t digits, int letter_case, bool quiet,
                       uint32_t *value);
// One "name value" line: the name to the first blank, the value to the end
// of the line without trailing blanks (the newline is left unread).
ml_error_stack *pa_name_value(i_stream *s, bool with_line, rope *name, rope *value);

// Field readers: *slot is NULL until the field is read in the current record
// and then owns a copy of its text (the caller destroys it).
ml_error_stack *pa_field_once(i_stream *s, bool quiet, rope **slot, const char *text);
ml_error_stack *pa_field_yes_no(i_stream *s, bool quiet, rope **slot, const char *text,
                                uint8_t *result);
ml_error_stack *pa_field_unsigned(i_stream *s, bool quiet, rope **slot, const char *text,
                                  uint32_t *result);
// "Unlimited" gives 0xFFFFFFFF.
ml_error_stack *pa_field_unlimited(i_stream *s, bool quiet, rope **slot, const char *text,
                                   uint32_t *result);
ml_error_stack *pa_field_ip_address(i_stream *s, bool quiet, rope **slot, const char *text);
// pa_field_host_address is in common/network/parse_host_address.h (ml_network).
