// Fuzz harness: the stand-in appliance's MI catalogue as a snapshot and its
// logs of changes, as a crash or another hand left them (the input: the
// snapshot, a NUL byte, the log, and optionally a NUL byte and the previous
// log). The read either refuses with a text or yields records that the
// catalogue's text writes back and reads again the same; the whole entries
// it took are never longer than the logs.
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "appliance/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nul = input.find('\0');
    const std::string snapshot = input.substr(0, nul);
    const std::string logs = nul == std::string::npos ? "" : input.substr(nul + 1);
    const size_t nul2 = logs.find('\0');
    const std::string log = logs.substr(0, nul2);
    const std::string prev = nul2 == std::string::npos ? "" : logs.substr(nul2 + 1);
    appliance::CatalogueRead read;
    if (!appliance::catalogue_read(snapshot, &log, &read, &prev).empty()) return 0;
    if (read.log_valid > log.size() || read.prev_valid > prev.size()) abort();
    const std::string text = appliance::catalogue_text(read.next_id, read.files, read.unclaimed);
    uint64_t next = 0;
    std::map<uint64_t, appliance::File> files;
    std::map<appliance::UnclaimedKey, appliance::Unclaimed> unclaimed;
    if (!appliance::catalogue_parse(text, &next, &files, &unclaimed).empty()) abort();
    if (next != read.next_id || appliance::catalogue_text(next, files, unclaimed) != text) abort();
    return 0;
}
