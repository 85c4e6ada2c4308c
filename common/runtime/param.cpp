// The application identity record and the process-wide settings it is
// applied to. The settings are written once, by the first valid record
// applied, before any thread of the library runs; afterwards they are only
// read. They live outside the memory banks so that they outlive every
// start and stop of the banks.
#include "common/runtime/param.h"

#include <string.h>

#include <string>

#include "common/runtime/rope.h"
#include "common/runtime/version.h"

namespace {

// An application prepares a record with param_initialise, fills it in and passes it to
// param_apply, which copies it into a single Settings object. The accessors and the banner
// functions read that object and see its defaults until a record has been applied. There is no
// locking, so applying must be over before other threads read.
const char kDefaultBom[] = "0merilund.bom";

struct Settings {
    bool buffered_files = false;
    uint64_t log_count = 10;
    std::string data_file = "0blockpool.vxf";
    std::string program_name;
    std::string low_log_id;
    std::string server_noun = "server";
    std::string server_noun_capital = "Server";
    uint32_t version = 0;
    std::string revision;
    dt_t build_date = 0;
    std::string spare;
    std::string edition;
    uint64_t width = 2000;
    char version_separator = 0;
    std::string bom_file = kDefaultBom;
    // Doubles as the latch: once it is not zero, param_apply ignores further records.
    uint64_t applications = 0;
};

Settings &settings() {
    // Made on first use and not deleted, so accessors still work while other static objects are
    // being destroyed at exit.
    static Settings *s = new Settings;  // lives for the whole process
    return *s;
}

// Null alone selects the fallback; an empty text is kept as the application gave it.
std::string text_or(const char *text, const char *fallback) {
    return text != nullptr ? text : fallback;
}

}  // namespace

void param_initialise(ml_param *p) {
    if (p == nullptr) return;
    // Leaves most texts null, which param_apply later turns into their defaults.
    memset(p, 0, sizeof *p);
    p->magic1 = PARAM_MAGIC1;
    p->log_count = 10;
    p->width = 2000;
    p->bom_file = kDefaultBom;
    p->magic2 = PARAM_MAGIC2;
}

void param_finalise(ml_param *p) {
    if (p == nullptr) return;
    // With these marks param_apply ignores the record. Settings already applied are copies and do
    // not change.
    p->magic1 = PARAM_DEAD1;
    p->magic2 = PARAM_DEAD2;
}

void param_apply(const ml_param *p) {
    Settings &s = settings();
    if (p == nullptr || p->magic1 != PARAM_MAGIC1 || p->magic2 != PARAM_MAGIC2 ||
        s.applications != 0)
        return;
    s.buffered_files = p->buffered_files != 0;
    // Zero means the default of 10; other counts are taken as given.
    s.log_count = p->log_count == 0 ? 10 : p->log_count;
    s.data_file = text_or(p->data_file, "0blockpool.vxf");
    s.program_name = text_or(p->program_name, "");
    s.low_log_id = text_or(p->low_log_id, "");
    s.server_noun = text_or(p->server_noun, "server");
    s.server_noun_capital = text_or(p->server_noun_capital, "Server");
    s.version = p->version;
    s.revision = text_or(p->revision, "");
    s.build_date = p->build_date;
    s.spare = text_or(p->spare, "");
    s.edition = text_or(p->edition, "");
    // 80 is the floor, so a width of 0 becomes 80, not the 2000 that param_initialise sets.
    s.width = p->width < 80 ? 80 : p->width;
    s.version_separator = p->version_separator;
    s.bom_file = text_or(p->bom_file, kDefaultBom);
    // Counted after the copying, and only for a valid record, so a rejected one does not use up
    // the single chance.
    ++s.applications;
}

void param_version_text(rope *r) {
    const Settings &s = settings();
    char version[VERSION_TEXT_SIZE], date[DT_TEXT_SIZE];
    rope_append_cstr(r, version_format(s.version, version));
    rope_append_cstr(r, " (");
    rope_append_cstr(r, dt_date_text(s.build_date, date));
    rope_append_cstr(r, ")");
    // Without a revision the text ends at the closing bracket, with no stray " r".
    if (!s.revision.empty()) {
        rope_append_cstr(r, " r");
        rope_append_cstr(r, s.revision.c_str());
    }
}

rope *param_banner(bool underline) {
    rope *r = rope_create_cstr(settings().program_name.c_str());
    rope_append_char(r, ' ');
    param_version_text(r);
    if (underline) {
        // Measured before the newline is added, so a first line of 30 characters gets exactly 30
        // dashes. The loop cannot test the rope's length itself, as that grows with each dash. The
        // underline ends without a newline.
        uint64_t width = rope_length(r);
        rope_append_char(r, '\n');
        for (uint64_t i = 0; i < width; ++i) rope_append_char(r, '-');
    }
    return r;
}

bool param_buffered_files() { return settings().buffered_files; }
uint64_t param_log_count() { return settings().log_count; }
// The text accessors return pointers into the settings' strings. Callers must not free them, and
// should fetch them after param_apply, since its assignments can invalidate earlier ones.
const char *param_data_file() { return settings().data_file.c_str(); }
const char *param_program_name() { return settings().program_name.c_str(); }
const char *param_low_log_id() { return settings().low_log_id.c_str(); }
const char *param_server_noun() { return settings().server_noun.c_str(); }
const char *param_server_noun_capital() { return settings().server_noun_capital.c_str(); }
uint32_t param_version() { return settings().version; }
const char *param_revision() { return settings().revision.c_str(); }
dt_t param_build_date() { return settings().build_date; }
const char *param_spare() { return settings().spare.c_str(); }
const char *param_edition() { return settings().edition.c_str(); }
uint64_t param_width() { return settings().width; }
char param_version_separator() { return settings().version_separator; }
const char *param_bom_file() { return settings().bom_file.c_str(); }
