// Session conversation: greeting, reply errors, error records and session
// parameters.
#include "blockpool/protocol/bp_trans.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <string>

#include "common/network/clientsv.h"
#include "common/network/ml_socket.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

// A reply with this code tells callers that the connection can no longer be used; the helpers
// below pair it with the line "Network connection lost."
constexpr int32_t kNetwork = 10021;
constexpr int32_t kProtocol = 10022;
// Used only for a server that greets with BNIP-EXHAUSTED, so a caller can tell a full server from
// an incompatible one.
constexpr int32_t kNetworkBusy = 10023;

const char kNotBlockpool[] =
    "This server is not a Blockpool-compatible server. It did not greet with \"BNIP\" following "
    "connection.";
const char kUnknownVersion[] =
    "This server appears to be a Blockpool-compatible server. However, it is running a version "
    "of the BNIP protocol unknown to this client.";
const char kNoOk[] =
    "This server appears to be a Blockpool-compatible server. However, it did not reply OK in "
    "response to the BNTP-V1 command.";
const char kTooLong[] =
    "This server appears to be a Blockpool-compatible server. However, its greeting message was "
    "implausibly long.";
const char kTerminated[] =
    "This server appears to be a Blockpool-compatible server. However, it terminated the "
    "connection during the BNIP phase.";

// The connection's latched error after an end of input, else fallback.
ml_error_stack *latched_or(cs_t *cs, const char *fallback) {
    // Prefers the transport's own reason, read side first, because a reset or timeout says more
    // than the fallback. With a fallback given, the result is never NULL.
    ml_error_stack *e = cs_read_error(cs);
    if (e == nullptr) e = cs_write_error(cs);
    if (e == nullptr && fallback != nullptr) e = ml_error_stack_create(kProtocol, "%s", fallback);
    return e;
}

// False means end of input or a read failure; latched_or tells the two apart afterwards.
bool next_char(cs_t *cs, char *c) { return cs_read(cs, c, 1) == 1; }

// The text form that error records carry. NULL gives an empty string, and the length reported by
// the formatter is used rather than a search for the terminator.
std::string format2(const ml_error_stack *error) {
    if (error == nullptr) return "";
    char buffer[5200];
    size_t length = 0;
    ml_error_stack_format(error, buffer, sizeof buffer, &length, 2);
    return std::string(buffer, length);
}

// The peer's error from its code and format-2 text. A peer's stack keeps
// at most kPeerEntries entries (the first ones, then one that counts the
// rest), so that every layer of this client can still add its own line
// to it: a stack never fills up on peer input.
constexpr size_t kPeerEntries = ML_ERROR_STACK_MAX_ENTRIES / 2;

// Entries are separated by a line holding a single dash. Were the limit 8 and the text 10 pieces
// long, the cut would fall at the seventh separator: 7 pieces are kept and the added line counts
// 10 - 7 = 3 dropped, which makes 8 entries. The caller owns the result.
ml_error_stack *peer_error(uint32_t code, const std::string &text) {
    static const char kSeparator[] = "\n-\n";
    size_t pieces = 1, cut = std::string::npos;
    for (size_t at = text.find(kSeparator); at != std::string::npos; at = text.find(kSeparator, at + 3)) {
        // Remembers the separator before the piece that reaches the limit, leaving room for the
        // counting line. The scan continues because that line needs the total.
        if (++pieces == kPeerEntries) cut = at;
    }
    ml_error_stack *e = nullptr;
    if (pieces > kPeerEntries) {
        e = ml_error_stack_parse(2, text.substr(0, cut).c_str());
        ml_error_stack_push(e, "%lu further error stack entries dropped.",
                            static_cast<unsigned long>(pieces - (kPeerEntries - 1)));
    } else if (!text.empty()) {
        e = ml_error_stack_parse(2, text.c_str());
    }
    // Covers an empty text as well as one the parser gave no stack for, so a nonzero code always
    // yields an error.
    if (e == nullptr) {
        e = ml_error_stack_create(static_cast<int32_t>(code),
                                  "The peer reported error %u without a text.", code);
    }
    // The code sent beside the text decides, whatever code the parsed text may contain.
    ml_error_stack_set_code(e, static_cast<int32_t>(code));
    return e;
}

ml_error_stack *malformed_record(const char *what) {
    return ml_error_stack_create(kProtocol, "Malformed error record: %s.", what);
}

}  // namespace

// ---------------------------------------------------------------------------
// Text phase

ml_error_stack *bp_trans_bnip_greeting(cs_t *cs) {
    // No byte at all gets its own message, since nothing yet shows what kind of server this is.
    char c = 0;
    if (!next_char(cs, &c)) {
        return ml_error_stack_create(kProtocol,
                                     "This server has either terminated the connection "
                                     "unexpectedly or is not a Blockpool-compatible server.");
    }
    // The first character was read above, so the first round only compares. A mismatch in these
    // four means the peer is no Blockpool server; later mismatches mean one with an unknown
    // protocol version.
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && !next_char(cs, &c)) return ml_error_stack_create(kProtocol, "%s", kNotBlockpool);
        if (c != "BNIP"[i]) return ml_error_stack_create(kProtocol, "%s", kNotBlockpool);
    }
    if (!next_char(cs, &c)) return latched_or(cs, kUnknownVersion);
    if (c != '-') return ml_error_stack_create(kProtocol, "%s", kUnknownVersion);
    if (!next_char(cs, &c)) return latched_or(cs, kUnknownVersion);
    // The full word is checked before the server is reported as busy; a partial match counts as an
    // unknown version.
    if (c == 'E') {
        for (const char *p = "XHAUSTED"; *p != '\0'; ++p) {
            if (!next_char(cs, &c)) return latched_or(cs, kUnknownVersion);
            if (c != *p) return ml_error_stack_create(kProtocol, "%s", kUnknownVersion);
        }
        return ml_error_stack_create(kNetworkBusy,
                                     "The server has reached its maximum number of client "
                                     "connections. It is unable to service this request at this "
                                     "time.");
    }
    if (c != 'V') return ml_error_stack_create(kProtocol, "%s", kUnknownVersion);
    if (!next_char(cs, &c)) return latched_or(cs, kUnknownVersion);
    if (c != '1') return ml_error_stack_create(kProtocol, "%s", kUnknownVersion);

    // The banner's wording is free; only this prompt ends it. The line break is part of the match,
    // so the word inside a sentence of the banner does not end the greeting early.
    static const char prompt[] = "\r\nCommand> ";
    const size_t prompt_length = sizeof prompt - 1;
    std::string text;
    text.reserve(BP_TRANS_GREETING_LIMIT);
    for (;;) {
        // Checked before each read, so text never grows past the reserved limit and a server that
        // talks without end is cut off.
        if (text.size() == BP_TRANS_GREETING_LIMIT) {
            return ml_error_stack_create(kProtocol, "%s", kTooLong);
        }
        if (!next_char(cs, &c)) return latched_or(cs, kTerminated);
        text.push_back(c);
        // The prompt ends in a blank, so the longer comparison runs only after one.
        if (c == ' ' && text.size() >= prompt_length &&
            text.compare(text.size() - prompt_length, prompt_length, prompt) == 0) {
            break;
        }
    }
    // Switches the server out of its command mode. The reply must be exactly OK and a line break,
    // which is what bp_trans_interactive_server writes; the text phase ends with it.
    if (!cs_write(cs, "BNTP-V1\r\n", 9) || !cs_flush(cs)) return latched_or(cs, kTerminated);
    for (const char *p = "OK\r\n"; *p != '\0'; ++p) {
        if (!next_char(cs, &c)) return latched_or(cs, kTerminated);
        if (c != *p) return ml_error_stack_create(kProtocol, "%s", kNoOk);
    }
    return nullptr;
}

namespace {

bool write_text(cs_t *cs, const std::string &text) {
    return cs_write(cs, text.data(), static_cast<int64_t>(text.size()));
}

// One command line: telnet commands and characters outside 32..126 dropped,
// blanks trimmed; false at the end of input. Lines are bounded: characters
// beyond 4096 are dropped.
bool read_command(cs_t *cs, std::string *line) {
    line->clear();
    char c = 0;
    for (;;) {
        if (!next_char(cs, &c)) return false;
        unsigned char u = static_cast<unsigned char>(c);
        // Byte 255 introduces a telnet command. Commands 251 to 254 are followed by an option
        // byte, which is swallowed too; otherwise it could end up in the line as a typed
        // character.
        if (u == 255) {
            char command = 0;
            if (!next_char(cs, &command)) return false;
            unsigned char cu = static_cast<unsigned char>(command);
            if (cu >= 251 && cu <= 254 && !next_char(cs, &command)) return false;
            continue;
        }
        // Only the line feed ends a line. The carriage return falls outside the printable range
        // and is dropped, so both line endings work.
        if (c == '\n') break;
        // Characters past the bound are still read, so the excess of a long line is not taken for
        // the next command.
        if (u >= 32 && u <= 126 && line->size() < 4096) line->push_back(c);
    }
    size_t b = line->find_first_not_of(' ');
    // A line of blanks is a valid, empty command, not the end of input; the caller prompts again.
    if (b == std::string::npos) {
        line->clear();
        return true;
    }
    size_t e = line->find_last_not_of(' ');
    *line = line->substr(b, e - b + 1);
    return true;
}

}  // namespace

// Server side of the text phase. Returns 0 once the peer has switched to BNTP-V1 and been
// answered, and 2 when the conversation is over: the peer quit, the input ended or a write failed.
int bp_trans_interactive_server(cs_t *cs, ml_log *log, const char *local_host) {
    std::string banner;
    char first[300];
    snprintf(first, sizeof first, "BNIP-V1 protocol on %s:%u.\r\n",
             local_host != nullptr ? local_host : "<cannot reverse map>",
             static_cast<unsigned>(cs_get_local_port(cs)));
    banner += first;
    rope *version = param_banner(false);
    banner += std::string("This is ") + rope_cstr(version) + " for Linux.\r\n";
    rope_destroy(version);
    banner +=
        "This program is part of a data deduplication system.\r\n"
        "It speaks the Blockpool session protocol on this port.\r\n"
        "Use only with the permission of the system's owner.\r\n";
    banner +=
        "To the extent permitted by law, all liability is excluded,\r\n"
        "including contractual, tort and other forms.\r\n"
        "Type HELP for help and QUIT to end the session.\r\n";
    if (!write_text(cs, banner)) return 2;
    std::string line;
    for (;;) {
        // Together with the line break that ends the banner or the previous reply, this forms the
        // prompt that bp_trans_bnip_greeting waits for. It must be flushed, since the peer sends
        // nothing before seeing it.
        if (!write_text(cs, "Command> ") || !cs_flush(cs)) return 2;
        if (!read_command(cs, &line)) return 2;
        // Returns to the prompt without a reply.
        if (line.empty()) continue;
        if (log != nullptr) ML_LOG(log, ml_log_level::Debug, "BNIP-V1 command \"%s\".", line.c_str());
        std::string reply;
        if (line.compare(0, 4, "YOHO") == 0) reply += "BOTRUM\r\n";
        std::string upper = line;
        // Commands are matched without regard to case. The cast to unsigned char is needed because
        // toupper is undefined for negative values other than EOF.
        for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        if (upper == "BNTP-V1") {
            // The OK must be flushed before returning, because the client waits for it before it
            // starts its first transaction.
            if (!write_text(cs, reply + "OK\r\n") || !cs_flush(cs)) return 2;
            return 0;
        }
        if (upper == "QUIT" || upper == "EXIT" || upper == "LOGOUT" || upper == "BYE") {
            if (!reply.empty()) write_text(cs, reply);
            cs_flush(cs);
            return 2;
        }
        if (upper == "HELP") {
            reply +=
                "   HELP            - Writes out this help message.\r\n"
                "   BNTP-V1         - Switch to the Blockpool Network Transaction Protocol V1.\r\n"
                "                     You should only attempt this if you are a computer.\r\n"
                "   QUIT            - Terminates the interactive session.\r\n"
                "                     (EXIT, LOGOUT and BYE also work).\r\n";
        } else if (upper == "TESTING123") {
            reply += "Loud and clear!\r\n";
        } else {
            // Echoing is bounded: read_command has limited the line to 4096 printable characters.
            reply += "Unknown command \"" + upper + "\".\r\n";
        }
        if (!write_text(cs, reply)) return 2;
    }
}

// ---------------------------------------------------------------------------
// Reply errors

ml_error_stack *bp_trans_receive_error(transact_t *t, uint16_t code_channel,
                                       uint16_t text_channel) {
    // Client side of bp_trans_reply_error. Waiting for the end of both channels first makes the
    // available lengths below final, so a short code is malformed and not merely late. NULL means
    // the server reported success; other results are the server's error or a failure to read it.
    if (ml_error_stack *e = tr_wait_eoc(t, code_channel)) return e;
    if (ml_error_stack *e = tr_wait_eoc(t, text_channel)) return e;
    uint8_t code_bytes[4];
    uint64_t available = tr_available(t, code_channel);
    // The code is exactly one big-endian 32-bit number; fewer or more bytes mean the two sides no
    // longer agree on the exchange, hence the network code.
    if (available != 4 || tr_read(t, code_channel, code_bytes, 4) != 4) {
        ml_error_stack *e = ml_error_stack_create(kNetwork, "Malformed error code returned by server.");
        ml_error_stack_push(e, "Network connection lost.");
        return e;
    }
    uint32_t code = ml_load_be32(code_bytes);
    if (code == 0) return nullptr;
    uint64_t text_length = tr_available(t, text_channel);
    // A nonzero code must come with a text, unlike in error records, where an empty text is
    // accepted.
    if (text_length == 0) {
        ml_error_stack *e =
            ml_error_stack_create(kNetwork, "Malformed error stack returned by server.");
        ml_error_stack_push(e, "Network connection lost.");
        return e;
    }
    // The channel's contents are bounded by the transaction's receive budget.
    uint64_t n = 0;
    uint8_t *bytes = tr_read_all(t, text_channel, &n);
    std::string text(reinterpret_cast<const char *>(bytes), n);
    mb_free(bytes);
    // Passing the C string ends the text at its first zero byte.
    return peer_error(code, text.c_str());
}

// Writes the code, then the text, then closes both channels, also when there is no error, because
// the receiver waits for both ends. A NULL error sends code 0 and no text. The error stays the
// caller's.
void bp_trans_reply_error(transact_t *t, ml_error_stack *error, uint16_t code_channel,
                          uint16_t text_channel) {
    uint8_t code[4];
    ml_store_be32(code, static_cast<uint32_t>(ml_error_stack_code_or_zero(error)));
    tr_write_x(t, code_channel, code, 4);
    // Nothing with a destructor may live across the raising calls.
    if (error != nullptr) {
        const char *text = ml_error_stack_text(error, 2);
        if (*text != '\0') tr_write_x(t, text_channel, text, strlen(text));
    }
    tr_send_eoc_x(t, code_channel);
    tr_send_eoc_x(t, text_channel);
}

// The same reply through calls that return their errors instead of raising them. Takes ownership
// of error and frees it on return.
void bp_trans_server_reply(transact_t *t, ml_log *log, ml_error_stack *error) {
    const ml::ErrorStackPtr owned(error);
    uint8_t code[4];
    ml_store_be32(code, static_cast<uint32_t>(ml_error_stack_code_or_zero(error)));
    // Write failures are dropped here on purpose: wrapping the result in a temporary frees it.
    // bp_trans_server_finish is where the caller learns whether the transaction still works.
    ml::ErrorStackPtr(tr_write(t, 0, code, 4));
    if (error != nullptr) {
        const char *text = ml_error_stack_text(error, 2);
        if (*text != '\0') ml::ErrorStackPtr(tr_write(t, 1, text, strlen(text)));
    }
    for (uint16_t channel : {uint16_t(0), uint16_t(1)}) ml::ErrorStackPtr(tr_send_eoc(t, channel));
    // Logged after the reply has been written, while owned still holds the stack.
    if (error != nullptr) bp_trans_log_error(log, error);
}

// Ends this transaction and moves on to the next one. False means the connection cannot carry
// another transaction; the reason itself is freed here.
bool bp_trans_server_finish(transact_t *t) {
    ml::ErrorStackPtr e(tr_send_eot(t));
    if (e == nullptr) e.reset(tr_next(t));
    return e == nullptr;
}

// Turns the transaction's latched error, or a general one if none is latched, into a
// lost-connection error. The result is a copy that the caller owns, and the code is overwritten so
// that callers can test for 10021 alone.
ml_error_stack *bp_trans_exception_error(transact_t *t) {
    ml_error_stack *e = tr_copy_error(t);
    if (e == nullptr) e = ml_error_stack_create(kNetwork, "Network transaction exception error.");
    ml_error_stack_set_code(e, kNetwork);
    ml_error_stack_push(e, "Network connection lost.");
    return e;
}

// Changes the caller's stack in place and creates one if there is none, so *error is set
// afterwards.
void bp_trans_mark_network_lost(ml_error_stack **error) {
    if (*error == nullptr) *error = ml_error_stack_create(kNetwork, "Network transaction error.");
    ml_error_stack_set_code(*error, kNetwork);
    ml_error_stack_push(*error, "Network connection lost.");
}

ml_error_stack *bp_trans_malformed_reply(const char *text) {
    ml_error_stack *e = ml_error_stack_create(kNetwork, "%s", text);
    ml_error_stack_push(e, "Network connection lost.");
    return e;
}

// Sends the request's end and waits for the whole answer. The return value reports a transport
// failure; *reply holds what bp_trans_receive_error made of channels 0 and 1, so NULL in both
// means success. The caller owns both.
ml_error_stack *bp_trans_client_exchange(transact_t *t, ml_error_stack **reply) {
    *reply = nullptr;
    ml::ErrorStackPtr e(tr_send_eot(t));
    if (e == nullptr) e.reset(tr_wait_eot(t));
    if (e != nullptr) {
        // The local error is freed in favour of the one the transaction holds, so that transport
        // failures look alike to callers.
        e.reset();
        return bp_trans_exception_error(t);
    }
    *reply = bp_trans_receive_error(t, 0, 1);
    return nullptr;
}

// Takes ownership of result and hands it back if the transaction advances. If not, the lost
// connection replaces it, since the caller must not go on using the connection.
ml_error_stack *bp_trans_client_next(transact_t *t, ml_error_stack *result) {
    ml::ErrorStackPtr owned(result);
    ml::ErrorStackPtr e(tr_next(t));
    if (e == nullptr) return owned.release();
    e.reset();
    owned.reset();
    return bp_trans_exception_error(t);
}

void bp_trans_drop_connection(transact_t *t) {
    cs_t *cs = tr_get_cs(t);
    // Shutting the socket down, rather than closing it, wakes a blocked peer or reader while the
    // descriptor stays valid for its owner. A connection without a socket is a pipe pair and is
    // closed directly.
    if (cs->socket != nullptr)
        ml_socket_shutdown(cs->socket, SHUT_RDWR);
    else
        cs_pipe_close(cs);
    // The end of transaction cannot reach the peer any more: its failure
    // is latched, and nothing is sent after it.
    if (!tr_has_error(t) && !t->eot_sent) {
        ml::ErrorStackPtr(tr_send_eot(t));
    }
}

void bp_trans_log_error(ml_log *log, ml_error_stack *error) {
    ML_ASSERT(error != nullptr, "NULL error stack passed.");
    if (error == nullptr || log == nullptr) return;
    // Codes above 9999 are logged as severe: 10021 is severe, 7 is an ordinary error. The unsigned
    // comparison puts negative codes among the severe ones.
    uint32_t level = static_cast<uint32_t>(ml_error_stack_code(error)) > 9999
                         ? ml_log_level::Severe
                         : ml_log_level::Error;
    ml_log_error_stack(log, level, __FILE__, __func__, __LINE__, error);
}

// ---------------------------------------------------------------------------
// Error records

uint64_t bp_trans_error_record_size(const ml_error_stack *error) {
    // Gives the value of the record's length field, which does not count its own 4 bytes. A text
    // of 20 bytes gives 28, and the encoded record takes 32; success gives 4 and takes 8.
    if (error == nullptr || ml_error_stack_code(error) == 0) return 4;
    return 8 + format2(error).size();
}

// Layout, in big-endian 32-bit numbers: the length of what follows, the code, the length of the
// text, then the text without a terminator. Success stops after the code. The length must agree
// with bp_trans_error_record_size.
void bp_trans_error_record_encode(const ml_error_stack *error, rope *out) {
    uint8_t head[12];
    if (error == nullptr || ml_error_stack_code(error) == 0) {
        ml_store_be32(head, 4);
        ml_store_be32(head + 4, 0);
        rope_append_bytes(out, head, 8);
        return;
    }
    std::string text = format2(error);
    ml_store_be32(head, static_cast<uint32_t>(8 + text.size()));
    ml_store_be32(head + 4, static_cast<uint32_t>(ml_error_stack_code(error)));
    ml_store_be32(head + 8, static_cast<uint32_t>(text.size()));
    rope_append_bytes(out, head, 12);
    rope_append_bytes(out, text.data(), text.size());
}

// The returned error says that the bytes are no valid record; *received is the error the record
// carries, NULL for code 0. After a failure *received is NULL and *consumed is 0.
ml_error_stack *bp_trans_error_record_decode(const void *bytes, uint64_t length,
                                             ml_error_stack **received, uint64_t *consumed) {
    *received = nullptr;
    *consumed = 0;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (length < 4) return malformed_record("the record is cut short");
    // Held in 64 bits so that adding the 4 bytes of the length field cannot overflow, even for the
    // largest length.
    uint64_t record = ml_load_be32(p);
    if (record < 4) return malformed_record("the record length is smaller than its fields");
    // Subtracting from length is safe after the check above, and it avoids a sum. From here on the
    // whole record is known to lie within the buffer.
    if (length - 4 < record) return malformed_record("the record is cut short");
    uint32_t code = ml_load_be32(p + 4);
    if (code != 0) {
        // A nonzero code needs the text length field too, so the smallest such record says 8.
        if (record < 8) return malformed_record("the record length is smaller than its fields");
        uint64_t text_length = ml_load_be32(p + 8);
        if (text_length > record - 8) return malformed_record("the text is longer than the record");
        // A long text is shortened, not refused. *consumed still covers the full record, including
        // bytes after the text, so the next record is found.
        uint64_t kept = text_length < BP_TRANS_ERROR_TEXT_KEPT ? text_length : BP_TRANS_ERROR_TEXT_KEPT;
        *received = peer_error(code, std::string(reinterpret_cast<const char *>(p + 12), kept));
    }
    *consumed = 4 + record;
    return nullptr;
}

ml_error_stack *bp_trans_write_error_record(transact_t *t, uint16_t channel,
                                            const ml_error_stack *error) {
    // The record is built in memory first and goes out in one write. The error is only read and
    // stays the caller's.
    rope *r = rope_create_cstr("");
    bp_trans_error_record_encode(error, r);
    ml_error_stack *e = tr_write(t, channel, rope_data(r), rope_length(r));
    rope_destroy(r);
    return e;
}

namespace {

// Reads n bytes of a record; a short channel is a malformed record, a
// transport failure that failure.
ml_error_stack *read_part(transact_t *t, uint16_t channel, void *buffer, uint64_t n) {
    bool complete = false;
    uint64_t got = 0;
    if (ml_error_stack *e = tr_read_exact(t, channel, buffer, n, &complete, &got)) return e;
    // Needed because a channel that ends early is not reported as an error by the read itself,
    // only through complete and got.
    if (!complete || got != n) return malformed_record("the record is cut short");
    return nullptr;
}

// Consumes exactly n bytes in chunks, so a record that claims a huge length costs no matching
// memory. With keep, the first BP_TRANS_ERROR_TEXT_KEPT bytes are collected and the rest is read
// and thrown away.
ml_error_stack *skip_part(transact_t *t, uint16_t channel, uint64_t n, std::string *keep) {
    uint8_t chunk[4096];
    while (n != 0) {
        uint64_t step = n < sizeof chunk ? n : sizeof chunk;
        if (ml_error_stack *e = read_part(t, channel, chunk, step)) return e;
        if (keep != nullptr && keep->size() < BP_TRANS_ERROR_TEXT_KEPT) {
            uint64_t room = BP_TRANS_ERROR_TEXT_KEPT - keep->size();
            keep->append(reinterpret_cast<const char *>(chunk), step < room ? step : room);
        }
        n -= step;
    }
    return nullptr;
}

}  // namespace

// Reads the same layout as bp_trans_error_record_decode, but straight from the channel. On success
// the whole record has been consumed; after an error the channel may stand in the middle of one,
// so reading must not resume there.
ml_error_stack *bp_trans_read_error_record(transact_t *t, uint16_t channel,
                                           ml_error_stack **received) {
    *received = nullptr;
    uint8_t head[8];
    if (ml_error_stack *e = read_part(t, channel, head, 4)) return e;
    uint64_t record = ml_load_be32(head);
    if (record < 4) return malformed_record("the record length is smaller than its fields");
    if (ml_error_stack *e = read_part(t, channel, head + 4, 4)) return e;
    uint32_t code = ml_load_be32(head + 4);
    // Success may carry extra bytes after the code; they are skipped to keep the channel at the
    // next record.
    if (code == 0) return skip_part(t, channel, record - 4, nullptr);
    if (record < 8) return malformed_record("the record length is smaller than its fields");
    uint8_t length_bytes[4];
    if (ml_error_stack *e = read_part(t, channel, length_bytes, 4)) return e;
    uint64_t text_length = ml_load_be32(length_bytes);
    // Also keeps the subtraction for the trailing bytes below from wrapping. A record length of 28
    // allows a text of at most 20.
    if (text_length > record - 8) return malformed_record("the text is longer than the record");
    std::string text;
    if (ml_error_stack *e = skip_part(t, channel, text_length, &text)) return e;
    if (ml_error_stack *e = skip_part(t, channel, record - 8 - text_length, nullptr)) return e;
    *received = peer_error(code, text);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Session parameters

void bp_trans_format_session_parameters(char buffer[256], uint32_t channels,
                                        uint64_t connection_id) {
    // For 16 channels and connection 7 this gives "CHANNELS=16,CONNECTION_ID=7". The longest
    // possible result has 54 characters, well within the buffer.
    snprintf(buffer, 256, "%s=%u,%s=%lu", "CHANNELS", channels, "CONNECTION_ID",
             static_cast<unsigned long>(connection_id));
}

// Applies a comma-separated list of name=value items in order. Names are matched without regard to
// case and unknown names are ignored. Items before a faulty one have already taken effect when the
// error is returned.
ml_error_stack *bp_trans_parse_session_parameters(ml_log *log, const char *text,
                                                  uint32_t peer_version, transact_t *t,
                                                  bool is_client) {
    std::string all = text != nullptr ? text : "";
    bool channels_applied = false;
    ml_error_stack *result = nullptr;
    size_t start = 0;
    // The comparison includes the size itself, so a trailing comma yields one more, empty item,
    // which is refused for lacking a value. After the last item start is past the size and the
    // loop ends.
    while (result == nullptr && start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(start, comma - start);
        start = comma + 1;
        // An entirely empty text is valid and carries no parameters.
        if (item.empty() && start > all.size() && all.empty()) break;
        size_t equals = item.find('=');
        if (equals == std::string::npos) {
            result = ml_error_stack_create(kNetwork,
                                           "Invalid '%s' value '%s' conversion returned error %s",
                                           item.c_str(), "", "No value.");
            break;
        }
        std::string name = item.substr(0, equals);
        std::string value = item.substr(equals + 1);
        if (strcasecmp(name.c_str(), "CHANNELS") == 0) {
            uint32_t count = 0;
            const char *problem = ml_string_parse_u32(value.c_str(), &count);
            if (problem == nullptr && count == 0) problem = "Less than or equal to zero.";
            // Fewer channels than the session's transactions use would make
            // the next reply write past the last channel.
            if (problem == nullptr && count < BP_TRANS_MIN_CHANNELS) {
                problem = "Fewer than the 16 channels the session protocol needs.";
            }
            if (problem != nullptr) {
                result = ml_error_stack_create(
                    kNetwork, "Invalid '%s' value '%s' conversion returned error %s", name.c_str(),
                    value.c_str(), problem);
                break;
            }
            // Only the client refuses a larger count, as it must not get more channels than it
            // asked for; a server takes the number its client sent.
            if (is_client && count > BP_TRANS_CHANNELS) {
                result = ml_error_stack_create(kNetwork,
                                               "The session parameter of %u transaction channels "
                                               "exceeds the clients requested channel count of %u.",
                                               count, BP_TRANS_CHANNELS);
                break;
            }
            tr_set_channel_count(t, count);
            channels_applied = true;
        } else if (strcasecmp(name.c_str(), "CONNECTION_ID") == 0) {
            // An unprintable name is ignored and logged, not treated as an error, so the session
            // continues without it.
            bool printable = true;
            for (char c : value) printable = printable && isprint(static_cast<unsigned char>(c));
            if (printable) {
                tr_set_name(t, value.c_str());
            } else if (log != nullptr) {
                ML_LOG(log, ml_log_level::Information, "Unprintable connection identifier received.");
            }
        }
    }
    if (result != nullptr) return result;
    // The version holds the major number in bits 16 to 23 and the minor in bits 8 to 15: 0x030200
    // is 3.2. Peers from 3.2 on get the default channel count when they named none; for older ones
    // the transaction's count is left alone.
    uint32_t major = peer_version >> 16 & 0xFF, minor = peer_version >> 8 & 0xFF;
    if (!channels_applied && (major > 3 || (major == 3 && minor >= 2))) {
        tr_set_channel_count(t, BP_TRANS_CHANNELS);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// u64 arrays

ml_error_stack *bp_trans_write_u64_array(transact_t *t, uint16_t channel, const uint64_t *values,
                                         uint32_t count) {
    // Four bytes for the count and eight for each value, so two values take 20 bytes. Widening
    // count first keeps the product from overflowing 32 bits.
    std::string bytes(4 + 8 * size_t(count), '\0');
    auto *b = reinterpret_cast<uint8_t *>(&bytes[0]);
    ml_store_be32(b, count);
    for (uint32_t i = 0; i < count; ++i) {
        // Most significant byte first: k = 0 shifts by 56 and k = 7 by 0, whatever the host's byte
        // order.
        for (int k = 0; k < 8; ++k) b[4 + 8 * size_t(i) + size_t(k)] = uint8_t(values[i] >> (56 - 8 * k));
    }
    return tr_write(t, channel, bytes.data(), bytes.size());
}

// Does not wait for data, so the array must have arrived before the call. False leaves *count at
// 0, but the count's bytes may be consumed and some of values overwritten.
bool bp_trans_read_u64_array(transact_t *t, uint16_t channel, uint64_t *values, uint32_t max,
                             uint32_t *count) {
    *count = 0;
    uint8_t b[8];
    if (tr_available(t, channel) < 4 || tr_read(t, channel, b, 4) != 4) return false;
    const uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    // The peer's count is checked against the caller's room before anything is stored, and against
    // the bytes present in 64-bit arithmetic, so a huge count cannot wrap to a small size.
    if (n > max || tr_available(t, channel) < 8 * uint64_t(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        if (tr_read(t, channel, b, 8) != 8) return false;
        uint64_t v = 0;
        // Undoes the writer's byte order by shifting each byte in from the right.
        for (int k = 0; k < 8; ++k) v = v << 8 | b[k];
        values[i] = v;
    }
    *count = n;
    return true;
}
