// Archive stream filters: POSIX ustar ("tar"), SVR4 new ASCII cpio
// ("cpio_newc") and the big-endian BSD dump format ("netappdump").
//
// Each marks per-file headers as metadata, alignment padding as padding and
// the end of each file's data as a boundary. A callback reads only the bytes
// it is given: a header shorter than the filter's fixed size is partial, and
// every field lies inside that size. Only netappdump keeps state between
// headers (the last record type and the bytes of the current file seen).
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/filter/bp_filter_util.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_log.h"

using namespace bp_filter_util;

namespace bp_filter_util {

// A null log drops the message before the variadic arguments are opened. The file and line handed
// to the log are those of this helper, not of its caller.
void log_line(ml_log *log, const char *format, ...) {
    if (!log) return;
    va_list args;
    va_start(args, format);
    ml_log_vprintf(log, ml_log_level::Debug, __FILE__, "bp_filter", __LINE__, format, args);
    va_end(args);
}
// Serves filters without state: the context becomes null, and their other callbacks ignore it.
uint32_t create_nothing(ml_log *, const char *, void *, void **context) {
    if (context) *context = nullptr;
    return BP_FILTER_SUCCESS;
}
uint32_t advance_nothing(void *, ml_log *, void *, uint64_t) { return BP_FILTER_SUCCESS; }
// Answers STOP and leaves location unwritten, so a caller must not read it after this result.
uint32_t information_stop(void *, ml_log *, void *, int64_t, uint64_t, bp_filter_location *) {
    return BP_FILTER_STOP;
}
void destroy_nothing(void *, ml_log *, void *) {}
// Pairs with a context taken from calloc, as in dump_create; free ignores a null one.
void destroy_free(void *context, ml_log *, void *) { free(context); }

}  // namespace bp_filter_util

namespace {

// ---- tar ----

constexpr uint32_t TAR_HEADER = 512;

// An octal field: leading blanks skipped, all blanks is 0, any other
// character than 0-7 after them makes the field invalid (-1).
int64_t tar_octal(const uint8_t *p, size_t width) {
    size_t i = 0;
    while (i < width && p[i] == ' ') i++;
    int64_t v = 0;
    for (; i < width; i++) {
        // A NUL or a trailing blank is invalid too, so callers pass a width that covers the digits
        // only. "  644" with width 5 gives 6 * 64 + 4 * 8 + 4 = 420.
        if (p[i] < '0' || p[i] > '7') return -1;
        v = v * 8 + (p[i] - '0');
    }
    return v;
}

uint32_t tar_process(void *, ml_log *, bp_filter_header_result *r, void *, int64_t p,
                     const uint8_t *h, uint64_t n) {
    if (n < TAR_HEADER) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    if (memcmp(h + 257, "ustar", 5) != 0) return BP_FILTER_SUCCESS;
    // The checksum counts its own eight bytes, 148 to 155, as blanks: 8 * 32 = 256. The two loops
    // add the other 504 bytes of the header.
    int64_t sum = 256;
    for (size_t i = 0; i < 148; i++) sum += h[i];
    for (size_t i = 156; i < TAR_HEADER; i++) sum += h[i];
    // A NUL at byte 154 leaves six characters to parse; otherwise that byte is the seventh. An
    // all-blank field gives 0 and a malformed one -1, and both are refused below.
    int64_t check = tar_octal(h + 148, h[154] != 0 ? 7 : 6);
    if (check <= 0 || check != sum) return BP_FILTER_SUCCESS;
    // Eleven octal digits reach 8589934591, more than 32 bits hold, which is why the metadata
    // length is range-checked below.
    int64_t size = tar_octal(h + 124, 11);
    if (size < 0) return BP_FILTER_SUCCESS;
    uint8_t flag = h[156];
    uint64_t metadata = TAR_HEADER;
    // For these two flags the data after the header is metadata as well, so the length covers
    // both. For other flags it stays 512.
    if (flag == 'x' || flag == 'g') {
        metadata = uint64_t(size) + TAR_HEADER;
        // An extended header whose length does not fit the result is none.
        if (metadata > 0xFFFFFFFFu) return BP_FILTER_SUCCESS;
    }
    // Size 1000 gives end = p + 1512, padding 512 - 488 = 24 and the next header at p + 1536. The
    // outer modulo turns a padding of 512 into 0 when the size is a multiple of 512, zero
    // included.
    int64_t end = p + TAR_HEADER + size;
    uint32_t padding = uint32_t((TAR_HEADER - uint64_t(size) % TAR_HEADER) % TAR_HEADER);
    set_metadata(r, uint32_t(metadata), end + padding);
    set_boundary(r, end);
    if (padding) set_marker(r, BP_FILTER_MARKER_PADDING, end, padding);
    return BP_FILTER_SUCCESS;
}

// Must match the offset at which tar_process compares the magic.
int64_t tar_magic_offset(void *, ml_log *, void *, int64_t, const uint8_t *data, uint64_t) {
    return data ? 257 : -1;
}

// ---- cpio newc ----

constexpr uint32_t CPIO_FIXED = 110;
// 110 + 1938 = 2048, the header size registered for this filter, so that many bytes are enough to
// judge any accepted name.
constexpr uint32_t CPIO_MAX_NAME = 1938;

// Eight hexadecimal characters (either case); -1 when any is not one.
int64_t cpio_hex(const uint8_t *p) {
    // Eight digits reach 4294967295, which stays positive in 64 bits and so can't be mistaken for
    // the -1 of a bad character.
    int64_t v = 0;
    for (size_t i = 0; i < 8; i++) {
        uint8_t c = p[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1;
        v = v * 16 + d;
    }
    return v;
}

uint32_t cpio_process(void *, ml_log *, bp_filter_header_result *r, void *, int64_t p,
                      const uint8_t *h, uint64_t n) {
    if (n < CPIO_FIXED) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    if (memcmp(h, "070701", 6) != 0) return BP_FILTER_SUCCESS;
    // Bytes 102 to 109 must read as zero; a character that is not hexadecimal gives -1 and is
    // refused here too.
    if (cpio_hex(h + 102) != 0) return BP_FILTER_SUCCESS;
    int64_t file_size = cpio_hex(h + 54);
    int64_t name_size = cpio_hex(h + 94);
    if (file_size < 0 || name_size < 0 || name_size > CPIO_MAX_NAME) return BP_FILTER_SUCCESS;
    uint64_t header = CPIO_FIXED + uint64_t(name_size);
    // The full header length is known only now, hence a second partial test before the name is
    // read. Oversized names were refused above, so they don't ask for more bytes.
    if (n < header) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    if (name_size == 0) return BP_FILTER_SUCCESS;
    const uint8_t *name = h + CPIO_FIXED;
    // The name's only NUL must be its last byte. Size 0 was refused above, so the index name_size
    // - 1 is valid.
    for (int64_t i = 0; i + 1 < name_size; i++)
        if (name[i] == 0) return BP_FILTER_SUCCESS;
    if (name[name_size - 1] != 0) return BP_FILTER_SUCCESS;
    // Name size 5 gives 115, rounded up to 116. With file size 10 the data ends at p + 126,
    // padding is 2 and the next header is at p + 128.
    header = (header + 3) & ~uint64_t(3);
    int64_t end = p + int64_t(header) + file_size;
    uint32_t padding = (file_size % 4) ? uint32_t(4 - file_size % 4) : 0;
    set_metadata(r, uint32_t(header), end + padding);
    // An empty file has no data to end, so it gets no boundary, whereas tar sets one even for size
    // 0.
    if (file_size != 0) set_boundary(r, end);
    if (padding) set_marker(r, BP_FILTER_MARKER_PADDING, end, padding);
    return BP_FILTER_SUCCESS;
}

int64_t cpio_magic_offset(void *, ml_log *, void *, int64_t, const uint8_t *data, uint64_t) {
    return data ? 0 : -1;
}

// ---- netappdump ----

constexpr uint32_t DUMP_RECORD = 1024;
constexpr uint32_t DUMP_MAGIC = 60012;
constexpr uint32_t DUMP_CHECKSUM = 84446;

struct dump_context {
    int32_t record_type;
    uint64_t seen;  // bytes of the current file seen so far
};

uint32_t dump_create(ml_log *, const char *, void *, void **context) {
    auto *c = static_cast<dump_context *>(calloc(1, sizeof(dump_context)));
    if (!c) return BP_FILTER_STOP;
    *context = c;
    return BP_FILTER_SUCCESS;
}

// The consumed count is ignored because progress through a file is taken from the headers, not
// from buffer movement.
uint32_t dump_advance(void *context, ml_log *, void *, uint64_t) {
    return context ? BP_FILTER_SUCCESS : BP_FILTER_STOP;
}

uint32_t dump_process(void *context, ml_log *, bp_filter_header_result *r, void *, int64_t p,
                      const uint8_t *h, uint64_t n) {
    auto *c = static_cast<dump_context *>(context);
    if (!c) return BP_FILTER_STOP;
    if (n < DUMP_RECORD) {
        r->code = BP_FILTER_HEADER_PARTIAL;
        return BP_FILTER_SUCCESS;
    }
    r->code = BP_FILTER_HEADER_NONE;
    // Refusing a header also forgets the current file, so a later type 4 record starts counting
    // from 0. The partial return above leaves the state as it was.
    auto none = [&] {
        c->record_type = 0;
        c->seen = 0;
        return BP_FILTER_SUCCESS;
    };
    uint32_t type = ml_load_be32(h);
    if (ml_load_be32(h + 24) != DUMP_MAGIC) return none();
    // Types 1 and 5 keep count 0: the next header follows directly after this record.
    uint64_t count = 0;
    switch (type) {
    case 1:
    case 5:
        break;
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
        count = ml_load_be32(h + 160);
        // Below 2^31 records, data stays under 2^41 bytes and fits the signed position arithmetic.
        if (count >= 0x80000000u) return none();
        break;
    default:
        return none();
    }
    // Adds the record's 256 big-endian words modulo 2^32; the wraparound is part of the check.
    uint32_t sum = 0;
    for (size_t i = 0; i < DUMP_RECORD; i += 4) sum += ml_load_be32(h + i);
    if (sum != DUMP_CHECKSUM) return none();

    uint64_t data = count * DUMP_RECORD;
    int64_t next = p + DUMP_RECORD + int64_t(data);
    // Type 2 begins a file and type 4 continues it. Other types pass the stored count through
    // unchanged.
    uint64_t seen = type == 2 ? 0 : c->seen;
    if (type == 2 || type == 4) {
        uint64_t file_size = ml_load_be64(h + 40);
        if (seen > UINT64_MAX - data) return none();
        // The file goes on past this record's data, so there is no boundary yet, only a larger
        // count.
        if (seen + data < file_size) {
            seen += data;
        } else {
            // Without this test file_size - seen would wrap below zero.
            if (file_size < seen) return none();
            uint64_t slack = seen + data - file_size;
            if (slack > 0xFFFFFFFFu) return none();
            // File size 1500 in two records of count 1: type 2 leaves seen = 1024, then type 4
            // ends the file at p + 1024 + 476 = p + 1500 with slack 548, which reaches next = p +
            // 2048.
            int64_t end = p + DUMP_RECORD + int64_t(file_size - seen);
            set_boundary(r, end);
            if (slack) set_marker(r, BP_FILTER_MARKER_PADDING, end, uint32_t(slack));
            seen = 0;
        }
    } else if (count != 0) {
        set_boundary(r, next);
    }
    set_metadata(r, DUMP_RECORD, next);
    // State is stored only once no check can refuse the header any more.
    c->record_type = int32_t(type);
    c->seen = seen;
    return BP_FILTER_SUCCESS;
}

int64_t dump_magic_offset(void *, ml_log *, void *, int64_t, const uint8_t *data, uint64_t) {
    return data ? 24 : -1;
}

}  // namespace

void bp_filter_tar_register(bp_filter_registration *r) {
    fill(r, "tar", BP_FILTER_TYPE_TAR, "POSIX 1003.1-1990", 1, "ustar", 5, TAR_HEADER);
    r->create = create_nothing;
    r->process_header = tar_process;
    r->additional_information = information_stop;
    r->advance_offsets = advance_nothing;
    r->get_magic_offset = tar_magic_offset;
    r->destroy = destroy_nothing;
}

void bp_filter_cpio_register(bp_filter_registration *r) {
    // The version text and magic are fixed, but 2048 is derived: fixed part plus longest accepted
    // name.
    fill(r, "cpio_newc", BP_FILTER_TYPE_CPIO_NEWC, "SVR4", 1, "070701", 6, 2048);
    r->create = create_nothing;
    r->process_header = cpio_process;
    r->additional_information = information_stop;
    r->advance_offsets = advance_nothing;
    r->get_magic_offset = cpio_magic_offset;
    r->destroy = destroy_nothing;
}

void bp_filter_netappdump_register(bp_filter_registration *r) {
    // DUMP_MAGIC in big-endian bytes: 0xEA6C = 60012.
    static const uint8_t magic[4] = {0x00, 0x00, 0xEA, 0x6C};
    fill(r, "netappdump", BP_FILTER_TYPE_NETAPPDUMP, "7.2.4", 1, magic, 4, DUMP_RECORD);
    r->create = dump_create;
    r->process_header = dump_process;
    r->additional_information = information_stop;
    r->advance_offsets = dump_advance;
    r->get_magic_offset = dump_magic_offset;
    r->destroy = destroy_free;
}
