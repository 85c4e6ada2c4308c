// Flush of a local Blockpool by a mask of part names, and close in its
// fixed order. Flush handles every part it is asked for even when one
// fails (the first failure is returned); close runs every step whatever
// fails before it, so nothing stays open. A fenced pool's close writes
// nothing of its own, keeps the lock file and answers the fence; what its
// parts fail to write at the close is only logged.
#include <pthread.h>
#include <string.h>

#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_blockpool_registry.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_integrity.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_library.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/ml_quarantine.h"
#include "common/containers/pid_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

const char *const kNames[11] = {"Blob Tree",
                                "Index",
                                "States",
                                "Statistics",
                                "Cluster Table",
                                "Secondary Cluster Cache",
                                "Cluster Header Index",
                                "Reference Count Journal",
                                "Cluster Cache",
                                "Cluster Queue",
                                "Blob Tree All"};

// The component that owns a flush bit.
uint32_t owner_of(uint32_t bit) {
    switch (bit) {
        case BP_FLUSH_BLOB_TREE:
        case BP_FLUSH_BLOB_TREE_ALL:
            return BP_COMPONENT_BLOB_TREE;
        case BP_FLUSH_INDEX:
            return BP_COMPONENT_INDEX;
        default:
            return BP_COMPONENT_CLUSTER_CACHE;
    }
}

ml_error_stack *flush_component(bp_blockpool_t *p, uint32_t bit, bool empty, ml_log *log) {
    uint32_t slot = owner_of(bit);
    const bp_blockpool_component *c = p->components[slot];
    if (c == nullptr || c->flush == nullptr) return nullptr;
    return c->flush(p, p->component_state[slot], bit, empty, log);
}

ml_error_stack *flush_part(bp_blockpool_t *p, uint32_t bit, bool empty, ml_log *log) {
    switch (bit) {
        case BP_FLUSH_STATES:
            return p->states != nullptr ? bp_states_write(p->states, p->statistics, log, p->states_file.c_str(), false)
                                        : nullptr;
        case BP_FLUSH_STATISTICS:
            return p->statistics != nullptr ? bp_statistics_save(p->statistics, log, p->statistics_file.c_str())
                                            : nullptr;
        default:
            return flush_component(p, bit, empty, log);
    }
}

ml_error_stack *close_component(bp_blockpool_t *p, uint32_t slot, ml_log *log) {
    const bp_blockpool_component *c = p->components[slot];
    if (c == nullptr) return nullptr;
    ml_error_stack *e = c->close != nullptr ? c->close(p, p->component_state[slot], log) : nullptr;
    p->components[slot] = nullptr;
    p->component_state[slot] = nullptr;
    return e;
}

}  // namespace

void bp_flush_check_type(uint32_t types) { ML_ASSERT(types <= BP_FLUSH_MAX, "Unknown flush type: %u.", types); }

const char *bp_flush_type_name(uint32_t bit) {
    for (uint32_t i = 0; i < 11; i++)
        if (bit == (1u << i)) return kNames[i];
    ML_FAIL("Invalid flush type  %u.", bit);
    return "";
}

std::string bp_flush_types_text(uint32_t types) {
    if (types == BP_FLUSH_ALL) return "All";
    std::string text;
    for (uint32_t i = 0; i < 11; i++) {
        if ((types & (1u << i)) == 0) continue;
        if (!text.empty()) text += ", ";
        text += kNames[i];
    }
    return text;
}

ml_error_stack *bp_flush(bp_blockpool_t *p, uint32_t types, bool empty, ml_log *log, bool verbose) {
    bp_blockpool_check(p);
    bp_flush_check_type(types);
    if (types > BP_FLUSH_MAX) return nullptr;
    ml_error_stack *first = nullptr;
    auto handle = [&](uint32_t bit) {
        if (verbose && log)
            ML_LOG(log, ml_log_level::Information, "%s \"%s\" ...", empty ? "Emptying" : "Flushing",
                   bp_flush_type_name(bit));
        ml_error_stack *e = flush_part(p, bit, empty, log);
        if (verbose && log) ML_LOG(log, ml_log_level::Information, e == nullptr ? "Flushed." : "Flush failed.");
        first = ml_error_stack_keep_first(first, e);
    };
    if (types & BP_FLUSH_BLOB_TREE_ALL)
        handle(BP_FLUSH_BLOB_TREE_ALL);
    else if (types & BP_FLUSH_BLOB_TREE)
        handle(BP_FLUSH_BLOB_TREE);
    if (types & BP_FLUSH_INDEX) handle(BP_FLUSH_INDEX);
    if (types & BP_FLUSH_STATES) handle(BP_FLUSH_STATES);
    if (types & BP_FLUSH_STATISTICS) handle(BP_FLUSH_STATISTICS);
    if (types & BP_FLUSH_REFERENCE_COUNT_JOURNAL)
        first = ml_error_stack_keep_first(
            first, ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Reference count journal is unsupported."));
    if (types & BP_FLUSH_CLUSTER_CACHE) handle(BP_FLUSH_CLUSTER_CACHE);
    if (types & BP_FLUSH_SECONDARY_CLUSTER_CACHE)
        first = ml_error_stack_keep_first(
            first, ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Secondary cluster cache is unsupported."));
    if (types & BP_FLUSH_CLUSTER_TABLE) handle(BP_FLUSH_CLUSTER_TABLE);
    if (types & BP_FLUSH_CLUSTER_HEADER_INDEX) handle(BP_FLUSH_CLUSTER_HEADER_INDEX);
    if (types & BP_FLUSH_CLUSTER_QUEUE) handle(BP_FLUSH_CLUSTER_QUEUE);
    return first;
}

ml_error_stack *bp_blockpool_save_statistics_if_changed(bp_blockpool_t *p, ml_log *log) {
    bp_blockpool_check(p);
    if (p->statistics == nullptr) return nullptr;
    return bp_statistics_save_if_changed(p->statistics, log, p->statistics_file.c_str());
}

ml_error_stack *bp_blockpool_close(bp_blockpool_t *p, bool save, ml_log *log) {
    bp_blockpool_check(p);
    ml_error_stack *first = nullptr;
    // A pool open read-only was left unrecovered for lack of room: what its
    // parts cannot write at close for the same lack is no error of the
    // close (the lock file stays and the next open recovers). Nor is what
    // the parts of a fenced pool cannot write: the fence is the close's
    // answer (a part fenced during the close counts too).
    auto keep = [&](ml_error_stack *e) {
        if (e != nullptr && p->fenced.load()) {
            if (log != nullptr)
                ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                    "Not written at the close of the fenced Blockpool.");
            ml_error_stack_destroy(e);
            return;
        }
        if (e != nullptr && p->read_only && ml_error_stack_code(e) == BP_ERROR_DISK_FULL) {
            if (log != nullptr)
                ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                    "No room on the disk to write at the close of the read-only Blockpool.");
            ml_error_stack_destroy(e);
            return;
        }
        first = ml_error_stack_keep_first(first, e);
    };
    // Scrub scheduler, work queue, retrieve queue, BLOB tree, blocklet parser
    // and cluster cache, in this order.
    for (uint32_t slot = BP_COMPONENT_VERIFY_SCRUB; slot <= BP_COMPONENT_CLUSTER_CACHE; slot++)
        keep(close_component(p, slot, log));
    bp_integrity_destroy(p->integrity);
    p->integrity = nullptr;
    keep(close_component(p, BP_COMPONENT_BLOCKLET_EXTRACTOR, log));
    if (p->master_journal != nullptr) {
        keep(bp_master_journal_close(p->master_journal, log));
        p->master_journal = nullptr;
    }
    keep(close_component(p, BP_COMPONENT_INDEX, log));
    if (p->quarantine != nullptr) {
        ml_quarantine_destroy(p->quarantine);
        p->quarantine = nullptr;
    }
    bp_blockpool_registry_t *registry = bp_library_registry();
    if (registry != nullptr && bp_blockpool_registry_is_started(registry) &&
        bp_blockpool_registry_contains(registry, p))
        bp_blockpool_registry_remove(registry, p);
    // The states and statistics are written while the lock is still held, so
    // no second process opens the pool between.
    // A pool open read-only, or fenced, writes nothing of its own: its lock
    // file says the next open recovers (for a fenced pool as after a kill:
    // what its failed call made durable is unknown).
    if (p->read_only) save = false;
    if (p->fenced.load()) {
        save = false;
        if (p->lock != nullptr) p->keep_lock_file = true;
    }
    if (p->states != nullptr) {
        if (save) {
            // States that could not be saved leave the lock file behind: the
            // next open counts the pool as unclean instead of trusting them.
            ml_error_stack *e = bp_states_write(p->states, p->statistics, log, p->states_file.c_str(), false);
            if (e != nullptr) p->keep_lock_file = true;
            keep(e);
        }
        bp_states_destroy(p->states);
        p->states = nullptr;
    }
    if (p->statistics != nullptr) {
        if (save) keep(bp_statistics_save(p->statistics, log, p->statistics_file.c_str()));
        bp_statistics_destroy(p->statistics);
        p->statistics = nullptr;
    }
    if (p->lock != nullptr && p->lock == p->lent_lock) {
        // A failed open of a lent lock: it stays locked, for its lender.
        p->lock = nullptr;
        p->keep_lock_file = false;
    } else if (p->lock != nullptr) {
        // A pool found unclean whose open failed, or whose states could not
        // be saved, keeps its lock file, so the next open still knows.
        if (p->keep_lock_file)
            keep(bp_wrap_map_error(pid_file_unlock(p->lock, log), true));
        else
            keep(bp_wrap_lock_file_release(nullptr, true, p->lock, log));
        p->lock = nullptr;
        p->keep_lock_file = false;
    }
    if (p->access != nullptr) {
        bp_access_t *access = nullptr;
        {
            std::lock_guard<std::mutex> hold(p->fence_mutex);
            std::swap(access, p->access);
        }
        bp_access_destroy(access);
    }
    // The fence's answer, after every step ran (the lock file's release
    // included): the next open recovers.
    if (ml_error_stack *fenced = bp_blockpool_refuse_fenced(p)) {
        ml_error_stack_push(fenced, "The Blockpool \"%s\" was closed without writing; its next open recovers it.",
                            p->directory.c_str());
        ml_error_stack_drop(first);
        first = fenced;
    }
    ml_fence_close(p->fence);
    p->fence = nullptr;
    p->open_time = 0;
    p->read_only = false;
    p->read_only_failed = false;
    if (first != nullptr) ml_error_stack_push(first, "Error closing the Blockpool.");
    return first;
}
