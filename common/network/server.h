// Generic TCP server: the master of a TCP service. It checks that it may
// run, claims its PID file, changes user and group, listens on one address
// and port, and accepts clients until a soft or hard termination request,
// filtering them by the server and client IP patterns and serving each on a
// thread of its own (server_thread) up to the client limit. Clients beyond
// the limit, or refused by the owner's admission, go to the rejected
// function and are closed.
//
// Invariants: the record is checked before every use; the client limit may
// change while the master runs (it is read under the client threads'
// mutex); a stopped master has closed its socket and given every client
// the hard deadline before the cleaner was joined. The listening socket is
// published (server_get_port) before the accept loop starts.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

struct cs_t;
struct i_stream;
struct ml_error_stack;
struct ml_file_handle;
struct ml_log;
struct ml_socket_t;
struct o_stream;
struct rope;
struct server_thread_t;
struct server_t;

constexpr uint32_t SERVER_MAGIC1 = 0xC5F0033A;
constexpr uint32_t SERVER_MAGIC2 = 0x08FE3779;
constexpr int64_t SERVER_NO_MEMORY_LIMIT = -1;

typedef void (*server_connection_fn)(server_t *master, cs_t *connection, ml_log *log);
typedef void (*server_periodic_fn)(server_t *master, uint64_t count);
typedef void (*server_set_memory_fn)(int64_t max_memory);
typedef void (*server_rejected_fn)(cs_t *connection);
// Whether an accepted connection may have a slot (an owner's own bound,
// checked before the client limit); a refused one goes to the rejected
// function and is closed without a thread.
typedef bool (*server_admit_fn)(server_t *master, cs_t *connection);

struct server_t {
    uint32_t magic1;
    uint8_t background;
    std::string name;
    ml_log *log;
    o_stream *initerr;
    o_stream *diag;
    std::string listen_ip;
    std::string server_ip;
    std::string client_ip;
    uint64_t port;
    std::atomic<uint32_t> max_clients;
    uint32_t high_watermark;
    int64_t max_memory;
    std::string server_dir;
    std::string log_file;
    std::string pid_file;  // empty: none
    ml_file_handle *pid_lock;
    std::string user;
    std::string group;
    uint8_t needs_super;
    uint64_t port_timeout;
    ml_socket_t *listener;
    uint64_t timeout_ms;
    uint64_t hard_timeout;
    server_connection_fn connection;
    server_periodic_fn periodic;
    server_set_memory_fn set_memory;
    server_rejected_fn rejected;
    server_admit_fn admit;  // NULL: every connection within the limit
    void *context;  // the owner's, for the connection function
    server_thread_t *threads;
    std::atomic<uint16_t> bound_port;  // the port listened on, 0 before
    std::atomic<bool> stop;            // ends the accept loop like a termination request
    uint32_t magic2;
};

server_t *server_create();
void server_destroy(server_t *master);
void server_check(const server_t *master);
// Runs the master until it stops. Start-up failures carry "Error starting
// the server." on top.
ml_error_stack *server_start(server_t *master);
void server_set_max_clients(server_t *master, uint32_t n);
uint32_t server_get_client_count(server_t *master);
void server_log(ml_log *log, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void server_log_started(server_t *master);
void server_log_stopped(server_t *master);
void server_print_parameters(o_stream *stream, server_t *master);
// One command line: telnet commands (255, a command, and an option after
// 251 to 254) dropped, bytes outside 32..126 dropped, blanks trimmed; false
// at the end of input. Lines are bounded: characters past 4096 are dropped.
bool server_read_command_line(i_stream *input, rope *line);
// Asks the master to stop as at a soft termination request, without one.
void server_request_stop(server_t *master);

// The stop command: finds a running master by its PID file and signals it,
// '8' soft (SIGINT) or 'Y' hard (SIGTERM), writing what it does to the
// stream and counting problems. The PID file is named by the environment
// variable env (then env2, which may be NULL) or else found among the names
// (NULL-terminated), made absolute, in the home directory and, for the
// superuser, under "/var/run/".
void server_stop(o_stream *stream, uint32_t *problems, const char *const *pid_files, const char *env,
                 const char *env2, const char *program, char severity);
void server_stop_by_pid_file(o_stream *stream, uint32_t *problems, const char *path, const char *program,
                             char severity);
