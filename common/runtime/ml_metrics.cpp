// Timing metrics: the registry record around a libcuckoo map (4 slots per
// bucket, CityHash64 of the name, byte equality, memory from the banks),
// recording under the two candidate buckets' locks, and the sorted dump.
#include "common/runtime/ml_metrics.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <libcuckoo/cuckoohash_map.hh>

#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_allocator.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_string_helpers.h"
#include "common/runtime/o_stream.h"

namespace ml::metrics {
namespace {

using Name = std::basic_string<char, std::char_traits<char>, ml::Allocator<char>>;
using Map = libcuckoo::cuckoohash_map<Name, Metric, ml::string::Hash, ml::string::IsEqual,
                                      ml::Allocator<std::pair<const Name, Metric>>, 4>;

// A process records a few dozen names: the table starts small (it grows
// by itself) instead of zero-filling megabytes that a short session never uses.
constexpr size_t kInitialHashPower = 6;
// When the table would have to grow while less than 5% full, libcuckoo throws instead of doubling.
// Such crowding points to a poor hash and not to many names. The callers that insert catch the
// exception and report it.
constexpr double kMinimumLoadFactor = 0.05;
constexpr const char *kDumpMetric = "metrics dump table locked";

// The magic words stand on both sides of the map pointer, so an overrun from either direction or a
// registry already finalised shows up in check().
struct Registry {
    uint32_t magic1;
    Map *map;
    uint32_t magic2;
};

// A plain pointer without a lock: initialise and finalise must run while no other thread records
// or dumps.
Registry *g_registry = nullptr;

bool check() {
    if (g_registry == nullptr) {
        ML_FAIL("Must have already initialised metrics.");
        return false;
    }
    if (g_registry->magic1 != ML_METRICS_MAGIC1) {
        ML_FAIL("Metrics MAG1.");
        return false;
    }
    if (g_registry->magic2 != ML_METRICS_MAGIC2) {
        ML_FAIL("Metrics MAG2.");
        return false;
    }
    return true;
}

// Runs under the map's bucket locks, so it needs no atomics. The sum stops at all ones instead of
// wrapping: the test compares with the room left, since adding first would already overflow.
// Minimum and maximum are tested separately because the first sample of a registered metric has to
// set both.
void add_sample(Metric &m, uint64_t elapsed) {
    m.count++;
    m.sum = m.sum > ~uint64_t{0} - elapsed ? ~uint64_t{0} : m.sum + elapsed;
    if (elapsed < m.minimum) m.minimum = elapsed;
    if (elapsed > m.maximum) m.maximum = elapsed;
}

void add(std::string_view name, uint64_t elapsed) {
    try {
        // For a known name the lambda updates the metric in place. For a new one the lambda is not
        // run and the given Metric is inserted, so it must already contain this first sample:
        // count 1 and the elapsed time in the other three fields.
        g_registry->map->upsert(name, [elapsed](Metric &m) { add_sample(m, elapsed); },
                                Metric{1, elapsed, elapsed, elapsed});
    } catch (const std::exception &e) {
        ML_FAIL("Unexpected libcuckoo exception: %s.", e.what());
    }
}

struct Row {
    Name name;
    Metric m;
};

}  // namespace

void initialise() {
    if (g_registry != nullptr) {
        ML_FAIL("Must not already have initialised metrics.");
        return;
    }
    auto *r = static_cast<Registry *>(mb_allocate(sizeof(Registry)));
    r->magic1 = ML_METRICS_MAGIC1;
    r->map = nullptr;
    r->magic2 = ML_METRICS_MAGIC2;
    try {
        void *place = ml::Allocator<Map>().allocate(1);
        // The map is sized in elements: 4 slots times 2^6 buckets makes room for 256 names before
        // it grows.
        r->map = new (place) Map(size_t{4} << kInitialHashPower);
        r->map->minimum_load_factor(kMinimumLoadFactor);
        r->map->maximum_hashpower(libcuckoo::NO_MAXIMUM_HASHPOWER);
    } catch (const std::exception &e) {
        ML_FAIL("Unhandled exception: %s", e.what());
        mb_free(r);
        return;
    }
    // Published last, so a failure above leaves the pointer null and later calls report a missing
    // registry.
    g_registry = r;
}

void finalise() {
    if (!check()) return;
    Registry *r = g_registry;
    // The dead words are written before the map goes, so a use through a stale pointer fails the
    // check while the memory is still unchanged.
    r->magic1 = ML_METRICS_DEAD1;
    r->magic2 = ML_METRICS_DEAD2;
    // The map was built with placement new in memory from ml::Allocator, so it is destroyed and
    // given back in two separate steps.
    r->map->~Map();
    ml::Allocator<Map>().deallocate(r->map, 1);
    mb_free(r);
    g_registry = nullptr;
}

uint64_t now() {
    // The result is ignored: a missing registry is reported, but the caller still gets a valid
    // clock value.
    check();
    return dt_monotonic_ns();
}

void record(std::string_view name, uint64_t start) {
    if (!check()) return;
    add(name, dt_monotonic_ns() - start);
}

void record_elapsed(std::string_view name, uint64_t elapsed) {
    if (!check()) return;
    add(name, elapsed);
}

void register_metric(std::string_view name) {
    if (!check()) return;
    try {
        // insert leaves an existing entry as it is, so registering a name late does not lose its
        // samples. A new entry has count 0 and stays out of dumps until something is recorded.
        g_registry->map->insert(name, Metric{});
    } catch (const std::exception &e) {
        ML_FAIL("Unexpected libcuckoo exception: %s.", e.what());
    }
}

bool get(std::string_view name, Metric *out) {
    if (!check()) return false;
    // The copy is made under the bucket locks, so the four values belong together. For an unknown
    // name *out is left untouched.
    return g_registry->map->find_fn(name, [out](const Metric &m) { *out = m; });
}

void dump(o_stream *stream, bool reset) {
    if (!check()) return;
    std::vector<Row, ml::Allocator<Row>> rows;
    uint64_t locked_at;
    {
        // Holds every bucket until the end of this block. The block must close before add() below,
        // which takes bucket locks itself and would otherwise wait for its own thread.
        auto table = g_registry->map->lock_table();
        // Read after the lock is taken, so the metric shows how long others were kept out and not
        // how long this thread waited.
        locked_at = dt_monotonic_ns();
        for (auto &entry : table) {
            // Skipping unused entries also keeps the divisions by count below away from zero.
            if (entry.second.count == 0) continue;
            rows.push_back({entry.first, entry.second});
            if (reset) entry.second = Metric{};
        }
    }
    // Added after the copy, so the sample shows up in the next dump and survives a reset done by
    // this one.
    add(kDumpMetric, dt_monotonic_ns() - locked_at);
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.name < b.name; });

    size_t name_width = 0;
    uint64_t widest[5] = {0, 0, 0, 0, 0};  // mean, minimum, maximum, sum, count
    for (const Row &r : rows) {
        name_width = std::max(name_width, r.name.size());
        const uint64_t values[5] = {r.m.sum / r.m.count, r.m.minimum, r.m.maximum, r.m.sum,
                                    r.m.count};
        for (int i = 0; i < 5; i++) widest[i] = std::max(widest[i], values[i]);
    }
    int w[5];
    // Each column is as wide as its largest number. With means 7 and 752 the mean column gets 3
    // digits, and the 7 is padded on the left.
    for (int i = 0; i < 5; i++) w[i] = static_cast<int>(misc_digit_count(widest[i]));
    os_write_str(stream, "Times are in nanoseconds.\n");
    for (const Row &r : rows) {
        os_printf(stream, "%-*s: mean: %*lu  min: %*lu  max: %*lu  sum: %*lu  count: %*lu\n",
                  static_cast<int>(name_width), r.name.c_str(), w[0],
                  static_cast<unsigned long>(r.m.sum / r.m.count), w[1],
                  static_cast<unsigned long>(r.m.minimum), w[2],
                  static_cast<unsigned long>(r.m.maximum), w[3], static_cast<unsigned long>(r.m.sum),
                  w[4], static_cast<unsigned long>(r.m.count));
    }
}

}  // namespace ml::metrics

void ml_metrics_initialise() { ml::metrics::initialise(); }
void ml_metrics_finalise() { ml::metrics::finalise(); }
uint64_t ml_metrics_now() { return ml::metrics::now(); }
// The name becomes a string_view, which measures it with strlen, so it must not be null.
void ml_metrics_record(const char *name, uint64_t start) { ml::metrics::record(name, start); }
void ml_metrics_register(const char *name) { ml::metrics::register_metric(name); }
void ml_metrics_dump(o_stream *stream, bool reset) { ml::metrics::dump(stream, reset); }
