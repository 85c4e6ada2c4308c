// Background writer and reader threads: data through a file in chunks, the
// latched error handed out once, the refusals while busy, in error or at the
// end of the file, and destroying an idle thread.
#include "common/runtime/rw_thread.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/containers/file.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using test_capture::messages;

// Runs real worker threads against files in a scratch folder and against a pipe, checking both the
// data and the exact refusal messages. Each test opens a handle, creates a thread on it, exchanges
// requests and waits, then destroys the thread before closing the handle. The fixture starts the
// memory bank, file and thread packages in that order and ends them in reverse, so the base class
// can compare allocated bytes once the rest is gone. Refusals are provoked inside a Capture scope,
// which records reports instead of letting them end the run.
class RwThread : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        // The capture_ member of BankTest has already installed the recording handler, so it is
        // taken out again here.
        ml_assertion_set_handler(nullptr);  // an unexpected report is fatal
        file_package_initialise();
        ml_thread_package_init();
        ASSERT_FALSE(dir_.path().empty());
        path_ = std::string(dir_) + "/data";
    }
    void TearDown() override {
        ml_thread_package_fini();
        file_package_finalise();
        BankTest::TearDown();
    }
    // A failed open is recorded without stopping the test, and its error is destroyed so that it
    // does not also show up as leaked bytes.
    ml_file_handle *open(uint32_t flags) {
        ml_file_handle *f = nullptr;
        ml_error_stack *e = file_open(&f, path_.c_str(), flags);
        EXPECT_EQ(e, nullptr);
        if (e != nullptr) ml_error_stack_destroy(e);
        return f;
    }
    test_tmp::Dir dir_{"rw_thread"};
    std::string path_;
};

TEST_F(RwThread, WriteThenReadBackInChunks) {
    ml_file_handle *f = open(FILE_WRONLY | FILE_CREATE | FILE_BINARY);
    write_thread *w = nullptr;
    ASSERT_EQ(write_thread_create(&w, nullptr, f), nullptr);
    std::string expected;
    // The chunks are 1000 to 1009 bytes long, 10045 in all, each of one letter from a to j. A
    // lost, repeated or swapped chunk therefore changes the text compared below.
    for (int i = 0; i < 10; i++) {
        std::string chunk(1000 + i, static_cast<char>('a' + i));
        write_thread_write(w, chunk.data(), chunk.size());
        EXPECT_EQ(write_thread_length(w), chunk.size());
        ASSERT_EQ(write_thread_wait(w), nullptr);  // chunk stays alive until here
        expected += chunk;
    }
    // The worker uses the handle, so the thread goes before the file is closed.
    write_thread_destroy(w);
    ASSERT_EQ(file_close(f), nullptr);

    f = open(FILE_RDONLY | FILE_BINARY);
    read_thread *r = nullptr;
    ASSERT_EQ(read_thread_create(&r, nullptr, f), nullptr);
    std::string got;
    std::vector<char> buffer(4096);
    // With full reads, the 10045 bytes arrive as 4096, 4096 and 1853, and a fourth load returns 0
    // bytes and the end of the file.
    for (;;) {
        read_thread_load(r, buffer.data(), buffer.size());
        // Both start with values that wait has to overwrite, so an output left untouched would
        // show.
        uint64_t n = 99;
        bool eof = true;
        ASSERT_EQ(read_thread_wait(r, &n, &eof), nullptr);
        got.append(buffer.data(), n);
        if (eof) {
            EXPECT_EQ(n, 0u);
            break;
        }
    }
    EXPECT_EQ(got, expected);
    {
        // The worker has left its loop by now; the load is refused in the owner's thread and
        // nothing is handed over.
        test_capture::Capture capture;
        read_thread_load(r, buffer.data(), buffer.size());
        EXPECT_EQ(messages(), std::vector<std::string>{"Attempt to load after reaching EOF."});
    }
    read_thread_destroy(r);
    ASSERT_EQ(file_close(f), nullptr);
}

TEST_F(RwThread, FailedWriteIsLatchedOnce) {
    // The file must exist beforehand, since the open below does not ask for creation. The
    // read-only handle then makes the write fail.
    test_capture::spit(path_, "x");
    ml_file_handle *f = open(FILE_RDONLY | FILE_BINARY);
    write_thread *w = nullptr;
    ASSERT_EQ(write_thread_create(&w, nullptr, f), nullptr);
    write_thread_write(w, "data", 4);
    ml_error_stack *e = write_thread_wait(w);
    ASSERT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    // The first wait took the error over and cleared it, so this one returns null at once. The
    // error flag itself stays up, which is why the next write is still refused.
    EXPECT_EQ(write_thread_wait(w), nullptr);
    {
        test_capture::Capture capture;
        write_thread_write(w, "data", 4);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                  "write_thread_write: Attempt to write when thread is in error."});
    }
    write_thread_destroy(w);
    ASSERT_EQ(file_close(f), nullptr);

    // A read thread on a write-only handle fails its first load.
    f = open(FILE_WRONLY | FILE_BINARY);
    read_thread *r = nullptr;
    ASSERT_EQ(read_thread_create(&r, nullptr, f), nullptr);
    char buffer[8];
    read_thread_load(r, buffer, sizeof buffer);
    // Left unset on purpose of the call: wait assigns both outputs before anything else.
    uint64_t n;
    bool eof;
    e = read_thread_wait(r, &n, &eof);
    ASSERT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    {
        test_capture::Capture capture;
        read_thread_load(r, buffer, sizeof buffer);
        EXPECT_EQ(messages(), std::vector<std::string>{"Attempt to load when thread is in error."});
    }
    read_thread_destroy(r);
    ASSERT_EQ(file_close(f), nullptr);
}

TEST_F(RwThread, BusyWhileAWriteBlocks) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char proc[64];
    // Opening the pipe's write end by its path gives the file layer a descriptor of its own. The
    // original can then be closed, leaving the handle as the only writer, so closing the handle is
    // what ends the reader's loop.
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fds[1]);
    ml_file_handle *f = nullptr;
    ASSERT_EQ(file_open(&f, proc, FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED), nullptr);
    ::close(fds[1]);
    write_thread *w = nullptr;
    ASSERT_EQ(write_thread_create(&w, nullptr, f), nullptr);
    std::string big(1 << 20, 'p');  // more than the pipe holds: the write blocks
    // Nobody reads the pipe yet, so the 1048576 bytes cannot all go in and the worker is certain
    // to be busy during the check below.
    write_thread_write(w, big.data(), big.size());
    {
        test_capture::Capture capture;
        write_thread_write(w, "x", 1);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                  "write_thread_write: Attempt to write when thread is busy."});
    }
    // Started only after the busy check, as draining earlier could let the write finish first. The
    // total also proves that the refused one-byte write added nothing.
    std::thread drain([r = fds[0]] {
        std::vector<char> b(65536);
        size_t total = 0;
        ssize_t n;
        while ((n = read(r, b.data(), b.size())) > 0) total += static_cast<size_t>(n);
        EXPECT_EQ(total, size_t{1} << 20);
    });
    EXPECT_EQ(write_thread_wait(w), nullptr);
    write_thread_destroy(w);
    // Must come before the join: the reader stops only when read returns 0, and that needs the
    // last write end closed.
    ASSERT_EQ(file_close(f), nullptr);
    drain.join();
    ::close(fds[0]);
}

TEST_F(RwThread, DestroyIdleThreadsWithoutIo) {
    ml_file_handle *f = open(FILE_WRONLY | FILE_CREATE | FILE_BINARY);
    write_thread *w = nullptr;
    read_thread *r = nullptr;
    ASSERT_EQ(write_thread_create(&w, nullptr, f), nullptr);
    // A reader on a write-only handle is fine here because no load is ever made.
    ASSERT_EQ(read_thread_create(&r, nullptr, f), nullptr);
    // Both workers are blocked waiting for a first request, so destroy has to wake them with the
    // stop flag set, or the join would hang.
    write_thread_destroy(w);
    read_thread_destroy(r);
    ASSERT_EQ(file_close(f), nullptr);
    EXPECT_EQ(test_capture::slurp(path_), "");
    test_capture::Capture capture;
    // A null thread is reported and otherwise ignored, each kind with its own message.
    write_thread_destroy(nullptr);
    read_thread_destroy(nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{"write_thread_check: Thread is NULL.",
                                                    "Thread is NULL."}));
}

}  // namespace
