// Command-line window on the signature registry for the peer tests:
//   signature_tool answers            every stored answer: "id nickname test answer"
//   signature_tool digest ID          the digest of standard input as hex
//   signature_tool standard ID        the computed digests of the standard tests
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/signature.h"

namespace {

const uint64_t tests[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 100, 101};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || !usebanks_initialise(0, MB_NO_LIMIT)) return 2;
    std::string mode = argv[1];
    if (mode == "answers") {
        for (uint32_t id = 0; id < SG_FUNCTION_COUNT; ++id)
            for (uint64_t t : tests)
                printf("%u %s %lu %s\n", id, sg_id_nickname(id), static_cast<unsigned long>(t),
                       sg_lookup(id)->answer(t));
        usebanks_finalise();
        return 0;
    }
    if (argc < 3) return 2;
    uint32_t id = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    if (!sg_id_is_valid(id)) return 2;
    signature_t *sg = sg_create(id);
    if (mode == "digest") {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), stdin)) > 0) sg_block(sg, buffer, n);
        printf("%s\n", sg_retrieve_text(sg));
    } else if (mode == "standard") {
        for (uint64_t t : tests) {
            uint64_t length;
            uint8_t *input = sg_standard_test_input(t, &length);
            sg_initialise(sg);
            sg_block(sg, input, length);
            printf("%lu %s\n", static_cast<unsigned long>(t), sg_retrieve_text(sg));
            mb_free(input);
        }
    } else {
        return 2;
    }
    sg_destroy(sg);
    usebanks_finalise();
    return 0;
}
