// Dropping the pages the system keeps cached for a store's files, so that a
// store opened again reads what the disk holds. After a failed sync Linux
// keeps the pages it could not write in its cache, marked clean, with their
// new bytes: any later open in the same boot reads them although the disk
// never took them, and a later eviction or a power cut turns them back
// under pages that were synced. A store drops its files' cached pages
// before its open reads them (the Blockpool's open does, on every open: a
// start after a kill knows of no failure before it).
//
// Clean pages are dropped (POSIX_FADV_DONTNEED). A dirty page (written by
// a write that succeeded and not synced yet) is only queued for writeback
// and stays; nothing here syncs: a sync after a failed one proves nothing
// and is never taken as proof. Pages a mapping of the file holds stay too
// (no store maps its files). Drop a file's pages once no descriptor writes
// it; one that is still open, refusing every write (a fenced store), may
// stay open.
//
// Thread safety: the calls may come from any thread and share nothing but
// the observer, which a test sets before the calls it watches.
#pragma once

#include <stdint.h>

struct ml_error_stack;

// Drops the cached pages of every regular file under folder: its
// subfolders are walked; a symbolic link under it is never followed (the
// folder itself may be one), and what is neither a folder nor a regular
// file (a device, a pipe, a socket) is left alone. A file or folder gone
// during the walk is passed over. NULL, or the first failure (its code the
// OS error's, its text the call and the path); the walk goes on past a
// failure, so that every file it reaches is dropped. *files (may be NULL):
// how many files it dropped. keep (NULL: none) names one file, relative to
// folder ("admin/lock"), that is passed over: a file whose record locks
// this process holds is never opened here, since closing any descriptor of
// a file lets go of every such lock the process holds on it.
ml_error_stack *ml_page_drop_folder(const char *folder, uint64_t *files, const char *keep = nullptr);

// Drops the cached pages of the file open at fd: 0 or the error number.
int ml_page_drop_fd(int fd);

// For tests: when set, called at the end of every ml_page_drop_folder with
// the folder and how many files it dropped. Product code never sets it.
using ml_page_drop_observer = void (*)(const char *folder, uint64_t files);
void ml_page_drop_set_observer(ml_page_drop_observer fn);
