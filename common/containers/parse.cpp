// Recursive-descent helpers and record field readers over an input stream.
// All messages are fixed texts with an optional line suffix; every failure
// is an error stack of code -1.
#include "common/containers/parse.h"

#include <stdio.h>
#include <string.h>

#include "common/containers/file.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_char.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/rope.h"

namespace {

// Reads text from a character stream by peeking at one character, deciding, and then advancing, so
// a character that does not fit is left for the next reader in most helpers. Errors go back to the
// caller as new error stacks, while misuse by the caller goes to ML_FAIL and yields null. The
// low-level readers build on pa_literal, pa_alt and the number loops. The field readers take text
// that has already been read, use the stream just for its line number, and pass through
// pa_field_once to refuse repeats.
constexpr int32_t PA_ERROR = -1;

// Holds the optional line text for one message: empty when quiet, otherwise taken from the
// stream's line at construction. Build it at the point of failure, after any characters have been
// consumed, so that the line is where reading stopped.
struct Suffix {
    char text[PA_LINE_SUFFIX_SIZE];
    Suffix(i_stream *s, bool quiet) {
        text[0] = '\0';
        if (!quiet) pa_line_suffix(s, text);
    }
};

bool at_space_newline_or_end(int c) { return c == IS_END || c == ' ' || c == '\n'; }

// Counts back over the blanks and truncates once. A rope of blanks alone ends up empty.
void trim_trailing_blanks(rope *r) {
    uint64_t n = rope_length(r);
    while (n > 0 && ml_char_is_blank(rope_byte_at(r, n - 1))) --n;
    rope_truncate(r, n);
}

// Here quiet works the other way round from Suffix: a true value adds a second entry with the
// line, and a false value leaves the message alone. The message goes through "%s" so that a
// percent sign in it is not taken as a format.
ml_error_stack *conversion_failure(i_stream *s, bool quiet, const char *message) {
    ml_error_stack *e = ml_error_stack_create(PA_ERROR, "%s", message);
    if (quiet) {
        ml_error_stack_push(e, "Parsing error on line %lu.", static_cast<unsigned long>(is_line(s)));
    }
    return e;
}

}  // namespace

ml_error_stack *pa_read_file(const char *path, rope *text) {
    return file_read_to_rope(path, FILE_TEXT, text);
}

void pa_attach_rope(i_stream *s, const rope *text) { is_att_rope(s, text); }

void pa_line_suffix(i_stream *s, char buffer[PA_LINE_SUFFIX_SIZE]) {
    // The longest result fits: 9 characters of text, up to 20 digits for a 64-bit number and the
    // terminator make 30 of the 32 bytes.
    snprintf(buffer, PA_LINE_SUFFIX_SIZE, " on line %lu", static_cast<unsigned long>(is_line(s)));
}

// A '#' starts a comment wherever it is met, not just at the start of a line. Tabs are not skipped
// outside a comment, so one ends the skipping.
void pa_skip_blanks(i_stream *s) {
    bool comment = false;
    for (;;) {
        int c = is_peek_or_end(s);
        if (c == IS_END) return;
        if (comment) {
            // The newline closes the comment and is then consumed by the shared advance below.
            if (c == '\n') comment = false;
        } else if (c == '#') {
            comment = true;
        } else if (c != ' ' && c != '\n') {
            return;
        }
        is_advance(s);
    }
}

void pa_skip_space(i_stream *s) {
    for (int c = is_peek_or_end(s); c == ' ' || c == '\n'; c = is_peek_or_end(s)) is_advance(s);
}

bool pa_skip_to(i_stream *s, const char *text) {
    const size_t n = strlen(text);
    // An empty text counts as found at once, with nothing read. The loop needs at least one
    // character to compare with.
    if (n == 0) return true;
    // The comparison restarts with the character after a mismatch.
    size_t matched = 0;
    for (;;) {
        int c = is_peek_or_end(s);
        if (c == IS_END) return false;
        // Consuming before comparing leaves the stream just after the text on success. On failure
        // the whole input has been read.
        is_advance(s);
        if (c == static_cast<unsigned char>(text[matched])) {
            if (++matched == n) return true;
        } else {
            matched = 0;
        }
    }
}

// Matches character by character and keeps what it has consumed when it fails. The message quotes
// the part still wanted: "worm" against "word" consumes "wor" and reports "m" as needed to
// complete "worm".
ml_error_stack *pa_literal(i_stream *s, const char *text, bool quiet) {
    for (const char *p = text; *p != '\0'; ++p) {
        int c = is_peek_or_end(s);
        // The cast stops a char above 127 from turning negative, where char is signed, when it is
        // compared with the stream's int.
        if (c != static_cast<unsigned char>(*p)) {
            Suffix suffix(s, quiet);
            return ml_error_stack_create(PA_ERROR, "Expecting \"%s\" (to complete \"%s\")%s.", p,
                                         text, suffix.text);
        }
        is_advance(s);
    }
    return nullptr;
}

ml_error_stack *pa_keyword(i_stream *s, const char *text, bool quiet) {
    pa_skip_blanks(s);
    return pa_literal(s, text, quiet);
}

// Consumes the character when it matches; any other character, or the end of input, stays unread.
ml_error_stack *pa_char(i_stream *s, char c, bool quiet) {
    if (is_peek_or_end(s) != static_cast<unsigned char>(c)) {
        Suffix suffix(s, quiet);
        return ml_error_stack_create(PA_ERROR, "Expecting \"%c\"%s.", c, suffix.text);
    }
    is_advance(s);
    return nullptr;
}

ml_error_stack *pa_newline(i_stream *s) { return pa_char(s, '\n', true); }

// Runs the keywords side by side, one character per round. A keyword leaves the race at its first
// mismatch, and a character is consumed as long as it keeps at least one keyword in. With "A" and
// "AB" on input "AB", the first round consumes 'A'; the second finds "A" complete and returns
// index 1 with 'B' unread.
ml_error_stack *pa_alt(i_stream *s, uint32_t count, const char *const *texts, bool quiet,
                       uint32_t *index) {
    // A count outside 2 to 10 is a caller's error: it is reported and null is returned, with
    // *index left unset. The upper bound also matches the size of in_race.
    if (count < 2) {
        ML_FAIL("pa_alt: Too few alternatives.");
        return nullptr;
    }
    if (count > 10) {
        ML_FAIL("pa_alt: Too many alternatives.");
        return nullptr;
    }
    bool in_race[10];
    for (uint32_t k = 0; k < count; ++k) in_race[k] = true;
    for (size_t i = 0;; ++i) {
        for (uint32_t k = 0; k < count; ++k) {
            // Testing for a complete keyword before looking at the next character keeps
            // texts[k][i] below inside the string. Among equal keywords the first one wins.
            if (in_race[k] && strlen(texts[k]) == i) {
                *index = k + 1;
                return nullptr;
            }
        }
        int c = is_peek_or_end(s);
        bool any = false;
        for (uint32_t k = 0; k < count; ++k) {
            if (!in_race[k]) continue;
            if (c == IS_END || static_cast<unsigned char>(texts[k][i]) != c) {
                in_race[k] = false;
            } else {
                any = true;
            }
        }
        // Nobody accepts this character, so it stays unread, but those matched in earlier rounds
        // are gone: "Y" against "Yes" and "No" has used up the 'Y'.
        if (!any) break;
        is_advance(s);
    }
    rope *message = rope_create_cstr("Expecting one of ");
    for (uint32_t k = 0; k < count; ++k) {
        rope_append_printf(message, "%s\"%s\"", k == 0 ? "" : ", ", texts[k]);
    }
    Suffix suffix(s, quiet);
    rope_append_printf(message, "%s.", suffix.text);
    // The message is copied into the error stack through "%s", so keywords containing a percent
    // sign are harmless, and the rope can then be destroyed.
    ml_error_stack *e = ml_error_stack_create(PA_ERROR, "%s", rope_cstr(message));
    rope_destroy(message);
    return e;
}

ml_error_stack *pa_alt2(i_stream *s, const char *first, const char *second, bool quiet,
                        uint32_t *index) {
    const char *texts[] = {first, second};
    return pa_alt(s, 2, texts, quiet, index);
}

ml_error_stack *pa_alt3(i_stream *s, const char *first, const char *second, const char *third,
                        bool quiet, uint32_t *index) {
    const char *texts[] = {first, second, third};
    return pa_alt(s, 3, texts, quiet, index);
}

// For callers that need one of the two words but not which one: the index is dropped.
ml_error_stack *pa_keyword_alt2(i_stream *s, const char *first, const char *second, bool quiet) {
    pa_skip_blanks(s);
    uint32_t index = 0;
    return pa_alt2(s, first, second, quiet, &index);
}

// Reads digits while they last or until the requested number is reached. *value is written on
// success alone. With digits 4, "12345" gives 1234 and leaves "5", while "12" is consumed and then
// refused as too short.
ml_error_stack *pa_decimal(i_stream *s, uint64_t digits, bool quiet, uint32_t *value) {
    int c = is_peek_or_end(s);
    if (c == IS_END || !ml_char_is_digit(static_cast<char>(c))) {
        Suffix suffix(s, quiet);
        return ml_error_stack_create(PA_ERROR, "Expecting a decimal digit%s.", suffix.text);
    }
    // 64 bits hold the step past the limit: at most 4294967295 * 10 + 9 before the check rejects
    // it.
    uint64_t v = 0;
    uint64_t read = 0;
    while ((digits == 0 || read < digits) && c != IS_END && ml_char_is_digit(static_cast<char>(c))) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // The check comes before the advance, so the digit that overflows stays unread:
        // "4294967296" stops in front of the "6".
        if (v > 0xFFFFFFFFull) {
            Suffix suffix(s, quiet);
            return ml_error_stack_create(PA_ERROR, "Decimal number is too large (>=2^32)%s.",
                                         suffix.text);
        }
        is_advance(s);
        ++read;
        c = is_peek_or_end(s);
    }
    if (digits != 0 && read < digits) {
        Suffix suffix(s, quiet);
        return ml_error_stack_create(PA_ERROR, "Not enough decimal digits (expecting %lu digits)%s.",
                                     static_cast<unsigned long>(digits), suffix.text);
    }
    *value = static_cast<uint32_t>(v);
    return nullptr;
}

// Works as pa_decimal does, in base 16 and with the accepted letters set by letter_case. An
// unknown letter_case is reported and returns null without reading or setting *value.
ml_error_stack *pa_hex(i_stream *s, uint64_t digits, int letter_case, bool quiet,
                       uint32_t *value) {
    // Two wordings of the same case, one for a missing first digit and one for too few digits.
    const char *article = nullptr;
    const char *bracketed = nullptr;
    switch (letter_case) {
    case ML_HEX_UPPER: article = "an upper case"; bracketed = "(upper case)"; break;
    case ML_HEX_LOWER: article = "a lower case"; bracketed = "(lower case)"; break;
    case ML_HEX_EITHER: article = "a mixed case"; bracketed = "(mixed case)"; break;
    default: ML_FAIL("Bad case argument."); return nullptr;
    }
    auto is_digit = [&](int ch) {
        return ch != IS_END && ml_char_is_hex_digit(static_cast<char>(ch), letter_case);
    };
    int c = is_peek_or_end(s);
    if (!is_digit(c)) {
        Suffix suffix(s, quiet);
        return ml_error_stack_create(PA_ERROR, "Expecting %s hexadecimal digit%s.", article,
                                     suffix.text);
    }
    uint64_t v = 0;
    uint64_t read = 0;
    while ((digits == 0 || read < digits) && is_digit(c)) {
        v = v * 16 + static_cast<uint64_t>(ml_char_hex_value(static_cast<char>(c)));
        // For "100000000" the first eight digits give 0x10000000; the ninth would make
        // 0x100000000, so it is refused and left unread.
        if (v > 0xFFFFFFFFull) {
            Suffix suffix(s, quiet);
            return ml_error_stack_create(PA_ERROR, "Hexadecimal number is too large (>=2^32)%s.",
                                         suffix.text);
        }
        is_advance(s);
        ++read;
        c = is_peek_or_end(s);
    }
    if (digits != 0 && read < digits) {
        Suffix suffix(s, quiet);
        return ml_error_stack_create(PA_ERROR,
                                     "Too few hexadecimal digits. Expecting %s hexadecimal digits)%s.",
                                     bracketed, suffix.text);
    }
    *value = static_cast<uint32_t>(v);
    return nullptr;
}

// Clears both ropes first, so neither keeps text from an earlier line when this one fails. Comment
// lines and empty lines before the pair are skipped.
ml_error_stack *pa_name_value(i_stream *s, bool with_line, rope *name, rope *value) {
    pa_skip_blanks(s);
    rope_clear(name);
    rope_clear(value);
    pa_skip_space(s);
    ml_error_stack *e = nullptr;
    int c = is_peek_or_end(s);
    if (c == IS_END || c == '\n') {
        e = ml_error_stack_create(PA_ERROR, "Expecting a name and a value.");
    } else {
        for (; !at_space_newline_or_end(c); c = is_peek_or_end(s)) {
            rope_append_char(name, static_cast<char>(c));
            is_advance(s);
        }
        // Just spaces are skipped here, not newlines, so a value cannot be taken from the
        // following line.
        for (; c == ' '; c = is_peek_or_end(s)) is_advance(s);
        if (at_space_newline_or_end(c)) {
            e = ml_error_stack_create(PA_ERROR, "Expecting a value after the name on this line.");
        } else {
            // Spaces inside the value are kept, and a '#' here is part of the value rather than a
            // comment.
            for (; c != IS_END && c != '\n'; c = is_peek_or_end(s)) {
                rope_append_char(value, static_cast<char>(c));
                is_advance(s);
            }
            trim_trailing_blanks(value);
        }
    }
    if (e != nullptr && with_line) {
        // The line is a separate second entry, not a suffix, and is that of the place where
        // reading stopped.
        ml_error_stack_push(e, "Error on line %lu.", static_cast<unsigned long>(is_line(s)));
    }
    return e;
}

// A slot that is already set marks a repeat within the record. To start a new record, the caller
// destroys the slots and sets them to null.
ml_error_stack *pa_field_once(i_stream *s, bool quiet, rope **slot, const char *text) {
    if (*slot != nullptr) {
        Suffix suffix(s, quiet);
        return ml_error_stack_create(PA_ERROR, "Error%s, field has already appeared in this record.",
                                     suffix.text);
    }
    *slot = rope_create_cstr(text);
    return nullptr;
}

ml_error_stack *pa_field_yes_no(i_stream *s, bool quiet, rope **slot, const char *text,
                                uint8_t *result) {
    // The slot is filled before the value is judged, so it owns a rope even when the value is then
    // refused. The caller has to destroy it in both cases.
    ml_error_stack *e = pa_field_once(s, quiet, slot, text);
    if (e != nullptr) return e;
    if (ml_string_compare(text, "Yes", ML_CASE_INSENSITIVE) == 0) {
        *result = 1;
    } else if (ml_string_compare(text, "No", ML_CASE_INSENSITIVE) == 0) {
        *result = 0;
    } else {
        Suffix suffix(s, quiet);
        return ml_error_stack_create(
            PA_ERROR, "Error%s, field must have a value of either \"Yes\" or \"No\".", suffix.text);
    }
    return nullptr;
}

ml_error_stack *pa_field_unsigned(i_stream *s, bool quiet, rope **slot, const char *text,
                                  uint32_t *result) {
    ml_error_stack *e = pa_field_once(s, quiet, slot, text);
    if (e != nullptr) return e;
    // The parser returns null on success or else a message, which becomes the first entry of the
    // error.
    const char *message = ml_string_parse_u32(text, result);
    return message == nullptr ? nullptr : conversion_failure(s, quiet, message);
}

ml_error_stack *pa_field_unlimited(i_stream *s, bool quiet, rope **slot, const char *text,
                                   uint32_t *result) {
    // The slot is tested first so that a repeated "Unlimited" falls through to pa_field_unsigned,
    // where pa_field_once refuses it.
    if (*slot == nullptr && ml_string_compare(text, "Unlimited", ML_CASE_INSENSITIVE) == 0) {
        *slot = rope_create_cstr(text);
        *result = 0xFFFFFFFFu;
        return nullptr;
    }
    return pa_field_unsigned(s, quiet, slot, text, result);
}

ml_error_stack *pa_field_ip_address(i_stream *s, bool quiet, rope **slot, const char *text) {
    ml_error_stack *e = pa_field_once(s, quiet, slot, text);
    if (e != nullptr) return e;
    // A lone "*" is accepted as a wildcard form before the character check, which would refuse it.
    if (strcmp(text, "*") == 0) return nullptr;
    static const char allowed[] = "0123456789abcdefABCDEF:./";
    // Checks the characters alone: the whole text must lie within the allowed set. The structure
    // of the address is not parsed here.
    if (strspn(text, allowed) == strlen(text)) return nullptr;
    Suffix suffix(s, quiet);
    return ml_error_stack_create(PA_ERROR, "Invalid IP address specification%s.", suffix.text);
}
