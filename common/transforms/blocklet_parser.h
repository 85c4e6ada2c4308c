// Blocklet parsers: the registry of parser entry functions, the parser
// handle that wraps one entry function with its private state block, and the
// cut divisor shared by the content-defined parsers.
//
// Invariants: the registry is immutable and its ids travel between peers, so
// they never change. A handle owns its state block (512-byte aligned, zeroed
// before initialisation) and is used by one thread at a time; it is framed by
// MAG1/MAG2 and destroy leaves the dead values behind. Misuse is reported
// through the assertion report; lengths that come from outside are checked
// with blocklet_parser_check_lengths before a parser is set up with them.
#pragma once

#include <stdint.h>

struct ml_error_stack;

// Operation codes of a parser entry function.
enum : uint32_t {
    PF_OP_IDENTIFY = 691,
    PF_OP_NAME = 1166,
    PF_OP_VERSION = 1503,
    PF_OP_DESCRIPTION = 2188,
    PF_OP_AVAILABLE = 2436,
    PF_OP_STATE_SIZE = 2695,
    PF_OP_INITIALISE = 3019,
    PF_OP_FINALISE = 3554,
    PF_OP_GET_MINIMUM = 4017,
    PF_OP_GET_MEAN = 4437,
    PF_OP_GET_MAXIMUM = 5362,
    PF_OP_PARSE = 5691,
    PF_OP_SET_MINIMUM = 7489,
    PF_OP_SET_MEAN = 8718,
    PF_OP_SET_MAXIMUM = 9328,
};

constexpr uint64_t PF_IDENTITY = 0xF59C711D;

// Parser ids (the BlockletParser setting and the Open reply carry them).
enum : int32_t {
    PF_ID_FIXED = 0,
    PF_ID_FLEX5 = 5,
    PF_ID_MD5 = 6,
    PF_ID_PLAYBACK = 7,
    PF_ID_NONE = 8,
};

constexpr uint32_t BLOCKLET_PARSER_MAGIC1 = 0xB2471FC2;
constexpr uint32_t BLOCKLET_PARSER_MAGIC2 = 0xC8542932;
constexpr uint32_t BLOCKLET_PARSER_DEAD1 = 0x4DB8E03D;
constexpr uint32_t BLOCKLET_PARSER_DEAD2 = 0x37ABD6CD;

// Longest blocklet any content-defined parser accepts (20 MiB).
constexpr uint64_t PF_MAXIMUM_LENGTH_LIMIT = 0x1400000;

// (operation, state or NULL, argument a, argument b) -> result.
typedef uint64_t (*pf_entry)(uint32_t op, void *state, uint64_t a, uint64_t b);

struct blocklet_parser {
    uint32_t magic1;
    pf_entry entry;
    void *state;
    uint32_t magic2;
};

// The first available registry row with this id, or NULL.
pf_entry blocklet_parser_find(int32_t id);
bool blocklet_parser_is_available(pf_entry entry);
// The id of the first row whose family name matches (without regard to
// case), PF_ID_NONE when none does.
int32_t blocklet_parser_id_from_name(const char *name);
// A family name gives blocklet_parser_find of its id; otherwise the first row
// whose version name matches, available or not.
pf_entry blocklet_parser_find_by_name(const char *name);

blocklet_parser *blocklet_parser_create(pf_entry entry);
void blocklet_parser_destroy(blocklet_parser *parser);
void blocklet_parser_check(const blocklet_parser *parser);

const char *blocklet_parser_name(const blocklet_parser *parser);
const char *blocklet_parser_version_name(const blocklet_parser *parser);
const char *blocklet_parser_description(const blocklet_parser *parser);
uint64_t blocklet_parser_get_min(const blocklet_parser *parser);
uint64_t blocklet_parser_get_mean(const blocklet_parser *parser);
uint64_t blocklet_parser_get_max(const blocklet_parser *parser);
void blocklet_parser_set_min(blocklet_parser *parser, uint64_t value);
void blocklet_parser_set_mean(blocklet_parser *parser, uint64_t value);
void blocklet_parser_set_max(blocklet_parser *parser, uint64_t value);

// Length of the next blocklet of the length bytes at data (1..length when
// length >= 1). No handle check: it runs once per blocklet.
inline uint64_t blocklet_parser_parse(blocklet_parser *parser, const void *data,
                                      uint64_t length) {
    return parser->entry(PF_OP_PARSE, parser->state, reinterpret_cast<uintptr_t>(data), length);
}

// The cut divisor D for the lengths (Newton's method on the expected
// blocklet length, then the nearest prime).
uint64_t blocklet_parser_divisor(uint64_t min, uint64_t mean, uint64_t max);

// Checks lengths before a parser is set up with them: none (NULL) when the
// parser family given by entry accepts min / mean / max, else an error stack
// (code ML_ERROR_INVALID) that says why. Lengths from a peer or a user go
// through this first; the parsers themselves treat bad lengths as misuse.
// For the Fixed parser only mean is looked at.
ml_error_stack *blocklet_parser_check_lengths(pf_entry entry, uint64_t min, uint64_t mean,
                                              uint64_t max);
