// The connection handler after a process termination request: only the
// transactions marked to run on termination run (Status, End); any other
// is refused with 10017 and ends its connection. A binary of its own: the
// request cannot be taken back within a process.
#include <gtest/gtest.h>

#include "blockpool/protocol/bp_server_test_util.h"
#include "blockpool/protocol/bp_trans_admin.h"
#include "common/containers/array.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_observe.h"

namespace {

using namespace bp_server_test;

TEST_F(Server, AfterATerminationRequest) {
    Conn status(master_);
    Conn ping(master_);
    Conn end(master_);
    ASSERT_EQ(status.reach(BP_CONNECTION_STATE_CONNECTED), "");
    ASSERT_EQ(ping.reach(BP_CONNECTION_STATE_CONNECTED), "");
    ASSERT_EQ(end.reach(BP_CONNECTION_STATE_CONNECTED), "");
    ms_request_soft_termination(15);
    std::string reply = ping.bare("Ping");
    EXPECT_EQ(reply.substr(0, 46), "10017 Cannot process request, Soft Terminating");
    EXPECT_EQ(ping.ping().substr(0, 6), "10021:") << "the refused connection ends";
    array *sets = array_create(sizeof(ml_observe *));
    EXPECT_EQ(text_of(bp_trans_status_client(status.t, sets)), "");
    ASSERT_GE(array_get_length(sets), 1u);
    ml_observe_value value;
    ml_observe *mine = nullptr;
    for (uint64_t i = 0; i < array_get_length(sets); ++i) {
        ml_observe *o = *static_cast<ml_observe **>(array_get(sets, i));
        ml_observe_get(o, "Server State", 0, &value);
        if (strcmp(value.value, "Soft Terminating") == 0) mine = o;
    }
    EXPECT_NE(mine, nullptr) << "the requester's own set tells the server's state";
    for (uint64_t i = 0; i < array_get_length(sets); ++i) ml_observe_destroy(*static_cast<ml_observe **>(array_get(sets, i)));
    array_destroy(sets);
    EXPECT_EQ(text_of(bp_trans_end_client(end.t)), "");
}

}  // namespace
