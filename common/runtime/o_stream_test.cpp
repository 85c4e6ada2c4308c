// Output streams: the buffering sequence, fan-out order, formatting past the
// stack buffer, and the refusals.
#include "common/runtime/o_stream.h"

#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "common/containers/file.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using test_capture::messages;

// These tests drive the stream through its public calls and look at what arrives in ropes, a
// recording target and a real file. The recorder shows how bytes are grouped into calls, which a
// rope's joined text cannot show. Refusals are checked through the messages the fixture captures,
// so a refused call is expected to return and let the test go on. The tests own the targets and
// release them after detaching them or destroying the stream.
class OutputStream : public test_capture::BankTest {};

// A target that records each call it receives.
struct Recorder {
    std::vector<std::string> calls;
    // The bytes are copied, since the stream reuses its buffer after the call returns.
    static void write(void *o, const void *b, uint64_t n) {
        static_cast<Recorder *>(o)->calls.push_back(std::string(static_cast<const char *>(b), n));
    }
    static void flush(void *o) { static_cast<Recorder *>(o)->calls.push_back("<flush>"); }
};

TEST_F(OutputStream, BufferingSequence) {
    o_stream *s = os_create();
    rope *r = rope_create_cstr(nullptr);
    Recorder rec;
    os_att_rope(s, r);
    os_att(s, &rec, Recorder::write, Recorder::flush);
    os_buf(s, 16);
    std::string a(10, 'a'), b(10, 'b'), c(40, 'c');
    os_write(s, a.data(), 10);
    // 10 of the 16 bytes are used, so nothing has reached the targets.
    EXPECT_EQ(rope_length(r), 0u);
    os_write(s, b.data(), 10);
    // The second 10 bytes did not fit in the 6 left, so the first piece was drained and the second
    // took its place in the buffer.
    EXPECT_STREQ(rope_cstr(r), a.c_str());
    os_write(s, c.data(), 40);
    // 40 bytes exceed the whole buffer: the b piece is drained first, then the c piece goes
    // straight through.
    EXPECT_EQ(std::string(rope_cstr(r)), a + b + c);
    os_write_str(s, "tail");
    // 10 + 10 + 40 + 4 = 64, with "tail" still in the buffer.
    EXPECT_EQ(os_byte_count(s), 64u);  // buffered bytes count too
    os_flush(s);
    EXPECT_EQ(std::string(rope_cstr(r)), a + b + c + "tail");
    // Each drain or direct write shows up as one call, and the flush mark comes last because
    // os_flush drains before it flushes targets.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{a, b, c, "tail", "<flush>"}));
    // Unflushed bytes are dropped by destroy.
    os_write_str(s, "lost");
    os_destroy(s);
    EXPECT_EQ(std::string(rope_cstr(r)), a + b + c + "tail");
    rope_destroy(r);
}

TEST_F(OutputStream, FormsAndRopeData) {
    o_stream *s = os_create();
    rope *r = rope_create_cstr(nullptr);
    os_att_rope(s, r);
    os_write_line(s, "one");
    os_write_be4(s, 0x41424344);
    os_printf(s, "<%d-%s>", 7, "x");
    std::string big(3000, 'z');
    // The result is 3,002 characters with the brackets, so it takes the heap path.
    os_printf(s, "[%s]", big.c_str());  // past the 1,024-byte stack buffer
    os_printf1(s, "{%s}", "arg");
    os_printf1_line(s, "%s!", "end");
    rope *out = rope_create_cstr(nullptr);
    os_get_rope_data(s, r, out);
    EXPECT_EQ(std::string(rope_cstr(out)), "one\nABCD<7-x>[" + big + "]{arg}end!\n");
    EXPECT_TRUE(rope_is_empty(r));
    // The source rope is empty by now but still attached, so the refusal comes from the
    // destination, which holds the text moved above.
    os_get_rope_data(s, r, out);  // destination not empty
    rope *stray = rope_create_cstr(nullptr);
    rope *empty = rope_create_cstr(nullptr);
    os_get_rope_data(s, stray, empty);
    os_det(s, stray);
    os_att(s, s, Recorder::write, nullptr);
    // The first call succeeds and the second is refused, giving a single message.
    os_buf(s, 8);
    os_buf(s, 8);
    // The messages are compared in call order, so moving any refused call above means moving its
    // line here.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "os_get_rope_data: Dest rope isn't empty!",
                              "os_get_rope_data: Rope is not attached to output stream!",
                              "os_det: Argument object is not attached.",
                              "os_att: Attempted to connect an output stream to itself.",
                              "os_buf: Arg is already buffered."}));
    os_det(s, r);
    // With no targets left the bytes are buffered, then drained to nobody; the detached rope must
    // stay empty.
    os_write_str(s, "after");
    os_flush(s);
    EXPECT_TRUE(rope_is_empty(r));
    os_destroy(s);
    for (rope *x : {r, out, stray, empty}) rope_destroy(x);
}

TEST_F(OutputStream, ConcurrentWritesStayWhole) {
    o_stream *s = os_create();
    ASSERT_TRUE(ml_mutex_is_valid(&s->mutex));
    EXPECT_STREQ(ml_mutex_name(&s->mutex), "output stream mutex");
    rope *r = rope_create_cstr(nullptr);
    os_att_rope(s, r);
    // 7 is not a multiple of 5, so a second piece does not fit in the 2 bytes left and forces a
    // drain. A piece split at the buffer's edge would show up below.
    os_buf(s, 7);
    std::vector<std::thread> threads;
    for (char c : {'a', 'b', 'c', 'd'}) {
        threads.emplace_back([s, c] {
            std::string piece(5, c);
            for (int i = 0; i < 200; ++i) os_write(s, piece.data(), piece.size());
        });
    }
    for (auto &t : threads) t.join();
    os_flush(s);
    std::string text = rope_cstr(r);
    // Four threads write 200 pieces of 5 bytes, 4,000 in all. The size must be right before the
    // text is cut into groups of five.
    ASSERT_EQ(text.size(), 4u * 200 * 5);
    for (size_t i = 0; i < text.size(); i += 5) EXPECT_EQ(text.substr(i, 5), std::string(5, text[i]));
    os_destroy(s);
    rope_destroy(r);
}

TEST_F(OutputStream, FileTarget) {
    test_tmp::Dir dir("o_stream_test");
    std::string name = dir.at("fileXXXXXX");
    ml_file_handle *f = nullptr;
    // The temporary open supplies the file's name; the file is closed and opened again by that
    // name to get a buffered handle for writing.
    ASSERT_EQ(file_open_temporary(name.data(), &f), nullptr);
    ASSERT_EQ(file_close(f), nullptr);
    ASSERT_EQ(file_open(&f, name.c_str(), FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY | FILE_BUFFERED),
              nullptr);
    o_stream *s = os_create();
    os_att_file(s, f);
    os_printf(s, "%s=%d\n", "x", 5);
    os_flush(s);  // reaches the file through the handle's own flush
    char buffer[16] = {};
    FILE *in = fopen(name.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Up to 16 bytes are requested, so extra output would be noticed. The zeroed array also ends
    // the 4 bytes read as a string.
    EXPECT_EQ(fread(buffer, 1, sizeof buffer, in), 4u);
    fclose(in);
    EXPECT_STREQ(buffer, "x=5\n");
    // The stream does not close the file, so the test detaches it and later closes the handle
    // itself.
    os_det(s, f);
    os_destroy(s);
    ASSERT_EQ(file_close(f), nullptr);
    unlink(name.c_str());
}

}  // namespace
