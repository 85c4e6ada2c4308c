// Hello and SelectServer: the first two transactions of a session. Hello
// fixes the protocol "BNSP-V27" and exchanges versions, the server's feature
// set, the session parameters and the client's address as the server sees
// it; SelectServer chooses and admits a virtual server of the server's
// configuration by ID, by the dialled host, or the one called "default".
//
// Client halves answer an error stack (transport failures as 10021 with
// "Network connection lost."). Server halves answer 0 (success) or 2 (the
// connection must end); they always deliver their reply first when the
// transport still works.
#pragma once

#include <stdint.h>

#include <string>

struct bp_config_t;
struct bp_config_vserver_t;
struct bp_server_features_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

constexpr char BP_TRANS_PROTOCOL[] = "BNSP-V27";

// software: the client's software text to send (NULL: the process's
// program name and version).
ml_error_stack *bp_trans_hello_client(transact_t *t, ml_log *log, std::string *server_version,
                                      bp_server_features_t **features,
                                      std::string *client_address, const char *software = nullptr);
ml_error_stack *bp_trans_select_server_client(transact_t *t, const char *dialled_host,
                                              const char *vserver_id);
// connection_id: the server's identifier of this connection; client_software
// (may be NULL) receives the client's software text as its Hello gave it
// (program name, a blank and version), whatever the outcome.
int bp_trans_hello_server(transact_t *t, ml_log *log, uint64_t connection_id,
                          std::string *client_software = nullptr);
// On success *selected is the admitted virtual server, which the caller
// releases (bp_config_vserver_release) when the connection ends.
int bp_trans_select_server_server(transact_t *t, ml_log *log, bp_config_t *config,
                                  bp_config_vserver_t **selected);
