// Command-line access to the compression dispatcher, block encryption and
// the digests, for the cross-checks against independent implementations:
//   compress_tool compress ID VERSION      stdin -> block on stdout
//   compress_tool decompress               block on stdin -> data on stdout
//   compress_tool crypt CIPHER DIR KEYHEX  whole blocks stdin -> stdout
//   compress_tool iterated ID TIMES        stdin -> hex digest
//   compress_tool filedigest ID PATH       hex digest of a file
// Errors go to standard error as "code N: text" with exit status 2.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/cryptmisc.h"
#include "common/transforms/encrypt.h"
#include "common/transforms/signature.h"

namespace {

std::vector<uint8_t> read_all() {
    // Input is gathered whole before any work starts, because the calls in run take one contiguous
    // buffer and its length.
    std::vector<uint8_t> data;
    data.reserve(1);  // an empty input still has an address
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) data.insert(data.end(), buffer, buffer + n);
    return data;
}

void write_all(const void *data, size_t n) { fwrite(data, 1, n, stdout); }

// Takes ownership of the stack: it is printed and then destroyed, so the caller must not use it
// again. The result is the exit status, which lets run write return fail(e).
int fail(ml_error_stack *e) {
    fprintf(stderr, "code %d: %s\n", ml_error_stack_code(e), ml_error_stack_text(e, 3));
    ml_error_stack_destroy(e);
    return 2;
}

void print_hex(const uint8_t *d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) printf("%02x", d[i]);
    printf("\n");
}

std::vector<uint8_t> unhex(const char *text) {
    std::vector<uint8_t> out;
    // Digits are taken in pairs, and an odd last digit is dropped: "abc" gives the single byte
    // 0xAB.
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        out.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return out;
}

// Returns the exit status: 0 for success, 2 for a failed operation and 1 for usage. The argument
// count must match exactly, so a known command with a missing argument also ends at the usage
// text.
int run(int argc, char **argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "compress" && argc == 4) {
        std::vector<uint8_t> in = read_all();
        // Data that does not shrink is stored with a 32-byte header, so 64 spare bytes cover the
        // largest result.
        std::vector<uint8_t> out(in.size() + 64);
        uint64_t stored = 0;
        ml_error_stack *e = compress_compress_this(
            static_cast<uint32_t>(atoi(argv[2])), static_cast<uint32_t>(atoi(argv[3])),
            in.data(), in.size(), out.data(), out.size(), &stored);
        if (e) return fail(e);
        write_all(out.data(), stored);
        return 0;
    }
    if (cmd == "decompress" && argc == 2) {
        std::vector<uint8_t> in = read_all();
        uint64_t u = 0, stored = 0;
        // Reads the lengths without verifying them, only to size the output. The checks on the
        // block are made by the decompress call.
        ml_error_stack *e = compress_get_lengths(in.data(), in.size(), &u, &stored);
        if (e) return fail(e);
        // The extra byte keeps the vector non-empty, so the destination has an address even when
        // the recorded length is 0.
        std::vector<uint8_t> out(u + 1);
        uint64_t n = 0;
        e = compress_decompress_this(in.data(), in.size(), out.data(), out.size(), &n);
        if (e) return fail(e);
        write_all(out.data(), n);
        return 0;
    }
    if (cmd == "crypt" && argc == 5) {
        std::vector<uint8_t> in = read_all();
        std::vector<uint8_t> key = unhex(argv[4]);
        // Base 0 lets the cipher be given in decimal or as 0x hex. The direction is read as plain
        // decimal.
        encryption_t *c = encryption_create(static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)),
                                            static_cast<uint32_t>(atoi(argv[3])), key.data(),
                                            key.size());
        std::vector<uint8_t> out(in.size());
        uint64_t produced = 0;
        encryption_crypt(c, in.data(), in.size(), out.data(), out.size(), &produced);
        encryption_destroy(c);
        write_all(out.data(), produced);
        // The byte count is the only sign of failure this command has. Whatever was produced has
        // already been written by the time status 2 is returned.
        return produced == in.size() ? 0 : 2;
    }
    if (cmd == "iterated" && argc == 4) {
        std::vector<uint8_t> in = read_all();
        uint32_t id = static_cast<uint32_t>(atoi(argv[2]));
        // The buffer fits the widest digest; only the width of the chosen id is printed.
        uint8_t out[SG_MAX_WIDTH];
        crypt_iterated_digest(id, in.data(), in.size(), strtoull(argv[3], nullptr, 10), out);
        print_hex(out, sg_id_width(id));
        return 0;
    }
    if (cmd == "filedigest" && argc == 4) {
        uint32_t id = static_cast<uint32_t>(atoi(argv[2]));
        uint8_t out[SG_MAX_WIDTH];
        ml_error_stack *e = crypt_file_digest(argv[3], id, out);
        if (e) return fail(e);
        print_hex(out, sg_id_width(id));
        return 0;
    }
    fprintf(stderr, "usage: compress_tool compress|decompress|crypt|iterated|filedigest ...\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // The banks are set up before any other library call and torn down last. Because run is a
    // separate function, its buffers are already destroyed when usebanks_finalise is called.
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    int rc = run(argc, argv);
    fflush(stdout);
    usebanks_finalise();
    return rc;
}
