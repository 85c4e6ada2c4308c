// The host-address field reader of the record parsers: a field whose value
// is an address-filter list (as ml_net_addr_match_filters reads it). It sits
// beside the address filters so that ml_common never links ml_network.
//
// The text is checked, not matched: it is read against the IPv4 loop-back
// address when it contains '.', against the IPv6 loop-back address when it
// contains ':', both when it has both and not at all when it has neither
// (so a bare host name or "*" is accepted). No name is ever resolved. Only a
// failure counts, never whether the loop-back address matches.
#pragma once

struct i_stream;
struct ml_error_stack;
struct rope;

// As the other pa_field_ readers (common/containers/parse.h): pa_field_once
// first; a filter failure is the filter's own error stack (its code and
// text), with "Parsing error on line N." pushed when quiet.
ml_error_stack *pa_field_host_address(i_stream *s, bool quiet, rope **slot, const char *text);
