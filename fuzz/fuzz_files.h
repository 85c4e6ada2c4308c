// Support for the harnesses of stored files: the bank package started once,
// one private scratch directory per process (removed with all in it
// at exit), the harnesses' own folders (under $TMPDIR, else /tmp; removed
// with all in them at exit), and whole-file writes of input bytes. Failures
// of the machine (no directory, a full disk) abort: they are not findings.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace fuzz_files {

// $TMPDIR, else /tmp.
inline std::string temp_base() {
    const char *t = getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// A new folder <prefix>XXXXXX, removed with all in it when the process ends
// by exit (after the harness's own exit handlers registered later, which
// close what lies in it). Under temp_base(); with memory, on a tmpfs when
// there is one (temp_base() if it is one, else /dev/shm), where the many
// syncs of a run cost nothing.
inline std::string own_dir(const char *prefix, bool memory = false) {
    static std::vector<std::string> *made = [] {
        auto *m = new std::vector<std::string>;  // read by the exit handler
        static const pid_t owner = getpid();
        atexit([] {
            std::error_code ignored;
            if (getpid() == owner)
                for (const std::string &d : *made) std::filesystem::remove_all(d, ignored);
        });
        return m;
    }();
    std::vector<std::string> bases;
    if (memory) {
        for (const std::string &b : {temp_base(), std::string("/dev/shm")}) {
            struct statfs fs;
            if (statfs(b.c_str(), &fs) == 0 && fs.f_type == 0x01021994 /* tmpfs */) bases.push_back(b);
        }
    }
    bases.push_back(temp_base());
    for (const std::string &b : bases) {
        std::string t = b + "/" + prefix + "XXXXXX";
        if (mkdtemp(t.data()) != nullptr) {
            made->push_back(t);
            return t;
        }
    }
    abort();
}

inline std::string &scratch_path() {
    static std::string path;
    return path;
}

// The process that made the scratch directory.
inline pid_t &scratch_owner() {
    static pid_t owner = 0;
    return owner;
}

// The scratch directory with all in it (harnesses of pools make folders in
// it), by the process that made it only.
inline void remove_scratch() {
    if (getpid() != scratch_owner()) return;
    std::error_code ignored;
    std::filesystem::remove_all(scratch_path(), ignored);
}

// Starts the banks and makes TMPDIR/fuzz_TAG_XXXXXX on the first call;
// returns the directory.
inline const std::string &scratch_dir(const char *tag) {
    std::string &dir = scratch_path();
    if (dir.empty()) {
        usebanks_initialise(0, MB_NO_LIMIT);
        atexit(usebanks_finalise);
        std::string t = temp_base() + "/fuzz_" + tag + "_XXXXXX";
        if (mkdtemp(t.data()) == nullptr) abort();
        dir = t;
        scratch_owner() = getpid();
        atexit(remove_scratch);
    }
    return dir;
}

// Writes n bytes as the whole of path.
inline void put(const std::string &path, const uint8_t *data, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    if (n != 0 && fwrite(data, 1, n, f) != n) abort();
    fclose(f);
}

}  // namespace fuzz_files
