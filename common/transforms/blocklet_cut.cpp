// blocklet-cut: shows where a blocklet parser cuts a file.
//
//   blocklet-cut [--parser flex5|fixed|md5] [--min N --mean N --max N] FILE
//
// Prints one line per blocklet, "OFFSET LENGTH MD5" (decimal offset and
// length, the MD5 as 32 lower-case hexadecimal digits). The file is read in
// pieces with at least the maximum blocklet length ahead of every cut (the
// rule of blocklets_check_file), so the output does not depend on how the
// reads fall; blocklets are hashed in batches of 64 and printed piece by
// piece, so memory stays bounded for any file size. Lengths not given keep the
// parser's defaults; all of them are checked before the parser is set up.
// The Fixed parser takes its length from --mean alone.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/signature.h"

namespace {

constexpr uint32_t kMd5 = 9;
constexpr size_t kBatch = 64;
constexpr uint64_t kPiece = 1048576;

int usage(const char *why) {
    fprintf(stderr, "blocklet-cut: %s\n", why);
    fprintf(stderr,
            "usage: blocklet-cut [--parser flex5|fixed|md5] [--min N --mean N --max N] FILE\n");
    return 2;
}

bool parse_number(const char *text, uint64_t *out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

struct options {
    const char *parser = "flex5";
    const char *path = nullptr;
    bool has[3] = {false, false, false};  // min, mean, max
    uint64_t value[3] = {0, 0, 0};
};

const char *option_error(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        int which = strcmp(a, "--min") == 0 ? 0 : strcmp(a, "--mean") == 0 ? 1
                                              : strcmp(a, "--max") == 0    ? 2
                                                                           : -1;
        if (which >= 0) {
            if (i + 1 >= argc || !parse_number(argv[i + 1], &o->value[which]))
                return "a length must be a decimal number";
            o->has[which] = true;
            ++i;
        } else if (strcmp(a, "--parser") == 0) {
            if (i + 1 >= argc) return "--parser needs a name";
            o->parser = argv[++i];
        } else if (a[0] == '-' && a[1] != '\0') {
            return "unknown option";
        } else if (o->path == nullptr) {
            o->path = a;
        } else {
            return "only one file";
        }
    }
    if (o->path == nullptr) return "no file given";
    if (strcmp(o->parser, "flex5") != 0 && strcmp(o->parser, "fixed") != 0 &&
        strcmp(o->parser, "md5") != 0)
        return "the parser is flex5, fixed or md5";
    if (strcmp(o->parser, "fixed") == 0 && (o->has[0] || o->has[2]))
        return "the fixed parser takes --mean only";
    return nullptr;
}

void print_error(ml_error_stack *e) {
    fprintf(stderr, "blocklet-cut: %s\n", ml_error_stack_text(e, 3));
    ml_error_stack_destroy(e);
}

// Hashes the blocklets of one stretch in batches and prints their lines.
bool print_blocklets(const uint8_t *data, uint64_t offset, const std::vector<uint64_t> &cuts) {
    std::vector<uint8_t> digests(cuts.size() * 16);
    std::vector<sg_vector_record> records(cuts.size());
    uint64_t at = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
        records[i] = {data + at, cuts[i], digests.data() + 16 * i};
        at += cuts[i];
    }
    for (size_t i = 0; i < records.size(); i += kBatch)
        sg_vector(kMd5, records.data() + i, std::min<size_t>(kBatch, records.size() - i));
    at = offset;
    for (size_t i = 0; i < cuts.size(); ++i) {
        char hex[33];
        for (int j = 0; j < 16; ++j) snprintf(hex + 2 * j, 3, "%02x", digests[16 * i + j]);
        if (printf("%llu %llu %s\n", static_cast<unsigned long long>(at),
                   static_cast<unsigned long long>(cuts[i]), hex) < 0)
            return false;
        at += cuts[i];
    }
    return true;
}

// Cuts the file as blocklets_check_file does: whenever fewer than max bytes
// are left unparsed and the file is not exhausted, the blocklets cut so far
// are hashed and printed and up to 1 MiB more is read behind the rest.
ml_error_stack *cut_file(blocklet_parser *parser, const char *path, bool *output_ok) {
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, FILE_RDONLY | FILE_BINARY);
    if (e != nullptr) return e;
    const uint64_t max = blocklet_parser_get_max(parser);
    std::vector<uint8_t> buffer(max + kPiece);
    std::vector<uint64_t> cuts;
    uint64_t start = 0, end = 0, offset = 0;  // buffer[start .. end) is at file offset
    bool exhausted = false;
    *output_ok = true;
    for (;;) {
        if (end - start < max && !exhausted) {
            uint64_t done = 0;
            for (uint64_t c : cuts) done += c;
            *output_ok = *output_ok && print_blocklets(buffer.data() + start - done,
                                                       offset - done, cuts);
            cuts.clear();
            memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
            int64_t got = 0;
            e = file_read(f, buffer.data() + end, buffer.size() - end, &got);
            if (e != nullptr) break;
            if (got <= 0) exhausted = true;
            end += got > 0 ? static_cast<uint64_t>(got) : 0;
            continue;
        }
        if (end == start) break;
        uint64_t length = blocklet_parser_parse(parser, buffer.data() + start, end - start);
        if (length == 0 || length > end - start) abort();  // the parsers never do this
        cuts.push_back(length);
        start += length;
        offset += length;
    }
    if (e == nullptr) {
        uint64_t done = 0;
        for (uint64_t c : cuts) done += c;
        *output_ok = *output_ok && print_blocklets(buffer.data() + start - done, offset - done, cuts);
    }
    return ml_error_stack_keep_first(e, file_close(f));
}

int run(const options &o) {
    pf_entry entry = blocklet_parser_find_by_name(o.parser);
    if (entry == nullptr) return usage("parser not available");
    blocklet_parser *parser = blocklet_parser_create(entry);
    uint64_t min = o.has[0] ? o.value[0] : blocklet_parser_get_min(parser);
    uint64_t mean = o.has[1] ? o.value[1] : blocklet_parser_get_mean(parser);
    uint64_t max = o.has[2] ? o.value[2] : blocklet_parser_get_max(parser);
    ml_error_stack *e = blocklet_parser_check_lengths(entry, min, mean, max);
    if (e != nullptr) {
        print_error(e);
        blocklet_parser_destroy(parser);
        return 2;
    }
    if (o.has[0]) blocklet_parser_set_min(parser, min);
    if (o.has[1]) blocklet_parser_set_mean(parser, mean);
    if (o.has[2]) blocklet_parser_set_max(parser, max);
    bool output_ok = true;
    e = cut_file(parser, o.path, &output_ok);
    int status = 0;
    if (e != nullptr) {
        print_error(e);
        status = 1;
    }
    if (fflush(stdout) != 0 || !output_ok) {
        fprintf(stderr, "blocklet-cut: cannot write the output: %s\n", strerror(errno));
        status = 1;
    }
    blocklet_parser_destroy(parser);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (const char *why = option_error(argc, argv, &o)) return usage(why);
    if (!usebanks_initialise(0, MB_NO_LIMIT)) {
        fprintf(stderr, "blocklet-cut: cannot start the memory banks\n");
        return 1;
    }
    file_package_initialise();
    int status = run(o);
    file_package_finalise();
    usebanks_finalise();
    return status;
}
