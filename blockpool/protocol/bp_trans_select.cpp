// SelectCompression, SelectDifference, Close and End.
#include "blockpool/protocol/bp_trans_select.h"

#include <string.h>
#include <strings.h>

#include <vector>

#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/transforms/compress.h"

namespace {

// The differencing client gives 7 to each disagreement it finds itself, while the compression
// client gives 10022; the tests match both numbers in the error text.
constexpr int32_t kUnsupported = 7;
constexpr int32_t kProtocol = 10022;
// Also the value both compression halves put into *chosen before they start, so a caller that
// finds 11 there has no agreed method.
constexpr uint32_t kUnknownAlgorithm = 11;

// Everything on a channel up to its end; capped at 64 KiB.
std::string read_channel(transact_t *t, uint16_t channel) {
    std::string out;
    char buffer[4096];
    uint64_t n;
    // Callers wait for the channel's end first, so a read of 0 bytes means everything sent was
    // taken.
    while (out.size() < 65536 && (n = tr_read(t, channel, buffer, sizeof buffer)) != 0) {
        out.append(buffer, n);
    }
    return out;
}

// One read of at most 255 bytes; the callers have waited for the end of the channel, so a choice
// of normal length is whole by then.
std::string read_short(transact_t *t, uint16_t channel) {
    char buffer[255];
    return std::string(buffer, tr_read(t, channel, buffer, sizeof buffer));
}

// Splits at commas and keeps empty items: an empty list gives one empty item, and "None," gives
// "None" and an empty one. Since no searched name is empty, these match nothing.
std::vector<std::string> items(const std::string &list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        // The last item has no comma after it; taking the list's size as its end makes start size
        // + 1 below, which ends the loop.
        if (comma == std::string::npos) comma = list.size();
        std::string item;
        for (char c : list.substr(start, comma - start)) {
            // Blanks go wherever they stand, so "None, BNP4" yields "BNP4" and not " BNP4", which
            // the exact comparison in listed would miss.
            if (c != ' ' && c != '\t') item.push_back(c);
        }
        out.push_back(item);
        start = comma + 1;
    }
    return out;
}

bool listed(const std::vector<std::string> &list, const char *name) {
    for (const auto &item : list) {
        if (item == name) return true;
    }
    return false;
}

// Takes ownership of e and trades it for the transaction's own error, so that a broken connection
// is reported the same way whichever call noticed it. The caller must not touch e afterwards.
ml_error_stack *lost(transact_t *t, ml_error_stack *e) {
    ml_error_stack_drop(e);
    return bp_trans_exception_error(t);
}

// Reply error (after the choice), the server's EOT, next transaction.
ml_error_stack *client_tail(transact_t *t) {
    // The callers write their choice without ending channel 1; this EOT ends it, and the server's
    // wait for that channel relies on it.
    ml_error_stack *e = tr_send_eot(t);
    if (e != nullptr) return lost(t, e);
    // The reply belongs to the current transaction and has to be read before tr_next moves on to
    // the following one.
    ml_error_stack *reply = bp_trans_receive_error(t, 0, 1);
    e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        // A lost connection outranks whatever the server replied, so the reply is released here
        // rather than returned.
        ml_error_stack_drop(reply);
        return lost(t, e);
    }
    return reply;
}

// Server: EOT without reply, result 2.
int refuse(transact_t *t) {
    // Neither waits for the client's EOT nor calls tr_next, so the transaction is left unfinished.
    // The result is the same 2 as for a failed connection, and the caller has to give the
    // connection up in both cases.
    ml_error_stack_drop(tr_send_eot(t));
    return 2;
}

// Four zero bytes on channel 0 and an empty channel 1 are what the client's
// bp_trans_receive_error(t, 0, 1) reads as success. The results of these writes are dropped; only
// the EOT exchange and tr_next decide between 0 and 2.
int accept_tail(transact_t *t) {
    uint8_t zero[4] = {0, 0, 0, 0};
    ml_error_stack_drop(tr_write(t, 0, zero, 4));
    ml_error_stack_drop(tr_send_eoc(t, 0));
    ml_error_stack_drop(tr_send_eoc(t, 1));
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e == nullptr) e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    return 0;
}

// Differs from bp_bnp_version_name for numbers outside the three constants: 3 is "Unsupported"
// here and "Unknown" there. The client uses these names both in its error text and as the choice
// it sends.
const char *bnp_name(uint32_t version) {
    switch (version) {
    case BP_BNP_NONE: return "None";
    case BP_BNP_4: return "BNP4";
    case BP_BNP_UNKNOWN: return "Unknown";
    default: return "Unsupported";
    }
}

}  // namespace

// The text "Unknown" is no accepted name: it gives BP_BNP_UNKNOWN but returns false like any other
// stray text. *version is written in every case, so only the result tells success.
bool bp_bnp_version_parse(const char *name, uint32_t *version) {
    if (strcasecmp(name, "None") == 0) {
        *version = BP_BNP_NONE;
        return true;
    }
    if (strcasecmp(name, "BNP4") == 0) {
        *version = BP_BNP_4;
        return true;
    }
    *version = BP_BNP_UNKNOWN;
    return false;
}

const char *bp_bnp_version_name(uint32_t version) {
    return version == BP_BNP_NONE || version == BP_BNP_4 ? bnp_name(version) : "Unknown";
}

// Asks on channel 0, reads the offer from channel 2 and answers on channel 1. The choice follows
// the client's own preference, not the order of the server's list.
ml_error_stack *bp_trans_select_compression_client(transact_t *t, std::string *offer,
                                                   uint32_t *chosen) {
    offer->clear();
    *chosen = kUnknownAlgorithm;
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "SelectCompression"));
    ml_error_stack *e = tr_wait_eoc(t, 2);
    if (e != nullptr) return lost(t, e);
    std::string text = read_channel(t, 2);
    std::vector<std::string> list = items(text);
    // Best first: the full offer "None,RLC,BZip2,FastGZip,GZip,LZJB" gives LZJB, while "None,RLC"
    // gives RLC, because "None" is tried only after the real methods.
    static const char *const preference[] = {"LZJB", "FastGZip", "GZip", "BZip2", "RLC", "None", "Null"};
    const char *name = nullptr;
    for (const char *p : preference) {
        // Once a name is set the later entries are passed over, so the earliest preference found
        // in the offer wins.
        if (name == nullptr && listed(list, p)) name = p;
    }
    if (name == nullptr) {
        // "Bye" is written with its end of channel, as no EOT from client_tail follows to end it.
        // The transaction is not completed on this path.
        ml_error_stack_drop(tr_write_string_eoc(t, 1, "Bye"));
        // If the connection failed meanwhile, that is the error to report, not the disagreement
        // about methods.
        if (tr_has_error(t)) return bp_trans_exception_error(t);
        return ml_error_stack_create(kProtocol,
                                     "The server provided the following list of compression "
                                     "methods.\n\"%s\".\nUnfortunately this client software does "
                                     "not know any of these methods.",
                                     text.c_str());
    }
    ml_error_stack_drop(tr_write_string(t, 1, name));
    ml_error_stack *reply = client_tail(t);
    // Outputs are filled only once the server has accepted; after any failure the offer is empty
    // and the choice is still 11.
    if (reply == nullptr) {
        *chosen = compress_algorithm_from_name(name);
        *offer = text;
    }
    return reply;
}

// configured is "*" or the name of one method. It is sent as the offer, and the answer must then
// equal it as a whole.
int bp_trans_select_compression_server(transact_t *t, ml_log *log, const char *configured,
                                       uint32_t *chosen) {
    *chosen = kUnknownAlgorithm;
    const bool any = strcmp(configured, "*") == 0;
    ml_error_stack_drop(tr_write_string_eoc(t, 2, any ? BP_COMPRESSION_OFFER_ALL : configured));
    ml_error_stack *e = tr_wait_eoc(t, 1);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    std::string name = read_short(t, 1);
    // Checked before the lookup so that a client that declined is logged as such and not as one
    // naming an unknown method.
    if (name == "Bye") {
        ML_LOG(log, ml_log_level::Severe, "The client rejected all available compression methods.");
        return refuse(t);
    }
    uint32_t id = compress_algorithm_from_name(name.c_str());
    if (id == kUnknownAlgorithm) {
        ML_LOG(log, ml_log_level::Severe, "The client selected an unknown compression method.");
        return refuse(t);
    }
    // Under "*" every name the lookup knows passes, even one the offer does not list, such as
    // "Toofast" in the tests. Otherwise the comparison is exact, so "gzip" does not satisfy
    // "GZip".
    if (!any && name != configured) {
        ML_LOG(log, ml_log_level::Severe, "The client selected a compression method not offered to it.");
        return refuse(t);
    }
    *chosen = id;
    ML_LOG(log, ml_log_level::Debug, "The client selected the \"%s\" network link compression method.",
           name.c_str());
    // The choice is already stored when the tail runs, so a 2 from here leaves *chosen set;
    // callers must go by the result.
    return accept_tail(t);
}

// *chosen is written as soon as a protocol is picked, before the server's reply, and stays
// untouched when none is picked. The list is handed out only on success.
ml_error_stack *bp_trans_select_difference_client(transact_t *t, std::string *list_out,
                                                  uint32_t *chosen, uint32_t requested) {
    list_out->clear();
    ml_error_stack *pending = nullptr;
    // An unsupported request does not return at once: the error is kept while the exchange runs
    // on, so that the server still gets its "Bye".
    if (requested != BP_BNP_NONE && requested != BP_BNP_4 && requested != BP_BNP_UNKNOWN) {
        pending = ml_error_stack_create(kUnsupported,
                                        "The requested differencing protocol \"%s\" is "
                                        "unsupported by the client.",
                                        bnp_name(requested));
    }
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "SelectDifference"));
    ml_error_stack *e = tr_wait_eoc(t, 2);
    if (e != nullptr) {
        ml_error_stack_drop(pending);
        return lost(t, e);
    }
    std::string text = read_channel(t, 2);
    std::vector<std::string> list = items(text);
    const char *name = nullptr;
    if (pending == nullptr) {
        if (requested != BP_BNP_NONE) {
            // BP_BNP_UNKNOWN acts as "whatever the server has": with "None,BNP4" the name
            // "Unknown" is not listed, so the next branch settles on BNP4 and *chosen becomes 4.
            if (listed(list, bnp_name(requested))) {
                name = bnp_name(requested);
                *chosen = requested;
            } else if (listed(list, "BNP4")) {
                name = "BNP4";
                *chosen = BP_BNP_4;
            } else {
                pending = ml_error_stack_create(
                    kUnsupported,
                    "The server provided the following list of differencing "
                    "protocols.\n\"%s\".\nThe BNP version 4 is not in this list and is "
                    "required\nin order to perform differencing.",
                    text.c_str());
            }
        } else if (listed(list, "None")) {
            // Going without differencing needs the server's consent too; a list of "BNP4" alone
            // makes this request fail with error 7.
            name = "None";
            *chosen = BP_BNP_NONE;
        } else {
            pending = ml_error_stack_create(
                kUnsupported,
                "The server provided the following list of differencing protocols.\n\"%s\".\nThe "
                "server did not provide the %s differencing protocol which\nallows this "
                "transaction not to use differencing.",
                text.c_str(), "None");
        }
    }
    if (pending != nullptr) {
        // All disagreements meet here: the server is told, and the pending error is returned
        // without an EOT or tr_next.
        ml_error_stack_drop(tr_write_string_eoc(t, 1, "Bye"));
        return pending;
    }
    ml_error_stack_drop(tr_write_string(t, 1, name));
    ml_error_stack *reply = client_tail(t);
    if (reply == nullptr) *list_out = text;
    return reply;
}

// Unlike the compression half, names are compared without regard to case, so "bnp4" is taken as
// BNP4. *chosen is left alone when the client says "Bye" or names something else.
int bp_trans_select_difference_server(transact_t *t, ml_log *log, const char *list,
                                      uint32_t *chosen) {
    ml_error_stack_drop(tr_write_string_eoc(t, 2, list));
    ml_error_stack *e = tr_wait_eoc(t, 1);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    std::string name = read_short(t, 1);
    if (name == "Bye") {
        ML_LOG(log, ml_log_level::Severe, "The client rejected all available differencing protocols.");
        return refuse(t);
    }
    if (strcasecmp(name.c_str(), "None") == 0) {
        *chosen = BP_BNP_NONE;
    } else if (strcasecmp(name.c_str(), "BNP4") == 0) {
        *chosen = BP_BNP_4;
    } else {
        ML_LOG(log, ml_log_level::Severe, "The client selected an unknown differencing protocol.");
        return refuse(t);
    }
    ML_LOG(log, ml_log_level::Debug, "The client selected the \"%s\" differencing protocol.",
           name.c_str());
    return accept_tail(t);
}

// The reply is read after the server's EOT and before tr_next. A server error such as 10019 is
// returned only after the step to the next transaction, so End can still follow on the same
// connection.
ml_error_stack *bp_trans_close_client(transact_t *t) {
    ml_error_stack_drop(tr_write_string_eoc(t, 0, "Close"));
    ml_error_stack *e = tr_send_eot(t);
    if (e == nullptr) e = tr_wait_eot(t);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *reply = bp_trans_receive_error(t, 0, 1);
    e = tr_next(t);
    if (e != nullptr) {
        ml_error_stack_drop(reply);
        return lost(t, e);
    }
    return reply;
}

// The last transaction of a connection, hence no tr_next on either side.
ml_error_stack *bp_trans_end_client(transact_t *t) {
    ml_error_stack_drop(tr_write_string(t, 0, "End"));
    ml_error_stack *e = tr_send_eot(t);
    if (e != nullptr) return lost(t, e);
    ml_error_stack *reply = bp_trans_receive_error(t, 0, 1);
    e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(reply);
        return lost(t, e);
    }
    return reply;
}

// Once the client's EOT has come, the result is 0 even if the reply can't be sent, since nothing
// follows on this connection.
int bp_trans_end_server(transact_t *t, ml_log *log) {
    ml_error_stack *e = tr_wait_eot(t);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 2;
    }
    uint8_t zero[4] = {0, 0, 0, 0};
    ml_error_stack_drop(tr_write(t, 0, zero, 4));
    ml_error_stack_drop(tr_send_eoc(t, 0));
    ml_error_stack_drop(tr_send_eoc(t, 1));
    ml_error_stack_drop(tr_send_eot(t));
    return 0;
}
