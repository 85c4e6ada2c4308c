// SelectCompression, SelectDifference, Close and End: the link compression
// and the differencing protocol agreed after Authenticate, and the closing
// transactions. The server writes its offer first; the client answers with
// its choice or "Bye". A server that refuses sends its EOT without reply
// error channels, which the client reports as 10021.
#pragma once

#include <stdint.h>

#include <string>

struct ml_error_stack;
struct ml_log;
struct transact_t;

constexpr uint32_t BP_BNP_NONE = 0;
constexpr uint32_t BP_BNP_4 = 4;
constexpr uint32_t BP_BNP_UNKNOWN = 0x7FFFFFFF;
constexpr char BP_COMPRESSION_OFFER_ALL[] = "None,RLC,BZip2,FastGZip,GZip,LZJB";
constexpr char BP_DIFFERENCE_LIST_DEFAULT[] = "None,BNP4";

// Differencing protocol names: "None" 0, "BNP4" 4 (any case); any other
// text parses to BP_BNP_UNKNOWN and false. The name of a number that is
// none of the three is "Unknown".
bool bp_bnp_version_parse(const char *name, uint32_t *version);
const char *bp_bnp_version_name(uint32_t version);

ml_error_stack *bp_trans_select_compression_client(transact_t *t, std::string *offer,
                                                   uint32_t *chosen);
int bp_trans_select_compression_server(transact_t *t, ml_log *log, const char *configured,
                                       uint32_t *chosen);
ml_error_stack *bp_trans_select_difference_client(transact_t *t, std::string *list,
                                                  uint32_t *chosen, uint32_t requested);
// list: the server's differencing list.
int bp_trans_select_difference_server(transact_t *t, ml_log *log, const char *list,
                                      uint32_t *chosen);
ml_error_stack *bp_trans_close_client(transact_t *t);
ml_error_stack *bp_trans_end_client(transact_t *t);
int bp_trans_end_server(transact_t *t, ml_log *log);
