// The binary settings file of a Blockpool ("admin/settings.dat"): a
// big-endian header with the version record, one serialised record per
// setting (ids 0 to 195, then any ids of a newer program held by the
// object) and the MD5 of every byte before it.
//
// Invariants: the writer always writes the current layout (format 130,
// minor 18) and the file replaces the old one whole (bp_admin_file); the
// reader never trusts the file: every field is checked against the bytes
// that remain, a record must have its setting's kind, and an id above 195
// must be the next one the object holds, so the object grows by at most
// one value per record and at most as far as the file's size allows.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct bp_settings_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine_event;
struct rope;

constexpr uint64_t BP_SETTINGS_FILE_MAX = 100000;
constexpr uint64_t BP_SETTINGS_HEADER_SIZE = 156;

uint64_t bp_settings_serialised_size(const bp_settings_t *settings);
rope *bp_settings_serialise(const bp_settings_t *settings);
ml_error_stack *bp_settings_write_file(bp_statistics_t *statistics, ml_log *log, const bp_settings_t *settings,
                                       const char *path);
ml_error_stack *bp_settings_quarantine(const bp_settings_t *settings, ml_quarantine_event *event, ml_log *log);
// Reads the file into an existing object (which a failure leaves partly
// filled: callers discard it).
ml_error_stack *bp_settings_read_file(bp_statistics_t *statistics, ml_log *log, bp_settings_t *settings,
                                      const char *path);
// The same over a file image already in memory.
ml_error_stack *bp_settings_read_image(bp_statistics_t *statistics, ml_log *log, bp_settings_t *settings,
                                       const uint8_t *data, size_t size);
