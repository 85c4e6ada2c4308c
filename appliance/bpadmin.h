// corvane_bpadmin: the maintenance command of the stand-in appliance. It
// opens a session on a Blockpool (a server as the client library connects,
// or a local directory) and runs one maintenance command on it. Each group
// of commands lives in its own file; the command table is in bpadmin.cpp.
//
// Invariants: a command prints the operation's own texts to out and its
// error to err, returns the process exit status (0 success), and never
// closes the session (the caller ends it).
#pragma once

#include <signal.h>
#include <stdio.h>

struct bp_session_handle_t;

struct bpadmin_t {
    bp_session_handle_t *session;
    FILE *out;
    FILE *err;
    // Set by SIGINT; commands that poll a long server operation cancel it.
    volatile sig_atomic_t *interrupted;
};

typedef int (*bpadmin_command_t)(bpadmin_t *admin, int argc, char **argv);

// bpadmin_verify.cpp
int bpadmin_verify(bpadmin_t *admin, int argc, char **argv);
int bpadmin_compact(bpadmin_t *admin, int argc, char **argv);
// bpadmin_report.cpp
int bpadmin_report(bpadmin_t *admin, int argc, char **argv);
int bpadmin_blobs_report(bpadmin_t *admin, int argc, char **argv);
int bpadmin_dump(bpadmin_t *admin, int argc, char **argv);
// bpadmin_blobs.cpp
int bpadmin_delete(bpadmin_t *admin, int argc, char **argv);
int bpadmin_defrag(bpadmin_t *admin, int argc, char **argv);
int bpadmin_query(bpadmin_t *admin, int argc, char **argv);
// bpadmin_liberate.cpp
int bpadmin_liberate(bpadmin_t *admin, int argc, char **argv);
