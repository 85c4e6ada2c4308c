// Command-line parser: a fixed table of 36 one-character parameters with a
// sign and a value each, parsed from and printed back to a command line.
#include "common/containers/comline.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

namespace {

// Keeps command-line parameters in a record of signs and value ropes, indexed through cl_cti and
// cl_itc. cl_par fills the record from text, the getters and setters work on single slots, and
// cl_unp, cl_dump and cl_switches turn it back into text. Public calls that take a record test its
// two marks here, directly or through another call, and on failure return a neutral result after
// reporting. Names passed to the accessors must be upper case; only cl_par converts them. Unnamed
// arguments share slots 0 to 9 with the digit parameters.
bool check(const comline *cl) {
    if (cl == nullptr) {
        ML_FAIL("p_cl==NULL!");
        return false;
    }
    if (cl->magic1 != COMLINE_MAGIC1) {
        ML_FAIL("Magic1 failed!");
        return false;
    }
    if (cl->magic2 != COMLINE_MAGIC2) {
        ML_FAIL("Magic2 failed!");
        return false;
    }
    return true;
}

// Gives the sign character that cl_par accepts, with '=' standing for neutral.
char printed(char sign) {
    switch (sign) {
    case CL_OFF: return '-';
    case CL_ON: return '+';
    default: return '=';
    }
}

bool is_sign(char c) { return c == CL_OFF || c == CL_ON || c == CL_NEUTRAL; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_name(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Masks one token [b, e) of the text.
void mask_token(char *text, uint64_t b, uint64_t e) {
    // at == e means that no '@' was found. The search runs backwards, so a password that itself
    // contains '@' is covered up to the last one.
    uint64_t at = e;
    for (uint64_t i = e; i-- > b;) {
        if (text[i] == '@') {
            at = i;
            break;
        }
    }
    if (at == e) return;
    for (uint64_t i = b; i < at; ++i) {
        if (text[i] == '@') break;
        if (text[i] == ':') {
            // Stars replace characters one for one, so the text keeps its length and carets
            // printed beneath it still line up: bob:pw@host becomes bob:**@host.
            for (uint64_t k = i + 1; k < at; ++k) text[k] = '*';
            return;
        }
    }
}

}  // namespace

// Works in place and splits the text by quotes and spaces much as cl_par does. A quoted token may
// contain spaces, and one that is not closed runs to the end.
void cl_mask_credentials(char *text, uint64_t length) {
    uint64_t i = 0;
    while (i < length) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        uint64_t b = i;
        if (text[i] == '"') {
            ++i;
            while (i < length && text[i] != '"') ++i;
            if (i < length) ++i;
        } else {
            while (i < length && text[i] != ' ') ++i;
        }
        mask_token(text, b, i);
    }
}

// Maps '0' to '9' onto 0 to 9 and 'A' to 'Z' onto 10 to 35. A bad name is reported and then yields
// 0, so a caller goes on with parameter 0.
int cl_cti(char name) {
    if (name >= '0' && name <= '9') return name - '0';
    if (name >= 'A' && name <= 'Z') return name - 'A' + 10;
    ML_FAIL("comline.cl_cti: Bad parameter name argument!");
    return 0;
}

char cl_itc(int index) {
    if (index < 0 || index >= COMLINE_PARAMETERS) {
        ML_FAIL("Argument is out of range.");
        return '0';
    }
    return index < 10 ? static_cast<char>('0' + index) : static_cast<char>('A' + index - 10);
}

comline *cl_create() {
    auto *cl = static_cast<comline *>(mb_allocate(sizeof(comline)));
    cl->magic1 = COMLINE_MAGIC1;
    for (int i = 0; i < COMLINE_PARAMETERS; ++i) {
        cl->signs[i] = CL_NEUTRAL;
        // Each slot owns a rope from the start, so the other functions use the values without a
        // null test.
        cl->values[i] = rope_create_cstr("");
    }
    cl->user_value = 0;
    cl->user_data = nullptr;
    cl->magic2 = COMLINE_MAGIC2;
    return cl;
}

comline *cl_duplicate(const comline *cl) {
    if (!check(cl)) return nullptr;
    comline *copy = cl_create();
    for (int i = 0; i < COMLINE_PARAMETERS; ++i) {
        copy->signs[i] = cl->signs[i];
        rope_set_rope(copy->values[i], cl->values[i]);
    }
    copy->user_value = cl->user_value;
    // Only the pointer is copied: both records refer to the same user data, and cl_destroy does
    // not free it.
    copy->user_data = cl->user_data;
    return copy;
}

void cl_destroy(comline *cl) {
    if (!check(cl)) return;
    for (auto *value : cl->values) rope_destroy(value);
    // Clearing the marks before the release keeps the freed block from still looking like a valid
    // record.
    cl->magic1 = 0;
    cl->magic2 = 0;
    mb_free(cl);
}

void cl_reset(comline *cl) {
    if (!check(cl)) return;
    for (int i = 0; i < COMLINE_PARAMETERS; ++i) {
        cl->signs[i] = CL_NEUTRAL;
        // Empties the ropes but keeps them, since the slots must stay usable.
        rope_clear(cl->values[i]);
    }
    cl->user_value = 0;
    cl->user_data = nullptr;
}

// position is a column counted from 1, so position 3 gives two spaces and a caret. The report must
// already end in a newline for the caret to fall in the right column.
void errmess(rope *report, uint64_t position, const char *message) {
    if (position == 0) {
        ML_FAIL("errmess: Position argument is zero.");
        return;
    }
    for (uint64_t i = 1; i < position; ++i) rope_append_char(report, ' ');
    rope_append_cstr(report, "^\n");
    rope_append_cstr(report, message);
    rope_append_char(report, '\n');
}

// Returns null on success, and also when the record fails its check; otherwise it returns a report
// that the caller must destroy. Syntax errors are collected where parsing can go on, so one report
// may hold several.
rope *cl_par(comline *cl, const char *text, int user_value, void *user_data, bool os) {
    if (!check(cl)) return nullptr;
    const uint64_t length = strlen(text);
    // The report starts as a copy of the command line. Replacements and masking are applied to
    // this copy alone, while the values are taken from text and stay as given.
    rope *report = rope_create_cstr(text);
    cl_reset(cl);
    cl->user_value = user_value;
    cl->user_data = user_data;

    uint64_t bad = 0, last_bad = 0;
    for (uint64_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < ' ' || c > '~') {
            rope_data(report)[i] = '?';
            ++bad;
            last_bad = i;
        }
    }
    cl_mask_credentials(rope_data(report), length);
    if (bad != 0) {
        rope_append_char(report, '\n');
        // Builds a line with a caret under each bad character, ending at the last one.
        for (uint64_t i = 0; i <= last_bad; ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            rope_append_char(report, c < ' ' || c > '~' ? '^' : ' ');
        }
        rope_append_cstr(report, "\nNon-printable character");
        if (bad > 1) rope_append_char(report, 's');
        rope_append_cstr(report, " in command line.\n");
        cl_reset(cl);
        return report;
    }
    // Ends the echoed command line, so that the carets from errmess start on a line of their own.
    rope_append_char(report, '\n');

    bool failed = false;
    int unnamed = 0;
    uint64_t i = 0;
    while (i < length) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // One token: [b, e) holds its characters, i moves past it.
        const uint64_t token = i;
        uint64_t b = i, e = i;
        if (text[i] == '"') {
            b = i + 1;
            const char *close = static_cast<const char *>(memchr(text + b, '"', length - b));
            // Without a closing quote the end of the token is unknown, so parsing stops; the caret
            // goes one column past the text.
            if (close == nullptr) {
                errmess(report, length + 1, "Missing closing double quote.");
                failed = true;
                break;
            }
            e = static_cast<uint64_t>(close - text);
            i = e + 1;
            if (i < length && text[i] != ' ') {
                errmess(report, i + 1, "Arguments must be separated by one or more spaces.");
                // The rest of the glued text is skipped up to the next space, so it is not
                // reported again as a separate argument.
                failed = true;
                while (i < length && text[i] != ' ') ++i;
                continue;
            }
        } else {
            while (e < length && text[e] != ' ') ++e;
            i = e;
        }
        // An empty quoted token has no first character and falls through to the unnamed arguments.
        const char first = b < e ? text[b] : '\0';
        if (first == '+' || first == '-' || first == '=') {
            if (e - b >= 2 && text[b + 1] == '-') continue;  // ignored
            // A sign on its own gives '\0', which is_name rejects. The name is at offset b + 1,
            // hence column b + 2 in the message.
            char name = e - b >= 2 ? upper(text[b + 1]) : '\0';
            if (!is_name(name)) {
                errmess(report, b + 2, "Argument name character expected.");
                failed = true;
                continue;
            }
            // On the operating system's command line digits are shifted up by one, so -0 sets
            // parameter 1 and -8 sets parameter 9; -9 would have no slot. Unnamed arguments are
            // not shifted.
            if (os && name >= '0' && name <= '9') {
                if (name == '9') {
                    errmess(report, b + 2,
                            "Arguments -9 and +9 can't be specified on the OS command line.");
                    failed = true;
                    continue;
                }
                ++name;
            }
            int index = cl_cti(name);
            // '=' leaves the sign as it was, so "+A =Ax" ends with A on and the value x.
            if (first == '+') cl->signs[index] = CL_ON;
            if (first == '-') cl->signs[index] = CL_OFF;
            // "+dabc" switches on slot 13 with the value abc. A token without a value keeps one
            // set earlier: "-Ax -A" still has x.
            if (e - b > 2) rope_set_bytes(cl->values[index], text + b + 2, e - b - 2);
            continue;
        }
        if (unnamed == 10) {
            errmess(report, token + 1, "Too many unnamed arguments (max is 10).");
            failed = true;
            break;
        }
        // An empty argument still takes its slot: in a "" b, the value b goes to parameter 2. A
        // value given earlier by a digit parameter is replaced, while its sign stays.
        if (e > b) rope_set_bytes(cl->values[unnamed], text + b, e - b);
        ++unnamed;
    }
    if (failed) {
        // One error discards everything parsed so far. The reset also clears the user fields, so
        // they are stored again.
        cl_reset(cl);
        cl->user_value = user_value;
        cl->user_data = user_data;
        return report;
    }
    rope_destroy(report);
    return nullptr;
}

void cl_s_b(comline *cl, char name, char sign) {
    if (!check(cl)) return;
    if (!is_sign(sign)) {
        ML_FAIL("cl_s_b: Sign argument has bad value.");
        return;
    }
    cl->signs[cl_cti(name)] = sign;
}

void cl_set_value(comline *cl, char name, const char *text) {
    if (check(cl)) rope_set_cstr(cl->values[cl_cti(name)], text);
}

void cl_set(comline *cl, char name, char sign, const char *text) {
    cl_s_b(cl, name, sign);
    cl_set_value(cl, name, text);
}

// Sign and value are defaulted separately: after "-A", a default of CL_ON with "x" leaves A off
// but sets its value to x. An explicitly empty value counts as not given.
void cl_set_default(comline *cl, char name, char sign, const char *text) {
    if (!check(cl)) return;
    int index = cl_cti(name);
    if (cl->signs[index] == CL_NEUTRAL) cl_s_b(cl, name, sign);
    if (rope_is_empty(cl->values[index])) rope_set_cstr(cl->values[index], text);
}

char cl_g_b(const comline *cl, char name) {
    if (!check(cl)) return CL_NEUTRAL;
    char sign = cl->signs[cl_cti(name)];
    if (!is_sign(sign)) ML_FAIL("cl_g_b: About to return bad value.");
    return sign;
}

const char *cl_get_value(const comline *cl, char name) {
    return check(cl) ? rope_cstr(cl->values[cl_cti(name)]) : "";
}

// A record that fails its check counts as having an empty value.
bool cl_value_is_empty(const comline *cl, char name) {
    return !check(cl) || rope_is_empty(cl->values[cl_cti(name)]);
}

// For parameters that must have been switched on or off; a neutral sign is reported as a failure.
// cl_ihb takes a default for that case instead.
bool cl_is(const comline *cl, char name) {
    char sign = cl_g_b(cl, name);
    if (sign == CL_NEUTRAL) {
        ML_FAIL("cl_is: Parameter has unspecified value.");
        return false;
    }
    return sign == CL_ON;
}

bool cl_ihb(const comline *cl, char name, bool default_value) {
    char sign = cl_g_b(cl, name);
    if (sign == CL_ON) return true;
    if (sign == CL_OFF) return false;
    return default_value;
}

int cl_get_user_value(const comline *cl) { return check(cl) ? cl->user_value : 0; }

void *cl_get_user_data(const comline *cl) { return check(cl) ? cl->user_data : nullptr; }

rope *cl_dump(const comline *cl) {
    if (!check(cl)) return nullptr;
    rope *r = rope_create_cstr("--<Start of command line parameters dump>--\n");
    rope_append_cstr(r, "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n");
    for (int i = 0; i < COMLINE_PARAMETERS; ++i) {
        if (cl->signs[i] == CL_NEUTRAL && rope_is_empty(cl->values[i])) continue;
        rope_append_printf(r, "   %c%c: \"%s\"\n", printed(cl->signs[i]), cl_itc(i),
                           rope_cstr(cl->values[i]));
    }
    rope_append_cstr(r, "--<End of command line parameters dump>--\n");
    return r;
}

// Digits are listed when they have a value, whatever their sign; letters are listed by sign alone,
// upper case for on and lower case for off. The line "file +d -e" gives "0De".
rope *cl_switches(const comline *cl) {
    if (!check(cl)) return nullptr;
    rope *r = rope_create_cstr("");
    for (int i = 0; i < 10; ++i) {
        if (!rope_is_empty(cl->values[i])) rope_append_char(r, cl_itc(i));
    }
    for (int i = 10; i < COMLINE_PARAMETERS; ++i) {
        if (cl->signs[i] == CL_ON) rope_append_char(r, cl_itc(i));
        if (cl->signs[i] == CL_OFF) rope_append_char(r, static_cast<char>(cl_itc(i) - 'A' + 'a'));
    }
    return r;
}

// Writes the record in a form cl_par can read again with os false. An unnamed argument comes back
// with its slot named, so file is written as =0file.
void cl_unp(const comline *cl, rope *out) {
    if (!check(cl)) return;
    if (!rope_is_empty(out)) {
        ML_FAIL("cl_unp: Argument rope is non-empty.");
        return;
    }
    bool first = true;
    for (int i = 0; i < COMLINE_PARAMETERS; ++i) {
        if (cl->signs[i] == CL_NEUTRAL && rope_is_empty(cl->values[i])) continue;
        const rope *value = cl->values[i];
        bool space = rope_find_char(value, ' ') >= 0;
        // The syntax has no escape for a quote, so a value that needs quoting cannot contain one.
        // Parameters already written stay in out.
        if (space && rope_find_char(value, '"') >= 0) {
            ML_FAIL("cl_unp: Parameter string contains both ' ' and '\"'.");
            return;
        }
        if (!first) rope_append_char(out, ' ');
        first = false;
        // The quotes enclose the whole token with its sign and name, as in "+Aa b", because cl_par
        // recognises a quote only at the start of a token.
        if (space) rope_append_char(out, '"');
        rope_append_char(out, printed(cl->signs[i]));
        rope_append_char(out, cl_itc(i));
        rope_append_rope(out, value);
        if (space) rope_append_char(out, '"');
    }
}
