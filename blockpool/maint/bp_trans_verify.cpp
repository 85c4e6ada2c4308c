// Verify transactions and the verify session-handle operations (see the
// header).
#include "blockpool/maint/bp_trans_verify.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_transaction.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/maint/bp_maint_trans.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_component.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_thread.h"

namespace {

// Goes to the server's log only; the text is never sent to the client.
constexpr const char *kInvalidAction = "Invalid verify action value.";
// Name of the value that bp_trans_verify2_server sets to "TRUE" on the transaction's observe to
// ask a running verify to stop. It is removed again after the join, so a later transaction on the
// same connection does not start out cancelled.
constexpr const char *kCancel = "Cancel Transaction";
// The most bytes of a number or word a server half reads from a channel.
constexpr uint64_t kTextLimit = 255;
// A Verify2 reply names what the run found on this channel, before the
// status word; a client takes at most kFindingsLimit bytes of it.
constexpr uint16_t kFindingsChannel = 5;
// The client applies this cap through read_text without asking whether more waited, so longer
// findings are cut without an error. The server does not limit what it sends.
constexpr uint64_t kFindingsLimit = 65536;
// How long a waiting cluster verify waits while the work queue is
// suspended.
constexpr uint64_t kClusterWaitLimitMs = 600000;

// Peer text for a terminal: printable characters and line ends only.
std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += (c == '\n' || (c >= 0x20 && c < 0x7F)) ? c : '?';
    return out;
}

// Takes ownership of an error the caller will not report. Null means no error, so the result of a
// call can be passed in directly.
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}

// The reply error wins over the transport failure that followed it.
ml_error_stack *lost(transact_t *t, ml_error_stack *e, ml_error_stack *reply) {
    // Takes ownership of both errors. The text of e never reaches the caller: either the reply
    // error or the error made from the transaction stands in for it. e may be null, which the
    // Verify2 client uses to leave with an error of its own.
    drop(e);
    if (reply != nullptr) return reply;
    return bp_trans_exception_error(t);
}

// At most limit bytes of a channel as text; *whole false when more waited.
std::string read_text(transact_t *t, uint16_t channel, uint64_t limit, bool *whole = nullptr) {
    // Reads only what has arrived by now and does not wait. Callers must first have seen the end
    // of the channel or of the peer's half, or they may get the front part of a text.
    const uint64_t available = tr_available(t, channel);
    const uint64_t n = available < limit ? available : limit;
    std::string s(n, '\0');
    // Shrinks to the count really read, so a short read leaves no NUL bytes at the end to spoil a
    // comparison or a parse.
    if (n != 0) s.resize(tr_read(t, channel, s.data(), n));
    // A text of exactly limit bytes is still whole: with a limit of 255, 255 bytes pass and 256 do
    // not.
    if (whole != nullptr) *whole = available <= limit;
    return s;
}

// Strict decimal u32: digits only, no sign, no blanks.
bool parse_u32(const std::string &text, uint32_t *out) {
    // Ten digits are the length of 4294967295, so v cannot overflow its 64 bits in the loop.
    // Leading zeros count towards the ten: "0000000007" is 7, but the same number with eleven
    // characters is refused.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    // Catches ten-digit numbers above the range, such as "4294967296". *out is written only on
    // success.
    if (v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

// Reverse of status_word except for "Error", which gives -1 like any unknown word. take_status
// tells the two apart by the word itself, and its s < 0 test needs the real status values to be
// non-negative.
int32_t status_of_word(const std::string &word, bool requested_allowed) {
    if (word == "OK") return BP_VERIFY_STATUS_OK;
    if (word == "Corrupt") return BP_VERIFY_STATUS_CORRUPT;
    if (requested_allowed && word == "Requested") return BP_VERIFY_STATUS_REQUESTED;
    return -1;
}

// The status word the client read, or the error that stands for it.
ml_error_stack *take_status(transact_t *t, ml_error_stack *reply, bool requested_allowed, int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    // The word is read before the reply error is looked at, so channel 2 is emptied either way.
    // The longest known word, "Requested", has 9 letters; a longer text cut at 16 bytes matches
    // nothing.
    const std::string word = read_text(t, 2, 16);
    if (reply != nullptr) return reply;
    const int32_t s = status_of_word(word, requested_allowed);
    // "Error" without an error is a request the server refused.
    if (s < 0 && word == "Error")
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The server refused the verify request.");
    // Also covers an empty channel and a "Requested" that this transaction does not allow. *status
    // stays BP_VERIFY_STATUS_ERROR.
    if (s < 0) return ml_error_stack_create(BP_ERROR_NETWORK, "Malformed verify status returned by server.");
    *status = s;
    return nullptr;
}

// End of a client exchange: EOT both ways, the reply error.
ml_error_stack *finish_request(transact_t *t, ml_error_stack **reply) {
    *reply = nullptr;
    // Our EOT must go out before the wait. The server halves wait for it, either before they start
    // work or before they send their own, so waiting first would leave both sides waiting. Once
    // the peer's EOT is in, the reply channels are complete and read_text can be used on them. The
    // return value is a transport failure; the server's own error comes back in *reply.
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return e;
    *reply = bp_trans_receive_error(t, 0, 1);
    return nullptr;
}

// Callers pass BP_VERIFY_STATUS_ERROR whenever there is an error, so a word such as "OK" never
// goes out beside one. The default also covers values that have no word.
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
    // Callers have already received the client's EOT, so sending ours completes the exchange. No
    // status word is written: a client that receives no reply error either finds channel 2 empty
    // and reports a malformed status. The result is 2 even when the EOT and the step to the next
    // transaction succeed.
    ML_LOG(log, ml_log_level::Notice, "%s", text);
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_next(t);
    drop(e);
    return 2;
}

// The server's reply: error (logged), status word, EOT, next. 0, 1 when
// the operation failed, 2 when the connection failed.
int reply(transact_t *t, ml_log *log, ml_error_stack *error, const char *word) {
    // Takes ownership of error. The result is fixed here because the error is destroyed before the
    // function returns.
    const int result = error != nullptr ? 1 : 0;
    if (error != nullptr) bp_trans_log_error(log, error);
    bp_trans_reply_error(t, error, 0, 1);
    drop(error);
    // A null word leaves channel 2 empty. That is for replies that carry an error, since the
    // client prefers the error to any word.
    if (word != nullptr) drop(tr_write_string_eoc(t, 2, word));
    // A connection that fails while finishing gives 2 even if the operation had failed too, so 2
    // hides 1.
    return bp_trans_server_finish(t) ? result : 2;
}

// Counterpart of the ml_observe_set calls in the server halves. The observe belongs to the
// transaction object, so a value left behind would outlast the request it describes. A failed
// removal is ignored.
void remove_value(transact_t *t, const char *description) {
    drop(ml_observe_remove(tr_get_observe(t), description));
}

// ---- local operations ------------------------------------------------------

ml_error_stack *local_context(bp_session_handle_t *session, bp_verify_context_t *c) {
    // Fills *c with pointers borrowed from the session's pool and transaction, so the context must
    // not be used after the session. The transaction's user data is cast to ml_observe without a
    // check; code that sets it must store nothing else there.
    bp_blockpool_t *pool = bp_session_handle_get_blockpool(session);
    bp_transaction_t *tr = bp_session_handle_get_transaction(session);
    auto *view = static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(tr));
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    if (view == nullptr || tree == nullptr)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s is unsupported on this Blockpool.", "Verify");
    *c = bp_verify_context_t{pool, tree, bp_blockpool_get_index(pool), view,
                             static_cast<ml_observe *>(bp_transaction_get_user_data(tr)), nullptr, nullptr, nullptr};
    return nullptr;
}

// Builds the error in two layers: the code with its internal reference first, then the readable
// message with the expected width pushed on top.
ml_error_stack *tag_length_error(uint64_t width) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_TAG_LENGTH, "Internal reference #F3F4F5D2.");
    ml_error_stack_push(e, "The specified tag was an incorrect length. Expected %lu characters.",
                        static_cast<unsigned long>(width));
    return e;
}

// Valid for remote sessions only; callers test is_remote first.
transact_t *remote_transaction(bp_session_handle_t *session) {
    return bp_client_get_transaction(bp_session_handle_get_client(session));
}

// is_local and is_remote can both be false, which is why the session operations end in an "Invalid
// handle type!" error instead of treating one type as the opposite of the other.
bool is_local(bp_session_handle_t *session) {
    return bp_session_handle_get_type(session) == BP_SESSION_HANDLE_TYPE_LOCAL;
}
bool is_remote(bp_session_handle_t *session) {
    return bp_session_handle_get_type(session) == BP_SESSION_HANDLE_TYPE_REMOTE;
}

// ---- the Verify2 operation thread ------------------------------------------

struct Verify2Job {
    // The job lives on the stack of bp_trans_verify2_server. The inputs are set before the thread
    // starts and stay unchanged while it runs; status, error and findings belong to the worker
    // until the join. That function must therefore join the thread on every path before the job
    // goes out of scope.
    bp_session_handle_t *session;
    ml_log *log;
    uint32_t actions;
    bool skip_compact;
    std::vector<uint32_t> list;
    volatile uint8_t *cancel;
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ml_error_stack *error = nullptr;
    std::string findings;
    std::atomic<bool> done{false};
    // The connection thread waits on this between looks at the client, so
    // the reply leaves as soon as the operation ends.
    std::mutex lock;
    std::condition_variable ended;

    // done is set under the lock so that a waiter cannot test it, find it false and then miss the
    // notification before it sleeps.
    void finish() {
        std::lock_guard<std::mutex> hold(lock);
        done.store(true);
        ended.notify_all();
    }
    // Returns at once if the operation has already ended, otherwise at its end or after one poll
    // interval. The caller must look at done again to know which it was.
    void wait_slice() {
        std::unique_lock<std::mutex> hold(lock);
        ended.wait_for(hold, std::chrono::microseconds(BP_TRANS_VERIFY2_POLL_US), [this] { return done.load(); });
    }
};

void verify2_body(void *argument) {
    auto *j = static_cast<Verify2Job *>(argument);
    // The operation runs on this thread and not on the connection's, so the connection's cancel
    // flag has to be installed here for its duration.
    ms_set_thread_cancel_flag(j->cancel);
    // An empty list is passed on as null, so "no list" and "a list without entries" mean the same
    // to the operation.
    j->error = bp_handle_verify(j->session, j->log, j->actions, j->skip_compact,
                                j->list.empty() ? nullptr : j->list.data(), j->list.size(), &j->status, &j->findings);
    ms_set_thread_cancel_flag(nullptr);
    // Must come last: once done is set, the connection thread stops watching the client and goes
    // on to join.
    j->finish();
}

// The bound of a cluster list's text: 11 bytes per allocated cluster ("%u,"
// of the largest number) plus 11.
uint64_t cluster_list_limit(bp_session_handle_t *session) {
    // "4294967295," is 11 characters. With 3 as the highest cluster the limit is 44 bytes, room
    // for four such entries; without a cluster cache the highest counts as 0 and the limit is 11.
    bp_blockpool_t *pool = bp_session_handle_get_blockpool(session);
    bp_cluster_cache_t *cache = bp_blockpool_get_cluster_cache(pool);
    const uint64_t highest = cache != nullptr ? bp_cluster_table_get_highest_cluster(bp_cluster_cache_get_cluster_table(cache)) : 0;
    return 11 * highest + 11;
}

}  // namespace

// ---- lists -----------------------------------------------------------------

void bp_trans_format_u32_list(const uint32_t *list, size_t count, std::string *out) {
    // Replaces *out. {3, 17} gives "3,17" without a trailing comma, and an empty list gives an
    // empty text; bp_trans_parse_cluster_numbers reads both back unchanged.
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) *out += ',';
        *out += std::to_string(list[i]);
    }
}

// text needs no terminating NUL, as length alone bounds it. Order and duplicates are kept. On an
// error *out still holds the numbers before the bad one, so the caller must not use it.
ml_error_stack *bp_trans_parse_cluster_numbers(const char *text, size_t length, std::vector<uint32_t> *out) {
    out->clear();
    if (length == 0) return nullptr;
    size_t at = 0;
    // at may equal length so that a trailing comma is noticed. "3," has length 2: after the 3, at
    // is 2, and the empty piece there is refused by parse_u32. For "3,17" the last piece ends at
    // 4, at becomes 5 and the loop ends.
    while (at <= length) {
        size_t end = at;
        while (end < length && text[end] != ',') ++end;
        uint32_t v = 0;
        // The message quotes at most 32 characters of the piece, since the text comes from the
        // peer and may be long.
        if (!parse_u32(std::string(text + at, end - at), &v))
            return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "\"%.*s\" is not a valid cluster number.",
                                         int(end - at > 32 ? 32 : end - at), text + at);
        out->push_back(v);
        at = end + 1;
    }
    return nullptr;
}

// ---- client halves ---------------------------------------------------------

ml_error_stack *bp_trans_verify_client(transact_t *t, uint32_t actions, int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    // Channel 2 carries the action number out and the status word back; the reply error uses
    // channels 0 and 1.
    drop(tr_write_string_eoc(t, 0, "Verify"));
    drop(tr_write_string_eoc(t, 2, std::to_string(actions).c_str()));
    ml_error_stack *reply_error = nullptr;
    if (ml_error_stack *e = finish_request(t, &reply_error)) return lost(t, e, nullptr);
    ml_error_stack *result = take_status(t, reply_error, false, status);
    // Moves the connection on to its next transaction. If that fails, an error already found in
    // the reply is still the one returned.
    if (ml_error_stack *e = tr_next(t)) return lost(t, e, result);
    return result;
}

ml_error_stack *bp_trans_verify2_client(transact_t *t, uint32_t actions, bool skip_compact, const uint32_t *list,
                                        size_t list_count, int32_t *status, std::string *findings) {
    *status = BP_VERIFY_STATUS_ERROR;
    // Cleared up front, so the caller's string is empty on every path that does not deliver
    // findings.
    if (findings != nullptr) findings->clear();
    drop(tr_write_string_eoc(t, 0, "Verify2"));
    drop(tr_write_string_eoc(t, 3, skip_compact ? "Yes" : "No"));
    // A null list leaves channel 4 unused. An empty list sends an empty text, which the server
    // treats the same way.
    if (list != nullptr) {
        std::string text;
        bp_trans_format_u32_list(list, list_count, &text);
        drop(tr_write_string_eoc(t, 4, text.c_str()));
    }
    // The action number must be written last. The server starts as soon as channels 0 and 1 have
    // ended and then reads channels 3 and 4 without waiting, so a flag or list sent later could be
    // missed. Our half stays open after this, because a cancel may still have to be sent on
    // channel 2.
    ml_error_stack *e = tr_write_string_eoc(t, 1, std::to_string(actions).c_str());
    // The server verifies; its status word ends the wait. A termination
    // request of this program asks the server to cancel, once.
    bool cancelled = false;
    // The peer's EOT ends the wait too, for a server that stops without a status word; take_status
    // then deals with the empty channel.
    while (e == nullptr && !tr_eoc_received(t, 2) && !tr_eot_received(t)) {
        bool ready = false;
        e = tr_wait_receive(t, int64_t(BP_TRANS_VERIFY2_POLL_US), &ready);
        // On an error, continue leaves the loop through its condition. After a cancel has been
        // sent the loop only goes on waiting, as the server still answers with a status.
        if (e != nullptr || cancelled) continue;
        if (ml_error_stack *stop = bp_check_terminated()) {
            // Any code other than BP_ERROR_CANCELLED ends the call at once with that error,
            // without asking the server to cancel and without finishing the exchange.
            if (ml_error_stack_code(stop) != BP_ERROR_CANCELLED) {
                return lost(t, nullptr, stop);
            }
            drop(stop);
            cancelled = true;
            // The channel is not ended after the byte, so the flush is needed to push a single
            // byte out now and not with later data. The EOT in finish_request closes the channel.
            e = tr_write(t, 2, "C", 1);
            if (e == nullptr) e = tr_flush(t, 2);
        }
    }
    if (e != nullptr) return lost(t, e, nullptr);
    ml_error_stack *reply_error = nullptr;
    if ((e = finish_request(t, &reply_error)) != nullptr) return lost(t, e, nullptr);
    // A server that names no findings sends nothing on their channel.
    const std::string found = printable(read_text(t, kFindingsChannel, kFindingsLimit));
    ml_error_stack *result = take_status(t, reply_error, false, status);
    // Findings are handed over only with a valid status; beside a reply error or a malformed word
    // they are discarded.
    if (findings != nullptr && result == nullptr) *findings = found;
    if ((e = tr_next(t)) != nullptr) return lost(t, e, result);
    return result;
}

ml_error_stack *bp_trans_verify_blob_client(transact_t *t, const uint8_t *tag, uint64_t tag_length, bool *valid) {
    *valid = false;
    drop(tr_write_string_eoc(t, 0, "VerifyBLOB"));
    // The tag travels as raw bytes, not as text. An empty tag sends just the end of the channel,
    // and the server answers with its tag length error.
    if (tag_length != 0) drop(tr_write(t, 1, tag, tag_length));
    drop(tr_send_eoc(t, 1));
    ml_error_stack *reply_error = nullptr;
    if (ml_error_stack *e = finish_request(t, &reply_error)) return lost(t, e, nullptr);
    const std::string word = read_text(t, 2, 16);
    ml_error_stack *result = reply_error;
    if (result == nullptr) {
        // "Fail" is a normal answer: it returns no error and leaves *valid false. An error means
        // that the question was not answered.
        if (word == "Valid") *valid = true;
        else if (word != "Fail")
            result = ml_error_stack_create(BP_ERROR_NETWORK, "Malformed verify status returned by server.");
    }
    // A failure here withdraws a "Valid" already read, because *valid must never be true beside an
    // error; bp_handle_verify_blob checks for this.
    if (ml_error_stack *e = tr_next(t)) {
        *valid = false;
        return lost(t, e, result);
    }
    return result;
}

ml_error_stack *bp_trans_verify_cluster_client(transact_t *t, uint32_t action, uint32_t cluster, bool wait,
                                               int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    drop(tr_write_string_eoc(t, 0, "VerifyCluster"));
    drop(tr_write_string_eoc(t, 2, std::to_string(action).c_str()));
    drop(tr_write_string_eoc(t, 1, std::to_string(cluster).c_str()));
    drop(tr_write_string_eoc(t, 3, wait ? "Yes" : "No"));
    ml_error_stack *reply_error = nullptr;
    if (ml_error_stack *e = finish_request(t, &reply_error)) return lost(t, e, nullptr);
    // This is the one client that accepts "Requested" as a status; the others report it as
    // malformed.
    ml_error_stack *result = take_status(t, reply_error, true, status);
    if (ml_error_stack *e = tr_next(t)) return lost(t, e, result);
    return result;
}

// ---- server halves ---------------------------------------------------------

int bp_trans_verify_server(transact_t *t, ml_log *log, bp_session_handle_t *session) {
    bp_maint_trans_observe_scope values(session, t);
    if (ml_error_stack *e = tr_wait_eot(t)) {
        drop(e);
        return 2;
    }
    bool whole = true;
    const std::string text = read_text(t, 2, kTextLimit, &whole);
    uint32_t actions = 0;
    // An empty text is accepted and leaves actions at 0 without asking bp_verify_actions_valid.
    // Any other text must be whole, a number and a valid action set.
    if (!whole || (!text.empty() && (!parse_u32(text, &actions) || !bp_verify_actions_valid(actions))))
        return refuse_without_reply(t, log, kInvalidAction);
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ml_error_stack *error = bp_handle_verify(session, log, actions, false, nullptr, 0, &status);
    // The Verify client does not know the word "Requested", so this status must not reach the
    // reply.
    ML_ASSERT(status != BP_VERIFY_STATUS_REQUESTED, "Unexpected requested status.");
    return reply(t, log, error, status_word(error != nullptr ? BP_VERIFY_STATUS_ERROR : status));
}

int bp_trans_verify2_server(transact_t *t, ml_log *log, bp_session_handle_t *session, volatile uint8_t *cancel) {
    bp_maint_trans_observe_scope values(session, t);
    // The request is whole once channels 0 and 1 ended; a client that ends
    // its half first sent no request.
    ml_error_stack *e = nullptr;
    // Does not wait for the client's EOT as the other halves do: a Verify2 client keeps its half
    // open until it has the status word, so that wait would never end.
    while (e == nullptr && !(tr_eoc_received(t, 0) && tr_eoc_received(t, 1)) && !tr_eot_received(t))
        e = tr_receive(t);
    if (e != nullptr) {
        drop(e);
        return 2;
    }
    bool whole = true;
    const std::string text = read_text(t, 1, kTextLimit, &whole);
    uint32_t actions = 0;
    // Unlike Verify, an empty action text is refused here, as parse_u32 rejects it.
    bool refused = !tr_eoc_received(t, 1) || !whole || !parse_u32(text, &actions) || !bp_verify_actions_valid(actions);
    if (refused) ML_LOG(log, ml_log_level::Notice, "%s", kInvalidAction);
    bool skip_compact = false;
    std::vector<uint32_t> list;
    if (!refused) {
        // Anything but exactly "Yes", a missing channel included, means false.
        skip_compact = read_text(t, 3, kTextLimit) == "Yes";
        // The list is bounded by what the pool can name before it is read:
        // a longer one cannot be a list of its clusters.
        const uint64_t n = tr_available(t, 4);
        ml_error_stack *bad = nullptr;
        // A list whose channel has not ended is refused as well, since it might be cut inside a
        // number: "12" could be the start of "123". With n at 0 there is no list and the vector
        // stays empty.
        if (n != 0 && (n > cluster_list_limit(session) || !tr_eoc_received(t, 4))) {
            bad = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The cluster list is longer than the pool's clusters allow.");
        } else if (n != 0) {
            const std::string l = read_text(t, 4, n);
            bad = bp_trans_parse_cluster_numbers(l.data(), l.size(), &list);
        }
        if (bad != nullptr) {
            ml_error_stack_push(bad, "Invalid cluster list value.");
            ML_LOG(log, ml_log_level::Notice, "%s", ml_error_stack_text(bad, 1));
            drop(bad);
            refused = true;
        }
    }
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ml_error_stack *error = nullptr;
    ml_error_stack *watch = nullptr;
    std::string findings;
    if (!refused) {
        Verify2Job job;
        job.session = session;
        job.log = log;
        job.actions = actions;
        job.skip_compact = skip_compact;
        job.list = std::move(list);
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
                // A timeout of 0 only looks for data. If something has arrived, the slice is
                // skipped and channel 2 is examined straight away.
                watch = tr_wait_receive(t, 0, &ready);
                if (watch == nullptr && !ready) {
                    job.wait_slice();
                    if (job.done.load()) break;
                    watch = tr_wait_receive(t, 0, &ready);
                }
                bool stop = watch != nullptr;
                if (!stop && tr_available(t, 2) != 0) {
                    // Takes everything waiting on channel 2, so old bytes are not seen again on
                    // the next turn; only the last byte decides.
                    const std::string bytes = read_text(t, 2, tr_available(t, 2));
                    stop = !bytes.empty() && bytes.back() == 'C';
                }
                if (stop) {
                    ml_observe_set(tr_get_observe(t), kCancel, "TRUE");
                    break;
                }
            }
            // Cancelling is only a request, so this waits until the operation has really returned.
            // The job's results may be read only after it.
            ml_thread_join(thread);
            remove_value(t, kCancel);
            status = job.status;
            findings = std::move(job.findings);
            // The watch error goes in first, so a lost connection takes precedence over the error
            // of the verify it cut short.
            error = ml_error_stack_keep_first(watch, job.error);
            watch = nullptr;
        }
    }
    if (refused) {
        // The reply goes out before the wait for the client's EOT, because the client sends that
        // only after channel 2 has ended. The word "Error" without an error makes its take_status
        // report a refused request.
        bp_trans_reply_error(t, nullptr, 0, 1);
        drop(tr_write_string_eoc(t, 2, "Error"));
        drop(tr_wait_eot(t));
        drop(tr_send_eot(t));
        drop(tr_next(t));
        return 2;
    }
    const int result = error != nullptr ? 1 : 0;
    if (error != nullptr) bp_trans_log_error(log, error);
    bp_trans_reply_error(t, error, 0, 1);
    // The word is chosen while error is still there to test; the next line destroys it.
    const char *word = status_word(error != nullptr ? BP_VERIFY_STATUS_ERROR : status);
    drop(error);
    // Findings are written before the status word, whose end stops the client's wait loop. They
    // are sent even when the verify failed, though the client then ignores them.
    e = findings.empty() ? nullptr : tr_write_string_eoc(t, kFindingsChannel, findings.c_str());
    if (e == nullptr) e = tr_write_string_eoc(t, 2, word);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_send_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        drop(e);
        return 2;
    }
    return result;
}

int bp_trans_verify_blob_server(transact_t *t, ml_log *log, bp_session_handle_t *session) {
    if (ml_error_stack *e = tr_wait_eot(t)) {
        drop(e);
        return 2;
    }
    const uint64_t width = bp_session_handle_get_tag_length(session);
    uint8_t tag[BP_TAG_WIDTH_MAX];
    // The width is checked against the buffer before anything is read into it, and the byte count
    // must match exactly: in a pool with 20-byte tags, 19 or 21 bytes get the tag length error.
    if (width == 0 || width > BP_TAG_WIDTH_MAX || tr_available(t, 1) != width || tr_read(t, 1, tag, width) != width)
        return reply(t, log, tag_length_error(width), nullptr);
    // Shows which BLOB is being verified for as long as the operation runs; it is removed before
    // the reply.
    ml_observe_set(tr_get_observe(t), "BLOB Tag", bp_verify_tag_text(tag, width).c_str());
    bp_maint_trans_observe_scope values(session, t);
    bool valid = false;
    ml_error_stack *error = bp_handle_verify_blob(session, log, tag, width, &valid);
    remove_value(t, "BLOB Tag");
    return reply(t, log, error, valid ? "Valid" : "Fail");
}

int bp_trans_verify_cluster_server(transact_t *t, ml_log *log, bp_session_handle_t *session) {
    if (ml_error_stack *e = tr_wait_eot(t)) {
        drop(e);
        return 2;
    }
    bool whole = true;
    const std::string action_text = read_text(t, 2, kTextLimit, &whole);
    // Default for a client that sends an empty action.
    uint32_t action = BP_VERIFY_ONE_CLUSTER;
    if (!whole || (!action_text.empty() && (!parse_u32(action_text, &action) || !bp_verify_cluster_action_valid(action))))
        return refuse_without_reply(t, log, kInvalidAction);
    const std::string wait_text = read_text(t, 3, kTextLimit, &whole);
    if (!whole || (!wait_text.empty() && wait_text != "Yes" && wait_text != "No"))
        return refuse_without_reply(t, log, "Invalid wait verify value.");
    // An empty text means wait; only an explicit "No" turns it off.
    const bool wait = wait_text != "No";
    const std::string cluster_text = read_text(t, 1, kTextLimit, &whole);
    uint32_t cluster = 0;
    // The cluster number has no default, unlike the action and the wait flag, so an empty text is
    // refused.
    if (!whole || !parse_u32(cluster_text, &cluster)) return refuse_without_reply(t, log, kInvalidAction);
    ml_observe_set(tr_get_observe(t), "Cluster Number", cluster_text.c_str());
    int32_t status = BP_VERIFY_STATUS_ERROR;
    ml_error_stack *error = bp_handle_verify_cluster(session, log, action, cluster, wait, &status);
    remove_value(t, "Cluster Number");
    return reply(t, log, error, status_word(error != nullptr ? BP_VERIFY_STATUS_ERROR : status));
}

// ---- dispatcher halves -----------------------------------------------------

int bp_trans_verify_half(const bp_server_session_call_t *call) {
    // All four halves work alike: bp_maint_trans_local_session either gives the session to work
    // on, or returns null with result holding what the dispatcher must be told.
    int result = 0;
    bp_session_handle_t *s = bp_maint_trans_local_session(call, BP_TRANS_VERIFY_ID, &result);
    return s == nullptr ? result : bp_trans_verify_server(call->transaction, call->log, s);
}

int bp_trans_verify2_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp_session_handle_t *s = bp_maint_trans_local_session(call, BP_TRANS_VERIFY2_ID, &result);
    if (s == nullptr) return result;
    // The verify runs on a thread of its own, so the flag has to be picked here and handed over:
    // the connection's when there is one, otherwise that of the calling thread.
    volatile uint8_t *cancel = call->connection != nullptr ? &call->connection->cancel : ms_get_thread_cancel_flag();
    return bp_trans_verify2_server(call->transaction, call->log, s, cancel);
}

int bp_trans_verify_blob_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp_session_handle_t *s = bp_maint_trans_local_session(call, BP_TRANS_VERIFY_BLOB_ID, &result);
    return s == nullptr ? result : bp_trans_verify_blob_server(call->transaction, call->log, s);
}

int bp_trans_verify_cluster_half(const bp_server_session_call_t *call) {
    int result = 0;
    bp_session_handle_t *s = bp_maint_trans_local_session(call, BP_TRANS_VERIFY_CLUSTER_ID, &result);
    return s == nullptr ? result : bp_trans_verify_cluster_server(call->transaction, call->log, s);
}

// ---- session-handle operations ---------------------------------------------

ml_error_stack *bp_handle_verify(bp_session_handle_t *session, ml_log *log, uint32_t actions, bool skip_compact,
                                 const uint32_t *list, size_t list_count, int32_t *status, std::string *findings) {
    *status = BP_VERIFY_STATUS_ERROR;
    if (findings != nullptr) findings->clear();
    bp_session_handle_check(session);
    // Both ends of a remote verify pass through this function: the client with a remote session,
    // then the server half with its local one, which takes this branch.
    if (is_local(session)) {
        bp_verify_context_t c;
        if (ml_error_stack *e = local_context(session, &c)) return e;
        bp_verify_findings_t found;
        ml_error_stack *e = bp_verify(&c, log, actions, skip_compact, list, list_count, status, &found);
        // The findings are turned into text even when bp_verify returned an error, so a local
        // caller may get both.
        if (findings != nullptr) *findings = bp_verify_findings_text(found);
        return e;
    }
    if (!is_remote(session)) return bp_handle_internal_error("Invalid handle type!");
    transact_t *t = remote_transaction(session);
    // A server without Verify2 gets the plain Verify transaction, which has no channel for
    // findings, so *findings stays empty.
    if (bp_session_handle_has_feature(session, BP_SERVER_FEATURES_VERIFY2))
        return bp_trans_verify2_client(t, actions, skip_compact, list, list_count, status, findings);
    ML_LOG(log, ml_log_level::Information,
           "The verify skip compact flag is not supported by this server. Ignoring.");
    if (list != nullptr)
        ML_LOG(log, ml_log_level::Information,
               "The blocklet references verify with specific clusters is not supported by this server. Ignoring.");
    return bp_trans_verify_client(t, actions, status);
}

ml_error_stack *bp_handle_verify_blob(bp_session_handle_t *session, ml_log *log, const uint8_t *tag,
                                      uint64_t tag_length, bool *valid) {
    *valid = false;
    bp_session_handle_check(session);
    ml_error_stack *e = nullptr;
    if (is_local(session)) {
        const uint64_t width = bp_session_handle_get_tag_length(session);
        bp_verify_context_t c;
        // The length is checked here because bp_verify_blob receives the tag without one. Each
        // following step runs only while e is null, so c is not used unless local_context filled
        // it.
        if (tag_length != width) e = tag_length_error(width);
        if (e == nullptr) e = local_context(session, &c);
        if (e == nullptr) e = bp_verify_blob(&c, log, tag, valid);
    } else if (is_remote(session)) {
        e = bp_trans_verify_blob_client(remote_transaction(session), tag, tag_length, valid);
    } else {
        return bp_handle_internal_error("Invalid handle type!");
    }
    // Last guard for the rule that *valid is true only when no error is returned, whichever branch
    // produced the two.
    if (e != nullptr && *valid) {
        ML_FAIL("Error stack generated with valid BLOB verify.");
        *valid = false;
    }
    return e;
}

ml_error_stack *bp_handle_verify_cluster(bp_session_handle_t *session, ml_log *log, uint32_t action,
                                         uint32_t cluster, bool wait, int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    bp_session_handle_check(session);
    if (is_remote(session))
        return bp_trans_verify_cluster_client(remote_transaction(session), action, cluster, wait, status);
    if (!is_local(session)) return bp_handle_internal_error("Invalid handle type!");
    bp_blockpool_t *pool = bp_session_handle_get_blockpool(session);
    const bp_verify_items_context_t *items = bp_blockpool_get_verify_items(pool);
    bp_work_queue_t *queue = bp_blockpool_get_work_queue(pool);
    // The local path takes its work from the pool's verify items and work queue, and a pool
    // lacking either cannot verify single clusters.
    if (items == nullptr || queue == nullptr)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s is unsupported on this Blockpool.", "Verify Cluster");
    // The wait limit of 600000 ms, ten minutes, is passed on here only. A remote client sets none
    // and waits for as long as the server takes to answer.
    return bp_verify_cluster(queue, items, log, action, cluster, wait, kClusterWaitLimitMs, status);
}
