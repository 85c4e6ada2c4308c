// corvane_appliance: a stand-in for the backup appliance's services, for
// tests and the main job. It runs in the foreground on loopback addresses
// only and stops on SIGINT or SIGTERM; SIGUSR1 ends the pause of
// CORVANE_APPLIANCE_REOPEN_PAUSE where it is set and otherwise changes
// nothing; SIGPIPE is ignored.
//
// Its data-mover service listens on every MI address (one port) and keeps the
// files in one store directory, which the MI service shares: files MI opens
// are registered with the data mover under their MI identifiers. Without
// --store the store is a private temporary directory, removed at the end.
//
// With Blockpools on disk the MI file records (names, identifiers, held
// tags, extents) are kept in BPROOT/mi_catalogue and its log of changes
// BPROOT/mi_catalogue.log (appliance/catalogue.h) and loaded at start. The
// stores' commits the Blockpool service reports, made while a backup of
// their tag from the same client address is under way, are counted as
// unclaimed references of the tag and address; a piece claims one of its
// MI session's address when it records the extent of its hold (an extent
// whose hold finds none is refused: the backup fails); a piece
// deleted through the data mover (or found gone) gives back the references
// its stores took, and so does a tag given back with MI_BFST_DROP_TAG (a
// drop refused for now is owed and retried); at start, before any service answers,
// commits and drops cut short are settled, unclaimed references given back
// and pieces left incomplete by an interrupted backup (no "backup_info")
// are removed with their references (and records whose store file is not
// the one their MI open made, the file left), and so are store files no record
// names that lack it (the complete ones whose bytes are elsewhere, a lost
// record's Tessel pieces, are named in one notice and stay). While it runs, a piece that a failed
// or abandoned backup left incomplete is removed the same way once no MI
// session and no data-mover connection uses it. The start's clean-up runs
// on the opened pool before the Blockpool, data-mover and MI services
// listen; afterwards removals and drops are recorded by the services and
// done by the removal's own worker thread, never on a service's thread.
//
// Its Blockpool service is a stand-in of the appliance's Blockpool server:
// the engine's own server halves, one server per MI address on one port,
// over Blockpools on disk (made at start when missing) or, with
// --bp-store memory or any of its fault switches, an in-memory stand-in
// store.
//
// Once every service listens it prints one line
//     corvane_appliance: ready mi_port=P dm_port=Q bp_port=R
// on standard output (with " bp_serving=no" at its end when the service's
// own Blockpool could not be opened: its cause is logged at Error, the
// services run, and each request on the pool answers its error and tries
// to open it again), then serves until it is stopped. Exit status: 0 after
// a signal, 2 for bad options, 3 when a service cannot be started. The
// options are checked before anything is made (the listening and listed
// addresses in 127.0.0.0/8, the names of the Blockpool settings, a store
// and a Blockpool root or an own file given that lie one inside the other,
// as the system resolves them and as the folders are found on disk): a bad
// one exits 2 without a temporary store or Blockpool directory. A
// configuration file is loaded then too, so that its Blockpool directories
// are held to the same rule. The nesting is checked again once the root and
// the Blockpools are made (a link may resolve only then), before the
// start's clean-up and before any client; it exits 2 too. An own file is
// also told by its device and inode: one a share holds as a hard link is
// refused at the start (exit 2, looked for only when an own file has more
// than one link; the MI catalogue's files once the root is there), and the
// data mover and the MI open never serve one (a link or a file bind mount
// made at any time; a catalogue file also as it was before the catalogue
// replaced or removed it, while the appliance runs), nor any file on
// another mount than its share folder. The table of own files takes its
// lock (lock_order.h) after every other lock of the appliance's and takes
// none under it. A store whose file system
// keeps no user attributes (the pieces' marks) is refused at the start.
// Relative paths (TMPDIR too) are taken from the folder the appliance was
// started in, resolved once (an own file's folder and its name), so that
// each is found when that folder has gone: the Blockpool service's start
// changes the working directory. A Blockpool preset and
// the settings' values are read by the Blockpool service at its start (a
// bad one exits 3).
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance/appliance_state.h"
#include "appliance/bp_service.h"
#include "appliance/dm_service.h"
#include "appliance/extent_source.h"
#include "appliance/lock_order.h"
#include "appliance/mi_logins.h"
#include "appliance/mi_service.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "appliance/piece_removal.h"
#include "appliance/piece_use.h"
#include "common/disk/ml_array_file.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_ranked_mutex.h"
#include "common/runtime/ml_failure_point.h"
#include "plugin/common/pgnbfst.h"
#include "plugin/common/pgnbfst_link.h"

namespace {

// The name the plug-in starts the BFST API under: its Blockpool sessions'
// Hello names it as their program.
constexpr char kPluginProgram[] = "BFST_RMAN";

// The virtual server a flags word of MI_OPEN_FILE sends the plug-in to (as
// the plug-in's pgnbfst_virtual_server chooses it).
const char *plugin_virtual_server(uint32_t flags) {
    const bool ost = (flags & PGNBFST_FLAG_OST) != 0;
    if (!(flags & PGNBFST_FLAG_ENCRYPT)) return ost ? "ost-no-encrypt" : "hybrid-dedupe-no-encrypt";
    return ost ? "ost" : "hybrid-dedupe";
}

const char kUsage[] =
    "usage: corvane_appliance [options]\n"
    "  --listen ADDR           listen on this loopback address (repeatable; the first is the\n"
    "                          primary; default 127.0.0.1)\n"
    "  --mi-port N             MI port (default 10002; 0 lets the system choose)\n"
    "  --mi-protocol N         MI protocol answered to MI_GET_VERSION: 6, 7, 9, 10 or 11\n"
    "                          (default 11)\n"
    "  --users FILE            users, one 'user:password' a line; mode 0600 or stricter\n"
    "  --address ADDR:W:C      an address listed for path optimisation with weight W and\n"
    "                          cost C (repeatable; none: path optimisation not enabled)\n"
    "  --identity HEX          server identity (default C0A7A9E5000000000000000000000001)\n"
    "  --identity-at ADDR=HEX  identity answered on one listening address\n"
    "  --free-space BYTES      free space of the shares (default 1 TiB)\n"
    "  --refuse-space          answer MI_CHECK_SPACE and MI_RESERVE_LSUSPACE with no space\n"
    "  --tls-dir DIR           TLS certificate directory (cacert.pem, cert.pem, key.pem)\n"
    "  --tls-required          demand TLS from every client (needs --tls-dir)\n"
    "  --challenge HEX         fixed 64-byte authentication value (default: random)\n"
    "  --fail MSG=STATUS       answer message MSG with this reply status\n"
    "  --frame-status MSG=N    answer message MSG with this frame status\n"
    "  --delay MSG=MS          wait MS milliseconds before answering MSG\n"
    "  --close-on MSG          close the connection instead of answering MSG\n"
    "  --dm-port N             data-mover port (default 0: chosen by the system)\n"
    "  --dm-nospc-after BYTES  refuse page writes past this many bytes written (ENOSPC)\n"
    "  --dm-close-after BYTES  drop the data-mover connection past this many page bytes\n"
    "  --dm-silent CMD         never answer data-mover requests of command CMD (0-31;\n"
    "                          repeatable)\n"
    "  --dm-stall-after BYTES  send the page-read reply that moves the page bytes past this\n"
    "                          only in part, then answer nothing more on that connection\n"
    "  --dm-max-sessions N     data-mover sessions served at once (default 64, or the\n"
    "                          Blockpool client limit when larger); one more is refused\n"
    "  --mi-max-sessions N     authenticated MI sessions served at once on each address\n"
    "                          (default: the largest of 64, the data mover's and the\n"
    "                          Blockpool's limits); a login beyond them is refused busy\n"
    "  --login-timeout SECONDS a connection that has not authenticated to MI, or not made\n"
    "                          the data mover's config exchange, within this is closed\n"
    "                          (default 30)\n"
    "  --store DIR             directory that holds the files, absolute or relative to the\n"
    "                          working directory (default: a temporary directory removed\n"
    "                          when the appliance stops); none of the appliance's own\n"
    "                          files and folders given below may lie in it, and a file\n"
    "                          of a share that is one (a hard link, a bind mount) is\n"
    "                          never served; its file system must keep user attributes\n"
    "  --record FILE           append one line per MI message handled and per ended\n"
    "                          Blockpool connection (bytes received)\n"
    "  --bfst-link FILE        link secrets (BFST_LINK_PASSWORD, BFST_LINK_CREDENTIAL; mode 0600):\n"
    "                          the Blockpool service gets the virtual servers ost, ost-no-encrypt,\n"
    "                          hybrid-dedupe and hybrid-dedupe-no-encrypt keyed from them (and\n"
    "                          TLS from --tls-dir)\n"
    "  --open-flags N          flags word of MI_OPEN_FILE replies (bits 0x2 0x4 0x8 0x20 0x400\n"
    "                          0x800; decimal or 0x hex)\n"
    "Blockpool service (a stand-in: the engine's Blockpool server over Blockpools on disk,\n"
    "or over an in-memory store that keeps nothing when the appliance stops):\n"
    "  --bp-store KIND         disk (default) or memory; the fault switches --bp-fail-*,\n"
    "                          --bp-corrupt, --bp-lose and --bp-damage need memory and\n"
    "                          select it\n"
    "  --bp-root DIR           Blockpools in DIR/blockpool/ (default: a temporary directory\n"
    "                          removed when the appliance stops); a configuration file's\n"
    "                          BPRootDir values win; the MI file records are kept in\n"
    "                          DIR/mi_catalogue and its log DIR/mi_catalogue.log; never\n"
    "                          inside --store, nor --store inside it (nor a BPRootDir)\n"
    "  --bp-preset NAME        settings preset of a Blockpool made at start (default\n"
    "                          \"default\"); --bp-setting values apply over it\n"
    "  --bp-port N             Blockpool port (default 1062; 0 lets the system choose)\n"
    "  --bp-config FILE        server configuration file (default: built in, one virtual\n"
    "                          server \"default\")\n"
    "  --bp-security-file FILE Security value of the built-in configuration (mode 0600 or\n"
    "                          stricter; default None)\n"
    "  --bp-setting NAME=VALUE setting of every Blockpool (repeatable)\n"
    "  --bp-max-clients N      client limit of each Blockpool server\n"
    "  --bp-fail-store N=CODE  fail the Nth blocklet store with this error code\n"
    "  --bp-fail-match N=CODE  fail the Nth blocklet match with this error code\n"
    "  --bp-corrupt HASH       mark the blocklet of this hash corrupt (repeatable)\n"
    "  --bp-lose HASH          take the blocklet of this hash out of its cluster (repeatable)\n"
    "  --bp-damage N           flip one stored byte of the Nth blocklet kept (reads of it\n"
    "                          give wrong bytes; a retrieve's final hash check fails)\n"
    "  --bp-delay NAME=MS      wait MS milliseconds before answering transaction NAME\n"
    "  --bp-omit-feature N     leave server feature bit N (0-23) out of Hello (repeatable)\n"
    "  --bp-version X.Y.Z      announce this version instead of the engine's\n"
    "  --bp-segment-prefix P   serve StreamBLOB shared-memory transfers of segments whose\n"
    "                          names begin with P to clients on this machine (default: none)\n"
    "  --bp-local-file-root DIR/ server-host files of the colocated store and retrieve\n"
    "                          transactions beneath DIR/ (default: refused)\n"
    "  --bp-tunnel-socket PATH Unix socket a tunnel may reach (repeatable; default: none)\n"
    "  --bp-file-write-root DIR/ directory of files written by other servers (default:\n"
    "                          refused)\n"
    "  --bp-admin-without-security  let clients of the built-in virtual servers that use\n"
    "                          Security None run Terminate, ServerSet, FailureSet,\n"
    "                          FailureUnSet, Status and the transactions that delete,\n"
    "                          list or repair (DeleteBLOB, Compact, Liberate,\n"
    "                          QueryAllBLOBs, BLOBReport, Dump BLOBSReport,\n"
    "                          StoreParsedTag adding references, a repairing verify)\n"
    "                          (default: refused without security)\n"
    "MSG is a message name such as MI_DM_PORT or an id such as 0x20000038.\n";

// A folder made here is in its parent on disk (fsync of each folder above
// it) before anything kept in it is answered; false when a sync failed.
bool sync_made_folder(const std::filesystem::path &made) {
    bool ok = true;
    for (std::filesystem::path p = std::filesystem::absolute(made).lexically_normal(); p.has_relative_path();
         p = p.parent_path()) {
        const int fd = open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = fd >= 0 && fsync(fd) == 0 && ok;
        if (fd >= 0) close(fd);
    }
    return ok;
}

bool parse_hex(const std::string &text, std::vector<unsigned char> *out) {
    if (text.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        std::string byte = text.substr(i, 2);
        unsigned long v = strtoul(byte.c_str(), &end, 16);
        if (*end != '\0' || byte.find_first_of("+- ") != std::string::npos) return false;
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

bool parse_u64(const std::string &text, uint64_t *out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *out = strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool parse_int(const std::string &text, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// What is wrong with the name of a --bp-setting: it must name a number
// setting ("" when nothing). Its value is read by the Blockpool service,
// whose memory banks the parse needs.
std::string setting_problem(const std::string &text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return "expected NAME=VALUE";
    const std::string name = text.substr(0, eq);
    const int64_t id = bp_settings_find_by_name(name.c_str());
    if (id < 0) return "unknown setting " + name;
    if (!bp_settings_is_integer_field(uint64_t(id))) return "not a number setting: " + name;
    return "";
}

// "MSG=VALUE" -> id and value text.
bool parse_msg_value(const std::string &text, uint32_t *id, std::string *value) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    *id = appliance::mi_message_id(text.substr(0, eq));
    *value = text.substr(eq + 1);
    return *id != 0;
}

// A directory as the system finds it: absolute (from the folder the
// appliance was started in), the longest leading part that exists with its
// symbolic links and ".." resolved, the rest appended in normal form,
// without a trailing "/". A path whose leading part cannot be looked at is
// taken in normal form (it cannot be used either).
std::string resolved_directory(const std::string &dir) {
    std::error_code failed;
    const std::filesystem::path full = std::filesystem::absolute(dir, failed);
    std::string resolved;
    if (!failed) resolved = std::filesystem::weakly_canonical(full, failed).string();
    if (failed) resolved = full.lexically_normal().string();
    while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
    return resolved;
}

// Whether the resolved directory inner is outer or lies beneath it.
bool lies_in(const std::string &inner, const std::string &outer) {
    if (inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
}

// Whether inner, or a folder above it as the system finds it, is the folder
// outer (the same device and inode): also through a bind mount, which the
// names do not show. Only what exists is compared.
bool found_in(const std::string &inner, const std::string &outer) {
    struct stat o;
    if (stat(outer.c_str(), &o) != 0 || !S_ISDIR(o.st_mode)) return false;
    for (std::filesystem::path p = resolved_directory(inner);; p = p.parent_path()) {
        struct stat s;
        if (stat(p.c_str(), &s) == 0 && s.st_dev == o.st_dev && s.st_ino == o.st_ino) return true;
        if (!p.has_relative_path()) return false;
    }
}

// What is wrong when the paths lie one inside the other, by their names as
// the system resolves them or by the folders found on disk: the clients of
// the data mover may delete any file of a share, so neither the store nor
// the appliance's own files may reach into the other. Named as given
// ("--bp-root X"); "" when apart.
std::string nesting_problem(const std::string &store, const std::string &store_name, const std::string &own,
                            const std::string &own_name) {
    const std::string s = resolved_directory(store), o = resolved_directory(own);
    if (lies_in(o, s) || found_in(own, store)) return own_name + " is inside " + store_name;
    if (lies_in(s, o) || found_in(store, own)) return store_name + " is inside " + own_name;
    return "";
}

// The first of the paths (path, as given) that lies in the store or holds
// it, as nesting_problem tells it; "" when none.
std::string first_nesting(const std::string &store, const std::string &store_name,
                          const std::vector<std::pair<std::string, std::string>> &paths) {
    for (const auto &[path, given_as] : paths) {
        if (std::string problem = nesting_problem(store, store_name, path, given_as); !problem.empty())
            return problem;
    }
    return "";
}

// A file as the system finds it: its folder resolved once (as
// resolved_directory does), its own name kept, so that it is found again
// however the folder it was given from changes (a start folder that goes).
std::string resolved_file(const std::string &path) {
    const std::filesystem::path given(path);
    const std::filesystem::path name = given.filename();
    if (name.empty() || name == "." || name == "..") return resolved_directory(path);
    const std::string folder = resolved_directory(given.parent_path().empty() ? "." : given.parent_path().string());
    return folder == "/" ? "/" + name.string() : folder + "/" + name.string();
}

// The appliance's own files (the passwords, the link secrets, the TLS keys,
// the record, the configurations, the MI catalogue), which no client may
// reach by any name: a share may hold one too (a hard link, a file bind
// mount), which names and folders do not show, so files are told by their
// device and inode. Each file is looked at as its path finds it when asked
// (the record is made by its first line, a catalogue file is replaced by a
// rename) and as it was found at the start (the users file as it was
// loaded, removed since: held open, so that its inode is not given to
// another file while the appliance runs). A catalogue file the catalogue
// replaces or removes is told by the identity it had then too (a share's
// link to it holds the older snapshot or log), held open while any name
// of it is left (let go at a later replacement once none is): one without
// a name is reachable only through a bind mount, which the services refuse
// by its mount (mount_check.h: where statx is missing or refused, only one
// from another file system). Asked on the services' threads and told of replacements on
// the catalogue's, under its own lock, which is taken last.
class OwnFiles {
  public:
    OwnFiles() = default;
    OwnFiles(const OwnFiles &) = delete;
    OwnFiles &operator=(const OwnFiles &) = delete;
    ~OwnFiles() {
        for (const File &f : files_)
            if (f.held >= 0) close(f.held);
        for (const Replaced &r : replaced_) close(r.held);
    }
    void add(const std::string &path, const std::string &given_as) { files_.push_back({path, given_as}); }
    // Holds each file found now that is not held yet, and notes its
    // identity. Called before the services start.
    void found_at_start() {
        for (File &f : files_) {
            struct stat st;
            if (f.held >= 0) continue;
            f.held = open(f.path.c_str(), O_PATH | O_CLOEXEC);
            f.found = f.held >= 0 && fstat(f.held, &st) == 0;
            if (f.found) f.dev = uint64_t(st.st_dev), f.ino = uint64_t(st.st_ino);
        }
    }
    // The catalogue is about to replace or remove the file at path (one of
    // its own): its identity is kept. Those kept that have lost every name
    // since are let go.
    void replacing(const std::string &path) {
        const int held = open(path.c_str(), O_PATH | O_CLOEXEC);
        struct stat st;
        const bool found = held >= 0 && fstat(held, &st) == 0;
        ml::RankedLock g(mu_);
        std::erase_if(replaced_, [](const Replaced &r) {
            struct stat now;
            if (fstat(r.held, &now) == 0 && now.st_nlink > 0) return false;
            close(r.held);
            return true;
        });
        const bool known = found && std::any_of(replaced_.begin(), replaced_.end(), [&](const Replaced &r) {
                               return r.dev == uint64_t(st.st_dev) && r.ino == uint64_t(st.st_ino);
                           });
        const auto file = std::find_if(files_.begin(), files_.end(), [&](const File &f) { return f.path == path; });
        if (found && !known && file != files_.end()) {
            replaced_.push_back({held, uint64_t(st.st_dev), uint64_t(st.st_ino), &file->given_as});
        } else if (held >= 0) {
            close(held);
        }
    }
    // The file with this identity, as given ("--users X"); null when none.
    const std::string *which(uint64_t dev, uint64_t ino) const {
        for (const File &f : files_) {
            struct stat st;
            if ((f.found && f.dev == dev && f.ino == ino) ||
                (stat(f.path.c_str(), &st) == 0 && uint64_t(st.st_dev) == dev && uint64_t(st.st_ino) == ino))
                return &f.given_as;
        }
        ml::RankedLock g(mu_);
        for (const Replaced &r : replaced_)
            if (r.dev == dev && r.ino == ino) return r.given_as;
        return nullptr;
    }
    // The first own file a share of the store also holds, as "--users X is
    // the file SHARE/NAME of --store Y too"; "" when none. Only a file with
    // other links is looked for (a share's file bind-mounted from an own
    // file is refused by the services instead), so a start without such a
    // file lists no share.
    std::string in_store(const std::string &store, const std::string &store_name) const {
        bool linked = false;
        for (const File &f : files_) {
            struct stat st;
            linked = linked || (stat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1);
        }
        if (!linked) return "";
        std::error_code ec;
        for (std::filesystem::directory_iterator shares(store, ec), end; !ec && shares != end; shares.increment(ec)) {
            if (!shares->is_directory(ec) || shares->is_symlink(ec)) continue;
            std::error_code in;
            for (std::filesystem::directory_iterator files(shares->path(), in); !in && files != end;
                 files.increment(in)) {
                struct stat st;
                if (fstatat(AT_FDCWD, files->path().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                    continue;
                if (const std::string *own = which(uint64_t(st.st_dev), uint64_t(st.st_ino)))
                    return *own + " is the file " + shares->path().filename().string() + "/" +
                           files->path().filename().string() + " of " + store_name + " too";
            }
        }
        return "";
    }

  private:
    struct File {
        std::string path, given_as;
        int held = -1;  // open (O_PATH) since the start, or -1
        bool found = false;
        uint64_t dev = 0, ino = 0;
    };
    // A catalogue file as it was before the catalogue replaced it.
    struct Replaced {
        int held;  // open (O_PATH) while kept
        uint64_t dev, ino;
        const std::string *given_as;  // its file's in files_
    };
    std::vector<File> files_;  // set before the services start
    mutable ml::RankedMutex mu_{appliance::lock_order::kOwnFiles};
    std::vector<Replaced> replaced_ GUARDED_BY(mu_);
};

// The table the catalogue tells of its replacements (catalogue_calls), set
// once it is complete. Outlives main's state, whose catalogue may call it
// until it is closed.
OwnFiles g_own_files_table;
OwnFiles *g_own_files = nullptr;

// What keeps the store from holding the appliance's marks: its file system
// must keep user attributes (user.corvane.*) on its files. A file made for
// the probe has no name (or loses it at once) and is gone with its
// descriptor. "" when the attributes are kept, or no file can be made to
// tell (what makes no file fails with its own cause later); else the cause.
std::string user_attributes_problem(const std::string &dir) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = dir + "/.corvane-probe-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return "";
        unlink(name.c_str());
    }
    const int rc = fsetxattr(fd, "user.corvane.probe", "1", 1, 0);
    const int err = errno;
    close(fd);
    if (rc == 0) return "";
    return std::string("its file system keeps no user attributes (user.corvane.*, which mark each piece): ") +
           strerror(err);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path) == 0 ? 0 : -1;
}

// Sessions each data-mover service serves at once: kDmSessions, or the
// Blockpool servers' client limit (16 unless configured) when larger, up to
// kDmSessionsMax.
constexpr uint32_t kDmSessions = 64;
constexpr uint32_t kDmSessionsMax = 4096;

// Fault switches of the data-mover services beyond space and dropping.
struct DmFaults {
    uint32_t silent_cmds = 0;
    uint64_t stall_after = 0;
};

// The data-mover services, one per listening address, all on one port.
struct DmServices {
    std::vector<dm_service_t *> all;
    ~DmServices() {
        for (dm_service_t *s : all) dm_service_destroy(s);
    }
    appliance::ExtentSource *extents = nullptr;  // reads of pieces stored by extents
    appliance::PieceRemoval *removal = nullptr;  // told of deleted files
    appliance::PieceUse *uses = nullptr;         // told of the files' uses
    const OwnFiles *own = nullptr;               // never served
    // A session is served for a live MI login of its client, on its pieces.
    appliance::MiLogins *logins = nullptr;
    uint32_t login_timeout_ms = 0;
    std::string start(const std::vector<std::string> &addrs, int port, const std::string &store,
                      const std::string &tls_dir, bool tls_required, uint64_t nospc_after,
                      uint64_t close_after, const DmFaults &faults, uint32_t max_sessions, int *bound) {
        for (const std::string &a : addrs) {
            dm_service_opts_t o = {};
            o.store_dir = store.c_str();
            o.bind_addr = a.c_str();
            o.port = static_cast<uint16_t>(port);
            o.tls_dir = tls_dir.empty() ? nullptr : tls_dir.c_str();
            o.tls_required = tls_required ? 1 : 0;
            o.nospc_after = nospc_after;
            o.close_after_bytes = close_after;
            o.silent_cmds = faults.silent_cmds;
            if (extents != nullptr) {
                o.extent_size = appliance::extent_size;
                o.extent_read = appliance::extent_read;
                o.extent_done = appliance::extent_done;
                o.extent_arg = extents;
            }
            o.stall_after_bytes = faults.stall_after;
            if (own != nullptr) {
                o.own_file = [](void *arg, uint64_t dev, uint64_t ino) {
                    return static_cast<const OwnFiles *>(arg)->which(dev, ino) != nullptr ? 1 : 0;
                };
                o.own_file_arg = const_cast<OwnFiles *>(own);
            }
            o.max_sessions = max_sessions;
            o.login_timeout_ms = login_timeout_ms;
            if (logins != nullptr) {
                o.admit = [](void *arg, const char *address) {
                    return static_cast<appliance::MiLogins *>(arg)->bind_dm(address);
                };
                o.may = [](void *arg, uint64_t login, int fd) {
                    std::string user;
                    if (!static_cast<appliance::MiLogins *>(arg)->user_of(login, &user)) return -EACCES;
                    return appliance::check_piece_owner(fd, user);
                };
                o.live = [](void *arg, uint64_t login) {
                    std::string user;
                    return static_cast<appliance::MiLogins *>(arg)->user_of(login, &user) ? 1 : 0;
                };
                o.release = [](void *arg, uint64_t login) {
                    static_cast<appliance::MiLogins *>(arg)->unbind_dm(login);
                };
                o.login_arg = logins;
            }
            if (removal != nullptr) {
                // The file is gone (its unlink synced): the delete is done,
                // whether or not its record's removal could be written
                // yet (the retries finish it, or the next start).
                o.on_delete = [](void *arg, const char *rel) {
                    return static_cast<appliance::PieceRemoval *>(arg)->delete_status(rel);
                };
                o.delete_arg = removal;
            }
            if (uses != nullptr) {
                // A file of the connection closed (or an attribute request
                // answered) on the connection's thread: a piece left
                // incomplete goes at once.
                o.use = [](void *arg, const char *rel) {
                    return static_cast<appliance::PieceUse *>(arg)->begin(rel) ? 0 : EBUSY;
                };
                o.end_use = [](void *arg, const char *rel) { static_cast<appliance::PieceUse *>(arg)->end_now(rel); };
                o.use_arg = uses;
            }
            int rc = 0;
            dm_service_t *s = dm_service_create(&o, &rc);
            if (!s) return "cannot start the data-mover service on " + a + ": error " + std::to_string(rc);
            all.push_back(s);
            port = dm_service_port(s);
            dm_service_start(s);
        }
        *bound = port;
        return "";
    }
    void register_file(uint64_t id, const std::string &rel) {
        for (dm_service_t *s : all) dm_service_register_file(s, id, rel.c_str());
    }
    // Ends every connection's thread (its files closed, so their extent
    // reads end); the listening endpoints stay until destruction.
    void stop() {
        for (dm_service_t *s : all) dm_service_stop(s);
    }
};

// Crash and fault tests of the Blockpools on disk. A point is "OP:PART:N":
// the Nth file call of the store whose operation is OP ("write", "sync",
// "truncate", "rename", "link", "unlink"; "*" any) and whose path contains PART.
// CORVANE_APPLIANCE_KILL="OP:PART:N[:tear]" kills the appliance (SIGKILL)
// before that call; with "tear", a write of two or more blocks is cut in
// half first. CORVANE_APPLIANCE_FAIL="POINT:N:ERRNO" arms the store's
// failure point of that name (such as "CLUSTER_BODY_WRITE" or
// "ARRAY_FILE_SYNC", or "MI_CATALOGUE_WRITE": each write of the MI
// catalogue queries it; or "DM_FILE_SYNC": each sync of a file the data
// mover serves): its Nth query fails the call with the errno value; with
// "N+" every query from the Nth on does (a lasting failure). Several,
// comma-separated, fail in turn: each one's queries are counted from the
// first failure of the one before it.
// CORVANE_APPLIANCE_KILL_TRACE=FILE appends one line "OP PATH" per file
// call and one line "point NAME" per query of a failure point (a file
// call's point comes right after its "OP PATH" line), to choose points
// from.
struct FilePoint {
    std::string operation, part;
    uint64_t nth = 0;
    std::string last;  // the fourth field
    std::atomic<uint64_t> seen{0};
    bool hit(const char *operation_, const char *path) {
        if (nth == 0) return false;
        if (operation != "*" && operation != operation_) return false;
        if (strstr(path, part.c_str()) == nullptr) return false;
        return ++seen == nth;
    }
};
FilePoint g_kill;
int g_trace = -1;

// CORVANE_APPLIANCE_FAIL's failures, in turn: the one at g_failing counts
// queries; those before it have failed (and a lasting one fails on).
struct ArmedFailure {
    std::string point;
    uint64_t nth = 0;
    bool lasting = false;
    uint64_t value = 0;
    uint64_t seen = 0;
};
std::mutex g_failures_mu;
std::vector<ArmedFailure> g_failures;  // (g_failures_mu)
size_t g_failing = 0;                  // (g_failures_mu)

bool armed_failure(uint64_t *value, const char *name) {
    std::lock_guard<std::mutex> hold(g_failures_mu);
    for (size_t i = 0; i < g_failing; ++i) {
        if (g_failures[i].lasting && g_failures[i].point == name) {
            *value = g_failures[i].value;
            return true;
        }
    }
    if (g_failing == g_failures.size()) return false;
    ArmedFailure &f = g_failures[g_failing];
    if (f.point != name || ++f.seen != f.nth) return false;
    ++g_failing;
    *value = f.value;
    return true;
}

int kill_hook(const char *operation, const char *path, uint64_t) {
    if (g_trace >= 0) {
        std::string line = std::string(operation) + " " + path + "\n";
        ssize_t written = write(g_trace, line.data(), line.size());
        (void)written;  // the trace is best effort
    }
    if (!g_kill.hit(operation, path)) return ML_DISK_KILL_GO_ON;
    return g_kill.last == "tear" ? ML_DISK_KILL_TEAR : ML_DISK_KILL_NOW;
}

// The same points on the MI catalogue's file calls (a tear kills at once).
void catalogue_hook(const char *operation, const char *path) {
    if (kill_hook(operation, path, 0) != ML_DISK_KILL_GO_ON) raise(SIGKILL);
}

// Before each file call of the MI catalogue: a file it replaces by a
// rename or removes stays an own file (g_own_files); then the crash tests'
// kill and trace, when set.
void catalogue_calls(const char *operation, const char *path) {
    if (g_own_files != nullptr && (strcmp(operation, "rename") == 0 || strcmp(operation, "unlink") == 0))
        g_own_files->replacing(path);
    if (g_kill.nth != 0 || g_trace >= 0) catalogue_hook(operation, path);
}

// The failure points' queries traced, then answered as armed.
bool traced_point(uint64_t *value, const char *name) {
    std::string line = std::string("point ") + name + "\n";
    ssize_t written = write(g_trace, line.data(), line.size());
    (void)written;  // the trace is best effort
    return armed_failure(value, name);
}

// CORVANE_APPLIANCE_FAIL's point on the MI catalogue's writes.
int catalogue_fault(const char *operation, const char *) {
    uint64_t value = 0;
    return strcmp(operation, "write") == 0 && ml_failure_point_is_set(&value, "MI_CATALOGUE_WRITE") ? int(value) : 0;
}

// Reads "OP:PART:N[:LAST]" from the variable into point; "" or what is wrong.
std::string read_point(const char *variable, FilePoint *point) {
    const char *spec = getenv(variable);
    if (spec == nullptr || *spec == 0) return "";
    std::vector<std::string> f;
    std::string text = spec;
    for (size_t at = 0;;) {
        size_t colon = text.find(':', at);
        f.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    char *end = nullptr;
    uint64_t n = f.size() >= 3 ? strtoull(f[2].c_str(), &end, 10) : 0;
    if (f.size() < 3 || f.size() > 4 || f[0].empty() || n == 0 || end == nullptr || *end != 0)
        return std::string(variable) + " must be OP:PART:N[:...], not " + spec;
    point->operation = f[0];
    point->part = f[1];
    point->nth = n;
    if (f.size() == 4) point->last = f[3];
    return "";
}

// "" or what is wrong with the variables.
std::string install_file_points() {
    std::string bad = read_point("CORVANE_APPLIANCE_KILL", &g_kill);
    if (bad.empty() && g_kill.nth != 0 && !g_kill.last.empty() && g_kill.last != "tear")
        bad = "CORVANE_APPLIANCE_KILL ends in \"tear\" or nothing";
    const char *fail = getenv("CORVANE_APPLIANCE_FAIL");
    if (bad.empty() && fail != nullptr && *fail != 0) {
        // POINT:N[+]:ERRNO[,...]
        const std::string all = fail;
        for (size_t at = 0; bad.empty() && at <= all.size();) {
            size_t comma = all.find(',', at);
            if (comma == std::string::npos) comma = all.size();
            const std::string text = all.substr(at, comma - at);
            at = comma + 1;
            const size_t a = text.find(':'), b = a == std::string::npos ? a : text.find(':', a + 1);
            char *end1 = nullptr, *end2 = nullptr;
            ArmedFailure f;
            long e = 0;
            if (b != std::string::npos && a != 0) {
                f.nth = strtoull(text.c_str() + a + 1, &end1, 10);
                f.lasting = *end1 == '+';
                if (f.lasting) ++end1;
                e = strtol(text.c_str() + b + 1, &end2, 10);
            }
            if (b == std::string::npos || a == 0 || *end1 != ':' || f.nth == 0 || *end2 != 0 || e <= 0 || e > 4095) {
                bad = "CORVANE_APPLIANCE_FAIL must be POINT:N[+]:ERRNO[,...], not " + all;
                break;
            }
            f.point = text.substr(0, a);
            f.value = uint64_t(e);
            std::lock_guard<std::mutex> hold(g_failures_mu);
            g_failures.push_back(f);
        }
        if (bad.empty()) ml_failure_point_set_handler(armed_failure);
    }
    if (!bad.empty()) return bad;
    const char *trace = getenv("CORVANE_APPLIANCE_KILL_TRACE");
    if (trace != nullptr && *trace != 0) {
        g_trace = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (g_trace < 0) return std::string("cannot open ") + trace + ": " + strerror(errno);
        ml_failure_point_set_handler(traced_point);
    }
    if (g_kill.nth != 0 || g_trace >= 0) ml_disk_set_kill_hook(kill_hook);
    return "";
}

int bad(const char *what, const char *arg) {
    fprintf(stderr, "corvane_appliance: bad %s: %s\n%s", what, arg ? arg : "", kUsage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    enum {
        O_LISTEN = 1000, O_MI_PORT, O_PROTO, O_USERS, O_ADDRESS, O_IDENTITY, O_IDENTITY_AT,
        O_FREE, O_REFUSE, O_TLS_DIR, O_TLS_REQ, O_CHALLENGE, O_FAIL, O_FRAME, O_DELAY, O_CLOSE,
        O_DM_PORT, O_DM_NOSPC, O_DM_CLOSE, O_DM_SILENT, O_DM_STALL, O_DM_SESSIONS, O_STORE, O_RECORD,
        O_OPEN_FLAGS, O_BFST_LINK, O_HELP, O_LOGIN_TIMEOUT, O_MI_SESSIONS,
        O_BP_PORT, O_BP_CONFIG, O_BP_SECURITY, O_BP_SETTING, O_BP_MAX, O_BP_FAIL_STORE,
        O_BP_FAIL_MATCH, O_BP_CORRUPT, O_BP_LOSE, O_BP_DAMAGE, O_BP_DELAY, O_BP_OMIT, O_BP_VERSION, O_BP_SEGMENT_PREFIX,
        O_BP_ROOT, O_BP_STORE, O_BP_PRESET,
        O_BP_LOCAL_FILE_ROOT, O_BP_TUNNEL_SOCKET, O_BP_FILE_WRITE_ROOT, O_BP_ADMIN_WITHOUT_SECURITY,
    };
    static const struct option opts[] = {
        {"listen", required_argument, nullptr, O_LISTEN},
        {"mi-port", required_argument, nullptr, O_MI_PORT},
        {"mi-protocol", required_argument, nullptr, O_PROTO},
        {"users", required_argument, nullptr, O_USERS},
        {"address", required_argument, nullptr, O_ADDRESS},
        {"identity", required_argument, nullptr, O_IDENTITY},
        {"identity-at", required_argument, nullptr, O_IDENTITY_AT},
        {"free-space", required_argument, nullptr, O_FREE},
        {"refuse-space", no_argument, nullptr, O_REFUSE},
        {"tls-dir", required_argument, nullptr, O_TLS_DIR},
        {"tls-required", no_argument, nullptr, O_TLS_REQ},
        {"challenge", required_argument, nullptr, O_CHALLENGE},
        {"fail", required_argument, nullptr, O_FAIL},
        {"frame-status", required_argument, nullptr, O_FRAME},
        {"delay", required_argument, nullptr, O_DELAY},
        {"close-on", required_argument, nullptr, O_CLOSE},
        {"dm-port", required_argument, nullptr, O_DM_PORT},
        {"dm-nospc-after", required_argument, nullptr, O_DM_NOSPC},
        {"dm-close-after", required_argument, nullptr, O_DM_CLOSE},
        {"dm-silent", required_argument, nullptr, O_DM_SILENT},
        {"dm-stall-after", required_argument, nullptr, O_DM_STALL},
        {"dm-max-sessions", required_argument, nullptr, O_DM_SESSIONS},
        {"login-timeout", required_argument, nullptr, O_LOGIN_TIMEOUT},
        {"mi-max-sessions", required_argument, nullptr, O_MI_SESSIONS},
        {"store", required_argument, nullptr, O_STORE},
        {"record", required_argument, nullptr, O_RECORD},
        {"open-flags", required_argument, nullptr, O_OPEN_FLAGS},
        {"bfst-link", required_argument, nullptr, O_BFST_LINK},
        {"help", no_argument, nullptr, O_HELP},
        {"bp-port", required_argument, nullptr, O_BP_PORT},
        {"bp-config", required_argument, nullptr, O_BP_CONFIG},
        {"bp-security-file", required_argument, nullptr, O_BP_SECURITY},
        {"bp-setting", required_argument, nullptr, O_BP_SETTING},
        {"bp-max-clients", required_argument, nullptr, O_BP_MAX},
        {"bp-fail-store", required_argument, nullptr, O_BP_FAIL_STORE},
        {"bp-fail-match", required_argument, nullptr, O_BP_FAIL_MATCH},
        {"bp-corrupt", required_argument, nullptr, O_BP_CORRUPT},
        {"bp-lose", required_argument, nullptr, O_BP_LOSE},
        {"bp-damage", required_argument, nullptr, O_BP_DAMAGE},
        {"bp-delay", required_argument, nullptr, O_BP_DELAY},
        {"bp-omit-feature", required_argument, nullptr, O_BP_OMIT},
        {"bp-version", required_argument, nullptr, O_BP_VERSION},
        {"bp-segment-prefix", required_argument, nullptr, O_BP_SEGMENT_PREFIX},
        {"bp-root", required_argument, nullptr, O_BP_ROOT},
        {"bp-store", required_argument, nullptr, O_BP_STORE},
        {"bp-preset", required_argument, nullptr, O_BP_PRESET},
        {"bp-local-file-root", required_argument, nullptr, O_BP_LOCAL_FILE_ROOT},
        {"bp-tunnel-socket", required_argument, nullptr, O_BP_TUNNEL_SOCKET},
        {"bp-file-write-root", required_argument, nullptr, O_BP_FILE_WRITE_ROOT},
        {"bp-admin-without-security", no_argument, nullptr, O_BP_ADMIN_WITHOUT_SECURITY},
        {nullptr, 0, nullptr, 0},
    };
    appliance::MiConfig mi;
    parse_hex("C0A7A9E5000000000000000000000001", &mi.identity);
    appliance::State state;
    std::string users_path, store, bfst_link;
    long dm_port = 0;
    uint64_t dm_nospc_after = 0;
    uint64_t dm_close_after = 0;
    uint32_t dm_sessions = 0;  // 0: kDmSessions or the Blockpool client limit, the larger
    uint32_t mi_sessions = 0;  // 0: the largest of kDmSessions, the data mover's and the Blockpool's
    DmFaults dm_faults;
    appliance::BpOptions bp;
    bool store_given = false, faults_given = false;
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        long n = 0;
        uint64_t u = 0;
        uint32_t id = 0;
        std::string value;
        switch (c) {
        case O_LISTEN:
            if (!appliance::is_loopback_address(arg)) return bad("listen address (not in 127.0.0.0/8)", optarg);
            mi.listen.push_back(arg);
            break;
        case O_MI_PORT:
            if (!parse_int(arg, 0, 65535, &n)) return bad("port", optarg);
            mi.port = int(n);
            break;
        case O_PROTO:
            if (!parse_int(arg, 6, 11, &n) || n == 8) return bad("MI protocol", optarg);
            mi.protocol = int(n);
            break;
        case O_USERS: users_path = arg; break;
        case O_ADDRESS: {
            size_t c1 = arg.find(':'), c2 = arg.rfind(':');
            appliance::MiAddress a;
            if (c1 == std::string::npos || c1 == c2 || !parse_u64(arg.substr(c1 + 1, c2 - c1 - 1), &a.weight) ||
                !parse_u64(arg.substr(c2 + 1), &a.cost))
                return bad("address", optarg);
            a.address = arg.substr(0, c1);
            if (!appliance::is_loopback_address(a.address)) return bad("address (not in 127.0.0.0/8)", optarg);
            mi.addresses.push_back(a);
            break;
        }
        case O_IDENTITY:
            if (!parse_hex(arg, &mi.identity)) return bad("identity", optarg);
            break;
        case O_IDENTITY_AT: {
            size_t eq = arg.find('=');
            std::vector<unsigned char> b;
            if (eq == std::string::npos || !parse_hex(arg.substr(eq + 1), &b)) return bad("identity", optarg);
            mi.identity_at[arg.substr(0, eq)] = b;
            break;
        }
        case O_FREE:
            if (!parse_u64(arg, &u)) return bad("free space", optarg);
            state.set_free_space(u);
            break;
        case O_REFUSE: state.set_refuse_space(true); break;
        case O_TLS_DIR: mi.tls_dir = arg; break;
        case O_TLS_REQ: mi.tls_required = true; break;
        case O_CHALLENGE:
            if (!parse_hex(arg, &mi.challenge) || mi.challenge.size() != 64) return bad("challenge", optarg);
            break;
        case O_FAIL:
            if (!parse_msg_value(arg, &id, &value) || !parse_int(value, INT32_MIN, INT32_MAX, &n))
                return bad("fail", optarg);
            mi.faults[id].body_status_set = true;
            mi.faults[id].body_status = int32_t(n);
            break;
        case O_FRAME:
            if (!parse_msg_value(arg, &id, &value) || !parse_int(value, INT16_MIN, INT16_MAX, &n))
                return bad("frame status", optarg);
            mi.faults[id].frame_status_set = true;
            mi.faults[id].frame_status = int16_t(n);
            break;
        case O_DELAY:
            if (!parse_msg_value(arg, &id, &value) || !parse_int(value, 0, 600000, &n))
                return bad("delay", optarg);
            mi.faults[id].delay_ms = int(n);
            break;
        case O_CLOSE:
            id = appliance::mi_message_id(arg);
            if (id == 0) return bad("message", optarg);
            mi.faults[id].close = true;
            break;
        case O_DM_PORT:
            if (!parse_int(arg, 0, 65535, &dm_port)) return bad("port", optarg);
            break;
        case O_DM_NOSPC:
            if (!parse_u64(arg, &dm_nospc_after)) return bad("byte count", optarg);
            break;
        case O_DM_CLOSE:
            if (!parse_u64(arg, &dm_close_after)) return bad("byte count", optarg);
            break;
        case O_DM_SILENT:
            if (!parse_int(arg, 0, 31, &n)) return bad("command", optarg);
            dm_faults.silent_cmds |= 1u << n;
            break;
        case O_DM_STALL:
            if (!parse_u64(arg, &dm_faults.stall_after)) return bad("byte count", optarg);
            break;
        case O_DM_SESSIONS:
            if (!parse_int(arg, 1, 4096, &n)) return bad("session count", optarg);
            dm_sessions = uint32_t(n);
            break;
        case O_MI_SESSIONS:
            if (!parse_int(arg, 1, 4096, &n)) return bad("session count", optarg);
            mi_sessions = uint32_t(n);
            break;
        case O_LOGIN_TIMEOUT:
            if (!parse_int(arg, 1, 3600, &n)) return bad("login time-out", optarg);
            mi.login_timeout_ms = int(n) * 1000;
            break;
        case O_STORE: store = arg; break;
        case O_RECORD: mi.record_path = arg; break;
        case O_BFST_LINK: bfst_link = arg; break;
        case O_OPEN_FLAGS:
            // Only the bits the library reads from the flags word.
        {
            char *end = nullptr;
            errno = 0;
            u = arg.empty() || arg[0] == '-' ? 1 : strtoull(arg.c_str(), &end, 0);
            if (arg.empty() || arg[0] == '-' || errno != 0 || *end != '\0' ||
                (u & ~uint64_t(0x2 | 0x4 | 0x8 | 0x20 | 0x400 | 0x800)) != 0)
                return bad("open flags", optarg);
        }
            mi.open_flags = uint32_t(u);
            break;
        case O_HELP: fputs(kUsage, stdout); return 0;
        case O_BP_PORT:
            if (!parse_int(arg, 0, 65535, &n)) return bad("port", optarg);
            bp.port = int(n);
            bp.port_given = true;
            break;
        case O_BP_CONFIG: bp.config_path = arg; break;
        case O_BP_SECURITY: bp.security_file = arg; break;
        case O_BP_SETTING:
            if (std::string problem = setting_problem(arg); !problem.empty()) {
                value = "Blockpool setting (" + problem + ")";
                return bad(value.c_str(), optarg);
            }
            bp.settings.push_back(arg);
            break;
        case O_BP_MAX:
            if (!parse_int(arg, 1, 1500, &n)) return bad("client limit", optarg);
            bp.max_clients = uint32_t(n);
            break;
        case O_BP_FAIL_STORE:
        case O_BP_FAIL_MATCH: {
            size_t eq = arg.find('=');
            long code = 0;
            if (eq == std::string::npos || !parse_u64(arg.substr(0, eq), &u) || u == 0 ||
                !parse_int(arg.substr(eq + 1), INT32_MIN, INT32_MAX, &code) || code == 0)
                return bad("failure", optarg);
            (c == O_BP_FAIL_STORE ? bp.faults.fail_store_at : bp.faults.fail_match_at) = u;
            bp.faults.fail_code = int32_t(code);
            faults_given = true;
            break;
        }
        case O_BP_CORRUPT:
            bp.corrupt.push_back(arg);
            faults_given = true;
            break;
        case O_BP_LOSE:
            bp.lose.push_back(arg);
            faults_given = true;
            break;
        case O_BP_DAMAGE:
            if (!parse_u64(arg, &u) || u == 0) return bad("blocklet number", optarg);
            bp.faults.damage_at = u;
            faults_given = true;
            break;
        case O_BP_DELAY: {
            size_t eq = arg.find('=');
            if (eq == std::string::npos || eq == 0 || !parse_int(arg.substr(eq + 1), 0, 600000, &n))
                return bad("delay", optarg);
            bp.delays[arg.substr(0, eq)] = int(n);
            break;
        }
        case O_BP_OMIT:
            if (!parse_int(arg, 0, 23, &n)) return bad("feature bit", optarg);
            bp.withheld.push_back(uint32_t(n));
            break;
        case O_BP_VERSION: {
            unsigned major = 0, minor = 0, patch = 0;
            char tail = 0;
            if (sscanf(arg.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 || major == 0 ||
                major > 255 || minor > 255 || patch > 255)
                return bad("version", optarg);
            bp.version = major << 16 | minor << 8 | patch;
            break;
        }
        case O_BP_SEGMENT_PREFIX:
            if (arg.empty()) return bad("segment prefix", optarg);
            bp.segment_prefix = arg;
            break;
        case O_BP_ROOT:
            if (arg.empty()) return bad("Blockpool root", optarg);
            bp.root = arg;
            break;
        case O_BP_STORE:
            if (arg != "disk" && arg != "memory") return bad("Blockpool store", optarg);
            bp.store_kind = arg;
            store_given = true;
            break;
        case O_BP_PRESET:
            if (arg.empty()) return bad("Blockpool preset", optarg);
            bp.preset = arg;
            break;
        case O_BP_LOCAL_FILE_ROOT:
            if (arg.empty() || arg[0] != '/' || arg.back() != '/') return bad("local file root", optarg);
            bp.local_file_root = arg;
            break;
        case O_BP_TUNNEL_SOCKET:
            if (arg.empty() || arg[0] != '/' || arg.find(',') != std::string::npos) return bad("tunnel socket", optarg);
            bp.tunnel_sockets.push_back(arg);
            break;
        case O_BP_ADMIN_WITHOUT_SECURITY:
            bp.admin_without_security = true;
            break;
        case O_BP_FILE_WRITE_ROOT:
            if (arg.empty() || arg[0] != '/' || arg.back() != '/') return bad("file write root", optarg);
            bp.file_write_root = arg;
            break;
        default: fputs(kUsage, stderr); return 2;
        }
    }
    if (optind < argc) return bad("argument", argv[optind]);
    const std::string store_given_as = "--store " + store, root_given_as = "--bp-root " + bp.root,
                      config_given = bp.config_path, tls_given = mi.tls_dir;
    // Every path given is taken from the folder the appliance was started
    // in: the Blockpool service's start makes the store the working
    // directory. The store and the root are resolved once, as the system
    // resolves them (a ".." after a symbolic link goes up from the link's
    // target), and every part is handed that one path; the files are made
    // absolute and opened as given. The server-host paths are absolute
    // already.
    // A relative TMPDIR names a folder of the start folder too: made
    // absolute here for every part that reads it later (the temporary store
    // and root, the engine's own temporary files).
    if (const char *t = getenv("TMPDIR"); t != nullptr && *t != 0 && *t != '/') {
        std::error_code failed;
        (void)std::filesystem::absolute(t, failed);
        if (failed) return bad("TMPDIR", t);
        setenv("TMPDIR", resolved_directory(t).c_str(), 1);
    }
    for (std::string *dir : {&store, &bp.root}) {
        if (dir->empty()) continue;
        std::error_code failed;
        (void)std::filesystem::absolute(*dir, failed);  // no start folder: nothing relative can be found
        if (failed) return bad("directory", dir->c_str());
        *dir = resolved_directory(*dir);
    }
    // A temporary store or root is apart from everything: only what is
    // given is compared. The appliance's own files given (the passwords,
    // the link secrets, the TLS keys, its record, the configuration) keep
    // out of the store as the root does, by name and folder, and by the
    // file itself (own_files). Each is resolved once, as the folders are,
    // so that the record is still written when the start folder goes.
    const bool store_named = !store.empty();
    std::vector<std::pair<std::string, std::string>> own;  // path, as given
    OwnFiles &own_files = g_own_files_table;
    if (!bp.root.empty()) own.emplace_back(bp.root, root_given_as);
    for (const auto &[option, path] :
         {std::pair<const char *, std::string *>{"--users", &users_path}, {"--tls-dir", &mi.tls_dir},
          {"--record", &mi.record_path}, {"--bfst-link", &bfst_link}, {"--bp-security-file", &bp.security_file},
          {"--bp-config", &bp.config_path}}) {
        if (path->empty()) continue;
        std::error_code failed;
        (void)std::filesystem::absolute(*path, failed);  // no start folder: nothing relative can be found
        if (failed) return bad("path", path->c_str());
        const std::string given_as = std::string(option) + " " + *path;
        const bool folder = path == &mi.tls_dir;
        *path = folder ? resolved_directory(*path) : resolved_file(*path);
        own.emplace_back(*path, given_as);
        if (!folder) own_files.add(*path, given_as);
    }
    if (!mi.tls_dir.empty()) {
        for (const char *name : {"cacert.pem", "cert.pem", "key.pem", "crl.pem"})
            own_files.add(mi.tls_dir + "/" + name, "--tls-dir " + std::string(tls_given) + " (" + name + ")");
    }
    own_files.found_at_start();
    if (store_named) {
        std::string problem = first_nesting(store, store_given_as, own);
        if (problem.empty()) problem = own_files.in_store(store, store_given_as);
        if (!problem.empty()) {
            fprintf(stderr, "corvane_appliance: %s\n", problem.c_str());
            return 2;
        }
        // The pieces' marks are user attributes of their files: a store
        // that keeps none would fail every backup without a word.
        struct stat st;
        if (stat(store.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (std::string cause = user_attributes_problem(store); !cause.empty()) {
                fprintf(stderr, "corvane_appliance: %s: %s\n", store_given_as.c_str(), cause.c_str());
                return 2;
            }
        }
    }
    if (mi.listen.empty()) mi.listen.push_back("127.0.0.1");
    if (mi.tls_required && mi.tls_dir.empty()) return bad("option", "--tls-required needs --tls-dir");
    if (!bfst_link.empty()) {
        // The virtual servers the library chooses from by the flags word,
        // with the methods it may use on each.
        char password[PGN_LINK_BUF], credential[PGN_LINK_BUF];
        std::string problem = pgnbfst_link_read(bfst_link, PGN_LINK_PASSWORD, password);
        if (problem.empty()) problem = pgnbfst_link_read(bfst_link, PGN_LINK_CREDENTIAL, credential);
        if (!problem.empty()) {
            pgnbfst_link_wipe(password, sizeof password);
            fprintf(stderr, "corvane_appliance: %s\n", problem.c_str());
            return 2;
        }
        std::string encrypted = std::string("SHA-AES:") + password + ",SHA256-AES256:" + credential;
        if (!mi.tls_dir.empty()) {
            const std::string d = mi.tls_dir;
            encrypted += ",TLS-SHA256-AES256:" + d + "/cacert.pem:" + d + "/cert.pem:" + d + "/key.pem";
            if (access((d + "/crl.pem").c_str(), F_OK) == 0) encrypted += ":" + d + "/crl.pem";
        }
        const std::string plain = std::string("SHA-None:") + password;
        bp.virtual_servers = {{"ost", encrypted}, {"hybrid-dedupe", encrypted},
                              {"ost-no-encrypt", plain}, {"hybrid-dedupe-no-encrypt", plain}};
        pgnbfst_link_wipe(password, sizeof password);
        pgnbfst_link_wipe(credential, sizeof credential);
    }
    if (!users_path.empty()) {
        std::string err = state.load_users(users_path);
        if (!err.empty()) {
            fprintf(stderr, "corvane_appliance: %s\n", err.c_str());
            return 2;
        }
    }

    // Signals are taken by sigwait below; every service thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // CORVANE_APPLIANCE_REOPEN_PAUSE=MS (tests): the pause before a failed
    // reopen of a fenced Blockpool is tried again, in milliseconds; SIGUSR1
    // then ends it (the next request tries at once, and so on). SIGUSR1 is
    // taken however the appliance was started: without the variable it
    // changes nothing (it never ends the appliance).
    sigset_t waited = stop_signals;
    sigaddset(&waited, SIGUSR1);
    bool pause_given = false;
    if (const char *pause = getenv("CORVANE_APPLIANCE_REOPEN_PAUSE"); pause != nullptr && *pause != 0) {
        char *end = nullptr;
        const unsigned long long ms = strtoull(pause, &end, 10);
        if (*end != 0) {
            fprintf(stderr, "corvane_appliance: CORVANE_APPLIANCE_REOPEN_PAUSE must be milliseconds, not %s\n", pause);
            return 2;
        }
        bp::LocalStore::set_reopen_pause(ms);
        pause_given = true;
    }
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A private store unless one is given; removed when the appliance ends.
    // The fault switches are the stand-in store's.
    if (faults_given && store_given && bp.store_kind != "memory") {
        fprintf(stderr, "corvane_appliance: the Blockpool fault switches need --bp-store memory\n");
        return 2;
    }
    if (faults_given) bp.store_kind = "memory";
    if (std::string err = install_file_points(); !err.empty()) {
        fprintf(stderr, "corvane_appliance: %s\n", err.c_str());
        return 2;
    }
    // A configuration file's Blockpools on disk keep apart from the store
    // as the root does. It is loaded once, here, with the signals blocked
    // for the threads its loading may start.
    appliance::BpService bp_service;
    if (!bp.config_path.empty()) {
        if (std::string err = bp_service.load_configuration(bp.config_path); !err.empty()) {
            fprintf(stderr, "corvane_appliance: %s\n", err.c_str());
            return 3;
        }
        const bool pools_on_disk = bp.store_kind == "disk";
        for (const bp_config_vserver_t *v = bp_service.config()->vservers; v != nullptr; v = v->next) {
            const std::string &pool = v->bp_root_dir.text;
            if (!pools_on_disk || !store_named || pool.empty() || pool[0] != '/') continue;
            own.emplace_back(pool, "the BPRootDir " + pool + " of --bp-config " + config_given);
        }
        if (store_named) {
            if (std::string problem = first_nesting(store, store_given_as, own); !problem.empty()) {
                fprintf(stderr, "corvane_appliance: %s\n", problem.c_str());
                return 2;
            }
        }
    }
    std::string own_store, own_root;
    const char *tmp = getenv("TMPDIR");
    // A temporary root is made under TMPDIR: that folder must not lie in the
    // store either, or the clients could reach the Blockpools and the
    // catalogue through a share.
    if (store_named && bp.store_kind == "disk" && bp.root.empty()) {
        const std::string tmp_dir = tmp && *tmp ? tmp : "/tmp";
        if (lies_in(resolved_directory(tmp_dir), resolved_directory(store)) || found_in(tmp_dir, store)) {
            fprintf(stderr, "corvane_appliance: TMPDIR %s, where the temporary Blockpool root is made, is inside %s\n",
                    tmp_dir.c_str(), store_given_as.c_str());
            return 2;
        }
    }
    if (store.empty()) {
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-store-XXXXXX";
        if (!mkdtemp(templ.data())) {
            fprintf(stderr, "corvane_appliance: cannot make a store directory: %s\n", strerror(errno));
            return 3;
        }
        store = own_store = templ;
        if (std::string cause = user_attributes_problem(store); !cause.empty()) {
            fprintf(stderr, "corvane_appliance: the temporary store %s: %s\n", store.c_str(), cause.c_str());
            rmdir(store.c_str());
            return 3;
        }
    }
    // The Blockpools never lie in the store directory, whose paths the
    // data mover's clients name: without --bp-root they get a private
    // temporary root of their own.
    if (bp.store_kind == "disk" && bp.root.empty()) {
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-bp-XXXXXX";
        if (!mkdtemp(templ.data())) {
            fprintf(stderr, "corvane_appliance: cannot make a Blockpool directory: %s\n", strerror(errno));
            return 3;
        }
        bp.root = own_root = templ;
    }
    // The MI catalogue lies beside the Blockpools, so that a restart on the
    // same root finds every piece whose extents it recorded.
    if (bp.store_kind == "disk") {
        std::error_code made;
        if (std::filesystem::create_directories(bp.root, made) && !sync_made_folder(bp.root)) {
            fprintf(stderr, "corvane_appliance: cannot sync the new folder %s into its parent\n", bp.root.c_str());
            return 3;
        }
        // The catalogue's files, the temporary ones of its rewrites among
        // them, and each one it replaces or removes from now on (which
        // tells every older one: none is held from the start, so that the
        // space of a replaced snapshot is given back).
        for (const char *name :
             {"mi_catalogue", "mi_catalogue.log", "mi_catalogue.log.prev", "mi_catalogue.tmp", "mi_catalogue.log.tmp"})
            own_files.add(bp.root + "/" + name, "the MI catalogue's file " + bp.root + "/" + name);
        if (store_named) {
            if (const std::string problem = own_files.in_store(store, store_given_as); !problem.empty()) {
                fprintf(stderr, "corvane_appliance: %s\n", problem.c_str());
                return 2;
            }
        }
        g_own_files = &own_files;
        state.set_file_hook(catalogue_calls);
        // For tests: the log's size beyond which it is folded (bytes), so
        // that a few changes rewrite the catalogue.
        if (const char *floor = getenv("CORVANE_APPLIANCE_CATALOGUE_FLOOR"); floor != nullptr && *floor != 0)
            state.set_catalogue_floor(strtoull(floor, nullptr, 10));
        if (const char *fail = getenv("CORVANE_APPLIANCE_FAIL"); fail != nullptr && *fail != 0)
            state.set_file_fault(catalogue_fault);
        std::string err = state.use_catalogue(bp.root + "/mi_catalogue");
        if (!err.empty()) {
            fprintf(stderr, "corvane_appliance: %s\n", err.c_str());
            return 3;
        }
    }
    struct StoreCleanup {
        std::string dir;
        ~StoreCleanup() {
            if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        }
    } cleanup{own_store}, root_cleanup{own_root};

    int status = 0;
    {
        // Declared first, so the data-mover services stop before the store
        // their extent reads go to (bp_service, declared above), and the
        // logins outlive both services.
        appliance::MiLogins logins;
        appliance::ExtentSource extents;
        extents.state = &state;
        extents.read_of = [&bp_service](uint64_t reader, const std::string &tag, uint64_t off, void *buf,
                                        uint64_t len, int *cause) {
            return bp_service.read_blob(reader, tag, off, buf, len, cause);
        };
        extents.done = [&bp_service](uint64_t reader) { bp_service.end_reads(reader); };
        // Removals drop references on the Blockpool, so only with the
        // catalogue of pools on disk.
        appliance::BlobReferences references;
        references.count = [&bp_service](const std::string &tag, bool *exists, uint32_t *n) {
            return bp_service.blob_references(tag, exists, n);
        };
        references.count_each = [&bp_service](const std::vector<std::string> &tags, const auto &each) {
            return bp_service.blob_references_each(tags, each);
        };
        references.drop_one = [&bp_service](const std::string &tag) { return bp_service.drop_reference(tag); };
        references.counts = [&bp_service] { return bp_service.counts_backups(); };
        references.settled = [&bp_service] { return bp_service.references_settled(); };
        references.unsettled_cause = [&bp_service] { return bp_service.unsettled_cause(); };
        appliance::PieceRemoval removal(&state, references, store);
        const bool removes = bp.store_kind == "disk";
        // Outlives the services that use pieces; gone before the removal.
        appliance::PieceUse uses([&](const std::string &share, const std::string &name) {
            const std::string left = appliance::remove_incomplete(&state, &removal, store, share, name);
            if (!left.empty())
                fprintf(stderr, "corvane_appliance: Notice: %s; left for the next start.\n", left.c_str());
        });
        // The clients' store commits back the holds of their MI sessions.
        struct Watch final : appliance::CommitWatch {
            appliance::PieceRemoval *removal = nullptr;
            bool begin(const std::string &tag, const std::string &address, bool backup, void **token,
                       std::string *why) override {
                auto commit = std::make_unique<appliance::PieceRemoval::Commit>();
                if (!removal->commit_begin(tag, address, backup, commit.get())) {
                    *why = commit->why;
                    return false;
                }
                *token = commit.release();
                return true;
            }
            void end(void *token, bool ok) override {
                std::unique_ptr<appliance::PieceRemoval::Commit> commit(
                    static_cast<appliance::PieceRemoval::Commit *>(token));
                removal->commit_end(commit.get(), ok);
            }
        } watch;
        watch.removal = &removal;
        if (removes) bp_service.set_commit_watch(&watch);
        DmServices dm;
        dm.extents = &extents;
        dm.logins = &logins;
        dm.login_timeout_ms = uint32_t(mi.login_timeout_ms);
        dm.own = &own_files;
        if (removes) {
            dm.removal = &removal;
            dm.uses = &uses;
        }
        int bound = 0;
        appliance::MiService mi_service(&state, mi);
        mi_service.set_logins(&logins);
        mi_service.set_blob_length([&bp_service](const std::string &tag, uint64_t *len) {
            return bp_service.blob_length(tag, len);
        });
        bp.listen = mi.listen;
        bp.store_dir = store;
        // A backup's commits come from the plug-in (the name it starts the
        // BFST API under opens its Hello) through the virtual server the
        // flags word of MI_OPEN_FILE sends it to.
        bp.backup_program = kPluginProgram;
        bp.backup_vserver = plugin_virtual_server(mi.open_flags);
        bp.record_path = mi.record_path;
        // The pool opens first: the start's clean-up settles every change
        // cut short and gives back what nobody owns before any service
        // accepts a connection (a client's commit or drop would move a
        // count the clean-up reads).
        std::string err = bp_service.open(bp);
        // The names told apart above may meet once the folders exist: a
        // store given as a symbolic link to a folder the start made (the
        // Blockpool's). Compared again as the system finds them now, before
        // the start's clean-up walks the store and before any client.
        if (err.empty() && store_named) {
            if (std::string problem = first_nesting(store, store_given_as, own); !problem.empty()) {
                bp_service.stop();
                fprintf(stderr, "corvane_appliance: %s\n", problem.c_str());
                return 2;
            }
        }
        // A pool that cannot be opened does not stop the start: it is told
        // at Error, the ready line says the Blockpool service is not
        // serving, and each request on it tries it again (as after a failed
        // reopen of a fenced pool), so that the pool serves once its disk
        // answers again, without a restart.
        bool bp_serving = true;
        if (err.empty()) bp_serving = bp_service.open_own_pool().empty();
        int stopped_at_start = 0;
        if (err.empty() && removes) {
            // A stop signal during the clean-up ends it at its next piece
            // (the next start goes on), then the appliance.
            std::atomic<bool> cleaned{false};
            std::thread watch([&] {
                const struct timespec tick = {0, 100 * 1000 * 1000};
                while (!cleaned) {
                    const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
                    if (sig > 0) {
                        stopped_at_start = sig;
                        removal.stop_start();
                        return;
                    }
                }
            });
            const std::string left = removal.recover();
            cleaned = true;
            watch.join();
            if (!left.empty()) fprintf(stderr, "corvane_appliance: Notice: %s; retried.\n", left.c_str());
            if (stopped_at_start == 0) {
                const std::string unowned = removal.unowned_references();
                if (!unowned.empty()) fprintf(stderr, "corvane_appliance: Notice: %s.\n", unowned.c_str());
                const std::string unrecorded = removal.unrecorded_pieces();
                if (!unrecorded.empty()) fprintf(stderr, "corvane_appliance: Notice: %s.\n", unrecorded.c_str());
            }
            // Owed drops and what the start left are retried while the
            // appliance runs; removals and drops run on this worker.
            if (stopped_at_start == 0) removal.start_retries(1000);
        }
        if (stopped_at_start != 0) {
            bp_service.stop();
            fprintf(stderr, "corvane_appliance: stopped by signal %d during the start\n", stopped_at_start);
            return status;
        }
        if (err.empty()) err = bp_service.serve();
        if (err.empty()) {
            // A plug-in session may hold a Blockpool connection and a
            // data-mover session at once: the data mover serves at least as
            // many sessions as the Blockpool servers take clients.
            uint32_t sessions = dm_sessions;
            if (sessions == 0) {
                const uint64_t clients = bp_service.config() ? bp_service.config()->max_clients_value : 0;
                sessions = uint32_t(std::min<uint64_t>(std::max<uint64_t>(kDmSessions, clients), kDmSessionsMax));
            }
            err = dm.start(mi.listen, int(dm_port), store, mi.tls_dir, mi.tls_required, dm_nospc_after,
                           dm_close_after, dm_faults, sessions, &bound);
            // Each session of the plug-in holds an MI session beside its
            // data-mover session and its Blockpool connection.
            if (mi_sessions == 0) {
                const uint64_t clients = bp_service.config() ? bp_service.config()->max_clients_value : 0;
                mi_sessions = uint32_t(std::min<uint64_t>(
                    std::max<uint64_t>({kDmSessions, uint64_t(sessions), clients}), kDmSessionsMax));
            }
            mi_service.set_sessions(int(mi_sessions));
        }
        if (err.empty()) {
            mi_service.set_dm_port(bound);
            appliance::MiStore mi_store;
            mi_store.dir = store;
            mi_store.on_open = [&dm](uint64_t id, const std::string &rel) { dm.register_file(id, rel); };
            mi_store.own_file = [](uint64_t dev, uint64_t ino) {
                return g_own_files_table.which(dev, ino) != nullptr;
            };
            if (removes) {
                mi_store.on_gone = [&removal](const std::string &share, const std::string &name) {
                    removal.gone(share, name);
                };
                mi_store.drop_tag = [&removal](uint64_t id, const std::string &tag, uint64_t session) {
                    return removal.drop_tag(id, tag, session);
                };
                mi_store.hold_tag = [&removal](uint64_t id, const std::string &tag, uint64_t session,
                                               const std::string &address) {
                    return removal.hold(id, tag, session, address);
                };
                mi_store.session_ended = [&removal](uint64_t session) { removal.session_ended(session); };
                mi_store.set_extent = [&removal](uint64_t id, uint64_t offset, const appliance::Extent &extent,
                                                 uint64_t session) {
                    return removal.set_extent(id, offset, extent, session);
                };
                mi_store.use = [&uses](const std::string &rel) { return uses.begin(rel); };
                mi_store.end_use = [&uses](const std::string &rel) { uses.end_now(rel); };
                // The end of a connection is told under the transport's lock.
                mi_store.end_use_later = [&uses](const std::string &rel) { uses.end(rel); };
            }
            mi_service.set_store(mi_store);
            err = mi_service.start();
        }
        if (!err.empty()) {
            fprintf(stderr, "corvane_appliance: %s\n", err.c_str());
            uses.stop();
            mi_service.stop();
            // Before the watch of its commits goes.
            dm.stop();
            bp_service.stop();
            status = 3;
        } else {
            printf("corvane_appliance: ready mi_port=%d dm_port=%d bp_port=%d%s\n", mi_service.port(), bound,
                   bp_service.port(), bp_serving ? "" : " bp_serving=no");
            fflush(stdout);
            int sig = 0;
            while (sigwait(&waited, &sig) == 0 && sig == SIGUSR1)
                if (pause_given) bp::LocalStore::set_reopen_pause(0);
            // A soft termination: Blockpool clients get the hard deadline.
            ms_request_soft_termination(sig);
            // Pieces whose uses end from here on are left for the next
            // start: the Blockpool service stops before the MI service.
            uses.stop();
            // The data mover's connections first: their reads of pieces
            // hold retrieves on the pool, which must all be closed before
            // the Blockpool service closes it.
            dm.stop();
            // The removals and drops handed to the worker are made while
            // the pool is open.
            if (removes) removal.stop_retries();
            bp_service.stop();
            mi_service.stop();
            fprintf(stderr, "corvane_appliance: stopped by signal %d\n", sig);
        }
    }
    return status;
}
