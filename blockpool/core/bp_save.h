// Predefined settings ("default", "empty"), the comment header of a settings
// text, the text of a preset, its default file name and the help texts.
//
// Invariants: a preset name is compared without regard to case; an unknown
// name changes nothing and writes no header; texts go into ropes the
// caller gives empty.
#pragma once

struct bp_settings_t;
struct ml_error_stack;
struct rope;

// header may be NULL.
ml_error_stack *bp_save_apply_predefined_settings(const char *name, rope *header, bp_settings_t *settings);
ml_error_stack *bp_save_load_predefined_settings(const char *name, bp_settings_t *settings);
ml_error_stack *bp_save_check_predefined_name(const char *name);
ml_error_stack *bp_save_predefined_text(const char *name, bool flag, rope *text);
void bp_save_default_file_name(const char *name, rope *path);
void bp_save_write_settings_header(rope *text, const char *purpose, const char *name);
rope *bp_save_help_text();
rope *bp_save_help_text_with_server();
