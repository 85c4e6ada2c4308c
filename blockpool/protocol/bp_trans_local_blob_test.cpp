// RetrieveLocalBLOB and StoreLocalBLOB end to end: the engine's client
// over loopback TCP against the appliance's service on Blockpools on
// disk, one virtual server with a LocalFileRoot and one without. Files move only beneath the root; a client
// elsewhere, a path outside, through a symbolic link, "-" or a device are
// refused; inside, a stored file retrieves whole and by range, truncated
// when asked.
#include "blockpool/protocol/bp_trans_local_blob.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/bp_service.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "blockpool/protocol/bp_trans.h"
#include "blockpool/protocol/bp_trans_open.h"
#include "blockpool/core/bp_settings.h"
#include "common/network/transact.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_wait.h"

using bp_test::text_of;

namespace {

// One service over a scratch directory, listening on 127.0.0.1 and
// 127.0.0.2: virtual server "default" with LocalFileRoot root/, "plain"
// without one.
class LocalBlob : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(bp_test::make_temp_dir("bp_local_blob"));
        const std::string config = bp_test::make_local_root_service(*dir_, {"/files"});
        // "quick": the rooted server with a short TimeoutMillisecs, the
        // longest a FIFO source may stay silent; "patient": one that waits
        // for a FIFO's writer as long as for any live peer.
        std::string text = test_capture::slurp(config);
        const std::string end = "=====(EndBlockpoolServerConfigV1)=====";
        text.insert(text.find(end), "-----(BeginVirtualServer)-----\nID quick\nDesc Quick\nSecurity None\nBPRootDir " +
                                        *dir_ + "/quick/\nLocalFileRoot " + *dir_ +
                                        "/root/\nTimeoutMillisecs 1500\n-----(EndVirtualServer)-----\n"
                                        "-----(BeginVirtualServer)-----\nID patient\nDesc Patient\nSecurity None\n"
                                        "BPRootDir " + *dir_ + "/patient/\nLocalFileRoot " + *dir_ +
                                        "/root/\nTimeoutMillisecs " + std::to_string(test_wait::kPeerLimitMs) +
                                        "\n-----(EndVirtualServer)-----\n");
        bp_test::write_file(config, text);
        ASSERT_EQ(symlink((*dir_ + "/outside").c_str(), (*dir_ + "/root/dirlink").c_str()), 0);
        appliance::BpOptions o;
        o.listen = {"127.0.0.1", "127.0.0.2"};
        o.port = 0;
        o.port_given = true;
        o.store_dir = *dir_;
        o.config_path = config;
        service_ = new appliance::BpService;
        ASSERT_EQ(service_->start(o), "");
    }
    static void TearDownTestSuite() {
        delete service_;
        system(("rm -rf " + *dir_).c_str());
        delete dir_;
    }
    void SetUp() override { client_ = open("127.0.0.1", "default"); }
    void TearDown() override {
        if (client_ != nullptr) close(client_);
    }

    // A client in a Blockpool transaction on the service at host.
    static bp_client_t *open(const char *host, const char *vserver) {
        bp_client_t *c = bp_client_create();
        EXPECT_EQ(text_of(bp_client_connect(c, host, uint16_t(service_->port()), vserver, nullptr, 0, 10000, false,
                                            true, nullptr, nullptr)),
                  "");
        EXPECT_EQ(text_of(bp_trans_transaction_start_client(bp_client_get_transaction(c))), "");
        return c;
    }
    static void close(bp_client_t *c) {
        ml_error_stack_drop(bp_client_abort(c));
        bp_client_destroy(c);
    }
    static transact_t *t(bp_client_t *c) { return bp_client_get_transaction(c); }
    static std::string in_root(const std::string &name) { return *dir_ + "/root/" + name; }

    // Stores path; the tag on success.
    std::string store(bp_client_t *c, const std::string &path, std::string *tag, uint64_t offset = 0,
                      uint64_t length = 0, bp_statistics_operation_t *operation = nullptr) {
        bp_store_local_file_t file;
        file.path = path.c_str();
        file.file_offset = offset;
        file.length = length;
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        uint8_t bytes[BP_TAG_WIDTH_MAX] = {};
        const uint64_t width = bp_settings_get_tag_width(bp_client_get_settings(c));
        std::string e = text_of(bp_trans_store_local_blob_client(t(c), bp_client_get_server_features(c), &file,
                                                                 &params, &flags, bytes, width, operation));
        if (tag != nullptr) *tag = std::string(reinterpret_cast<char *>(bytes), width);
        return e;
    }
    std::string retrieve(bp_client_t *c, const std::string &path, const std::string &tag, bool random = false,
                         uint64_t offset = 0, uint64_t count = 0, uint64_t file_offset = 0, bool truncate = false) {
        bp_store_local_file_t file;
        file.path = path.c_str();
        file.file_offset = file_offset;
        file.truncate = truncate ? 1 : 0;
        return text_of(bp_trans_retrieve_local_blob_client(t(c), &file, reinterpret_cast<const uint8_t *>(tag.data()),
                                                           tag.size(), random, offset, count, true));
    }
    static bool refused(const std::string &e) { return e.rfind("8: The path \"", 0) == 0; }

    static std::string *dir_;
    static appliance::BpService *service_;
    bp_client_t *client_ = nullptr;
};

std::string *LocalBlob::dir_ = nullptr;
appliance::BpService *LocalBlob::service_ = nullptr;

// Inside the root: a file stored from an offset comes back whole, by
// range at a file offset, and cut behind the data when asked; the store's
// statistics come along.
TEST_F(LocalBlob, StoreAndRetrieveInsideTheRoot) {
    const std::string data = bp_test::random_bytes((1 << 18) + 123, 7);
    bp_test::write_file(in_root("sub/in"), std::string(100, 'h') + data);
    std::string tag;
    bp_statistics_operation_t operation;
    ASSERT_EQ(store(client_, in_root("sub/in"), &tag, 100, 0, &operation), "");
    EXPECT_TRUE(operation.valid);
    EXPECT_EQ(operation.input_bytes, data.size());

    ASSERT_EQ(retrieve(client_, in_root("whole"), tag), "");
    EXPECT_EQ(test_capture::slurp(in_root("whole")), data);

    // A range into an existing file at an offset, the rest of it kept.
    bp_test::write_file(in_root("range"), std::string(3000, 'k'));
    ASSERT_EQ(retrieve(client_, in_root("range"), tag, true, 1000, 500, 10), "");
    EXPECT_EQ(test_capture::slurp(in_root("range")),
              std::string(10, 'k') + data.substr(1000, 500) + std::string(2490, 'k'));
    ASSERT_EQ(retrieve(client_, in_root("range"), tag, true, 1000, 500, 10, true), "");
    EXPECT_EQ(test_capture::slurp(in_root("range")), std::string(10, 'k') + data.substr(1000, 500));
    // A file offset no file can have is refused before the file is touched
    // (its end would wrap past 2^64 and cut the file short).
    EXPECT_EQ(retrieve(client_, in_root("range"), tag, true, 0, 500, uint64_t(1) << 63),
              "8: The file offset 9223372036854775808 is too large.");
    EXPECT_EQ(test_capture::slurp(in_root("range")).size(), 510u);
    // A range past the BLOB's end stops at it.
    ASSERT_EQ(retrieve(client_, in_root("tail"), tag, true, data.size() - 7, 1000), "");
    EXPECT_EQ(test_capture::slurp(in_root("tail")), data.substr(data.size() - 7));

    // A length stores that many bytes.
    std::string part;
    ASSERT_EQ(store(client_, in_root("sub/in"), &part, 100, 4096), "");
    ASSERT_EQ(retrieve(client_, in_root("part"), part), "");
    EXPECT_EQ(test_capture::slurp(in_root("part")), data.substr(0, 4096));
    // The connection goes on after a refusal of a path.
    EXPECT_TRUE(refused(store(client_, "-", nullptr)));
    EXPECT_EQ(text_of(bp_trans_ping_client(t(client_))), "");
}

// Every way out of the root is refused with error 8, and nothing outside
// is read or written.
TEST_F(LocalBlob, PathsOutsideTheRootAreRefused) {
    bp_test::write_file(in_root("f"), "inside");
    std::string tag;
    ASSERT_EQ(store(client_, in_root("f"), &tag), "");
    const std::string paths[] = {
        "-",
        "relative",
        *dir_ + "/outside/secret",
        in_root("../outside/secret"),
        in_root("link"),
        in_root("dirlink/secret"),
        in_root("sub"),
        "/dev/zero",
        *dir_ + "/rootx",
    };
    for (const std::string &path : paths) {
        EXPECT_TRUE(refused(store(client_, path, nullptr))) << path;
        EXPECT_TRUE(refused(retrieve(client_, path, tag))) << path;
    }
    EXPECT_EQ(test_capture::slurp(*dir_ + "/outside/secret"), "secret");
    struct stat st;
    EXPECT_NE(stat((*dir_ + "/rootx").c_str(), &st), 0);
    // A missing file is the store's file error; the session goes on.
    EXPECT_EQ(store(client_, in_root("missing"), nullptr).rfind("11: ", 0), 0u);
    EXPECT_EQ(text_of(bp_trans_ping_client(t(client_))), "");
}

// Without a LocalFileRoot both are refused with 7; a client that is not
// on the server's own address gets 10024 and loses its connection.
TEST_F(LocalBlob, NoRootAndClientsElsewhereAreRefused) {
    bp_test::write_file(in_root("g"), "data");
    bp_client_t *plain = open("127.0.0.1", "plain");
    std::string e = store(plain, in_root("g"), nullptr);
    EXPECT_EQ(e.rfind("7: ", 0), 0u) << e;
    e = retrieve(plain, in_root("h"), std::string(bp_settings_get_tag_width(bp_client_get_settings(plain)), 'x'));
    EXPECT_EQ(e.rfind("7: ", 0), 0u) << e;
    close(plain);

    bp_client_t *elsewhere = open("127.0.0.2", "default");
    e = store(elsewhere, in_root("g"), nullptr);
    EXPECT_EQ(e.rfind("10024: Transaction Store Local from 127.0.0.1 is not allowed.", 0), 0u) << e;
    EXPECT_NE(text_of(bp_trans_ping_client(t(elsewhere))), "");
    close(elsewhere);
    elsewhere = open("127.0.0.2", "default");
    e = retrieve(elsewhere, in_root("h"), std::string(bp_settings_get_tag_width(bp_client_get_settings(elsewhere)), 'x'));
    EXPECT_EQ(e.rfind("10024: ", 0), 0u) << e;
    close(elsewhere);
    struct stat st;
    EXPECT_NE(stat(in_root("h").c_str(), &st), 0);
}

// A FIFO source (allowed by the request) is read as its writer sends; one
// that stays silent, with a writer or without, fails the store once the
// virtual server's TimeoutMillisecs passed, and the session goes on. The
// writer's bytes are stored through "patient", so that only the silences
// meet the short time-out.
TEST_F(LocalBlob, AFifoSourceIsWaitedForAtMostTheTimeout) {
    const std::string fifo = in_root("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bp_client_t *quick = open("127.0.0.1", "quick");
    bp_client_t *patient = open("127.0.0.1", "patient");
    auto store_fifo = [&](bp_client_t *c, std::string *tag) {
        bp_store_local_file_t file;
        file.path = fifo.c_str();
        file.non_regular_allowed = 1;
        file.direct_io = 0;
        bp_blob_store_params_t params;
        bp_blob_store_flags_t flags;
        uint8_t bytes[BP_TAG_WIDTH_MAX] = {};
        const uint64_t width = bp_settings_get_tag_width(bp_client_get_settings(c));
        std::string e = text_of(bp_trans_store_local_blob_client(t(c), bp_client_get_server_features(c), &file,
                                                                 &params, &flags, bytes, width, nullptr));
        if (tag != nullptr) *tag = std::string(reinterpret_cast<char *>(bytes), width);
        return e;
    };

    // A writer that sends its bytes and closes: they are the BLOB.
    const std::string data = bp_test::random_bytes(100000, 11);
    std::thread writer([&] {
        int fd = -1;
        test_wait::until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                         "the server to open the pipe");
        if (fd < 0) return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (size_t at = 0; at < data.size();) {
            ssize_t n = write(fd, data.data() + at, data.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        ::close(fd);
    });
    std::string tag;
    EXPECT_EQ(store_fifo(patient, &tag), "");
    writer.join();
    ASSERT_EQ(retrieve(patient, in_root("from_fifo"), tag), "");
    EXPECT_TRUE(test_capture::slurp(in_root("from_fifo")) == data);

    // Silent: with a writer that holds the FIFO open, and with none.
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "silent writer" : "no writer");
        const int fd = held ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
        const std::string e = store_fifo(quick, nullptr);
        EXPECT_NE(e.find("No data from file \"" + fifo + "\" within 1500 ms."), std::string::npos) << e;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(text_of(bp_trans_ping_client(t(quick))), "") << "the session goes on";
    }
    close(patient);
    close(quick);
}

// Requests written by hand: a shift above 65535 stores unshifted, empty
// direct I/O and block size fields take their defaults; a 4-byte file
// offset, a block size of 0 or above 64 MiB or an unknown filter type is
// malformed and ends the connection without a reply error.
TEST_F(LocalBlob, HandWrittenRequests) {
    const std::string data = bp_test::random_bytes(5000, 9);
    bp_test::write_file(in_root("raw"), data);
    transact_t *tr = t(client_);
    auto yes_no = [&](uint16_t channel, const char *text) { ml_error_stack_drop(tr_write_string(tr, channel, text)); };
    ml_error_stack_drop(tr_write_string(tr, 0, "StoreLocalBLOB"));
    const std::string path = in_root("raw");
    ml_error_stack_drop(tr_write(tr, 1, path.data(), path.size()));
    yes_no(2, "70000");
    ml_error_stack_drop(tr_write_u64(tr, 4, 0));
    ml_error_stack_drop(tr_write_u64(tr, 5, 0));
    ASSERT_EQ(text_of(tr_send_eot(tr)), "");
    ASSERT_EQ(text_of(tr_wait_eot(tr)), "");
    EXPECT_EQ(text_of(bp_trans_receive_error(tr, 0, 1)), "");
    std::string tag(tr_available(tr, 2), '\0');
    tr_read(tr, 2, tag.data(), tag.size());
    ASSERT_EQ(text_of(tr_next(tr)), "");
    ASSERT_EQ(tag.size(), bp_settings_get_tag_width(bp_client_get_settings(client_)));
    ASSERT_EQ(retrieve(client_, in_root("raw.out"), tag), "");
    EXPECT_EQ(test_capture::slurp(in_root("raw.out")), data);

    struct Case {
        const char *name;
        const char *block;
        int offset_bytes;
    };
    const Case cases[] = {{"4-byte file offset", "", 4}, {"block size 0", "0", 8}, {"block size 64 MiB + 1", "67108865", 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bp_client_t *raw = open("127.0.0.1", "default");
        transact_t *rt = t(raw);
        ml_error_stack_drop(tr_write_string(rt, 0, "RetrieveLocalBLOB"));
        const std::string out = in_root("malformed");
        ml_error_stack_drop(tr_write(rt, 2, out.data(), out.size()));
        ml_error_stack_drop(tr_write(rt, 1, tag.data(), tag.size()));
        ml_error_stack_drop(tr_write_string(rt, 3, "File"));
        ml_error_stack_drop(tr_write_string(rt, 6, "No"));
        if (*c.block != '\0') ml_error_stack_drop(tr_write_string(rt, 8, c.block));
        const uint8_t zeros[8] = {};
        ml_error_stack_drop(tr_write(rt, 9, zeros, uint64_t(c.offset_bytes)));
        ASSERT_EQ(text_of(tr_send_eot(rt)), "");
        ASSERT_EQ(text_of(tr_wait_eot(rt)), "");
        EXPECT_EQ(tr_available(rt, 0), 0u);
        ml_error_stack_drop(tr_next(rt));
        EXPECT_NE(text_of(bp_trans_ping_client(rt)), "");
        close(raw);
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0);
    }
    // A filter type the store does not know is malformed too.
    {
        bp_client_t *raw = open("127.0.0.1", "default");
        transact_t *rt = t(raw);
        ml_error_stack_drop(tr_write_string(rt, 0, "StoreLocalBLOB"));
        ml_error_stack_drop(tr_write(rt, 1, path.data(), path.size()));
        ml_error_stack_drop(tr_write_u64(rt, 4, 0));
        ml_error_stack_drop(tr_write_u64(rt, 5, 0));
        ml_error_stack_drop(tr_write_u32(rt, 8, 2));
        ASSERT_EQ(text_of(tr_send_eot(rt)), "");
        ASSERT_EQ(text_of(tr_wait_eot(rt)), "");
        EXPECT_EQ(tr_available(rt, 0), 0u);
        EXPECT_EQ(tr_available(rt, 2), 0u);
        ml_error_stack_drop(tr_next(rt));
        EXPECT_NE(text_of(bp_trans_ping_client(rt)), "");
        close(raw);
    }
    // The default block size and direct I/O (empty fields) retrieve.
    ml_error_stack_drop(tr_write_string(tr, 0, "RetrieveLocalBLOB"));
    const std::string out = in_root("defaults");
    ml_error_stack_drop(tr_write(tr, 2, out.data(), out.size()));
    ml_error_stack_drop(tr_write(tr, 1, tag.data(), tag.size()));
    ml_error_stack_drop(tr_write_string(tr, 3, "File"));
    ml_error_stack_drop(tr_write_string(tr, 6, "Yes"));
    ASSERT_EQ(text_of(tr_send_eot(tr)), "");
    ASSERT_EQ(text_of(tr_wait_eot(tr)), "");
    EXPECT_EQ(text_of(bp_trans_receive_error(tr, 0, 1)), "");
    ASSERT_EQ(text_of(tr_next(tr)), "");
    EXPECT_EQ(test_capture::slurp(out), data);
}

}  // namespace
