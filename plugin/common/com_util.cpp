// Common utilities of the plug-in (see com_util.h).
#include "plugin/common/com_util.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/common/log.h"
#include "transport/util.h"

namespace {

// Turns the plug-in's codes into text, splits and formats strings, reports failed assertions and
// loads the failure-injection library. rpgn_error_string sorts a code by range and passes it to
// ost_strerror, mi_status_string or strerror. The assertion report and the loader's messages go to
// whichever log is current at that moment; without one they are dropped. failpoint_load fills two
// globals, and failpoint_table hands out the table stored there.
struct StatusName {
    int offset;
    const char *name;
};

// Offset 33 has no entry and reads as unknown. Offset 1023 lies one past MI_STS_LAST, so
// rpgn_error_string does not reach its name but a direct call of mi_status_string does.
const StatusName kStatusNames[] = {
    {0, "MI_STS_BASE"},           {1, "MI_STS_EINVAL"},
    {2, "MI_STS_EMALLOC"},        {3, "MI_STS_EASYNCOPS"},
    {4, "MI_STS_EASYNCDATA"},     {5, "MI_STS_EBUSY"},
    {6, "MI_STS_EEXIST"},         {7, "MI_STS_ECLIENTVERSION"},
    {8, "MI_STS_EPLUGINVERSION"}, {9, "MI_STS_ECLAIM"},
    {10, "MI_STS_EINIT"},         {11, "MI_STS_EOFFSET"},
    {12, "MI_STS_EAGAIN"},        {13, "MI_STS_ENOENT"},
    {14, "MI_STS_EABORT"},        {15, "MI_STS_ESAVEAS"},
    {16, "MI_STS_ENOTSUP"},       {17, "MI_STS_ESYS"},
    {18, "MI_STS_EFNOTFOUND"},    {19, "MI_STS_ESOCKET"},
    {20, "MI_STS_ECONNECT"},      {21, "MI_STS_EPROTO"},
    {22, "MI_STS_EINTERNAL"},     {23, "MI_STS_ESHUTDOWN"},
    {24, "MI_STS_EINTERFACE"},    {25, "MI_STS_ECLIENT"},
    {26, "MI_STS_ESERVER"},       {27, "MI_STS_ESTARTFILE"},
    {28, "MI_STS_EDNS"},          {29, "MI_STS_EAUTH"},
    {30, "MI_STS_EIMGOVERLAP"},   {31, "MI_STS_ENOSPC"},
    {32, "MI_STS_EREPEATSTAT"},   {34, "MI_STS_ENOTENABLED"},
    {35, "MI_STS_EACCESS"},       {36, "MI_STS_ESAVEAS_MISMATCH"},
    {37, "MI_STS_EPERM"},         {38, "MI_STS_ENXIO"},
    {39, "MI_STS_EIMGSTATE"},     {40, "MI_STS_ESTSVERSION"},
    {41, "MI_STS_EIMAGECOMPLETE"}, {42, "MI_STS_EFULLNOTFOUND"},
    {43, "MI_STS_ENOEVENT"},      {44, "MI_STS_EEFSCHK"},
    {45, "MI_STS_EPGNBUSY"},      {46, "MI_STS_EPLUGIN"},
    {47, "MI_STS_ESERVERVERSION"}, {48, "MI_STS_ESYS_DLOPEN"},
    {49, "MI_STS_ESYS_DLSYM"},    {50, "MI_STS_ESYS_PTHREAD_COND_INIT"},
    {51, "MI_STS_EBPDBM"},        {52, "MI_STS_EBPDBM_CRITICAL"},
    {53, "MI_STS_ESYS_LOADLIBRARY"}, {54, "MI_STS_ESYS_GETPROCADDRESS"},
    {55, "MI_STS_ESYS_CREATEEVENT"}, {56, "MI_STS_ESTH"},
    {57, "MI_STS_EOSTPXYPI"},     {58, "MI_STS_EOSTPXYSRV"},
    {59, "MI_STS_EPGNCRASHED"},   {60, "MI_STS_EINVALID_STORAGE"},
    {61, "MI_STS_EADMINALERTDISABLED"}, {62, "MI_STS_EMAX"},
    {1023, "MI_STS_ECMNMAX"},
};

// The failure-injection library, when loaded.
const failpoint_ops *g_failpoint_ops = nullptr;
void *g_failpoint_lib = nullptr;

typedef const failpoint_ops *(*failpoint_init_fn)(void (*)(void *, int, const char *, int,
                                                           const char *),
                                                  int);

}  // namespace

// Negative codes become large unsigned values, pass the range test and then match no offset, so
// they end as unknown too. For 0x21E0001D the offset is 29, which gives MI_STS_EAUTH.
const char *mi_status_string(int code) {
    if (code == 0) return "MI_STS_EOK";
    uint32_t u = static_cast<uint32_t>(code);
    if (u >= MI_STS_BASE) {
        int off = static_cast<int>(u - MI_STS_BASE);
        for (const StatusName &s : kStatusNames)
            if (s.offset == off) return s.name;
    }
    return "UNKNOWN server error";
}

// Zero goes to strerror, not to MI_STS_EOK. A later strerror call may overwrite the text, so copy
// it if it has to last.
const char *rpgn_error_string(int code) {
    if (code < 0) return ost_strerror(code);
    uint32_t u = static_cast<uint32_t>(code);
    if (u >= MI_STS_BASE && u <= MI_STS_LAST) return mi_status_string(code);
    return strerror(code);
}

// Cuts the text in place, so it must be writable, and the tokens point into it. With "=" as
// separator, "a=" gives "a", then an empty token, then null.
char *com_strtok(char **pos, const char *separators) {
    if (!pos || !*pos) return nullptr;
    char *start = *pos;
    char *sep = strpbrk(start, separators);
    if (sep) {
        *sep = '\0';
        *pos = sep + 1;
    } else {
        *pos = nullptr;
    }
    return start;
}

// "a=b=c" gives "a" and "b=c". key must not be text itself, because it is assigned before value is
// cut out.
void com_split_key_value(const std::string &text, std::string *key, std::string *value) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        *key = text;
        value->clear();
    } else {
        *key = text.substr(0, eq);
        *value = text.substr(eq + 1);
    }
}

// Copies up to the first unescaped quote and drops whatever follows it; a missing closing quote is
// accepted.
std::string com_unquote(const std::string &text) {
    if (text.size() <= 1 || text[0] != '"') return text;
    std::string out;
    for (size_t i = 1; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') break;
        if (c == '\\') {
            // A backslash at the very end is dropped; without this test the string's terminator
            // would be appended.
            if (++i == text.size()) break;
            c = text[i];
        }
        out += c;
    }
    return out;
}

std::string com_vformat(const char *fmt, va_list ap) {
    char buf[1024];
    va_list copy;
    // The first pass uses up its argument list, and ap is still needed when the text is too long
    // for buf.
    va_copy(copy, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // vsnprintf returns the length without the terminator, so 1023 characters still fit and 1024
    // take the second pass.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string com_format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = com_vformat(fmt, ap);
    va_end(ap);
    return out;
}

// A text of blanks alone gives one empty piece, because start is still 0, while "a, " gives just
// "a".
std::vector<std::string> com_split_list(const std::string &text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    auto trim = [](const std::string &s) {
        const char *ws = " \t\r\n\f\v";
        size_t b = s.find_first_not_of(ws);
        // A blank piece must stop here, since substr throws for a start of npos.
        if (b == std::string::npos) return std::string();
        size_t e = s.find_last_not_of(ws);
        return s.substr(b, e - b + 1);
    };
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            std::string last = trim(text.substr(start));
            // A final comma leaves nothing behind it.
            if (!(start > 0 && last.empty())) out.push_back(last);
            break;
        }
        out.push_back(trim(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return out;
}

// Each LogMessage flushes the file, so the lines are out before abort ends the process. fmt may be
// null; its text is cut at 1023 characters.
void com_assert_fail(const char *file, const char *function, int line, const char *fmt, ...) {
    LogContext *log = LogGetCurrent();
    LogMessage(PGN_LOG_ERROR, file, line, log, nullptr, "******** An assertion failed! ********\n");
    LogMessage(PGN_LOG_ERROR, file, line, log, nullptr, "*** In %s at %s:%d\n", function, file,
               line);
    if (fmt) {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        LogMessage(PGN_LOG_ERROR, file, line, log, nullptr, "*** %s", text);
    }
    abort();
}

// Level numbers outside 4 to 9 become debug messages. The message goes through "%s" so that
// percent signs in it are not taken as conversions.
void failpoint_log_callback(void *second, int level_index, const char *file, int line,
                            const char *message) {
    int level;
    switch (level_index) {
    case 4: level = PGN_LOG_INFO; break;
    case 5: level = PGN_LOG_NOTICE; break;
    case 6: level = PGN_LOG_WARNING; break;
    case 7:
    case 8: level = PGN_LOG_ERROR; break;
    case 9: level = PGN_LOG_CRITICAL; break;
    default: level = PGN_LOG_DEBUG; break;
    }
    LogMessage(level, file, line, LogGetCurrent(), second, "%s\n", message ? message : "");
}

// Failures before the entry point runs leave both globals as they were. Afterwards the table is
// kept even if registering the point returns an error, and that result is passed on.
int failpoint_load(const char *path) {
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        std::string msg = std::string("Error loading ") + (path ? path : "") + ": " + dlerror();
        failpoint_log_callback(nullptr, 7, __FILE__, __LINE__, msg.c_str());
        return 22;
    }
    auto init = reinterpret_cast<failpoint_init_fn>(dlsym(lib, "libfailurepoint_initialize"));
    if (!init) {
        // dlsym can give a null address without an error; dlerror is then null and must not be
        // added to a std::string.
        const char *err = dlerror();
        std::string msg = std::string("Error locating ") + "libfailurepoint_initialize" + ": " +
                          (err ? err : "");
        failpoint_log_callback(nullptr, 7, __FILE__, __LINE__, msg.c_str());
        dlclose(lib);
        return 5;
    }
    const failpoint_ops *ops = init(failpoint_log_callback, 0);
    g_failpoint_lib = lib;
    g_failpoint_ops = ops;
    if (!ops) return 38;
    // Static, so the pointer handed to the library stays valid after this function returns.
    static const failpoint_desc desc = {"pgnbfst_hold_tag_post", 0};
    return ops->register_point ? ops->register_point(&desc) : 0;
}

const failpoint_ops *failpoint_table() { return g_failpoint_ops; }
