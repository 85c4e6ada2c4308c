// corvane_bpadmin: the liberate command. It starts a liberate run on the
// session (every cluster, or the clusters named), prints the run's status
// about once a second until it ends, cancels it once on SIGINT and prints
// the final status.
//
//   liberate [--skip-compaction] [CLUSTER[,CLUSTER...] ...]
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bpadmin/bpadmin.h"
#include "blockpool/engine/bp_trans_liberate.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"

namespace {

constexpr int POLL_MS = 100;
constexpr int STATUS_EVERY = 10;  // polls between two status lines
constexpr int STILL_LIMIT = 30;   // status lines without change before the finish

// Appends the cluster numbers of a comma list; false on anything else.
bool parse_clusters(const char *text, std::vector<uint32_t> *out) {
    std::string list = text;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) return false;
        errno = 0;
        const unsigned long long value = strtoull(item.c_str(), nullptr, 10);
        if (errno != 0 || value > UINT32_MAX) return false;
        out->push_back(uint32_t(value));
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

void print_status(FILE *out, const bp_liberate_status_t &s) {
    fprintf(out, "Pass %lu: %lu of %lu BLOBs read, %lu of %lu clusters liberated.\n", (unsigned long)s.passes,
            (unsigned long)s.blobs_processed, (unsigned long)s.blobs_in_pool, (unsigned long)s.clusters_processed,
            (unsigned long)s.clusters_total);
    fflush(out);
}

bool same(const bp_liberate_status_t &a, const bp_liberate_status_t &b) {
    return a.state == b.state && a.blobs_in_pool == b.blobs_in_pool && a.blobs_processed == b.blobs_processed &&
           a.clusters_total == b.clusters_total && a.clusters_processed == b.clusters_processed && a.passes == b.passes;
}

// Prints and destroys error; the command's exit status.
int failed(bpadmin_t *admin, ml_error_stack *error) {
    const ml::ErrorStackPtr owned(error);
    fprintf(admin->err, "%s\n", ml_error_stack_text(error, 2));
    return 1;
}

}  // namespace

int bpadmin_liberate(bpadmin_t *admin, int argc, char **argv) {
    uint16_t flags = 0;
    std::vector<uint32_t> clusters;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--skip-compaction") == 0) {
            flags |= BP_LIBERATE_FLAG_SKIP_COMPACTION;
        } else if (!parse_clusters(argv[i], &clusters)) {
            fprintf(admin->err, "usage: liberate [--skip-compaction] [CLUSTER[,CLUSTER...] ...]\n");
            return 2;
        }
    }
    bp_handle_liberate_t *l = bp_handle_liberate_create(admin->session);
    ml_error_stack *e = bp_handle_liberate_start(l, nullptr, clusters.empty() ? nullptr : clusters.data(),
                                                 clusters.size(), flags);
    if (e != nullptr) {
        bp_handle_liberate_destroy(l);
        return failed(admin, e);
    }
    if (clusters.empty()) {
        fprintf(admin->out, "Liberate started on every cluster.\n");
    } else {
        fprintf(admin->out, "Liberate started on %lu clusters.\n", (unsigned long)clusters.size());
    }
    fflush(admin->out);
    // The status tells no end of its own: once every cluster of the run is
    // liberated, or the status stands still for a while (a run that failed),
    // the finish waits for the rest and tells the result.
    bool cancelled = false;
    bp_liberate_status_t status{}, last{};
    int still = 0;
    for (int poll = 1; e == nullptr; poll++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
        if (!cancelled && admin->interrupted != nullptr && *admin->interrupted != 0) {
            cancelled = true;
            e = bp_handle_liberate_cancel(l);
            fprintf(admin->out, "Cancelling the liberate run.\n");
            fflush(admin->out);
            break;
        }
        if (poll % STATUS_EVERY != 0) continue;
        e = bp_handle_liberate_status(l, &status);
        if (e != nullptr || status.state != BP_LIBERATE_STARTED || status.clusters_processed >= status.clusters_total)
            break;
        still = same(status, last) ? still + 1 : 0;
        if (still >= STILL_LIMIT) break;
        print_status(admin->out, status);
        last = status;
    }
    e = ml_error_stack_keep_first(e, bp_handle_liberate_finish(l));
    if (e == nullptr) e = bp_handle_liberate_status(l, &status);
    bp_handle_liberate_destroy(l);
    if (e != nullptr) return failed(admin, e);
    print_status(admin->out, status);
    fprintf(admin->out, "Liberate finished.\n");
    return 0;
}
