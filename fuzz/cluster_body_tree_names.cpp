// Names found in the cluster body tree: the level-directory and body-file
// parsers over any name, furcation and level. A parse answers -1 or a digit
// value below F, never asserts; and what the tree itself would name digit d
// parses back as d. Input: u16 furcation - 1 (little-endian), u8 level,
// then the name.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "blockpool/store/cluster/bp_cluster_body_tree_path.h"
#include "fuzz/cluster_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    cluster_fuzz::pool(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    bp_settings_t *settings = cluster_fuzz::pool(0).settings;
    uint32_t furcation = (uint32_t(data[0]) | uint32_t(data[1]) << 8) + 1;
    uint32_t level = data[2] % 12;
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TREE_FURCATION, furcation);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TREE_DEPTH, 2);
    bp::ClusterBodyTreePath path("/pool", nullptr, settings);
    std::string name(reinterpret_cast<const char *>(data + 3), size - 3);
    int64_t file = path.parse_file_name(name);
    int64_t directory = path.parse_directory_name(name, level);
    if (file < -1 || file >= int64_t(furcation)) abort();
    if (directory < -1 || directory >= int64_t(furcation)) abort();
    // The names the tree writes for the digit found (or for a digit taken
    // from the name's bytes) parse back to it.
    uint32_t digit = file >= 0 ? uint32_t(file) : uint32_t(name.size() * 257) % furcation;
    for (bool temporary : {false, true}) {
        if (path.parse_file_name(path.file_name(digit + 1, temporary)) != int64_t(digit)) abort();
    }
    char level_name[32];
    snprintf(level_name, sizeof level_name, "%02u_%04lu", level, static_cast<unsigned long>(digit));
    if (path.parse_directory_name(level_name, level) != int64_t(digit)) abort();
    return 0;
}
