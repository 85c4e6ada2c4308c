// Authenticate: the client and the server agree on one security method of
// the selected virtual server and run it: nothing, a mutual password proof
// with SHA-1 or SHA-256 (optionally switching the transaction layer to
// AES-CBC with the session key), or a TLS handshake after which the whole
// connection runs over TLS. The password never travels; the server holds
// only its double digest V. Refusals travel as "Bye", never as error texts.
//
// A client without a method name takes the first encrypting method the
// server lists (SHA256-AES256, then SHA-AES, then TLS-SHA256-AES256), else
// the server's first method, and logs one warning when the session stays
// unencrypted. A client that names a known method the virtual server does
// not list gets "Bye" and the connection ends.
#pragma once

#include <stdint.h>

#include <vector>

struct bp_config_security_entry_t;
struct bp_credential_t;
struct ml_error_stack;
struct ml_log;
struct rope;
struct transact_t;

// credential may be NULL: no method name and no password.
ml_error_stack *bp_trans_authenticate_client(transact_t *t, ml_log *log,
                                             const bp_credential_t *credential);
// 0 on success, 2 when the connection must end. authenticated, when given,
// gets the method the client authenticated with (0 when it did not).
int bp_trans_authenticate_server(transact_t *t, ml_log *log,
                                 const std::vector<bp_config_security_entry_t> &entries,
                                 uint32_t *authenticated = nullptr);

const char *bp_security_method_name(uint32_t id);
uint32_t bp_security_method_parse(const char *name);
// Appends the entries' names joined by ", " to the empty rope.
void bp_security_method_list(const std::vector<bp_config_security_entry_t> &entries, rope *out);
