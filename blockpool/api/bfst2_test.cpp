// Tests of the BFST API frame, result codes, tags, credentials and the
// handle calls that need no server. The API state is process-wide: one
// fixture initialises it for the whole program; the lifecycle and
// internal-error tests run in child processes of their own.
#define BFST2_INTERNAL 1
#include "blockpool/api/bfst2.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <setjmp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockpool/api/bfst2_test_support.h"
#include "blockpool/protocol/bp_credential.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using bfst2_testing::call;
using bfst2_testing::Outcome;

// Removed with its content when the test program ends, also after a failure.
std::string temp_dir() { return test_tmp::make_dir_removed_at_exit("bfst2_test_"); }

// Runs body in a child process; the test passes when it exits 0.
template <class F>
void in_child(F &&body) {
    // Output still buffered in stdio is copied by fork and would be printed twice, once by each
    // process.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failures = body();
        // _exit skips the exit handlers and GoogleTest's own report, which belong to the parent.
        // The count is reduced to 0 or 1 because an exit status keeps only eight bits: 256
        // failures would read as 0.
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, for example after an abort, has no exit status to read, so the
    // kind of end is checked first.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class Api : public bfst2_testing::ApiSuite {
protected:
    static void SetUpTestSuite() { initialise("bfst2_test"); }
};

// ---- result codes ----------------------------------------------------------

TEST(ResultCodes, EveryCodeHasItsText) {
    struct Row {
        bfst2_error_t code;
        const char *text;
    };
    // The codes are written as numbers and not by name, so the table also pins their values. A
    // text does not identify a code: 0x6806CA1 and 0x7203E55 both read "File Input/Output error".
    // The two values at the end are no codes and get "Unknown error", the same text that the real
    // code 0xD9DB649 has.
    const Row rows[] = {
        {0x0, "Success"}, {0x7BB498, "Network error"}, {0xA8F065, "General error"},
        {0xDE7404, "Multiple concurrent access detected"}, {0x140A3CA, "Feature not configured"},
        {0x14BC843, "Invalid session"}, {0x14E34CD, "Out of disk space accessing file"},
        {0x14E7ACA, "BFST out of disk space"}, {0x161E59C, "Operation timed out."},
        {0x1C164DE, "BFST Input/Output error"}, {0x23323C4, "BFST Input/Output error"},
        {0x26D62D7, "Out of resources"}, {0x2D21900, "Network busy"},
        {0x2E44D64, "BFST version too old"}, {0x33CA7FB, "Operation is temporarily unavailable."},
        {0x3570080, "BFST is full"}, {0x3A03F04, "Handle is closed."},
        {0x3B89EE8, "BFST version too new"}, {0x3BDFF60, "Feature unsupported"},
        {0x3FB942F, "BFST corrupt (deprecated)"}, {0x4961EBC, "Hardware error"},
        {0x56D2D9F, "BFST not found"}, {0x57D17F2, "Attempt to replicate beyond end of file."},
        {0x57F5281, "Initialization failure"}, {0x6806CA1, "File Input/Output error"},
        {0x6A4AE82, "Network connection rejected"}, {0x6CA3268, "Operation in error"},
        {0x6E4BEE8, "BFST out of disk space"}, {0x7203E55, "File Input/Output error"},
        {0x752D529, "Data corruption detected"}, {0x762569F, "Invalid security method"},
        {0x7B500FA, "Network protocol error"}, {0x822435E, "Bad directory specification"},
        {0x8262B8D, "Data in shared memory buffer changed while being stored."},
        {0x88447AB, "Operation already started"}, {0x8853DB5, "Invalid argument"},
        {0x899674A, "Previous internal error"}, {0x93CA3D7, "Handle is not connected"},
        {0x96AF4AD, "File changed while being read."},
        {0x96C29AB, "Invalid network password or certificate mismatch"},
        {0x9724406, "File Input/Output error"}, {0x9AEDF10, "File Input/Output error"},
        {0x9B96A8A, "Handle is still connected"},
        {0x9D80EF8, "Error loading dynamically linked library"}, {0x9E7552D, "Operation cancelled"},
        {0xA1C21E6, "API not initialized"}, {0xA6CA85F, "Invalid tag format"},
        {0xAA9A7B7, "BFST Input/Output error"}, {0xABBFB4B, "Already called"},
        {0xACF4461, "File Input/Output error"}, {0xB03481D, "Handles still allocated"},
        {0xB315FAF, "Matched or newly stored BLOB data is corrupt."}, {0xB7AB478, "Location exists"},
        {0xB81B927, "Invalid network argument"}, {0xC18A87D, "Hash collision detected"},
        {0xC59ABCF, "BFST open error"}, {0xCCCB381, "Virtual server disabled"},
        {0xCFA5328, "Location not found"}, {0xD361465, "Operation not started"},
        {0xD9DB649, "Unknown error"}, {0xDA39414, "Bad settings"}, {0xDAB673F, "Busy"},
        {0xDC3899C, "Operation currently in use"}, {0xE80B2B3, "BLOB not found"},
        {0xE89ADA3, "Bad schema file"}, {0xE8EBF0D, "File Input/Output error"},
        {0xEDDBF1F, "Session error"}, {0xEF751E4, "Internal error"},
        {0xF561F5C, "Parsed blocklets lost"}, {0xF595427, "Invalid handle"},
        {0xF9A52B2, "API already initialized"}, {0xFE07465, "Out of memory"},
        // Not codes at all.
        {0x1, "Unknown error"}, {0xFFFFFFFF, "Unknown error"},
    };
    for (const Row &r : rows) EXPECT_STREQ(bfst2_get_error_string(r.code), r.text) << std::hex << r.code;
}

TEST(ResultCodes, EngineCodeMap) {
    struct Row {
        std::vector<int32_t> engine;
        bfst2_error_t result;
    };
    // Several engine codes can share one result, so the mapping cannot be reversed: 6, 10001 and
    // 50014 all become data corruption, and 13 counts as success along with 0. The last row holds
    // values that belong to no group: 18 and 50018 come just after the highest codes of their
    // ranges, and 10030 is a gap between 10029 and 10031.
    const Row rows[] = {
        {{0, 13}, BFST2_SUCCESS},
        {{1, 10000, 50009}, BFST2_ERROR_INTERNAL},
        {{2, 50006}, BFST2_ERROR_LOCATION_EXISTS},
        {{3, 50005}, BFST2_ERROR_LOCATION_NOT_FOUND},
        {{4}, BFST2_ERROR_BAD_DIRECTORY_SPECIFICATION},
        {{5}, BFST2_ERROR_BLOB_NOT_FOUND},
        {{6, 10001, 50014}, BFST2_ERROR_DATA_CORRUPTION_DETECTED},
        {{7, 50008}, BFST2_ERROR_FEATURE_UNSUPPORTED},
        {{8, 50002, 50003}, BFST2_ERROR_INVALID_ARGUMENT},
        {{9, 10, 10011, 10033}, BFST2_ERROR_BAD_SETTINGS},
        {{11}, BFST2_ERROR_FILE_IO},
        {{12}, BFST2_ERROR_HASH_COLLISION_DETECTED},
        {{14}, BFST2_ERROR_FILE_CHANGED_WHILE_BEING_READ},
        {{15}, BFST2_ERROR_REPLICATE_BEYOND_END_OF_FILE},
        {{16}, BFST2_ERROR_SHARED_MEMORY_DATA_CHANGED},
        {{17}, BFST2_ERROR_TEMPORARILY_UNAVAILABLE},
        {{10002}, BFST2_ERROR_MULTIPLE_CONCURRENT_ACCESS},
        {{10003}, BFST2_ERROR_NOT_FOUND},
        {{10004}, BFST2_ERROR_VERSION_TOO_NEW},
        {{10005}, BFST2_ERROR_VERSION_TOO_OLD},
        {{10006, 10009, 10013, 50010}, BFST2_ERROR_OUT_OF_RESOURCES},
        {{10007}, BFST2_ERROR_IO},
        {{10008}, BFST2_ERROR_OUT_OF_MEMORY},
        {{10010}, BFST2_ERROR_SESSION},
        {{10012, 10018}, BFST2_ERROR_INVALID_TAG_FORMAT},
        {{10014, 50007}, BFST2_ERROR_OUT_OF_DISK_SPACE},
        {{10015}, BFST2_ERROR_FILE_OUT_OF_DISK_SPACE},
        {{10016}, BFST2_ERROR_FULL},
        {{10017, 50013}, BFST2_ERROR_OPERATION_CANCELLED},
        {{10019}, BFST2_ERROR_BUSY},
        {{10020}, BFST2_ERROR_HARDWARE},
        {{10021, 10029, 50004}, BFST2_ERROR_NETWORK},
        {{10022, 10031}, BFST2_ERROR_NETWORK_PROTOCOL},
        {{10023}, BFST2_ERROR_NETWORK_BUSY},
        {{10024}, BFST2_ERROR_NETWORK_CONNECTION_REJECTED},
        {{10025}, BFST2_ERROR_VIRTUAL_SERVER_DISABLED},
        {{10026}, BFST2_ERROR_INVALID_NETWORK_ARGUMENT},
        {{10027, 50017}, BFST2_ERROR_INVALID_NETWORK_PASSWORD},
        {{10028}, BFST2_ERROR_INVALID_SECURITY_METHOD},
        {{10032}, BFST2_ERROR_OPERATION_TIMED_OUT},
        {{50000, 50011, 50015, 50016}, BFST2_ERROR_GENERAL},
        {{50001}, BFST2_ERROR_LOADING_DYNAMICALLY_LINKED_LIBRARY},
        {{50012}, BFST2_ERROR_FEATURE_NOT_CONFIGURED},
        {{-1, 18, 99, 10030, 20000, 50018}, BFST2_ERROR_UNKNOWN},
    };
    for (const Row &r : rows)
        for (int32_t code : r.engine) EXPECT_EQ(bfst2_result_from_error_code(code), r.result) << code;
}

// Code and text are independent: 13 maps to success, and the caller still gets a text, so one that
// releases the text only after a failure would leak it. The result comes from the code in the
// stack, not from the BFST2_ERROR_INTERNAL passed beside it.
TEST_F(Api, StackConversionKeepsTheTextEvenForSuccessCodes) {
    Outcome o = call([](char **t) {
        return bfst2_result_from_error_stack(ml_error_stack_create(13, "Nothing to do."), "bfst2_x",
                                             BFST2_ERROR_INTERNAL, t);
    });
    EXPECT_EQ(o.code, BFST2_SUCCESS);
    EXPECT_EQ(o.text, "bfst2_x() failed: Nothing to do.\n");
    o = call([](char **t) {
        return bfst2_result_from_error_stack(ml_error_stack_create(20000, "Odd."), "bfst2_x", 0, t);
    });
    // This time 0 is passed beside the stack, and the unmapped 20000 still does not turn into
    // success.
    EXPECT_EQ(o.code, BFST2_ERROR_UNKNOWN);
}

// ---- flags ---------------------------------------------------------------------

TEST_F(Api, FlagChecksReportConflictsBeforeInvalidBits) {
    struct Row {
        const char *call;
        uint64_t flags;
        std::string text;
    };
    // For the "start" rows, compare with the mask in the lambda: bit 61 and 0x241 lie inside
    // 0xA0000000003003C3, 0x400 does not. So bit 61 is a valid bit that is refused for lacking its
    // partner, while 0x400 is refused as a bit. Invalid flags are printed with at least eight
    // hexadecimal digits: 0x8 gives 0x00000008, and 0x40000000000 keeps its eleven.
    const Row rows[] = {
        {"close", 0x3, "bfst2_close() failed: BFST2_FLAG_COLOCATED and BFST2_FLAG_BNP can not be specified together."},
        {"close", 0x8, "bfst2_close() failed: Invalid flag encountered '0x00000008'."},
        {"close", 0x30, "bfst2_close() failed: BFST2_FLAG_FOREGROUND and BFST2_FLAG_BACKGROUND can not be specified together."},
        {"close", 0x101, "bfst2_close() failed: BFST2_FLAG_BNP and BFST2_FLAG_SKIP_DEDUPLICATION can not be specified together."},
        {"start", 1ull << 61, "bfst2_store_start() failed: BFST2_FLAG_FILTER_RANDOM must be specified with BFST2_FLAG_FILTER_METADATA."},
        {"start", 0x400, "bfst2_store_start() failed: Invalid flag encountered '0x00000400'."},
        {"start", 0xA000000000300241ull, ""},
        {"open", 0x40000000000ull, "bfst2_open() failed: Invalid flag encountered '0x40000000000'."},
    };
    for (const Row &r : rows) {
        std::string which = r.call;
        // The close and open rows pass a NULL handle and still expect the flag errors, so the
        // flags have to be checked before the handle.
        Outcome o = call([&](char **t) {
            if (which == "close") return bfst2_close(nullptr, r.flags, t);
            if (which == "open") return bfst2_open(nullptr, r.flags, t);
            // The store-start mask, as bfst2_store_start checks it.
            return bfst2_check_flags("bfst2_store_start", r.flags, 0xA0000000003003C3ull, t);
        });
        // An empty text doubles as the mark of a row that must succeed.
        EXPECT_EQ(o.code, r.text.empty() ? BFST2_SUCCESS : BFST2_ERROR_INVALID_ARGUMENT) << r.text;
        EXPECT_EQ(o.text, r.text);
    }
    // Accepted flags pass on to the next check.
    Outcome o = call([](char **t) { return bfst2_open(nullptr, BFST2_FLAG_FOREGROUND, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(o.text, "bfst2_open() failed: Invalid NULL handle.");
}

// ---- tags ------------------------------------------------------------------------

TEST_F(Api, TagCreateBounds) {
    _bfst2_tag_t *tag = nullptr;
    EXPECT_EQ(call([&](char **t) { return bfst2_tag_create(&tag, 255, t); }).code, BFST2_SUCCESS);
    EXPECT_EQ(tag->length, 255);
    bfst2_tag_destroy(tag, nullptr);
    Outcome o = call([&](char **t) { return bfst2_tag_create(&tag, 256, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(o.text, "bfst2_tag_create() failed: Tag length too large, maximum 255 bytes, 256 requested.");
    o = call([&](char **t) { return bfst2_tag_create(nullptr, 20, t); });
    EXPECT_EQ(o.text, "bfst2_tag_create() failed: Parameter \"p_tag\" is NULL.");
}

TEST_F(Api, AsciiToTagAndBack) {
    _bfst2_tag_t *tag = nullptr;
    ASSERT_EQ(bfst2_tag_create(&tag, 20, nullptr), BFST2_SUCCESS);
    // Forty digits for the twenty bytes of the tag, in both cases: reading accepts either, and
    // writing gives capitals.
    std::string good = "ab01cdef0123456789abcdef0123456789ABCDEF";
    struct Row {
        std::string text;
        bfst2_error_t code;
        std::string message;
    };
    // The good row stands last because the tag it fills is used for the conversion back. The
    // others are too short by one, too long by one, or wrong in their last digit. That position
    // matters: a conversion that checks while it writes would have stored nineteen bytes by then.
    const Row rows[] = {
        {good.substr(0, 39), BFST2_ERROR_INVALID_ARGUMENT,
         "bfst2_ascii_to_tag() failed: Input length too short, require 40 bytes."},
        {good + "0", BFST2_ERROR_INVALID_ARGUMENT,
         "bfst2_ascii_to_tag() failed: Input length too long, require 40 bytes."},
        {good.substr(0, 39) + "g", BFST2_ERROR_INVALID_ARGUMENT,
         "bfst2_ascii_to_tag() failed: Value must consist only of hexadecimal digits."},
        {good, BFST2_SUCCESS, ""},
    };
    for (const Row &r : rows) {
        // Refilled for each row, so that 0x5A in the first byte afterwards means that a refused
        // call wrote nothing there.
        memset(tag->bytes, 0x5A, 20);
        Outcome o = call([&](char **t) {
            return bfst2_ascii_to_tag(r.text.data(), static_cast<uint32_t>(r.text.size()), tag, t);
        });
        EXPECT_EQ(o.code, r.code) << r.text;
        EXPECT_EQ(o.text, r.message);
        if (r.code != BFST2_SUCCESS) {
            EXPECT_EQ(tag->bytes[0], 0x5A) << "written before the check";
        }
    }
    EXPECT_EQ(tag->bytes[0], 0xAB);
    EXPECT_EQ(tag->bytes[1], 0x01);
    // One byte longer than the 40 digits and filled with '#', to show whether the call writes past
    // its output.
    char out[41];
    memset(out, '#', sizeof out);
    Outcome o = call([&](char **t) { return bfst2_tag_to_ascii(tag, out, 39, t); });
    EXPECT_EQ(o.text, "bfst2_tag_to_ascii() failed: ASCII output buffer too short, require at least 40 bytes.");
    ASSERT_EQ(bfst2_tag_to_ascii(tag, out, 40, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(std::string(out, 40), "AB01CDEF0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(out[40], '#');  // no NUL
    bfst2_tag_destroy(tag, nullptr);
}

// The contract differs from the public calls tested above: bfst2_ascii_to_tag leaves the tag alone
// when it refuses a text, while these helpers clear their output.
TEST_F(Api, InternalHexHelpersZeroOnFailure) {
    _bfst2_tag_t *tag = nullptr;
    ASSERT_EQ(bfst2_tag_create(&tag, 2, nullptr), BFST2_SUCCESS);
    EXPECT_TRUE(bfst2_tag_from_hex("ab", 2, tag));  // shorter than the tag is fine
    EXPECT_EQ(tag->bytes[0], 0xAB);
    // The call must also wipe the 0xAB left by the one before, so that neither an old nor a
    // half-converted value is taken for a tag.
    EXPECT_FALSE(bfst2_tag_from_hex("zz01", 4, tag));
    EXPECT_EQ(tag->bytes[0], 0);
    EXPECT_FALSE(bfst2_tag_from_hex("0102030405", 10, tag));
    char text[3] = {'x', 'x', 'x'};
    // A two-byte tag needs four digits and there is room for three. The tag is all zero by now, so
    // output that was merely cut short would be three '0' characters; the NUL bytes expected below
    // show that it was cleared instead.
    bfst2_tag_to_hex(tag, text, 3);
    EXPECT_EQ(std::string(text, 3), std::string(3, '\0'));
    bfst2_tag_destroy(tag, nullptr);
}

// ---- credentials and handles ---------------------------------------------------------

TEST_F(Api, CredentialRefusals) {
    _bfst2_credential_t *c = nullptr;
    Outcome o = call([&](char **t) {
        return bfst2_credential_create_password(BFST2_SECURITY_METHOD_TLS_SHA256_AES256, "pw", 0, &c, t);
    });
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(o.text, "bfst2_credential_create_password() failed: The selected security method cannot contain a password.");
    o = call([&](char **t) { return bfst2_credential_create_password(0, "pw", 0, &c, t); });
    EXPECT_EQ(o.text, "bfst2_credential_create_password() failed: The 'security_method' argument does not contain a valid security method.");
    // Method and format are both invalid here, and it is the format that is reported, so it is
    // checked first.
    o = call([&](char **t) {
        return bfst2_credential_create_certificate_files(0, 0, "a", "b", "c", nullptr, 0, &c, t);
    });
    EXPECT_EQ(o.text, "bfst2_credential_create_certificate_files() failed: The 'certificate_format' argument does not contain a valid format.");
    o = call([&](char **t) {
        return bfst2_credential_create_certificate_files(BFST2_SECURITY_METHOD_SHA_AES,
                                                         BFST2_CERTIFICATE_FORMAT_PEM, "a", "b", "c",
                                                         nullptr, 0, &c, t);
    });
    EXPECT_EQ(o.text, "bfst2_credential_create_certificate_files() failed: The selected security method cannot contain certificate files.");
    ASSERT_EQ(bfst2_credential_create_password(BFST2_SECURITY_METHOD_SHA256_AES256, "pw", 0, &c, nullptr),
              BFST2_SUCCESS);
    ASSERT_EQ(bfst2_credential_destroy(c, 0, nullptr), BFST2_SUCCESS);
    o = call([&](char **t) { return bfst2_credential_destroy(nullptr, 0, t); });
    EXPECT_EQ(o.text, "bfst2_credential_destroy() failed: Parameter \"p_credential\" is NULL.");
}

TEST_F(Api, RemotePortsOutsideTheirRangeAreRefused) {
    _bfst2_handle_t *h = nullptr;
    // Cut to 16 bits, -1 would become 65535, 65536 would become 0 and 66598 would become 1062. The
    // last is the port a node text gets by default, so such a mistake would reach a plausible
    // server instead of failing.
    for (int port : {0, -1, 65536, 66598}) {
        Outcome o = call([&](char **t) {
            return bfst2_handle_create_remote("127.0.0.1", port, 0, BFST2_SECURITY_METHOD_NONE, "vs",
                                              "", 0, &h, t);
        });
        EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT) << port;
    }
    ASSERT_EQ(bfst2_handle_create_remote("127.0.0.1", 65535, 0, BFST2_SECURITY_METHOD_NONE, "vs", nullptr,
                                         0, &h, nullptr),
              BFST2_SUCCESS);
    EXPECT_EQ(h->connect_info->port, 65535);
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
}

TEST_F(Api, NodeTexts) {
    struct Row {
        std::string node;
        bfst2_error_t code;
        uint16_t port;
        std::string host, id;
    };
    // A node text is id/method:password@host with an optional :port. Without a port 1062 is used,
    // and the method is read without regard to case. The refused rows have a port that is out of
    // range (66598 would wrap to 1062), an unknown method, no host, a TLS method that cannot take
    // a password, or no text at all. Their port, host and id are not looked at.
    const Row rows[] = {
        {"vs1/SHA256-AES256:s3cret@127.0.0.1", BFST2_SUCCESS, 1062, "127.0.0.1", "vs1"},
        {"vs1/sha256-aes256:s3cret@localhost:2000", BFST2_SUCCESS, 2000, "localhost", "vs1"},
        {"vs1/SHA256-AES256:s3cret@127.0.0.1:66598", BFST2_ERROR_INVALID_ARGUMENT, 0, "", ""},
        {"vs1/NoSuchMethod:s3cret@127.0.0.1", BFST2_ERROR_INVALID_ARGUMENT, 0, "", ""},
        {"vs1/SHA256-AES256:s3cret", BFST2_ERROR_INVALID_ARGUMENT, 0, "", ""},
        {"vs1/TLS-SHA256-AES256:s3cret@127.0.0.1", BFST2_ERROR_INVALID_ARGUMENT, 0, "", ""},
        {"", BFST2_ERROR_INVALID_ARGUMENT, 0, "", ""},
    };
    for (const Row &r : rows) {
        _bfst2_handle_t *h = nullptr;
        Outcome o = call([&](char **t) { return bfst2_handle_create_remote_string(r.node.c_str(), 0, 0, &h, t); });
        EXPECT_EQ(o.code, r.code) << r.node << ": " << o.text;
        // Error messages can end up in logs, so a refused node text must not have its password
        // repeated there.
        EXPECT_EQ(o.text.find("s3cret"), std::string::npos) << o.text;
        if (o.code != BFST2_SUCCESS) continue;
        EXPECT_EQ(h->connect_info->port, r.port);
        EXPECT_STREQ(rope_cstr(h->connect_info->host_name), r.host.c_str());
        EXPECT_STREQ(rope_cstr(h->connect_info->server_id), r.id.c_str());
        EXPECT_STREQ(bp_credential_get_password(h->connect_info->credential), "s3cret");
        EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
    }
}

TEST_F(Api, HandleStatesWithoutAServer) {
    _bfst2_handle_t *h = nullptr;
    ASSERT_EQ(bfst2_handle_create_remote("127.0.0.1", 1062, 0, BFST2_SECURITY_METHOD_NONE, "vs", "", 0,
                                         &h, nullptr),
              BFST2_SUCCESS);
    int32_t state = -1;
    EXPECT_EQ(bfst2_handle_get_state(h, &state, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(state, BFST2_HANDLE_STATE_DISCONNECTED);
    struct Row {
        const char *what;
        bfst2_error_t code;
        std::string text;
    };
    // The rows share one handle and run in order, so none of them may change its state; it is read
    // again after the loop. A disconnected handle counts as closed for "close", and "session"
    // returns the not-connected code although its text says not open.
    const Row rows[] = {
        {"open", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "bfst2_open() failed: The handle is not connected."},
        {"close", BFST2_ERROR_HANDLE_IS_CLOSED, "Handle is closed."},
        {"disconnect", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "bfst2_disconnect() failed: The handle is not connected."},
        {"session", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "bfst2_session_create() failed: The handle is not open."},
        {"tag length", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "bfst2_get_tag_length() failed: The handle is not connected."},
        {"identifier", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "bfst2_handle_get_remote_identifier() failed: This handle must be connected."},
        {"address", BFST2_ERROR_HANDLE_IS_NOT_CONNECTED, "bfst2_handle_get_reported_address() failed: The handle is not connected."},
        {"option too big", BFST2_ERROR_INVALID_ARGUMENT, "bfst2_handle_set_socket_option() failed: Option value exceeds bounds. Value must be between -2147483648 and 2147483647"},
        {"option unknown", BFST2_ERROR_BAD_SETTINGS, "bfst2_handle_set_socket_option() failed: Invalid socket option."},
        {"option", BFST2_SUCCESS, ""},
        {"valid", BFST2_SUCCESS, ""},
    };
    for (const Row &r : rows) {
        std::string w = r.what;
        // Declared outside the lambda because its value is checked after the call: the refused
        // lookup still sets it to "Unknown", so a caller that ignores the error has a text to
        // print.
        const char *identifier = nullptr;
        Outcome o = call([&](char **t) -> bfst2_error_t {
            _bfst2_session_t *s = nullptr;
            int32_t n = 0;
            const char *a = nullptr;
            if (w == "open") return bfst2_open(h, 0, t);
            if (w == "close") return bfst2_close(h, 0, t);
            if (w == "disconnect") return bfst2_disconnect(h, 0, t);
            if (w == "session") return bfst2_session_create(h, 0, &s, t);
            if (w == "tag length") return bfst2_get_tag_length(h, &n, t);
            if (w == "identifier") return bfst2_handle_get_remote_identifier(h, 0, &identifier, t);
            if (w == "address") return bfst2_handle_get_reported_address(h, 0, &a, t);
            // 2147483648 is one more than a signed 32-bit integer can hold. It must reach the
            // range check unshortened, since cut to 32 bits it would turn into -2147483648 and
            // look valid.
            if (w == "option too big")
                return bfst2_handle_set_socket_option(h, BFST2_SOCKET_OPTION_TCP_KEEPCNT, 2147483648ll, 0, t);
            if (w == "option unknown") return bfst2_handle_set_socket_option(h, 42, 1, 0, t);
            if (w == "option")
                return bfst2_handle_set_socket_option(h, BFST2_SOCKET_OPTION_READ_TIMEOUT, 5, 0, t);
            return bfst2_handle_is_valid(h, 0, t);
        });
        EXPECT_EQ(o.code, r.code) << r.what;
        EXPECT_EQ(o.text, r.text) << r.what;
        if (w == "identifier") {
            EXPECT_STREQ(identifier, "Unknown");
        }
    }
    EXPECT_EQ(bfst2_handle_get_state(h, &state, 0, nullptr), BFST2_SUCCESS);
    EXPECT_EQ(state, BFST2_HANDLE_STATE_DISCONNECTED);
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
    // A destroyed handle is no longer known.
    Outcome o = call([&](char **t) { return bfst2_handle_get_state(h, &state, 0, t); });
    // h still holds its old address, so a NULL test is not enough to refuse it: the call has to
    // know which handles exist.
    EXPECT_EQ(o.code, BFST2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(o.text, "bfst2_handle_get_state() failed: Invalid handle.");
}

TEST_F(Api, ClosedPortGivesNetworkErrorAndLeavesTheHandleDisconnected) {
    // The address leaves the port at 0, so bind picks a free one and getsockname tells which.
    // Closing the socket then gives a loopback port that refuses connections, with no server and
    // no fixed number needed.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);  // nothing listens there now
    _bfst2_handle_t *h = nullptr;
    ASSERT_EQ(bfst2_handle_create_remote("127.0.0.1", ntohs(a.sin_port), 0, BFST2_SECURITY_METHOD_NONE,
                                         "vs", "", 0, &h, nullptr),
              BFST2_SUCCESS);
    Outcome o = call([&](char **t) { return bfst2_connect(h, 0x10000, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_NETWORK) << o.text;
    // rfind with start 0 can match only at the beginning, so this tests for a prefix and leaves
    // the rest of the text open.
    EXPECT_EQ(o.text.rfind("bfst2_connect() failed: ", 0), 0u) << o.text;
    int32_t state = -1;
    bfst2_handle_get_state(h, &state, 0, nullptr);
    EXPECT_EQ(state, BFST2_HANDLE_STATE_DISCONNECTED);
    EXPECT_EQ(bfst2_handle_destroy(h, 0, nullptr), BFST2_SUCCESS);
}

// This test program links the plug-in's build of the API (bfst2_remote).
TEST_F(Api, LocalBlockpoolsAreRefusedInThePluginBuild) {
    _bfst2_handle_t *h = nullptr;
    Outcome o = call([&](char **t) { return bfst2_handle_create_local("/tmp/x", 0, 0, &h, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_FEATURE_UNSUPPORTED);
    EXPECT_EQ(o.text, "bfst2_handle_create_local() failed: Blockpool feature is not supported.");
    o = call([&](char **t) { return bfst2_create("/tmp/x", "", 0, t); });
    EXPECT_EQ(o.code, BFST2_ERROR_FEATURE_UNSUPPORTED);
    EXPECT_NE(o.text.find("Blockpool feature is not supported."), std::string::npos) << o.text;
}

TEST_F(Api, SessionAndContextChecks) {
    struct Row {
        const char *what;
        bfst2_error_t code;
        std::string text;
    };
    const Row rows[] = {
        {"session", BFST2_ERROR_INVALID_SESSION, "bfst2_session_start() failed: Invalid NULL session."},
        {"session state", BFST2_ERROR_INVALID_SESSION, "bfst2_session_get_state() failed: Invalid NULL session."},
        {"state out", BFST2_ERROR_INVALID_ARGUMENT, "bfst2_session_get_state() failed: Parameter \"p_session_state\" is NULL."},
    };
    for (const Row &r : rows) {
        std::string w = r.what;
        Outcome o = call([&](char **t) -> bfst2_error_t {
            int32_t state = 0;
            if (w == "session") return bfst2_session_start(nullptr, 0, t);
            if (w == "session state") return bfst2_session_get_state(nullptr, &state, 0, t);
            // Session and output are both NULL, and the output parameter is the one reported, so
            // it is checked first. The row before passes a good output pointer and gets the
            // session error.
            return bfst2_session_get_state(nullptr, nullptr, 0, t);
        });
        EXPECT_EQ(o.code, r.code) << r.what;
        EXPECT_EQ(o.text, r.text) << r.what;
    }
}

// ---- trace ----------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &path) {
    // A line counts once its newline is there. Text after the last newline is dropped, so a
    // half-written trace line does not raise the count.
    std::vector<std::string> out;
    std::string all = test_capture::slurp(path), line;
    for (char c : all) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

TEST_F(Api, TraceLinesGoToTheNamedFileOnly) {
    std::string dir = temp_dir();
    std::string path = dir + "/trace.txt";
    // The API is already initialised when this is set, and the variable changes twice more below,
    // so the API must look at it again for later calls and not just once at the start.
    setenv("BFST2_API_DEBUG_FILE", path.c_str(), 1);
    bfst2_handle_is_valid(nullptr, 0, nullptr);
    std::vector<std::string> lines = lines_of(path);
    // Each API call writes two lines, one on entry and one on return, and the return line shows
    // the code in seven hexadecimal digits. The create and destroy below are two more calls, so
    // the file grows to six lines and index 5 is the last.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(":bfst2_handle_is_valid<-ENTER"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(":bfst2_handle_is_valid->RETURN:\"Invalid handle\"(0xF595427)"), std::string::npos)
        << lines[1];
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    _bfst2_tag_t *tag = nullptr;
    bfst2_tag_create(&tag, 1, nullptr);
    bfst2_tag_destroy(tag, nullptr);
    lines = lines_of(path);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[5].find("bfst2_tag_destroy->RETURN:\"Success\"(0x0000000)"), std::string::npos) << lines[5];

    // A symbolic link is not followed; an unsafe name writes nothing.
    std::string target = dir + "/target.txt", link = dir + "/link.txt";
    test_capture::spit(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("BFST2_API_DEBUG_FILE", link.c_str(), 1);
    bfst2_handle_is_valid(nullptr, 0, nullptr);
    // Had the link been followed, trace lines would stand in the target beside "keep", so
    // comparing the whole content is enough.
    EXPECT_EQ(test_capture::slurp(target), "keep\n");
    setenv("BFST2_API_DEBUG_FILE", "-trace", 1);
    bfst2_handle_is_valid(nullptr, 0, nullptr);
    EXPECT_NE(access("-trace", F_OK), 0);
    // The environment belongs to the whole process: left set, the variable would still be there
    // for later tests in this program.
    unsetenv("BFST2_API_DEBUG_FILE");
    system(("rm -rf " + dir).c_str());
}

// ---- lifecycle -----------------------------------------------------------------------------

TEST(Lifecycle, BeforeInitialiseFinaliseWithHandlesAndInitialiseAgain) {
    // The child starts with a copy of the parent's API state, and the first checks need it
    // uninitialised, so the parent must not have the API initialised when this runs. The body then
    // walks through one life: refused, initialised, held back by a handle, finalised, and
    // initialised once more.
    in_child([]() -> int {
        int failures = 0;
        // GoogleTest's records of a failure would stay in the child and be lost with it, so the
        // checks print to stderr and count. The count decides the exit status that in_child looks
        // at.
        auto expect = [&](bool ok, const char *what) {
            if (!ok) {
                fprintf(stderr, "failed: %s\n", what);
                failures++;
            }
        };
        std::string dir = temp_dir();
        std::string path = dir + "/trace.txt";
        setenv("BFST2_API_DEBUG_FILE", path.c_str(), 1);
        char *text = nullptr;
        expect(bfst2_open(nullptr, 0, &text) == BFST2_ERROR_API_NOT_INITIALIZED, "uninitialised code");
        expect(text && std::string(text) == "bfst2_open() called when API uninitialized.", "uninitialised text");
        bfst2_free_error_string(text);
        // The variable is already set, but a call refused for lack of initialisation leaves no
        // trace file. That is what makes bfst2_initialize the first line of the trace, as checked
        // at the end.
        expect(access(path.c_str(), F_OK) != 0, "no trace before initialisation");
        expect(bfst2_is_initialized() == BFST2_ERROR_API_NOT_INITIALIZED, "is_initialized before");
        expect(std::string(bfst2_get_version_string()) == "API uninitialized", "version before");
        expect(bfst2_free_error_string(nullptr) == BFST2_ERROR_INVALID_ARGUMENT, "free NULL");

        expect(bfst2_initialize(nullptr, nullptr) == BFST2_SUCCESS, "initialise");
        expect(bfst2_is_initialized() == BFST2_SUCCESS, "is_initialized");
        // Reset before each call that should fill it. Otherwise the pointer released after the
        // last call would pass the non-NULL test even if the API set nothing.
        text = nullptr;
        expect(bfst2_initialize("again", &text) == BFST2_ERROR_API_ALREADY_INITIALIZED, "second initialise");
        expect(text && std::string(text) == "bfst2_initialize() called when API already initialized.",
               "second initialise text");
        bfst2_free_error_string(text);
        expect(std::string(bfst2_get_version_string()) != "API uninitialized", "version after");

        _bfst2_handle_t *h = nullptr;
        expect(bfst2_handle_create_remote("127.0.0.1", 1062, 0, BFST2_SECURITY_METHOD_NONE, "vs", "", 0, &h,
                                          nullptr) == BFST2_SUCCESS,
               "create handle");
        text = nullptr;
        // A single handle is enough to hold back finalisation. The refusal must leave the API
        // initialised, or the caller could no longer destroy the handle and try again.
        expect(bfst2_finalize(&text) == BFST2_ERROR_HANDLES_STILL_ALLOCATED, "finalise with a handle");
        expect(text && std::string(text) == "finalise_internal() failed: There are 1 allocated BFST handles.",
               "finalise text");
        bfst2_free_error_string(text);
        expect(bfst2_is_initialized() == BFST2_SUCCESS, "still initialised");
        expect(bfst2_handle_destroy(h, 0, nullptr) == BFST2_SUCCESS, "destroy handle");
        expect(bfst2_finalize(nullptr) == BFST2_SUCCESS, "finalise");
        expect(bfst2_is_initialized() == BFST2_ERROR_API_NOT_INITIALIZED, "finalised");
        expect(bfst2_initialize("BFST_RMAN", nullptr) == BFST2_SUCCESS, "initialise again");
        expect(bfst2_finalize(nullptr) == BFST2_SUCCESS, "finalise again");
        std::vector<std::string> lines = lines_of(path);
        expect(!lines.empty() && lines[0].find("bfst2_initialize<-ENTER") != std::string::npos, "first line");
        // The child leaves through _exit, so the removal that temp_dir() registers for the
        // program's end does not run in it.
        system(("rm -rf " + dir).c_str());
        return failures;
    });
}

// Shared by the test and the callback: setjmp in the test fills it, and it is valid only while the
// function that called setjmp is still running.
jmp_buf g_escape;
int g_failures = 0;  // static: survives the jump
// The jump leaves the assertion handling without returning to it, and the 1 becomes the second
// return value of setjmp.
void escape_callback(void *data, int reserved) { longjmp(g_escape, 1); }

TEST(Lifecycle, AnAssertionCallbackThatEscapesLeavesEveryCallRefused) {
    in_child([]() -> int {
        g_failures = 0;
        // The last argument has to be 0. The refused call does not use up the registration: the
        // next one succeeds, and the third is told that it was already called. All three come
        // before bfst2_initialize, so the callback can be set on an uninitialised API.
        if (bfst2_set_assertion_callback(escape_callback, nullptr, 1) != BFST2_ERROR_INVALID_ARGUMENT) g_failures++;
        if (bfst2_set_assertion_callback(escape_callback, nullptr, 0) != BFST2_SUCCESS) g_failures++;
        if (bfst2_set_assertion_callback(escape_callback, nullptr, 0) != BFST2_ERROR_ALREADY_CALLED) g_failures++;
        if (bfst2_initialize("bfst2_test", nullptr) != BFST2_SUCCESS) g_failures++;
        // setjmp returns 0 on the first pass, and ML_FAIL runs the callback. The jump brings
        // control back to this line with 1, the block is skipped, and the checks below run in the
        // state that the escape left behind.
        if (setjmp(g_escape) == 0) {
            ML_FAIL("Something inside the engine is broken.");
            g_failures++;  // the handler does not return
        }
        char *text = nullptr;
        // The handle is NULL, but the earlier internal error is what must be reported, so that
        // check has to come before a look at the handle.
        if (bfst2_close(nullptr, 0, &text) != BFST2_ERROR_PREVIOUS_INTERNAL_ERROR) g_failures++;
        if (!text || std::string(text) != "bfst2_close() called when a previous BFST API call caused an "
                                          "internal error or assertion failure.")
            g_failures++;
        bfst2_free_error_string(text);
        // There is no way back within the process: finalise and initialise are refused as well, so
        // this test cannot share a process with others that use the API.
        if (bfst2_finalize(nullptr) != BFST2_ERROR_PREVIOUS_INTERNAL_ERROR) g_failures++;
        if (bfst2_initialize("x", nullptr) != BFST2_ERROR_PREVIOUS_INTERNAL_ERROR) g_failures++;
        if (bfst2_is_initialized() != BFST2_ERROR_PREVIOUS_INTERNAL_ERROR) g_failures++;
        // The version call returns a text and no code, so it cannot refuse like the others. It
        // must not claim that the API is uninitialised, since it was initialised before the
        // failure.
        if (std::string(bfst2_get_version_string()) == "API uninitialized") g_failures++;
        return g_failures;
    });
}

}  // namespace
