// Playback blocklet parser: cuts at the mock blocklets of a playback test
// stream and otherwise behaves like Flex5, whose state it uses.
#pragma once
#include <stdint.h>
uint64_t pf_playback(uint32_t op, void *state, uint64_t a, uint64_t b);
