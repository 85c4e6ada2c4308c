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

#include <string>
#include <vector>

#include "plugin/common/com_util.h"
#include "plugin/common/log.h"
#include "plugin/common/mi_comm.h"
#include "plugin/common/pgn_path_optimization.h"
#include "plugin/common/pgn_server_version.h"
#include "plugin/common/pgnauth.h"
#include "plugin/common/pgnconfig.h"
#include "transport/dm.h"
#include "transport/util.h"

namespace {

LogContext *g_main_log = nullptr;
LogContext *g_trace_log = nullptr;
sbt_item *g_init_out = nullptr;

const char kMask[] = "********";

// The appliance's MI service port.
constexpr int kMiPort = 10002;
// The oldest MI protocol the plug-in works with, and the first that takes
// the client identity.
constexpr int kMinMiProtocol = 7;
constexpr int kUserAgentMiProtocol = 9;

// Settings that RMAN's session parameters may not change: the base directory
// decides where files are written, and the out-of-memory hook is run as a
// shell command.
const char *const kRefusedSettings[] = {PGN_BASE_DIR_ENV, "BP_OOM_HOOK"};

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
    LogDestroy(&g_trace_log);
    g_trace_log = trace;
    rpgn_set_trace_level(sbt_level);
    RPGN_LOG(PGN_LOG_INFO, "tracing to file '%s' at level %ld\n", path, sbt_level);
    return true;
}

void close_logs() {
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
        for (const char *refused : kRefusedSettings) {
            if (key == refused) {
                rpgn_set_error(ctx, SBT_ERROR_MM,
                               "sbtinit2: %s may not be set through SBT parameters", refused);
                return false;
            }
        }
        if (setenv(key.c_str(), value.c_str(), 1) != 0) {
            rpgn_set_error(ctx, SBT_ERROR_MM, "setenv() for %s=%s failed\n", key.c_str(),
                           name_has_password(key) ? kMask : value.c_str());
            return false;
        }
    }
    return true;
}

// Opens the MI session, the data-mover session and the BFST API for a
// session with a server and credentials; records the failure and returns
// false when any step fails (the caller then runs close_server_sessions).
bool open_server_sessions(rpgn_ctx_t *ctx) {
    const pgn_config_t &cfg = pgnconfig_get();
    const std::string tls_dir = pgnconfig_tls_dir();
    const bool tls = cfg.encryption_required == 1;
    ost_mi_set_tls_host_check(cfg.tls_check_hostname != 0);

    int err = 0;
    ctx->mi = mi_session(ctx->host, kMiPort, g_main_log, rpgn_log_callback, tls_dir.c_str(), tls,
                         &err);
    if (!ctx->mi) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: mi_session failed: %s", rpgn_error_string(err));
        return false;
    }
    pgn_server_version_t version = pgn_get_server_version(ctx->mi);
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
    int rc = pgnauth_authenticate(ctx->mi, ctx->username, ctx->password, g_main_log);
    if (rc != 0) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "sbtinit2: authentication to server %s username = %s failed: %s",
                       ctx->host, ctx->username, rpgn_error_string(rc));
        return false;
    }

    // ---- DATA-MOVER SESSION GOES HERE ----
    // MI_DM_PORT through miSendRequest ("Message(MI_DM_PORT) send failed: %d\n",
    // "Received error (%s) from server\n"; failure "sbtinit2: server %s failed
    // to return a port: %s"), then dm_session to the address the MI session is
    // actually connected to (path optimisation may have moved it away from
    // BACKUP_HOST):
    //     char *addr = ost_mi_client_remote_addr(ctx->mi);   // free() it
    // with g_main_log, 0, tls_dir and tls; failure "sbtinit2: dm_session
    // failed: %s". The state bit below is set once that session is up.
    ctx->state |= RPGN_STATE_SERVER;
    // ---- BFST API START GOES HERE (rpgn_initbfst, then RPGN_STATE_BFST) ----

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

// Releases what open_server_sessions set up (data-mover client, MI session).
void close_server_sessions(rpgn_ctx_t *ctx) {
    // ---- DATA-MOVER CLIENT SHUTDOWN GOES HERE (before the MI session) ----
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
    if ((flags & 0x1) && ctx->pid != getpid()) return exit_line(ctx, "rman_pgn_sbtend", 0);
    // The open piece's data-mover file (and an unfinished backup piece) and the
    // BFST API count are released here once the server sessions exist.
    ctx->backup_file[0] = '\0';
    free(g_init_out);
    g_init_out = nullptr;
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

// The piece operations: what stands before the server sessions exist.
int piece_op(rpgn_ctx_t *ctx, const char *op, const char *log_name) {
    if (!session_ready(ctx, op)) return exit_line(ctx, log_name, -1);
    if (!(ctx->state & RPGN_STATE_SERVER)) {
        rpgn_set_error(ctx, SBT_ERROR_MM, "%s: session to server is not established in sbtinit2(): %s",
                       op, no_session_reason(ctx));
        return exit_line(ctx, log_name, -1);
    }
    rpgn_set_error(ctx, SBT_ERROR_MM, "%s: %s", op, rpgn_error_string(ENOSYS));
    return exit_line(ctx, log_name, -1);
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
    // The data mover's socket options follow here, each when not negative and
    // in this order: 3 TCP_NODELAY, 2 TCP_SNDBUF, 1 TCP_RCVBUF,
    // 6 TCP_KEEPINTVL, 5 TCP_KEEPCNT, 4 TCP_KEEPIDLE.
}

int sbtinit_body(uint64_t *error_code, sbt_item *input, sbt_item **output) {
    if (!input || !output) {
        if (error_code) *error_code = SBT_INIT_BAD_ARGS;
        return -1;
    }
    pgnconfig_set_base_dir(getenv(PGN_BASE_DIR_ENV));
    if (!g_main_log) {
        g_main_log = LogOpen(pgnconfig_log_dir().c_str(), "rman", mirror_to_trace);
    }
    LogSetCurrent(g_main_log);
    std::string conf = pgnconfig_conf_path();
    RPGN_LOG(PGN_LOG_INFO, "config file = %s\n", conf.c_str());
    pgnconfig_read(g_main_log, conf.c_str());
    const pgn_config_t &cfg = pgnconfig_get();
    apply_settings_to_transport(cfg);
    apo_set_blacklist(cfg.path_optimization_blacklist);
    apo_set_probe_timeout(cfg.path_optimization_probe_timeout_ms);

    if (cfg.debug_level >= 0) LogSetLevel(g_main_log, cfg.debug_level);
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
    LogContext *target = log_ctx ? static_cast<LogContext *>(log_ctx) : g_main_log;
    LogWrite(level, file, line, target, nullptr, fmt, ap);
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

void rpgn_hex_dump(char text[65], const void *buffer) {
    const unsigned char *b = static_cast<const unsigned char *>(buffer);
    for (int i = 0; i < 32; i++) snprintf(text + 2 * i, 3, "%02hhX", b[i]);
    text[64] = '\0';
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
    return guarded(ctx, "sbtinit2",
                   [&](rpgn_ctx_t *c) { return sbtinit2_body(c, flags, items, output); });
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
        return piece_op(c, "sbtbackup", "rman_pgn_sbtbackup");
    });
}

int rman_pgn_sbtrestore(void *ctx, uint64_t flags, const char *name, size_t block_size) {
    return guarded(ctx, "sbtrestore", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: file %s, flags %#lx, bsize %zx\n",
                        "rman_pgn_sbtrestore", name ? name : "(null)",
                        static_cast<unsigned long>(flags), block_size);
        return piece_op(c, "sbtrestore", "rman_pgn_sbtrestore");
    });
}

int rman_pgn_sbtwrite2(void *ctx, uint64_t flags, void *buffer) {
    return guarded(ctx, "sbtwrite2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx, offset%lx, len %zx\n",
                        "rman_pgn_sbtwrite2", static_cast<unsigned long>(flags),
                        static_cast<unsigned long>(c->offset), static_cast<size_t>(c->block_size));
        if (!session_ready(c, "sbtwrite2")) return exit_line(c, "rman_pgn_sbtwrite2", -1);
        if (!(c->state & RPGN_STATE_BACKUP)) {
            rpgn_set_error(c, SBT_ERROR_MM, "sbtwrite2: file is not opened with sbtbackup");
            return exit_line(c, "rman_pgn_sbtwrite2", -1);
        }
        return piece_op(c, "sbtwrite2", "rman_pgn_sbtwrite2");
    });
}

int rman_pgn_sbtread2(void *ctx, uint64_t flags, void *buffer) {
    return guarded(ctx, "sbtread2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx, offset %lx, len %zx\n",
                        "rman_pgn_sbtread2", static_cast<unsigned long>(flags),
                        static_cast<unsigned long>(c->offset), static_cast<size_t>(c->block_size));
        if (!session_ready(c, "sbtread2")) return exit_line(c, "rman_pgn_sbtread2", -1);
        if (!c->dmf && c->image.file_id == 0) {
            rpgn_set_error(c, SBT_ERROR_MM, "sbtread2: no file open");
            return exit_line(c, "rman_pgn_sbtread2", -1);
        }
        return piece_op(c, "sbtread2", "rman_pgn_sbtread2");
    });
}

int rman_pgn_sbtclose2(void *ctx, uint64_t flags) {
    return guarded(ctx, "sbtclose2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx\n", "rman_pgn_sbtclose2",
                        static_cast<unsigned long>(flags));
        if (!session_ready(c, "sbtclose2")) return exit_line(c, "rman_pgn_sbtclose2", -1);
        if (!c->dmf && c->image.file_id == 0) {
            c->offset = 0;
            c->block_size = 0;
            c->backup_file[0] = '\0';
            rpgn_set_error(c, SBT_ERROR_MM, "sbtclose2: no file open");
            return exit_line(c, "rman_pgn_sbtclose2", -1);
        }
        return piece_op(c, "sbtclose2", "rman_pgn_sbtclose2");
    });
}

int rman_pgn_sbtremove2(void *ctx, uint64_t flags, char **names) {
    return guarded(ctx, "sbtremove2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: file %s, flags %#lx\n", "rman_pgn_sbtremove2",
                        names && names[0] ? names[0] : "(null)", static_cast<unsigned long>(flags));
        return piece_op(c, "sbtremove2", "rman_pgn_sbtremove2");
    });
}

int rman_pgn_sbtinfo2(void *ctx, uint64_t flags, char **names, sbt_item **info) {
    return guarded(ctx, "sbtinfo2", [&](rpgn_ctx_t *c) {
        RPGN_LOG_TRACED(PGN_LOG_TRACE, "ENTER %s: flags %#lx\n", "rman_pgn_sbtinfo2",
                        static_cast<unsigned long>(flags));
        if (info) *info = nullptr;
        return piece_op(c, "sbtinfo2", "rman_pgn_sbtinfo2");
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
