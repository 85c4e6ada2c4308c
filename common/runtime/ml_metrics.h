// Timing metrics: one process-wide registry of named timing statistics in
// nanoseconds (count, saturating sum, minimum, maximum), kept in a
// concurrent cuckoo hash map so that many threads record at little cost.
// Created by the library start and destroyed by its stop; every operation
// but initialise asserts that the registry exists.
//
// Invariants: a metric's minimum is all ones and its maximum 0 while its
// count is 0; recording allocates only the first time a name is seen; a
// dump holds the whole map locked only while it copies the entries.
#pragma once

#include <stdint.h>

#include <string_view>

struct o_stream;

constexpr uint32_t ML_METRICS_MAGIC1 = 0x07F101DC;
constexpr uint32_t ML_METRICS_MAGIC2 = 0xED0535E5;
constexpr uint32_t ML_METRICS_DEAD1 = 0xF80EFE23;
constexpr uint32_t ML_METRICS_DEAD2 = 0x12FACA1A;

void ml_metrics_initialise();
void ml_metrics_finalise();
uint64_t ml_metrics_now();
void ml_metrics_record(const char *name, uint64_t start);
void ml_metrics_register(const char *name);
void ml_metrics_dump(o_stream *stream, bool reset);

namespace ml::metrics {

struct Metric {
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t minimum = ~uint64_t{0};
    uint64_t maximum = 0;
};

void initialise();
void finalise();
uint64_t now();
void record(std::string_view name, uint64_t start);
// Records an elapsed time already measured.
void record_elapsed(std::string_view name, uint64_t elapsed);
void register_metric(std::string_view name);
void dump(o_stream *stream, bool reset);
// The values recorded under a name; false when the name is unknown.
bool get(std::string_view name, Metric *out);

}  // namespace ml::metrics
