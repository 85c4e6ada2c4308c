// Test support for the on-disk structures.
#include "common/disk/disk_test_util.h"

#include <stdlib.h>
#include <sys/vfs.h>

#include <filesystem>

#include "common/runtime/ml_error_stack.h"

namespace disk_test {

TempDir::TempDir() {
    // Prefer a disk-backed place: /var/tmp, then TMPDIR or /tmp.
    const char *bases[] = {getenv("CORVANE_DISK_TMP"), "/var/tmp", getenv("TMPDIR"), "/tmp"};
    for (const char *b : bases) {
        if (b == nullptr) continue;
        struct statfs fs;
        if (statfs(b, &fs) != 0 || fs.f_type == 0x01021994 /* tmpfs */) continue;
        std::string t = std::string(b) + "/ml_disk_XXXXXX";
        if (mkdtemp(t.data()) != nullptr) {
            dir = t;
            return;
        }
    }
    std::string t = "/tmp/ml_disk_XXXXXX";
    if (mkdtemp(t.data()) != nullptr) dir = t;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string take(ml_error_stack *e, int32_t *code) {
    if (code != nullptr) *code = e == nullptr ? 0 : ml_error_stack_code(e);
    if (e == nullptr) return "";
    std::string t = ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    return t.empty() ? "error" : t;
}

}  // namespace disk_test
