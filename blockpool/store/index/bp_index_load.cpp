// The parallel index load (see the header).
#include "blockpool/store/index/bp_index_load.h"

#include <atomic>
#include <memory>
#include <vector>

#include "blockpool/core/bp_settings.h"
#include "blockpool/store/index/bp_index.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_kvparam.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/ml_thread_wrap.h"
#include "common/runtime/o_stream.h"

namespace bp {
namespace {

constexpr uint64_t kStackSize = 524288;
constexpr const char *kKey = "blocklet_index.load_threads";

void print_help(o_stream *out) {
    // The text goes through "%s", so a percent sign added to it later is printed as it stands and
    // not read as a format.
    os_printf(out, "%s",
              "Blocklet Index Configuration (blocklet_index section)\n"
              "-----------------------------------------------------\n"
              "load_threads\n"
              "  The number of threads to use when loading the index.\n");
}

// Registered at start-up, removed at exit.
struct Help {
    // Registration is handed this member's address, so the record lives in the static object and
    // stays valid until the destructor unregisters it.
    ml::kvparam::Documentation record;
    Help() { ml::kvparam::register_documentation(&record, print_help); }
    ~Help() { ml::kvparam::unregister_documentation(&record); }
} help;

class IndexLoadThread : public ml::IRunnable {
public:
    IndexLoadThread(bp_index *index, ml_log *log, ml_progress *progress, std::atomic<uint32_t> *next, uint32_t count)
        : index_(index), log_(log), progress_(progress), next_(next), count_(count) {}
    // Frees an error that nobody collected; after take_error the pointer is null and nothing is
    // freed twice.
    ~IndexLoadThread() override {
        if (error_ != nullptr) ml_error_stack_destroy(error_);
    }
    void run() override {
        for (;;) {
            // fetch_add gives each caller a different number. With 4 cycles and 16 threads, the
            // values 0 to 3 are loaded and a thread that draws 4 or more returns at once.
            uint32_t c = next_->fetch_add(1);
            if (c >= count_) return;
            bp_cycle_lock lock;
            bp_index_lock_cycle(index_, &lock, c);
            ml_error_stack *e = bp_index_load_cycle(index_, log_, &lock);
            // The lock is released before any error is acted on, so a worker that stops does not
            // leave its cycle locked.
            if (bp_cycle_lock_is_locked(&lock)) bp_index_unlock(index_, log_, &lock);
            // Only a cycle that loaded is counted. The update can itself return an error, which
            // ends this worker just as a failed load does.
            if (e == nullptr) e = ml_progress_add_check(progress_, 1);
            if (e != nullptr) {
                error_ = e;
                return;
            }
        }
    }
    // Passes ownership to the caller. It takes no lock, so call it only after the thread is
    // joined.
    ml_error_stack *take_error() {
        ml_error_stack *e = error_;
        error_ = nullptr;
        return e;
    }

private:
    bp_index *index_;
    ml_log *log_;
    ml_progress *progress_;  // shared by the workers; its mutex guards the count
    std::atomic<uint32_t> *next_;
    uint32_t count_;
    ml_error_stack *error_ = nullptr;
};

}  // namespace
}  // namespace bp

uint32_t bp_index_load_thread_count(bp_index *index, ml_log *log) {
    int64_t files = bp_settings_get_integer(index->settings, BP_SETTINGS_INDEX_FILE_COUNT);
    // A file count of 2 gives 8 threads; zero or a negative count is treated as 1 and gives 4.
    uint32_t fallback = uint32_t((files < 1 ? 1 : files) * 4);
    // A process that loaded no parameters has none to give.
    if (!ml::kvparam::is_initialised()) return fallback;
    try {
        // The bounds keep the cast lossless and refuse 0, which would start no workers and leave
        // every cycle unloaded.
        return uint32_t(ml::kvparam::get_integer(bp::kKey, 1, 0xFFFFFFFFll));
    } catch (ml::ErrorStack &e) {
        ml_error_stack *s = e.take();
        // An absent key is normal and falls back silently; other errors are logged as a Warning
        // first.
        if (s != nullptr && ml_error_stack_code(s) != ML_ERROR_NOT_FOUND && log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "Failed to parse a valid index load thread count. Defaulting to %u threads. %s", fallback,
                   ml_error_stack_text(s, 3));
        if (s != nullptr) ml_error_stack_destroy(s);
    }
    return fallback;
}

ml_error_stack *bp_index_load_parallel(bp_index *index, ml_log *log) {
    bp_index_check(index);
    if (bp_index_is_loaded(index)) return nullptr;
    uint32_t threads = bp_index_load_thread_count(index, log);
    uint32_t count = bp_index_get_cycle_count(index);
    ml_progress *progress = bp_index_progress_begin(log, count, "Loading blocklet index (with %u threads)", threads);
    // Workers hold a pointer to this local, so every started thread must be joined before the
    // function returns.
    std::atomic<uint32_t> next{0};
    using Worker = ml::ThreadWrap<bp::IndexLoadThread>;
    std::vector<std::unique_ptr<Worker>> workers;
    ml_error_stack *result = nullptr;
    try {
        for (uint32_t t = 0; t < threads; t++) {
            workers.push_back(
                std::make_unique<Worker>("index_load", bp::kStackSize, index, log, progress, &next, count));
            workers.back()->start();
        }
    } catch (ml::ErrorStack &e) {
        result = e.take();
        workers.pop_back();  // the one that did not start
        next = count;        // the others stop at their next cycle
    }
    for (auto &w : workers) {
        w->join();
        ml_error_stack *e = w->runnable().take_error();
        if (e == nullptr) continue;
        // The first error in worker order is returned, not the earliest in time. A start failure
        // already in result takes precedence, and the errors not returned are destroyed here.
        if (result == nullptr) result = e;
        else ml_error_stack_destroy(e);
    }
    // The workers point at progress, so they go before it is ended.
    workers.clear();
    bp_index_progress_end(progress, result);
    if (result == nullptr) bp_index_set_loaded(index);
    return result;
}
