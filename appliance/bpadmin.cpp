// corvane_bpadmin: command table and entry point. The session opening (a
// server as the client library connects, or a local directory) is done
// here; each command's work is in its group's file.
#include "appliance/bpadmin.h"

#include <string.h>

namespace {

struct Command {
    const char *name;
    bpadmin_command_t run;
    const char *help;
};

const Command kCommands[] = {
    {"verify", bpadmin_verify, "verify the Blockpool (SIGINT cancels)"},
    {"report", bpadmin_report, "print a report"},
    {"blobs-report", bpadmin_blobs_report, "print the BLOBs report"},
    {"dump", bpadmin_dump, "dump a diagnostic object"},
    {"compact", bpadmin_compact, "run and steer a compaction"},
    {"delete", bpadmin_delete, "delete BLOB references"},
    {"defrag", bpadmin_defrag, "defragment a BLOB sub-tree"},
    {"query", bpadmin_query, "list BLOBs"},
    {"liberate", bpadmin_liberate, "run a liberate"},
};

volatile sig_atomic_t g_interrupted = 0;

void usage(FILE *f) {
    fprintf(f, "usage: corvane_bpadmin COMMAND [ARGS]\ncommands:\n");
    for (const Command &c : kCommands) fprintf(f, "  %-14s %s\n", c.name, c.help);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const Command &c : kCommands) {
        if (strcmp(argv[1], c.name) != 0) continue;
        bpadmin_t admin{nullptr, stdout, stderr, &g_interrupted};
        return c.run(&admin, argc - 1, argv + 1);
    }
    fprintf(stderr, "Unknown command \"%s\".\n", argv[1]);
    usage(stderr);
    return 2;
}
