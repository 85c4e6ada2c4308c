// Process statistics: the virtual size from /proc/<pid>/stat.
#include "common/runtime/ml_proc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/runtime/ml_os_error.h"

uint64_t ml_proc_vsize() {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/stat", static_cast<unsigned>(getpid()));
    int fd = ml_retry_interrupted([&] { return open(path, O_RDONLY); });
    if (fd < 0) return 0;
    char line[1024];
    ssize_t n = ml_retry_interrupted([&] { return read(fd, line, sizeof(line) - 1); });
    close(fd);
    if (n <= 0) return 0;
    line[n] = '\0';
    // The command name may hold blanks and parentheses: fields resume after
    // its last ')'. Field 3 (state) follows; the virtual size is field 23.
    const char *p = strrchr(line, ')');
    if (p == nullptr) return 0;
    ++p;
    for (int field = 3; field < 23; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
        if (*p == '\0') return 0;
    }
    unsigned long long vsize = 0;
    if (sscanf(p, " %llu", &vsize) != 1) return 0;
    return vsize;
}

uint64_t ml_process_virtual_size() { return ml_proc_vsize(); }
