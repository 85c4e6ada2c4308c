// Network-node arguments: the connection-string table, the documented
// refusals with their exact lines, memory limits, bounded numbers, and no
// credential in anything written.
#include "common/containers/ml_arg.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "common/containers/comline.h"
#include "common/runtime/dg.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Output stream into a string, and the result ropes of one parse.
class Args : public test_capture::BankTest {
protected:
    // The base fixture starts first here and is taken down last in TearDown, so every rope, the
    // stream and the command line live within its span. Attaching text_ to out_ makes whatever the
    // tested functions print readable through written().
    void SetUp() override {
        test_capture::BankTest::SetUp();
        text_ = rope_create_cstr("");
        out_ = os_create();
        os_att_rope(out_, text_);
        // The loop variable is a reference to the pointer, because a copy would leave the array
        // itself full of nulls.
        for (auto *&r : ropes_) r = rope_create_cstr("");
        cl_ = cl_create();
    }
    void TearDown() override {
        // The rope is detached before either side is destroyed, so the stream does not hold a rope
        // that is already gone.
        os_det(out_, text_);
        os_destroy(out_);
        rope_destroy(text_);
        for (auto *r : ropes_) rope_destroy(r);
        cl_destroy(cl_);
        test_capture::BankTest::TearDown();
    }
    // Reading consumes: the stream is flushed so that buffered text reaches the rope, the text is
    // copied out, and the rope is emptied. A second call with nothing printed in between returns
    // an empty string, so a test that needs the text twice must keep the result.
    std::string written() {
        os_flush(out_);
        std::string s = rope_cstr(text_);
        rope_clear(text_);
        return s;
    }
    // Restores the state the parsers require, which is empty result ropes, and drops text left by
    // an earlier call. The port goes back to 1062 so that a case without a port can show that the
    // value was left alone.
    void clear() {
        for (auto *r : ropes_) rope_clear(r);
        tally_ = dg_tuple{};
        port_ = 1062;
        empty_ = false;
        written();
    }
    // Clears first, so each call stands alone and a loop can run many cases in one test. The
    // results stay in the fixture until the next call. The fixed description and letter are what
    // the expected messages quote.
    bool node(const char *text, uint32_t mode = ML_ARG_NO_PATH) {
        clear();
        return ml_arg_parse_node(out_, &tally_, "Network (N) argument", id(), method(), domain(),
                                 &port_, credential(), path(), &empty_, mode, 'N', text);
    }
    std::string first_line() {
        std::string s = written();
        // Without a newline, find returns npos and substr then yields the whole text. The lines
        // after the first are discarded with it, since written() has emptied the rope.
        return s.substr(0, s.find('\n'));
    }
    // These accessors fix the slot of each result in ropes_; SetUp, clear and TearDown treat the
    // five slots alike.
    rope *id() { return ropes_[0]; }
    rope *method() { return ropes_[1]; }
    rope *domain() { return ropes_[2]; }
    rope *credential() { return ropes_[3]; }
    rope *path() { return ropes_[4]; }
    // Uses a stream and rope of its own, so it can be called inside an expectation without mixing
    // the help into text_.
    std::string help0() {
        o_stream *o = os_create();
        rope *r = rope_create_cstr("");
        os_att_rope(o, r);
        ml_arg_network_help(o, 0, 'N');
        os_flush(o);
        std::string s = rope_cstr(r);
        os_det(o, r);
        os_destroy(o);
        rope_destroy(r);
        return s;
    }

    rope *text_ = nullptr;
    o_stream *out_ = nullptr;
    rope *ropes_[5] = {};
    comline *cl_ = nullptr;
    dg_tuple tally_{};
    uint16_t port_ = 1062;
    bool empty_ = false;
};

// Each row gives a valid string and all it must produce. Fields the text omits must stay empty,
// and the port must stay at 1062.
TEST_F(Args, ConnectionStrings) {
    struct Case {
        const char *text;
        uint32_t mode;
        const char *id, *method, *domain, *credential, *path;
        uint16_t port;
        // True only for a credential colon with nothing after it, as in "id/sha-aes:@host"; a
        // plain "host" has an empty credential too but leaves this false.
        bool empty;
    };
    const Case cases[] = {
        {"vault1/SHA256-AES256:pw@backup.example.com:2000", 0, "vault1", "SHA256-AES256",
         "backup.example.com", "pw", "", 2000, false},
        {"id/sha-aes:@host", 0, "id", "sha-aes", "host", "", "", 1062, true},
        {"host", 0, "", "", "host", "", "", 1062, false},
        {":c:o:l@10.0.0.1", 0, "", "", "10.0.0.1", "c:o:l", "", 1062, false},
        {"my id@h-1", 0, "my id", "", "h-1", "", "", 1062, false},
        {"[fe80::1]:8080", 0, "", "", "fe80::1", "", "", 8080, false},
        {"@[::1]/d/", 2, "", "", "::1", "", "/d/", 1062, false},
        {"host/report.txt", 1, "", "", "host", "", "report.txt", 1062, false},
        {"host//var/x", 1, "", "", "host", "", "/var/x", 1062, false},
        {"host:99/a/b", 3, "", "", "host", "", "/a/b", 99, false},
        {"host/", 3, "", "", "host", "", "/", 1062, false},
    };
    for (const auto &c : cases) {
        // The message operands are evaluated only on failure, so on success the text is not
        // consumed here and the last check of the loop can still prove that nothing was printed.
        ASSERT_TRUE(node(c.text, c.mode)) << c.text << "\n" << written();
        EXPECT_STREQ(rope_cstr(id()), c.id) << c.text;
        EXPECT_STREQ(rope_cstr(method()), c.method) << c.text;
        EXPECT_STREQ(rope_cstr(domain()), c.domain) << c.text;
        EXPECT_STREQ(rope_cstr(credential()), c.credential) << c.text;
        EXPECT_STREQ(rope_cstr(path()), c.path) << c.text;
        EXPECT_EQ(port_, c.port) << c.text;
        EXPECT_EQ(empty_, c.empty) << c.text;
        EXPECT_EQ(written(), "");
    }
}

// Every refusal must print its own lines followed by the help text, count one severe error and
// leave the domain empty.
TEST_F(Args, RefusedConnectionStrings) {
    struct Case {
        const char *text;
        uint32_t mode;
        std::string lines;  // before the help text
    };
    // Each row breaks one rule. "[fe80:1]" has too few groups and no "::" to stand for the rest,
    // "[fe80::g]" has a digit that is not hexadecimal, and "host/x" is refused because mode 0
    // allows no path.
    const Case cases[] = {
        {"a@b@c", 0, "S: Network (N) argument contains more than one @ character.\n"},
        {"i*d@h", 0,
         "S: Network (N) argument's serverid field contains an invalid character.\n"
         "   The server ID must consist only of letters, decimal digits,\n"
         "   dot, hyphen and underscore.\n"},
        {"id/@h", 0, "S: Network (N) argument has an empty protocol field following \"/\".\n"},
        {"id/MD5@host", 0,
         "S: Network (N) argument contains an unknown security method of \"MD5\".\n"
         "   Known methods are [None,SHA-AES,SHA-None,SHA256-AES256,SHA256-None,TLS-SHA256-AES256].\n"},
        {"[fe80::1", 0, "S: Network (N) argument has a missing ']' for a literal IPv6 address.\n"},
        {"[fe80:1]", 0, "S: Network (N) argument contains an invalid literal IPv6 address.\n"},
        {"[fe80::g]", 0, "S: Network (N) argument contains an invalid literal IPv6 address.\n"},
        {"id@", 0,
         "S: Network (N) argument has a domain name component that is empty.\n"
         "   If you specify networking syntax you must specify a domain or IP address.\n"},
        {"ho_st", 0,
         "S: Network (N) argument has a domain component that contains an invalid character.\n"
         "   The domain argument must consist only of letters, decimal digits,\n"
         "   dot, and hyphen.\n"},
        {"host:1:2", 0, "S: Network (N) argument has two colons to the right of the @ character.\n"},
        {"host/x", 0, "S: You cannot specify a file or a directory in the Network (N) argument.\n"},
    };
    const std::string help = help0();
    for (const auto &c : cases) {
        EXPECT_FALSE(node(c.text, c.mode)) << c.text;
        // The whole text is compared, so an additional line or a missing help text fails as well.
        EXPECT_EQ(written(), c.lines + help) << c.text;
        // node() zeroes the tally before parsing, so the 1 belongs to this case alone and does not
        // add up over the loop.
        EXPECT_EQ(tally_.severe_errors, 1u);
        EXPECT_TRUE(rope_is_empty(domain())) << "nothing filled for " << c.text;
    }
    // 70000 does not fit a 16-bit port, whose largest value is 65535. The detail line under the
    // message is not pinned; only the opening, by a search anchored at position 0, and the
    // presence of the help are checked.
    EXPECT_FALSE(node("host:70000"));
    std::string s = written();
    EXPECT_EQ(s.rfind("S: Network (N) argument has an error in its port component.\n   ", 0), 0u);
    EXPECT_NE(s.find(help), std::string::npos);
}

TEST_F(Args, CredentialsNeverAppearInWrittenText) {
    // The credential itself is acceptable in each string, and the mistake sits in a different
    // part: method, domain, second colon, port range, IPv6 literal, path, server ID or empty
    // domain. This sends the parser down separate error paths while it holds a credential.
    const char *bad[] = {"id/MD5:s3cret@host", "id:s3cret@ho_st", "id:s3cret@host:1:2",
                         "id:s3cret@host:99999", "id:s3cret@[fe80:1]", "id:s3cret@host/p",
                         "i*d:s3cret@host", "id:s3cret@"};
    for (const char *text : bad) {
        EXPECT_FALSE(node(text)) << text;
        EXPECT_EQ(written().find("s3cret"), std::string::npos) << text;
    }
    // Through the command line: a report of a bad line masks it as well.
    rope *report = cl_par(cl_, "+Nid:s3cret@host +?", 0, nullptr, false);
    // cl_par returns null for a line it accepts, so a report must exist before its text can be
    // searched. The caller owns the report and destroys it.
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(std::string(rope_cstr(report)).find("s3cret"), std::string::npos);
    rope_destroy(report);
}

// Covers the states of the parameter in turn: on without a value, a value without being on, off,
// and on with a value. Mode 0 yields no path, and the calls pass null for that rope.
TEST_F(Args, NetworkParameter) {
    ASSERT_EQ(cl_par(cl_, "+N", 0, nullptr, false), nullptr);
    clear();
    EXPECT_FALSE(ml_arg_process_network(out_, cl_, &tally_, id(), method(), domain(), &port_,
                                        credential(), nullptr, &empty_, 0, 'N'));
    EXPECT_EQ(written(),
              "S: If you turn on the Network (N) argument, you must specify\n"
              "   a network node.\n" + help0());
    EXPECT_EQ(tally_.severe_errors, 1u);

    // A value given with = does not turn the argument on, so it is refused even though "host"
    // alone would be a valid node.
    ASSERT_EQ(cl_par(cl_, "=Nhost", 0, nullptr, false), nullptr);
    clear();
    EXPECT_FALSE(ml_arg_process_network(out_, cl_, &tally_, id(), method(), domain(), &port_,
                                        credential(), nullptr, &empty_, 0, 'N'));
    EXPECT_EQ(written(),
              "S: You can only provide a value for the network (N) argument if you have\n"
              "   turned the argument on. Use the form +N<node> rather than =N<node>\n"
              "   or -N<node>.\n" + help0());
    // Off without a value is a success, so a caller cannot take true to mean that a node was
    // given.
    ASSERT_EQ(cl_par(cl_, "-N", 0, nullptr, false), nullptr);
    clear();
    EXPECT_TRUE(ml_arg_process_network(out_, cl_, &tally_, id(), method(), domain(), &port_,
                                       credential(), nullptr, &empty_, 0, 'N'));
    // A complete node passes through to the parser: the colon before the @ with nothing behind it
    // sets empty_, and the second colon gives port 5.
    ASSERT_EQ(cl_par(cl_, "+Nvs/None:@h:5", 0, nullptr, false), nullptr);
    clear();
    EXPECT_TRUE(ml_arg_process_network(out_, cl_, &tally_, id(), method(), domain(), &port_,
                                       credential(), nullptr, &empty_, 0, 'N'));
    EXPECT_TRUE(empty_);
    EXPECT_EQ(port_, 5);
}

TEST_F(Args, FirstArgumentAndNetworkCombined) {
    bool given = true;
    // Parses a fresh line into the same command line object and then resets the results. The
    // variable given is not reset, so a change in it must come from the call.
    auto combo = [&](const char *line, uint32_t mode) {
        EXPECT_EQ(cl_par(cl_, line, 0, nullptr, false), nullptr) << line;
        clear();
        return ml_arg_process_network_combo(out_, cl_, &tally_, id(), method(), domain(), &port_,
                                            credential(), path(), &given, &empty_, mode);
    };
    EXPECT_TRUE(combo("prog vs@host/file.dat", 1));
    EXPECT_TRUE(given);
    EXPECT_STREQ(rope_cstr(domain()), "host");
    EXPECT_STREQ(rope_cstr(path()), "file.dat");
    // The node came from the first argument, yet N now counts as on: the function updates the
    // command line, which is why it takes it without const.
    EXPECT_TRUE(cl_is(cl_, 'N'));

    // With no @ in the first argument, that argument is just the path, and the node is taken from
    // +N.
    EXPECT_TRUE(combo("prog local.dat +Nhost", 1));
    EXPECT_TRUE(given);
    EXPECT_STREQ(rope_cstr(path()), "local.dat");

    EXPECT_FALSE(combo("prog a@b@c", 3));
    // The two calls before left this true, so false here shows that a refusal writes the flag too.
    EXPECT_FALSE(given);
    EXPECT_EQ(written(),
              "S: The first argument contains more than one occurrence of the @ character.\n"
              "   The @ character is optionally used in the first argument to specify\n"
              "   a virtual server (as well as a dir or file path), so there may only be one @.\n");
    // Naming the network in both places is refused whether N is on or, as in the next case, off;
    // the message says which. Unlike the refusals of a lone node, these lines are not followed by
    // help.
    EXPECT_FALSE(combo("prog @h +Nother", 1));
    EXPECT_EQ(written(),
              "S: The first argument contains an occurence of the @ character which implies\n"
              "   that the network syntax is being invoked, but the Network (N) argument is\n"
              "   also given. Please specify network information in only one place.\n");
    EXPECT_FALSE(combo("prog @h -N", 1));
    EXPECT_EQ(written(),
              "S: The first argument contains an occurrence of the @ character which implies\n"
              "   that the network syntax is being invoked, but the Network (N) argument is\n"
              "   given as off (-N). Please specify network information in only one place.\n");
    EXPECT_EQ(tally_.severe_errors, 1u);
}

TEST_F(Args, MemoryLimitsAndNumbers) {
    uint64_t limit = 0;
    // Each call parses a new line with the given minimum and a default of 1 << 20, leaving the
    // outcome in limit.
    auto memory = [&](const char *line, uint64_t minimum) {
        EXPECT_EQ(cl_par(cl_, line, 0, nullptr, false), nullptr);
        clear();
        return ml_arg_memory_limit(out_, cl_, &tally_, minimum, 1 << 20, &limit);
    };
    // M is a binary unit: 100 * 1024 * 1024 = 104857600.
    EXPECT_TRUE(memory("+M100M", 0));
    EXPECT_EQ(limit, 104857600u);
    // Off means no limit, expressed as the largest 64-bit value, whereas -H further down gives 0.
    EXPECT_TRUE(memory("-M", 0));
    EXPECT_EQ(limit, ~uint64_t{0});
    EXPECT_TRUE(memory("=M", 0));
    EXPECT_EQ(limit, 1u << 20);
    EXPECT_FALSE(memory("-M5", 0));
    EXPECT_EQ(written(),
              "F: Arguments to (-M) are not permitted (use (+M) instead).\n   Aborting...\n");
    EXPECT_EQ(tally_.fatal_errors, 1u);
    EXPECT_FALSE(memory("+Mlots", 0));
    EXPECT_EQ(first_line(), "F: The memory limit argument (M) requires a memory limit amount.");
    // The minimum applies to the default as well: =M selects 1048576, which is below 2097152.
    EXPECT_FALSE(memory("=M", 2 << 20));
    EXPECT_EQ(first_line().rfind("F: The memory limit argument (M) is too low.", 0), 0u);
    // The tally was zeroed at the start of the last call, so this concerns only the limit that is
    // too low: its line starts with "F: " but the fatal count stays 0.
    EXPECT_EQ(tally_.fatal_errors, 0u);

    auto huge = [&](const char *line) {
        EXPECT_EQ(cl_par(cl_, line, 0, nullptr, false), nullptr);
        clear();
        return ml_arg_huge_page_limit(out_, cl_, &tally_, 77, &limit);
    };
    EXPECT_TRUE(huge("+H2G"));
    EXPECT_EQ(limit, 2ull << 30);
    EXPECT_TRUE(huge("-H"));
    EXPECT_EQ(limit, 0u);
    // An absent argument selects the default passed in, here 77.
    EXPECT_TRUE(huge(""));
    EXPECT_EQ(limit, 77u);
    EXPECT_FALSE(huge("-H1"));
    EXPECT_FALSE(huge("+H"));
    EXPECT_EQ(first_line(),
              "F: The huge page memory limit argument (H) requires a memory limit amount.");
    EXPECT_FALSE(huge("+Hxyz"));
    EXPECT_EQ(first_line(), "F: Failed to parse the huge page memory limit argument (+H).");

    uint32_t u = 0;
    ASSERT_EQ(cl_par(cl_, "+T12 -Qx =R2.5", 0, nullptr, false), nullptr);
    EXPECT_EQ(ml_arg_unsigned(cl_, "thread count", 'T', 1, 64, &u), nullptr);
    EXPECT_EQ(u, 12u);
    // The same 12 is read again with a maximum of 8, so only the range check can fail.
    ml_error_stack *e = ml_arg_unsigned(cl_, "thread count", 'T', 1, 8, &u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 50003);
    // Entry 0 holds the cause and entry 1 the argument it concerns, with the sign used on the
    // command line: (+T) here, (-Q) below, where "x" is not a number.
    EXPECT_STREQ(e->entries[0], "Parsed value must be at least 1, but no greater than 8, not (12).");
    EXPECT_STREQ(e->entries[1], "Error parsing thread count argument (+T).");
    ml_error_stack_destroy(e);
    e = ml_arg_unsigned(cl_, "queue", 'Q', 0, 9, &u);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->entries[1], "Error parsing queue argument (-Q).");
    ml_error_stack_destroy(e);
    double r = 0;
    // The result pointer comes before the bounds here but after them in ml_arg_unsigned.
    EXPECT_EQ(ml_arg_real(cl_, "ratio", 'R', &r, 0, 3), nullptr);
    EXPECT_EQ(r, 2.5);
    e = ml_arg_real(cl_, "ratio", 'R', &r, 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->entries[0], "Parsed value must be at least 0, but no greater than 1, not 2.5.");
    ml_error_stack_destroy(e);
}

// An empty credential with prompting off goes straight to the environment variable.
TEST_F(Args, CredentialFromTheEnvironment) {
    setenv("ML_ARG_TEST_CREDENTIAL", "from-env", 1);
    EXPECT_TRUE(ml_arg_get_credential(credential(), false, "Network (N) argument",
                                      "ML_ARG_TEST_CREDENTIAL"));
    EXPECT_STREQ(rope_cstr(credential()), "from-env");
    rope_set_cstr(credential(), "given");
    // Prompting is on, but a credential that is already filled is kept, so the test neither waits
    // at a terminal nor reads the variable's value.
    EXPECT_TRUE(ml_arg_get_credential(credential(), true, "x", "ML_ARG_TEST_CREDENTIAL"));
    EXPECT_STREQ(rope_cstr(credential()), "given");
    unsetenv("ML_ARG_TEST_CREDENTIAL");
}

TEST_F(Args, HelpTexts) {
    std::string h = help0();
    EXPECT_EQ(h.rfind("   Note that if you specify an IPv6 address, then it must be enclosed in\n"
                      "   square brackets.\n   Syntax:\n"
                      "     +N[<serverID>][/<securitymethod>][:<credential>]@<domain/IP>[:<port>]\n"
                      "   Examples:\n",
                      0),
              0u);
    // The TLS mode replaces the credential with file names and leaves out the examples.
    ml_arg_network_help(out_, 4, 'N');
    std::string tls = written();
    EXPECT_NE(tls.find("     [<serverID>][/<securitymethod>]:<ca_filename>:<certificate_filename>:"
                       "<private_key_filename>[:crl_filename]@<domain/IP>[:<port>]"
                       "[/file_or_directory]\n"),
              std::string::npos);
    EXPECT_EQ(tls.find("Examples"), std::string::npos);
    ml_arg_network_help(out_, 2, 'N');
    EXPECT_NE(written().find("@<domain/IP>[:<port>][/dir]\n"), std::string::npos);
    // 5 is none of the declared modes and must be reported as an assertion, which the base fixture
    // captures for messages().
    ml_arg_network_help(out_, 5, 'N');
    EXPECT_EQ(messages(), std::vector<std::string>{"Illegal mode"});
}

}  // namespace
