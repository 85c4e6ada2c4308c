// Stream filter registrar, type names and the DisabledFilters option text.
//
// The registrar is one process-wide record: the copied registrations in
// registration order, the combined scanner over every magic with its table
// from magic index to registration index, and one scanner per registration.
// It exists between bp_filter_initialise and bp_filter_finalise; records are
// checked before they are copied and never change afterwards.
#include "blockpool/filter/bp_filter.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "common/containers/ml_scanner.h"
#include "common/runtime/block.h"
#include "common/runtime/low_log.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

// Collects stream filter registrations in one process-wide record, builds magic scanners from
// them, and converts between a 64-bit mask of enabled filters and its option text. Control runs in
// order: initialise, register each filter, build the scanners, look things up, finalise.
// Registration checks a candidate against this table of fixed names and types and against earlier
// registrations, and copies it only if it passes. The lookups and the option text read the same
// record, and the option text also works without it, from this table alone.
const bp_filter_known bp_filter_known_table[] = {
    {"none", BP_FILTER_TYPE_NONE},
    {"null", BP_FILTER_TYPE_NULL},
    {"unknown", BP_FILTER_TYPE_UNKNOWN},
    {"random", BP_FILTER_TYPE_RANDOM},
    {"playback", BP_FILTER_TYPE_PLAYBACK},
    {"tar", BP_FILTER_TYPE_TAR},
    {"commvault", BP_FILTER_TYPE_COMMVAULT},
    {"networker", BP_FILTER_TYPE_NETWORKER},
    {"tsm", BP_FILTER_TYPE_TSM},
    {"hpdp", BP_FILTER_TYPE_HPDP},
    {"rman2K", BP_FILTER_TYPE_RMAN2K},
    {"rman4K", BP_FILTER_TYPE_RMAN4K},
    {"rman8K", BP_FILTER_TYPE_RMAN8K},
    {"rman16K", BP_FILTER_TYPE_RMAN16K},
    {"rman32K", BP_FILTER_TYPE_RMAN32K},
    {"cpio_newc", BP_FILTER_TYPE_CPIO_NEWC},
    {"netappdump", BP_FILTER_TYPE_NETAPPDUMP},
    {"mtf", BP_FILTER_TYPE_MTF},
    {"luminex", BP_FILTER_TYPE_LUMINEX},
};
const size_t bp_filter_known_count = sizeof(bp_filter_known_table) / sizeof(bp_filter_known_table[0]);

// Types 1 to 5 are modes, not formats: real_filters leaves them out, so the option text can
// neither name nor disable them.
bool bp_filter_type_is_mode(uint32_t type) { return type >= 1 && type <= 5; }

namespace {

struct registrar {
    std::vector<bp_filter_registration> registrations;
    // Shares its index with registrations once built, which is why a filter without magic still
    // takes a null entry.
    std::vector<ml_scanner *> scanners;  // one per registration, NULL without magic
    ml_scanner *combined = nullptr;
    // Needed because filters without magic are absent from the combined scanner. With magics on
    // registrations 0 and 2 only, it holds {0, 2}, and magic index 1 leads to registration 2.
    std::vector<size_t> magic_to_registration;
    bool scanners_built = false;
};

// Null before initialise and after finalise. Lookups by name, type or magic then find nothing,
// while registering and building report a failure.
registrar *g_registrar = nullptr;

// Ignores case, as the registered-name lookup and the option text do, so a name cannot slip past
// the table by its spelling.
const bp_filter_known *known_by_name(const char *name) {
    for (size_t i = 0; i < bp_filter_known_count; i++)
        if (strcasecmp(bp_filter_known_table[i].name, name) == 0) return &bp_filter_known_table[i];
    return nullptr;
}

const bp_filter_known *known_by_type(uint32_t type) {
    for (size_t i = 0; i < bp_filter_known_count; i++)
        if (bp_filter_known_table[i].type == type) return &bp_filter_known_table[i];
    return nullptr;
}

bool magics_clash(const bp_filter_registration &a, const uint8_t *magic, size_t length) {
    if (a.magic_length == 0 || length == 0) return false;
    // Compares only the shorter length, so a magic that is a prefix of another clashes with it:
    // "AB" and "ABC" clash, "AB" and "AC" do not. An empty magic clashes with nothing, which lets
    // several filters go without one.
    size_t common = a.magic_length < length ? a.magic_length : length;
    return memcmp(a.magic, magic, common) == 0;
}

// The real filters the option text knows: the known table's formats, then
// registered filters the table does not name.
struct real_filter {
    const char *name;
    uint32_t type;
};

std::vector<real_filter> real_filters() {
    std::vector<real_filter> out;
    for (size_t i = 0; i < bp_filter_known_count; i++)
        if (!bp_filter_type_is_mode(bp_filter_known_table[i].type))
            out.push_back({bp_filter_known_table[i].name, bp_filter_known_table[i].type});
    if (g_registrar) {
        // Names from the known table are skipped because the loop above has already added them;
        // adding them again would list them twice and upset the "All" count when formatting.
        for (const auto &r : g_registrar->registrations)
            if (!known_by_name(r.name) && !bp_filter_type_is_mode(r.type)) out.push_back({r.name, r.type});
    }
    return out;
}

// The remainder keeps the shift below 64, since shifting a 64-bit value by 64 or more is
// undefined. Type 6 gives bit 6, and type 70 gives bit 6 as well.
uint64_t type_bit(uint32_t type) { return uint64_t(1) << (type % 64); }

}  // namespace

void bp_filter_initialise() {
    if (g_registrar) {
        ML_FAIL("bp_filter_initialise: Registrar non-NULL!");
        return;
    }
    g_registrar = new registrar();
}

void bp_filter_finalise() {
    if (!g_registrar) return;
    // The record holds plain pointers, so the scanners must be destroyed before it is deleted.
    // Pointers handed out by the lookups end here too.
    for (ml_scanner *s : g_registrar->scanners)
        if (s) scanner_destroy(s);
    if (g_registrar->combined) scanner_destroy(g_registrar->combined);
    delete g_registrar;
    g_registrar = nullptr;
}

// Runs the checks in order and stops at the first failure with a report and nothing stored. The
// null and length checks come first because later ones compare and print the name as a terminated
// string.
void bp_filter_register(const bp_filter_registration *r) {
    if (!r) {
        ML_FAIL("Filter registration is NULL.");
        return;
    }
    if (!g_registrar) {
        ML_FAIL("Filter registrar is NULL.");
        return;
    }
    // strnlen stops at the field size, so a name that fills the whole field without a terminator
    // is caught instead of being read past its end.
    size_t name_length = strnlen(r->name, BP_FILTER_NAME_SIZE);
    if (name_length == BP_FILTER_NAME_SIZE) {
        ML_FAIL("Filter registration name exceeds allocated size.");
        return;
    }
    if (name_length == 0) {
        ML_FAIL("Filter registration name must have at least 1 character.");
        return;
    }
    if (strnlen(r->version, BP_FILTER_VERSION_SIZE) == BP_FILTER_VERSION_SIZE) {
        ML_FAIL("Filter registration version information exceeds allocated size.");
        return;
    }
    const struct {
        bool present;
        const char *message;
    } callbacks[] = {
        {r->create != nullptr, "Filter registration create function is NULL."},
        {r->destroy != nullptr, "Filter registration destroy function is NULL."},
        {r->process_header != nullptr, "Filter registration process header function is NULL."},
        {r->additional_information != nullptr,
         "Filter registration additional information function is NULL."},
        {r->advance_offsets != nullptr, "Filter registration advance offsets function is NULL."},
        {r->get_magic_offset != nullptr, "Filter registration get magic offset function is NULL."},
    };
    for (const auto &c : callbacks) {
        if (!c.present) {
            ML_FAIL("%s", c.message);
            return;
        }
    }
    if (bp_filter_name_registered(r->name)) {
        ML_FAIL("Filter registration name already registered. Filter registration names must be "
                "unique.");
        return;
    }
    // The type must be unused and the magic must not share a prefix with an earlier one; both
    // cases give the same message.
    if (bp_filter_type_registered(r->type) || bp_filter_magic_registered(r->magic, r->magic_length)) {
        ML_FAIL("Filter registration magic already registered. Filter registration magics must be "
                "unique.");
        return;
    }
    const bp_filter_known *by_name = known_by_name(r->name);
    if (by_name && by_name->type != r->type) {
        ML_FAIL("Filter %s has registered with incorrect type %u. The known type for this filter "
                "is %u",
                r->name, unsigned(r->type), unsigned(by_name->type));
        return;
    }
    // A table name must come with its table type, and a table type must come with its table name.
    // A name and type both unknown to the table are accepted, with just a debug line.
    const bp_filter_known *by_type = known_by_type(r->type);
    if (!by_name && by_type) {
        ML_FAIL("Filter %s has registered with incorrect type %u. This type is reserved for the "
                "%s filter",
                r->name, unsigned(r->type), by_type->name);
        return;
    }
    if (!by_name) low_log_printf(LOW_LOG_DEBUG, param_low_log_id(), "Unrecognized filter %s registered", r->name);
    g_registrar->registrations.push_back(*r);
}

// Must run once, after the last registration: it appends to scanners, and a filter registered
// later would have no entry there.
void bp_filter_build_scanners() {
    if (!g_registrar) {
        ML_FAIL("Filter registrar is NULL.");
        return;
    }
    registrar &g = *g_registrar;
    std::vector<block> magics;
    g.magic_to_registration.clear();
    for (size_t i = 0; i < g.registrations.size(); i++) {
        bp_filter_registration &r = g.registrations[i];
        if (r.magic_length == 0) {
            g.scanners.push_back(nullptr);
            continue;
        }
        block one{r.magic, r.magic_length};
        g.scanners.push_back(ml_scanner_create_auto(&one, 1));
        magics.push_back(one);
        g.magic_to_registration.push_back(i);
    }
    // Without any magic there is no combined scanner and the pointer stays null, though
    // scanners_built is still set.
    if (!magics.empty()) g.combined = ml_scanner_create_auto(magics.data(), magics.size());
    g.scanners_built = true;
}

size_t bp_filter_count() { return g_registrar ? g_registrar->registrations.size() : 0; }

const bp_filter_registration *bp_filter_get(size_t index) {
    if (!g_registrar || index >= g_registrar->registrations.size()) {
        ML_FAIL("Filter index %zu out of range.", index);
        return nullptr;
    }
    // Points into the vector, so a later registration, which may move the elements, can invalidate
    // it.
    return &g_registrar->registrations[index];
}

const bp_filter_registration *bp_filter_find_by_name(const char *name) {
    if (!g_registrar || !name) return nullptr;
    for (const auto &r : g_registrar->registrations)
        if (strcasecmp(r.name, name) == 0) return &r;
    return nullptr;
}

const bp_filter_registration *bp_filter_find_by_type(uint32_t type) {
    int64_t i = bp_filter_index_of_type(type);
    return i < 0 ? nullptr : &g_registrar->registrations[size_t(i)];
}

int64_t bp_filter_index_of_type(uint32_t type) {
    if (!g_registrar) return -1;
    for (size_t i = 0; i < g_registrar->registrations.size(); i++)
        if (g_registrar->registrations[i].type == type) return int64_t(i);
    return -1;
}

bool bp_filter_name_registered(const char *name) { return bp_filter_find_by_name(name) != nullptr; }
bool bp_filter_type_registered(uint32_t type) { return bp_filter_index_of_type(type) >= 0; }

bool bp_filter_magic_registered(const uint8_t *magic, size_t length) {
    if (!g_registrar) return false;
    for (const auto &r : g_registrar->registrations)
        if (magics_clash(r, magic, length)) return true;
    return false;
}

// Null means that the scanners are not built yet or that no filter has a magic;
// bp_filter_scanners_built tells the two apart.
const ml_scanner *bp_filter_combined_scanner() { return g_registrar ? g_registrar->combined : nullptr; }

size_t bp_filter_magic_registration(size_t magic_index) {
    if (!g_registrar || magic_index >= g_registrar->magic_to_registration.size()) {
        ML_FAIL("Filter magic index %zu out of range.", magic_index);
        return 0;
    }
    return g_registrar->magic_to_registration[magic_index];
}

const ml_scanner *bp_filter_scanner(size_t index) {
    // An index past the end gives null without a failure report, the same answer as for a filter
    // without magic.
    if (!g_registrar || index >= g_registrar->scanners.size()) return nullptr;
    return g_registrar->scanners[index];
}

bool bp_filter_scanners_built() { return g_registrar && g_registrar->scanners_built; }

const char *bp_filter_type_name(uint32_t type) {
    // Handled before the lookup, so this type reads as "unfiltered" even if a filter is registered
    // for it.
    if (type == BP_FILTER_TYPE_NONE) return "unfiltered";
    const bp_filter_registration *r = bp_filter_find_by_type(type);
    return r ? r->name : "unknown";
}

// ----- DisabledFilters option text -----

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool word_equals(const char *word, size_t length, const char *name) {
    // The word is a slice of the option text without its own terminator, so the lengths must agree
    // first: "ta" does not match "tar".
    return strlen(name) == length && strncasecmp(word, name, length) == 0;
}

}  // namespace

// Splits the text into words, then clears the bit of each named filter. A set bit means enabled.
// *mask is written only on success, so a bad text leaves the caller's value alone.
ml_error_stack *bp_filter_parse_isv_options(uint64_t *mask, const char *text) {
    ML_ASSERT(mask != nullptr, "Mask pointer is NULL.");
    if (!text) text = "";
    std::vector<real_filter> reals = real_filters();
    // Words and the commas between them.
    struct word {
        const char *start;
        size_t length;
    };
    std::vector<word> words;
    const char *p = text;
    bool after_comma = false;
    for (;;) {
        while (is_blank(*p)) p++;
        const char *start = p;
        while (*p && *p != ',' && !is_blank(*p)) p++;
        size_t length = size_t(p - start);
        if (length == 0) {
            // An empty word after a comma, as in "tar," or "tar,,mtf", is a missing option, while
            // a leading comma is an unknown empty one. Empty or blank text breaks out and is
            // refused below.
            if (after_comma) return ml_error_stack_create(-1, "Missing ISV Filter option after ','.");
            if (*p == ',') return ml_error_stack_create(-1, "Unknown ISV Filter option \"\".");
            break;  // empty text
        }
        words.push_back({start, length});
        while (is_blank(*p)) p++;
        if (*p == '\0') break;
        // Two words with just blanks between them, such as "tar mtf", end here.
        if (*p != ',') return ml_error_stack_create(-1, "Missing ',' delimiter.");
        p++;
        after_comma = true;
    }
    if (words.empty()) return ml_error_stack_create(-1, "Unknown ISV Filter option \"\".");

    // Starts with everything enabled. Naming filters of types 6 and 7 would clear bits 6 and 7 and
    // leave 0xFFFFFFFFFFFFFF3F.
    uint64_t result = ~uint64_t(0);
    for (size_t i = 0; i < words.size(); i++) {
        const word &w = words[i];
        if (word_equals(w.start, w.length, "None") || word_equals(w.start, w.length, "All")) {
            bool none = word_equals(w.start, w.length, "None");
            if (words.size() > 1)
                return ml_error_stack_create(-1, none ? "\"None\" can only be used as a single option."
                                                      : "\"All\" can only be used as a single option.");
            // "All" clears only the bits that real filters map to, so the result is not zero;
            // "None" keeps every bit set.
            if (!none)
                for (const auto &f : reals) result &= ~type_bit(f.type);
            *mask = result;
            return nullptr;
        }
        const real_filter *found = nullptr;
        for (const auto &f : reals)
            if (word_equals(w.start, w.length, f.name)) found = &f;
        if (!found)
            return ml_error_stack_create(-1, "Unknown ISV Filter option \"%.*s\".", int(w.length), w.start);
        // Earlier words are compared with the found name, ignoring case, so "tar, TAR" is refused
        // as a duplicate.
        for (size_t j = 0; j < i; j++)
            if (word_equals(words[j].start, words[j].length, found->name))
                return ml_error_stack_create(-1, "Filter \"%s\" exists more than once in the options list.",
                                             found->name);
        result &= ~type_bit(found->type);
    }
    *mask = result;
    return nullptr;
}

// The reverse of parsing: lists the filters whose bit is clear, in the order of real_filters and
// not that of the text once parsed. Bits that belong to no real filter are ignored.
rope *bp_filter_format_isv_options(uint64_t mask) {
    std::vector<real_filter> reals = real_filters();
    std::string list;
    size_t disabled = 0;
    for (const auto &f : reals) {
        if (mask & type_bit(f.type)) continue;
        // The count before the increment decides the separator, so the first name gets none.
        if (disabled++) list += ", ";
        list += f.name;
    }
    if (disabled == reals.size()) return rope_create_cstr("All");
    if (disabled == 0) return rope_create_cstr("None");
    return rope_create_cstr(list.c_str());
}
