// Fuzz harness: the stand-in appliance's MI catalogue as a snapshot and its
// log of changes, as a crash or another hand left them (the input: the
// snapshot, a NUL byte, the log). The read either refuses with a text or
// yields records that the catalogue's text writes back and reads again the
// same; the whole entries it took are never longer than the log.
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "appliance/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nul = input.find('\0');
    const std::string snapshot = input.substr(0, nul);
    const std::string log = nul == std::string::npos ? "" : input.substr(nul + 1);
    appliance::CatalogueRead read;
    if (!appliance::catalogue_read(snapshot, &log, &read).empty()) return 0;
    if (read.log_valid > log.size()) abort();
    const std::string text = appliance::catalogue_text(read.next_id, read.files, read.unclaimed);
    uint64_t next = 0;
    std::map<uint64_t, appliance::File> files;
    std::map<appliance::UnclaimedKey, appliance::Unclaimed> unclaimed;
    if (!appliance::catalogue_parse(text, &next, &files, &unclaimed).empty()) abort();
    if (next != read.next_id || appliance::catalogue_text(next, files, unclaimed) != text) abort();
    return 0;
}
