// The usebanks package over the thin bank.
#include "common/runtime/usebanks.h"

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>

#include "common/runtime/low_log.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/param.h"
#include "common/runtime/stacktrace.h"

namespace {

// Owns the root bank, holds a reserve block in it and answers its emergencies. Settings, reserve
// and the record of the last shortage share the one object g, which usebanks_initialise fills and
// most other calls may use only after that. A failed request enters at root_emergency: the reclaim
// level records reason and size, may run the operator's command and asks the reclaim callback for
// memory. The fatal level logs a stack trace and calls the fatal callback, at first
// usebanks_out_of_memory_report, which builds its text from the recorded reason and size.
struct State {
    bool initialised = false;
    mb_bank root;
    size_t reserve_size = 0;
    void *reserve = nullptr;
    uint64_t limit = MB_NO_LIMIT;
    usebanks_reclaim_callback reclaim = nullptr;
    usebanks_fatal_callback fatal = nullptr;
    uint32_t last_reason = MB_REASON_NONE;
    uint64_t failed_size = 0;
    char *oom_hook = nullptr;  // copy of BP_OOM_HOOK, outside the banks
    std::atomic<int32_t> shortages{0};
};

State g;

bool started(const char *text) {
    if (!g.initialised) {
        ML_FAIL("%s", text);
        return false;
    }
    return true;
}
bool started() { return started("Usebanks package is not initialized."); }

// A reserve of no bytes is no block at all (a bare header would leave the
// reserve pointing past the end of its block).
void *take_reserve(size_t size) { return size == 0 ? nullptr : mb_bank_try_allocate(&g.root, size); }

// Clearing the pointer makes a repeated call harmless: the out-of-memory report gives the reserve
// back, and usebanks_finalise or usebanks_set_reserve may still follow.
void release_reserve() {
    if (g.reserve != nullptr) {
        mb_free(g.reserve);
        g.reserve = nullptr;
    }
}

// A power of two has a single bit set, and n & (n - 1) clears the lowest one: 8 & 7 is 0, while 6
// & 5 is 4. Zero would pass that test too, hence n > 0.
bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

void run_oom_hook() {
    int32_t count = g.shortages.fetch_add(1) + 1;
    if (count <= 0) {
        g.shortages.store(1);
        count = 1;
    }
    // The command runs at shortages 1, 2, 4, 8 and so on, so a lasting shortage starts it ever
    // more rarely.
    if (!is_power_of_two(count)) return;
    low_log_printf(LOW_LOG_WARNING, param_low_log_id(),
                   "OOM detected for count %d: running \"%s\".", count, g.oom_hook);
    // The failing request waits here until the command ends. A wait status of 256 is then logged
    // as signal 0 and return code 1.
    int status = system(g.oom_hook);
    low_log_printf(LOW_LOG_WARNING, param_low_log_id(),
                   "OOM detected: ran \"%s\", which exited with signal %d and return code %d.",
                   g.oom_hook, status & 0x7F, (status >> 8) & 0xFF);
}

// Only the reclaim level can answer true, which has the request tried again; the fatal level and
// an unknown level answer false.
bool root_emergency(uint32_t level, mb_bank *bank, uint64_t size, uint64_t with_header) {
    if (!g.initialised) {
        ML_FAIL("Not init!");
        return false;
    }
    switch (level) {
        case MB_EMERGENCY_RECLAIM: {
            // Kept for the fatal report and the public queries, because the fatal level does not
            // ask the bank again. The recorded size includes the header, while the log line below
            // gives the size without it.
            g.last_reason = mb_bank_last_reason(bank);
            g.failed_size = with_header;
            const char *reason = g.last_reason == MB_REASON_SOFT_LIMIT      ? "soft"
                                 : g.last_reason == MB_REASON_OUT_OF_MEMORY ? "hard"
                                                                            : "unknown";
            low_log_printf(LOW_LOG_WARNING, param_low_log_id(),
                           "Memory handler reclaiming memory. Reason: %s. Requested: %lu bytes.",
                           reason, static_cast<unsigned long>(size));
            // A request stopped by the soft limit does not run the command; only a real lack of
            // memory does.
            if (g.last_reason == MB_REASON_OUT_OF_MEMORY && g.oom_hook != nullptr) run_oom_hook();
            return g.reclaim != nullptr && g.reclaim();
        }
        case MB_EMERGENCY_FATAL: {
            // The trace is logged before the callback, so it is on record even if the callback
            // ends the process.
            stacktrace trace;
            stacktrace_capture(&trace);
            stacktrace_dmp_syslog(&trace, LOW_LOG_FATAL);
            if (g.fatal != nullptr) {
                g.fatal();
            } else {
                ML_FAIL("Out of memory.");
            }
            return false;
        }
        default:
            ML_FAIL("Switch defaulted.");
            return false;
    }
}

}  // namespace

bool usebanks_initialise(size_t reserve_size, uint64_t limit) {
    if (g.initialised) {
        ML_FAIL("This package is already initialised.");
        return false;
    }
    g.reserve_size = reserve_size;
    g.limit = limit;
    g.reclaim = nullptr;
    g.fatal = usebanks_out_of_memory_report;
    // A failure here leaves initialised false, so the package still counts as not started.
    if (!mem_thin_initialise(&g.root, "Base")) return false;
    mem_thin_set_limit(limit);
    // Taken before the emergency handler is installed, since root_emergency only reports an error
    // until initialised is true. Start-up goes on without a reserve if none can be had.
    g.reserve = take_reserve(reserve_size);
    mb_set_default_bank(&g.root);
    mb_set_emergency_handler(&g.root, root_emergency);
    g.last_reason = MB_REASON_NONE;
    g.failed_size = 0;
    g.shortages.store(0);
    const char *hook = getenv("BP_OOM_HOOK");
    // The copy does not depend on later changes to the environment. It comes from malloc, so
    // usebanks_finalise returns it with free and not mb_free.
    g.oom_hook = hook != nullptr ? strdup(hook) : nullptr;
    // Set ahead of mb_hp_initialise, so that usebanks calls or emergencies during that step find
    // the package started.
    g.initialised = true;
    mb_hp_initialise();
    return true;
}

void usebanks_finalise() {
    if (!started()) return;
    mb_hp_finalise();
    free(g.oom_hook);
    g.oom_hook = nullptr;
    // The reserve must go back before the leak report, which would otherwise find it still
    // allocated in the root bank.
    release_reserve();
    ml_memory_leak_report(&g.root, true, g.root.name);
    mem_thin_finalise(&g.root);
    g.initialised = false;
}

bool usebanks_is_initialised() { return g.initialised; }

void usebanks_set_limit(uint64_t bytes) {
    if (!started()) return;
    g.limit = bytes;
    mem_thin_set_limit(bytes);
}

uint64_t usebanks_get_limit() {
    if (!started()) return 0;
    // The limit is held both here and in mem_thin. A difference is reported, and the value kept
    // here is the one returned.
    if (mem_thin_get_limit() != g.limit) ML_FAIL("Memory limit mismatch between usebanks and mem_thin.");
    return g.limit;
}

bool usebanks_set_reserve(size_t size) {
    if (!started("Usebanks package is not initialised.")) return false;
    // The pointer test lets a repeated call with the same size try again after an earlier attempt
    // got no block.
    if (size == g.reserve_size && (size == 0 || g.reserve != nullptr)) return true;
    // The old block goes first, so the two are not held together and the new one may use its
    // space. If the new one cannot be had, no reserve is left.
    release_reserve();
    g.reserve_size = size;
    g.reserve = take_reserve(size);
    return size == 0 || g.reserve != nullptr;
}

void usebanks_set_reclaim_callback(usebanks_reclaim_callback callback) {
    if (started()) g.reclaim = callback;
}

void usebanks_set_fatal_callback(usebanks_fatal_callback callback) {
    if (started()) g.fatal = callback;
}

void usebanks_out_of_memory_report() {
    // Given back first, so that building the report has memory to work with. The byte count
    // printed below therefore excludes the reserve.
    release_reserve();
    const char *reason = usebanks_reason_text();
    ML_FAIL("Out of memory.\n%s\nBytes allocated (malloc)  = %lu.\nBytes available from OS   = %lu.\n"
            "Bytes in failed request   = %lu.\n",
            reason ? reason : "", static_cast<unsigned long>(mb_bytes_allocated(&g.root)),
            static_cast<unsigned long>(ms_available_memory()),
            static_cast<unsigned long>(g.failed_size));
}

uint64_t usebanks_bytes_allocated() { return started() ? mb_bytes_allocated(&g.root) : 0; }
uint32_t usebanks_last_reason() { return started() ? g.last_reason : MB_REASON_NONE; }
uint64_t usebanks_failed_request_size() { return started() ? g.failed_size : 0; }

const char *usebanks_reason_text() {
    if (!started()) return nullptr;
    switch (g.last_reason) {
        case MB_REASON_NONE:
            return "The application ran into an unknown memory limit. Internal reference #7D4703D9.";
        case MB_REASON_OUT_OF_MEMORY:
            return "The machine ran out of memory. The application is within its memory budget.";
        case MB_REASON_SOFT_LIMIT:
            return "The application ran into its self-imposed memory limit.";
        default:
            return nullptr;
    }
}
