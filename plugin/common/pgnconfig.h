// Configuration of the plug-in: the process-wide settings read from the
// configuration file by sbtinit, and the base directory under which the
// configuration file, the log directory, the credentials file and the TLS
// files live.
//
// Every setting starts at its default when the library is loaded and is only
// changed while the file is read; a bad value is reported in the log and the
// old value kept, so the settings always hold accepted values.
#pragma once

#include <string>

struct LogContext;

// Environment variable that replaces the default base directory; read by
// sbtinit only (never through RMAN's session parameters).
#define PGN_BASE_DIR_ENV "CORVANE_BASE_DIR"
#define PGN_DEFAULT_BASE_DIR "/usr/Corvane"

struct pgn_config_t {
    int debug_level;            // DEBUG_LEVEL, -1 = unset
    int opdup_timeout;          // OPDUP_TIMEOUT (seconds)
    int io_path;                // IO_PATH: 1 data mover, 4 Tessel
    int opdup_mbytes;           // OPDUP_MBYTES
    int log_limit;              // LOG_LIMIT (bytes)
    int log_file_limit;         // LOG_FILE_LIMIT
    unsigned write_cache_size;  // WRITE_CACHE_SIZE (bytes)
    unsigned read_cache_size;   // READ_CACHE_SIZE (bytes)
    int server_read_buffered;   // SERVER_READ_BUFFERED: 0 or 1
    int comp_data_checksums;    // COMP_DATA_CHECKSUMS: 0 or 1
    int data_connection_busy_timeout;
    int server_encryption;      // SERVER_ENCRYPTION: 0 or 1
    int encryption_required;    // ENCRYPTION_REQUIRED: 0 or 1
    int tcp_rcvbuf;             // -1: operating-system setting
    int tcp_sndbuf;
    int dmc_read_ahead_size_mb; // -1: the data mover's default
    int tcp_nodelay;
    int admin_alert_time;
    int legacy_backup_opt;
    int admin_alert_limit;
    int tcp_keepidle;
    int tcp_keepcnt;
    int tcp_keepintvl;
    std::string path_optimization_blacklist;   // raw text, for path optimisation
    std::string path_optimization_probe_timeout_ms;  // raw text, for path optimisation
    int tls_check_hostname;     // TLS_CHECK_HOSTNAME: 0 or 1 (default 1)
    int appliance_timeout;      // APPLIANCE_TIMEOUT: seconds, 0 = no limit (default 600)
};

// The current settings.
const pgn_config_t &pgnconfig_get();
// Back to the defaults (start of the process).
void pgnconfig_reset();

// The longest line of the file, in characters before its line end ("\n",
// or "\r\n"); a longer line is logged at ERROR and ignored whole.
enum { PGN_CONF_LINE_MAX = 4096 };

// Reads the file line by line; a line whose first character is "#" or ";"
// is a comment, every other one goes to ost_parse_line. The parser's
// messages are held while the file is read; then the file's DEBUG_LEVEL,
// when it sets one, becomes log's level and the messages that level lets
// through are written to log, each with its level and the parser's file and
// line: the first PGN_CONF_MESSAGES_MAX of them, then one line with how
// many more there were. What is held stays within a bound, however long
// the file.
// A missing file is read as empty, silently. A file that is there but
// cannot be opened, or is not a regular file (a folder, a FIFO, a device:
// never read, and never waited on), leaves the settings as they were and
// gets one ERROR line naming it and the cause, at log's level as it was.
// Only the file's first PGN_CONF_FILE_MAX bytes are read: of a longer file
// (a link to a file without end, such as /proc/self/pagemap, or a sparse
// one) the lines whole within them apply, and one ERROR line says the rest
// is ignored (a line the bound cuts is part of the rest).
// 0, or 1 when the file is missing, cannot be read, or is longer than the
// bound (a read error part-way is logged the same way; what was read before
// it applies).
enum { PGN_CONF_MESSAGES_MAX = 100 };
enum { PGN_CONF_FILE_MAX = 1 << 20 };
int pgnconfig_read(LogContext *log, const char *path);
// Parses one line of the file; its messages go to log at once. A key is
// taken when it equals a name of the table, blanks before the "=" aside.
void ost_parse_line(LogContext *log, const char *line);
// Logs the effective settings at INFO.
void pgnconfig_dump(LogContext *log, const char *path4_name);
// "DM" for 1, path4_name for 4, "Unknown" otherwise.
const char *iopath_name(int value, const char *path4_name);

// Base directory: PGN_DEFAULT_BASE_DIR unless set (a non-empty value,
// trailing slashes removed).
void pgnconfig_set_base_dir(const char *dir);
const std::string &pgnconfig_base_dir();
std::string pgnconfig_conf_path();   // <base>/CorvanePlugin.conf
std::string pgnconfig_log_dir();     // <base>/log
std::string pgnconfig_creds_path();  // <base>/creds/creds.xml
std::string pgnconfig_tls_dir();     // <base>
