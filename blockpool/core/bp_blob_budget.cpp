// BLOB budget (see the header): allowance per window of bytes, the charge
// of each operation, the written-cluster set, and the mask's text form.
#include "blockpool/core/bp_blob_budget.h"

#include <strings.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/containers/hash_table.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// Meters how many reads and writes one store may spend on BLOB I/O. Bytes reported to
// bp_blob_budget_add_bytes open windows, each new window credits both allowances, and operations
// in the mask are refused once an allowance is used up. Callers ask first and charge afterwards,
// in two separate calls. Header writes have their own pair of calls because they are charged once
// per cluster, through the written set. The mask helpers turn operation bits into setting text and
// back, using this table for the names.
const char *const g_names[BP_BLOB_BUDGET_OPERATION_COUNT] = {"ClusterHeaderReads", "ClusterHeaderWrites",
                                                             "IndexBucketReads"};
// Read and write cost of each operation, in table order.
const int64_t g_read_cost[BP_BLOB_BUDGET_OPERATION_COUNT] = {1, 0, 1};
const int64_t g_write_cost[BP_BLOB_BUDGET_OPERATION_COUNT] = {0, 1, 0};

// Operation n is bit n: mask 5 (binary 101) selects operations 0 and 2.
bool in_mask(const bp_blob_budget_t *b, uint32_t operation) { return (b->mask >> operation) & 1; }

bool allowed(const bp_blob_budget_t *b, uint32_t operation) {
    if (!in_mask(b, operation)) return true;
    // The limit of -1 must be tested on the count, not on the allowance: an unlimited allowance
    // also starts at -1 and would fail the comparison.
    if (b->read_count != -1 && b->read_allowance < g_read_cost[operation]) return false;
    if (b->write_count == -1) return true;
    // The comparison runs for a cost of 0 too, so a read passes with a write allowance of 0 but
    // not with a negative one.
    return b->write_allowance >= g_write_cost[operation];
}

int64_t clipped_subtract(int64_t value, int64_t cost) {
    // The bound is moved up by the cost instead of subtracting first, so nothing overflows:
    // INT64_MIN with cost 1 is below INT64_MIN + 1 and stays where it is.
    if (value < INT64_MIN + cost) return INT64_MIN;
    return value - cost;
}

// value + count * n, clipped at INT64_MAX (count >= 0; -1 means no limit
// and the allowance is not consulted).
int64_t clipped_credit(int64_t value, int64_t count, uint64_t n) {
    if (count <= 0) return value;
    // The 128-bit sum cannot overflow: the largest count times the largest n, plus the largest
    // value, is still below 2^127.
    __int128 sum = static_cast<__int128>(value) + static_cast<__int128>(count) * n;
    return sum > INT64_MAX ? INT64_MAX : static_cast<int64_t>(sum);
}

bool check_operation(uint32_t operation) {
    if (operation >= BP_BLOB_BUDGET_OPERATION_COUNT) {
        ML_FAIL("Not a valid BLOB budget operation: %d.", static_cast<int>(operation));
        return false;
    }
    // A header write needs its cluster number to be charged once only, which this path does not
    // carry.
    if (operation == BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES) {
        ML_FAIL("This function is not for cluster header writes.");
        return false;
    }
    return true;
}

void charge(bp_blob_budget_t *b, uint32_t operation) {
    if (!in_mask(b, operation)) return;
    // Both allowances are lowered even where the count is -1; that is harmless because allowed()
    // does not consult them then.
    b->write_allowance = clipped_subtract(b->write_allowance, g_write_cost[operation]);
    b->read_allowance = clipped_subtract(b->read_allowance, g_read_cost[operation]);
}

}  // namespace

const char *bp_blob_budget_operation_name(uint32_t operation) {
    if (operation >= BP_BLOB_BUDGET_OPERATION_COUNT) {
        ML_FAIL("Not a valid BLOB budget operation: %d.", static_cast<int>(operation));
        return "";
    }
    return g_names[operation];
}

// Returns NULL for a valid mask. The bound 8 is one bit past the three operations, so it must move
// when an operation is added.
ml_error_stack *bp_blob_budget_check_mask(uint64_t mask) {
    if (mask >= 8) return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "The BLOB budget mask has invalid bits set.");
    return nullptr;
}

rope *bp_blob_budget_mask_to_text(uint64_t mask) {
    if (mask > 7) {
        ML_FAIL("Invalid BLOB budget mask.");
        // After the report the unknown bits are dropped, so 8 becomes 0 and yields "Disabled".
        mask &= 7;
    }
    if (mask == 0) return rope_create_cstr("Disabled");
    std::string text;
    for (uint32_t i = 0; i < BP_BLOB_BUDGET_OPERATION_COUNT; i++) {
        if (!(mask & (uint64_t(1) << i))) continue;
        if (!text.empty()) text += ",";
        text += g_names[i];
    }
    return rope_create_cstr(text.c_str());
}

// Names match without regard to case, and blanks around them are ignored. *mask is written only on
// success. NULL or empty text gives mask 0. "Disabled" counts only as the whole text; inside a
// list it is an unknown name.
ml_error_stack *bp_blob_budget_parse_mask(const char *text, uint64_t *mask) {
    std::string all = text ? text : "";
    if (strcasecmp(all.c_str(), "Disabled") == 0) {
        *mask = 0;
        return nullptr;
    }
    uint64_t result = 0;
    size_t start = 0;
    // The bound includes the end of the text, so a trailing comma gives one last empty item, which
    // is skipped. "ClusterHeaderReads,,IndexBucketReads" gives 1 | 4 = 5.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t a = item.find_first_not_of(" \t");
        item = a == std::string::npos ? "" : item.substr(a, item.find_last_not_of(" \t") - a + 1);
        if (!item.empty()) {
            uint32_t i = 0;
            while (i < BP_BLOB_BUDGET_OPERATION_COUNT && strcasecmp(item.c_str(), g_names[i]) != 0) i++;
            if (i == BP_BLOB_BUDGET_OPERATION_COUNT)
                return ml_error_stack_create(BP_ERROR_BAD_SETTINGS,
                                             "\"%s\" is not the name of an operation which can be budgeted.",
                                             item.c_str());
            result |= uint64_t(1) << i;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *mask = result;
    return nullptr;
}

void bp_blob_budget_check(const bp_blob_budget_t *b) {
    if (b == nullptr) ML_FAIL("BLOB Budget is NULL.");
    else if (b->magic1 != BP_BLOB_BUDGET_MAGIC1) ML_FAIL("BLOB Budget MAG1.");
    else if (b->magic2 != BP_BLOB_BUDGET_MAGIC2) ML_FAIL("BLOB Budget MAG2.");
}

bp_blob_budget_t *bp_blob_budget_create_with(uint64_t window, int64_t read_count, int64_t write_count,
                                             uint64_t mask) {
    if (window == 0) {
        ML_FAIL("BLOB budget window is zero.");
        // bp_blob_budget_add_bytes divides by the window, so it must not stay 0.
        window = 1;
    }
    auto *b = new bp_blob_budget_t();
    b->magic1 = BP_BLOB_BUDGET_MAGIC1;
    b->window = window;
    b->read_count = read_count;
    b->write_count = write_count;
    b->processed_bytes = 0;
    // The first window is paid in advance: the allowances below start at one window's count, and
    // only the second window earns more.
    b->windows_credited = 1;
    b->read_allowance = read_count;
    b->write_allowance = write_count;
    b->written = hash_table_create(HASH_TABLE_LINEAR, 64, sizeof(uint32_t), 0);
    b->mask = mask;
    b->magic2 = BP_BLOB_BUDGET_MAGIC2;
    return b;
}

bp_blob_budget_t *bp_blob_budget_create(const bp_settings_t *settings) {
    int64_t window = bp_settings_get_integer(settings, BP_SETTINGS_BLOB_BUDGET_WINDOW);
    return bp_blob_budget_create_with(window > 0 ? uint64_t(window) : 1,
                                      bp_settings_get_integer(settings, BP_SETTINGS_BLOB_BUDGET_READ_COUNT),
                                      bp_settings_get_integer(settings, BP_SETTINGS_BLOB_BUDGET_WRITE_COUNT),
                                      uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_BLOB_BUDGET_OPERATIONS)));
}

bp_blob_budget_t *bp_blob_budget_create_unlimited() {
    // The empty mask already allows every operation without a charge; the written set still
    // collects clusters.
    return bp_blob_budget_create_with(0x7FFFFFFFFFFFFFFFull, -1, -1, 0);
}

void bp_blob_budget_destroy(bp_blob_budget_t *b) {
    if (b == nullptr) return;
    bp_blob_budget_check(b);
    hash_table_destroy(b->written);
    b->magic1 = BP_BLOB_BUDGET_DEAD1;
    b->magic2 = BP_BLOB_BUDGET_DEAD2;
    delete b;
}

void bp_blob_budget_add_bytes(bp_blob_budget_t *b, uint64_t bytes) {
    if (b == nullptr) return;
    bp_blob_budget_check(b);
    b->processed_bytes += bytes;
    // Rounds up without adding to the byte total first, which could overflow. With a window of
    // 1048576, 1048576 bytes give 1 and 1048577 give 2.
    uint64_t w = b->processed_bytes / b->window + (b->processed_bytes % b->window != 0);
    if (w <= b->windows_credited) return;
    // One call may cross several windows, and each of them is credited.
    uint64_t n = w - b->windows_credited;
    b->write_allowance = clipped_credit(b->write_allowance, b->write_count, n);
    b->read_allowance = clipped_credit(b->read_allowance, b->read_count, n);
    b->windows_credited = w;
}

bool bp_blob_budget_allows(const bp_blob_budget_t *b, uint32_t operation) {
    // The operation is checked before the NULL test, so misuse is reported for an unlimited budget
    // too.
    if (!check_operation(operation)) return false;
    if (b == nullptr) return true;
    bp_blob_budget_check(b);
    return allowed(b, operation);
}

void bp_blob_budget_consume(bp_blob_budget_t *b, uint32_t operation) {
    if (!check_operation(operation)) return;
    if (b == nullptr) return;
    bp_blob_budget_check(b);
    charge(b, operation);
}

bool bp_blob_budget_allows_header_write(const bp_blob_budget_t *b, uint32_t cluster) {
    if (b == nullptr) return true;
    bp_blob_budget_check(b);
    if (allowed(b, BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES)) return true;
    // With the allowance used up, a cluster already in the set may still be rewritten, since its
    // charge was taken the first time.
    return hash_table_find(b->written, &cluster) != nullptr;
}

void bp_blob_budget_note_header_write(bp_blob_budget_t *b, uint32_t cluster) {
    if (b == nullptr) return;
    bp_blob_budget_check(b);
    // Once the set is full, further clusters are neither recorded nor charged.
    if (hash_table_get_count(b->written) >= BP_BLOB_BUDGET_WRITTEN_LIMIT) return;
    // Only a newly added cluster is charged. The allowance is not tested here, so a caller that
    // skips the allows call can drive it below zero.
    if (hash_table_add(b->written, &cluster, nullptr)) charge(b, BP_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
}

uint64_t bp_blob_budget_get_written_cluster_count(const bp_blob_budget_t *b) {
    if (b == nullptr) return 0;
    bp_blob_budget_check(b);
    return hash_table_get_count(b->written);
}
