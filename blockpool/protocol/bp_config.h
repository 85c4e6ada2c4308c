// Server configuration file: the master-server record, the default-settings
// record and the virtual-server records, read from one text file with "$"
// macros expanded, every field checked, defaults filled and the virtual
// servers' MemberOf chains checked for loops and missing parents.
//
// Invariants: a loaded configuration is read-only except for each virtual
// server's connection counters, which its own mutex guards; no two record
// mutexes are held at once. Every security entry holds its derived key (the
// password's double digest, or the key given in hexadecimal) or, for the TLS
// method, a server TLS context. A file whose Security fields hold passwords
// or keys written in it is refused when its group or others can read it.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

struct linemac;
struct ml_error_stack;
struct ml_log;
struct ml_secure_socket_ctx_t;

constexpr uint32_t BP_CONFIG_UNLIMITED = 0xFFFFFFFF;
constexpr uint64_t BP_CONFIG_NO_MEMORY_LIMIT = ~uint64_t(0);

struct bp_config_security_entry_t {
    uint32_t method = 0;
    std::string credential;
    std::vector<uint8_t> key;                      // 20 or 32 bytes for the proof methods
    ml_secure_socket_ctx_t *tls_context = nullptr;  // TLS method only
};

// A field as written in the file (after macro expansion); set tells whether
// the record holds it at all.
struct bp_config_text_t {
    bool set = false;
    std::string text;
};

struct bp_config_vserver_t {
    bp_config_text_t id, enabled, desc, member_of, domain, domain_alias, server_ip, client_ip,
        security, compression, bp_root_dir, user, group, timeout_millisecs, admin_email,
        file_write_root, max_clients, store_network_threads;
    uint8_t enabled_value = 0;
    std::vector<bp_config_security_entry_t> security_entries;
    uint32_t timeout_millisecs_value = 0;
    uint32_t max_clients_value = 0;
    uint8_t store_network_threads_value = 0;
    // Optional: server-host files beneath local_file_root (absolute,
    // ending in "/") and the Unix sockets a tunnel may reach (absolute
    // paths joined by ","); absent, both features are refused.
    bp_config_text_t local_file_root, tunnel_sockets;
    std::vector<std::string> tunnel_socket_paths;
    // Optional "AdminWithoutSecurity" Yes or No (absent: No): whether a
    // client that authenticated with the None method may still run the
    // administration transactions (Terminate, ServerSet, FailureSet,
    // FailureUnSet) and those that destroy, list or repair what any client
    // stored (bp_server.h). Clients of a password or TLS method always may.
    bp_config_text_t admin_without_security;
    uint8_t admin_without_security_value = 0;
    std::mutex access;  // "virtual server access": the two counters below
    uint32_t high_watermark = 0;
    uint32_t connections = 0;
    bp_config_vserver_t *next = nullptr;
};

struct bp_config_t {
    bp_config_text_t arguments, listen_ip, server_ip, client_ip, port, port_retry_timeout_secs,
        max_clients, memory_limit, huge_page_memory_limit, server_dir, log_file,
        log_file_severity, log_stream_severity, log_system_severity, network_log_severity,
        pid_file, user, group, timeout_millisecs, hard_termination_timeout, needs_super,
        admin_email;
    uint32_t argument_count = 0;
    uint32_t port_value = 0;
    uint32_t port_retry_timeout_secs_value = 0;
    uint32_t max_clients_value = 0;
    uint64_t memory_limit_value = 0;
    uint64_t huge_page_memory_limit_value = 0;
    uint32_t log_file_severity_value = 0, log_stream_severity_value = 0,
             log_system_severity_value = 0, network_log_severity_value = 0;
    uint32_t timeout_millisecs_value = 0;
    uint32_t hard_termination_timeout_value = 0;
    uint8_t needs_super_value = 0;
    bp_config_vserver_t *defaults = nullptr;
    bp_config_vserver_t *vservers = nullptr;  // reverse file order
};

struct bp_config_connection_count_t {
    std::string id;
    std::string desc;
    uint32_t count = 0;
};

// Reads the file. macros may be NULL; when given, its $1 to $9 are used
// for the Arguments (an argument whose macro is unset is asked for on the
// controlling terminal) and the final $1 to $9 are copied back into it.
ml_error_stack *bp_config_load(const char *path, linemac *macros, bp_config_t **out);
// The same over a text already read; path names it in messages, and mode is
// the file's permission bits (for the readable-secrets check).
ml_error_stack *bp_config_load_text(const char *path, const char *text, uint32_t mode,
                                    linemac *macros, bp_config_t **out);
void bp_config_destroy(bp_config_t *config);
bp_config_t *bp_config_create_default();
bp_config_vserver_t *bp_config_get_default_record(bp_config_t *config);
bp_config_vserver_t *bp_config_find_vserver(bp_config_t *config, const char *id);
bp_config_vserver_t *bp_config_find_vserver_by_domain(bp_config_t *config, const char *name);
bool bp_config_security_enabled(const char *security);
std::string bp_config_create_from_bprootdir(const bp_config_vserver_t *record);
ml_error_stack *bp_config_vserver_connect(bp_config_t *config, bp_config_vserver_t *record,
                                          ml_log *log);
void bp_config_vserver_release(bp_config_t *config, bp_config_vserver_t *record);
std::vector<bp_config_connection_count_t> bp_config_connection_counts(bp_config_t *config);
void bp_config_connection_count_init(bp_config_connection_count_t *record, const char *name,
                                     const char *id, uint32_t count);
void bp_config_connection_count_free(bp_config_connection_count_t *record);

// The security entries of a Security value, each prepared (key derived or
// TLS context made). Errors carry code 10028.
ml_error_stack *bp_config_parse_security(const char *value,
                                         std::vector<bp_config_security_entry_t> *entries);
void bp_config_free_security(std::vector<bp_config_security_entry_t> *entries);
