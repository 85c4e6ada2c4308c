// The text form of settings: a block of "name value" lines between the
// begin and end markers, with blank space and '#' comments around them.
//
// Reading goes through two setter callbacks, so the same reader fills a
// settings object or a settings array. A name is known by the settings
// table or refused; a name given twice is refused; an integer setting's
// text is read by its own form. The first failure ends the read, and every
// failure carries code 9. Nothing here asserts on the text.
#include <string.h>

#include "blockpool/core/bp_settings.h"
#include "common/containers/parse.h"
#include "common/containers/parse_name_value.h"
#include "common/runtime/rope.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/ml_error_stack.h"

namespace {

constexpr const char *kBegin = "=====(BeginBlockpoolSettingsV2)=====";
constexpr const char *kEnd = "=====(EndBlockpoolSettingsV2)=====";
constexpr int32_t kTextError = 9;

int lookup(const char *name) {
    int64_t id = bp_settings_find_by_name(name);
    return id < 0 ? -1 : int(id);
}

ml_error_stack *coded(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_set_code(e, kTextError);
    return e;
}

// The whole text: markers, body, nothing after. eof_word is "on" or "at".
ml_error_stack *read_all(parse_name_value *p, void *target, bp_settings_integer_setter set_integer,
                         bp_settings_string_setter set_string, const char *eof_word) {
    i_stream *s = parse_name_value_get_stream(p);
    pa_skip_blanks(s);
    if (ml_error_stack *e = pa_literal(s, kBegin, true)) return e;
    if (ml_error_stack *e = bp_settings_read_text_body(p, target, set_integer, set_string)) return e;
    pa_skip_blanks(s);
    if (ml_error_stack *e = pa_literal(s, kEnd, true)) return e;
    pa_skip_blanks(s);
    if (!is_at_end(s))
        return ml_error_stack_create(kTextError, "Expecting EOF %s line %lu.", eof_word,
                                     static_cast<unsigned long>(is_line(s)));
    return nullptr;
}

// Parses a text held by a rope with a fresh stream and name reader.
struct Reader {
    i_stream *stream;
    parse_name_value *parser;
    explicit Reader(const rope *text) : stream(is_create()) {
        is_att_rope(stream, text);
        parser = parse_name_value_create(stream, lookup, BP_SETTINGS_COUNT);
    }
    ~Reader() {
        parse_name_value_destroy(parser);
        is_destroy(stream);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
};

}  // namespace

ml_error_stack *bp_settings_read_text_body(parse_name_value *p, void *target,
                                           bp_settings_integer_setter set_integer,
                                           bp_settings_string_setter set_string) {
    i_stream *s = parse_name_value_get_stream(p);
    rope *name = rope_create(0);
    rope *value = rope_create(0);
    ml_error_stack *e = nullptr;
    for (;;) {
        pa_skip_blanks(s);
        if (is_peek_or_end(s) == '=') break;
        int field = -1;
        e = parse_name_value_next(p, name, value, &field);
        if (e != nullptr) break;
        if (field < 0) {
            e = ml_error_stack_create(kTextError, "Unknown setting \"%s\" on line %lu.", rope_cstr(name),
                                      static_cast<unsigned long>(is_line(s)));
            break;
        }
        uint64_t id = uint64_t(field);
        if (bp_settings_is_string_field(id)) {
            e = set_string(target, id, rope_cstr(value));
        } else {
            int64_t v = 0;
            bool has_value = false;
            e = bp_settings_parse_value(id, rope_cstr(value), &v, &has_value);
            if (e == nullptr && has_value) set_integer(target, id, v);
        }
        if (e != nullptr) break;
    }
    rope_destroy(name);
    rope_destroy(value);
    return coded(e);
}

ml_error_stack *bp_settings_parse_text(const rope *text, void *target, bp_settings_integer_setter set_integer,
                                       bp_settings_string_setter set_string) {
    Reader r(text);
    return coded(read_all(r.parser, target, set_integer, set_string, "on"));
}

ml_error_stack *bp_settings_read_text(const rope *text, bp_settings_t *settings, uint64_t *count,
                                      uint64_t *line) {
    *count = 0;
    *line = 0;
    bp_settings_reset_defaults(settings);
    Reader r(text);
    ml_error_stack *e = read_all(r.parser, settings, bp_settings_set_integer_callback,
                                 bp_settings_set_string_callback, "at");
    if (e != nullptr) {
        *line = is_line(r.stream);
        return coded(e);
    }
    for (uint64_t id = 0; id < BP_SETTINGS_COUNT; id++) {
        e = bp_settings_verify(settings, id);
        if (e == nullptr) continue;
        *count = id;
        uint64_t given = parse_name_value_find(r.parser, int(id));
        if (given != 0) {
            ml_error_stack_push(e, "Error at line %lu.", static_cast<unsigned long>(given));
            *line = given;
        }
        return coded(e);
    }
    *count = BP_SETTINGS_COUNT;
    return nullptr;
}

ml_error_stack *bp_settings_read_text_file(bp_settings_t *settings, const char *path) {
    rope *text = rope_create(0);
    ml_error_stack *e = pa_read_file(path, text);
    if (e == nullptr) {
        uint64_t count = 0, line = 0;
        e = bp_settings_read_text(text, settings, &count, &line);
    }
    rope_destroy(text);
    return coded(e);
}
