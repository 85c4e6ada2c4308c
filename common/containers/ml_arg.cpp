// Network-node arguments over the command-line parser: connection strings
// checked field by field with explanatory lines and help text, memory
// limits, bounded numbers and credentials from the terminal or environment.
#include "common/containers/ml_arg.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "common/containers/comline.h"
#include "common/runtime/dg.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

namespace {

// Code carried by the error stacks that ml_arg_unsigned and ml_arg_real create.
constexpr int32_t ML_ARG_ERROR = 50003;
// Spliced into messages, prompts and help, where "<%sID>" becomes "<serverID>".
const char *const kServer = "server";
const char kIdCharacters[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
// Narrower than the ID set: no underscore and no space.
const char kDomainCharacters[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-";
const char kIpv6Characters[] = "0123456789abcdefABCDEF:";
// The unknown-method message in ml_arg_parse_node repeats this list as plain text, so the two have
// to be changed together.
const char *const kMethods[] = {"None",         "SHA-AES",     "SHA-None",
                                "SHA256-AES256", "SHA256-None", "TLS-SHA256-AES256"};

// An empty text passes, which lets the ID be omitted; a field that must not be empty needs its own
// check.
bool only(const std::string &text, const char *allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

void line(o_stream *out, const std::string &text) {
    os_write_str(out, text.c_str());
    os_write_str(out, "\n");
}

// One severe syntax error: its lines, then the help of the mode.
void severe(o_stream *out, dg_tuple *tally, const std::string &first,
            std::initializer_list<std::string> more, uint32_t mode, char letter) {
    // The "S: " prefix is added to the first line only, so further lines bring their own
    // indentation.
    ++tally->severe_errors;
    line(out, "S: " + first);
    for (const auto &l : more) line(out, l);
    ml_arg_network_help(out, mode, letter);
}

// Unlike severe, this prints no help and adds no prefix; the callers write "F: " themselves.
void fatal(o_stream *out, dg_tuple *tally, std::initializer_list<std::string> lines) {
    ++tally->fatal_errors;
    for (const auto &l : lines) line(out, l);
}

// A NULL rope is accepted, because path is optional. A rope that already has content is a caller's
// mistake and raises the assertion instead of being overwritten.
bool require_empty(const rope *r, const char *name) {
    if (r != nullptr && !rope_is_empty(r)) {
        ML_FAIL("%s", name);
        return false;
    }
    return true;
}

}  // namespace

// Prints the syntax for one mode. The letter appears only in the ML_ARG_NO_PATH form, where the
// node is the value of a switched-on argument, as in +Nbackup.example.com for the letter N; the
// other forms show the bare value.
void ml_arg_network_help(o_stream *out, uint32_t mode, char letter) {
    if (mode > ML_ARG_TLS_HELP) {
        ML_FAIL("Illegal mode");
        return;
    }
    os_write_str(out, "   Note that if you specify an IPv6 address, then it must be enclosed in\n");
    os_write_str(out, "   square brackets.\n");
    os_write_str(out, "   Syntax:\n");
    if (mode == ML_ARG_NO_PATH) {
        os_printf(out, "     +%c[<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n",
                  letter, kServer);
        os_write_str(out, "   Examples:\n");
        os_printf(out, "     +%cvault1/SHA256-AES256:mycredential@backup.example.com:1062\n", letter);
        os_printf(out, "     +%c:mycredential@192.168.10.20:1062\n", letter);
        os_printf(out, "     +%c@[fe80::20c:29ff:fe3a:1]\n", letter);
        os_printf(out, "     +%cbackup.example.com\n", letter);
        return;
    }
    // This form lists file names for the CA, certificate and private key in place of a single
    // credential, and has no examples.
    if (mode == ML_ARG_TLS_HELP) {
        os_printf(out,
                  "     [<%sID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:"
                  "<private_key_filename>[:crl_filename]@<domain/IP>[:<port>][/file_or_directory]\n",
                  kServer);
        return;
    }
    // A mode other than file or directory falls through to the combined wording, here and in the
    // example path below.
    const char *kind = mode == ML_ARG_FILE ? "[/file]"
                       : mode == ML_ARG_DIRECTORY ? "[/dir]"
                                                  : "[/file_or_directory]";
    const char *example = mode == ML_ARG_FILE ? "/backups/monday.dat"
                          : mode == ML_ARG_DIRECTORY ? "/backups/"
                                                     : "/backups/monday";
    os_printf(out, "     [<%sID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]%s\n",
              kServer, kind);
    os_write_str(out, "   Examples:\n");
    os_printf(out, "     vault1/SHA256-AES256:mycredential@backup.example.com:1062%s\n", example);
    os_printf(out, "     :mycredential@192.168.10.20:1062%s\n", example);
    os_printf(out, "     @[fe80::20c:29ff:fe3a:1]%s\n", example);
}

// Splits [id][/method][:credential]@host[:port][/path] from left to right. Fields are collected in
// locals and stored only after the last check, so a refused text leaves the caller's ropes and
// port as they were. For vault1/SHA-AES:pw@host:1062/dir/f the fields are vault1, SHA-AES, pw,
// host, 1062 and /dir/f. Each syntax error adds one to the severe count, prints the help and
// returns false.
bool ml_arg_parse_node(o_stream *out, dg_tuple *tally, const char *description, rope *id,
                       rope *method, rope *domain, uint16_t *port, rope *credential, rope *path,
                       bool *empty_credential, uint32_t mode, char letter, const char *text) {
    if (!require_empty(id, "serv_id") || !require_empty(method, "serv_secm") ||
        !require_empty(domain, "serv_dom") || !require_empty(credential, "credential")) {
        return false;
    }
    if (mode != ML_ARG_NO_PATH && !require_empty(path, "path")) return false;
    const std::string d = description;
    const std::string t = text;
    const size_t at = t.find('@');
    // The @ separates the two halves, so a second one is refused anywhere, including inside a
    // credential or a path.
    if (at != std::string::npos && t.find('@', at + 1) != std::string::npos) {
        severe(out, tally, d + " contains more than one @ character.", {}, mode, letter);
        return false;
    }
    std::string sid, secm, cred, dom, rest;
    bool no_credential = false;
    // The caller's port acts as the default and survives when the text names none.
    uint16_t the_port = *port;
    if (at != std::string::npos) {
        const std::string before = t.substr(0, at);
        // The ID ends at the first slash or colon. If neither occurs, substr takes the whole left
        // half as the ID.
        size_t end_id = before.find_first_of("/:");
        sid = before.substr(0, end_id);
        if (!only(sid, kIdCharacters)) {
            severe(out, tally, d + "'s " + kServer + "id field contains an invalid character.",
                   {std::string("   The ") + kServer + " ID must consist only of letters, decimal digits,",
                    "   dot, hyphen and underscore."},
                   mode, letter);
            return false;
        }
        // Without a separator p is placed at the end, so the method and credential steps are both
        // skipped.
        size_t p = end_id == std::string::npos ? before.size() : end_id;
        if (p < before.size() && before[p] == '/') {
            size_t end_method = before.find(':', p + 1);
            if (end_method == std::string::npos) end_method = before.size();
            secm = before.substr(p + 1, end_method - p - 1);
            // Leaving out the slash means no method was given and is fine; a slash with nothing
            // after it, as in vault1/@host, is an error.
            if (secm.empty()) {
                severe(out, tally, d + " has an empty protocol field following \"/\".", {}, mode,
                       letter);
                return false;
            }
            bool known = false;
            for (const char *m : kMethods) {
                // Case is ignored in the comparison, but the method is later stored as typed, so
                // sha-aes stays in lower case.
                known = known || ml_string_compare(secm.c_str(), m, ML_CASE_INSENSITIVE) == 0;
            }
            if (!known) {
                severe(out, tally, d + " contains an unknown security method of \"" + secm + "\".",
                       {"   Known methods are "
                        "[None,SHA-AES,SHA-None,SHA256-AES256,SHA256-None,TLS-SHA256-AES256]."},
                       mode, letter);
                return false;
            }
            p = end_method;
        }
        // Everything after this colon belongs to the credential, including further colons and
        // slashes: vault1:a:b/c@host gives a:b/c.
        if (p < before.size() && before[p] == ':') {
            cred = before.substr(p + 1);
            // Separates ":@host", where a credential was announced but left empty, from "@host",
            // where none was mentioned.
            no_credential = cred.empty();
        }
        rest = t.substr(at + 1);
    } else {
        // Without an @ the whole text is the host part, so backup.example.com:1062 is accepted
        // with ID, method and credential empty.
        rest = t;
    }
    // The host part: a bracketed IPv6 literal or a domain name.
    size_t p = 0;
    // The brackets are what keeps the colons of an IPv6 address apart from the colon before the
    // port.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            ++tally->severe_errors;
            os_printf(out, "S: %s has a missing ']' for a literal IPv6 address.\n", description);
            ml_arg_network_help(out, mode, letter);
            return false;
        }
        // The brackets are dropped from the stored address. In [fe80::1]:1062 the closing bracket
        // is at index 8, so the address is the 7 characters from index 1 and p moves to 9, the
        // colon before the port.
        dom = rest.substr(1, close - 1);
        size_t colons = 0;
        for (char c : dom) colons += c == ':';
        p = close + 1;
        // This checks the shape only: at least two colons, hexadecimal digits, and after the
        // bracket nothing but a port, a path or the end. Empty brackets fail on the colon count.
        if (colons < 2 || !only(dom, kIpv6Characters) ||
            (p < rest.size() && rest[p] != ':' && rest[p] != '/')) {
            ++tally->severe_errors;
            os_printf(out, "S: %s contains an invalid literal IPv6 address.\n", description);
            ml_arg_network_help(out, mode, letter);
            return false;
        }
    } else {
        p = rest.find_first_of(":/");
        if (p == std::string::npos) p = rest.size();
        dom = rest.substr(0, p);
        // Needs its own test because the character check below accepts an empty text.
        if (dom.empty()) {
            severe(out, tally, d + " has a domain name component that is empty.",
                   {"   If you specify networking syntax you must specify a domain or IP address."},
                   mode, letter);
            return false;
        }
        if (!only(dom, kDomainCharacters)) {
            severe(out, tally, d + " has a domain component that contains an invalid character.",
                   {"   The domain argument must consist only of letters, decimal digits,",
                    "   dot, and hyphen."},
                   mode, letter);
            return false;
        }
    }
    if (p < rest.size() && rest[p] == ':') {
        // The port stops at the first slash, so colons inside the path do not count as a second
        // port separator.
        size_t end_port = rest.find('/', p + 1);
        if (end_port == std::string::npos) end_port = rest.size();
        std::string port_text = rest.substr(p + 1, end_port - p - 1);
        // An IPv6 address without brackets usually ends up here: fe80::1 is read as the domain
        // fe80 with the port text ":1".
        if (port_text.find(':') != std::string::npos) {
            severe(out, tally, d + " has two colons to the right of the @ character.", {}, mode,
                   letter);
            return false;
        }
        // The parser returns NULL on success and otherwise the text of the problem, which is shown
        // below the error line.
        const char *message = ml_string_parse_u16(port_text.c_str(), &the_port);
        if (message != nullptr) {
            severe(out, tally, d + " has an error in its port component.",
                   {std::string("   ") + message}, mode, letter);
            return false;
        }
        p = end_port;
    }
    std::string the_path;
    if (p < rest.size()) {  // a '/'
        if (mode == ML_ARG_NO_PATH) {
            ++tally->severe_errors;
            line(out, "S: You cannot specify a file or a directory in the " + d + ".");
            ml_arg_network_help(out, ML_ARG_NO_PATH, letter);
            return false;
        }
        the_path = rest.substr(p);
        // A single name loses its leading slash and becomes relative, while a deeper path stays
        // absolute; a doubled slash forces an absolute path for a single name. So /a.dat gives
        // a.dat, /dir/a.dat stays as it is, and //a.dat gives /a.dat. A lone slash is kept.
        if (the_path.size() > 1) {
            if (the_path.find('/', 1) == std::string::npos) {
                the_path.erase(0, 1);
            } else if (the_path.compare(0, 2, "//") == 0) {
                the_path.erase(0, 1);
            }
        }
    }
    rope_set_cstr(id, sid.c_str());
    rope_set_cstr(method, secm.c_str());
    rope_set_cstr(domain, dom.c_str());
    rope_set_bytes(credential, cred.data(), cred.size());
    // Without a path in the text the caller's rope stays empty; path itself may be NULL in
    // ML_ARG_NO_PATH mode.
    if (path != nullptr && !the_path.empty()) rope_set_cstr(path, the_path.c_str());
    *port = the_port;
    // Only ever set to true here, so the caller must clear it beforehand, as
    // ml_arg_process_network does.
    if (no_credential) *empty_credential = true;
    return true;
}

// Reads the node from the argument with this letter. In the modes that allow a path the value is
// parsed whatever its sign; in ML_ARG_NO_PATH mode the sign decides. True can also mean that no
// node was given, in which case the ropes stay empty and the port keeps its value.
bool ml_arg_process_network(o_stream *out, const comline *cl, dg_tuple *tally, rope *id,
                            rope *method, rope *domain, uint16_t *port, rope *credential,
                            rope *path, bool *empty_credential, uint32_t mode, char letter) {
    *empty_credential = false;
    const char *value = cl_get_value(cl, letter);
    if (mode != ML_ARG_NO_PATH) {
        return ml_arg_parse_node(out, tally, "First argument", id, method, domain, port,
                                 credential, path, empty_credential, mode, letter, value);
    }
    // "Network (N) argument" takes 20 characters and a terminator, well within the buffer.
    char description[32];
    snprintf(description, sizeof description, "Network (%c) argument", letter);
    const char sign = cl_g_b(cl, letter);
    // A plus sign demands a node, while any other sign demands an empty value; +N alone and =Nhost
    // are both errors.
    if (sign == CL_ON) {
        if (value[0] == '\0') {
            severe(out, tally, std::string("If you turn on the ") + description + ", you must specify",
                   {"   a network node."}, mode, letter);
            return false;
        }
        return ml_arg_parse_node(out, tally, description, id, method, domain, port, credential,
                                 path, empty_credential, mode, letter, value);
    }
    // Not switched on and without a value: the network is simply not used, which counts as
    // success.
    if (value[0] == '\0') return true;
    ++tally->severe_errors;
    os_printf(out,
              "S: You can only provide a value for the network (%c) argument if you have\n"
              "   turned the argument on. Use the form +%c<node> rather than =%c<node>\n"
              "   or -%c<node>.\n",
              letter, letter, letter, letter);
    ml_arg_network_help(out, mode, letter);
    return false;
}

// Accepts the node either inside the first argument, marked by an @, or in the N argument next to
// a plain path, but not in both. On return network_given tells the caller which kind of path it
// holds: on a remote node or local.
bool ml_arg_process_network_combo(o_stream *out, comline *cl, dg_tuple *tally, rope *id,
                                  rope *method, rope *domain, uint16_t *port, rope *credential,
                                  rope *path, bool *network_given, bool *empty_credential,
                                  uint32_t mode) {
    if (mode > ML_ARG_FILE_OR_DIRECTORY) {
        ML_FAIL("Illegal mode");
        return false;
    }
    // Both values are copied into strings, so nothing here depends on the parser's own storage
    // when cl_set changes N further down.
    const std::string first = cl_get_value(cl, '1');
    const std::string network = cl_get_value(cl, 'N');
    *network_given = false;
    *empty_credential = false;
    const size_t at = first.find('@');
    // ml_arg_parse_node would refuse this too, but checking here allows a message about the first
    // argument instead of the N argument.
    if (at != std::string::npos && first.find('@', at + 1) != std::string::npos) {
        const char *what = mode == ML_ARG_FILE ? " (as well as a file path)"
                           : mode == ML_ARG_DIRECTORY ? " (as well as a dir path)"
                           : mode == ML_ARG_FILE_OR_DIRECTORY ? " (as well as a dir or file path)"
                                                              : "";
        ++tally->severe_errors;
        line(out, "S: The first argument contains more than one occurrence of the @ character.");
        line(out, "   The @ character is optionally used in the first argument to specify");
        line(out, std::string("   a virtual ") + kServer + what + ", so there may only be one @.");
        return false;
    }
    // No @ means the first argument is a plain path and only N can name a node. It is parsed in
    // ML_ARG_NO_PATH mode, since the path comes from the first argument.
    if (at == std::string::npos) {
        *network_given = cl_g_b(cl, 'N') == CL_ON;
        bool ok = ml_arg_process_network(out, cl, tally, id, method, domain, port, credential,
                                         nullptr, empty_credential, ML_ARG_NO_PATH, 'N');
        if (!ok) *network_given = false;
        // The path is stored even if the network argument was refused, so the result must be
        // checked before using it.
        if (path != nullptr && !first.empty()) rope_set_cstr(path, first.c_str());
        return ok;
    }
    // Both places name a node. This is refused rather than letting one silently win.
    if (!network.empty()) {
        ++tally->severe_errors;
        line(out, "S: The first argument contains an occurence of the @ character which implies");
        line(out, "   that the network syntax is being invoked, but the Network (N) argument is");
        line(out, "   also given. Please specify network information in only one place.");
        return false;
    }
    // An explicit -N contradicts the @ just as a second node would. A neutral N passes and is
    // switched on below.
    if (cl_g_b(cl, 'N') == CL_OFF) {
        ++tally->severe_errors;
        line(out, "S: The first argument contains an occurrence of the @ character which implies");
        line(out, "   that the network syntax is being invoked, but the Network (N) argument is");
        line(out, "   given as off (-N). Please specify network information in only one place.");
        return false;
    }
    // Moves the first argument into N so that ml_arg_process_network finds it under that letter.
    // This changes the command line itself, so later readers of N see the value and the plus sign
    // as well.
    cl_set(cl, 'N', CL_ON, first.c_str());
    *network_given = true;
    return ml_arg_process_network(out, cl, tally, id, method, domain, port, credential, path,
                                  empty_credential, mode, 'N');
}

// Works out the limit from M: -M gives the largest 64-bit value, a neutral M gives the default,
// and +M needs an amount. *result is written only on success.
bool ml_arg_memory_limit(o_stream *out, const comline *cl, dg_tuple *tally, uint64_t minimum,
                         uint64_t default_value, uint64_t *result) {
    const char sign = cl_g_b(cl, 'M');
    const char *value = cl_get_value(cl, 'M');
    if (sign == CL_OFF) {
        // An amount after -M contradicts itself, so -M5000 is refused instead of ignoring the
        // number.
        if (value[0] != '\0') {
            fatal(out, tally,
                  {"F: Arguments to (-M) are not permitted (use (+M) instead).", "   Aborting..."});
            return false;
        }
        *result = 0xFFFFFFFFFFFFFFFFull;
        return true;
    }
    // Stays in force when M is neutral. It is compared with the minimum like a typed amount, so a
    // default below the minimum makes the call fail; -M returned earlier and skips that
    // comparison.
    uint64_t limit = default_value;
    if (sign == CL_ON) {
        if (value[0] == '\0' || misc_parse_size(value, 1, &limit) != nullptr) {
            fatal(out, tally,
                  {"F: The memory limit argument (M) requires a memory limit amount.",
                   "   For example:", "      +M5000 for 5000 bytes", "      +M100M for 100MB",
                   "      +M2G   for 2GB", "   Aborting..."});
            return false;
        }
    }
    if (limit < minimum) {
        char text[MISC_TEXT_SIZE];
        os_printf(out,
                  "F: The memory limit argument (M) is too low. The minimum memory limit   is %s.\n",
                  misc_size_text(minimum, text));
        return false;
    }
    *result = limit;
    return true;
}

// Follows the pattern of ml_arg_memory_limit with two differences: -H gives 0, where -M gives the
// largest value, and no minimum is applied.
bool ml_arg_huge_page_limit(o_stream *out, const comline *cl, dg_tuple *tally,
                            uint64_t default_value, uint64_t *result) {
    const char sign = cl_g_b(cl, 'H');
    const char *value = cl_get_value(cl, 'H');
    if (sign == CL_OFF) {
        if (value[0] != '\0') {
            fatal(out, tally,
                  {"F: Arguments to (-H) are not permitted (use (+H) instead).", "   Aborting..."});
            return false;
        }
        *result = 0;
        return true;
    }
    // The default is returned unchecked, before any amount is looked at.
    if (sign == CL_NEUTRAL) {
        *result = default_value;
        return true;
    }
    if (value[0] == '\0') {
        fatal(out, tally,
              {"F: The huge page memory limit argument (H) requires a memory limit amount.",
               "   For example:", "      +H5000 for 5000 bytes", "      +H100M for 100MB",
               "      +H2G   for 2GB", "   Aborting..."});
        return false;
    }
    // A missing amount was handled above with the usage examples; from here on a failure means the
    // text could not be parsed, and the parser's reason is printed.
    uint64_t limit = 0;
    const char *message = misc_parse_size(value, 1, &limit);
    if (message != nullptr) {
        ++tally->fatal_errors;
        line(out, "F: Failed to parse the huge page memory limit argument (+H).");
        os_printf(out, "   %s\n", message);
        return false;
    }
    *result = limit;
    return true;
}

namespace {

// Turns the stored sign back into the character a user would type; anything but on or off prints
// as an equals sign.
char printed_sign(char sign) { return sign == CL_ON ? '+' : sign == CL_OFF ? '-' : '='; }

// Adds the argument's name on top of the specific cause and returns the same stack, so callers can
// return the result directly. The description "port" with +P gives "Error parsing port argument
// (+P)."
ml_error_stack *number_error(const comline *cl, const char *description, char letter,
                             ml_error_stack *e) {
    ml_error_stack_push(e, "Error parsing %s argument (%c%c).", description,
                        printed_sign(cl_g_b(cl, letter)), letter);
    return e;
}

}  // namespace

// Returns NULL on success, otherwise an error stack that is handed to the caller; nothing is
// printed or tallied here. *result is written only when the value parses and lies in the range.
ml_error_stack *ml_arg_unsigned(const comline *cl, const char *description, char letter,
                                uint32_t minimum, uint32_t maximum, uint32_t *result) {
    uint32_t value = 0;
    const char *message = ml_string_parse_u32(cl_get_value(cl, letter), &value);
    if (message != nullptr) {
        return number_error(cl, description, letter,
                            ml_error_stack_create(ML_ARG_ERROR, "%s", message));
    }
    // Both bounds are allowed values: with 1 and 10, the values 1 and 10 pass while 0 and 11 fail.
    if (value < minimum || value > maximum) {
        return number_error(
            cl, description, letter,
            ml_error_stack_create(ML_ARG_ERROR,
                                  "Parsed value must be at least %u, but no greater than %u, not (%u).",
                                  minimum, maximum, value));
    }
    *result = value;
    return nullptr;
}

// Counterpart of ml_arg_unsigned for floating-point values; here result comes before the bounds in
// the parameter list.
ml_error_stack *ml_arg_real(const comline *cl, const char *description, char letter,
                            double *result, double minimum, double maximum) {
    double value = 0;
    const char *message = ml_string_parse_double(cl_get_value(cl, letter), &value);
    if (message != nullptr) {
        return number_error(cl, description, letter,
                            ml_error_stack_create(ML_ARG_ERROR, "%s", message));
    }
    // Written as a negated range test so that a NaN is refused. Comparisons with NaN are false, so
    // testing value < minimum || value > maximum would let it through.
    if (!(value >= minimum && value <= maximum)) {
        return number_error(
            cl, description, letter,
            ml_error_stack_create(ML_ARG_ERROR,
                                  "Parsed value must be at least %g, but no greater than %g, not %g.",
                                  minimum, maximum, value));
    }
    *result = value;
    return nullptr;
}

// Fills the credential from the first source that has one: what the rope already holds, then the
// terminal if prompting is wanted, then the environment variable if one is named.
bool ml_arg_get_credential(rope *credential, bool prompt, const char *description,
                           const char *environment_variable) {
    if (prompt && rope_is_empty(credential)) {
        rope *text = rope_create_printf("%s %s credential: ", description, kServer);
        // Echo is switched off so the typed credential does not show on the terminal.
        ms_read_terminal_line(rope_cstr(text), credential, MS_NO_ECHO);
        rope_destroy(text);
    }
    // Tested again because the prompt may have been skipped or answered with an empty line.
    if (rope_is_empty(credential) && environment_variable != nullptr) {
        ms_getenv(environment_variable, credential);
    }
    return true;
}
