// Sessions on loopback TCP: greeting, Hello, SelectServer, Authenticate,
// SelectCompression, SelectDifference, then Open, TransactionStart and
// TransactionFinish against the appliance's stand-in store behind the
// bp::Store interface (then End), N times per security method, with the median time of
// each step on the client, beside the median raw TCP round trip of one byte
// measured in the same run. The server keeps each Blockpool open between
// sessions, as a server does, so Open after the first session finds it open.
//   session_bench [N, default 1000]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/core/bp_settings.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "blockpool/protocol/bp_trans_hello.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "blockpool/store/memory/bp_memory_store.h"
#include "common/network/clientsv.h"
#include "common/network/ml_secure_socket.h"
#include "common/network/ml_socket.h"
#include "common/network/ml_socket_addr.h"
#include "common/network/transact.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/param.h"
#include "common/runtime/usebanks.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes a copy because sorting would disturb the caller's order. An even count yields the upper of
// the two middle values, {1, 2, 3, 4} giving 3, and an empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Raw results adopt into the owner, which releases the stack.
bool ok(ml::Error e, const char *what) {
    // The owner tests true when it holds an error, so the result is inverted: true from this
    // function means success. The text is printed before e goes out of scope and releases it.
    if (!e) return true;
    fprintf(stderr, "%s: %s\n", what, ml_error_stack_text(e.get(), 3));
    return false;
}

// The port is kept beside the socket because the system chooses it; clients have to be told this
// number.
struct Listener {
    ml_socket_t *socket = nullptr;
    uint16_t port = 0;
};

Listener listen_local() {
    Listener l;
    // Port 0 asks the system for a free port, so runs do not collide with each other or with a
    // real server. A failure here ends the program, since nothing can be measured without a
    // listener.
    if (!ok(ml_socket_listen("127.0.0.1", 0, 16, ML_SOCKET_REUSEADDR, &l.socket), "listen")) exit(1);
    if (!ok(ml_socket_addr_port(ml_socket_get_local_addr(l.socket), &l.port), "port")) exit(1);
    return l;
}

// The position of a name is its index in the times array that session fills. A new step has to be
// added here, in kStepCount and in session, and kFirstOpenStep moves if the step comes before
// Open.
const char *const kSteps[] = {"connect",           "greeting",         "Hello",
                              "SelectServer",      "Authenticate",     "SelectCompression",
                              "SelectDifference",  "Open",             "TransactionStart",
                              "TransactionFinish"};
constexpr int kStepCount = 10;
constexpr int kFirstOpenStep = 7;  // steps before it: greeting to SelectDifference

// Runs on its own thread and serves one connection after another, answering the exchanges in the
// order in which session sends them. config and access belong to main and have to outlive the
// thread.
void serve(Listener *l, bp_config_t *config, bp_server_access_t *access, int sessions) {
    for (int i = 0; i < sessions; ++i) {
        cs_t *s = nullptr;
        // Leaving on an error matters to main: when a session fails there, no more clients
        // connect, and server.join returns because accept gives up and ends this thread.
        if (!ok(cs_accept(l->socket, 10000, nullptr, &s), "accept")) return;
        cs_set_read_timeout(s, 10000);
        // A failed greeting skips the whole exchange and goes on to cs_destroy, so the connection
        // is released on this path too.
        if (bp_trans_interactive_server(s, nullptr, "localhost") == 0) {
            transact_t *t = tr_create(s);
            bp_config_vserver_t *v = nullptr;
            uint32_t id = 0;
            // From here rc carries the first failure: each following step runs just while rc is 0,
            // so a broken exchange falls through to the clean-up instead of waiting for requests
            // that will not come.
            int rc = bp_trans_hello_server(t, nullptr, uint64_t(i));
            // Fills v with the virtual server the client asked for; authentication, Open and the
            // transaction calls depend on it, so this step cannot move behind them.
            if (rc == 0) rc = bp_trans_select_server_server(t, nullptr, config, &v);
            if (rc == 0) rc = bp_trans_authenticate_server(t, nullptr, v->security_entries);
            if (rc == 0) rc = bp_trans_select_compression_server(t, nullptr, "*", &id);
            if (rc == 0) rc = bp_trans_select_difference_server(t, nullptr, BP_DIFFERENCE_LIST_DEFAULT, &id);
            bp::PoolHandle *handle = nullptr;
            std::unique_ptr<bp::StoreSession> store_session;
            if (rc == 0) rc = bp_trans_open_server(t, nullptr, v, access, &handle);
            // A non-zero result of either transaction call becomes rc = 1, which also suppresses
            // the End exchange below.
            if (rc == 0 && bp_trans_transaction_start_server(t, nullptr, access, v, &store_session)) rc = 1;
            if (rc == 0 && bp_trans_transaction_finish_server(t, nullptr, access, v, &store_session)) rc = 1;
            if (store_session != nullptr) {
                // A session left by a failed exchange ends as the server ends it.
                (void)store_session->end(nullptr);
                // The store session is ended and destroyed before its Blockpool is released, so
                // that it does not outlive the hold on the pool it works in.
                store_session.reset();
                bp_server_access_release_blockpool(access, v);
            }
            // Answered just after a complete exchange, matching the client, which sends End when
            // all its steps succeeded.
            if (rc == 0) bp_trans_end_server(t, nullptr);
            // v is still null if SelectServer did not complete. It is released last because the
            // access call above still needs it.
            if (v != nullptr) bp_config_vserver_release(config, v);
            // The transaction layer was created on top of s, so it goes before the connection
            // does.
            tr_destroy(t);
        }
        cs_destroy(s);
    }
}

// Client: one session, each step timed.
bool session(uint16_t port, const char *vserver, const bp_credential_t *cred, double *times) {
    auto start = Clock::now();
    cs_t *c = nullptr;
    // This is the one early return: nothing else has been created yet. Later failures clear good
    // and run on to the common clean-up.
    if (!ok(cs_connect("127.0.0.1", port, 180000, nullptr, nullptr, &c), "connect")) return false;
    cs_set_read_timeout(c, 10000);
    times[0] = us_since(start);
    start = Clock::now();
    // The greeting runs on the bare connection, before the transaction object exists.
    bool good = ok(bp_trans_bnip_greeting(c), "greeting");
    times[1] = us_since(start);
    // Created between two timed steps; each step restarts the clock, so set-up like this is
    // charged to none of them.
    transact_t *t = tr_create(c);
    std::string version, address, text;
    bp_server_features_t *features = nullptr;
    uint32_t id = 0;
    if (good) {
        start = Clock::now();
        good = ok(bp_trans_hello_client(t, nullptr, &version, &features, &address), "Hello");
        times[2] = us_since(start);
    }
    if (good) {
        start = Clock::now();
        // The virtual server name decides the security method of the session, since each one in
        // the configuration has its own Security line.
        good = ok(bp_trans_select_server_client(t, "127.0.0.1", vserver), "SelectServer");
        times[3] = us_since(start);
    }
    if (good) {
        start = Clock::now();
        // cred has to fit the Security line of the virtual server chosen just before, or the step
        // fails and the session counts as broken.
        good = ok(bp_trans_authenticate_client(t, nullptr, cred), "Authenticate");
        times[4] = us_since(start);
    }
    if (good) {
        start = Clock::now();
        // text and id are overwritten by the next exchange; the choices themselves do not matter
        // here, just the time they take.
        good = ok(bp_trans_select_compression_client(t, &text, &id), "SelectCompression");
        times[5] = us_since(start);
    }
    if (good) {
        start = Clock::now();
        good = ok(bp_trans_select_difference_client(t, &text, &id, BP_BNP_4), "SelectDifference");
        times[6] = us_since(start);
    }
    if (good) {
        // Settings are created before the clock starts and destroyed after the time is stored, so
        // the Open figure holds the exchange alone.
        bp_settings_t *settings = bp_settings_create();
        uint32_t count = 0;
        uint64_t set = 0;
        std::string directory;
        start = Clock::now();
        good = ok(bp_trans_open_client(t, BP_RECOVER_BACKGROUND, settings, &count, &set, &directory),
                  "Open");
        times[7] = us_since(start);
        bp_settings_destroy(settings);
    }
    if (good) {
        start = Clock::now();
        good = ok(bp_trans_transaction_start_client(t), "TransactionStart");
        times[8] = us_since(start);
    }
    if (good) {
        start = Clock::now();
        good = ok(bp_trans_transaction_finish_client(t), "TransactionFinish");
        times[9] = us_since(start);
    }
    // Not timed, but the server waits for it after a successful TransactionFinish; leaving it out
    // would make the server's last call fail.
    if (good) good = ok(bp_trans_end_client(t), "End");
    bp_server_features_destroy(features);
    // Taken down in reverse order of creation: the transaction object first, then the connection
    // it uses.
    tr_destroy(t);
    cs_destroy(c);
    return good;
}

// Gives the unit for the printed ratios. It uses the same cs_ connection layer as the sessions, so
// that layer's own cost is contained in both numbers.
double raw_round_trip(int count) {
    Listener l = listen_local();
    cs_t *c = nullptr, *s = nullptr;
    // Connecting before accepting works on a single thread because the kernel completes the
    // handshake for a listening socket and queues the connection until accept takes it.
    if (!ok(cs_connect("127.0.0.1", l.port, 10000, nullptr, nullptr, &c), "connect")) exit(1);
    if (!ok(cs_accept(l.socket, 10000, nullptr, &s), "accept")) exit(1);
    ml_socket_close(l.socket);
    // The echo thread uses s and count by reference, so it must be joined before s is destroyed.
    std::thread echo([&] {
        char b;
        for (int i = 0; i < count; ++i) {
            if (cs_read(s, &b, 1) != 1) return;
            cs_write(s, &b, 1);
            cs_flush(s);
        }
    });
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        char b = 'x';
        auto start = Clock::now();
        cs_write(c, &b, 1);
        // Without the flush the byte could stay in the write buffer, and both sides would wait for
        // each other.
        cs_flush(c);
        // A lost connection ends the loop early, and the median then covers the round trips
        // completed so far.
        if (cs_read(c, &b, 1) != 1) break;
        times.push_back(us_since(start));
    }
    echo.join();
    cs_destroy(c);
    cs_destroy(s);
    return median(times);
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1000;
    // atoi gives 0 for text that is not a number; that and negative values become a single
    // session.
    if (n < 1) n = 1;
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    ml_param p;
    param_initialise(&p);
    p.program_name = "blockpool";
    // One byte per part: 3 x 65536 + 5 x 256 + 6 = 197894, or 0x030506.
    p.version = 3u << 16 | 5u << 8 | 6u;
    p.version_separator = '.';
    p.build_date = dt_now();
    // Has to follow the assignments above, since it is the call that puts the filled-in values
    // into effect.
    param_apply(&p);
    ml_secure_socket_initialise();

    // A writable array and not a string literal, because mkdtemp replaces the X characters in
    // place.
    char dir_template[] = "/tmp/session_bench_XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::ofstream(dir + "/make.sh")
        << "set -e\nopenssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
           "-subj /CN=BenchCA\nprintf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\nfor n in server "
           "client; do openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj "
           "/CN=$n; openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
           "$n.pem -days 2 -extfile san.ext; done\n";
    // set -e stops the script at the first failing openssl command, so a missing or failing
    // openssl ends the benchmark here and not later in the TLS sessions.
    if (system(("cd " + dir + " && sh make.sh >make.log 2>&1").c_str()) != 0) return 1;
    // Authority, certificate and key, joined by colons in that order; a directory name containing
    // a colon would break the split.
    std::string server_files = dir + "/ca.pem:" + dir + "/server.pem:" + dir + "/server.key";
    std::string client_files = dir + "/ca.pem:" + dir + "/client.pem:" + dir + "/client.key";
    // Four virtual servers that differ in ID, Security and root directory. IDs, method names and
    // secrets must agree with the methods table below. The Port given here is not the one used:
    // listen_local picks the real one.
    std::string text =
        "=====(BeginBlockpoolServerConfigV1)=====\n-----(BeginMasterServer)-----\nArguments None\n"
        "ListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /srv/\n"
        "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\n"
        "AdminEmail a@b\n-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
        "Enabled Yes\nServerIP *\nClientIP *\nDomain None\nDomainAlias None\nCompression *\n"
        "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /srv/f/\n"
        "-----(EndDefaultSettings)-----\n"
        "-----(BeginVirtualServer)-----\nID none\nDesc n\nSecurity None\nBPRootDir /srv/n/\n"
        "-----(EndVirtualServer)-----\n"
        "-----(BeginVirtualServer)-----\nID sha\nDesc s\nSecurity SHA-AES:secret\nBPRootDir /srv/s/\n"
        "-----(EndVirtualServer)-----\n"
        "-----(BeginVirtualServer)-----\nID sha256\nDesc s2\nSecurity SHA256-AES256:secret\n"
        "BPRootDir /srv/s2/\n-----(EndVirtualServer)-----\n"
        "-----(BeginVirtualServer)-----\nID tls\nDesc t\nSecurity TLS-SHA256-AES256:" +
        server_files + "\nBPRootDir /srv/t/\n-----(EndVirtualServer)-----\n"
        "=====(EndBlockpoolServerConfigV1)=====\n";
    bp_config_t *config = nullptr;
    if (!ok(bp_config_load_text("bench.conf", text.c_str(), 0600, nullptr, &config), "config")) return 1;

    struct Method {
        const char *vserver;
        const char *name;
        std::string credential;
    };
    const Method methods[] = {
        {"none", "None", ""},
        {"sha", "SHA-AES", "secret"},
        {"sha256", "SHA256-AES256", "secret"},
        {"tls", "TLS-SHA256-AES256", client_files},
    };
    bp_memory_store_t *store = nullptr;
    // The access object works on this store through a pointer, so the store must be destroyed
    // after it, as the end of main does.
    if (!ok(bp_memory_store_create(dir.c_str(), &store), "store")) return 1;
    bp_server_access_t *access = bp_server_access_create(nullptr, bp_memory_store_store(store));

    // At least 1000 round trips even for a small N, so that the divisor of the ratios stays
    // steady: N = 10 still measures 1000.
    double rtt = raw_round_trip(std::max(n, 1000));
    printf("raw TCP round trip (1 byte), median: %.1f us\n\n", rtt);
    printf("%-18s", "method");
    for (const char *s : kSteps) printf(" %17s", s);
    printf(" %17s %17s\n", "to SelectDiff.", "Open+TS+TF");
    for (const auto &m : methods) {
        bp_credential_t *cred = nullptr;
        if (!ok(bp_credential_create(m.name, m.credential.c_str(), &cred), "credential")) return 1;
        // A fresh listener for each method. Its address is handed to the server thread, so l has
        // to stay in place until the join below.
        Listener l = listen_local();
        // The thread expects exactly n connections, the same number the loop below tries to make.
        std::thread server(serve, &l, config, access, n);
        std::vector<double> steps[kStepCount], totals, opens;
        for (int i = 0; i < n; ++i) {
            double times[kStepCount] = {0};
            // A failed session stops this method before its times are stored, so the medians rest
            // on complete sessions and the printed count shows how many there were.
            if (!session(l.port, m.vserver, cred, times)) break;
            // Steps 0 to 6, connect included, add up to total, and steps 7 to 9 to open.
            double total = 0, open = 0;
            for (int k = 0; k < kStepCount; ++k) {
                steps[k].push_back(times[k]);
                (k < kFirstOpenStep ? total : open) += times[k];
            }
            totals.push_back(total);
            opens.push_back(open);
        }
        // Joined before the listener is closed, because the thread still accepts on that socket.
        server.join();
        ml_socket_close(l.socket);
        printf("%-18s", m.name);
        for (int k = 0; k < kStepCount; ++k) printf(" %14.1f us", median(steps[k]));
        // These are medians of the per-session sums, which need not equal the sum of the step
        // medians printed to their left.
        printf(" %14.1f us %14.1f us\n", median(totals), median(opens));
        printf("ROW\tsession\t%s greeting to SelectDifference (median of %zu)\t%.1f\tus\t%.1f\traw TCP "
               "round trip\n",
               m.name, totals.size(), median(totals), rtt > 0 ? median(totals) / rtt : 0);
        const double open = median(opens);
        // The target applies to the median of the three steps together: 999.9 us prints met, 1000
        // us prints MISSED.
        printf("ROW\tsession\t%s Open+TransactionStart+TransactionFinish (median of %zu; target "
               "1000 us: %s)\t%.1f\tus\t%.1f\traw TCP round trip\n",
               m.name, opens.size(), open < 1000 ? "met" : "MISSED", open, rtt > 0 ? open / rtt : 0);
        bp_credential_destroy(cred);
    }
    // Blockpools stay open from session to session and are closed here, before the access object,
    // then the store and finally the configuration they refer to are destroyed.
    bp_server_access_close_all(access);
    bp_server_access_destroy(access);
    bp_memory_store_destroy(store);
    bp_config_destroy(config);
    ml_secure_socket_finalise();
    // Removes the generated keys and certificates together with the script and its log.
    std::filesystem::remove_all(dir);
    usebanks_finalise();
    return 0;
}
