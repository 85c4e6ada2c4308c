// Client authentication: proves the user's password to the appliance
// without sending it. The appliance hands out a 64-byte value
// (MI_CONFIG_GET_AUTH_ATTR); the plug-in answers with the user name and the
// MD5 digest of a 128-byte block: the password's first 32 bytes
// (zero-padded), the server value, 32 zero bytes (MI_AUTHENTICATE_CLIENT).
//
// Invariants: nothing is sent after the first failing step; the server
// value, the block, the digest and both request structures are overwritten
// with zeros before returning; the password is never logged.
#pragma once

#include "plugin/common/mi_comm.h"

struct LogContext;

enum { PGNAUTH_PASSWORD_BYTES = 32, PGNAUTH_BLOCK_SIZE = 128 };

// Builds the block from password and server value and writes its MD5 digest.
void pgnauth_prepare(unsigned char response[MI_AUTH_DIGEST_SIZE], const char *password,
                     const unsigned char server_value[MI_AUTH_VALUE_SIZE]);

// Runs the exchange on the session; 0, or the first non-zero code (an MI
// layer errno value or a reply's MI status). Logs to log. On a session that
// is not protected by TLS it first logs one warning (level 4): the exchange
// can be recorded and the password guessed offline.
int pgnauth_authenticate(ost_mi_client_t *mi, const char *user, const char *password,
                         LogContext *log);
