// corvane_bpadmin: the verify commands. "verify" runs a verification by
// actions or depth (optionally of one BLOB tag or one cluster) and prints
// the status word; "compact" runs a compaction to its end, or with --stats
// prints where a compaction stands. Both run on the session the command
// line opened; SIGINT cancels a running verify or compaction. A verify
// prints what it found and every repair it tells of (damaged BLOB tags,
// clusters, blocklet counts, repaired BLOB sub-trees, reference counts and
// index links fixed, rebuilt cluster headers) before its status.
//
// Invariants: the exit status is 0 only when the operation succeeded and
// found nothing damaged; a refused argument runs nothing (status 2).
#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bpadmin/bpadmin.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

namespace {

// Accepts a whole decimal, octal (leading 0) or hexadecimal (leading 0x) number up to 0xFFFFFFFF,
// so 64 and 0x40 both give 64. The first character must be a digit because strtoull would
// otherwise skip blanks and take a sign, turning -1 into a huge value. On failure *out keeps its
// old value.
bool parse_u32(const char *text, uint32_t *out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success. The test of *end below
    // refuses trailing text such as 12x.
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

void verify_usage(FILE *f) {
    fprintf(f,
            "usage: verify [--depth data|index|full | --actions MASK] [--skip-compact] [--clusters N,N,...]\n"
            "       verify --blob TAG\n"
            "       verify --cluster N [--fast] [--no-wait]\n");
}

// Requested counts as success beside OK; every other status gives 1.
int status_exit(int32_t status) { return status == BP_VERIFY_STATUS_OK || status == BP_VERIFY_STATUS_REQUESTED ? 0 : 1; }

}  // namespace

// Parses all options before using the session, then takes one of three paths: one BLOB by tag, one
// cluster, or a verify by action mask. The BLOB path returns from its own block, while the other
// two share the printing of findings, error and status at the end.
int bpadmin_verify(bpadmin_t *admin, int argc, char **argv) {
    // Values start at 1 and stay below '?', which getopt_long returns for an unknown option or a
    // missing value and which lands in the default case.
    enum { O_DEPTH = 1, O_ACTIONS, O_SKIP, O_CLUSTERS, O_BLOB, O_CLUSTER, O_FAST, O_NO_WAIT };
    static const option kOptions[] = {
        {"depth", required_argument, nullptr, O_DEPTH},   {"actions", required_argument, nullptr, O_ACTIONS},
        {"skip-compact", no_argument, nullptr, O_SKIP},   {"clusters", required_argument, nullptr, O_CLUSTERS},
        {"blob", required_argument, nullptr, O_BLOB},     {"cluster", required_argument, nullptr, O_CLUSTER},
        {"fast", no_argument, nullptr, O_FAST},           {"no-wait", no_argument, nullptr, O_NO_WAIT},
        {nullptr, 0, nullptr, 0},
    };
    uint32_t actions = BP_VERIFY_DEPTH_DATA, cluster = 0;
    bool skip_compact = false, has_list = false, fast = false, wait = true, one_cluster = false;
    std::vector<uint32_t> list;
    std::string tag_text;
    // getopt_long keeps its position in a global, so it is set back to the word after argv[0].
    // With opterr 0 it prints nothing itself; the refusal below goes to admin->err.
    optind = 1;
    opterr = 0;
    for (int o; (o = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
        bool ok = true;
        switch (o) {
            case O_DEPTH:
                if (strcmp(optarg, "data") == 0) actions = BP_VERIFY_DEPTH_DATA;
                else if (strcmp(optarg, "index") == 0) actions = BP_VERIFY_DEPTH_INDEX;
                else if (strcmp(optarg, "full") == 0) actions = BP_VERIFY_DEPTH_FULL;
                else ok = false;
                break;
            // Writes the same mask as --depth, so the last of the two given wins.
            case O_ACTIONS: ok = parse_u32(optarg, &actions) && bp_verify_actions_valid(actions); break;
            case O_SKIP: skip_compact = true; break;
            case O_CLUSTERS: {
                const ml::ErrorStackPtr e(bp_trans_parse_cluster_numbers(optarg, strlen(optarg), &list));
                // A list that parses but holds no numbers is refused as well, so has_list set
                // means at least one number by the time the verify runs.
                ok = e == nullptr && !list.empty();
                has_list = true;
                break;
            }
            case O_BLOB: tag_text = optarg; break;
            case O_CLUSTER: ok = parse_u32(optarg, &cluster); one_cluster = true; break;
            case O_FAST: fast = true; break;
            case O_NO_WAIT: wait = false; break;
            default: ok = false; break;
        }
        if (!ok) {
            // optind has already moved past the refused option: the word before it is "foo" for
            // "--depth foo" and the whole word for "--depth=foo".
            fprintf(admin->err, "Invalid verify argument \"%s\".\n", optind > 0 ? argv[optind - 1] : "");
            verify_usage(admin->err);
            return 2;
        }
    }
    // Words that are not options leave optind short of argc. --blob and --cluster choose different
    // runs, so the two together are refused.
    if (optind != argc || (!tag_text.empty() && one_cluster)) {
        verify_usage(admin->err);
        return 2;
    }
    if (!tag_text.empty()) {
        const uint64_t width = bp_session_handle_get_tag_length(admin->session);
        // Two hex digits make one byte and the division rounds down: ABC would get a 1-byte
        // buffer, so the odd length is tested before the conversion runs.
        std::vector<uint8_t> tag(tag_text.size() / 2);
        if (tag_text.size() % 2 != 0 ||
            misc_hextobin_buf(tag_text.data(), tag_text.size(), tag.data(), tag.size()) != nullptr) {
            fprintf(admin->err, "Invalid BLOB tag \"%s\".\n", tag_text.c_str());
            return 2;
        }
        // The expected length comes from the session, so well-formed hex can still be refused
        // here, before the verify is called.
        if (tag.size() != width) {
            fprintf(admin->err, "The tag must have %lu bytes.\n", static_cast<unsigned long>(width));
            return 2;
        }
        bool valid = false;
        ml_error_stack *e = bp_handle_verify_blob(admin->session, nullptr, tag.data(), tag.size(), &valid);
        if (e != nullptr) {
            bpadmin_print_error(admin, e);
            return 1;
        }
        fprintf(admin->out, "BLOB %s: %s\n", tag_text.c_str(), valid ? "Valid" : "Fail");
        return valid ? 0 : 1;
    }
    // Starts as an error so that a call failing without setting a status still ends in exit status
    // 1.
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ml_error_stack *e = nullptr;
    std::string findings;
    if (one_cluster) {
        const uint32_t action = fast ? BP_VERIFY_ONE_CLUSTER_FAST : BP_VERIFY_ONE_CLUSTER;
        e = bp_handle_verify_cluster(admin->session, nullptr, action, cluster, wait, &status);
    } else {
        const char *depth = bp_verify_depth_name(actions);
        // A mask for which no depth name is returned runs without this line.
        if (depth != nullptr) fprintf(admin->out, "Verifying depth %s...\n", depth);
        // Pushes the line out before the verify, which can run long, instead of leaving it in the
        // buffer.
        fflush(admin->out);
        e = bp_handle_verify(admin->session, nullptr, actions, skip_compact, has_list ? list.data() : nullptr,
                             list.size(), &status, &findings);
    }
    // Printed before the error is looked at, so findings returned along with a failure are still
    // shown. The string stays empty for --cluster, whose call is not given it.
    fputs(findings.c_str(), admin->out);
    if (e != nullptr) {
        // Needs the interrupt flag as well as the code; a cancellation without the flag is printed
        // as an error only.
        if (ml_error_stack_code(e) == BP_ERROR_CANCELLED && *admin->interrupted) fprintf(admin->out, "Cancelled.\n");
        bpadmin_print_error(admin, e);
    }
    const char *word = bp_verify_status_name(status);
    fprintf(admin->out, "Verify status: %s\n", word != nullptr ? word : "Error");
    return status_exit(status);
}

// Fills one stat record by one of three ways, a real compaction, a remote query or a local query,
// and prints it in one place. An error returns 1 without printing counts.
int bpadmin_compact(bpadmin_t *admin, int argc, char **argv) {
    bool stats_only = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--stats") == 0) {
            stats_only = true;
        } else {
            fprintf(admin->err, "usage: compact [--stats]\n");
            return 2;
        }
    }
    bp_compact_stat stat{};
    ml_error_stack *e = nullptr;
    bool cancelled = false;
    if (!stats_only) {
        e = bp_handle_compact(admin->session, nullptr, &cancelled, &stat);
    } else if (bp_session_handle_get_type(admin->session) == BP_SESSION_HANDLE_TYPE_REMOTE) {
        // A compaction opened and left paused tells where it would start.
        bp_trans_compact_t *c = nullptr;
        e = bp_trans_compact_open(bp_client_get_transaction(bp_session_handle_get_client(admin->session)), 0, &c);
        if (e == nullptr) e = bp_trans_compact_get_stat(c, &stat);
        // Closes the transaction even when reading the stat failed, unless it is closed already.
        // The earlier error stays the one reported, and the object is destroyed only after the
        // close.
        if (c != nullptr && !bp_trans_compact_is_closed(c)) e = ml_error_stack_keep_first(e, bp_trans_compact_close(c));
        if (c != nullptr) bp_trans_compact_destroy(c);
    } else {
        bp_compact_transaction_t record;
        bp_trans_compact_local_transaction(admin->session, &record);
        bp_compact_context_t *context = nullptr;
        // A record without a view means there is nothing to compact here. The error set now makes
        // both following steps skip, so no context is created.
        if (record.view == nullptr)
            e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s is unsupported on this Blockpool.", "Compact");
        if (e == nullptr) e = bp_compact_context_create(&record, 0, &context, nullptr);
        if (e == nullptr) {
            e = bp_compact_get_stat(context, &stat);
            // The context is destroyed whether or not the stat was read, and a failure of the
            // destroy is reported only if reading succeeded.
            e = ml_error_stack_keep_first(e, bp_compact_context_destroy(context));
        }
    }
    if (e != nullptr) {
        bpadmin_print_error(admin, e);
        return 1;
    }
    // A cancelled compaction still prints its counts but exits with 1. With --stats the flag stays
    // false.
    if (cancelled) fprintf(admin->out, "Cancelled.\n");
    fprintf(admin->out, "Clusters compacted: %u\nClusters remaining: %u\nBytes reclaimed: %lu\n",
            stat.clusters_compacted, stat.clusters_remaining, static_cast<unsigned long>(stat.bytes_reclaimed));
    return cancelled ? 1 : 0;
}
