// BLOB tree: the array of BLOB sub-trees of a local Blockpool, placement of
// new BLOBs, find, query, store (matching a finished BLOB against stored
// instances of its tag) and delete across all sub-trees, and maintenance
// walks over every sub-tree.
//
// Invariants: the sub-tree mutex is released around every call into a
// sub-tree (its out-of-service step, under its own lock, and its
// corruption handler take the mutex); a sub-tree out of service is counted
// so, with its repair job, in the step that took it out; sub-tree objects
// are only added, never removed before shutdown, so a pointer read under the
// mutex stays valid outside it; a store holds the tag's Write lock from the
// match to the last write, so no other store of the tag interleaves; a store
// that returned success has left exactly one filed instance holding the new
// BLOB's references (a matched one or the new one).
#include "blockpool/store/blob/bp_blob_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_defrag.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_tree_repair.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/base/bp_untold_repairs.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/filetype.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Where the sub-trees repaired and not yet told by a verify are counted:
// the pool's record, or (a tree opened without its pool) this process's
// count under the tree's directory.
bool untold_stored(const bp_blob_tree_t *t) { return !t->untold_path.empty(); }
// Key under which repairs are counted and later taken: the untold path when one is set, otherwise
// the directory. repair_returned adds through it and take_repaired reads through it, so the two
// must go on using the same key or a counted repair is never found again.
const std::string &untold_key(const bp_blob_tree_t *t) { return untold_stored(t) ? t->untold_path : t->directory; }

constexpr uint32_t STAT_OP_QUERY_BLOB_COUNT = 21;
constexpr uint32_t STAT_BLOB_HASH_COLLISION_COUNT = 72;
// Value of the tag setting that turns on sequence_tags; store_blob then accepts a BLOB only if
// matching ends in MATCH_NEW.
constexpr int64_t TAG_SEQUENCE = 2;
// The tree's mutex comes after a sub-tree's lock ("BLOB B+ tree mutex",
// level 37).
constexpr uint32_t TREE_MUTEX_LEVEL = 50;

// Match results.
enum Match : int { MATCH_ERROR = 0, MATCH_NEW = 1, MATCH_EQUAL = 2, MATCH_OTHER = 3, MATCH_COLLISION = 4 };

// Scope guard for the tree's mutex. The mutex has a higher lock level than a sub-tree's lock, so a
// thread inside a sub-tree may take it, but code holding it must not go on to take a sub-tree's
// lock. Helpers such as open_sub_tree release and retake the mutex beneath a live guard; they have
// to return with it held, because the destructor unlocks without asking.
class Locked {
public:
    // The counts are checked here, under the mutex that guards them.
    explicit Locked(bp_blob_tree_t *t) : t_(t) {
        ml_mutex_lock(&t_->mutex);
        ML_ASSERT(t->count <= t->maximum, "BLOB tree contains too many sub-trees.");
        // count_out_of_service takes one off available and repair_returned puts one back, so a
        // sub-tree returned twice can show up here.
        ML_ASSERT(t->available <= t->count, "BLOB tree contains more available trees than trees exist.");
        ML_ASSERT(t->epoch >= 0, "BLOB tree corruption epoch must not be negative.");
    }
    ~Locked() { ml_mutex_unlock(&t_->mutex); }
    // A copy would unlock the same mutex a second time.
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    bp_blob_tree_t *t_;
};

// Two upper-case digits a byte, high half first: the bytes 0x0A 0xF3 give "0AF3".
std::string hex_of(const uint8_t *tag, uint64_t width) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint64_t i = 0; i < width; i++) {
        s += digits[tag[i] >> 4];
        s += digits[tag[i] & 15];
    }
    return s;
}

// Newest entry of the stack, "" when it has none. The pointer belongs to the stack, so it has to
// be used before the stack is destroyed.
const char *text_of(const ml_error_stack *e) { return e->count > 0 ? e->entries[e->count - 1] : ""; }

// Carries the code for "try again later", so collect handles a sub-tree found unusable up front
// exactly like one that leaves service during the walk.
ml_error_stack *unavailable() { return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB tree is temporarily unavailable."); }

// Sub-trees in slot order, read under the mutex.
std::vector<bp_blob_bplus_tree_t *> snapshot(bp_blob_tree_t *t) {
    // Callers work on this copy with the mutex free. A sub-tree added after the copy is not
    // visited.
    Locked hold(t);
    std::vector<bp_blob_bplus_tree_t *> out;
    for (uint32_t n = 0; n < t->count; n++)
        if (t->sub_trees[n] != nullptr) out.push_back(t->sub_trees[n]);
    return out;
}

// One stored instance met by a walk; header and store owned.
struct Instance {
    // Borrowed from the tree, unlike the two pointers below, and so not freed by release. Copying
    // an Instance copies bare pointers: just one of the copies may be released.
    bp_blob_bplus_tree_t *sub = nullptr;
    bp_blob_header_t *header = nullptr;
    bp_blob_store_t *store = nullptr;
};

// Clears the pointers as it frees them, so releasing the same Instance again does nothing. A
// pointer handed to someone else must be set to null first.
void release(Instance *i) {
    if (i->header != nullptr) bp_blob_header_destroy(i->header);
    if (i->store != nullptr) bp_blob_store_destroy(i->store);
    i->header = nullptr;
    i->store = nullptr;
}

void release_all(std::vector<Instance> *list) {
    for (Instance &i : *list) release(&i);
    list->clear();
}

// Every instance of one tag over all sub-trees (slots ascending, or
// descending with reverse; within a sub-tree in serial order), at most
// `limit` of them (0: no limit). A sub-tree out of service ends a complete
// walk with 17; an available walk passes over it and sets *incomplete.
ml_error_stack *collect(bp_blob_tree_t *t, const uint8_t *tag, bool reverse, bp_blob_tree_completeness completeness,
                        bool want_store, uint64_t limit, ml_log *log, std::vector<Instance> *out, bool *incomplete) {
    *incomplete = false;
    // Taken once for the whole walk. Reversing the slots here goes with the reverse flag given to
    // the iterator below, so a reverse walk runs backwards both across sub-trees and inside each.
    std::vector<bp_blob_bplus_tree_t *> subs = snapshot(t);
    if (reverse) std::reverse(subs.begin(), subs.end());
    for (bp_blob_bplus_tree_t *sub : subs) {
        // The limit covers the whole walk, not one sub-tree: with limit 4 and three instances from
        // the first sub-tree, the next adds at most one.
        if (limit != 0 && out->size() >= limit) break;
        ml_error_stack *e = nullptr;
        if (!bp_blob_bplus_tree_is_usable(sub)) {
            e = unavailable();
        } else {
            bp_blob_bplus_tree_iterator_t *it = nullptr;
            e = bp_blob_bplus_tree_create_iterator(sub, BP_BLOB_ITERATE_ONE_KEY, reverse, tag, log, &it);
            while (e == nullptr && !bp_blob_bplus_tree_iterator_is_at_end(it) &&
                   (limit == 0 || out->size() < limit)) {
                Instance i;
                i.sub = sub;
                if (want_store) {
                    e = bp_blob_bplus_tree_iterator_open_store(it, log, &i.store);
                    // With stores wanted, the header is copied out of the opened store, so the
                    // Instance owns both and can later hand both to bp_blob_open. Without, the
                    // header alone is read and store stays null.
                    if (e == nullptr) i.header = bp_blob_store_copy_header(i.store);
                } else {
                    e = bp_blob_bplus_tree_iterator_read_header(it, log, &i.header);
                }
                if (e != nullptr) {
                    // This instance is not in the list yet, so release_all further down would miss
                    // it.
                    release(&i);
                    break;
                }
                // The list takes over the header and store; the local copy goes out of scope
                // without being released.
                out->push_back(i);
                e = bp_blob_bplus_tree_iterator_next(it, log);
            }
            if (it != nullptr) bp_blob_bplus_tree_iterator_destroy(it);
        }
        if (e == nullptr) continue;
        // Only this code is forgiven, and only for an available walk. Instances already gathered
        // from the sub-tree before it failed stay in the list. Any other error, or this one in a
        // complete walk, ends the walk.
        if (ml_error_stack_code(e) == BP_ERROR_AGAIN && completeness == bp_blob_tree_completeness::available) {
            ml_error_stack_destroy(e);
            *incomplete = true;
            continue;
        }
        // On failure the caller gets an empty list and has nothing to free but the error.
        release_all(out);
        return e;
    }
    return nullptr;
}

bool flagged(const Instance &i) { return (bp_blob_header_get_flags(i.header) & BP_BLOB_FLAG_POSSIBLY_CORRUPT) != 0; }

// The preferred instance of a tag: the first whose "Possibly Corrupt" is
// the wanted value and whose sub-tree is healthy, else the best seen.
ml_error_stack *find_instance(bp_blob_tree_t *t, const uint8_t *tag, bool want, bp_blob_tree_completeness completeness,
                              bool want_store, ml_log *log, bool *skipped, Instance *out) {
    *skipped = false;
    // Everything is gathered before choosing, since a better instance may sit in a later sub-tree;
    // what is not chosen is released at the end.
    std::vector<Instance> list;
    bool incomplete = false;
    ml_error_stack *e = collect(t, tag, false, completeness, want_store, 0, log, &list, &incomplete);
    if (e != nullptr) return e;
    size_t best = 0;
    for (size_t n = 1; n < list.size(); n++) {
        const Instance &cur = list[best], &next = list[n];
        // The walk ends once the held instance has the wanted flag and a healthy sub-tree. Until
        // then a later one replaces it if it gains the wanted flag or a healthy sub-tree. With
        // want false and the list (flagged, healthy), (unflagged, corrupt sub-tree), (unflagged,
        // healthy), the second replaces the first for its flag, the third replaces the second for
        // its sub-tree, and the third is returned.
        if (flagged(cur) == want && !bp_blob_bplus_tree_is_corrupt(cur.sub)) break;
        bool keep = (flagged(cur) == want || flagged(next) != want) &&
                    (!bp_blob_bplus_tree_is_corrupt(cur.sub) || bp_blob_bplus_tree_is_corrupt(next.sub));
        if (!keep) best = n;
    }
    // No instance and a sub-tree passed over means the tag may still exist there, so the answer is
    // "unavailable". After a full walk it means absent: success with *out left as it was, which
    // callers detect by its null pointers.
    if (list.empty()) return incomplete ? unavailable() : nullptr;
    *out = list[best];
    // Empties the chosen entry, so that release_all does not free what *out now owns.
    list[best] = Instance();
    release_all(&list);
    // Tells the caller that this is second choice and that an instance with the wanted flag may
    // lie in a sub-tree that could not be read.
    if (incomplete && flagged(*out) != want) *skipped = true;
    return nullptr;
}

// Clamps the signed setting to 32 bits: -5 becomes 0 and 5000000000 becomes 0xFFFFFFFF. query_blob
// caps its reference sum at this value.
uint32_t tenure_threshold(const bp_blob_tree_t *t) {
    int64_t v = bp_settings_get_integer(t->settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD);
    return v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v);
}

// Record by record; where two rows differ the blocklets' data decides.
ml_error_stack *compare_data(const bp_blob_tree_cluster_access_t *access, bp_blob_t *a, bp_blob_t *b, ml_log *log,
                             bool *equal) {
    *equal = false;
    // Without a compare operation the data question has no answer, so this is an error and not
    // "different", which the caller would turn into a hash collision.
    if (access == nullptr || access->compare == nullptr)
        return ml_error_stack_create(BP_ERROR_LOGIC, "No cluster access for a blocklet data comparison.");
    bp_blob_blocklet_list_t *la = nullptr, *lb = nullptr;
    ml_error_stack *e = bp_blob_get_blocklet_list(a, log, &la);
    if (e == nullptr) e = bp_blob_get_blocklet_list(b, log, &lb);
    // match_instances comes here only after finding equal counts; a difference now means the lists
    // disagree with the counts read before. It also keeps the index used on both lists within
    // range.
    if (e == nullptr && bp_blob_blocklet_list_get_count(la) != bp_blob_blocklet_list_get_count(lb))
        e = ml_error_stack_create(BP_ERROR_CORRUPT, "BLOBs should have same blocklet count here.");
    if (e == nullptr) {
        bp_blob_blocklet_t *x = bp_blob_blocklet_list_new_blocklet(la);
        bp_blob_blocklet_t *y = bp_blob_blocklet_list_new_blocklet(lb);
        bool all = true;
        for (uint64_t n = 0; all && e == nullptr && n < bp_blob_blocklet_list_get_count(la); n++) {
            bp_blob_blocklet_list_get(la, n, x);
            bp_blob_blocklet_list_get(lb, n, y);
            // Rows that agree need no read of cluster data; the compare operation runs just for
            // rows that differ. Of 100 rows with two different, at most two comparisons are made,
            // and one if the first already fails.
            if (bp_blob_blocklet_same(x, y)) continue;
            bool same = false;
            e = access->compare(access->context, x, y, log, &same);
            // Unreadable blocklet data counts as different data and not as a failed store: the
            // error is logged and dropped, and the loop ends because all becomes false. Other
            // errors go up to the caller.
            if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
                if (log != nullptr)
                    ML_LOG(log, ml_log_level::Warning, "Blocklet data comparison failed: %s", text_of(e));
                ml_error_stack_destroy(e);
                e = nullptr;
                same = false;
            }
            all = same;
        }
        bp_blob_blocklet_destroy(x);
        bp_blob_blocklet_destroy(y);
        *equal = e == nullptr && all;
    }
    if (la != nullptr) bp_blob_blocklet_list_destroy(la);
    if (lb != nullptr) bp_blob_blocklet_list_destroy(lb);
    return e;
}

// Compares the finished BLOB with up to StoreMaximumBLOBsToExamine stored
// instances of its tag, newest first; the caller holds the tag's Write
// lock. *matched is the instance held when the walk stopped on 2 or 4.
ml_error_stack *match_instances(bp_blob_tree_t *t, const bp_blob_tree_cluster_access_t *access, bp_blob_t *blob,
                                bool check_data, const uint8_t *tag, ml_log *log, int *result, bp_blob_t **matched) {
    *result = MATCH_NEW;
    *matched = nullptr;
    int64_t limit = bp_settings_get_integer(t->settings, BP_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE);
    // The new BLOB may already have a record under its tag, which must not be matched with itself.
    // It is recognised by sub-tree and address together, as an address alone could recur in
    // another sub-tree.
    uint64_t own_address = bp_blob_get_disk_address(blob);
    bp_blob_bplus_tree_t *own_tree = blob->tree;
    std::vector<Instance> list;
    bool incomplete = false;
    // One more than the limit: the new BLOB's own record may be among them.
    uint64_t wanted = limit < 0 ? 0 : uint64_t(limit) + 1;
    // With a limit of 3, up to 4 instances are fetched, so 3 remain if one is the BLOB's own. A
    // negative limit gives 0, which collect reads as no limit. Sub-trees out of service are passed
    // over, so a store can go on without them.
    ml_error_stack *e = collect(t, tag, true, bp_blob_tree_completeness::available, true, wanted, log, &list,
                                &incomplete);
    if (e != nullptr) {
        *result = MATCH_ERROR;
        return e;
    }
    bool filtered_new = bp_blob_test_flag(blob, BP_BLOB_FLAG_FILTERED);
    uint64_t examined = 0;
    for (Instance &inst : list) {
        if (inst.sub == own_tree && own_address != UINT64_MAX &&
            bp_blob_store_get_disk_address(inst.store) == own_address)
            continue;
        // Needed when the extra instance was not the BLOB's own record. With a limit of 0 the loop
        // stops here at once and the result stays MATCH_NEW.
        if (limit >= 0 && examined >= uint64_t(limit)) break;
        examined++;
        // References are not added to an instance in a corrupt sub-tree. If nothing has been
        // decided yet the walk ends and the BLOB is filed as new; otherwise the older instances
        // are still looked at.
        if (bp_blob_bplus_tree_is_corrupt(inst.sub)) {
            if (*result == MATCH_NEW) break;
            continue;
        }
        // Each opened instance gets a reference of its own on the tag's record, which passes to
        // the BLOB object. It is opened unlocked because the caller already holds the tag's Write
        // lock.
        bp_blob_space_record_t *own = bp_blob_space_take_reference(t->space, tag);
        bp_blob_t *other = bp_blob_open(t->settings, t->statistics, t->space, own,
                                        BP_BLOB_LOCK_UNLOCKED, inst.sub, inst.header, inst.store);
        // The opened BLOB owns the header and store now; left in the list they would be freed
        // again by release_all.
        inst.header = nullptr;
        inst.store = nullptr;
        bool same_shape = bp_blob_get_length(blob) == bp_blob_get_length(other) &&
                          bp_blob_get_blocklet_count(blob) == bp_blob_get_blocklet_count(other);
        bool filtered = filtered_new || bp_blob_test_flag(other, BP_BLOB_FLAG_FILTERED);
        // Read again after the open, which may itself have found the sub-tree corrupt. An equal
        // instance there does not stop the walk, so a healthy one can still be found.
        bool healthy = !bp_blob_bplus_tree_is_corrupt(inst.sub);
        bool equal = false, stop = false;
        int next = *result;
        e = bp_blob_compare(blob, other, log, &equal);
        // If either BLOB is filtered, just a different length is a collision. Two BLOBs of length
        // 4096 with 1 and 2 blocklets give MATCH_OTHER here, and the new one is filed beside the
        // old; unfiltered, the same pair would fall to the shape test below and be a collision.
        if (e == nullptr && filtered) {
            if (bp_blob_get_length(blob) != bp_blob_get_length(other))
                next = MATCH_COLLISION, stop = true;
            else if (equal)
                next = MATCH_EQUAL, stop = healthy;
            else
                next = MATCH_OTHER;
        } else if (e == nullptr && !same_shape) {
            // Same tag but another length or blocklet count: the contents cannot be the same, so
            // no further instance is examined.
            next = MATCH_COLLISION, stop = true;
        } else if (e == nullptr && equal) {
            next = MATCH_EQUAL, stop = healthy;
        } else if (e == nullptr && !check_data) {
            // Same shape but different rows, and the caller asked for no data check: taken as
            // another instance of the same content without reading clusters.
            next = MATCH_OTHER;
        } else if (e == nullptr) {
            // Rows differ, so the data decides. Equal data in other blocklets is MATCH_OTHER, not
            // MATCH_EQUAL: the stored instance refers to different blocklets, so the new BLOB
            // needs a record of its own. Different data under one tag is a collision.
            e = compare_data(access, blob, other, log, &equal);
            if (e == nullptr && equal) next = MATCH_OTHER;
            if (e == nullptr && !equal) next = MATCH_COLLISION, stop = true;
        }
        if (e != nullptr) {
            int32_t code = ml_error_stack_code(e);
            // A damaged stored instance must not block the store of a good BLOB: it is logged,
            // counted as no match, and the next one is tried.
            if (code == BP_ERROR_CORRUPT) {
                if (log != nullptr)
                    ML_LOG(log, ml_log_level::Warning, "An instance of BLOB %s is corrupt. %s",
                           hex_of(tag, t->tag_width).c_str(), text_of(e));
                ml_error_stack_destroy(e);
                e = nullptr;
                next = MATCH_OTHER;
            } else if (code == BP_ERROR_AGAIN) {
                // The instance's sub-tree left service during the comparison:
                // as when the walk itself meets 17, what earlier instances
                // decided stands, and the BLOB is otherwise filed as new.
                ml_error_stack_destroy(e);
                e = nullptr;
                bp_blob_destroy(other, log);
                break;
            } else {
                // Any other error abandons the match. The instance in hand, an earlier match and
                // the rest of the list are all owned here and go before returning.
                bp_blob_destroy(other, log);
                if (*matched != nullptr) bp_blob_destroy(*matched, log);
                *matched = nullptr;
                release_all(&list);
                *result = MATCH_ERROR;
                return e;
            }
        }
        *result = next;
        // The result follows the latest instance examined, while *matched holds the latest equal
        // or colliding one. An earlier match is destroyed before it is replaced.
        if (next == MATCH_EQUAL || next == MATCH_COLLISION) {
            if (*matched != nullptr) bp_blob_destroy(*matched, log);
            *matched = other;
        } else {
            bp_blob_destroy(other, log);
        }
        if (stop) break;
    }
    release_all(&list);
    // An equal instance in an unhealthy sub-tree may have been kept while a later one turned the
    // result to MATCH_OTHER. The caller must not then receive a match that the result does not
    // stand for.
    if (*result != MATCH_EQUAL && *result != MATCH_COLLISION && *matched != nullptr) {
        bp_blob_destroy(*matched, log);
        *matched = nullptr;
    }
    return nullptr;
}

// "/pool/blob/" becomes "/pool/blob", while "/" stays as it is because of the size test.
std::string without_slash(const std::string &d) {
    return d.size() > 1 && d.back() == '/' ? d.substr(0, d.size() - 1) : d;
}

// Makes a directory entry durable: fsync of the parent of path.
ml_error_stack *sync_parent(const std::string &path) {
    // The trailing slash goes first, or the parent of "/pool/blob/" would come out as
    // "/pool/blob". Here it is "/pool"; a bare name such as "blob" gives "." and "/blob" gives
    // "/".
    std::string p = without_slash(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    const std::string folder = dir == "/" ? dir : dir + "/";  // a folder's own path for the fences
    ml_error_stack *e = ml_fence_check(folder.c_str());
    if (e != nullptr) {
        ml_error_stack_set_code(e, BP_ERROR_IO);
        return e;
    }
    ml_disk_kill_point("sync", dir.c_str(), 0);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ml_error_stack_create_os_error(errno, "Unable to open directory \"%s\".", dir.c_str());
    if (fsync(fd) != 0) {
        // Saved before the fence call, which could overwrite errno. The failure is noted under the
        // same folder path that is checked on entry.
        const int number = errno;
        ml_fence_failed(folder.c_str(), "fsync", number);
        e = ml_error_stack_create_os_error(number, "Unable to sync directory \"%s\".", dir.c_str());
    }
    close(fd);
    // The operating system's code is replaced, so callers see an I/O error whatever errno was; the
    // text keeps the detail.
    if (e != nullptr) ml_error_stack_set_code(e, BP_ERROR_IO);
    return e;
}

// Both names lose their trailing slash before the rename. An error from the sync is returned
// although the rename itself has taken place, so a caller must not read failure as "nothing
// moved".
ml_error_stack *rename_directory(bp_statistics_t *st, ml_log *log, const std::string &from, const std::string &to) {
    ml_disk_kill_point("rename", without_slash(from).c_str(), 0);
    ml_error_stack *e = bp_wrap_file_rename(st, log, true, without_slash(from).c_str(), without_slash(to).c_str());
    if (e == nullptr) e = sync_parent(to);
    return e;
}

// The directory is made durable before the next step of the upgrade relies on it.
ml_error_stack *make_directory(bp_statistics_t *st, ml_log *log, const std::string &path) {
    ml_error_stack *e = bp_wrap_create_path(st, log, true, without_slash(path).c_str(), FT_DIRECTORY);
    if (e == nullptr) e = sync_parent(path);
    return e;
}

// Moves the one strand system of the single-directory layout into sub-tree
// 0 by two renames (BLOB directory -> "<dir>_tmp", new BLOB directory,
// "<dir>_tmp" -> sub-tree 0), each made durable; a run cut short anywhere is
// completed by the next open, and a layout that fits no step is refused
// before anything moves. Then counts sub-tree 0 in the states.
ml_error_stack *upgrade(const std::string &dir, bp_statistics_t *st, bp_states_t *states, ml_log *log) {
    ML_ASSERT(!dir.empty(), "Empty dir path");
    ML_ASSERT(dir.back() == '/', "No trailing slash");
    std::string sub0 = bp_blob_bplus_tree_directory(dir, 0);
    std::string temporary = without_slash(dir) + "_tmp/";
    // s: sub-tree 0 exists; t: the temporary directory exists; b: the BLOB directory exists.
    // Together they tell where an earlier run stopped. After the first rename only t holds; after
    // the new directory, t and b; after the second rename, s and b, with nothing left to move but
    // the count still to be raised.
    bool s = false, t = false, b = false;
    ml_error_stack *e = bp_wrap_path_exists(st, log, without_slash(sub0).c_str(), &s);
    if (e == nullptr) e = bp_wrap_path_exists(st, log, without_slash(temporary).c_str(), &t);
    if (e == nullptr) e = bp_wrap_path_exists(st, log, without_slash(dir).c_str(), &b);
    if (e != nullptr) return e;
    // b alone is not enough, since the finished layout has a BLOB directory too; what matters is
    // whether files of the old layout lie directly in it.
    bool files = b && !bp_blob_bplus_tree_files_absent(dir.c_str());
    // With sub-tree 0 in place, a second set of files could belong to either layout. Moving on
    // might overwrite one of them, so the tree is left untouched.
    if (s && (t || files))
        return ml_error_stack_create(BP_ERROR_CORRUPT,
                                     "BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting to "
                                     "prevent possible data loss.");
    // A run cut short left the temporary directory or sub-tree 0; a new
    // pool has neither, nor its BLOB directory yet: nothing to continue.
    if (s || t) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "BLOB tree upgrade continuing.");
    }
    // The old layout, from the beginning. Two renames are needed because sub-tree 0's directory
    // lies under the BLOB directory, and a directory cannot be renamed into itself.
    if (!s && !t && b) {
        e = rename_directory(st, log, dir, temporary);
        if (e == nullptr) e = make_directory(st, log, dir);
        if (e == nullptr) e = rename_directory(st, log, temporary, sub0);
    } else if (!s && t) {
        // The earlier run may have stopped between the first rename and the new directory, so that
        // is made only if absent.
        if (!b) e = make_directory(st, log, dir);
        if (e == nullptr) e = rename_directory(st, log, temporary, sub0);
    }
    if (e != nullptr) return e;
    // The count is raised last, after the directories are in place. While it is still 0 the next
    // open comes back here, which is what lets an interrupted upgrade continue.
    int64_t again = bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT);
    ML_ASSERT(again == 0, "Sub-tree count not 0.");
    bp_states_next_sub_tree_id(states);
    ML_ASSERT(bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT) == 1, "Sub-tree count not 1.");
    return nullptr;
}

// Mutex held. Slots are filled strictly in order, so the sub-trees are those below count. The
// count rises only after the slot is set; on failure both are unchanged.
ml_error_stack *create_sub_tree_object(bp_blob_tree_t *t, uint32_t n) {
    ML_ASSERT(n == t->count, "Attempt to create sub-tree out of order.");
    ML_ASSERT(n < t->maximum, "Sub-tree index out of range.");
    ML_ASSERT(t->sub_trees[n] == nullptr, "Attempting to open an already-open sub-tree.");
    bp_blob_bplus_tree_t *sub = nullptr;
    ml_error_stack *e = bp_blob_bplus_tree_create(&sub, t->log, n, t->directory.c_str(), t->settings, t->states,
                                                  t->statistics, t->space, t->read_errors,
                                                  bp_blob_tree_corruption_handler, t);
    ML_ASSERT((e == nullptr) != (sub == nullptr), "Inconsistent bp_blob_bplus_tree_create() return values.");
    if (e != nullptr) return e;
    // Set before any open, so a sub-tree that goes out of service while opening is already counted
    // through the tree.
    sub->out_of_service = bp_blob_tree_out_of_service;
    t->sub_trees[n] = sub;
    t->count++;
    return nullptr;
}

// Mutex held; released around the open.
ml_error_stack *open_sub_tree(bp_blob_tree_t *t, uint32_t n, ml_log *log) {
    ML_ASSERT(n < t->count, "Invalid sub-tree index.");
    bp_blob_bplus_tree_t *sub = t->sub_trees[n];
    // Counted as available before the open, not after. If the open finds corruption,
    // count_out_of_service takes this one off again under the mutex and asserts that there is one
    // to take.
    t->available++;
    ML_ASSERT(t->available <= t->count, "Available sub-tree count too large.");
    ml_mutex_unlock(&t->mutex);
    ml_error_stack *e = bp_blob_bplus_tree_open(sub, log);
    ml_mutex_lock(&t->mutex);
    // With the "again" code the sub-tree went out of service and that step has lowered the count;
    // lowering it here too would count it twice. Other errors did not pass through that step, so
    // the count is put right here.
    if (e != nullptr && ml_error_stack_code(e) != BP_ERROR_AGAIN) {
        ML_ASSERT(t->available > 0, "Available sub-tree count too small.");
        t->available--;
    }
    return e;
}

// Mutex held.
ml_error_stack *create_new_sub_tree(bp_blob_tree_t *t, ml_log *log, bool *added) {
    *added = false;
    // Reaching the maximum is not an error: the caller gets success with *added false and must
    // look at the flag.
    if (t->count >= t->maximum) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning, "BLOB tree reached the maximum allowable number of sub-trees (%u).",
                   t->maximum);
        return nullptr;
    }
    // The number comes from the stored states, while the slot comes from the tree in memory; the
    // check below makes sure that the two agree before an object is made.
    uint32_t n = uint32_t(bp_states_next_sub_tree_id(t->states));
    ml_error_stack *e = bp_blob_bplus_tree_create_files(t->directory.c_str(), n, t->settings, log, t->statistics);
    if (e == nullptr && n != t->count)
        e = ml_error_stack_create(BP_ERROR_LOGIC, "BLOB tree ID out of sequence.");
    if (e == nullptr) e = create_sub_tree_object(t, n);
    if (e == nullptr) {
        *added = true;
        // *added is already true here, because the sub-tree is in its slot and counted even if
        // this open fails.
        e = open_sub_tree(t, n, log);
    }
    if (log != nullptr) {
        if (e != nullptr)
            ML_LOG(log, ml_log_level::Error, "BLOB tree failed to create a new sub-tree. %s", text_of(e));
        else
            ML_LOG(log, ml_log_level::Information, "BLOB tree successfully created new BLOB sub-tree 0x%08X.", n);
    }
    return e;
}

}  // namespace

// Run at the start of the public calls. The magic numbers are overwritten by shutdown, so a tree
// used afterwards is likely to be caught here.
void bp_blob_tree_check(const bp_blob_tree_t *t) {
    ML_ASSERT(t != nullptr, "BLOB tree is NULL.");
    ML_ASSERT(t->magic1 == BP_BLOB_TREE_MAGIC1, "BLOB tree incorrect starting magic number.");
    ML_ASSERT(t->magic2 == BP_BLOB_TREE_MAGIC2, "BLOB tree incorrect end magic number.");
    // The slot array is fixed at open; the counts change under the mutex
    // while other threads run and are checked where it is held.
    ML_ASSERT(t->sub_trees.size() == t->maximum, "BLOB tree must contain a sub-trees array.");
}

// Makes the files of a new tree, with no tree object. The states must not have given out a
// sub-tree number before: for count 3 the numbers have to come out as 0, 1, 2. A failure returns
// at once and leaves the files made so far.
ml_error_stack *bp_blob_tree_create(const char *blob_directory, uint32_t count, bp_settings_t *settings,
                                    bp_states_t *states, ml_log *log, bp_statistics_t *statistics) {
    ML_ASSERT(count > 0, "Must specify at least one sub-tree.");
    for (uint32_t i = 0; i < count; i++) {
        uint64_t n = bp_states_next_sub_tree_id(states);
        ML_ASSERT(n == i, "BLOB tree ID out of sequence.");
        ml_error_stack *e = bp_blob_bplus_tree_create_files(blob_directory, uint32_t(n), settings, log, statistics);
        if (e != nullptr) return e;
    }
    return nullptr;
}

// Builds the tree and one object for each stored sub-tree but opens none; bp_blob_tree_start does
// that. The settings, statistics, states and log are kept as pointers and not freed by shutdown,
// so they must outlive the tree.
ml_error_stack *bp_blob_tree_open(bp_blob_tree_t **out, void *work_queue, bool read_errors, ml_log *log,
                                  const char *blob_directory, bp_settings_t *settings, bp_statistics_t *statistics,
                                  bp_states_t *states, uint64_t space_records) {
    ML_ASSERT(out != nullptr, "NULL BLOB tree pointer.");
    *out = nullptr;
    uint64_t width = bp_settings_get_tag_width(settings);
    int64_t stored = bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT);
    int64_t maximum = bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES);
    ML_ASSERT(stored >= 0 && stored <= 0xFFFFFFFFll, "BP_STATES_BLOB_TREE_SUB_TREE_COUNT out of range.");
    ML_ASSERT(maximum > 0 && maximum <= 0xFFFFFFFFll, "Maximum sub-tree count in settings out of bounds.");
    // No counted sub-tree means the single-directory layout or an upgrade cut short. After a
    // successful upgrade exactly one is counted.
    if (stored == 0) {
        ml_error_stack *e = upgrade(blob_directory, statistics, states, log);
        if (e != nullptr) return e;
        stored = 1;
    }
    // The slot arrays are sized by the maximum: with 3 stored sub-trees and a maximum of 2 the
    // third would have no slot.
    if (maximum < stored)
        return ml_error_stack_create(BP_ERROR_CORRUPT,
                                     "BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees.");
    bp_blob_space_t *space = bp_blob_space_create(space_records, width);
    if (space == nullptr)
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Failed to create BLOB tree BLOB space.");
    auto *t = new bp_blob_tree_t();
    t->magic1 = BP_BLOB_TREE_MAGIC1;
    t->magic2 = BP_BLOB_TREE_MAGIC2;
    t->log = log;
    ml_mutex_initialise(&t->mutex, "BLOB tree sub-tree mutex", TREE_MUTEX_LEVEL);
    t->maximum = uint32_t(maximum);
    // All slot arrays get their full size now and are not resized later, so a slot number stays
    // valid in each of them as sub-trees are added.
    t->sub_trees.assign(t->maximum, nullptr);
    t->defragmenting.assign(t->maximum, 0);
    t->repair_jobs.assign(t->maximum, 0);
    t->unqueued.assign(t->maximum, 0);
    t->marked.assign(t->maximum, bp_blob_tree_marked_t{});
    t->directory = blob_directory;
    t->settings = settings;
    t->statistics = statistics;
    t->states = states;
    t->sequence_tags = bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG) == TAG_SEQUENCE;
    t->tag_width = width;
    t->zero_tag.assign(width, 0);
    t->space = space;
    t->work_queue = work_queue;
    t->read_errors = read_errors;
    t->repairs_allowed = true;
    t->initial_open_complete = true;
    ml_error_stack *e = nullptr;
    {
        Locked hold(t);
        for (uint32_t n = 0; e == nullptr && n < uint32_t(stored); n++) e = create_sub_tree_object(t, n);
    }
    if (e != nullptr) {
        // Slots after the failed one are still null. The mutex is free again here, as destroying a
        // sub-tree is a call into it.
        for (bp_blob_bplus_tree_t *sub : t->sub_trees)
            if (sub != nullptr) bp_blob_bplus_tree_destroy(sub, log);
        bp_blob_space_destroy(space);
        ml_mutex_finalise(&t->mutex);
        delete t;
        return e;
    }
    *out = t;
    return nullptr;
}

// Opens the sub-trees one by one and succeeds if at least one opens or is merely out of service
// awaiting repair. Errors of the others are then dropped, and those sub-trees stay uncounted in
// available. If none qualifies, open goes back to false, so start may be called again.
ml_error_stack *bp_blob_tree_start(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    ML_ASSERT(t->count > 0, "BLOB tree must contain at least one sub-tree object.");
    if (t->open) return ml_error_stack_create(BP_ERROR_CONCURRENT_ACCESS, "BLOB tree is already open.");
    // Set before the first open, because open_sub_tree releases the mutex and a second start could
    // otherwise run in between.
    t->open = true;
    t->initial_open_complete = false;
    ml_error_stack *first = nullptr;
    bool any = false;
    for (uint32_t n = 0; n < t->count; n++) {
        // While this is false, needs_sub_tree answers no: early in the loop available can be 0
        // just because later sub-trees have not had their turn. From the last one on there is none
        // left to wait for.
        if (n + 1 == t->count) t->initial_open_complete = true;
        ml_error_stack *e = open_sub_tree(t, n, t->log);
        if (e == nullptr || ml_error_stack_code(e) == BP_ERROR_AGAIN) {
            any = true;
            if (e != nullptr) ml_error_stack_destroy(e);
            continue;
        }
        first = ml_error_stack_keep_first(first, e);
    }
    t->initial_open_complete = true;
    if (any) {
        if (first != nullptr) ml_error_stack_destroy(first);
        return nullptr;
    }
    t->open = false;
    return first;
}

// Takes null. The work is done in order: no more repairs, sub-trees destroyed, then the BLOB space
// they were given, then the mutex, then the object. Repair jobs must have ended before the call,
// or the assertion below fires.
void bp_blob_tree_shutdown(bp_blob_tree_t *t) {
    if (t == nullptr) return;
    bp_blob_tree_check(t);
    if (!t->kept_remnants.empty())
        ML_LOG(t->log, ml_log_level::Warning,
               "%lu remnants of cancelled releases could not be written; their references are given back by a "
               "verify.",
               static_cast<unsigned long>(t->kept_remnants.size()));
    // The tree owns the rows of kept remnants, so they are freed here even though they were never
    // written.
    for (bp_blob_tree_remnant_t &r : t->kept_remnants) bp_blob_blocklet_list_destroy(r.rows);
    t->kept_remnants.clear();
    std::vector<bp_blob_bplus_tree_t *> subs;
    {
        Locked hold(t);
        // Corruption met while the sub-trees are being destroyed is then logged and not queued for
        // a tree that is about to go.
        t->repairs_allowed = false;
        ML_ASSERT(t->outstanding_repairs == 0, "Shutting down BLOB tree with %lu outstanding repair jobs",
                  static_cast<unsigned long>(t->outstanding_repairs));
        // The pointers are moved out under the mutex and the sub-trees destroyed after it is
        // released, since a sub-tree may call back into the tree and take the mutex.
        for (bp_blob_bplus_tree_t *&sub : t->sub_trees) {
            if (sub != nullptr) subs.push_back(sub);
            sub = nullptr;
        }
    }
    for (bp_blob_bplus_tree_t *sub : subs) bp_blob_bplus_tree_destroy(sub, t->log);
    bp_blob_space_destroy(t->space);
    ml_mutex_finalise(&t->mutex);
    t->magic1 = BP_BLOB_TREE_DEAD1;
    t->magic2 = BP_BLOB_TREE_DEAD2;
    delete t;
}

// Success does not promise the target: with 2 sub-trees, a maximum of 4 and a target of 6, two are
// added, the next attempt reports none added and the call returns success with 4. Sub-trees are
// never taken away, so a target below the count does nothing.
ml_error_stack *bp_blob_tree_add_sub_trees(bp_blob_tree_t *t, ml_log *log, uint32_t target) {
    bp_blob_tree_check(t);
    Locked hold(t);
    while (t->count < target) {
        bool added = false;
        ml_error_stack *e = create_new_sub_tree(t, log, &added);
        if (e != nullptr) return e;
        if (!added) break;
    }
    return nullptr;
}

uint32_t bp_blob_tree_get_sub_tree_count(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->count;
}

uint32_t bp_blob_tree_get_available_count(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->available;
}

// The number rises when a sub-tree goes out of service and again when its repair returns, so two
// equal readings mean that neither happened in between.
int64_t bp_blob_tree_get_corruption_epoch(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->epoch;
}

uint64_t bp_blob_tree_get_tag_width(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    return t->tag_width;
}

bool bp_blob_tree_has_unavailable_sub_trees(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->available < t->count;
}

// Null for a number outside the slots in use. The pointer may be used without the mutex until
// shutdown.
bp_blob_bplus_tree_t *bp_blob_tree_get_sub_tree(bp_blob_tree_t *t, uint32_t n) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return n < t->count ? t->sub_trees[n] : nullptr;
}

namespace {

// Mutex held: counts sub-tree `subtree` out of service (available count,
// epoch) and, with repairs allowed, its repair job (numbered, its queue
// taken) or, with no queue attached, its wait for one.
bp_blob_tree_marked_t count_out_of_service(bp_blob_tree_t *t, uint32_t subtree) {
    // The asserts keep the counts sound: a sub-tree must have been counted available to be taken
    // out, so this may run just once for each time it leaves service.
    ML_ASSERT(subtree < t->count, "Sub-tree out of range.");
    ML_ASSERT(t->available > 0, "Available sub-tree count too small.");
    t->available--;
    ML_ASSERT(t->epoch < INT64_MAX, "Corruption epoch overflow.");
    t->epoch++;
    bp_blob_tree_marked_t m{true, t->repairs_allowed, nullptr, 0};
    // Counted before the job exists, so that a scan waiting for the
    // sub-tree never sees it out of service without its job.
    if (m.allowed && t->work_queue != nullptr) {
        // The queue is copied into the mark, so that the handler still uses this one if the tree
        // is detached in the meantime. queueing tells detach to wait for it.
        m.queue = t->work_queue;
        t->outstanding_repairs++;
        m.number = ++t->total_repairs;
        t->repair_numbers.insert(m.number);
        t->repair_jobs[subtree]++;
        t->queueing++;
    } else if (m.allowed) {
        // Remembered until attach_work_queue finds it and numbers its job then.
        t->unqueued[subtree] = 1;
    }
    return m;
}

}  // namespace

// First half of taking a sub-tree out of service, called by the sub-tree under its own lock. It
// does the counting only and leaves the result in marked; the job is queued later by the
// corruption handler, outside that lock.
void bp_blob_tree_out_of_service(void *object, uint32_t subtree) {
    auto *t = static_cast<bp_blob_tree_t *>(object);
    bp_blob_tree_check(t);
    Locked hold(t);
    ML_ASSERT(subtree < t->count && !t->marked[subtree].pending, "Sub-tree already counted out of service.");
    t->marked[subtree] = count_out_of_service(t, subtree);
}

// Second half: picks up the mark, then logs or queues with the mutex released. The repair number
// and queue were fixed when the sub-tree was counted, so a wait on that number already covers a
// job that is not yet queued.
void bp_blob_tree_corruption_handler(void *object, uint32_t subtree, ml_log *log) {
    auto *t = static_cast<bp_blob_tree_t *>(object);
    bp_blob_tree_check(t);
    bp_blob_tree_marked_t m{};
    {
        Locked hold(t);
        ML_ASSERT(subtree < t->count, "Sub-tree out of range.");
        // Counted as it went out of service, or (no sub-tree step ran) now.
        m = t->marked[subtree].pending ? t->marked[subtree] : count_out_of_service(t, subtree);
        // The mark is used up, so the sub-tree can go out of service again after a repair without
        // tripping the assertion in the step above.
        t->marked[subtree] = bp_blob_tree_marked_t{};
    }
    if (!m.allowed) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning, "Corruption detected in BLOB sub-tree 0x%08X was not queued for repair.",
                   subtree);
        return;
    }
    if (m.queue == nullptr) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning, "Unable to repair BLOB sub-tree 0x%08X: no work queue.", subtree);
        return;
    }
    // queueing drops only after the job is handed over; dropped earlier, detach could return while
    // the queue is still about to be used.
    bp_blob_tree_repair_queue(t, m.queue, subtree, m.number, log);
    Locked hold(t);
    t->queueing--;
}

// Sets the queue for later corruption and queues jobs for sub-trees that went out of service while
// there was none. Numbers are given under the mutex in slot order, and the jobs are queued after
// it is released.
void bp_blob_tree_attach_work_queue(bp_blob_tree_t *t, void *work_queue, ml_log *log) {
    bp_blob_tree_check(t);
    ML_ASSERT(work_queue != nullptr, "NULL work queue.");
    std::vector<std::pair<uint32_t, uint64_t>> waiting;  // sub-tree, job number
    {
        Locked hold(t);
        t->work_queue = work_queue;
        if (!t->repairs_allowed) return;
        for (uint32_t n = 0; n < t->count; n++) {
            if (t->unqueued[n] == 0) continue;
            t->unqueued[n] = 0;
            t->outstanding_repairs++;
            const uint64_t number = ++t->total_repairs;
            t->repair_numbers.insert(number);
            t->repair_jobs[n]++;
            waiting.push_back({n, number});
        }
        // Raised for all waiting jobs before the mutex is released and lowered one at a time
        // below. With three waiting, detach sees 3, 2, 1 and returns only at 0.
        t->queueing += uint32_t(waiting.size());
    }
    for (const auto &[n, number] : waiting) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "Queueing the repair of BLOB sub-tree 0x%08X.", n);
        bp_blob_tree_repair_queue(t, work_queue, n, number, log);
        Locked hold(t);
        t->queueing--;
    }
}

// After this returns the queue is no longer used by the tree and may be destroyed. Clearing the
// pointer first matters: no new handler can pick it up, so the wait is for the few that already
// did.
void bp_blob_tree_detach_work_queue(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    ml_mutex_lock(&t->mutex);
    t->work_queue = nullptr;
    // A handler that took the queue hands its job over in a moment.
    while (t->queueing != 0) {
        // Released while sleeping, because the handlers need the mutex to lower the count.
        ml_mutex_unlock(&t->mutex);
        ms_sleep_ms(1);
        ml_mutex_lock(&t->mutex);
    }
    ml_mutex_unlock(&t->mutex);
}

// Does not wait: it reports whether exactly n jobs are outstanding at this moment. A caller that
// wants to wait has to ask again.
bool bp_blob_tree_wait_repair_jobs(bp_blob_tree_t *t, uint64_t n) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->outstanding_repairs == n;
}

uint64_t bp_blob_tree_get_total_repair_jobs(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->total_repairs;
}

// True when no job numbered up to and including number is still running; the first entry of the
// set is taken as the lowest. With jobs 3 and 5 running, 2 gives true, while 3 and 4 give false,
// the latter because job 3 came before it.
bool bp_blob_tree_repair_jobs_ended(bp_blob_tree_t *t, uint64_t number) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->repair_numbers.empty() || *t->repair_numbers.begin() > number;
}

uint32_t bp_blob_tree_get_repair_jobs(bp_blob_tree_t *t, uint32_t n) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return n < t->count ? t->repair_jobs[n] : 0;
}

// True when no sub-tree can take new BLOBs and the first opening is past the point where one might
// still come into service.
bool bp_blob_tree_needs_sub_tree(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->initial_open_complete && t->available == 0;
}

// Called when a repair gives its sub-tree back. The epoch rises even if the repair failed, but
// only a repaired sub-tree is counted available and recorded for a verify to tell. The job itself
// stays outstanding until bp_blob_tree_repair_ended.
void bp_blob_tree_repair_returned(bp_blob_tree_t *t, uint32_t n, bool repaired) {
    bp_blob_tree_check(t);
    Locked hold(t);
    ML_ASSERT(n < t->count, "Sub-tree out of range.");
    ML_ASSERT(t->available < t->count, "No corrupted sub-trees.");
    ML_ASSERT(t->epoch < INT64_MAX, "Corruption epoch overflow.");
    t->epoch++;
    if (repaired) {
        t->available++;
        bp_untold_repairs_add(untold_key(t), untold_stored(t), BP_UNTOLD_BLOB_SUB_TREES, 1, t->log);
    }
}

uint32_t bp_blob_tree_take_repaired(bp_blob_tree_t *t, ml_log *log) {
    bp_blob_tree_check(t);
    const uint64_t n = bp_untold_repairs_take(untold_key(t), untold_stored(t), BP_UNTOLD_BLOB_SUB_TREES, log);
    // The stored count is 64 bits wide; a larger value is reported as the 32-bit maximum and not
    // cut to its low bits.
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

// Ends a job counted by count_out_of_service or attach_work_queue, with the number given there.
// The erase must remove exactly one entry, so ending the same job twice is caught. Shutdown
// requires that this has run for every job.
void bp_blob_tree_repair_ended(bp_blob_tree_t *t, uint32_t n, uint64_t number) {
    bp_blob_tree_check(t);
    Locked hold(t);
    const size_t numbered = t->repair_numbers.erase(number);
    ML_ASSERT(n < t->count && t->repair_jobs[n] > 0 && t->outstanding_repairs > 0 && numbered == 1,
              "Repair job count out of range.");
    t->repair_jobs[n]--;
    t->outstanding_repairs--;
}

// Writes the rows of a cancelled release as a BLOB of its own, in two writes. The rows stay the
// caller's, whether this succeeds or not, so a failed remnant can be kept and tried again.
ml_error_stack *bp_blob_tree_write_remnant(bp_blob_tree_t *t, ml_log *log, const bp_blob_tree_remnant_t *r) {
    bp_blob_tree_check(t);
    bp_blob_t *blob = nullptr;
    ml_error_stack *e = bp_blob_tree_new_blob(t, log, r->hash_width, true, &blob);
    if (e != nullptr) return e;
    // "Cancelled" gives it the zero tag: the cancelled iterator finds it.
    bp_blob_set_flag(blob, log, BP_BLOB_FLAG_CANCELLED, true);
    bp_blob_set_flag(blob, log, BP_BLOB_FLAG_PARTIAL, false);
    // The first write carries no references. A stop between the two writes leaves a record that
    // claims nothing; the real counts go in only after the rows are stored.
    bp_blob_set_reference_counts(blob, log, 0, 0);
    e = bp_blob_append_blocklet_list(blob, r->rows, log);
    if (e == nullptr) e = bp_blob_write(blob, log);
    if (e == nullptr) {
        bp_blob_set_reference_counts(blob, log, r->blob_references, r->blocklet_references);
        e = bp_blob_write(blob, log);
    }
    // A remnant left part-written holds no count: taken away if it can be,
    // harmless if not.
    if (e != nullptr) ml_error_stack_drop(bp_blob_delete_record(blob, log));
    bp_blob_destroy(blob, log);
    return e;
}

// The tree takes over the rows: they are freed when a later write succeeds, or at shutdown.
void bp_blob_tree_keep_remnant(bp_blob_tree_t *t, bp_blob_tree_remnant_t remnant) {
    bp_blob_tree_check(t);
    Locked hold(t);
    t->kept_remnants.push_back(remnant);
}

// Tries again to write what keep_remnant collected. Remnants are taken out under the mutex and
// written without it, because new_blob takes the mutex itself.
ml_error_stack *bp_blob_tree_write_kept_remnants(bp_blob_tree_t *t, ml_log *log) {
    bp_blob_tree_check(t);
    std::vector<bp_blob_tree_remnant_t> kept;
    {
        Locked hold(t);
        kept.swap(t->kept_remnants);
    }
    ml_error_stack *first = nullptr;
    std::vector<bp_blob_tree_remnant_t> left;
    for (bp_blob_tree_remnant_t &r : kept) {
        // After the first failure the rest are not tried but kept, in order. With A, B, C and a
        // failure at B, A is freed and B and C stay.
        ml_error_stack *e = first == nullptr ? bp_blob_tree_write_remnant(t, log, &r) : nullptr;
        if (e == nullptr && first == nullptr) {
            bp_blob_blocklet_list_destroy(r.rows);
            continue;
        }
        if (first == nullptr) first = e;
        left.push_back(r);
    }
    if (!left.empty()) {
        Locked hold(t);
        // Put at the front, before any remnant kept meanwhile: B and C left over and D new give B,
        // C, D.
        t->kept_remnants.insert(t->kept_remnants.begin(), left.begin(), left.end());
    }
    return first;
}

uint64_t bp_blob_tree_get_kept_remnant_count(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    return t->kept_remnants.size();
}

std::vector<uint32_t> bp_blob_tree_get_kept_remnant_clusters(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    std::vector<uint32_t> out;
    {
        Locked hold(t);
        for (const bp_blob_tree_remnant_t &r : t->kept_remnants)
            out.insert(out.end(), r.clusters.begin(), r.clusters.end());
    }
    // Several remnants may name the same cluster; unique drops only neighbours, so the sort has to
    // come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Lets one resume run at a time. Test and set happen under one hold of the mutex, so of two
// callers one gets true; that one must call bp_blob_tree_end_resume, and the other must not.
bool bp_blob_tree_begin_resume(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    if (t->resuming) return false;
    t->resuming = true;
    return true;
}

void bp_blob_tree_end_resume(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    Locked hold(t);
    t->resuming = false;
}

ml_error_stack *bp_blob_tree_new_blob(bp_blob_tree_t *t, ml_log *log, uint64_t hash_width, bool support_non_linear,
                                      bp_blob_t **out) {
    bp_blob_tree_check(t);
    ML_ASSERT(out != nullptr, "NULL pp_blob.");
    *out = nullptr;
    bp_blob_bplus_tree_t *chosen = nullptr;
    {
        Locked hold(t);
        // The first pass avoids sub-trees being scanned and the second accepts them; with a single
        // sub-tree the first is skipped. If sub-tree 0 is scanned and 1 is being defragmented,
        // pass 0 finds nothing and pass 1 takes 0. A sub-tree out of service or being defragmented
        // is refused in both.
        for (int pass = t->count >= 2 ? 0 : 1; chosen == nullptr && pass < 2; pass++) {
            for (uint32_t n = 0; n < t->count; n++) {
                bp_blob_bplus_tree_t *sub = t->sub_trees[n];
                if (sub == nullptr || !bp_blob_bplus_tree_is_usable(sub) || t->defragmenting[n] != 0) continue;
                if (pass == 0 && bp_blob_bplus_tree_is_scanned(sub)) continue;
                chosen = sub;
                break;
            }
        }
    }
    if (chosen == nullptr) return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB tree out of service.");
    *out = bp_blob_create_new(t->settings, t->statistics, log, t->space, chosen, hash_width, support_non_linear);
    return nullptr;
}

// Success with *out null means that the tag has no instance; *sub_tree is then not written. A
// header returned belongs to the caller. No tag lock is taken, so the caller must hold one if the
// answer has to stay true.
ml_error_stack *bp_blob_tree_find_header(bp_blob_tree_t *t, const uint8_t *tag, bool want_possibly_corrupt,
                                         bp_blob_tree_completeness completeness, ml_log *log, bool *skipped,
                                         uint32_t *sub_tree, bp_blob_header_t **out) {
    bp_blob_tree_check(t);
    ML_ASSERT(tag != nullptr, "NULL BLOB tag.");
    ML_ASSERT(out != nullptr, "NULL BLOB header handle.");
    *out = nullptr;
    Instance i;
    ml_error_stack *e = find_instance(t, tag, want_possibly_corrupt, completeness, false, log, skipped, &i);
    if (e != nullptr || i.header == nullptr) return e;
    if (sub_tree != nullptr) *sub_tree = bp_blob_bplus_tree_get_id(i.sub);
    *out = i.header;
    return nullptr;
}

// Takes the tag's reference and lock before searching, so that the instance found cannot be
// changed by a holder of a conflicting lock before it is opened. On success both pass to the BLOB
// with the header and store; otherwise they are given back here, lock first.
ml_error_stack *bp_blob_tree_find_blob(bp_blob_tree_t *t, const uint8_t *tag, bp_blob_lock_type lock_type,
                                       bool want_possibly_corrupt, bp_blob_tree_completeness completeness,
                                       ml_log *log, bool *skipped, bp_blob_t **out) {
    bp_blob_tree_check(t);
    ML_ASSERT(tag != nullptr, "NULL BLOB tag.");
    ML_ASSERT(out != nullptr, "BLOB pointer is null.");
    *out = nullptr;
    bp_blob_space_record_t *record = bp_blob_space_take_reference(t->space, tag);
    if (lock_type != BP_BLOB_LOCK_UNLOCKED) {
        ml_error_stack *e = bp_blob_space_lock(t->space, record, tag, lock_type);
        if (e != nullptr) {
            bp_blob_space_drop_reference(t->space, record, tag);
            return e;
        }
    }
    Instance i;
    ml_error_stack *e = find_instance(t, tag, want_possibly_corrupt, completeness, true, log, skipped, &i);
    // Absent and failed end alike here; the returned error, null when absent, tells them apart.
    if (e != nullptr || i.store == nullptr) {
        release(&i);
        if (lock_type != BP_BLOB_LOCK_UNLOCKED) bp_blob_space_unlock(t->space, record, tag, lock_type);
        bp_blob_space_drop_reference(t->space, record, tag);
        return e;
    }
    *out = bp_blob_open(t->settings, t->statistics, t->space, record, lock_type, i.sub, i.header, i.store);
    return nullptr;
}

// Opens one particular instance, where find_blob would choose among several. Serials and flags
// play no part: the address within the named sub-tree decides. Unlike find_blob, it reports a
// missing instance as an error.
ml_error_stack *bp_blob_tree_find_blob_at_address(bp_blob_tree_t *t, const uint8_t *tag, uint64_t address,
                                                  uint32_t sub_tree, bp_blob_lock_type lock_type, ml_log *log,
                                                  bp_blob_t **out) {
    bp_blob_tree_check(t);
    ML_ASSERT(out != nullptr, "Null BLOB object.");
    ML_ASSERT(tag != nullptr, "Null BLOB tag object.");
    *out = nullptr;
    bp_blob_bplus_tree_t *sub = nullptr;
    {
        Locked hold(t);
        if (sub_tree < t->count) sub = t->sub_trees[sub_tree];
    }
    if (sub == nullptr)
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #47796058");
    bp_blob_space_record_t *record = bp_blob_space_take_reference(t->space, tag);
    ml_error_stack *e = nullptr;
    if (lock_type != BP_BLOB_LOCK_UNLOCKED) e = bp_blob_space_lock(t->space, record, tag, lock_type);
    if (e != nullptr) {
        bp_blob_space_drop_reference(t->space, record, tag);
        return e;
    }
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    e = bp_blob_bplus_tree_create_iterator(sub, BP_BLOB_ITERATE_ONE_KEY, false, tag, log, &it);
    while (e == nullptr && *out == nullptr && !bp_blob_bplus_tree_iterator_is_at_end(it)) {
        bp_blob_store_t *store = nullptr;
        e = bp_blob_bplus_tree_iterator_open_store(it, log, &store);
        if (e != nullptr) break;
        if (bp_blob_store_get_disk_address(store) == address) {
            *out = bp_blob_open(t->settings, t->statistics, t->space, record, lock_type, sub,
                                bp_blob_store_copy_header(store), store);
            break;
        }
        // Not the one asked for; its store is closed before moving on. The matching store is
        // instead handed to the BLOB together with the lock and the reference.
        bp_blob_store_destroy(store);
        e = bp_blob_bplus_tree_iterator_next(it, log);
    }
    if (it != nullptr) bp_blob_bplus_tree_iterator_destroy(it);
    // Tested before the error, and the lock and reference are released only past this point, since
    // an opened BLOB keeps them.
    if (*out != nullptr) return nullptr;
    if (lock_type != BP_BLOB_LOCK_UNLOCKED) bp_blob_space_unlock(t->space, record, tag, lock_type);
    bp_blob_space_drop_reference(t->space, record, tag);
    if (e != nullptr) return e;
    return ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the blockpool.",
                                 hex_of(tag, t->tag_width).c_str());
}

// Sums up all instances of a tag without opening a BLOB. The walk is complete, so one sub-tree out
// of service makes the query fail: a sum without it could call a stored BLOB absent. Each output
// except found may be null.
ml_error_stack *bp_blob_tree_query_blob(bp_blob_tree_t *t, const uint8_t *tag, bp_blob_lock_type lock_type,
                                        bool *found, uint32_t *reference_sum, uint64_t *length, uint32_t *flags,
                                        uint32_t *unique_clusters, uint32_t *lowest_cluster,
                                        uint32_t *highest_cluster, uint64_t *address) {
    bp_blob_tree_check(t);
    ML_ASSERT(tag != nullptr, "NULL BLOB tag.");
    ML_ASSERT(found != nullptr, "NULL found flag.");
    *found = false;
    if (reference_sum != nullptr) *reference_sum = 0;
    if (length != nullptr) *length = 0;
    if (flags != nullptr) *flags = 0;
    if (unique_clusters != nullptr) *unique_clusters = 0;
    if (lowest_cluster != nullptr) *lowest_cluster = 0;
    if (highest_cluster != nullptr) *highest_cluster = 0;
    if (address != nullptr) *address = 0;
    // Counted before the lock and the walk, so failed queries are included.
    if (t->statistics != nullptr) bp_statistics_add(t->statistics, t->log, STAT_OP_QUERY_BLOB_COUNT, 1);
    bp_blob_space_record_t *record = bp_blob_space_take_reference(t->space, tag);
    ml_error_stack *e = nullptr;
    if (lock_type != BP_BLOB_LOCK_UNLOCKED) e = bp_blob_space_lock(t->space, record, tag, lock_type);
    bool locked = e == nullptr && lock_type != BP_BLOB_LOCK_UNLOCKED;
    std::vector<Instance> list;
    bool incomplete = false;
    if (e == nullptr)
        e = collect(t, tag, false, bp_blob_tree_completeness::complete, true, 0, t->log, &list, &incomplete);
    // The lock can go as soon as the walk ends, since the list holds its own headers and stores.
    // It is released only if it was really obtained.
    if (locked) bp_blob_space_unlock(t->space, record, tag, lock_type);
    bp_blob_space_drop_reference(t->space, record, tag);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error querying BLOB %s.", hex_of(tag, t->tag_width).c_str());
        return e;
    }
    uint32_t threshold = tenure_threshold(t), sum = 0, unique = 0, lowest = 0xFFFFFFFFu, highest = 1, fl = 0;
    uint64_t len = 0;
    bool ranged = true, flags_set = false;
    for (const Instance &i : list) {
        uint64_t s = uint64_t(sum) + bp_blob_header_get_blob_references(i.header);
        // Added in 64 bits and capped at the tenure threshold, so the sum cannot wrap: with a
        // threshold of 10, counts of 6 and 7 give 6 and then 10. A result equal to the threshold
        // therefore means "at least".
        sum = uint32_t(s < threshold ? s : threshold);
        uint32_t u = bp_blob_header_get_unique_clusters(i.header), lo = bp_blob_header_get_lowest_cluster(i.header),
                 hi = bp_blob_header_get_highest_cluster(i.header);
        // Zero in a cluster field means that the range is not known. Ranges 4 to 9 and 2 to 7
        // combine to 2 to 9, with the larger of the two unique counts. One instance without a
        // range sets all three to 0 for good, as a range that leaves it out would mislead.
        if (ranged && u != 0 && lo != 0 && hi != 0) {
            unique = std::max(unique, u);
            lowest = std::min(lowest, lo);
            highest = std::max(highest, hi);
            len = bp_blob_header_get_length(i.header);
        } else if (ranged) {
            ranged = false;
            unique = lowest = highest = 0;
        }
        // Flags come from the first instance not marked possibly corrupt, so one damaged copy does
        // not colour the answer while a better one exists. If all are marked, the first one's
        // flags are used.
        if (!flags_set && !flagged(i)) {
            fl = bp_blob_header_get_flags(i.header);
            flags_set = true;
        }
    }
    if (!flags_set && !list.empty()) fl = bp_blob_header_get_flags(list[0].header);
    // Stored instances whose counts add up to nothing are reported as absent
    // (the sum decides), never asserted on: they are data read from disk.
    if (sum > 0) {
        *found = true;
        if (reference_sum != nullptr) *reference_sum = sum;
        if (length != nullptr) *length = ranged ? len : bp_blob_header_get_length(list[0].header);
        if (flags != nullptr) *flags = fl;
        if (unique_clusters != nullptr) *unique_clusters = unique;
        if (lowest_cluster != nullptr) *lowest_cluster = lowest;
        if (highest_cluster != nullptr) *highest_cluster = highest;
        if (address != nullptr) *address = bp_blob_store_get_disk_address(list[0].store);
    }
    release_all(&list);
    return nullptr;
}

// Files a finished BLOB under its tag. An equal stored instance takes over the reference and the
// new record is deleted; a collision deletes the record and fails; in the remaining cases the BLOB
// is written as an instance of its own. After an error from matching, all branches are skipped and
// only the cleanup runs. The caller keeps the BLOB object in every case.
ml_error_stack *bp_blob_tree_store_blob(bp_blob_tree_t *t, const bp_blob_tree_cluster_access_t *access,
                                        bool check_data, bp_blob_t *blob, bp_blob_lock_type lock_type, ml_log *log) {
    bp_blob_tree_check(t);
    ML_ASSERT(lock_type == BP_BLOB_LOCK_WRITE, "Incorrect BLOB lock.");
    std::vector<uint8_t> tag(t->tag_width);
    ML_ASSERT(bp_blob_get_tag_length(blob) == t->tag_width, "BLOB tag width differs from the tree's.");
    bp_blob_get_tag(blob, tag.data());
    bp_blob_space_record_t *record = bp_blob_space_take_reference(t->space, tag.data());
    ml_error_stack *e = bp_blob_space_lock(t->space, record, tag.data(), lock_type);
    if (e != nullptr) {
        bp_blob_space_drop_reference(t->space, record, tag.data());
        return e;
    }
    int result = MATCH_ERROR;
    bp_blob_t *matched = nullptr;
    e = match_instances(t, access, blob, check_data, tag.data(), log, &result, &matched);
    if (e == nullptr && t->sequence_tags) {
        // Sequence tags are expected to be unique, so even an equal instance is an error here and
        // no references are merged. The deletion's own error is dropped in favour of the
        // collision.
        if (result == MATCH_NEW) {
            e = bp_blob_write(blob, log);
        } else {
            e = ml_error_stack_create(BP_ERROR_LOGIC, "BLOB tag collision.");
            ml_error_stack *d = bp_blob_delete_record(blob, log);
            if (d != nullptr) ml_error_stack_destroy(d);
        }
    } else if (e == nullptr && result == MATCH_EQUAL &&
               !bp_blob_test_flag(matched, BP_BLOB_FLAG_REFERENCES_REQUIRED)) {
        // A newly stored BLOB has to carry exactly one reference of each kind, as the same number
        // is added to both counts of the match. Counts of 1 and 2 would leave the stored instance
        // out of balance, so they are refused before anything changes.
        uint32_t n = bp_blob_get_blob_reference_count(blob);
        if (n != 1 || n != bp_blob_get_blocklet_reference_count(blob)) {
            e = ml_error_stack_create(BP_ERROR_LOGIC,
                                      "BLOB reference count is not same as blocklet reference count. BLOB reference "
                                      "count is %u, blocklet reference count is %u.",
                                      n, bp_blob_get_blocklet_reference_count(blob));
        } else {
            bp_blob_add_reference_counts(matched, log, n, n);
            // The mark follows the new BLOB: storing good data again clears it on the matched
            // instance.
            bp_blob_set_flag(matched, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT,
                             bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
            // Written before the new record is deleted. A stop in between leaves one reference too
            // many, which keeps data longer than needed; the other order could lose the only
            // reference to it.
            e = bp_blob_write(matched, log);
            // Crash tests stop here: the stored instance counts the new
            // BLOB's reference while its record still exists.
            if (e == nullptr) ml_disk_kill_point("point", "blob tree match written", 0);
            if (e == nullptr) e = bp_blob_delete_record(blob, log);
        }
    } else if (e == nullptr && result != MATCH_COLLISION) {
        // Also reached by an equal instance that requires references, which may not be shared this
        // way. The number is assigned before the write so that the record carries it, and it
        // places the new instance in the order of its tag.
        bp_blob_assign_sequence_number(blob, t->states);
        e = bp_blob_write(blob, log);
        if ((result == MATCH_EQUAL || result == MATCH_OTHER) && log != nullptr)
            ML_LOG(log, ml_log_level::Debug,
                   "Storing BLOB %s: Tag exists in the BLOB tree, but no BLOB with a matching blocklet list was "
                   "found.",
                   hex_of(tag.data(), t->tag_width).c_str());
    } else if (e == nullptr) {
        e = ml_error_stack_create(BP_ERROR_HASH_COLLISION, "BLOB hash collision.");
        if (t->statistics != nullptr) bp_statistics_add(t->statistics, log, STAT_BLOB_HASH_COLLISION_COUNT, 1);
        // The collision stays first in the combined error even if the deletion fails as well.
        e = ml_error_stack_keep_first(e, bp_blob_delete_record(blob, log));
    }
    if (matched != nullptr) bp_blob_destroy(matched, log);
    bp_blob_space_unlock(t->space, record, tag.data(), lock_type);
    bp_blob_space_drop_reference(t->space, record, tag.data());
    return e;
}

// Refused while any sub-tree is out of service, not just the BLOB's own; before bp_blob_tree_start
// this test is skipped. The mutex is released before the deletion, because that works inside a
// sub-tree.
ml_error_stack *bp_blob_tree_delete_blob(bp_blob_tree_t *t, bp_blob_t *blob, ml_log *log) {
    bp_blob_tree_check(t);
    {
        Locked hold(t);
        if (t->open && t->available < t->count)
            return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB tree out of service.");
    }
    return bp_blob_delete_record(blob, log);
}

bp_blob_space_record_t *bp_blob_tree_reference_tag(bp_blob_tree_t *t, const uint8_t *tag) {
    bp_blob_tree_check(t);
    ML_ASSERT(tag != nullptr, "NULL BLOB tag.");
    return bp_blob_space_take_reference(t->space, tag);
}

void bp_blob_tree_release_tag(bp_blob_tree_t *t, bp_blob_space_record_t *record, const uint8_t *tag) {
    bp_blob_tree_check(t);
    ML_ASSERT(tag != nullptr, "NULL BLOB tag.");
    bp_blob_space_drop_reference(t->space, record, tag);
}

// On success the reference stays taken along with the lock, and bp_blob_tree_unlock_tag gives both
// back. On failure neither is held.
ml_error_stack *bp_blob_tree_lock_tag(bp_blob_tree_t *t, const uint8_t *tag, bp_blob_lock_type lock_type) {
    bp_blob_tree_check(t);
    ML_ASSERT(tag != nullptr, "NULL BLOB tag.");
    bp_blob_space_record_t *record = bp_blob_space_take_reference(t->space, tag);
    ml_error_stack *e = bp_blob_space_lock(t->space, record, tag, lock_type);
    if (e != nullptr) bp_blob_space_drop_reference(t->space, record, tag);
    return e;
}

bool bp_blob_tree_try_lock_tag(bp_blob_tree_t *t, const uint8_t *tag, bp_blob_lock_type lock_type) {
    bp_blob_tree_check(t);
    ML_ASSERT(tag != nullptr, "NULL BLOB tag.");
    bp_blob_space_record_t *record = bp_blob_space_take_reference(t->space, tag);
    bool locked = bp_blob_space_try_lock(t->space, record, tag, lock_type);
    // A lock not obtained must leave no reference behind, as the caller will not call unlock_tag.
    if (!locked) bp_blob_space_drop_reference(t->space, record, tag);
    return locked;
}

void bp_blob_tree_unlock_tag(bp_blob_tree_t *t, const uint8_t *tag, bp_blob_lock_type lock_type) {
    bp_blob_tree_check(t);
    ML_ASSERT(tag != nullptr, "NULL BLOB tag.");
    // Looks the record up without taking another reference, so the one drop below matches the one
    // taken by lock_tag or try_lock_tag. Taking one here would leave the record referenced for
    // ever.
    bp_blob_space_record_t *record = bp_blob_space_find_reference(t->space, tag);
    ML_ASSERT(record != nullptr, "Locked BLOB tag is not referenced.");
    bp_blob_space_unlock(t->space, record, tag, lock_type);
    bp_blob_space_drop_reference(t->space, record, tag);
}

namespace {

// Calls `step` on every sub-tree with the mutex released, logging each
// failure with "BLOB tree is unable to <what> sub-tree 0x%08X.".
template <typename Step>
ml_error_stack *each_sub_tree(bp_blob_tree_t *t, ml_log *log, uint32_t level, const char *what, Step step) {
    ml_error_stack *result = nullptr;
    for (bp_blob_bplus_tree_t *sub : snapshot(t)) {
        ml_error_stack *e = step(sub);
        if (e == nullptr) continue;
        if (log != nullptr)
            ML_LOG(log, level, "BLOB tree is unable to %s sub-tree 0x%08X. %s", what, bp_blob_bplus_tree_get_id(sub),
                   text_of(e));
        // A failure does not end the loop: the remaining sub-trees still get their step. Errors
        // are merged so that "again" gives way to another code: if one sub-tree is out of service
        // and another fails with an I/O error, the I/O error is reported.
        result = result == nullptr ? e : ml_error_stack_avoid_code(result, e, BP_ERROR_AGAIN);
    }
    return result;
}

}  // namespace

ml_error_stack *bp_blob_tree_flush(bp_blob_tree_t *t, ml_log *log, bool sync) {
    bp_blob_tree_check(t);
    return each_sub_tree(t, log, ml_log_level::Error, "flush",
                         [&](bp_blob_bplus_tree_t *sub) { return bp_blob_bplus_tree_flush(sub, log, sync); });
}

// Failures are logged at Information level here, and still returned.
ml_error_stack *bp_blob_tree_verify(bp_blob_tree_t *t, bool light, ml_log *log) {
    bp_blob_tree_check(t);
    return each_sub_tree(t, log, ml_log_level::Information, "verify",
                         [&](bp_blob_bplus_tree_t *sub) { return bp_blob_bplus_tree_verify(sub, light, log); });
}

ml_error_stack *bp_blob_tree_empty_caches(bp_blob_tree_t *t, ml_log *log) {
    bp_blob_tree_check(t);
    if (log != nullptr) ML_LOG(log, ml_log_level::Information, "Emptying BLOB tree caches.");
    return each_sub_tree(t, log, ml_log_level::Error, "empty caches of",
                         [&](bp_blob_bplus_tree_t *sub) { return bp_blob_bplus_tree_empty_caches(sub, log); });
}

// The sum covers the sub-trees that could be measured and is set even when an error is returned,
// so it is then a lower figure and not the full size.
ml_error_stack *bp_blob_tree_get_disk_size(bp_blob_tree_t *t, uint64_t *bytes) {
    bp_blob_tree_check(t);
    *bytes = 0;
    ml_error_stack *result = nullptr;
    for (bp_blob_bplus_tree_t *sub : snapshot(t)) {
        uint64_t size = 0;
        ml_error_stack *e = bp_blob_bplus_tree_get_size(sub, &size);
        if (e == nullptr) {
            *bytes += size;
            continue;
        }
        result = result == nullptr ? e : ml_error_stack_avoid_code(result, e, BP_ERROR_AGAIN);
    }
    return result;
}

// Gathers the figures in several steps, not under one hold of the mutex, so the values need not
// belong to a single moment.
void bp_blob_tree_get_info(bp_blob_tree_t *t, bp_blob_tree_info_t *info) {
    bp_blob_tree_check(t);
    ML_ASSERT(info != nullptr, "NULL p_info structure.");
    memset(info, 0, sizeof *info);
    uint32_t slots = 0;
    {
        Locked hold(t);
        info->open = t->open ? 1 : 0;
        slots = t->count;
    }
    std::vector<bp_blob_bplus_tree_t *> subs = snapshot(t);
    info->slots = slots;
    for (bp_blob_bplus_tree_t *sub : subs) {
        bp_blob_bplus_tree_report_t report;
        memset(&report, 0, sizeof report);
        bp_blob_bplus_tree_get_report(sub, &report);
        info->reported++;
        // Depth is the greatest of any sub-tree, while the counters are added up.
        info->index_depth = std::max(info->index_depth, report.index_depth);
        for (int n = 0; n < 10; n++) info->counters[n] += report.counters[n];
        if (report.statistics_present != 0) info->with_statistics++;
        if (report.complete != 0) info->complete_reports++;
    }
    // Complete needs a full report from each slot. A sub-tree added between reading the count and
    // taking the snapshot, say 2 counted and 3 reported, gives 0.
    info->complete = subs.size() == slots && info->complete_reports == slots ? 1 : 0;
    Locked hold(t);
    info->corruption_epoch = t->epoch;
}

uint64_t bp_blob_tree_get_blob_count(bp_blob_tree_t *t) {
    bp_blob_tree_check(t);
    uint64_t total = 0;
    for (bp_blob_bplus_tree_t *sub : snapshot(t)) total += bp_blob_bplus_tree_get_blob_count(sub, t->log);
    return total;
}

// Defragments one sub-tree in three stages: a start under exclusive access, a long copy without
// it, and a finish under it again to swap the copy in. While defragmenting is set for the slot,
// new_blob places nothing there.
ml_error_stack *bp_blob_tree_defrag_sub_tree(bp_blob_tree_t *t, const bp_blob_tree_access_t *access, ml_log *log,
                                             uint32_t n) {
    bp_blob_tree_check(t);
    ML_ASSERT(access != nullptr && access->start != nullptr && access->finish != nullptr && access->wait != nullptr,
              "NULL access operations.");
    bp_blob_bplus_tree_t *sub = nullptr;
    {
        Locked hold(t);
        if (n >= t->count)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "BLOB sub-tree 0x%08X does not exist.", n);
        sub = t->sub_trees[n];
        if (sub == nullptr) return ml_error_stack_create(BP_ERROR_INTERNAL, "BLOB sub-tree 0x%08X is not open.", n);
        if (!bp_blob_bplus_tree_is_usable(sub))
            return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X is corrupt.", n);
        // Two runs over one sub-tree would share its defrag directory.
        if (t->defragmenting[n] != 0)
            return ml_error_stack_create(BP_ERROR_CONCURRENT_ACCESS, "BLOB sub-tree 0x%08X is already being defragmented.",
                                         n);
        // New BLOBs are kept out of a sub-tree being defragmented, so a lone one needs a second
        // beside it to receive them. At the maximum none is added and the run goes ahead.
        if (t->count == 1) {
            bool added = false;
            ml_error_stack *e = create_new_sub_tree(t, log, &added);
            if (e != nullptr) return e;
        }
        t->defragmenting[n] = 1;
    }
    // Each return after the mark is set has to go through this, or the slot would take no new
    // BLOBs and refuse later runs.
    auto unmark = [&] {
        Locked hold(t);
        t->defragmenting[n] = 0;
    };
    ml_error_stack *e = access->start(access->context, log, BP_BLOB_TREE_ACCESS_EXCLUSIVE);
    if (e != nullptr) {
        unmark();
        return e;
    }
    e = bp_blob_bplus_tree_defrag_start(sub, log, access->observe);
    // Given back whether or not the start succeeded, so that other work goes on during the copy.
    access->finish(access->context);
    if (e == nullptr) {
        // Its error does not skip what follows: the finish stage must still run to end what the
        // start began, and it receives the error.
        e = bp_blob_bplus_tree_defrag_run(sub, log);
        // The swap needs the exclusive access again: changes made after the
        // copy's last flush would otherwise be lost.
        ml_error_stack *a = access->start(access->context, log, BP_BLOB_TREE_ACCESS_EXCLUSIVE);
        // Keeps asking for access until it is granted, waiting between attempts, since giving up
        // would waste the copy. A failed wait replaces the refusal as the reason and ends the
        // loop. On a requested termination the last refusal stays in a and becomes the error,
        // unless the copy had already failed.
        while (a != nullptr && !ms_termination_requested()) {
            ml_error_stack *w = access->wait(access->context, log);
            if (w != nullptr) {
                ml_error_stack_destroy(a);
                a = w;
                break;
            }
            ml_error_stack_destroy(a);
            a = access->start(access->context, log, BP_BLOB_TREE_ACCESS_EXCLUSIVE);
        }
        bool held = a == nullptr;
        if (a != nullptr) e = ml_error_stack_keep_first(e, a);
        // Called with or without access; without it e is always set, which tells the finish not to
        // treat the run as successful. Its result replaces e as the outcome of the whole run, and
        // access is given back only if it was granted.
        e = bp_blob_bplus_tree_defrag_finish(sub, e, log);
        if (held) access->finish(access->context);
    }
    unmark();
    return e;
}
