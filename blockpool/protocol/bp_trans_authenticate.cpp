// Authenticate, both halves: method agreement, the None and TLS methods and
// the SHA-1 / SHA-256 password proofs. Secrets (D, V, K and the random
// numbers) live in fixed buffers that are wiped before return.
#include "blockpool/protocol/bp_trans_authenticate.h"

#include <openssl/crypto.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"
#include "common/transforms/cryptmisc.h"
#include "common/transforms/encrypt.h"

namespace {

// Besides transport failures, this code covers a server that breaks the protocol or fails its own
// proof. kAuthentication is kept for passwords that are missing, refused or not wanted, and
// kSecurityMethod for a method that cannot be agreed on or used.
constexpr int32_t kNetwork = 10021;
constexpr int32_t kAuthentication = 10027;
constexpr int32_t kSecurityMethod = 10028;

// Returns at most the smaller of most and 1024 bytes. The string is built from the count actually
// read, so the buffer needs no terminator and an empty channel gives an empty string.
std::string read_text(transact_t *t, uint16_t channel, uint64_t most) {
    char buffer[1024];
    if (most > sizeof buffer) most = sizeof buffer;
    uint64_t n = tr_read(t, channel, buffer, most);
    return std::string(buffer, n);
}

// Waits for the channel's end and reads it; false on a transport failure.
bool wait_text(transact_t *t, uint16_t channel, uint64_t most, std::string *text) {
    // The stack itself is dropped here. Client callers build their answer with
    // bp_trans_exception_error instead, and server callers just fail.
    ml::ErrorStackPtr e(tr_wait_eoc(t, channel));
    if (e != nullptr) return false;
    *text = read_text(t, channel, most);
    return true;
}

// A write error is dropped on purpose: the exchange goes on to a wait or a tr_has_error check, and
// the failure is handled there.
void say_eoc(transact_t *t, uint16_t channel, const char *text) {
    ml_error_stack_drop(tr_write_string_eoc(t, channel, text));
}

// Writes "Bye" on a channel and ends the transaction at once.
void bye(transact_t *t, uint16_t channel) {
    // The text gets no end of channel of its own, because the end of the transaction follows
    // directly. Nothing more may be written in this transaction after this call.
    ml_error_stack_drop(tr_write_string(t, channel, "Bye"));
    ml_error_stack_drop(tr_send_eot(t));
}

// The proof family of a method.
struct Family {
    bool sha256;
    // 20 for SHA-1 and 32 for SHA-256. This is also the length of D and V, and of the verifier the
    // server passes in.
    uint32_t digest;   // bytes of H
    // Chosen so that a random number and its digest together fill whole 16-byte AES blocks: 28 +
    // 20 = 48 for SHA-1, 32 + 32 = 64 for SHA-256.
    uint32_t random;   // bytes of Nc and Ns
    // Taken from the front of V or K. With SHA-1 the first 16 of the 20 digest bytes are the key,
    // with SHA-256 all 32.
    uint32_t key;      // AES key bytes
    uint32_t cipher;
    const char *aes;   // "AES" or "AES256" in log texts
};

// Every method that is not one of the two SHA-256 ones gets the SHA-1 sizes, None and TLS
// included. Both halves therefore handle None and TLS in their switch before they come here.
Family family(uint32_t method) {
    if (method == BP_SECURITY_METHOD_SHA256_AES256 || method == BP_SECURITY_METHOD_SHA256_NONE)
        return {true, 32, 32, 32, ENCRYPTION_AES256_CBC, "AES256"};
    return {false, 20, 28, 16, ENCRYPTION_AES128_CBC, "AES"};
}

// out must have room for f.digest bytes. The callers here all pass 1 for times, so V =
// H(H(password)) is made by two separate calls, which keeps D available for the last step of the
// proof.
void digest(const Family &f, const void *data, uint64_t length, uint64_t times, uint8_t *out) {
    if (f.sha256) {
        crypt_iterated_sha256(data, length, times, out);
    } else {
        crypt_iterated_sha1(data, length, times, out);
    }
}

// Secrets of one proof run, wiped on destruction.
struct Secrets {
    // d is H(password), v is H(d) and k is the session key. They are sized for SHA-256; a SHA-1
    // run fills 20 bytes and leaves the other 12 zero.
    uint8_t d[32] = {0}, v[32] = {0}, k[32] = {0};
    uint8_t mine[64] = {0}, theirs[64] = {0};  // random number ‖ its digest
    // block is a scratch copy that is encrypted in place, so that mine stays readable for the
    // later comparison and for the session key.
    uint8_t block[64] = {0}, proof[32] = {0}, check[32] = {0};
    // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised
    // away. Being a destructor, it covers every early return of both proof functions.
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
};

// K = H(V, Nc, Ns). Both sides must pass the client's number first, so the client calls it with
// (mine, theirs) and the server with (theirs, mine). Fresh numbers give each run its own key, and
// V ties that key to the password.
void session_key(const Family &f, Secrets &s, const uint8_t *nc, const uint8_t *ns) {
    // SHA-256 fills it exactly, 32 + 32 + 32 = 96; SHA-1 uses 20 + 28 + 28 = 76 bytes.
    uint8_t joined[96];
    memcpy(joined, s.v, f.digest);
    memcpy(joined + f.digest, nc, f.random);
    memcpy(joined + f.digest + f.random, ns, f.random);
    digest(f, joined, f.digest + 2 * f.random, 1, s.k);
    OPENSSL_cleanse(joined, sizeof joined);
}

ml_error_stack *auth_error(int32_t code, bool sha256, const char *sha1_reference,
                           const char *sha256_reference, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Builds a stack of two entries: the reference for the hash family first, then the readable
// message pushed onto it. The caller owns the result.
ml_error_stack *auth_error(int32_t code, bool sha256, const char *sha1_reference,
                           const char *sha256_reference, const char *format, ...) {
    ml_error_stack *e = ml_error_stack_create(code, "Internal reference %s.",
                                              sha256 ? sha256_reference : sha1_reference);
    va_list args;
    va_start(args, format);
    ml_error_stack_push_v(e, format, args);
    va_end(args);
    return e;
}

// An error that was already built wins over a transport failure, so a "Bye" that could not be sent
// does not hide the real reason from the user.
ml_error_stack *finish_client(transact_t *t, ml_error_stack *result) {
    if (result == nullptr && tr_has_error(t)) return bp_trans_exception_error(t);
    return result;
}

// The proof takes three steps. Channel 2 carries the client's number and its digest under V,
// channel 3 the server's number and digest under V, and channel 4 carries D under the session key
// K. Each step is answered with "OK" or "Bye" by the side that checked it. NULL is returned only
// once tr_next has succeeded.
ml_error_stack *auth_client_sha(transact_t *t, const bp_credential_t *credential, uint32_t method,
                                bool encrypt) {
    const Family f = family(method);
    // A credential set up for TLS counts as having no password and is not asked for one.
    const char *password = credential != nullptr &&
                                   credential->method != BP_SECURITY_METHOD_TLS_SHA256_AES256
                               ? bp_credential_get_password(credential)
                               : "";
    // An empty password is treated like none. The refusal goes out on channel 1, before anything
    // derived from a password is sent.
    if (*password == '\0') {
        bye(t, 1);
        return finish_client(
            t, auth_error(kAuthentication, f.sha256, "#77468D7D", "#AFCF5D0",
                          "The server uses the %s security method, which requires\na password. "
                          "However, you did not provide a password, so the\ncommunication failed.",
                          bp_security_method_name(method)));
    }
    // The server waits for this answer before it looks at the chosen method and starts its side of
    // the proof.
    say_eoc(t, 1, "OK");
    Secrets s;
    const uint32_t block = f.random + f.digest;
    encryption_random_fill(s.mine, f.random);
    // Appending the digest lets the server recognise a correct decryption: under a wrong key the
    // two parts no longer match.
    digest(f, s.mine, f.random, 1, s.mine + f.random);
    digest(f, password, strlen(password), 1, s.d);
    // V is the value the server holds as its verifier, so both sides can use it as a key although
    // the server never receives the password.
    digest(f, s.d, f.digest, 1, s.v);
    memcpy(s.block, s.mine, block);
    encryption_crypt_once(f.cipher, ENCRYPTION_ENCRYPT, s.v, f.key, s.block, block);
    ml_error_stack_drop(tr_write(t, 2, s.block, block));
    ml_error_stack_drop(tr_send_eoc(t, 2));
    std::string answer;
    if (!wait_text(t, 2, 1023, &answer)) return bp_trans_exception_error(t);
    if (answer == "Bye") {
        return auth_error(kAuthentication, f.sha256, "#AD286E52", "#3B8C2E19",
                          "The server identified the password you provided as incorrect.\n(Note: "
                          "The password was not disclosed to the server).");
    }
    if (answer != "OK") {
        return auth_error(kNetwork, f.sha256, "#50C8C140", "#D3F70C8E",
                          "The server returned an incorrect response in %s.", "Auth.Chan2");
    }
    ml::ErrorStackPtr e(tr_wait_eoc(t, 3));
    if (e != nullptr) {
        e.reset();
        return bp_trans_exception_error(t);
    }
    // The exact length, 48 or 64 bytes, is required before decrypting, so theirs is filled
    // completely and no stale bytes enter the check.
    if (tr_available(t, 3) != block || tr_read(t, 3, s.theirs, block) != block) {
        return auth_error(kNetwork, f.sha256, "#CC9829D4", "#B8C7A8AC",
                          "The server returned an incorrect response in %s.", "Auth.Chan3");
    }
    encryption_crypt_once(f.cipher, ENCRYPTION_DECRYPT, s.v, f.key, s.theirs, block);
    // Both directions are encrypted under V, so a peer that merely sent our own block back would
    // pass the digest check below. Comparing the numbers first catches that.
    if (memcmp(s.theirs, s.mine, f.random) == 0) {
        bye(t, 3);
        return auth_error(kNetwork, f.sha256, "#7FB5A33D", "#B2E77352",
                          "The server returned a random number identical to that provided\nby "
                          "this client. This suggests that the server is a spoof server\nthat is "
                          "attempting a replay attack.\n(Note: The password was not disclosed to "
                          "the server during all this).");
    }
    // A matching digest shows that the peer encrypted its number under the same V. CRYPTO_memcmp
    // takes the same time wherever the bytes differ.
    digest(f, s.theirs, f.random, 1, s.check);
    if (CRYPTO_memcmp(s.check, s.theirs + f.random, f.digest) != 0) {
        bye(t, 3);
        return auth_error(kNetwork, f.sha256, "#BA543092", "#F7AD2B56",
                          "The server could not prove that it was configured using the "
                          "password\nyou provided, despite its claim of having just authenticated "
                          "your\npassword. In theory, this means that the server to which you "
                          "connected\ncould be a spoof server. Consequently, the connection was "
                          "aborted.\n(Note: The password was not disclosed to the server during "
                          "all this).");
    }
    say_eoc(t, 3, "OK");
    session_key(f, s, s.mine, s.theirs);
    // The server knows V but not D, so D shows that the client has more than the stored verifier.
    // 32 bytes are sent for both families because AES-CBC needs whole blocks and 20 is not a
    // multiple of 16.
    memcpy(s.proof, s.d, f.digest);  // SHA-1: 12 zero bytes follow
    encryption_crypt_once(f.cipher, ENCRYPTION_ENCRYPT, s.k, f.key, s.proof, 32);
    ml_error_stack_drop(tr_write(t, 4, s.proof, 32));
    ml_error_stack_drop(tr_send_eoc(t, 4));
    if (!wait_text(t, 4, 1023, &answer)) return bp_trans_exception_error(t);
    if (answer == "Bye") {
        return auth_error(kNetwork, f.sha256, "#54502071", "#F548076D",
                          "The server rejected the hashed password in Auth.Chan4.\nThis implies an "
                          "error in the client or server software.\n(Note: The password was not "
                          "disclosed to the server).");
    }
    if (answer != "OK") {
        return auth_error(kNetwork, f.sha256, "#44C83DE9", "#B2D58CC7",
                          "The server returned an incorrect response in %s.", "Auth.Chan4");
    }
    // The client waits first and then sends its own end, the mirror image of auth_server_sha. The
    // order has to stay opposite on the two sides.
    e.reset(tr_wait_eot(t));
    if (e == nullptr) e.reset(tr_send_eot(t));
    if (e != nullptr) {
        e.reset();
        return bp_trans_exception_error(t);
    }
    // Switched on after both ends of transaction and before tr_next, at the same point as on the
    // server, so both sides change over between two transactions. The methods without encryption
    // run the same proof but leave the channel as it is.
    if (encrypt) tr_enable_encryption(t, f.cipher, s.k, f.key);
    e.reset(tr_next(t));
    if (e != nullptr) {
        e.reset();
        return bp_trans_exception_error(t);
    }
    return nullptr;
}

// Server side of a proof; true on success.
bool auth_server_sha(transact_t *t, ml_log *log, uint32_t method, const uint8_t *verifier,
                     bool encrypt) {
    const Family f = family(method);
    const char *s_name = bp_security_method_name(method);
    const uint32_t block = f.random + f.digest;
    Secrets s;
    // Reads f.digest bytes, so the caller must have checked the verifier's length;
    // bp_trans_authenticate_server does this against the same family.
    memcpy(s.v, verifier, f.digest);
    encryption_random_fill(s.mine, f.random);
    digest(f, s.mine, f.random, 1, s.mine + f.random);
    ml::ErrorStackPtr e(tr_wait_eoc(t, 2));
    // Transport failures end the proof without a log line here; the lines below are for answers
    // that arrived but were wrong.
    if (e != nullptr) return false;
    if (tr_available(t, 2) != block || tr_read(t, 2, s.theirs, block) != block) {
        ML_LOG(log, ml_log_level::Severe, "In %s authentication, client provided wrong length %s.",
               s_name, f.sha256 ? "AES256(X;H(X))" : "AES(X;H(X))");
        bye(t, 2);
        return false;
    }
    encryption_crypt_once(f.cipher, ENCRYPTION_DECRYPT, s.v, f.key, s.theirs, block);
    if (memcmp(s.theirs, s.mine, f.random) == 0) {
        // The bit count in the text is the size of the random number: 28 * 8 = 224 or 32 * 8 =
        // 256.
        ML_LOG(log, ml_log_level::Fatal,
               "In a coincidence that defies the imagination, two %s-bit random numbers generated "
               "by the client and the %s are identical. This suggests very bad random number "
               "generation or some form of stored-replay attack.",
               f.sha256 ? "256" : "224", "server");
        // Sent before ML_FAIL, so the client gets its answer even if ML_FAIL does not return.
        bye(t, 2);
        ML_FAIL("Identical random numbers.");
        return false;
    }
    // This is where a wrong password shows: the client's V then differs from the verifier, and the
    // decrypted number and digest do not belong together.
    digest(f, s.theirs, f.random, 1, s.check);
    if (CRYPTO_memcmp(s.check, s.theirs + f.random, f.digest) != 0) {
        ML_LOG(log, ml_log_level::Severe,
               "In %s authentication, client provided incorrect password (X vs H(X) error).",
               s_name);
        bye(t, 2);
        return false;
    }
    say_eoc(t, 2, "OK");
    memcpy(s.block, s.mine, block);
    encryption_crypt_once(f.cipher, ENCRYPTION_ENCRYPT, s.v, f.key, s.block, block);
    ml_error_stack_drop(tr_write(t, 3, s.block, block));
    ml_error_stack_drop(tr_send_eoc(t, 3));
    std::string answer;
    if (!wait_text(t, 3, 1023, &answer)) return false;
    // No "Bye" goes back, because the client has already ended the transaction with its own.
    if (answer == "Bye") {
        ML_LOG(log, ml_log_level::Severe,
               "In %s authentication, the client identified the %s's Y;H(Y) as invalid. As the "
               "client had already provided a valid %s, this is unexpected and suggests an attack "
               "or a bug in the %s or client.",
               s_name, "server", f.sha256 ? "AES256(X,H(X))" : "AES(X,H(X))", "server");
        return false;
    }
    if (answer != "OK") {
        ML_LOG(log, ml_log_level::Severe,
               "In %s authentication, the client returned an incorrect response.", s_name);
        return false;
    }
    // The client's number is theirs on this side, so the arguments are swapped compared with the
    // client's call.
    session_key(f, s, s.theirs, s.mine);
    e.reset(tr_wait_eoc(t, 4));
    if (e != nullptr) return false;
    if (tr_available(t, 4) != 32 || tr_read(t, 4, s.proof, 32) != 32) {
        ML_LOG(log, ml_log_level::Severe, "In %s authentication, client provided wrong length %s.",
               s_name, f.sha256 ? "AES256(H(P))" : "AES(H(P))");
        bye(t, 4);
        return false;
    }
    encryption_crypt_once(f.cipher, ENCRYPTION_DECRYPT, s.k, f.key, s.proof, 32);
    // Hashing the received D must give the stored V. Only the first f.digest bytes count, 20 of
    // the 32 for SHA-1, as the rest is filler.
    digest(f, s.proof, f.digest, 1, s.check);
    if (CRYPTO_memcmp(s.check, s.v, f.digest) != 0) {
        ML_LOG(log, ml_log_level::Severe, "In %s authentication, client provided an incorrect H(P).",
               s_name);
        bye(t, 4);
        return false;
    }
    say_eoc(t, 4, "OK");
    // The server ends first and then waits, matching the client, which waits first.
    e.reset(tr_send_eot(t));
    if (e == nullptr) e.reset(tr_wait_eot(t));
    if (e != nullptr) return false;
    if (encrypt) tr_enable_encryption(t, f.cipher, s.k, f.key);
    e.reset(tr_next(t));
    if (e != nullptr) return false;
    return true;
}

// Used only to decide on the warning about an unencrypted session. TLS counts as encrypted here,
// but its encryption comes from the secured socket and not from tr_enable_encryption.
bool encrypting(uint32_t method) {
    return method == BP_SECURITY_METHOD_SHA_AES || method == BP_SECURITY_METHOD_SHA256_AES256 ||
           method == BP_SECURITY_METHOD_TLS_SHA256_AES256;
}

// Blanks inside the text go as well as those at the ends: "A B " becomes "AB".
std::string strip_blanks(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c != ' ' && c != '\t') out.push_back(c);
    }
    return out;
}

// Splits at commas and drops items that are empty once blanks are removed: "A, ,B" gives "A" and
// "B", and an empty list gives no items.
std::vector<std::string> list_items(const std::string &list) {
    std::vector<std::string> items;
    size_t start = 0;
    // start may equal the size, after a trailing comma or for an empty list; that pass yields an
    // empty item, which is dropped. The next start is size + 1 and ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = strip_blanks(list.substr(start, comma - start));
        if (!item.empty()) items.push_back(item);
        start = comma + 1;
    }
    return items;
}

}  // namespace

// Does not return NULL: an unknown id trips the assertion and, should execution go on, yields an
// empty string that can still be printed.
const char *bp_security_method_name(uint32_t id) {
    const char *name = bp_security_method_to_name(id);
    ML_ASSERT(name != nullptr, "Bad security method.");
    return name != nullptr ? name : "";
}

// The callers here take 0 to mean that the name is not a known method.
uint32_t bp_security_method_parse(const char *name) { return bp_security_method_from_name(name); }

// Keeps the configured order, with the first entry as the server's preferred method. The ", "
// separator is what list_items takes apart on the client.
void bp_security_method_list(const std::vector<bp_config_security_entry_t> &entries, rope *out) {
    ML_ASSERT(rope_length(out) == 0, "Not empty.");
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) rope_append_cstr(out, ", ");
        rope_append_cstr(out, bp_security_method_name(entries[i].method));
    }
}

// Agrees on a method and then runs it. The server offers its first method on channel 1 and its
// whole list on channel 5; the client puts its choice on channel 5 and "OK" or "Bye" on channel 1.
// NULL means the transaction has moved on to the next one.
ml_error_stack *bp_trans_authenticate_client(transact_t *t, ml_log *log,
                                             const bp_credential_t *credential) {
    say_eoc(t, 0, "Authenticate");
    ml::ErrorStackPtr e(tr_wait_eoc(t, 1));
    if (e == nullptr) e.reset(tr_wait_eoc(t, 5));
    if (e != nullptr) {
        e.reset();
        return bp_trans_exception_error(t);
    }
    std::string first = read_text(t, 1, 255), list = read_text(t, 5, 255);
    std::vector<std::string> items = list_items(list);
    std::string wanted = credential != nullptr ? bp_credential_get_security_method_name(credential) : "";
    uint32_t method = 0;
    if (wanted.empty()) {
        // No method configured: the server's first method, whatever it is.
        // Whether an unauthenticated client is welcome is the server's
        // decision (its first method), not this client's.
        method = bp_security_method_parse(strip_blanks(first).c_str());
        if (method != 0 && !encrypting(method) && log != nullptr) {
            ML_LOG(log, ml_log_level::Warning,
                   "The session uses the %s security method and is not encrypted.",
                   bp_security_method_name(method));
        }
    } else {
        // The first method is compared separately, so it is accepted even when the list on channel
        // 5 is empty. Upper and lower case do not matter.
        bool listed = strcasecmp(wanted.c_str(), strip_blanks(first).c_str()) == 0;
        for (const auto &item : items) listed = listed || strcasecmp(wanted.c_str(), item.c_str()) == 0;
        // A method that is not offered leaves 0, and so does a name that cannot be parsed; both
        // end in the refusal below.
        if (listed) method = bp_security_method_parse(wanted.c_str());
    }
    if (method == 0) {
        ml_error_stack_drop(tr_send_eoc(t, 5));
        bye(t, 1);
        return finish_client(
            t, ml_error_stack_create(kSecurityMethod,
                                     "You specified the \"%s\" security method for this "
                                     "connection.\nHowever, the server uses security method(s) "
                                     "\"%s\".",
                                     wanted.c_str(), list.empty() ? first.c_str() : list.c_str()));
    }
    // Must go out before the "OK" on channel 1: once that arrives, the server looks at channel 5
    // without waiting and falls back to its first method if nothing is there.
    say_eoc(t, 5, bp_security_method_name(method));
    switch (method) {
    case BP_SECURITY_METHOD_NONE: {
        const char *password = credential != nullptr &&
                                       credential->method != BP_SECURITY_METHOD_TLS_SHA256_AES256
                                   ? bp_credential_get_password(credential)
                                   : "";
        if (*password != '\0') {
            bye(t, 1);
            ml_error_stack *refused =
                ml_error_stack_create(kAuthentication, "Internal reference #C802D089.");
            ml_error_stack_push(refused,
                                "You provided a password, but the server is using the None "
                                "security\nmethod and does not perform any authentication or "
                                "channel encryption.\nAborting, in case you were relying on "
                                "getting a secure connection.\nTo connect to this server, do not "
                                "provide a password.");
            return finish_client(t, refused);
        }
        say_eoc(t, 1, "OK");
        // With None the server ends the transaction first, so the client waits before it sends its
        // own end.
        e.reset(tr_wait_eot(t));
        if (e == nullptr) e.reset(tr_send_eot(t));
        if (e == nullptr) e.reset(tr_next(t));
        if (e != nullptr) {
            e.reset();
            return bp_trans_exception_error(t);
        }
        return nullptr;
    }
    case BP_SECURITY_METHOD_TLS_SHA256_AES256: {
        ml_secure_socket_ctx_t *context =
            credential != nullptr && credential->method == BP_SECURITY_METHOD_TLS_SHA256_AES256
                ? bp_credential_get_tls_context(credential)
                : nullptr;
        if (context == nullptr) {
            // A TLS server and a credential without certificates: give up.
            bye(t, 1);
            return finish_client(t, ml_error_stack_create(kSecurityMethod,
                                                          "The server uses the %s security "
                                                          "method, which requires certificate "
                                                          "files.",
                                                          bp_security_method_name(method)));
        }
        ml_error_stack_drop(tr_write_string(t, 1, "OK"));
        // For TLS the client ends first and the server waits. Both ends must be through before the
        // handshake, so that no plain transaction data mixes with it.
        e.reset(tr_send_eot(t));
        if (e == nullptr) e.reset(tr_wait_eot(t));
        if (e != nullptr) {
            e.reset();
            return bp_trans_exception_error(t);
        }
        // The server's certificate must name the host that was dialled.
        e.reset(tr_secure_connect(t, context, cs_get_dialled_host(tr_get_cs(t))));
        // Passed on as it is, unlike the transport failures around it, so the caller sees why the
        // handshake was refused.
        if (e != nullptr) return e.release();
        // Comes after the handshake, so the next transaction already runs over the secured
        // connection.
        e.reset(tr_next(t));
        if (e != nullptr) {
            e.reset();
            return bp_trans_exception_error(t);
        }
        return nullptr;
    }
    default:
        return auth_client_sha(t, credential, method,
                               method == BP_SECURITY_METHOD_SHA_AES ||
                                   method == BP_SECURITY_METHOD_SHA256_AES256);
    }
}

// Returns 0 when the client is authenticated and the transaction has moved on, otherwise 2.
// authenticated is optional; it is cleared at the start and set only on success, so after a
// failure it holds 0.
int bp_trans_authenticate_server(transact_t *t, ml_log *log,
                                 const std::vector<bp_config_security_entry_t> &entries,
                                 uint32_t *authenticated) {
    if (authenticated != nullptr) *authenticated = 0;
    ML_ASSERT(!entries.empty(), "No security methods specified.");
    if (entries.empty()) return 2;
    rope *list = rope_create_cstr("");
    bp_security_method_list(entries, list);
    ML_LOG(log, ml_log_level::Debug, "Virtual %s's security method(s) \"%s\".", "server",
           rope_cstr(list));
    ml_error_stack_drop(tr_write_string_eoc(t, 5, rope_cstr(list)));
    rope_destroy(list);
    ml_error_stack_drop(tr_write_string_eoc(t, 1, bp_security_method_name(entries[0].method)));
    // One check covers both writes above, whose own errors were dropped.
    if (tr_has_error(t)) {
        ML_LOG(log, ml_log_level::Severe, "Authenticate: the security methods could not be sent.");
        return 2;
    }
    std::string answer;
    if (!wait_text(t, 1, 255, &answer)) return 2;
    if (answer == "Bye") {
        ML_LOG(log, ml_log_level::Severe, "The client rejected the security method.");
        return 2;
    }
    if (answer != "OK") {
        ML_LOG(log, ml_log_level::Severe,
               "An error occurred in the client/%s transaction. In Auth.chan1, %s was expecting "
               "\"OK\" or \"Bye\", received \"%s\".",
               "server", "server", answer.c_str());
        return 2;
    }
    // Stands when the client sent no choice on channel 5.
    uint32_t method = entries[0].method;
    std::string choice;
    if (tr_available(t, 5) != 0) {
        choice = read_text(t, 5, 255);
        method = bp_security_method_parse(choice.c_str());
    }
    const bp_config_security_entry_t *entry = nullptr;
    // The loop does not stop at the first match, so if a method is configured twice, the last
    // entry supplies the key or TLS context.
    for (const auto &e : entries) {
        if (e.method == method) entry = &e;
    }
    // 0 means the text is not a method name at all. A known method that this virtual server does
    // not offer is handled separately below, because it can be logged by name.
    if (method == 0) {
        ML_LOG(log, ml_log_level::Severe,
               "An error occurred in the client/%s transaction. In Auth.chan2, %s was expecting an "
               "authentication method, received \"%s\".",
               "server", "server", choice.c_str());
        return 2;
    }
    if (entry == nullptr) {
        ML_LOG(log, ml_log_level::Severe,
               "The client chose the %s security method, which this virtual server does not "
               "offer.",
               bp_security_method_name(method));
        bye(t, 2);
        return 2;
    }
    switch (method) {
    case BP_SECURITY_METHOD_NONE: {
        ml::ErrorStackPtr e(tr_send_eot(t));
        if (e == nullptr) e.reset(tr_wait_eot(t));
        if (e == nullptr) e.reset(tr_next(t));
        if (e != nullptr) return 2;
        if (authenticated != nullptr) *authenticated = method;
        return 0;
    }
    case BP_SECURITY_METHOD_TLS_SHA256_AES256: {
        ml::ErrorStackPtr e(tr_wait_eot(t));
        if (e == nullptr) e.reset(tr_send_eot(t));
        if (e != nullptr) return 2;
        e.reset(tr_secure_accept(t, entry->tls_context));
        if (e != nullptr) {
            // The stack is logged here because the caller only gets 2 and the reason would be lost
            // with e.
            if (log != nullptr) ml_log_error_stack(log, ml_log_level::Error, __FILE__, __func__, __LINE__, e.get());
            return 2;
        }
        e.reset(tr_next(t));
        if (e != nullptr) return 2;
        ML_LOG(log, ml_log_level::Information,
               "The connection will be encrypted using %s from now on.", "TLS-AES256");
        if (authenticated != nullptr) *authenticated = method;
        return 0;
    }
    default: {
        bool encrypt = method == BP_SECURITY_METHOD_SHA_AES ||
                       method == BP_SECURITY_METHOD_SHA256_AES256;
        // The verifier must be exactly 20 bytes for SHA-1 or 32 for SHA-256, since auth_server_sha
        // copies that many without checking.
        if (entry->key.size() != family(method).digest) return 2;
        if (!auth_server_sha(t, log, method, entry->key.data(), encrypt)) return 2;
        if (encrypt) {
            ML_LOG(log, ml_log_level::Information,
                   "The connection will be encrypted using %s from now on.",
                   method == BP_SECURITY_METHOD_SHA_AES ? "AES-CBC" : "AES256-CBC");
        }
        // Set only after the proof has succeeded, so a caller can take a value other than 0 as the
        // method that was really completed.
        if (authenticated != nullptr) *authenticated = method;
        return 0;
    }
    }
}
