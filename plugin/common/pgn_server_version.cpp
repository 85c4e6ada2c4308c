// Server version and client identity (see pgn_server_version.h).
#include "plugin/common/pgn_server_version.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>

#include "plugin/common/com_util.h"
#include "plugin/common/log.h"
#include "plugin/common/mi_comm.h"

namespace {

// The identity of the first source that yields one, in parentheses after a
// blank; "" when none does.
std::string os_suffix(const std::string &root) {
    std::string text;
    // A source that fails leaves text untouched, so the next one starts from an empty string. On
    // success the text already has its leading blank and parentheses, unlike the release lines
    // below.
    if (pgn_os_identity((root + PGN_OS_RELEASE).c_str(), &text)) return text;
    if (pgn_os_identity((root + PGN_USR_OS_RELEASE).c_str(), &text)) return text;
    for (const char *path : {PGN_REDHAT_RELEASE, PGN_SUSE_RELEASE}) {
        std::string line = pgn_first_line((root + path).c_str());
        if (!line.empty()) return " (" + line + ")";
    }
    return "";
}

}  // namespace

pgn_version_answer_t pgn_request_server_version(ost_mi_client_t *mi, int operating_version) {
    pgn_version_answer_t answer = {0, 0, 0};
    // Operating version 11 goes out as 0xA000B.
    const int operating = 0xA0000 | operating_version;
    PGN_LOG(PGN_LOG_DEBUG,
            "Requesting pgn_min_version = %d, pgn_max_version = %d, pgn_operating_version = "
            "0x%x.\n",
            MI_PGN_MIN_VERSION, MI_PGN_MAX_VERSION, operating);
    // A local array gives a plain char *, to which a C++ string literal does not convert, and it
    // lives until the request has returned.
    char empty[] = "";
    mi_get_version_req_t req = {empty, MI_PGN_MIN_VERSION, MI_PGN_MAX_VERSION, operating};
    mi_get_version_reply_t reply = {};
    int rc = miSendRequest(mi, MI_GET_VERSION, &req, &reply);
    // The reply's status is looked at only when the request itself returned 0; on either failure
    // both version fields keep their initial 0.
    if (rc != 0) {
        PGN_LOG(PGN_LOG_ERROR, "Error %d attempting to execute MI_GET_VERSION request.\n", rc);
        answer.error = rc;
    } else if (reply.status != 0) {
        PGN_LOG(PGN_LOG_ERROR, "MI_GET_VERSION request returned error %d.\n", reply.status);
        answer.error = reply.status;
    } else {
        // The high half is the MI protocol and the low half the OST version: 0x000A000B gives 10
        // and 11. Working on an unsigned word makes the shift bring in zeros even when the top bit
        // is set.
        const uint32_t word = static_cast<uint32_t>(reply.version);
        answer.mi_protocol = static_cast<int>(word >> 16);
        answer.ost_version = static_cast<int>(word & 0xFFFF);
        PGN_LOG(PGN_LOG_DEBUG,
                "Received pgn_operating_version = 0x%x, ost_version = %d, mi_protocol = %d.\n",
                operating, answer.ost_version, answer.mi_protocol);
    }
    // Reached on success and failure alike, which is why reply is zeroed before the request.
    miFreeReply(MI_GET_VERSION, &reply);
    return answer;
}

pgn_server_version_t pgn_get_server_version(ost_mi_client_t *mi) {
    pgn_version_answer_t a = pgn_request_server_version(mi, MI_PGN_MAX_VERSION);
    return {a.mi_protocol, a.error};
}

bool pgn_os_identity(const char *path, std::string *text) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line, id, version;
    int seen = 0;
    while (std::getline(in, line)) {
        std::string key, value;
        com_split_key_value(line, &key, &value);
        if (key == "ID") {
            id = value;
        } else if (key == "VERSION_ID") {
            version = value;
        } else {
            continue;
        }
        // The two lines may come in either order: VERSION_ID=12, a skipped PRETTY line, then
        // ID=debian append " (debian 12)". Until this point text has not been changed.
        if (++seen == 2) {
            *text += " (" + com_unquote(id) + " " + com_unquote(version) + ")";
            return true;
        }
    }
    return false;
}

std::string pgn_first_line(const char *path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    return line;
}

std::string pgn_user_agent_text(const char *base_text, const char *program,
                                const std::string &root) {
    std::string text = base_text ? base_text : "";
    if (program && *program) {
        text += " (via ";
        text += program;
        text += ")";
    }
    // This part is fixed; only the suffix after it depends on the identity files, so a Debian
    // fixture yields ", SUSE (debian 12)".
    text += ", SUSE";
    text += os_suffix(root);
    return text;
}

int pgn_send_user_agent(ost_mi_client_t *mi, const char *base_text, bool with_program_name) {
    std::string text = pgn_user_agent_text(
        base_text, with_program_name ? program_invocation_short_name : nullptr, "");
    // The request only points into text, so text has to stay alive and unmodified until the call
    // returns.
    mi_set_user_agent_req_t req = {text.data()};
    return miSendRequest(mi, MI_SET_USER_AGENT, &req, nullptr);
}
