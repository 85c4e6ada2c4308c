// The appliance's Blockpool service: the engine's Blockpool server (generic
// TCP server, transaction table and dispatcher, session, query and
// administration transactions) over the stand-in store, one generic server
// per listening address on one port, sharing one server object and store.
//
// The service runs in the foreground, with PID and log files "None" and
// user and group "*", whatever a configuration file says; it listens only
// on the appliance's (loopback) addresses. A stop is a soft termination:
// the accept loops end and every connected client gets the configured hard
// deadline.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "appliance/bp_store_standin.h"

struct bp_config_t;
struct bp_server_access_t;
struct bp_server_t;
struct ml_log;
struct server_t;

namespace appliance {

struct BpOptions {
    std::vector<std::string> listen;
    int port = 1062;  // 0: chosen by the system
    bool port_given = false;
    std::string config_path;    // empty: the built-in configuration
    std::string security_file;  // built-in configuration: its Security value
    std::vector<std::string> settings;  // NAME=VALUE for every Blockpool
    std::string store_dir;              // Blockpool directories and the scratch file
    bp_store_standin_faults_t faults;
    std::vector<std::string> corrupt;  // blocklet hashes marked corrupt on arrival
    std::vector<std::string> lose;     // blocklet hashes taken out of their clusters on arrival
    std::map<std::string, int> delays;  // transaction wire name -> milliseconds before its reply
    uint32_t max_clients = 0;           // 0: the configuration's
    uint32_t version = 0;               // announced version (major << 16 | minor << 8 | patch); 0: the engine's
    std::vector<uint32_t> withheld;     // feature bits left out of Hello
    std::string segment_prefix;         // shared-memory segment names; empty: refused
};

class BpService {
public:
    BpService() = default;
    ~BpService();
    BpService(const BpService &) = delete;
    BpService &operator=(const BpService &) = delete;
    // "" when every server listens, else what went wrong.
    std::string start(const BpOptions &options);
    int port() const { return port_; }
    // The stand-in store behind the service (NULL before start).
    bp_store_standin_t *store() const { return store_; }
    const std::string &blockpool_directory() const { return directory_; }
    // Soft termination: ends the accept loops and gives clients the hard
    // deadline; returns when every server has stopped.
    void stop();

private:
    BpOptions options_;
    bp_config_t *config_ = nullptr;
    bp_store_standin_t *store_ = nullptr;
    bp_server_access_t *access_ = nullptr;
    bp_server_t *server_ = nullptr;
    ml_log *log_ = nullptr;
    std::vector<server_t *> masters_;
    std::vector<std::thread> threads_;
    int port_ = 0;
    std::string directory_;  // the built-in virtual server's Blockpool
    bool runtime_ = false;
};

}  // namespace appliance
