// Settings array: a sparse set of settings keyed by id, and its wire forms.
//
// The full form carries the first 176 settings as plain u64 values and the
// rest as serialised setting records; the SetSettings form spreads the
// settings over channels 1 to 4 (counts on 1, ids on 2, values on 3, records
// on 4). Every reader checks each count and size against its limit before
// reading or allocating, and returns 10026 or 8 on bad input; entries read
// before a failure stay in the array. A received value whose kind does not
// match its setting (an integer under a string setting's id, or a record of
// the wrong type) is refused by the reader with code 8, so nothing but a
// setting's own kind reaches a settings object.
#pragma once

#include <stdint.h>

#include <map>

#include "blockpool/core/bp_setting.h"

struct bp_settings_t;
struct rope;
struct ml_error_stack;
struct ml_log;
struct transact_t;

constexpr uint32_t BP_SETTINGS_ARRAY_MAGIC1 = 0x664B4441;
constexpr uint32_t BP_SETTINGS_ARRAY_MAGIC2 = 0x37D941D0;
constexpr uint32_t BP_SETTINGS_ARRAY_DEAD1 = 0x99B4BBBE;
constexpr uint32_t BP_SETTINGS_ARRAY_DEAD2 = 0xC826BE2F;
// Settings that travel as plain integers in the wire forms.
constexpr uint32_t BP_SETTINGS_ARRAY_PLAIN = 176;

struct bp_settings_array_t {
    uint32_t magic1;
    std::map<uint32_t, bp_setting_t> entries;
    uint32_t magic2;
};

bp_settings_array_t *bp_settings_array_create();
void bp_settings_array_destroy(bp_settings_array_t *array);
void bp_settings_array_check(const bp_settings_array_t *array);
int64_t bp_settings_array_get_integer(const bp_settings_array_t *array, uint32_t id);
// NULL when absent.
const char *bp_settings_array_get_string(const bp_settings_array_t *array, uint32_t id);
bool bp_settings_array_has(const bp_settings_array_t *array, uint32_t id);
void bp_settings_array_set_integer(bp_settings_array_t *array, uint32_t id, int64_t value);
ml_error_stack *bp_settings_array_set_string(bp_settings_array_t *array, uint32_t id,
                                             const char *text);
// Reads the settings text form into the array; settings the text does not
// name stay absent. Code 9 on a bad text (entries read before it stay).
ml_error_stack *bp_settings_array_parse_text(bp_settings_array_t *array, const rope *text);
void bp_settings_array_from_settings(bp_settings_array_t *array, const bp_settings_t *settings);
ml_error_stack *bp_settings_array_apply(const bp_settings_array_t *array, bp_settings_t *settings);
void bp_settings_array_filter(bp_settings_array_t *array, ml_log *log);
// known: the number of settings the peer understands, -1 for all.
ml_error_stack *bp_settings_array_check_unknown(const bp_settings_array_t *array, int64_t known);
// A change asked over a connection: the settings file's path and the
// create-time settings can only be changed locally (code 9, naming the
// first such setting).
ml_error_stack *bp_settings_array_check_remote(const bp_settings_array_t *array);

ml_error_stack *bp_setting_send(transact_t *t, uint16_t channel, const bp_setting_t *value);
ml_error_stack *bp_settings_array_send(const bp_settings_array_t *array, transact_t *t,
                                       uint16_t channel);
ml_error_stack *bp_settings_array_receive_old_style(bp_settings_array_t *array, transact_t *t,
                                                    uint16_t channel);
ml_error_stack *bp_settings_array_receive(bp_settings_array_t *array, transact_t *t,
                                          uint16_t channel);
ml_error_stack *bp_settings_array_send_pre_v128(const bp_settings_array_t *array, transact_t *t);
ml_error_stack *bp_settings_array_receive_pre_v128(bp_settings_array_t *array, transact_t *t);
