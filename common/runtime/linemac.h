// Line macros: 36 one-character text macros ('0'-'9', 'A'-'Z') and the
// expansion of "$X" references in a line of text. Values are inserted as
// they are, never expanded again.
#pragma once
#include <stdint.h>

struct rope;

constexpr uint32_t LM_MAGIC1 = 0x84690F35;
constexpr uint32_t LM_MAGIC2 = 0x85E86821;
constexpr uint32_t LM_COUNT = 36;

struct linemac {
    uint32_t magic1;
    rope *macros[LM_COUNT];
    uint32_t magic2;
};

linemac *lm_create();
linemac *lm_copy(const linemac *set);
void lm_check(const linemac *set);
void lm_clear(linemac *set);
void lm_set(linemac *set, char name, const char *text);
const char *lm_get(const linemac *set, char name);
int lm_chin(char name);
// Expands text into the empty destination; false on success, true on an
// unknown "$" sequence (the destination is then empty).
bool lm_sub(const linemac *set, const char *text, rope *destination);
// Expands in place; on an unknown sequence returns true and leaves r as it was.
bool lm_sub_rope(const linemac *set, rope *r);
void lm_destroy(linemac *set);
