// SBT 2.0 interface types shared by the plug-in and the host that loads it:
// items, the entry table and the function types of the entry points.
//
// An item is a pair of 64-bit words (type, value); the value is a number or a
// pointer as the type says. Lists end with an end item: SBT_INIT_END in the
// sbtinit lists, SBT_END (9999) in the session lists and the backup-file
// information lists, SBT_OBJ_END in the file-information objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct sbt_item {
    uint64_t type;
    uint64_t value;
};

// sbtinit input items.
enum : uint64_t {
    SBT_INIT_END = 1,
    SBT_INIT_TRACE_FILE = 2,  // value: const char * path
};
// sbtinit output items.
enum : uint64_t {
    SBT_INITO_END = 1,
    SBT_INITO_MAX_BLOCK = 4,    // value: uint64_t * (512)
    SBT_INITO_MMS_NAME = 5,     // value: const char *
    SBT_INITO_ENTRY_TABLE = 6,  // value: sbt_entry_table *
    SBT_INITO_CTX_SIZE = 7,     // value: uint64_t * (bytes of the context record)
    SBT_INITO_MMS_VERSION = 8,  // value: uint64_t * (bytes major, minor, patch, 0)
};
// sbtinit2 session items.
enum : uint64_t {
    SBT_SESS_TRACE_LEVEL = 1,  // value: uint64_t * level
    SBT_SESS_SHARED_BUF = 5,
    SBT_SESS_ENV = 6,          // value: const char * "NAME=value, ..."
    SBT_SESS_TRACE_FILE = 7,   // value: const char * path
    SBT_END = 9999,
};
// File-information objects given to sbtbackup.
enum : uint64_t {
    SBT_OBJ_TEXT = 2,  // value: const char *
    SBT_OBJ_NUM3 = 3,  // value: uint64_t *
    SBT_OBJ_NUM5 = 5,  // value: uint64_t *
    SBT_OBJ_END = 32,
};

// SBT codes.
enum : uint64_t {
    SBT_ERROR_EXISTS_ON_SERVER = 7001,
    SBT_INIT_BAD_ARGS = 7110,
    SBT_INIT_FAILED = 7111,
    SBT_ERROR_MM = 7501,
    SBT_ERROR_NOTFOUND = 7502,
    SBT_ERROR_EXISTS = 7503,
    SBT_ERROR_EOF = 7504,
    SBT_ERROR_NOPROXY = 7505,
    SBT_ERROR_NOWORK = 7506,
    SBT_ERROR_NOBUFFER = 7507,
};

extern "C" {
typedef int (*sbtinit_fn)(uint64_t *error_code, sbt_item *input, sbt_item **output);
typedef int (*sbtbackup_fn)(void *ctx, uint64_t flags, const char *name, sbt_item *objects,
                            size_t block_size, size_t max_size);
typedef int (*sbtclose2_fn)(void *ctx, uint64_t flags);
typedef int (*sbtcommand_fn)(void *ctx, uint64_t flags, const char *command);
typedef int (*sbtend_fn)(void *ctx, uint64_t flags);
typedef int (*sbterror_fn)(void *ctx, uint64_t flags, uint64_t *code, char **text);
typedef int (*sbtinfo2_fn)(void *ctx, uint64_t flags, char **names, sbt_item **info);
typedef int (*sbtinit2_fn)(void *ctx, uint64_t flags, sbt_item *items, sbt_item **output);
typedef int (*sbtread2_fn)(void *ctx, uint64_t flags, void *buffer);
typedef int (*sbtremove2_fn)(void *ctx, uint64_t flags, char **names);
typedef int (*sbtrestore_fn)(void *ctx, uint64_t flags, const char *name, size_t block_size);
typedef int (*sbtwrite2_fn)(void *ctx, uint64_t flags, void *buffer);
}

enum { SBT_ENTRY_SLOTS = 20 };

// Entry table: eleven operations in this order, the remaining slots null.
struct sbt_entry_table {
    sbtbackup_fn sbtbackup;
    sbtclose2_fn sbtclose2;
    sbtcommand_fn sbtcommand;
    sbtend_fn sbtend;
    sbterror_fn sbterror;
    sbtinfo2_fn sbtinfo2;
    sbtinit2_fn sbtinit2;
    sbtread2_fn sbtread2;
    sbtremove2_fn sbtremove2;
    sbtrestore_fn sbtrestore;
    sbtwrite2_fn sbtwrite2;
    void *unused[SBT_ENTRY_SLOTS - 11];
};
