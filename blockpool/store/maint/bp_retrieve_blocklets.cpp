// Retrieve blocklets: one cluster's records read through the cluster view,
// with one check, repair and retry on damage (see the header for the
// invariants it keeps).
#include "blockpool/store/maint/bp_retrieve_blocklets.h"

#include "blockpool/store/blob/bp_blocklet_quarantine.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/maint/bp_repair_cluster.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/containers/array.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace {

// Pushed last on both not-found paths, so it sits above the message that names the cluster or key.
constexpr const char *kMissing = "BLOB or blocklet data is missing or corrupt.";

// Starts the error stack with BP_ERROR_CORRUPT, the one code that
// bp_retrieve_blocklets_read_cluster answers with a repair and retry. Callers push the details on
// top and pass on ownership.
ml_error_stack *missing_error(const char *reference) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #%s.", reference);
    return e;
}

// Settings formats from 115.2 on record incompressible blocklets in the
// slot; older ones leave it to be inferred.
constexpr uint64_t kFlagsRecordedVersion = 115, kFlagsRecordedMinor = 2;

void warn_zero_count(ml_log *log, bp_cluster_t *c, uint32_t slot) {
    rope *hex = bp_cluster_blocklets_format_hash(bp_cluster_get_header(c)->table, slot);
    ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                  "Cluster %u contains a blocklet with hash %s, whose reference count was too low. Reference count "
                  "was 0. Flagged as suspect.",
                  bp_cluster_get_number(c), rope_cstr(hex));
    rope_destroy(hex);
}

}  // namespace

// Only adds flags, never clears them, so whatever the parsed blocklet already carries stays. With
// function 7 and neither the compressed nor the skipped flag on the slot, format 115.1 yields
// incompressible and 115.2 yields nothing.
void bp_retrieve_blocklets_set_parsed_flags(bp_parsed_blocklet *parsed, const bp_cluster_data_request_t *request,
                                            const bp_settings_t *settings) {
    if (parsed == nullptr) {
        ML_FAIL("Expecting parsed blocklet.");
        return;
    }
    if (request->flags & BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE) {
        parsed->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
    } else if (!bp_settings_version_at_least(settings, kFlagsRecordedVersion, kFlagsRecordedMinor)) {
        // Stored uncompressed although compression was on and not skipped:
        // compression did not help.
        const int64_t function = bp_settings_get_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION);
        // Functions 0, 6 and 11 rule the inference out whatever the slot's flags say.
        if (function != 0 && function != 6 && function != 11 &&
            (request->flags & (BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)) == 0)
            parsed->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
    }
    // compressed_length is set only when the bytes come back still compressed; a slot stored
    // compressed but returned decompressed gets neither the flag nor the length.
    if (request->compressed) {
        parsed->flags |= BP_PARSED_BLOCKLET_COMPRESSED;
        parsed->compressed_length = request->returned_length;
    } else if (parsed->flags & BP_PARSED_BLOCKLET_COMPRESSED) {
        ML_FAIL("Parsed blocklet is erroneously flagged as compressed.");
    }
}

// Works in two passes under one checkout: first every hash key is resolved to a slot, then the
// data of all records is requested together. The caller's array is changed even on failure (slots,
// parsed fields, order), which a retry tolerates because it looks everything up again by hash_key.
ml_error_stack *bp_retrieve_blocklets_read(uint32_t cluster, uint64_t decompress_set, bp_cluster_context_t *context,
                                           bp_cluster_view_t *view, bp_retrieve_blocklet_t *records, uint64_t count,
                                           ml_log *log) {
    // Checked before the checkout, so this return has no cluster to put back.
    ml_error_stack *e = bp_check_terminated();
    if (e != nullptr) return e;
    bp_cluster_t *c = nullptr;
    e = bp_cluster_view_get_cluster(view, log, cluster, 0, &c);
    if (e != nullptr) {
        // The get can fail and still hand out a cluster, which must then be returned; the get's
        // error wins over one from the put.
        if (c != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
        return e;
    }
    const bool report_zero = !bp_cluster_view_is_rcvol_active(view);
    bool zero_found = false;
    for (uint64_t i = 0; i < count; i++) {
        bp_retrieve_blocklet_t &r = records[i];
        const int64_t slot = bp_cluster_find_blocklet_key(c, r.hash_key);
        if (slot < 0) {
            e = missing_error("0xA8F23415");
            ml_error_stack_push(e, "Cluster %u does not contain blocklet with partial hash %lx.", cluster,
                                static_cast<unsigned long>(r.hash_key));
            ml_error_stack_push(e, "%s", kMissing);
            // An earlier record may already have been reported with a zero count, so the cluster
            // is marked on this exit too. With records for a zero-count blocklet and then an
            // absent key, the first is logged and the second ends the read here.
            if (zero_found) bp_cluster_header_mark_references_untrusted(bp_cluster_get_header(c), log);
            return ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
        }
        r.slot = uint32_t(slot);
        bp_cluster_blocklet_t b;
        bp_cluster_get_blocklet(c, r.slot, &b);
        if (r.parsed != nullptr) {
            if (b.flags & BP_CLUSTER_BLOCKLET_METADATA) r.parsed->flags |= BP_PARSED_BLOCKLET_META_DATA;
            // The bytes that come back: a metadata slot's length is the
            // length its records stand for, not the length of its data.
            r.parsed->length = b.data_length;
        }
        // A slot already flagged suspect stays quiet, so later reads of the same cluster do not
        // repeat the warning and the quarantine event.
        if (b.reference_count == 0 && (b.flags & BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE) == 0 && report_zero) {
            warn_zero_count(log, c, r.slot);
            if (r.quarantine != nullptr)
                bp_blocklet_quarantine_add_event(r.quarantine, view, c, r.slot, BP_BLOCKLET_QUARANTINE_LOW_COUNTS,
                                                 "attempt to retrieve a blocklet with zero reference count.");
            zero_found = true;
        }
    }
    // Marking waits until the loop is done because it turns the cluster's slots suspect; done
    // inside the loop, it would silence the report for further zero-count records.
    if (zero_found) bp_cluster_header_mark_references_untrusted(bp_cluster_get_header(c), log);

    // Sorting must come before the requests are built: request i belongs to records[i], and the
    // flag loop below relies on that pairing.
    bp_retrieve_blocklet_sort(records, count);
    array *requests = array_create_with_length(sizeof(bp_cluster_data_request_t), count);
    for (uint64_t i = 0; i < count; i++)
        bp_retrieve_blocklet_init(static_cast<bp_cluster_data_request_t *>(array_get(requests, i)), &records[i]);
    e = bp_cluster_view_get_blocklets_data(view, log, context, c, decompress_set, requests);
    // With the full set nothing comes back compressed and this step is skipped, so parsed
    // blocklets then carry only the length and metadata flag set above.
    if (e == nullptr && decompress_set != BP_RETRIEVE_BLOCKLETS_FULL_SET) {
        for (uint64_t i = 0; i < count; i++)
            if (records[i].parsed != nullptr)
                bp_retrieve_blocklets_set_parsed_flags(
                    records[i].parsed, static_cast<const bp_cluster_data_request_t *>(array_get(requests, i)),
                    c->settings);
    }
    array_destroy(requests);
    // An error from the put surfaces only if the read itself succeeded.
    return ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
}

ml_error_stack *bp_retrieve_blocklets_read_cluster(bp::RepairIndex *index, uint32_t cluster, uint64_t decompress_set,
                                                   bp_cluster_context_t *context, bp_cluster_view_t *view,
                                                   bp_retrieve_blocklet_t *records, uint64_t count, ml_log *log) {
    // This error has the same code as a damaged read but returns at once, with no check or repair:
    // if the highest cluster is 1, a request for 5 ends here.
    if (cluster > bp_cluster_view_get_highest_cluster_number(view)) {
        ml_error_stack *e = missing_error("0x9F3AD471");
        ml_error_stack_push(e, "Request for non-existent cluster %u. Ignored.", cluster);
        ml_error_stack_push(e, "%s", kMissing);
        return e;
    }
    if (cluster == 0) {
        for (uint64_t i = 0; i < count; i++) {
            if (records[i].cluster != 0) {
                ML_FAIL("Blocklet is not a pattern blocklet.");
                continue;
            }
            // The pattern repeats from its low byte and is cut at the length: 0x11223344 over 7
            // bytes gives 44 33 22 11 44 33 22.
            bp_retrieve_blocklet_fill_pattern(records[i].destination, records[i].length, records[i].pattern);
        }
        return nullptr;
    }
    ml_error_stack *e = bp_retrieve_blocklets_read(cluster, decompress_set, context, view, records, count, log);
    // Any other error, such as termination, goes straight to the caller.
    if (e == nullptr || ml_error_stack_code(e) != BP_ERROR_CORRUPT) return e;
    ml_error_stack_destroy(e);

    // Check the body again (which flags what is damaged), repair from
    // copies, then one more attempt.
    bp_cluster_t *c = nullptr;
    e = bp_cluster_view_get_cluster(view, log, cluster, BP_CLUSTER_GET_COMPLETE, &c);
    if (e == nullptr) {
        bool corrupt = false;
        e = bp_cluster_view_check_cluster_body(view, log, context, c, true, &corrupt);
        // Corruption is the expected finding here, so it is dropped and the repair goes ahead;
        // other failures end the retrieve.
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
            ml_error_stack_destroy(e);
            e = nullptr;
        }
    }
    // Put back before the repair, which is given only the cluster's number, and also when the get
    // or the check failed.
    if (c != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
    if (e != nullptr) return e;
    // The status is not consulted, as the second read decides whether the repair helped. For a key
    // the cluster never held, nothing is repaired and that read reports the same error as the
    // first.
    uint32_t status = BP_REPAIR_CLUSTER_NONE;
    e = bp_repair_cluster(index, view, cluster, &status, log);
    if (e != nullptr) return e;
    return bp_retrieve_blocklets_read(cluster, decompress_set, context, view, records, count, log);
}
