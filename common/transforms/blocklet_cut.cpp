// blocklet-cut: shows where a blocklet parser cuts a file.
//
//   blocklet-cut [--parser flex5|fixed|md5] [--min N --mean N --max N] FILE
//
// Prints one line per blocklet, "OFFSET LENGTH MD5" (decimal offset and
// length, the MD5 as 32 lower-case hexadecimal digits). The file is read in
// pieces with at least the maximum blocklet length ahead of every cut, so the
// output does not depend on how the reads fall. Lengths not given keep the
// parser's defaults; all of them are checked before the parser is set up.
// The Fixed parser takes its length from --mean alone.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/blocklets.h"

namespace {

constexpr int32_t kMd5 = 9;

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
    blocklets *b = nullptr;
    e = blocklets_create(nullptr, parser, kMd5, BLOCKLETS_MODE_SYNCHRONOUS, 64, 1, &b);
    int status = 0;
    if (e == nullptr) e = blocklets_check_file(b, o.path);
    if (e != nullptr) {
        print_error(e);
        status = 1;
    } else {
        uint64_t length = 0, offset = 0;
        uint8_t hash[16];
        for (uint64_t n = 0; blocklets_get(b, n, &length, hash); ++n) {
            blocklets_get_offset(b, n, &offset);
            char hex[33];
            for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", hash[i]);
            printf("%llu %llu %s\n", static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(length), hex);
        }
        if (fflush(stdout) != 0) {
            fprintf(stderr, "blocklet-cut: cannot write the output: %s\n", strerror(errno));
            status = 1;
        }
    }
    if (b != nullptr) blocklets_destroy(b);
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
    ml_thread_package_init();
    file_package_initialise();
    int status = run(o);
    file_package_finalise();
    ml_thread_package_fini();
    usebanks_finalise();
    return status;
}
