// Fuzz harness: the plug-in's configuration file, read whole as a file of
// KEY=VALUE lines. Whatever the bytes, the read ends, and the messages it
// writes about the file are bounded (the held first ones of each level, one
// line for the rest, one for a failed read).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz/fuzz_files.h"
#include "plugin/common/log.h"
#include "plugin/common/pgnconfig.h"

namespace {

size_t g_lines = 0;

void count(int, const char *, int, LogContext *, void *, const char *, va_list) { ++g_lines; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_files::own_dir("pgnconfig", true) + "/CorvanePlugin.conf";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (size != 0 && fwrite(data, 1, size, f) != size) abort();
    if (fclose(f) != 0) abort();
    pgnconfig_reset();
    LogContext *log = LogOpenFile("/dev/null", count);
    if (log == nullptr) abort();
    g_lines = 0;
    pgnconfig_read(log, path.c_str());
    if (g_lines > PGN_CONF_MESSAGES_MAX + 2) abort();
    LogDestroy(&log);
    pgnconfig_reset();
    return 0;
}
