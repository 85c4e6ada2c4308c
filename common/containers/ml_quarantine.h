// Quarantine: evidence of damaged data kept for later analysis. Under one
// top-level directory each event gets a directory of its own, into which
// files are moved ("preserve") or memory blocks written ("attach"), each
// with a text file describing it, within a byte quota and a limit on the
// number of events. Event directories are made 0700 and captured files
// 0600: they hold damaged backup data at predictable names.
//
// Many threads may capture into one quarantine at once: each capture holds
// the manager's lock in shared mode and claims its bytes with a
// compare-and-swap, so two captures never claim the same bytes. One event
// is used by one thread at a time.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/containers/ml_file_path.h"

struct ml_error_stack;
struct ml_log;
struct mutex_shared;
struct rope;

constexpr uint32_t ML_QUARANTINE_MAGIC1 = 0x6BE9A46D;
constexpr uint32_t ML_QUARANTINE_MAGIC2 = 0x982616FE;
constexpr uint32_t ML_QUARANTINE_DEAD1 = 0x94165B92;
constexpr uint32_t ML_QUARANTINE_DEAD2 = 0x67D9E901;
constexpr uint32_t ML_QUARANTINE_EVENT_MAGIC1 = 0xE9DE13D7;
constexpr uint32_t ML_QUARANTINE_EVENT_MAGIC2 = 0x3830C642;
constexpr uint32_t ML_QUARANTINE_EVENT_DEAD1 = 0x1621EC28;
constexpr uint32_t ML_QUARANTINE_EVENT_DEAD2 = 0xC7CF39BD;
constexpr int64_t ML_QUARANTINE_EVENTS_UNLIMITED = -1;

struct ml_quarantine {
    uint32_t magic1;
    ml_file_path top;  // absolute, with its trailing '/'
    uint64_t quota;
    std::atomic<int64_t> usage;
    mutex_shared *lock;
    std::atomic<int64_t> event_count;
    int64_t event_limit;
    uint32_t magic2;
};

struct ml_quarantine_event {
    uint32_t magic1;
    ml_quarantine *manager;
    rope *directory_name;
    rope *event_name;
    int64_t bytes_used;
    ml_file_path directory;  // top-level + directory name + '/'
    uint32_t captures;
    uint32_t magic2;
};

ml_error_stack *ml_quarantine_create(ml_log *log, void *spare, const char *top, uint64_t quota,
                                     int64_t event_limit, ml_quarantine **out);
void ml_quarantine_destroy(ml_quarantine *q);
int64_t ml_quarantine_get_disk_usage(const ml_quarantine *q);
ml_error_stack *ml_quarantine_event_create(ml_quarantine *q, ml_log *log, void *spare,
                                           const char *name, ml_quarantine_event **out);
// Moves an existing file into the event.
ml_error_stack *ml_quarantine_event_preserve(ml_quarantine_event *event, ml_log *log, void *spare,
                                             const char *description, const char *path);
// Writes a memory block into the event.
ml_error_stack *ml_quarantine_event_attach(ml_quarantine_event *event, ml_log *log, void *spare,
                                           const char *description, const void *data,
                                           uint64_t size);
// Deletes the event's directory when nothing was captured; frees the event.
ml_error_stack *ml_quarantine_event_close(ml_quarantine_event *event, ml_log *log,
                                          int64_t *bytes_used);
