// corvane_bpadmin: command table, connection options and the session
// opening. A session goes to a Blockpool server as the client library
// connects (host, port, virtual server, security method and a credential
// read from a file or the environment, never from the command line) or to
// a local Blockpool directory; each command's work is in its group's file.
//
// Invariants: the credential text is wiped before its memory goes; a
// session that failed to open leaves nothing connected; the read time-out of
// a server session is long, since maintenance replies wait for whole
// operations on the server.
#include "bpadmin/bpadmin.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_library.h"
#include "blockpool/core/bp_param.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_server_access.h"
#include "common/containers/file.h"
#include "common/runtime/merilib.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"

namespace {

// One command: the word typed, the function that runs it and its line in the usage text. The
// function gets the command word as its argv[0] and returns the exit status.
struct Command {
    const char *name;
    bpadmin_command_t run;
    const char *help;
};

// Both the usage text and the lookup in bpadmin_run walk this table, so a new command needs only a
// row here. Names are compared whole, without abbreviations.
const Command kCommands[] = {
    {"verify", bpadmin_verify, "verify the Blockpool (SIGINT cancels)"},
    {"report", bpadmin_report, "print a report"},
    {"blobs-report", bpadmin_blobs_report, "print the BLOBs report"},
    {"dump", bpadmin_dump, "dump a diagnostic object"},
    {"compact", bpadmin_compact, "run and steer a compaction"},
    {"delete", bpadmin_delete, "delete BLOB references (no count: ALL of them)"},
    {"defrag", bpadmin_defrag, "defragment a BLOB sub-tree"},
    {"query", bpadmin_query, "list BLOBs"},
    {"liberate", bpadmin_liberate, "run a liberate"},
};

void usage(FILE *f) {
    fprintf(f,
            "usage: corvane_bpadmin CONNECTION COMMAND [ARGS]\n"
            "connection:\n"
            "  --host HOST            Blockpool server\n"
            "  --port N               its port (default 1062)\n"
            "  --vserver ID           virtual server (default \"default\")\n"
            "  --security METHOD      None, SHA-AES, SHA-NONE, SHA256-AES256, SHA256-NONE or\n"
            "                         TLS-SHA256-AES256 (default: the client chooses)\n"
            "  --password-file FILE   the password (or, for TLS, the certificate file list)\n"
            "                         on the file's first line; without it the variable\n"
            "                         %s is read\n"
            "  --timeout SECONDS      read time-out of the server's replies (default 86400)\n"
            "  --local DIR            a local Blockpool directory instead of a server\n"
            "commands:\n",
            BPADMIN_PASSWORD_VARIABLE);
    for (const Command &c : kCommands) fprintf(f, "  %-14s %s\n", c.name, c.help);
}

// What SIGINT sets: the caller's flag through g_interrupted, and g_cancel, which the runtime
// library watches for the thread that installed the handler. Both are volatile because the handler
// changes them behind the running code.
volatile sig_atomic_t *g_interrupted = nullptr;
volatile uint8_t g_cancel = 0;

// Does nothing but store to the two flags, since a signal handler may not allocate, print or take
// locks. The running command has to notice the flags itself.
void on_interrupt(int) {
    if (g_interrupted != nullptr) *g_interrupted = 1;
    g_cancel = 1;
}

// Accepts plain decimal digits within [lo, hi] and leaves *out untouched otherwise. The first
// character is checked because strtoull would skip blanks and take a sign, turning "-1" into a
// huge number; the end check refuses "80x", and errno catches a value beyond 64 bits.
bool parse_number(const char *text, uint64_t lo, uint64_t hi, uint64_t *out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// OPENSSL_cleanse is used because a plain memset just before the memory is given up may be
// optimised away. It has to run before clear(), while size() still tells how many bytes to wipe.
void wipe(std::string *s) {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

}  // namespace

// Fills c from the options before the command word and returns that word's index in argv, or -1
// once a message or the usage text is printed. Options not given leave their field of c as it was,
// so c must come in with its defaults.
int bpadmin_parse_connection(int argc, char **argv, bpadmin_connection_t *c, FILE *err) {
    enum { O_HOST = 1, O_PORT, O_VSERVER, O_SECURITY, O_PASSWORD_FILE, O_TIMEOUT, O_LOCAL, O_HELP };
    static const option kOptions[] = {
        {"host", required_argument, nullptr, O_HOST},
        {"port", required_argument, nullptr, O_PORT},
        {"vserver", required_argument, nullptr, O_VSERVER},
        {"security", required_argument, nullptr, O_SECURITY},
        {"password-file", required_argument, nullptr, O_PASSWORD_FILE},
        {"timeout", required_argument, nullptr, O_TIMEOUT},
        {"local", required_argument, nullptr, O_LOCAL},
        {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0},
    };
    // getopt keeps its position in globals, so it is set back for a process that parses more than
    // once. Its own messages are turned off because ours go to err.
    optind = 1;
    opterr = 0;
    for (;;) {
        // "+": stop at the command word; its own options follow it.
        int o = getopt_long(argc, argv, "+", kOptions, nullptr);
        if (o == -1) break;
        uint64_t n = 0;
        switch (o) {
        case O_HOST: c->host = optarg; break;
        case O_PORT:
            if (!parse_number(optarg, 1, 65535, &n)) {
                fprintf(err, "Invalid port \"%s\".\n", optarg);
                return -1;
            }
            c->port = uint16_t(n);
            break;
        case O_VSERVER: c->vserver = optarg; break;
        case O_SECURITY:
            // The name is checked here, so that a misspelling is reported before any connection is
            // tried, but it is kept as text: bp_credential_create takes the name.
            if (bp_security_method_from_name(optarg) == 0) {
                fprintf(err, "Invalid security method \"%s\".\n", optarg);
                return -1;
            }
            c->security = optarg;
            break;
        case O_PASSWORD_FILE: c->password_file = optarg; break;
        case O_TIMEOUT:
            // The range fits the 32-bit field, so the cast below loses nothing; 0 is refused.
            if (!parse_number(optarg, 1, 0xFFFFFFFFu, &n)) {
                fprintf(err, "Invalid time-out \"%s\".\n", optarg);
                return -1;
            }
            c->read_timeout_s = uint32_t(n);
            break;
        case O_LOCAL: {
            // The store takes absolute directories only; a relative one is
            // taken from the working directory.
            std::error_code failed;
            const std::filesystem::path dir = std::filesystem::absolute(optarg, failed);
            // With /srv as the working directory, "pool/../data" becomes "/srv/data". An empty
            // argument stays empty instead of turning into the working directory, and then counts
            // as not given in the check after the loop.
            c->local = failed || *optarg == '\0' ? std::string(optarg) : dir.lexically_normal().string();
            break;
        }
        case O_HELP: usage(err); return -1;
        default:
            fprintf(err, "Unknown or incomplete option \"%s\".\n", argv[optind - 1]);
            return -1;
        }
    }
    // The two sides are equal when both were given or neither was; exactly one of them must be
    // there.
    if (c->host.empty() == c->local.empty()) {
        fprintf(err, "Give either --host or --local.\n");
        return -1;
    }
    if (!c->local.empty() && (!c->security.empty() || !c->password_file.empty())) {
        fprintf(err, "A local Blockpool takes no credential.\n");
        return -1;
    }
    if (optind >= argc) {
        fprintf(err, "No command given.\n");
        return -1;
    }
    // For "corvane_bpadmin --local /p query x" this is 3, and bpadmin_run passes on two arguments,
    // "query" and "x".
    return optind;
}

// Gets the credential from the password file's first line or, if no file was named, from the
// environment variable. A variable that is not set gives an empty text and no error. The caller
// must wipe the text after use.
ml_error_stack *bpadmin_read_credential_text(const bpadmin_connection_t *c, std::string *text) {
    text->clear();
    if (c->password_file.empty()) {
        const char *v = getenv(BPADMIN_PASSWORD_VARIABLE);
        if (v != nullptr) *text = v;
        return nullptr;
    }
    int fd = open(c->password_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Cannot read the password file \"%s\": %s.",
                                     c->password_file.c_str(), strerror(errno));
    struct stat st;
    // The check is made on the open descriptor, so it is about the very file that is read next,
    // even if the path is changed meanwhile. Any permission for group or others refuses the file:
    // 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        close(fd);
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "The password file \"%s\" must be a regular file of mode 0600 or stricter.",
                                     c->password_file.c_str());
    }
    // There is a single read, so the first line has to end within 4096 bytes.
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n < 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Cannot read the password file \"%s\".",
                                     c->password_file.c_str());
    // Stopping at '\r' as well keeps a file with CRLF line ends from adding a character to the
    // password. An empty file gives an empty text.
    size_t end = 0;
    while (end < size_t(n) && buffer[end] != '\n' && buffer[end] != '\r') ++end;
    text->assign(buffer, end);
    // The stack buffer held the credential too, and maybe later lines of the file, so the whole of
    // it is wiped once the text is copied.
    OPENSSL_cleanse(buffer, sizeof buffer);
    return nullptr;
}

// Connects, opens the pool, creates the session and starts the transaction that bpadmin_close
// later finishes. s must come in empty. On success s owns the handle, the session and the
// credential; on failure they are released and their pointers cleared, and the error is returned
// to the caller, who owns it.
ml_error_stack *bpadmin_open(const bpadmin_connection_t *c, FILE *progress, bpadmin_session_t *s) {
    const bool local = !c->local.empty();
    ml_error_stack *e = nullptr;
    if (!local) {
        std::string text;
        e = bpadmin_read_credential_text(c, &text);
        if (e == nullptr) e = bp_credential_create(c->security.c_str(), text.c_str(), &s->credential);
        // Wiped whether or not the credential was created; from here on only the credential object
        // carries the secret.
        wipe(&text);
        if (e != nullptr) return e;
    }
    s->handle = bp_handle_create(local ? BP_HANDLE_TYPE_LOCAL : BP_HANDLE_TYPE_REMOTE, nullptr, "bpadmin",
                                 nullptr);
    // The time-out is set before connecting, so it is in place for the first reply. If this fails,
    // the connect below is skipped but info is still created and destroyed.
    if (!local) e = bp_handle_set_socket_option(s->handle, BP_CLIENT_OPTION_READ_TIMEOUT, c->read_timeout_s);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = local ? BP_HANDLE_TYPE_LOCAL : BP_HANDLE_TYPE_REMOTE;
    if (local) {
        rope_set_cstr(info->root_directory, c->local.c_str());
    } else {
        rope_set_cstr(info->host_name, c->host.c_str());
        rope_set_cstr(info->server_id, c->vserver.c_str());
        info->port = c->port;
        info->credential = s->credential;
        info->difference_protocol = 4;
    }
    o_stream *out = nullptr;
    if (progress != nullptr) {
        out = os_create();
        os_att_file(out, file_get_console(progress == stdout ? 0 : 2));
    }
    if (e == nullptr)
        e = bp_handle_connect_and_open(s->handle, info, nullptr, BP_HANDLE_OPEN_DEFAULT, bp_handle_get_log(s->handle),
                                       out);
    if (out != nullptr) os_destroy(out);
    // info only borrowed the credential, which s goes on owning, so it is taken out before info is
    // destroyed.
    info->credential = nullptr;
    bp_connect_info_destroy(info);
    if (e == nullptr) {
        // Recorded as soon as the pool is open, so that a failure in the session steps below makes
        // the cleanup close it again.
        s->opened = true;
        e = bp_session_handle_create(s->handle, bp_handle_get_log(s->handle), &s->session);
        if (e == nullptr) {
            e = bp_session_handle_transaction_start(s->session);
            if (e != nullptr) {
                // The session's own error is dropped here, so that the caller sees why the
                // transaction could not start.
                ml::ErrorStackPtr(bp_session_handle_destroy(s->session, bp_handle_get_log(s->handle)));
                s->session = nullptr;
            }
        }
    }
    // Releases in the order pool, handle, credential. The pool is closed only if it was opened,
    // and an error from closing is discarded in favour of the first one.
    if (e != nullptr) {
        if (s->opened)
            ml::ErrorStackPtr(bp_handle_close_and_disconnect(s->handle, bp_handle_get_log(s->handle), nullptr));
        s->opened = false;
        bp_handle_destroy(s->handle);
        s->handle = nullptr;
        if (s->credential != nullptr) bp_credential_destroy(s->credential);
        s->credential = nullptr;
    }
    return e;
}

// Reaches a server without opening its pool or creating a session, so s->opened and s->session
// stay as they were. It always works with a remote handle and never looks at c->local. A
// connection made here is ended with bpadmin_disconnect.
ml_error_stack *bpadmin_connect(const bpadmin_connection_t *c, bpadmin_session_t *s) {
    std::string text;
    ml_error_stack *e = bpadmin_read_credential_text(c, &text);
    if (e == nullptr) e = bp_credential_create(c->security.c_str(), text.c_str(), &s->credential);
    wipe(&text);
    if (e != nullptr) return e;
    s->handle = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "bpadmin", nullptr);
    e = bp_handle_set_socket_option(s->handle, BP_CLIENT_OPTION_READ_TIMEOUT, c->read_timeout_s);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_REMOTE;
    rope_set_cstr(info->host_name, c->host.c_str());
    rope_set_cstr(info->server_id, c->vserver.c_str());
    info->port = c->port;
    info->credential = s->credential;
    info->difference_protocol = 4;
    if (e == nullptr) e = bp_handle_connect(s->handle, info);
    info->credential = nullptr;
    bp_connect_info_destroy(info);
    // Releases the handle and the credential, so after a failure the caller has only the error to
    // deal with.
    if (e != nullptr) bpadmin_disconnect(s);
    return e;
}

// The counterpart of bpadmin_connect. It reports no error and clears both pointers, so a second
// call does nothing. It neither finishes a transaction nor closes a pool; a session from
// bpadmin_open needs bpadmin_close.
void bpadmin_disconnect(bpadmin_session_t *s) {
    if (s->handle != nullptr) {
        ml::ErrorStackPtr(bp_handle_disconnect(s->handle));
        bp_handle_destroy(s->handle);
    }
    s->handle = nullptr;
    if (s->credential != nullptr) bp_credential_destroy(s->credential);
    s->credential = nullptr;
}

// Finishes the transaction, destroys the session, closes the pool and releases the rest, going on
// after an error and returning the first one. Each part is cleared once released, so calling it on
// a closed or never opened session is harmless.
ml_error_stack *bpadmin_close(bpadmin_session_t *s) {
    ml_error_stack *e = nullptr;
    if (s->session != nullptr) {
        e = bp_session_handle_transaction_finish(s->session);
        // A lost connection gets no further words.
        const bool lost = e != nullptr && bp_error_is_network_error(ml_error_stack_code(e));
        e = ml_error_stack_keep_first(e, bp_session_handle_destroy(s->session, bp_handle_get_log(s->handle)));
        s->session = nullptr;
        // After a network error the handle is aborted instead of closed, since closing would have
        // to talk to the server. Clearing opened makes the block below skip the normal close.
        if (lost && s->opened) {
            e = ml_error_stack_keep_first(e, bp_handle_abort(s->handle));
            s->opened = false;
        }
    }
    if (s->opened) {
        e = ml_error_stack_keep_first(e, bp_handle_close_and_disconnect(s->handle, bp_handle_get_log(s->handle),
                                                                        nullptr));
        s->opened = false;
    }
    if (s->handle != nullptr) bp_handle_destroy(s->handle);
    s->handle = nullptr;
    if (s->credential != nullptr) bp_credential_destroy(s->credential);
    s->credential = nullptr;
    return e;
}

// Takes over the error and frees it on return, so the caller must not use it afterwards; null is
// ignored. The line starts with S for a severe error and E for others.
void bpadmin_print_error(bpadmin_t *admin, ml_error_stack *error) {
    if (error == nullptr) return;
    const ml::ErrorStackPtr owned(error);
    const char *text = ml_error_stack_text(error, 1);
    fprintf(admin->err, "%s: %s\n", bp_error_is_severe(ml_error_stack_code(error)) ? "S" : "E", text);
}

// The flags are set up before the handler is installed, so an early SIGINT already finds the
// caller's pointer and is not erased by the reset of g_cancel. The zeroed sa_flags leave out
// SA_RESTART, so a blocking system call can return early with EINTR.
void bpadmin_install_interrupt(volatile sig_atomic_t *interrupted) {
    g_interrupted = interrupted;
    g_cancel = 0;
    ms_set_thread_cancel_flag(&g_cancel);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

// Runs one command from start to end and returns the exit status: 2 for a wrong command line, 1
// when starting, opening or closing fails, otherwise what the command returned. The command word
// is looked up before the libraries start, so a typing error costs no connection.
int bpadmin_run(int argc, char **argv, FILE *out, FILE *err, volatile sig_atomic_t *interrupted) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        usage(out);
        return 0;
    }
    bpadmin_connection_t connection;
    int at = bpadmin_parse_connection(argc, argv, &connection, err);
    if (at < 0) {
        usage(err);
        return 2;
    }
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (strcmp(argv[at], c.name) == 0) command = &c;
    if (command == nullptr) {
        fprintf(err, "Unknown command \"%s\".\n", argv[at]);
        usage(err);
        return 2;
    }
    if (!merilib_initialise()) {
        fprintf(err, "Cannot start the runtime library.\n");
        return 1;
    }
    static ml_param param;
    param_initialise(&param);
    bp_param_init(&param);
    // The names have to be set between the initialising calls, which fill param, and param_apply,
    // which puts it into effect.
    param.program_name = "corvane_bpadmin";
    param.low_log_id = "corvane_bpadmin";
    param_apply(&param);
    usebanks_set_limit(UINT64_MAX);
    bp_register_magic_numbers();
    bp_local_store_install();
    ml_error_stack *e = bp_library_initialise();
    // Made before the library's result is looked at, because printing that error needs admin.err.
    // The session is filled in once it is open.
    bpadmin_t admin{nullptr, out, err, interrupted};
    if (e != nullptr) {
        bpadmin_print_error(&admin, e);
        merilib_finalise();
        return 1;
    }
    // Installed before the opening, so that SIGINT is also noticed while a slow connection is
    // being made.
    bpadmin_install_interrupt(interrupted);
    bpadmin_session_t session;
    // Progress goes to err, which leaves out to the command's own output.
    e = bpadmin_open(&connection, err, &session);
    // Stays 1 when the opening fails for a command other than the report.
    int status = 1;
    if (e != nullptr && command->run == bpadmin_report) {
        // The report is served while the pool is not open, with what needs
        // no pool.
        status = bpadmin_report_unopened(&admin, &connection, argc - at, argv + at, e);
    } else if (e != nullptr) {
        bpadmin_print_error(&admin, e);
    } else {
        admin.session = session.session;
        status = command->run(&admin, argc - at, argv + at);
        e = bpadmin_close(&session);
        if (e != nullptr) {
            bpadmin_print_error(&admin, e);
            // An error from closing turns a success into a failure but does not replace a status
            // the command chose itself.
            if (status == 0) status = 1;
        }
    }
    // The flag is withdrawn before the libraries are finalised in the reverse order of their
    // start, so a SIGINT that came late does not cancel their shutdown.
    ms_set_thread_cancel_flag(nullptr);
    bp_library_finalise();
    merilib_finalise();
    return status;
}
