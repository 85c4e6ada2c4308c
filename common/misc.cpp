// Conversions and reports of the runtime.
#include "common/misc.h"

#include <string.h>

#include "common/low/low_log.h"
#include "common/mem_thin.h"
#include "common/ml_assertion.h"
#include "common/ot.h"

// Warns in the low-level log about blocks a bank still holds, and writes nothing when the count is
// zero. The optional dump goes out first as a message of its own, skipped when ot_dmp() leaves the
// buffer empty; a null label prints as nothing.
void ml_memory_leak_report(const mb_bank *bank, bool dump, const char *label) {
    uint64_t count = mb_block_count(bank);
    if (count == 0) return;
    if (dump) {
        char report[ML_ASSERTION_REPORT_SIZE];
        memset(report, 0, sizeof(report));
        ot_dmp(bank, report);
        if (report[0] != '\0') low_log_printf(LOW_LOG_WARNING, nullptr, "%s", report);
    }
    low_log_printf(LOW_LOG_WARNING, nullptr,
                   "%s\nA memory leak was detected just before termination.\n"
                   "The memory bank still contains %lu block(s).",
                   label ? label : "", static_cast<unsigned long>(count));
}
