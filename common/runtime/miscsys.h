// Process utilities of the operating system: fork and daemon start, a
// signal thread that turns termination signals into two latched flags
// (soft and hard) which long operations poll, a cancellable pause,
// environment, working and temporary directories, sleeps, user and group
// look-ups, sending signals and a seed for random generators.
//
// The flags start clear and are only ever set. The signal thread, daemon
// start and fork helpers serve programs: library entry points never call
// them. Results are error stacks (NULL = success) unless stated; misuse is
// an assertion report.
#pragma once

#include <grp.h>
#include <stdint.h>
#include <sys/types.h>

struct dg_tuple;
struct ml_error_stack;
struct rope;

constexpr int MS_SEVERITY_SOFT = 56;  // SIGINT
constexpr int MS_SEVERITY_HARD = 89;  // SIGTERM
constexpr int MS_SEVERITY_KILL = 93;  // SIGKILL
constexpr int MS_ECHO = 23;
constexpr int MS_NO_ECHO = 77;

// Filled by ms_get_passwd; each text at most 255 characters.
struct ms_passwd {
    char name[256];
    char password[256];
    uint32_t uid;
    uint32_t gid;
    char gecos[256];
    char home[256];
    char shell[256];
};

// Fork and processes.
pid_t ms_fork(bool daemon);
pid_t ms_daemon();
ml_error_stack *ms_fork_process(pid_t *pid);
ml_error_stack *ms_daemonise(int *parent_fd);
void ms_notify_parent(int fd);
ml_error_stack *ms_wait_process(pid_t pid);
[[noreturn]] void ms_exit_with_severity(const dg_tuple *diagnostics);
pid_t ms_getpid();
pid_t ms_getppid();
bool ms_setuid(uid_t uid);
bool ms_setgid(gid_t gid);
bool ms_is_superuser();
uint32_t ms_current_cpu();
// Available physical pages times 4,096 bytes.
uint64_t ms_available_memory();
// buffer of at least 100 bytes.
void ms_hostname(char *buffer);

// Signals and termination.
void ms_start_signal_thread();
void ms_stop_signal_thread();
// Ignores SIGPIPE, but only while its action is the default: a handler the
// host process installed stays.
void ms_ignore_sigpipe();
void ms_check_pending_signals(bool flag);
bool ms_termination_requested();
bool ms_soft_termination_requested();
bool ms_hard_termination_requested();
int ms_termination_signal();
rope *ms_signal_name(int signal);
int ms_signal_pipe_fd();
void ms_request_soft_termination(int signal);
void ms_request_hard_termination(int signal);
ml_error_stack *ms_check_termination();
ml_error_stack *ml_check_termination();
ml_error_stack *ms_pause(uint64_t milliseconds);
void ms_set_thread_cancel_flag(volatile uint8_t *flag);
volatile uint8_t *ms_get_thread_cancel_flag();
bool ms_thread_cancelled();
bool ms_kill_with_severity(pid_t pid, int severity);
bool ms_kill_by_name(pid_t pid, const char *name);
bool ms_process_exists(pid_t pid);

// Environment and paths.
bool ms_getenv(const char *name, rope *value);
ml_error_stack *ms_getcwd(rope *out);
ml_error_stack *ms_chdir(const char *path, uint64_t length);
// TEMP_DIR canonicalised (trailing '/' dropped first), else "/tmp/".
ml_error_stack *ms_temp_dir(rope *out);
ml_error_stack *ms_normalise_path(const char *path, uint64_t length, rope *out);
bool ms_is_file_compressed(const rope *name);
void ms_join_arguments(int count, const char *const *arguments, rope *out);

// Sleeping and input.
void ms_sleep_ms(uint64_t milliseconds);
void ms_sleep_us(int64_t microseconds);
void ms_read_terminal_line(const char *prompt, rope *out, int echo);

// Users and seeds.
ms_passwd *ms_get_passwd(const char *name, ms_passwd *record);
int64_t ms_get_uid_by_name(const char *name);
int64_t ms_get_gid_by_name(const char *name);
struct group *ms_getgrgid(gid_t gid);
uint64_t ms_random_seed();
