// Parcel receiver and parcel manager.
//
// The receiver reads one parcel per call from the connection, decrypts its
// header part and then the rest (one CBC chain for the life of the
// connection), checks every field and both CRCs, decompresses compressed
// channels and hands the data to the parcel manager.
//
// The parcel manager holds inbound data between its arrival and its reading:
// a memory budget, a pool of 64 KiB blocks (at most 50 spare), one FIFO of
// data blocks per channel with the channel's end-of-channel state, the
// end-of-transaction state and the expected transaction number. Parcels are
// read on the caller's thread (there is no receive thread), so nothing here
// waits for memory: a parcel beyond the budget fails "Out of parcel space.".
//
// Invariants: memory in use is the sum of the accounted sizes of the blocks
// handed out; queued bytes of a channel are the unread bytes of its head
// and FIFO; every error path gives back the blocks it took.
#pragma once

#include <stdint.h>

#include "common/network/transact_send.h"

struct cs_t;
struct encryption_t;
struct ml_error_stack;
struct signature_t;

constexpr uint32_t TRANSACT_RECEIVE_MAGIC1 = 0xD4AD15F9;
constexpr uint32_t TRANSACT_RECEIVE_MAGIC2 = 0xE9FE8A6E;
constexpr uint32_t PARCEL_MANAGER_MAGIC1 = 0xE8EE6CD2;
constexpr uint32_t PARCEL_MANAGER_MAGIC2 = 0xD7F10E74;
constexpr uint32_t PARCEL_MANAGER_DEAD1 = 0x1711932D;
constexpr uint32_t PARCEL_MANAGER_DEAD2 = 0x280EF18B;
constexpr uint32_t TR_CHANNEL_QUEUE_MAGIC1 = 0xD2601E37;
constexpr uint32_t TR_CHANNEL_QUEUE_MAGIC2 = 0xF515823D;
constexpr uint32_t TR_CHANNEL_QUEUE_DEAD1 = 0x2D9FE1C8;
constexpr uint32_t TR_CHANNEL_QUEUE_DEAD2 = 0x0AEA7DC2;

constexpr uint64_t PARCEL_BLOCK_SIZE = 0x10000;
constexpr uint64_t PARCEL_BLOCK_OVERHEAD = 23;
constexpr uint32_t PARCEL_POOL_MAX = 50;
constexpr uint64_t PARCEL_BUDGET_DEFAULT = 0x10000000;
constexpr uint64_t PARCEL_BUDGET_MIN = 0x320000;

// A data block: accounted size and data length, then the data.
struct parcel_block {
    uint64_t size;
    uint64_t length;
    parcel_block *next;  // FIFO link
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct tr_channel_queue {
    uint32_t magic1;
    uint32_t channel;
    uint8_t eoc;
    parcel_block *first;  // FIFO
    parcel_block *last;
    parcel_block *head;  // block being read
    uint64_t offset;     // read offset into head
    uint64_t queued;
    uint64_t parcel_count;
    uint64_t total_bytes;
    uint32_t magic2;
};

struct parcel_manager_t {
    uint32_t magic1;
    uint32_t expected;  // transaction number
    parcel_block *pool[PARCEL_POOL_MAX];
    uint32_t pool_count;
    tr_channel_queue channels[TRANSACT_CHANNELS];
    uint32_t parcels_held;
    uint64_t memory_in_use;
    uint64_t budget;
    uint8_t eot;
    uint32_t magic2;
};

struct transact_receive_t {
    uint32_t magic1;
    cs_t *cs;
    uint32_t parcel_counter;
    uint8_t decompress[TRANSACT_CHANNELS];
    signature_t *crc;
    encryption_t *cipher;
    uint32_t prefix;       // P
    uint32_t block_size;   // bs
    uint32_t header_size;  // P + 20
    uint8_t header_raw[32];
    uint8_t header[32];
    parcel_manager_t manager;
    uint64_t parcel_timeout_us;  // 0: a begun parcel may take as long as reads do
    uint32_t magic2;
};

// Parcel manager.
void parcel_manager_initialise(parcel_manager_t *m);
void parcel_manager_finalise(parcel_manager_t *m);
void parcel_manager_check(const parcel_manager_t *m);
// NULL and *out set, or 50010 "Out of parcel space.".
ml_error_stack *parcel_manager_take(parcel_manager_t *m, uint64_t n, parcel_block **out);
void parcel_manager_release(parcel_manager_t *m, parcel_block *b, bool queued);
// Queues a block (taking it) or refuses it when the channel has ended.
ml_error_stack *parcel_manager_queue(parcel_manager_t *m, uint32_t channel, parcel_block *b);
uint64_t parcel_manager_queued(const parcel_manager_t *m, uint32_t channel);
bool parcel_manager_eoc(const parcel_manager_t *m, uint32_t channel);
uint64_t parcel_manager_retrieve(parcel_manager_t *m, uint32_t channel, void *buffer, uint64_t n);
uint64_t parcel_manager_discard(parcel_manager_t *m, uint32_t channel, uint64_t n);
void parcel_manager_reset_channel(parcel_manager_t *m, uint32_t channel);
void parcel_manager_next(parcel_manager_t *m);
void parcel_manager_drain(parcel_manager_t *m);
void parcel_manager_set_budget(parcel_manager_t *m, uint64_t bytes);

// Receiver.
ml_error_stack *transact_receive_create(cs_t *cs, bool with_thread, transact_receive_t **out);
void transact_receive_destroy(transact_receive_t *r);
void transact_receive_check(const transact_receive_t *r);
ml_error_stack *transact_receive_process_parcel(transact_receive_t *r, void *thread,
                                                uint32_t *transaction, bool *eot);
void transact_receive_decrypt(transact_receive_t *r, uint32_t cipher, const void *key,
                              uint64_t key_length);
// Switches a channel to compressed inbound parcels; a latched-style error
// when data is waiting.
ml_error_stack *transact_receive_set_decompress(transact_receive_t *r, uint16_t channel);
void transact_receive_clear_decompress(transact_receive_t *r);
uint32_t transact_receive_parcel_count(const transact_receive_t *r);
// Once a parcel's first byte has arrived, the rest of it must arrive within
// ms (0: no bound of its own); a parcel cut short fails with 50004. The
// wait for a parcel to begin stays the connection's.
void transact_receive_set_parcel_timeout(transact_receive_t *r, uint64_t ms);
// Without a receive thread: is a byte ready within timeout_us (negative:
// until ready or termination)? Errors as the receiver reports them.
ml_error_stack *transact_receive_wait(transact_receive_t *r, int64_t timeout_us, bool *ready);
