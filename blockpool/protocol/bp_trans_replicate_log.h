// The file replication log line, written by the copies and by the WriteFile
// server whether or not the Blockpool logs BLOB operations.
#pragma once

struct ml_log;
struct transact_t;

// "Replicated file %s %s %s." at level 4: the path, "from" (incoming) or
// "to", and the connection's peer text.
void bp_trans_replicate_log_file(ml_log *log, transact_t *t, bool incoming, const char *path);
