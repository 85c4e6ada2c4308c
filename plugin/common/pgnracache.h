// Read-ahead and write-behind caches of the Tessel path.
//
// Two single-owner byte buffers keyed by image offset that sit between
// RMAN's block-sized calls and the BFST transport. Neither knows what is
// behind it: the write-behind cache hands contiguous runs to a flush
// callback, the read-ahead cache asks a fill callback for large pieces.
//
// Invariants (write-behind): the held bytes are [buf_offset, buf_offset+fill)
// of the image, fill <= capacity, and next_offset is buf_offset + fill (or,
// with nothing held, where the next write is expected); the callback sees
// the image bytes in the order they were written, and a failed flush keeps
// the held bytes for the next try.
// Invariants (read-ahead): the buffer holds the image bytes [start, end)
// exactly as the fill callback delivered them, end - start <= capacity; the
// end-of-data flag means that a fill at end returned nothing; a read never
// reports bytes the callback did not deliver.
//
// Statuses are errno values (22 bad arguments, 12 no memory) or the
// callback's own status. The context handed at creation is owned by the
// cache and released with free() when the cache is destroyed.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Stores len bytes of data at image offset off; 0 when all were stored.
typedef int (*wb_flush_fn)(const void *data, uint64_t off, uint64_t len, void *context);
// Reads up to len bytes at image offset off into dst and sets *nread; fewer
// bytes (0 at the end of the image) is not an error.
typedef int (*ra_fill_fn)(void *dst, uint64_t off, uint64_t len, void *context, uint64_t *nread);

struct wb_cache_t {
    wb_flush_fn flush;
    void *context;
    unsigned char *buf;
    uint64_t capacity;
    uint64_t fill;
    uint64_t buf_offset;
    uint64_t next_offset;
};

struct ra_cache_t {
    ra_fill_fn fill;
    void *context;
    unsigned char *buf;
    uint64_t capacity;
    uint64_t start_offset;
    uint64_t end_offset;
    bool eof;
};

int wb_cache_create(uint64_t capacity, wb_flush_fn flush, void *context, wb_cache_t **out);
int wb_cache_destroy(wb_cache_t *cache);
// Appends at the end of the held bytes; 22 when they do not fit.
int wb_cache_write(wb_cache_t *cache, const void *data, uint64_t len);
int wb_cache_flush(wb_cache_t *cache);
int wb_cache_write_at(wb_cache_t *cache, const void *data, uint64_t off, uint64_t len);
// 22 also when the new capacity is 0 or below the bytes held.
int wb_cache_resize(wb_cache_t *cache, uint64_t capacity);

int ra_cache_create(uint64_t capacity, ra_fill_fn fill, void *context, ra_cache_t **out);
int ra_cache_destroy(ra_cache_t *cache);
// 22 also when the new capacity is 0; the held bytes are dropped when they
// no longer fit.
int ra_cache_resize(ra_cache_t *cache, uint64_t capacity);
int read_ahead_cache_read_gp(ra_cache_t *cache, void *dst, uint64_t off, uint64_t len,
                             uint64_t *nread);
// Drops held bytes that a write of [off, off+len) may have changed.
void ra_cache_invalidate(ra_cache_t *cache, uint64_t off, uint64_t len);
