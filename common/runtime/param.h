// The application identity record: program name, log identifiers, version,
// revision, build date, version separator and a few defaults that the
// application fills once and applies before the library starts. The first
// valid record applied is copied into process-wide settings; later
// applications are ignored. The applied values are read through the
// accessors below.
#pragma once
#include <stdint.h>

#include "common/runtime/datetime.h"

struct rope;

constexpr uint32_t PARAM_MAGIC1 = 0xD74D28C0;
constexpr uint32_t PARAM_MAGIC2 = 0xB04E4205;
constexpr uint32_t PARAM_DEAD1 = 0x28B2D73F;
constexpr uint32_t PARAM_DEAD2 = 0x4FB1BDFA;

// Texts are owned by the application; param_apply copies them.
struct ml_param {
    uint32_t magic1;
    uint32_t buffered_files;  // default buffering of file handles
    uint64_t log_count;
    const char *data_file;
    const char *program_name;
    const char *low_log_id;
    const char *server_noun;
    const char *server_noun_capital;
    uint32_t version;  // packed version (version.h)
    const char *revision;
    dt_t build_date;
    const char *spare;
    const char *edition;
    uint64_t width;
    char version_separator;
    const char *bom_file;
    uint32_t magic2;
};

void param_initialise(ml_param *p);
void param_finalise(ml_param *p);
void param_apply(const ml_param *p);
// Appends "V..." " (dd-Mmm-yyyy)" and " r<revision>" when there is one.
void param_version_text(rope *r);
// New rope: program name, a blank and the version text; with the flag, a
// newline and a line of '-' as long as the first line.
rope *param_banner(bool underline);

// Applied settings (defaults until a record is applied).
bool param_buffered_files();
uint64_t param_log_count();
const char *param_data_file();
const char *param_program_name();
const char *param_low_log_id();
const char *param_server_noun();
const char *param_server_noun_capital();
uint32_t param_version();
const char *param_revision();
dt_t param_build_date();
const char *param_spare();
const char *param_edition();
uint64_t param_width();
char param_version_separator();
const char *param_bom_file();
