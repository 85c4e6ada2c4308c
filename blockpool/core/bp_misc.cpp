// Small engine support routines (see bp_misc.h).
#include "blockpool/core/bp_misc.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/containers/array.h"
#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/runtime/version.h"

char *bp_version_string(char *buffer) {
    char version[VERSION_TEXT_SIZE], date[DT_TEXT_SIZE];
    version_format(param_version(), version);
    dt_date_text(param_build_date(), date);
    const char *revision = param_revision();
    if (revision && *revision)
        snprintf(buffer, BP_VERSION_TEXT_SIZE, "%s (%s) r%s", version, date, revision);
    else
        snprintf(buffer, BP_VERSION_TEXT_SIZE, "%s (%s)", version, date);
    return buffer;
}

void bp_write_version_banner(o_stream *stream, bool underline) {
    char version[BP_VERSION_TEXT_SIZE];
    bp_version_string(version);
    std::string line = std::string(param_program_name()) + " " + param_edition() + " " + version;
    os_write_str(stream, line.c_str());
    if (underline) {
        os_write_str(stream, "\n");
        os_write_str(stream, std::string(line.size(), '-').c_str());
        os_write_str(stream, "\n");
    }
}

char *bp_version_text(uint64_t version, uint32_t date, uint64_t revision, char *buffer) {
    char v[VERSION_TEXT_SIZE], d[DT_TEXT_SIZE];
    version_format(uint32_t(version), v);
    // The date may come from a stored file: one no program writes is not a
    // reason to stop, it is shown as unknown.
    if (dt_is_valid(date))
        dt_date_text(date, d);
    else
        snprintf(d, sizeof d, "%s", "unknown date");
    if (version != 0 && revision != 0)
        snprintf(buffer, BP_VERSION_TEXT_SIZE, "%s (%s) r%lu", v, d, (unsigned long)revision);
    else
        snprintf(buffer, BP_VERSION_TEXT_SIZE, "%s (%s)", v, d);
    return buffer;
}

uint64_t bp_revision_number_of(const char *text) {
    if (!text) return 0;
    while (*text && !isdigit((unsigned char)*text)) text++;
    uint64_t value = 0;
    while (isdigit((unsigned char)*text)) {
        uint64_t digit = uint64_t(*text - '0');
        if (value > (UINT64_MAX - digit) / 10) return value;  // stays at the largest prefix
        value = value * 10 + digit;
        text++;
    }
    return value;
}

uint64_t bp_revision_number() { return bp_revision_number_of(param_revision()); }

ml_error_stack *bp_check_terminated() {
    ml_error_stack *e = ms_check_termination();
    if (e) ml_error_stack_set_code(e, BP_ERROR_CANCELLED);
    return e;
}

ml_error_stack *bp_check_block_size(int64_t value) {
    if (value >= 512 && value <= 262144 && value % 512 == 0) return nullptr;
    char size[MISC_TEXT_SIZE];
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The value %ld is not a multiple of %d between %lu and %s.",
                                 (long)value, 512, 512ul, misc_size_exact_text(262144, size));
}

ml_error_stack *bp_check_tag_argument_length(uint64_t length, const bp_settings_t *settings) {
    uint64_t width = bp_settings_get_tag_width(settings);
    if (length == width) return nullptr;
    ml_error_stack *e = ml_error_stack_create(
        BP_ERROR_LOGIC, "The tag argument is not the correct length.\nExpecting %lu characters, got %lu.",
        (unsigned long)(width * 2), (unsigned long)(length * 2));
    ml_error_stack_push(e, "The tag argument contained an error.");
    return e;
}

void bp_shift_buffer(void *words, uint64_t length, uint16_t shift) {
    if (shift == 0) return;
    uint8_t *p = static_cast<uint8_t *>(words);
    for (uint64_t i = 0; i + 1 < length; i += 2) {
        uint16_t w = uint16_t(p[i] | (p[i + 1] << 8));
        w = uint16_t(w + shift);
        p[i] = uint8_t(w);
        p[i + 1] = uint8_t(w >> 8);
    }
}

void bp_run_time_start(bp_run_time *record) {
    dt_tv_now(&record->wall);
    record->monotonic_us = dt_monotonic_us();
}

void bp_run_time_report(o_stream *stream, uint64_t *warnings, const bp_run_time *record) {
    dt_tv end;
    dt_tv_now(&end);
    uint64_t now = dt_monotonic_us();
    bool backwards = now < record->monotonic_us;
    double running = backwards ? 0.0 : double(now - record->monotonic_us) / 1e6;
    char start_text[DT_TEXT_SIZE], end_text[DT_TEXT_SIZE];
    dt_text(record->wall.dt, start_text);
    dt_text(end.dt, end_text);
    os_printf(stream, "\nStarted at %s.%03u\nEnded   at %s.%03u\nRunning time was %.2f seconds.\n", start_text,
              record->wall.usec / 1000, end_text, end.usec / 1000, running);
    double wall = double(dt_diff(end.dt, record->wall.dt)) + (double(end.usec) - double(record->wall.usec)) / 1e6;
    double skew = wall - running;
    if (backwards || skew > 1.0 || skew < -1.0) {
        os_write_str(stream, "W: Clock skew detected.\n");
        if (warnings) (*warnings)++;
    }
}

void bp_memory_report(o_stream *stream) {
    os_printf(stream, "Total memory malloced was %luK.\n", (unsigned long)(mb_peak_bytes(mb_default_bank()) / 1024));
}

void bp_print_index_cache_mode(o_stream *stream, int64_t mode) {
    switch (mode) {
        case 0: os_write_str(stream, "Accessing index directly on disk."); break;
        case 1: break;
        case 2:
        case 3: os_write_str(stream, "Loading entire index into memory."); break;
        case 4: os_write_str(stream, "Accessing index directly on ramdisk."); break;
        default: ML_FAIL("Unknown index cache mode.");
    }
}

bool bp_range_merge(uint64_t offset1, uint64_t length1, uint64_t offset2, uint64_t length2, uint64_t gap,
                    uint64_t *offset, uint64_t *length) {
    uint64_t end1 = offset1 + length1, end2 = offset2 + length2;
    uint64_t low = offset1 < offset2 ? offset1 : offset2;
    uint64_t high = end1 > end2 ? end1 : end2;
    // Distance between the ranges, 0 when they overlap or touch.
    uint64_t distance = 0;
    if (offset2 > end1)
        distance = offset2 - end1;
    else if (offset1 > end2)
        distance = offset1 - end2;
    if (distance <= gap) {
        *offset = low;
        *length = high - low;
        return true;
    }
    *offset = offset1;
    *length = length1;
    return false;
}

uint32_t bp_add_saturated(uint32_t a, uint32_t b, uint32_t maximum) {
    uint32_t sum = a + b;
    if (sum < a || sum > maximum) return maximum;
    return sum;
}

int bp_compare_u32(const void *a, const void *b) {
    uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

ml_error_stack *bp_read_cluster_list_file(bp_message_tally *tally, o_stream *stream, const char *file_name,
                                          array **out) {
    ML_ASSERT(file_name != nullptr, "filename is NULL.");
    ML_ASSERT(out != nullptr, "pp_array is NULL.");
    if (!file_name || !out) return nullptr;
    *out = nullptr;
    array *numbers = array_create(sizeof(uint32_t));
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, file_name, FILE_RDONLY | FILE_TEXT);
    if (e) {
        array_destroy(numbers);
        return e;
    }
    bool invalid = false;
    rope *line = rope_create_cstr("");
    for (uint32_t number = 1;; number++) {
        rope_set_cstr(line, "");
        e = file_read_line(f, line, 81);
        if (e || rope_is_empty(line)) break;
        std::string text(rope_cstr(line), rope_length(line));
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        size_t a = text.find_first_not_of(" \t");
        if (a == std::string::npos) continue;
        text = text.substr(a, text.find_last_not_of(" \t") - a + 1);
        size_t d = text.find_first_of("0123456789");
        const char *reason = nullptr;
        if (d == std::string::npos) {
            reason = "Parse error";
        } else {
            size_t end = text.find_first_not_of("0123456789", d);
            std::string digits = text.substr(d, end == std::string::npos ? std::string::npos : end - d);
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
            uint64_t value = 0;
            bool big = digits.size() > 10;
            for (char c : digits)
                if (!big) value = value * 10 + uint64_t(c - '0');
            if (big || value < 1 || value > 4294967295ull) {
                reason = "Out of range";
            } else {
                uint32_t v = uint32_t(value);
                array_append(numbers, &v);
            }
        }
        if (reason) {
            os_printf(stream, "S: Error parsing cluster number (\"%s\") at line %u: %s.\n", text.c_str(), number, reason);
            if (tally) tally->severe++;
            invalid = true;
        }
    }
    rope_destroy(line);
    ml_error_stack *close = file_close(f);
    e = ml_error_stack_keep_first(e, close);
    if (invalid) {
        if (e) ml_error_stack_destroy(e);
        e = ml_error_stack_create(BP_ERROR_GENERIC, "Invalid entries in cluster list file.");
    }
    if (e || array_get_length(numbers) == 0) {
        array_destroy(numbers);
        return e;
    }
    *out = numbers;
    return nullptr;
}

ml_error_stack *bp_start_named_threads(bp_thread_body body, void *argument, const char *name, uint64_t count) {
    ML_ASSERT(count >= 1 && count <= 1000, "Thread count boundary check.");
    ML_ASSERT(name && strlen(name) <= 10, "Thread name length check.");
    if (count < 1 || count > 1000 || !name || strlen(name) > 10) return nullptr;
    std::vector<ml_thread *> threads;
    for (uint64_t i = 0; i < count; i++) {
        ml_thread *t = ml_thread_create(body, argument, "%s_%lu", name, (unsigned long)i);
        if (!t) break;
        threads.push_back(t);
    }
    if (threads.empty())
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Cannot start any \"%s\" threads.", name);
    for (ml_thread *t : threads) ml_thread_join(t);
    return nullptr;
}

void bp_format_blocklet_flags(char *buffer, const bp_blocklet_flag_counts *c, const uint64_t stitch[2]) {
    struct piece {
        const char *format;
        uint64_t value;
        bool always;
    } pieces[] = {
        {" B%lu", c->blocklets, true},  {" N%lu", c->n, false},
        {" MD%lu", c->metadata, false}, {" H%lu", c->h, false},
        {" P%lu", c->p, false},         {" NL%lu", c->non_linear, false},
        {" U%lu", c->budget_clusters, false},
        {" C", c->possibly_corrupt ? 1u : 0u, false},
        {" S%lu", stitch[1], false},    {" R%lu", stitch[0], false},
    };
    size_t used = strnlen(buffer, BP_BLOCKLET_FLAGS_SIZE);
    for (const piece &p : pieces) {
        if (!p.always && p.value == 0) continue;
        char text[64];
        int n = snprintf(text, sizeof text, p.format, (unsigned long)p.value);
        if (n < 0 || used + size_t(n) >= BP_BLOCKLET_FLAGS_SIZE) return;
        memcpy(buffer + used, text, size_t(n) + 1);
        used += size_t(n);
    }
}
