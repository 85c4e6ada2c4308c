// corvane_mi_peer: a raw MI client for tests of the stand-in appliance. It
// logs in as a user and sends the file messages given on the command line,
// one line of output per message, so that a test can act as a client that
// does not follow the plug-in's order (holds and drops of any tag, file
// identifiers it did not open).
//
//   corvane_mi_peer ADDRESS PORT USER PASSWORD OP...
//   OP: open PATH MODE | close ID | hold ID TAG | drop ID TAG | extent ID OFFSET | wait
//   ID "last" stands for the identifier of the last successful open; wait
//   keeps the session as it is until a line (or the end) on standard input.
// Output: "open STATUS ID", "close STATUS", "hold STATUS", "drop STATUS",
// "extent STATUS TAG TAG_OFFSET LENGTH" (statuses in decimal), "wait". Exit status
// 0 once every message had a reply, 2 for bad arguments, 3 when the
// session cannot be opened or a message gets no reply.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "plugin/common/mi_comm.h"
#include "plugin/common/pgnauth.h"
#include "transport/ost_mi.h"

namespace {

bool number(const char *text, uint64_t *out) {
    char *end = nullptr;
    if (text == nullptr || *text == '\0') return false;
    *out = strtoull(text, &end, 0);
    return *end == '\0';
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fputs("usage: corvane_mi_peer ADDRESS PORT USER PASSWORD OP...\n", stderr);
        return 2;
    }
    uint64_t port = 0;
    if (!number(argv[2], &port) || port == 0 || port > 65535) return 2;
    int err = 0;
    ost_mi_client_t *mi = ost_mi_session(argv[1], int(port), nullptr, nullptr, "", false, &err);
    if (mi == nullptr) {
        fprintf(stderr, "corvane_mi_peer: no session: %d\n", err);
        return 3;
    }
    int status = pgnauth_authenticate(mi, argv[3], argv[4], nullptr);
    printf("login %d\n", status);
    uint64_t last = 0;
    int rc = 0;
    auto id_of = [&last](const char *text, uint64_t *id) {
        if (strcmp(text, "last") == 0) {
            *id = last;
            return true;
        }
        return number(text, id);
    };
    for (int i = 5; i < argc && rc == 0; ++i) {
        const std::string op = argv[i];
        const int left = argc - i - 1;
        uint64_t id = 0, value = 0;
        if (op == "open" && left >= 2 && number(argv[i + 2], &value)) {
            mi_open_file_req_t req = {};
            req.mode = uint32_t(value);
            req.path = argv[i + 1];
            mi_open_file_reply_t reply = {};
            rc = miSendRequest(mi, MI_OPEN_FILE, &req, &reply);
            if (rc == 0 && reply.status == 0) last = reply.file_id;
            printf("open %d %llu\n", reply.status, (unsigned long long)reply.file_id);
            miFreeReply(MI_OPEN_FILE, &reply);
            i += 2;
        } else if (op == "close" && left >= 1 && id_of(argv[i + 1], &id)) {
            mi_file_req_t req = {};
            req.file_id = id;
            mi_file_reply_t reply = {};
            rc = miSendRequest(mi, MI_CLOSE_FILE, &req, &reply);
            printf("close %d\n", reply.status);
            miFreeReply(MI_CLOSE_FILE, &reply);
            i += 1;
        } else if ((op == "hold" || op == "drop") && left >= 2 && id_of(argv[i + 1], &id)) {
            const uint32_t msg = op == "hold" ? MI_BFST_HOLD_TAG : MI_BFST_DROP_TAG;
            mi_bfst_tag_req_t req = {};
            req.file_id = id;
            req.tag = argv[i + 2];
            mi_status_reply_t reply = {};
            rc = miSendRequest(mi, msg, &req, &reply);
            printf("%s %d\n", op.c_str(), reply.status);
            miFreeReply(msg, &reply);
            i += 2;
        } else if (op == "extent" && left >= 2 && id_of(argv[i + 1], &id) && number(argv[i + 2], &value)) {
            mi_bfst_get_extent_req_t req = {};
            req.file_id = id;
            req.offset = value;
            mi_bfst_get_extent_reply_t reply = {};
            rc = miSendRequest(mi, MI_BFST_GET_EXTENT, &req, &reply);
            printf("extent %d %s %llu %llu\n", reply.status, reply.tag != nullptr && *reply.tag ? reply.tag : "-",
                   (unsigned long long)reply.tag_offset, (unsigned long long)reply.length);
            miFreeReply(MI_BFST_GET_EXTENT, &reply);
            i += 2;
        } else if (op == "wait") {
            printf("wait\n");
            fflush(stdout);
            char line[64];
            if (fgets(line, sizeof line, stdin) == nullptr) clearerr(stdin);
        } else {
            fprintf(stderr, "corvane_mi_peer: bad operation at %s\n", argv[i]);
            ost_mi_shutdown(mi);
            return 2;
        }
        fflush(stdout);
    }
    ost_mi_shutdown(mi);
    if (rc != 0) fprintf(stderr, "corvane_mi_peer: no reply: %d\n", rc);
    return rc == 0 ? 0 : 3;
}
