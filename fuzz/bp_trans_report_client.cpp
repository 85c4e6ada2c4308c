// Fuzz harness: the client halves of the report and dump transactions
// reading a server's reply over an in-memory transaction. The first byte
// picks the half (Report, BLOBReport, ConnectionsReport, Dump); the rest is
// a list of channel writes (channel byte modulo 32, length byte, bytes) that
// the server sends before its EOT. Every reply ends in a result, never an
// assertion or a read past what was sent; outputs change only on success.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "blockpool/store/maint/bp_report.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/engine/bp_trans_report.h"
#include "common/runtime/dg.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::Pair pair;
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kNever);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    transact_t *me = pair.me;
    switch (data[0] % 4) {
    case 0: {
        bp_report_t *report = bp_report_create();
        report->fields[7] = 77;
        ml_error_stack *e = bp_trans_report_client(me, BP_REPORT_SUMMARY, report);
        if (e != nullptr && report->fields[7] != 77) abort();
        ml_error_stack_drop(e);
        bp_report_destroy(report);
        break;
    }
    case 1: {
        bp_blob_report_batch_t batch;
        batch.root = "kept";
        ml_error_stack *e = bp_trans_blob_report_client(me, 20, std::string(20, 'a'), 1, &batch);
        if (e != nullptr && batch.root != "kept") abort();
        if (e == nullptr && batch.rows.size() > BP_BLOB_REPORT_BATCH * 1000) abort();
        for (const bp_report_blob_row_t &row : batch.rows)
            if (row.tag_length != 20) abort();
        ml_error_stack_drop(e);
        break;
    }
    case 2: {
        uint32_t time = 5;
        std::vector<bp_connections_record_t> records;
        ml_error_stack *e = bp_trans_connections_report_client(me, &time, &records);
        if (e != nullptr && (time != 5 || !records.empty())) abort();
        ml_error_stack_drop(e);
        break;
    }
    default: {
        rope *text = rope_create_cstr(nullptr);
        o_stream *out = os_create();
        os_att_rope(out, text);
        dg_tuple tuple{};
        ml_error_stack_drop(bp_trans_dump_send(out, &tuple, me, "Metrics", {"NoResetMetrics"}));
        os_destroy(out);
        rope_destroy(text);
        break;
    }
    }
    return 0;
}
