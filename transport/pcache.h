// Page cache of the transport library.
//
// pcache_t keeps fixed-size pages of local files (file_t) in memory. Pages are
// found by (file, offset, key) through a 16384-bucket hash, handed out with
// their mutex held and a reference taken, and kept on a free list (the reuse
// queue, oldest release first) once unreferenced, with their contents and
// identity. Dirty pages are written back on request; reads and writes of the
// backing file run as POSIX AIO whose completions are reaped in batches by
// whichever caller must wait: the cache starts no thread.
//
// Invariants: a page is on the free list exactly when it has PCE_FREE, and then
// refs is 0; a page is in a bucket exactly when it has PCE_ACTIVE, and then it
// is also on its file's page list; the cache sets PCE_IOPEND only on a page that
// has PCE_BUSY and whose control block is on the pending list.
// Lock order: add mutex, then a page mutex, then the cache mutex or the AIO
// mutex. The cache mutex is never held while a page mutex is taken. Callers
// hold at most one page at a time when they call into the cache. A file's
// pages are forgotten (pcache_flush_file with pcache_free and PCACHE_SYNC)
// before the file is closed; that flush waits for any I/O still in flight.
// A page write that transfers only part of the page is completed with plain
// writes or fails with the file's error; it is never reported as done.
#pragma once

#include <aio.h>
#include <pthread.h>
#include <stdint.h>

#include "transport/file_io.h"

#define PCACHE_HASH_SZ 16384
#define PCACHE_HASH_MASK (PCACHE_HASH_SZ - 1)

// Page state bits.
enum {
    PCE_CREATED = 0x0001,
    PCE_FREE = 0x0002,
    PCE_ACTIVE = 0x0004,
    PCE_DIRTY = 0x0008,
    PCE_ANON = 0x0010,
    PCE_IOPEND = 0x0020,   // on the pending AIO list (or receiving from the network)
    PCE_COLLECT = 0x0040,  // being collected by a completion pass
    PCE_BUSY = 0x0080,     // I/O set up or in flight
    PCE_RA = 0x0100,       // read-ahead page
    PCE_IOERR = 0x0800,    // the last I/O failed
};

// Flag bits of calls.
enum {
    PCACHE_LOAD_ANON = 0x1,   // loads: make a new page anonymous
    PCACHE_MATCH_PAGE = 0x2,  // match the whole page, not its valid bytes
    PCACHE_SYNC = 0x1000,     // wait for I/O, or do it with plain reads and writes
};

struct pcache_t;
struct pcache_ent_t;

struct pcache_link_t {
    pcache_ent_t *prev;
    pcache_ent_t *next;
};

struct pcache_list_t {
    pcache_ent_t *head;
    pcache_ent_t *tail;
};

// A control block of the cache: the POSIX request, its page and list links.
struct pcache_aio_t {
    struct aiocb64 cb;
    int type;  // I/O type bits of the request
    pcache_ent_t *pce;
    pcache_aio_t *prev;
    pcache_aio_t *next;
};

typedef int (*pcache_pre_write_fn)(pcache_ent_t *pce, int flags, void *arg);
typedef int (*pcache_io_done_fn)(pcache_ent_t *pce, int type, int unused);
typedef int (*pcache_done_fn)(pcache_t *pc, pcache_ent_t *pce);
typedef void (*pcache_reclaim_fn)(void *arg);

struct pcache_ent_t {
    pcache_aio_t *aio;
    pthread_mutex_t mutex;
    file_t *f;
    uint32_t file_id;
    uint64_t inode;
    uint16_t state;
    uint16_t key;
    int32_t error;
    uint32_t refs;
    uint32_t usz;
    dmoff_t off;
    uint64_t dirty_mark;
    unsigned char user[16];  // the data-mover client keeps the page's MD5 here
    pcache_t *pc;
    pcache_link_t all_link;
    pcache_link_t hash_link;
    pcache_link_t free_link;
    pcache_link_t file_link;
    pcache_link_t dirty_link;
    uint32_t bucket;  // the bucket while active
    bool own_mem;     // page memory allocated by the cache
    unsigned char *data;
};

struct pcache_reclaim_t {
    pcache_reclaim_fn fn;
    void *arg;
    pcache_reclaim_t *next;
};

struct pcache_stats_t {
    uint64_t lookups;
    uint64_t hits;
    uint64_t misses;
    uint64_t chain_passed;
    uint64_t loads;
    uint64_t async_loads;
    uint64_t load_hits;
    uint64_t load_misses;
    uint64_t writes;
    uint64_t async_writes;
    uint64_t flush_calls;
    uint64_t flushed;
    uint64_t iodone_waits;
    uint64_t completion_passes;
    uint64_t aio_waits;
    uint64_t free_waits;
    uint64_t ra_tried;
    uint64_t ra_stops;
};

struct pcache_t {
    pthread_mutex_t mutex;      // lists, counts and hash
    pthread_mutex_t add_mutex;  // search-and-create as one step
    pthread_mutex_t aio_mutex;  // free and pending control blocks
    pthread_cond_t free_cond;   // broadcast when a page joins the free list
    pcache_aio_t *aios;
    uint32_t hash_mult;
    uint32_t pg_sz;
    int32_t reclaim_cnt;
    int32_t aio_cnt;
    int32_t aio_free_cnt;
    int32_t aio_pend_cnt;
    int32_t pages;
    int32_t free_cnt;
    int32_t active_cnt;
    int32_t dirty_cnt;
    void *flush_mark;
    pcache_reclaim_t *reclaim;
    pcache_aio_t *aio_free_head;
    pcache_aio_t *aio_pend_head;
    pcache_aio_t *aio_pend_tail;
    pcache_list_t all;
    pcache_list_t free_list;
    pcache_list_t hash[PCACHE_HASH_SZ];
    pcache_list_t dirty;
    int32_t hash_cnt[PCACHE_HASH_SZ];
    unsigned char *mem;
    uint64_t free_gen;  // bumped whenever a page joins the free list
    pcache_stats_t stats;
    pcache_pre_write_fn pre_write_cb;
    pcache_io_done_fn io_done_cb;
};

// Creates a cache of count pages of pg_sz bytes (from mem, count * pg_sz
// bytes, or allocated page-aligned) and aio_cnt control blocks. On failure
// returns null with *rc PCACHE_ERR_NOMEM or PCACHE_ERR_NOPAGE.
pcache_t *pcache_init(void *mem, uint32_t pg_sz, int count, int aio_cnt, int *rc);
int pcache_cleanup(pcache_t *pc, int flush);

pcache_ent_t *pcache_get_page(pcache_t *pc, file_t *f, dmoff_t off, uint32_t usz, int ignored,
                              int flags);
pcache_ent_t *pcache_get_page_ra(pcache_t *pc, file_t *f, dmoff_t off, int ignored, int count,
                                 int flags);
pcache_ent_t *pcache_lookup_page(pcache_t *pc, file_t *f, dmoff_t off, int key, int flags);
pcache_ent_t *pcache_load_page(pcache_t *pc, file_t *f, dmoff_t off, uint32_t usz, int ignored,
                               int flags);
pcache_ent_t *pcache_find_addpg(pcache_t *pc, file_t *f, dmoff_t off, int key, int *added,
                                int flags);
pcache_ent_t *pcache_find_page(pcache_t *pc, file_t *f, dmoff_t off, int key, int flags);
pcache_ent_t *pcache_new_page(pcache_t *pc, file_t *f, dmoff_t off, int key);
// Growth is not offered: grow is ignored and the call waits for a free page.
pcache_ent_t *pcache_find_freepg(pcache_t *pc, int grow);
pcache_ent_t *pcache_get_freepg(pcache_t *pc);
int pcache_freepg(pcache_t *pc, pcache_ent_t *pce, int ignored);
int pcache_relpg(pcache_t *pc, pcache_ent_t *pce, int ignored);
int pcache_dirty(pcache_t *pc, pcache_ent_t *pce, uint64_t mark);
int pcache_undirty(pcache_t *pc, pcache_ent_t *pce);
int pcache_put_page(pcache_t *pc, pcache_ent_t *pce, int flags, void *arg);
int pcache_flush(pcache_t *pc, pcache_done_fn done_cb, int flags);
int pcache_flush_file(file_t *f, pcache_done_fn done_cb, int flags);
int pcache_flush_dirty(pcache_t *pc, int flags, void *arg);
int pcache_free(pcache_t *pc, pcache_ent_t *pce);
long pcache_iosubmit(pcache_t *pc, pcache_ent_t *pce, int type, dmoff_t off, uint32_t size);
int pcache_iodone(pcache_t *pc, pcache_ent_t *pce);
int pcache_iolist_done(pcache_t *pc, int max);
int pcache_insert_activepg(pcache_t *pc, pcache_ent_t *pce);
int pcache_remove_activepg(pcache_t *pc, pcache_ent_t *pce);
int pcache_insert_freepg(pcache_t *pc, pcache_ent_t *pce, int at_head);
int pcache_remove_freepg(pcache_t *pc, pcache_ent_t *pce);
int pcache_pend_aio(pcache_t *pc, pcache_ent_t *pce);
int pcache_unpend_aio(pcache_t *pc, pcache_ent_t *pce);
pcache_ent_t *pcache_ent_new(pcache_t *pc, void *mem);
pcache_aio_t *pcache_get_aio(pcache_t *pc, pcache_ent_t *pce);
void pcache_put_aio(pcache_t *pc, pcache_aio_t *aio);
int pcache_add_reclaim_cb(pcache_t *pc, void *arg, pcache_reclaim_fn fn);
int pcache_set_anon(pcache_ent_t *pce);
int pcache_clear_anon(pcache_ent_t *pce);
pcache_ent_t *pcache_revalidate_page(pcache_t *pc, pcache_ent_t *pce, uint32_t file_id);
