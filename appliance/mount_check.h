// Whether a file lies on another mount than the folder that names it (a
// file bind mount), which the data mover and the MI open never serve.
//
// By the mounts' identifiers (statx STATX_MNT_ID), or by the devices where
// the system names no mount. Where statx itself is missing or refused
// (ENOSYS: an older kernel; EPERM: a filter that blocks it), by the devices
// of stat: a file bind-mounted from another file system is still told,
// one bind-mounted from the folder's own file system is not (the caller's
// own files are told apart by device and inode all the same). Any other
// failure to look at either counts as apart. The failure point
// "MOUNT_STATX" (common/runtime/ml_failure_point.h) fails each statx call
// with its value, the call not made, so that tests stand in for a system
// without it. No state, no locks.
#pragma once

namespace appliance {

// Whether the file name of folder at ("": at is the file itself) lies on
// another mount than the folder dir. A name is looked at without following
// a symbolic link or an automount.
bool mounted_apart(int dir, int at, const char *name);

}  // namespace appliance
