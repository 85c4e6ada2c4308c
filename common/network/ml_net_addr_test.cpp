// Network and socket addresses: resolving, text, equality, prefix matches
// and the address filter matcher.
#include "common/network/ml_net_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "common/network/ml_socket_addr.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

// Exercises network and socket addresses through the real system resolver, using numeric texts and
// the passive wildcard so that no test depends on a name lookup. The filter test walks a table of
// address, filter text and expected outcome, while the others check text conversion, equality,
// prefix matching and the order of passive results directly. Objects are created in each test and
// destroyed there. The filter test also reads the captured assertion reports, because bad filter
// text must come back as an error stack and nothing else.
class NetAddrTest : public test_capture::BankTest {};



// Accepts numeric text only. A failure is recorded without ending the test, so the result may be
// null and the caller owns it otherwise.
ml_net_addr_t *addr(const char *text) {
    ml_net_addr_t *a = nullptr;
    ml_error_stack *e = ml_net_addr_create(text, 0, false, &a);
    EXPECT_EQ(e, nullptr) << text;
    ml_error_stack_drop(e);
    return a;
}

// Gives an empty string for null, so it can be streamed into an expectation whether or not there
// was an error.
std::string text_of(ml_error_stack *e) { return e != nullptr ? ml_error_stack_text(e, 3) : ""; }

// match is compared only when code is 0; message is searched for only when it is not.
struct FilterCase {
    const char *address;
    const char *filter;
    bool match;
    int32_t code;         // 0: no error
    const char *message;  // part of the error text
};

// Many rows come in pairs on either side of a boundary, such as febf::1 and fec0::1 around
// fe80::/10. Code -1 comes from reading fields and widths, 50008 from splitting the list, and
// 50002 from expanding IPv6 shorthand.
const FilterCase kFilters[] = {
    {"10.1.200.3", "10.1.*.*", true, 0, ""},
    {"10.2.0.1", "10.1.*.*", false, 0, ""},
    {"10.1.200.3", "10.1.0.0/16", true, 0, ""},
    {"10.2.0.1", "10.1.0.0/16", false, 0, ""},
    {"10.1.2.2", "10.1.2.3/31", true, 0, ""},
    {"10.1.2.4", "10.1.2.3/31", false, 0, ""},
    {"200.1.2.3", "10.0.0.0/0", true, 0, ""},
    {"192.168.1.7", "192.168.1.0/33", false, -1, "Mask /width value is greater than 32."},
    {"10.0.0.1", "10.0.0.1,,10.0.0.2", false, 50008, "Check for double commas"},
    {"10.0.0.1", "10.0.0.1,", false, 50008, "Check for double commas"},
    {"10.0.0.1", ",10.0.0.1", false, 50008, "Check for double commas"},
    {"fe80::1", "fe80::/10", true, 0, ""},
    {"febf::1", "fe80::/10", true, 0, ""},
    {"fec0::1", "fe80::/10", false, 0, ""},
    {"::1", "::1", true, 0, ""},
    {"::2", "::1", false, 0, ""},
    {"::", "::", true, 0, ""},
    {"::1", "::", false, 0, ""},
    {"2001:db8::5", "::/0", true, 0, ""},
    {"2001:db8::5", "2001:db8:*:*:*:*:*:5", true, 0, ""},
    {"10.9.9.9", "10.0.0.0/8,fd00::/8", true, 0, ""},
    {"11.0.0.1", "10.0.0.0/8,fd00::/8", false, 0, ""},
    {"fd12::1", "10.0.0.0/8,fd00::/8", true, 0, ""},
    {"fe00::1", "10.0.0.0/8,fd00::/8", false, 0, ""},
    // An element without a width is compared over all 32 bits.
    {"192.0.0.1", "10.0.0.0/8,192.168.1.5", false, 0, ""},
    {"192.168.1.5", "10.0.0.0/8,192.168.1.5", true, 0, ""},
    {"10.0.0.1", "*", true, 0, ""},
    {"::1", "*", true, 0, ""},
    {"10.0.0.1", "fd00::/8", false, 0, ""},
    {"10.0.0.1", " 10.0.0.1 , 10.0.0.2", true, 0, ""},
    {"10.0.0.1", "10.0.0.256", false, -1, "IPv4 field value is greater than 255."},
    {"10.0.0.1", "10.0.0.99999999999", false, -1, "too large"},
    {"10.0.0.1", "10.0.0", false, -1, "Expecting \".\""},
    {"10.0.0.1", "10.0.0.1x", false, -1, "Expecting EOS or comma."},
    {"10.0.0.1", "10.0.0.1/", false, -1, "Expecting a decimal digit"},
    // Every element is read, also after a match.
    {"10.0.0.1", "10.0.0.1,10.0.0.300", false, -1, "IPv4 field value is greater than 255."},
    {"::1", "1:2:3:4:5:6:7:10000", false, -1, "IPv6 field value is greater than 0xFFFF."},
    {"::1", "::1/129", false, -1, "Mask /width value is greater than 128."},
    {"::1", "1:2:3", false, 50002, "Missing :: from shorthand IPv6 address"},
    {"::1", "1:2:3:4:5:6:7:8:9", false, -1, "Expecting EOS or comma."},
    {"::1", "1::2::3", false, -1, "hexadecimal digit"},
};

TEST_F(NetAddrTest, FilterTable) {
    for (const FilterCase &c : kFilters) {
        SCOPED_TRACE(std::string(c.address) + " against " + c.filter);
        ml_net_addr_t *a = addr(c.address);
        ASSERT_NE(a, nullptr);
        // Starts with the opposite of the expected result, so a call that never sets it fails the
        // row.
        bool match = !c.match;
        ml_error_stack *e = ml_net_addr_match_filters(a, c.filter, &match);
        if (c.code == 0) {
            EXPECT_EQ(e, nullptr) << text_of(e);
            EXPECT_EQ(match, c.match);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(ml_error_stack_code(e), c.code);
            EXPECT_NE(text_of(e).find(c.message), std::string::npos) << text_of(e);
        }
        ml_error_stack_drop(e);
        ml_net_addr_destroy(a);
    }
    // An assertion report captured during any row fails the test, even if the row's result was
    // right.
    for (const auto &m : test_capture::messages()) ADD_FAILURE() << m;
}

TEST_F(NetAddrTest, EqualIgnoresPortsAndFamilies) {
    ml_net_addr_t *a = addr("10.0.0.1");
    ml_net_addr_t *b = addr("10.0.0.1");
    ml_net_addr_t *c = addr("10.0.0.2");
    ml_net_addr_t *d = addr("::ffff:10.0.0.1");
    // The ports are written straight into the stored sockaddr, so a comparison of the whole buffer
    // would find a and b different.
    reinterpret_cast<sockaddr_in *>(a->address)->sin_port = htons(80);
    reinterpret_cast<sockaddr_in *>(b->address)->sin_port = htons(81);
    EXPECT_TRUE(ml_net_addr_equal(a, b));
    EXPECT_FALSE(ml_net_addr_equal(a, c));
    EXPECT_FALSE(ml_net_addr_equal(a, d));
    EXPECT_EQ(ml_net_addr_family(d), AF_INET6);
    for (auto *x : {a, b, c, d}) ml_net_addr_destroy(x);
}

TEST_F(NetAddrTest, TextAndErrors) {
    rope *r = rope_create_cstr(nullptr);
    int family = 0;
    EXPECT_TRUE(ml_net_addr_resolve_text("2001:0db8:0:0::1", r, &family));
    EXPECT_STREQ(rope_cstr(r), "2001:db8::1");
    EXPECT_EQ(family, AF_INET6);
    EXPECT_FALSE(ml_net_addr_resolve_text("not-numeric", r, &family));

    ml_net_addr_t *a = nullptr;
    ml_error_stack *e = ml_net_addr_create("not-numeric", 0, false, &a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(a, nullptr);
    // The code is still the resolver's own after the line naming the host has been pushed onto the
    // stack.
    EXPECT_EQ(ml_error_stack_code(e), EAI_NONAME);
    EXPECT_NE(text_of(e).find("Error resolving address \"not-numeric\"."), std::string::npos);
    ml_error_stack_destroy(e);

    a = addr("127.0.0.1");
    EXPECT_EQ(ml_net_addr_to_text(a, 0, r), nullptr);
    EXPECT_STREQ(rope_cstr(r), "127.0.0.1");
    ml_net_addr_destroy(a);
    rope_destroy(r);
}

// Socket addresses from text and from kernel addresses.
TEST_F(NetAddrTest, SocketAddressHostPortAndMapped) {
    ml_socket_addr_t *a = nullptr;
    ASSERT_EQ(ml_socket_addr_resolve("127.0.0.1", 8080, &a), nullptr);
    rope *r = rope_create_cstr(nullptr);
    uint16_t port = 0;
    EXPECT_EQ(ml_socket_addr_host_text(a, r), nullptr);
    EXPECT_EQ(ml_socket_addr_port(a, &port), nullptr);
    EXPECT_STREQ(rope_cstr(r), "127.0.0.1");
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(ml_socket_addr_family(a), AF_INET);
    // One numeric host gives a single result, so there is no next entry to move to.
    EXPECT_FALSE(ml_socket_addr_next(a));

    // A kernel IPv4-mapped address becomes plain IPv4.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(99);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &six.sin6_addr);
    ml_socket_addr_t *k = nullptr;
    // Creating from a kernel address unmaps it to AF_INET, whereas resolving the mapped text
    // further down keeps AF_INET6.
    ASSERT_EQ(ml_socket_addr_create(reinterpret_cast<sockaddr *>(&six), sizeof six, &k), nullptr);
    EXPECT_EQ(ml_socket_addr_family(k), AF_INET);
    EXPECT_TRUE(ml_socket_addr_equal(a, k));  // ports are not compared

    // Prefix match of an IPv4-mapped IPv6 address against IPv4.
    ml_socket_addr_t *mapped = nullptr;
    ml_socket_addr_t *other = nullptr;
    ml_socket_addr_t *v6 = nullptr;
    ASSERT_EQ(ml_socket_addr_resolve("::ffff:127.0.9.9", 1, &mapped), nullptr);
    ASSERT_EQ(ml_socket_addr_resolve("128.0.0.1", 1, &other), nullptr);
    ASSERT_EQ(ml_socket_addr_resolve("fd00::7f00:1", 1, &v6), nullptr);
    EXPECT_EQ(ml_socket_addr_family(mapped), AF_INET6);
    EXPECT_TRUE(ml_socket_addr_match_prefix(mapped, a, 20));
    EXPECT_TRUE(ml_socket_addr_match_prefix(a, mapped, 16));
    EXPECT_FALSE(ml_socket_addr_match_prefix(mapped, a, 21));
    // 127 and 128 differ in their very first bit, so length 1 fails, while length 0 compares
    // nothing and matches.
    EXPECT_FALSE(ml_socket_addr_match_prefix(a, other, 1));
    EXPECT_TRUE(ml_socket_addr_match_prefix(a, other, 0));
    EXPECT_FALSE(ml_socket_addr_match_prefix(v6, a, 8));  // not mapped
    for (auto *x : {a, k, mapped, other, v6}) ml_socket_addr_destroy(x);
    rope_destroy(r);
}

// Whether the host offers IPv6 is not known in advance, so the expected family is worked out from
// a second, identical lookup.
TEST_F(NetAddrTest, PassiveWildcardPrefersIPv6) {
    ml_socket_addr_t *a = nullptr;
    ASSERT_EQ(ml_socket_addr_resolve_passive("*", 0, &a), nullptr);
    bool has_v6 = false;
    ml_socket_addr_t *probe = nullptr;
    ASSERT_EQ(ml_socket_addr_resolve_passive("*", 0, &probe), nullptr);
    // Reads the current entry before advancing, so the first result counts too. Walking probe
    // leaves a at its first entry.
    do {
        has_v6 = has_v6 || probe->current->ai_family == AF_INET6;
    } while (ml_socket_addr_next(probe));
    EXPECT_EQ(ml_socket_addr_family(a), has_v6 ? AF_INET6 : AF_INET);
    ml_socket_addr_destroy(a);
    ml_socket_addr_destroy(probe);
}

}  // namespace
