// Credentials file and the creds command (see rman_cmd_creds.h).
#include "plugin/rman/rman_cmd_creds.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "transport/util.h"

namespace {

// Keeps user names and passwords in an XML file whose rman_creds root holds host elements keyed by
// ip, each with cred elements keyed by id. Every operation on the file first takes a FileLock,
// then parses the whole document, searches or edits the tree in memory and, after a change,
// replaces the file through save_doc. The functions ending in _locked rely on their caller holding
// that lock. creds_command turns option words into a record, checks it and runs one action;
// failure texts collect in a Msg. The masking functions at the end touch no file and follow the
// same option syntax as the parser.
const char kMask[] = "********";

// Message text of one command or lookup: messages are appended while room
// remains.
struct Msg {
    char text[CREDS_MSG] = {0};
    size_t len = 0;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        // One byte is kept for the terminator; a message that arrives when the buffer is full is
        // dropped.
        if (len + 1 >= sizeof text) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(text + len, sizeof text - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the whole message would have had, which is too large after
        // truncation, so the stored text is measured instead.
        if (n > 0) len = strlen(text);
    }
    void copy_to(char *out) const {
        if (out) ost_strlcpy(out, text, CREDS_MSG);
    }
};

const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }
const char *C(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

// "/a/b/f" gives "/a/b", "/f" gives "/" and a bare "f" gives ".", so the result can be opened as a
// directory.
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates the missing directories above path with mode 0700.
bool make_parent_dirs(const std::string &path) {
    // Starting at 1 skips a leading slash, which would give an empty prefix. For "/a/b/f" this
    // makes "/a" and then "/a/b"; the last component is not created.
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Exclusive flock of "<path>.lock", held for the object's life.
class FileLock {
  public:
    // The lock sits on a file of its own because save_doc renames a new file over path: a lock on
    // path itself would stay with the replaced file and not hold off a process that opens the new
    // one. Call it once per object, since a second call would overwrite the open descriptor. After
    // a failure the destructor closes whatever was opened.
    bool acquire(const std::string &path) {
        if (!make_parent_dirs(path)) return false;
        std::string lock = path + ".lock";
        fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return false;
        while (flock(fd_, LOCK_EX) != 0) {
            // A signal only interrupts the wait, which is then resumed; there is no timeout.
            if (errno != EINTR) return false;
        }
        return true;
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }

  private:
    int fd_ = -1;
};

bool write_all(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop moves on by the count returned until
        // nothing is left.
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes doc to a temporary file beside path (mode 0600), syncs it and
// renames it over path.
bool save_doc(xmlDocPtr doc, const std::string &path, bool indent) {
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &mem, &size, indent ? 1 : 0);
    if (!mem || size <= 0) {
        if (mem) xmlFree(mem);
        return false;
    }
    // The temporary file shares the directory of path, so the rename stays within one filesystem
    // and swaps the file in one step: a reader finds the old document or the new one. mkostemp
    // writes the real name into tmpl.
    std::string tmpl = path + ".XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        xmlFree(mem);
        return false;
    }
    // The mode is set before any data goes in, and the data is synced before the rename, so that a
    // crash does not put the name on a half-written file.
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, mem, static_cast<size_t>(size)) &&
              fsync(fd) == 0;
    xmlFree(mem);
    // close can still report a write error, so it has to succeed before the rename.
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(tmpl.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable. The result is ignored because the new
    // file is already in place.
    int dfd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return true;
}

// An existing file at path is replaced, and the credentials in it are lost.
bool write_empty(const std::string &path) {
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    if (!doc) return false;
    xmlNodePtr root = xmlNewNode(nullptr, X("rman_creds"));
    if (!root) {
        xmlFreeDoc(doc);
        return false;
    }
    // From here the document owns root, so freeing the document frees both.
    xmlDocSetRootElement(doc, root);
    bool ok = save_doc(doc, path, true);
    xmlFreeDoc(doc);
    return ok;
}

// Missing and different are told apart: *has is false only when the attribute could not be read,
// while an empty value still sets it. xmlGetProp returns a copy, which is freed here.
bool prop_equals(xmlNodePtr node, const char *name, const char *value, bool *has) {
    xmlChar *p = xmlGetProp(node, X(name));
    *has = p != nullptr;
    bool eq = p && xmlStrcmp(p, X(value)) == 0;
    if (p) xmlFree(p);
    return eq;
}

// Opens the document (creating an empty one when the file is missing) and
// finds the host element whose ip is host; *host_node stays null when there
// is none. Null on failure, with the reason in msg.
xmlDocPtr get_host(const std::string &path, const char *host, xmlNodePtr *host_node, Msg &msg) {
    *host_node = nullptr;
    // Write permission is required even for a lookup. Only a missing file leads to a new one, so
    // an unreadable or protected file is reported and not overwritten; the caller's lock keeps
    // another lock holder from creating it in between.
    if (access(path.c_str(), W_OK) != 0) {
        if (errno != ENOENT) {
            msg.add("Failed to access file %s\n", path.c_str());
            return nullptr;
        }
        if (!write_empty(path)) {
            msg.add("Failed to create new cred file %s\n", path.c_str());
            return nullptr;
        }
    }
    // The parser neither fetches from the network nor prints its own errors; the reason goes to
    // msg. Dropping blank nodes lets a later indented save lay the file out afresh.
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                                    XML_PARSE_NOWARNING);
    if (!doc) {
        msg.add("Failed to parse file %s\n", path.c_str());
        return nullptr;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        msg.add("Failed to get root element\n");
        xmlFreeDoc(doc);
        return nullptr;
    }
    if (xmlStrcmp(root->name, X("rman_creds")) != 0) {
        msg.add("Wrong creds file\n");
        xmlFreeDoc(doc);
        return nullptr;
    }
    // The loop goes on after a match so that all host elements are checked before the file is used
    // or rewritten. With duplicate ips the first one wins. The node returned points into doc and
    // is valid only while doc lives.
    for (xmlNodePtr n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(n->name, X("host")) != 0) {
            msg.add("Wrong contents of the creds file, unexpected %s node\n", C(n->name));
            xmlFreeDoc(doc);
            return nullptr;
        }
        bool has = false;
        bool eq = prop_equals(n, "ip", host, &has);
        if (!has) {
            msg.add("Wrong contents of the creds file, host node without an attribute.\n");
            xmlFreeDoc(doc);
            return nullptr;
        }
        if (eq && !*host_node) *host_node = n;
    }
    return doc;
}

// The cred element with the given id among the host's children; null when
// there is none (*error tells a malformed host apart).
xmlNodePtr creds_find_cred(xmlNodePtr first, const char *id, bool *error, Msg &msg) {
    *error = false;
    // An empty child list gives null without an error, just like a list with no match.
    xmlNodePtr found = nullptr;
    for (xmlNodePtr n = first; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(n->name, X("cred")) != 0) {
            msg.add("Wrong contents of the creds file, unexpected %s node\n", C(n->name));
            *error = true;
            return nullptr;
        }
        bool has = false;
        bool eq = prop_equals(n, "id", id, &has);
        if (!has) {
            msg.add("Wrong contents of the creds file, cred node without an attribute.\n");
            *error = true;
            return nullptr;
        }
        if (eq && !found) found = n;
    }
    return found;
}

// Reads the file and finds the credentials of rec's host and id. Returns the
// document (the caller frees it) with *cred set, or null after a message.
xmlDocPtr find_existing_cred(const std::string &path, const rpgn_creds_t *rec, xmlNodePtr *cred,
                             Msg &msg) {
    xmlNodePtr host = nullptr;
    xmlDocPtr doc = get_host(path, rec->host, &host, msg);
    if (!doc) return nullptr;
    bool error = false;
    *cred = host ? creds_find_cred(host->children, rec->cred_id, &error, msg) : nullptr;
    // creds_find_cred has already written the reason, so no "not found" message is added for a
    // malformed host.
    if (error) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    if (!*cred) {
        msg.add("Requested credentials are not found.\n");
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

int get_locked(const std::string &path, rpgn_creds_t *rec, Msg &msg) {
    xmlNodePtr cred = nullptr;
    xmlDocPtr doc = find_existing_cred(path, rec, &cred, msg);
    if (!doc) return -1;
    // Clearing both fields first keeps values from an earlier use of rec from passing the checks
    // after the loop. Only host and cred_id are inputs.
    rec->user[0] = '\0';
    rec->password[0] = '\0';
    for (xmlNodePtr n = cred->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        char *target = nullptr;
        if (xmlStrcmp(n->name, X("user")) == 0)
            target = rec->user;
        else if (xmlStrcmp(n->name, X("password")) == 0)
            target = rec->password;
        if (!target) {
            msg.add("Wrong contents of the creds file, unexpected %s node\n", C(n->name));
            xmlFreeDoc(doc);
            return -1;
        }
        // The text lies in child nodes, and this call joins them into a new string that must be
        // freed. An element without text gives null, stored as an empty string.
        xmlChar *text = xmlNodeListGetString(doc, n->children, 1);
        ost_strlcpy(target, text ? C(text) : "", CREDS_FIELD);
        if (text) xmlFree(text);
    }
    xmlFreeDoc(doc);
    // An element that is absent and one that is empty both end up here.
    if (rec->user[0] == '\0') {
        msg.add("User name is missing for cred %s\n", rec->cred_id);
        return -1;
    }
    if (rec->password[0] == '\0') {
        msg.add("Password is missing for cred %s\n", rec->cred_id);
        return -1;
    }
    return 0;
}

int set_locked(const std::string &path, const rpgn_creds_t *rec, Msg &msg) {
    xmlNodePtr host = nullptr;
    xmlDocPtr doc = get_host(path, rec->host, &host, msg);
    if (!doc) return -1;
    if (host) {
        bool error = false;
        xmlNodePtr cred = creds_find_cred(host->children, rec->cred_id, &error, msg);
        if (error) {
            xmlFreeDoc(doc);
            return -1;
        }
        // An existing id is refused, not updated; changing a password takes a delete and then a
        // set.
        if (cred) {
            msg.add("Credentials with id %s for host %s already exist.\n", rec->cred_id, rec->host);
            xmlFreeDoc(doc);
            return -1;
        }
    }
    // Each step below runs only if the one before it succeeded. The edits are made in memory, so a
    // failure before the save leaves the file as it was.
    bool ok = true;
    if (!host) {
        host = xmlNewChild(xmlDocGetRootElement(doc), nullptr, X("host"), nullptr);
        ok = host && xmlNewProp(host, X("ip"), X(rec->host));
    }
    xmlNodePtr cred = ok ? xmlNewChild(host, nullptr, X("cred"), nullptr) : nullptr;
    ok = cred && xmlNewProp(cred, X("id"), X(rec->cred_id));
    // xmlNewTextChild escapes the texts; user names and passwords may hold "&" or "<".
    ok = ok && xmlNewTextChild(cred, nullptr, X("user"), X(rec->user));
    ok = ok && xmlNewTextChild(cred, nullptr, X("password"), X(rec->password));
    ok = ok && save_doc(doc, path, true);
    xmlFreeDoc(doc);
    if (!ok) {
        msg.add("Failed to save updated creds file\n");
        return -1;
    }
    return 0;
}

int delete_locked(const std::string &path, const rpgn_creds_t *rec, Msg &msg) {
    xmlNodePtr cred = nullptr;
    xmlDocPtr doc = find_existing_cred(path, rec, &cred, msg);
    if (!doc) return -1;
    // xmlFreeNode does not detach the node, so without the unlink the tree would keep a pointer to
    // freed memory and xmlFreeDoc would free it again. The host element stays even when its last
    // cred goes, and a later set reuses it.
    xmlUnlinkNode(cred);
    xmlFreeNode(cred);
    bool ok = save_doc(doc, path, false);
    xmlFreeDoc(doc);
    if (!ok) {
        msg.add("Failed to save updated creds file\n");
        return -1;
    }
    return 0;
}

// Option letters that take a value.
bool takes_value(char c) { return c == 'c' || c == 'H' || c == 'u' || c == 'p'; }

}  // namespace

// Returns 0 with user and password filled in, or -1. msg_out is written only when there is a
// message, so it is untouched on success.
int creds_get(const char *path, rpgn_creds_t *rec, char *msg_out) {
    Msg msg;
    int rc = -1;
    if (!path || !rec) {
        msg.add("Internal error. Credentials filename is not set.\n");
    } else {
        FileLock lock;
        if (!lock.acquire(path))
            msg.add("Failed to access file %s\n", path);
        else
            rc = get_locked(path, rec, msg);
    }
    if (msg.len) msg.copy_to(msg_out);
    return rc;
}

int creds_delete(const char *path, const rpgn_creds_t *rec, char *msg_out) {
    Msg msg;
    FileLock lock;
    int rc = -1;
    if (!lock.acquire(path))
        msg.add("Failed to access file %s\n", path);
    else
        rc = delete_locked(path, rec, msg);
    if (msg.len) msg.copy_to(msg_out);
    return rc;
}

// Unlike the lookup, which creates the file only when it is missing, this starts an empty one even
// over existing credentials.
int creds_create_empty_file(const char *path) {
    FileLock lock;
    if (!lock.acquire(path)) return -1;
    return write_empty(path) ? 0 : -1;
}

int creds_command(int argc, char **words, const char *path, char *msg_out) {
    enum Action { None, Set, Get, Delete, CreateEmpty };
    static const struct option kLong[] = {
        {"help", no_argument, nullptr, 'h'},
        {"set", no_argument, nullptr, 's'},
        {"get", no_argument, nullptr, 'g'},
        {"delete", no_argument, nullptr, 'd'},
        {"create_empty", no_argument, nullptr, 'C'},
        {"cred", required_argument, nullptr, 'c'},
        {"host", required_argument, nullptr, 'H'},
        {"user", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'p'},
        {nullptr, 0, nullptr, 0},
    };
    Msg msg;
    rpgn_creds_t rec;
    memset(&rec, 0, sizeof rec);
    Action action = None;
    bool help = false;
    int unknown = 0;
    const char *prog = argc > 0 && words[0] ? words[0] : "";

    // getopt_long keeps its state in globals: start it afresh for every command.
    optind = 0;
    // getopt_long would otherwise print its own errors; here they are reported through msg.
    opterr = 0;
    int c;
    // getopt_long may reorder words, moving those that are not options to the end, where they are
    // counted as extra.
    while ((c = getopt_long(argc, words, "hgsdCc:H:u:p:", kLong, nullptr)) != -1) {
        switch (c) {
        case 'h': help = true; break;
        // The last action given wins: "-s -g" runs as Get.
        case 's': action = Set; break;
        case 'g': action = Get; break;
        case 'd': action = Delete; break;
        case 'C': action = CreateEmpty; break;
        case 'c': ost_strlcpy(rec.cred_id, optarg, CREDS_FIELD); break;
        case 'H': ost_strlcpy(rec.host, optarg, CREDS_FIELD); break;
        case 'u': ost_strlcpy(rec.user, optarg, CREDS_FIELD); break;
        case 'p': ost_strlcpy(rec.password, optarg, CREDS_FIELD); break;
        default:
            if (!unknown) unknown = c;
            break;
        }
    }
    // Must be computed before optind is reset. "-g -c a -H h x" leaves one extra word.
    const int extra = argc - optind;
    optind = 0;

    // An empty value counts as not given, here and in the checks below.
    const bool user_or_pass = rec.user[0] || rec.password[0];
    bool failed = true;
    // The first rule that matches picks the message, so help hides all other complaints. Every
    // branch but the last leaves failed set, which adds the usage text and returns -1, for help as
    // well.
    if (help) {
        // usage only
    } else if (unknown) {
        msg.add("Unknown option %c.\n", unknown);
    } else if (action == None) {
        msg.add("action must be specified\n");
    } else if (action == CreateEmpty && user_or_pass) {
        msg.add("User name and password must not be specified when not setting credentials\n");
    } else if (action != CreateEmpty && !rec.cred_id[0]) {
        msg.add("Credential name must be specified\n");
    } else if (action != CreateEmpty && !rec.host[0]) {
        msg.add("Backup host name must be specified\n");
    } else if (action == Set && !(rec.user[0] && rec.password[0])) {
        msg.add("User name and password must be specified when setting credentials\n");
    } else if ((action == Get || action == Delete) && user_or_pass) {
        msg.add("User name and password must not be specified when not setting credentials\n");
    } else if (!path || !path[0]) {
        msg.add("Internal error. Credentials filename is not set.\n");
    } else if (extra > 0) {
        msg.add("Invalid extra parameters at the end of command.\n");
    } else {
        failed = false;
    }
    if (failed) {
        msg.add("Usage: %s [-s|--set|-g|--get|-d|--delete] -c|--cred <cred_id> -H|--host "
                "<hostip> -u|--user <username> -p|--password <password>\n",
                prog);
        msg.copy_to(msg_out);
        memset(&rec, 0, sizeof rec);
        return -1;
    }

    int rc = -1;
    // The lock is taken only after the checks, so a rejected command creates no directory or file.
    FileLock lock;
    if (!lock.acquire(path)) {
        msg.add("Failed to access file %s\n", path);
    } else {
        switch (action) {
        // Get only tells whether the entry exists and is complete: the values read go into the
        // local rec and are wiped below, not handed back.
        case Get: rc = get_locked(path, &rec, msg); break;
        case Set: rc = set_locked(path, &rec, msg); break;
        case Delete: rc = delete_locked(path, &rec, msg); break;
        case CreateEmpty:
            rc = write_empty(path) ? 0 : -1;
            if (rc != 0) msg.add("Failed to create new cred file %s\n", path);
            break;
        case None: break;
        }
    }
    memset(&rec, 0, sizeof rec);  // no password left behind on the stack
    msg.copy_to(msg_out);
    return rc;
}

// Replaces password values in place, starting after the command name in words[0].
void creds_mask_words(std::vector<std::string> &words) {
    bool mask_next = false;
    for (size_t i = 1; i < words.size(); i++) {
        std::string &w = words[i];
        // The whole word is the value, even when it starts with a dash, because getopt_long takes
        // it that way too.
        if (mask_next) {
            w = kMask;
            mask_next = false;
            continue;
        }
        if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
            size_t eq = w.find('=');
            // In "--password=x" the "=" is at index 10, so the name is the 8 characters from index
            // 2.
            std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            // getopt_long accepts shortened long names, so any non-empty prefix of "password"
            // counts: "--pass=x" becomes "--pass=" and the mask.
            if (name.empty() || std::string("password").compare(0, name.size(), name) != 0)
                continue;
            if (eq == std::string::npos)
                mask_next = true;
            else
                w = w.substr(0, eq + 1) + kMask;
        } else if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
            // Short options can be joined, so letters are read up to the first one that takes a
            // value. In "-gpabc" the g is passed over and p takes "abc", leaving "-gp" and the
            // mask; in "-uabp" the u takes "abp", so that p is not an option.
            for (size_t k = 1; k < w.size(); k++) {
                if (!takes_value(w[k])) continue;
                if (w[k] == 'p') {
                    if (k + 1 < w.size())
                        w = w.substr(0, k + 1) + kMask;
                    else
                        mask_next = true;
                }
                break;
            }
        }
    }
}

// Words are split at blanks and joined again with single spaces, so tabs and runs of blanks are
// not preserved. Null gives an empty string.
std::string creds_mask_command(const char *text) {
    std::vector<std::string> words;
    std::string cur;
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == ' ' || *p == '\t') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last word has no blank after it, so the loop has not stored it yet.
    if (!cur.empty()) words.push_back(cur);
    creds_mask_words(words);
    std::string out;
    for (size_t i = 0; i < words.size(); i++) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}
