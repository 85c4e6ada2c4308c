// SBT host: a small program that plays RMAN against the plug-in library.
//
// It loads the library with dlopen, calls sbtinit with init items, checks the
// output items and takes the entry table, allocates a zero-filled context of
// the announced size, and runs the operations named on its command line in
// order (sbtinit2 first unless told otherwise). Every result is printed as
// one line; a failed operation prints sbterror's code and text and the
// program exits non-zero (after the remaining operations with --keep-going).
//
//   sbthost [options] OPERATION...
//   options:  --lib PATH          the library (default: libcorvanesbt.so)
//             --init-trace PATH   init item 2 (repeatable; the last counts)
//             --init-null-items   call sbtinit without an input list
//             --init-null-out     call sbtinit without an output pointer
//             --level N           session item 1 (SBT trace level)
//             --env TEXT          session item 6 (environment settings)
//             --trace PATH        session item 7 (SBT trace file)
//             --shared-buffers    session item 5
//             --keep-going        run every operation even after a failure
//   operations: init2 | command TEXT | error | end [FLAGS] | reinit | table
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/rman/sbt.h"

namespace {

struct Host {
    void *lib = nullptr;
    sbtinit_fn init = nullptr;
    sbt_item *init_out = nullptr;
    const sbt_entry_table *table = nullptr;
    uint64_t ctx_size = 0;
    void *ctx = nullptr;
    // session items
    bool have_level = false;
    uint64_t level = 0;
    std::vector<std::string> env;
    std::string trace;
    bool shared_buffers = false;
    bool keep_going = false;
};

void report_error(Host &h, const char *op) {
    uint64_t code = 0;
    char *text = nullptr;
    int rc = h.table->sbterror(h.ctx, 0, &code, &text);
    if (rc == 0)
        printf("FAILED %s: code %llu: %s\n", op, static_cast<unsigned long long>(code),
               text ? text : "");
    else
        printf("FAILED %s: no error recorded\n", op);
}

bool check(Host &h, const char *op, int rc) {
    if (rc == 0) {
        printf("OK %s\n", op);
        return true;
    }
    report_error(h, op);
    return false;
}

bool op_init2(Host &h, const std::vector<std::string> &) {
    std::vector<sbt_item> items;
    if (h.have_level) items.push_back({SBT_SESS_TRACE_LEVEL, reinterpret_cast<uint64_t>(&h.level)});
    for (const std::string &e : h.env) items.push_back({SBT_SESS_ENV, reinterpret_cast<uint64_t>(e.c_str())});
    if (!h.trace.empty())
        items.push_back({SBT_SESS_TRACE_FILE, reinterpret_cast<uint64_t>(h.trace.c_str())});
    if (h.shared_buffers) items.push_back({SBT_SESS_SHARED_BUF, 0});
    items.push_back({SBT_END, 0});
    sbt_item *out = nullptr;
    int rc = h.table->sbtinit2(h.ctx, 0, items.data(), &out);
    if (rc == 0 && (!out || out->type != SBT_END)) {
        printf("FAILED init2: output list does not hold the end item\n");
        return false;
    }
    return check(h, "init2", rc);
}

bool op_command(Host &h, const std::vector<std::string> &args) {
    return check(h, "command", h.table->sbtcommand(h.ctx, 0, args[0].c_str()));
}

bool op_error(Host &h, const std::vector<std::string> &) {
    uint64_t code = 12345;
    char *text = nullptr;
    int rc = h.table->sbterror(h.ctx, 0, &code, &text);
    if (rc == 0)
        printf("sbterror rc 0 code %llu text %s\n", static_cast<unsigned long long>(code), text);
    else
        printf("sbterror rc %d code %llu\n", rc, static_cast<unsigned long long>(code));
    return true;
}

bool op_end(Host &h, const std::vector<std::string> &args) {
    uint64_t flags = args.empty() ? 0 : strtoull(args[0].c_str(), nullptr, 0);
    return check(h, "end", h.table->sbtend(h.ctx, flags));
}

bool op_reinit(Host &h, const std::vector<std::string> &) {
    sbt_item in[] = {{SBT_INIT_END, 0}};
    sbt_item *out = nullptr;
    uint64_t code = 0;
    int rc = h.init(&code, in, &out);
    printf("reinit rc %d same-list %s\n", rc, out == h.init_out ? "yes" : "no");
    return rc == 0;
}

bool op_table(Host &h, const std::vector<std::string> &) {
    const void *const *slots = reinterpret_cast<const void *const *>(h.table);
    std::string set;
    for (int i = 0; i < SBT_ENTRY_SLOTS; i++) set += slots[i] ? '1' : '0';
    printf("entry slots %s\n", set.c_str());
    return true;
}

struct Operation {
    const char *name;
    size_t nargs;      // required arguments
    size_t optional;   // optional arguments after them
    std::function<bool(Host &, const std::vector<std::string> &)> run;
};

const Operation kOperations[] = {
    {"init2", 0, 0, op_init2},  {"command", 1, 0, op_command}, {"error", 0, 0, op_error},
    {"end", 0, 1, op_end},      {"reinit", 0, 0, op_reinit},   {"table", 0, 0, op_table},
};

const Operation *find_operation(const char *name) {
    for (const Operation &o : kOperations)
        if (strcmp(o.name, name) == 0) return &o;
    return nullptr;
}

int usage() {
    fprintf(stderr, "usage: sbthost [--lib PATH] [--init-trace PATH] [--level N] [--env TEXT] "
                    "[--trace PATH] [--keep-going] OPERATION...\n");
    return 2;
}

bool print_init_items(Host &h) {
    bool ok = true;
    for (sbt_item *it = h.init_out;; it++) {
        switch (it->type) {
        case SBT_INITO_MMS_NAME:
            printf("init item 5 %s\n", reinterpret_cast<const char *>(it->value));
            break;
        case SBT_INITO_MMS_VERSION:
        case SBT_INITO_MAX_BLOCK:
        case SBT_INITO_CTX_SIZE:
            printf("init item %llu %#llx\n", static_cast<unsigned long long>(it->type),
                   static_cast<unsigned long long>(*reinterpret_cast<uint64_t *>(it->value)));
            if (it->type == SBT_INITO_CTX_SIZE) h.ctx_size = *reinterpret_cast<uint64_t *>(it->value);
            break;
        case SBT_INITO_ENTRY_TABLE:
            printf("init item 6 table\n");
            h.table = reinterpret_cast<const sbt_entry_table *>(it->value);
            break;
        case SBT_INITO_END: printf("init item 1\n"); break;
        default:
            printf("init item %llu unexpected\n", static_cast<unsigned long long>(it->type));
            ok = false;
            break;
        }
        if (it->type == SBT_INITO_END) break;
    }
    if (!h.table || h.ctx_size == 0) {
        printf("FAILED init: no entry table or context size\n");
        return false;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Host h;
    std::string lib = "libcorvanesbt.so";
    std::vector<std::string> init_traces;
    bool null_items = false, null_out = false;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        std::string opt = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (opt == "--lib" && (v = value())) lib = v;
        else if (opt == "--init-trace" && (v = value())) init_traces.push_back(v);
        else if (opt == "--init-null-items") null_items = true;
        else if (opt == "--init-null-out") null_out = true;
        else if (opt == "--level" && (v = value())) { h.have_level = true; h.level = strtoull(v, nullptr, 0); }
        else if (opt == "--env" && (v = value())) h.env.push_back(v);
        else if (opt == "--trace" && (v = value())) h.trace = v;
        else if (opt == "--shared-buffers") h.shared_buffers = true;
        else if (opt == "--keep-going") h.keep_going = true;
        else return usage();
    }

    h.lib = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h.lib) {
        fprintf(stderr, "sbthost: cannot load %s: %s\n", lib.c_str(), dlerror());
        return 1;
    }
    h.init = reinterpret_cast<sbtinit_fn>(dlsym(h.lib, "sbtinit"));
    if (!h.init) {
        fprintf(stderr, "sbthost: no sbtinit in %s\n", lib.c_str());
        return 1;
    }
    std::vector<sbt_item> in;
    for (const std::string &t : init_traces)
        in.push_back({SBT_INIT_TRACE_FILE, reinterpret_cast<uint64_t>(t.c_str())});
    in.push_back({SBT_INIT_END, 0});
    uint64_t code = 0;
    int rc = h.init(&code, null_items ? nullptr : in.data(), null_out ? nullptr : &h.init_out);
    if (rc != 0) {
        printf("FAILED sbtinit: rc %d code %llu\n", rc, static_cast<unsigned long long>(code));
        return 1;
    }
    printf("OK sbtinit\n");
    if (!print_init_items(h)) return 1;
    h.ctx = calloc(1, h.ctx_size);
    if (!h.ctx) return 1;

    bool all_ok = true;
    while (i < argc) {
        const Operation *op = find_operation(argv[i]);
        if (!op) {
            fprintf(stderr, "sbthost: unknown operation %s\n", argv[i]);
            free(h.ctx);
            return usage();
        }
        i++;
        std::vector<std::string> args;
        for (size_t k = 0; k < op->nargs; k++) {
            if (i >= argc) {
                fprintf(stderr, "sbthost: %s needs %zu argument(s)\n", op->name, op->nargs);
                free(h.ctx);
                return usage();
            }
            args.push_back(argv[i++]);
        }
        for (size_t k = 0; k < op->optional && i < argc && !find_operation(argv[i]); k++)
            args.push_back(argv[i++]);
        if (!op->run(h, args)) {
            all_ok = false;
            if (!h.keep_going) break;
        }
    }
    fflush(stdout);
    free(h.ctx);
    return all_ok ? 0 : 1;
}
