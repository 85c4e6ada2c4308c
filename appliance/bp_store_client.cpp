// corvane_bp_store: a Blockpool client for tests that is not a backup: it
// stores files as BLOBs through the BFST API as the plug-in's Tessel path
// stores (BNP, the same store flags), one connection per file, under a
// program name of its own, and prints each BLOB's tag (hexadecimal, one
// line per file, "FAILED" for a store that failed).
//
//   corvane_bp_store --port N --vserver ID --password-file FILE [--host H]
//                    [--program NAME] FILE...
//
// The password file's first line is the SHA-None password of the virtual
// server. Exit status 0 when every store succeeded, 1 otherwise, 2 for a
// usage error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_store.h"

namespace {

// One server connection together with the single buffer its stores reuse. A pointer that is not
// null marks a step whose object was created, so the destructor can take down a connection that
// open only half made. It must not be copied: both copies would destroy the same objects.
struct Connection {
    _bfst2_credential_t *credential = nullptr;
    _bfst2_handle_t *handle = nullptr;
    _bfst2_session_t *session = nullptr;
    _bfst2_buffer_t *buffer = nullptr;
    // The tag length the server reports in open; store sizes its tag object with it.
    int32_t width = 0;
    bool open(const std::string &host, int port, const std::string &vserver, const std::string &password) {
        // Each step uses what the earlier ones made, and the && chain stops at the first failure.
        // What was created by then stays in the members for the destructor, so a caller need not
        // clean up after false.
        return bfst2_credential_create_password(BFST2_SECURITY_METHOD_SHA_NONE, password.c_str(), 0, &credential,
                                                nullptr) == BFST2_SUCCESS &&
               bfst2_handle_create_remote_with_credential(host.c_str(), port, 0, vserver.c_str(), credential, 0,
                                                          &handle, nullptr) == BFST2_SUCCESS &&
               bfst2_connect(handle, 0, nullptr) == BFST2_SUCCESS && bfst2_open(handle, 0, nullptr) == BFST2_SUCCESS &&
               bfst2_get_tag_length(handle, &width, nullptr) == BFST2_SUCCESS &&
               bfst2_session_create(handle, 0, &session, nullptr) == BFST2_SUCCESS &&
               bfst2_session_start(session, 0, nullptr) == BFST2_SUCCESS &&
               bfst2_buffer_create(0, &buffer, nullptr) == BFST2_SUCCESS;
    }
    ~Connection() {
        // The objects go in the reverse order of open, as the session depends on the handle and
        // the handle on the credential.
        if (buffer != nullptr) bfst2_buffer_destroy(buffer, 0, nullptr);
        if (session != nullptr) {
            bfst2_session_finish(session, 0, nullptr);
            bfst2_session_destroy(session, 0, nullptr);
        }
        if (handle != nullptr) {
            // A handle that was created but did not connect comes this way too; the results are
            // ignored so that the destroy is reached regardless.
            bfst2_close(handle, 0, nullptr);
            bfst2_disconnect(handle, 0, nullptr);
            bfst2_handle_destroy(handle, 0, nullptr);
        }
        if (credential != nullptr) bfst2_credential_destroy(credential, 0, nullptr);
    }
    // The BLOB's tag in hexadecimal; empty when the store failed.
    std::string store(const std::vector<uint8_t> &data) {
        _bfst2_store_t *s = nullptr;
        // Nothing exists yet that needs a cancel or a destroy, so this is the one early return.
        if (bfst2_store_create(session, 0, &s, nullptr) != BFST2_SUCCESS) return "";
        // From here a failure only clears ok, so that every path runs through the cleanup at the
        // end.
        bool ok = bfst2_store_start(s, BFST2_FLAG_FILTER_METADATA | BFST2_FLAG_NO_COMPACTION_ON_ROLLBACK | BFST2_FLAG_BNP,
                                    nullptr) == BFST2_SUCCESS;
        constexpr size_t kPiece = 65536;
        // 150000 bytes go out as pieces of 65536, 65536 and 18928. An empty file makes no pass and
        // goes from start straight to finish.
        for (size_t at = 0; ok && at < data.size(); at += kPiece) {
            const size_t n = std::min(kPiece, data.size() - at);
            bfst2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data() + at), n, 0, nullptr);
            ok = bfst2_store_buffer(s, buffer, 0, 0, nullptr) == BFST2_SUCCESS;
            // Detached after a failed store as well, since the buffer outlives this call and the
            // caller's data may not.
            bfst2_buffer_detach(buffer, 0, nullptr);
        }
        std::string out;
        _bfst2_tag_t *tag = nullptr;
        bfst2_tag_create(&tag, uint32_t(width), nullptr);
        // The tag is asked for only once the finish has succeeded.
        if (ok && bfst2_store_finish(s, 0, nullptr) == BFST2_SUCCESS &&
            bfst2_store_tag(s, 0, tag, nullptr) == BFST2_SUCCESS) {
            static const char digits[] = "0123456789ABCDEF";
            for (uint32_t i = 0; i < tag->length; ++i) {
                // High half first: the byte 0x3A gives 3, then A.
                out += digits[tag->bytes[i] >> 4];
                out += digits[tag->bytes[i] & 15];
            }
        }
        // An empty string is the sign of failure for a start, a piece, a finish or a tag query
        // alike. The cancel has to come before the store object is destroyed.
        if (out.empty()) bfst2_store_cancel(s, 0, nullptr);
        bfst2_tag_destroy(tag, nullptr);
        bfst2_store_destroy(s, 0, nullptr);
        return out;
    }
};

int usage() {
    fprintf(stderr,
            "usage: corvane_bp_store --port N --vserver ID --password-file FILE [--host H] [--program NAME] "
            "FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string host = "127.0.0.1", vserver, password_file, program = "corvane_bp_store";
    int port = 0;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last, without its value, matches none of the option branches and ends in
        // the usage error through its leading dash.
        const bool more = i + 1 < argc;
        if (a == "--port" && more) port = atoi(argv[++i]);
        else if (a == "--vserver" && more) vserver = argv[++i];
        else if (a == "--password-file" && more) password_file = argv[++i];
        else if (a == "--host" && more) host = argv[++i];
        else if (a == "--program" && more) program = argv[++i];
        else if (!a.empty() && a[0] == '-') return usage();
        else files.push_back(a);
    }
    // atoi gives 0 for text that is not a number, so such a port is refused here too.
    if (port <= 0 || vserver.empty() || password_file.empty() || files.empty()) return usage();
    std::string password;
    {
        std::ifstream in(password_file);
        std::getline(in, password);
    }
    // A file that cannot be opened leaves the string empty as well, and gets the same message.
    if (password.empty()) {
        fprintf(stderr, "corvane_bp_store: no password in %s\n", password_file.c_str());
        return 2;
    }
    if (bfst2_initialize(program.c_str(), nullptr) != BFST2_SUCCESS) {
        fprintf(stderr, "corvane_bp_store: the BFST API does not start\n");
        return 1;
    }
    int status = 0;
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string tag;
        {
            // The inner scope ends the connection before the result is printed, and the last one
            // before the API is finalized.
            Connection c;
            // A file that could not be opened has its fail bit set, so neither test holds: no
            // connection is tried and the tag stays empty.
            if (in.good() || in.eof()) {
                if (c.open(host, port, vserver, password)) tag = c.store(data);
            }
        }
        printf("%s\n", tag.empty() ? "FAILED" : tag.c_str());
        // Flushed for each file, so that a reader on a pipe sees the line before the next store
        // begins.
        fflush(stdout);
        // One failure fixes the exit status, but the remaining files are still tried.
        if (tag.empty()) status = 1;
    }
    bfst2_finalize(nullptr);
    return status;
}
