// The library start and stop: the ladder's rungs with their undo actions,
// the fatal stop for use before a start, the banner and the object-kind
// registry. Built as its own library on top of ml_common and the transforms
// library, whose random-signature and compression starts are rungs 10 and 11.
#include "common/runtime/merilib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/containers/file.h"
#include "common/network/ml_secure_socket.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_huge_pool.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/ot.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

#ifndef MERILIB_BUILD_BY
// Brings the library up rung by rung and takes it down again through one shared unwind routine.
// merilib_initialise runs the starts in a fixed order, and a rung that fails hands the number of
// the rung below it to merilib_unwind, which merilib_finalise also calls with the top rung. The
// flag g_initialised ties the two together: it decides whether a start, a stop or
// merilib_assert_initialised may go on. The table of object kinds is copied into the registry
// during the start and cleared by that rung's undo, so each start fills it anew.
#define MERILIB_BUILD_BY "unknown@unknown"
#endif

namespace {

// Nonzero only between a completed start and the next stop. While a start or an unwind is still
// running it reads 0, so a half-built library never counts as started.
uint8_t g_initialised = 0;
// Rung that must pretend to fail, or 0 for none. Only rungs 2, 6, 11 and 14 consult it, so another
// number changes nothing.
uint32_t g_failing_rung = 0;
void (*g_observer)(const char *) = nullptr;

// Uses only the C library, because no package of this library can be relied on before a start or
// after a stop. The flush comes before abort(), which need not flush open streams.
[[noreturn]] void not_initialised() {
    fputs("libmerilundc has not been initialised.\n", stderr);
    fflush(stderr);
    abort();
}

// Dump routine of the kind "error stack": its human-readable form.
void error_stack_dump(const void *object, char *report) {
    // The registry hands over an untyped pointer, so the cast relies on the object having been
    // registered under the error stack key. The text is formatted into a local buffer first and
    // then appended, which keeps what the report already holds.
    const auto *stack = static_cast<const ml_error_stack *>(object);
    char text[5180];
    size_t length = 0;
    ml_error_stack_format(stack, text, sizeof(text), &length, 1);
    ml_assertion_text_append(report, text);
}

// One registry row: the key that identifies a kind, the name shown for it, and an optional routine
// that prints an object's contents. A null routine means the kind has a name but no printer of its
// own here.
struct Kind {
    uint32_t key;
    const char *name;
    ot_dump_routine dump;
};

// The bound and the row count must move together: an extra row does not compile, while a missing
// one leaves a zero-filled row at the end that would still be registered. Keys have to differ,
// since the test expects no repeats after a start. Only error stack, mutex and rope carry a dump
// routine.
const Kind kKinds[MERILIB_OBJECT_KINDS] = {
    {0xB3B8435F, "array", nullptr},
    {0x807AA17B, "array2", nullptr},
    {0xC7957EAC, "array file", nullptr},
    {0xEB6B825C, "array file queue", nullptr},
    {0x3B6EEB84, "barrier", nullptr},
    {0xE636A664, "ml_bitmap", nullptr},
    {0xF8FC55B0, "bitmap", nullptr},
    {0xA5CFB5EF, "bitmap2", nullptr},
    {0xD0A05B33, "blocklets_array", nullptr},
    {0xAEBB9453, "blocklets_counter", nullptr},
    {0xD1F30905, "blocklets_hash_thread", nullptr},
    {0xB6F106D0, "blocklets object", nullptr},
    {0x6C5009A2, "blocklet span", nullptr},
    {0xC5436283, "bplus element", nullptr},
    {0xBB084953, "bplus iterator", nullptr},
    {0xA5321FF1, "bplus node", nullptr},
    {0xAB1AB2A1, "bplustree", nullptr},
    {0x2C6783B4, "buffered disk array", nullptr},
    {0xABFBFE87, "cache", nullptr},
    {0xA5DFE3FA, "cache iterator", nullptr},
    {0xFCD550E5, "cache_lib", nullptr},
    {0xF911C0E2, "cache_lib entry", nullptr},
    {0x9A73F871, "cache_lib iterator", nullptr},
    {0xEDA52566, "cache_reference", nullptr},
    {0x1923573B, "comline", nullptr},
    {0xAD76E7A6, "compress header", nullptr},
    {0xD532E5B3, "condition", nullptr},
    {0x1F5F28CD, "client/server", nullptr},
    {0x09AB81FE, "diskheap data list", nullptr},
    {0xEA77C90B, "diskheap data sublist", nullptr},
    {0x3F918E56, "disk heap block", nullptr},
    {0xD931FAC6, "disk array", nullptr},
    {0xA4BB7FFF, "disk array buffer", nullptr},
    {0xD699C778, "disk bitmap", nullptr},
    {0xA6C7526F, "disk heap", nullptr},
    {0x7FB4DEE3, "disk heap repair", nullptr},
    {0x4F226DAC, "disk heap stats", nullptr},
    {0xD703662D, "disk stash", nullptr},
    {0x4FC4ED9C, "disk stash overflow", nullptr},
    {0xEF43E963, "dll", nullptr},
    {0x7ED61D3B, "dirpath", nullptr},
    {0x00002691, "dirread", nullptr},
    {0xB6D10BDC, "encryption", nullptr},
    {0xBBF97D80, "error stack", error_stack_dump},
    {0xFB8A5D30, "exception", nullptr},
    {0xBCE321AC, "exception state", nullptr},
    {0xD809AF12, "file", nullptr},
    {0xC6A15084, "file parallel", nullptr},
    {0x575E9E52, "file path", nullptr},
    {0xDBDB7652, "free list", nullptr},
    {0x904571A3, "hash table", nullptr},
    {0xC6F6C184, "hash thread", nullptr},
    {0x12B782FD, "histogram", nullptr},
    {0xFBFF585B, "huge pool", nullptr},
    {0xBDE96042, "io rope", nullptr},
    {0xEED9C232, "io stat", nullptr},
    {0xE9B6B060, "i stream", nullptr},
    {0xC8F5DA28, "key/value store", nullptr},
    {0x5FF9816C, "ml_latch", nullptr},
    {0x84690F35, "linemac", nullptr},
    {0xFFD0C5F3, "log", nullptr},
    {0x5CE33457, "mem cache", nullptr},
    {0xBC1DA946, "mem cache_slab", nullptr},
    {0x83A92FA1, "mem direct", nullptr},
    {0xE3252301, "mem malloc", nullptr},
    {0x669691F3, "mem slab", nullptr},
    {0x01A92E21, "mem thin", nullptr},
    {0x07F101DC, "metrics", nullptr},
    {0x6C876E1B, "mutex array", nullptr},
    {0xBBF47218, "mutex", ml_mutex_dump},
    {0xFDA5DDAB, "mutex order", nullptr},
    {0xE29881BF, "mutex pool", nullptr},
    {0xF5DD92C7, "mutex shared", nullptr},
    {0xC04122AF, "mutex space", nullptr},
    {0xAC35CFB1, "mutex variable", nullptr},
    {0x54A9C21F, "object pool", nullptr},
    {0x9ACC1095, "observe", nullptr},
    {0x993E823D, "options", nullptr},
    {0x704DD72D, "o stream", nullptr},
    {0xD74D28C0, "param", nullptr},
    {0xB2471FC2, "blocklet_parser", nullptr},
    {0xE2C5AD1F, "parse_name_value", nullptr},
    {0x956F1A43, "merilund progress", nullptr},
    {0xC4C9546A, "queue", nullptr},
    {0xBAB4386B, "range list", nullptr},
    {0xB89AA35B, "regexp", nullptr},
    {0xD4F0CF84, "read thread", nullptr},
    {0x187404AA, "random", nullptr},
    {0xA2B59D1F, "rope", rope_dump},
    {0x6BE9A46D, "quarantine", nullptr},
    {0xE9DE13D7, "quarantine event", nullptr},
    {0xBA331DC5, "seer", nullptr},
    {0x0C012EA2, "scalable counter", nullptr},
    {0xDDA63DE9, "scanner", nullptr},
    {0xE58EE820, "secure socket", nullptr},
    {0x414D7C40, "security credentials", nullptr},
    {0xA8E567FD, "semaphore", nullptr},
    {0x8F485B72, "server thread", nullptr},
    {0x4D7FD19A, "server thread arg", nullptr},
    {0xC5F0033A, "server", nullptr},
    {0x00000B7F, "signature", nullptr},
    {0xA82D69E6, "signature table", nullptr},
    {0x7E76750E, "shell", nullptr},
    {0xD7E0F751, "simple_file", nullptr},
    {0x859D88C4, "socket", nullptr},
    {0x9AA852CA, "strand", nullptr},
    {0xCB010253, "strand iterator", nullptr},
    {0xDA07C9CD, "strand order iterator", nullptr},
    {0xD52EE7E8, "strand system", nullptr},
    {0x78C4F896, "strand system repair", nullptr},
    {0xD68690F4, "shared memory", nullptr},
    {0xE669AC75, "stack", nullptr},
    {0xD4BFAD78, "thread key", nullptr},
    {0x45DFE1B3, "thread", nullptr},
    {0xD543652F, "timed run context", nullptr},
    {0x881C6A04, "transact", nullptr},
    {0xD4AD15F9, "transact receive", nullptr},
    {0xD401D24F, "transact send", nullptr},
    {0x882F6A19, "user", nullptr},
    {0xDD4E72A6, "write thread", nullptr},
};

void undo(const char *name, void (*action)()) {
    // The observer hears the name before the action runs, so the recorded order is the order in
    // which the undo actions begin.
    if (g_observer != nullptr) g_observer(name);
    action();
}

// A rung's start; false when the hooks make it fail.
bool fails(uint32_t rung) { return g_failing_rung == rung; }

}  // namespace

// Undoes rung itself and everything below it, highest first, so a package goes down before the
// ones started ahead of it. For example, merilib_unwind(5) runs the undo actions of rungs 5, 4, 3
// and 2. It neither reads nor changes g_initialised; the callers look after the flag.
void merilib_unwind(uint32_t rung) {
    // A number above the ladder is ignored as a whole rather than cut down to 15.
    if (rung > MERILIB_RUNGS) return;
    // Rung 1 is only the check of the flag and has nothing to undo, so 0 and 1 both fall straight
    // through.
    for (uint32_t r = rung; r >= 2; r--) {
        switch (r) {
        case 15: undo("ml_secure_socket_finalise", ml_secure_socket_finalise); break;
        case 14: undo("ml_huge_pool_fini", ml_huge_pool_fini); break;
        case 13: undo("ml_failure_point_fini", ml_failure_point_fini); break;
        case 11: undo("compress_finalise", compress_finalise); break;
        case 9: undo("ml_thread_package_fini", ml_thread_package_fini); break;
        case 8: undo("ot_clr", ot_clr); break;
        case 7: undo("ml_kvparam_fini", ml_kvparam_fini); break;
        case 6: undo("ml_mutex_package_fini", ml_mutex_package_fini); break;
        case 5: undo("file_package_finalise", file_package_finalise); break;
        case 4: undo("ml_metrics_finalise", ml_metrics_finalise); break;
        case 3: undo("ml_error_stack_package_fini", ml_error_stack_package_fini); break;
        case 2: undo("usebanks_finalise", usebanks_finalise); break;
        // Listing these rungs here keeps the case numbers equal to the rung numbers used in
        // merilib_initialise; a new undo action needs its own case.
        default: break;  // rungs 10 and 12 have no undo
        }
    }
}

// Returns true only when the whole ladder has run. A failing rung n calls merilib_unwind(n - 1),
// because a rung that did not come up must not be undone. Rungs without a failure test are taken
// as done once their call returns.
bool merilib_initialise() {
    // 1
    if (g_initialised) {
        // A second start touches no rung and unwinds nothing, so the library that is already
        // running stays up.
        ML_FAIL("libmerilundc is already initialised.");
        return false;
    }
    // 2
    if (fails(2) || !usebanks_initialise(0, MB_NO_LIMIT)) {
        // Nothing has been started yet, so this call undoes nothing; it keeps the n - 1 pattern of
        // the other failures. The hook is tested first in each condition, so a forced failure
        // skips the real start.
        merilib_unwind(1);
        return false;
    }
    // 3, 4, 5
    ml_error_stack_package_init();
    ml_metrics_initialise();
    file_package_initialise();
    // 6
    if (fails(6) || !ml_mutex_package_init()) {
        merilib_unwind(5);
        return false;
    }
    // 7, 8, 9, 10
    ml_kvparam_init();
    // The registry is filled on rung 8, whose undo is ot_clr. Without that undo, a second start
    // would add the same keys again.
    merilib_register_object_kinds();
    ml_thread_package_init();
    sf_random_initialise();
    // 11
    if (fails(11) || !compress_initialise()) {
        // Rung 10 has no undo action, so the first one that runs here is that of rung 9.
        merilib_unwind(10);
        return false;
    }
    // 12, 13
    merilib_set_pcre_hooks();
    ml_failure_point_init();
    // 14
    if (fails(14) || !ml_huge_pool_init()) {
        // Starts at rung 13 and passes over 12 and 10, which gives ten undo actions.
        merilib_unwind(13);
        return false;
    }
    // 15
    ml_secure_socket_initialise();
    // Set last, so that each failure path above leaves the flag at 0 and a later start can try
    // again.
    g_initialised = 1;
    return true;
}

// Stopping a library that is not up ends the process instead of returning false, so the result is
// true whenever the call returns.
bool merilib_finalise() {
    if (!g_initialised) not_initialised();
    // Cleared before the unwind, so code reached from an undo action that checks the flag already
    // sees the library as stopped.
    g_initialised = 0;
    merilib_unwind(MERILIB_RUNGS);
    return true;
}

void merilib_assert_initialised() {
    if (!g_initialised) not_initialised();
}

void merilib_before_fork() {}

// Reads both banks first and then installs the static bank followed by the default one. The order
// matters: the bank that was the default on entry is set last and so is the default again on
// return.
bool merilib_after_fork() {
    mb_bank *default_bank = mb_default_bank();
    mb_bank *static_bank = mb_static_bank();
    ML_ASSERT(default_bank != nullptr, "Default memory bank is NULL");
    ML_ASSERT(static_bank != nullptr, "Static memory bank is NULL");
    // The checks repeat the assertions so that a null bank is not installed if ML_ASSERT returns.
    if (static_bank != nullptr) mb_set_default_bank(static_bank);
    if (default_bank != nullptr) mb_set_default_bank(default_bank);
    return true;
}

const char *merilib_version() { return "1.0"; }

const char *merilib_banner() {
    // __DATE__ is "Mmm dd yyyy"; the banner shows dd-Mmm-yyyy.
    static char banner[160];
    // The text is built on the first call and kept in static storage, so callers get the same
    // pointer each time and must not free it.
    if (banner[0] == '\0') {
        const char *d = __DATE__;
        // A one-digit day is padded with a space in __DATE__, and this turns it into a zero: "Jan
        // 5 2024" becomes "05-Jan-2024". The month is the first three characters and the year
        // starts at offset 7.
        char day[3] = {d[4] == ' ' ? '0' : d[4], d[5], '\0'};
        snprintf(banner, sizeof(banner),
                 "Merilib DLL V1.0 (), compiled rexported on %s-%.3s-%.4s by %s", day, d, d + 7,
                 MERILIB_BUILD_BY);
    }
    return banner;
}

// Each PCRE2 compile already allocates from the default bank through its
// own context, so there are no global hooks to set.
void merilib_set_pcre_hooks() {}

void merilib_register_object_kinds() {
    // Rows go in by table order, which is the order the test reads back by index through ot_get.
    for (const Kind &k : kKinds) ot_add(k.key, k.name, k.dump);
}

// The values stay in force until the next call, so they have to be set before the start or stop
// they are meant for and reset afterwards.
void merilib_set_test_hooks(uint32_t failing_rung, void (*observer)(const char *undo)) {
    g_failing_rung = failing_rung;
    g_observer = observer;
}
