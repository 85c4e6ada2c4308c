// Packed version numbers: text form, parsing, comparison and matching; and
// the platform-name table. Pure functions over constant tables; the version
// separator is read from the applied identity record.
#include "common/runtime/version.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <strings.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/param.h"

namespace {

// Turns packed version numbers into text and back, compares and matches them, and maps platform
// codes to names. slot() takes the bytes apart for the formatter and the comparisons, read_slot()
// supplies the parser, and the type names serve both directions. A slot of 255 acts as a wildcard
// in comparisons. The text form depends on param_version_separator(), so the identity record must
// be applied before text with a separator is written or read. The parser returns its errors as
// messages, while version_format and pl_str raise assertions.
const char *const kTypeNames[15] = {
    "",        "Alpha",    "Beta",      "Nightly",   "Debug",
    "Candidate", "Preview", "Patch",    "Hotfix",    "Internal",
    "Test",    "Developer", "Standard", "Enterprise", "Evaluation",
};

// Indexed by the PL_ codes, so the order must follow that enum. PL_UNKNOWN, 17, has no entry.
const char *const kPlatforms[17] = {
    "*",           "OpenVMS VAX", "OpenVMS Alpha", "Solaris", "Tru64 Unix", "HP-UX",
    "Ultrix",      "IRIX",        "Win32",         "BSD/OS",  "Linux",      "AIX",
    "FreeBSD",     "NetBSD",      "OpenBSD",       "Non-Stop Kernel",       "Darwin",
};

uint32_t slot(uint32_t v, int shift) { return (v >> shift) & 0xFF; }

// Reads one slot at p: "*" is 255, "0" is 0 and ends the slot at once,
// otherwise a run of decimal digits. Returns the characters read (0: none);
// a value above 254 is reported as no slot at all.
size_t read_slot(const char *p, uint32_t *value) {
    if (*p == '*') {
        *value = VERSION_ANY_SLOT;
        return 1;
    }
    // In "V01.2" the slot ends after the 0, and version_parse then refuses the 1 that follows.
    if (*p == '0') {
        *value = 0;
        return 1;
    }
    size_t n = 0;
    uint32_t v = 0;
    while (p[n] >= '0' && p[n] <= '9') {
        v = v * 10 + static_cast<uint32_t>(p[n] - '0');
        ++n;
        // Tested after each digit, so v is at most 2549 here and cannot overflow however many
        // digits follow. 255 is refused because it would read as "*".
        if (v > 254) return 0;
    }
    *value = v;
    return n;
}

bool end_or_blank(char c) { return c == '\0' || c == ' '; }

}  // namespace

// 14 is the last index of the table; higher types, among them the parser's 15, share one text.
const char *version_type_name(uint32_t type) { return type <= 14 ? kTypeNames[type] : "???"; }

char *version_format(uint32_t version, char *buffer) {
    if (version & 0x80000000u) {
        ML_FAIL("Invalid argument.");
        snprintf(buffer, VERSION_TEXT_SIZE, "V?");
        return buffer;
    }
    uint32_t a = slot(version, 16), b = slot(version, 8), c = slot(version, 0);
    uint32_t type = version >> 24;
    // The longest text, such as "V254.254.254 Enterprise", has 23 characters, so p stays inside
    // the buffer.
    char *p = buffer;
    char *end = buffer + VERSION_TEXT_SIZE;
    p += snprintf(p, static_cast<size_t>(end - p), "V");
    p += a == 255 ? snprintf(p, static_cast<size_t>(end - p), "*")
                  : snprintf(p, static_cast<size_t>(end - p), "%1u", a);
    p += b == 255 ? snprintf(p, static_cast<size_t>(end - p), ".*")
                  : snprintf(p, static_cast<size_t>(end - p), ".%1u", b);
    char separator = param_version_separator();
    // Without a separator the second and third slots run together: 0x000A0200 becomes "V10.20".
    if (separator != 0) p += snprintf(p, static_cast<size_t>(end - p), "%c", separator);
    p += c == 255 ? snprintf(p, static_cast<size_t>(end - p), "*")
                  : snprintf(p, static_cast<size_t>(end - p), "%1u", c);
    if (type != 0) snprintf(p, static_cast<size_t>(end - p), " %s", version_type_name(type));
    return buffer;
}

// *out is written only on success; after an error it keeps its old value.
const char *version_parse(const char *text, uint32_t *out) {
    if (text == nullptr || *text == '\0') return "Version string is empty.";
    if (*text != 'V' && *text != 'v') return "Not a version string.";
    const char *p = text + 1;
    uint32_t first = 0, second = 0, third = 0, type = 0;
    size_t n = read_slot(p, &first);
    if (n == 0) return "Syntax error in first slot.";
    p += n;
    if (*p == '.') {
        ++p;
        n = read_slot(p, &second);
        if (n == 0) return "Syntax error in second slot.";
        p += n;
        char separator = param_version_separator();
        // With no separator set, the text must end or have a blank after the second slot, so a
        // third one cannot be given.
        if (separator != 0 && *p == separator) {
            if (separator == '.') {
                ++p;
                n = read_slot(p, &third);
                if (n == 0 || !end_or_blank(p[n])) return "Syntax error in third slot.";
                p += n;
            } else {
                // With '-' as separator, "V10.2-9" gives 0x000A0200: the third slot is derived
                // from the second, and a type name is not read either.
                third = second == 255 ? 255 : 0;
                p = "";  // nothing more is read
            }
        } else if (end_or_blank(*p)) {
            // A missing third slot follows the second: "V1.*" gives 0x0001FFFF and "V1.2" gives
            // 0x00010200.
            third = second == 255 ? 255 : 0;
        } else {
            return "Syntax error in second slot.";
        }
    } else if (end_or_blank(*p)) {
        // "V*" becomes 0x00FFFFFF and "V7" becomes 0x00070000.
        second = third = first == 255 ? 255 : 0;
    } else {
        return "Syntax error in first slot.";
    }
    if (*p == ' ') {
        char word[23];
        size_t len = 0;
        // A longer word is cut at 22 characters, which still matches no name, as the longest has
        // 10. Words after the first are ignored.
        for (const char *q = p + 1; *q != '\0' && *q != ' ' && len < 22; ++q) word[len++] = *q;
        word[len] = '\0';
        type = VERSION_TYPE_UNKNOWN;
        // Starts at the empty name of type 0, so a trailing blank with no word after it means no
        // type.
        for (uint32_t t = 0; t <= 14; ++t) {
            if (strcasecmp(word, kTypeNames[t]) == 0) {
                type = t;
                break;
            }
        }
    }
    *out = first << 16 | second << 8 | third | type << 24;
    return nullptr;
}

// The first slot that differs or holds a wildcard decides, and the lower ones are not looked at:
// 0x000AFF00 is at least 0x000A0205 because of the 255 in the middle.
bool version_at_least(uint32_t a, uint32_t b) {
    for (int shift : {16, 8}) {
        uint32_t x = slot(a, shift), y = slot(b, shift);
        if (x == 255 || y == 255 || y < x) return true;
        if (x < y) return false;
    }
    uint32_t x = slot(a, 0), y = slot(b, 0);
    if (x == 255 || y == 255 || y < x) return true;
    if (x < y) return false;
    // Types count only when all three slots are equal, and are then not ranked: they must be the
    // same, or one must be 255.
    uint32_t ta = a >> 24, tb = b >> 24;
    return ta == 255 || tb == 255 || ta == tb;
}

// Unlike in version_at_least, a wildcard excuses only its own slot. 0x000AFF00 does not match
// 0x000A0205, since the last slots, 0 and 5, still differ.
bool version_matches(uint32_t version, uint32_t pattern) {
    for (int shift : {16, 8, 0}) {
        uint32_t x = slot(version, shift), y = slot(pattern, shift);
        if (x != y && x != 255 && y != 255) return false;
    }
    uint32_t ta = version >> 24, tb = pattern >> 24;
    return ta == 255 || tb == 255 || ta == tb;
}

const char *pl_str(uint32_t platform) {
    // PL_ANY is refused here although pl_code returns it for "*".
    if (platform < 1 || platform > 16) {
        ML_FAIL("pl_str: Argument.");
        return "?";
    }
    return kPlatforms[platform];
}

// Names are compared with case, so "linux" gives PL_UNKNOWN.
uint32_t pl_code(const char *name) {
    if (name == nullptr) return PL_UNKNOWN;
    if (strcmp(name, "*") == 0) return PL_ANY;
    for (uint32_t i = 1; i <= 16; ++i)
        if (strcmp(name, kPlatforms[i]) == 0) return i;
    return PL_UNKNOWN;
}
