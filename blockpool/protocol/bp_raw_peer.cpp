// Raw peer: the script reader and runner.
#include "blockpool/protocol/bp_raw_peer.h"

#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Code of the errors that blame the script itself: a bad channel, a bad escape or an unknown step.
// A transaction call that fails keeps its own code.
constexpr int32_t kScript = 8;

// Returns false on a backslash at the very end, an unknown escape or a cut-off \x. By then out
// already holds the bytes decoded so far, so a caller must not use it after a failure.
bool unescape(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out->push_back(in[i]);
            continue;
        }
        if (++i == in.size()) return false;
        switch (in[i]) {
        case 'r': out->push_back('\r'); break;
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case '\\': out->push_back('\\'); break;
        case 'x': {
            // Here i stands on the x and both digits must follow it: for "\x41" i is 1 and the
            // size 4, so 1 + 2 >= 4 is false and "41" is read.
            if (i + 2 >= in.size()) return false;
            std::string hex = in.substr(i + 1, 2);
            char *end = nullptr;
            long v = strtol(hex.c_str(), &end, 16);
            if (hex.size() != 2 || end != hex.c_str() + 2) return false;
            out->push_back(static_cast<char>(v));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

bool channel_of(const std::string &text, uint16_t *channel) {
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // strtol gives 0 for an empty text, so a step without its channel would pass as channel 0 if
    // empty() were not tested.
    if (text.empty() || *end != '\0' || v < 0 || v > 31) return false;
    *channel = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

// Stops at the first error, at close or at the end of the script. Reads are appended to result,
// which is not cleared first, and those recorded before a failure stay in it.
ml_error_stack *bp_raw_peer_run(transact_t *t, const std::string &script,
                                bp_raw_peer_result *result) {
    std::istringstream lines(script);
    std::string line;
    unsigned long number = 0;
    while (std::getline(lines, line)) {
        // Skipped lines count too, so the number in an error is the line's place in the script.
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string step, arg;
        words >> step >> arg;
        uint16_t channel = 0;
        ml_error_stack *e = nullptr;
        if (step == "write" || step == "eoc" || step == "read" || step == "wait" ||
            step == "flush") {
            if (!channel_of(arg, &channel)) {
                return ml_error_stack_create(kScript, "Bad channel on script line %lu.", number);
            }
        }
        if (step == "write") {
            std::string rest, bytes;
            // TEXT is cut from the raw line because reading it by words would lose its spaces. In
            // "write 4 server V3.5.6" the 4 is found at 6, at becomes 7, and the text starts at 8,
            // after one separator.
            size_t at = line.find(arg, line.find("write") + 5) + arg.size();
            rest = at < line.size() ? line.substr(at + 1) : "";
            if (!unescape(rest, &bytes)) {
                return ml_error_stack_create(kScript, "Bad escape on script line %lu.", number);
            }
            e = tr_write(t, channel, bytes.data(), bytes.size());
        } else if (step == "eoc") {
            e = tr_send_eoc(t, channel);
        } else if (step == "eot") {
            e = tr_send_eot(t);
        } else if (step == "wait-eot") {
            e = tr_wait_eot(t);
        } else if (step == "read") {
            char buffer[4096];
            std::string got;
            uint64_t n;
            // The limit is tested before each read, so got can pass 65536 by less than one buffer.
            while (got.size() < 65536 && (n = tr_read(t, channel, buffer, sizeof buffer)) != 0) {
                got.append(buffer, n);
            }
            result->reads.push_back(std::to_string(channel) + ":" + got);
        } else if (step == "next") {
            e = tr_next(t);
        } else if (step == "wait") {
            std::string count;
            words >> count;
            uint64_t n = strtoull(count.c_str(), nullptr, 10);
            // The end of the channel also ends the wait, so a count that is never reached does not
            // block once the peer has ended it. A missing count reads as 0 and waits for nothing.
            while (e == nullptr && tr_available(t, channel) < n && !tr_eoc_received(t, channel))
                e = tr_receive(t);
        } else if (step == "flush") {
            e = tr_flush(t, channel);
        } else if (step == "sleep") {
            usleep(static_cast<useconds_t>(atoi(arg.c_str())) * 1000);
        } else if (step == "close") {
            result->closed = true;
            return nullptr;
        } else {
            return ml_error_stack_create(kScript, "Unknown step \"%s\" on script line %lu.",
                                         step.c_str(), number);
        }
        // Only failed transaction calls get here. Script errors return earlier, with the line
        // number already in their text.
        if (e != nullptr) {
            ml_error_stack_push(e, "Raw peer step on script line %lu.", number);
            return e;
        }
    }
    return nullptr;
}
