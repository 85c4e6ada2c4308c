// A BLOB header record or header block from disk: the checked record read,
// the header-block read and the upgrade of an older block must answer an
// error or a header, never an assertion. A header read from a record must
// write back as a version 3 record that reads to the same fields; an
// upgraded block must read as the version the upgrade named.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"
#include "fuzz/fuzz_banks.h"

namespace {

bp_settings_t *settings() {
    static bp_settings_t *s = [] {
        fuzz_banks::start(true);
        return bp_settings_create();  // tag width 16
    }();
    return s;
}

bool same_fields(const bp_blob_header_t *a, const bp_blob_header_t *b) {
    return a->length == b->length && a->blocklet_count == b->blocklet_count &&
           a->blob_references == b->blob_references && a->blocklet_references == b->blocklet_references &&
           a->unique_clusters == b->unique_clusters && a->lowest_cluster == b->lowest_cluster &&
           a->highest_cluster == b->highest_cluster && a->sequence_number == b->sequence_number &&
           a->flags == b->flags && a->tag_length == b->tag_length && memcmp(a->tag, b->tag, a->tag_length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    settings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_settings_t *s = settings();
    const uint8_t *cursor = data;
    bp_blob_header_t *h = nullptr;
    ml_error_stack *e = bp_blob_header_read_checked(s, &cursor, size, 7, &h);
    if (e != nullptr) {
        if (cursor != data || h != nullptr) abort();
        ml_error_stack_destroy(e);
    } else {
        uint64_t consumed = uint64_t(cursor - data);
        if (consumed > size || consumed != bp_blob_header_get_record_size(h)) abort();
        std::vector<uint8_t> record;
        bp_blob_header_write_record(h, false, &record, nullptr);
        const uint8_t *c2 = record.data();
        bp_blob_header_t *back = nullptr;
        ml_error_stack *e2 = bp_blob_header_read_checked(s, &c2, record.size(), 7, &back);
        if (e2 != nullptr || !same_fields(h, back) || back->version != 3) abort();
        bp_blob_header_destroy(back);
        bp_blob_header_destroy(h);
    }
    // The same bytes as a header block alone (the tag zero), and upgraded.
    uint8_t tag[16] = {};
    e = bp_blob_header_read(s, data, size, tag, 0, &h);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
    } else {
        bp_blob_header_destroy(h);
    }
    if (size <= 104) {
        uint8_t target[104];
        uint64_t v = bp_blob_header_upgrade_block(data, size, target, sizeof(target));
        if (v != 0) {
            e = bp_blob_header_read(s, target, sizeof(target), tag, 0, &h);
            if (e == nullptr) {
                if (h->version != v) abort();
                bp_blob_header_destroy(h);
            } else if (ml_error_stack_code(e) != 6) {
                abort();
            } else {
                ml_error_stack_destroy(e);
            }
        }
    }
    return 0;
}
