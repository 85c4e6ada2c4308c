// Transport logging, error codes and texts, and small shared helpers.
//
// The transport library has no log of its own: it reports through one
// process-wide log function that its user installs (absent at start, so
// every message is dropped), gated by a debug switch and a trace switch.
// These switches and the data-mover settings are set during start-up and
// only read afterwards. Also here: the negative error-code families of the
// library with their texts, bounded copy, 64-bit atomic counters, the prime
// finder used for hash sizes, and MD5 (RFC 1321).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Levels of the plug-in log used by the transport.
enum {
    OST_LOG_ERROR = 3,
    OST_LOG_WARNING = 4,
    OST_LOG_NOTICE = 5,
    OST_LOG_INFO = 6,
    OST_LOG_DEBUG = 7,
    OST_LOG_TRACE = 8,
};

// The transport's log function: level, source file, line, format, arguments.
typedef void (*LibLogFuncPtr_t)(int level, const char *file, int line, const char *fmt,
                                va_list ap);
// The plug-in's log function: log context (may be null), level, file, line,
// format and arguments.
typedef void (*PgnLogFuncPtr_t)(void *log_ctx, int level, const char *file, int line,
                                const char *fmt, ...);

// File I/O.
enum {
    FILE_ERR_NOMEM = -501,
    FILE_ERR_OPEN = -502,
    FILE_ERR_STAT = -503,
    FILE_ERR_NOTFILE = -504,
    FILE_ERR_NOFILE = -505,
    FILE_ERR_AOPEN = -506,
    FILE_ERR_IO = -507,
    FILE_ERR_AIO = -508,
    FILE_ERR_HDRIO = -509,
    FILE_ERR_DELETE = -510,
    FILE_ERR_NOSPC = -511,
};
// Page cache.
enum {
    PCACHE_ERR_NOMEM = -601,
    PCACHE_ERR_NOPAGE = -602,
    PCACHE_ERR_PGSTATE = -603,
};
// Framed transport.
enum {
    XCOMM_ERR_NOMEM = -701,
    XCOMM_ERR_ENDP = -702,
    XCOMM_ERR_SOCKET = -703,
    XCOMM_ERR_SOCKOPT = -704,
    XCOMM_ERR_BIND = -705,
    XCOMM_ERR_NAME = -706,
    XCOMM_ERR_CONN = -707,
    XCOMM_ERR_LISTEN = -708,
    XCOMM_ERR_BADSEL = -709,
    XCOMM_ERR_INTR = -710,
    XCOMM_ERR_TIMEOUT = -711,
    XCOMM_ERR_NOCONN = -712,
    XCOMM_ERR_FD = -713,
    XCOMM_ERR_BUSY = -714,
    XCOMM_ERR_BADMSG = -715,
    XCOMM_ERR_NOSUP = -716,
    XCOMM_ERR_SEQ = -717,
    XCOMM_ERR_NOMSG = -718,
    XCOMM_ERR_ACCEPT = -719,
    XCOMM_ERR_SEND = -720,
    XCOMM_ERR_RCV = -721,
    XCOMM_ERR_AUTH = -722,
    XCOMM_ERR_DROPPED = -723,
    XCOMM_ERR_NEGOTIATE = -724,
    XCOMM_ERR_VERSION = -725,
    XCOMM_ERR_DOS_ATTACK = -726,
    XCOMM_ERR_PARTIAL_WRITE = -727,
    XCOMM_ERR_THROTTLE = -728,
    XCOMM_ERR_CONN_REFUSED = -729,
    XCOMM_ERR_CLOSED = -730,
};
// Data-mover client.
enum {
    DM_ERR_NOMEM = -801,
    DM_ERR_AIO = -802,
    DM_ERR_NOPAGE = -803,
    DM_ERR_NOMSG = -804,
    DM_ERR_UNKNOWN = -805,
    DM_ERR_NOFILES = -806,
    DM_ERR_BADFILE = -807,
    DM_ERR_BADMSG = -808,
    DM_ERR_PAGESZ = -809,
    DM_ERR_NOSESS = -810,
    DM_ERR_PERM = -811,
    DM_ERR_NOSPC = -812,
    DM_ERR_INVALID_LEN = -813,
    DM_ERR_INVALID_ARGS = -814,
};

// Both names must be null; stores the log function, replacing an earlier one.
void stdmsg_init(const char *log_fname, const char *out_fname, LibLogFuncPtr_t func);
void stdmsg_debug(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_debug_if(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void stdmsg_trace(const char *file, int line, int verbosity, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A trace line of this file and line at verbosity v: its arguments
// (formatted messages, addresses) are only worked out while tracing is at v
// or above, so a line costs nothing but a test while it is off.
#define STDMSG_TRACE_AT(v, ...)                                                 \
    do {                                                                        \
        if (stdmsg_get_trace() >= (v)) stdmsg_trace(__FILE__, __LINE__, (v), __VA_ARGS__); \
    } while (0)
void stdmsg_info(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Severity 1 and 3 log at level 3, 2 at level 5, anything else at level 4.
void stdmsg_log(const char *file, int line, int severity, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Formats into 1024 bytes and hands the text to the plug-in's log function
// (no log context, format "%s"); dropped when none is set.
void stdmsg_forward(int level, const char *file, int line, const char *fmt, va_list ap);
// Does nothing and returns 0.
int stdmsg_noop();

// Switches and the plug-in's log function, set by the data mover's log set-up.
void stdmsg_set_switches(int debug, int trace);
int stdmsg_get_debug();
int stdmsg_get_trace();
void stdmsg_set_plugin_log(PgnLogFuncPtr_t func);
PgnLogFuncPtr_t stdmsg_get_plugin_log();

// Name of a transport code, the system's text for a positive errno value,
// "undefined" for 0 and unknown negative codes.
const char *ost_strerror(int code);
// ENOMEM -> FILE_ERR_NOMEM, ENOSPC -> FILE_ERR_NOSPC, else FILE_ERR_AIO.
int file_errno_to_error(int err);
// Copies at most size - 1 bytes and terminates (size > 0); returns strlen(src) + 1.
size_t ost_strlcpy(char *dst, const char *src, size_t size);

void dm_set_data_checksums(int value);
int dm_get_data_checksums();
void dm_set_read_ahead_mb(int value);
int dm_get_read_ahead_mb();

void ost_atomic_inc(volatile uint64_t *counter);
void ost_atomic_dec(volatile uint64_t *counter);

// The largest prime not above n (n >= 1), walking down from n.
uint64_t ost_prime_below(uint64_t n);

typedef struct {
    uint32_t state[4];
    uint64_t count;  // bytes hashed
    unsigned char buffer[64];
} ost_md5_ctx;

void ost_md5_init(ost_md5_ctx *ctx);
void ost_md5_update(ost_md5_ctx *ctx, const void *data, long len);
void ost_md5_final(ost_md5_ctx *ctx, unsigned char digest[16]);
void ost_md5(const void *data, long len, unsigned char digest[16]);
// 32 lower-case hex digits and a terminator into text; -1 when either is null.
int ost_md5_hex(const unsigned char *digest, char *text);
