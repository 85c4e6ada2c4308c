// Syncs per stored BLOB: COUNT BLOBs of SIZE bytes stored one per session
// (each session a Blockpool transaction committed at its finish) into a new
// local pool through the client API. Run under `strace -f -c -e
// trace=fdatasync,fsync` by bench/blob_sync.sh, which divides the calls by
// COUNT: a regression figure for the commit path, not a speed.
//
//   blob_sync_bench DIRECTORY [COUNT] [SIZE]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "blockpool/api/bfst2.h"
#include "blockpool/api/bfst2_buffer.h"
#include "blockpool/api/bfst2_store.h"

namespace {

void check(bfst2_error_t code, char *text, const char *what) {
    if (code == BFST2_SUCCESS) return;
    fprintf(stderr, "%s: %s\n", what, text != nullptr ? text : "failed");
    exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: blob_sync_bench DIRECTORY [COUNT] [SIZE]\n");
        return 2;
    }
    const std::string pool = std::string(argv[1]) + "/blob_sync_bench." + std::to_string(getpid());
    const int count = argc > 2 ? atoi(argv[2]) : 200;
    const size_t size = argc > 3 ? size_t(atol(argv[3])) : 65536;
    char *text = nullptr;
    check(bfst2_initialize("blob_sync_bench", &text), text, "initialise");
    check(bfst2_create(pool.c_str(), "", 0, &text), text, "create");
    _bfst2_handle_t *h = nullptr;
    check(bfst2_handle_create_local(pool.c_str(), 0, 0, &h, &text), text, "handle");
    check(bfst2_connect(h, 0, &text), text, "connect");
    check(bfst2_open(h, BFST2_FLAG_FOREGROUND, &text), text, "open");
    std::mt19937_64 random(5);
    std::vector<uint8_t> data(size);
    const std::string file = pool + ".data";
    for (int i = 0; i < count; i++) {
        for (size_t k = 0; k + 8 <= data.size(); k += 8) {
            uint64_t x = random();
            memcpy(data.data() + k, &x, 8);
        }
        FILE *f = fopen(file.c_str(), "wb");
        if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) return 1;
        _bfst2_session_t *s = nullptr;
        check(bfst2_session_create(h, 0, &s, &text), text, "session");
        check(bfst2_session_start(s, 0, &text), text, "start");
        int32_t width = 0;
        check(bfst2_session_get_tag_length(s, &width, &text), text, "tag length");
        _bfst2_tag_t *tag = nullptr;
        check(bfst2_tag_create(&tag, uint32_t(width), &text), text, "tag");
        _bfst2_store_t *store = nullptr;
        check(bfst2_store_create(s, 0, &store, &text), text, "store");
        check(bfst2_store_file(store, file.c_str(), nullptr, 0, 0, &text), text, "store file");
        check(bfst2_store_tag(store, 0, tag, &text), text, "store tag");
        check(bfst2_store_destroy(store, 0, &text), text, "store destroy");
        check(bfst2_session_finish(s, 0, &text), text, "finish");
        check(bfst2_session_destroy(s, 0, &text), text, "session destroy");
        bfst2_tag_destroy(tag, nullptr);
    }
    check(bfst2_close(h, 0, &text), text, "close");
    check(bfst2_disconnect(h, 0, &text), text, "disconnect");
    check(bfst2_handle_destroy(h, 0, &text), text, "handle destroy");
    std::filesystem::remove(file);
    std::filesystem::remove_all(pool);
    bfst2_finalize(nullptr);
    printf("stored %d BLOBs of %zu bytes, one transaction each\n", count, size);
    return 0;
}
