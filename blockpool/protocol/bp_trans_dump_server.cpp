// Dump transaction's server half (see the header).
#include "blockpool/protocol/bp_trans_dump_server.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_maint_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/containers/array.h"
#include "common/network/transact.h"
#include "common/runtime/dg.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/o_stream.h"

namespace {

// Size of the buffer argument() reads into. A longer text is cut there and its tail stays on the
// channel, so lists that may outgrow it are read with whole().
constexpr uint64_t ARGUMENT_LIMIT = 255;
constexpr uint16_t LAST_CHECKED_CHANNEL = 10;

// At most 255 bytes of a channel.
std::string argument(transact_t *t, uint16_t channel) {
    // The buffer gets no terminator; the count from tr_read sets the length. Zero bytes thus
    // survive into the string, which a binary tag needs and which the number parsers have to look
    // for.
    char bytes[ARGUMENT_LIMIT];
    return std::string(bytes, size_t(tr_read(t, channel, bytes, sizeof bytes)));
}

// Every byte waiting on a channel.
std::string whole(transact_t *t, uint16_t channel) {
    uint64_t n = 0;
    uint8_t *bytes = tr_read_all(t, channel, &n);
    if (bytes == nullptr) return {};
    std::string out(reinterpret_cast<char *>(bytes), size_t(n));
    mb_free(bytes);
    return out;
}

// A decimal u32; error 8 with the parser's text and the context line.
ml_error_stack *parse_u32(const std::string &text, uint32_t *value, const char *context) {
    // The parser gets a C string and stops at the first zero byte, so "12", a zero byte and "x"
    // would pass as 12. The search over the full length catches that, and since the parser has no
    // complaint of its own then, a fixed text is used.
    const char *problem = ml_string_parse_u32(text.c_str(), value);
    if (problem == nullptr && text.find('\0') == std::string::npos) return nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "%s",
                                              problem != nullptr ? problem : "Invalid decimal number.");
    ml_error_stack_push(e, "%s", context);
    return e;
}

// A comma list of decimal cluster numbers; error 8 when an item is bad.
ml_error_stack *parse_clusters(const std::string &text, std::vector<uint32_t> *out) {
    out->clear();
    if (text.find('\0') != std::string::npos)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid cluster number list.");
    array *numbers = nullptr;
    ml_error_stack *e = ml_string_parse_u32_list(text.c_str(), ',', &numbers);
    if (e != nullptr) {
        // The list parser's code is replaced so that a bad item is reported as an invalid
        // argument; its text is kept.
        ml_error_stack_set_code(e, BP_ERROR_INVALID_ARGUMENT);
        return e;
    }
    for (uint64_t i = 0; i < array_get_length(numbers); ++i)
        out->push_back(*static_cast<const uint32_t *>(array_get(numbers, i)));
    array_destroy(numbers);
    return nullptr;
}

std::string hex_of(const std::string &bytes) {
    // Two digits per byte and one spare byte, which the resize drops again: three bytes give a
    // buffer of 7 and a text of 6.
    std::string text(2 * bytes.size() + 1, '\0');
    misc_bintohex_buf(bytes.data(), bytes.size(), &text[0], text.size());
    text.resize(2 * bytes.size());
    return text;
}

// The dump types: name, the first channel from which channels up to 10 must
// be empty (0: not checked), and whether the dump lists the pool's BLOBs
// (their tags), whoever stored them. The BLOBs report is the one dump that
// does: the others write counts, the server's own state, or nothing at all
// (a Tag dump names only the tag its client sent).
struct DumpType {
    const char *name;
    uint16_t extra;
    bool lists = false;
};
// Blocklet, for example, takes its arguments from channels 3 to 6, so its entry says 7. Entries
// without a third value get lists = false from the member's default. A new type with arguments
// also needs a branch in ServerDump::run.
const DumpType kTypes[] = {
    {"Tag", 6},          {"BLOBSReport", 4, true}, {"All-Blocklets", 6},    {"BLOBList", 4},
    {"BLOB-Tree-Stats", 0}, {"BLOB-Tree-Free-List", 0}, {"BLOB-Tree", 4},   {"Blocklet", 7},
    {"Cluster", 6},      {"ClusterStats", 4},      {"ClusterCache", 4},     {"ClusterCacheIndex", 0},
    {"ClusterQueue", 0}, {"ClusterTable", 5},      {"ClusterHeaderLog", 0}, {"ClusterHeaderIndex", 0},
    {"Cycle", 6},        {"Find-Blocklet", 4},     {"Index-Tree", 6},       {"Metrics", 4},
    {"RetrieveQueue", 0}, {"WorkQueue", 0},
};

const DumpType *find_type(const std::string &name) {
    for (const DumpType &d : kTypes) {
        // ClusterStats is matched without regard to case, the other names exactly. The result
        // points into the static table.
        if (strcmp(d.name, "ClusterStats") == 0 ? strcasecmp(name.c_str(), d.name) == 0 : name == d.name) return &d;
    }
    return nullptr;
}

// State of one dump request, used by bp_trans_dump_server. The plain pointers are borrowed;
// listing_refusal is owned and freed with the struct unless run() hands it out.
struct ServerDump {
    transact_t *t;
    ml_log *log;
    bp::StoreMaintenance *maintenance;
    bp::StoreSession *session;
    o_stream *stream;
    dg_tuple *tuple;
    ml_observe *observe;
    // The refusal of a dump that lists the pool's BLOBs (NULL: allowed);
    // refused once it was given as the dump's error.
    ml::ErrorStackPtr listing_refusal;
    bool refused = false;

    void publish(const char *name, const std::string &value) {
        if (observe != nullptr) ml_observe_set(observe, name, value.c_str());
    }
    // An option is on when its channel holds exactly this word. An empty channel or another text
    // counts as off and raises no error.
    bool flag(uint16_t channel, const char *set) { return argument(t, channel) == set; }

    ml_error_stack *run(const std::string &name);
};

std::vector<uint8_t> bytes_of(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Returns NULL or an error the caller owns. The order is type, permission, surplus channels,
// arguments, so the maintenance's dump starts only once the checks here have passed, and a refused
// listing is answered before its tag is looked at.
ml_error_stack *ServerDump::run(const std::string &name) {
    const DumpType *type = find_type(name);
    if (type == nullptr) return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Dump type \"%s\" is unknown.", name.c_str());
    if (type->lists && listing_refusal != nullptr) {
        // The release below leaves listing_refusal NULL, so this flag is what tells
        // bp_trans_dump_server to strip the tags and end the connection.
        refused = true;
        return listing_refusal.release();
    }
    if (type->extra != 0) {
        // Data the type has no use for is an error and not ignored: a Cluster request with text on
        // channel 6 is refused, naming that channel.
        for (uint16_t c = type->extra; c <= LAST_CHECKED_CHANNEL; ++c) {
            if (tr_available(t, c) != 0)
                return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Dump type %s received unexpected data on channel %u.",
                                             name.c_str(), unsigned(c));
        }
    }
    bp::DumpRequest r;
    // The table's spelling replaces the client's, so "clusterstats" is compared and passed on as
    // "ClusterStats".
    r.kind = type->name;
    const std::string &kind = r.kind;
    const uint64_t width = maintenance->tag_width(session);
    if (kind == "Tag") {
        const std::string tag = argument(t, 3);
        // The tag is raw bytes and must fill the store's width exactly: with a width of 20, a tag
        // of 19 bytes or an empty one is refused.
        if (tag.size() != width)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Tag width was %lu but should be %lu.",
                                         (unsigned long)tag.size(), (unsigned long)width);
        r.metadata = flag(4, "ListMetaData");
        r.cluster_info = flag(5, "ClusterInfo");
        publish("BLOB Tag", hex_of(tag));
        r.tag = bytes_of(tag);
    } else if (kind == "BLOBSReport") {
        const std::string tag = argument(t, 3);
        // Here the tag is optional: an empty one passes and leaves r.tag empty. A wrong length has
        // its own error code, unlike in the Tag dump.
        if (!tag.empty() && tag.size() != width)
            return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                         "The specified tag was an incorrect length. Expected %lu characters.",
                                         (unsigned long)width);
        r.tag = bytes_of(tag);
    } else if (kind == "All-Blocklets") {
        r.data = flag(3, "DumpData");
        r.metadata = flag(4, "ListMetaData");
        const std::string text = argument(t, 5);
        const std::string context_line =
            "Error parsing received received minimum reference count (" + text + ").";
        if (ml_error_stack *e = parse_u32(text, &r.number, context_line.c_str())) return e;
    } else if (kind == "BLOBList") {
        // Read with whole(), as a list can be longer than 255 bytes. An empty list is an error
        // here, while ClusterTable accepts one.
        const std::string text = whole(t, 3);
        if (text.empty())
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Didn't receive any cluster number arguments.");
        if (ml_error_stack *e = parse_clusters(text, &r.clusters)) return e;
    } else if (kind == "BLOB-Tree") {
        r.nodes = flag(3, "NODES-YES");
    } else if (kind == "Blocklet" || kind == "Cluster") {
        // A Blocklet request has the hash on channel 3, which moves the arguments it shares with
        // Cluster up by one: the number from 3 to 4, DumpData from 4 to 5, ListMetaData from 5 to
        // 6.
        const bool blocklet = kind == "Blocklet";
        const std::string number = whole(t, blocklet ? 4 : 3);
        // Published before it is parsed, so the named value shows a malformed number too.
        publish("Cluster Number", number);
        std::string hash_text;
        if (blocklet) {
            hash_text = whole(t, 3);
            publish("Blocklet Hash", hash_text);
        }
        r.data = flag(blocklet ? 5 : 4, "DumpData");
        r.metadata = flag(blocklet ? 6 : 5, "ListMetaData");
        if (ml_error_stack *e = parse_u32(number, &r.number, "Error parsing received cluster number.")) return e;
        if (blocklet) {
            // Two digits make one byte, and one byte is spare until the resize below: 40 digits
            // give a buffer of 21 and a hash of 20.
            std::vector<uint8_t> hash(hash_text.size() / 2 + 1);
            const char *problem = hash_text.find('\0') != std::string::npos
                                      ? "Invalid hexadecimal text."
                                      : misc_hextobin_buf(hash_text.data(), hash_text.size(), hash.data(), hash.size());
            if (problem != nullptr) {
                ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "%s", problem);
                ml_error_stack_push(e, "Error parsing received blocklet hash.");
                return e;
            }
            hash.resize(hash_text.size() / 2);
            r.hash = std::move(hash);
        }
    } else if (kind == "ClusterStats") {
        r.all = flag(3, "YES");
    } else if (kind == "ClusterTable") {
        r.entire = flag(3, "DumpEntireTable");
        const std::string text = whole(t, 4);
        // Without a list r.clusters stays empty, and the named value reads "All Clusters".
        if (!text.empty()) {
            if (ml_error_stack *e = parse_clusters(text, &r.clusters)) return e;
        }
        publish("Cluster Number", text.empty() ? "All Clusters" : text);
        publish("Dump Cache?", r.entire ? "Yes" : "No");
    } else if (kind == "Cycle") {
        const std::string number = argument(t, 3);
        publish("Cycle Number", number);
        r.data = flag(4, "ListCycleData");
        r.cache = flag(5, "DumpCycleCache");
        if (ml_error_stack *e = parse_u32(number, &r.number, "Error parsing received cycle number.")) return e;
    } else if (kind == "Find-Blocklet") {
        r.what = argument(t, 3);
    } else if (kind == "Index-Tree") {
        r.array = flag(3, "DumpArray");
        r.graph = flag(4, "DumpGraph");
        const std::string text = argument(t, 5);
        // Unlike parse_u32, this error quotes the received text and has no context line.
        if (ml_string_parse_u32(text.c_str(), &r.number) != nullptr || text.find('\0') != std::string::npos)
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "'%s' is not a valid uint32.", text.c_str());
    } else if (kind == "Metrics") {
        // The process's metrics: nothing of the store.
        ml_metrics_dump(stream, flag(3, "ResetMetrics"));
        // Returns before the maintenance's dump, so the tuple sent afterwards is still as
        // dg_create made it.
        return nullptr;
    }
    return maintenance->dump(session, log, r, stream, tuple).release();
}

}  // namespace

// The result speaks of the connection, not of the dump: a dump that fails on a bad argument is
// answered with its error and still gives 0, while a transport failure or a refused listing gives
// 2.
int bp_trans_dump_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance, bp::StoreSession *session,
                         ml_error_stack *listing_refused) {
    dg_tuple *tuple = dg_create();
    // A dump context needs a log: a connection without one lends a silent one.
    ml_log *own = log == nullptr ? ml_log_create(nullptr, "dump", nullptr) : nullptr;
    // The struct owns listing_refused from here on, so it is freed even when the wait below fails.
    ServerDump dump{t,     own != nullptr ? own : log, maintenance, session, tr_get_output_stream(t, 0),
                    tuple, tr_get_observe(t),          ml::ErrorStackPtr(listing_refused)};
    ml_error_stack *e = tr_wait_eoc(t, 1);
    ml_error_stack *error = nullptr;
    if (e == nullptr) {
        const std::string type = argument(t, 1);
        dump.publish("Dump Type", type);
        error = dump.run(type);
        os_flush(dump.stream);
        char text[DG_TUP_SIZE];
        // The results of the reply's writes are dropped; the EOT exchange and tr_next below decide
        // whether the connection still works.
        ml_error_stack_drop(tr_write_string_eoc(t, 3, dg_tup(tuple, text)));
        ml_error_stack_drop(tr_write_u32(t, 1, uint32_t(ml_error_stack_code_or_zero(error))));
        if (error != nullptr) {
            // Logged whole; a client that may not list the pool receives
            // no tag.
            bp_trans_log_error(log, error);
            // A refusal still held means a restricted client whose other dump failed; refused
            // means the refusal itself is the error. Either way the client may not list the pool,
            // so both must be tested.
            if (dump.listing_refusal != nullptr || dump.refused)
                error = bp_maint_server_without_tags(error, maintenance->tag_width(session));
            const char *message = ml_error_stack_text(error, 2);
            if (*message != '\0') ml_error_stack_drop(tr_write(t, 2, message, strlen(message)));
        }
        ml_error_stack_drop(tr_send_eoc(t, 1));
        ml_error_stack_drop(tr_send_eoc(t, 2));
        // Each step runs only if the one before it succeeded, so e keeps the first transport
        // failure.
        e = tr_send_eot(t);
        if (e == nullptr) e = tr_wait_eot(t);
        if (e == nullptr) e = tr_next(t);
    }
    ml_error_stack_drop(error);
    dg_destroy(tuple);
    if (own != nullptr) ml_log_destroy(own);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    // A refused listing is answered, then the connection ends.
    return dump.refused ? 2 : 0;
}

int bp_trans_dump_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANSACTION_DUMP, &result);
    if (m == nullptr) return result;
    // Outside a server's connection (a half run on its own) nothing is refused.
    ml_error_stack *refusal = call->connection == nullptr || bp_server_may_administer(call->connection)
                                  ? nullptr
                                  : bp_server_security_refusal(call->connection, BP_TRANSACTION_DUMP);
    // The refusal passes to bp_trans_dump_server, so it must not be dropped here.
    return bp_trans_dump_server(call->transaction, call->log, m, call->session, refusal);
}
