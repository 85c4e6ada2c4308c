// corvane_bpadmin: the Blockpool maintenance command, an administrator's
// program beside the stand-in appliance. It opens a session on a Blockpool
// (a server as the client library connects, or a local directory) and runs
// one maintenance command on it. Each group of commands lives in its own
// file; the command table and the session opening are in bpadmin.cpp, the
// process entry in bpadmin_main.cpp.
//
// Invariants: a command prints the operation's own texts to out and its
// error to err, returns the process exit status (0 success), and never
// closes the session (the caller ends it). A password never appears on the
// command line: it comes from a file or from the environment.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

struct bp_credential_t;
struct bp_handle_t;
struct bp_session_handle_t;
struct ml_error_stack;

struct bpadmin_t {
    bp_session_handle_t *session;
    FILE *out;
    FILE *err;
    // Set by SIGINT; commands that poll a long server operation cancel it.
    volatile sig_atomic_t *interrupted;
};

typedef int (*bpadmin_command_t)(bpadmin_t *admin, int argc, char **argv);

// Where the session goes: a server (host, port, virtual server, security
// method and credential text) or a local Blockpool directory.
struct bpadmin_connection_t {
    std::string host;
    uint16_t port = 1062;
    std::string vserver = "default";
    std::string security;        // method name; empty lets the client choose
    std::string password_file;   // first line is the credential text
    std::string local;           // a Blockpool directory instead of a server (made absolute)
    uint32_t read_timeout_s = 86400;  // maintenance waits are long
};

// The password variable read when no --password-file is given.
constexpr const char *BPADMIN_PASSWORD_VARIABLE = "CORVANE_BP_PASSWORD";

// An open session: handle, session handle (in TransactionStart) and the
// credential they borrow.
struct bpadmin_session_t {
    bp_credential_t *credential = nullptr;
    bp_handle_t *handle = nullptr;
    bp_session_handle_t *session = nullptr;
    bool opened = false;
};

// Parses the connection options in front of the command; returns the index
// of the command word, or -1 after printing the problem to err.
int bpadmin_parse_connection(int argc, char **argv, bpadmin_connection_t *connection, FILE *err);
// The credential text: the first line of the password file, else the
// password variable, else empty.
ml_error_stack *bpadmin_read_credential_text(const bpadmin_connection_t *connection, std::string *text);
// Connects, opens and starts a session's transaction; on error nothing is
// left open.
ml_error_stack *bpadmin_open(const bpadmin_connection_t *connection, FILE *progress,
                             bpadmin_session_t *session);
// Finishes the transaction and closes everything; the first error.
ml_error_stack *bpadmin_close(bpadmin_session_t *session);
// Connects to the server without opening its Blockpool (session->handle
// connected, nothing opened); on error nothing is left connected. A
// Blockpool directory (local) has no connection: not for it.
ml_error_stack *bpadmin_connect(const bpadmin_connection_t *connection, bpadmin_session_t *session);
// Ends what bpadmin_connect made.
void bpadmin_disconnect(bpadmin_session_t *session);
// "E: ..." (or "S: ..." for a severe one) on err; destroys the error.
void bpadmin_print_error(bpadmin_t *admin, ml_error_stack *error);
// The whole program; SIGINT sets *interrupted and the termination check of
// the calling thread.
int bpadmin_run(int argc, char **argv, FILE *out, FILE *err, volatile sig_atomic_t *interrupted);
// Installs the SIGINT handler that sets *interrupted and the calling
// thread's cancel flag.
void bpadmin_install_interrupt(volatile sig_atomic_t *interrupted);

// bpadmin_verify.cpp
int bpadmin_verify(bpadmin_t *admin, int argc, char **argv);
int bpadmin_compact(bpadmin_t *admin, int argc, char **argv);
// bpadmin_report.cpp
int bpadmin_report(bpadmin_t *admin, int argc, char **argv);
int bpadmin_blobs_report(bpadmin_t *admin, int argc, char **argv);
int bpadmin_dump(bpadmin_t *admin, int argc, char **argv);
// "report" where the session could not be opened (open_error, taken): the
// report's parts that need no pool, from the server (a connection that
// opens nothing) or of the directory, and the Blockpool's part the open's
// refusal, printed whole; the refusal also on err as the open's error.
// Exit status 1 (a report with a fault), or as before for a command word
// that is no pool report (2 for a bad one).
int bpadmin_report_unopened(bpadmin_t *admin, const bpadmin_connection_t *connection, int argc, char **argv,
                            ml_error_stack *open_error);
// bpadmin_blobs.cpp
int bpadmin_delete(bpadmin_t *admin, int argc, char **argv);
int bpadmin_defrag(bpadmin_t *admin, int argc, char **argv);
int bpadmin_query(bpadmin_t *admin, int argc, char **argv);
// bpadmin_liberate.cpp
int bpadmin_liberate(bpadmin_t *admin, int argc, char **argv);
