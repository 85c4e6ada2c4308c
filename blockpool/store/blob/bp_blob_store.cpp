// BLOB stores (see the header file): creating an instance, chunk location
// by the met chunk counts, chunk reads checked for alignment, size and
// digest, whole-chunk writes, header updates and replacements, deletes.
#include "blockpool/store/blob/bp_blob_store.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_defrag.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"

namespace {

using phase = bp_blob_bplus_tree_phase;

// Bytes one blocklet takes inside a chunk, fixed for a store by its hash width and extra word.
// locate_chunk relies on this to turn row counts into byte positions.
uint64_t row_size(const bp_blob_store_t *s) { return bp_blob_blocklet_row_size(s->hash_width, s->extra_word); }

// Two hex digits for each byte; with n = 0 the conversion is skipped and the result is an empty
// string.
std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string h(2 * n, '0');
    // The size passed counts the terminator that std::string keeps behind its characters: 3 bytes
    // give 6 digits and a size of 7.
    if (n > 0) misc_bintohex_buf(bytes, n, h.data(), h.size() + 1);
    return h;
}

// Both cases answer BP_ERROR_AGAIN, so a caller can tell damage from a sub-tree that is not open
// only by the text. The caller has already found the sub-tree unusable.
ml_error_stack *closed_or_corrupt(bp_blob_bplus_tree_t *t, const char *reference) {
    if (t->corruption_code != 0)
        return ml_error_stack_create(BP_ERROR_AGAIN,
                                     "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s",
                                     t->number, reference);
    return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open. %s", t->number, reference);
}

// The store takes over strand and header: bp_blob_store_destroy closes the one and destroys the
// other. The caller must pass a header of its own, hence the duplicate made when a BLOB is
// created.
bp_blob_store_t *make_store(bp_blob_bplus_tree_t *t, ml_strand *strand, bp_blob_header_t *header,
                            uint64_t record_size) {
    auto *s = new bp_blob_store_t();
    s->magic1 = BP_BLOB_STORE_MAGIC1;
    s->strand = strand;
    s->header = header;
    s->hash_width = bp_blob_header_get_hash_width(header, t->settings);
    s->extra_word = bp_blob_header_test_flag(header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR);
    s->tree = t;
    s->record_size = record_size;
    // The first chunk lies directly behind the header record, so the end of the record is where
    // reading or appending starts while no chunk has been met.
    s->next_chunk_position = record_size;
    s->magic2 = BP_BLOB_STORE_MAGIC2;
    return s;
}

// Called under the tree lock before a change to the sub-tree, because the result of an earlier
// verification does not cover what is about to be written.
void clear_verified(bp_blob_bplus_tree_t *t) {
    t->index_verified = false;
    t->fully_verified = false;
}

// A chunk segment into an empty list; error 6 for damage.
ml_error_stack *parse_chunk(bp_blob_blocklet_list_t *list, const std::vector<uint8_t> &segment) {
    return bp_blob_blocklet_list_read_chunk(list, segment.data(), segment.size());
}

// Reads the chunk at position into an empty list (Part of read and write).
ml_error_stack *read_chunk(bp_blob_store_t *s, uint64_t position, ml_log *log, bp_blob_blocklet_list_t *list) {
    // An empty list on return is the answer for "no chunk here", and its count is added to covered
    // below. Rows left from an earlier read would spoil both.
    if (bp_blob_blocklet_list_get_count(list) != 0) {
        ML_FAIL("Blocklet list not empty.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Blocklet list not empty.");
    }
    bp_blob_bplus_tree_t *t = s->tree;
    uint64_t mapped = 0;
    bool complete = false;
    // mapped is how far the strand knows its chain so far; only together with complete is it the
    // length of the whole chain.
    ml_strand_get_mapped_length(s->strand, &mapped, &complete);
    // A position at or past what the strand has learned of its chain: learn
    // the chain up to it first (a read without data stops at the segment
    // start or the end there), so that the end of the chain is an empty
    // answer rather than a read past the end.
    if (!complete && position >= mapped) {
        // A copy, because the strand call may move the offset it is given, and position is still
        // needed for the real read.
        uint64_t at = position;
        bp_blob_bplus_tree_lock(t, false);
        ml_error_stack *e = ml_strand_read_at(s->strand, log, &at, nullptr, nullptr);
        bp_blob_bplus_tree_unlock(t, false);
        if (e != nullptr) {
            // The read itself ran under the lock taken with false. Classifying an error and
            // finishing are done under the lock taken with true, so the lock is dropped and taken
            // anew.
            bp_blob_bplus_tree_lock(t, true);
            e = bp_blob_bplus_tree_classify_error(t, log, phase::read, "Internal reference #D901B457.", e);
            ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
            // An error from finishing is dropped here so that the caller gets the read error,
            // which came first.
            if (f != nullptr) ml_error_stack_destroy(f);
            return e;
        }
        // The read above may have extended the known chain, so both values are fetched again
        // before the end is judged.
        ml_strand_get_mapped_length(s->strand, &mapped, &complete);
    }
    // With a complete chain of 500 bytes, position 500 returns no error and an empty list. A
    // complete chain of length 0 is damage instead, since even the header record is missing.
    if (complete && position >= mapped) {
        if (mapped == 0) return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB blocklet list missing.");
        return nullptr;
    }
    // Goes in as the wanted offset and comes back as the start of the segment actually read; the
    // comparison with position below depends on it.
    uint64_t start = position;
    std::vector<uint8_t> segment;
    bp_blob_bplus_tree_lock(t, false);
    ml_error_stack *e = ml_strand_read_at(s->strand, log, &start, &segment, nullptr);
    bp_blob_bplus_tree_unlock(t, false);
    if (e != nullptr) {
        bp_blob_bplus_tree_lock(t, true);
        e = bp_blob_bplus_tree_classify_error(t, log, phase::read, "Internal reference #D901B457.", e);
        ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
        if (f != nullptr) ml_error_stack_destroy(f);
        return e;
    }
    // An empty segment means the end only if the strand now also says that its chain is complete
    // and ends here. Otherwise the empty segment goes on to parse_chunk, which judges it.
    if (segment.empty() && start == position) {
        // Past the end of the chain: no chunk follows.
        ml_strand_get_mapped_length(s->strand, &mapped, &complete);
        if (complete && position >= mapped) return nullptr;
    }
    // A chunk must start exactly at position. If 700 is asked for and the segment holding it
    // starts at 600, the positions worked out from the row counts do not fit the chain.
    if (start != position) return ml_error_stack_create(BP_ERROR_CORRUPT, "Blocklet records not aligned.");
    e = parse_chunk(list, segment);
    if (e != nullptr) return e;
    // Only the chunk right behind the met ones extends the map. Reading a known chunk again leaves
    // covered and chunk_counts alone, or its rows would be counted twice. As this comes after
    // parsing, a chunk that fails to parse is never recorded.
    if (position == s->next_chunk_position) {
        uint64_t n = bp_blob_blocklet_list_get_count(list);
        s->next_chunk_position += segment.size();
        s->covered += n;
        s->chunk_counts.push_back(n);
    }
    return nullptr;
}

// The chunk holding blocklet n among the met chunks.
bool locate_chunk(const bp_blob_store_t *s, uint64_t n, uint64_t *first, uint64_t *position) {
    // Walks the met chunks, with sum as the number of rows before chunk i. With counts 10 and 5
    // and n = 12, chunk 0 ends at 10 and is passed; chunk 1 ends at 15, so first is 10 and the
    // position is the record size plus one chunk overhead plus 10 rows.
    uint64_t sum = 0;
    for (size_t i = 0; i < s->chunk_counts.size(); i++) {
        // The comparison is strict, so a row number on a boundary belongs to the following chunk:
        // with counts 10 and 5, n = 10 gives chunk 1. A chunk without rows is never chosen, but
        // its overhead still counts through i.
        if (sum + s->chunk_counts[i] > n) {
            *first = sum;
            *position = s->record_size + BP_BLOB_CHUNK_OVERHEAD * i + row_size(s) * sum;
            return true;
        }
        sum += s->chunk_counts[i];
    }
    // One past the last met row is the place of the next chunk, to be read or appended. This works
    // without knowing whether a chunk exists there.
    if (n == s->covered) {
        *first = s->covered;
        *position = s->next_chunk_position;
        return true;
    }
    // Rows beyond covered have no known position; callers must run read_forward before asking for
    // them.
    ML_FAIL("Offset not known.");
    return false;
}

// Reads forward until blocklet n is covered, a chunk is empty or a read fails.
ml_error_stack *read_forward(bp_blob_store_t *s, uint64_t n, uint64_t *first, ml_log *log,
                             bp_blob_blocklet_list_t *list) {
    // Rows already met are to be found with locate_chunk. The exception is n = 0 while nothing is
    // covered, which is how the first chunk of a newly opened store is read.
    if (n <= s->covered && !(n == 0 && s->covered == 0)) {
        ML_FAIL("Attempt to find offset in accessed portion of BLOB.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Attempt to find offset in accessed portion of BLOB.");
    }
    // Each turn reads one chunk at next_chunk_position, and read_chunk moves that position and
    // covered on. With chunks of 10 and 5 rows, nothing covered and n = 12, the first turn covers
    // 10 rows and the second 15; the list then holds rows 10 to 14 and first is 10.
    for (;;) {
        // Only the last chunk read is handed back. The list is emptied on each turn because
        // read_chunk refuses one with rows, and first is set before the read because the read
        // raises covered.
        bp_blob_blocklet_list_set_count(list, 0);
        *first = s->covered;
        ml_error_stack *e = read_chunk(s, s->next_chunk_position, log, list);
        if (e != nullptr) return e;
        // An empty chunk or the end of the chain also stops the loop without an error, possibly
        // with covered still below n. A caller that needs n covered must compare the two itself.
        if (s->covered >= n || bp_blob_blocklet_list_get_count(list) == 0) return nullptr;
    }
}

// Adds the BLOB's tag and serial number and then its sub-tree to an existing error, so e must not
// be null. The temporary string from hex lives until the push has returned.
void push_read_context(bp_blob_store_t *s, ml_error_stack *e) {
    ml_error_stack_push(e, "Error reading blocklets from BLOB %s.%08X.",
                        hex(s->header->tag, s->header->tag_length).c_str(), s->header->serial_number);
    ml_error_stack_push(e, "Error reading BLOB from BLOB sub-tree 0x%08X.", s->tree->number);
}

}  // namespace

// The null test comes first, since the other tests read through the pointer. make_store sets both
// marks and bp_blob_store_destroy overwrites them.
void bp_blob_store_check(const bp_blob_store_t *s) {
    if (s == nullptr) ML_FAIL("BLOB B+ tree BLOB store is NULL.");
    else if (s->magic1 != BP_BLOB_STORE_MAGIC1) ML_FAIL("BLOB B+ tree BLOB store MAG1.");
    else if (s->magic2 != BP_BLOB_STORE_MAGIC2) ML_FAIL("BLOB B+ tree BLOB store MAG2.");
}

// The caller keeps its header and list; the store gets a duplicate of the header. The output is
// set only after both the strand creation and the finish have succeeded, and is null on every
// error.
ml_error_stack *bp_blob_bplus_tree_create_blob(bp_blob_bplus_tree_t *t, bp_blob_header_t *header,
                                               const bp_blob_blocklet_list_t *list, ml_log *log,
                                               bp_blob_store_t **out) {
    bp_blob_bplus_tree_check(t);
    *out = nullptr;
    // A check without the lock, made before any serialising. It cannot replace
    // bp_blob_bplus_tree_check_available below, as the state may change until the lock is held.
    if (!bp_blob_bplus_tree_is_usable(t)) return closed_or_corrupt(t, "Internal reference #D02B6891.");
    // The sub-tree's keys have one width; a header of another would be read
    // past its tag.
    if (header->tag_length != t->tag_width)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "BLOB tag of %llu bytes given to a sub-tree of %llu-byte tags.",
                                     (unsigned long long)header->tag_length, (unsigned long long)t->tag_width);
    std::vector<uint8_t> record, block, chunk;
    // One header gives two outputs: the block becomes the strand's user data, the record the first
    // item of its data.
    bp_blob_header_write_record(header, false, &record, &block);
    // Without a list the chunk stays empty and only the record is passed on below. The new BLOB
    // then has no chunk, and a later write of row 0 appends the first.
    if (list != nullptr) chunk = bp_blob_blocklet_list_write_chunk(list);
    ml_disk_heap_data items[2] = {{record.data(), record.size()}, {chunk.data(), chunk.size()}};
    bp_blob_bplus_tree_lock(t, true);
    clear_verified(t);
    ml_error_stack *e = bp_blob_bplus_tree_check_available(t, "Internal reference #B59EC415");
    if (e != nullptr) {
        ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
        if (f != nullptr) ml_error_stack_destroy(f);
        return e;
    }
    ml_strand *strand = nullptr;
    // The other changes pass the strand's data address here; a strand that does not exist yet has
    // none, so the largest value stands in its place.
    bp_blob_defrag_ticket ticket = bp_blob_bplus_tree_defrag_begin(t, UINT64_MAX);
    e = ml_strand_create_synced(t->strands, header->tag, block.data(), items, list != nullptr ? 2 : 1, log, &strand);
    if (e != nullptr) {
        e = bp_blob_bplus_tree_classify_error(t, log, phase::write, "Internal reference #44430232.", e);
        ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
        if (f != nullptr) ml_error_stack_destroy(f);
        // The ticket is ended on failure too, with a null strand and false to tell that nothing
        // was created.
        bp_blob_bplus_tree_defrag_end(t, ticket, bp_blob_defrag_change::create, nullptr, false, nullptr, nullptr, false, log);
        return e;
    }
    bp_blob_header_clear_modified(header);
    // Success is known only here: finishing can still fail after the strand was written, and the
    // strand must then not be touched again.
    e = bp_blob_bplus_tree_finish(t, true, false, strand, log);
    bp_blob_bplus_tree_defrag_end(t, ticket, bp_blob_defrag_change::create, e == nullptr ? strand : nullptr, e == nullptr,
                                  nullptr, nullptr, false, log);
    if (e != nullptr) return e;  // the strand was deleted and closed
    bp_blob_store_t *s = make_store(t, strand, bp_blob_header_duplicate(header), record.size());
    // The serial number comes from the new strand, so it can be set only now. It goes into the
    // store's duplicate, not into the caller's header.
    s->header->serial_number = ml_strand_get_serial(strand);
    if (list != nullptr) {
        // The chunk was written together with the record, so it is entered as met without reading
        // it back. With 3 rows, covered becomes 3 and the next position lies behind this chunk.
        uint64_t n = bp_blob_blocklet_list_get_count(list);
        s->next_chunk_position += chunk.size();
        s->covered = n;
        s->chunk_counts.push_back(n);
    }
    *out = s;
    return nullptr;
}

// Takes over the strand whatever the outcome: it is closed on an error and belongs to the store on
// success. The caller must not close it in either case.
ml_error_stack *bp_blob_store_open(bp_blob_bplus_tree_t *t, ml_strand *strand, ml_log *log, bp_blob_store_t **out) {
    bp_blob_bplus_tree_check(t);
    *out = nullptr;
    const std::vector<uint8_t> &user = ml_strand_get_user_data(strand);
    const std::vector<uint8_t> &key = ml_strand_get_key(strand);
    bp_blob_header_t *h = nullptr;
    ml_error_stack *e = nullptr;
    // The key is passed to bp_blob_header_read as a bare pointer without a length, so its width
    // has to be checked first.
    if (key.size() != t->tag_width)
        e = ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB key width %zu is not the tag width.", key.size());
    else
        e = bp_blob_header_read(t->settings, user.data(), user.size(), key.data(), ml_strand_get_serial(strand), &h);
    if (e != nullptr) {
        ml_strand_close(strand);
        ml_error_stack_push(e, "Error reading BLOB from BLOB sub-tree 0x%08X.", t->number);
        return e;
    }
    // The record in the heap has the version of the header block.
    *out = make_store(t, strand, h, bp_blob_header_get_record_size(h));
    return nullptr;
}

// The copy belongs to the caller, and changes to it do not reach the store until it is passed to
// an update or a replacement.
bp_blob_header_t *bp_blob_store_copy_header(const bp_blob_store_t *s) {
    bp_blob_store_check(s);
    return bp_blob_header_duplicate(s->header);
}

uint64_t bp_blob_store_get_hash_width(const bp_blob_store_t *s) {
    bp_blob_store_check(s);
    return s->hash_width;
}

uint64_t bp_blob_store_get_disk_address(const bp_blob_store_t *s) {
    bp_blob_store_check(s);
    return ml_strand_get_data_address(s->strand);
}

ml_error_stack *bp_blob_store_replace_header(bp_blob_store_t *s, bp_blob_header_t *header, ml_log *log) {
    bp_blob_store_check(s);
    bp_blob_bplus_tree_t *t = s->tree;
    // The store's hash width was set when the instance was made and is not worked out again here,
    // and the chunks keep their rows. A header that differs in this flag is therefore refused
    // before anything is written.
    if (bp_blob_header_test_flag(header, BP_BLOB_FLAG_FULL_HASH) !=
        bp_blob_header_test_flag(s->header, BP_BLOB_FLAG_FULL_HASH)) {
        ML_FAIL("New header incompatible.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "New header incompatible.");
    }
    std::vector<uint8_t> record, block;
    bp_blob_header_write_record(header, false, &record, &block);
    bp_blob_bplus_tree_lock(t, true);
    clear_verified(t);
    ml_error_stack *e = bp_blob_bplus_tree_check_available(t, "Internal reference #5D26155E");
    bp_blob_defrag_ticket ticket;
    if (e == nullptr) {
        ticket = bp_blob_bplus_tree_defrag_begin(t, ml_strand_get_data_address(s->strand));
        e = ml_strand_replace_first_data(s->strand, header->tag, block.data(), record, log, true);
        // Also called after a successful write, with a null error; the tests below go by what it
        // returns.
        e = bp_blob_bplus_tree_classify_error(t, log, phase::write, "Internal reference #8A2B2826.", e);
    }
    if (e == nullptr) {
        bp_blob_header_clear_modified(header);
        // The given header may carry another serial number. The strand stays the same, so the
        // store's own number is kept across the assignment.
        uint32_t serial = s->header->serial_number;
        bp_blob_header_assign(s->header, header);
        s->header->serial_number = serial;
        // Chunks follow the record: their positions move with its size.
        s->next_chunk_position = s->next_chunk_position - s->record_size + record.size();
        // Set after the position above, which still needs the old size. If a record grows from 100
        // to 120 bytes, a next position of 400 becomes 420; locate_chunk then adds the new size
        // for the chunks already met.
        s->record_size = record.size();
    }
    // Remembers whether the write worked before e is merged with the finish error. The end of the
    // ticket reports success only if both steps worked.
    bool changed = e == nullptr;
    ml_error_stack *f = bp_blob_bplus_tree_finish(t, e == nullptr, false, nullptr, log);
    // If both failed, the write error is the one returned.
    e = ml_error_stack_keep_first(e, f);
    bp_blob_bplus_tree_defrag_end(t, ticket, bp_blob_defrag_change::replace, s->strand, changed && f == nullptr,
                                  block.data(), &record, false, log);
    if (e != nullptr) ml_error_stack_push(e, "Error replacing BLOB header in BLOB sub-tree 0x%08X.", t->number);
    return e;
}

ml_error_stack *bp_blob_store_update_header(bp_blob_store_t *s, bp_blob_header_t *header, bool deferred,
                                            ml_log *log) {
    bp_blob_store_check(s);
    bp_blob_bplus_tree_t *t = s->tree;
    if (t->strands == nullptr) ML_FAIL("BLOB sub-tree 0x%08X files not open. %s", t->number, "Internal reference #BC0D2506.");
    if (bp_blob_header_test_flag(header, BP_BLOB_FLAG_FULL_HASH) !=
        bp_blob_header_test_flag(s->header, BP_BLOB_FLAG_FULL_HASH)) {
        ML_FAIL("Incompatible BLOB header.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Incompatible BLOB header.");
    }
    // Only a store whose header has version 3 is updated in the way below. Others get their record
    // replaced, and deferred has no effect for them.
    if (s->header->version != 3) {
        ml_error_stack *e = bp_blob_store_replace_header(s, header, log);
        if (e != nullptr) ml_error_stack_push(e, "Error updating BLOB header in BLOB sub-tree 0x%08X.", t->number);
        return e;
    }
    // Both answers are taken now because bp_blob_header_clear_modified resets the header's state
    // once the write has succeeded.
    bool modified = bp_blob_header_is_modified(header);
    bool only_references = bp_blob_header_only_references_modified(header);
    std::vector<uint8_t> record, block;
    bp_blob_header_write_record(header, false, &record, &block);
    bp_blob_bplus_tree_lock(t, true);
    clear_verified(t);
    ml_error_stack *e = bp_blob_bplus_tree_check_available(t, "Internal reference #56C66CBB");
    bp_blob_defrag_ticket ticket;
    const uint8_t *user = nullptr;
    const std::vector<uint8_t> *first = nullptr;
    if (e == nullptr) {
        ticket = bp_blob_bplus_tree_defrag_begin(t, ml_strand_get_data_address(s->strand));
        bool in_heap = bp_settings_get_integer(t->settings, BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP) == 1;
        // When only references changed and the setting does not ask for the counts in the heap,
        // the user block alone is written and first stays null, which leaves the record in the
        // heap as it is.
        if (!in_heap && only_references) {
            user = block.data();
        } else {
            // Otherwise the record is written in any case, and the user block only if the header
            // was modified. With an unmodified header, user is null and first is set.
            user = modified ? block.data() : nullptr;
            first = &record;
        }
        e = ml_strand_update_user_data(s->strand, user, first, deferred ? 1 : 0, log);
        e = bp_blob_bplus_tree_classify_error(t, log, phase::write, "Internal reference #39C5B7C3.", e);
    }
    if (e == nullptr) {
        bp_blob_header_clear_modified(header);
        uint32_t serial = s->header->serial_number;
        bp_blob_header_copy(s->header, header);
        s->header->serial_number = serial;
    }
    bool changed = e == nullptr;
    // A deferred update passes false here just as a failed one does; only an immediate, successful
    // update passes true.
    ml_error_stack *f = bp_blob_bplus_tree_finish(t, e == nullptr && !deferred, false, nullptr, log);
    e = ml_error_stack_keep_first(e, f);
    // user and first are passed as they were used for the write, so a null tells that this part
    // was not written.
    bp_blob_bplus_tree_defrag_end(t, ticket, bp_blob_defrag_change::update, s->strand, changed && f == nullptr, user,
                                  first, deferred, log);
    if (e != nullptr) ml_error_stack_push(e, "Error updating BLOB header in BLOB sub-tree 0x%08X.", t->number);
    return e;
}

ml_error_stack *bp_blob_store_read_blocklets(bp_blob_store_t *s, uint64_t n, uint64_t *first, ml_log *log,
                                             bp_blob_blocklet_list_t *list) {
    bp_blob_store_check(s);
    // Rows are read with the width of the store, so a list made for another width could not hold
    // them.
    if (bp_blob_blocklet_list_get_hash_width(list) != s->hash_width) {
        ML_FAIL("Incompatible hash width in blocklet list.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Incompatible hash width in blocklet list.");
    }
    // Whatever the list held is gone even if the read fails; read_chunk insists on an empty list.
    bp_blob_blocklet_list_set_count(list, 0);
    if (s->covered == 0) s->next_chunk_position = s->record_size;
    ml_error_stack *e = nullptr;
    uint64_t injected = 0;
    // Lets a test force a read error. A value from 1 to 4095 is used as the system error code,
    // anything else becomes EIO.
    if (ml_failure_point_is_set(&injected, "BLOB_STORE_READ")) {
        e = ml_error_stack_create_os_error(injected > 0 && injected < 4096 ? int(injected) : EIO,
                                           "Error reading BLOB sub-tree 0x%08X.", s->tree->number);
    } else if (n > s->covered || (s->covered == 0 && s->chunk_counts.empty())) {
        // Rows not met yet are reached by reading forward. So is row 0 of a store that has met no
        // chunk, although locate_chunk would accept it as equal to covered.
        e = read_forward(s, n, first, log, list);
    } else {
        // The whole chunk is returned, not just row n. With counts 10 and 5, n = 12 gives first =
        // 10, and the wanted row has index 2 in the list. With n = 15 the read goes to the next
        // position, and an empty list without an error means that the chain ends there.
        uint64_t position = 0;
        if (!locate_chunk(s, n, first, &position))
            e = ml_error_stack_create(BP_ERROR_LOGIC, "Offset not known.");
        else
            e = read_chunk(s, position, log, list);
    }
    if (e != nullptr) push_read_context(s, e);
    return e;
}

ml_error_stack *bp_blob_store_write_blocklets(bp_blob_store_t *s, uint64_t n, const bp_blob_blocklet_list_t *list,
                                              ml_log *log) {
    bp_blob_store_check(s);
    bp_blob_bplus_tree_t *t = s->tree;
    if (bp_blob_blocklet_list_get_hash_width(list) != s->hash_width) {
        ML_FAIL("Incompatible hash width in blocklet list.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Incompatible hash width in blocklet list.");
    }
    // A write is always one whole chunk: either a new one at the end or one that takes the place
    // of a met chunk. Everything up to the lock only proves that n and the row count allow this.
    std::vector<uint8_t> chunk = bp_blob_blocklet_list_write_chunk(list);
    uint64_t first = 0, position = 0;
    ml_error_stack *e = nullptr;
    if (n > s->covered) {
        // The forward read serves only to learn the chunk counts up to n, so its rows go into a
        // throwaway list, destroyed on success and failure alike.
        bp_blob_blocklet_list_t *scratch = bp_blob_blocklet_list_create(s->hash_width, s->extra_word);
        e = read_forward(s, n, &first, log, scratch);
        bp_blob_blocklet_list_destroy(scratch);
        // The chain ended before n. With 15 rows in all, a write at 20 would leave a gap, so it is
        // refused.
        if (e == nullptr && n > s->covered)
            e = ml_error_stack_create(BP_ERROR_IO, "Unsupported partial blocklet list write.");
        if (e == nullptr && !locate_chunk(s, n, &first, &position))
            e = ml_error_stack_create(BP_ERROR_LOGIC, "Offset not known.");
    } else if (!locate_chunk(s, n, &first, &position)) {
        e = ml_error_stack_create(BP_ERROR_LOGIC, "Offset not known.");
    }
    // n must be the first row of its chunk or the end of the met rows. With counts 10 and 5,
    // writes at 0, 10 and 15 pass, while 12 lies inside the second chunk and is refused.
    if (e == nullptr && first != n) e = ml_error_stack_create(BP_ERROR_IO, "Unsupported partial blocklet list write.");
    if (e == nullptr && n < s->covered) {
        // A rewrite replaces a chunk whole: same row count, same size.
        size_t index = 0;
        // Finds the index of the chunk starting at n: for counts 10 and 5 and n = 10, the loop
        // adds 10 once and stops at index 1. It cannot step over n, because the check above proved
        // that a chunk starts there.
        for (uint64_t sum = 0; sum < n; index++) sum += s->chunk_counts[index];
        // Equal row counts mean equal bytes, so the new chunk fills exactly the old place and the
        // positions of later chunks still hold.
        if (s->chunk_counts[index] != bp_blob_blocklet_list_get_count(list))
            e = ml_error_stack_create(BP_ERROR_IO, "Unsupported partial blocklet list write.");
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error writing BLOB data to BLOB sub-tree 0x%08X.", t->number);
        return e;
    }
    bp_blob_bplus_tree_lock(t, true);
    clear_verified(t);
    e = bp_blob_bplus_tree_check_available(t, "Internal reference #35090E03");
    bp_blob_defrag_ticket ticket;
    if (e == nullptr) {
        ticket = bp_blob_bplus_tree_defrag_begin(t, ml_strand_get_data_address(s->strand));
        e = ml_strand_write(s->strand, log, position, chunk.data(), chunk.size());
        e = bp_blob_bplus_tree_classify_error(t, log, phase::write, "Internal reference #5A87F73F.", e);
    }
    ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
    e = ml_error_stack_keep_first(e, f);
    bp_blob_bplus_tree_defrag_end(t, ticket, bp_blob_defrag_change::write, s->strand, e == nullptr, nullptr, nullptr,
                                  false, log);
    // Only an append extends the map, and only after the write and the finish have both succeeded.
    // After a failure covered stays as it was, so the same row number can be tried again; a
    // rewrite changes no count.
    if (e == nullptr && n == s->covered) {
        uint64_t rows = bp_blob_blocklet_list_get_count(list);
        s->next_chunk_position += chunk.size();
        s->covered += rows;
        s->chunk_counts.push_back(rows);
    }
    if (e != nullptr) ml_error_stack_push(e, "Error writing BLOB data to BLOB sub-tree 0x%08X.", t->number);
    return e;
}

// Uses up the store on every path, failures included: s is destroyed before the return. The
// deleted flag, not the returned error alone, tells whether the BLOB is gone.
ml_error_stack *bp_blob_store_delete(bp_blob_store_t *s, ml_log *log, bool *deleted) {
    bp_blob_store_check(s);
    bp_blob_bplus_tree_t *t = s->tree;
    *deleted = false;
    bp_blob_bplus_tree_lock(t, true);
    clear_verified(t);
    ml_error_stack *e = bp_blob_bplus_tree_check_available(t, "Internal reference #86C009E0");
    bool closed = false;
    bp_blob_defrag_ticket ticket;
    if (e == nullptr) {
        ticket = bp_blob_bplus_tree_defrag_begin(t, ml_strand_get_data_address(s->strand));
        // closed is handed on before e is looked at, because the deletion can have taken place
        // even though the call returns an error.
        e = ml_strand_delete(s->strand, log, &closed);
        *deleted = closed;
        e = bp_blob_bplus_tree_classify_error(t, log, phase::write, "Internal reference #CFE9FDAF.", e);
    }
    ml_error_stack *f = bp_blob_bplus_tree_finish(t, e == nullptr, false, nullptr, log);
    e = ml_error_stack_keep_first(e, f);
    // A deleted strand is closed as well, so its pointer is no longer passed on.
    bp_blob_bplus_tree_defrag_end(t, ticket, bp_blob_defrag_change::remove, *deleted ? nullptr : s->strand, *deleted,
                                  nullptr, nullptr, false, log);
    if (e != nullptr && *deleted) {
        // The index entry is gone: the instance is deleted whatever failed
        // after that.
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "Error deleting BLOB from BLOB sub-tree 0x%08X, the BLOB was deleted. Error was: %s", t->number,
                   e->count ? e->entries[e->count - 1] : "");
        // The error ends in the log, and the caller sees success with the deleted flag set.
        ml_error_stack_destroy(e);
        e = nullptr;
    }
    // bp_blob_store_destroy closes any strand that is not null; clearing the pointer keeps the
    // deleted one from being closed a second time.
    if (*deleted) s->strand = nullptr;
    bp_blob_store_destroy(s);
    if (e != nullptr) ml_error_stack_push(e, "Error deleting BLOB from BLOB sub-tree 0x%08X.", t->number);
    return e;
}

// Accepts null and does nothing then. The tree is only referred to by the store and is left alone.
void bp_blob_store_destroy(bp_blob_store_t *s) {
    if (s == nullptr) return;
    bp_blob_store_check(s);
    if (s->strand != nullptr) ml_strand_close(s->strand);
    bp_blob_header_destroy(s->header);
    s->magic1 = BP_BLOB_STORE_DEAD1;
    s->magic2 = BP_BLOB_STORE_DEAD2;
    delete s;
}

namespace {

// "BLOB store failed to attach %s." at Error with the error's text; a stale
// strand (371) is 17, other strand codes are mapped.
ml_error_stack *attach_failed(ml_log *log, const char *what, ml_error_stack *e) {
    // Changes the code in place for a stale strand, while the mapping may hand back another error,
    // so callers must go on with the returned pointer and not with their own.
    if (ml_error_stack_code(e) == ML_STRAND_ERROR_STALE) ml_error_stack_set_code(e, BP_ERROR_AGAIN);
    else e = bp_blob_bplus_tree_map_error(e, true);
    if (log != nullptr)
        ML_LOG(log, ml_log_level::Error, "BLOB store failed to attach %s. %s", what, e->count ? e->entries[e->count - 1] : "");
    return e;
}

}  // namespace

// Attaches the index node, the header read from it, the data segments and the header read from the
// data. A failed part does not stop the later ones as a rule, so that the event holds as much as
// can be had; the first error is returned.
ml_error_stack *bp_blob_store_attach(ml_quarantine_event *event, bp_blob_store_t *s, ml_log *log) {
    bp_blob_store_check(s);
    bp_blob_bplus_tree_t *t = s->tree;
    bp_blob_bplus_tree_lock(t, true);
    ml_error_stack *result = bp_blob_bplus_tree_check_available(t, "Internal reference #35CCA73E");
    if (result != nullptr) {
        // An unavailable tree is left through this call, and the normal finish further down is not
        // reached.
        bp_blob_bplus_tree_notify_and_release(t, log);
        return result;
    }
    std::vector<uint8_t> *node = nullptr;
    ml_error_stack *e = ml_strand_attach_index_node(event, s->strand, &node, 0, log);
    if (e != nullptr) {
        result = attach_failed(log, "index node", e);
    } else if (node == nullptr) {
        // A missing index node is only logged: the result stays null and the data is still
        // attached.
        if (log != nullptr) ML_LOG(log, ml_log_level::Error, "BLOB store failed to attach %s.", "index node: Not found");
    } else {
        bp_blob_header_t *h = nullptr;
        // The node holds no tag or serial number as arguments here; both come from the store's own
        // header.
        e = bp_blob_header_read(t->settings, node->data(), node->size(), s->header->tag, s->header->serial_number, &h);
        if (e == nullptr) e = bp_blob_header_attach(event, h, log, "index");
        if (e != nullptr) result = ml_error_stack_keep_first(result, attach_failed(log, "index header", e));
        bp_blob_header_destroy(h);
        // The node was handed over by the strand call, so it is freed here once the header has
        // been read from it.
        delete node;
    }
    // Every segment, so that each heap block of the strand is attached.
    std::vector<uint8_t> first;
    bool have_first = false;
    uint64_t offset = 0;
    for (;;) {
        uint64_t mapped = 0;
        bool complete = false;
        ml_strand_get_mapped_length(s->strand, &mapped, &complete);
        // Stops before the read once the chain is known to its end, so that no read starts past
        // it.
        if (complete && offset >= mapped) break;
        uint64_t at = offset;
        std::vector<uint8_t> segment;
        // Passing the event is what makes this read attach the blocks; read_chunk passes null in
        // the same place.
        e = ml_strand_read_at(s->strand, log, &at, &segment, event);
        if (e != nullptr) {
            result = ml_error_stack_keep_first(result, attach_failed(log, "disk heap data blocks", e));
            break;
        }
        // offset grows by whole segments from 0, so it should be a segment start each time. If the
        // strand moved it, the sum could no longer be trusted to advance, and the loop ends.
        if (at != offset) {
            ML_FAIL("Offset %lu was selected to be efficient. Strand system used %lu. Strand system should not be "
                    "adjusting offsets.",
                    static_cast<unsigned long>(offset), static_cast<unsigned long>(at));
            break;
        }
        if (segment.empty()) break;  // the end of the chain
        // The segment at offset 0 starts with the header record. A copy is kept, since it is
        // examined only after the tree has been finished with.
        if (offset == 0) {
            first = segment;
            have_first = true;
        }
        offset += segment.size();
    }
    ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
    if (f != nullptr) ml_error_stack_destroy(f);
    if (have_first) {
        const uint8_t *cursor = first.data();
        bp_blob_header_t *h = nullptr;
        e = bp_blob_header_read_checked(t->settings, &cursor, first.size(), s->header->serial_number, &h);
        if (e == nullptr) e = bp_blob_header_attach(event, h, log, "data");
        if (e != nullptr) {
            // Logged here directly and not through attach_failed, so the error keeps its code
            // unmapped.
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Error, "BLOB store failed to attach %s. %s", "data header",
                       e->count ? e->entries[e->count - 1] : "");
            result = ml_error_stack_keep_first(result, e);
        }
        bp_blob_header_destroy(h);
    }
    return result;
}
