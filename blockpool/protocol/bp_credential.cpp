// Credentials and connect information. A credential owns its ropes and TLS
// context; the password rope is overwritten with zeros before it is freed.
#include "blockpool/protocol/bp_credential.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "common/network/ml_secure_socket.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// Builds credentials from a method name and a text, answers queries about them and tears them
// down; it also makes and frees the record that says where to connect. bp_credential_create turns
// the name into an id, then sends the text down the password path or the file list path. File
// lists are split at colons and end in a TLS context, made either from file names or from contents
// a caller's callback supplies. Bad text comes back as an error stack, while wrong methods,
// formats or null arguments are mostly assertions. Accessors check the magic marks before reading
// fields, and the pointers they return belong to the credential.
constexpr int32_t kInvalidArgument = 8;

struct MethodName {
    uint32_t id;
    const char *name;
};
// Both lookups walk this table, so an id and its name cannot drift apart. A new method also needs
// a case in bp_credential_create and, if it uses a password, a place in takes_password.
constexpr MethodName kMethods[] = {
    {BP_SECURITY_METHOD_NONE, "None"},
    {BP_SECURITY_METHOD_SHA_AES, "SHA-AES"},
    {BP_SECURITY_METHOD_SHA_NONE, "SHA-None"},
    {BP_SECURITY_METHOD_SHA256_AES256, "SHA256-AES256"},
    {BP_SECURITY_METHOD_SHA256_NONE, "SHA256-None"},
    {BP_SECURITY_METHOD_TLS_SHA256_AES256, "TLS-SHA256-AES256"},
};

// The range test relies on the password ids being consecutive: 4 to 7 pass, as does 1, while 2, 3
// and the TLS id 8 do not.
bool takes_password(uint32_t method) {
    return method == BP_SECURITY_METHOD_NONE ||
           (method >= BP_SECURITY_METHOD_SHA_AES && method <= BP_SECURITY_METHOD_SHA256_NONE);
}

bp_credential_t *new_credential(uint32_t method, uint32_t format) {
    // The braces zero every field, so ropes and the TLS context start out null.
    // bp_credential_destroy depends on this when it is handed a credential that was only partly
    // filled.
    auto *c = new bp_credential_t{};
    c->magic1 = BP_CREDENTIAL_MAGIC1;
    c->magic2 = BP_CREDENTIAL_MAGIC2;
    c->method = method;
    c->method_named = 1;
    c->format = format;
    return c;
}

void wipe_rope(rope *r) {
    if (r == nullptr) return;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed. It has to run while the rope still owns its bytes.
    OPENSSL_cleanse(rope_data(r), rope_length(r));
    rope_destroy(r);
}

void destroy_rope(rope *r) {
    if (r != nullptr) rope_destroy(r);
}

// Splits at colons, dropping empty items.
std::vector<std::string> split_files(const char *text) {
    std::vector<std::string> items;
    std::string item;
    // The loop has no condition because the terminator also acts as a separator, which flushes the
    // last item before the break. "a:b::c" gives a, b and c; since empty items vanish, a blank
    // field cannot hold a position, and a file name containing a colon cannot be expressed.
    for (const char *p = text;; ++p) {
        if (*p == ':' || *p == '\0') {
            if (!item.empty()) items.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item.push_back(*p);
        }
    }
    return items;
}

}  // namespace

uint32_t bp_security_method_from_name(const char *name) {
    // A null name gets the same 0 as an unknown one. No table entry has id 0, so the result is
    // unambiguous.
    if (name == nullptr) return 0;
    for (const auto &m : kMethods) {
        if (strcasecmp(m.name, name) == 0) return m.id;
    }
    return 0;
}

const char *bp_security_method_to_name(uint32_t method) {
    for (const auto &m : kMethods) {
        if (m.id == method) return m.name;
    }
    return nullptr;
}

// The two marks are the first and last fields of the struct, so the check covers both ends of the
// object.
void bp_credential_check(const bp_credential_t *credential) {
    ML_ASSERT(credential != nullptr, "Credential is NULL.");
    ML_ASSERT(credential->magic1 == BP_CREDENTIAL_MAGIC1, "MAG1.");
    ML_ASSERT(credential->magic2 == BP_CREDENTIAL_MAGIC2, "MAG2.");
}

ml_error_stack *bp_credential_create_password(uint32_t method, const char *password,
                                              bp_credential_t **out) {
    *out = nullptr;
    // A method that takes no password is a caller's mistake and is asserted, not reported through
    // the returned error stack.
    ML_ASSERT(takes_password(method), "Security method does not take a password.");
    bp_credential_t *c = new_credential(method, BP_CREDENTIAL_FORMAT_PASSWORD);
    c->password = rope_create_cstr(password);
    *out = c;
    return nullptr;
}

ml_error_stack *bp_credential_create_certificate_files(uint32_t method, uint32_t format,
                                                       const char *cacert, const char *cert,
                                                       const char *key, const char *crl,
                                                       bp_credential_t **out) {
    *out = nullptr;
    ML_ASSERT(method == BP_SECURITY_METHOD_TLS_SHA256_AES256,
              "Security method does not take certificates.");
    ML_ASSERT(format == BP_CREDENTIAL_FORMAT_FILES, "Certificate format not supported.");
    ML_ASSERT(cacert != nullptr, "cacert file cannot be NULL.");
    ML_ASSERT(cert != nullptr, "cert file cannot be NULL.");
    ML_ASSERT(key != nullptr, "key file cannot be NULL.");
    bp_credential_t *c = new_credential(method, format);
    c->cacert_file = rope_create_cstr(cacert);
    c->cert_file = rope_create_cstr(cert);
    c->key_file = rope_create_cstr(key);
    if (crl != nullptr) c->crl_file = rope_create_cstr(crl);
    // The context is written straight into the credential, which then owns it;
    // bp_credential_destroy releases it together with the ropes.
    ml_error_stack *error = ml_secure_socket_context_create(cacert, cert, key, crl, &c->tls_context);
    if (error != nullptr) {
        // The credential has not been handed out yet, so it is freed here and the caller's pointer
        // stays null.
        bp_credential_destroy(c);
        return error;
    }
    *out = c;
    return nullptr;
}

ml_error_stack *bp_credential_create_from_file_list(uint32_t method, uint32_t format,
                                                    const char *text, bp_credential_t **out) {
    *out = nullptr;
    std::vector<std::string> items = split_files(text != nullptr ? text : "");
    // The count is taken after empty items are dropped: "ca::key" has two items and fails here,
    // although it contains two colons.
    if (items.size() < 3) {
        return ml_error_stack_create(kInvalidArgument, "Not enough files in the credential string.");
    }
    if (items.size() > 4) {
        return ml_error_stack_create(kInvalidArgument, "Too many files in the credential string.");
    }
    // Order in the list is fixed: CA certificate, certificate, key, then the optional CRL. The
    // c_str pointers stay valid because items outlives the call.
    return bp_credential_create_certificate_files(method, format, items[0].c_str(),
                                                  items[1].c_str(), items[2].c_str(),
                                                  items.size() == 4 ? items[3].c_str() : nullptr,
                                                  out);
}

ml_error_stack *bp_credential_create_from_file_list_read(uint32_t method, uint32_t format, const char *text,
                                                         bp_credential_read_file_t read, void *context,
                                                         bp_credential_t **out) {
    *out = nullptr;
    // These checks are repeated because this path does not pass through
    // bp_credential_create_certificate_files. They come before the callback is run, so a wrong
    // method never causes a read.
    ML_ASSERT(method == BP_SECURITY_METHOD_TLS_SHA256_AES256, "Security method does not take certificates.");
    ML_ASSERT(format == BP_CREDENTIAL_FORMAT_FILES, "Certificate format not supported.");
    std::vector<std::string> items = split_files(text != nullptr ? text : "");
    if (items.size() < 3) return ml_error_stack_create(kInvalidArgument, "Not enough files in the credential string.");
    if (items.size() > 4) return ml_error_stack_create(kInvalidArgument, "Too many files in the credential string.");
    // Null entries let the wipe loop below cover all four slots, even when there are three files
    // or reading stopped early.
    rope *contents[4] = {};
    ml_secure_socket_pem_t pems[4];
    ml_error_stack *error = nullptr;
    // Reading stops at the first failure, and that error is the one returned.
    for (size_t i = 0; i < items.size() && error == nullptr; ++i) {
        contents[i] = rope_create_cstr("");
        error = read(context, items[i].c_str(), contents[i]);
        pems[i].name = items[i].c_str();
        // Data and length are taken only after the callback has filled the rope. The entry borrows
        // them, so the rope must stay alive and unchanged until the TLS context has been made.
        pems[i].bytes = rope_data(contents[i]);
        pems[i].length = rope_length(contents[i]);
    }
    ml_secure_socket_ctx_t *tls = nullptr;
    if (error == nullptr)
        error = ml_secure_socket_context_create_pem(&pems[0], &pems[1], &pems[2], items.size() == 4 ? &pems[3] : nullptr,
                                                    &tls);
    // Runs on success and failure alike, before any return, because the key's contents are among
    // these ropes. It must stay after the context creation, which reads through pems.
    for (rope *r : contents) wipe_rope(r);
    if (error != nullptr) return error;
    bp_credential_t *c = new_credential(method, format);
    // The credential keeps the file names only, so the getters and bp_credential_to_string work as
    // they do for one built from files by name.
    c->cacert_file = rope_create_cstr(items[0].c_str());
    c->cert_file = rope_create_cstr(items[1].c_str());
    c->key_file = rope_create_cstr(items[2].c_str());
    if (items.size() == 4) c->crl_file = rope_create_cstr(items[3].c_str());
    // Ownership of the context passes to the credential here.
    c->tls_context = tls;
    *out = c;
    return nullptr;
}

ml_error_stack *bp_credential_create_from_files_string(uint32_t method, uint32_t format,
                                                       const char *text, bp_credential_t **out) {
    return bp_credential_create_from_file_list(method, format, text, out);
}

ml_error_stack *bp_credential_create(const char *method_name, const char *text,
                                     bp_credential_t **out) {
    *out = nullptr;
    ML_ASSERT(method_name != nullptr, "Security method is NULL.");
    ML_ASSERT(text != nullptr, "Credential is NULL.");
    switch (bp_security_method_from_name(method_name)) {
    case BP_SECURITY_METHOD_NONE:
        // An empty text is required, so "None" with "x" is an error, while "None" with "" yields a
        // credential with an empty password.
        if (*text != '\0') {
            return ml_error_stack_create(kInvalidArgument,
                                         "Security method does not take a password.");
        }
        return bp_credential_create_password(BP_SECURITY_METHOD_NONE, text, out);
    case BP_SECURITY_METHOD_SHA_AES:
    case BP_SECURITY_METHOD_SHA_NONE:
    case BP_SECURITY_METHOD_SHA256_AES256:
    case BP_SECURITY_METHOD_SHA256_NONE:
        return bp_credential_create_password(bp_security_method_from_name(method_name), text, out);
    case BP_SECURITY_METHOD_TLS_SHA256_AES256:
        return bp_credential_create_from_file_list(BP_SECURITY_METHOD_TLS_SHA256_AES256,
                                                   BP_CREDENTIAL_FORMAT_FILES, text, out);
    default:
        // An empty name is accepted only together with an empty text, and gives method 1 with
        // method_named cleared. An empty name with a password, or an unknown name, falls through
        // to the error.
        if (*method_name == '\0' && *text == '\0') {
            ml_error_stack *e = bp_credential_create_password(BP_SECURITY_METHOD_NONE, text, out);
            (*out)->method_named = 0;
            return e;
        }
        return ml_error_stack_create(kInvalidArgument, "Invalid security method.");
    }
}

uint32_t bp_credential_get_security_method(const bp_credential_t *credential) {
    bp_credential_check(credential);
    return credential->method;
}

const char *bp_credential_get_security_method_name(const bp_credential_t *credential) {
    bp_credential_check(credential);
    // Tells a credential made from an empty name apart from one made with "None": both have method
    // 1, but the first reports "".
    if (credential->method_named == 0) return "";
    const char *name = bp_security_method_to_name(credential->method);
    return name != nullptr ? name : "";
}

uint32_t bp_credential_get_format(const bp_credential_t *credential) {
    bp_credential_check(credential);
    return credential->format;
}

const char *bp_credential_get_password(const bp_credential_t *credential) {
    bp_credential_check(credential);
    ML_ASSERT(takes_password(credential->method), "Security method does not hold a password.");
    // The pointer refers to the credential's own rope, which is wiped on destruction; a caller
    // that needs the text for longer must copy it.
    return rope_cstr(credential->password);
}

static void check_certificates(const bp_credential_t *credential) {
    bp_credential_check(credential);
    ML_ASSERT(credential->method == BP_SECURITY_METHOD_TLS_SHA256_AES256,
              "Security method does not hold certificates.");
}

const char *bp_credential_get_cacert_file(const bp_credential_t *credential) {
    check_certificates(credential);
    return rope_cstr(credential->cacert_file);
}

const char *bp_credential_get_cert_file(const bp_credential_t *credential) {
    check_certificates(credential);
    return rope_cstr(credential->cert_file);
}

const char *bp_credential_get_key_file(const bp_credential_t *credential) {
    check_certificates(credential);
    return rope_cstr(credential->key_file);
}

const char *bp_credential_get_crl_file(const bp_credential_t *credential) {
    check_certificates(credential);
    return credential->crl_file != nullptr ? rope_cstr(credential->crl_file) : nullptr;
}

// No method check here, so a password credential may be asked too and gives null.
ml_secure_socket_ctx_t *bp_credential_get_tls_context(const bp_credential_t *credential) {
    bp_credential_check(credential);
    return credential->tls_context;
}

// The caller owns the returned rope. For certificates the text has the form that split_files
// reads, "ca:cert:key" or "ca:cert:key:crl".
rope *bp_credential_to_string(const bp_credential_t *credential) {
    bp_credential_check(credential);
    if (credential->method == BP_SECURITY_METHOD_TLS_SHA256_AES256) {
        rope *r = rope_create_printf("%s:%s:%s", rope_cstr(credential->cacert_file),
                                     rope_cstr(credential->cert_file),
                                     rope_cstr(credential->key_file));
        if (credential->crl_file != nullptr && rope_length(credential->crl_file) != 0) {
            rope_append_printf(r, ":%s", rope_cstr(credential->crl_file));
        }
        return r;
    }
    // The mask has a fixed width, so passwords of 3 and 30 characters look the same and the length
    // is not revealed.
    return rope_create_cstr(credential->password != nullptr && rope_length(credential->password) != 0
                                ? "********"
                                : "");
}

void bp_credential_destroy(bp_credential_t *credential) {
    if (credential == nullptr) return;
    bp_credential_check(credential);
    // The live marks are replaced before anything is released, so a credential being torn down no
    // longer passes bp_credential_check.
    credential->magic1 = BP_CREDENTIAL_DEAD1;
    credential->magic2 = BP_CREDENTIAL_DEAD2;
    if (credential->tls_context != nullptr) ml_secure_socket_context_destroy(credential->tls_context);
    // Only the password needs wiping; the ropes that follow hold file names.
    wipe_rope(credential->password);
    destroy_rope(credential->cacert_file);
    destroy_rope(credential->cert_file);
    destroy_rope(credential->key_file);
    destroy_rope(credential->crl_file);
    delete credential;
}

bp_connect_info_t *bp_connect_info_create() {
    // The strings start as empty ropes, not null, while the credential pointer and
    // difference_protocol start at zero.
    auto *info = new bp_connect_info_t{};
    info->server_id = rope_create_cstr("");
    info->host_name = rope_create_cstr("");
    info->root_directory = rope_create_cstr("");
    info->port = BP_DEFAULT_PORT;
    info->handle_type = BP_HANDLE_TYPE_LOCAL;
    return info;
}

void bp_connect_info_check(const bp_connect_info_t *info) {
    ML_ASSERT(info != nullptr, "Connect info is NULL.");
}

void bp_connect_info_destroy(bp_connect_info_t *info) {
    if (info == nullptr) return;
    // The credential is left alone because it is borrowed; whoever created it must destroy it
    // separately.
    destroy_rope(info->server_id);
    destroy_rope(info->host_name);
    destroy_rope(info->root_directory);
    delete info;
}
