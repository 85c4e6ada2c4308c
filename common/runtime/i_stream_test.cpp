// Input streams: positions, end of input, look-ahead with echo, stream and
// file sources, and the message records.
#include "common/runtime/i_stream.h"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/containers/file.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using test_capture::messages;

// Drives input streams over a string, a buffer, a rope, another stream, a file and a pipe.
// read_all collects each character with its position, and most sources are given the same four
// characters, so one expected list, kABNC, serves them all. The message test moves the stream
// between messages to tell their recorded positions apart. Expected refusals are read back through
// messages().
class InputStream : public test_capture::BankTest {};

// The defaulted comparison lets whole vectors of these be compared in one expectation.
struct Seen {
    int c;
    uint64_t line, column, offset;
    bool operator==(const Seen &) const = default;
};

std::vector<Seen> read_all(i_stream *s) {
    std::vector<Seen> out;
    // is_at_end loads the character without consuming it, so the character and position taken
    // below belong together.
    while (!is_at_end(s)) {
        Seen x{is_peek(s), is_line(s), is_column(s), is_offset(s)};
        out.push_back(x);
        is_advance(s);
    }
    return out;
}

const std::vector<Seen> kABNC = {{'a', 1, 1, 0}, {'b', 1, 2, 1}, {'\n', 1, 3, 2}, {'c', 2, 1, 3}};

TEST_F(InputStream, PositionsAndEnd) {
    i_stream *s = is_create();
    is_att_string(s, "ab\nc");
    EXPECT_EQ(read_all(s), kABNC);
    EXPECT_EQ(is_peek_or_end(s), IS_END);
    // The end shows as IS_END in one call and as the end character, 0 after attaching, in the
    // other.
    EXPECT_EQ(is_peek(s), 0);
    is_set_eof_char(s, '#');  // changes the current character at the end
    EXPECT_EQ(is_peek(s), '#');
    is_advance(s);  // nothing at the end
    // Four characters were consumed, and advancing at the end does not add to the offset.
    EXPECT_EQ(is_offset(s), 4u);
    EXPECT_TRUE(is_at_space_or_end(s));
    EXPECT_FALSE(is_at_space(s));

    // A buffer source stops at its length even with bytes behind it.
    is_att_buffer(s, "x y", 2);
    // Attaching again put the end character back from '#' to 0.
    EXPECT_EQ(is_eof_char(s), 0);
    EXPECT_EQ(is_take(s), 'x');
    EXPECT_TRUE(is_at_space(s));
    // The length of 2 covers 'x' and the space, so the 'y' is not reached.
    EXPECT_EQ(is_next_or_end(s), IS_END);
    is_destroy(s);
}

TEST_F(InputStream, EchoOncePerCharacterAndStreamSource) {
    rope *text = rope_create_cstr("ab\nc");
    i_stream *inner = is_create();
    is_att_rope(inner, text);
    i_stream *outer = is_create();
    is_att_stream(outer, inner);
    o_stream *echo = os_create();
    rope *echoed = rope_create_cstr(nullptr);
    os_att_rope(echo, echoed);
    is_con(outer, echo);
    EXPECT_TRUE(is_is_con(outer));
    // Three peeks at one position load the character once, hence the single "a" in the echo.
    for (int i = 0; i < 3; ++i) is_peek(outer);
    EXPECT_STREQ(rope_cstr(echoed), "a");
    EXPECT_EQ(read_all(outer), kABNC);
    EXPECT_STREQ(rope_cstr(echoed), "ab\nc");
    // A message on the outer stream is recorded by the inner one too.
    is_add_message(outer, "at end");
    EXPECT_EQ(is_message_count(inner), 1u);
    EXPECT_EQ(is_gms(inner, 1)->line, 2u);
    is_dis(outer);
    // The first call of each pair succeeds and the second is refused, which gives the two reports
    // below.
    is_dis(outer);
    is_con(outer, echo);
    is_con(outer, echo);
    EXPECT_EQ(messages(), (std::vector<std::string>{"is_dis: Output stream is not connected.",
                                                    "is_con: An output stream is already connected."}));
    is_release(outer);
    is_destroy(outer);
    is_destroy(inner);
    os_destroy(echo);
    rope_destroy(echoed);
    // Destroyed after the inner stream, which reads the rope's bytes in place.
    rope_destroy(text);
}

TEST_F(InputStream, Messages) {
    i_stream *s = is_create();
    is_att_string(s, "line one\nline two\n");
    for (int i = 1; i <= 25; ++i) {
        // Messages 1 to 11 are recorded at the first character; from 12 on the stream is on the
        // second character of line two.
        if (i == 12) {
            while (is_peek(s) != '\n') is_advance(s);
            is_advance(s);
            is_advance(s);
        }
        char text[16];
        snprintf(text, sizeof text, "m%d", i);
        is_add_message(s, text);
    }
    EXPECT_EQ(is_message_count(s), 25u);
    const is_message *m20 = is_gms(s, 20);
    ASSERT_NE(m20, nullptr);
    EXPECT_STREQ(rope_cstr(m20->text), "m20");
    EXPECT_EQ(m20->line, 2u);
    EXPECT_EQ(m20->column, 2u);
    EXPECT_EQ(m20->offset, 10u);
    EXPECT_EQ(is_gms(s, 1)->column, 1u);
    // Message 21 was counted but not stored, while 26 and 0 lie outside the count of 25, so the
    // reports differ.
    EXPECT_EQ(is_gms(s, 21), nullptr);
    EXPECT_EQ(is_gms(s, 26), nullptr);
    EXPECT_EQ(is_gms(s, 0), nullptr);
    is_drm(s);
    EXPECT_EQ(messages(), (std::vector<std::string>{"is_gms: Message number is not in [1,IS_MAXMS].",
                                                    "is_gms: Message number is not in [1,n].",
                                                    "is_gms: Message number is not in [1,n].",
                                                    "is_drm: At least one message present."}));
    // Re-attaching frees the old messages and enables recording again.
    is_att_string(s, "z");
    // Accepted this time, since attaching reset the count to 0.
    is_drm(s);
    is_add_message(s, "not kept");
    EXPECT_EQ(is_message_count(s), 1u);
    is_gms(s, 1);
    EXPECT_EQ(messages().back(), "is_gms: Messages are disabled.");
    // A null source is refused before anything changes, so the stream keeps its current
    // attachment.
    is_att(s, nullptr, nullptr, 0);
    EXPECT_EQ(messages().back(), "is_att: Function pointer is NULL!");
    is_destroy(s);
}

TEST_F(InputStream, FileAndPipeSources) {
    file_package_initialise();
    test_tmp::Dir dir("i_stream_test");
    std::string name = dir.at("fileXXXXXX");
    ml_file_handle *tmp = nullptr;
    // The name is passed as writable storage because the call fills in the template; the file is
    // reopened under that name below.
    ASSERT_EQ(file_open_temporary(name.data(), &tmp), nullptr);
    int64_t n;
    // Five bytes are written but four characters are expected back, with 'c' at offset 3.
    ASSERT_EQ(file_write(tmp, "ab\r\nc", 5, &n), nullptr);
    ASSERT_EQ(file_close(tmp), nullptr);
    ml_file_handle *f = nullptr;
    ASSERT_EQ(file_open(&f, name.c_str(), FILE_RDONLY | FILE_TEXT), nullptr);
    i_stream *s = is_create();
    is_att_file(s, f);
    EXPECT_EQ(read_all(s), kABNC);  // the CR of the text file is dropped
    ASSERT_EQ(file_close(f), nullptr);
    unlink(name.c_str());

    // A pipe: the reader waits for the writer, the end is the writer's close.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "ab\nc", 4), 4);
    // With the write end closed, the reader gets the end of input after the four bytes instead of
    // waiting for more.
    close(fds[1]);
    char path[64];
    // Opening the descriptor's path under /proc gives the file layer a named way to the pipe.
    snprintf(path, sizeof path, "/proc/self/fd/%d", fds[0]);
    ASSERT_EQ(file_open(&f, path, FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED), nullptr);
    close(fds[0]);
    is_att_file(s, f);
    EXPECT_EQ(read_all(s), kABNC);
    ASSERT_EQ(file_close(f), nullptr);
    is_destroy(s);
    file_package_finalise();
}

}  // namespace
