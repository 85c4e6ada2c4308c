// corvane_bpadmin: the report commands. "report" prints a generated report
// (its fields by name, then the statistics and states by name; or the
// connections report in XML), "blobs-report" the BLOBs report and
// "dump" a diagnostic dump streamed from a server (a Tag dump's tag is
// given as hexadecimal text and sent as the tag's bytes).
//
// Invariants: output goes to the command's out stream as the operation
// writes it; the report's date fields print as dates; an operation's error
// is printed as its text and gives exit status 1, bad arguments give 2. A
// report whose pool could not be opened (fenced and its reopen failed, or
// never opened since the server's start) is still served with what needs
// no pool, its Blockpool line the open's refusal, and gives exit status 1.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "bpadmin/bpadmin.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/store/maint/bp_report.h"
#include "common/runtime/datetime.h"
#include "common/runtime/dg.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

void write_file(void *object, const void *bytes, uint64_t length) {
    fwrite(bytes, 1, size_t(length), static_cast<FILE *>(object));
}
void flush_file(void *object) { fflush(static_cast<FILE *>(object)); }

// An output stream over one of the command's files.
struct FileStream {
    explicit FileStream(FILE *f) : stream(os_create()) { os_att(stream, f, write_file, flush_file); }
    ~FileStream() {
        os_flush(stream);
        os_destroy(stream);
    }
    FileStream(const FileStream &) = delete;
    FileStream &operator=(const FileStream &) = delete;
    o_stream *stream;
};

int failed(bpadmin_t *admin, ml_error_stack *e) {
    if (e == nullptr) return 0;
    const ml::ErrorStackPtr owned(e);
    fprintf(admin->err, "%s\n", ml_error_stack_text(e, 2));
    return 1;
}

bool no_session(bpadmin_t *admin) {
    if (admin->session != nullptr) return false;
    fprintf(admin->err, "No Blockpool session.\n");
    return true;
}

struct TypeName {
    const char *name;
    uint32_t type;
};
const TypeName kTypes[] = {{"Full", BP_REPORT_FULL},         {"Summary", BP_REPORT_SUMMARY},
                           {"Quick", BP_REPORT_QUICK},       {"Index", BP_REPORT_INDEX},
                           {"Settings", BP_REPORT_SETTINGS}, {"Stats", BP_REPORT_STATS}};

void print_date(FILE *out, const char *name, uint32_t value, const char *unset) {
    char text[DT_TEXT_SIZE];
    fprintf(out, "%-33s= %s\n", name, value == 0 ? unset : dt_text(value, text));
}

// The fields that hold packed dates (build dates) and a packed date-time
// (the last structure upgrade) print as such; false for any other field,
// and for a value that is no valid date (printed as its number).
bool date_text(uint32_t field, uint64_t value, char *text) {
    const bool date = field == 2 || field == 6 || field == 88, time = field == 91;
    if ((!date && !time) || value > UINT32_MAX || !dt_is_valid(dt_t(value))) return false;
    if (date) dt_date_text(dt_t(value), text);
    else dt_text(dt_t(value), text);
    return true;
}

void print_report(FILE *out, const bp_report_t *r, uint32_t type) {
    fprintf(out, "%s report of %s\n", bp_report_type_name(type), bp_report_get_text(r));
    print_date(out, "Blockpool creation", r->creation_time, "Unknown.");
    print_date(out, "Blockpool last structure upgrade", r->upgrade_time, "None.");
    print_date(out, "Blockpool opened", r->open_time, "Unknown.");
    print_date(out, "Blockpool server start", r->server_start_time, "Not running.");
    if (bp_report_get_fences(r)[0] != '\0') fprintf(out, "%-33s= %s\n", "Blockpool fences", bp_report_get_fences(r));
    if (bp_report_get_room(r)[0] != '\0') fprintf(out, "%-33s= %s\n", "Blockpool disk room", bp_report_get_room(r));
    for (uint32_t i = 0; i < BP_REPORT_FIELD_COUNT; ++i) {
        if (r->fields[i] == 0) continue;
        const char *name = bp_report_field_name(i);
        char when[DT_TEXT_SIZE];
        if (name != nullptr && date_text(i, r->fields[i], when))
            fprintf(out, "%-52s = %s\n", name, when);
        else if (name != nullptr)
            fprintf(out, "%-52s = %lu\n", name, (unsigned long)r->fields[i]);
        else
            fprintf(out, "Field %-46u = %lu\n", i, (unsigned long)r->fields[i]);
    }
    for (uint32_t i = 0; i < BP_REPORT_STATISTIC_COUNT; ++i) {
        char name[256];
        if (r->statistics[i] != 0 && bp_statistics_get_name(i, name))
            fprintf(out, "%-40s = %ld\n", name, (long)r->statistics[i]);
    }
    for (uint32_t i = 0; i < BP_REPORT_STATE_COUNT; ++i) {
        const char *name = bp_states_name_of(i);
        if (r->states[i] != 0 && name != nullptr) fprintf(out, "%-40s = %ld\n", name, (long)r->states[i]);
    }
}

// "dump Tag HEX [ListMetaData|DontListMetaData] [ClusterInfo|NoClusterInfo]":
// the server takes the tag's bytes and both flags, so the hexadecimal text
// becomes the session's tag width of bytes and a flag not given its
// "Dont"/"No" form. 0, or 2 after a usage message.
int tag_arguments(bpadmin_t *admin, uint64_t width, std::vector<std::string> *arguments) {
    static const char kUsage[] = "usage: dump Tag HEX [ListMetaData|DontListMetaData] [ClusterInfo|NoClusterInfo]\n";
    std::vector<std::string> &a = *arguments;
    const std::string hex = a.empty() ? std::string() : a[0];
    std::string tag(size_t(width), '\0');
    if (a.empty() || a.size() > 3 || width == 0 || hex.size() != 2 * width ||
        misc_hextobin_buf(hex.data(), hex.size(), tag.data(), tag.size()) != nullptr) {
        fprintf(admin->err, "The tag must be %lu hexadecimal digits.\n%s", static_cast<unsigned long>(2 * width),
                kUsage);
        return 2;
    }
    std::string metadata = "DontListMetaData", cluster_info = "NoClusterInfo";
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "ListMetaData" || a[i] == "DontListMetaData") {
            metadata = a[i];
        } else if (a[i] == "ClusterInfo" || a[i] == "NoClusterInfo") {
            cluster_info = a[i];
        } else {
            fprintf(admin->err, "Unknown Tag dump flag \"%s\".\n%s", a[i].c_str(), kUsage);
            return 2;
        }
    }
    a = {tag, metadata, cluster_info};
    return 0;
}

bool interrupted(void *user) { return *static_cast<volatile sig_atomic_t *>(user) != 0; }

}  // namespace

int bpadmin_report(bpadmin_t *admin, int argc, char **argv) {
    const char *which = argc > 1 ? argv[1] : "Summary";
    if (argc > 2 || strcmp(which, "--help") == 0) {
        fprintf(argc > 2 ? admin->err : admin->out,
                "usage: report [Full|Summary|Quick|Index|Settings|Stats|Connections]\n");
        return argc > 2 ? 2 : 0;
    }
    if (no_session(admin)) return 1;
    if (strcasecmp(which, "Connections") == 0) {
        FileStream out(admin->out);
        int status = failed(admin, bp_handle_connections_report(admin->session, out.stream));
        os_write_str(out.stream, "\n");
        return status;
    }
    for (const TypeName &t : kTypes) {
        if (strcasecmp(which, t.name) != 0) continue;
        bp_report_t *report = bp_report_create();
        ml_error_stack *e = bp_handle_report(admin->session, bp_session_handle_get_log(admin->session), t.type, report);
        if (e == nullptr) print_report(admin->out, report, t.type);
        bp_report_destroy(report);
        return failed(admin, e);
    }
    fprintf(admin->err, "Unknown report type \"%s\".\n", which);
    return 2;
}

int bpadmin_blobs_report(bpadmin_t *admin, int argc, char **argv) {
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "--help") == 0)) {
        fprintf(argc > 2 ? admin->err : admin->out, "usage: blobs-report [TAG]\n");
        return argc > 2 ? 2 : 0;
    }
    if (no_session(admin)) return 1;
    FileStream out(admin->out);
    return failed(admin, bp_handle_blob_report(admin->session, out.stream, argc == 2 ? argv[1] : "",
                                               bp_session_handle_get_log(admin->session)));
}

int bpadmin_dump(bpadmin_t *admin, int argc, char **argv) {
    if (argc < 2 || argc > 2 + int(BP_DUMP_MAX_ARGUMENTS) || strcmp(argv[1], "--help") == 0) {
        fprintf(argc < 2 || argc > 2 ? admin->err : admin->out,
                "usage: dump TYPE [ARGUMENT ...] (at most %u arguments; SIGINT cancels)\n", BP_DUMP_MAX_ARGUMENTS);
        return argc == 2 ? 0 : 2;
    }
    if (no_session(admin)) return 1;
    if (bp_session_handle_get_type(admin->session) != BP_SESSION_HANDLE_TYPE_REMOTE) {
        fprintf(admin->err, "A dump needs a session on a server.\n");
        return 1;
    }
    std::vector<std::string> arguments(argv + 2, argv + argc);
    if (strcmp(argv[1], "Tag") == 0) {
        const int status = tag_arguments(admin, bp_session_handle_get_tag_length(admin->session), &arguments);
        if (status != 0) return status;
    }
    dg_tuple tuple{};
    bp_dump_cancel_t cancel{interrupted, const_cast<sig_atomic_t *>(admin->interrupted)};
    FileStream out(admin->out);
    ml_error_stack *e =
        bp_trans_dump_send(out.stream, &tuple, bp_client_get_transaction(bp_session_handle_get_client(admin->session)),
                           argv[1], arguments, admin->interrupted != nullptr ? &cancel : nullptr);
    os_flush(out.stream);
    if (dg_error_count(&tuple) != 0 || tuple.warnings != 0) {
        char text[DG_STR_SIZE];
        fprintf(admin->err, "%s\n", dg_str(&tuple, text));
    }
    return failed(admin, e);
}

int bpadmin_report_unopened(bpadmin_t *admin, const bpadmin_connection_t *connection, int argc, char **argv,
                            ml_error_stack *open_error) {
    const ml::ErrorStackPtr refused(open_error);
    const char *which = argc > 1 ? argv[1] : "Summary";
    const TypeName *type = nullptr;
    for (const TypeName &t : kTypes)
        if (argc <= 2 && strcasecmp(which, t.name) == 0) type = &t;
    if (type == nullptr) {
        // No pool report: as any command whose session did not open.
        bpadmin_print_error(admin, ml_error_stack_copy(open_error));
        return 1;
    }
    bp_report_t *report = bp_report_create();
    ml_error_stack *e = nullptr;
    if (!connection->local.empty()) {
        // This process's own parts and its record of the pool's fences.
        rope_set_cstr(report->text, connection->local.c_str());
        report->fields[5] = param_version();
        report->fields[6] = param_build_date();
        report->fields[7] = bp_revision_number();
        rope_set_cstr(report->fences, bp_blockpool_fence_record_text(connection->local.c_str()).c_str());
    } else {
        // A connection that opens nothing; one the server refuses (as the
        // open was) adds nothing to the open's error.
        bpadmin_session_t bare;
        ml_error_stack *unconnected = bpadmin_connect(connection, &bare);
        if (unconnected == nullptr) {
            e = bp_trans_report_client(bp_client_get_transaction(bp_handle_get_client(bare.handle)), type->type,
                                       report);
            bpadmin_disconnect(&bare);
        } else {
            ml_error_stack_drop(unconnected);
            bpadmin_print_error(admin, ml_error_stack_copy(open_error));
            bp_report_destroy(report);
            return 1;
        }
    }
    if (e == nullptr) {
        print_report(admin->out, report, type->type);
        // The Blockpool's part: why it is not open (its fence and cause,
        // the failed reopen and the next try, as the open answered them).
        std::string why;
        for (const char *c = ml_error_stack_text(open_error, 1); *c != '\0'; ++c) {
            if (*c != '\n' && *c != ' ') why += *c;
            else if (!why.empty() && why.back() != ' ') why += ' ';
        }
        while (!why.empty() && why.back() == ' ') why.pop_back();
        fprintf(admin->out, "%-33s= Not open: %s\n", "Blockpool", why.c_str());
    }
    bp_report_destroy(report);
    bpadmin_print_error(admin, ml_error_stack_copy(open_error));
    if (e != nullptr) bpadmin_print_error(admin, e);
    return 1;
}
