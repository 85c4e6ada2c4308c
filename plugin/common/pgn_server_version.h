// Server version and client identity: the MI_GET_VERSION exchange that tells
// which MI protocol the appliance speaks, and the user-agent text sent with
// MI_SET_USER_AGENT (plug-in name and version, the program that loaded the
// library, the operating system's identity).
//
// The version exchange never fails by itself: its answer carries the error
// code (0, an MI layer errno value or the reply's MI status), and a failed
// answer has protocol and OST version 0. Missing operating-system files only
// shorten the user-agent text.
#pragma once

#include <string>

struct ost_mi_client_t;

// Paths of the operating-system identity sources, in the order they are tried.
#define PGN_OS_RELEASE "/etc/os-release"
#define PGN_USR_OS_RELEASE "/usr/lib/os-release"
#define PGN_REDHAT_RELEASE "/etc/redhat-release"
#define PGN_SUSE_RELEASE "/etc/SuSE-release"

struct pgn_version_answer_t {
    int mi_protocol;
    int ost_version;
    int error;  // 0 or the failure's code
};

struct pgn_server_version_t {
    int mi_protocol;
    int error;
};

// MI_GET_VERSION with the plug-in's limits and operating version 11.
pgn_server_version_t pgn_get_server_version(ost_mi_client_t *mi);
// MI_GET_VERSION with the given operating version (0xA0000 is added).
pgn_version_answer_t pgn_request_server_version(ost_mi_client_t *mi, int operating_version);

// Sends the user-agent text made from base_text (with the program's short
// name when with_program_name); returns miSendRequest's result.
int pgn_send_user_agent(ost_mi_client_t *mi, const char *base_text, bool with_program_name);

// The user-agent text. program may be null or empty (no " (via ...)" part);
// root is prefixed to every identity file path ("" for the real system).
std::string pgn_user_agent_text(const char *base_text, const char *program,
                                const std::string &root);

// Reads ID and VERSION_ID from an os-release file; when both are found,
// appends " (ID VERSION)" to text and returns true.
bool pgn_os_identity(const char *path, std::string *text);
// The first line of a file; "" when it cannot be opened or is empty.
std::string pgn_first_line(const char *path);
