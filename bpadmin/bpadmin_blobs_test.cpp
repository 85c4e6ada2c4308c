// corvane_bpadmin's BLOB commands on an open session: on a remote session
// through the engine's server over a small pool and on a local one over a
// copy, the same output; usage errors touch nothing.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bpadmin/bpadmin.h"
#include "blockpool/engine/bp_blob_tag.h"
#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/maint/bp_blob_trans_test_util.h"
#include "blockpool/engine/bp_trans_delete.h"

namespace {

using blob_trans_test::data_of;
using blob_trans_test::Session;

struct Output {
    int status;
    std::string out, err;
};

Output run(bp_session_handle_t *session, bpadmin_command_t command, std::vector<std::string> args) {
    char *out_text = nullptr, *err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    FILE *out = open_memstream(&out_text, &out_size), *err = open_memstream(&err_text, &err_size);
    volatile sig_atomic_t interrupted = 0;
    bpadmin_t admin{session, out, err, &interrupted};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    int status = command(&admin, int(argv.size()), argv.data());
    fclose(out);
    fclose(err);
    Output o{status, out_text, err_text};
    free(out_text);
    free(err_text);
    return o;
}

std::string hex(const std::string &tag) {
    char text[65];
    bp_blob_tag_bytes_to_ascii(tag.data(), tag.size(), text);
    return text;
}

class BpadminBlobs : public blob_trans_test::PoolServer {
protected:
    void SetUp() override {
        PoolServer::SetUp();
        halves_ = {{BP_TRANSACTION_DELETE_BLOB, bp_trans_delete_blob_half},
                   {BP_TRANSACTION_DEFRAG, bp_trans_defrag_half},
                   {BP_TRANSACTION_QUERY_ALL_BLOBS, bp_trans_query_all_blobs_half}};
        fill([this](bp_session_handle_t *s) {
            a_ = store(s, data_of(40000, 1));
            b_ = store(s, data_of(20000, 2));
        });
        a_length_ = 40000;
        if (b_ < a_) {
            std::swap(a_, b_);
            a_length_ = 20000;
        }
    }
    std::string a_, b_;
    uint64_t a_length_ = 0;
};

TEST_F(BpadminBlobs, CommandsGiveTheSameOutputLocallyAndRemotely) {
    copy_pool();
    start_server();
    Session remote, local;
    open_remote(&remote);
    open_local(&local, copy_);
    ASSERT_NE(remote.session, nullptr);
    ASSERT_NE(local.session, nullptr);
    struct Case {
        const char *what;
        bpadmin_command_t command;
        std::vector<std::string> args;
        int status;
        std::string out;  // a line the output holds
        std::string err;  // a text the error output holds
    };
    const std::string short_tag = hex(a_).substr(2);
    const std::vector<Case> cases = {
        {"query all", bpadmin_query, {"query"}, 0, "2 BLOBs.\n", ""},
        {"query one", bpadmin_query, {"query", "--max", "1"}, 0, "1 BLOBs.\n", ""},
        {"query from b", bpadmin_query, {"query", "--from", hex(b_)}, 0, hex(b_) + " ", ""},
        {"query from a short tag", bpadmin_query, {"query", "--from", short_tag}, 2, "", "usage: corvane_bpadmin query"},
        {"delete a bad count", bpadmin_delete, {"delete", hex(a_), "x1"}, 2, "", "usage: corvane_bpadmin delete"},
        {"delete without a tag", bpadmin_delete, {"delete"}, 2, "", "usage: corvane_bpadmin delete"},
        // Beside pieces sharing a BLOB, a delete without a count is a trap:
        // the usage says what it does.
        {"the delete usage warns of a missing count", bpadmin_delete, {"delete"}, 2, "",
         "Without REFERENCES (or with 0) it removes\n  EVERY reference, those of other pieces sharing the BLOB too"},
        {"delete one reference of a", bpadmin_delete, {"delete", hex(a_), "1", "--no-wait"}, 0,
         "Deleted 1 references of BLOB " + hex(a_) + ".\n", ""},
        // A BLOB that is gone is named as such, not only as a failed delete.
        {"delete a again", bpadmin_delete, {"delete", hex(a_)}, 1, "",
         "Error 5: BLOB " + hex(a_) + " is not in the blockpool.\n"},
        {"delete a reference of a again", bpadmin_delete, {"delete", hex(a_), "1"}, 1, "",
         "Error 5: BLOB " + hex(a_) + " is not in the blockpool.\n"},
        {"query after the delete", bpadmin_query, {"query"}, 0, "1 BLOBs.\n", ""},
        {"defrag a sub-tree that does not exist", bpadmin_defrag, {"defrag", "99"}, 1, "",
         "BLOB sub-tree 0x00000063 does not exist."},
        {"defrag sub-tree 0", bpadmin_defrag, {"defrag", "0"}, 0, "BLOB sub-tree 0x00000000 defragmented.\n", ""},
        {"defrag without a number", bpadmin_defrag, {"defrag", "-1"}, 2, "", "usage: corvane_bpadmin defrag"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Output r = run(remote.session, c.command, c.args);
        Output l = run(local.session, c.command, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(l.status, c.status) << l.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_NE(l.err.find(c.err), std::string::npos) << l.err;
        // The listings agree line for line; the delete's statistics are
        // the server's (feature 16) and the local operation's.
        if (c.command == bpadmin_query) {
            EXPECT_EQ(r.out, l.out);
        }
        if (c.status == 0 && c.command == bpadmin_delete) {
            EXPECT_NE(r.out.find("Input bytes                   : " + std::to_string(a_length_) + "\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out, l.out);
        }
    }
}

// Before a session is open (the command line opens it) each command says
// so instead of touching a Blockpool.
TEST(BpadminBlobsWithoutSession, EachCommandRefuses) {
    for (bpadmin_command_t command : {bpadmin_delete, bpadmin_defrag, bpadmin_query}) {
        Output o = run(nullptr, command, {"x", "00"});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, "No Blockpool session is open.\n");
    }
}

}  // namespace
