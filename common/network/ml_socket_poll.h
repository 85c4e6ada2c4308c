// Poll sets: one wait on many sockets and plain descriptors. Members keep
// the order in which they were added; each has a read and/or write interest
// and, after a wait, its returned events until they are taken with
// ml_socket_poll_next. A descriptor is a member at most once. No lock: one
// thread uses a set at a time.
#pragma once

#include <stdint.h>

struct array;
struct ml_error_stack;
struct ml_socket_t;

constexpr uint32_t ML_SOCKET_POLL_MAGIC1 = 0x01D63791;
constexpr uint32_t ML_SOCKET_POLL_MAGIC2 = 0x03A912EF;
constexpr uint32_t ML_SOCKET_POLL_DEAD1 = 0xFE29C86E;
constexpr uint32_t ML_SOCKET_POLL_DEAD2 = 0xFC56ED10;
constexpr uint32_t ML_SOCKET_POLL_MEMBER_MAGIC1 = 0x0116DBDA;
constexpr uint32_t ML_SOCKET_POLL_MEMBER_MAGIC2 = 0x023ACB7B;
constexpr uint32_t ML_SOCKET_POLL_MEMBER_DEAD1 = 0xFEE92425;
constexpr uint32_t ML_SOCKET_POLL_MEMBER_DEAD2 = 0xFDC53484;

// Interest and ready flags.
enum : uint32_t {
    ML_SOCKET_POLL_READ = 1,
    ML_SOCKET_POLL_WRITE = 2,
    ML_SOCKET_POLL_ERROR = 4,  // ready flags only
};

struct ml_socket_poll_member_t {
    uint32_t magic1;
    ml_socket_t *socket;
    int fd;
    uint32_t interest;
    void *user_data;
    uint32_t magic2;
};

struct ml_socket_poll_t {
    uint32_t magic1;
    array *members;  // ml_socket_poll_member_t
    array *fds;      // pollfd, same order
    uint32_t magic2;
};

ml_socket_poll_t *ml_socket_poll_create();
void ml_socket_poll_destroy(ml_socket_poll_t *set);
void ml_socket_poll_check(const ml_socket_poll_t *set);

void ml_socket_poll_add_socket(ml_socket_poll_t *set, ml_socket_t *socket, void *user_data);
void ml_socket_poll_add_fd(ml_socket_poll_t *set, int fd, void *user_data);
void ml_socket_poll_remove_socket(ml_socket_poll_t *set, ml_socket_t *socket);
void ml_socket_poll_remove_fd(ml_socket_poll_t *set, int fd);
void ml_socket_poll_enable_socket(ml_socket_poll_t *set, ml_socket_t *socket, uint32_t flags);
void ml_socket_poll_enable_fd(ml_socket_poll_t *set, int fd, uint32_t flags);
void ml_socket_poll_disable_socket(ml_socket_poll_t *set, ml_socket_t *socket, uint32_t flags);
void ml_socket_poll_disable_fd(ml_socket_poll_t *set, int fd, uint32_t flags);

// Clears every member's events and waits up to timeout_ms (negative: no
// limit); *available: some member has events. An empty set sleeps.
ml_error_stack *ml_socket_poll_wait(ml_socket_poll_t *set, int timeout_ms, bool *available);
// The first member with events, in insertion order; its events are taken.
// Exactly one of *socket (socket members) and *fd (descriptor members; -1
// otherwise) is set. Members whose only event is a hang-up are skipped.
bool ml_socket_poll_next(ml_socket_poll_t *set, ml_socket_t **socket, int *fd, uint32_t *ready,
                         void **user_data);
