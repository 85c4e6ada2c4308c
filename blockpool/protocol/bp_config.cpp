// Server configuration file: reader, defaults, security entries, virtual
// server look-ups and connection counting.
#include "blockpool/protocol/bp_config.h"

#include <ctype.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <set>

#include "blockpool/protocol/bp_credential.h"
#include "common/containers/parse.h"
#include "common/network/ml_net_addr.h"
#include "common/network/ml_secure_socket.h"
#include "common/runtime/linemac.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/transforms/cryptmisc.h"

namespace {

// Reads the server's configuration text into a bp_config_t and counts connections against the
// limits found there. bp_config_load fetches the text, bp_config_load_text cuts it into the lines
// of a Reader, and parse walks those in a fixed order: master record, default settings, virtual
// servers. Each field line has its $ macros expanded, is checked, and is stored through once,
// which refuses a repeat; inherit then fills a virtual server's gaps from the defaults. Later,
// connect and release step the count of a virtual server and of each one it is a member of, each
// count under its own record's lock.
constexpr int32_t kSyntax = -1;
constexpr int32_t kInternal = 1;
constexpr int32_t kCorrupt = 6;
constexpr int32_t kBusy = 10019;
constexpr int32_t kSecurityMethod = 10028;
// 512 * 1024 * 1024 bytes; a MemoryLimit other than "None" may not be lower.
constexpr uint64_t kMinimumMemoryLimit = 536870912;

using Error = ml_error_stack *;

// Markers are compared with the whole line, case included.
const char kBegin[] = "=====(BeginBlockpoolServerConfigV1)=====";
const char kEnd[] = "=====(EndBlockpoolServerConfigV1)=====";
// The markers inside the file begin with '-', and the loops that read fields stop at any line
// beginning so. A field name can therefore never start with '-'.
const char kBeginMaster[] = "-----(BeginMasterServer)-----";
const char kEndMaster[] = "-----(EndMasterServer)-----";
const char kBeginDefaults[] = "-----(BeginDefaultSettings)-----";
const char kEndDefaults[] = "-----(EndDefaultSettings)-----";
const char kBeginVserver[] = "-----(BeginVirtualServer)-----";
const char kEndVserver[] = "-----(EndVirtualServer)-----";

// tolower is undefined for negative values other than EOF, hence the step through unsigned char.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ieq(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Takes digits only: no sign, no blanks. Ten digits cannot overflow the 64-bit sum, so the range
// is checked once at the end: 4294967295 passes and 4294967296 does not. *out is untouched on
// failure.
bool parse_u32(const std::string &text, uint32_t *out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Looks at the text alone, not at the file system. "/" and "/a/" pass, "/a" does not.
bool is_absolute_dir(const std::string &path) {
    return path.size() >= 1 && path.front() == '/' && path.back() == '/' &&
           path.find('\0') == std::string::npos;
}

// Absolute socket paths joined by "," (blanks around each are dropped),
// each short enough for a Unix socket address.
bool socket_paths(const std::string &value, std::vector<std::string> *out) {
    // With "/a , /b" the first round has end at 3 and takes "/a", the second starts at 4 and takes
    // "/b". An empty entry fails the whole value, so a leading, doubled or trailing comma is
    // refused. On failure *out may already hold earlier paths.
    size_t at = 0;
    for (;;) {
        size_t end = value.find(',', at);
        if (end == std::string::npos) end = value.size();
        size_t first = value.find_first_not_of(" \t", at);
        // A comma in first place gives end 0, where end - 1 would wrap.
        size_t last = value.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
        if (first == std::string::npos || first >= end || last < first) return false;
        std::string path = value.substr(first, last - first + 1);
        // 107 bytes and the ending zero fill the 108 bytes of sun_path on Linux. A path ending in
        // "/" would name a directory.
        if (path[0] != '/' || path.back() == '/' || path.size() > 107 ||
            path.find('\0') != std::string::npos)
            return false;
        out->push_back(path);
        if (end == value.size()) return true;
        at = end + 1;
    }
}

// getpwnam_r also returns 0 when there is no such user and then leaves result null, so both are
// tested. A failed look-up counts as unknown.
bool known_user(const std::string &name) {
    struct passwd pw, *result = nullptr;
    char buffer[16384];
    return getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr;
}

// "#" and a number up to 65535 is accepted as a group ID without asking the system; other text has
// to name an existing group.
bool known_group(const std::string &name) {
    if (!name.empty() && name[0] == '#') {
        uint32_t number = 0;
        return parse_u32(name.substr(1), &number) && number <= 65535;
    }
    struct group gr, *result = nullptr;
    char buffer[16384];
    return getgrnam_r(name.c_str(), &gr, buffer, sizeof buffer, &result) == 0 && result != nullptr;
}

// "group(<user>)": the user's name in *user.
bool group_of_user(const std::string &value, std::string *user) {
    // "group(" and ")" are 7 characters together. In "group(bob)", 10 long, the name is the 3
    // characters from position 6. The prefix is matched without regard to case.
    if (value.size() < 7 || strncasecmp(value.c_str(), "group(", 6) != 0 || value.back() != ')')
        return false;
    *user = value.substr(6, value.size() - 7);
    return true;
}

// Finds out whether the filter text can be understood by matching it against an IPv4 and an IPv6
// address. Whether they match does not matter; only an error from the matcher is passed on.
Error check_filters(const std::string &filters) {
    static const char *const probes[] = {"127.0.0.1", "::1"};
    for (const char *probe : probes) {
        ml_net_addr_t *address = nullptr;
        // A probe that cannot be made into an address here is passed over, and its error is
        // dropped by the temporary.
        if (ml::ErrorStackPtr(ml_net_addr_create(probe, 0, false, &address)) != nullptr) continue;
        bool match = false;
        Error e = ml_net_addr_match_filters(address, filters.c_str(), &match);
        ml_net_addr_destroy(address);
        if (e != nullptr) return e;
    }
    return nullptr;
}

// The address is made and thrown away, just for the error it may give. "*" is accepted before
// that.
Error check_ip_address(const std::string &text) {
    if (text == "*") return nullptr;
    ml_net_addr_t *address = nullptr;
    Error e = ml_net_addr_create(text.c_str(), 0, false, &address);
    if (address != nullptr) ml_net_addr_destroy(address);
    return e;
}

// ---------------------------------------------------------------------------
// Security entries

struct Family {
    const char *prefix;   // "SHA-" or "SHA256-"
    const char *method;   // text after the prefix in the method's name
    uint32_t key_length;  // 20 or 32
};

// Knows the methods that work with a shared key. None and TLS are not among them; prepare_entry
// deals with those two before it asks.
bool family_of(uint32_t method, Family *f) {
    switch (method) {
    case BP_SECURITY_METHOD_SHA_AES: *f = {"SHA-", "AES", 20}; return true;
    case BP_SECURITY_METHOD_SHA_NONE: *f = {"SHA-", "None", 20}; return true;
    case BP_SECURITY_METHOD_SHA256_AES256: *f = {"SHA256-", "AES256", 32}; return true;
    case BP_SECURITY_METHOD_SHA256_NONE: *f = {"SHA256-", "None", 32}; return true;
    default: return false;
    }
}

// Turns the text of an entry into what a connection needs: nothing for None, a TLS context for
// TLS, otherwise a key of 20 or 32 bytes. The key is either written out in hex behind the family's
// prefix or derived from a password. Any error carries the security-method code.
Error prepare_entry(bp_config_security_entry_t *entry, bool has_credential) {
    const std::string &credential = entry->credential;
    if (entry->method == BP_SECURITY_METHOD_NONE) {
        // "None:" followed by text is an error rather than a password that is silently ignored.
        if (has_credential) {
            return ml_error_stack_create(kSecurityMethod,
                                         "Security credential set when none expected.");
        }
        return nullptr;
    }
    if (entry->method == BP_SECURITY_METHOD_TLS_SHA256_AES256) {
        bp_credential_t *files = nullptr;
        Error e = bp_credential_create_from_files_string(BP_SECURITY_METHOD_TLS_SHA256_AES256,
                                                         BP_CREDENTIAL_FORMAT_FILES,
                                                         credential.c_str(), &files);
        if (e != nullptr) {
            // Whatever went wrong with the files, the caller sees the same code as for other
            // credential errors.
            ml_error_stack_set_code(e, kSecurityMethod);
            return e;
        }
        // The context changes owner: the entry keeps it and bp_config_free_security destroys it.
        // Clearing the pointer in files keeps the next call from taking it down as well.
        entry->tls_context = files->tls_context;
        files->tls_context = nullptr;
        bp_credential_destroy(files);
        return nullptr;
    }
    Family f{};
    // Method 0 was refused by the caller, and None and TLS have returned above, so what remains
    // has to be one of the four key methods.
    ML_ASSERT(family_of(entry->method, &f), "Incorrect security mode.");
    // Reached for a method written without a colon, such as "SHA-AES" alone; "SHA-AES:" was
    // already refused while the entry was split.
    if (credential.empty()) return ml_error_stack_create(kSecurityMethod, "Missing password.");
    size_t prefix_length = strlen(f.prefix);
    // "SHA-AES:SHA-" and 40 hex digits give the key itself. Any credential with this prefix is
    // read that way, so a password cannot begin with it.
    if (credential.size() >= prefix_length &&
        strncasecmp(credential.c_str(), f.prefix, prefix_length) == 0) {
        std::string hex = credential.substr(prefix_length);
        // Two digits for each byte: 40 for the SHA family and 64 for SHA256.
        if (hex.size() != 2 * f.key_length) {
            return ml_error_stack_create(kSecurityMethod,
                                         "%s%s:%sXX... argument is of the wrong length.", f.prefix,
                                         f.method, f.prefix);
        }
        entry->key.assign(f.key_length, 0);
        const char *problem =
            misc_hextobin_buf(hex.data(), hex.size(), entry->key.data(), entry->key.size());
        if (problem != nullptr) {
            // Decoding may have stopped half way, so the part already written is wiped before the
            // key is dropped.
            OPENSSL_cleanse(entry->key.data(), entry->key.size());
            entry->key.clear();
            return ml_error_stack_create(kSecurityMethod, "%s Format is \"%s%s:%s%s\".", problem,
                                         f.prefix, f.method, f.prefix,
                                         std::string(2 * f.key_length, 'X').c_str());
        }
        return nullptr;
    }
    // The key has to have its full size before the hash writes into it: 20 bytes for SHA-1, 32 for
    // SHA-256.
    entry->key.assign(f.key_length, 0);
    if (f.key_length == 20) {
        crypt_iterated_sha1(credential.data(), credential.size(), 2, entry->key.data());
    } else {
        crypt_iterated_sha256(credential.data(), credential.size(), 2, entry->key.data());
    }
    return nullptr;
}

// clear() alone would leave the characters in memory; OPENSSL_cleanse is a write the compiler does
// not remove.
void wipe(std::string *s) {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

// ---------------------------------------------------------------------------
// The reader

struct Line {
    // Counted from 1, blank and comment lines included, so messages match what an editor shows.
    unsigned long number;
    std::string text;  // without the line end and trailing blanks
};

// Carriage returns go too, so files with CRLF line ends read the same. A line of blanks becomes
// empty.
std::string trim_right(const std::string &s) {
    size_t e = s.find_last_not_of(" \t\r");
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// "#" starts a comment only in the first column. The first test also covers the empty line, so
// s[0] is looked at only when there is one.
bool skippable(const std::string &s) {
    return s.find_first_not_of(" \t\r") == std::string::npos || s[0] == '#';
}

struct Reader {
    const char *path;
    // The whole file, cut up before parsing starts; nothing is added afterwards.
    std::vector<Line> lines;
    // Index of the line to be read next. peek moves it over blank lines and comments only; whoever
    // accepts a line steps past it. After an error it therefore still stands on the line at fault.
    size_t next = 0;
    // The copy made by bp_config_load_text, which also destroys it. Answers to the Arguments field
    // are added while the file is being read.
    linemac *macros = nullptr;
    // Raised when a Security field spells out a password or key; it is held against the file's
    // mode once parsing is over.
    bool secrets_in_file = false;

    // The next line that is not blank or a comment; false at the end.
    bool peek(Line *line) {
        while (next < lines.size() && skippable(lines[next].text)) ++next;
        // A line given out is never blank, so callers may look at text[0] without a test.
        if (next == lines.size()) return false;
        *line = lines[next];
        return true;
    }
    unsigned long line_number() const {
        return next < lines.size() ? lines[next].number : (lines.empty() ? 1 : lines.back().number);
    }
    // Steps over the marker only when it is there. A missing marker and the end of the file give
    // the same message.
    Error expect(const char *marker) {
        Line line;
        if (!peek(&line) || line.text != marker) {
            return ml_error_stack_create(kSyntax, "Expected \"%s\" on line %lu.", marker,
                                         line_number());
        }
        ++next;
        return nullptr;
    }
    // Replaces the $ macros of a value. *out is set only on success; the number is used for the
    // message alone.
    Error expand(const std::string &value, unsigned long number, std::string *out) {
        rope *r = rope_create_cstr("");
        bool bad = lm_sub(macros, value.c_str(), r);
        if (!bad) out->assign(rope_cstr(r), rope_length(r));
        // The expanded text may hold a password taken from a macro, so the rope is wiped before it
        // is freed.
        if (rope_length(r) != 0) OPENSSL_cleanse(rope_data(r), rope_length(r));
        rope_destroy(r);
        if (bad) {
            return ml_error_stack_create(
                kSyntax, "Incorrect $ macro invocation syntax (e.g. \"$#\") on line %lu.", number);
        }
        return nullptr;
    }
};

// Splits a field line into name and value.
void name_value(const std::string &text, std::string *name, std::string *value) {
    // The name ends at the first blank; the value starts at the next other character and keeps its
    // inner blanks. "Desc  My server" gives "Desc" and "My server"; a name alone gives an empty
    // value.
    size_t blank = text.find_first_of(" \t");
    if (blank == std::string::npos) {
        *name = text;
        value->clear();
        return;
    }
    *name = text.substr(0, blank);
    size_t start = text.find_first_not_of(" \t", blank);
    *value = start == std::string::npos ? std::string() : text.substr(start);
}

// The set flag, not the text, marks a field as present: a field written with an empty value counts
// as given, is not inherited and may not be repeated.
Error once(bp_config_text_t *field, const std::string &value, unsigned long number) {
    if (field->set) {
        return ml_error_stack_create(kSyntax,
                                     "Error on line %lu, field has already appeared in this record.",
                                     number);
    }
    field->set = true;
    field->text = value;
    return nullptr;
}

// Case does not matter; *out is written only for one of the two words.
Error yes_no(const std::string &value, unsigned long number, uint8_t *out) {
    if (ieq(value, "Yes")) {
        *out = 1;
    } else if (ieq(value, "No")) {
        *out = 0;
    } else {
        return ml_error_stack_create(
            kSyntax, "Error on line %lu, field must have a value of either \"Yes\" or \"No\".",
            number);
    }
    return nullptr;
}

Error unsigned_field(const std::string &value, unsigned long number, uint32_t *out) {
    if (!parse_u32(value, out)) {
        return ml_error_stack_create(kSyntax, "Error on line %lu, field must be an unsigned number.",
                                     number);
    }
    return nullptr;
}

// True when a credential written in the file is a secret of its own (not
// only "$" macro references, which the operator supplies at start).
bool literal_secret(const std::string &raw_credential) {
    // Walks the text in pairs: "$" and the character after it are a macro and are skipped,
    // anything else is a secret. "$1" and "$1$2" give false, "$1x" gives true, and so does a "$"
    // with nothing after it.
    for (size_t i = 0; i < raw_credential.size(); ++i) {
        if (raw_credential[i] == '$' && i + 1 < raw_credential.size()) {
            ++i;
            continue;
        }
        return true;
    }
    return false;
}

// Whether a raw (unexpanded) Security value writes a password or key in the
// file itself.
bool security_holds_secrets(const std::string &raw) {
    // Has to see the text before expansion, as afterwards a password from a macro looks like one
    // typed into the file. It cuts entries at commas and drops blanks like
    // bp_config_parse_security, so both find the same method and credential: "SHA-AES:$1" holds no
    // secret, "SHA-AES:word" does.
    size_t start = 0;
    while (start <= raw.size()) {
        size_t comma = raw.find(',', start);
        if (comma == std::string::npos) comma = raw.size();
        std::string item = raw.substr(start, comma - start);
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            std::string method;
            for (char c : item.substr(0, colon)) {
                if (c != ' ' && c != '\t') method.push_back(c);
            }
            uint32_t id = bp_security_method_from_name(method.c_str());
            std::string credential;
            for (char c : item.substr(colon + 1)) {
                if (c != ' ' && c != '\t') credential.push_back(c);
            }
            // The credential of the TLS method names files, so it is not itself a secret.
            if (id != BP_SECURITY_METHOD_TLS_SHA256_AES256 && literal_secret(credential)) return true;
        }
        start = comma + 1;
    }
    return false;
}

// Compared without regard to case; the text is stored as it was written.
const char *const kCompressions[] = {"None", "RLC", "BZip2", "GZip", "FastGZip", "LZJB", "*"};

// One field of a virtual-server record (or of the default settings).
Error vserver_field(Reader &r, bp_config_vserver_t *v, bool defaults, const std::string &name,
                    const std::string &raw, unsigned long n, std::set<std::string> *ids) {
    // Checks one field and stores it. The same code serves the default settings, where ID and Desc
    // are refused. Most fields are checked first and handed to once last, so a bad value is
    // reported as such even on a repeated field.
    std::string value;
    if (Error e = r.expand(raw, n, &value)) return e;
    // A record whose ID is "*" may hold values that are not checked on this machine: root
    // directory, user and group. This looks at the ID read so far, so the ID line has to stand
    // above those fields.
    const bool star_id = v->id.set && v->id.text == "*";
    if (ieq(name, "ID")) {
        if (defaults) {
            return ml_error_stack_create(
                kSyntax, "On line %lu, IDs must be unique, so you cannot set a default ID.", n);
        }
        // A value starting with "<" is taken for an unfilled place in a template and gets a
        // message of its own, ahead of the general check on characters.
        if (!value.empty() && value[0] == '<') {
            return ml_error_stack_create(kSyntax,
                                         "Invalid ID on line %lu, ID starts with \"<\" . Have you "
                                         "edited the server configuration template?",
                                         n);
        }
        // "*" as the whole ID is allowed, though the character is not allowed inside a longer one.
        if (value != "*") {
            for (char c : value) {
                if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
                    c != ' ') {
                    return ml_error_stack_create(kSyntax,
                                                 "Invalid ID on line %lu, ID must consist only of "
                                                 "letters, digits, hyphen, dot, space and "
                                                 "underscore.",
                                                 n);
                }
            }
        }
        if (Error e = once(&v->id, value, n)) return e;
        // The set spans the whole file and holds lower-case IDs, so "Main" and "main" clash.
        // Look-ups by ID do compare case, so a MemberOf has to be written like the ID it names.
        if (!ids->insert(lower(value)).second) {
            return ml_error_stack_create(
                kSyntax, "Duplicate ID on line %lu. Each virtual server must have a unique ID.", n);
        }
        return nullptr;
    }
    if (ieq(name, "Enabled")) {
        if (Error e = yes_no(value, n, &v->enabled_value)) return e;
        return once(&v->enabled, value, n);
    }
    if (ieq(name, "Desc")) {
        if (defaults) {
            return ml_error_stack_create(kSyntax,
                                         "On line %lu, you cannot set a default description.", n);
        }
        return once(&v->desc, value, n);
    }
    // Stored unchecked: the server it names may stand further down, so check_membership looks once
    // all records are read.
    if (ieq(name, "MemberOf")) return once(&v->member_of, value, n);
    if (ieq(name, "Domain")) return once(&v->domain, value, n);
    if (ieq(name, "DomainAlias")) return once(&v->domain_alias, value, n);
    if (ieq(name, "AdminEmail")) return once(&v->admin_email, value, n);
    if (ieq(name, "ServerIP") || ieq(name, "ClientIP")) {
        if (Error e = check_filters(value)) {
            ml_error_stack_push(e, "Invalid address filter on line %lu.", n);
            return e;
        }
        return once(ieq(name, "ServerIP") ? &v->server_ip : &v->client_ip, value, n);
    }
    if (ieq(name, "Security")) {
        // A second Security line goes straight to the refusal, before the entries already prepared
        // could be replaced.
        if (v->security.set) return once(&v->security, value, n);
        // Catches an empty value or one of commas and blanks alone, with the line number in the
        // message.
        if (value.find_first_not_of(", \t") == std::string::npos) {
            return ml_error_stack_create(kSyntax, "Unrecognized security syntax on line %lu.", n);
        }
        // Judged on the raw text; value already has the macros filled in.
        if (security_holds_secrets(raw)) r.secrets_in_file = true;
        Error e = bp_config_parse_security(value.c_str(), &v->security_entries);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error occurred on line number %lu.", n);
            return e;
        }
        Error dup = once(&v->security, value, n);
        // This copy is no longer needed. The one in v->security stays, because inherit has to
        // prepare entries from it again, and is wiped when the record is destroyed.
        wipe(&value);
        return dup;
    }
    if (ieq(name, "Compression")) {
        bool known = false;
        for (const char *c : kCompressions) known = known || ieq(value, c);
        if (!known) {
            return ml_error_stack_create(kSyntax,
                                         "On line %lu, compression field must be one of "
                                         "[None,BZip2,FastGZip,GZip,LZJB,RLC,*].",
                                         n);
        }
        return once(&v->compression, value, n);
    }
    if (ieq(name, "BPRootDir")) {
        if (!value.empty() && value[0] == '<') {
            return ml_error_stack_create(kSyntax,
                                         "On line %lu, BPRootDir starts with \"<\". Have you "
                                         "edited the server configuration template?",
                                         n);
        }
        // "*" is accepted in place of a directory; any other value needs its leading and trailing
        // "/", unless the ID is "*".
        if (value != "*" && !star_id && !is_absolute_dir(value)) {
            return ml_error_stack_create(kSyntax,
                                         "On line %lu, BPRootDir must be a legal absolute "
                                         "directory path with trailing delimiter.",
                                         n);
        }
        return once(&v->bp_root_dir, value, n);
    }
    // Accepted and ignored, with no check and no note that the field was there.
    if (ieq(name, "LogFile") || ieq(name, "MasterLog")) return nullptr;
    if (ieq(name, "User")) {
        if (value != "*" && !star_id && !known_user(value)) {
            return ml_error_stack_create(kSyntax, "Unknown user on line %lu.", n);
        }
        return once(&v->user, value, n);
    }
    if (ieq(name, "Group")) {
        std::string user;
        // Nothing to check in these cases; the branch is there to keep them from the look-ups
        // below.
        if (value == "*" || star_id) {
        } else if (group_of_user(value, &user)) {
            if (!known_user(user)) {
                return ml_error_stack_create(
                    kSyntax, "Argument to group(...) on line %lu is not a known user.", n);
            }
        } else if (!known_group(value)) {
            return ml_error_stack_create(kSyntax, "Unknown group on line %lu.", n);
        }
        return once(&v->group, value, n);
    }
    if (ieq(name, "TimeoutMillisecs")) {
        // The number is parsed first, and the range is looked at only if that worked. Both ends of
        // the range, 0 and 10000000, are allowed.
        if (!parse_u32(value, &v->timeout_millisecs_value) ||
            v->timeout_millisecs_value > 10000000) {
            return ml_error_stack_create(
                kSyntax, "TimeoutMillisecs (on line %lu), must be in the range [0,10000000].", n);
        }
        return once(&v->timeout_millisecs, value, n);
    }
    if (ieq(name, "FileWriteRoot")) {
        if (!value.empty() && value[0] == '<') {
            return ml_error_stack_create(kSyntax,
                                         "FileWriteRoot (on line %lu) starts with \"<\". Have you "
                                         "edited the server configuration template?",
                                         n);
        }
        // Unlike BPRootDir there is no "*" here: the path has to be absolute whatever the ID is.
        if (!is_absolute_dir(value)) {
            return ml_error_stack_create(kSyntax,
                                         "FileWriteRoot (on line %lu) must be a legal absolute  "
                                         "directory path with trailing delimiter.",
                                         n);
        }
        return once(&v->file_write_root, value, n);
    }
    if (ieq(name, "LocalFileRoot")) {
        if (!is_absolute_dir(value)) {
            return ml_error_stack_create(kSyntax,
                                         "LocalFileRoot (on line %lu) must be a legal absolute "
                                         "directory path with trailing delimiter.",
                                         n);
        }
        return once(&v->local_file_root, value, n);
    }
    if (ieq(name, "TunnelSockets")) {
        // Parsed into a local list, since a value that fails half way leaves some paths in it. The
        // record gets the list only after once has accepted the field.
        std::vector<std::string> paths;
        if (!socket_paths(value, &paths)) {
            return ml_error_stack_create(kSyntax,
                                         "TunnelSockets (on line %lu) must be absolute Unix socket "
                                         "paths of at most 107 bytes joined by \",\".",
                                         n);
        }
        if (Error e = once(&v->tunnel_sockets, value, n)) return e;
        v->tunnel_socket_paths = std::move(paths);
        return nullptr;
    }
    if (ieq(name, "MaxClients")) {
        // The word is turned into a number of its own, so connect can compare counts without a
        // special case.
        if (ieq(value, "Unlimited")) {
            v->max_clients_value = BP_CONFIG_UNLIMITED;
        } else if (Error e = unsigned_field(value, n, &v->max_clients_value)) {
            return e;
        }
        return once(&v->max_clients, value, n);
    }
    if (ieq(name, "AdminWithoutSecurity")) {
        if (Error e = yes_no(value, n, &v->admin_without_security_value)) return e;
        return once(&v->admin_without_security, value, n);
    }
    if (ieq(name, "StoreNetworkThreads")) {
        if (Error e = yes_no(value, n, &v->store_network_threads_value)) return e;
        return once(&v->store_network_threads, value, n);
    }
    return ml_error_stack_create(kSyntax, "Unknown Virtual Server field name at start of line %lu.",
                                 n);
}

// Reads fields up to the first line starting with '-', which then has to be exactly the end
// marker. A wrong marker is thus reported by expect and not as an unknown field.
Error read_vserver(Reader &r, bp_config_vserver_t *v, bool defaults, const char *end_marker,
                   std::set<std::string> *ids) {
    Line line;
    while (r.peek(&line) && line.text[0] != '-') {
        std::string name, value;
        name_value(line.text, &name, &value);
        if (Error e = vserver_field(r, v, defaults, name, value, line.number, ids)) return e;
        // After the field was accepted, so that an error leaves the reader on its line.
        ++r.next;
    }
    return r.expect(end_marker);
}

// Copies what the record lacks from the default settings.
void inherit(bp_config_vserver_t *v, const bp_config_vserver_t *d) {
    // A field the record has set itself always wins, even when its text is empty.
    auto take = [](bp_config_text_t &to, const bp_config_text_t &from) {
        if (!to.set && from.set) to = from;
    };
    take(v->enabled, d->enabled);
    // Runs after the text was copied. A record without the field now has the default's text, so it
    // takes the default's value too. A record with a text of its own keeps its value; where both
    // texts are the same the values are as well, and the copy changes nothing.
    if (!v->enabled.set || v->enabled.text == d->enabled.text) v->enabled_value = d->enabled_value;
    take(v->desc, d->desc);
    take(v->member_of, d->member_of);
    take(v->domain, d->domain);
    take(v->domain_alias, d->domain_alias);
    take(v->server_ip, d->server_ip);
    take(v->client_ip, d->client_ip);
    // The entries are prepared anew from the text instead of being copied: an entry owns its TLS
    // context, and two records holding the same pointer would both destroy it.
    if (!v->security.set && d->security.set) {
        v->security = d->security;
        const ml::ErrorStackPtr e(bp_config_parse_security(v->security.text.c_str(), &v->security_entries));
        // The same text was prepared once while the defaults were read, so a failure here is
        // treated as an internal error.
        ML_ASSERT(e == nullptr, "Default security entries cannot be prepared again.");
    }
    take(v->compression, d->compression);
    take(v->bp_root_dir, d->bp_root_dir);
    take(v->user, d->user);
    take(v->group, d->group);
    // Where a field has a parsed value beside its text, both have to be copied, or the record
    // would show one setting and use another.
    if (!v->timeout_millisecs.set && d->timeout_millisecs.set) {
        v->timeout_millisecs = d->timeout_millisecs;
        v->timeout_millisecs_value = d->timeout_millisecs_value;
    }
    take(v->admin_email, d->admin_email);
    take(v->file_write_root, d->file_write_root);
    take(v->local_file_root, d->local_file_root);
    if (!v->tunnel_sockets.set && d->tunnel_sockets.set) {
        v->tunnel_sockets = d->tunnel_sockets;
        v->tunnel_socket_paths = d->tunnel_socket_paths;
    }
    if (!v->max_clients.set && d->max_clients.set) {
        v->max_clients = d->max_clients;
        v->max_clients_value = d->max_clients_value;
    }
    if (!v->store_network_threads.set && d->store_network_threads.set) {
        v->store_network_threads = d->store_network_threads;
        v->store_network_threads_value = d->store_network_threads_value;
    }
    if (!v->admin_without_security.set && d->admin_without_security.set) {
        v->admin_without_security = d->admin_without_security;
        v->admin_without_security_value = d->admin_without_security_value;
    }
}

// Called after inherit, so a field may come from the defaults. MemberOf, LocalFileRoot,
// TunnelSockets and AdminWithoutSecurity are not in the list and may be missing altogether.
Error check_vserver_required(const bp_config_vserver_t *v) {
    const std::pair<const bp_config_text_t *, const char *> required[] = {
        {&v->id, "ID"},
        {&v->enabled, "Enabled"},
        {&v->desc, "Desc"},
        {&v->domain, "Domain"},
        {&v->domain_alias, "DomainAlias"},
        {&v->server_ip, "ServerIP"},
        {&v->client_ip, "ClientIP"},
        {&v->security, "Security"},
        {&v->compression, "Compression"},
        {&v->bp_root_dir, "BPRootDir"},
        {&v->user, "User"},
        {&v->group, "Group"},
        {&v->timeout_millisecs, "TimeoutMillisecs"},
        {&v->admin_email, "AdminEmail"},
        {&v->file_write_root, "FileWriteRoot"},
        {&v->max_clients, "MaxClients"},
        {&v->store_network_threads, "StoreNetworkThreads"},
    };
    for (const auto &[field, name] : required) {
        if (!field->set) {
            return ml_error_stack_create(kSyntax, "The field \"%s\" is missing from this record.",
                                         name);
        }
    }
    return nullptr;
}

// Reads one line from the controlling terminal, echoed or not.
Error prompt(const std::string &word, bool hidden, std::string *answer) {
    // The terminal is opened by name, so the question reaches the operator even when standard
    // input or output is redirected.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return ml_error_stack_create_errno("Cannot ask for the argument \"%s\" on the terminal.",
                                           word.c_str());
    }
    struct termios saved {};
    bool restore = false;
    // restore becomes true only if echo was really turned off, so the settings put back at the end
    // are ones that were read.
    if (hidden && tcgetattr(fd, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    Error result = nullptr;
    // An empty line asks the question again; the loop ends with an answer or an error.
    while (answer->empty() && result == nullptr) {
        std::string text = word + ": ";
        if (write(fd, text.data(), text.size()) < 0) break;
        char c = 0;
        ssize_t got = 0;
        // One byte at a time, so nothing after the line end is taken from the terminal.
        while ((got = read(fd, &c, 1)) == 1 && c != '\n') {
            if (c != '\r') answer->push_back(c);
        }
        // With echo off the operator's own line end does not show, so the cursor is moved on here.
        if (hidden && write(fd, "\n", 1) < 0) break;
        // The input ended or failed before anything was typed. Characters that came before the end
        // are accepted as the answer.
        if (got != 1 && answer->empty()) {
            result = ml_error_stack_create(kSyntax, "No answer for the argument \"%s\".",
                                           word.c_str());
        }
    }
    // Echo is turned on again on success and on error alike, before the descriptor is closed.
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    return result;
}

// Makes the words of the Arguments field into the macros $1, $2 and so on, asking on the terminal
// for those not yet set. Values are expanded line by line as the file is read, so the answers
// serve only the lines below this one.
Error apply_arguments(Reader &r, bp_config_t *c, const std::string &value, unsigned long n) {
    c->argument_count = 0;
    if (ieq(value, "None")) return nullptr;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < value.size()) {
        size_t start = value.find_first_not_of(" \t", i);
        if (start == std::string::npos) break;
        size_t end = value.find_first_of(" \t", start);
        if (end == std::string::npos) end = value.size();
        words.push_back(value.substr(start, end - start));
        i = end;
    }
    // The count is checked, and then every word, before the first question is asked.
    if (words.size() > 7) {
        return ml_error_stack_create(
            kSyntax, "Arguments template (on line %lu) can contain no more than seven arguments.",
            n);
    }
    for (const auto &w : words) {
        // Words shorter than two characters get an empty suffix and fail the test below, so the
        // substr calls further down cannot run out of range.
        std::string suffix = w.size() >= 2 ? w.substr(w.size() - 2) : "";
        if (!ieq(suffix, "/I") && !ieq(suffix, "/P")) {
            return ml_error_stack_create(kSyntax, "Unexpected argument value \"%s\"on line %lu. ",
                                         w.c_str(), n);
        }
    }
    c->argument_count = static_cast<uint32_t>(words.size());
    for (size_t k = 0; k < words.size(); ++k) {
        // The first word is macro '1', the seventh '7'.
        char name = static_cast<char>('1' + k);
        // A macro the caller brought along answers the question beforehand.
        if (lm_get(r.macros, name) != nullptr) continue;
        std::string answer;
        const std::string &w = words[k];
        // "Password/I" asks "Password: " without showing what is typed; "/P" shows it.
        if (Error e = prompt(w.substr(0, w.size() - 2), ieq(w.substr(w.size() - 2), "/I"), &answer))
            return e;
        lm_set(r.macros, name, answer.c_str());
        // The macro table now has the answer; the local copy is wiped.
        wipe(&answer);
    }
    return nullptr;
}

const char *const kLevelText =
    "On line %lu, this field must have a value of \"Debug\", \"Information\", \"Notice\", "
    "\"Warning\", \"Error\", \"Severe\", \"Fatal\", \"Assert\" or \"Silence\".";

// Checks and stores one field of the master record. Defaults come through here as well, from
// fill_master_defaults, so they meet the same checks and fill the same parsed values as text from
// the file.
Error master_field(Reader &r, bp_config_t *c, const std::string &name, const std::string &raw,
                   unsigned long n) {
    std::string value;
    if (Error e = r.expand(raw, n, &value)) return e;
    if (ieq(name, "Arguments")) {
        // A repeated Arguments line is refused before it can set off questions on the terminal.
        if (c->arguments.set) return once(&c->arguments, value, n);
        if (Error e = apply_arguments(r, c, value, n)) return e;
        return once(&c->arguments, value, n);
    }
    if (ieq(name, "ListenIP")) {
        if (Error e = check_ip_address(value)) {
            ml_error_stack_push(e, "Invalid ListenIP on line %lu.", n);
            return e;
        }
        return once(&c->listen_ip, value, n);
    }
    if (ieq(name, "ServerIP") || ieq(name, "ClientIP")) {
        if (Error e = check_filters(value)) {
            ml_error_stack_push(e, "Invalid address filter on line %lu.", n);
            return e;
        }
        return once(ieq(name, "ServerIP") ? &c->server_ip : &c->client_ip, value, n);
    }
    if (ieq(name, "Port")) {
        // 0 is within the accepted range; 65535 is the highest TCP port.
        if (!parse_u32(value, &c->port_value) || c->port_value > 65535) {
            return ml_error_stack_create(kSyntax, "On line %lu, port must be in the range [0,65535].",
                                         n);
        }
        return once(&c->port, value, n);
    }
    if (ieq(name, "PortRetryTimeoutSecs")) {
        if (Error e = unsigned_field(value, n, &c->port_retry_timeout_secs_value)) return e;
        if (c->port_retry_timeout_secs_value > 10000000) {
            return ml_error_stack_create(kSyntax,
                                         "On line %lu, port timeout is greater than 10000000.", n);
        }
        return once(&c->port_retry_timeout_secs, value, n);
    }
    if (ieq(name, "MaxClients")) {
        if (Error e = unsigned_field(value, n, &c->max_clients_value)) return e;
        if (c->max_clients_value > 1500) {
            return ml_error_stack_create(
                kSyntax, "On line %lu, maximum number of clients must not be greater than %u.", n,
                1500u);
        }
        return once(&c->max_clients, value, n);
    }
    // The old name is refused by name, since its numbers were in kilobytes and would mean
    // something else as bytes.
    if (ieq(name, "MaxMemK")) {
        return ml_error_stack_create(
            kSyntax,
            "On line %lu, the \"MaxMemK\" field has been replaced by the \"MemoryLimit\" field. "
            "The default unit has also changed from kilobytes to bytes.",
            n);
    }
    if (ieq(name, "MemoryLimit")) {
        // "None" becomes a constant and skips the minimum, which would otherwise be applied to it.
        if (ieq(value, "None")) {
            c->memory_limit_value = BP_CONFIG_NO_MEMORY_LIMIT;
        } else {
            // A number without a unit is in bytes. The parser gives back a text when it fails,
            // which is wrapped in an error with the line number on top.
            const char *problem = misc_parse_size(value.c_str(), 1, &c->memory_limit_value);
            if (problem != nullptr) {
                Error e = ml_error_stack_create(kSyntax, "%s", problem);
                ml_error_stack_push(e, "Invalid MemoryLimit on line %lu.", n);
                return e;
            }
            if (c->memory_limit_value < kMinimumMemoryLimit) {
                char text[MISC_TEXT_SIZE];
                return ml_error_stack_create(
                    kSyntax, "Invalid MemoryLimit on line %lu, the  minimum memory limit is %s.", n,
                    misc_size_text(kMinimumMemoryLimit, text));
            }
        }
        return once(&c->memory_limit, value, n);
    }
    if (ieq(name, "HugePageMemoryLimit")) {
        const char *problem = misc_parse_size(value.c_str(), 1, &c->huge_page_memory_limit_value);
        if (problem != nullptr) {
            Error e = ml_error_stack_create(kSyntax, "%s", problem);
            ml_error_stack_push(e, "Invalid HugePageMemoryLimit on line %lu.", n);
            return e;
        }
        return once(&c->huge_page_memory_limit, value, n);
    }
    if (ieq(name, "ServerDir")) {
        if (!is_absolute_dir(value)) {
            return ml_error_stack_create(
                kSyntax,
                "On line %lu, ServerDir must consist of a legal absolute directory path. Note: "
                "Include the trailing delimiter (e.g. \"%s\").",
                n, "/home/vserver/");
        }
        return once(&c->server_dir, value, n);
    }
    if (ieq(name, "LogFile")) return once(&c->log_file, value, n);
    // Four fields that differ only in where they are stored: the text on the left and the level on
    // the right. The table holds pointers into c, so it is built for each call.
    const std::pair<const char *, std::pair<bp_config_text_t *, uint32_t *>> levels[] = {
        {"LogFileSeverity", {&c->log_file_severity, &c->log_file_severity_value}},
        {"LogStreamSeverity", {&c->log_stream_severity, &c->log_stream_severity_value}},
        {"LogSystemSeverity", {&c->log_system_severity, &c->log_system_severity_value}},
        {"NetworkLogSeverity", {&c->network_log_severity, &c->network_log_severity_value}},
    };
    for (const auto &[field, slot] : levels) {
        if (!ieq(name, field)) continue;
        uint32_t level = ml_log_level_from_name(value.c_str());
        // Silence is the highest level; a number above it is not a level at all.
        if (level > ml_log_level::Silence) return ml_error_stack_create(kSyntax, kLevelText, n);
        *slot.second = level;
        return once(slot.first, value, n);
    }
    if (ieq(name, "PIDFile")) return once(&c->pid_file, value, n);
    if (ieq(name, "User")) {
        if (value != "*" && !known_user(value)) {
            return ml_error_stack_create(kSyntax, "On line %lu, unknown user.", n);
        }
        return once(&c->user, value, n);
    }
    if (ieq(name, "Group")) {
        std::string user;
        // "*" passes without a look-up, as it does for User above.
        if (value == "*") {
        } else if (group_of_user(value, &user)) {
            if (!known_user(user)) {
                return ml_error_stack_create(
                    kSyntax, "On line %lu, argument to group(...) is not a known user.", n);
            }
        } else if (!known_group(value)) {
            return ml_error_stack_create(kSyntax, "On line %lu, unknown group.", n);
        }
        return once(&c->group, value, n);
    }
    if (ieq(name, "TimeoutMillisecs")) {
        if (Error e = unsigned_field(value, n, &c->timeout_millisecs_value)) return e;
        return once(&c->timeout_millisecs, value, n);
    }
    if (name == "HardTerminationTimeout") {
        if (!parse_u32(value, &c->hard_termination_timeout_value) ||
            c->hard_termination_timeout_value < 10 ||
            c->hard_termination_timeout_value > 10000000) {
            return ml_error_stack_create(
                kSyntax,
                "On line %lu, field HardTerminationTimeout must be in the range [10,10000000].", n);
        }
        return once(&c->hard_termination_timeout, value, n);
    }
    if (ieq(name, "NeedsSuper")) {
        if (Error e = yes_no(value, n, &c->needs_super_value)) return e;
        return once(&c->needs_super, value, n);
    }
    if (ieq(name, "AdminEmail")) return once(&c->admin_email, value, n);
    return ml_error_stack_create(kSyntax, "Unknown Master Server field name \"%s\" at start of line %lu.",
                                 name.c_str(), n);
}

// First insists on the fields that have no default, then gives the optional ones theirs. It runs
// after the end marker of the master record, when it is known what the file left out.
Error fill_master_defaults(Reader &r, bp_config_t *c) {
    const std::pair<const bp_config_text_t *, const char *> required[] = {
        {&c->arguments, "Arguments"}, {&c->listen_ip, "ListenIP"},
        {&c->server_ip, "ServerIP"},  {&c->client_ip, "ClientIP"},
        {&c->port, "Port"},           {&c->memory_limit, "MemoryLimit"},
        {&c->server_dir, "ServerDir"}, {&c->log_file, "LogFile"},
        {&c->pid_file, "PIDFile"},    {&c->user, "User"},
        {&c->group, "Group"},         {&c->timeout_millisecs, "TimeoutMillisecs"},
        {&c->needs_super, "NeedsSuper"}, {&c->admin_email, "AdminEmail"},
    };
    for (const auto &[field, name] : required) {
        if (!field->set) {
            return ml_error_stack_create(kSyntax, "The field \"%s\" is missing from this record.",
                                         name);
        }
    }
    auto fill = [&](bp_config_text_t *field, const char *name, const char *text) -> Error {
        if (field->set) return nullptr;
        // The text goes through master_field instead of being stored directly, so the number
        // beside it is set too. There is no line to name, hence 0.
        return master_field(r, c, name, text, 0);
    };
    if (Error e = fill(&c->port_retry_timeout_secs, "PortRetryTimeoutSecs", "0")) return e;
    if (Error e = fill(&c->max_clients, "MaxClients", "16")) return e;
    if (Error e = fill(&c->huge_page_memory_limit, "HugePageMemoryLimit", "0")) return e;
    if (Error e = fill(&c->log_file_severity, "LogFileSeverity", "Information")) return e;
    if (Error e = fill(&c->log_stream_severity, "LogStreamSeverity", "Information")) return e;
    if (Error e = fill(&c->log_system_severity, "LogSystemSeverity", "Information")) return e;
    if (Error e = fill(&c->network_log_severity, "NetworkLogSeverity", "Information")) return e;
    if (Error e = fill(&c->hard_termination_timeout, "HardTerminationTimeout", "30")) return e;
    return nullptr;
}

// Follows MemberOf upwards from each virtual server. Besides missing parents it finds circles,
// also those the starting server leads into without being part of them: for a -> b -> c -> b the
// second b is already in seen. The recursion in bp_config_vserver_connect ends only because this
// holds.
Error check_membership(bp_config_t *c) {
    for (bp_config_vserver_t *v = c->vservers; v != nullptr; v = v->next) {
        std::set<const bp_config_vserver_t *> seen{v};
        const bp_config_vserver_t *at = v;
        // An empty MemberOf means the same as none: the server is at the top.
        while (at->member_of.set && !at->member_of.text.empty()) {
            bp_config_vserver_t *parent = bp_config_find_vserver(c, at->member_of.text.c_str());
            if (parent == nullptr) {
                return ml_error_stack_create(kSyntax, "VServer \"%s\" was not found.",
                                             at->member_of.text.c_str());
            }
            if (!seen.insert(parent).second) {
                return ml_error_stack_create(
                    kSyntax, "Circular reference in virtual server membership for \"%s\".",
                    v->id.text.c_str());
            }
            at = parent;
        }
    }
    return nullptr;
}

// Sets the macros that describe the running user and the host. It works on the reader's copy after
// the caller's macros are in it, so these values replace the caller's under the same letters.
void set_user_macros(linemac *m) {
    struct passwd pw, *result = nullptr;
    char buffer[16384];
    int rc = getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result);
    ML_ASSERT(rc == 0 && result != nullptr, "bp_server.load_lm: Can't access user record.");
    if (result == nullptr) return;
    lm_set(m, 'A', pw.pw_name);
    struct group gr, *group = nullptr;
    char group_buffer[16384];
    if (getgrgid_r(pw.pw_gid, &gr, group_buffer, sizeof group_buffer, &group) == 0 &&
        group != nullptr) {
        lm_set(m, 'B', gr.gr_name);
    } else {
        // A group without a name is given by its number.
        lm_set(m, 'B', std::to_string(pw.pw_gid).c_str());
    }
    rope *host = rope_create_cstr("");
    ml_net_addr_t *address = nullptr;
    // The host name is left out when the local address cannot be had.
    if (ml::ErrorStackPtr(ml_net_addr_local(0, &address)) == nullptr &&
        ml::ErrorStackPtr(ml_net_addr_to_text(address, 0, host)) == nullptr)
        lm_set(m, 'C', rope_cstr(host));
    if (address != nullptr) ml_net_addr_destroy(address);
    rope_destroy(host);
    std::string home = pw.pw_dir;
    // The slash is added so that "$D" passes as a directory with trailing delimiter and
    // "$D.blockpool.pid" lands inside it.
    if (home.empty() || home.back() != '/') home += '/';
    lm_set(m, 'D', home.c_str());
    lm_set(m, 'S', "/");
    const char *program = param_program_name();
    lm_set(m, 'V', program != nullptr ? program : "");
    lm_set(m, 'Z', ".");
}

void destroy_vserver(bp_config_vserver_t *v) {
    // A record must not go while connections are counted on it: their release would still write to
    // it.
    ML_ASSERT(v->connections == 0, "Connection count not zero.");
    bp_config_free_security(&v->security_entries);
    // The stored text has the macros filled in, so it may hold passwords and is wiped before the
    // memory is given back.
    wipe(&v->security.text);
    delete v;
}

// Walks the whole file in its fixed order. Records are hung into c before their fields are read,
// so after an error the caller frees everything by destroying c.
Error parse(Reader &r, bp_config_t *c) {
    if (Error e = r.expect(kBegin)) return e;
    if (Error e = r.expect(kBeginMaster)) return e;
    Line line;
    // Fields end at the first line starting with '-', whatever it says; expect then judges it.
    while (r.peek(&line) && line.text[0] != '-') {
        std::string name, value;
        name_value(line.text, &name, &value);
        if (Error e = master_field(r, c, name, value, line.number)) return e;
        ++r.next;
    }
    if (Error e = r.expect(kEndMaster)) return e;
    if (Error e = fill_master_defaults(r, c)) return e;

    // One set for the defaults and all virtual servers, which is what makes IDs unique across the
    // file.
    std::set<std::string> ids;
    if (Error e = r.expect(kBeginDefaults)) return e;
    c->defaults = new bp_config_vserver_t;
    if (Error e = read_vserver(r, c->defaults, true, kEndDefaults, &ids)) return e;
    // Built-in values for two settings, used only if the file's defaults leave them out. They have
    // to be in place before the first virtual server inherits.
    if (!c->defaults->max_clients.set) {
        c->defaults->max_clients = {true, "unlimited"};
        c->defaults->max_clients_value = BP_CONFIG_UNLIMITED;
    }
    if (!c->defaults->store_network_threads.set) {
        c->defaults->store_network_threads = {true, "No"};
        c->defaults->store_network_threads_value = 0;
    }
    // Any other line ends the loop and then has to be the end marker of the file.
    while (r.peek(&line) && line.text == kBeginVserver) {
        ++r.next;
        auto *v = new bp_config_vserver_t;
        // Each record goes to the front, so the list runs in the reverse order of the file.
        v->next = c->vservers;
        c->vservers = v;
        if (Error e = read_vserver(r, v, false, kEndVserver, &ids)) return e;
        // Before the check for required fields, which counts inherited ones as present.
        inherit(v, c->defaults);
        if (Error e = check_vserver_required(v)) return e;
    }
    if (Error e = r.expect(kEnd)) return e;
    // Blank lines and comments may follow the end marker; anything else is an error.
    if (r.peek(&line)) {
        return ml_error_stack_create(kInternal, "Expecting EOF on line %lu.", line.number);
    }
    if (c->vservers == nullptr) {
        return ml_error_stack_create(kSyntax, "You must provide at least one virtual server record.");
    }
    // Last, because a server may be a member of one that stands below it in the file.
    return check_membership(c);
}

}  // namespace

// Splits text such as "SHA-AES:$1,None" at the commas and prepares each entry. The work is done in
// a list of its own, and *entries is replaced only when the whole text was good; on error it keeps
// what it had.
ml_error_stack *bp_config_parse_security(const char *value,
                                         std::vector<bp_config_security_entry_t> *entries) {
    std::string text = value != nullptr ? value : "";
    std::vector<bp_config_security_entry_t> parsed;
    Error result = nullptr;
    size_t start = 0;
    while (result == nullptr && start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item;
        for (char ch : text.substr(start, comma - start)) {
            // Blanks are dropped everywhere, also inside a credential, so a password given here
            // can hold neither blanks nor commas.
            if (ch != ' ' && ch != '\t') item.push_back(ch);
        }
        start = comma + 1;
        // Empty items are passed over, so a doubled or trailing comma does no harm; a text of
        // nothing else is refused after the loop.
        if (item.empty()) continue;
        size_t colon = item.find(':');
        // Without a colon the position is npos and substr takes the whole item as the method.
        std::string method = item.substr(0, colon);
        bool has_credential = colon != std::string::npos;
        bp_config_security_entry_t entry;
        if (has_credential) {
            // Split at the first colon, so the credential itself may hold more of them.
            entry.credential = item.substr(colon + 1);
            if (entry.credential.empty()) {
                result = ml_error_stack_create(kSecurityMethod, "Missing password.");
                break;
            }
        }
        wipe(&item);
        entry.method = bp_security_method_from_name(method.c_str());
        if (entry.method == 0) {
            result = ml_error_stack_create(kSecurityMethod, "Security method \"%s\" is not known.",
                                           method.c_str());
        } else {
            // Each method may appear once, whatever its credential.
            for (const auto &e : parsed) {
                if (e.method == entry.method) {
                    result = ml_error_stack_create(
                        kSecurityMethod, "Security method \"%s\" has been defined more than once.",
                        method.c_str());
                }
            }
        }
        if (result == nullptr) result = prepare_entry(&entry, has_credential);
        // Done for a failed entry too: bp_config_free_security then wipes its key and credential
        // together with the others.
        parsed.push_back(std::move(entry));
    }
    if (result == nullptr && parsed.empty()) {
        result = ml_error_stack_create(kSyntax, "Unrecognized security syntax.");
    }
    wipe(&text);
    if (result != nullptr) {
        bp_config_free_security(&parsed);
        return result;
    }
    // The old entries may own TLS contexts, which a plain assignment over the list would lose.
    bp_config_free_security(entries);
    *entries = std::move(parsed);
    return nullptr;
}

// Destroys TLS contexts, wipes keys and credentials and empties the list, which can then be used
// again. Entries have to be emptied through here, as dropping the vector alone would do none of
// this.
void bp_config_free_security(std::vector<bp_config_security_entry_t> *entries) {
    for (auto &e : *entries) {
        if (e.tls_context != nullptr) {
            ML_ASSERT(e.method == BP_SECURITY_METHOD_TLS_SHA256_AES256, "Incorrect security mode.");
            ml_secure_socket_context_destroy(e.tls_context);
            e.tls_context = nullptr;
        }
        if (!e.key.empty()) OPENSSL_cleanse(e.key.data(), e.key.size());
        wipe(&e.credential);
    }
    entries->clear();
}

// Parses a configuration text already in memory; path serves for messages and mode for the check
// on passwords. On success *out is a config the caller has to destroy. On failure it is null and
// the caller's macros are unchanged.
ml_error_stack *bp_config_load_text(const char *path, const char *text, uint32_t mode,
                                    linemac *macros, bp_config_t **out) {
    *out = nullptr;
    Reader r;
    r.path = path;
    unsigned long number = 1;
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, '\n');
        size_t length = end != nullptr ? size_t(end - p) : strlen(p);
        // A text that ends in a line end gives one more, empty line, which the reader skips.
        r.lines.push_back({number++, trim_right(std::string(p, length))});
        if (end == nullptr) break;
        p = end + 1;
    }
    // Works on a copy, so that neither the user macros nor the answers of a failed load reach the
    // caller.
    r.macros = macros != nullptr ? lm_copy(macros) : lm_create();
    set_user_macros(r.macros);
    auto *config = new bp_config_t;
    Error e = parse(r, config);
    // Possible only after parsing, when it is known whether the file spells out a secret. With
    // such a file, mode 0600 passes and 0640 or 0604 is refused; passwords given as "$1" pass with
    // any mode.
    if (e == nullptr && r.secrets_in_file && (mode & (S_IRGRP | S_IROTH)) != 0) {
        e = ml_error_stack_create(kSecurityMethod,
                                  "The configuration file holds passwords and must not be "
                                  "readable by group or others.");
    }
    if (e == nullptr && macros != nullptr) {
        // Hands the arguments back, so that another load with the same macros finds them set and
        // does not ask on the terminal again. The macros about user and host stay behind.
        for (char name = '1'; name <= '9'; ++name) {
            const char *value = lm_get(r.macros, name);
            if (value != nullptr) lm_set(macros, name, value);
        }
    }
    lm_destroy(r.macros);
    if (e != nullptr) {
        // Nothing was connected yet: drop counts before the records go.
        for (bp_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) v->connections = 0;
        bp_config_destroy(config);
        ml_error_stack_push(e, "Error in configuration file \"%s\".", path);
        return e;
    }
    *out = config;
    return nullptr;
}

// Reads the file and passes its text on with the file's mode.
ml_error_stack *bp_config_load(const char *path, linemac *macros, bp_config_t **out) {
    *out = nullptr;
    rope *text = rope_create_cstr("");
    Error e = pa_read_file(path, text);
    if (e != nullptr) {
        rope_destroy(text);
        ml_error_stack_push(e, "Error loading configuration file \"%s\".", path);
        return e;
    }
    struct stat st {};
    // If the mode cannot be had, the file is treated as readable by everyone, so one with
    // passwords in it is refused.
    uint32_t mode = stat(path, &st) == 0 ? static_cast<uint32_t>(st.st_mode) : 0777;
    e = bp_config_load_text(path, rope_cstr(text), mode, macros, out);
    // The text may hold passwords, so it is wiped whether the load worked or not.
    OPENSSL_cleanse(rope_data(text), rope_length(text));
    rope_destroy(text);
    return e;
}

// Frees the virtual servers and the defaults, none of which may have a connection counted. Null is
// accepted.
void bp_config_destroy(bp_config_t *config) {
    if (config == nullptr) return;
    bp_config_vserver_t *v = config->vservers;
    while (v != nullptr) {
        // Fetched before the record is deleted.
        bp_config_vserver_t *next = v->next;
        destroy_vserver(v);
        v = next;
    }
    if (config->defaults != nullptr) destroy_vserver(config->defaults);
    delete config;
}

// Builds a config to be shown or written out rather than run: texts such as "$D" and "$A" keep
// their macros. Nothing goes through master_field or vserver_field, so numbers are set by hand
// beside their texts and have to be changed together with them.
bp_config_t *bp_config_create_default() {
    auto *c = new bp_config_t;
    // Sets the text and marks the field as present in one go.
    auto set = [](bp_config_text_t &f, const char *text) { f = {true, text}; };
    set(c->arguments, "Password/I");
    c->argument_count = 1;
    set(c->listen_ip, "*");
    set(c->server_ip, "*");
    set(c->client_ip, "*");
    set(c->port, "1062");
    c->port_value = 1062;
    set(c->port_retry_timeout_secs, "0");
    set(c->max_clients, "16");
    c->max_clients_value = 16;
    set(c->memory_limit, "None");
    c->memory_limit_value = BP_CONFIG_NO_MEMORY_LIMIT;
    set(c->huge_page_memory_limit, "0");
    set(c->server_dir, "$D");
    set(c->log_file, "$D.blockpool_master.log");
    for (auto *f : {&c->log_file_severity, &c->log_stream_severity, &c->log_system_severity,
                    &c->network_log_severity}) {
        set(*f, "Information");
    }
    c->log_file_severity_value = c->log_stream_severity_value = c->log_system_severity_value =
        c->network_log_severity_value = ml_log_level::Information;
    set(c->pid_file, "$D.blockpool.pid");
    set(c->user, "$A");
    set(c->group, "$B");
    set(c->timeout_millisecs, "30000");
    c->timeout_millisecs_value = 30000;
    set(c->hard_termination_timeout, "30");
    c->hard_termination_timeout_value = 30;
    set(c->needs_super, "No");
    set(c->admin_email, "$A@$C");
    auto *d = new bp_config_vserver_t;
    set(d->enabled, "Yes");
    d->enabled_value = 1;
    set(d->server_ip, "*");
    set(d->client_ip, "*");
    set(d->timeout_millisecs, "30000");
    d->timeout_millisecs_value = 30000;
    set(d->domain, "None");
    set(d->domain_alias, "None");
    set(d->compression, "None");
    set(d->max_clients, "Unlimited");
    d->max_clients_value = BP_CONFIG_UNLIMITED;
    set(d->store_network_threads, "No");
    c->defaults = d;
    auto *v = new bp_config_vserver_t;
    set(v->desc, "The $V Server for $A ($D) on $C");
    set(v->security, "SHA-AES:$1");
    // Made by hand with the macro as its credential. It never went through prepare_entry, so it
    // has no key.
    bp_config_security_entry_t entry;
    entry.method = BP_SECURITY_METHOD_SHA_AES;
    entry.credential = "$1";
    v->security_entries.push_back(std::move(entry));
    set(v->user, "$A");
    set(v->group, "$B");
    set(v->admin_email, "$A@$C");
    c->vservers = v;
    return c;
}

bp_config_vserver_t *bp_config_get_default_record(bp_config_t *config) {
    ML_ASSERT(config != nullptr, "Master record is NULL.");
    return config != nullptr ? config->defaults : nullptr;
}

// Compares the ID exactly, case included, and passes over records without one. The first match is
// the only one, as parse refuses IDs that differ in case alone.
bp_config_vserver_t *bp_config_find_vserver(bp_config_t *config, const char *id) {
    for (bp_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
        if (v->id.set && v->id.text == id) return v;
    }
    return nullptr;
}

namespace {

bool alias_matches(const std::string &aliases, const char *name) {
    // "None" as the whole text means there are no aliases, so a look-up for a host called "none"
    // does not match it.
    if (ieq(aliases, "None")) return false;
    size_t i = 0;
    while (i < aliases.size()) {
        // Names are split at commas and blanks and compared whole: "www, mail" matches "mail" but
        // not "ma".
        size_t start = aliases.find_first_not_of(", \t", i);
        if (start == std::string::npos) break;
        size_t end = aliases.find_first_of(", \t", start);
        if (end == std::string::npos) end = aliases.size();
        if (strcasecmp(aliases.substr(start, end - start).c_str(), name) == 0) return true;
        i = end;
    }
    return false;
}

}  // namespace

bp_config_vserver_t *bp_config_find_vserver_by_domain(bp_config_t *config, const char *name) {
    // The answer has to be unambiguous: with two servers claiming the name the result is null, as
    // with none. A server that matches by domain and by alias is counted once.
    bp_config_vserver_t *found = nullptr;
    int matches = 0;
    for (bp_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
        if ((v->domain.set && ieq(v->domain.text, name)) ||
            (v->domain_alias.set && alias_matches(v->domain_alias.text, name))) {
            found = v;
            ++matches;
        }
    }
    return matches == 1 ? found : nullptr;
}

// True for any text but the single word "None"; "None,SHA-AES:$1" counts as enabled.
bool bp_config_security_enabled(const char *security) { return strcasecmp(security, "None") != 0; }

// Gives back the text of BPRootDir as it stands in the record.
std::string bp_config_create_from_bprootdir(const bp_config_vserver_t *record) {
    ML_ASSERT(record != nullptr, "bp_config_create_from_bprootdir: NULL configuration master.");
    return record != nullptr ? record->bp_root_dir.text : std::string();
}

namespace {

// True if ancestor is met on the way up from v. v itself is not compared, only its parents.
bool descends_from(bp_config_t *config, const bp_config_vserver_t *v,
                   const bp_config_vserver_t *ancestor) {
    // Bounds the walk, should the membership hold a circle that check_membership has not seen.
    uint32_t guard = 0;
    while (v->member_of.set && !v->member_of.text.empty() && guard++ < 100000) {
        v = bp_config_find_vserver(config, v->member_of.text.c_str());
        if (v == nullptr) return false;
        if (v == ancestor) return true;
    }
    return false;
}

}  // namespace

// Counts a new connection on the record and, by calling itself, on each server above it. If one of
// them is full, the levels already counted take theirs back on the way out, so a refusal leaves
// the counts as they were. Each success has to be matched by one bp_config_vserver_release on the
// same record.
ml_error_stack *bp_config_vserver_connect(bp_config_t *config, bp_config_vserver_t *record,
                                          ml_log *log) {
    ML_ASSERT(record != nullptr, "NULL virtual server.");
    if (record == nullptr) return ml_error_stack_create(kInternal, "NULL virtual server.");
    std::string limit = lower(record->max_clients.text);
    {
        std::unique_lock<std::mutex> hold(record->access);
        // With a limit of 2, counts 0 and 1 let a connection in and the third is refused; a limit
        // of 0 refuses all.
        if (record->connections >= record->max_clients_value) {
            // Let go before the walk below, which takes the locks of other records one after
            // another. No two records are locked at the same time, so there is no lock order to
            // keep.
            hold.unlock();
            Error e = ml_error_stack_create(kBusy, "VServer \"%s\" limit reached (limit %s)%s.",
                                            record->id.text.c_str(), limit.c_str(), "");
            std::string children;
            // Lists the members that hold connections, since their counts are what fills a parent.
            // The list goes to the log only; the error returned names just the server and its
            // limit.
            for (bp_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
                if (v == record || !descends_from(config, v, record)) continue;
                uint32_t count;
                {
                    std::lock_guard<std::mutex> g(v->access);
                    count = v->connections;
                }
                if (count != 0) children += "; " + v->id.text + ": " + std::to_string(count);
            }
            if (!children.empty() && log != nullptr) {
                ML_LOG(log, ml_log_level::Information, "VServer \"%s\" limit reached (limit %s)%s.",
                       record->id.text.c_str(), limit.c_str(), children.c_str());
            }
            return e;
        }
        ++record->connections;
        // The mark only rises, so a line is logged at each new peak and not at every connection.
        if (record->connections > record->high_watermark) {
            record->high_watermark = record->connections;
            if (log != nullptr) {
                ML_LOG(log, ml_log_level::Information,
                       "VServer \"%s\" new high watermark reached at %i (of %s).",
                       record->id.text.c_str(), static_cast<int>(record->connections),
                       limit.c_str());
            }
        }
    }
    // The top of the membership: nothing further to count.
    if (!record->member_of.set || record->member_of.text.empty()) return nullptr;
    // Takes the lock again, as it was given up before going on to the parent.
    auto take_back = [record] {
        std::lock_guard<std::mutex> g(record->access);
        --record->connections;
    };
    bp_config_vserver_t *parent = bp_config_find_vserver(config, record->member_of.text.c_str());
    if (parent == nullptr) {
        take_back();
        return ml_error_stack_create(kCorrupt, "VServer \"%s\" was not found.",
                                     record->member_of.text.c_str());
    }
    Error e = bp_config_vserver_connect(config, parent, log);
    if (e != nullptr) {
        take_back();
        // Each level adds its own line, so the error shows the path from the full server down to
        // the one asked for.
        ml_error_stack_push(e, "VServer \"%s\" connection limit failed due to VServer \"%s\".",
                            record->id.text.c_str(), parent->id.text.c_str());
    }
    return e;
}

// Takes back what one successful connect counted, from the record up to the top. It walks in a
// loop instead of calling itself; the guard bounds it as in descends_from.
void bp_config_vserver_release(bp_config_t *config, bp_config_vserver_t *record) {
    ML_ASSERT(record != nullptr, "NULL virtual server.");
    uint32_t guard = 0;
    while (record != nullptr && guard++ < 100000) {
        {
            std::lock_guard<std::mutex> g(record->access);
            ML_ASSERT(record->connections != 0,
                      "Attempt to release virtual server with zero reference count.");
            // Tested besides the assertion, since an unsigned 0 stepped down would become
            // 4294967295 and block every later connection.
            if (record->connections != 0) --record->connections;
        }
        if (!record->member_of.set || record->member_of.text.empty()) return;
        bp_config_vserver_t *parent = bp_config_find_vserver(config, record->member_of.text.c_str());
        ML_ASSERT(parent != nullptr, "Parent VServer is referred to, but cannot be found.");
        record = parent;
    }
}

// Lists the connections made to each server directly. A server's count includes those of its
// members, so the direct members' counts are subtracted: with 5 on a parent and 2 and 1 on its
// members, the parent is listed with 2. Servers with none of their own are left out.
std::vector<bp_config_connection_count_t> bp_config_connection_counts(bp_config_t *config) {
    std::vector<bp_config_connection_count_t> out;
    for (bp_config_vserver_t *v = config->vservers; v != nullptr; v = v->next) {
        uint64_t children = 0;
        for (bp_config_vserver_t *w = config->vservers; w != nullptr; w = w->next) {
            if (w->member_of.set && w->member_of.text == v->id.text) {
                // Locks are taken one at a time, so connections may come and go between the
                // readings.
                std::lock_guard<std::mutex> g(w->access);
                children += w->connections;
            }
        }
        ML_ASSERT(children <= 0xFFFFFFFFu, "Overflow calculating VServer children connection count.");
        uint32_t own;
        {
            std::lock_guard<std::mutex> g(v->access);
            own = v->connections;
        }
        // Also keeps the unsigned subtraction from wrapping when the members' sum, read earlier,
        // is the larger.
        if (own > children) {
            bp_config_connection_count_t record;
            // A server without a description is shown under its ID.
            bp_config_connection_count_init(&record, v->desc.text.empty() ? v->id.text.c_str()
                                                                          : v->desc.text.c_str(),
                                            v->id.text.c_str(), own - static_cast<uint32_t>(children));
            out.push_back(std::move(record));
        }
    }
    return out;
}

// Overwrites all three fields, so a record may be used again without being freed first.
void bp_config_connection_count_init(bp_config_connection_count_t *record, const char *name,
                                     const char *id, uint32_t count) {
    record->desc = name;
    record->id = id;
    record->count = count;
}

// Empties the two texts; the count is left as it is.
void bp_config_connection_count_free(bp_config_connection_count_t *record) {
    record->desc.clear();
    record->id.clear();
}
