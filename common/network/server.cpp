// Generic TCP server: start-up checks, the accept loop and its filters.
#include "common/network/server.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/containers/pid_file.h"
#include "common/network/clientsv.h"
#include "common/network/ml_net_addr.h"
#include "common/network/ml_socket.h"
#include "common/network/server_thread.h"
#include "common/runtime/i_stream.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

// Runs one TCP master from start-up to shutdown and also holds the command that stops such a
// master from another process. server_start validates the record, probes the PID file, binds the
// port, optionally goes into the background, then calls run, which claims the PID file, drops
// identity and loops over accepted connections. Each connection goes through serve, which filters
// it and hands it to a client thread. All steps share the server_t record: the owner fills it
// after server_create, and server_destroy must follow the return of server_start. The stop command
// shares no memory with the master and works through the PID file and signals.
const char *noun() {
    const char *n = param_server_noun();
    // A null or empty setting falls back to the default word, so callers get at least one
    // character; article relies on that when it reads the first one.
    return n != nullptr && *n != '\0' ? n : "server";
}

const char *noun_capital() {
    const char *n = param_server_noun_capital();
    return n != nullptr && *n != '\0' ? n : "Server";
}

const char *article(bool capital) {
    char c = static_cast<char>(tolower(static_cast<unsigned char>(noun()[0])));
    bool vowel = strchr("aeiouh", c) != nullptr;
    if (capital) return vowel ? "An" : "A";
    return vowel ? "an" : "a";
}

const char *yes_no(bool v) { return v ? "Yes" : "No"; }

// Whether the address text matches the pattern; an error counts as no match.
bool address_matches(const char *address, const std::string &pattern) {
    // An empty pattern accepts every address before any parsing, so an unset filter cannot reject
    // a client through a parse error.
    if (pattern.empty()) return true;
    ml_net_addr_t *a = nullptr;
    ml_error_stack *e = ml_net_addr_create(address, 0, false, &a);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        return false;
    }
    // Starts as no match, and the error path below returns false as well, so a malformed pattern
    // turns connections away instead of letting them in.
    bool match = false;
    e = ml_net_addr_match_filters(a, pattern.c_str(), &match);
    ml_net_addr_destroy(a);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        return false;
    }
    return match;
}

// Returns null when nothing needs changing (empty or "*") or when the change worked; otherwise the
// caller owns the error. The setting is either a group name or "group(user)", which means the
// primary group of that user.
ml_error_stack *change_group(server_t *m) {
    if (m->group.empty() || m->group == "*") return nullptr;
    ml_error_stack *e = nullptr;
    const std::string &g = m->group;
    // The length test demands at least one character between the brackets: "group()" has 7
    // characters and is looked up as an ordinary group name.
    if (g.size() > 7 && g.compare(0, 6, "group(") == 0 && g.back() == ')') {
        // Six characters of prefix and one closing bracket are cut off: "group(www)" has 10
        // characters, so 3 are taken from position 6, giving "www".
        std::string user = g.substr(6, g.size() - 7);
        struct passwd *pw = getpwnam(user.c_str());
        if (pw == nullptr) {
            e = ml_error_stack_create(ML_ERROR_INVALID,
                                      "The username \"%s\" specified in \"group(%s)\" does not exist.",
                                      user.c_str(), user.c_str());
        } else if (setgid(pw->pw_gid) != 0) {
            // This lookup only serves the message. A GID may have no entry in the group database,
            // hence the null check when the name is printed.
            struct group *gr = getgrgid(pw->pw_gid);
            e = ml_error_stack_create(
                ML_ERROR_FORK,
                "The username \"%s\" specified in \"group(%s)\" exists.\nIts group is \"%s\" and its GID "
                "is %lu.\nHowever, the process was unable to change to this GID.",
                user.c_str(), user.c_str(), gr != nullptr ? gr->gr_name : "", (unsigned long)pw->pw_gid);
        }
    } else {
        struct group *gr = getgrnam(g.c_str());
        if (gr == nullptr) {
            e = ml_error_stack_create(ML_ERROR_NOT_FOUND, "The group \"%s\" does not exist.", g.c_str());
        } else if (setgid(gr->gr_gid) != 0) {
            e = ml_error_stack_create(ML_ERROR_FORK,
                                      "The specified group \"%s\" exists and has a GID of %lu.\nHowever, "
                                      "the process was unable to change to this GID.",
                                      g.c_str(), (unsigned long)gr->gr_gid);
        }
    }
    if (e != nullptr) ml_error_stack_push(e, "Error changing %s %s process's GID.", "master", noun());
    return e;
}

// Same contract as change_group: empty or "*" keeps the current user, and a returned error belongs
// to the caller. It has to run after change_group, because a process that has given up root can in
// general no longer set its GID.
ml_error_stack *change_user(server_t *m) {
    if (m->user.empty() || m->user == "*") return nullptr;
    ml_error_stack *e = nullptr;
    struct passwd *pw = getpwnam(m->user.c_str());
    if (pw == nullptr) {
        e = ml_error_stack_create(ML_ERROR_NOT_FOUND, "The user \"%s\" does not exist.", m->user.c_str());
    } else if (setuid(pw->pw_uid) != 0) {
        e = ml_error_stack_create(ML_ERROR_FORK,
                                  "The user \"%s\" exists and has a UID of %lu.\nHowever, the process was "
                                  "unable to change to this UID.",
                                  m->user.c_str(), (unsigned long)pw->pw_uid);
    }
    if (e != nullptr) ml_error_stack_push(e, "Error changing %s %s process's UID.", "master", noun());
    return e;
}

// Housekeeping done once before the first wait and again on each pass of the accept loop that goes
// on. It runs on the accept thread, so a slow periodic function delays new clients. The count
// passed on is the number of connections that got through both address filters.
void periodic_step(server_t *m, uint64_t count) {
    ms_check_pending_signals(false);
    if (m->periodic != nullptr) m->periodic(m, count);
    if (m->log != nullptr) ml_log_flush(m->log);
}

// Two independent reasons to stop: a termination signal to the process, or server_request_stop on
// this record. Only the first leads run to log a signal name.
bool stopping(server_t *m) { return ms_termination_requested() || m->stop.load(); }

void close_connection(server_t *m, cs_t *cs) { cs_destroy(cs); }

// Filters, counts and dispatches one accepted connection.
void serve(server_t *m, cs_t *cs, uint64_t *accepted) {
    const char *local = cs_get_local_address(cs);
    const char *remote = cs_get_remote_address(cs);
    // Tests the address the client connected to, which matters when the master listens on "*" and
    // the host has several addresses.
    if (!address_matches(local, m->server_ip)) {
        server_log(m->log, ml_log_level::Severe,
                   "The %s rejected a connection from %s to %s because the %s's IP address did not match "
                   "the master %s's IP pattern of\"%s\".",
                   noun(), remote, local, noun(), noun(), m->server_ip.c_str());
        close_connection(m, cs);
        return;
    }
    if (!address_matches(remote, m->client_ip)) {
        server_log(m->log, ml_log_level::Severe,
                   "The %s rejected a connection from %s to %s because the client's IP address did not "
                   "match the master %s's Client IP pattern of \"%s\".",
                   noun(), remote, local, noun(), m->client_ip.c_str());
        close_connection(m, cs);
        return;
    }
    // Counted after the address filters but before admission and the client limit, so connections
    // refused further down are included in the number given to the periodic function.
    ++*accepted;
    if (m->admit != nullptr && !m->admit(m, cs)) {
        // The rejected function runs before the close because it receives the connection itself,
        // for instance to write a refusal to it; after cs_destroy the pointer would be dangling.
        if (m->rejected != nullptr) m->rejected(cs);
        close_connection(m, cs);
        return;
    }
    // The limit is atomic and may change at any time through server_set_max_clients. It is read
    // once here so that the comparison and the messages below use the same value.
    uint32_t limit = m->max_clients.load();
    // A limit of 0, the value server_create sets, means no client threads: the connection function
    // runs on the accept thread, and the next client is accepted only after it returns.
    if (limit == 0) {
        m->connection(m, cs, m->log);
        close_connection(m, cs);
        return;
    }
    uint32_t active = server_thread_count(m->threads);
    if (active < limit) {
        // The field holds the next client count worth logging. From 0, the first client (active 0)
        // logs 1 and stores 2; a second simultaneous client (active 1) logs 2 and stores 3. If the
        // load falls back to one client, 1 is below 3 and nothing is logged.
        if (active + 1 >= m->high_watermark) {
            m->high_watermark = active + 2;
            server_log(m->log, ml_log_level::Information, "New %s client high watermark reached at %u (of %u).",
                       noun(), active + 1, limit);
        }
        // From here the connection belongs to the client thread, so this is the one branch that
        // returns without closing it. Closing it here would pull it away from a running connection
        // function.
        server_thread_start(m->threads, cs, m->connection);
        return;
    }
    server_log(m->log, ml_log_level::Error,
               "The master %s hit its client limit of %u. As a result, the master %s terminated a "
               "connection. To increase the client limit, increase the MaxClients setting in the master "
               "record of your %s %s configuration file.",
               noun(), limit, noun(), param_program_name(), noun());
    if (m->rejected != nullptr) m->rejected(cs);
    close_connection(m, cs);
}

// Takes the master from a bound socket to its shutdown and returns null after a requested stop.
// Early returns leave the listener open for server_start to close and the PID lock for
// server_destroy to release.
ml_error_stack *run(server_t *m) {
    ml_error_stack *e = nullptr;
    // The lock is taken here and not only in server_start because daemon() has forked in between,
    // and the process that stays must be the one holding it. It also comes before the user and
    // group change, while the starting identity's rights to the file still apply.
    if (!m->pid_file.empty()) {
        int status = 0;
        pid_t pid = 0;
        e = pid_file_lock(m->pid_file.c_str(), m->log, &status, &pid, &m->pid_lock);
        // A lock held by another process is reported through the status, not as an error, so it
        // has to be turned into one here.
        if (e == nullptr && status == PID_FILE_HELD) {
            e = ml_error_stack_create(ML_ERROR_EXISTS, "%s %s is already running!", article(true), noun());
        } else if (e != nullptr) {
            ml_error_stack_push(e, "Error locking pidfile at %s.", m->pid_file.c_str());
        }
        if (e != nullptr) return e;
    }
    // The group goes first: once setuid has given up root, setgid would normally be refused.
    e = change_group(m);
    if (e == nullptr) e = change_user(m);
    if (e != nullptr) return e;
    // Only 0 skips the call. SERVER_NO_MEMORY_LIMIT, which is -1, is passed on, so the owner's
    // function must cope with a negative value.
    if (m->max_memory != 0 && m->set_memory != nullptr) m->set_memory(m->max_memory);
    // Comes after the PID file was locked, so a relative PID path is resolved against the starting
    // directory, and after the user change, so the new user needs access to this directory.
    if (!m->server_dir.empty() && chdir(m->server_dir.c_str()) != 0) {
        e = ml_error_stack_create(ml_os_error_code(errno), "%s", ml_os_error_text(errno));
        ml_error_stack_push(e,
                            "Error attempting to set the current directory to  \"%s\" as specified in the "
                            "%s's configuration.",
                            m->server_dir.c_str(), noun());
        return e;
    }
    // Printed after daemon() has forked, so getpid gives the PID of the process that stays, and
    // only once the PID lock, identity and directory steps have succeeded.
    if (m->background && m->initerr != nullptr) {
        os_printf(m->initerr, "The %s %s process was successfully started.\n", m->name.c_str(), noun());
        os_printf(m->initerr, "The process ID of the master %s process is %lu.\n", noun(),
                  (unsigned long)getpid());
    }
    // Started after daemon(), since threads do not survive a fork, and after the steps that can
    // still fail, so the early returns above have no client threads to stop.
    m->threads = server_thread_cleaner(m->log, m->hard_timeout, m);
    periodic_step(m, 0);
    uint64_t accepted = 0;
    for (;;) {
        bool readable = false;
        // The wait is bounded so that stop requests and periodic work get their turn even when no
        // client connects.
        ml_error_stack *w = ml_socket_wait_readable(m->listener, 1000000, &readable);
        if (w != nullptr) {
            ml_error_stack_push(w, "Socket read poll error.");
            server_log(m->log, ml_log_level::Severe, "%s", ml_error_stack_text(w, 3));
            // The error is kept and returned, so it is not destroyed here. A failing wait ends the
            // loop, but the shutdown steps below still run.
            e = w;
            break;
        }
        // Tested before accepting, so a client that arrives together with a stop request is not
        // taken on.
        if (stopping(m)) break;
        periodic_step(m, accepted);
        if (!readable) continue;
        cs_t *cs = nullptr;
        ml_error_stack *a = cs_accept(m->listener, m->timeout_ms, m->log, &cs);
        // One failed accept concerns one client only: it is logged, its error is freed, and the
        // loop goes on.
        if (a != nullptr) {
            server_log(m->log, ml_log_level::Severe, "Error accepting a TCP inbound connection (master %s). %s",
                       noun(), ml_error_stack_text(a, 3));
            ml_error_stack_destroy(a);
            continue;
        }
        serve(m, cs, &accepted);
    }
    // Closed before the client threads are stopped, so no new connections come in during the
    // shutdown. The pointer is cleared because server_start and server_destroy close any listener
    // that is still set.
    ml_socket_close(m->listener);
    m->listener = nullptr;
    if (ms_termination_requested()) {
        if (ms_hard_termination_requested()) {
            server_log(m->log, ml_log_level::Notice, "Received HARD termination signal. Immediately shutting down ...");
        } else {
            server_log(m->log, ml_log_level::Notice,
                       "Received SOFT termination signal. Cancelling operations before shutting down ...");
        }
        rope *name = ms_signal_name(ms_termination_signal());
        server_log(m->log, ml_log_level::Notice, "Termination signal: %s.", rope_cstr(name));
        rope_destroy(name);
    }
    // The client threads use this record through the master pointer, so they are stopped before
    // run returns and the owner can destroy it.
    server_threads_stop(m->threads);
    m->threads = nullptr;
    return e;
}

}  // namespace

// Plain new leaves the scalar members without a value, so each one has to be set here, including
// any added later. The strings start empty, which means no address filter, no PID file and no
// change of user or group. The owner must still set the connection function, or server_check will
// assert.
server_t *server_create() {
    auto *m = new server_t;
    m->magic1 = SERVER_MAGIC1;
    m->background = 0;
    m->name = "Generic Server";
    m->log = nullptr;
    m->initerr = nullptr;
    m->diag = nullptr;
    m->port = 0;
    m->max_clients = 0;
    m->high_watermark = 0;
    m->max_memory = 0;
    m->pid_lock = nullptr;
    m->needs_super = 0;
    m->port_timeout = 0;
    m->listener = nullptr;
    m->timeout_ms = 0;
    m->hard_timeout = 0;
    m->connection = nullptr;
    m->periodic = nullptr;
    m->set_memory = nullptr;
    m->rejected = nullptr;
    m->admit = nullptr;
    m->context = nullptr;
    m->threads = nullptr;
    m->bound_port = 0;
    m->stop = false;
    m->magic2 = SERVER_MAGIC2;
    return m;
}

// The magic numbers near the two ends of the record catch a wrong or overwritten pointer. Port 0
// passes: the system then picks a port, and server_start reads it back into bound_port.
void server_check(const server_t *m) {
    ML_ASSERT(m != nullptr, "Server is NULL.");
    ML_ASSERT(m->magic1 == SERVER_MAGIC1, "Server Mag1.");
    ML_ASSERT(m->port <= 65535, "Server port not in [0,65535].");
    ML_ASSERT(m->connection != nullptr, "Server connection is NULL.");
    ML_ASSERT(m->magic2 == SERVER_MAGIC2, "Server Mag2.");
}

// Accepts null. The log is still written to if the PID file cannot be released, so it must outlive
// the record. Client threads are not stopped here; run does that, so call this only after
// server_start has returned.
void server_destroy(server_t *m) {
    if (m == nullptr) return;
    if (m->pid_lock != nullptr) {
        ml_error_stack *e = pid_file_unlock_and_delete(m->pid_lock, m->log);
        if (e != nullptr) {
            server_log(m->log, ml_log_level::Warning, "%s\n", ml_error_stack_text(e, 3));
            ml_error_stack_destroy(e);
        }
    }
    if (m->listener != nullptr) ml_socket_close(m->listener);
    m->magic1 = 0;
    m->magic2 = 0;
    delete m;
}

// A null log drops the message, so callers need no check of their own. Text beyond 4095 characters
// is cut, since vsnprintf keeps one byte of the buffer for the terminator.
void server_log(ml_log *log, uint32_t level, const char *format, ...) {
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The finished text is passed as an argument and not as the format, so percent signs in
    // addresses or names are printed as they are.
    ml_log_printf(log, level, __FILE__, __func__, __LINE__, "[%d] %s", 0, buffer);
}

// May be called while the master runs. serve applies the limit to new connections only, so
// lowering it below the current count disconnects nobody here. 0 is refused because serve would
// take it as the mode without threads.
void server_set_max_clients(server_t *m, uint32_t n) {
    ML_ASSERT(n != 0, "Attempted to set MaxClients to 0.");
    // exchange swaps and returns the old value in one step, so two simultaneous changes each log
    // the value they really replaced.
    uint32_t old = m->max_clients.exchange(n);
    server_log(m->log, ml_log_level::Notice, "Server setting MaxClients changed from %u to %u.", old, n);
    server_log(m->log, ml_log_level::Notice, "Current server connection count is %u.", server_get_client_count(m));
}

uint32_t server_get_client_count(server_t *m) {
    // The thread set exists only while run is in its accept loop or shutting down; before and
    // after that the count is 0.
    return m->threads != nullptr ? server_thread_count(m->threads) : 0;
}

// Only sets an atomic flag; the accept loop sees it when its current wait ends. The flag stays set
// afterwards, so the same record would stop on its first pass if started again without clearing
// it.
void server_request_stop(server_t *m) { m->stop = true; }

// Writes the banner at Notice level and the settings at Debug level. server_print_parameters has a
// similar list for a stream, so a new setting usually belongs in both.
void server_log_started(server_t *m) {
    ml_log *l = m->log;
    server_log(l, ml_log_level::Notice, "==========(%s Master %s Started)==========", m->name.c_str(), noun_capital());
    char size[64];
    server_log(l, ml_log_level::Debug, "Server name        = %s", m->name.c_str());
    server_log(l, ml_log_level::Debug, "Background?        = %s", yes_no(m->background));
    server_log(l, ml_log_level::Debug, "Listen IP          = %s", m->listen_ip.empty() ? "*" : m->listen_ip.c_str());
    server_log(l, ml_log_level::Debug, "Server IP          = %s", m->server_ip.c_str());
    server_log(l, ml_log_level::Debug, "Client IP          = %s", m->client_ip.c_str());
    server_log(l, ml_log_level::Debug, "Port               = %lu", (unsigned long)m->port);
    server_log(l, ml_log_level::Debug, "Max clients        = %u", m->max_clients.load());
    // 0 and negative values both print as no limit, which keeps the cast to unsigned below to
    // positive numbers.
    if (m->max_memory <= 0) {
        server_log(l, ml_log_level::Debug, "Max memory         = No limit");
    } else {
        server_log(l, ml_log_level::Debug, "Max memory         = %s", misc_size_text(uint64_t(m->max_memory), size));
    }
    server_log(l, ml_log_level::Debug, "Server dir         = %s", m->server_dir.c_str());
    server_log(l, ml_log_level::Debug, "Logfile            = %s", m->log_file.c_str());
    server_log(l, ml_log_level::Debug, "PID file           = %s", m->pid_file.c_str());
    server_log(l, ml_log_level::Debug, "User               = %s", m->user.c_str());
    server_log(l, ml_log_level::Debug, "Group              = %s", m->group.c_str());
    server_log(l, ml_log_level::Debug, "Superuser?         = %s", yes_no(m->needs_super));
    server_log(l, ml_log_level::Debug, "Port timeout       = %lu", (unsigned long)m->port_timeout);
    server_log(l, ml_log_level::Debug, "Timeout ms         = %lu", (unsigned long)m->timeout_ms);
    server_log(l, ml_log_level::Debug, "Periodic fn?       = %s", yes_no(m->periodic != nullptr));
    server_log(l, ml_log_level::Debug, "Setmem   fn?       = %s", yes_no(m->set_memory != nullptr));
}

void server_log_stopped(server_t *m) {
    server_log(m->log, ml_log_level::Notice, "==========(%s Master %s Stopped)==========", m->name.c_str(),
               noun_capital());
}

// Reads the record without checking or changing it, so it can be used before server_start. Unlike
// the start-up log it shows the hard timeout, and it leaves out the optional functions.
void server_print_parameters(o_stream *s, server_t *m) {
    char size[64];
    os_printf(s, "Server Parameters\n");
    os_printf(s, "-----------------\n");
    os_printf(s, "Server name   = %s\n", m->name.c_str());
    os_printf(s, "Background?   = %s\n", yes_no(m->background));
    os_printf(s, "Listen IP     = %s\n", m->listen_ip.empty() ? "*" : m->listen_ip.c_str());
    os_printf(s, "Server IP     = %s\n", m->server_ip.c_str());
    os_printf(s, "Client IP     = %s\n", m->client_ip.c_str());
    os_printf(s, "Port          = %lu\n", (unsigned long)m->port);
    os_printf(s, "Max clients   = %u\n", m->max_clients.load());
    if (m->max_memory <= 0) {
        os_printf(s, "Max memory    = No limit\n");
    } else {
        os_printf(s, "Max memory    = %s\n", misc_size_text(uint64_t(m->max_memory), size));
    }
    os_printf(s, "Server dir    = %s\n", m->server_dir.c_str());
    os_printf(s, "Logfile       = %s\n", m->log_file.c_str());
    os_printf(s, "PID file      = %s\n", m->pid_file.c_str());
    os_printf(s, "User          = %s\n", m->user.c_str());
    os_printf(s, "Group         = %s\n", m->group.c_str());
    os_printf(s, "Superuser?    = %s\n", yes_no(m->needs_super));
    os_printf(s, "Port timeout  = %lu\n", (unsigned long)m->port_timeout);
    os_printf(s, "Timeout ms    = %lu\n", (unsigned long)m->timeout_ms);
    os_printf(s, "HardTimeout s = %lu\n", (unsigned long)m->hard_timeout);
}

// Reads byte by byte until a newline. Text cut off by the end of input is discarded: "quit"
// without a newline gives an empty line and false. An empty line that does end in a newline gives
// true, so callers must go by the result and not by the text.
bool server_read_command_line(i_stream *in, rope *line) {
    std::string text;
    for (;;) {
        if (is_at_end(in)) {
            rope_set_cstr(line, "");
            return false;
        }
        int c = is_take(in);
        if (c < 0) {
            rope_set_cstr(line, "");
            return false;
        }
        if (c == 255) {
            // If the input ends right after the 255, going round again lets the end test at the
            // top clear the line and return false.
            if (is_at_end(in)) continue;
            int command = is_take(in);
            // Commands 251 to 254 carry one option byte, which must be taken too or it could end
            // up in the text: 255, 251, 65, "h", "i", newline gives "hi" and not "Ahi".
            if (command >= 251 && command <= 254 && !is_at_end(in)) is_take(in);
            continue;
        }
        if (c == '\n') break;
        // Carriage returns fall outside the range, so lines ending in CR LF and in LF read the
        // same. Once the text is full, input is still consumed up to the newline, so the next call
        // starts on a new line.
        if (c >= 32 && c <= 126 && text.size() < 4096) text.push_back(char(c));
    }
    // For two blanks, "stop" and one blank, the first kept position is 2 and the last is 5, so 4
    // characters are copied. A line of blanks finds no position and becomes empty.
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    rope_set_cstr(line, b == std::string::npos ? "" : text.substr(b, e - b + 1).c_str());
    return true;
}

// Blocks until the master stops; null means it ran and was asked to stop. Each stage runs only if
// no earlier one left an error, and the caller owns the error returned.
ml_error_stack *server_start(server_t *m) {
    server_check(m);
    ml_error_stack *e = nullptr;
    if (m->needs_super && getuid() != 0) {
        e = ml_error_stack_create(ML_ERROR_PRIVILEGE,
                                  "The %s configuration you specified requires superuser powers to operate "
                                  "effectively (see the NeedsSuper field).\nThe current process does not have "
                                  "such powers and so the %s will not be started.",
                                  noun(), noun());
    }
    // A probe made while the terminal is still attached, so that a second master is reported
    // before any fork. The lock is not kept: run takes it again in the process that will serve.
    if (e == nullptr && !m->pid_file.empty()) {
        int status = 0;
        pid_t pid = 0;
        ml_file_handle *handle = nullptr;
        e = pid_file_lock(m->pid_file.c_str(), m->log, &status, &pid, &handle);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error determining if server is already running.");
        } else if (status == PID_FILE_HELD) {
            e = ml_error_stack_create(ML_ERROR_EXISTS,
                                      "The %s's PID file \"%s\" contains a PID value of %lu and a process "
                                      "with that PID exists.\nIn addition, the PID file is locked.",
                                      noun(), m->pid_file.c_str(), (unsigned long)pid);
            ml_error_stack_push(e, "Cannot start %s as %s %s is already running!\n", noun(), article(false), noun());
        } else if (status == PID_FILE_LOCKED) {
            // Gives up the probe's lock so that run can take it. A failure here is dropped,
            // because run locks the file again and reports trouble itself.
            ml_error_stack *u = pid_file_unlock_and_delete(handle, m->log);
            if (u != nullptr) ml_error_stack_destroy(u);
        }
    }
    if (e == nullptr) {
        const char *host = m->listen_ip.empty() ? "*" : m->listen_ip.c_str();
        // At least 20 pending connections are allowed: a limit of 5 gives 20, a limit of 100 gives
        // 100.
        uint32_t backlog = std::max<uint32_t>(m->max_clients.load(), 20);
        uint32_t flags = ML_SOCKET_NODELAY | ML_SOCKET_REUSEADDR | ML_SOCKET_KEEPALIVE;
        // Binding happens before run changes the user, so a master started as root can take a port
        // below 1024 and then give up its privileges.
        e = ml_socket_listen(host, uint32_t(m->port), backlog, flags, &m->listener);
        // Retries while the port cannot be taken, with a one-second sleep before each attempt. A
        // port timeout of 3 allows 4 attempts in all; 0 means just the first. Each old error is
        // freed before the next attempt replaces it.
        for (uint64_t tries = 0; e != nullptr && tries < m->port_timeout; ++tries) {
            if (m->initerr != nullptr) os_printf(m->initerr, "Trying to acquire port %lu...", (unsigned long)m->port);
            ml_error_stack_destroy(e);
            sleep(1);
            e = ml_socket_listen(host, uint32_t(m->port), backlog, flags, &m->listener);
        }
        if (e != nullptr) ml_error_stack_push(e, "Error creating server socket.");
    }
    if (e == nullptr) {
        ml_socket_addr_t *local = ml_socket_get_local_addr(m->listener);
        // Starts from the configured port, which stays in place if the socket has no local address
        // to offer. With a configured port of 0 the address holds the port that was really
        // assigned.
        uint16_t bound = uint16_t(m->port);
        if (local != nullptr) {
            ml_error_stack *p = ml_socket_addr_port(local, &bound);
            if (p != nullptr) ml_error_stack_destroy(p);
        }
        // Published before run is entered, because run does not return until the master stops and
        // other threads may need the port meanwhile.
        m->bound_port = bound;
        if (m->background) {
            if (m->initerr != nullptr) {
                os_printf(m->initerr, "%s %s will be started in the background.\n", m->name.c_str(), noun());
            }
            // The arguments keep the current directory and the standard streams, so relative paths
            // and start-up output go on working. The parent exits inside daemon(), so only the
            // child continues from here.
            if (daemon(1, 1) != 0) {
                e = ml_error_stack_create(ml_os_error_code(errno), "Could not daemonise %s %s (the daemon() call failed).",
                                          m->name.c_str(), noun());
            } else {
                // Only the calling thread survives the fork inside daemon(), so the child needs a
                // new signal thread to notice termination requests.
                ms_stop_signal_thread();
                ms_start_signal_thread();
            }
        }
        if (e == nullptr) e = run(m);
    }
    // run clears the pointer once it has closed the socket, so this covers a failed daemon() and
    // the early returns of run.
    if (m->listener != nullptr) {
        ml_socket_close(m->listener);
        m->listener = nullptr;
    }
    if (e != nullptr) ml_error_stack_push(e, "Error starting the server.");
    return e;
}

// ---------------------------------------------------------------------------
// The stop command

void server_stop_by_pid_file(o_stream *s, uint32_t *problems, const char *path, const char *program, char severity) {
    // '8' asks for a soft stop and 'Y' for a hard one; any other value is a programming error and
    // not a user's mistake.
    ML_ASSERT(severity == '8' || severity == 'Y', "Severity flag is invalid");
    os_printf(s, "Using PID file \"%s\".\n", path);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        os_printf(s, "S: %s\n", strerror(errno));
        ++*problems;
        return;
    }
    // 80 bytes are read into 81, which leaves room for the terminator. Only the first line counts,
    // so a file that begins with a newline is treated as empty.
    char line[81] = {0};
    size_t n = fread(line, 1, 80, f);
    fclose(f);
    line[n] = '\0';
    char *newline = strchr(line, '\n');
    if (newline != nullptr) *newline = '\0';
    if (line[0] == '\0') {
        os_printf(s, "S: The %s was not running (PID file is empty).\n", noun());
        ++*problems;
        return;
    }
    char *end = nullptr;
    unsigned long pid = strtoul(line, &end, 10);
    // The number may be followed by a carriage return or blank: "1234\r" passes, "12a" does not. 0
    // is refused because it names no single process to kill(), and larger values would turn
    // negative as a 32-bit pid_t. strtoul wraps "-5" to a huge number, which the upper bound
    // catches.
    if (end == line || (*end != '\0' && *end != '\r' && *end != ' ') || pid == 0 || pid > 0x7FFFFFFFul) {
        os_printf(s,
                  "S: An attempt was made to read the PID file \"%s\".\n   However, the PID file's first line did "
                  "not consist of a decimal\n   PID number. This suggests that the PID file is corrupted.\n",
                  path);
        ++*problems;
        return;
    }
    // A PID file can outlive its master, so the process is looked up before any signal is sent.
    if (!ms_process_exists(pid_t(pid))) {
        os_printf(s,
                  "S: The PID file contained a PID value of %lu.\n   However, no process could be found with that "
                  "PID.\n   Either the %s has already terminated, or the\n   %s wrote its PID to a different PID "
                  "file.\n",
                  pid, noun(), noun());
        ++*problems;
        return;
    }
    if (!ms_kill_with_severity(pid_t(pid), severity == '8' ? MS_SEVERITY_SOFT : MS_SEVERITY_HARD)) {
        os_printf(s,
                  "S: The PID file contained a PID value of %lu.\n   A process was found with that PID. However, "
                  "the\n   attempt to terminate the process failed.\n   You should verify that the process is the "
                  "%s\n   %s and then attempt to terminate it yourself.\n",
                  pid, program, noun());
        ++*problems;
        return;
    }
    // Sending the signal only starts the shutdown. The loop below looks four times a second and
    // returns once the PID is gone, so success is reported after the process has really ended.
    os_printf(s, severity == '8' ? "The %s will stop after cancelling any current operations...\n"
                                 : "The %s will stop immediately...\n",
              noun());
    while (ms_process_exists(pid_t(pid))) usleep(250000);
    os_printf(s, "The %s %s (PID=%lu) was successfully stopped.\n", program, noun(), pid);
}

// Acts on at most one PID file. The first environment variable that is set decides alone; the list
// of names is tried only if neither is set.
void server_stop(o_stream *s, uint32_t *problems, const char *const *pid_files, const char *env, const char *env2,
                 const char *program, char severity) {
    for (const char *variable : {env, env2}) {
        if (variable == nullptr) continue;
        const char *value = getenv(variable);
        if (value == nullptr) continue;
        // An unreadable path in a set variable counts as a problem and ends the search. Falling
        // back to other places could stop a different master from the one the user named.
        if (access(value, R_OK) == 0) {
            server_stop_by_pid_file(s, problems, value, program, severity);
            return;
        }
        os_printf(s, "S: The environment variable %s was found\n", variable);
        os_printf(s, "   and translated to \"%s\".\n", value);
        os_printf(s,
                  "   However, that file does not exist.\n   This suggests that the environment variable\n   does "
                  "not point to the PID file.\n");
        ++*problems;
        return;
    }
    std::vector<std::string> candidates;
    char cwd[4096];
    const char *home = getenv("HOME");
    for (const char *const *name = pid_files; name != nullptr && *name != nullptr; ++name) {
        std::string n = *name;
        // If the current directory cannot be read, the name stays relative and is still tried that
        // way.
        if (!n.empty() && n[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) n = std::string(cwd) + "/" + n;
        candidates.push_back(n);
        if (home != nullptr) candidates.push_back(std::string(home) + "/" + *name);
        if (getuid() == 0) candidates.push_back(std::string("/var/run/") + *name);
        // Each name adds at most 3 paths, so 16 names (48 paths) fit in every case, while 17 names
        // for root with HOME set would make 51 and fail the assertion.
        ML_ASSERT(candidates.size() <= 50, "Pathname array overflow.");
    }
    // The order of the list is the order of preference: for each name the current directory, then
    // the home directory, then "/var/run/". The first readable file wins even if its content turns
    // out to be stale.
    for (const std::string &c : candidates) {
        if (access(c.c_str(), R_OK) == 0) {
            server_stop_by_pid_file(s, problems, c.c_str(), program, severity);
            return;
        }
    }
    os_printf(s,
              "S: Could not find a PID file to identify the %s process to stop.\n   This suggests that either the %s "
              "did not write a PID file, or\n   that the PID file was written in a non-obvious (to %s) place.\n   "
              "searched the following places for the PID file:\n      The environment variable %s (not defined).\n",
              noun(), noun(), program, env != nullptr ? env : "");
    // Lists the same paths that were tried, in the same order, so the user can see where a PID
    // file would have been found.
    for (const std::string &c : candidates) os_printf(s, "      \"%s\"\n", c.c_str());
    os_printf(s,
              "   The name of the %s PID file is determined by the PIDFile field\n   of the master record in your %s "
              "configuration file. To use this\n   STOP command, you should set the field to be one of the filenames\n"
              "   above or set the environment variable above to the PID filename\n   you have chosen.\n",
              noun(), program);
    ++*problems;
}
