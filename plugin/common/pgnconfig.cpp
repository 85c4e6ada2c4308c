// Configuration file of the plug-in (see pgnconfig.h).
#include "plugin/common/pgnconfig.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "plugin/common/com_util.h"
#include "plugin/common/log.h"

namespace {

constexpr unsigned kMiB = 1048576u;

pgn_config_t defaults() {
    pgn_config_t c;
    c.debug_level = -1;
    c.opdup_timeout = 43200;
    c.io_path = 4;
    c.opdup_mbytes = 1024;
    c.log_limit = 104857600;
    c.log_file_limit = 10;
    c.write_cache_size = 16 * kMiB;
    c.read_cache_size = 16 * kMiB;
    c.server_read_buffered = 1;
    c.comp_data_checksums = 0;
    c.data_connection_busy_timeout = 300;
    c.server_encryption = 1;
    c.encryption_required = 0;
    c.tcp_rcvbuf = -1;
    c.tcp_sndbuf = -1;
    c.dmc_read_ahead_size_mb = -1;
    c.tcp_nodelay = -1;
    c.admin_alert_time = 300;
    c.legacy_backup_opt = 10;
    c.admin_alert_limit = 1;
    c.tcp_keepidle = -1;
    c.tcp_keepcnt = -1;
    c.tcp_keepintvl = -1;
    c.path_optimization_blacklist.clear();
    c.path_optimization_probe_timeout_ms = "1000";
    c.tls_check_hostname = 1;
    c.appliance_timeout = 600;
    return c;
}

pgn_config_t g_config = defaults();
std::string g_base_dir = PGN_DEFAULT_BASE_DIR;

enum class Key {
    DebugLevel, OpdupTimeout, IoPath, OpdupMbytes, LogLimit, LogFileLimit, WriteCache,
    ReadCache, ServerReadBuffered, CompDataChecksums, BusyTimeout, ServerEncryption,
    EncryptionRequired, TcpRcvbuf, TcpSndbuf, ReadAhead, ReconnectAllowed, TcpNodelay,
    UsePoll, AdminAlertTime, LegacyBackupOpt, AdminAlertLimit, KeepIdle, KeepCnt,
    KeepIntvl, Blacklist, ProbeTimeout, Ignored, TlsCheckHostname, ApplianceTimeout,
};

struct KeyName {
    const char *name;
    Key key;
};

// A key matches the name it equals (blanks between the key and its "=" are
// not part of it).
const KeyName kKeys[] = {
    {"DEBUG_LEVEL", Key::DebugLevel},
    {"OPDUP_TIMEOUT", Key::OpdupTimeout},
    {"IO_PATH", Key::IoPath},
    {"OPDUP_MBYTES", Key::OpdupMbytes},
    {"LOG_LIMIT", Key::LogLimit},
    {"LOG_FILE_LIMIT", Key::LogFileLimit},
    {"WRITE_CACHE_SIZE", Key::WriteCache},
    {"READ_CACHE_SIZE", Key::ReadCache},
    {"SERVER_READ_BUFFERED", Key::ServerReadBuffered},
    {"COMP_DATA_CHECKSUMS", Key::CompDataChecksums},
    {"DATA_CONNECTION_BUSY_TIMEOUT", Key::BusyTimeout},
    {"SERVER_ENCRYPTION", Key::ServerEncryption},
    {"ENCRYPTION_REQUIRED", Key::EncryptionRequired},
    {"TCP_RCVBUF", Key::TcpRcvbuf},
    {"TCP_SNDBUF", Key::TcpSndbuf},
    {"DMC_READ_AHEAD_SIZE_MB", Key::ReadAhead},
    {"RECONNECT_ALLOWED", Key::ReconnectAllowed},
    {"TCP_NODELAY", Key::TcpNodelay},
    {"USE_POLL", Key::UsePoll},
    {"ADMIN_ALERT_TIME", Key::AdminAlertTime},
    {"LEGACY_BACKUP_OPT", Key::LegacyBackupOpt},
    {"ADMIN_ALERT_LIMIT", Key::AdminAlertLimit},
    {"TCP_KEEPIDLE", Key::KeepIdle},
    {"TCP_KEEPCNT", Key::KeepCnt},
    {"TCP_KEEPINTVL", Key::KeepIntvl},
    {"PATH_OPTIMIZATION_BLACKLIST", Key::Blacklist},
    {"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS", Key::ProbeTimeout},
    {"LOG_LEVEL", Key::Ignored},
    {"LOG_PATH", Key::Ignored},
    {"LOG_NAME", Key::Ignored},
    {"LOG_TIMEOUT", Key::Ignored},
    {"WSA_MAJOR_VERSION", Key::Ignored},
    {"WSA_MINOR_VERSION", Key::Ignored},
    {"MNT_TIMEOUT", Key::Ignored},
    {"TLS_CHECK_HOSTNAME", Key::TlsCheckHostname},
    {"APPLIANCE_TIMEOUT", Key::ApplianceTimeout},
};

// A parser message held while pgnconfig_read reads the file: it is written
// once the file's DEBUG_LEVEL applies, with the level, source file and line
// of the call that made it.
struct HeldMessage {
    int level;
    const char *file;
    int line;
    std::string text;
};

// The parser's messages of one file. The level they are written at is
// known only at the file's end, so the first kHeldMax of each level are
// held (the first kHeldMax messages a level lets through are all among
// them) and every message is counted by its level; the rest cost nothing.
class HeldMessages {
public:
    static constexpr size_t kHeldMax = PGN_CONF_MESSAGES_MAX;
    void add(int level, const char *file, int line, const char *fmt, va_list ap) {
        if (counts_[slot(level)]++ < kHeldMax) held_.push_back({level, file, line, com_vformat(fmt, ap)});
    }
    // Writes, in the order they were made, the first kHeldMax messages the
    // log's level lets through, then one line with how many more there were.
    void write(LogContext *log) const {
        const int level = LogGetLevel(log);
        unsigned long long left[PGN_LOG_TRACE1 + 1];
        for (int l = 0; l <= PGN_LOG_TRACE1; ++l) left[l] = l <= level ? counts_[l] : 0;
        size_t written = 0;
        for (const HeldMessage &m : held_) {
            if (m.level > level || written == kHeldMax) continue;
            LogMessage(m.level, m.file, m.line, log, nullptr, "%s", m.text.c_str());
            ++written;
            --left[slot(m.level)];
        }
        unsigned long long more = 0;
        int worst = -1;  // the most severe level among those left out
        for (int l = PGN_LOG_TRACE1; l >= 0; --l) {
            if (left[l] != 0) worst = l;
            more += left[l];
        }
        if (more != 0)
            LogMessage(worst, __FILE__, __LINE__, log, nullptr,
                       "%s: %llu more messages about the configuration file not written (the first %zu are).\n",
                       "pgnconfig_read", more, kHeldMax);
    }

private:
    static int slot(int level) { return level < 0 ? 0 : level > PGN_LOG_TRACE1 ? PGN_LOG_TRACE1 : level; }
    std::vector<HeldMessage> held_;
    unsigned long long counts_[PGN_LOG_TRACE1 + 1] = {};
};

// The messages of the file being read by this thread, or null: then the
// parser writes at once (ost_parse_line called on its own).
thread_local HeldMessages *t_held = nullptr;

void parser_message(int level, const char *file, int line, LogContext *log, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

void parser_message(int level, const char *file, int line, LogContext *log, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (t_held)
        t_held->add(level, file, line, fmt, ap);
    else
        LogWrite(level, file, line, log, nullptr, fmt, ap);
    va_end(ap);
}

// Holds this thread's parser messages in *messages while it lives.
class HoldMessages {
public:
    explicit HoldMessages(HeldMessages *messages) { t_held = messages; }
    ~HoldMessages() { t_held = nullptr; }
    HoldMessages(const HoldMessages &) = delete;
    HoldMessages &operator=(const HoldMessages &) = delete;
};

// The parser's messages: LogMessage's, held while a file is read.
#define PARSER_LOG(level, log, ...) parser_message((level), __FILE__, __LINE__, (log), __VA_ARGS__)

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_value(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int as_int(const std::string &text) { return static_cast<int>(strtol(text.c_str(), nullptr, 10)); }

unsigned cache_bytes(int mib) { return static_cast<unsigned>(mib > 30 ? 30 : mib) * kMiB; }

void keepalive(LogContext *log, int value, int max, int *slot, const char *name) {
    if (value >= 1 && value <= max) {
        *slot = value;
        return;
    }
    PARSER_LOG(PGN_LOG_ERROR, log, "%s: %s has invalid value, ignoring.\n", "ost_parse_line", name);
}

// Probe timeout as path optimisation accepts it: a positive decimal number.
long long probe_timeout_ms(const std::string &text) {
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || v <= 0) return 1000;
    return v;
}

std::string blacklist_text(const std::string &raw) {
    std::vector<std::string> list = com_split_list(raw);
    if (list.size() >= 2) {
        for (const std::string &e : list)
            if (e == "*") return "*";
    }
    std::string out;
    for (size_t i = 0; i < list.size(); i++) {
        if (i) out += ", ";
        out += list[i];
    }
    return out;
}

// What a line too long to be read names: the text before its "=" (or, with
// no "=", the line itself), trimmed, and cut to its first 64 characters.
std::string long_line_name(const std::string &line) {
    size_t eq = line.find('=');
    std::string name = line.substr(0, eq);
    size_t b = 0, e = name.size();
    while (b < e && is_blank(name[b])) b++;
    while (e > b && (is_blank(name[e - 1]) || name[e - 1] == '\r')) e--;
    name = name.substr(b, e - b);
    if (name.size() > 64) name = name.substr(0, 64) + "...";
    return name;
}

// Reads one line of f, without its "\n", into *line (its first
// PGN_CONF_LINE_MAX + 1 characters) and its length into *length (a "\r"
// before the line end not counted). False at the end of the file with
// nothing read; a last line without "\n" is a line. At most *left more
// bytes of the file are read (each one read is counted off): once they are
// spent with more of the file there, *cut is set and false returned (the
// line then in progress is not whole: it goes with the rest).
bool read_line(FILE *f, std::string *line, size_t *length, size_t *left, bool *cut) {
    line->clear();
    *length = 0;
    bool any = false, cr = false;
    int ch;
    while (true) {
        if (*left == 0) {
            if (getc(f) == EOF) break;
            *cut = true;
            return false;
        }
        if ((ch = getc(f)) == EOF) break;
        --*left;
        any = true;
        if (ch == '\n') break;
        if (line->size() <= static_cast<size_t>(PGN_CONF_LINE_MAX)) line->push_back(static_cast<char>(ch));
        ++*length;
        cr = ch == '\r';
    }
    if (cr) --*length;
    return any;
}

// What a file that is there but no regular file is, for the log.
const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

const pgn_config_t &pgnconfig_get() { return g_config; }

void pgnconfig_reset() { g_config = defaults(); }

const char *iopath_name(int value, const char *path4_name) {
    if (value == 1) return "DM";
    if (value == 4) return path4_name;
    return "Unknown";
}

void ost_parse_line(LogContext *log, const char *line) {
    const char *p = line;
    while (*p == ' ') p++;
    if (*p == '\0' || *p == '\n' || *p == '\r') return;
    const char *eq = strchr(p, '=');
    if (!eq) return;
    std::string key(p, static_cast<size_t>(eq - p));
    const char *v = eq + 1;
    while (is_blank(*v)) v++;
    const char *vend = v;
    while (!ends_value(*vend)) vend++;
    std::string value(v, static_cast<size_t>(vend - v));

    // The key as written, less the blanks before its "=".
    size_t key_len = key.size();
    while (key_len > 0 && is_blank(key[key_len - 1])) key_len--;
    const KeyName *match = nullptr;
    for (const KeyName &k : kKeys) {
        if (key.compare(0, key_len, k.name) == 0) {
            match = &k;
            break;
        }
    }
    if (!match) {
        PARSER_LOG(PGN_LOG_ERROR, log, "%s: Invalid option: %s\n", "ost_parse_line", key.c_str());
        return;
    }
    pgn_config_t &c = g_config;
    int n = as_int(value);
    switch (match->key) {
    case Key::DebugLevel: c.debug_level = LogGetDebugLevelFromString(value.c_str()); break;
    case Key::OpdupTimeout:
        if (n >= 0) c.opdup_timeout = n;
        break;
    case Key::IoPath: {
        errno = 0;
        char *end = nullptr;
        long lv = strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || errno == ERANGE) {
            PARSER_LOG(PGN_LOG_ERROR, log,
                       "Unable to parse \"%s\" as a numeric value for %s, ignoring.\n",
                       value.c_str(), "IO_PATH");
        } else if (lv != 1 && lv != 4) {
            PARSER_LOG(PGN_LOG_ERROR, log,
                       "\"%ld\" is not a supported value for %s, ignoring.\n",
                       static_cast<long>(static_cast<uint32_t>(lv)), "IO_PATH");
        } else {
            c.io_path = static_cast<int>(lv);
        }
        break;
    }
    case Key::OpdupMbytes: c.opdup_mbytes = n; break;
    case Key::LogLimit:
        if (n >= 32768) c.log_limit = n;
        break;
    case Key::LogFileLimit:
        if (n >= 1) c.log_file_limit = n;
        break;
    case Key::WriteCache:
        if (n >= 0) c.write_cache_size = cache_bytes(n);
        break;
    case Key::ReadCache:
        if (n >= 0) c.read_cache_size = cache_bytes(n);
        break;
    case Key::ServerReadBuffered: c.server_read_buffered = n == 0 ? 0 : 1; break;
    case Key::CompDataChecksums:
        if (n > 0) c.comp_data_checksums = 1;
        break;
    case Key::BusyTimeout:
        if (n >= 0) c.data_connection_busy_timeout = n;
        break;
    case Key::ServerEncryption:
        if (n == 0 || n == 1) c.server_encryption = n;
        break;
    case Key::EncryptionRequired:
        if (n == 0 || n == 1) c.encryption_required = n;
        break;
    case Key::TcpRcvbuf: c.tcp_rcvbuf = n; break;
    case Key::TcpSndbuf: c.tcp_sndbuf = n; break;
    case Key::ReadAhead:
        if (n >= 0 && n <= 32) c.dmc_read_ahead_size_mb = n;
        break;
    case Key::ReconnectAllowed:
        PARSER_LOG(PGN_LOG_WARNING, log, "Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n");
        break;
    case Key::TcpNodelay: c.tcp_nodelay = n; break;
    case Key::UsePoll:
        PARSER_LOG(PGN_LOG_WARNING, log, "Ignoring obsolete parameter \"USE_POLL\".\n");
        break;
    case Key::AdminAlertTime: c.admin_alert_time = n; break;
    case Key::LegacyBackupOpt: c.legacy_backup_opt = n; break;
    case Key::AdminAlertLimit: c.admin_alert_limit = n; break;
    case Key::KeepIdle: keepalive(log, n, 276446, &c.tcp_keepidle, "TCP_KEEPIDLE"); break;
    case Key::KeepCnt: keepalive(log, n, 1215752191, &c.tcp_keepcnt, "TCP_KEEPCNT"); break;
    case Key::KeepIntvl: keepalive(log, n, 276446, &c.tcp_keepintvl, "TCP_KEEPINTVL"); break;
    case Key::Blacklist: {
        // The whole rest of the line, blanks included, without its line end.
        std::string rest(v);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
        c.path_optimization_blacklist = rest;
        break;
    }
    case Key::ProbeTimeout: c.path_optimization_probe_timeout_ms = value; break;
    case Key::Ignored: break;
    case Key::TlsCheckHostname:
        if (n == 0 || n == 1) c.tls_check_hostname = n;
        break;
    case Key::ApplianceTimeout:
        // Whole seconds, at most a day; 0 turns the limit off.
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos &&
            value.size() <= 6 && n <= 86400)
            c.appliance_timeout = n;
        else
            PARSER_LOG(PGN_LOG_WARNING, log,
                       "Ignoring APPLIANCE_TIMEOUT=%s: not a number of seconds up to 86400\n",
                       value.c_str());
        break;
    }
}

int pgnconfig_read(LogContext *log, const char *path) {
    const auto unreadable = [&](const char *cause) {
        LogMessage(PGN_LOG_ERROR, __FILE__, __LINE__, log, nullptr,
                   "%s: Cannot read the configuration file %s: %s; the defaults apply.\n", "pgnconfig_read", path,
                   cause);
        return 1;
    };
    // Opened without waiting (a FIFO with no writer) and read only when it
    // is a regular file: nothing is read from a FIFO or a device.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat link;
        // A missing file is the defaults; a link to nothing is a file there.
        if ((err == ENOENT || err == ENOTDIR) && lstat(path, &link) != 0) return 1;
        return unreadable(err == ENOENT ? "a symbolic link to nothing" : strerror(err));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return unreadable(strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return unreadable(file_kind(st.st_mode));
    }
    std::unique_ptr<FILE, int (*)(FILE *)> f(fdopen(fd, "r"), fclose);
    if (!f) {
        const int err = errno;
        close(fd);
        return unreadable(strerror(err));
    }
    HeldMessages held;
    int read_error = 0;
    bool cut = false;  // the file is longer than the bound
    {
        HoldMessages hold(&held);
        std::string line;
        size_t length = 0, left = PGN_CONF_FILE_MAX;
        while (read_line(f.get(), &line, &length, &left, &cut)) {
            // A NUL byte ends the line's text, as it always has.
            line.resize(strlen(line.c_str()));
            if (line[0] == ';' || line[0] == '#') continue;
            if (length > static_cast<size_t>(PGN_CONF_LINE_MAX)) {
                std::string name = long_line_name(line);
                if (name.empty() && line.find('=') == std::string::npos) continue;  // blanks only
                PARSER_LOG(PGN_LOG_ERROR, log, "%s: Line longer than %d characters, ignoring it: %s\n",
                           "pgnconfig_read", PGN_CONF_LINE_MAX, name.c_str());
                continue;
            }
            ost_parse_line(log, line.c_str());
        }
        if (ferror(f.get())) read_error = errno != 0 ? errno : EIO;
    }
    // The file's level applies before its messages are written.
    if (g_config.debug_level >= 0) LogSetLevel(log, g_config.debug_level);
    held.write(log);
    if (read_error != 0) {
        LogMessage(PGN_LOG_ERROR, __FILE__, __LINE__, log, nullptr,
                   "%s: Reading the configuration file %s failed: %s; what was read before applies.\n",
                   "pgnconfig_read", path, strerror(read_error));
        return 1;
    }
    if (cut) {
        LogMessage(PGN_LOG_ERROR, __FILE__, __LINE__, log, nullptr,
                   "%s: The configuration file %s is longer than %d bytes; its lines within them apply, "
                   "the rest of it is ignored.\n",
                   "pgnconfig_read", path, PGN_CONF_FILE_MAX);
        return 1;
    }
    return 0;
}

void pgnconfig_dump(LogContext *log, const char *path4_name) {
    const pgn_config_t &c = g_config;
    // A macro, not a lambda: the format stays a literal the compiler checks.
#define info(...) LogMessage(PGN_LOG_INFO, __FILE__, __LINE__, log, nullptr, __VA_ARGS__)
    info("IO_PATH=%s\n", iopath_name(c.io_path, path4_name));
    info("OPDUP_TIMEOUT=%u secs\n", static_cast<unsigned>(c.opdup_timeout));
    info("OPDUP_MBYTES=%u\n", static_cast<unsigned>(c.opdup_mbytes));
    info("ADMIN_ALERT_TIME=%u\n", static_cast<unsigned>(c.admin_alert_time));
    info("ADMIN_ALERT_LIMIT=%u\n", static_cast<unsigned>(c.admin_alert_limit));
    info("LOG_LIMIT=%u\n", static_cast<unsigned>(c.log_limit));
    info("LOG_FILE_LIMIT=%u\n", static_cast<unsigned>(c.log_file_limit));
    info("WRITE_CACHE_SIZE=%u\n", c.write_cache_size);
    info("READ_CACHE_SIZE=%u\n", c.read_cache_size);
    info("SERVER_READ_BUFFERED=%u\n", static_cast<unsigned>(c.server_read_buffered));
    info("DATA_CONNECTION_BUSY_TIMEOUT=%u\n", static_cast<unsigned>(c.data_connection_busy_timeout));
    info("SERVER_ENCRYPTION=%u\n", static_cast<unsigned>(c.server_encryption));
    info("ENCRYPTION_REQUIRED=%u\n", static_cast<unsigned>(c.encryption_required));
    info("PATH_OPTIMIZATION_BLACKLIST=%s\n", blacklist_text(c.path_optimization_blacklist).c_str());
    info("PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=%u\n",
         static_cast<unsigned>(probe_timeout_ms(c.path_optimization_probe_timeout_ms)));
    info("TCP_RCVBUF=%u\n", static_cast<unsigned>(c.tcp_rcvbuf));
    info("TCP_SNDBUF=%u\n", static_cast<unsigned>(c.tcp_sndbuf));
    info("TCP_NODELAY=%s\n",
         c.tcp_nodelay < 0 ? "current OS setting" : (c.tcp_nodelay == 0 ? "DISABLED" : "ENABLED"));
    const struct {
        const char *name;
        int value;
    } keep[] = {{"TCP_KEEPIDLE", c.tcp_keepidle},
                {"TCP_KEEPCNT", c.tcp_keepcnt},
                {"TCP_KEEPINTVL", c.tcp_keepintvl}};
    for (const auto &k : keep) {
        if (k.value < 0)
            info("%s=current OS setting\n", k.name);
        else
            info("%s=%u\n", k.name, static_cast<unsigned>(k.value));
    }
    info("DMC_READ_AHEAD_SIZE_MB=%d\n", c.dmc_read_ahead_size_mb);
    info("LEGACY_BACKUP_OPT=%u\n", static_cast<unsigned>(c.legacy_backup_opt));
    info("TLS_CHECK_HOSTNAME=%u\n", static_cast<unsigned>(c.tls_check_hostname));
    if (c.appliance_timeout == 0)
        info("APPLIANCE_TIMEOUT=0 (no limit)\n");
    else
        info("APPLIANCE_TIMEOUT=%u secs\n", static_cast<unsigned>(c.appliance_timeout));
#undef info
}

void pgnconfig_set_base_dir(const char *dir) {
    std::string d = dir ? dir : "";
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    g_base_dir = d.empty() ? std::string(PGN_DEFAULT_BASE_DIR) : d;
}

const std::string &pgnconfig_base_dir() { return g_base_dir; }
std::string pgnconfig_conf_path() { return g_base_dir + "/CorvanePlugin.conf"; }
std::string pgnconfig_log_dir() { return g_base_dir + "/log"; }
std::string pgnconfig_creds_path() { return g_base_dir + "/creds/creds.xml"; }
std::string pgnconfig_tls_dir() { return g_base_dir; }
