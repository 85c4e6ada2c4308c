// Network-node arguments: connection strings, memory limits and bounded
// numbers read from the parameters of a parsed command line.
//
// A connection string is [<serverID>][/<securitymethod>][:<credential>]
// @<domain/IP>[:<port>], optionally followed by a path. Syntax problems are
// written to an output stream as explanatory lines ("S: " severe, "F: "
// fatal) and counted in a diagnostic tuple; the number readers return error
// stacks of code 50003. No text written ever holds the credential.
#pragma once

#include <stdint.h>

struct comline;
struct dg_tuple;
struct ml_error_stack;
struct o_stream;
struct rope;

// Path modes.
enum : uint32_t {
    ML_ARG_NO_PATH = 0,
    ML_ARG_FILE = 1,
    ML_ARG_DIRECTORY = 2,
    ML_ARG_FILE_OR_DIRECTORY = 3,
    ML_ARG_TLS_HELP = 4,  // help text only
};

// The result ropes must be empty; port keeps its value unless the text
// gives one. Nothing is written to them unless the text is valid.
bool ml_arg_parse_node(o_stream *out, dg_tuple *tally, const char *description, rope *id,
                       rope *method, rope *domain, uint16_t *port, rope *credential, rope *path,
                       bool *empty_credential, uint32_t mode, char letter, const char *text);
bool ml_arg_process_network(o_stream *out, const comline *cl, dg_tuple *tally, rope *id,
                            rope *method, rope *domain, uint16_t *port, rope *credential,
                            rope *path, bool *empty_credential, uint32_t mode, char letter);
bool ml_arg_process_network_combo(o_stream *out, comline *cl, dg_tuple *tally, rope *id,
                                  rope *method, rope *domain, uint16_t *port, rope *credential,
                                  rope *path, bool *network_given, bool *empty_credential,
                                  uint32_t mode);
void ml_arg_network_help(o_stream *out, uint32_t mode, char letter);
bool ml_arg_memory_limit(o_stream *out, const comline *cl, dg_tuple *tally, uint64_t minimum,
                         uint64_t default_value, uint64_t *result);
bool ml_arg_huge_page_limit(o_stream *out, const comline *cl, dg_tuple *tally,
                            uint64_t default_value, uint64_t *result);
ml_error_stack *ml_arg_unsigned(const comline *cl, const char *description, char letter,
                                uint32_t minimum, uint32_t maximum, uint32_t *result);
ml_error_stack *ml_arg_real(const comline *cl, const char *description, char letter,
                            double *result, double minimum, double maximum);
// Asks on the terminal (no echo) when prompt is set and the credential is
// empty, then falls back to the environment variable. Returns true.
bool ml_arg_get_credential(rope *credential, bool prompt, const char *description,
                           const char *environment_variable);
