/*
 * Checks the server configuration loader, its lookups and its connection counting against one
 * template text whose @ marks stand for the fields under test. A test fills the marks with
 * make_file, hands the text to load, which supplies $1 and a permission mode, and then inspects
 * either the error text or the resulting configuration, which it has to destroy. The table-driven
 * tests pair a change with a piece of the expected message, so both the wording and the template's
 * line positions are part of what is checked. Only the permission test reads the configuration
 * from a real file.
 */
#include "blockpool/protocol/bp_config.h"

#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "common/network/ml_secure_socket.h"
#include "common/runtime/linemac.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

using bp_test::text_of;

namespace {

// Adds no state to the base fixture, so a test builds, and destroys, its own configuration.
class Config : public test_capture::BankTest {};

const char kFile[] = R"(# A test server
=====(BeginBlockpoolServerConfigV1)=====
-----(BeginMasterServer)-----
Arguments     Password/I
ListenIP      *
ServerIP      *
ClientIP      *
Port          @PORT@
MaxClients    @MASTERMAX@
MemoryLimit   @MEMORY@
ServerDir     /srv/bp/
LogFile       $D.blockpool_master.log
PIDFile       None
User          *
Group         *
TimeoutMillisecs 30000
NeedsSuper    No
AdminEmail    $A@$C
-----(EndMasterServer)-----

-----(BeginDefaultSettings)-----
Enabled       Yes
ServerIP      *
ClientIP      *
Domain        None
DomainAlias   None
Compression   None
User          *
Group         *
TimeoutMillisecs 30000
AdminEmail    root@localhost
FileWriteRoot /srv/files/
-----(EndDefaultSettings)-----

-----(BeginVirtualServer)-----
ID            parent
Desc          The parent
Domain        parent.example
Security      None
BPRootDir     /srv/parent/
MaxClients    @PARENTMAX@
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID            @CHILDID@
Desc          First child
MemberOf      @MEMBEROF@
Domain        @DOMAIN@
Security      @SECURITY@
BPRootDir     /srv/child/
MaxClients    2@CHILDEXTRA@
-----(EndVirtualServer)-----
-----(BeginVirtualServer)-----
ID            child2
Desc          Second child
MemberOf      parent
Domain        two.example
DomainAlias   second.example, deux.example
Security      SHA256-AES256:$1
BPRootDir     /srv/child2/
MaxClients    2
-----(EndVirtualServer)-----
=====(EndBlockpoolServerConfigV1)=====
@TRAILER@)";

// One replacement in the template. The key is written with its @ signs and is kept as a bare
// pointer, so it must outlive the record; string literals do.
struct Subst {
    const char *key;
    std::string value;
};

// Returns the template with its marks filled. Values not named in changes keep defaults that load
// without error, so a failing case can be put down to the one field it alters.
std::string make_file(std::vector<Subst> changes) {
    // The limits are chosen to interact: the children allow 2 clients apiece and the parent 3, so
    // the parent can fill up while one child still has room.
    std::vector<Subst> all = {
        {"@PORT@", "1062"},          {"@MASTERMAX@", "16"},   {"@MEMORY@", "None"},
        {"@PARENTMAX@", "3"},        {"@CHILDID@", "child"},  {"@MEMBEROF@", "parent"},
        {"@DOMAIN@", "one.example"}, {"@SECURITY@", "SHA-AES:$1, None"},
        {"@TRAILER@", ""},           {"@CHILDEXTRA@", ""},
    };
    // A key that matches no default is passed over silently. A misspelt mark in a test therefore
    // yields the unchanged file rather than an error.
    for (auto &c : changes) {
        for (auto &a : all) {
            if (std::string(a.key) == c.key) a.value = c.value;
        }
    }
    std::string text = kFile;
    for (const auto &a : all) {
        // The search restarts at the beginning after a replacement, so a value must not contain
        // its own key, or the loop would not end. A value holding a mark from further down the
        // table would be expanded in its turn.
        size_t at;
        while ((at = text.find(a.key)) != std::string::npos) text.replace(at, strlen(a.key), a.value);
    }
    return text;
}

// Loads with $1 preset (no prompt) and private permissions.
ml_error_stack *load(const std::string &text, bp_config_t **out, uint32_t mode = 0600) {
    // The macro set is destroyed before the configuration is used, so the tests also rely on the
    // configuration keeping its own copies of expanded text.
    linemac *m = lm_create();
    // The template's Arguments field names one argument, which takes its value from $1. Left
    // unset, it would be asked for on the controlling terminal and stall an unattended run.
    lm_set(m, '1', "secret");
    ml_error_stack *e = bp_config_load_text("test.conf", text.c_str(), mode, m, out);
    lm_destroy(m);
    return e;
}

// Computes the expected verifier outside the code under test, with Python's hashlib. The inner
// digest is hashed as raw bytes, not as hexadecimal text, and the outer one is returned in
// lower-case hexadecimal.
std::string python_double_digest(const char *hash, const char *password) {
    // The password is pasted into a Python literal inside a double-quoted shell argument, so it
    // must be plain text without quotes, backslashes or dollar signs.
    std::string cmd = std::string("python3 -c \"import hashlib;print(hashlib.") + hash +
                      "(hashlib." + hash + "(b'" + password + "').digest()).hexdigest())\"";
    FILE *f = popen(cmd.c_str(), "r");
    char buffer[200] = {0};
    if (f == nullptr) return "";
    // When python3 cannot run, popen may still succeed because the shell started. The read then
    // yields nothing, and the empty result makes the comparison with a real key fail instead of
    // passing unnoticed.
    if (fgets(buffer, sizeof buffer, f) == nullptr) buffer[0] = 0;
    pclose(f);
    std::string s = buffer;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Lower case with two digits per byte, to match hexdigest: a 20-byte key gives 40 characters.
std::string hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    // Two digits and the terminating zero.
    char b[3];
    for (uint8_t x : bytes) {
        snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

TEST_F(Config, LoadsRecordsDefaultsAndVerifiers) {
    bp_config_t *c = nullptr;
    ASSERT_EQ(text_of(load(make_file({}), &c)), "");
    EXPECT_EQ(c->port_value, 1062u);
    // The file says None, which is stored as the no-limit constant and not as zero.
    EXPECT_EQ(c->memory_limit_value, BP_CONFIG_NO_MEMORY_LIMIT);
    EXPECT_EQ(c->argument_count, 1u);
    EXPECT_EQ(c->hard_termination_timeout_value, 30u);  // default
    // The template has no LogFileSeverity line either, so this value is also a filled-in default.
    EXPECT_EQ(c->log_file_severity_value, 4u);
    // Reverse file order.
    ASSERT_NE(c->vservers, nullptr);
    EXPECT_EQ(c->vservers->id.text, "child2");
    EXPECT_EQ(c->vservers->next->id.text, "child");
    EXPECT_EQ(c->vservers->next->next->id.text, "parent");
    bp_config_vserver_t *child = bp_config_find_vserver(c, "child");
    ASSERT_NE(child, nullptr);
    // ID lookup is exact, although the duplicate check in EdgeCases treats "Parent" and "parent"
    // as the same ID.
    EXPECT_EQ(bp_config_find_vserver(c, "CHILD"), nullptr);  // exact
    // Inherited from the default settings.
    EXPECT_EQ(child->file_write_root.text, "/srv/files/");
    // Neither the child's record nor the default settings mention this field, so its text comes
    // from the loader's built-in default.
    EXPECT_EQ(child->store_network_threads.text, "No");
    EXPECT_EQ(bp_config_find_vserver(c, "parent")->max_clients_value, 3u);
    // Security entries: SHA-AES with the verifier H(H(P)), then None.
    ASSERT_EQ(child->security_entries.size(), 2u);
    EXPECT_EQ(child->security_entries[0].method, BP_SECURITY_METHOD_SHA_AES);
    // The SHA methods use SHA-1 and give a 20-byte key; the SHA256 method of child2 below gives 32
    // bytes.
    EXPECT_EQ(hex(child->security_entries[0].key), python_double_digest("sha1", "secret"));
    EXPECT_EQ(child->security_entries[1].method, BP_SECURITY_METHOD_NONE);
    bp_config_vserver_t *two = bp_config_find_vserver(c, "child2");
    ASSERT_EQ(two->security_entries.size(), 1u);
    EXPECT_EQ(hex(two->security_entries[0].key), python_double_digest("sha256", "secret"));
    // Domains and aliases.
    EXPECT_EQ(bp_config_find_vserver_by_domain(c, "ONE.example"), child);
    EXPECT_EQ(bp_config_find_vserver_by_domain(c, "deux.example"), two);
    // Parent and child both inherit DomainAlias None from the default settings, and asking for
    // that word must still find no record.
    EXPECT_EQ(bp_config_find_vserver_by_domain(c, "none"), nullptr);
    EXPECT_TRUE(bp_config_security_enabled("SHA-AES:x"));
    EXPECT_FALSE(bp_config_security_enabled("none"));
    bp_config_destroy(c);
}

// Pairs of neighbouring values fix the limits on both sides, such as port 65535 and 65536 or
// MemoryLimit 512M and 511M. Some rows test case folding: "None, none" counts as the same method
// twice, and "Parent" clashes with the ID "parent".
TEST_F(Config, EdgeCases) {
    struct Case {
        const char *name;
        std::vector<Subst> changes;
        const char *expected;  // substring of the error text, "" for success
        // Errors raised while preparing a security entry carry 10028, text after the end line
        // carries 1, and the other rows expect -1. A Security value with no entry in it also
        // belongs to the -1 group. Not compared for rows that succeed.
        int32_t code;
    };
    // The "SHA-" prefix marks a key given in hexadecimal instead of a password. The string is 44
    // characters long, 4 of prefix and 40 digits for 20 bytes, so cutting it to 43 leaves 39
    // digits and must be refused by length.
    const std::string key40 = "SHA-" + std::string(40, 'a');
    const Case cases[] = {
        {"port 65535", {{"@PORT@", "65535"}}, "", 0},
        {"port 65536", {{"@PORT@", "65536"}}, "port must be in the range [0,65535].", -1},
        {"port text", {{"@PORT@", "abc"}}, "port must be in the range [0,65535].", -1},
        {"master MaxClients 1500", {{"@MASTERMAX@", "1500"}}, "", 0},
        {"master MaxClients 1501", {{"@MASTERMAX@", "1501"}},
         "maximum number of clients must not be greater than 1500.", -1},
        {"MemoryLimit 512M", {{"@MEMORY@", "512M"}}, "", 0},
        {"MemoryLimit 511M", {{"@MEMORY@", "511M"}}, "the  minimum memory limit is", -1},
        {"MemoryLimit junk", {{"@MEMORY@", "12Q"}}, "Invalid MemoryLimit on line 10.", -1},
        {"two entries", {{"@SECURITY@", "SHA-AES:pw,None"}}, "", 0},
        {"missing password", {{"@SECURITY@", "SHA-AES:,None"}}, "Missing password.", 10028},
        {"key of 40 digits", {{"@SECURITY@", "SHA-None:" + key40}}, "", 0},
        {"key of 39 digits", {{"@SECURITY@", "SHA-None:" + key40.substr(0, 43)}},
         "SHA-None:SHA-XX... argument is of the wrong length.", 10028},
        {"key not hex", {{"@SECURITY@", "SHA-AES:SHA-" + std::string(40, 'g')}},
         "Format is \"SHA-AES:SHA-" , 10028},
        {"unknown method", {{"@SECURITY@", "MD5-AES:pw"}}, "Security method \"MD5-AES\" is not known.",
         10028},
        {"method twice", {{"@SECURITY@", "None, none"}}, "has been defined more than once.", 10028},
        {"None with credential", {{"@SECURITY@", "None:pw"}},
         "Security credential set when none expected.", 10028},
        {"no entry", {{"@SECURITY@", " , "}}, "Unrecognized security syntax on line", -1},
        {"circular self", {{"@MEMBEROF@", "child"}},
         "Circular reference in virtual server membership for \"child\".", -1},
        {"missing parent", {{"@MEMBEROF@", "nobody"}}, "VServer \"nobody\" was not found.", -1},
        {"duplicate ID", {{"@CHILDID@", "Parent"}}, "Duplicate ID on line", -1},
        {"bad ID", {{"@CHILDID@", "a/b"}}, "ID must consist only of letters", -1},
        {"template ID", {{"@CHILDID@", "<your id>"}}, "ID starts with \"<\"", -1},
        {"text after end", {{"@TRAILER@", "junk\n"}}, "Expecting EOF on line 63.", 1},
        {"blanks after end", {{"@TRAILER@", "  \n\n"}}, "", 0},
        {"bad macro", {{"@DOMAIN@", "$#"}}, "Incorrect $ macro invocation syntax", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bp_config_t *config = nullptr;
        ml_error_stack *e = load(make_file(c.changes), &config);
        // An empty expected text marks a row that must load. Without this branch the find below
        // would accept it whatever happened, since an empty string is found in any text.
        if (*c.expected == '\0') {
            EXPECT_EQ(text_of(e), "");
            EXPECT_NE(config, nullptr);
            bp_config_destroy(config);
            continue;
        }
        ASSERT_NE(e, nullptr);
        // A failed load hands back no configuration, so there is nothing to destroy on this path.
        EXPECT_EQ(config, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), c.code);
        std::string text = text_of(e);
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        // Whatever the cause, the message also names the file, using the path that load passed in.
        EXPECT_NE(text.find("Error in configuration file \"test.conf\"."), std::string::npos) << text;
    }
}

// LocalFileRoot and TunnelSockets are optional: absent, the record has
// neither; present, each is checked, and a record takes the defaults'.
TEST_F(Config, LocalFileRootAndTunnelSockets) {
    // A slash and 107 letters make 108 bytes, one too many: a Unix socket address on Linux has 108
    // bytes for the path, including the terminating zero. The first 107 bytes form the longest
    // accepted path.
    const std::string long_path = "/" + std::string(107, 's');
    struct Case {
        const char *name;
        std::string extra;
        const char *error;  // substring; "" for success
        const char *root;
        std::vector<std::string> sockets;
    };
    const Case cases[] = {
        {"absent", "", "", "", {}},
        {"both", "\nLocalFileRoot /srv/local/\nTunnelSockets /run/a.sock, /run/b.sock", "", "/srv/local/",
         {"/run/a.sock", "/run/b.sock"}},
        {"107 bytes", "\nTunnelSockets " + long_path.substr(0, 107), "", "", {long_path.substr(0, 107)}},
        {"root relative", "\nLocalFileRoot srv/local/", "LocalFileRoot (on line 51) must be a legal", "", {}},
        {"root without slash", "\nLocalFileRoot /srv/local", "LocalFileRoot (on line 51)", "", {}},
        {"root twice", "\nLocalFileRoot /a/\nLocalFileRoot /b/", "field has already appeared", "", {}},
        {"socket relative", "\nTunnelSockets /run/a.sock,run/b.sock", "TunnelSockets (on line 51)", "", {}},
        {"empty entry", "\nTunnelSockets /run/a.sock,,/run/b.sock", "TunnelSockets (on line 51)", "", {}},
        {"trailing comma", "\nTunnelSockets /run/a.sock,", "TunnelSockets (on line 51)", "", {}},
        {"directory", "\nTunnelSockets /run/", "TunnelSockets (on line 51)", "", {}},
        {"108 bytes", "\nTunnelSockets " + long_path, "TunnelSockets (on line 51)", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bp_config_t *config = nullptr;
        ml_error_stack *e = load(make_file({{"@CHILDEXTRA@", c.extra}}), &config);
        if (*c.error != '\0') {
            std::string text = text_of(e);
            EXPECT_NE(text.find(c.error), std::string::npos) << text;
            EXPECT_EQ(config, nullptr);
            continue;
        }
        ASSERT_EQ(text_of(e), "");
        bp_config_vserver_t *child = bp_config_find_vserver(config, "child");
        ASSERT_NE(child, nullptr);
        // An empty root in the table means the field must be absent, not present with empty text.
        EXPECT_EQ(child->local_file_root.set, *c.root != '\0');
        EXPECT_EQ(child->local_file_root.text, c.root);
        EXPECT_EQ(child->tunnel_sockets.set, !c.sockets.empty());
        EXPECT_EQ(child->tunnel_socket_paths, c.sockets);
        // MemberOf ties the records together for connection counting only here: fields set on the
        // child must not show up in its parent.
        bp_config_vserver_t *parent = bp_config_find_vserver(config, "parent");
        EXPECT_FALSE(parent->local_file_root.set);
        EXPECT_TRUE(parent->tunnel_socket_paths.empty());
        bp_config_destroy(config);
    }
    // From the default settings into every record.
    std::string text = make_file({});
    // The searched text is 25 characters long and occurs once, in the default settings. The new
    // lines go in after it, so no virtual server record mentions them.
    text.replace(text.find("FileWriteRoot /srv/files/"), 25,
                 "FileWriteRoot /srv/files/\nLocalFileRoot /srv/l/\nTunnelSockets /run/t");
    bp_config_t *config = nullptr;
    ASSERT_EQ(text_of(load(text, &config)), "");
    for (const char *id : {"parent", "child", "child2"}) {
        bp_config_vserver_t *v = bp_config_find_vserver(config, id);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->local_file_root.text, "/srv/l/");
        // The parsed list is checked, not just the raw text, because a record that inherits the
        // field needs its paths split out as well.
        EXPECT_EQ(v->tunnel_socket_paths, std::vector<std::string>{"/run/t"});
    }
    bp_config_destroy(config);
}

// AdminWithoutSecurity: absent means No; a record's own value wins over
// the default settings'; anything but Yes or No is refused.
TEST_F(Config, AdminWithoutSecurity) {
    struct Case {
        const char *name;
        const char *defaults;  // line added to the default settings ("" none)
        const char *child;     // line added to the child's record
        const char *error;     // substring; "" for success
        // Expected values for the two records. The row with Yes in the defaults and No in the
        // child expects 1 and 0, which shows that an explicit No is not mistaken for an absent
        // field. Rows with an error do not use them.
        uint8_t parent, child_value;
    } cases[] = {
        {"absent", "", "", "", 0, 0},
        {"record only", "", "\nAdminWithoutSecurity Yes", "", 0, 1},
        {"inherited", "\nAdminWithoutSecurity yes", "", "", 1, 1},
        {"record over defaults", "\nAdminWithoutSecurity Yes", "\nAdminWithoutSecurity No", "", 1, 0},
        {"not yes or no", "", "\nAdminWithoutSecurity Always", "either \"Yes\" or \"No\"", 0, 0},
        {"twice", "", "\nAdminWithoutSecurity Yes\nAdminWithoutSecurity Yes", "field has already appeared", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = make_file({{"@CHILDEXTRA@", c.child}});
        // The length 25 covers exactly the FileWriteRoot line's text, which is put back with the
        // extra line behind it. The child's own line was already placed by make_file, so the two
        // settings vary independently.
        text.replace(text.find("FileWriteRoot /srv/files/"), 25, std::string("FileWriteRoot /srv/files/") + c.defaults);
        bp_config_t *config = nullptr;
        ml_error_stack *e = load(text, &config);
        if (*c.error != '\0') {
            std::string got = text_of(e);
            EXPECT_NE(got.find(c.error), std::string::npos) << got;
            EXPECT_EQ(config, nullptr);
            continue;
        }
        ASSERT_EQ(text_of(e), "");
        EXPECT_EQ(bp_config_find_vserver(config, "parent")->admin_without_security_value, c.parent);
        EXPECT_EQ(bp_config_find_vserver(config, "child")->admin_without_security_value, c.child_value);
        bp_config_destroy(config);
    }
}

// Edits the finished text directly, since these faults concern which records and fields are
// present and not the value of one field.
TEST_F(Config, StructureErrors) {
    std::string file = make_file({});
    struct Case {
        const char *name;
        std::string text;
        const char *expected;
    };
    // Keeps the master and default records and closes the file properly, so the absence of virtual
    // servers is the sole error.
    std::string no_vservers = file.substr(0, file.find("-----(BeginVirtualServer)")) +
                              "=====(EndBlockpoolServerConfigV1)=====\n";
    std::string field_twice = file;
    // The inserted line comes first, which makes the template's own Port line the repeated one.
    field_twice.replace(field_twice.find("Port "), 0, "Port 1063\n");
    std::string hard = file;
    // The field name in lower case is refused as unknown. Because the value 30 is itself
    // acceptable, the spelling is what causes the error.
    hard.replace(hard.find("Port "), 0, "hardterminationtimeout 30\n");
    std::string missing = file;
    // Only the length of the literal counts here, so its spacing must match the template or the
    // wrong number of characters is removed. NeedsSuper has to be written in the file, whereas an
    // absent HardTerminationTimeout is filled in with 30.
    missing.erase(missing.find("NeedsSuper"), strlen("NeedsSuper    No\n"));
    const Case cases[] = {
        {"no virtual server", no_vservers, "You must provide at least one virtual server record."},
        {"field twice", field_twice, "field has already appeared in this record."},
        {"case of HardTerminationTimeout", hard, "Unknown Master Server field name"},
        {"required field missing", missing, "The field \"NeedsSuper\" is missing from this record."},
        {"empty", "", "Expected \"=====(BeginBlockpoolServerConfigV1)=====\""},
        {"MaxMemK", file.substr(0, file.find("Port ")) + "MaxMemK 100\n" + file.substr(file.find("Port ")),
         "has been replaced by the \"MemoryLimit\" field."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bp_config_t *config = nullptr;
        std::string text = text_of(load(c.text, &config));
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_EQ(config, nullptr);
    }
}

// Follows the counters of the parent, limit 3, and two children, limit 2 each. Two connections
// through child give 2 and 2, a third is refused by child itself, one through child2 brings the
// parent to 3, and the next is refused by the parent.
TEST_F(Config, AdmissionThroughParent) {
    bp_config_t *c = nullptr;
    ASSERT_EQ(text_of(load(make_file({}), &c)), "");
    bp_config_vserver_t *parent = bp_config_find_vserver(c, "parent");
    bp_config_vserver_t *one = bp_config_find_vserver(c, "child");
    bp_config_vserver_t *two = bp_config_find_vserver(c, "child2");
    // The child's own limit of 2.
    EXPECT_EQ(text_of(bp_config_vserver_connect(c, one, nullptr)), "");
    EXPECT_EQ(text_of(bp_config_vserver_connect(c, one, nullptr)), "");
    // Refused at the child's own limit, before the parent is charged: the parent stays at 2.
    std::string third = text_of(bp_config_vserver_connect(c, one, nullptr));
    EXPECT_NE(third.find("10019: VServer \"child\" limit reached (limit 2)."), std::string::npos)
        << third;
    EXPECT_EQ(one->connections, 2u);
    EXPECT_EQ(parent->connections, 2u);
    // The parent's limit of 3: the fourth connection, through the second child.
    EXPECT_EQ(text_of(bp_config_vserver_connect(c, two, nullptr)), "");
    // The second child has room, going from 1 to 2, but the parent is already at 3. As no two
    // record mutexes are held together, the child's count is raised before the parent's answer is
    // known and must be lowered again on refusal.
    std::string fourth = text_of(bp_config_vserver_connect(c, two, nullptr));
    EXPECT_NE(fourth.find("VServer \"parent\" limit reached (limit 3)."), std::string::npos) << fourth;
    // The message names both the record that was full and the one the client asked for, so an
    // operator can tell whose limit to look at.
    EXPECT_NE(fourth.find("VServer \"child2\" connection limit failed due to VServer \"parent\"."),
              std::string::npos)
        << fourth;
    EXPECT_EQ(two->connections, 1u);  // taken back
    EXPECT_EQ(parent->connections, 3u);
    // Direct connections of each record.
    auto counts = bp_config_connection_counts(c);
    // The parent's count of 3 came entirely through its children, so it has no direct connection
    // and is not listed. The order is that of the record list, last in the file first.
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].id, "child2");
    EXPECT_EQ(counts[0].count, 1u);
    EXPECT_EQ(counts[1].id, "child");
    EXPECT_EQ(counts[1].desc, "First child");
    EXPECT_EQ(counts[1].count, 2u);
    // One release for each successful connect, and none for the refused ones. A release lowers the
    // record and its parent together, so three of them bring the parent from 3 to 0.
    bp_config_vserver_release(c, one);
    bp_config_vserver_release(c, one);
    bp_config_vserver_release(c, two);
    EXPECT_EQ(parent->connections, 0u);
    bp_config_destroy(c);
}

// Two records may claim the same domain without the load failing. The lookup then returns nothing
// rather than choosing one of them, while other domains still resolve.
TEST_F(Config, DomainAmbiguity) {
    bp_config_t *c = nullptr;
    ASSERT_EQ(text_of(load(make_file({{"@DOMAIN@", "two.example"}}), &c)), "");
    EXPECT_EQ(bp_config_find_vserver_by_domain(c, "two.example"), nullptr);
    EXPECT_EQ(bp_config_find_vserver_by_domain(c, "parent.example"), bp_config_find_vserver(c, "parent"));
    bp_config_destroy(c);
}

TEST_F(Config, ReadableFileWithPasswordsIsRefused) {
    bp_config_t *c = nullptr;
    // Passwords only through the prompted macro: any mode.
    ASSERT_EQ(text_of(load(make_file({}), &c, 0644)), "");
    bp_config_destroy(c);
    std::string with_password = make_file({{"@SECURITY@", "SHA-AES:hunter2"}});
    // Group read permission alone is enough for refusal; the earlier load passed at 0644 because
    // its Security fields held just $1 and None.
    std::string refused = text_of(load(with_password, &c, 0640));
    EXPECT_NE(refused.find("must not be readable by group or others."), std::string::npos) << refused;
    // The refusal must not repeat the password, since error texts can end up in logs.
    EXPECT_EQ(refused.find("hunter2"), std::string::npos);
    // The pointer still held the configuration destroyed above, so this passes only if the loader
    // itself clears the output on failure.
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(text_of(load(with_password, &c, 0600)), "");
    bp_config_destroy(c);

    // The real file's mode.
    std::string dir = bp_test::make_temp_dir("bp_config");
    std::string path = dir + "/server.conf";
    bp_test::write_file(path, with_password);
    // Set explicitly because the mode of a newly created file depends on the umask. Here
    // bp_config_load has to find the mode by itself, instead of being told it as in load.
    chmod(path.c_str(), 0644);
    linemac *m = lm_create();
    lm_set(m, '1', "x");
    std::string text = text_of(bp_config_load(path.c_str(), m, &c));
    EXPECT_NE(text.find("must not be readable"), std::string::npos) << text;
    chmod(path.c_str(), 0600);
    EXPECT_EQ(text_of(bp_config_load(path.c_str(), m, &c)), "");
    // The final macros are copied back into the caller's set, so $1 must come through the load
    // unchanged.
    EXPECT_STREQ(lm_get(m, '1'), "x");
    bp_config_destroy(c);
    std::string missing = text_of(bp_config_load((dir + "/none.conf").c_str(), m, &c));
    EXPECT_NE(missing.find("Error loading configuration file"), std::string::npos) << missing;
    lm_destroy(m);
}

TEST_F(Config, TlsEntryMakesServerContext) {
    std::string dir = bp_test::make_temp_dir("bp_config_tls");
    ASSERT_TRUE(bp_test::make_certificates(dir));
    // The library is initialised before a TLS context is made and finalised after the
    // configuration holding the context has been destroyed.
    ml_secure_socket_initialise();
    bp_config_t *c = nullptr;
    // A TLS credential is three paths joined by colons: the CA certificate, the server's
    // certificate and its private key.
    std::string files = dir + "/ca.pem:" + dir + "/server.pem:" + dir + "/server.key";
    // Mode 0644 is accepted because the field names files and holds no password or key itself.
    ASSERT_EQ(text_of(load(make_file({{"@SECURITY@", "TLS-SHA256-AES256:" + files}}), &c, 0644)), "");
    bp_config_vserver_t *child = bp_config_find_vserver(c, "child");
    ASSERT_EQ(child->security_entries.size(), 1u);
    EXPECT_NE(child->security_entries[0].tls_context, nullptr);
    bp_config_destroy(c);
    // The private key belongs to another certificate. The mismatch must be reported while loading,
    // with the security code, and not first when a client connects.
    std::string bad = dir + "/ca.pem:" + dir + "/server.pem:" + dir + "/client.key";
    std::string text = text_of(load(make_file({{"@SECURITY@", "TLS-SHA256-AES256:" + bad}}), &c));
    EXPECT_EQ(text.substr(0, 6), "10028:") << text;
    ml_secure_socket_finalise();
}

// The default configuration is built without reading a file, so the texts are compared as they
// stand: $1 remains unexpanded in the sample server's Security field.
TEST_F(Config, DefaultTemplate) {
    bp_config_t *c = bp_config_create_default();
    EXPECT_EQ(c->arguments.text, "Password/I");
    EXPECT_EQ(bp_config_get_default_record(c)->max_clients.text, "Unlimited");
    ASSERT_NE(c->vservers, nullptr);
    EXPECT_EQ(c->vservers->security.text, "SHA-AES:$1");
    bp_config_destroy(c);
}

}  // namespace
