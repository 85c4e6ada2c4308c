// A stand-in for the BFST client API in the tests of the Tessel path: BLOBs
// kept in memory by tag, the calls of the plug-in with the states and
// errors of the real API, and switches that make calls fail, report busy or
// take long. Link it instead of the API library.
//
// The state rules are the API's: a store or retrieve holds its session in
// operation until it is destroyed; a store is destroyed only once finished
// (a started or tagged one is cancelled and then finished); a session with a store or
// retrieve is neither finished nor destroyed, a handle with a session is not
// disconnected, a connected handle is not destroyed, and the API is not
// finalised while a handle exists. An injected failure of a call the engine
// would fail (store buffer, tag, finish; retrieve seek, buffer) leaves the
// object in the state such a failure leaves.
//
// Tags are 16 bytes and name the content they were stored with; the link
// statistics count a 4 KiB piece as sent in full only the first time its
// content is stored in the process, later as a 32-byte reference, so a
// second store of the same data sends almost nothing.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake_bfst {

struct Connect {
    std::string server, serverid;
    int port = 0;
    uint32_t method = 0;
    std::string secret;       // password credential's text
    std::string ca, cert, key, crl;  // certificate credential's files
    uint64_t flags = 0;
    int64_t read_timeout = -1;
};

struct Control {
    std::mutex mu;
    std::map<std::string, std::vector<uint8_t>> blobs;  // by upper-case hex tag
    // Results the next calls of a function give instead of doing anything.
    std::map<std::string, std::vector<uint32_t>> fail;
    int busy_left = 0;          // connects that answer busy_code first
    uint32_t busy_code = 0;
    std::map<std::string, double> delay;  // seconds a call takes
    std::vector<std::string> calls;       // every call, in order
    std::vector<std::string> commits;     // tags of the stores finished with their BLOB kept
    std::vector<Connect> connects;        // one per handle created
    std::string accepted_secret;          // connect refuses another one; empty: any
    uint64_t retrieve_start_flags = 0;
    int live_objects = 0;                 // credentials, handles, sessions, stores, retrieves, buffers
    bool initialized = false;
};

Control &control();
// Forgets everything but the stored BLOBs (and those too when all is true).
void reset(bool all = false);
// Number of calls of a function.
int count(const std::string &name);

}  // namespace fake_bfst
