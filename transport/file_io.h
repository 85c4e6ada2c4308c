// Local file I/O of the transport library.
//
// file_t is a local file: its descriptor, a kept copy of its header area, its
// identity (inode and a process-wide file id, which together tag its pages in
// the page cache) and the list of its cached pages. Page I/O is submitted one
// request at a time (file_iosubmit), as POSIX asynchronous I/O or as plain
// positioned reads and writes. Also here: the optional anonymous companion
// file ("<path>.swp"), a self-contained set of AIO slots with completion
// waiting (file_aio_cb_t), and the private staging ("shadow") files of the
// data-mover client.
//
// Invariants: a file_t and its header area are one allocation; magic is
// 0xfeedface while the record is live; fd is -1 once closed; error holds the
// last FILE_ERR_* code of an I/O failure (0 after open). A shadow file is only
// ever created inside a directory owned by the process user with no access for
// anyone else, with O_EXCL | O_NOFOLLOW and mode 0600, and is unlinked at once.
#pragma once

#include <aio.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "transport/util.h"

typedef int64_t dmoff_t;

struct pcache_ent_t;

#define FILE_MAGIC 0xfeedfaceu
#define FILE_PATH_MAX 255  // room for the path: 254 characters and the terminator

// I/O type bits of file_iosubmit, file_aio_setup and file_aio_submit: the
// operation is the type without 0x30.
enum {
    FILE_IO_WRITE = 0x0,
    FILE_IO_READ = 0x1,
    FILE_IO_ANON = 0x10,  // use the anonymous companion's descriptor
    FILE_IO_SYNC = 0x20,  // plain synchronous read or write
};

// The companion name does not fit.
#define FILE_ERR_ANON_NAME (-512)

typedef struct file_t {
    int fd;
    int anon_fd;
    int flags;
    int pg_cnt;   // pages of the cache that belong to this file
    int hdr_sz;
    volatile uint64_t aio_pend_cnt;
    uint64_t inode;
    uint32_t file_id;
    struct pcache_ent_t *pg_head;  // page list, changed under the page cache's mutex
    struct pcache_ent_t *pg_tail;
    int error;
    char path[FILE_PATH_MAX];
    struct stat st;
    uint32_t magic;
    unsigned char path_md5[16];
    unsigned char *hdr;  // hdr_sz bytes, in the same allocation after the record
} file_t;

// Opens (or creates, with the given flags and mode 0700) a regular file or
// block device. Returns the file, rc 0; or null with rc a FILE_ERR_* code.
file_t *file_io_open(const char *name, int hdr_sz, int flags, int *rc);
// Writes the header back for writable files, closes and frees the record.
int file_io_close(file_t *f);
int file_io_rdhdr(file_t *f);
int file_io_wrhdr(file_t *f);
// One pread / pwrite; the count may be short.
long file_io_rd(file_t *f, void *buf, dmoff_t off, size_t size);
long file_io_wrt(file_t *f, const void *buf, dmoff_t off, size_t len);
int file_io_sync(file_t *f);
int file_io_delete(const char *path);
int file_io_anon_open(file_t *f);
// Submits one I/O on f (cb is the control block for asynchronous requests).
// Synchronous: the byte count or a FILE_ERR_* code. Asynchronous: 0 once
// started, or FILE_ERR_IO.
long file_iosubmit(struct aiocb64 *cb, file_t *f, int type, void *buf, dmoff_t off, size_t size);

// ---- Shadow files ----

// Default parent of the data-mover client's shadow files.
#define FILE_SHADOW_DIR "/tmp/dm/shadow"

// The directory shadow files are made in (FILE_SHADOW_DIR unless changed).
const char *file_io_shadow_dir();
// Changes it for the process (null restores the default); the name is copied
// (at most 254 characters). Returns 0 or FILE_ERR_OPEN for a name too long or
// not absolute.
int file_io_set_shadow_dir(const char *dir);
// Makes sure dir is a private directory of the process user: missing
// components are created with mode 0700, no component is followed as a
// symbolic link, and dir itself must be a directory owned by the effective
// user with no group or other access. Returns an open descriptor of dir, or
// FILE_ERR_OPEN.
int file_io_shadow_dir_open(const char *dir);
// Creates a new shadow file with a unique unpredictable name in dir (verified
// as above), opened read-write with O_EXCL | O_NOFOLLOW and mode 0600, and
// unlinks its name at once. The record's path is the name it had.
file_t *file_io_shadow_open(const char *dir, int hdr_sz, int *rc);
// Local clean-up for a remote name: removes "<dir>/<pid><name>" and then its
// now-empty parent directories up to, but never including, dir. Names with a
// ".." component, or whose path would exceed 253 characters, are refused;
// no component is followed as a symbolic link. Returns 0 or FILE_ERR_DELETE;
// a failure is logged unless the file was not there (nothing to clean).
int file_io_shadow_cleanup(const char *dir, const char *name);

// ---- AIO slot sets ----

enum {
    FILE_AIO_FREE = 0x01,
    FILE_AIO_PENDING = 0x02,
};

typedef struct file_aio_t {
    struct aiocb64 cb;
    file_t *f;
    struct file_aio_t *prev;
    struct file_aio_t *next;
    uint32_t state;
} file_aio_t;

typedef struct file_aio_cb_t file_aio_cb_t;
typedef int (*file_io_done_fn)(file_aio_cb_t *set, file_aio_t *slot, int err);

struct file_aio_cb_t {
    pthread_mutex_t mutex;
    file_aio_t *slots;
    int aio_cnt;
    file_io_done_fn io_is_done;
    file_aio_t *free_head;
    file_aio_t *free_tail;
    int aio_free_cnt;
    file_aio_t *pend_head;
    file_aio_t *pend_tail;
    volatile uint64_t pend_cnt;
    struct {
        uint64_t async_submits;
        uint64_t sync_submits;
        uint64_t failures;
        uint64_t suspends;
        uint64_t empty_waits;
        uint64_t completions;
        uint64_t completions_done;
    } stats;
};

file_aio_cb_t *file_aio_init(int cnt, file_io_done_fn io_is_done);
file_aio_t *file_get_aio(file_aio_cb_t *set, file_t *f);
int file_aio_setup(file_aio_t *slot, int type, void *buf, dmoff_t off, size_t size);
long file_aio_submit(file_aio_cb_t *set, file_aio_t *slot, int type, void *buf, dmoff_t off,
                     size_t size);
int file_pend_aio(file_aio_cb_t *set, file_aio_t *slot);
int file_release_aio(file_aio_cb_t *set, file_aio_t *slot);
int file_aio_wait_done(file_aio_cb_t *set, int max);
long file_iodone(file_aio_cb_t *set, file_aio_t *slot);
int file_aio_sync(file_aio_cb_t *set, file_t *f);
int file_aio_cleanup(file_aio_cb_t *set);
