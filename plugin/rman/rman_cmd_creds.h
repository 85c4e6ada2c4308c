// Credentials file and the creds command.
//
// The file is an XML document: root rman_creds, host elements (attribute ip)
// holding cred elements (attribute id) with user and password children. It is
// only ever replaced whole: the new document is written to a temporary file
// in the same directory (mode 0600), flushed to disk and renamed over the old
// one, so a crash never leaves a truncated file. Every operation runs under an
// exclusive flock of "<file>.lock", so concurrent commands from several RMAN
// channels serialise and none loses another's change. Directories created for
// the file get mode 0700.
#pragma once

#include <string>
#include <vector>

enum { CREDS_FIELD = 64, CREDS_MSG = 1024 };

// Credentials record; texts are cut to 63 characters.
struct rpgn_creds_t {
    char cred_id[CREDS_FIELD];
    char host[CREDS_FIELD];
    char user[CREDS_FIELD];
    char password[CREDS_FIELD];
};

// Looks rec->cred_id / rec->host up and fills user and password: 0, or -1
// with the reason copied into msg (CREDS_MSG bytes) when msg is given.
int creds_get(const char *path, rpgn_creds_t *rec, char *msg);
// Runs one creds command; words[0] stands for the program's name. Messages
// (at most CREDS_MSG - 1 characters) are copied into msg when given.
int creds_command(int argc, char **words, const char *path, char *msg);
// Removes rec's credential: 0 or -1 (reason in msg when given).
int creds_delete(const char *path, const rpgn_creds_t *rec, char *msg);
// Replaces the file by an empty rman_creds document: 0 or -1.
int creds_create_empty_file(const char *path);

// Replaces the values of password options (-p, -pVALUE, --password VALUE,
// --password=VALUE and unambiguous abbreviations of --password) by a mask, so
// that a command can be logged.
void creds_mask_words(std::vector<std::string> &words);
// The command text with its words masked as above, joined by single blanks.
std::string creds_mask_command(const char *text);
