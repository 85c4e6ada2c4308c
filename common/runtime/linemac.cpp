// Line macros: a set of 36 ropes named by digits and upper-case letters, and
// their one-pass expansion. The set owns its ropes; every rope exists from
// create to destroy.
#include "common/runtime/linemac.h"

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

namespace {

bool is_name(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

int index_of(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

}  // namespace

linemac *lm_create() {
    linemac *set = static_cast<linemac *>(mb_allocate(sizeof(linemac)));
    set->magic1 = LM_MAGIC1;
    for (rope *&m : set->macros) m = rope_create_cstr(nullptr);
    set->magic2 = LM_MAGIC2;
    return set;
}

void lm_check(const linemac *set) {
    ML_ASSERT(set != nullptr, "p_lm==NULL!");
    if (set == nullptr) return;
    ML_ASSERT(set->magic1 == LM_MAGIC1, "Magic1 failed!");
    ML_ASSERT(set->magic2 == LM_MAGIC2, "Magic2 failed!");
}

linemac *lm_copy(const linemac *set) {
    lm_check(set);
    linemac *copy = lm_create();
    for (uint32_t i = 0; i < LM_COUNT; ++i) rope_set_rope(copy->macros[i], set->macros[i]);
    return copy;
}

void lm_clear(linemac *set) {
    lm_check(set);
    for (rope *m : set->macros) rope_clear(m);
}

int lm_chin(char name) {
    if (!is_name(name)) {
        ML_FAIL("linemac.chin: Argument character is not a macro name.");
        return 0;
    }
    return index_of(name);
}

void lm_set(linemac *set, char name, const char *text) {
    lm_check(set);
    if (!is_name(name)) {
        ML_FAIL("Argument character is not a macro name.");
        return;
    }
    rope_set_cstr(set->macros[index_of(name)], text);
}

const char *lm_get(const linemac *set, char name) {
    lm_check(set);
    if (!is_name(name)) {
        ML_FAIL("Argument character is not a macro name.");
        return "";
    }
    return rope_cstr(set->macros[index_of(name)]);
}

bool lm_sub(const linemac *set, const char *text, rope *destination) {
    lm_check(set);
    ML_ASSERT(rope_is_empty(destination), "lm_sub: Argument rope is not empty.");
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '$') {
            rope_append_char(destination, *p);
            continue;
        }
        char c = *++p;
        if (is_name(c)) {
            rope_append_rope(destination, set->macros[index_of(c)]);
        } else if (c == '$') {
            rope_append_char(destination, '$');
        } else if (c == '.' || c == '/' || c == ']') {
            rope_append_char(destination, '/');
        } else if (c == '[') {
            rope_append_cstr(destination, "./");
        } else {
            rope_clear(destination);
            return true;
        }
    }
    return false;
}

bool lm_sub_rope(const linemac *set, rope *r) {
    rope *out = rope_create_cstr(nullptr);
    bool bad = lm_sub(set, rope_cstr(r), out);
    if (!bad) rope_set_rope(r, out);
    rope_destroy(out);
    return bad;
}

void lm_destroy(linemac *set) {
    lm_check(set);
    for (rope *m : set->macros) rope_destroy(m);
    set->magic1 = 0;
    set->magic2 = 0;
    mb_free(set);
}
