/*
 * Tests credentials, the defaults of a connect info and server feature sets. Credential cases hand
 * a method name and a credential text to the create call, then compare the getters or the exact
 * error text. Feature sets are built from a list of names or from a packed version and compared as
 * one integer with a bit per feature, which bits_of collects. Ropes the library returns go through
 * take, which frees them, and log lines go through capture into a string so that fallback messages
 * can be looked for.
 */
#include "blockpool/protocol/bp_credential.h"

#include <string>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_server_features.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "common/network/ml_secure_socket.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/version.h"

using bp_test::text_of;

namespace {

// Three empty fixtures over the same base, so that the tests are grouped under a suite name for
// each subject.
class Credential : public test_capture::BankTest {};
class ConnectInfo : public test_capture::BankTest {};
class ServerFeatures : public test_capture::BankTest {};

// Copies the rope by length, so a NUL inside survives (the client bitmap is raw bytes), and
// destroys it: r must not be used afterwards.
std::string take(rope *r) {
    std::string s(rope_cstr(r), rope_length(r));
    rope_destroy(r);
    return s;
}

TEST_F(Credential, TextForms) {
    struct Case {
        const char *method;
        const char *text;
        uint32_t id;
        const char *error;
    };
    const Case cases[] = {
        {"sha256-aes256", "secret", BP_SECURITY_METHOD_SHA256_AES256, ""},
        {"SHA-AES", "pw", BP_SECURITY_METHOD_SHA_AES, ""},
        {"Sha-None", "pw", BP_SECURITY_METHOD_SHA_NONE, ""},
        {"SHA256-None", "", BP_SECURITY_METHOD_SHA256_NONE, ""},
        {"None", "", BP_SECURITY_METHOD_NONE, ""},
        {"", "", BP_SECURITY_METHOD_NONE, ""},
        {"None", "x", 0, "8: Security method does not take a password."},
        {"", "x", 0, "8: Invalid security method."},
        {"SHA-MD5", "", 0, "8: Invalid security method."},
        {"TLS-SHA256-AES256", "a:b", 0, "8: Not enough files in the credential string."},
        {"TLS-SHA256-AES256", "a:b:c:d:e", 0, "8: Too many files in the credential string."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " / " + c.text);
        // A non-null junk pointer, so that the null check after an error proves that the create
        // call itself cleared the output.
        bp_credential_t *cred = reinterpret_cast<bp_credential_t *>(1);
        EXPECT_EQ(text_of(bp_credential_create(c.method, c.text, &cred)), c.error);
        if (*c.error != '\0') {
            EXPECT_EQ(cred, nullptr);
            continue;
        }
        ASSERT_NE(cred, nullptr);
        EXPECT_EQ(bp_credential_get_security_method(cred), c.id);
        EXPECT_EQ(bp_credential_get_format(cred), BP_CREDENTIAL_FORMAT_PASSWORD);
        EXPECT_STREQ(bp_credential_get_password(cred), c.text);
        // An empty method gives the same id as "None", but its name stays empty instead of turning
        // into "None".
        EXPECT_STREQ(bp_credential_get_security_method_name(cred),
                     *c.method != '\0' ? bp_security_method_to_name(c.id) : "");
        bp_credential_destroy(cred);
    }
}

TEST_F(Credential, ToStringNeverShowsThePassword) {
    bp_credential_t *cred = nullptr;
    ASSERT_EQ(text_of(bp_credential_create("SHA-AES", "hunter2", &cred)), "");
    std::string shown = take(bp_credential_to_string(cred));
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    // Eight stars for a seven-character password: the mask does not follow the length either.
    EXPECT_EQ(shown, "********");
    bp_credential_destroy(cred);
    ASSERT_EQ(text_of(bp_credential_create("None", "", &cred)), "");
    EXPECT_EQ(take(bp_credential_to_string(cred)), "");
    bp_credential_destroy(cred);
}

TEST_F(Credential, CertificateFiles) {
    std::string dir = bp_test::make_temp_dir("bp_credential");
    ASSERT_TRUE(bp_test::make_certificates(dir));
    ml_secure_socket_initialise();
    std::string ca = dir + "/ca.pem", cert = dir + "/client.pem", key = dir + "/client.key";
    bp_credential_t *cred = nullptr;
    // An empty item between two colons is dropped.
    std::string list = ca + "::" + cert + ":" + key;
    ASSERT_EQ(text_of(bp_credential_create("tls-sha256-aes256", list.c_str(), &cred)), "");
    EXPECT_EQ(bp_credential_get_format(cred), BP_CREDENTIAL_FORMAT_FILES);
    EXPECT_EQ(bp_credential_get_cacert_file(cred), ca);
    EXPECT_EQ(bp_credential_get_cert_file(cred), cert);
    EXPECT_EQ(bp_credential_get_key_file(cred), key);
    EXPECT_EQ(bp_credential_get_crl_file(cred), nullptr);
    EXPECT_NE(bp_credential_get_tls_context(cred), nullptr);
    // The text is put together from the files kept, so the double colon of the input comes back as
    // a single one.
    EXPECT_EQ(take(bp_credential_to_string(cred)), ca + ":" + cert + ":" + key);
    bp_credential_destroy(cred);

    // A key that does not belong to the certificate: the TLS layer's error,
    // nothing left allocated.
    std::string wrong = ca + ":" + cert + ":" + dir + "/server.key";
    // Reset because the destroy above left the old address in cred, which would fail the null
    // check below.
    cred = nullptr;
    EXPECT_NE(text_of(bp_credential_create("TLS-SHA256-AES256", wrong.c_str(), &cred)), "");
    EXPECT_EQ(cred, nullptr);
    ml_secure_socket_finalise();
}

TEST_F(ConnectInfo, Defaults) {
    bp_connect_info_t *info = bp_connect_info_create();
    EXPECT_EQ(info->port, 1062);
    EXPECT_EQ(info->handle_type, BP_HANDLE_TYPE_LOCAL);
    EXPECT_EQ(info->credential, nullptr);
    EXPECT_STREQ(rope_cstr(info->host_name), "");
    bp_connect_info_destroy(info);
}

uint32_t version(uint32_t type, uint32_t major, uint32_t minor, uint32_t patch) {
    return type << 24 | major << 16 | minor << 8 | patch;
}

// Asks for the features one at a time, feature b landing in bit b, so a whole set compares as one
// mask. This holds while the feature count is at most 32.
uint32_t bits_of(bp_server_features_t *set) {
    uint32_t bits = 0;
    for (uint32_t b = 0; b < BP_SERVER_FEATURES_COUNT; ++b) {
        if (bp_server_features_has(set, b)) bits |= 1u << b;
    }
    return bits;
}

struct Captured {
    std::string lines;
};

// Log callback: context is the Captured given to ml_log_set_callback, and each message is added as
// its level, a space, the text and a newline.
void capture(void *context, uint32_t level, const char *, const char *, const char *,
             const char *, int, const char *message) {
    static_cast<Captured *>(context)->lines += std::to_string(level) + " " + message + "\n";
}

TEST_F(ServerFeatures, FromNames) {
    // Mixed case and spaces around a name still match, and the unknown name adds no bit; the names
    // are nevertheless given back exactly as written.
    const char *names = " bp_server_features_bnp4 ,BP_SERVER_FEATURES_TERMINATE,NO_SUCH_FEATURE";
    bp_server_features_t *set = bp_server_features_create(nullptr, 0, names);
    EXPECT_EQ(bits_of(set), (1u << 5) | (1u << 19));
    EXPECT_TRUE(bp_server_features_has_names(set));
    EXPECT_EQ(take(bp_server_features_get_names(set)), names);
    bp_server_features_t *copy = bp_server_features_duplicate(set, nullptr);
    EXPECT_EQ(bits_of(copy), bits_of(set));
    bp_server_features_destroy(copy);
    bp_server_features_destroy(set);
}

TEST_F(ServerFeatures, FromVersion) {
    struct Case {
        uint32_t version;
        uint32_t mask;
        bool fallback;
        bool unknown;
    };
    // 0x2FF is bits 0 to 7 and 9, and 0xAFF adds bit 11. Version 3.1.42 has bit 6 only with type
    // 13, while 3.1.43 has it with type 0 too. In the last two rows the fallback finds nothing
    // either, so both messages are logged and the set is empty.
    const Case cases[] = {
        {version(0, 3, 5, 6), 0x2FF, false, false},
        {version(0, 3, 5, 9), 0x2FF, true, false},
        {version(0, 2, 12, 2), 0x001, true, false},
        {version(0, 2, 12, 11), 0x001, false, false},
        {version(0, 3, 7, 0), 0xAFF, true, false},
        {version(13, 3, 1, 42), 0x047, false, false},
        {version(0, 3, 1, 42), 0x007, false, false},
        {version(0, 3, 1, 43), 0x047, false, false},
        {version(0, 3, 1, 41), 0x007, false, false},
        {version(0, 3, 6, 1), 0x000, true, true},
        {version(0, 4, 0, 0), 0x000, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        ml_log *log = ml_log_create(nullptr, "features", nullptr);
        Captured got;
        ml_log_set_callback(log, capture, &got);
        bp_server_features_t *set = bp_server_features_create(log, c.version, nullptr);
        EXPECT_EQ(bits_of(set), c.mask);
        EXPECT_FALSE(bp_server_features_has_names(set));
        EXPECT_EQ(got.lines.find("are unknown, looking up fallback.") != std::string::npos,
                  c.fallback)
            << got.lines;
        EXPECT_EQ(got.lines.find("could not be determined") != std::string::npos, c.unknown)
            << got.lines;
        // The set goes before the log it was created with, and the log before got, which its
        // callback writes to.
        bp_server_features_destroy(set);
        ml_log_destroy(log);
    }
}

TEST_F(ServerFeatures, ClientTables) {
    std::string bitmap = take(bp_server_features_client_bitmap());
    ASSERT_EQ(bitmap.size(), 3u);
    uint32_t bits = 0;
    for (uint32_t b = 0; b < 24; ++b) {
        // The bitmap counts from the top of each byte: feature 0 is 0x80 of byte 0, feature 8 is
        // 0x80 of byte 1. The expected mask 0xEFEEEB is therefore the bytes D7 77 F7.
        if ((static_cast<uint8_t>(bitmap[b / 8]) & (0x80 >> (b % 8))) != 0) bits |= 1u << b;
    }
    const uint32_t expected = 0b111011111110111011101011;
    EXPECT_EQ(bits, expected);
    std::string names = take(bp_server_features_client_names());
    // Parsing the client's own name list must lead to the same bits as its bitmap, which keeps the
    // two tables in step.
    bp_server_features_t *set = bp_server_features_create(nullptr, 0, names.c_str());
    EXPECT_EQ(bits_of(set), expected);
    bp_server_features_destroy(set);
    // The 57 characters are the first name (36), the comma and 20 characters of the second name,
    // enough to fix the order and the separator.
    EXPECT_EQ(names.substr(0, 57), "BP_SERVER_FEATURES_REPLICATE_SESSION,BP_SERVER_FEATURES_R");
}

}  // namespace
