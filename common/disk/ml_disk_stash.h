// Disk stashes: a journaled store of fixed-size blocks addressed by index.
// The data file "<name>.dat" starts with H header blocks (primary header,
// the owner's user header, the head free list, each part with its MD5);
// the journal "<name>_journal.dat" holds the image of the last write-back.
// All integers are little-endian.
//
// Invariants: a write-back writes and syncs the whole batch (header blocks,
// changed overflow free-list blocks, user blocks) to the journal before any
// block is written in place; a batch is journaled only when the one before
// is wholly in place (a write-back that failed after its journal sync is
// completed first), so a journal torn by a crash never hides a data file
// that needs it; an open with a journal to reconcile reads the overflow
// free lists only after it (finish_open or the replay); a batch whose
// journal write or sync failed is rolled back in memory and the journal
// voided (its first block zeroed) and synced, so that no reopen replays
// what the stash answered as failed (when that fails too, the stash is
// unsettled: it writes nothing else until a later try voids the journal
// or a reopen decides; after a failed write or sync of the journal file
// itself the file takes no write until it is opened again (ml_array_file.h),
// so the stash stays unsettled and the reopen decides, the batch done or
// not, whichever the journal it finds says); renames move the
// journal first and the data file last; every free-list entry and every recorded index
// lies in [H, N - 1]; stored data never reaches an assertion: damage is
// error 601, and walks over stored chains stop after as many steps as the
// stash has blocks.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

struct io_stat;
struct ml_array_file;
struct ml_error_stack;
struct ml_free_list;
struct ml_log;

constexpr uint32_t ML_DISK_STASH_MAGIC1 = 0xD703662D;
constexpr uint32_t ML_DISK_STASH_MAGIC2 = 0xE023C190;
constexpr uint32_t ML_DISK_STASH_DEAD1 = 0x28FC99D2;
constexpr uint32_t ML_DISK_STASH_DEAD2 = 0x1FDC3E6F;
constexpr int32_t ML_DISK_STASH_CORRUPT = 601;
constexpr int32_t ML_DISK_STASH_WRITE = 602;
constexpr int32_t ML_DISK_STASH_READ = 603;
constexpr int32_t ML_DISK_STASH_NO_SPACE = 604;
constexpr int32_t ML_DISK_STASH_NO_MEMORY = 605;
constexpr uint32_t ML_DISK_STASH_PRIMARY = 108;
constexpr uint64_t ML_DISK_STASH_JOURNAL_MAX = 104857600;

struct ml_disk_stash_overflow {
    uint64_t index;
    bool modified;
    ml_free_list *list;  // NULL: only the index is known
};

struct ml_disk_stash {
    uint32_t magic1;
    uint8_t *cache;  // journal cache, 512-aligned
    uint64_t cache_length;
    uint64_t cache_capacity;
    uint32_t version;
    uint64_t cache_peak;
    std::vector<uint64_t> batch;
    uint32_t batch_overflow;  // modified overflow lists when the batch began
    ml_free_list *head;
    uint64_t reserve;
    std::deque<ml_disk_stash_overflow> overflow;
    uint64_t on_disk;
    uint64_t count;
    uint64_t journal_count;
    ml_array_file *journal;
    ml_array_file *data;
    uint64_t journal_number;
    uint32_t growth;
    uint32_t header_blocks;
    uint32_t user_length;
    uint32_t block_size;
    std::string name;
    std::vector<uint8_t> committed;  // header blocks of the last committed batch
    // The last batch is in the journal but not wholly in place (a write
    // failed after the journal sync); the journal cache still holds it and
    // the next batch writes it in place first.
    bool in_place_pending;
    // A batch's journal write or sync failed and the journal could not be
    // voided after it: whether a reopen replays that batch is unknown, so
    // the stash writes nothing else until the journal is voided.
    bool unsettled;
    uint32_t magic2;
};

void ml_disk_stash_check(const ml_disk_stash *s);
uint64_t ml_disk_stash_journal_size(uint32_t block_size, uint32_t header_blocks, uint64_t blocks);
uint32_t ml_disk_stash_header_blocks(uint32_t block_size, uint32_t user_length,
                                     uint32_t free_list_size);

ml_error_stack *ml_disk_stash_create(const char *data_affinity, const char *journal_affinity,
                                     const char *name, const void *user_header,
                                     uint32_t user_length, uint32_t block_size,
                                     uint32_t free_list_size, uint64_t initial_blocks,
                                     io_stat *st, uint64_t *header_bytes, ml_log *log);
ml_error_stack *ml_disk_stash_open(const char *journal_affinity, const char *name,
                                   bool use_journal, uint64_t reserve, uint32_t growth,
                                   const char *display, io_stat *st, ml_log *log,
                                   ml_disk_stash **out, std::vector<uint8_t> *user_header,
                                   bool *journal_existed, bool *journal_used,
                                   std::vector<uint8_t> *journal_user_header);
ml_error_stack *ml_disk_stash_finish_open(ml_disk_stash *s, uint64_t reserve, io_stat *st,
                                          ml_log *log);
void ml_disk_stash_close(ml_disk_stash *s, io_stat *st, ml_log *log);
void ml_disk_stash_close_delete(ml_disk_stash *s, io_stat *st, ml_log *log);
bool ml_disk_stash_absent(const char *name);
ml_error_stack *ml_disk_stash_exists(const char *name, io_stat *st, ml_log *log, bool *exists);
// Removes the stash's files; refused under a fence, and a failed removal
// fences (see ml_io_remove_file).
ml_error_stack *ml_disk_stash_delete(const char *name);
ml_error_stack *ml_disk_stash_rename_files(const char *old_name, const char *new_name);
// Puts the closed stash source in the place of the closed stash target:
// deletes both journals, then renames source's data file over target's.
// Both must have been closed with everything in place. A crash at any step
// leaves target as it was (without its journal, which it does not need) or
// source at target's name.
ml_error_stack *ml_disk_stash_replace_closed(const char *source, const char *target);
// Empties the journal (after the owner found it damaged and not needed).
ml_error_stack *ml_disk_stash_drop_journal(ml_disk_stash *s, io_stat *st);
ml_error_stack *ml_disk_stash_rename(ml_disk_stash *s, const char *new_name, ml_log *log);
ml_error_stack *ml_disk_stash_get_file_size(const char *name, uint64_t *bytes);
uint64_t ml_disk_stash_get_size(const ml_disk_stash *s);
uint32_t ml_disk_stash_get_block_size(const ml_disk_stash *s);
uint32_t ml_disk_stash_get_user_header_length(const ml_disk_stash *s);
uint64_t ml_disk_stash_get_journal_cache_used(const ml_disk_stash *s);
uint64_t ml_disk_stash_get_journal_cache_size(const ml_disk_stash *s);
uint64_t ml_disk_stash_get_block_count(const ml_disk_stash *s);

ml_error_stack *ml_disk_stash_allocate_block(ml_disk_stash *s, uint64_t *index);
ml_error_stack *ml_disk_stash_free_block(ml_disk_stash *s, uint64_t index);
ml_error_stack *ml_disk_stash_read_block(ml_disk_stash *s, io_stat *st, uint64_t index,
                                         void *block, uint64_t size);
// Voids the journal of a stash left unsettled by a failed journal write
// (nothing to do otherwise): its first block zeroed and synced. The next
// write tries it too and fails while it fails.
ml_error_stack *ml_disk_stash_settle(ml_disk_stash *s, io_stat *st);
ml_error_stack *ml_disk_stash_begin_write(ml_disk_stash *s, uint32_t n);
uint32_t ml_disk_stash_get_write_count(const ml_disk_stash *s);
uint8_t *ml_disk_stash_get_user_header_for_write(ml_disk_stash *s);
uint8_t *ml_disk_stash_get_block_for_write(ml_disk_stash *s, uint32_t j, uint64_t index);
ml_error_stack *ml_disk_stash_write_back(ml_disk_stash *s, io_stat *st, ml_log *log);
ml_error_stack *ml_disk_stash_apply_journal(ml_disk_stash *s, io_stat *st, ml_log *log);
ml_error_stack *ml_disk_stash_reconstruct(ml_disk_stash *s, io_stat *st);
// Drops the changes since the last committed batch: the free list, the
// overflow cache and the block count go back to that batch's header.
ml_error_stack *ml_disk_stash_rollback(ml_disk_stash *s, io_stat *st);
