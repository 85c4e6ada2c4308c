// Transport logging, error texts and shared helpers: see util.h.
#include "transport/util.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "transport/pthread_locks.h"

namespace {

// Routes log messages to an installed handler and holds helpers shared by the transport: error
// names, bounded copying, process-wide settings, atomic counters, a prime search and MD5. The
// stdmsg calls choose a level, apply their switch if they have one and pass the argument list to
// emit, which drops the message until stdmsg_init has set a handler. The globals here are plain
// variables without locking. MD5 runs as init, any number of updates, then final, with the partial
// block and byte count carried in the context.
LibLogFuncPtr_t g_log_func = nullptr;
PgnLogFuncPtr_t g_plugin_log = nullptr;
int g_debug = 0;
int g_trace = 0;
int g_data_checksums = 0;
int g_read_ahead_mb = 16;

// The handler is read once into a local, so the null test and the call use the same pointer. The
// caller owns ap and ends it after this returns.
void emit(int level, const char *file, int line, const char *fmt, va_list ap) {
    LibLogFuncPtr_t f = g_log_func;
    if (f == nullptr) return;
    f(level, file, line, fmt, ap);
}

struct CodeName {
    int code;
    const char *name;
};

#define CODE(x) {x, #x}
// CODE stringizes its argument unexpanded, so the name stays the identifier even if the code is a
// macro. ost_strerror scans from the top, so the first entry with a matching code wins.
const CodeName kCodeNames[] = {
    CODE(FILE_ERR_NOMEM), CODE(FILE_ERR_OPEN), CODE(FILE_ERR_STAT), CODE(FILE_ERR_NOTFILE),
    CODE(FILE_ERR_NOFILE), CODE(FILE_ERR_AOPEN), CODE(FILE_ERR_IO), CODE(FILE_ERR_AIO),
    CODE(FILE_ERR_HDRIO), CODE(FILE_ERR_DELETE), CODE(FILE_ERR_NOSPC),
    CODE(PCACHE_ERR_NOMEM), CODE(PCACHE_ERR_NOPAGE), CODE(PCACHE_ERR_PGSTATE),
    CODE(XCOMM_ERR_NOMEM), CODE(XCOMM_ERR_ENDP), CODE(XCOMM_ERR_SOCKET),
    CODE(XCOMM_ERR_SOCKOPT), CODE(XCOMM_ERR_BIND), CODE(XCOMM_ERR_NAME), CODE(XCOMM_ERR_CONN),
    CODE(XCOMM_ERR_LISTEN), CODE(XCOMM_ERR_BADSEL), CODE(XCOMM_ERR_INTR),
    CODE(XCOMM_ERR_TIMEOUT), CODE(XCOMM_ERR_NOCONN), CODE(XCOMM_ERR_FD), CODE(XCOMM_ERR_BUSY),
    CODE(XCOMM_ERR_BADMSG), CODE(XCOMM_ERR_NOSUP), CODE(XCOMM_ERR_SEQ), CODE(XCOMM_ERR_NOMSG),
    CODE(XCOMM_ERR_ACCEPT), CODE(XCOMM_ERR_SEND), CODE(XCOMM_ERR_RCV), CODE(XCOMM_ERR_AUTH),
    CODE(XCOMM_ERR_DROPPED), CODE(XCOMM_ERR_NEGOTIATE), CODE(XCOMM_ERR_VERSION),
    CODE(XCOMM_ERR_DOS_ATTACK), CODE(XCOMM_ERR_PARTIAL_WRITE), CODE(XCOMM_ERR_THROTTLE),
    CODE(XCOMM_ERR_CONN_REFUSED), CODE(XCOMM_ERR_CLOSED),
    CODE(DM_ERR_NOMEM), CODE(DM_ERR_AIO), CODE(DM_ERR_NOPAGE), CODE(DM_ERR_NOMSG),
    CODE(DM_ERR_UNKNOWN), CODE(DM_ERR_NOFILES), CODE(DM_ERR_BADFILE), CODE(DM_ERR_BADMSG),
    CODE(DM_ERR_PAGESZ), CODE(DM_ERR_NOSESS), CODE(DM_ERR_PERM), CODE(DM_ERR_NOSPC),
    CODE(DM_ERR_INVALID_LEN), CODE(DM_ERR_INVALID_ARGS),
};
#undef CODE

}  // namespace

// Both file names must be null, otherwise the process aborts. The checks run before the
// assignment, so such a failure is still logged through the previous handler.
void stdmsg_init(const char *log_fname, const char *out_fname, LibLogFuncPtr_t func) {
    OST_ASSERT_MSG(log_fname == nullptr, "log_fname == __null");
    OST_ASSERT_MSG(out_fname == nullptr, "out_fname == __null");
    g_log_func = func;
}

void stdmsg_debug(const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(OST_LOG_DEBUG, file, line, fmt, ap);
    va_end(ap);
}

void stdmsg_debug_if(const char *file, int line, const char *fmt, ...) {
    if (!g_debug) return;
    va_list ap;
    va_start(ap, fmt);
    emit(OST_LOG_DEBUG, file, line, fmt, ap);
    va_end(ap);
}

// A trace level of 0 silences even verbosity 0. With level 2, verbosities 1 and 2 pass and 3 is
// dropped.
void stdmsg_trace(const char *file, int line, int verbosity, const char *fmt, ...) {
    if (g_trace == 0 || g_trace < verbosity) return;
    va_list ap;
    va_start(ap, fmt);
    emit(OST_LOG_TRACE, file, line, fmt, ap);
    va_end(ap);
}

void stdmsg_info(const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(OST_LOG_INFO, file, line, fmt, ap);
    va_end(ap);
}

// Severity is not ordered: 1 and 3 both map to error, 2 to notice, and anything else, 0 included,
// to warning.
void stdmsg_log(const char *file, int line, int severity, const char *fmt, ...) {
    int level = OST_LOG_WARNING;
    if (severity == 1 || severity == 3) level = OST_LOG_ERROR;
    else if (severity == 2) level = OST_LOG_NOTICE;
    va_list ap;
    va_start(ap, fmt);
    emit(level, file, line, fmt, ap);
    va_end(ap);
}

// Formats here because the plugin logger takes a format rather than a va_list. Text beyond 1023
// characters is cut, and passing it through "%s" keeps percent signs in the message from being
// read as conversions.
void stdmsg_forward(int level, const char *file, int line, const char *fmt, va_list ap) {
    PgnLogFuncPtr_t f = g_plugin_log;
    if (f == nullptr) return;
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    f(nullptr, level, file, line, "%s", text);
}

int stdmsg_noop() { return 0; }

void stdmsg_set_switches(int debug, int trace) {
    g_debug = debug;
    g_trace = trace;
}
int stdmsg_get_debug() { return g_debug; }
int stdmsg_get_trace() { return g_trace; }
void stdmsg_set_plugin_log(PgnLogFuncPtr_t func) { g_plugin_log = func; }
PgnLogFuncPtr_t stdmsg_get_plugin_log() { return g_plugin_log; }

// Positive codes are taken as errno values and never reach the table; zero and negative ones are
// looked up by name.
const char *ost_strerror(int code) {
    if (code > 0) return strerror(code);
    for (const CodeName &c : kCodeNames)
        if (c.code == code) return c.name;
    return "undefined";
}

// On Linux 12 is ENOMEM and 28 is ENOSPC; other values, such as EISDIR from reading a directory,
// become the general asynchronous I/O error.
int file_errno_to_error(int err) {
    if (err == 12) return FILE_ERR_NOMEM;
    if (err == 28) return FILE_ERR_NOSPC;
    return FILE_ERR_AIO;
}

// Returns the bytes needed including the terminator, unlike the usual strlcpy, so truncation shows
// as a result greater than size. Copying "hello" with size 4 stores "hel" and returns 6; size 0
// writes nothing.
size_t ost_strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size != 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len + 1;
}

void dm_set_data_checksums(int value) { g_data_checksums = value; }
int dm_get_data_checksums() { return g_data_checksums; }
void dm_set_read_ahead_mb(int value) { g_read_ahead_mb = value; }
int dm_get_read_ahead_mb() { return g_read_ahead_mb; }

// Swapping 0 for 0 never changes the value, so it serves as an atomic read. The second swap fails
// if another thread got in between, and the loop retries with a fresh value.
void ost_atomic_inc(volatile uint64_t *counter) {
    uint64_t v;
    do {
        v = ost_atomic_cas(counter, 0, 0);
    } while (ost_atomic_cas(counter, v, v + 1) != v);
}

void ost_atomic_dec(volatile uint64_t *counter) {
    uint64_t v;
    do {
        v = ost_atomic_cas(counter, 0, 0);
    } while (ost_atomic_cas(counter, v, v - 1) != v);
}

// Finds the largest odd prime not above n by trial division, counting down; n itself qualifies.
// From 10 it skips 10, 9 and 8 and returns 7. For 0, 1 and 2 the result is 1.
uint64_t ost_prime_below(uint64_t n) {
    for (uint64_t m = n; m >= 1; --m) {
        if (m % 2 == 0) continue;
        // A double has 53 bits of precision, so the root of a large m can be slightly off; the two
        // loops below correct it to the exact integer root.
        uint64_t root = (uint64_t)sqrt((double)m);
        while (root * root > m) --root;
        while ((root + 1) * (root + 1) <= m) ++root;
        // A root of at most 2 means m is below 9, and the odd values left, 1, 3, 5 and 7, are
        // accepted as they are. This must precede the test by 3, which would reject 3 itself.
        if (root <= 2) return m;
        if (m % 3 == 0) continue;
        bool prime = true;
        // The bound is inclusive so that squares are caught: 25 has root 5 and is rejected by d =
        // 5.
        for (uint64_t d = 5; d <= root; d += 2) {
            if (m % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime) return m;
    }
    return 1;
}

// ---- MD5 (RFC 1321) ----

namespace {

// c must lie between 1 and 31, since a shift by 32 is undefined; the amounts in kS run from 4 to
// 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

const uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
const int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Mixes one 64-byte block into state. Words are assembled byte by byte in little-endian order, so
// neither host byte order nor the alignment of p matters.
void md5_block(uint32_t state[4], const unsigned char *p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = (uint32_t)p[i * 4] | ((uint32_t)p[i * 4 + 1] << 8) |
               ((uint32_t)p[i * 4 + 2] << 16) | ((uint32_t)p[i * 4 + 3] << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The word order changes per round: steps 16, 17 and 18 read words 1, 6 and 11.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is saved because it becomes the next a, and c takes b before b is overwritten.
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kK[i] + m[g], kS[i]);
        a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void ost_md5_init(ost_md5_ctx *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count = 0;
}

// Fills a pending partial block first, then hashes whole blocks straight from the caller's memory
// and buffers the rest. With 10 bytes pending and 100 new ones, 54 complete the block and 46 are
// kept.
void ost_md5_update(ost_md5_ctx *ctx, const void *data, long len) {
    if (len < 1) return;
    const unsigned char *p = (const unsigned char *)data;
    size_t have = (size_t)(ctx->count % 64);
    ctx->count += (uint64_t)len;
    size_t n = (size_t)len;
    if (have > 0) {
        size_t take = 64 - have < n ? 64 - have : n;
        memcpy(ctx->buffer + have, p, take);
        have += take;
        p += take;
        n -= take;
        // Still short of a block, so the input is used up and waits in the buffer.
        if (have < 64) return;
        md5_block(ctx->state, ctx->buffer);
    }
    while (n >= 64) {
        md5_block(ctx->state, p);
        p += 64;
        n -= 64;
    }
    if (n > 0) memcpy(ctx->buffer, p, n);
}

void ost_md5_final(ost_md5_ctx *ctx, unsigned char digest[16]) {
    uint64_t bits = ctx->count * 8;
    size_t have = (size_t)(ctx->count % 64);
    ctx->buffer[have++] = 0x80;
    // The length needs the last 8 bytes. After 55 message bytes the 0x80 marker ends at 56 and one
    // block suffices; after 56 it ends at 57, so this block is zero-filled and hashed and the
    // length goes into another.
    if (have > 56) {
        memset(ctx->buffer + have, 0, 64 - have);
        md5_block(ctx->state, ctx->buffer);
        have = 0;
    }
    memset(ctx->buffer + have, 0, 56 - have);
    // The length is counted in bits, without padding, and stored low byte first.
    for (int i = 0; i < 8; ++i) ctx->buffer[56 + i] = (unsigned char)(bits >> (8 * i));
    md5_block(ctx->state, ctx->buffer);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = (unsigned char)(ctx->state[i] >> (8 * j));
}

void ost_md5(const void *data, long len, unsigned char digest[16]) {
    ost_md5_ctx ctx;
    ost_md5_init(&ctx);
    ost_md5_update(&ctx, data, len);
    ost_md5_final(&ctx, digest);
}

// text needs room for 33 bytes, 32 digits and the terminator. The high half of a byte comes first,
// so 0x4f gives "4f".
int ost_md5_hex(const unsigned char *digest, char *text) {
    if (digest == nullptr || text == nullptr) return -1;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        text[i * 2] = hex[digest[i] >> 4];
        text[i * 2 + 1] = hex[digest[i] & 15];
    }
    text[32] = '\0';
    return 0;
}
