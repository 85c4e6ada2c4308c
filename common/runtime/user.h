// User records: a local user looked up by name for the server side's
// password checks and home directories. The password hash comes from the
// shadow database when it can be read, else from the passwd entry. A record
// belongs to one user at a time.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct rope;

constexpr uint32_t US_MAGIC1 = 0x882F6A19;
constexpr uint32_t US_MAGIC2 = 0xC910AB66;

struct us_user {
    uint32_t magic1;
    rope *name;
    uid_t uid;
    gid_t gid;
    rope *group_name;  // "#<gid>" when the group is unknown
    rope *home;        // always ends in '/'
    rope *shell;
    rope *password_hash;
    uint32_t magic2;
};

// NULL when there is no such user.
us_user *us_create(const char *name);
void us_destroy(us_user *user);
const rope *us_name(const us_user *user);
uid_t us_uid(const us_user *user);
gid_t us_gid(const us_user *user);
const rope *us_group_name(const us_user *user);
const rope *us_home_dir(const us_user *user);
const rope *us_shell(const us_user *user);
// True when crypt of the password with the stored hash as salt gives the
// stored hash; a failing crypt is a mismatch.
bool us_check_password(const us_user *user, const char *password);
bool us_has_password(const us_user *user);
bool us_exists(const char *name);
// The current (real) user's name into a buffer of 257 bytes.
void us_cur(char *buffer);
// The text between "group(" and ")", or NULL.
rope *us_parse_group(const char *text);
