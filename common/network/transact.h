// Transactions: the unit of conversation over one client/server connection.
// In each exchange both sides write up to 32 numbered byte channels, end
// each with an end-of-channel mark (EOC) and their half with an
// end-of-transaction mark (EOT); bytes travel interleaved in parcels.
// Typed fields are big-endian; a rope is a u32 length and its bytes.
//
// Invariants: the first error is latched and final (every later write is
// dropped, plain calls return a copy of it, _x calls raise tr_error); the
// transaction number starts at 1 and grows by one per exchange; per-channel
// settings (regime, capacity, compression, data CRC, decompression) return
// to their defaults at each next transaction; encryption and TLS, once on,
// last for the life of the object. Misuse by the caller is an assertion.
// The _x calls raise through the runtime's exception contexts: callers keep
// no object with a destructor between the raise and their try block.
#pragma once

#include <stdint.h>

#include "common/network/transact_receive.h"
#include "common/network/transact_send.h"
#include "common/runtime/datetime.h"

struct cs_t;
struct ml_error_stack;
struct ml_observe;
struct ml_secure_socket_ctx_t;
struct o_stream;
struct rope;
struct transact_t;

// The transaction exception (compare descriptions by address).
extern const char tr_error[];

constexpr uint32_t TRANSACT_MAGIC1 = 0x881C6A04;
constexpr uint32_t TRANSACT_MAGIC2 = 0xFC7559A1;
constexpr uint32_t TRANSACT_DEAD1 = 0x77E395FB;
constexpr uint32_t TRANSACT_DEAD2 = 0x038AA65E;
constexpr uint32_t TR_PARCEL_LIMIT = 0x40000;
constexpr uint32_t TR_DEFAULT_CAPACITY = 20480;

enum : uint32_t {
    TR_BUFFERING_NONE = 65,
    TR_BUFFERING_LINE = 78,
    TR_BUFFERING_2K = 92,
    TR_BUFFERING_20K = 106,
    TR_BUFFERING_128K = 128,
    TR_BUFFERING_256K = 256,
};

struct tr_channel_t {
    transact_t *owner;
    uint16_t channel;
    uint8_t eoc_sent;
    uint64_t bytes_written;
    uint8_t *buffer;
    uint64_t capacity;
    uint32_t buffered;
    o_stream *stream;
    uint32_t regime;
};

struct transact_t {
    uint32_t magic1;
    cs_t *cs;
    uint64_t number;
    tr_channel_t channels[TRANSACT_CHANNELS];
    uint8_t eot_sent;
    ml_error_stack *error;
    transact_send_t *sender;
    transact_receive_t *receiver;
    ml_observe *observe;
    dt_t last_touch;
    uint32_t parcel_limit;
    uint32_t channel_count;
    rope *name;
    uint32_t magic2;
};

// Life cycle and properties.
transact_t *tr_create(cs_t *cs);
void tr_destroy(transact_t *t);
void tr_check(const transact_t *t);
uint32_t tr_set_channel_count(transact_t *t, uint32_t count);
uint32_t tr_get_channel_count(const transact_t *t);
void tr_set_name(transact_t *t, const char *name);
const char *tr_get_name(const transact_t *t);
cs_t *tr_get_cs(const transact_t *t);
ml_observe *tr_get_observe(const transact_t *t);
void tr_touch(transact_t *t);
// Bounds each inbound parcel, once begun, to ms (0: no bound of its own).
void tr_set_parcel_timeout(transact_t *t, uint64_t ms);
ml_error_stack *tr_get_error(const transact_t *t);
ml_error_stack *tr_copy_error(const transact_t *t);
bool tr_has_error(const transact_t *t);
ml_error_stack *tr_get_parcel_counts(const transact_t *t, uint32_t *received, uint32_t *sent);
uint64_t tr_get_number(const transact_t *t);

// Writing.
o_stream *tr_get_output_stream(transact_t *t, uint16_t channel);
void tr_write_x(transact_t *t, uint16_t channel, const void *bytes, uint64_t n);
void tr_write_string_x(transact_t *t, uint16_t channel, const char *text);
ml_error_stack *tr_write(transact_t *t, uint16_t channel, const void *bytes, uint64_t n);
ml_error_stack *tr_write_string(transact_t *t, uint16_t channel, const char *text);
ml_error_stack *tr_write_u8(transact_t *t, uint16_t channel, uint8_t v);
ml_error_stack *tr_write_u16(transact_t *t, uint16_t channel, uint16_t v);
ml_error_stack *tr_write_u32(transact_t *t, uint16_t channel, uint32_t v);
ml_error_stack *tr_write_u64(transact_t *t, uint16_t channel, uint64_t v);
void tr_write_rope_x(transact_t *t, uint16_t channel, const rope *r);
ml_error_stack *tr_write_rope(transact_t *t, uint16_t channel, const rope *r);
ml_error_stack *tr_write_direct(transact_t *t, uint16_t channel, const void *bytes, uint64_t n,
                                bool flush_first);
void tr_set_buffering(transact_t *t, uint16_t channel, uint32_t regime, uint32_t extra);
void tr_flush_x(transact_t *t, uint16_t channel);
ml_error_stack *tr_flush(transact_t *t, uint16_t channel);
void tr_send_eoc_x(transact_t *t, uint16_t channel);
ml_error_stack *tr_send_eoc(transact_t *t, uint16_t channel);
void tr_write_eoc_x(transact_t *t, uint16_t channel, const void *bytes, uint64_t n);
void tr_write_string_eoc_x(transact_t *t, uint16_t channel, const char *text);
ml_error_stack *tr_write_string_eoc(transact_t *t, uint16_t channel, const char *text);
void tr_send_eot_x(transact_t *t);
ml_error_stack *tr_send_eot(transact_t *t);
ml_error_stack *tr_reset_channel(transact_t *t, uint16_t channel);

// Reading and receiving.
uint64_t tr_available(transact_t *t, uint16_t channel);
uint64_t tr_read(transact_t *t, uint16_t channel, void *buffer, uint64_t n);
uint64_t tr_discard_x(transact_t *t, uint16_t channel, uint64_t n);
// Every queued byte in a new buffer (mb_free) with a NUL after the data.
uint8_t *tr_read_all(transact_t *t, uint16_t channel, uint64_t *n);
ml_error_stack *tr_read_exact(transact_t *t, uint16_t channel, void *buffer, uint64_t n,
                              bool *complete, uint64_t *got);
ml_error_stack *tr_read_u8(transact_t *t, uint16_t channel, uint8_t *v);
ml_error_stack *tr_read_u16(transact_t *t, uint16_t channel, uint16_t *v);
ml_error_stack *tr_read_u32(transact_t *t, uint16_t channel, uint32_t *v);
ml_error_stack *tr_read_u64(transact_t *t, uint16_t channel, uint64_t *v);
ml_error_stack *tr_read_available_u32(transact_t *t, uint16_t channel, uint32_t *v);
void tr_read_rope_x(transact_t *t, uint16_t channel, rope *r);
ml_error_stack *tr_read_rope(transact_t *t, uint16_t channel, rope *r);
bool tr_wait_available(transact_t *t, uint16_t channel, uint64_t n);
bool tr_eoc_received(transact_t *t, uint16_t channel);
bool tr_eot_received(transact_t *t);
// True once this side wrote a byte, an EOC or its EOT in the current
// transaction (tr_next clears it): the transaction must then be ended.
bool tr_is_started(const transact_t *t);
int tr_channel_state(transact_t *t, uint16_t channel);
void tr_receive_x(transact_t *t);
ml_error_stack *tr_receive(transact_t *t);
void tr_poll_receive_x(transact_t *t);
ml_error_stack *tr_wait_receive(transact_t *t, int64_t timeout_us, bool *ready);
bool tr_poll(transact_t *t);
void tr_wait_eoc_x(transact_t *t, uint16_t channel);
ml_error_stack *tr_wait_eoc(transact_t *t, uint16_t channel);
void tr_wait_eot_x(transact_t *t);
ml_error_stack *tr_wait_eot(transact_t *t);
void tr_drain_x(transact_t *t);

// Switches.
void tr_enable_compression(transact_t *t, uint16_t channel, uint32_t id);
void tr_enable_decompression(transact_t *t, uint16_t channel);
ml_error_stack *tr_disable_data_crc(transact_t *t, uint16_t channel);
void tr_enable_encryption(transact_t *t, uint32_t cipher, const void *key, uint64_t key_length);
// expected_host as for cs_secure_connect (NULL: no name check).
ml_error_stack *tr_secure_connect(transact_t *t, ml_secure_socket_ctx_t *context,
                                  const char *expected_host);
ml_error_stack *tr_secure_accept(transact_t *t, ml_secure_socket_ctx_t *context);
void tr_set_receive_budget(transact_t *t, uint64_t bytes);
void tr_next_x(transact_t *t);
ml_error_stack *tr_next(transact_t *t);

// Runs body inside an exception context: NULL, or a copy of the latched
// error when tr_error was raised (other exceptions travel on).
ml_error_stack *tr_try(transact_t *t, void (*body)(void *), void *argument);
