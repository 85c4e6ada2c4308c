// Fences of stores on disk. When a write, a sync or a truncation of a file
// fails, what that call made durable is unknown: the pages may or may not
// be on the disk, and Linux marks the pages a failed sync could not write
// clean, so a later sync that succeeds proves nothing about them. The
// store that owns the file must then change nothing more, and answer no
// later sync as success, until it is opened again from what the disk
// holds (the path a start after a kill takes). The pages a failed sync
// could not write stay cached, clean, with their new bytes, and a later
// open in the same boot would read them: a store's open drops its files'
// cached pages before it reads them (ml_page_drop.h; the Blockpool's open
// does it for every file under its directory, a strand system's inside it
// included), so that it reads what the disk holds.
//
// A store registers the folder that holds its files (a domain) for as long
// as it is open. Every file layer reports each failed write, sync,
// truncation, rename, removal or folder sync of a file by path
// (ml_fence_failed); each open domain holding that file is then fenced
// with that first cause, and every later write, sync, truncation, rename,
// removal or folder sync of a file under it is refused (ml_fence_check)
// with an error naming the first failure. A path is held however it is
// spelled (see ml_fence_open). A file under no
// open domain keeps its own failure in its own object (the file layers do
// that); a domain only widens the fence to all of a store's files.
//
// Domains may nest (a strand system inside a pool): a failure fences every
// domain that holds the file, and the inner one's reopen does not clear the
// outer one. Opening a domain anew starts it unfenced.
//
// A store object may open again over its folder while a fenced object of
// the same store stays in memory, to serve reads if the new open fails:
// the fenced object's domains are taken out of force for the open
// (ml_fence_suspend) and put back after it (ml_fence_resume). The swap
// back and forth is the owner's to order; two objects of one folder never
// both have domains in force while either of them does anything.
//
// Thread safety: every call may come from any thread; one internal mutex,
// taken last (no other lock is taken under it; the callback runs after it
// is released).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct ml_error_stack;
struct ml_fence;

// Called once, when the domain is first fenced, with the cause's text; on
// the thread whose call failed, after the fence is in force.
using ml_fence_notify = void (*)(void *context, const char *cause);

// Opens a domain over folder (the folder and everything under it). NULL
// when folder is empty, or relative and the working folder is unknown: a
// domain over nothing would hold every path or none.
//
// Paths are compared after normalising both sides: a path is held when,
// made absolute from the working folder, it lies under the folder with
// ".", ".." and repeated slashes taken lexically, or with its own folder
// resolved by the system (symbolic links followed, ".." as the kernel takes
// it) under the folder as resolved at the open. A file's own name is never
// followed (a file may be a link to another disk, and a failed file's name
// may be gone); a folder that no longer resolves is taken by its longest
// part that does. notify may be NULL.
ml_fence *ml_fence_open(const char *folder, ml_fence_notify notify, void *context);
// Opens a domain over a structure's own files in a folder that it shares
// with others': stem is the folder and the files' common start ("D/N_"),
// names the rest of each file's name ("data.dat", "index.dat", ...). Only
// those files are held: "D/N_" holds "D/N_data.dat" and not the sibling
// "D/N_b_data.dat". NULL when the stem names no file start (empty, or
// ending in '/') or names is empty, or as ml_fence_open.
ml_fence *ml_fence_open_files(const char *stem, const std::vector<std::string> &names,
                              ml_fence_notify notify, void *context);
// Closes the domain; NULL is ignored.
void ml_fence_close(ml_fence *fence);

// Reports that call (for instance "fdatasync") on path failed with the OS
// error number (0 when the failure carries none). Fences every open domain
// holding path that is not fenced yet; returns whether any domain holds it.
bool ml_fence_failed(const char *path, const char *call, int number);

// Whether a failed write is known to have changed nothing: refused for
// space (ENOSPC or EDQUOT) before any byte of the call was written
// (written is what the call wrote before it failed; a reservation or a
// growth refused for space that left the file's size as it was passes 0).
// Such a failure is reported to no fence and kept as no file's failure: a
// full disk is answered as an error and the store goes on. A write that
// wrote part of its data, any other error, a failed sync or truncation of a
// live file: the outcome is unknown, and the store is fenced.
bool ml_fence_changed_nothing(int number, uint64_t written);

// NULL when no open domain holding path is fenced; else a new error stack
// whose code is that of the first failure's OS error and whose text names
// the file, the call and the error of the failure that fenced it.
ml_error_stack *ml_fence_check(const char *path);

// Takes every open domain over folder or within it (a store's own domain
// and those nested in it), fenced or not, out of force until
// ml_fence_resume: meanwhile they refuse nothing and no failure fences
// them. The objects that own them must do nothing with their files
// meanwhile (neither write nor read), nor close them before they are put
// back. NULL when there was none (or folder is as ml_fence_open refuses).
struct ml_fence_suspension;
ml_fence_suspension *ml_fence_suspend(const char *folder);
// Puts the domains taken out back in force as they were (a fenced one with
// its first cause); NULL is ignored.
void ml_fence_resume(ml_fence_suspension *suspension);

bool ml_fence_is_fenced(const ml_fence *fence);
// The first failure's text ("" while not fenced): the file, the call, the
// OS error.
std::string ml_fence_cause(const ml_fence *fence);

// An error stack for a file that keeps its own failure (no domain holds
// it): the same text and code as a domain's refusal.
ml_error_stack *ml_fence_refusal(const char *cause, int number);
// Whether e is such a refusal (a structure over a file that refused need
// not keep it as a failure of its own: the file or its fence already does).
bool ml_fence_is_refusal(ml_error_stack *e);
// The cause's text for a failed call on path.
std::string ml_fence_describe(const char *path, const char *call, int number);

// For tests: when set, called at the start of every ml_fence_failed with its
// arguments (a power-cut model learns there which syncs failed). Product
// code never sets it.
using ml_fence_observer = void (*)(const char *path, const char *call, int number);
void ml_fence_set_observer(ml_fence_observer fn);
