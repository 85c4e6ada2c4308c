// SBT entry points and the plug-in context (see rman_pgn_api.h).
#include "plugin/rman/rman_pgn_api.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/ml_byte_order.h"
#include "plugin/common/com_util.h"
#include "plugin/common/log.h"
#include "plugin/common/mi_comm.h"
#include "plugin/common/pgn_path_optimization.h"
#include "plugin/common/pgn_server_version.h"
#include "plugin/common/pgnauth.h"
#include "plugin/common/pgnbfst.h"
#include "plugin/common/pgnbfst_link.h"
#include "plugin/common/pgnconfig.h"
#include "plugin/common/pgnracache.h"
#include "transport/dm.h"
#include "transport/file_io.h"
#include "transport/util.h"
#include "transport/xcomm.h"

namespace {

LogContext *g_main_log = nullptr;
LogContext *g_trace_log = nullptr;
// Transport threads log through rpgn_log_callback at any time; the logs are
// destroyed only under this lock, so such a line never meets a freed log.
std::mutex g_log_lock;
sbt_item *g_init_out = nullptr;

const char kMask[] = "********";

// The appliance's MI service port.
constexpr int kMiPort = 10002;
// The status of an MI login refused because the service serves no more
// sessions (MI_STS_EBUSY), and the pause before the next try.
constexpr int kMiBusy = static_cast<int>(MI_STS_BASE + 5);
constexpr int kMiBusyPauseMs = 1000;
// The oldest MI protocol the plug-in works with, and the first that takes
// the client identity.
constexpr int kMinMiProtocol = 7;
constexpr int kUserAgentMiProtocol = 9;

// Settings that RMAN's session parameters may not change: the base directory
// decides where files are written, the out-of-memory hook is run as a shell
// command, the BFST API's debug file is a file the API writes, and the
// dynamic loader's settings change what code runs.
const char *const kRefusedSettings[] = {PGN_BASE_DIR_ENV, "BP_OOM_HOOK", "BFST2_API_DEBUG_FILE"};

// Sessions of this process that started the BFST API.
int rpgnBfstInitialized = 0;

const sbt_entry_table kEntryTable = {
    rman_pgn_sbtbackup, rman_pgn_sbtclose2, rman_pgn_sbtcommand, rman_pgn_sbtend,
    rman_pgn_sbterror,  rman_pgn_sbtinfo2,  rman_pgn_sbtinit2,   rman_pgn_sbtread2,
    rman_pgn_sbtremove2, rman_pgn_sbtrestore, rman_pgn_sbtwrite2, {},
};
const uint64_t kMmsVersion = RPGN_MMS_VERSION;
const uint64_t kMaxBlockWord = RPGN_MAX_BLOCK_WORD;
const uint64_t kCtxSize = RPGN_CTX_SIZE;

struct CodeName {
    uint64_t code;
    const char *name;
};
const CodeName kCodeNames[] = {
    {7501, "SBT_ERROR_MM"},     {7502, "SBT_ERROR_NOTFOUND"}, {7503, "SBT_ERROR_EXISTS"},
    {7504, "SBT_ERROR_EOF"},    {7505, "SBT_ERROR_NOPROXY"},  {7506, "SBT_ERROR_NOWORK"},
    {7507, "SBT_ERROR_NOBUFFER"}, {0, nullptr},
};

#define RPGN_LOG(level, ...) \
    LogMessage((level), __FILE__, __LINE__, LogGetCurrent(), nullptr, __VA_ARGS__)
// Entry and exit lines also go to the SBT trace file.
#define RPGN_LOG_TRACED(level, ...) \
    LogMessage((level), __FILE__, __LINE__, LogGetCurrent(), g_trace_log, __VA_ARGS__)

rpgn_ctx_t *as_ctx(void *ctx) { return static_cast<rpgn_ctx_t *>(ctx); }

void mirror_to_trace(int level, const char *file, int line, LogContext *ctx, void *second,
                     const char *fmt, va_list ap) {
    if (!second || second != g_trace_log || !g_trace_log->file) return;
    if (level > LogGetLevel(g_trace_log)) return;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &tm);
    unsigned long pid = static_cast<unsigned long>(getpid());
    fprintf(g_trace_log->file, "SBT-%lu (%lu) %s ", pid, pid, stamp);
    vfprintf(g_trace_log->file, fmt, ap);
    fflush(g_trace_log->file);
}

bool open_trace(const char *path, long sbt_level) {
    LogContext *trace = LogOpenFile(path, nullptr);
    if (!trace) {
        RPGN_LOG(PGN_LOG_ERROR, "failed to setup tracing file '%s'\n", path);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(g_log_lock);
        LogDestroy(&g_trace_log);
        g_trace_log = trace;
    }
    rpgn_set_trace_level(sbt_level);
    RPGN_LOG(PGN_LOG_INFO, "tracing to file '%s' at level %ld\n", path, sbt_level);
    return true;
}

void close_logs() {
    std::lock_guard<std::mutex> hold(g_log_lock);
    LogDestroy(&g_trace_log);
    LogDestroy(&g_main_log);
}

int exit_line(rpgn_ctx_t *ctx, const char *name, int rc) {
    if (rc == 0 || ctx->error_code == SBT_ERROR_NOTFOUND || ctx->error_code == SBT_ERROR_EOF) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "EXIT %s: rc %d \n", name, rc);
    } else {
        const char *what = ctx->error_code == SBT_ERROR_MM ? ctx->error_text
                                                           : rpgn_sbt_error_name(ctx->error_code);
        RPGN_LOG_TRACED(PGN_LOG_ERROR, "EXIT %s: rc %d %s \n", name, rc, what);
    }
    return rc;
}

// Shared opening of the piece operations: entry already logged; clears the
// code and checks that sbtinit2 succeeded.
bool session_ready(rpgn_ctx_t *ctx, const char *op) {
    ctx->error_code = 0;
    if (!(ctx->state & RPGN_STATE_INIT2)) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: sbtinit2 never called", op);
        return false;
    }
    return true;
}

// Why no server session was set up, for the piece operations.
const char *no_session_reason(const rpgn_ctx_t *ctx) {
    if (!ctx->host) return "storage host is not specified";
    if (!ctx->share) return "storage share is not specified";
    if (!ctx->username || !ctx->password) return "user credentials are not specified";
    return "unknown error";
}

bool name_has_password(const std::string &name) {
    return strcasestr(name.c_str(), "PASSWORD") != nullptr;
}

// Session item 6: "NAME=value" words separated by commas, blanks and tabs.
bool apply_env_settings(rpgn_ctx_t *ctx, const char *text) {
    std::string copy(text ? text : "");
    char *pos = copy.data();
    while (pos) {
        char *word = com_strtok(&pos, ", \t");
        if (!word || !*word) continue;
        std::string key, value;
        com_split_key_value(word, &key, &value);
        size_t eq = value.find('=');
        if (eq != std::string::npos) value.resize(eq);
        if (key.empty() || value.empty()) {
            // A word without a name or a value carries no secret.
            rpgn_set_error(ctx, SBT_ERROR_MM, "Malformed SBT parameter %s\n", word);
            return false;
        }
        bool refused_name = key.starts_with("LD_");
        for (const char *refused : kRefusedSettings) refused_name = refused_name || key == refused;
        if (refused_name) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: %s may not be set through SBT parameters",
                           key.c_str());
            return false;
        }
        if (setenv(key.c_str(), value.c_str(), 1) != 0) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "setenv() for %s=%s failed\n", key.c_str(),
                           name_has_password(key) ? kMask : value.c_str());
            return false;
        }
    }
    return true;
}

// Starts the BFST API once per process (counted per session). An API still
// running because its last finalisation failed (something of a piece was
// left allocated) is used as it is: starting it again would be refused.
int rpgn_initbfst(const char *name) {
    if (rpgnBfstInitialized > 0) {
        RPGN_LOG(PGN_LOG_DEBUG, "rpgn_initbfst: rpgnBfstInitialized %d\n", rpgnBfstInitialized);
    } else if (pgnbfst_api_running()) {
        RPGN_LOG(PGN_LOG_WARNING,
                 "rpgn_initbfst: BFST API still running after a failed finalization, using it\n");
    } else {
        int rc = static_cast<int>(pgnbfst_api_initialize_gp(name));
        if (rc != 0) {
            RPGN_LOG(PGN_LOG_ERROR, "rpgn_initbfst: failed to initialize BFST API: %s\n",
                     rpgn_error_string(rc));
            return rc;
        }
        const pgn_config_t &cfg = pgnconfig_get();
        RPGN_LOG(PGN_LOG_INFO, "WRITE_CACHE_SIZE=%u\n", cfg.write_cache_size);
        RPGN_LOG(PGN_LOG_INFO, "READ_CACHE_SIZE=%u\n", cfg.read_cache_size);
        if (cfg.server_read_buffered < 0)
            RPGN_LOG(PGN_LOG_INFO, "SERVER_READ_BUFFERED=(BFST default)\n");
        else
            RPGN_LOG(PGN_LOG_INFO, "SERVER_READ_BUFFERED=%d\n", cfg.server_read_buffered);
        RPGN_LOG(PGN_LOG_INFO, "BFST API Initialized.\n");
    }
    rpgnBfstInitialized++;
    return 0;
}

// A failed finalisation leaves the API running; the next session uses it.
void rpgn_finibfst() {
    if (rpgnBfstInitialized == 1) {
        int rc = static_cast<int>(pgnbfst_api_finalize_gp());
        if (rc == 0)
            RPGN_LOG(PGN_LOG_INFO, "BFST API Finalized.\n");
        else
            RPGN_LOG(PGN_LOG_ERROR, "rpgn_finibfst: BFST API not finalized, it stays running: %s\n",
                     rpgn_error_string(rc));
    } else {
        RPGN_LOG(PGN_LOG_DEBUG, "rpgn_finibfst: rpgnBfstInitialized %d\n", rpgnBfstInitialized);
    }
    rpgnBfstInitialized--;
    if (rpgnBfstInitialized < 0) {
        RPGN_LOG(PGN_LOG_ERROR, "rpgn_finibfst: rpgnBfstInitialized(%d) out of range, adjusting to 0.\n",
                 rpgnBfstInitialized);
        rpgnBfstInitialized = 0;
    }
}

// Opens the MI session, the data-mover session and the BFST API for a
// session with a server and credentials; records the failure and returns
// false when any step fails (the caller then runs close_server_sessions).
bool open_server_sessions(rpgn_ctx_t *ctx) {
    const pgn_config_t &cfg = pgnconfig_get();
    const std::string tls_dir = pgnconfig_tls_dir();
    const bool tls = cfg.encryption_required == 1;
    ost_mi_set_tls_host_check(cfg.tls_check_hostname != 0);
    dm_set_tls_host_check(cfg.tls_check_hostname != 0);
    dm_set_busy_timeout(static_cast<int>(cfg.data_connection_busy_timeout));
    // The waits on the appliance of every try of MI and of the data mover
    // together take at most the limit of a wait on the appliance; the work
    // of this process between them (such as starting the BFST API) does not
    // count.
    xcomm_setup_scope deadline;

    int err = 0;
    // An MI service that serves no more sessions refuses the login with
    // MI_STS_EBUSY: the MI session is opened again, a second apart, for the
    // busy limit (DATA_CONNECTION_BUSY_TIMEOUT), as a data-mover session is.
    pgn_server_version_t version = {};
    const int64_t busy_start = xcomm_now_ms();
    const int64_t busy_limit_ms = static_cast<int64_t>(cfg.data_connection_busy_timeout) * 1000;
    int busy_tries = 0;
    for (;;) {
        ctx->mi = mi_session(ctx->host, kMiPort, g_main_log, rpgn_log_callback, tls_dir.c_str(), tls,
                             &err);
        if (!ctx->mi) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: mi_session failed: %s", rpgn_error_string(err));
            return false;
        }
        version = pgn_get_server_version(ctx->mi);
        if (version.error != 0) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: failed to get the server's protocol version: %s",
                           rpgn_error_string(version.error));
            return false;
        }
        if (version.mi_protocol < kMinMiProtocol) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: server %s (proto %d) doesn't support RMAN plugin",
                           ctx->host, version.mi_protocol);
            return false;
        }
        const int rc = pgnauth_authenticate(ctx->mi, ctx->username, ctx->password, g_main_log);
        if (rc == kMiBusy && xcomm_now_ms() - busy_start + kMiBusyPauseMs <= busy_limit_ms) {
            RPGN_LOG(PGN_LOG_NOTICE, "sbtinit2: the MI service of server %s serves no more sessions - retrying\n",
                     ctx->host);
            ost_mi_shutdown(ctx->mi);
            ctx->mi = nullptr;
            struct timespec pause = {kMiBusyPauseMs / 1000, 0};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
            ++busy_tries;
            continue;
        }
        if (rc == kMiBusy) {
            rpgn_set_error(ctx, SBT_ERROR_MM,
                           "sbtinit2: authentication to server %s username = %s failed: %s: the MI service "
                           "serves no more sessions (tried %d times for DATA_CONNECTION_BUSY_TIMEOUT=%u seconds)",
                           ctx->host, ctx->username, rpgn_error_string(rc), busy_tries + 1,
                           static_cast<unsigned>(cfg.data_connection_busy_timeout));
            return false;
        }
        if (rc != 0) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: authentication to server %s username = %s failed: %s",
                           ctx->host, ctx->username, rpgn_error_string(rc));
            return false;
        }
        break;
    }

    int rc = 0;
    mi_dm_port_req_t port_req = {};
    mi_dm_port_reply_t port_reply = {};
    rc = miSendRequest(ctx->mi, MI_DM_PORT, &port_req, &port_reply);
    if (rc != 0) {
        RPGN_LOG(PGN_LOG_ERROR, "Message(MI_DM_PORT) send failed: %d\n", rc);
    } else if (port_reply.status != 0) {
        rc = port_reply.status;
        RPGN_LOG(PGN_LOG_ERROR, "Received error (%s) from server\n", rpgn_error_string(rc));
    }
    miFreeReply(MI_DM_PORT, &port_reply);
    if (rc != 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: server %s failed to return a port: %s",
                       ctx->host, rpgn_error_string(rc));
        return false;
    }
    // Path optimisation may have moved the MI session away from BACKUP_HOST:
    // the data mover goes where MI actually is.
    char *addr = ost_mi_client_remote_addr(ctx->mi);
    ctx->dmc = dm_session(addr ? addr : ctx->host, port_reply.port, g_main_log, 0, tls_dir.c_str(),
                          tls ? 1 : 0, &err);
    free(addr);
    if (!ctx->dmc) {
        if (err == DM_ERR_NOSESS)
            rpgn_set_error(ctx, SBT_ERROR_MM,
                           "sbtinit2: dm_session failed: %s: the data mover of server %s serves no more "
                           "sessions (tried for DATA_CONNECTION_BUSY_TIMEOUT=%u seconds)",
                           rpgn_error_string(err), ctx->host, static_cast<unsigned>(cfg.data_connection_busy_timeout));
        else
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: dm_session failed: %s", rpgn_error_string(err));
        return false;
    }
    ctx->state |= RPGN_STATE_SERVER;
    rc = rpgn_initbfst("BFST_RMAN");
    if (rc != 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: failed to initialize BFST API: %s",
                       rpgn_error_string(rc));
        return false;
    }
    ctx->state |= RPGN_STATE_BFST;

    if (version.mi_protocol >= kUserAgentMiProtocol) {
        rc = pgn_send_user_agent(ctx->mi, RPGN_USER_AGENT_NAME " " RPGN_VERSION, true);
        if (rc != 0) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: pgn_send_user_agent failed: %s",
                           rpgn_error_string(rc));
            return false;
        }
    }
    return true;
}

// Releases what open_server_sessions set up (BFST API count, data-mover
// client, MI session).
void close_server_sessions(rpgn_ctx_t *ctx) {
    if (ctx->state & RPGN_STATE_BFST) rpgn_finibfst();
    ctx->state &= ~static_cast<uint64_t>(RPGN_STATE_BFST);
    if (ctx->dmc) dm_client_shutdown(ctx->dmc);
    ctx->dmc = nullptr;
    if (ctx->mi) ost_mi_shutdown(ctx->mi);
    ctx->mi = nullptr;
}

int init2_failed(rpgn_ctx_t *ctx) {
    close_server_sessions(ctx);
    ctx->state = 0;
    return exit_line(ctx, "rman_pgn_sbtinit2", -1);
}

int sbtinit2_body(rpgn_ctx_t *ctx, uint64_t flags, sbt_item *items, sbt_item **output) {
    RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx\n", "rman_pgn_sbtinit2",
                    static_cast<unsigned long>(flags));
    if (ctx->state & RPGN_STATE_INIT2) {
        // A repeat must not tear down the session that is working.
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: called more than once");
        return exit_line(ctx, "rman_pgn_sbtinit2", -1);
    }
    if (!items || !output) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: parameter validation failed.");
        return init2_failed(ctx);
    }
    long trace_level = 0;
    const char *trace_path = nullptr;
    for (sbt_item *it = items; it->type != SBT_END; it++) {
        switch (it->type) {
        case SBT_SESS_TRACE_LEVEL:
            if (it->value) trace_level = static_cast<long>(*reinterpret_cast<uint64_t *>(it->value));
            break;
        case SBT_SESS_SHARED_BUF:
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: shared buffers not supported");
            return init2_failed(ctx);
        case SBT_SESS_ENV:
            if (!apply_env_settings(ctx, reinterpret_cast<const char *>(it->value)))
                return init2_failed(ctx);
            break;
        case SBT_SESS_TRACE_FILE: trace_path = reinterpret_cast<const char *>(it->value); break;
        default: break;
        }
    }
    if (trace_path) {
        if (g_trace_log) {
            if (trace_level != 0) rpgn_set_trace_level(trace_level);
        } else if (!open_trace(trace_path, trace_level)) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: failed to setup tracing");
            return init2_failed(ctx);
        }
    }

    ctx->host = getenv("BACKUP_HOST");
    ctx->share = ctx->host ? getenv("BACKUP_SHARE") : nullptr;
    bool server = ctx->host && ctx->share;
    if (server) {
        ctx->username = getenv("BACKUP_USERNAME");
        ctx->password = ctx->username ? getenv("BACKUP_PASSWORD") : nullptr;
        if (!(ctx->username && ctx->password)) {
            ctx->username = nullptr;
            ctx->password = nullptr;
            ctx->credid = getenv("BACKUP_CREDID");
            if (!ctx->credid) {
                server = false;
            } else {
                memset(&ctx->creds, 0, sizeof ctx->creds);
                ost_strlcpy(ctx->creds.cred_id, ctx->credid, CREDS_FIELD);
                ost_strlcpy(ctx->creds.host, ctx->host, CREDS_FIELD);
                char msg[CREDS_MSG] = {0};
                if (creds_get(pgnconfig_creds_path().c_str(), &ctx->creds, msg) != 0) {
                    rpgn_set_error(ctx, SBT_ERROR_MM, "%s", msg);
                    return init2_failed(ctx);
                }
                ctx->username = ctx->creds.user;
                ctx->password = ctx->creds.password;
            }
        }
    }
    if (server && !open_server_sessions(ctx)) return init2_failed(ctx);

    ctx->pid = getpid();
    ctx->state |= RPGN_STATE_INIT2;
    ctx->init2_out.type = SBT_END;
    ctx->init2_out.value = 0;
    *output = &ctx->init2_out;
    return exit_line(ctx, "rman_pgn_sbtinit2", 0);
}

// ---- backup pieces ----
//
// A piece is open while the context holds its data-mover file or its MI file
// identifier. Every operation that names a piece applies one name rule
// before anything is sent to the appliance. A failed sbtbackup leaves
// nothing open: what it opened is closed and the file it created removed.

constexpr int kBackupOpenFlags = 0xC1;  // O_WRONLY | O_CREAT | O_EXCL
constexpr int kRestoreOpenFlags = 0;
constexpr size_t kPathMax = 4096;
// The data mover's answer for a file that does not exist.
constexpr int kDmNoSuchFile = 0xFFFE;
const char kBackupInfoAttr[] = "backup_info";
constexpr int kItemsPerPiece = 5;
constexpr size_t kInfoTextMax = 63;

// SBT backup-file information item types.
enum : uint64_t {
    BFINFO_NAME = 1,
    BFINFO_METHOD = 2,
    BFINFO_CRETIME = 3,
    BFINFO_EXPIRE = 4,
    BFINFO_LABEL = 5,
    BFINFO_SHARE = 6,
    BFINFO_ORDER = 7,
    BFINFO_NOTFOUND = 8,
    BFINFO_COMMENT = 9,
    BFINFO_10 = 10,
};

sbt_item *g_info_list = nullptr;  // answer of the last sbtinfo2

bool piece_open(const rpgn_ctx_t *ctx) { return ctx->dmf != nullptr || ctx->image.file_id != 0; }

bool server_ready(rpgn_ctx_t *ctx, const char *op) {
    if (ctx->state & RPGN_STATE_SERVER) return true;
    rpgn_set_error(ctx, SBT_ERROR_MM, "%s: session to server is not established in sbtinit2(): %s",
                   op, no_session_reason(ctx));
    return false;
}

// The name rule: not null or empty, not "/" alone, no "/" after the first
// character, neither "." nor ".." (also after the one leading "/"), shorter
// than 512 characters.
bool name_ok(rpgn_ctx_t *ctx, const char *op, const char *name) {
    if (!name) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: backup file name is null", op);
        return false;
    }
    if (!*name) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: received empty string as backup file name", op);
        return false;
    }
    if (strcmp(name, "/") == 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: '/' is not a valid file name", op);
        return false;
    }
    if (strchr(name + 1, '/')) {
        rpgn_set_error(ctx, SBT_ERROR_MM,
                       "%s: filename \"%s\" is invalid. Absolute path must be avoided when "
                       "specifying a format. Valid formats are '<file>' and '/<file>'.",
                       op, name);
        return false;
    }
    const char *base = name[0] == '/' ? name + 1 : name;
    if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: '%s' is not a valid file name", op, name);
        return false;
    }
    if (strlen(name) >= RPGN_NAME_MAX) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: file name too long", op);
        return false;
    }
    return true;
}

bool names_ok(rpgn_ctx_t *ctx, const char *op, char **names) {
    for (char **n = names; n && *n; n++)
        if (!name_ok(ctx, op, *n)) return false;
    return true;
}

std::string piece_path(const rpgn_ctx_t *ctx, const char *name) {
    return com_format("generic:/%s/%s", ctx->share, name);
}

// MI_OPEN_FILE of path with the mode the open flags give; 0 with the
// identifier and flags word, or the exchange's code or the reply status.
int mi_open_file(rpgn_ctx_t *ctx, const std::string &path, int flags, uint64_t *id,
                 uint32_t *file_flags) {
    mi_open_file_req_t req = {};
    req.mode = (flags & 0x3) ? MI_OPEN_WRITE : MI_OPEN_READ;
    if (flags & 0x40) req.mode += MI_OPEN_CREATE;
    if (flags & 0x80) req.mode += MI_OPEN_EXCL;
    req.path = const_cast<char *>(path.c_str());
    mi_open_file_reply_t reply = {};
    int rc = miSendRequest(ctx->mi, MI_OPEN_FILE, &req, &reply);
    if (rc != 0) {
        RPGN_LOG(PGN_LOG_ERROR, "Message(MI_OPEN_FILE) send failed: %d\n", rc);
    } else if (reply.status != 0) {
        rc = reply.status;
        RPGN_LOG(PGN_LOG_ERROR, "Received error (%s) from server\n", rpgn_error_string(rc));
    } else {
        *id = reply.file_id;
        *file_flags = reply.flags;
    }
    miFreeReply(MI_OPEN_FILE, &reply);
    return rc;
}

int mi_close_file(rpgn_ctx_t *ctx, uint64_t id) {
    mi_file_req_t req = {};
    req.file_id = id;
    mi_file_reply_t reply = {};
    int rc = miSendRequest(ctx->mi, MI_CLOSE_FILE, &req, &reply);
    if (rc != 0) {
        RPGN_LOG(PGN_LOG_ERROR, "Message(MI_OPEN_FILE) send failed: %d\n", rc);
    } else if (reply.status != 0) {
        rc = reply.status;
        RPGN_LOG(PGN_LOG_ERROR, "Received error (%s) from server\n", rpgn_error_string(rc));
    }
    miFreeReply(MI_CLOSE_FILE, &reply);
    return rc;
}

bool is_exists(int code) { return code == EEXIST || code == static_cast<int>(MI_STS_BASE + 6); }
bool is_missing(int code) { return code == kDmNoSuchFile || code == ENOENT; }

// Undoes a backup open that failed after MI created the file: the data-mover
// file is closed, the new file removed and the MI open closed.
void undo_backup_open(rpgn_ctx_t *ctx, const std::string &path) {
    if (ctx->dmf) {
        dm_file_close(ctx->dmf);
        ctx->dmf = nullptr;
    }
    int rc = dm_file_delete(ctx->dmc, path.c_str());
    if (rc != 0 && !is_missing(rc))
        RPGN_LOG(PGN_LOG_WARNING, "sbtbackup: cannot remove %s after a failed open: %s\n",
                 path.c_str(), rpgn_error_string(rc));
    mi_close_file(ctx, ctx->image.file_id);
    memset(&ctx->image, 0, sizeof ctx->image);
}

// Records the file MI opened as the session's image and returns the name
// under which the data mover opens it.
std::string take_mi_file(rpgn_ctx_t *ctx, uint64_t id, uint32_t file_flags, const char *name) {
    ctx->image.file_id = id;
    ctx->image.mi = ctx->mi;
    ctx->image.flags = file_flags | 0x40 | 0x200 | 0x400 | 0x800;
    return com_format("generic:%lu:/%s/%s", static_cast<unsigned long>(id), ctx->share, name);
}

// The exit line of sbtbackup and sbtrestore, from the call's result.
int piece_open_exit(rpgn_ctx_t *ctx, const char *op, const char *name, int rc) {
    if (rc == 0) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "EXIT %s: rc %d file %s\n", op, rc, name);
        return rc;
    }
    const char *what = ctx->error_code == SBT_ERROR_MM ? ctx->error_text
                                                       : rpgn_sbt_error_name(ctx->error_code);
    RPGN_LOG_TRACED(PGN_LOG_ERROR, "EXIT %s: rc %d %s file %s\n", op, rc, what,
                    name ? name : "(null)");
    return rc;
}

// What sbtbackup and sbtrestore check before anything reaches the appliance:
// a live session, no piece open, a good name and a usable block size.
bool piece_open_allowed(rpgn_ctx_t *ctx, const char *verb, const char *name, size_t block_size) {
    if (!session_ready(ctx, verb) || !server_ready(ctx, verb)) return false;
    if (piece_open(ctx)) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: a file is already open", verb);
        return false;
    }
    if (!name_ok(ctx, verb, name)) return false;
    if (block_size == 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: block size 0 is not valid", verb);
        return false;
    }
    return true;
}

// ---- the Tessel path of a piece ----

// The write-behind cache's flush: the part that fills the open BLOB first,
// then the rest.
int rpgn_bfst_write(const void *buffer, uint64_t off, uint64_t len, void *context) {
    image_handle *img = *static_cast<image_handle **>(context);
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    const uint64_t in_blob = pgnbfst_blob_bytes(img), limit = pgnbfst_blob_limit(img);
    uint64_t stored = 0;
    if (in_blob < limit && in_blob + len > limit) {
        const uint64_t first = limit - in_blob;
        uint32_t rc = pgnbfst_write_gp(img, p, first, off, &stored);
        if (rc != 0) return static_cast<int>(rc);
        if (stored < first) return static_cast<int>(MI_STS_EINTERNAL);
        p += first;
        off += first;
        len -= first;
    }
    uint32_t rc = pgnbfst_write_gp(img, p, len, off, &stored);
    if (rc != 0) {
        RPGN_LOG(PGN_LOG_ERROR, "pgnbfst_write failed, offset=%lu, length=%lu, rc=%x\n",
                 static_cast<unsigned long>(off), static_cast<unsigned long>(len), rc);
        return static_cast<int>(rc);
    }
    return stored < len ? static_cast<int>(MI_STS_EINTERNAL) : 0;
}

// The read-ahead cache's fill.
int rpgn_bfst_read(void *buffer, uint64_t off, uint64_t len, void *context, uint64_t *nread) {
    image_handle *img = *static_cast<image_handle **>(context);
    uint32_t rc = pgnbfst_read_gp(img, buffer, len, off, nread);
    if (rc != 0)
        RPGN_LOG(PGN_LOG_ERROR, "pgnbfst_read failed, offset=%lu, length=%lu, rc=%x\n",
                 static_cast<unsigned long>(off), static_cast<unsigned long>(len), rc);
    return static_cast<int>(rc);
}

// A holder of the image pointer, owned by the cache it is handed to.
void *image_holder(image_handle *img) {
    image_handle **h = static_cast<image_handle **>(malloc(sizeof *h));
    if (h) *h = img;
    return h;
}

// Releases the caches and the BFST state of the image. A failed image (or
// one torn down unfinished) cancels its open BLOB; otherwise the held bytes
// are flushed and the open BLOB finished and recorded. Returns the status
// of the first failure (cache flush, then disconnect).
int rpgn_bfst_teardown(rpgn_ctx_t *ctx, bool finish) {
    image_handle *img = &ctx->image;
    int cache_rc = 0;
    if (!finish) img->failed = true;
    if (img->wb_cache) {
        if (!img->failed) {
            cache_rc = wb_cache_flush(img->wb_cache);
            if (cache_rc != 0) {
                RPGN_LOG(PGN_LOG_ERROR, "rpgn_bfst_close: write behind cache flush failed: %x\n", cache_rc);
                img->failed = true;
            }
        }
        wb_cache_destroy(img->wb_cache);
        img->wb_cache = nullptr;
    }
    if (img->ra_cache) {
        ra_cache_destroy(img->ra_cache);
        img->ra_cache = nullptr;
    }
    int rc = 0;
    if (img->bfst) {
        rc = static_cast<int>(pgnbfst_disconnect_gp(img));
        if (rc != 0) RPGN_LOG(PGN_LOG_ERROR, "rpgn_bfst_close: bfst disconnect failed: %x\n", rc);
        pgnbfst_finalize_gp(img);
    }
    return cache_rc != 0 ? cache_rc : rc;
}

// Connects the piece's image to the Blockpool server and makes its caches;
// 0, or the status with the reason in *problem when it is more than the
// status says.
int rpgn_init_bfst_iopath(rpgn_ctx_t *ctx, std::string *problem) {
    image_handle *img = &ctx->image;
    const pgn_config_t &cfg = pgnconfig_get();
    img->mi = ctx->mi;
    img->path_mode = PGNBFST_PATH_MODE_TESSEL;
    int rc = static_cast<int>(pgnbfst_initialize_gp(img, PGNBFST_BLOB_LIMIT));
    if (rc == 0) {
        rc = static_cast<int>(pgnbfst_connect_new_session_gp(img));
        if (rc != 0) {
            *problem = pgnbfst_connect_problem(img);
            RPGN_LOG(PGN_LOG_ERROR, "rpgn_init_bfst_iopath: failed to connect new session: %x\n", rc);
        }
    }
    if (rc == 0 && cfg.write_cache_size != 0) {
        void *holder = image_holder(img);
        rc = holder ? wb_cache_create(cfg.write_cache_size, rpgn_bfst_write, holder, &img->wb_cache)
                    : static_cast<int>(MI_STS_EMALLOC);
        if (rc != 0) {
            free(holder);
            RPGN_LOG(PGN_LOG_ERROR, "rpgn_init_bfst_iopath: failed to intialize Write Behind Cache: %x\n", rc);
        }
    }
    if (rc == 0 && cfg.read_cache_size != 0) {
        void *holder = image_holder(img);
        rc = holder ? ra_cache_create(cfg.read_cache_size, rpgn_bfst_read, holder, &img->ra_cache)
                    : static_cast<int>(MI_STS_EMALLOC);
        if (rc != 0) {
            free(holder);
            RPGN_LOG(PGN_LOG_ERROR, "rpgn_init_bfst_iopath: failed to intialize Read Ahead Cache: %x\n", rc);
        }
    }
    return rc;
}

// ": the appliance said TEXT" with the text of the first BFST failure of
// this piece (the cause behind a status such as MI_STS_EINTERNAL), else
// empty.
std::string bfst_cause() {
    const std::string text = pgnbfst_failure_text();
    return text.empty() ? "" : ": the appliance said " + text;
}

int sbtbackup_body(rpgn_ctx_t *ctx, const char *name, sbt_item *objects, size_t block_size) {
    const char *op = "rman_pgn_sbtbackup";
    auto done = [&](int rc) { return piece_open_exit(ctx, op, name, rc); };
    if (!piece_open_allowed(ctx, "sbtbackup", name, block_size)) return done(-1);
    pgnbfst_clear_failure_text();  // the causes of this piece's failures only
    // The file-information objects, before anything reaches the appliance.
    unsigned char info[RPGN_BACKUP_INFO] = {0};
    for (sbt_item *o = objects; o && o->type != SBT_OBJ_END; o++) {
        switch (o->type) {
        case SBT_OBJ_TEXT:
            if (o->value) strncpy(reinterpret_cast<char *>(info), reinterpret_cast<const char *>(o->value), 8);
            info[8] = '\0';
            break;
        case SBT_OBJ_NUM3:
            if (o->value) ml_store_le64(info + 16, *reinterpret_cast<const uint64_t *>(o->value));
            break;
        case SBT_OBJ_NUM5:
            if (o->value) ml_store_le64(info + 24, *reinterpret_cast<const uint64_t *>(o->value));
            break;
        default:
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtbackup: unknown object type");
            return done(-1);
        }
    }
    const int io_path = pgnconfig_get().io_path;

    memset(&ctx->image, 0, sizeof ctx->image);
    const std::string path = piece_path(ctx, name);
    uint64_t id = 0;
    uint32_t file_flags = 0;
    int rc = mi_open_file(ctx, path, kBackupOpenFlags, &id, &file_flags);
    if (rc != 0) {
        if (is_exists(rc))
            rpgn_set_error(ctx, SBT_ERROR_EXISTS_ON_SERVER, "sbtbackup: %s", rpgn_error_string(EEXIST));
        else
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtbackup: server %s failed to open file: %s",
                           ctx->host, rpgn_error_string(rc));
        return done(-1);
    }
    if (id == 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM,
                       "sbtbackup: Server %s did not report an error but file is not open: %s",
                       ctx->host, path.c_str());
        return done(-1);
    }
    const std::string dm_name = take_mi_file(ctx, id, file_flags, name);
    if (io_path == 1) {
        int err = 0;
        ctx->dmf = dm_file_open(ctx->dmc, dm_name.c_str(), kBackupOpenFlags, &err);
        if (!ctx->dmf) {
            undo_backup_open(ctx, path);
            rpgn_set_error(ctx, err == EEXIST ? SBT_ERROR_EXISTS_ON_SERVER : SBT_ERROR_MM,
                           "sbtbackup: %s", rpgn_error_string(err));
            return done(-1);
        }
    } else {
        if (io_path != 4)
            RPGN_LOG(PGN_LOG_WARNING, "Bad IO_PATH (%d) specified. Defaulting to Tessel.\n", io_path);
        std::string problem;
        int rc2 = rpgn_init_bfst_iopath(ctx, &problem);
        if (rc2 != 0) {
            RPGN_LOG(PGN_LOG_ERROR, "rpgn_bfst_open: failed to initialize io path to server %s for file %s: %x\n",
                     ctx->host, dm_name.c_str(), rc2);
            // Nothing of the open stays: BFST state, MI open and the new file go.
            rpgn_bfst_teardown(ctx, false);
            undo_backup_open(ctx, path);
            rpgn_set_error(ctx, SBT_ERROR_MM,
                           "sbtbackup: failed to initialize Tessel io path to server %s for file %s: %s%s",
                           ctx->host, dm_name.c_str(),
                           problem.empty() ? rpgn_error_string(rc2) : problem.c_str(),
                           problem.empty() ? bfst_cause().c_str() : "");
            return done(-1);
        }
    }

    ctx->state |= RPGN_STATE_BACKUP;
    ml_store_le64(info + 32, static_cast<uint64_t>(time(nullptr)));
    ml_store_le64(info + 40, 0);
    ml_store_le64(info + 48, 1);
    ml_store_le64(info + 56, 2);
    ml_store_le64(info + 64, 2);
    memcpy(ctx->backup_info, info, sizeof info);
    ctx->block_size = block_size;
    ctx->offset = 0;
    ost_strlcpy(ctx->backup_file, name, sizeof ctx->backup_file);
    return done(0);
}

int sbtrestore_body(rpgn_ctx_t *ctx, const char *name, size_t block_size) {
    const char *op = "rman_pgn_sbtrestore";
    auto done = [&](int rc) { return piece_open_exit(ctx, op, name, rc); };
    if (!piece_open_allowed(ctx, "sbtrestore", name, block_size)) return done(-1);
    pgnbfst_clear_failure_text();
    memset(&ctx->image, 0, sizeof ctx->image);
    const std::string path = piece_path(ctx, name);
    uint64_t id = 0;
    uint32_t file_flags = 0;
    int rc = mi_open_file(ctx, path, kRestoreOpenFlags, &id, &file_flags);
    if (rc == 0 && id == 0) rc = ENOENT;
    if (rc != 0) {
        // The appliance keeps the piece's file, but not the record that
        // names where its bytes are: nothing of it can be read.
        const char *cause = rc == static_cast<int>(MI_STS_EIMGSTATE)
                                ? " (the piece's record is not in the appliance's catalogue: its file there holds "
                                  "none of its bytes)"
                                : "";
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtrestore: server %s failed to open file: %s%s", ctx->host,
                       rpgn_error_string(rc), cause);
        return done(-1);
    }
    // Only a piece whose backup completed carries backup_info: anything else
    // (a backup cut short, a file that is no backup piece) is not restored.
    unsigned char record[RPGN_BACKUP_INFO];
    size_t record_len = sizeof record;
    rc = dm_file_get_xattr(ctx->dmc, nullptr, path.c_str(), kBackupInfoAttr, record, &record_len);
    if (rc != 0 && rc != ERANGE) {
        mi_close_file(ctx, id);
        if (rc == ENOENT || rc == ENODATA)
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtrestore: %s is not a complete backup piece (no backup_info)",
                           name);
        else
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtrestore: retrieving backup info failed for file %s: %s",
                           name, rpgn_error_string(rc));
        return done(-1);
    }
    const std::string dm_name = take_mi_file(ctx, id, file_flags, name);
    int err = 0;
    ctx->dmf = dm_file_open(ctx->dmc, dm_name.c_str(), kRestoreOpenFlags, &err);
    if (!ctx->dmf) {
        // Nothing stays open: the MI open is closed again.
        mi_close_file(ctx, id);
        memset(&ctx->image, 0, sizeof ctx->image);
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtrestore: %s", rpgn_error_string(err));
        return done(-1);
    }
    ost_strlcpy(ctx->backup_file, name, sizeof ctx->backup_file);
    ctx->block_size = block_size;
    ctx->offset = 0;
    return done(0);
}

bool dump_buffers() {
    LogContext *cur = LogGetCurrent();
    return rpgn_trace_level() == 2 || (cur && LogGetLevel(cur) > PGN_LOG_TRACE);
}

// size: the block size of the open piece (0 without one), all RMAN's buffer
// is known to hold.
void dump_buffer(const char *fmt, const void *buffer, size_t size) {
    if (!buffer || !dump_buffers()) return;
    char hex[65];
    rpgn_hex_dump(hex, buffer, size);
    RPGN_LOG_TRACED(PGN_LOG_TRACE1, fmt, hex);
}

// " (first refused write at offset N)" when a page request of the file
// failed, else empty.
std::string refused_at(const dmc_file_t *dmf) {
    if (dmf == nullptr || dmf->f == nullptr || dmf->f->error == 0) return "";
    return com_format(" (first refused write at offset %llu)",
                      static_cast<unsigned long long>(dmf->error_off));
}

// ": the appliance answered TEXT" when a page request of the file was
// refused with a system error (the cause behind a DM_ERR_UNKNOWN), else
// empty.
std::string appliance_cause(const dmc_file_t *dmf) {
    if (dmf == nullptr || dmf->f == nullptr || dmf->f->error <= 0) return "";
    return com_format(": the appliance answered %s", strerror(dmf->f->error));
}

// " in BLOB TAG" when the piece's pages are assembled from BLOBs and MI
// names the one holding the offset of a read the appliance refused (the
// failed page's, else the block's): the BLOB an administrator verifies or
// repairs. Empty when MI names none or answers nothing usable (the tag is
// peer data: hexadecimal digits only, as a tag is written).
std::string blob_of_failed_read(rpgn_ctx_t *ctx) {
    const dmc_file_t *dmf = ctx->dmf;
    if (ctx->mi == nullptr || ctx->image.file_id == 0 || dmf == nullptr) return "";
    mi_bfst_get_extent_req_t req = {};
    req.file_id = ctx->image.file_id;
    req.offset = dmf->f != nullptr && dmf->f->error > 0 ? dmf->error_off : ctx->offset;
    mi_bfst_get_extent_reply_t reply = {};
    const int rc = miSendRequest(ctx->mi, MI_BFST_GET_EXTENT, &req, &reply);
    std::string tag = rc == 0 && reply.status == 0 && reply.tag != nullptr ? reply.tag : "";
    miFreeReply(MI_BFST_GET_EXTENT, &reply);
    constexpr size_t kTagTextMax = 512;
    if (tag.empty() || tag.size() > kTagTextMax ||
        tag.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return "";
    return " in BLOB " + tag;
}

// One block on the Tessel path; a failure marks the image failed, so the
// piece never closes as complete.
int tessel_write(rpgn_ctx_t *ctx, const void *buffer) {
    image_handle *img = &ctx->image;
    if (img->failed) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2: an earlier write of this piece failed");
        return -1;
    }
    uint32_t rc = pgnbfst_check_space(img, ctx->block_size);
    if (rc != 0) {
        img->failed = true;
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2 failed to verify space: error %s",
                       rpgn_error_string(static_cast<int>(rc)));
        return -1;
    }
    uint64_t stored = ctx->block_size;
    if (img->wb_cache)
        rc = static_cast<uint32_t>(wb_cache_write_at(img->wb_cache, buffer, ctx->offset, ctx->block_size));
    else
        rc = pgnbfst_write_gp(img, buffer, ctx->block_size, ctx->offset, &stored);
    if (rc != 0) {
        img->failed = true;
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2 failed: error %s%s", rpgn_error_string(static_cast<int>(rc)),
                       bfst_cause().c_str());
        return -1;
    }
    if (stored < ctx->block_size) {
        img->failed = true;
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2: short write %lld bytes", static_cast<long long>(stored));
        return -1;
    }
    ctx->offset += ctx->block_size;
    return 0;
}

int sbtwrite2_body(rpgn_ctx_t *ctx, void *buffer) {
    const char *op = "rman_pgn_sbtwrite2";
    dump_buffer("ENTER buffer: %s\n", buffer, ctx->block_size);
    if (!session_ready(ctx, "sbtwrite2")) return exit_line(ctx, op, -1);
    if (!(ctx->state & RPGN_STATE_BACKUP)) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2: file is not opened with sbtbackup");
        return exit_line(ctx, op, -1);
    }
    if (!ctx->dmf && !(ctx->image.file_id != 0 && ctx->image.bfst)) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2: no file open");
        return exit_line(ctx, op, -1);
    }
    if (!buffer) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2: buffer is null");
        return exit_line(ctx, op, -1);
    }
    if (!ctx->dmf) return exit_line(ctx, op, tessel_write(ctx, buffer));
    long n = dm_file_write(ctx->dmf, buffer, ctx->offset, ctx->block_size);
    if (n < 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2 failed: error %s%s%s",
                       rpgn_error_string(static_cast<int>(n)), refused_at(ctx->dmf).c_str(),
                       appliance_cause(ctx->dmf).c_str());
        return exit_line(ctx, op, -1);
    }
    if (static_cast<uint64_t>(n) < ctx->block_size) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2: short write %d bytes", static_cast<int>(n));
        return exit_line(ctx, op, -1);
    }
    // The block's pages stay in flight; answers that have come in are
    // looked at without waiting (once a page has gone out), so a refused
    // write fails a later call (at the latest sbtclose2, which waits for
    // every answer).
    const uint64_t end = ctx->offset + ctx->block_size;
    int rc = end / DM_PAGE_SZ != ctx->offset / DM_PAGE_SZ ? dm_file_poll(ctx->dmf) : 0;
    if (rc != 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtwrite2 failed: error %s%s%s", rpgn_error_string(rc),
                       refused_at(ctx->dmf).c_str(), appliance_cause(ctx->dmf).c_str());
        return exit_line(ctx, op, -1);
    }
    ctx->offset += ctx->block_size;
    return exit_line(ctx, op, 0);
}

int sbtread2_body(rpgn_ctx_t *ctx, void *buffer) {
    const char *op = "rman_pgn_sbtread2";
    dump_buffer("ENTER buffer: %s\n", buffer, ctx->block_size);
    if (!session_ready(ctx, "sbtread2")) return exit_line(ctx, op, -1);
    if (!piece_open(ctx)) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtread2: no file open");
        return exit_line(ctx, op, -1);
    }
    if (ctx->state & RPGN_STATE_BACKUP) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtread2: file is opened with sbtbackup");
        return exit_line(ctx, op, -1);
    }
    if (!ctx->dmf) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtread2: no file open");
        return exit_line(ctx, op, -1);
    }
    if (!buffer) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtread2: buffer is null");
        return exit_line(ctx, op, -1);
    }
    // A block larger than one data-mover read is read in several.
    long n = dm_read_block(ctx->dmf, buffer, ctx->offset, ctx->block_size);
    int rc = 0;
    if (n < 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtread2 failed: error %s%s%s", rpgn_error_string(static_cast<int>(n)),
                       appliance_cause(ctx->dmf).c_str(), blob_of_failed_read(ctx).c_str());
        rc = -1;
    } else if (n == 0) {
        rpgn_set_error(ctx, SBT_ERROR_EOF, "%s", "");
        rc = -1;
    } else if (static_cast<uint64_t>(n) < ctx->block_size) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtread2: short read %ld bytes", n);
        rc = -1;
    } else {
        ctx->offset += ctx->block_size;
    }
    exit_line(ctx, op, rc);
    if (rc == 0) dump_buffer("EXIT buffer:  %s\n", buffer, ctx->block_size);
    return rc;
}

// Collects the texts of sbtclose2's failed steps in one message.
struct CloseText {
    char text[RPGN_ERROR_TEXT] = {0};
    void add(const std::string &part) {
        size_t used = strlen(text);
        if (used + 1 < sizeof text) ost_strlcpy(text + used, part.c_str(), sizeof text - used);
    }
};

// Closes the data-mover file of a backup piece. The piece's backup_info is
// written only after every page is answered, the data is synced and the file
// closed without error, so a piece whose close failed never looks complete.
void close_backup_file(rpgn_ctx_t *ctx, CloseText *msg) {
    dmc_file_t *dmf = ctx->dmf;
    // The sync leaves behind the last page writes and every answer is
    // collected after it (a failed sync releases the file).
    int rc = dm_file_sync_settle(dmf);
    std::string where = refused_at(dmf);
    if (rc != 0) {
        RPGN_LOG(PGN_LOG_ERROR, "rpgn_dm_close: flush failed: error %x\n", rc);
        if (dmf->f) {
            int c = dm_file_close(dmf);
            if (c != 0) RPGN_LOG(PGN_LOG_ERROR, "rpgn_dm_close: close failed: error %x\n", c);
        }
        msg->add(com_format(" sbtclose2: rpgn_dm_close failed: %s%s", rpgn_error_string(rc),
                            where.c_str()));
        return;
    }
    rc = dm_file_close(dmf);
    if (rc != 0) {
        RPGN_LOG(PGN_LOG_ERROR, "rpgn_dm_close: close failed: error %x\n", rc);
        msg->add(com_format(" sbtclose2: rpgn_dm_close failed: %s", rpgn_error_string(rc)));
        return;
    }
    const std::string path = piece_path(ctx, ctx->backup_file);
    rc = dm_file_set_xattr(ctx->dmc, nullptr, path.c_str(), kBackupInfoAttr, ctx->backup_info,
                           sizeof ctx->backup_info);
    if (rc != 0)
        msg->add(com_format("sbtclose2: set backup info failed %s", rpgn_error_string(rc)));
}

// Closes a piece of the Tessel path: the held bytes are flushed and the last
// BLOB finished and recorded first; backup_info is written only when all of
// that succeeded and no earlier write failed, so a failed piece never looks
// complete. Returns whether the piece is a backup that did not complete
// (the caller removes it once its MI open is closed).
bool close_tessel_piece(rpgn_ctx_t *ctx, CloseText *msg) {
    const bool backup = (ctx->state & RPGN_STATE_BACKUP) != 0;
    const bool failed_before = ctx->image.failed;
    int rc = rpgn_bfst_teardown(ctx, backup);
    if (rc != 0) {
        msg->add(com_format(" sbtclose2: rpgn_bfst_close failed: %s%s", rpgn_error_string(rc), bfst_cause().c_str()));
        return backup;
    }
    if (!backup) return false;
    if (failed_before || ctx->image.failed) {
        msg->add(" sbtclose2: the piece is incomplete: a write of it failed");
        return true;
    }
    RPGN_LOG(PGN_LOG_INFO, "Tessel piece %s: %llu bytes backed up, %llu bytes sent\n", ctx->backup_file,
             static_cast<unsigned long long>(ctx->offset),
             static_cast<unsigned long long>(ctx->image.wire_bytes));
    const std::string path = piece_path(ctx, ctx->backup_file);
    rc = dm_file_set_xattr(ctx->dmc, nullptr, path.c_str(), kBackupInfoAttr, ctx->backup_info,
                           sizeof ctx->backup_info);
    if (rc != 0) msg->add(com_format("sbtclose2: set backup info failed %s", rpgn_error_string(rc)));
    return false;
}

// Removes what a backup that did not complete left on the appliance.
void remove_unfinished_piece(rpgn_ctx_t *ctx, const char *op) {
    const std::string path = piece_path(ctx, ctx->backup_file);
    int rc = dm_file_delete(ctx->dmc, path.c_str());
    if (rc != 0 && !is_missing(rc))
        RPGN_LOG(PGN_LOG_ERROR, "%s: remove of %s failed: %s\n", op, path.c_str(), rpgn_error_string(rc));
}

int sbtclose2_body(rpgn_ctx_t *ctx) {
    const char *op = "rman_pgn_sbtclose2";
    if (!session_ready(ctx, "sbtclose2")) return exit_line(ctx, op, -1);
    if (!piece_open(ctx)) {
        ctx->offset = 0;
        ctx->block_size = 0;
        ctx->backup_file[0] = '\0';
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtclose2: no file open");
        return exit_line(ctx, op, -1);
    }
    CloseText msg;
    bool unfinished = false;
    if (ctx->dmf) {
        if (ctx->state & RPGN_STATE_BACKUP) {
            close_backup_file(ctx, &msg);
        } else {
            int rc = dm_file_close(ctx->dmf);
            if (rc != 0) {
                RPGN_LOG(PGN_LOG_ERROR, "rpgn_dm_close: close failed: error %x\n", rc);
                msg.add(com_format(" sbtclose2: rpgn_dm_close failed: %s", rpgn_error_string(rc)));
            }
        }
        ctx->dmf = nullptr;
    } else if (ctx->image.bfst) {
        unfinished = close_tessel_piece(ctx, &msg);
    }
    if (ctx->image.file_id != 0) {
        int rc = mi_close_file(ctx, ctx->image.file_id);
        if (rc != 0) msg.add(com_format(" sbtclose2: rpgn_close_file failed: %s", rpgn_error_string(rc)));
    }
    // A Tessel backup that did not complete leaves nothing that could be
    // restored: its file goes with the extents recorded for it.
    if (unfinished) remove_unfinished_piece(ctx, "sbtclose2");
    ctx->state &= ~static_cast<uint64_t>(RPGN_STATE_BACKUP);
    memset(&ctx->image, 0, sizeof ctx->image);
    ctx->backup_file[0] = '\0';
    ctx->offset = 0;
    ctx->block_size = 0;
    if (msg.text[0]) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s", msg.text);
        return exit_line(ctx, op, -1);
    }
    return exit_line(ctx, op, 0);
}

int sbtremove2_body(rpgn_ctx_t *ctx, char **names) {
    const char *op = "rman_pgn_sbtremove2";
    if (!session_ready(ctx, "sbtremove2") || !server_ready(ctx, "sbtremove2"))
        return exit_line(ctx, op, -1);
    if (ctx->dmf) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtremove2: file is open");
        return exit_line(ctx, op, -1);
    }
    if (!names_ok(ctx, "sbtremove2", names)) return exit_line(ctx, op, -1);
    for (char **n = names; n && *n; n++) {
        const std::string path = piece_path(ctx, *n);
        if (path.size() >= kPathMax) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtremove2: backup file name is too long: %.10s...", *n);
            return exit_line(ctx, op, -1);
        }
        int rc = dm_file_delete(ctx->dmc, path.c_str());
        if (is_missing(rc)) {
            RPGN_LOG(PGN_LOG_WARNING, "sbtremove2: file %s doesn't exist\n", *n);
        } else if (rc != 0) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "sbtremove2: remove failed for %s: error: %s", *n,
                           rpgn_error_string(rc));
            return exit_line(ctx, op, -1);
        }
    }
    return exit_line(ctx, op, 0);
}

void free_info_list(sbt_item **list) {
    if (!*list) return;
    for (sbt_item *it = *list; it->type != SBT_END; it++) free(reinterpret_cast<void *>(it->value));
    free(*list);
    *list = nullptr;
}

uint64_t number_value(uint64_t v) {
    uint64_t *p = static_cast<uint64_t *>(malloc(sizeof v));
    if (!p) throw std::bad_alloc();
    *p = v;
    return reinterpret_cast<uint64_t>(p);
}

uint64_t text_value(const std::string &text) {
    char *p = strdup(text.c_str());
    if (!p) throw std::bad_alloc();
    return reinterpret_cast<uint64_t>(p);
}

void trace_info_list(const sbt_item *list) {
    const char *op = "rman_pgn_sbtinfo2";
    for (const sbt_item *it = list;; it++) {
        unsigned long type = static_cast<unsigned long>(it->type);
        const void *v = reinterpret_cast<const void *>(it->value);
        switch (it->type) {
        case BFINFO_NAME:
        case BFINFO_LABEL:
        case BFINFO_COMMENT:
            if (v) RPGN_LOG_TRACED(PGN_LOG_TRACE, "%s: type = %lu value = %s\n", op, type, static_cast<const char *>(v));
            else RPGN_LOG_TRACED(PGN_LOG_TRACE, "%s: type = %lu value = NULL\n", op, type);
            break;
        case BFINFO_METHOD:
        case BFINFO_SHARE:
        case BFINFO_ORDER:
        case BFINFO_10:
            if (v) RPGN_LOG_TRACED(PGN_LOG_TRACE, "%s: type = %lu value = %#lx\n", op, type,
                                   static_cast<unsigned long>(*static_cast<const uint64_t *>(v)));
            else RPGN_LOG_TRACED(PGN_LOG_TRACE, "%s: type = %lu value = NULL\n", op, type);
            break;
        case BFINFO_CRETIME:
        case BFINFO_EXPIRE:
            if (v) RPGN_LOG_TRACED(PGN_LOG_TRACE, "%s: type = %lu value = %ld\n", op, type,
                                   static_cast<long>(*static_cast<const uint64_t *>(v)));
            else RPGN_LOG_TRACED(PGN_LOG_TRACE, "%s: type = %lu value = NULL\n", op, type);
            break;
        default:
            RPGN_LOG_TRACED(PGN_LOG_TRACE, "%s: sbtbfinfo_type = %lu\n", op, type);
            break;
        }
        if (it->type == SBT_END) break;
    }
}

int sbtinfo2_body(rpgn_ctx_t *ctx, char **names, sbt_item **info) {
    const char *op = "rman_pgn_sbtinfo2";
    if (info) *info = nullptr;
    free_info_list(&g_info_list);
    if (!session_ready(ctx, "sbtinfo2") || !server_ready(ctx, "sbtinfo2"))
        return exit_line(ctx, op, -1);
    if (!names_ok(ctx, "sbtinfo2", names)) return exit_line(ctx, op, -1);
    int count = 0;
    for (char **n = names; n && *n; n++, count++)
        RPGN_LOG(PGN_LOG_DEBUG, "rman_pgn_sbtinfo2: backup file %s[%d]\n", *n, count);
    size_t slots = static_cast<size_t>(count) * kItemsPerPiece + 1;
    sbt_item *list = static_cast<sbt_item *>(calloc(slots, sizeof(sbt_item)));
    if (!list) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinfo2: %s", rpgn_error_string(ENOMEM));
        return exit_line(ctx, op, -1);
    }
    for (size_t i = 0; i < slots; i++) list[i].type = SBT_END;
    size_t k = 0;
    auto add = [&](uint64_t type, uint64_t value) {
        list[k].type = type;
        list[k].value = value;
        k++;
    };
    std::string host_share = com_format("%s_%s", ctx->host, ctx->share);
    if (host_share.size() > kInfoTextMax) host_share.resize(kInfoTextMax);
    try {
        for (int i = 0; i < count; i++) {
            const char *name = names[i];
            add(BFINFO_NAME, text_value(name));
            const std::string path = piece_path(ctx, name);
            unsigned char record[RPGN_BACKUP_INFO];
            size_t len = sizeof record;
            int rc = dm_file_get_xattr(ctx->dmc, nullptr, path.c_str(), kBackupInfoAttr, record, &len);
            if (rc == ENOENT || rc == ENODATA) {
                // No such piece, or a piece that was never closed successfully.
                add(BFINFO_NOTFOUND, 0);
                RPGN_LOG(PGN_LOG_WARNING, "sbtinfo2: File %s not found for backup info\n", name);
                continue;
            }
            if (rc != 0 && rc != ERANGE) {
                free_info_list(&list);
                rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinfo2: retrieving backup info failed for file %s: %s",
                               name, rpgn_error_string(rc));
                return exit_line(ctx, op, -1);
            }
            if (rc == ERANGE || len != sizeof record) {
                free_info_list(&list);
                rpgn_set_error(ctx, SBT_ERROR_MM,
                               "sbtinfo2: wrong size while retrieving backup info for file %s: "
                               "expected %zd, got %zd",
                               name, static_cast<ssize_t>(sizeof record), static_cast<ssize_t>(len));
                return exit_line(ctx, op, -1);
            }
            add(BFINFO_METHOD, number_value(ml_load_le64(record + 48)));
            add(BFINFO_SHARE, number_value(ml_load_le64(record + 56)));
            add(BFINFO_CRETIME, number_value(ml_load_le64(record + 32)));
            add(BFINFO_LABEL, text_value(host_share));
        }
    } catch (...) {
        free_info_list(&list);
        throw;
    }
    g_info_list = list;
    if (info) *info = list;
    trace_info_list(list);
    return exit_line(ctx, op, 0);
}

int sbtcommand_body(rpgn_ctx_t *ctx, uint64_t flags, const char *command) {
    RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: command %s, flags %#lx\n", "rman_pgn_sbtcommand",
                    creds_mask_command(command).c_str(), static_cast<unsigned long>(flags));
    if (!session_ready(ctx, "sbtcommand")) return exit_line(ctx, "rman_pgn_sbtcommand", -1);
    std::string copy(command ? command : "");
    std::vector<char *> words;
    char *pos = copy.data();
    while (pos) {
        char *w = com_strtok(&pos, " \t");
        if (w && *w) words.push_back(w);
    }
    if (words.size() > 62) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtcommand: too many command parameters specified");
        return exit_line(ctx, "rman_pgn_sbtcommand", -1);
    }
    const char *first = words.empty() ? "" : words[0];
    if (strcmp(first, "creds") == 0) {
        char msg[CREDS_MSG] = {0};
        std::string path = pgnconfig_creds_path();
        words.push_back(nullptr);
        int rc = creds_command(static_cast<int>(words.size() - 1), words.data(), path.c_str(), msg);
        if (rc == -1) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "%s", msg);
            return exit_line(ctx, "rman_pgn_sbtcommand", -1);
        }
        return exit_line(ctx, "rman_pgn_sbtcommand", rc);
    }
    if (strcmp(first, "test") == 0) {
        std::vector<std::string> shown(words.begin(), words.end());
        creds_mask_words(shown);
        for (size_t i = 0; i < shown.size(); i++)
            RPGN_LOG(PGN_LOG_INFO, "argv[%d] = %s\n", static_cast<int>(i), shown[i].c_str());
        return exit_line(ctx, "rman_pgn_sbtcommand", 0);
    }
    rpgn_set_error(ctx, SBT_ERROR_MM, "sbtcommand: Unknown command: %s\n", first);
    return exit_line(ctx, "rman_pgn_sbtcommand", -1);
}

int sbtend_body(rpgn_ctx_t *ctx, uint64_t flags) {
    RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx\n", "rman_pgn_sbtend",
                    static_cast<unsigned long>(flags));
    ctx->error_code = 0;
    if (!(ctx->state & RPGN_STATE_INIT2)) return exit_line(ctx, "rman_pgn_sbtend", 0);
    // A process that inherited the context (a forked child) releases nothing:
    // the session, its open piece and the appliance's files are its parent's.
    if (ctx->pid != getpid()) return exit_line(ctx, "rman_pgn_sbtend", 0);
    if ((ctx->state & RPGN_STATE_SERVER) && ctx->dmf) {
        dm_file_close(ctx->dmf);
        ctx->dmf = nullptr;
        // The unfinished piece goes.
        if (ctx->state & RPGN_STATE_BACKUP) remove_unfinished_piece(ctx, "sbtend");
    }
    if ((ctx->state & RPGN_STATE_SERVER) && ctx->image.bfst) {
        // An unfinished Tessel piece: nothing of it is recorded, the MI open
        // is closed and the file removed.
        rpgn_bfst_teardown(ctx, false);
        if (ctx->image.file_id != 0) mi_close_file(ctx, ctx->image.file_id);
        if (ctx->state & RPGN_STATE_BACKUP) remove_unfinished_piece(ctx, "sbtend");
    }
    memset(&ctx->image, 0, sizeof ctx->image);
    ctx->backup_file[0] = '\0';
    free(g_init_out);
    g_init_out = nullptr;
    free_info_list(&g_info_list);
    if (ctx->state & RPGN_STATE_SERVER) close_server_sessions(ctx);
    ctx->state = 0;
    close_logs();
    return 0;
}

int sbterror_body(rpgn_ctx_t *ctx, uint64_t flags, uint64_t *code, char **text) {
    RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx, error_code %ld\n", "rman_pgn_sbterror",
                    static_cast<unsigned long>(flags), static_cast<long>(ctx->error_code));
    if (ctx->error_code != 0) {
        if (code) *code = ctx->error_code;
        if (text) *text = ctx->error_text;
        return 0;
    }
    if (code) *code = 0;
    return -1;
}

// Runs an entry point's body; an escaping exception becomes an SBT failure.
template <typename F>
int guarded(void *ctx, const char *op, F body) {
    if (!ctx) return -1;
    try {
        return body(as_ctx(ctx));
    } catch (...) {
        rpgn_set_error(as_ctx(ctx), SBT_ERROR_MM, "%s: internal error", op);
        return -1;
    }
}

void apply_settings_to_transport(const pgn_config_t &cfg) {
    if (cfg.comp_data_checksums) dm_set_data_checksums(1);
    if (cfg.dmc_read_ahead_size_mb >= 0) dm_set_read_ahead_mb(cfg.dmc_read_ahead_size_mb);
    // The data mover's socket options, each when not negative, in this order.
    const std::pair<int, int> options[] = {
        {3, cfg.tcp_nodelay}, {2, cfg.tcp_sndbuf},    {1, cfg.tcp_rcvbuf},
        {6, cfg.tcp_keepintvl}, {5, cfg.tcp_keepcnt}, {4, cfg.tcp_keepidle},
    };
    for (const auto &o : options) {
        if (o.second >= 0) dm_set_option(o.first, &o.second, 4);
    }
    xcomm_set_peer_timeout(cfg.appliance_timeout);
}

int sbtinit_body(uint64_t *error_code, sbt_item *input, sbt_item **output) {
    if (!input || !output) {
        if (error_code) *error_code = SBT_INIT_BAD_ARGS;
        return -1;
    }
    pgnconfig_set_base_dir(getenv(PGN_BASE_DIR_ENV));
    if (!g_main_log) {
        LogContext *log = LogOpen(pgnconfig_log_dir().c_str(), "rman", mirror_to_trace);
        std::lock_guard<std::mutex> hold(g_log_lock);
        g_main_log = log;
    }
    LogSetCurrent(g_main_log);
    std::string conf = pgnconfig_conf_path();
    RPGN_LOG(PGN_LOG_INFO, "config file = %s\n", conf.c_str());
    // Sets the main log's level from the file's DEBUG_LEVEL before the
    // parser's messages are written.
    pgnconfig_read(g_main_log, conf.c_str());
    const pgn_config_t &cfg = pgnconfig_get();
    apply_settings_to_transport(cfg);
    apo_set_blacklist(cfg.path_optimization_blacklist);
    apo_set_probe_timeout(cfg.path_optimization_probe_timeout_ms);

    LogSetFileLimit(g_main_log, cfg.log_file_limit);
    LogSetSizeLimit(g_main_log, cfg.log_limit);
    dm_set_log(LogGetLevel(g_main_log), rpgn_log_callback);

    const char *trace_path = nullptr;
    for (sbt_item *it = input; it->type != SBT_INIT_END; it++)
        if (it->type == SBT_INIT_TRACE_FILE) trace_path = reinterpret_cast<const char *>(it->value);
    if (trace_path && !open_trace(trace_path, 0)) {
        if (error_code) *error_code = SBT_INIT_FAILED;
        close_logs();
        return -1;
    }

    RPGN_LOG(PGN_LOG_INFO, "%s\n", RPGN_MMS_NAME);
    RPGN_LOG(PGN_LOG_INFO, "%s initialized.\n", RPGN_PLUGIN_ID);
    pgnconfig_dump(g_main_log, "Tessel");
    {
        const std::string link = pgnbfst_link_path();
        RPGN_LOG(PGN_LOG_INFO, "%s=%s\n", PGN_LINK_PASSWORD, pgnbfst_link_state(link, PGN_LINK_PASSWORD));
        RPGN_LOG(PGN_LOG_INFO, "%s=%s\n", PGN_LINK_CREDENTIAL, pgnbfst_link_state(link, PGN_LINK_CREDENTIAL));
    }

    if (!g_init_out) {
        sbt_item *out = static_cast<sbt_item *>(calloc(20, sizeof(sbt_item)));
        if (!out) {
            if (error_code) *error_code = SBT_INIT_FAILED;
            close_logs();
            return -1;
        }
        rpgn_init_add(&out[0], SBT_INITO_MMS_NAME, reinterpret_cast<uint64_t>(RPGN_MMS_NAME));
        rpgn_init_add(&out[1], SBT_INITO_MMS_VERSION, reinterpret_cast<uint64_t>(&kMmsVersion));
        rpgn_init_add(&out[2], SBT_INITO_MAX_BLOCK, reinterpret_cast<uint64_t>(&kMaxBlockWord));
        rpgn_init_add(&out[3], SBT_INITO_ENTRY_TABLE, reinterpret_cast<uint64_t>(&kEntryTable));
        rpgn_init_add(&out[4], SBT_INITO_CTX_SIZE, reinterpret_cast<uint64_t>(&kCtxSize));
        rpgn_init_add(&out[5], SBT_INITO_END, 0);
        g_init_out = out;
    }
    *output = g_init_out;
    RPGN_LOG(PGN_LOG_INFO, "sbtinit EXIT.\n");
    return 0;
}

}  // namespace

void rpgn_set_error(rpgn_ctx_t *ctx, uint64_t code, const char *fmt, ...) {
    ctx->error_code = code;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(ctx->error_text, sizeof ctx->error_text, fmt, ap);
    va_end(ap);
    if (n < 0) {
        ctx->error_text[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof ctx->error_text) {
        memcpy(ctx->error_text + 1020, "...", 4);
    }
}

const char *rpgn_sbt_error_name(uint64_t code) {
    for (const CodeName *c = kCodeNames; c->code; c++)
        if (c->code == code) return c->name;
    RPGN_LOG(PGN_LOG_ERROR, "Unknown SBT error %d\n", static_cast<int>(code));
    return "Unknown SBT error";
}

void rpgn_log_callback(void *log_ctx, int level, const char *file, int line, const char *fmt,
                       ...) {
    va_list ap;
    va_start(ap, fmt);
    if (log_ctx != nullptr) {
        LogWrite(level, file, line, static_cast<LogContext *>(log_ctx), nullptr, fmt, ap);
    } else {
        std::lock_guard<std::mutex> hold(g_log_lock);
        LogWrite(level, file, line, g_main_log, nullptr, fmt, ap);
    }
    va_end(ap);
}

LogContext *rpgn_main_log() { return g_main_log; }
LogContext *rpgn_trace_log() { return g_trace_log; }

int rpgn_trace_level() {
    if (!g_trace_log) return 0;
    int level = LogGetLevel(g_trace_log);
    if (level == PGN_LOG_TRACE) return 1;
    if (level == PGN_LOG_TRACE1) return 2;
    return 0;
}

void rpgn_set_trace_level(long sbt_level) {
    int level = sbt_level == 1 ? PGN_LOG_TRACE : sbt_level == 2 ? PGN_LOG_TRACE1 : PGN_LOG_ERROR;
    LogSetLevel(g_trace_log, level);
}

void rpgn_hex_dump(char text[65], const void *buffer, size_t size) {
    const unsigned char *b = static_cast<const unsigned char *>(buffer);
    const size_t n = size < 32 ? size : 32;
    for (size_t i = 0; i < n; i++) snprintf(text + 2 * i, 3, "%02hhX", b[i]);
    text[2 * n] = '\0';
}

void rpgn_init_add(sbt_item *item, uint64_t type, uint64_t value) {
    item->type = type;
    item->value = value;
    switch (type) {
    case SBT_INITO_MMS_NAME:
        RPGN_LOG(PGN_LOG_TRACE, "%s: entry 0x%p flag = %lx value = %s\n", "rpgn_init_add",
                 static_cast<void *>(item), static_cast<unsigned long>(type),
                 reinterpret_cast<const char *>(value));
        break;
    case SBT_INITO_MAX_BLOCK:
    case SBT_INITO_ENTRY_TABLE:
    case SBT_INITO_CTX_SIZE:
    case SBT_INITO_MMS_VERSION:
        RPGN_LOG(PGN_LOG_TRACE, "%s: entry 0x%p flag = %lx value = %#lx\n", "rpgn_init_add",
                 static_cast<void *>(item), static_cast<unsigned long>(type),
                 static_cast<unsigned long>(*reinterpret_cast<const uint64_t *>(value)));
        break;
    default:
        RPGN_LOG(PGN_LOG_TRACE, "%s: entry 0x%p flag = %#lx\n", "rpgn_init_add",
                 static_cast<void *>(item), static_cast<unsigned long>(type));
        break;
    }
}

int rman_pgn_sbtinit2(void *ctx, uint64_t flags, sbt_item *items, sbt_item **output) {
    return guarded(ctx, "sbtinit2", [&](rpgn_ctx_t *c) {
        // An exception (a failed allocation) ends sbtinit2 like any other
        // failure, releasing the sessions it already opened; a repeated call
        // leaves the working session alone.
        const bool repeat = (c->state & RPGN_STATE_INIT2) != 0;
        try {
            return sbtinit2_body(c, flags, items, output);
        } catch (...) {
            if (repeat) throw;
            rpgn_set_error(c, SBT_ERROR_MM, "sbtinit2: internal error");
            return init2_failed(c);
        }
    });
}

int rman_pgn_sbtcommand(void *ctx, uint64_t flags, const char *command) {
    return guarded(ctx, "sbtcommand",
                   [&](rpgn_ctx_t *c) { return sbtcommand_body(c, flags, command); });
}

int rman_pgn_sbtend(void *ctx, uint64_t flags) {
    return guarded(ctx, "sbtend", [&](rpgn_ctx_t *c) { return sbtend_body(c, flags); });
}

int rman_pgn_sbterror(void *ctx, uint64_t flags, uint64_t *code, char **text) {
    return guarded(ctx, "sbterror",
                   [&](rpgn_ctx_t *c) { return sbterror_body(c, flags, code, text); });
}

int rman_pgn_sbtbackup(void *ctx, uint64_t flags, const char *name, sbt_item *objects,
                       size_t block_size, size_t max_size) {
    return guarded(ctx, "sbtbackup", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: file %s, flags %#lx, bsize %zx, max_size %zx\n",
                        "rman_pgn_sbtbackup", name ? name : "(null)",
                        static_cast<unsigned long>(flags), block_size, max_size);
        return sbtbackup_body(c, name, objects, block_size);
    });
}

int rman_pgn_sbtrestore(void *ctx, uint64_t flags, const char *name, size_t block_size) {
    return guarded(ctx, "sbtrestore", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: file %s, flags %#lx, bsize %zx\n",
                        "rman_pgn_sbtrestore", name ? name : "(null)",
                        static_cast<unsigned long>(flags), block_size);
        return sbtrestore_body(c, name, block_size);
    });
}

int rman_pgn_sbtwrite2(void *ctx, uint64_t flags, void *buffer) {
    return guarded(ctx, "sbtwrite2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx, offset%lx, len %zx\n",
                        "rman_pgn_sbtwrite2", static_cast<unsigned long>(flags),
                        static_cast<unsigned long>(c->offset), static_cast<size_t>(c->block_size));
        return sbtwrite2_body(c, buffer);
    });
}

int rman_pgn_sbtread2(void *ctx, uint64_t flags, void *buffer) {
    return guarded(ctx, "sbtread2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx, offset %lx, len %zx\n",
                        "rman_pgn_sbtread2", static_cast<unsigned long>(flags),
                        static_cast<unsigned long>(c->offset), static_cast<size_t>(c->block_size));
        return sbtread2_body(c, buffer);
    });
}

int rman_pgn_sbtclose2(void *ctx, uint64_t flags) {
    return guarded(ctx, "sbtclose2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx\n", "rman_pgn_sbtclose2",
                        static_cast<unsigned long>(flags));
        return sbtclose2_body(c);
    });
}

int rman_pgn_sbtremove2(void *ctx, uint64_t flags, char **names) {
    return guarded(ctx, "sbtremove2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: file %s, flags %#lx\n", "rman_pgn_sbtremove2",
                        names && names[0] ? names[0] : "(null)", static_cast<unsigned long>(flags));
        return sbtremove2_body(c, names);
    });
}

int rman_pgn_sbtinfo2(void *ctx, uint64_t flags, char **names, sbt_item **info) {
    return guarded(ctx, "sbtinfo2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx\n", "rman_pgn_sbtinfo2",
                        static_cast<unsigned long>(flags));
        return sbtinfo2_body(c, names, info);
    });
}

extern "C" {

int sbtinit(uint64_t *error_code, sbt_item *input, sbt_item **output) {
    try {
        return sbtinit_body(error_code, input, output);
    } catch (...) {
        if (error_code) *error_code = SBT_INIT_FAILED;
        return -1;
    }
}

int sbtopen() { return -1; }
int sbtread() { return -1; }
int sbtwrite() { return -1; }
int sbtclose() { return -1; }
int sbtremove() { return -1; }
int sbtinfo() { return 0; }
}
