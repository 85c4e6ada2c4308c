/*
 * Tests opening a peer's path beneath a root directory, and TLS credentials made from such files.
 * HostPath builds a scratch tree with files, links, a FIFO and a listening socket, and runs its
 * cases twice, once per way of resolving a path. The cases compare the exact refusal text, or read
 * and write through the handle and look at the file afterwards. HostPathCredential makes
 * certificates once for its suite, so its tests share one tree and remove what they add to it.
 */
#include "blockpool/protocol/bp_host_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "common/containers/file.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

using bp_test::text_of;

namespace {

// A scratch tree: root/ holds a file, a sub-directory, a FIFO, a socket
// and symbolic links out of and within the root; outside/ and a sibling
// "rootx" whose name starts like the root's hold files that must stay out
// of reach. Every case runs with openat2 and with the openat walk.
class HostPath : public test_capture::BankTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        test_capture::BankTest::SetUp();
        // The test parameter picks the way of opening: true forces the openat walk.
        bp_host_path_force_walk(GetParam());
        // The socket's path has to fit sun_path with its NUL; the size passed, 11, is the part
        // that comes after the directory.
        dir_ = bp_test::make_temp_dir("bp_host_path", sizeof "/root/sock");
        root_ = dir_ + "/root/";
        // The order matters: "/root" has to exist before "/root/sub".
        for (const char *d : {"/root", "/root/sub", "/outside", "/rootx"}) ASSERT_EQ(mkdir((dir_ + d).c_str(), 0755), 0);
        bp_test::write_file(root_ + "f", "inside");
        bp_test::write_file(root_ + "sub/g", "deeper");
        bp_test::write_file(dir_ + "/outside/secret", "secret");
        bp_test::write_file(dir_ + "/rootx/f", "sibling");
        ASSERT_EQ(symlink((dir_ + "/outside/secret").c_str(), (root_ + "link_out").c_str()), 0);
        // A relative target is looked up from the link's own directory, so this one stays inside
        // the root; the links to outside have absolute targets.
        ASSERT_EQ(symlink("f", (root_ + "link_in").c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (root_ + "dir_out").c_str()), 0);
        ASSERT_EQ(symlink("sub", (root_ + "dir_in").c_str()), 0);
        ASSERT_EQ(mkfifo((root_ + "fifo").c_str(), 0600), 0);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", (root_ + "sock").c_str());
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // With a backlog a connect completes before accept is called, which lets one thread play
        // both ends.
        ASSERT_EQ(listen(listener_, 4), 0);
    }
    void TearDown() override {
        // The switch is process-wide, so leaving it on would send later tests down the walk as
        // well.
        bp_host_path_force_walk(false);
        close(listener_);
        system(("rm -rf " + dir_).c_str());
        // An assertion message captured during the test fails it, even when every expectation
        // held.
        for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
        test_capture::BankTest::TearDown();
    }
    // "" and the handle's content (reads) or the error text.
    std::string open(const std::string &path, bool write, bool non_regular, ml_file_handle **out = nullptr) {
        // Opens path under root_ and returns the error text. With out, the handle goes to the
        // caller, who closes it; without, it is closed here. The length is passed along, so a NUL
        // in path reaches the code under test. Inside the fixture this name hides the system's
        // open, which is therefore written ::open.
        bp_host_path_policy_t policy;
        policy.root = root_.c_str();
        policy.non_regular_allowed = non_regular;
        bp_host_path_access_t access;
        access.write = write;
        ml_file_handle *f = nullptr;
        std::string e = text_of(bp_host_path_open(&policy, path.data(), path.size(), &access, &f));
        if (out != nullptr) {
            *out = f;
        } else if (f != nullptr) {
            EXPECT_EQ(text_of(file_close(f)), "");
        }
        return e;
    }
    // The complete text of a refusal, code included, for a path as the message shows it.
    std::string refused(const std::string &path) { return "8: The path \"" + path + "\" is not allowed."; }

    std::string dir_, root_;
    int listener_ = -1;
};

// Paths that must never be opened, whatever the access and the allowance of
// FIFOs and sockets.
TEST_P(HostPath, PathsOutsideTheRootOrThroughLinksAreRefused) {
    // Each path is tried for reading and writing, with and without the allowance: 15 paths make 60
    // opens. The last one is built with a length of 4, as a plain literal would end at its NUL.
    const std::string cases[] = {
        "-",
        "f",                              // not absolute
        "",                               //
        root_,                            // the root itself
        root_ + "sub",                    // a directory
        root_ + "../outside/secret",      // ".."
        root_ + "sub/../f",               // ".." that would stay inside
        root_ + "link_out",               // symbolic link, last component
        root_ + "link_in",                // even one that stays inside
        root_ + "dir_out/secret",         // symbolic link, middle component
        root_ + "dir_in/g",               //
        dir_ + "/rootx/f",                // starts like the root's name
        dir_ + "/outside/secret",         // elsewhere
        "/etc/passwd",                    //
        root_ + std::string("f\0/x", 4),  // a NUL
    };
    for (const std::string &path : cases) {
        for (bool write : {false, true}) {
            for (bool non_regular : {false, true}) {
                // The message is printed with %s and so ends at the first NUL; a path without one
                // is kept whole.
                const std::string shown = path.substr(0, path.find('\0'));
                EXPECT_EQ(open(path, write, non_regular), refused(shown)) << path << " write " << write;
            }
        }
    }
    // The write attempts above named this file directly, through a link and through "..", so its
    // content shows that none of them reached it.
    EXPECT_EQ(test_capture::slurp(dir_ + "/outside/secret"), "secret");
    struct stat st;
    EXPECT_NE(lstat((dir_ + "/outside/x").c_str(), &st), 0);
}

// Devices never, a FIFO or socket only when allowed; a kernel magic link
// is a symbolic link like any other.
TEST_P(HostPath, DevicesNeverFifosAndSocketsOnlyWhenAllowed) {
    bp_host_path_policy_t dev;
    dev.root = "/dev/";
    // The allowance is on, which shows that it does not extend to character devices.
    dev.non_regular_allowed = true;
    bp_host_path_access_t read;
    ml_file_handle *f = nullptr;
    for (const char *path : {"/dev/zero", "/dev/null"}) {
        EXPECT_EQ(text_of(bp_host_path_open(&dev, path, strlen(path), &read, &f)), refused(path));
        EXPECT_EQ(f, nullptr);
    }
    bp_host_path_policy_t proc;
    proc.root = "/proc/self/";
    // Here root is a magic link to the process's root directory; following it would lead out of
    // /proc/self/.
    const char *magic = "/proc/self/root/etc/passwd";
    EXPECT_EQ(text_of(bp_host_path_open(&proc, magic, strlen(magic), &read, &f)), refused(magic));

    EXPECT_EQ(open(root_ + "fifo", false, false), refused(root_ + "fifo"));
    EXPECT_EQ(open(root_ + "sock", true, false), refused(root_ + "sock"));
    // A FIFO for reading opens without a writer; for writing without a
    // reader it fails at once rather than wait.
    EXPECT_EQ(open(root_ + "fifo", false, true), "");
    // Only the start is compared, since the text after the file name comes from the system; rfind
    // with position 0 matches at the start alone.
    EXPECT_EQ(open(root_ + "fifo", true, true).rfind("11: Unable to open file", 0), 0u);
    // A socket is connected through the descriptor the path gave.
    ml_file_handle *s = nullptr;
    // Succeeds before anyone accepts, as the connection waits in the listener's queue.
    ASSERT_EQ(open(root_ + "sock", true, true, &s), "");
    int peer = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    int64_t n = 0;
    EXPECT_EQ(text_of(file_write(s, "ping", 4, &n)), "");
    char got[4] = {};
    // Written ::read because the local variable read hides the function.
    EXPECT_EQ(::read(peer, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    close(peer);
    EXPECT_EQ(text_of(file_close(s)), "");
}

// Files inside open for reading as found, for writing created when missing
// and never truncated; a missing file read is a file error.
TEST_P(HostPath, FilesInsideOpenForReadingAndWriting) {
    ml_file_handle *f = nullptr;
    // The doubled slash and the "." are dropped while resolving, yet the handle keeps the name as
    // the peer wrote it, as checked below.
    ASSERT_EQ(open(root_ + "sub//./g", false, false, &f), "");
    char buffer[16];
    int64_t n = 0;
    EXPECT_EQ(text_of(file_read(f, buffer, sizeof buffer, &n)), "");
    EXPECT_EQ(std::string(buffer, size_t(n)), "deeper");
    EXPECT_EQ(std::string(file_get_name(f)), root_ + "sub//./g");
    EXPECT_EQ(text_of(file_close(f)), "");

    ASSERT_EQ(open(root_ + "f", true, false, &f), "");
    EXPECT_EQ(text_of(file_write(f, "IN", 2, &n)), "");
    EXPECT_EQ(text_of(file_close(f)), "");
    // Two bytes written over "inside" give "INside": writing starts at offset 0 and the rest of
    // the file stays.
    EXPECT_EQ(test_capture::slurp(root_ + "f"), "INside");

    ASSERT_EQ(open(root_ + "sub/new", true, false, &f), "");
    EXPECT_EQ(text_of(file_write(f, "made", 4, &n)), "");
    EXPECT_EQ(text_of(file_close(f)), "");
    EXPECT_EQ(test_capture::slurp(root_ + "sub/new"), "made");

    EXPECT_EQ(open(root_ + "missing", false, false).rfind("11: Unable to open file \"" + root_ + "missing\"", 0),
              0u);
    // Only the file itself is created for writing; a missing directory on the way is an error.
    EXPECT_EQ(open(root_ + "nodir/new", true, false).rfind("11: Unable to open file", 0), 0u);
    // A policy left at its defaults has no root, so any path gets error 7.
    bp_host_path_policy_t none;
    bp_host_path_access_t read;
    const std::string path = root_ + "f";
    EXPECT_EQ(text_of(bp_host_path_open(&none, path.data(), path.size(), &read, &f)).rfind("7: ", 0), 0u);
    // f still held the address of the handle closed above, so null here shows that the output is
    // cleared even when there is no root.
    EXPECT_EQ(f, nullptr);
}

// Paths relative to the root: the same confinement, and the same files.
TEST_P(HostPath, RelativePaths) {
    bp_host_path_policy_t policy;
    policy.root = root_.c_str();
    bp_host_path_access_t write;
    write.write = true;
    // "a/../../x" is refused for its ".." although a does not exist. "." names the root and "sub/"
    // a directory, while "dir_out/x" would create a file outside if the link were followed.
    const std::string cases[] = {"../x", "/etc/x", "a/../../x", "sub/../f", std::string("f\0x", 3), "",
                                 ".", "link_out", "dir_out/x", "sub/"};
    for (const std::string &path : cases) {
        ml_file_handle *f = nullptr;
        EXPECT_EQ(text_of(bp_host_path_open_relative(&policy, path.data(), path.size(), &write, &f)),
                  refused(path.substr(0, path.find('\0'))))
            << path;
        EXPECT_EQ(f, nullptr);
    }
    ml_file_handle *f = nullptr;
    // The file does not exist yet, so this also covers creation through a relative path.
    ASSERT_EQ(text_of(bp_host_path_open_relative(&policy, "sub/f", 5, &write, &f)), "");
    int64_t n = 0;
    EXPECT_EQ(text_of(file_write(f, "x", 1, &n)), "");
    EXPECT_EQ(text_of(file_close(f)), "");
    EXPECT_EQ(test_capture::slurp(root_ + "sub/f"), "x");
    EXPECT_EQ(test_capture::slurp(dir_ + "/outside/secret"), "secret");
}

// The routine itself: what leaves the directory is EXDEV, a link ELOOP.
TEST_P(HostPath, OpenBeneathReportsEscapesAndLinks) {
    // O_PATH is enough for a descriptor that serves only as the starting directory.
    int dir = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    struct Case {
        const char *path;
        int error;
    };
    // Both ways of opening must give the same errno, since the messages for the peer are chosen by
    // it. An error of 0 stands for a path that opens.
    const Case cases[] = {{"/etc/passwd", EXDEV}, {"../outside/secret", EXDEV}, {"link_out", ELOOP},
                          {"dir_out/secret", ELOOP}, {"link_in", ELOOP}, {"", ENOENT}, {"sub/g", 0}};
    for (const Case &c : cases) {
        // Cleared so that a value left by the previous case cannot pass for the expected one.
        errno = 0;
        int fd = bp_host_path_open_beneath(dir, c.path, O_RDONLY, 0);
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << c.path;
        } else {
            EXPECT_EQ(fd, -1) << c.path;
            EXPECT_EQ(errno, c.error) << c.path;
        }
        if (fd >= 0) close(fd);
    }
    close(dir);
}

// Runs each HostPath test as OpenAt2 (false) and as Walk (true), the names that the lambda below
// gives the two parameters.
INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, HostPath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Walk" : "OpenAt2");
                         });

// TLS credential files a peer names: certificates made once for the suite
// beneath root/, a key of another certificate outside it.
class HostPathCredential : public test_capture::BankTest {
protected:
    // Runs once before the suite's first test, as making certificates for every test would be
    // repeated work.
    static void SetUpTestSuite() {
        dir_ = bp_test::make_temp_dir("bp_host_path_tls");
        root_ = dir_ + "/root/";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/outside").c_str(), 0755), 0);
        ASSERT_TRUE(bp_test::make_certificates(root_)) << test_capture::slurp(root_ + "make.log");
        // Moved out of the root so that a genuine key exists which the policy must not reach.
        ASSERT_EQ(rename((root_ + "elsewhere.key").c_str(), (dir_ + "/outside/elsewhere.key").c_str()), 0);
    }
    static void TearDownTestSuite() { system(("rm -rf " + dir_).c_str()); }
    void TearDown() override {
        for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
        test_capture::BankTest::TearDown();
    }
    // A list in the order CA, certificate, key; the key is the only part that the cases vary.
    static std::string list(const std::string &key) {
        return root_ + "ca.pem:" + root_ + "server.pem:" + key;
    }
    // Static because the suite's set-up and tear-down run without a fixture object.
    static inline std::string dir_, root_;
};

TEST_F(HostPathCredential, FilesAreReadBeneathTheRoot) {
    bp_host_path_policy_t policy;
    policy.root = root_.c_str();
    bp_credential_t *c = nullptr;
    ASSERT_EQ(text_of(bp_host_path_tls_credential(&policy, list(root_ + "server.key").c_str(), &c)), "");
    ASSERT_NE(c, nullptr);
    EXPECT_NE(bp_credential_get_tls_context(c), nullptr);
    EXPECT_EQ(std::string(bp_credential_get_key_file(c)), root_ + "server.key");
    // Three files were given, so the optional fourth, the CRL, is absent.
    EXPECT_EQ(bp_credential_get_crl_file(c), nullptr);
    bp_credential_destroy(c);

    ASSERT_EQ(symlink((root_ + "server.key").c_str(), (root_ + "link.key").c_str()), 0);
    bp_host_path_policy_t none;
    struct Case {
        const bp_host_path_policy_t *policy;
        std::string list, error;
    };
    // The error is compared as a prefix, so "11: " checks the code alone. In the last case the key
    // lies within the root and is read, and the failure comes only when it is matched against the
    // certificate.
    const Case cases[] = {
        {&none, list(root_ + "server.key"), "7: No directory is configured for server-host files."},
        {&policy, list(dir_ + "/outside/elsewhere.key"),
         "8: The path \"" + dir_ + "/outside/elsewhere.key\" is not allowed."},
        {&policy, list(root_ + "link.key"), "8: The path \"" + root_ + "link.key\" is not allowed."},
        {&policy, list(root_ + "../outside/elsewhere.key"),
         "8: The path \"" + root_ + "../outside/elsewhere.key\" is not allowed."},
        {&policy, list(root_ + "missing.key"), "11: "},
        {&policy, root_ + "ca.pem:" + root_ + "server.pem", "8: Not enough files in the credential string."},
        {&policy, list(root_ + "other-ca.key"), "50004: Private key does not match the certificate public key."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.list);
        // Each case starts from null, as the destroy above left the old address in c.
        c = nullptr;
        std::string error = text_of(bp_host_path_tls_credential(k.policy, k.list.c_str(), &c));
        EXPECT_EQ(error.substr(0, k.error.size()), k.error) << error;
        EXPECT_EQ(c, nullptr);
    }
    // The tree is shared with the other test of the suite, so the link must not stay.
    unlink((root_ + "link.key").c_str());

    rope *content = rope_create_cstr("");
    const std::string key = root_ + "server.key";
    // The key file is longer than 100 bytes, and content must stay empty rather than hold the part
    // read so far.
    EXPECT_EQ(text_of(bp_host_path_read(&policy, key.data(), key.size(), 100, content)),
              "8: The file \"" + key + "\" is larger than 100 bytes.");
    EXPECT_EQ(rope_length(content), 0u);
    rope_destroy(content);
}

// A file swapped for a link to another right after its read changes
// nothing: the context is made from what was read through the descriptor,
// while a context made by name afterwards would take the other key.
TEST_F(HostPathCredential, FileSwappedAfterItsReadIsNeverRead) {
    const std::string key = root_ + "swap.key";
    // Works on a copy, as the swap below unlinks the file and the suite's own server.key is still
    // needed.
    ASSERT_EQ(system(("cp " + root_ + "server.key " + key).c_str()), 0);
    // Context of the reader below: the policy to read under, the file to swap, the key to point it
    // at and a count of reads.
    struct Swap {
        bp_host_path_policy_t policy;
        std::string key, other;
        int reads = 0;
    } swap;
    swap.policy.root = root_.c_str();
    swap.key = key;
    swap.other = dir_ + "/outside/elsewhere.key";
    auto read = [](void *context, const char *name, rope *content) {
        auto *s = static_cast<Swap *>(context);
        ++s->reads;
        ml_error_stack *e = bp_host_path_read(&s->policy, name, strlen(name), BP_HOST_PATH_CREDENTIAL_FILE_MAX, content);
        // Swaps the key between its read and the making of the TLS context, the moment when a
        // second open by name would pick up the other key.
        if (e == nullptr && s->key == name) {
            unlink(name);
            EXPECT_EQ(symlink(s->other.c_str(), name), 0);
        }
        return e;
    };
    bp_credential_t *c = nullptr;
    EXPECT_EQ(text_of(bp_credential_create_from_file_list_read(BP_SECURITY_METHOD_TLS_SHA256_AES256,
                                                               BP_CREDENTIAL_FORMAT_FILES, list(key).c_str(), read,
                                                               &swap, &c)),
              "");
    // One read each for the CA, the certificate and the key: no file is fetched twice.
    EXPECT_EQ(swap.reads, 3);
    EXPECT_NE(c, nullptr);
    bp_credential_destroy(c);
    c = nullptr;
    // The counter-check: this variant opens the files by name, follows the link and gets the other
    // key, which proves that the swap was in place.
    std::string by_name = text_of(bp_credential_create_from_file_list(
        BP_SECURITY_METHOD_TLS_SHA256_AES256, BP_CREDENTIAL_FORMAT_FILES, list(key).c_str(), &c));
    EXPECT_NE(by_name.find("Private key does not match"), std::string::npos) << by_name;
    EXPECT_EQ(c, nullptr);
    unlink(key.c_str());
}

}  // namespace
