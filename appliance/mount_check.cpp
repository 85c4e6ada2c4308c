// Whether a file lies on another mount than its folder: see mount_check.h.
#include "appliance/mount_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/runtime/ml_failure_point.h"

namespace appliance {

namespace {

// statx of the mount identifier: 0, or the errno value.
int statx_mount(int at, const char *name, int flags, struct statx *out) {
    uint64_t injected = 0;
    if (ml_failure_point_is_set(&injected, "MOUNT_STATX"))
        return injected > 0 && injected < 4096 ? int(injected) : ENOSYS;
    return statx(at, name, flags, STATX_MNT_ID, out) == 0 ? 0 : errno;
}

}  // namespace

bool mounted_apart(int dir, int at, const char *name) {
    const int how = (*name != 0 ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) | AT_NO_AUTOMOUNT;
    struct statx folder, file;
    int e = statx_mount(dir, "", AT_EMPTY_PATH | AT_NO_AUTOMOUNT, &folder);
    if (e == 0) e = statx_mount(at, name, how, &file);
    if (e == 0) {
        if ((folder.stx_mask & file.stx_mask & STATX_MNT_ID) != 0) return folder.stx_mnt_id != file.stx_mnt_id;
        return folder.stx_dev_major != file.stx_dev_major || folder.stx_dev_minor != file.stx_dev_minor;
    }
    if (e != ENOSYS && e != EPERM) return true;
    // No statx here: the devices are what is left to tell them by.
    struct stat folder_st, file_st;
    if (fstat(dir, &folder_st) != 0 || fstatat(at, name, &file_st, how) != 0) return true;
    return folder_st.st_dev != file_st.st_dev;
}

}  // namespace appliance
