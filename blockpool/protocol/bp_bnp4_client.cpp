// BNP4 client store stream; see the header.
//
// Buffering: the caller's bytes are parsed where they lie when nothing is
// held from earlier calls (and no data shift is in use); otherwise a short
// bridge of the new bytes is appended to the held ones so that the parser
// can finish the held bytes, and parsing then goes on in the caller's bytes
// (the blocklets of the bridge stay valid through that second parse call,
// filtered or not). Only the bytes the parser has not consumed at the end
// of a call are copied into the stream's buffer, which grows geometrically.
// Every menu a call sends is answered before the call returns, so the
// blocklets of a menu never outlive the bytes they point at.
#include "blockpool/protocol/bp_bnp4_client.h"

#include <sched.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/filter/bp_filter.h"
#include "blockpool/parse/bp_blob_parser.h"
#include "blockpool/protocol/bp_bnp4_blocklet_reply.h"
#include "blockpool/protocol/bp_bnp4_blocklet_request.h"
#include "blockpool/protocol/bp_bnp4_common.h"
#include "blockpool/protocol/bp_bnp4_menu_reply.h"
#include "blockpool/protocol/bp_bnp4_menu_request.h"
#include "blockpool/protocol/bp_bnp4_stitch.h"
#include "blockpool/protocol/bp_trans.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_thread.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/signature.h"

namespace {

constexpr uint32_t kMagic1 = 0x3B7D12C4;
// Requested blocklets compressed together before their replies are sent.
constexpr size_t kSlotsPerCompressor = 8;
constexpr size_t kMaximumSlots = 32;

std::atomic<int32_t> g_forced_compressors{-1};

// Threads that compress requested blocklets beside the caller: one less
// than the CPUs the process may run on, at most three.
uint32_t compressor_count() {
    const int32_t forced = g_forced_compressors.load();
    if (forced >= 0) return uint32_t(forced);
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (!ml_thread_package_ready()) cpus = 1;  // no threads outside the started library
    return uint32_t(std::clamp(cpus - 1, 0, 3));
}

// One requested blocklet on its way to its reply: the menu's record, then
// (compressed) the record pointing at the slot's output.
struct compress_slot {
    bp_parsed_blocklet blocklet;
    std::unique_ptr<uint8_t[]> work, output;  // scratch: written before read, never zero-filled
    uint64_t work_size = 0, output_size = 0;
    ml_error_stack *error = nullptr;
};

// The blocklets of one window of a blocklet request are compressed by the
// caller and the pool's threads together; the caller then sends the
// replies in request order, so the bytes on the wire do not depend on the
// thread count. The threads wait only for work of this stream (never on
// the server) and are joined when the stream is destroyed.
struct compress_pool {
    std::mutex mutex;
    std::condition_variable work_ready, work_done;
    std::vector<ml_thread *> threads;
    compress_slot *slots = nullptr;
    size_t count = 0, next = 0, done = 0;
    uint32_t method = 0, header_format = 0;
    bool stopping = false;
};

void compress_one(compress_slot *slot, uint32_t method, uint32_t header_format) {
    slot->error = bp_parsed_blocklet_compress(&slot->blocklet, method, header_format, slot->work.get(),
                                              slot->work_size, slot->output.get(), slot->output_size);
}

void compress_thread_body(void *argument) {
    auto *pool = static_cast<compress_pool *>(argument);
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        pool->work_ready.wait(lock, [pool] { return pool->stopping || pool->next < pool->count; });
        if (pool->stopping) return;
        compress_slot *slot = &pool->slots[pool->next++];
        lock.unlock();
        compress_one(slot, pool->method, pool->header_format);
        lock.lock();
        if (++pool->done == pool->count) pool->work_done.notify_one();
    }
}

// Compresses slots [0, n): on the caller's thread alone without a pool.
void compress_window(compress_pool *pool, compress_slot *slots, size_t n, uint32_t method,
                     uint32_t header_format) {
    if (pool == nullptr || pool->threads.empty() || n < 2) {
        for (size_t i = 0; i < n; ++i) compress_one(&slots[i], method, header_format);
        return;
    }
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->slots = slots;
    pool->count = n;
    pool->next = 0;
    pool->done = 0;
    pool->method = method;
    pool->header_format = header_format;
    pool->work_ready.notify_all();
    while (pool->next < pool->count) {
        compress_slot *slot = &pool->slots[pool->next++];
        lock.unlock();
        compress_one(slot, method, header_format);
        lock.lock();
        ++pool->done;
    }
    pool->work_done.wait(lock, [pool] { return pool->done == pool->count; });
    pool->slots = nullptr;
    pool->count = 0;
    pool->next = 0;
    pool->done = 0;
}

void compress_pool_stop(compress_pool *pool) {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stopping = true;
    }
    pool->work_ready.notify_all();
    for (ml_thread *t : pool->threads) ml_thread_join(t);
    pool->threads.clear();
}
constexpr uint32_t kMagic2 = 0x9E05A6F1;
constexpr uint32_t kLzjb = 7;
constexpr char kServerName[] = "BNP4Server";
constexpr char kVersionPrefix[] = "BNP4Server_V";

}  // namespace

struct bp_bnp4_client_t {
    uint32_t magic1;
    bp_blob_parser *blob_parser;
    uint8_t *data;
    uint64_t capacity;
    uint64_t buffered;
    bp_bnp4_client_counts_t counts;
    transact_t *t;
    const bp_settings_t *settings;
    uint64_t compression_set;
    blocklet_parser *parser;
    signature_t *tag_signature;
    bool has_tag;
    bp_bnp4_tag_t tag;
    uint64_t bytes_written;
    int64_t tag_algorithm;
    uint64_t tag_width;
    uint64_t hash_width;
    uint32_t state;
    bool skip_compression;
    uint16_t data_shift;
    ml_log *log;
    uint32_t menu_size;
    uint32_t method;
    uint32_t header_format;
    std::vector<compress_slot> slots;      // made with the first compressed request
    std::unique_ptr<compress_pool> pool;   // its threads, when the process has CPUs for them
    uint32_t version;
    bp_statistics_operation_t statistics;
    uint64_t bridge;
    std::vector<bp_parsed_blocklet> menu;
    bp_bnp4_blocklet_request_t *request;
    ml_error_stack *error;  // the first error, kept
    bool broken;            // the server broke the protocol: no cancel, the connection is dropped
    uint32_t magic2;
};

namespace {

void check(const bp_bnp4_client_t *s) {
    ML_ASSERT(s != nullptr && s->magic1 == kMagic1 && s->magic2 == kMagic2,
              "Corrupted BNP4 client stream.");
}

bool is_network(const ml_error_stack *e) {
    int32_t code = ml_error_stack_code(e);
    return code == ML_ERROR_NETWORK || code == BP_ERROR_NETWORK;
}

// Transport failures become 10021 "Network connection lost.".
ml_error_stack *network(ml_error_stack *e) {
    if (e != nullptr && ml_error_stack_code(e) == ML_ERROR_NETWORK) bp_trans_mark_network_lost(&e);
    return e;
}

// Grows the data buffer to hold need bytes, keeping its content.
void reserve(bp_bnp4_client_t *s, uint64_t need) {
    if (need <= s->capacity) return;
    uint64_t grown = std::max<uint64_t>(need, s->capacity + s->capacity / 2);
    uint8_t *d = static_cast<uint8_t *>(mb_allocate(grown));
    if (s->buffered != 0) memcpy(d, s->data, s->buffered);
    if (s->data != nullptr) mb_free(s->data);
    s->data = d;
    s->capacity = grown;
}

// Waits for the next parcel within the connection's read time-out.
ml_error_stack *receive(bp_bnp4_client_t *s) {
    if (tr_eot_received(s->t))
        return ml_error_stack_create(BP_ERROR_NETWORK, "The transaction was aborted by the server.");
    return network(tr_receive(s->t));
}

bp_bnp4_limits_t limits(const bp_bnp4_client_t *s) {
    return bp_bnp4_limits_t{s->hash_width, s->menu_size, 0};
}

ml_error_stack *read_version(bp_bnp4_client_t *s, uint32_t *version) {
    return bp_bnp4_read_server_answer(s->t, version);
}

ml_error_stack *read_config(bp_bnp4_client_t *s) {
    uint32_t pending = BP_BNP4_DEFAULT_PENDING_MENUS, menu = BP_BNP4_DEFAULT_MENU_SIZE;
    uint32_t format = BP_BNP4_DEFAULT_HEADER_FORMAT;
    if (tr_available(s->t, BP_BNP4_CHANNEL_CONTROL) == 0)
        if (ml_error_stack *e = receive(s)) return e;
    if (tr_available(s->t, BP_BNP4_CHANNEL_CONTROL) != 0) {
        bp_bnp4_header_t h;
        if (ml_error_stack *e = network(bp_bnp4_read_header(s->t, BP_BNP4_CHANNEL_CONTROL, &h)))
            return e;
        if (ml_error_stack *e = network(bp_bnp4_read_config(s->t, &h, &pending, &menu, &format)))
            return e;
    }
    s->menu_size = menu;
    s->header_format = format < 4 ? format : 2;
    return nullptr;
}

void choose_compression(bp_bnp4_client_t *s, bool skip_source_compression) {
    s->method = 0;
    int64_t wanted = bp_settings_get_integer(s->settings, BP_SETTINGS_COMPRESSION_FUNCTION);
    if (s->skip_compression || skip_source_compression || wanted <= 0 ||
        bp_settings_get_integer(s->settings, BP_SETTINGS_CLUSTER_RUN_SIZE) != 0)
        return;
    auto in_set = [](uint64_t set, uint64_t id) { return id >= 1 && id <= 64 && (set >> (id - 1)) & 1; };
    if (in_set(compress_set_available(), uint64_t(wanted)))
        s->method = uint32_t(wanted);
    else if (in_set(s->compression_set, kLzjb))
        s->method = kLzjb;
}

// The compression slots and threads, made once per stream at its first
// request for blocklets to compress.
void make_slots(bp_bnp4_client_t *s) {
    const uint64_t maximum =
        uint64_t(bp_settings_get_integer(s->settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH));
    const uint32_t workers = compressor_count();
    const size_t n = std::min(kMaximumSlots, kSlotsPerCompressor * (workers + 1));
    s->slots.resize(n);
    for (compress_slot &slot : s->slots) {
        slot.work_size = ML_COMPRESS_HEADER_V2PLUS_SIZE + maximum + 4;
        slot.output_size = maximum + ML_COMPRESS_HEADER_V2PLUS_SIZE + 4;
        slot.work.reset(new uint8_t[slot.work_size]);
        slot.output.reset(new uint8_t[slot.output_size]);
    }
    if (workers == 0) return;
    s->pool = std::make_unique<compress_pool>();
    for (uint32_t i = 0; i < workers; ++i) {
        ml_thread *t = ml_thread_create(compress_thread_body, s->pool.get(), "bnp4_compress_%u", i);
        if (t == nullptr) break;  // fewer threads: the caller compresses the rest
        s->pool->threads.push_back(t);
    }
}

// A server's message that cannot be read, or that names what the
// conversation does not hold, leaves the two sides out of step: nothing
// the server says next can be trusted, a cancel included.
ml_error_stack *violation(bp_bnp4_client_t *s, ml_error_stack *e) {
    if (e != nullptr && !is_network(e)) s->broken = true;
    return e;
}

// Answers one blocklet request from the current menu.
ml_error_stack *answer_request(bp_bnp4_client_t *s) {
    bp_bnp4_header_t h;
    if (ml_error_stack *e = bp_bnp4_read_header(s->t, BP_BNP4_CHANNEL_BLOCKLET, &h)) return e;
    if (ml_error_stack *e = bp_bnp4_expect_command(
            &h, s->version <= 2 ? BP_BNP4_BLOCKLET_REQUEST_V2 : BP_BNP4_BLOCKLET_REQUEST))
        return e;
    bp_bnp4_limits_t l = limits(s);
    if (ml_error_stack *e = bp_bnp4_blocklet_request_read(s->t, &h, &l, s->request)) return e;
    s->counts.blocklet_requests++;
    s->counts.blocklets_requested += s->request->blocklets.size();
    ML_LOG(s->log, ml_log_level::Debug_1, "Blocklet request read [%u]", unsigned(s->request->blocklets.size()));
    uint16_t flags = uint16_t((s->request->flag_01 ? 0x02 : 0) | (s->request->flag_02 ? 0x01 : 0));
    const bool compressing = !s->skip_compression && s->method != 0;
    if (compressing && s->slots.empty()) make_slots(s);
    const std::vector<bp_parsed_blocklet> &wanted = s->request->blocklets;
    size_t at = 0, k = 0;
    while (k < wanted.size()) {
        // A window of requested blocklets, compressed together, then sent in
        // order; a name not in the menu ends the request after the replies
        // before it, as does a failed compression.
        bp_parsed_blocklet plain[kMaximumSlots];
        size_t n = 0, packed = 0;
        ml_error_stack *missing = nullptr;
        const size_t window = compressing ? s->slots.size() : kMaximumSlots;
        while (n < window && k < wanted.size()) {
            while (at < s->menu.size() && !bp_blocklet_hash_equal(&s->menu[at].hash, &wanted[k].hash)) ++at;
            if (at == s->menu.size()) {
                missing = bp_bnp4_malformed("Blocklet request names a blocklet not in the current menu.");
                break;
            }
            plain[n] = s->menu[at++];
            if (compressing && plain[n].length != 0) s->slots[packed++].blocklet = plain[n];
            ++n;
            ++k;
        }
        if (packed != 0) compress_window(s->pool.get(), s->slots.data(), packed, s->method, s->header_format);
        ml_error_stack *e = nullptr;
        size_t taken = 0;
        for (size_t i = 0; i < n && e == nullptr; ++i) {
            const bp_parsed_blocklet *reply = &plain[i];
            if (compressing && plain[i].length != 0) {
                compress_slot &slot = s->slots[taken++];
                e = slot.error;
                slot.error = nullptr;
                reply = &slot.blocklet;
            }
            if (e == nullptr)
                e = bp_bnp4_blocklet_reply_write(s->t, s->version, flags, nullptr, reply, nullptr);
            if (e == nullptr) {
                s->counts.blocklet_replies++;
                ML_LOG(s->log, ml_log_level::Debug_2, "Blocklet reply write");
            }
        }
        for (size_t i = taken; i < packed; ++i) ml::ErrorStackPtr(std::exchange(s->slots[i].error, nullptr));
        if (e != nullptr) {
            ml::ErrorStackPtr(std::exchange(missing, nullptr));
            return e;
        }
        if (missing != nullptr) return missing;
    }
    return tr_flush(s->t, BP_BNP4_CHANNEL_BLOCKLET);
}

ml_error_stack *serve_request(bp_bnp4_client_t *s) {
    ml_error_stack *e = answer_request(s);
    // A failure to compress or send is ours, not the server's.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_BNP_PROTOCOL) s->broken = true;
    return e;
}

ml_error_stack *take_reply(bp_bnp4_client_t *s, uint16_t menu_flags, uint32_t first, uint64_t count) {
    bp_bnp4_header_t h;
    if (ml_error_stack *e = bp_bnp4_read_header(s->t, BP_BNP4_CHANNEL_MENU, &h)) return violation(s, e);
    bp_bnp4_limits_t l = limits(s);
    bp_bnp4_menu_reply_t *r = nullptr;
    if (ml_error_stack *e = bp_bnp4_menu_reply_read(s->t, &h, &l, &r)) {
        ML_LOG(s->log, ml_log_level::Debug, "Error reading menu reply");
        return violation(s, e);
    }
    ML_LOG(s->log, ml_log_level::Debug_1, "Menu reply read [%lu at %lu]", static_cast<unsigned long>(r->count),
           static_cast<unsigned long>(r->first_index));
    ml_error_stack *e = nullptr;
    if (r->error != nullptr) {
        e = r->error;
        r->error = nullptr;
    } else if (r->first_index != first || r->count != count) {
        e = bp_bnp4_malformed("Menu reply for entries %u to %lu does not answer the menu.",
                              r->first_index, static_cast<unsigned long>(r->first_index + r->count));
    } else {
        s->counts.menu_replies++;
        if (r->statistics.valid) bp_statistics_operation_copy(&s->statistics, &r->statistics);
        // With a tag signature the tag is this client's own digest: a
        // server naming another one names a BLOB other than the one sent.
        const bool due = (menu_flags & BP_BNP4_MENU_TAG) || (r->flags & BP_BNP4_REPLY_FINISHED);
        bp_bnp4_tag_t own = {};
        if (s->tag_signature != nullptr && (due || r->tag.width != 0))
            bp_bnp4_tag_set(&own, sg_retrieve_digest(s->tag_signature), s->tag_width);
        if (r->tag.width != 0) {
            if (r->tag.width != s->tag_width) {
                e = violation(s, bp_bnp4_malformed("Unexpected BLOB tag."));
            } else if ((s->has_tag && !bp_bnp4_tag_equal(&r->tag, &s->tag)) ||
                       (s->tag_signature != nullptr && !bp_bnp4_tag_equal(&r->tag, &own))) {
                e = bp_bnp4_malformed("Unexpected BLOB tag.");
            } else if (!s->has_tag) {
                s->tag = r->tag;
                s->has_tag = true;
            }
        } else if (!s->has_tag && due) {
            if (s->tag_signature == nullptr) {
                e = bp_bnp4_malformed("Unexpected BLOB tag.");
            } else {
                s->tag = own;
                s->has_tag = true;
            }
        }
        // The answer to the tagging or finishing menu must leave the BLOB
        // tagged: a server that neither finished it nor named its tag has
        // not stored it.
        if (e == nullptr && !s->has_tag && (menu_flags & (BP_BNP4_MENU_TAG | BP_BNP4_MENU_FINISH)))
            e = bp_bnp4_malformed("The server answered the %s menu without a BLOB tag.",
                                  (menu_flags & BP_BNP4_MENU_TAG) ? "tagging" : "finishing");
    }
    bp_bnp4_menu_reply_destroy(r);
    return e;
}

// Sends the menu with the extra flags and serves it until it is answered.
ml_error_stack *send_menu(bp_bnp4_client_t *s, uint16_t extra) {
    uint16_t flags = uint16_t(BP_BNP4_MENU_STORE | extra);
    if (s->state == BP_BNP4_CLIENT_ACTIVE && s->counts.entries_sent == 0) flags |= BP_BNP4_MENU_OPEN;
    if (s->skip_compression) flags |= BP_BNP4_MENU_SKIP_COMPRESSION;
    if (s->method != 0) flags |= BP_BNP4_MENU_COMPRESSED;
    bp_bnp4_tag_t tag = {};
    if (s->tag_signature != nullptr)
        bp_bnp4_tag_set(&tag, sg_retrieve_digest(s->tag_signature), s->tag_width);
    uint32_t first = uint32_t(s->counts.entries_sent);
    uint64_t count = s->menu.size();
    if (ml_error_stack *e = bp_bnp4_menu_request_write(s->t, s->version, flags, first, s->menu.data(),
                                                       count, s->bytes_written, &tag))
        return e;
    s->counts.menus_sent++;
    s->counts.entries_sent += count;
    ML_LOG(s->log, ml_log_level::Debug_1, "Menu request write [%u at %lu]", unsigned(count),
           static_cast<unsigned long>(first));
    for (;;) {
        if (tr_available(s->t, BP_BNP4_CHANNEL_BLOCKLET) != 0) {
            if (ml_error_stack *e = serve_request(s)) return e;
            continue;
        }
        if (tr_available(s->t, BP_BNP4_CHANNEL_MENU) != 0) break;
        if (ml_error_stack *e = receive(s)) return e;
    }
    if (ml_error_stack *e = take_reply(s, flags, first, count)) return e;
    s->menu.clear();
    return nullptr;
}

// Takes the parser's blocklets into the menu, sending every full menu.
ml_error_stack *take_blocklets(bp_bnp4_client_t *s) {
    bp_parsed_blocklet b;
    while (bp_blob_parser_next_blocklet(s->blob_parser, &b)) {
        if (s->tag_algorithm == 1 && s->tag_signature != nullptr)
            sg_block(s->tag_signature, bp_blocklet_hash_data(&b.hash), bp_blocklet_hash_width(&b.hash));
        s->menu.push_back(b);
        if (s->menu.size() >= s->menu_size) {
            // The parser must hand out every blocklet of a call before the
            // next; the rest are taken after the menu is answered.
            if (ml_error_stack *e = send_menu(s, 0)) return e;
        }
    }
    return nullptr;
}

ml_error_stack *parse(bp_bnp4_client_t *s, const uint8_t *data, uint64_t held, uint64_t fresh,
                      bool final, uint64_t *consumed) {
    if (ml_error_stack *e = bp_blob_parser_parse(s->blob_parser, data, held, fresh, final)) return e;
    ml_error_stack *e = take_blocklets(s);
    if (e != nullptr) {
        bp_parsed_blocklet rest;
        while (bp_blob_parser_next_blocklet(s->blob_parser, &rest)) {
        }
    }
    *consumed = bp_blob_parser_consumed(s->blob_parser);
    return e;
}

// Keeps the unconsumed bytes [from, from + n) at the front of the buffer.
void keep_tail(bp_bnp4_client_t *s, const uint8_t *from, uint64_t n) {
    if (from >= s->data && from < s->data + s->capacity) {
        if (n != 0 && from != s->data) memmove(s->data, from, n);
    } else {
        reserve(s, n);
        if (n != 0) memcpy(s->data, from, n);
    }
    s->buffered = n;
}

ml_error_stack *do_write(bp_bnp4_client_t *s, const uint8_t *data, uint64_t length, uint32_t kind) {
    bool final = kind != BP_BNP4_WRITE_DATA;
    uint64_t held = s->buffered;
    bp_blob_parser_set_offset(s->blob_parser, s->bytes_written);
    const uint8_t *tail = nullptr;
    uint64_t tail_length = 0;
    uint64_t consumed = 0;
    if (length == 0 || s->data_shift != 0) {
        reserve(s, held + length);
        if (length != 0) {
            memcpy(s->data + held, data, length);
            if (s->data_shift != 0) bp_shift_buffer(s->data + held, length, s->data_shift);
            if (s->tag_algorithm == 0 && s->tag_signature != nullptr) sg_block(s->tag_signature, s->data + held, length);
        }
        s->bytes_written += length;
        s->buffered = held + length;
        if (ml_error_stack *e = parse(s, s->data, held, length, final, &consumed)) return e;
        tail = s->data + consumed;
        tail_length = held + length - consumed;
    } else {
        if (s->tag_algorithm == 0 && s->tag_signature != nullptr) sg_block(s->tag_signature, data, length);
        s->bytes_written += length;
        if (held == 0) {
            if (ml_error_stack *e = parse(s, data, 0, length, final, &consumed)) return e;
            tail = data + consumed;
            tail_length = length - consumed;
        } else {
            // Room for everything first: the menu may point into the buffer.
            reserve(s, held + length);
            uint64_t bridge = std::min(length, s->bridge);
            memcpy(s->data + held, data, bridge);
            bool last = bridge == length;
            if (ml_error_stack *e = parse(s, s->data, held, bridge, final && last, &consumed))
                return e;
            if (last) {
                tail = s->data + consumed;
                tail_length = held + bridge - consumed;
            } else if (consumed >= held) {
                uint64_t at = consumed - held;  // first unconsumed byte in data
                uint64_t c2 = 0;
                if (ml_error_stack *e = parse(s, data + at, bridge - at, length - bridge, final, &c2))
                    return e;
                tail = data + at + c2;
                tail_length = length - at - c2;
            } else {
                memcpy(s->data + held + bridge, data + bridge, length - bridge);
                uint64_t c2 = 0;
                if (ml_error_stack *e = parse(s, s->data + consumed, held + bridge - consumed,
                                              length - bridge, final, &c2))
                    return e;
                tail = s->data + consumed + c2;
                tail_length = held + length - consumed - c2;
            }
        }
    }
    uint16_t extra = 0;
    if (kind == BP_BNP4_WRITE_TAG) extra = BP_BNP4_MENU_TAG;
    if (kind == BP_BNP4_WRITE_FINISH) extra = BP_BNP4_MENU_FINISH;
    if (extra != 0 || !s->menu.empty())
        if (ml_error_stack *e = send_menu(s, extra)) return e;
    keep_tail(s, tail, tail_length);
    if (kind == BP_BNP4_WRITE_TAG) {
        ML_ASSERT(s->has_tag, "BNP4 client stream is not tagged #1.");
        s->state = BP_BNP4_CLIENT_TAGGED;
    } else if (kind == BP_BNP4_WRITE_FINISH) {
        ML_ASSERT(s->has_tag, "BNP4 client stream is not tagged #2.");
        s->state = BP_BNP4_CLIENT_FINISHED;
    }
    return nullptr;
}

// Ends the stream after a failure: the cancel unless the connection is
// gone; the first error is kept and a copy returned.
ml_error_stack *fail(bp_bnp4_client_t *s, ml_error_stack *e, bool cancel) {
    e = network(e);
    if (s->broken) {
        // The session is lost anyway: no cancel and no wait for its answer.
        ML_LOG(s->log, ml_log_level::Error, "The server broke the BNP4 protocol; the connection is dropped.");
        bp_trans_drop_connection(s->t);
    } else if (cancel && !tr_has_error(s->t) && !tr_eot_received(s->t) && !is_network(e) &&
               ml_error_stack_code(e) != BP_ERROR_PROTOCOL) {
        ml::ErrorStackPtr(bp_bnp4_send_cancel(s->t, e));
    }
    s->state = BP_BNP4_CLIENT_ERROR;
    s->menu.clear();
    ml::ErrorStackPtr owned(e);
    if (s->error == nullptr) s->error = owned.release();
    return ml_error_stack_copy(s->error);
}

ml_error_stack *open_stream(bp_bnp4_client_t *s, bool skip_compaction, bool skip_source_compression) {
    uint32_t flags = (skip_compaction ? uint32_t(BP_BNP4_OPEN_SKIP_COMPACTION) : 0u) |
                     (s->skip_compression ? uint32_t(BP_BNP4_OPEN_SKIP_COMPRESSION) : 0u);
    if (ml_error_stack *e = network(bp_bnp4_write_open(s->t, flags, BP_BNP4_VERSION_HIGHEST))) return e;
    if (ml_error_stack *e = network(tr_write_string_eoc(s->t, BP_BNP4_CHANNEL_STRING, kServerName)))
        return e;
    s->state = BP_BNP4_CLIENT_ACTIVE;
    uint32_t version = 0;
    if (ml_error_stack *e = read_version(s, &version)) return e;
    if (version < 1 || version > 5) return bp_bnp4_malformed("Incompatible BNP4 version.");
    if (version <= 2) return bp_bnp4_malformed("BNP4 store unsupported by remote server.");
    s->version = version;
    if (!tr_has_error(s->t))
        if (ml_error_stack *e = network(tr_reset_channel(s->t, BP_BNP4_CHANNEL_STRING))) return e;
    if (ml_error_stack *e = read_config(s)) return e;
    choose_compression(s, skip_source_compression);
    return nullptr;
}

}  // namespace

namespace {

ml_error_stack *receive_on(transact_t *t) {
    if (tr_eot_received(t))
        return ml_error_stack_create(BP_ERROR_NETWORK, "The transaction was aborted by the server.");
    return network(tr_receive(t));
}

}  // namespace

ml_error_stack *bp_bnp4_read_server_answer(transact_t *t, uint32_t *version) {
    while (!tr_eoc_received(t, BP_BNP4_CHANNEL_STRING)) {
        if (tr_available(t, BP_BNP4_CHANNEL_STRING) > BP_BNP4_ANSWER_LIMIT) break;
        if (ml_error_stack *e = receive_on(t)) return e;
    }
    uint64_t n = tr_available(t, BP_BNP4_CHANNEL_STRING);
    if (n > BP_BNP4_ANSWER_LIMIT) return bp_bnp4_malformed("Oversized command received.");
    char text[BP_BNP4_ANSWER_LIMIT + 1] = {};
    if (n != 0) tr_read(t, BP_BNP4_CHANNEL_STRING, text, n);
    text[n] = 0;
    size_t prefix = strlen(kVersionPrefix);
    if (strncasecmp(text, kVersionPrefix, prefix) == 0) {
        const char *digits = text + prefix;
        char *end = nullptr;
        unsigned long v = *digits >= '0' && *digits <= '9' ? strtoul(digits, &end, 10) : 0;
        if (end == nullptr || end == digits || *end != 0 || v > 65535)
            return ml_error_stack_create(BP_ERROR_GENERIC, "\"%s\" is not a version number.", digits);
        *version = uint32_t(v);
        return nullptr;
    }
    if (strcasecmp(text, "Cancelled") == 0)
        return ml_error_stack_create(BP_ERROR_CANCELLED, "BNP4 cancelled by target server");
    return bp_bnp4_malformed("Incompatible BNP4 version \"%s\".", text);
}

ml_error_stack *bp_bnp4_client_create(const bp_bnp4_client_connection_t *client,
                                      uint32_t filter_type, bool skip_compression,
                                      bool skip_source_compression, bool skip_compaction,
                                      uint16_t data_shift, ml_log *log,
                                      uint64_t initial_buffer_size, bp_bnp4_client_t **out) {
    *out = nullptr;
    auto *s = new bp_bnp4_client_t();
    s->magic1 = kMagic1;
    s->magic2 = kMagic2;
    s->t = client->transaction;
    s->settings = client->settings;
    s->compression_set = client->compression_set;
    s->capacity = initial_buffer_size;
    s->data = static_cast<uint8_t *>(mb_allocate(initial_buffer_size != 0 ? initial_buffer_size : 1));
    if (s->capacity == 0) s->capacity = 1;
    s->menu_size = BP_BNP4_DEFAULT_MENU_SIZE;
    s->header_format = BP_BNP4_DEFAULT_HEADER_FORMAT;
    s->tag_algorithm = bp_settings_get_integer(s->settings, BP_SETTINGS_BLOB_TAG);
    s->tag_width = bp_settings_get_tag_width(s->settings);
    s->hash_width = bp_settings_get_hash_width(s->settings);
    s->skip_compression = skip_compression;
    s->data_shift = data_shift;
    s->log = log;
    s->bridge = 2 * uint64_t(bp_settings_get_integer(s->settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH)) + 65536;
    bp_statistics_operation_init(&s->statistics);
    s->request = bp_bnp4_blocklet_request_create();
    if (s->tag_algorithm == 0 || s->tag_algorithm == 1)
        s->tag_signature = sg_create(bp_settings_get_signature_id(s->settings));
    s->parser = bp_settings_create_parser(s->settings);
    ml_error_stack *e = bp_blob_parser_create(s->settings, s->parser, nullptr, 0, nullptr, log,
                                              filter_type, nullptr, &s->blob_parser);
    if (e == nullptr) e = open_stream(s, skip_compaction, skip_source_compression);
    if (e != nullptr) {
        e = network(e);
        if (s->state == BP_BNP4_CLIENT_ACTIVE) {
            if (!tr_has_error(s->t) && !tr_eot_received(s->t) && !is_network(e))
                ml::ErrorStackPtr(bp_bnp4_send_cancel(s->t, e));
            s->state = BP_BNP4_CLIENT_ERROR;
        }
        bp_bnp4_client_destroy(s);
        return e;
    }
    *out = s;
    return nullptr;
}

ml_error_stack *bp_bnp4_client_write(bp_bnp4_client_t *s, const void *data, uint64_t length,
                                     uint32_t kind) {
    check(s);
    ML_ASSERT(kind == BP_BNP4_WRITE_DATA || kind == BP_BNP4_WRITE_PARSE_ALL ||
                  kind == BP_BNP4_WRITE_TAG || kind == BP_BNP4_WRITE_FINISH,
              "Unexpected write type.");
    if (s->error != nullptr) return ml_error_stack_copy(s->error);
    bool finish_tagged = kind == BP_BNP4_WRITE_FINISH && length == 0 && s->state == BP_BNP4_CLIENT_TAGGED;
    ML_ASSERT(s->state == BP_BNP4_CLIENT_ACTIVE || finish_tagged, "Invalid store BNP4 state.");
    ML_ASSERT(length == 0 || data != nullptr, "Missing data to store.");
    ML_ASSERT(length != 0 || kind != BP_BNP4_WRITE_DATA,
              "Zero blocks are only on parse all data or tag or finish.");
    if (ml_error_stack *e = do_write(s, static_cast<const uint8_t *>(data), length, kind))
        return fail(s, e, true);
    return nullptr;
}

ml_error_stack *bp_bnp4_client_write_from_tag(bp_bnp4_client_t *s, const uint8_t *source_tag,
                                              uint64_t source_tag_width, bool store_if_corrupt,
                                              uint64_t source_offset, uint64_t length,
                                              uint64_t *bytes_stored, bool *source_corrupt) {
    check(s);
    *bytes_stored = 0;
    *source_corrupt = false;
    if (s->error != nullptr) return ml_error_stack_copy(s->error);
    ML_ASSERT(s->state == BP_BNP4_CLIENT_ACTIVE, "Invalid store BNP4 state.");
    if (ml_error_stack *e = bp_bnp4_client_write(s, nullptr, 0, BP_BNP4_WRITE_PARSE_ALL)) return e;
    bp_bnp4_stitch_request_t r = {};
    r.flags = store_if_corrupt ? BP_BNP4_STITCH_STORE_IF_CORRUPT : 0;
    bp_bnp4_tag_set(&r.tag, source_tag, std::min<uint64_t>(source_tag_width, 32));
    r.offset = source_offset;
    r.length = length;
    ml_error_stack *e = bp_bnp4_stitch_request_write(s->t, &r);
    if (e == nullptr) {
        s->counts.menus_sent++;
        s->counts.stitch_requests++;
        while (e == nullptr && tr_available(s->t, BP_BNP4_CHANNEL_MENU) == 0) e = receive(s);
    }
    bp_bnp4_stitch_reply_t reply = {};
    if (e == nullptr) {
        bp_bnp4_header_t h;
        e = bp_bnp4_read_header(s->t, BP_BNP4_CHANNEL_MENU, &h);
        if (e == nullptr) e = bp_bnp4_stitch_reply_read(s->t, &h, &reply);
        violation(s, e);
    }
    if (e == nullptr) {
        s->counts.stitch_replies++;
        if (reply.error != nullptr) {
            e = reply.error;
        } else {
            *bytes_stored = reply.bytes_stored;
            *source_corrupt = (reply.flags & BP_BNP4_STITCH_SOURCE_CORRUPT) != 0;
            s->bytes_written += reply.bytes_stored;
            // The stitched blocklets never pass this client: its digest no
            // longer names the BLOB, and the server's tag is taken as sent.
            if (s->tag_signature != nullptr && reply.bytes_stored != 0) {
                sg_destroy(s->tag_signature);
                s->tag_signature = nullptr;
            }
        }
    }
    if (e != nullptr) return fail(s, e, false);
    return nullptr;
}

ml_error_stack *bp_bnp4_client_tag(bp_bnp4_client_t *s) {
    check(s);
    if (s->error != nullptr) return ml_error_stack_copy(s->error);
    ML_ASSERT(s->state == BP_BNP4_CLIENT_ACTIVE, "Invalid BNP4 stream state.");
    return bp_bnp4_client_write(s, nullptr, 0, BP_BNP4_WRITE_TAG);
}

ml_error_stack *bp_bnp4_client_finish(bp_bnp4_client_t *s) {
    check(s);
    if (s->error != nullptr) return ml_error_stack_copy(s->error);
    if (s->state == BP_BNP4_CLIENT_ABORTED || s->state == BP_BNP4_CLIENT_ERROR ||
        s->state == BP_BNP4_CLIENT_FINISHED)
        return nullptr;
    return bp_bnp4_client_write(s, nullptr, 0, BP_BNP4_WRITE_FINISH);
}

void bp_bnp4_client_get_tag(const bp_bnp4_client_t *s, uint8_t *buffer) {
    check(s);
    ML_ASSERT(s->has_tag, "BNP4 client stream is not tagged #3.");
    memcpy(buffer, s->tag.bytes, s->tag.width);
}

uint64_t bp_bnp4_client_get_tag_width(const bp_bnp4_client_t *s) {
    check(s);
    return s->tag_width;
}

ml_error_stack *bp_bnp4_client_get_operation_statistics(const bp_bnp4_client_t *s,
                                                        bp_statistics_operation_t *record) {
    check(s);
    if (!s->statistics.valid)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Blockpool feature is not supported.");
    bp_statistics_operation_copy(record, &s->statistics);
    return nullptr;
}

uint64_t bp_bnp4_client_get_length(const bp_bnp4_client_t *s) {
    check(s);
    return s->bytes_written;
}

bool bp_bnp4_client_is_done(const bp_bnp4_client_t *s) {
    check(s);
    return s->state == BP_BNP4_CLIENT_ABORTED || s->state == BP_BNP4_CLIENT_ERROR ||
           s->state == BP_BNP4_CLIENT_FINISHED;
}

uint32_t bp_bnp4_client_get_state(const bp_bnp4_client_t *s) {
    check(s);
    return s->state;
}

void bp_bnp4_client_force_compressors(int32_t threads) {
    g_forced_compressors = threads < 0 ? -1 : std::min(threads, 8);
}

void bp_bnp4_client_get_counts(const bp_bnp4_client_t *s, bp_bnp4_client_counts_t *counts) {
    check(s);
    *counts = s->counts;
}

ml_error_stack *bp_bnp4_client_abort(bp_bnp4_client_t *s) {
    check(s);
    ML_ASSERT(s->state == BP_BNP4_CLIENT_ACTIVE || s->state == BP_BNP4_CLIENT_TAGGED,
              "Stream must be active or tagged.");
    // A tagged store is cancelled as an active one: the server takes the
    // cancel in any state and keeps nothing of a store it did not finish.
    // A server that ended the transaction has nothing left to cancel.
    ml_error_stack *e = tr_eot_received(s->t) ? nullptr : network(bp_bnp4_send_cancel(s->t, nullptr));
    s->state = e != nullptr ? BP_BNP4_CLIENT_ERROR : BP_BNP4_CLIENT_ABORTED;
    if (e != nullptr && s->error == nullptr) s->error = ml_error_stack_copy(e);
    return e;
}

void bp_bnp4_client_destroy(bp_bnp4_client_t *s) {
    if (s == nullptr) return;
    check(s);
    ML_ASSERT(s->state != BP_BNP4_CLIENT_ACTIVE, "Stream must not be active.");
    compress_pool_stop(s->pool.get());
    if (s->blob_parser != nullptr) bp_blob_parser_destroy(s->blob_parser);
    if (s->parser != nullptr) blocklet_parser_destroy(s->parser);
    if (s->tag_signature != nullptr) sg_destroy(s->tag_signature);
    if (s->data != nullptr) mb_free(s->data);
    bp_bnp4_blocklet_request_destroy(s->request);
    ml::ErrorStackPtr(std::exchange(s->error, nullptr));
    s->magic1 = ~kMagic1;
    s->magic2 = ~kMagic2;
    delete s;
}
