// The master journal: finds the journal files of a pool at open, lends one
// to each session, takes them back (gathering what was left open into a
// collector), reports what was still open at the last shutdown, and
// quarantines corrupt files.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/ml_quarantine.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/filetype.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/rope.h"

namespace {

constexpr uint32_t kQuarantineDisk = 447;

// "NNNN.dat": the file number, or -1.
int64_t number_of(const std::string &name) {
    if (name.size() != 8 || name.compare(4, 4, ".dat") != 0) return -1;
    int64_t n = 0;
    for (int i = 0; i < 4; i++) {
        if (name[i] < '0' || name[i] > '9') return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

void quarantine_file(bp_master_journal_t *m, ml_log *log, const std::string &path) {
    if (m->quarantine == nullptr) return;
    ml_quarantine_event *event = nullptr;
    std::string name = "corrupt journal file \"" + path + "\"";
    ml_error_stack *e = ml_quarantine_event_create(m->quarantine, log, nullptr, name.c_str(), &event);
    if (e == nullptr) {
        std::vector<uint8_t> image(1 << 20);
        int64_t length = 0;
        e = bp_wrap_load_file(m->statistics, log, true, path.c_str(), image.data(), image.size(), 0, &length, nullptr);
        if (e == nullptr)
            e = ml_quarantine_event_attach(event, log, nullptr, "journal file", image.data(), uint64_t(length));
        if (e == nullptr) e = bp_settings_quarantine(m->settings, event, log);
        int64_t used = 0;
        e = ml_error_stack_keep_first(e, ml_quarantine_event_close(event, log, &used));
        if (m->statistics != nullptr) {
            bp_statistics_add(m->statistics, log, kQuarantineDisk, used);
            bp_statistics_add(m->statistics, log, BP_STAT_DISK, used);
        }
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error quarantining journal \"%s\".", path.c_str());
        if (log) ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__, e);
        ml_error_stack_destroy(e);
    }
}

// Loads one file into a new record.
ml_error_stack *load_file(bp_master_journal_t *m, ml_log *log, uint64_t number) {
    std::string path;
    if (ml_error_stack *e = bp_master_journal_file_name(m, number, &path)) return e;
    bp_journal_t *j = nullptr;
    ml_error_stack *e = bp_journal_open(path.c_str(), log, m->settings, m->statistics, &j);
    if (e != nullptr && ml_error_stack_code(e) != BP_ERROR_CORRUPT) return e;
    if (e != nullptr) {
        m->damaged = true;
        if (log)
            ML_LOG(log, ml_log_level::Warning, "Journal file \"%s\" is corrupt. Internal reference #27E3DAEE.",
                   path.c_str());
        ml_error_stack_destroy(e);
        quarantine_file(m, log, path);
        m->records.push_back({BP_JOURNAL_FILE_CORRUPT, number, nullptr});
        return nullptr;
    }
    m->records.push_back({bp_journal_is_empty(j) ? BP_JOURNAL_FILE_FREE : BP_JOURNAL_FILE_FOUND_OPEN, number, j});
    return nullptr;
}

ml_error_stack *close_all(bp_master_journal_t *m, ml_log *log) {
    ml_error_stack *first = nullptr;
    for (auto &r : m->records) {
        switch (r.state) {
            case BP_JOURNAL_FILE_LENT:
                ML_FAIL("Still active.");
                break;
            case BP_JOURNAL_FILE_CORRUPT:
                ML_ASSERT(r.journal == nullptr, "Should be NULL.");
                break;
            case BP_JOURNAL_FILE_FREE:
            case BP_JOURNAL_FILE_FOUND_OPEN:
            case BP_JOURNAL_FILE_COLLECTOR:
                break;
            default:
                ML_FAIL("Unknown state.");
        }
        if (r.journal != nullptr)
            first = ml_error_stack_keep_first(first, bp_journal_close(r.journal, log, m->read_only));
        r.journal = nullptr;
    }
    m->records.clear();
    return first;
}

void free_master(bp_master_journal_t *m) {
    ml_mutex_destroy(m->mutex);
    m->magic1 = BP_MASTER_JOURNAL_DEAD1;
    m->magic2 = BP_MASTER_JOURNAL_DEAD2;
    delete m;
}

bp_master_journal_record *find(bp_master_journal_t *m, const bp_journal_t *j) {
    for (auto &r : m->records)
        if (r.journal == j) return &r;
    return nullptr;
}

}  // namespace

void bp_master_journal_check(const bp_master_journal_t *m) {
    ML_ASSERT(m != nullptr, "Master journal is NULL.");
    if (m == nullptr) return;
    ML_ASSERT(m->magic1 == BP_MASTER_JOURNAL_MAGIC1, "Master journal mag1.");
    ML_ASSERT(m->magic2 == BP_MASTER_JOURNAL_MAGIC2, "Master journal mag2.");
}

ml_error_stack *bp_master_journal_file_name(const bp_master_journal_t *m, uint64_t number, std::string *out) {
    if (number > BP_MASTER_JOURNAL_MAX_FILE)
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "The Blockpool has %lu journal files, the most it can hold.",
                                     (unsigned long)(BP_MASTER_JOURNAL_MAX_FILE + 1));
    char name[16];
    snprintf(name, sizeof name, "%04lu.dat", (unsigned long)number);
    *out = m->directory + name;
    return nullptr;
}

ml_error_stack *bp_master_journal_set_count(bp_master_journal_t *m, ml_log *log, uint64_t count) {
    bp_states_set(m->states, BP_STATES_MASTER_JOURNAL_COUNT, int64_t(count));
    ml_error_stack *e = bp_states_write(m->states, m->statistics, log, m->states_path.c_str(), false);
    if (e != nullptr) ml_error_stack_push(e, "Error setting master journal count.");
    return e;
}

ml_error_stack *bp_master_journal_open(ml_log *log, const char *pool_directory, bp_settings_t *settings,
                                       bp_statistics_t *st, bp_states_t *states, const char *states_path,
                                       ml_quarantine *quarantine, bp_master_journal_t **out) {
    *out = nullptr;
    bp_master_journal_t *m = new bp_master_journal_t();
    m->magic1 = BP_MASTER_JOURNAL_MAGIC1;
    m->magic2 = BP_MASTER_JOURNAL_MAGIC2;
    ml_error_stack *e = bp_wrap_mutex_create(&m->mutex, 41, "master journal mutex");
    if (e != nullptr) {
        m->mutex = nullptr;
        delete m;
        return e;
    }
    m->directory = std::string(pool_directory) + "journal/";
    m->settings = settings;
    m->statistics = st;
    m->states = states;
    m->states_path = states_path;
    m->quarantine = quarantine;

    bool exists = false;
    e = bp_wrap_path_exists(st, log, m->directory.c_str(), &exists);
    if (e == nullptr && !exists) {
        if (log) ML_LOG(log, ml_log_level::Warning, "Journal directory is missing. Recreating...");
        e = bp_wrap_create_path(st, log, true, m->directory.c_str(), FT_DIRECTORY);
        m->damaged = true;
    }
    dirread *reader = nullptr;
    if (e == nullptr) e = bp_wrap_directory_open(true, m->directory.c_str(), &reader);
    rope *name = rope_create_cstr(nullptr);
    while (e == nullptr) {
        bool end = false;
        uint32_t kind = 0;
        rope_truncate(name, 0);
        e = bp_wrap_directory_next(true, reader, name, &end, &kind);
        if (e != nullptr || end) break;
        std::string n(rope_cstr(name));
        int64_t number = number_of(n);
        if (kind != FT_FILE || number < 0) {
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0 && number_of(n.substr(0, n.size() - 4)) >= 0)
                continue;  // a write cut short; its journal removes it
            if (log) ML_LOG(log, ml_log_level::Warning, "Repository contains foreign file \"%s\".", n.c_str());
            continue;
        }
        e = load_file(m, log, uint64_t(number));
    }
    rope_destroy(name);
    if (reader != nullptr) e = ml_error_stack_keep_first(e, bp_wrap_directory_close(true, reader));
    if (e == nullptr) {
        std::sort(m->records.begin(), m->records.end(),
                  [](const bp_master_journal_record &a, const bp_master_journal_record &b) { return a.number < b.number; });
        int64_t stored = bp_states_get(states, BP_STATES_MASTER_JOURNAL_COUNT);
        int64_t held = int64_t(m->records.size());
        if (stored == 0 && held > 0) {
            e = bp_master_journal_set_count(m, log, uint64_t(held));
            if (log) ML_LOG(log, ml_log_level::Notice, "Master journal count has been set to %ld.", long(held));
        } else if (stored != held) {
            if (log)
                ML_LOG(log, ml_log_level::Warning, "Expected master journal count was %ld, but there are %ld journal files.",
                       long(stored), long(held));
            if (stored > held) m->damaged = true;
        }
    }
    if (e == nullptr) {
        if (bp_settings_get_created_version(settings) <= 115) bp_settings_upgrade_version(settings, log, 116);
        for (const auto &r : m->records)
            if (r.state == BP_JOURNAL_FILE_FOUND_OPEN) {
                if (log) ML_LOG(log, ml_log_level::Warning, "Journal is not empty.");
                break;
            }
    }
    if (e != nullptr) {
        e = ml_error_stack_keep_first(e, close_all(m, log));
        free_master(m);
        return e;
    }
    *out = m;
    return nullptr;
}

ml_error_stack *bp_master_journal_take(bp_master_journal_t *m, ml_log *log, bp_journal_t **out) {
    bp_master_journal_check(m);
    *out = nullptr;
    ml_mutex_hold g(m->mutex);
    // A fenced pool takes no change: a session starting on it can only
    // read, so it gets a journal held in memory, and no file is written or
    // lent whose entries a later write would have to carry.
    bool fenced = false;
    if (ml_error_stack *refused = ml_fence_check(m->directory.c_str())) {
        ml_error_stack_destroy(refused);
        fenced = true;
    }
    for (auto &r : m->records)
        if (!fenced && r.state == BP_JOURNAL_FILE_FREE) {
            r.state = BP_JOURNAL_FILE_LENT;
            *out = r.journal;
            return nullptr;
        }
    std::sort(m->records.begin(), m->records.end(),
              [](const bp_master_journal_record &a, const bp_master_journal_record &b) { return a.number < b.number; });
    uint64_t number = m->records.size();
    for (uint64_t i = 0; i < m->records.size(); i++)
        if (m->records[i].number != i) {
            number = i;
            break;
        }
    std::string path;
    if (ml_error_stack *e = bp_master_journal_file_name(m, number, &path)) return e;
    bp_journal_t *j = nullptr;
    ml_error_stack *e = nullptr;
    if (!m->read_only && !fenced) {
        e = bp_journal_open(path.c_str(), log, m->settings, m->statistics, &j);
        if (e == nullptr) {
            e = bp_master_journal_set_count(m, log, m->records.size() + 1);
            // The file is discarded below: the count goes back to the files
            // there are, so that a later write of the states does not record
            // one that was never made (the next open would call the master
            // journal damaged).
            if (e != nullptr) bp_states_set(m->states, BP_STATES_MASTER_JOURNAL_COUNT, int64_t(m->records.size()));
        }
        if (e != nullptr && j != nullptr) {
            ml_error_stack_drop(bp_journal_close(j, log, true));
            j = nullptr;
        }
        if (e != nullptr && ml_error_stack_code(e) != BP_ERROR_DISK_FULL) return e;
    }
    if (e != nullptr) {
        if (log)
            ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                "No room on the disk for a journal; the session can only read.");
        ml_error_stack_destroy(e);
        e = nullptr;
    }
    if (j == nullptr) {
        // Neither a file nor the count is written: the journal is lent from
        // memory, records nothing and is dropped when given back.
        j = bp_journal_create_unsaved(path.c_str(), m->settings, m->statistics);
    }
    m->records.push_back({BP_JOURNAL_FILE_LENT, number, j});
    *out = j;
    return nullptr;
}

ml_error_stack *bp_master_journal_give_back(bp_master_journal_t *m, ml_log *log, bp_journal_t *j, bool keep_open) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    bp_master_journal_record *r = find(m, j);
    if (r == nullptr) {
        ML_FAIL("Unknown journal.");
        return nullptr;
    }
    if (r->state != BP_JOURNAL_FILE_LENT) {
        ML_FAIL("Journal is not currently active.");
        return nullptr;
    }
    if (bp_journal_is_unsaved(j)) {
        // It recorded nothing: no file, no record.
        m->records.erase(m->records.begin() + (r - m->records.data()));
        return bp_journal_close(j, log, true);
    }
    if (bp_journal_is_empty(j) || !keep_open) {
        r->state = BP_JOURNAL_FILE_FREE;
        return nullptr;
    }
    bp_master_journal_record *collector = nullptr;
    for (auto &c : m->records)
        if (c.state == BP_JOURNAL_FILE_COLLECTOR) collector = &c;
    if (collector == nullptr) {
        r->state = BP_JOURNAL_FILE_COLLECTOR;
        return nullptr;
    }
    ml_error_stack *e = nullptr;
    for (const std::string &tag : bp_journal_open_blobs(j)) {
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(tag.data());
        if (e == nullptr && !bp_journal_is_blob_open(collector->journal, bytes))
            e = bp_journal_open_blob(collector->journal, log, bytes);
    }
    std::vector<uint32_t> clusters;
    for (uint32_t c : bp_journal_open_cluster_list(j))
        if (!bp_journal_is_cluster_open(collector->journal, c)) clusters.push_back(c);
    if (e == nullptr) e = bp_journal_open_clusters(collector->journal, log, clusters);
    if (e == nullptr) e = bp_journal_flush(collector->journal, log);
    if (e == nullptr) e = bp_journal_clear(j, log);
    // A journal that could not be merged keeps its open entries on disk and
    // counts as found open, like one left by a crash.
    r->state = e == nullptr ? BP_JOURNAL_FILE_FREE : BP_JOURNAL_FILE_FOUND_OPEN;
    return e;
}

std::vector<std::string> bp_master_journal_open_blobs(bp_master_journal_t *m) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    std::vector<std::string> out;
    for (const auto &r : m->records)
        if (r.state == BP_JOURNAL_FILE_FOUND_OPEN)
            for (auto &t : bp_journal_open_blobs(r.journal)) out.push_back(t);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<uint32_t> bp_master_journal_open_clusters(bp_master_journal_t *m) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    std::vector<uint32_t> out;
    for (const auto &r : m->records)
        if (r.state == BP_JOURNAL_FILE_FOUND_OPEN)
            for (uint32_t c : bp_journal_open_cluster_list(r.journal)) out.push_back(c);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

uint64_t bp_master_journal_count(bp_master_journal_t *m) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    return m->records.size();
}

void bp_master_journal_set_read_only(bp_master_journal_t *m) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    m->read_only = true;
}

bool bp_master_journal_is_damaged(bp_master_journal_t *m) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    return m->damaged;
}

bool bp_master_journal_is_clean(bp_master_journal_t *m) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    for (const auto &r : m->records)
        if (r.state == BP_JOURNAL_FILE_FOUND_OPEN) return false;
    return true;
}

uint64_t bp_master_journal_size(bp_master_journal_t *m) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    uint64_t total = 0;
    for (const auto &r : m->records)
        if (r.state != BP_JOURNAL_FILE_CORRUPT && r.journal != nullptr) total += bp_journal_size(r.journal);
    return total;
}

ml_error_stack *bp_master_journal_clear(bp_master_journal_t *m, ml_log *log) {
    bp_master_journal_check(m);
    ml_mutex_hold g(m->mutex);
    for (auto &r : m->records) {
        if (r.state == BP_JOURNAL_FILE_CORRUPT) {
            std::string path;
            ml_error_stack *e = bp_master_journal_file_name(m, r.number, &path);
            if (e == nullptr) e = bp_journal_reset(path.c_str(), log, m->settings, m->statistics);
            if (e == nullptr) e = bp_journal_open(path.c_str(), log, m->settings, m->statistics, &r.journal);
            if (e != nullptr) return e;
            r.state = BP_JOURNAL_FILE_FREE;
        } else if (r.state == BP_JOURNAL_FILE_FOUND_OPEN) {
            ml_error_stack *e = bp_journal_clear(r.journal, log);
            if (e == nullptr) e = bp_journal_flush(r.journal, log);
            if (e != nullptr) return e;
            r.state = BP_JOURNAL_FILE_FREE;
        }
    }
    if (ml_error_stack *e = bp_master_journal_set_count(m, log, m->records.size())) return e;
    m->damaged = false;
    return nullptr;
}

ml_error_stack *bp_master_journal_close(bp_master_journal_t *m, ml_log *log) {
    bp_master_journal_check(m);
    ml_error_stack *e = nullptr;
    {
        ml_mutex_hold g(m->mutex);
        e = close_all(m, log);
    }
    free_master(m);
    return e;
}
