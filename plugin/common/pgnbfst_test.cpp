// Tests of the Tessel path's BFST transport: the security method and
// virtual server chosen from the flags word, the credential and its link
// secret, busy retries, storing by extents with a small BLOB limit, reading
// back by extents, the space credit, administrator alerts, the error map and
// the failures that latch on an image. The MI peer is the stand-in
// appliance's MI service in this process; the BFST API is the in-memory
// test double.
#include "plugin/common/pgnbfst.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/appliance_state.h"
#include "appliance/mi_service.h"
#include "common/runtime/test_tmp.h"
#include "plugin/common/log.h"
#include "plugin/common/mi_comm.h"
#include "plugin/common/pgnauth.h"
#include "plugin/common/pgnbfst_fake.h"
#include "plugin/common/pgnconfig.h"
#include "transport/ost_mi.h"

namespace fs = std::filesystem;

namespace {

const char kPassword[] = "lnkpassw";
const char kCredential[] = "00112233445566778899AABBCCDDEEFF";

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) b = static_cast<unsigned char>(rng() % 7 == 0 ? 0 : rng());
    return v;
}

// Value of " key=" in a record line.
std::string field(const std::string &line, const std::string &key) {
    const std::string k = " " + key + "=";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    return line.substr(at, line.find(' ', at) - at);
}

int no_exchange(void *, const unsigned char *, size_t, unsigned char *, size_t, size_t *) { return -1; }

// The image's connection without an MI peer: connecting sends no MI message.
class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = test_tmp::make_dir("bfsttest-");
        ASSERT_FALSE(base_.empty());
        pgnconfig_reset();
        pgnconfig_set_base_dir(base_.c_str());
        write_link(std::string("BFST_LINK_PASSWORD=") + kPassword + "\nBFST_LINK_CREDENTIAL=" + kCredential + "\n");
        fake_bfst::reset(true);
        pgnbfst_set_busy_wait(0.01);
        mi_ = ost_mi_client_create(nullptr, nullptr, base_.c_str(), no_exchange, nullptr);
        ASSERT_NE(mi_, nullptr);
    }
    void TearDown() override {
        if (img_.bfst) {
            pgnbfst_disconnect_gp(&img_);
            pgnbfst_finalize_gp(&img_);
        }
        ost_mi_shutdown(mi_);
        pgnconfig_reset();
        EXPECT_EQ(fake_bfst::control().live_objects, 0);
        fs::remove_all(base_);
    }
    void write_link(const std::string &text, mode_t mode = 0600) {
        const std::string p = base_ + "/bfst_link.conf";
        fs::remove(p);
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
    }
    uint32_t connect(uint32_t flags) {
        if (img_.bfst) {
            pgnbfst_disconnect_gp(&img_);
            pgnbfst_finalize_gp(&img_);
        }
        img_ = {};
        img_.file_id = 7;
        img_.mi = mi_;
        img_.flags = flags;
        img_.path_mode = PGNBFST_PATH_MODE_TESSEL;
        EXPECT_EQ(pgnbfst_initialize_gp(&img_, 1000), 0u);
        return pgnbfst_connect_new_session_gp(&img_);
    }
    std::string base_;
    ost_mi_client_t *mi_ = nullptr;
    image_handle img_ = {};
};

TEST_F(Connection, FlagsWordChoosesMethodServerAndSecret) {
    struct Case {
        uint32_t flags;
        uint32_t method;
        const char *server;
        const char *secret;  // null: certificate files
    };
    const Case cases[] = {
        {0x400, BFST2_SECURITY_METHOD_SHA_NONE, "ost-no-encrypt", kPassword},
        {0x0, BFST2_SECURITY_METHOD_SHA_NONE, "hybrid-dedupe-no-encrypt", kPassword},
        {0x2 | 0x4 | 0x400, BFST2_SECURITY_METHOD_SHA_AES, "ost", kPassword},
        {0x2 | 0x4 | 0x8, BFST2_SECURITY_METHOD_SHA_AES, "hybrid-dedupe", kPassword},
        {0x2 | 0x8 | 0x400, BFST2_SECURITY_METHOD_SHA256_AES256, "ost", kCredential},
        {0x2 | 0x8 | 0x20, BFST2_SECURITY_METHOD_SHA256_AES256, "hybrid-dedupe", kCredential},
        {0x2, BFST2_SECURITY_METHOD_SHA256_AES256, "hybrid-dedupe", kCredential},  // fallback
        {0x2 | 0x20 | 0x400, BFST2_SECURITY_METHOD_TLS_SHA256_AES256, "ost", nullptr},
    };
    for (const char *f : {"/cacert.pem", "/cert.pem", "/key.pem"}) std::ofstream(base_ + f) << "x";
    for (const Case &c : cases) {
        fake_bfst::reset();
        ASSERT_EQ(connect(c.flags), 0u) << std::hex << c.flags;
        auto &ctl = fake_bfst::control();
        ASSERT_EQ(ctl.connects.size(), 1u);
        const fake_bfst::Connect &k = ctl.connects[0];
        EXPECT_EQ(k.method, c.method) << std::hex << c.flags;
        EXPECT_EQ(k.serverid, c.server) << std::hex << c.flags;
        EXPECT_EQ(k.port, 1062);
        EXPECT_EQ(k.flags, 0x10000u);
        EXPECT_EQ(k.read_timeout, 600);
        if (c.secret) {
            EXPECT_EQ(k.secret, c.secret);
        } else {
            EXPECT_EQ(k.ca, base_ + "/cacert.pem");
            EXPECT_EQ(k.key, base_ + "/key.pem");
            EXPECT_EQ(k.crl, "");
        }
    }
    // With a revocation list the credential takes four files.
    std::ofstream(base_ + "/crl.pem") << "x";
    fake_bfst::reset();
    ASSERT_EQ(connect(0x2 | 0x20), 0u);
    EXPECT_EQ(fake_bfst::control().connects[0].crl, base_ + "/crl.pem");
}

// A missing, exposed or ill-shaped secret fails the connect with a text
// naming the setting, before any handle exists.
TEST_F(Connection, LinkSecretProblemsFailTheConnect) {
    write_link(std::string("BFST_LINK_PASSWORD=") + kPassword + "\n", 0644);
    EXPECT_EQ(connect(0x400), 0x21E0001Du);
    EXPECT_NE(pgnbfst_connect_problem(&img_).find("BFST_LINK_PASSWORD is exposed"), std::string::npos);
    EXPECT_EQ(fake_bfst::count("bfst2_handle_create_remote_with_credential"), 0);
    write_link(std::string("BFST_LINK_PASSWORD=") + kPassword + "\n");
    EXPECT_EQ(connect(0x2 | 0x8), 0x21E0001Du);  // needs the credential string
    EXPECT_NE(pgnbfst_connect_problem(&img_).find("BFST_LINK_CREDENTIAL is not set"), std::string::npos);
    EXPECT_EQ(connect(0x400), 0u);
    EXPECT_EQ(pgnbfst_connect_problem(&img_), "");
}

// A refused secret, busy answers and other connect failures.
TEST_F(Connection, ConnectFailuresAndBusyRetries) {
    auto &ctl = fake_bfst::control();
    ctl.accepted_secret = "otherpwd";
    EXPECT_EQ(connect(0x400), 0x21E0001Du);
    EXPECT_EQ(ctl.live_objects, 0);  // torn down
    ctl.accepted_secret.clear();

    // Busy twice, then in.
    fake_bfst::reset();
    ctl.busy_left = 2;
    ctl.busy_code = BFST2_ERROR_NETWORK_BUSY;
    EXPECT_EQ(connect(0x400), 0u);
    EXPECT_EQ(fake_bfst::count("bfst2_connect"), 3);

    // With a busy time-out of 0 the loop gives up after the first wait.
    ost_parse_line(nullptr, "DATA_CONNECTION_BUSY_TIMEOUT=0");
    fake_bfst::reset();
    ctl.busy_left = 100;
    ctl.busy_code = BFST2_ERROR_BUSY;
    EXPECT_EQ(connect(0x400), 0x21E00014u);
    EXPECT_EQ(fake_bfst::count("bfst2_connect"), 1);
    EXPECT_EQ(ctl.live_objects, 0);

    // Any other failure is not retried.
    fake_bfst::reset();
    ctl.fail["bfst2_connect"] = {BFST2_ERROR_NETWORK};
    EXPECT_EQ(connect(0x400), 0x21E00016u);
    EXPECT_EQ(fake_bfst::count("bfst2_connect"), 1);
    fake_bfst::reset();
    ctl.fail["bfst2_open"] = {BFST2_ERROR_OUT_OF_MEMORY};
    EXPECT_EQ(connect(0x400), 0x21E00002u);
    EXPECT_EQ(ctl.live_objects, 0);
}

TEST(ErrorMap, Table) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},
        {BFST2_ERROR_OUT_OF_MEMORY, 0x21E00002},
        {BFST2_ERROR_API_NOT_INITIALIZED, 0x21E0000A},
        {BFST2_ERROR_OPERATION_CANCELLED, 0x21E0000E},
        {BFST2_ERROR_BLOB_NOT_FOUND, 0x21E00012},
        // Busy, not a connection failure (MI_STS_EBUSY).
        {BFST2_ERROR_NETWORK_BUSY, 0x21E00005},
        {BFST2_ERROR_BUSY, 0x21E00005},
        {BFST2_ERROR_NETWORK_PROTOCOL, 0x21E00015},
        {BFST2_ERROR_INVALID_NETWORK_PASSWORD, 0x21E0001D},
        // Every out-of-space answer is MI_STS_ENOSPC.
        {BFST2_ERROR_FILE_OUT_OF_DISK_SPACE, 0x21E0001F},
        {BFST2_ERROR_OUT_OF_DISK_SPACE, 0x21E0001F},
        {BFST2_ERROR_OUT_OF_DISK_SPACE_ALT1, 0x21E0001F},
        {BFST2_ERROR_FULL, 0x21E0001F},
        {BFST2_ERROR_NETWORK, 0x21E00016},
        {0x12345678, 0x21E00016},
    };
    for (const auto &c : cases) EXPECT_EQ(pgnbfst_map_error(c.first), c.second) << std::hex << c.first;
}

// ---- against the stand-in MI service ----

class Extents : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = test_tmp::make_dir("bfstext-");
        ASSERT_FALSE(base_.empty());
        pgnconfig_reset();
        pgnconfig_set_base_dir(base_.c_str());
        const std::string link = base_ + "/bfst_link.conf";
        std::ofstream(link) << "BFST_LINK_PASSWORD=" << kPassword << "\n";
        chmod(link.c_str(), 0600);
        fake_bfst::reset(true);
        pgnbfst_set_busy_wait(0.01);
        std::random_device rd;
        addr_ = "127." + std::to_string(100 + rd() % 150) + "." + std::to_string(1 + rd() % 250) + ".1";
        const std::string users = base_ + "/users";
        std::ofstream(users) << "alice:s3cret\n";
        chmod(users.c_str(), 0600);
        ASSERT_EQ(state_.load_users(users), "");
    }
    void TearDown() override {
        close_image();
        if (mi_) ost_mi_shutdown(mi_);
        if (svc_) svc_->stop();
        pgnconfig_reset();
        EXPECT_EQ(fake_bfst::control().live_objects, 0);
        fs::remove_all(base_);
    }
    // Starts the service (with faults) and opens an image of BLOBs of at
    // most limit bytes.
    void start(uint64_t limit, std::map<uint32_t, appliance::MiFault> faults = {}) {
        appliance::MiConfig cfg;
        cfg.listen = {addr_};
        cfg.port = 0;
        cfg.record_path = base_ + "/mi.record";
        cfg.faults = std::move(faults);
        svc_ = std::make_unique<appliance::MiService>(&state_, cfg);
        svc_->set_blob_length([](const std::string &tag, uint64_t *len) {
            auto &ctl = fake_bfst::control();
            std::lock_guard<std::mutex> l(ctl.mu);
            auto it = ctl.blobs.find(tag);
            if (it == ctl.blobs.end()) return false;
            *len = it->second.size();
            return true;
        });
        ASSERT_EQ(svc_->start(), "");
        int err = 0;
        mi_ = ost_mi_session(addr_.c_str(), svc_->port(), nullptr, nullptr, "", false, &err);
        ASSERT_NE(mi_, nullptr) << err;
        ASSERT_EQ(pgnauth_authenticate(mi_, "alice", "s3cret", nullptr), 0);
        // The file is opened on the session's own connection: file messages
        // act only on what their connection opened.
        mi_open_file_req_t req = {};
        req.mode = MI_OPEN_CREATE | MI_OPEN_EXCL;
        char path[] = "generic:/s1/p";
        req.path = path;
        mi_open_file_reply_t reply = {};
        ASSERT_EQ(miSendRequest(mi_, MI_OPEN_FILE, &req, &reply), 0);
        ASSERT_EQ(reply.status, 0);
        id_ = reply.file_id;
        miFreeReply(MI_OPEN_FILE, &reply);
        open_image(limit);
    }
    void open_image(uint64_t limit) {
        img_ = {};
        img_.file_id = id_;
        img_.mi = mi_;
        img_.flags = 0x40 | 0x200 | 0x400 | 0x800;
        img_.path_mode = PGNBFST_PATH_MODE_TESSEL;
        ASSERT_EQ(pgnbfst_initialize_gp(&img_, limit), 0u);
        ASSERT_EQ(pgnbfst_connect_new_session_gp(&img_), 0u);
    }
    uint32_t close_image() {
        if (!img_.bfst) return 0;
        uint32_t rc = pgnbfst_disconnect_gp(&img_);
        pgnbfst_finalize_gp(&img_);
        return rc;
    }
    std::vector<std::string> recorded(const std::string &prefix) const {
        std::ifstream f(base_ + "/mi.record");
        std::vector<std::string> out;
        for (std::string line; std::getline(f, line);)
            if (line.starts_with(prefix + " ")) out.push_back(line);
        return out;
    }
    // The image rebuilt from its extents and the BLOBs they name.
    std::vector<unsigned char> rebuild() {
        appliance::File f;
        EXPECT_TRUE(state_.file(id_, &f));
        std::vector<unsigned char> out;
        auto &ctl = fake_bfst::control();
        for (const auto &[off, e] : f.extents) {
            const auto &b = ctl.blobs.at(e.tag);
            EXPECT_LE(e.tag_offset + e.length, b.size());
            if (out.size() < off + e.length) out.resize(off + e.length);
            memcpy(out.data() + off, b.data() + e.tag_offset, e.length);
        }
        return out;
    }
    std::string base_, addr_;
    appliance::State state_;
    std::unique_ptr<appliance::MiService> svc_;
    ost_mi_client_t *mi_ = nullptr;
    uint64_t id_ = 0;
    image_handle img_ = {};
};

// Writes at 0, across the BLOB limit, after a gap, backward and of length
// 0; the recorded extents rebuild the bytes; reading back by extents gives
// them again with zeros in the hole, one lookup per extent.
TEST_F(Extents, StoreAndReadBack) {
    start(1000);
    const auto d = pattern(2100, 11);
    uint64_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data(), 600, 0, &n), 0u);
    EXPECT_EQ(n, 600u);
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data() + 600, 700, 600, &n), 0u);  // fills BLOB 1
    EXPECT_EQ(recorded("MI_BFST_SET_EXTENT_ACCEL").size(), 1u);
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data() + 2000, 100, 2000, &n), 0u);  // gap: BLOB 2 ends
    EXPECT_EQ(pgnbfst_write_gp(&img_, d.data(), 0, 2100, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(img_.failed);
    ASSERT_EQ(close_image(), 0u);

    auto lines = recorded("MI_BFST_SET_EXTENT_ACCEL");
    ASSERT_EQ(lines.size(), 3u);
    const char *offsets[] = {"0", "1000", "2000"};
    const char *lengths[] = {"1000", "300", "100"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(field(lines[i], "status"), "0") << lines[i];
        EXPECT_EQ(field(lines[i], "offset"), offsets[i]);
        EXPECT_EQ(field(lines[i], "length"), lengths[i]);
        EXPECT_EQ(field(lines[i], "tag_offset"), "0");
        // The ingest counters start again after each extent.
        EXPECT_EQ(field(lines[i], "ingest_data"), lengths[i]);
        EXPECT_EQ(field(lines[i], "vtx"), lengths[i]);
    }
    EXPECT_EQ(recorded("MI_BFST_HOLD_TAG").size(), 3u);
    EXPECT_TRUE(recorded("MI_BFST_DROP_TAG").empty());
    appliance::File f;
    ASSERT_TRUE(state_.file(id_, &f));
    // Held (no Blockpool commit backs them here: none takes a reference).
    EXPECT_EQ(f.unbacked.size(), 3u);
    auto want = d;
    std::fill(want.begin() + 1300, want.begin() + 2000, 0);
    EXPECT_EQ(rebuild(), want);

    // Read it back on a new connection of the same file.
    open_image(1000);
    std::vector<unsigned char> got(2100, 0xAA);
    ASSERT_EQ(pgnbfst_read_gp(&img_, got.data(), 2100, 0, &n), 0u);
    EXPECT_EQ(n, 2100u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(recorded("MI_BFST_GET_EXTENT").size(), 4u);  // three extents and the hole
    // Consecutive reads inside one extent: one lookup, one retrieve context.
    const int creates = fake_bfst::count("bfst2_retrieve_create");
    ASSERT_EQ(pgnbfst_read_gp(&img_, got.data(), 100, 100, &n), 0u);
    ASSERT_EQ(pgnbfst_read_gp(&img_, got.data() + 100, 100, 200, &n), 0u);
    EXPECT_EQ(0, memcmp(got.data(), d.data() + 100, 200));
    EXPECT_EQ(recorded("MI_BFST_GET_EXTENT").size(), 5u);
    EXPECT_EQ(fake_bfst::count("bfst2_retrieve_create"), creates + 1);
    // Past the end: a short count, and nothing stays open.
    ASSERT_EQ(pgnbfst_read_gp(&img_, got.data(), 500, 2050, &n), 0u);
    EXPECT_EQ(n, 50u);
    EXPECT_EQ(0, memcmp(got.data(), d.data() + 2050, 50));
    ASSERT_EQ(close_image(), 0u);
}

// The calls of the test double from the first one named first on.
std::vector<std::string> calls_from(const std::string &first) {
    const auto &calls = fake_bfst::control().calls;
    auto at = std::find(calls.begin(), calls.end(), first);
    return std::vector<std::string>(at, calls.end());
}

// Writes that only go backward or fail latch the image; closing it then
// cancels the open BLOB, finishes and destroys its store, records nothing
// more and releases everything of the connection, whatever state the store
// was left in and whichever of those steps fails.
TEST_F(Extents, FailedWriteLatchesAndCancels) {
    start(1000);
    const auto d = pattern(500, 3);
    const std::vector<std::string> release = {"bfst2_store_cancel", "bfst2_store_finish", "bfst2_store_destroy",
                                              "bfst2_session_finish", "bfst2_session_destroy", "bfst2_disconnect",
                                              "bfst2_handle_destroy", "bfst2_credential_destroy"};
    uint64_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data(), 400, 0, &n), 0u);
    EXPECT_EQ(pgnbfst_write_gp(&img_, d.data(), 10, 100, &n), 0x21E00016u);  // a seek back
    EXPECT_TRUE(img_.failed);
    EXPECT_EQ(close_image(), 0u);
    EXPECT_EQ(calls_from("bfst2_store_cancel"), release);
    EXPECT_EQ(fake_bfst::control().live_objects, 0);
    EXPECT_TRUE(recorded("MI_BFST_SET_EXTENT_ACCEL").empty());
    EXPECT_TRUE(recorded("MI_BFST_HOLD_TAG").empty());

    // A store failure (which leaves the store in error) latches the same
    // way, also when the cancel or the finish fails as well.
    struct Case {
        const char *what;
        std::map<std::string, std::vector<uint32_t>> fail;
        uint64_t offset;  // of the write that fails
    };
    const Case cases[] = {
        {"store failed", {{"bfst2_store_buffer", {BFST2_ERROR_FULL}}}, 100},
        {"seek back, cancel failed", {{"bfst2_store_cancel", {BFST2_ERROR_NETWORK}}}, 0},
        {"store, cancel and finish failed",
         {{"bfst2_store_buffer", {BFST2_ERROR_FULL}}, {"bfst2_store_cancel", {BFST2_ERROR_NETWORK}},
          {"bfst2_store_finish", {BFST2_ERROR_NETWORK}}},
         100},
    };
    for (const Case &c : cases) {
        fake_bfst::reset();
        open_image(1000);
        EXPECT_EQ(pgnbfst_write_gp(&img_, d.data(), 100, 0, &n), 0u) << c.what;
        fake_bfst::control().fail = c.fail;
        EXPECT_NE(pgnbfst_write_gp(&img_, d.data() + 100, 100, c.offset, &n), 0u) << c.what;
        EXPECT_TRUE(img_.failed);
        EXPECT_EQ(close_image(), 0u) << c.what;
        EXPECT_EQ(calls_from("bfst2_store_cancel"), release) << c.what;
        EXPECT_EQ(fake_bfst::control().live_objects, 0) << c.what;
        EXPECT_TRUE(recorded("MI_BFST_SET_EXTENT_ACCEL").empty()) << c.what;
    }

    // An image with no data records no extent.
    const int stores = fake_bfst::count("bfst2_store_create");
    open_image(1000);
    EXPECT_EQ(close_image(), 0u);
    EXPECT_TRUE(recorded("MI_BFST_SET_EXTENT_ACCEL").empty());
    EXPECT_EQ(fake_bfst::count("bfst2_store_create"), stores);
}

// An extent the appliance refuses: the held tag is dropped, the image fails.
TEST_F(Extents, RefusedExtentDropsTheHeldTag) {
    appliance::MiFault refuse;
    refuse.body_status_set = true;
    refuse.body_status = int32_t(0x21E00016);
    start(1000, {{MI_BFST_SET_EXTENT_ACCEL, refuse}});
    const auto d = pattern(300, 4);
    uint64_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data(), 300, 0, &n), 0u);
    EXPECT_EQ(close_image(), 0x21E00016u);
    EXPECT_TRUE(img_.failed);
    auto hold = recorded("MI_BFST_HOLD_TAG"), drop = recorded("MI_BFST_DROP_TAG");
    ASSERT_EQ(hold.size(), 1u);
    ASSERT_EQ(drop.size(), 1u);
    EXPECT_EQ(field(hold[0], "tag"), field(drop[0], "tag"));
    appliance::File f;
    ASSERT_TRUE(state_.file(id_, &f));
    EXPECT_TRUE(f.held_tags.empty());
    EXPECT_TRUE(f.extents.empty());
}

// An extent refused because the appliance counted no reference of the
// BLOB's store for the MI session's address: the image fails with that
// status, its tag is dropped, and the failure text says the connections
// must come from one address.
TEST_F(Extents, AnExtentRefusedForWantOfAReferenceNamesItsCause) {
    appliance::MiFault refuse;
    refuse.body_status_set = true;
    refuse.body_status = int32_t(0x21E00009);
    start(1000, {{MI_BFST_SET_EXTENT_ACCEL, refuse}});
    pgnbfst_clear_failure_text();
    const auto d = pattern(300, 6);
    uint64_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data(), 300, 0, &n), 0u);
    EXPECT_EQ(close_image(), 0x21E00009u);
    EXPECT_TRUE(img_.failed);
    EXPECT_EQ(recorded("MI_BFST_DROP_TAG").size(), 1u);
    EXPECT_NE(pgnbfst_failure_text().find("must reach the appliance from one address"), std::string::npos)
        << pgnbfst_failure_text();
    pgnbfst_clear_failure_text();
}

// A BLOB whose store finish fails: its tag is dropped and no extent recorded.
TEST_F(Extents, FailedFinishDropsTheTag) {
    start(1000);
    const auto d = pattern(300, 5);
    uint64_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data(), 300, 0, &n), 0u);
    fake_bfst::control().fail["bfst2_store_finish"] = {BFST2_ERROR_NETWORK};
    EXPECT_EQ(close_image(), 0x21E00016u);
    EXPECT_EQ(recorded("MI_BFST_DROP_TAG").size(), 1u);
    EXPECT_TRUE(recorded("MI_BFST_SET_EXTENT_ACCEL").empty());
}

// A hold the appliance refuses or never answers: the BLOB is not finished
// (no commit takes a reference no record names), its store is cancelled,
// finished as cancelled and destroyed, nothing is recorded and the image
// fails with the hold's status. A confirmed hold is followed by the commit.
class Hold : public Extents {
  protected:
    // Stores one BLOB with the hold answered as the fault says; the status
    // of the close that finishes it.
    uint32_t store_one(std::map<uint32_t, appliance::MiFault> faults) {
        start(1000, std::move(faults));
        const auto d = pattern(300, 8);
        uint64_t n = 0;
        EXPECT_EQ(pgnbfst_write_gp(&img_, d.data(), 300, 0, &n), 0u);
        return close_image();
    }
    void expect_cancelled() {
        EXPECT_TRUE(img_.failed);
        EXPECT_TRUE(fake_bfst::control().commits.empty());
        // Tagged, held (the hold failed), then cancelled: the one finish
        // ends a cancelled store.
        const std::vector<std::string> after_tag = {"bfst2_store_tag", "bfst2_tag_to_ascii", "bfst2_store_cancel",
                                                    "bfst2_store_finish", "bfst2_store_destroy",
                                                    "bfst2_session_finish"};
        auto calls = calls_from("bfst2_store_tag");
        ASSERT_GE(calls.size(), after_tag.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + long(after_tag.size())), after_tag);
        EXPECT_EQ(fake_bfst::count("bfst2_store_finish"), 1);
        EXPECT_EQ(fake_bfst::control().live_objects, 0);
        EXPECT_EQ(recorded("MI_BFST_HOLD_TAG").size(), 1u);
        EXPECT_TRUE(recorded("MI_BFST_SET_EXTENT_ACCEL").empty());
    }
};

TEST_F(Hold, RefusedHoldCancelsTheStore) {
    appliance::MiFault refuse;
    refuse.body_status_set = true;
    refuse.body_status = int32_t(0x21E00016);
    EXPECT_EQ(store_one({{MI_BFST_HOLD_TAG, refuse}}), 0x21E00016u);
    expect_cancelled();
    EXPECT_TRUE(recorded("MI_BFST_DROP_TAG").empty());  // nothing held: nothing to give back
    appliance::File f;
    ASSERT_TRUE(state_.file(id_, &f));
    EXPECT_TRUE(f.extents.empty());
    EXPECT_TRUE(f.held_tags.empty());
}

TEST_F(Hold, UnansweredHoldCancelsTheStore) {
    appliance::MiFault hang_up;
    hang_up.close = true;
    EXPECT_NE(store_one({{MI_BFST_HOLD_TAG, hang_up}}), 0u);
    expect_cancelled();
}

TEST_F(Hold, ConfirmedHoldIsFollowedByTheCommit) {
    EXPECT_EQ(store_one({}), 0u);
    EXPECT_FALSE(img_.failed);
    ASSERT_EQ(fake_bfst::control().commits.size(), 1u);
    EXPECT_EQ(fake_bfst::count("bfst2_store_cancel"), 0);
    const auto hold = recorded("MI_BFST_HOLD_TAG");
    ASSERT_EQ(hold.size(), 1u);
    EXPECT_EQ(field(hold[0], "tag"), fake_bfst::control().commits[0]);
}

// One MI_CHECK_SPACE covers a BLOB's worth of data; a larger request asks
// until it is covered.
TEST_F(Extents, SpaceCredit) {
    start(1000);
    EXPECT_EQ(pgnbfst_check_space(&img_, 400), 0u);
    EXPECT_EQ(recorded("MI_CHECK_SPACE").size(), 1u);
    EXPECT_EQ(pgnbfst_check_space(&img_, 600), 0u);
    EXPECT_EQ(recorded("MI_CHECK_SPACE").size(), 1u);
    EXPECT_EQ(img_.space_credit, 0u);
    EXPECT_EQ(pgnbfst_check_space(&img_, 2500), 0u);
    EXPECT_EQ(recorded("MI_CHECK_SPACE").size(), 4u);
    EXPECT_EQ(img_.space_credit, 500u);
    state_.set_refuse_space(true);
    EXPECT_EQ(pgnbfst_check_space(&img_, 600), 0x21E0001Fu);
}

// Slow calls raise alerts: flags 1 up to the limit, 9 after it; the
// appliance's "disabled" answer stops them for the image.
TEST_F(Extents, AdminAlertsForSlowCalls) {
    ost_parse_line(nullptr, "ADMIN_ALERT_TIME=1");
    start(100);
    fake_bfst::control().delay["bfst2_session_start"] = 1.0;
    const auto d = pattern(300, 6);
    uint64_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data(), 200, 0, &n), 0u);  // two BLOBs
    auto alerts = recorded("MI_ADMIN_ALERT");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(field(alerts[0], "flags"), "1");
    EXPECT_EQ(field(alerts[1], "flags"), "9");
    EXPECT_EQ(field(alerts[0], "elapsed"), "1");
    EXPECT_NE(alerts[0].find("bfst2_session_start"), std::string::npos);
    EXPECT_EQ(img_.alert_count, 2u);
    close_image();
}

TEST_F(Extents, DisabledAlertsStop) {
    ost_parse_line(nullptr, "ADMIN_ALERT_TIME=1");
    appliance::MiFault disabled;
    disabled.body_status_set = true;
    disabled.body_status = int32_t(0x21E0003D);
    start(100, {{MI_ADMIN_ALERT, disabled}});
    fake_bfst::control().delay["bfst2_session_start"] = 1.0;
    const auto d = pattern(300, 7);
    uint64_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(&img_, d.data(), 200, 0, &n), 0u);
    EXPECT_EQ(recorded("MI_ADMIN_ALERT").size(), 1u);
    EXPECT_EQ(img_.flags & 0x800u, 0u);
    EXPECT_EQ(img_.alert_count, 0u);
    const auto *m = pgnbfst_profile(&img_, PROF_SESSION_START);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->calls, 2u);
    EXPECT_GE(m->seconds, 2.0);
    close_image();
}

}  // namespace
