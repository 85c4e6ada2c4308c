// Test support for the session modules: error texts, a scratch directory, a
// small certificate authority made with the openssl command, the program
// identity the session texts carry, a client/server pair of transactions
// over an in-memory connection, the store double behind Open, seeded
// random bytes and the scratch tree of a service with a LocalFileRoot.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_store_double_test_util.h"
#include "blockpool/core/bp_settings.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/param.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

namespace bp_test {

// Code and text of a stack in the format (2 unless named), which is
// destroyed; "" for success.
inline std::string text_of(ml_error_stack *e, int format = 2) {
    if (e == nullptr) return "";
    std::string t = std::to_string(ml_error_stack_code(e)) + ": " + ml_error_stack_text(e, format);
    ml_error_stack_destroy(e);
    return t;
}

// A new folder TMPDIR/<name>_XXXXXX, removed with its content when the test
// program ends; with socket_room, the longest path below it that a Unix
// socket is bound at (under /tmp instead when TMPDIR is too long for it).
inline std::string make_temp_dir(const char *name, size_t socket_room = 0) {
    return test_tmp::make_dir_removed_at_exit(std::string(name) + "_", socket_room);
}

inline void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// n bytes from a generator seeded with seed (the same bytes for the same
// seed).
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(g());
    return s;
}

// The scratch tree of a service with a LocalFileRoot under dir: root/ (the
// root) with sub/ and link, a symbolic link to outside/secret beyond the
// root, and the directories `more` names. Its configuration, written to
// dir/service.conf (the path returned): virtual server "default" with
// LocalFileRoot root/, "plain" without one, each over a pool of its own.
inline std::string make_local_root_service(const std::string &dir, std::initializer_list<const char *> more) {
    for (const char *d : {"/root", "/root/sub", "/outside"}) EXPECT_EQ(mkdir((dir + d).c_str(), 0755), 0) << d;
    for (const char *d : more) EXPECT_EQ(mkdir((dir + d).c_str(), 0755), 0) << d;
    write_file(dir + "/outside/secret", "secret");
    EXPECT_EQ(symlink((dir + "/outside/secret").c_str(), (dir + "/root/link").c_str()), 0);
    const std::string config = dir + "/service.conf";
    write_file(
        config,
        "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
        "ListenIP *\nServerIP *\nClientIP *\nPort 0\nMaxClients 64\nHardTerminationTimeout 10\n"
        "MemoryLimit None\nServerDir " + dir + "/\nLogFile None\nPIDFile None\nUser *\nGroup *\n"
        "TimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail none@localhost\n-----(EndMasterServer)-----\n"
        "-----(BeginDefaultSettings)-----\nEnabled Yes\nServerIP *\nClientIP *\nDomain None\n"
        "DomainAlias None\nSecurity None\nCompression *\nUser *\nGroup *\nTimeoutMillisecs 30000\n"
        "AdminEmail none@localhost\nFileWriteRoot " + dir + "/files/\n-----(EndDefaultSettings)-----\n"
        "-----(BeginVirtualServer)-----\nID default\nDesc Rooted\nSecurity None\nBPRootDir " + dir +
        "/rooted/\nLocalFileRoot " + dir + "/root/\n-----(EndVirtualServer)-----\n"
        "-----(BeginVirtualServer)-----\nID plain\nDesc Plain\nSecurity None\nBPRootDir " + dir +
        "/plain/\n-----(EndVirtualServer)-----\n=====(EndBlockpoolServerConfigV1)=====\n");
    return config;
}

// ca.pem/ca.key, server.pem/server.key (names localhost, 127.0.0.1, ::1),
// client.pem/client.key, other-ca.pem from a second authority, and
// elsewhere.pem/elsewhere.key from the first authority for the name
// elsewhere.invalid only.
inline bool make_certificates(const std::string &dir) {
    static const char script[] = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=OtherCA
printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n' > san.ext
for n in server client; do
  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n
  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile san.ext
done
printf 'subjectAltName=DNS:elsewhere.invalid\n' > elsewhere.ext
openssl req -newkey rsa:2048 -nodes -keyout elsewhere.key -out elsewhere.csr -subj /CN=elsewhere.invalid
openssl x509 -req -in elsewhere.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out elsewhere.pem -days 2 -extfile elsewhere.ext
)";
    write_file(dir + "/make.sh", script);
    return system(("cd " + dir + " && sh make.sh >make.log 2>&1").c_str()) == 0;
}

// The identity of a 3.5.6 "blockpool" program, applied once per suite.
inline void apply_test_identity() {
    ml_param p;
    param_initialise(&p);
    p.program_name = "blockpool";
    p.version = 3u << 16 | 5u << 8 | 6u;
    p.version_separator = '.';
    p.build_date = dt_now();
    param_apply(&p);
}

// A client and a server transaction over an in-memory connection pair, each
// end reading with the given time-out: by default the long limit of a peer
// that should get through, so that a reply late on a loaded machine is still
// waited for; a test of a peer that never answers passes a short one.
struct TransactPair {
    cs_t *a = nullptr, *b = nullptr;
    transact_t *client = nullptr, *server = nullptr;
    explicit TransactPair(uint64_t read_timeout_ms = test_wait::kPeerLimitMs) {
        cs_create_pair(&a, &b);
        cs_set_read_timeout(a, read_timeout_ms);
        cs_set_read_timeout(b, read_timeout_ms);
        client = tr_create(a);
        server = tr_create(b);
    }
    ~TransactPair() {
        tr_destroy(client);
        tr_destroy(server);
        cs_destroy(a);
        cs_destroy(b);
    }
    TransactPair(const TransactPair &) = delete;
    TransactPair &operator=(const TransactPair &) = delete;
};

// The store double behind Open: each open handle holds a settings object
// (the repository identifier and, when set, the compression function given
// here) and its directory; a session is a token. Counters may be read from
// another thread than the server's.
struct StoreDouble {
    uint64_t repository_id = 0;
    std::optional<int64_t> compression_function;  // none: left at its default
    bool fail_open = false;                       // Open answers "not found"
    std::atomic<int> opens{0}, closes{0}, sessions{0};
    std::atomic<uint32_t> last_mode{0};

    struct Session final : RefusingSession {
        StoreDouble *store;
        explicit Session(StoreDouble *d) : store(d) { ++d->sessions; }
        ~Session() override { --store->sessions; }
        ml::Error end(ml_log *) override { return nullptr; }
    };
    struct Handle final : RefusingPool {
        StoreDouble *store;
        bp_settings_t *own_settings;
        std::string own_directory;
        Handle(StoreDouble *d, const char *directory) : store(d), own_settings(bp_settings_create()), own_directory(directory) {}
        ~Handle() override { bp_settings_destroy(own_settings); }
        ml::Error close(ml_log *) override {
            ++store->closes;
            return nullptr;
        }
        const bp_settings_t *settings() override { return own_settings; }
        const char *directory() override { return own_directory.c_str(); }
        ml::Error start_session(ml_log *, std::unique_ptr<bp::StoreSession> *out) override {
            *out = std::make_unique<Session>(store);
            return nullptr;
        }
    };
    struct Face final : bp::Store {
        StoreDouble *d;
        explicit Face(StoreDouble *double_) : d(double_) {}
        ml::Error open(const char *directory, uint32_t mode, ml_log *, std::unique_ptr<bp::PoolHandle> *out) override {
            d->last_mode = mode;
            if (d->fail_open) return ml_error_stack_create(10003, "Blockpool %s not found.", directory);
            ++d->opens;
            auto h = std::make_unique<Handle>(d, directory);
            if (d->compression_function)
                bp_settings_set_integer(h->own_settings, BP_SETTINGS_COMPRESSION_FUNCTION, *d->compression_function);
            bp_settings_set_repository_id(h->own_settings, d->repository_id);
            *out = std::move(h);
            return nullptr;
        }
    };
    Face face{this};
};

// Bytes as the raw peer's script writes them: "\xNN" for every byte.
inline std::string script_escape(const std::string &bytes) {
    static const char d[] = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o += "\\x";
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// A BNP4 message header of the command and size.
inline std::string bnp4_header(uint32_t command, uint32_t size) {
    std::string s;
    bp_bnp4_put_header(&s, command, size);
    return s;
}

}  // namespace bp_test
