// Mock blocklets: header reader, writer, genuineness test, the playback
// element container transform and the real-work switch.
//
// Invariants: every read is bounded by the length given; a transform that
// fails leaves the output undefined but never writes past its capacity.
// Compression shrinks only genuine mock blocklets (header readable, stored
// length equal to the element, fill exactly "MOCKPOOL", a flagged compressed
// length that can hold the header); anything else is copied whole, so
// decompression always restores the input.
#include "common/transforms/ml_mocklet.h"

#include <string.h>

#include <atomic>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"

namespace {

// Builds, recognises and packs blocklets whose body is one repeating eight-byte pattern, so the
// packed form can drop body bytes and regenerate them later. One bounded header parser feeds the
// genuineness test and the transform, and both of them check the body with the same fill
// comparison. Compressing wraps a length-prefixed element in a container; decompressing validates
// the container before undoing it. Apart from this, a process-wide flag starts out true and can be
// switched off.
const char fill_pattern[8] = {'M', 'O', 'C', 'K', 'P', 'O', 'O', 'L'};

std::atomic<bool> real_work{true};

// The fill pattern over [from, to) of a blocklet (the pattern restarts at
// the end of the header).
void write_fill(uint8_t *start, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) start[i] = static_cast<uint8_t>(fill_pattern[i & 7]);
}
// A zero length matches, so a blocklet that ends with its header still counts as genuine.
bool fill_matches(const uint8_t *start, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i)
        if (start[i] != static_cast<uint8_t>(fill_pattern[i & 7])) return false;
    return true;
}

}  // namespace

bool ml_mocklet_read_header(ml_mocklet_header *header, const void *data, uint64_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The name length at offset 13 is the last fixed byte, so 14 bytes must be present before it
    // can be read.
    if (length <= 13) return false;
    if (ml_load_le32(p) != ML_MOCKLET_MAGIC) return false;
    uint8_t n = p[13];
    if (n > ML_MOCKLET_MAX_NAME) return false;
    if (ML_MOCKLET_HEADER_FIXED + uint64_t{n} > length) return false;
    // The stored length is not compared with the length argument here, since a shrunk element
    // rightly stores more than it holds; callers that need equality test it themselves.
    header->length = ml_load_le32(p + 4);
    header->compressed_length = ml_load_le32(p + 8);
    header->flags = p[12];
    header->name_length = n;
    // Clearing first gives the bytes after a short name a defined value. A 32-byte name fills the
    // array and leaves no terminator.
    memset(header->name, 0, sizeof(header->name));
    memcpy(header->name, p + 14, n);
    return true;
}

bool ml_mocklet_is_mock(const void *data, uint64_t length) {
    ml_mocklet_header h;
    return ml_mocklet_read_header(&h, data, length);
}

uint64_t ml_mocklet_header_size(uint64_t name_length) { return name_length + ML_MOCKLET_HEADER_FIXED; }

const uint8_t *ml_mocklet_name(const ml_mocklet_header *header) { return header->name; }

// Unlike the header reader, this accepts a partial magic: the three bytes 44 D4 47 count as a
// mock, and so do zero bytes, because an empty comparison is equal.
uint64_t ml_mocklet_length(const void *data, uint64_t available, bool *is_mock) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t magic[4];
    ml_store_le32(magic, ML_MOCKLET_MAGIC);
    uint64_t n = available < 4 ? available : 4;
    *is_mock = memcmp(p, magic, n) == 0;
    if (available < 8) return available;
    // Read even when the magic did not match, so the result is just a capped guess for other data:
    // the bytes 1 to 9 store 0x08070605, and 9 is returned.
    uint64_t stored = ml_load_le32(p + 4);
    return stored < available ? stored : available;
}

bool ml_mocklet_match(const void *data, uint64_t length, uint8_t *name_out, uint64_t expected_name_length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (length < expected_name_length + ML_MOCKLET_HEADER_FIXED) return false;
    if (p[13] != expected_name_length) return false;
    if (ml_load_le32(p) != ML_MOCKLET_MAGIC) return false;
    if (ml_load_le32(p + 4) != length) return false;
    memcpy(name_out, p + 14, expected_name_length);
    return true;
}

bool ml_mocklet_is_genuine(const void *data, uint64_t length) {
    ml_mocklet_header h;
    if (!ml_mocklet_read_header(&h, data, length)) return false;
    if (h.length != length) return false;
    uint64_t header = ml_mocklet_header_size(h.name_length);
    // The subtraction cannot wrap, because the header reader has already established that header
    // and name fit in length.
    return fill_matches(static_cast<const uint8_t *>(data) + header, length - header);
}

void ml_mocklet_write(uint64_t length, uint32_t compressed_length, uint8_t name_length,
                      const void *name, void *out) {
    uint64_t header = ml_mocklet_header_size(name_length);
    ML_ASSERT(length >= header, "Playback blocklet is too small.");
    if (compressed_length != ML_MOCKLET_NO_COMPRESSED)
        ML_ASSERT(compressed_length >= header, "Compressed playback blocklet is too small.");
    // Returning here keeps length - header below from wrapping if control continues after the
    // failed assertion.
    if (length < header) {
        ML_FAIL("Failed to write playback header.");
        return;
    }
    uint8_t *p = static_cast<uint8_t *>(out);
    ml_store_le32(p, ML_MOCKLET_MAGIC);
    ml_store_le32(p + 4, static_cast<uint32_t>(length));
    bool compressed = compressed_length != ML_MOCKLET_NO_COMPRESSED;
    // An absent compressed length is stored as 0 with the flag clear, so readers must go by the
    // flag and not by the field.
    ml_store_le32(p + 8, compressed ? compressed_length : 0);
    p[12] = compressed ? 1 : 0;
    p[13] = name_length;
    memcpy(p + 14, name, name_length);
    write_fill(p + header, length - header);
}

// Two cursors walk the input and output, and each copy is preceded by a check of the room left.
// The output length has meaning only when the result is true.
bool ml_mocklet_transform(const void *input, uint64_t input_length, void *output,
                          uint64_t output_capacity, bool compress, uint64_t *output_length) {
    const uint8_t *in = static_cast<const uint8_t *>(input);
    uint8_t *out = static_cast<uint8_t *>(output);
    uint64_t in_pos, out_pos;
    if (compress) {
        if (output_capacity < ML_MOCKLET_CONTAINER_HEADER) return false;
        in_pos = 0;
        // The container header is skipped now and filled in last, once the total size is known.
        out_pos = ML_MOCKLET_CONTAINER_HEADER;
    } else {
        if (input_length < ML_MOCKLET_CONTAINER_HEADER) return false;
        if (ml_load_le32(in) != ML_MOCKLET_CONTAINER_MAGIC) return false;
        if (ml_load_le32(in + 4) != input_length) return false;
        // Rejects too small an output before anything is written, using the original size recorded
        // when compressing.
        if (ml_load_le32(in + 8) > output_capacity) return false;
        in_pos = ML_MOCKLET_CONTAINER_HEADER;
        out_pos = 0;
    }
    // Empty input has no element and packs to a bare 12-byte container. One to three bytes cannot
    // hold a length prefix and are refused by the final position check.
    if (input_length - in_pos >= 4) {
        uint64_t d = ml_load_le32(in + in_pos);
        in_pos += 4;
        if (d > input_length - in_pos) return false;
        if (output_capacity - out_pos < 4) return false;
        const uint8_t *element = in + in_pos;
        ml_mocklet_header h;
        bool mock = ml_mocklet_read_header(&h, element, d);
        uint64_t header = mock ? ml_mocklet_header_size(h.name_length) : 0;
        // When compressing, a stored length that differs from the element's fails the call instead
        // of leading to a copy. Decompressing skips that comparison, since a shrunk element
        // differs by design.
        if (mock && compress) {
            // Only a genuine mock blocklet is shrunk; anything else is copied.
            if (d != h.length) return false;
            if (!fill_matches(element + header, d - header)) mock = false;
            if ((h.flags & 1) != 0 && h.compressed_length < header) mock = false;
        } else if (mock) {
            // A shrunk mock blocklet carries only the pattern after its
            // header; an element with other bytes was copied whole.
            if (!fill_matches(element + header, d - header)) mock = false;
        }
        if (mock) {
            // The header travels unchanged, so it still carries the original size: a 5000-byte
            // blocklet flagged with 300 is written as 300 bytes and grows back to 5000 from its
            // stored length.
            uint64_t e = compress ? ((h.flags & 1) ? h.compressed_length : d) : h.length;
            ml_store_le32(out + out_pos, static_cast<uint32_t>(e));
            out_pos += 4;
            if (output_capacity - out_pos < header) return false;
            memcpy(out + out_pos, element, header);
            // Keeps end - header from wrapping when a header being expanded stores a length
            // shorter than itself.
            uint64_t end = e > header ? e : header;
            if (end > output_capacity - out_pos) return false;
            write_fill(out + out_pos + header, end - header);
            out_pos += end;
        } else {
            ml_store_le32(out + out_pos, static_cast<uint32_t>(d));
            out_pos += 4;
            if (output_capacity - out_pos < d) return false;
            memcpy(out + out_pos, element, d);
            out_pos += d;
        }
        in_pos += d;
    }
    // Bytes left after the single element, including a second element, make the call fail.
    if (in_pos != input_length) return false;
    *output_length = out_pos;
    if (compress) {
        // The container's length fields hold 32 bits, so larger sizes are refused rather than cut
        // short.
        if (out_pos > 0xFFFFFFFF || input_length > 0xFFFFFFFF) return false;
        ml_store_le32(out, ML_MOCKLET_CONTAINER_MAGIC);
        ml_store_le32(out + 4, static_cast<uint32_t>(out_pos));
        ml_store_le32(out + 8, static_cast<uint32_t>(input_length));
    }
    return true;
}

// Relaxed order suits a lone flag, but a thread that sees false may not conclude that it also sees
// writes made before the switch.
bool ml_mocklet_real_work() { return real_work.load(std::memory_order_relaxed); }
void ml_mocklet_clear_real_work() { real_work.store(false, std::memory_order_relaxed); }
