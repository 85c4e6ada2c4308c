// Verify transactions' server halves (see the header).
#include "blockpool/protocol/bp_trans_verify_server.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_maint_server.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/store/base/bp_maintenance_common.h"
#include "common/network/transact.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_thread.h"

namespace {

constexpr const char *kInvalidAction = "Invalid verify action value.";
constexpr const char *kCancel = "Cancel Transaction";
// The most bytes of a number or word a server half reads from a channel.
constexpr uint64_t kTextLimit = 255;
constexpr uint16_t kFindingsChannel = BP_TRANS_VERIFY2_FINDINGS_CHANNEL;

// At most limit bytes of a channel as text; *whole false when more waited.
std::string read_text(transact_t *t, uint16_t channel, uint64_t limit, bool *whole = nullptr) {
    const uint64_t available = tr_available(t, channel);
    const uint64_t n = available < limit ? available : limit;
    std::string s(n, '\0');
    if (n != 0) s.resize(tr_read(t, channel, s.data(), n));
    if (whole != nullptr) *whole = available <= limit;
    return s;
}

// Strict decimal u32: digits only, no sign, no blanks.
bool parse_u32(const std::string &text, uint32_t *out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

const char *status_word(int32_t status) {
    switch (status) {
        case BP_VERIFY_STATUS_OK: return "OK";
        case BP_VERIFY_STATUS_CORRUPT: return "Corrupt";
        case BP_VERIFY_STATUS_REQUESTED: return "Requested";
        default: return "Error";
    }
}

// A refused request of Verify or VerifyCluster: EOT without a reply.
int refuse_without_reply(transact_t *t, ml_log *log, const char *text) {
    ML_LOG(log, ml_log_level::Notice, "%s", text);
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_next(t);
    ml_error_stack_drop(e);
    return 2;
}

// Whom a half answers: a client that may list the pool, or one that
// receives no BLOB's tag (width: the pool's tag width).
struct Audience {
    bool may_list = true;
    uint64_t width = 0;
};
Audience audience_of(bool may_list, bp::StoreMaintenance *maintenance, bp::StoreSession *session) {
    return Audience{may_list, may_list ? 0 : maintenance->tag_width(session)};
}
// The error (taken) as the audience receives it.
ml_error_stack *told(const Audience &a, ml_error_stack *error) {
    return a.may_list ? error : bp_maint_server_without_tags(error, a.width);
}

// The server's reply: error (logged whole, sent as the audience receives
// it), status word, EOT, next. 0, 1 when the operation failed, 2 when the
// connection failed.
int reply(transact_t *t, ml_log *log, ml_error_stack *error, const char *word, const Audience &audience) {
    const int result = error != nullptr ? 1 : 0;
    if (error != nullptr) bp_trans_log_error(log, error);
    error = told(audience, error);
    bp_trans_reply_error(t, error, 0, 1);
    ml_error_stack_drop(error);
    if (word != nullptr) ml_error_stack_drop(tr_write_string_eoc(t, 2, word));
    return bp_trans_server_finish(t) ? result : 2;
}

void remove_value(transact_t *t, const char *description) {
    ml_error_stack_drop(ml_observe_remove(tr_get_observe(t), description));
}

ml_error_stack *tag_length_error(uint64_t width) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_TAG_LENGTH, "Internal reference #F3F4F5D2.");
    ml_error_stack_push(e, "The specified tag was an incorrect length. Expected %lu characters.",
                        static_cast<unsigned long>(width));
    return e;
}

// ---- the Verify2 operation thread ------------------------------------------

struct Verify2Job {
    bp::StoreMaintenance *maintenance;
    bp::StoreSession *session;
    ml_log *log;
    ml_observe *observe;
    bp::VerifyRequest request;
    volatile uint8_t *cancel;
    bp::VerifyResult result;
    ml_error_stack *error = nullptr;
    std::atomic<bool> done{false};
    // The connection thread waits on this between looks at the client, so
    // the reply leaves as soon as the operation ends.
    std::mutex lock;
    std::condition_variable ended;

    void finish() {
        std::lock_guard<std::mutex> hold(lock);
        done.store(true);
        ended.notify_all();
    }
    void wait_slice() {
        std::unique_lock<std::mutex> hold(lock);
        ended.wait_for(hold, std::chrono::microseconds(BP_TRANS_VERIFY2_POLL_US), [this] { return done.load(); });
    }
};

void verify2_body(void *argument) {
    auto *j = static_cast<Verify2Job *>(argument);
    // The operation thread takes the connection's cancel flag as its own.
    ms_set_thread_cancel_flag(j->cancel);
    j->error = j->maintenance->verify(j->session, j->log, j->observe, j->request, j->cancel, &j->result).release();
    ms_set_thread_cancel_flag(nullptr);
    j->finish();
}

// The bound of a cluster list's text: 11 bytes per allocated cluster ("%u,"
// of the largest number) plus 11.
uint64_t cluster_list_limit(bp::StoreMaintenance *maintenance, bp::StoreSession *session) {
    return 11 * maintenance->highest_cluster(session) + 11;
}

}  // namespace

// ---- lists -----------------------------------------------------------------

void bp_trans_format_u32_list(const uint32_t *list, size_t count, std::string *out) {
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) *out += ',';
        *out += std::to_string(list[i]);
    }
}

ml_error_stack *bp_trans_parse_cluster_numbers(const char *text, size_t length, std::vector<uint32_t> *out) {
    out->clear();
    if (length == 0) return nullptr;
    size_t at = 0;
    while (at <= length) {
        size_t end = at;
        while (end < length && text[end] != ',') ++end;
        uint32_t v = 0;
        if (!parse_u32(std::string(text + at, end - at), &v))
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "\"%.*s\" is not a valid cluster number.",
                                         int(end - at > 32 ? 32 : end - at), text + at);
        out->push_back(v);
        at = end + 1;
    }
    return nullptr;
}

bool bp_trans_verify_repairs(uint32_t actions) {
    constexpr uint32_t kStatisticsMend = BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA;
    if ((actions & kStatisticsMend) == kStatisticsMend) return true;
    if ((actions & (BP_VERIFY_STATISTICS | BP_VERIFY_RCVOL | BP_VERIFY_RCVOL_RESUME)) != 0) return true;
    switch (actions) {
    case 127:  // Full
    case BP_VERIFY_INDEX_CLUSTER_REFERENCES:
    case BP_VERIFY_BLOCKLET_REFERENCES:
    case BP_VERIFY_REPOPULATE_INDEX:
        return true;
    default:
        return false;
    }
}

// ---- server halves ---------------------------------------------------------

int bp_trans_verify_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                           bp::StoreSession *session, ml_error_stack *repair_refused) {
    // The refusal an allowed request does not need, freed with its owner.
    // A client refused repairs may not list the pool either.
    ml::ErrorStackPtr refusal(repair_refused);
    const Audience audience = audience_of(refusal == nullptr, maintenance, session);
    if (ml_error_stack *e = tr_wait_eot(t)) {
        ml_error_stack_drop(e);
        return 2;
    }
    bool whole = true;
    const std::string text = read_text(t, 2, kTextLimit, &whole);
    uint32_t actions = 0;
    if (!whole || (!text.empty() && (!parse_u32(text, &actions) || !bp_verify_actions_valid(actions))))
        return refuse_without_reply(t, log, kInvalidAction);
    if (refusal != nullptr && bp_trans_verify_repairs(actions)) {
        reply(t, log, refusal.release(), status_word(BP_VERIFY_STATUS_ERROR), Audience{});
        return 2;
    }
    // The findings are not sent: the repairs not yet told stay untold.
    bp::VerifyRequest request;
    request.actions = actions;
    bp::VerifyResult found;
    ml_error_stack *error = maintenance->verify(session, log, tr_get_observe(t), request, nullptr, &found).release();
    const int32_t status = found.status;
    ML_ASSERT(status != BP_VERIFY_STATUS_REQUESTED, "Unexpected requested status.");
    return reply(t, log, error, status_word(error != nullptr ? BP_VERIFY_STATUS_ERROR : status), audience);
}

int bp_trans_verify2_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                            bp::StoreSession *session, volatile uint8_t *cancel, ml_error_stack *repair_refused) {
    // The refusal an allowed request does not need, freed with its owner.
    // A client refused repairs may not list the pool either.
    ml::ErrorStackPtr refusal(repair_refused);
    const bool may_list = refusal == nullptr;
    const Audience audience = audience_of(may_list, maintenance, session);
    // The request is whole once channels 0 and 1 ended; a client that ends
    // its half first sent no request.
    ml_error_stack *e = nullptr;
    while (e == nullptr && !(tr_eoc_received(t, 0) && tr_eoc_received(t, 1)) && !tr_eot_received(t))
        e = tr_receive(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    bool whole = true;
    const std::string text = read_text(t, 1, kTextLimit, &whole);
    uint32_t actions = 0;
    bool refused = !tr_eoc_received(t, 1) || !whole || !parse_u32(text, &actions) || !bp_verify_actions_valid(actions);
    if (refused) ML_LOG(log, ml_log_level::Notice, "%s", kInvalidAction);
    ml_error_stack *answer = nullptr;  // the refusal's reply error
    if (!refused && refusal != nullptr && bp_trans_verify_repairs(actions)) {
        answer = refusal.release();
        bp_trans_log_error(log, answer);
        refused = true;
    }
    bool skip_compact = false;
    std::vector<uint32_t> list;
    if (!refused) {
        skip_compact = read_text(t, 3, kTextLimit) == "Yes";
        // The list is bounded by what the pool can name before it is read:
        // a longer one cannot be a list of its clusters.
        const uint64_t n = tr_available(t, 4);
        ml_error_stack *bad = nullptr;
        if (n != 0 && (n > cluster_list_limit(maintenance, session) || !tr_eoc_received(t, 4))) {
            bad = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The cluster list is longer than the pool's clusters allow.");
        } else if (n != 0) {
            const std::string l = read_text(t, 4, n);
            bad = bp_trans_parse_cluster_numbers(l.data(), l.size(), &list);
        }
        if (bad != nullptr) {
            ml_error_stack_push(bad, "Invalid cluster list value.");
            ML_LOG(log, ml_log_level::Notice, "%s", ml_error_stack_text(bad, 1));
            ml_error_stack_drop(bad);
            refused = true;
        }
    }
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ml_error_stack *error = nullptr;
    ml_error_stack *watch = nullptr;
    std::string findings;
    if (!refused) {
        Verify2Job job;
        job.maintenance = maintenance;
        job.session = session;
        job.log = log;
        job.observe = tr_get_observe(t);
        job.request.actions = actions;
        job.request.skip_compact = skip_compact;
        job.request.clusters = std::move(list);
        // The findings go back to the client: to one that may administer,
        // a run by depth tells the repairs no verify has told yet.
        job.request.tell_untold = may_list;
        job.cancel = cancel;
        ml_thread *thread = ml_thread_create(verify2_body, &job, "Verify");
        if (thread == nullptr) {
            ML_LOG(log, ml_log_level::Error, "Cannot start the \"%s\" thread.", "Verify");
            refused = true;
        } else {
            // Watch the client while the operation runs: its cancel byte,
            // its end or a lost connection cancel the verify. Between looks
            // (every slice) the thread waits for the operation's end, so the
            // reply is not held back by the slice.
            while (!job.done.load()) {
                if (tr_eot_received(t)) break;
                bool ready = false;
                watch = tr_wait_receive(t, 0, &ready);
                if (watch == nullptr && !ready) {
                    job.wait_slice();
                    if (job.done.load()) break;
                    watch = tr_wait_receive(t, 0, &ready);
                }
                bool stop = watch != nullptr;
                if (!stop && tr_available(t, 2) != 0) {
                    const std::string bytes = read_text(t, 2, tr_available(t, 2));
                    stop = !bytes.empty() && bytes.back() == 'C';
                }
                if (stop) {
                    ml_observe_set(tr_get_observe(t), kCancel, "TRUE");
                    break;
                }
            }
            ml_thread_join(thread);
            remove_value(t, kCancel);
            status = job.result.status;
            // Filtered as data before they are worded: a client that may
            // not list the pool is told how many BLOBs, not which.
            findings = bp_verify_findings_text(may_list ? job.result.findings
                                                        : bp_verify_findings_without_tags(job.result.findings));
            error = ml_error_stack_keep_first(watch, job.error);
            watch = nullptr;
        }
    }
    if (refused) {
        bp_trans_reply_error(t, answer, 0, 1);
        ml_error_stack_drop(answer);
        ml_error_stack_drop(tr_write_string_eoc(t, 2, "Error"));
        ml_error_stack_drop(tr_wait_eot(t));
        ml_error_stack_drop(tr_send_eot(t));
        ml_error_stack_drop(tr_next(t));
        return 2;
    }
    const int result = error != nullptr ? 1 : 0;
    if (error != nullptr) bp_trans_log_error(log, error);
    error = told(audience, error);
    bp_trans_reply_error(t, error, 0, 1);
    const char *word = status_word(error != nullptr ? BP_VERIFY_STATUS_ERROR : status);
    ml_error_stack_drop(error);
    e = findings.empty() ? nullptr : tr_write_string_eoc(t, kFindingsChannel, findings.c_str());
    if (e == nullptr) e = tr_write_string_eoc(t, 2, word);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_send_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    return result;
}

int bp_trans_verify_blob_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                bp::StoreSession *session, bool may_list) {
    const Audience audience = audience_of(may_list, maintenance, session);
    if (ml_error_stack *e = tr_wait_eot(t)) {
        ml_error_stack_drop(e);
        return 2;
    }
    const uint64_t width = maintenance->tag_width(session);
    uint8_t tag[BP_TAG_WIDTH_MAX];
    if (width == 0 || width > BP_TAG_WIDTH_MAX || tr_available(t, 1) != width || tr_read(t, 1, tag, width) != width)
        return reply(t, log, tag_length_error(width), nullptr, audience);
    ml_observe_set(tr_get_observe(t), "BLOB Tag", bp_maint_server_hex(tag, width).c_str());
    bool valid = false;
    ml_error_stack *error = maintenance->verify_blob(session, log, tr_get_observe(t), tag, width, &valid).release();
    if (error != nullptr && valid) {
        ML_FAIL("Error stack generated with valid BLOB verify.");
        valid = false;
    }
    remove_value(t, "BLOB Tag");
    return reply(t, log, error, valid ? "Valid" : "Fail", audience);
}

int bp_trans_verify_cluster_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                   bp::StoreSession *session, bool may_list) {
    const Audience audience = audience_of(may_list, maintenance, session);
    if (ml_error_stack *e = tr_wait_eot(t)) {
        ml_error_stack_drop(e);
        return 2;
    }
    bool whole = true;
    const std::string action_text = read_text(t, 2, kTextLimit, &whole);
    uint32_t action = BP_VERIFY_ONE_CLUSTER;
    if (!whole || (!action_text.empty() && (!parse_u32(action_text, &action) || !bp_verify_cluster_action_valid(action))))
        return refuse_without_reply(t, log, kInvalidAction);
    const std::string wait_text = read_text(t, 3, kTextLimit, &whole);
    if (!whole || (!wait_text.empty() && wait_text != "Yes" && wait_text != "No"))
        return refuse_without_reply(t, log, "Invalid wait verify value.");
    const bool wait = wait_text != "No";
    const std::string cluster_text = read_text(t, 1, kTextLimit, &whole);
    uint32_t cluster = 0;
    if (!whole || !parse_u32(cluster_text, &cluster)) return refuse_without_reply(t, log, kInvalidAction);
    ml_observe_set(tr_get_observe(t), "Cluster Number", cluster_text.c_str());
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ml_error_stack *error = maintenance->verify_cluster(session, log, action, cluster, wait, &status).release();
    remove_value(t, "Cluster Number");
    return reply(t, log, error, status_word(error != nullptr ? BP_VERIFY_STATUS_ERROR : status), audience);
}

// ---- dispatcher halves -----------------------------------------------------

namespace {

// The refusal of a repairing verify to the call's connection (NULL: it may
// repair, or the half runs outside a server's connection).
ml_error_stack *repair_refusal(const bp_server_session_call_t *call, uint32_t id) {
    if (call->connection == nullptr || bp_server_may_administer(call->connection)) return nullptr;
    return bp_server_security_refusal(call->connection, id);
}

}  // namespace

int bp_trans_verify_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANS_VERIFY_ID, &result);
    return m == nullptr ? result
                        : bp_trans_verify_server(call->transaction, call->log, m, call->session,
                                                 repair_refusal(call, BP_TRANS_VERIFY_ID));
}

int bp_trans_verify2_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANS_VERIFY2_ID, &result);
    if (m == nullptr) return result;
    volatile uint8_t *cancel = call->connection != nullptr ? &call->connection->cancel : ms_get_thread_cancel_flag();
    return bp_trans_verify2_server(call->transaction, call->log, m, call->session, cancel,
                                   repair_refusal(call, BP_TRANS_VERIFY2_ID));
}

int bp_trans_verify_blob_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANS_VERIFY_BLOB_ID, &result);
    return m == nullptr ? result
                        : bp_trans_verify_blob_server(call->transaction, call->log, m, call->session,
                                                      bp_maint_server_may_list(call));
}

int bp_trans_verify_cluster_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp::StoreMaintenance *m = bp_maint_server_maintenance(call, BP_TRANS_VERIFY_CLUSTER_ID, &result);
    return m == nullptr ? result
                        : bp_trans_verify_cluster_server(call->transaction, call->log, m, call->session,
                                                         bp_maint_server_may_list(call));
}
