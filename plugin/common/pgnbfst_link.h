// The link secrets of the Tessel path: the password word and the credential
// string that the appliance's Blockpool server accepts for the plug-in, read
// from "bfst_link.conf" in the base directory.
//
// The file holds one KEY=VALUE a line as the configuration file does ('#'
// starts a comment line); it must be a regular file with no group or other
// permission bits, owned by root or by the user running the library. A
// secret is read only into the caller's zero-filled 256-byte buffer; every
// other copy made while reading is wiped before the reader returns, and the
// caller wipes the buffer (pgnbfst_link_wipe) as soon as it has used it.
// Secrets are never logged.
#pragma once

#include <stddef.h>

#include <string>

#define PGN_LINK_FILE "bfst_link.conf"
#define PGN_LINK_PASSWORD "BFST_LINK_PASSWORD"      // 8 lower-case letters
#define PGN_LINK_CREDENTIAL "BFST_LINK_CREDENTIAL"  // 32 upper-case hexadecimal characters

enum { PGN_LINK_BUF = 256 };

// <base directory>/bfst_link.conf
std::string pgnbfst_link_path();
// Reads key's value from the file at path into buf (zero-filled first).
// Returns "" on success, else a text naming the setting and what is wrong
// with it (never its value); buf is then all zeros.
std::string pgnbfst_link_read(const std::string &path, const char *key, char buf[PGN_LINK_BUF]);
// The same for the file's text (size bytes); where names the file in texts.
std::string pgnbfst_link_parse(const char *text, size_t size, const char *key,
                               char buf[PGN_LINK_BUF], const std::string &where);
// "set" when key holds a well-formed value in the file, "not set" otherwise;
// for the configuration dump.
const char *pgnbfst_link_state(const std::string &path, const char *key);
// Overwrites n bytes in a way the compiler keeps.
void pgnbfst_link_wipe(void *buf, size_t n);
