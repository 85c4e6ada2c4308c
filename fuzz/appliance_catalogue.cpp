// Fuzz harness: the stand-in appliance's MI catalogue as a crash or another
// hand left it. The parse either refuses with a text or yields records that
// are written back to a text which parses to the same records.
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "appliance/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    uint64_t next = 0;
    std::map<uint64_t, appliance::File> files;
    std::map<appliance::UnclaimedKey, appliance::Unclaimed> unclaimed;
    if (!appliance::catalogue_parse(text, &next, &files, &unclaimed).empty()) return 0;
    const std::string again = appliance::catalogue_text(next, files, unclaimed);
    uint64_t next2 = 0;
    std::map<uint64_t, appliance::File> files2;
    std::map<appliance::UnclaimedKey, appliance::Unclaimed> unclaimed2;
    if (!appliance::catalogue_parse(again, &next2, &files2, &unclaimed2).empty()) abort();
    if (next2 != next || appliance::catalogue_text(next2, files2, unclaimed2) != again) abort();
    return 0;
}
