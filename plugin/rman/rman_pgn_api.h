// SBT entry points and the plug-in context.
//
// RMAN calls the exported sbtinit, which opens the main log, reads the
// configuration and returns the entry table; every other operation is reached
// through that table with a context record (rpgn_ctx_t) that RMAN allocates,
// zero-filled, in the size sbtinit announces. The library never allocates or
// frees the record. Process-wide state: the main log, the SBT trace log, the
// init output list. One SBT session per process at a time; every call runs to
// completion on the caller's thread. No C++ exception leaves an entry point:
// each one turns an escaping exception into an SBT failure.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "plugin/common/pgnbfst.h"
#include "plugin/rman/rman_cmd_creds.h"
#include "plugin/rman/sbt.h"

struct LogContext;
struct ost_mi_client_t;
struct dm_client_t;
struct dmc_file_t;

#define RPGN_MMS_NAME "Corvane MMS for RMAN 1.2.1.4146"
#define RPGN_PLUGIN_ID "1.2.1.4146 Corvane RMAN plugin"
#define RPGN_USER_AGENT_NAME "Corvane RMAN plugin"
#define RPGN_VERSION "1.2.1.4146"
enum : uint64_t {
    RPGN_MMS_VERSION = 0x01020100,
    RPGN_MAX_BLOCK_WORD = 512,
    RPGN_CTX_SIZE = 3368,
};

// State bits of the context record.
enum : uint64_t {
    RPGN_STATE_INIT2 = 0x1,    // sbtinit2 succeeded
    RPGN_STATE_BACKUP = 0x2,   // a piece is open for backup
    RPGN_STATE_SERVER = 0x4,   // MI and data-mover sessions are up
    RPGN_STATE_BFST = 0x8,     // this session counted itself in the BFST API start
};

enum { RPGN_NAME_MAX = 512, RPGN_ERROR_TEXT = 1024, RPGN_BACKUP_INFO = 80 };

struct rpgn_ctx_t {
    uint64_t state;
    sbt_item init2_out;           // sbtinit2's output list: the end item
    int pid;                      // process that ran sbtinit2
    const char *host;             // BACKUP_HOST
    const char *share;            // BACKUP_SHARE
    const char *username;         // BACKUP_USERNAME or creds.user
    const char *password;         // BACKUP_PASSWORD or creds.password
    const char *credid;           // BACKUP_CREDID
    rpgn_creds_t creds;           // filled from the credentials file
    ost_mi_client_t *mi;          // MI session
    dm_client_t *dmc;             // data-mover client
    dmc_file_t *dmf;              // data-mover file of the open piece
    image_handle image;           // Tessel path record of the open piece
    char backup_file[RPGN_NAME_MAX];
    uint64_t error_code;          // 0 = none
    char error_text[RPGN_ERROR_TEXT];
    uint64_t offset;
    uint64_t block_size;
    unsigned char backup_info[RPGN_BACKUP_INFO];
};
static_assert(sizeof(rpgn_ctx_t) <= RPGN_CTX_SIZE, "the context record must fit RMAN's block");

// Records code and text; a text that does not fit is cut to 1020 characters
// followed by "...".
void rpgn_set_error(rpgn_ctx_t *ctx, uint64_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Name of an SBT code ("Unknown SBT error" and a log line for others).
const char *rpgn_sbt_error_name(uint64_t code);

// Log function handed to the transport, the MI session and path
// optimisation: writes to log_ctx, or to the main log when that is null.
void rpgn_log_callback(void *log_ctx, int level, const char *file, int line, const char *fmt,
                       ...) __attribute__((format(printf, 5, 6)));
LogContext *rpgn_main_log();
// The SBT trace log (null when RMAN named no trace file); pass it as the
// second target of LogMessage to mirror a message into the trace file.
LogContext *rpgn_trace_log();
// SBT trace level: 1 when the trace log is at TRACE, 2 at TRACE1, else 0.
int rpgn_trace_level();
// SBT level 1 -> TRACE, 2 -> TRACE1, anything else -> ERROR.
void rpgn_set_trace_level(long sbt_level);
// The first 32 bytes of buffer, or all its size bytes when it is smaller, as
// upper-case hex digits (two a byte).
void rpgn_hex_dump(char text[65], const void *buffer, size_t size);
// Fills one init output item and traces it.
void rpgn_init_add(sbt_item *item, uint64_t type, uint64_t value);

// Entry-table operations (also reachable for in-process tests).
int rman_pgn_sbtbackup(void *ctx, uint64_t flags, const char *name, sbt_item *objects,
                       size_t block_size, size_t max_size);
int rman_pgn_sbtclose2(void *ctx, uint64_t flags);
int rman_pgn_sbtcommand(void *ctx, uint64_t flags, const char *command);
int rman_pgn_sbtend(void *ctx, uint64_t flags);
int rman_pgn_sbterror(void *ctx, uint64_t flags, uint64_t *code, char **text);
int rman_pgn_sbtinfo2(void *ctx, uint64_t flags, char **names, sbt_item **info);
int rman_pgn_sbtinit2(void *ctx, uint64_t flags, sbt_item *items, sbt_item **output);
int rman_pgn_sbtread2(void *ctx, uint64_t flags, void *buffer);
int rman_pgn_sbtremove2(void *ctx, uint64_t flags, char **names);
int rman_pgn_sbtrestore(void *ctx, uint64_t flags, const char *name, size_t block_size);
int rman_pgn_sbtwrite2(void *ctx, uint64_t flags, void *buffer);

// Exported entry points.
#define RPGN_EXPORT __attribute__((visibility("default")))
extern "C" {
RPGN_EXPORT int sbtinit(uint64_t *error_code, sbt_item *input, sbt_item **output);
RPGN_EXPORT int sbtopen();
RPGN_EXPORT int sbtread();
RPGN_EXPORT int sbtwrite();
RPGN_EXPORT int sbtclose();
RPGN_EXPORT int sbtremove();
RPGN_EXPORT int sbtinfo();
}
