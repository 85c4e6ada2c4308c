// Credentials and connect information: what a client proves its identity
// with (a security method and either a password or certificate files with a
// TLS context built from them), and what a handle needs to reach its
// Blockpool. Both are plain value objects; a credential's password copy is
// wiped before its memory is released and is never written to any log.
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct ml_secure_socket_ctx_t;
struct rope;

// Security methods (names compared without regard to case).
enum : uint32_t {
    BP_SECURITY_METHOD_NONE = 1,
    BP_SECURITY_METHOD_SHA_AES = 4,
    BP_SECURITY_METHOD_SHA_NONE = 5,
    BP_SECURITY_METHOD_SHA256_AES256 = 6,
    BP_SECURITY_METHOD_SHA256_NONE = 7,
    BP_SECURITY_METHOD_TLS_SHA256_AES256 = 8,
};
// 0 for a name that is no method (the retired ids 2 and 3 have no name).
uint32_t bp_security_method_from_name(const char *name);
// NULL for an id that is no method.
const char *bp_security_method_to_name(uint32_t method);

constexpr uint32_t BP_CREDENTIAL_MAGIC1 = 0xF74366AC;
constexpr uint32_t BP_CREDENTIAL_MAGIC2 = 0xEE2F3F70;
constexpr uint32_t BP_CREDENTIAL_DEAD1 = 0x08BC9953;
constexpr uint32_t BP_CREDENTIAL_DEAD2 = 0x11D0C08F;
constexpr uint32_t BP_CREDENTIAL_FORMAT_PASSWORD = 0x06E3F227;
constexpr uint32_t BP_CREDENTIAL_FORMAT_FILES = 0x0A5B4F12;

struct bp_credential_t {
    uint32_t magic1;
    uint32_t method;
    uint8_t method_named;  // 0 for a credential made from an empty method name
    rope *password;  // methods 1 and 4 to 7
    uint32_t format;
    rope *cacert_file;  // method 8
    rope *cert_file;
    rope *key_file;
    rope *crl_file;  // method 8 with a fourth file only
    ml_secure_socket_ctx_t *tls_context;
    uint32_t magic2;
};

ml_error_stack *bp_credential_create_password(uint32_t method, const char *password,
                                              bp_credential_t **out);
ml_error_stack *bp_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                       const char *cacert, const char *cert,
                                                       const char *key, const char *crl,
                                                       bp_credential_t **out);
ml_error_stack *bp_credential_create_from_file_list(uint32_t method, uint32_t format,
                                                    const char *text, bp_credential_t **out);
// Reads the whole content of one named file of a credential into content
// (empty on entry), or returns why it cannot.
typedef ml_error_stack *(*bp_credential_read_file_t)(void *context, const char *name, rope *content);
// A certificate credential from a file list (the checks of
// bp_credential_create_from_file_list) whose files the caller reads: the TLS
// context is made from the contents, so nothing here opens a file by name.
// The contents are wiped before it returns.
ml_error_stack *bp_credential_create_from_file_list_read(uint32_t method, uint32_t format, const char *text,
                                                         bp_credential_read_file_t read, void *context,
                                                         bp_credential_t **out);
ml_error_stack *bp_credential_create_from_files_string(uint32_t method, uint32_t format,
                                                       const char *text, bp_credential_t **out);
ml_error_stack *bp_credential_create(const char *method_name, const char *text,
                                     bp_credential_t **out);
void bp_credential_check(const bp_credential_t *credential);
uint32_t bp_credential_get_security_method(const bp_credential_t *credential);
// Empty for a credential made without a method name.
const char *bp_credential_get_security_method_name(const bp_credential_t *credential);
uint32_t bp_credential_get_format(const bp_credential_t *credential);
const char *bp_credential_get_password(const bp_credential_t *credential);
const char *bp_credential_get_cacert_file(const bp_credential_t *credential);
const char *bp_credential_get_cert_file(const bp_credential_t *credential);
const char *bp_credential_get_key_file(const bp_credential_t *credential);
const char *bp_credential_get_crl_file(const bp_credential_t *credential);  // NULL when none
ml_secure_socket_ctx_t *bp_credential_get_tls_context(const bp_credential_t *credential);
// A new rope: the file list of a certificate credential, or, for a password
// credential, "********" in place of a non-empty password (empty when the
// password is empty), so the text can be shown and logged.
rope *bp_credential_to_string(const bp_credential_t *credential);
void bp_credential_destroy(bp_credential_t *credential);

enum : uint32_t {
    BP_HANDLE_TYPE_LOCAL = 0x0981B162,
    BP_HANDLE_TYPE_REMOTE = 0x07BD2344,
};
constexpr uint16_t BP_DEFAULT_PORT = 1062;

struct bp_connect_info_t {
    rope *server_id;
    rope *host_name;
    uint16_t port;
    const bp_credential_t *credential;  // borrowed
    uint32_t difference_protocol;
    uint32_t handle_type;
    rope *root_directory;
};

bp_connect_info_t *bp_connect_info_create();
void bp_connect_info_check(const bp_connect_info_t *info);
void bp_connect_info_destroy(bp_connect_info_t *info);
