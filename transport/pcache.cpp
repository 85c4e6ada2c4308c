// Page cache: see pcache.h.
#include "transport/pcache.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "transport/pthread_locks.h"

#define PC_WARN(...) stdmsg_log(__FILE__, __LINE__, 4, __VA_ARGS__)
#define PC_TRACE(...) stdmsg_trace(__FILE__, __LINE__, 1, __VA_ARGS__)
// Statistics only: relaxed, so that counting never races.
#define PC_COUNT(pc, field) __atomic_fetch_add(&(pc)->stats.field, 1, __ATOMIC_RELAXED)

namespace {

// ---- intrusive lists ----

template <pcache_link_t pcache_ent_t::*L>
void list_append(pcache_ent_t **head, pcache_ent_t **tail, pcache_ent_t *p) {
    (p->*L).next = nullptr;
    (p->*L).prev = *tail;
    if (*tail) ((*tail)->*L).next = p;
    else *head = p;
    *tail = p;
}

// The member pointer L selects which pair of links is used, so one page can stand in a hash bucket
// and on the file, free, dirty and all lists at the same time.
template <pcache_link_t pcache_ent_t::*L>
void list_prepend(pcache_ent_t **head, pcache_ent_t **tail, pcache_ent_t *p) {
    (p->*L).prev = nullptr;
    (p->*L).next = *head;
    if (*head) ((*head)->*L).prev = p;
    else *tail = p;
    *head = p;
}

// The page must be on this list. For a page that is not, both links are null and the code would
// take it for the sole element, setting head and tail to null and losing the whole list.
template <pcache_link_t pcache_ent_t::*L>
void list_unlink(pcache_ent_t **head, pcache_ent_t **tail, pcache_ent_t *p) {
    pcache_link_t &l = p->*L;
    if (l.prev) (l.prev->*L).next = l.next;
    else *head = l.next;
    if (l.next) (l.next->*L).prev = l.prev;
    else *tail = l.prev;
    // The links are cleared, so a walk has to read next before its page is unlinked.
    l.prev = l.next = nullptr;
}

// The lock order is add_mutex, then a page mutex, then the cache mutex or aio_mutex. A thread that
// holds the cache mutex must drop it before it waits for a page, and so has to check again, once
// it has the page, that the page is still what it was looking for.
void lock(pthread_mutex_t *m) { ost_mutex_lock(m); }
void unlock(pthread_mutex_t *m) { ost_mutex_unlock(m); }

// Rounds down to the start of the page: with 4096-byte pages, offset 10000 gives 10000 - 1808 =
// 8192.
dmoff_t page_base(const pcache_t *pc, dmoff_t off) { return off - off % (dmoff_t)pc->pg_sz; }

// The offset is divided by the page size first, so every offset within a page leads to the same
// bucket. Page numbers count from one: inode 2 at offset 8192 with 4096-byte pages gives (512 ^ 3)
// = 515, which is multiplied by hash_mult and masked to the table size.
uint32_t bucket_of(const pcache_t *pc, const file_t *f, dmoff_t off) {
    uint32_t ino = (uint32_t)f->inode;
    uint32_t pg = (uint32_t)(off / (dmoff_t)pc->pg_sz) + 1u;
    return ((ino * 256u) ^ pg) * pc->hash_mult & PCACHE_HASH_MASK;
}

// Inode and file_id are compared as well as the pointer, so a file_t that now stands for another
// file does not match pages of the old one. Only the low 16 bits of key count, as only those are
// stored.
bool page_matches(const pcache_t *pc, const pcache_ent_t *p, const file_t *f, dmoff_t off, int key,
                  int flags) {
    if (!(p->state & PCE_ACTIVE) || p->f != f || p->inode != f->inode || p->file_id != f->file_id ||
        p->key != (uint16_t)key || off < p->off)
        return false;
    // Normally a page covers just its valid bytes: one at 8192 with usz 100 matches up to offset
    // 8291, while PCACHE_MATCH_PAGE extends that to the page's end. With usz 0, as while the first
    // read is in flight, only the page's own start offset matches.
    uint32_t len = (flags & PCACHE_MATCH_PAGE) ? pc->pg_sz : p->usz;
    if (len == 0) return off == p->off;
    return off <= p->off + (dmoff_t)len - 1;
}

// Cache mutex held.
void insert_active_locked(pcache_t *pc, pcache_ent_t *p) {
    OST_ASSERT_MSG(p->f->magic == FILE_MAGIC, "pce->f->magic == 0xfeedface");
    p->state |= PCE_ACTIVE;
    // The bucket is stored because removal uses it to find the right list, and find_locked
    // compares it to notice that a page has moved.
    p->bucket = bucket_of(pc, p->f, p->off);
    list_append<&pcache_ent_t::hash_link>(&pc->hash[p->bucket].head, &pc->hash[p->bucket].tail, p);
    pc->hash_cnt[p->bucket]++;
    pc->active_cnt++;
    list_append<&pcache_ent_t::file_link>(&p->f->pg_head, &p->f->pg_tail, p);
    p->f->pg_cnt++;
}

// Cache mutex held.
void remove_active_locked(pcache_t *pc, pcache_ent_t *p) {
    list_unlink<&pcache_ent_t::hash_link>(&pc->hash[p->bucket].head, &pc->hash[p->bucket].tail, p);
    // Inactive pages keep their old file, offset and key. It is the missing PCE_ACTIVE bit that
    // stops them from matching.
    p->state &= (uint16_t)~(PCE_ACTIVE | PCE_ANON);
    pc->hash_cnt[p->bucket]--;
    pc->active_cnt--;
    list_unlink<&pcache_ent_t::file_link>(&p->f->pg_head, &p->f->pg_tail, p);
    p->f->pg_cnt--;
}

// Cache mutex held.
void insert_free_locked(pcache_t *pc, pcache_ent_t *p, int at_head) {
    // A page with references must not be here, since pcache_find_freepg hands out what it finds on
    // this list for other data.
    OST_ASSERT(!(p->state & PCE_FREE) && p->refs == 0);
    p->state |= PCE_FREE;
    if (at_head) list_prepend<&pcache_ent_t::free_link>(&pc->free_list.head, &pc->free_list.tail, p);
    else list_append<&pcache_ent_t::free_link>(&pc->free_list.head, &pc->free_list.tail, p);
    pc->free_cnt++;
    // The generation tells pcache_find_freepg that a page arrived while it had the cache mutex
    // released, when the broadcast would have found nobody waiting.
    pc->free_gen++;
    ost_cond_broadcast(&pc->free_cond);
}

// Cache mutex held.
void remove_free_locked(pcache_t *pc, pcache_ent_t *p) {
    // Doing nothing for a page that is not on the list keeps free_cnt right and the list intact.
    if (!(p->state & PCE_FREE)) return;
    list_unlink<&pcache_ent_t::free_link>(&pc->free_list.head, &pc->free_list.tail, p);
    p->state &= (uint16_t)~PCE_FREE;
    pc->free_cnt--;
}

// Cache mutex held on entry and on return. Takes the page at the head of the
// free list off it and returns it locked, or null when the list is empty.
pcache_ent_t *take_free_head(pcache_t *pc) {
    for (;;) {
        pcache_ent_t *p = pc->free_list.head;
        if (p == nullptr) return nullptr;
        // The cache mutex is released so that the page mutex can be taken first. In between
        // another thread may take the page, hence the second look at PCE_FREE below.
        unlock(&pc->mutex);
        lock(&p->mutex);
        lock(&pc->mutex);
        if (p->state & PCE_FREE) {
            remove_free_locked(pc, p);
            return p;
        }
        unlock(&p->mutex);  // taken by someone else meanwhile
    }
}

// Walks the bucket of (f, off); returns the matching page locked, or null.
pcache_ent_t *find_locked(pcache_t *pc, file_t *f, dmoff_t off, int key, int flags) {
    // Each turn of the loop starts with the cache mutex held and no page locked, and the matching
    // page is returned with the cache mutex released. The page gets no reference and stays on the
    // free list if it was there; callers that keep it must see to both.
    uint32_t b = bucket_of(pc, f, off);
    PC_COUNT(pc, lookups);
    lock(&pc->mutex);
    pcache_ent_t *p = pc->hash[b].head;
    while (p != nullptr) {
        unlock(&pc->mutex);
        lock(&p->mutex);
        if (!(p->state & PCE_ACTIVE) || p->bucket != b) {
            // Left the bucket while unlocked: start again.
            unlock(&p->mutex);
            lock(&pc->mutex);
            p = pc->hash[b].head;
            continue;
        }
        if (page_matches(pc, p, f, off, key, flags)) {
            PC_COUNT(pc, hits);
            return p;
        }
        PC_COUNT(pc, chain_passed);
        lock(&pc->mutex);
        // next is read while both the page and the cache mutex are held. The page lock keeps this
        // page in its bucket, so the link still belongs to the chain being walked.
        pcache_ent_t *next = p->hash_link.next;
        unlock(&p->mutex);
        p = next;
    }
    unlock(&pc->mutex);
    PC_COUNT(pc, misses);
    return nullptr;
}

// The page must be locked and inactive. Its identity is filled in before it enters the bucket, and
// the page lock keeps a finder from judging it until the caller lets go.
void give_identity(pcache_t *pc, pcache_ent_t *p, file_t *f, dmoff_t off, int key) {
    p->f = f;
    p->inode = f->inode;
    p->file_id = f->file_id;
    p->key = (uint16_t)key;
    p->off = page_base(pc, off);
    lock(&pc->mutex);
    insert_active_locked(pc, p);
    unlock(&pc->mutex);
}

// Marks an I/O of a locked page failed.
void page_io_failed(pcache_t *pc, pcache_ent_t *p, int code) {
    // The code is kept on the page and on its file. Clearing PCE_BUSY ends the wait in
    // pcache_iodone, and with the dirty mark gone later flushes pass over the page unless it is
    // dirtied again. The cache mutex must not be held here, because pcache_undirty takes it.
    p->state |= PCE_IOERR;
    p->usz = 0;
    p->error = code;
    p->f->error = code;
    p->state &= (uint16_t)~PCE_BUSY;
    pcache_undirty(pc, p);
}

// Completes a write that transferred only part of its bytes with plain
// writes, so that the caller learns the real reason when it cannot finish.
// Returns size, or a FILE_ERR_* code.
long finish_write(pcache_ent_t *p, int type, dmoff_t off, uint32_t done, uint32_t size) {
    while (done < size) {
        // Of the original type only the anonymous bit is kept, and the rest is done synchronously.
        // With 1000 of 4096 bytes written, this asks for 3096 bytes from data + 1000 at off +
        // 1000.
        long n = file_iosubmit(nullptr, p->f, (type & FILE_IO_ANON) | FILE_IO_SYNC | FILE_IO_WRITE,
                               p->data + done, off + done, size - done);
        if (n < 0) return n;
        // A write that makes no progress is reported as lack of space; going round again could
        // repeat without end.
        if (n == 0) {
            p->f->error = FILE_ERR_NOSPC;
            return FILE_ERR_NOSPC;
        }
        done += (uint32_t)n;
    }
    return size;
}

// Writes back one page for a flush and, with PCACHE_SYNC and a done_cb, runs
// done_cb on it once its I/O is over. only_f: run done_cb only if the page
// still belongs to that file. Returns the count (0 or 1) or a failure.
int flush_one(pcache_t *pc, pcache_ent_t *p, pcache_done_fn done_cb, int flags, void *arg,
              file_t *only_f, uint32_t only_id) {
    // The result is 0 for a page that needs no writing, 1 for one written or submitted, and 2 for
    // one whose I/O was already in flight. In the last case a synchronous flush waits for that I/O
    // and counts the page as 1, while an asynchronous one counts 0.
    int r = pcache_put_page(pc, p, flags, arg);
    if (r < 0) return r;
    int cnt = 0;
    if (r == 1) cnt = 1;
    if (r == 2 && (flags & PCACHE_SYNC)) {
        lock(&p->mutex);
        pcache_iodone(pc, p);
        unlock(&p->mutex);
        cnt = 1;
    }
    if ((flags & PCACHE_SYNC) && done_cb != nullptr) {
        lock(&p->mutex);
        // A page is never handed to done_cb (which may forget it) while a
        // read or write of it is still in flight.
        if (p->state & PCE_BUSY) pcache_iodone(pc, p);
        // The page was unlocked after the write, so it may have been given to another file by now.
        // Running done_cb on it then could make the cache forget that file's data.
        if (only_f == nullptr || ((p->state & PCE_ACTIVE) && p->f == only_f && p->file_id == only_id))
            done_cb(pc, p);
        unlock(&p->mutex);
    }
    if (cnt) PC_COUNT(pc, flushed);
    return cnt;
}

}  // namespace

// ---- set-up and tear-down ----

pcache_ent_t *pcache_ent_new(pcache_t *pc, void *mem) {
    // Returns the new page locked and on the all list, but on no other. The caller still has to
    // set pc, put the page on the free list and unlock it.
    pcache_ent_t *p = (pcache_ent_t *)calloc(1, sizeof *p);
    if (p == nullptr) return nullptr;
    if (mem != nullptr) {
        // Memory passed in stays the caller's: own_mem remains false, so pcache_cleanup does not
        // unmap it.
        p->data = (unsigned char *)mem;
    } else {
        // A mapping of its own: page-aligned and zero, but memory is taken
        // only when the page is first used, so a session that never moves
        // data through the cache costs no resident memory for it.
        void *m = mmap(nullptr, pc->pg_sz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            free(p);
            return nullptr;
        }
        p->data = (unsigned char *)m;
        p->own_mem = true;
    }
    ost_mutex_init(&p->mutex);
    p->state = PCE_CREATED;
    lock(&p->mutex);
    lock(&pc->mutex);
    list_append<&pcache_ent_t::all_link>(&pc->all.head, &pc->all.tail, p);
    pc->pages++;
    unlock(&pc->mutex);
    return p;
}

// *rc is written only on failure, so success is told by the non-null result. When mem is given it
// must hold count * pg_sz bytes.
pcache_t *pcache_init(void *mem, uint32_t pg_sz, int count, int aio_cnt, int *rc) {
    OST_ASSERT(rc != nullptr && pg_sz > 0);
    // Tuning of the system library's AIO workers for the whole process.
    struct aioinit ai;
    memset(&ai, 0, sizeof ai);
    ai.aio_threads = 8;
    ai.aio_num = 256;
    ai.aio_idle_time = 3600;
    aio_init(&ai);

    // At least one control block is needed, because pcache_get_aio would otherwise wait for ever.
    if (aio_cnt < 1) aio_cnt = 1;
    pcache_t *pc = (pcache_t *)calloc(1, sizeof *pc);
    if (pc == nullptr) {
        *rc = PCACHE_ERR_NOMEM;
        return nullptr;
    }
    pc->pg_sz = pg_sz;
    pc->mem = (unsigned char *)mem;
    pc->hash_mult = (uint32_t)ost_prime_below(PCACHE_HASH_SZ);
    pc->aio_cnt = aio_cnt;
    pc->aio_free_cnt = aio_cnt;
    pc->aios = (pcache_aio_t *)calloc((size_t)aio_cnt, sizeof(pcache_aio_t));
    if (pc->aios == nullptr) {
        free(pc);
        *rc = PCACHE_ERR_NOMEM;
        return nullptr;
    }
    // Built from the last block to the first, so that block 0 ends up at the head.
    for (int i = aio_cnt - 1; i >= 0; --i) {
        pc->aios[i].next = pc->aio_free_head;
        pc->aio_free_head = &pc->aios[i];
    }
    ost_mutex_init(&pc->mutex);
    ost_mutex_init(&pc->add_mutex);
    ost_mutex_init(&pc->aio_mutex);
    ost_cond_init(&pc->free_cond);
    for (int i = 0; i < count; ++i) {
        // Page i uses the memory at i * pg_sz, for example 12288 for page 3 of 4096 bytes. The
        // cast to size_t makes the product 64 bits wide on 64-bit systems, so large caches do not
        // wrap.
        pcache_ent_t *p =
            pcache_ent_new(pc, mem ? (unsigned char *)mem + (size_t)i * pg_sz : nullptr);
        if (p == nullptr) {
            // Cleanup copes with a half-built cache: the pages made so far are on the all list and
            // every control block is still free.
            pcache_cleanup(pc, 0);
            *rc = PCACHE_ERR_NOPAGE;
            return nullptr;
        }
        p->pc = pc;
        pcache_insert_freepg(pc, p, 0);
        unlock(&p->mutex);
    }
    // A cache without pages is refused, as pcache_find_freepg could only wait for ever in it.
    if (count < 1) {
        pcache_cleanup(pc, 0);
        *rc = PCACHE_ERR_NOPAGE;
        return nullptr;
    }
    return pc;
}

// No other thread may use the cache any more. When the flush fails its code is returned and
// nothing has been released, so the cache still exists and can be cleaned up again.
int pcache_cleanup(pcache_t *pc, int flush) {
    OST_ASSERT(pc != nullptr);
    int result = 0;
    if (flush) {
        result = pcache_flush(pc, pc->mem ? nullptr : pcache_free, PCACHE_SYNC);
        if (result < 0) return result;
    }
    // Each pass waits for at least one of the requests it could examine. The loop ends when a pass
    // completes nothing; the assertion that follows checks that no control block is still out,
    // since the kernel or library could otherwise write into released pages.
    while (pcache_iolist_done(pc, pc->aio_cnt) > 0) {
    }
    OST_ASSERT_MSG(pc->aio_free_cnt == pc->aio_cnt, "pc->aio_free_cnt == pc->aio_cnt");
    lock(&pc->mutex);
    for (pcache_reclaim_t *r = pc->reclaim; r != nullptr;) {
        pcache_reclaim_t *next = r->next;
        free(r);
        r = next;
    }
    pc->reclaim = nullptr;
    for (pcache_ent_t *p = pc->all.head; p != nullptr;) {
        pcache_ent_t *next = p->all_link.next;
        if (p->own_mem) munmap(p->data, pc->pg_sz);
        ost_mutex_destroy(&p->mutex);
        free(p);
        p = next;
    }
    pc->all.head = pc->all.tail = nullptr;
    unlock(&pc->mutex);
    free(pc->aios);
    ost_mutex_destroy(&pc->mutex);
    ost_mutex_destroy(&pc->add_mutex);
    ost_mutex_destroy(&pc->aio_mutex);
    ost_cond_destroy(&pc->free_cond);
    free(pc);
    return result;
}

// ---- lists ----

int pcache_insert_activepg(pcache_t *pc, pcache_ent_t *pce) {
    lock(&pc->mutex);
    insert_active_locked(pc, pce);
    unlock(&pc->mutex);
    return 0;
}

// The page must be active and its file_t still valid, because the file's own page list and count
// change too.
int pcache_remove_activepg(pcache_t *pc, pcache_ent_t *pce) {
    lock(&pc->mutex);
    remove_active_locked(pc, pce);
    unlock(&pc->mutex);
    return 0;
}

int pcache_insert_freepg(pcache_t *pc, pcache_ent_t *pce, int at_head) {
    lock(&pc->mutex);
    insert_free_locked(pc, pce, at_head);
    unlock(&pc->mutex);
    return 0;
}

int pcache_remove_freepg(pcache_t *pc, pcache_ent_t *pce) {
    lock(&pc->mutex);
    remove_free_locked(pc, pce);
    unlock(&pc->mutex);
    return 0;
}

int pcache_dirty(pcache_t *pc, pcache_ent_t *pce, uint64_t mark) {
    // A page that is already dirty keeps its first mark and its place on the list, so the list
    // runs in the order pages became dirty. The page lock, which the caller holds, guards this
    // test.
    if (pce->state & PCE_DIRTY) return 0;
    lock(&pc->mutex);
    pce->state |= PCE_DIRTY;
    pce->dirty_mark = mark;
    list_append<&pcache_ent_t::dirty_link>(&pc->dirty.head, &pc->dirty.tail, pce);
    pc->dirty_cnt++;
    unlock(&pc->mutex);
    return 1;
}

int pcache_undirty(pcache_t *pc, pcache_ent_t *pce) {
    // The mark is reset even for a clean page. The result tells whether the page was dirty.
    pce->dirty_mark = 0;
    if (!(pce->state & PCE_DIRTY)) return 0;
    lock(&pc->mutex);
    pce->state &= (uint16_t)~PCE_DIRTY;
    list_unlink<&pcache_ent_t::dirty_link>(&pc->dirty.head, &pc->dirty.tail, pce);
    OST_ASSERT_MSG(pc->dirty_cnt >= 1, "pc->dirty_cnt >= 1");
    pc->dirty_cnt--;
    unlock(&pc->mutex);
    return 1;
}

// From now on the page's I/O goes to the file's anonymous descriptor, without the header offset,
// as pcache_iosubmit decides from this bit.
int pcache_set_anon(pcache_ent_t *pce) {
    pce->state |= PCE_ANON;
    return 0;
}

int pcache_clear_anon(pcache_ent_t *pce) {
    pce->state &= (uint16_t)~PCE_ANON;
    return 0;
}

// The callback stays registered until pcache_cleanup, which frees the record but not arg. New
// entries go to the front, so the latest one runs first. pcache_find_freepg calls them without the
// cache mutex when it has no page to give.
int pcache_add_reclaim_cb(pcache_t *pc, void *arg, pcache_reclaim_fn fn) {
    pcache_reclaim_t *r = (pcache_reclaim_t *)calloc(1, sizeof *r);
    if (r == nullptr) return PCACHE_ERR_NOMEM;
    r->fn = fn;
    r->arg = arg;
    lock(&pc->mutex);
    r->next = pc->reclaim;
    pc->reclaim = r;
    pc->reclaim_cnt++;
    unlock(&pc->mutex);
    return 0;
}

// ---- AIO control blocks ----

pcache_aio_t *pcache_get_aio(pcache_t *pc, pcache_ent_t *pce) {
    for (;;) {
        lock(&pc->aio_mutex);
        pcache_aio_t *a = pc->aio_free_head;
        if (a != nullptr) {
            pc->aio_free_head = a->next;
            a->next = a->prev = nullptr;
            a->pce = pce;
            pc->aio_free_cnt--;
            unlock(&pc->aio_mutex);
            return a;
        }
        PC_COUNT(pc, aio_waits);
        unlock(&pc->aio_mutex);
        // With all blocks in use, this thread collects finished requests itself to get one back.
        // It may hold its own page locked meanwhile, which works because pcache_iolist_done only
        // tries page locks. The loop ends only with a block, so the result is not null.
        if (pcache_iolist_done(pc, pc->aio_cnt) == 0) sched_yield();
    }
}

void pcache_put_aio(pcache_t *pc, pcache_aio_t *aio) {
    lock(&pc->aio_mutex);
    aio->pce = nullptr;
    aio->prev = nullptr;
    aio->next = pc->aio_free_head;
    pc->aio_free_head = aio;
    pc->aio_free_cnt++;
    unlock(&pc->aio_mutex);
}

// Called with the page locked, after the request was submitted. Until the page is unlocked a
// collector cannot take it, so it sees the block, the list entry and PCE_IOPEND together.
int pcache_pend_aio(pcache_t *pc, pcache_ent_t *pce) {
    OST_ASSERT((pce->state & PCE_BUSY) && !(pce->state & PCE_IOPEND));
    pcache_aio_t *a = pce->aio;
    lock(&pc->aio_mutex);
    a->next = nullptr;
    a->prev = pc->aio_pend_tail;
    if (pc->aio_pend_tail) pc->aio_pend_tail->next = a;
    else pc->aio_pend_head = a;
    pc->aio_pend_tail = a;
    pc->aio_pend_cnt++;
    pce->state |= PCE_IOPEND;
    unlock(&pc->aio_mutex);
    return 0;
}

// Has to come before pcache_put_aio, which reuses the same link fields for the free list.
int pcache_unpend_aio(pcache_t *pc, pcache_ent_t *pce) {
    pcache_aio_t *a = pce->aio;
    lock(&pc->aio_mutex);
    if (a->prev) a->prev->next = a->next;
    else pc->aio_pend_head = a->next;
    if (a->next) a->next->prev = a->prev;
    else pc->aio_pend_tail = a->prev;
    a->prev = a->next = nullptr;
    pc->aio_pend_cnt--;
    pce->state &= (uint16_t)~PCE_IOPEND;
    unlock(&pc->aio_mutex);
    return 0;
}

// ---- I/O ----

long pcache_iosubmit(pcache_t *pc, pcache_ent_t *pce, int type, dmoff_t off, uint32_t size) {
    pcache_ent_t *p = pce;
    file_t *f = p->f;
    p->error = 0;
    if (p->state & PCE_ANON) {
        type |= FILE_IO_ANON;
        // The anonymous descriptor is opened on first use, so files without anonymous pages have
        // none.
        if (f->anon_fd < 0) {
            int r = file_io_anon_open(f);
            if (r < 0) {
                page_io_failed(pc, p, r);
                return r;
            }
        }
    } else {
        // Page offsets do not count the file's header: with hdr_sz 512, page offset 4096 lies at
        // 4608 in the file.
        off += f->hdr_sz;
    }
    pcache_aio_t *a = pcache_get_aio(pc, p);
    if (a == nullptr) {
        PC_WARN("%s: can't alloc aio struct\n", __func__);
        page_io_failed(pc, p, PCACHE_ERR_NOMEM);
        return PCACHE_ERR_NOMEM;
    }
    a->type = type;
    p->aio = a;
    long r = file_iosubmit(&a->cb, f, type, p->data, off, size);
    // Only a synchronous write can be topped up here. A short asynchronous one is known only at
    // collection, where pcache_iolist_done does the same. The low four bits of type hold the
    // operation, the others are flags.
    if (r >= 0 && (type & FILE_IO_SYNC) && (type & 0xf) == FILE_IO_WRITE && (uint32_t)r < size)
        r = finish_write(p, type, off, (uint32_t)r, size);
    if (r < 0) {
        pcache_put_aio(pc, a);
        p->aio = nullptr;
        page_io_failed(pc, p, (int)r);
        return r;
    }
    if (type & FILE_IO_SYNC) {
        // For a read this is the number of bytes received, so a page at the end of a file that got
        // 1000 bytes covers just those.
        p->usz = (uint32_t)r;
        // The callback runs before the busy and dirty bits are cleared and so still sees the page
        // as in I/O.
        if (pc->io_done_cb) pc->io_done_cb(p, type, 0);
        p->state &= (uint16_t)~PCE_BUSY;
        pcache_undirty(pc, p);
        pcache_put_aio(pc, a);
        p->aio = nullptr;
        return r;
    }
    pcache_pend_aio(pc, p);
    return r;
}

// Returns how many requests it finished, failed ones included, 0 when there was nothing to collect
// or memory ran out, or a negative code when waiting failed. It may block until a request ends.
// The caller must not hold the cache mutex.
int pcache_iolist_done(pcache_t *pc, int max) {
    PC_COUNT(pc, completion_passes);
    if (max <= 0) return 0;
    int cap = pc->aio_cnt;
    pcache_aio_t **cand = (pcache_aio_t **)malloc((size_t)cap * sizeof *cand);
    pcache_ent_t **cand_p = (pcache_ent_t **)malloc((size_t)cap * sizeof *cand_p);
    const struct aiocb64 **list = (const struct aiocb64 **)malloc((size_t)cap * sizeof *list);
    pcache_ent_t **batch = (pcache_ent_t **)malloc((size_t)cap * sizeof *batch);
    int done = 0;
    if (cand == nullptr || cand_p == nullptr || list == nullptr || batch == nullptr) goto out;
    {
        int nc = 0;
        // The pending list is copied and aio_mutex released before pages are tried, since threads
        // that hold a page take aio_mutex after it.
        lock(&pc->aio_mutex);
        for (pcache_aio_t *a = pc->aio_pend_head; a != nullptr && nc < cap; a = a->next) {
            cand[nc] = a;
            cand_p[nc++] = a->pce;
        }
        unlock(&pc->aio_mutex);

        // Pages are only tried, never waited for: the caller may hold a page
        // of its own (a submission waiting for a control block), and a page
        // held by someone else is collected by a later pass. Whoever collects
        // a request checks under the page mutex that it is still the page's
        // pending request.
        int n = 0;
        bool any_done = false;
        for (int i = 0; i < nc && n < max; ++i) {
            pcache_ent_t *p = cand_p[i];
            if (pthread_mutex_trylock(&p->mutex) != 0) continue;
            if (p->aio == cand[i] && (p->state & PCE_IOPEND) && !(p->state & PCE_COLLECT)) {
                if (aio_error64(&cand[i]->cb) != EINPROGRESS) any_done = true;
                list[n] = &cand[i]->cb;
                // The accepted entries are packed to the front of the same array. n is at most i,
                // so an entry not yet looked at is never overwritten.
                cand[n] = cand[i];
                batch[n++] = p;
            }
            unlock(&p->mutex);
        }
        if (n == 0) goto out;
        // With one request already finished there is no need to sleep; the pass collects what is
        // ready.
        if (!any_done) {
            while (aio_suspend64(list, n, nullptr) != 0) {
                // A signal can interrupt the wait without any request having ended, so it is
                // simply repeated.
                if (errno == EINTR || errno == EAGAIN) continue;
                char eb[128];
                ost_strerror_r(0, eb, sizeof eb);
                PC_WARN("%s: aio_suspend failed - %s\n", __func__, eb);
                done = -604;
                goto out;
            }
        }
        for (int i = 0; i < n; ++i) {
            pcache_ent_t *p = batch[i];
            if (pthread_mutex_trylock(&p->mutex) != 0) continue;
            pcache_aio_t *a = p->aio;
            // No page was locked during the wait, so another thread may have collected this
            // request and even started a new one on the page. Comparing the block and the flags
            // again rules that out.
            if (a != cand[i] || !(p->state & PCE_IOPEND) || (p->state & PCE_COLLECT)) {
                unlock(&p->mutex);
                continue;
            }
            int err = aio_error64(&a->cb);
            if (err == EINPROGRESS) {
                unlock(&p->mutex);
                continue;
            }
            // Set before aio_return64, whose result may be fetched only once for each request.
            // Other passes leave a page with this bit alone.
            p->state |= PCE_COLLECT;
            long res = aio_return64(&a->cb);
            int op = a->type & 0xf;
            // A write can succeed with fewer bytes than asked for; the remainder is written now,
            // and a failure there replaces the byte count in res.
            if (err == 0 && op == FILE_IO_WRITE && (size_t)res < a->cb.aio_nbytes)
                res = finish_write(p, a->type, a->cb.aio_offset, (uint32_t)res,
                                   (uint32_t)a->cb.aio_nbytes);
            if (err != 0 || res < 0) {
                int code = err != 0 ? file_errno_to_error(err) : (int)res;
                page_io_failed(pc, p, code);
                char eb[128];
                ost_strerror_r(err != 0 ? err : ENOSPC, eb, sizeof eb);
                PC_WARN("%s: aio_failed - %s[%d]\n", __func__, eb, p->f->error);
            } else {
                p->usz = (uint32_t)res;
                if (pc->io_done_cb) pc->io_done_cb(p, op, 0);
                p->state &= (uint16_t)~PCE_BUSY;
                pcache_undirty(pc, p);
            }
            // Off the pending list first, then back to the free blocks, and only then is the
            // page's pointer cleared, all under the page lock.
            pcache_unpend_aio(pc, p);
            pcache_put_aio(pc, a);
            p->aio = nullptr;
            p->state &= (uint16_t)~PCE_COLLECT;
            ++done;
            unlock(&p->mutex);
        }
    }
out:
    free(cand);
    free(cand_p);
    free(list);
    free(batch);
    return done;
}

// The page is locked on entry and on return but not in between, so the caller needs a reference or
// must check the page's identity again. Returns the error of the page's last I/O, 0 if there was
// none.
int pcache_iodone(pcache_t *pc, pcache_ent_t *pce) {
    while (pce->state & PCE_BUSY) {
        PC_COUNT(pc, iodone_waits);
        // The collector only tries page locks. If this thread kept the page locked, its own pass
        // would skip the request it is waiting for.
        unlock(&pce->mutex);
        int r = pcache_iolist_done(pc, pc->aio_cnt);
        if (r == 0) sched_yield();
        lock(&pce->mutex);
    }
    return pce->error;
}

// ---- free pages ----

pcache_ent_t *pcache_find_freepg(pcache_t *pc, int grow) {
    (void)grow;  // growth is not offered
    lock(&pc->mutex);
    for (;;) {
        uint64_t gen = pc->free_gen;
        PC_TRACE("%s: free_cnt=%u, free_waits=%lld\n", __func__, (unsigned)pc->free_cnt,
                 (long long)pc->stats.free_waits);
        pcache_ent_t *got = nullptr;
        pcache_ent_t *p = take_free_head(pc);
        if (p != nullptr) {
            if (!(p->state & PCE_ACTIVE)) {
                got = p;
            } else if (p->refs == 0 && !(p->state & (PCE_DIRTY | PCE_BUSY))) {
                // An unreferenced clean page still holds findable data; this is the moment it is
                // evicted.
                remove_active_locked(pc, p);
                got = p;
            } else {
                // First pass: move it back and look at the next head.
                insert_free_locked(pc, p, 0);
                unlock(&p->mutex);
                p = take_free_head(pc);
                if (p != nullptr) {
                    if (!(p->state & PCE_ACTIVE)) {
                        got = p;
                    } else if (p->refs == 0) {
                        unlock(&pc->mutex);
                        if (p->state & PCE_BUSY) pcache_iodone(pc, p);
                        if (p->state & PCE_DIRTY) {
                            // pcache_put_page locks the page itself, so it has to be released here
                            // first.
                            unlock(&p->mutex);
                            pcache_put_page(pc, p, PCACHE_SYNC, nullptr);
                            lock(&p->mutex);
                        }
                        lock(&pc->mutex);
                        // While the page was unlocked it was on no free list but could still be
                        // found. If it is back on the list, or has a holder who will return it
                        // through pcache_freepg, it must not be inserted a second time.
                        if (p->state & PCE_FREE || p->refs != 0) {
                            // Found and released again, or in someone's hands.
                            unlock(&p->mutex);
                        } else if (p->state & (PCE_BUSY | PCE_DIRTY)) {
                            insert_free_locked(pc, p, 0);
                            unlock(&p->mutex);
                        } else {
                            // The page may have been forgotten while it was unlocked, in which
                            // case it has already left its bucket and file list.
                            if (p->state & PCE_ACTIVE) remove_active_locked(pc, p);
                            got = p;
                        }
                    } else {
                        insert_free_locked(pc, p, 0);
                        unlock(&p->mutex);
                    }
                }
            }
        }
        if (got != nullptr) {
            unlock(&pc->mutex);
            // A page that stays dirty after it was forgotten must not keep its
            // place on the dirty list once reused.
            pcache_undirty(pc, got);
            got->usz = 0;
            got->state &= (uint16_t)~(PCE_ANON | PCE_RA | PCE_IOERR);
            got->error = 0;
            OST_ASSERT_MSG((got->state & 0x20) == 0, "((pce)->state & 0x20) == 0");
            return got;
        }
        // The callbacks run without the cache mutex so that they can release pages. Entries are
        // only ever added at the front, so r->next remains valid after relocking.
        for (pcache_reclaim_t *r = pc->reclaim; r != nullptr; r = r->next) {
            unlock(&pc->mutex);
            r->fn(r->arg);
            lock(&pc->mutex);
        }
        // Sleeps only when no page has arrived since this pass began. If gen was 7 and a release
        // during a callback made it 8, the loop goes round instead of waiting for a signal that
        // has already been sent.
        if (pc->free_gen == gen && pc->free_list.head == nullptr) {
            PC_COUNT(pc, free_waits);
            ost_cond_wait(&pc->free_cond, &pc->mutex);
        }
    }
}

pcache_ent_t *pcache_get_freepg(pcache_t *pc) { return pcache_find_freepg(pc, 0); }

// Called with the page locked. Returns 1 when a reference was dropped and 0 when the page was
// already free. The last release puts the page at the tail while reuse starts at the head, so
// pages released longest ago go first; until then the data stays findable.
int pcache_freepg(pcache_t *pc, pcache_ent_t *pce, int ignored) {
    (void)ignored;
    if (pce->state & PCE_FREE) {
        if (pce->refs != 0) {
            PC_WARN("%s: pce[%p] f[%s] off[%llu] usz[%d] state[%x] refs[%d]\n", __func__, (void *)pce,
                    pce->f ? pce->f->path : "", (unsigned long long)pce->off, (int)pce->usz,
                    (unsigned)pce->state, (int)pce->refs);
            OST_ASSERT_MSG(pce->refs == 0, "pce->refs == 0");
        }
        return 0;
    }
    OST_ASSERT_MSG(pce->refs > 0, "pce->refs > 0");
    pce->refs--;
    if (pce->refs == 0) pcache_insert_freepg(pc, pce, 0);
    return 1;
}

// For callers that do not hold the page lock; pcache_freepg expects it held.
int pcache_relpg(pcache_t *pc, pcache_ent_t *pce, int ignored) {
    lock(&pce->mutex);
    int r = pcache_freepg(pc, pce, ignored);
    unlock(&pce->mutex);
    return r;
}

// ---- finding and loading ----

pcache_ent_t *pcache_find_page(pcache_t *pc, file_t *f, dmoff_t off, int key, int flags) {
    OST_ASSERT(pc != nullptr && f != nullptr);
    return find_locked(pc, f, off, key, flags);
}

pcache_ent_t *pcache_find_addpg(pcache_t *pc, file_t *f, dmoff_t off, int key, int *added,
                                int flags) {
    OST_ASSERT(pc != nullptr && f != nullptr && added != nullptr);
    *added = 0;
    // Held from the lookup to the insertion, so two threads that miss the same page cannot both
    // add it. Waiting for a free page inside is possible because releasing a page does not need
    // this mutex. The caller must hold no page lock, as the lookup may have to wait for that very
    // page.
    lock(&pc->add_mutex);
    pcache_ent_t *p = find_locked(pc, f, off, key, flags);
    if (p == nullptr) {
        p = pcache_find_freepg(pc, 0);
        give_identity(pc, p, f, off, key);
        *added = 1;
    }
    unlock(&pc->add_mutex);
    return p;
}

// Makes a page without looking for an existing one, so the caller has to know that there is none.
// It comes back locked, with one reference and usz 0, and nothing has been read into it.
pcache_ent_t *pcache_new_page(pcache_t *pc, file_t *f, dmoff_t off, int key) {
    OST_ASSERT(pc != nullptr && f != nullptr);
    lock(&pc->add_mutex);
    pcache_ent_t *p = pcache_find_freepg(pc, 0);
    OST_ASSERT(!(p->state & (PCE_FREE | PCE_BUSY)));
    OST_ASSERT_MSG(f->magic == FILE_MAGIC, "f->magic == 0xfeedface");
    give_identity(pc, p, f, off, key);
    p->refs++;
    unlock(&pc->add_mutex);
    return p;
}

pcache_ent_t *pcache_lookup_page(pcache_t *pc, file_t *f, dmoff_t off, int key, int flags) {
    pcache_ent_t *p = pcache_find_page(pc, f, off, key, flags);
    if (p == nullptr) return nullptr;
    // A page with references must be off the free list, or it could be handed out for other data
    // while in use.
    if (p->state & PCE_FREE) pcache_remove_freepg(pc, p);
    p->refs++;
    if (flags & PCACHE_SYNC) pcache_iodone(pc, p);
    return p;
}

// The page comes back locked and with a reference even when its read failed; the caller learns
// that from its error field and usz 0. Without PCACHE_SYNC it may still be busy, and pcache_iodone
// then waits for the data. Pages loaded this way have key 1.
pcache_ent_t *pcache_load_page(pcache_t *pc, file_t *f, dmoff_t off, uint32_t usz, int ignored,
                               int flags) {
    (void)ignored;
    PC_COUNT(pc, loads);
    int added = 0;
    pcache_ent_t *p = pcache_find_addpg(pc, f, off, 1, &added, flags);
    if (p == nullptr) return nullptr;
    if (p->state & PCE_FREE) pcache_remove_freepg(pc, p);
    p->refs++;
    if (!added) {
        PC_COUNT(pc, load_hits);
        if (flags & PCACHE_SYNC) pcache_iodone(pc, p);
        return p;
    }
    PC_COUNT(pc, load_misses);
    if (flags & PCACHE_LOAD_ANON) p->state |= PCE_ANON;
    p->state |= PCE_BUSY;
    int type = FILE_IO_READ;
    if (flags & PCACHE_SYNC) type |= FILE_IO_SYNC;
    else PC_COUNT(pc, async_loads);
    long r = pcache_iosubmit(pc, p, type, p->off, usz);
    if (r < 0)
        PC_WARN("%s: pcache_iosubmit f[%s] type[%x] off[%llu] sz[%d] failed - %d\n", __func__,
                f->path, (unsigned)type, (unsigned long long)p->off, (int)usz, (int)r);
    return p;
}

pcache_ent_t *pcache_get_page(pcache_t *pc, file_t *f, dmoff_t off, uint32_t usz, int ignored,
                              int flags) {
    OST_ASSERT_MSG(usz <= pc->pg_sz, "usz <= pc->pg_sz");
    pcache_ent_t *p = pcache_load_page(pc, f, off, usz, ignored, flags);
    if (p != nullptr) OST_ASSERT(p->refs > 0 && !(p->state & PCE_FREE));
    return p;
}

pcache_ent_t *pcache_get_page_ra(pcache_t *pc, file_t *f, dmoff_t off, int ignored, int count,
                                 int flags) {
    pcache_ent_t *p = pcache_load_page(pc, f, off, pc->pg_sz, ignored, flags);
    // Read-ahead happens only while the first page's own read is in flight. A page whose data is
    // already present, or which was read with PCACHE_SYNC, is returned at once.
    if (p == nullptr || !(p->state & PCE_BUSY)) return p;
    // The lock has to go because loading further pages takes add_mutex, which comes before page
    // locks. The reference keeps the page from being reused meanwhile.
    unlock(&p->mutex);
    dmoff_t next = page_base(pc, off);
    for (int i = 0; i < count; ++i) {
        // With 4096-byte pages, offset 10000 and count 2, the pages at 12288 and 16384 are read
        // ahead. The first one already cached ends the run.
        next += pc->pg_sz;
        PC_COUNT(pc, ra_tried);
        pcache_ent_t *q = pcache_find_page(pc, f, next, 1, 0);
        if (q != nullptr) {
            unlock(&q->mutex);
            PC_COUNT(pc, ra_stops);
            break;
        }
        q = pcache_load_page(pc, f, next, pc->pg_sz, ignored, flags & ~PCACHE_SYNC);
        if (q == nullptr) break;
        q->state |= PCE_RA;
        // The reference is dropped at once, so the page waits on the free list while its read is
        // running. pcache_find_freepg checks PCE_BUSY before it reuses such a page.
        pcache_freepg(pc, q, 0);
        unlock(&q->mutex);
    }
    lock(&p->mutex);
    pcache_iodone(pc, p);
    return p;
}

// For a pointer kept without a reference. Page records live until pcache_cleanup, so looking at
// one is possible even after reuse; the active bit and file_id tell whether it still holds that
// file's data. The page is returned locked but without a reference.
pcache_ent_t *pcache_revalidate_page(pcache_t *pc, pcache_ent_t *pce, uint32_t file_id) {
    lock(&pce->mutex);
    if ((pce->state & PCE_ACTIVE) && pce->file_id == file_id) {
        pcache_iodone(pc, pce);
        return pce;
    }
    unlock(&pce->mutex);
    return nullptr;
}

// ---- writing back ----

int pcache_put_page(pcache_t *pc, pcache_ent_t *pce, int flags, void *arg) {
    lock(&pce->mutex);
    if ((pce->state & (PCE_ACTIVE | PCE_DIRTY)) != (PCE_ACTIVE | PCE_DIRTY)) {
        unlock(&pce->mutex);
        return 0;
    }
    if (pce->state & PCE_BUSY) {
        unlock(&pce->mutex);
        return 2;
    }
    // Runs with the page locked and before the write is submitted, so changes it makes to the data
    // still go out.
    if (pc->pre_write_cb) pc->pre_write_cb(pce, flags, arg);
    pce->state |= PCE_BUSY;
    PC_COUNT(pc, writes);
    int type = FILE_IO_WRITE;
    if (flags & PCACHE_SYNC) type |= FILE_IO_SYNC;
    else PC_COUNT(pc, async_writes);
    long r = pcache_iosubmit(pc, pce, type, pce->off, pce->usz);
    unlock(&pce->mutex);
    return r < 0 ? (int)r : 1;
}

int pcache_flush(pcache_t *pc, pcache_done_fn done_cb, int flags) {
    PC_COUNT(pc, flush_calls);
    int n = 0;
    lock(&pc->mutex);
    pcache_ent_t *p = pc->all.head;
    unlock(&pc->mutex);
    while (p != nullptr) {
        int r = flush_one(pc, p, done_cb, flags, nullptr, nullptr, 0);
        if (r < 0) return r;
        n += r;
        lock(&pc->mutex);
        // Unlocking between pages is possible because pages join the all list at its tail and
        // leave it only in pcache_cleanup. The flush stops at the first failure, and pages before
        // it remain written.
        p = p->all_link.next;
        unlock(&pc->mutex);
    }
    return n;
}

int pcache_flush_file(file_t *f, pcache_done_fn done_cb, int flags) {
    OST_ASSERT(f != nullptr);
    OST_ASSERT_MSG(f->magic == FILE_MAGIC, "f->magic == 0xfeedface");
    pcache_ent_t *head = f->pg_head;
    if (head == nullptr) return 0;
    pcache_t *pc = head->pc;
    // The walk forgets pages as it goes, so it works on a copy of the list.
    lock(&pc->mutex);
    int cnt = f->pg_cnt;
    // At least one element is requested, because malloc(0) may return null and would look like a
    // lack of memory.
    pcache_ent_t **pages = (pcache_ent_t **)malloc((size_t)(cnt > 0 ? cnt : 1) * sizeof *pages);
    if (pages == nullptr) {
        unlock(&pc->mutex);
        return PCACHE_ERR_NOMEM;
    }
    int n = 0;
    for (pcache_ent_t *p = f->pg_head; p != nullptr && n < cnt; p = p->file_link.next) pages[n++] = p;
    unlock(&pc->mutex);
    int total = 0;
    for (int i = 0; i < n; ++i) {
        PC_COUNT(pc, flush_calls);
        // Passing the file and its id makes flush_one skip done_cb for a page that has changed
        // hands since the list was copied.
        int r = flush_one(pc, pages[i], done_cb, flags, nullptr, f, f->file_id);
        if (r < 0) {
            total = r;
            break;
        }
        total += r;
    }
    free(pages);
    return total;
}

// Covers the pages that are dirty at this moment. One dirtied later is not included, and one
// cleaned in the meantime counts 0. arg is passed on to pre_write_cb.
int pcache_flush_dirty(pcache_t *pc, int flags, void *arg) {
    lock(&pc->mutex);
    int cnt = pc->dirty_cnt;
    pcache_ent_t **pages = (pcache_ent_t **)malloc((size_t)(cnt > 0 ? cnt : 1) * sizeof *pages);
    if (pages == nullptr) {
        unlock(&pc->mutex);
        return PCACHE_ERR_NOMEM;
    }
    int n = 0;
    for (pcache_ent_t *p = pc->dirty.head; p != nullptr && n < cnt; p = p->dirty_link.next)
        pages[n++] = p;
    unlock(&pc->mutex);
    int total = 0;
    for (int i = 0; i < n; ++i) {
        int r = flush_one(pc, pages[i], nullptr, flags, arg, nullptr, 0);
        if (r < 0) {
            total = r;
            break;
        }
        total += r;
    }
    free(pages);
    // The mark moves only when no page reported a failure, so after a failed flush it still names
    // the previous one.
    if (total >= 0) pc->flush_mark = arg;
    return total;
}

// Forgets a locked page: changes not yet written are dropped, and lookups no longer find it.
// References and free-list membership are left as they are, so a holder still has to release the
// page. The signature fits done_cb, which is how pcache_cleanup uses it after writing each page.
int pcache_free(pcache_t *pc, pcache_ent_t *pce) {
    if (!(pce->state & PCE_ACTIVE)) return PCACHE_ERR_PGSTATE;
    pcache_undirty(pc, pce);
    pcache_remove_activepg(pc, pce);
    return 0;
}
