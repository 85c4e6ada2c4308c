// Process statistics of the own process, read from its /proc statistics
// line, and the kernel thread id of each thread. The command name may hold
// blanks and parentheses: the fields after it are read from its last ')'.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// The 41 fields of the statistics line, in order.
struct ml_proc_stat {
    int pid;
    char comm[101];
    char state;
    int ppid;
    int pgrp;
    int session;
    int tty_nr;
    int tpgid;
    unsigned long flags;
    unsigned long minflt;
    unsigned long cminflt;
    unsigned long majflt;
    unsigned long cmajflt;
    unsigned long utime;
    unsigned long stime;
    long cutime;
    long cstime;
    long priority;
    long nice;
    int num_threads;
    long itrealvalue;
    unsigned long long starttime;
    unsigned long vsize;
    long rss;
    unsigned long rsslim;
    unsigned long startcode;
    unsigned long endcode;
    unsigned long startstack;
    unsigned long kstkesp;
    unsigned long kstkeip;
    unsigned long signal;
    unsigned long blocked;
    unsigned long sigignore;
    unsigned long sigcatch;
    unsigned long wchan;
    unsigned long nswap;
    unsigned long cnswap;
    int exit_signal;
    int processor;
    unsigned long rt_priority;
    unsigned long policy;
};

// The number of fields read, or -1 (NULL record), -2 (cannot open), -4
// (read or close failure), -5 (the line cannot be scanned).
int ml_proc_stat_read(ml_proc_stat *record);
// Virtual size in bytes (the 23rd field), 0 when it cannot be read.
uint64_t ml_proc_vsize();
// The library-wide entry point to the virtual size.
uint64_t ml_process_virtual_size();
// The calling thread's kernel id, asked of the kernel once per thread (and
// again in a forked child, whose thread has a new id).
pid_t ml_gettid();
