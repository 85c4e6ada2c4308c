// Support for the harnesses of stored files: the bank package started once,
// one private scratch directory per process (removed with the files in it
// at exit), and whole-file writes of input bytes. Failures of the machine
// (no directory, a full disk) abort: they are not findings.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace fuzz_files {

inline std::string &scratch_path() {
    static std::string path;
    return path;
}

inline void remove_scratch() {
    const std::string &dir = scratch_path();
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Starts the banks and makes /tmp/fuzz_TAG_XXXXXX on the first call; returns
// the directory.
inline const std::string &scratch_dir(const char *tag) {
    std::string &dir = scratch_path();
    if (dir.empty()) {
        usebanks_initialise(0, MB_NO_LIMIT);
        atexit(usebanks_finalise);
        std::string t = std::string("/tmp/fuzz_") + tag + "_XXXXXX";
        if (mkdtemp(t.data()) == nullptr) abort();
        dir = t;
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
