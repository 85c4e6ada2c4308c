// Process statistics from /proc/<pid>/stat. The command name is taken up to
// the line's last ')', so a name holding blanks or ')' cannot shift the
// fields that follow.
#include "common/runtime/ml_proc.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/runtime/ml_os_error.h"

namespace {

// Reads the process's own statistics line into a record and caches kernel thread ids. The virtual
// size calls go through the full reader and pick one field, so they open and parse the file again
// on each call. The thread id is kept per thread, with 0 meaning not yet asked, and a fork handler
// puts that 0 back in the child.
thread_local pid_t t_tid = 0;

// The forking thread's copy in the child still holds the parent's id.
void forget_tid_in_child() { t_tid = 0; }
// Initialising this constant registers the handler. The parent needs none, as its own thread id
// does not change in a fork.
const int kAtFork = pthread_atfork(nullptr, nullptr, forget_tid_in_child);

}  // namespace

int ml_proc_stat_read(ml_proc_stat *r) {
    if (r == nullptr) return -1;
    memset(r, 0, sizeof(*r));
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/stat", static_cast<unsigned>(getpid()));
    int fd = ml_retry_interrupted([&] { return open(path, O_RDONLY); });
    if (fd < 0) return -2;
    char line[1024];
    ssize_t n = ml_retry_interrupted([&] { return read(fd, line, sizeof(line) - 1); });
    // Closed before the read result is tested, so a failed read does not leak the descriptor.
    int closed = close(fd);
    if (n < 0 || closed != 0) return -4;
    line[n] = '\0';
    const char *open_paren = strchr(line, '(');
    const char *close_paren = strrchr(line, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return -5;
    if (sscanf(line, "%d", &r->pid) != 1) return -5;
    // For "7 (a) b) S 1" the outermost parentheses give the four bytes "a) b". Names over 100
    // bytes are cut to leave room for the terminator in comm.
    size_t name_length = static_cast<size_t>(close_paren - open_paren - 1);
    if (name_length > 100) name_length = 100;
    memcpy(r->comm, open_paren + 1, name_length);
    r->comm[name_length] = '\0';
    int got = sscanf(close_paren + 1,
                     " %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %d %ld %llu "
                     "%lu %ld %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d %lu %lu",
                     &r->state, &r->ppid, &r->pgrp, &r->session, &r->tty_nr, &r->tpgid, &r->flags,
                     &r->minflt, &r->cminflt, &r->majflt, &r->cmajflt, &r->utime, &r->stime,
                     &r->cutime, &r->cstime, &r->priority, &r->nice, &r->num_threads,
                     &r->itrealvalue, &r->starttime, &r->vsize, &r->rss, &r->rsslim,
                     &r->startcode, &r->endcode, &r->startstack, &r->kstkesp, &r->kstkeip,
                     &r->signal, &r->blocked, &r->sigignore, &r->sigcatch, &r->wchan, &r->nswap,
                     &r->cnswap, &r->exit_signal, &r->processor, &r->rt_priority, &r->policy);
    if (got < 1) return -5;
    // The two added are pid and comm, taken above; a complete line gives 39 + 2 = 41.
    return got + 2;
}

uint64_t ml_proc_vsize() {
    ml_proc_stat r;
    // A result of 23 means vsize itself was scanned; the negative error codes fail this test too.
    if (ml_proc_stat_read(&r) < 23) return 0;
    return r.vsize;
}

uint64_t ml_process_virtual_size() { return ml_proc_vsize(); }

pid_t ml_gettid() {
    (void)kAtFork;
    if (t_tid == 0) t_tid = static_cast<pid_t>(syscall(SYS_gettid));
    return t_tid;
}
