// User records over the passwd, group and shadow databases and crypt_r.
#include "common/runtime/user.h"

#include <crypt.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

namespace {

// Builds records of local users from the system's account databases and checks passwords against
// them. us_create copies the fields into ropes that the record owns; us_destroy frees them, so a
// rope from an accessor must not be used after that. Every function that takes a record first
// passes it through check(), which tests for null and for the magic numbers at both ends, and
// answers a neutral value when the record is refused. us_cur and us_parse_group work without a
// record.
bool check(const us_user *u) {
    if (u == nullptr) {
        ML_FAIL("us_check: NULL!");
        return false;
    }
    if (u->magic1 != US_MAGIC1) {
        ML_FAIL("us_check: Mag1.");
        return false;
    }
    if (u->magic2 != US_MAGIC2) {
        ML_FAIL("us_check: Mag2.");
        return false;
    }
    return true;
}

}  // namespace

us_user *us_create(const char *name) {
    ms_passwd pw;
    if (ms_get_passwd(name, &pw) == nullptr) return nullptr;
    // An entry whose own name differs by more than case counts as no such user. From here on the
    // database's spelling is used, not the caller's.
    if (strcasecmp(pw.name, name) != 0) return nullptr;
    auto *u = static_cast<us_user *>(mb_allocate(sizeof(us_user)));
    u->magic1 = US_MAGIC1;
    u->name = rope_create_cstr(pw.name);
    u->uid = pw.uid;
    u->gid = pw.gid;
    struct group g, *found = nullptr;
    char buffer[16384];
    // getgrgid_r also returns 0 when there is no such group, so found must be tested too. Group
    // 100 without an entry is named "#100".
    if (getgrgid_r(pw.gid, &g, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
        u->group_name = rope_create_cstr(found->gr_name);
    else
        u->group_name = rope_create_printf("#%lu", static_cast<unsigned long>(pw.gid));
    u->home = rope_create_cstr(pw.home);
    // Added without looking at the last character, so "/" becomes "//". A file name can be
    // appended directly.
    rope_append_char(u->home, '/');
    u->shell = rope_create_cstr(pw.shell);
    struct spwd sp, *shadow = nullptr;
    char sbuffer[16384];
    // Reading the shadow database normally needs privileges. Without them the passwd field is
    // used, often just "x", which us_has_password counts as no password.
    if (getspnam_r(pw.name, &sp, sbuffer, sizeof(sbuffer), &shadow) == 0 && shadow != nullptr &&
        shadow->sp_pwdp != nullptr)
        u->password_hash = rope_create_cstr(shadow->sp_pwdp);
    else
        u->password_hash = rope_create_cstr(pw.password);
    // Written last, once the fields are filled, so that the pair of magic numbers marks a complete
    // record.
    u->magic2 = US_MAGIC2;
    return u;
}

void us_destroy(us_user *u) {
    if (!check(u)) return;
    // Cleared before the block is freed, so that a stale pointer is likely to fail check() rather
    // than lead to freed ropes.
    u->magic1 = 0;
    u->magic2 = 0;
    rope_destroy(u->name);
    rope_destroy(u->group_name);
    rope_destroy(u->home);
    rope_destroy(u->shell);
    rope_destroy(u->password_hash);
    mb_free(u);
}

const rope *us_name(const us_user *u) { return check(u) ? u->name : nullptr; }
// A refused record gives all ones and not 0, because 0 is the uid of root.
uid_t us_uid(const us_user *u) { return check(u) ? u->uid : static_cast<uid_t>(-1); }
gid_t us_gid(const us_user *u) { return check(u) ? u->gid : static_cast<gid_t>(-1); }
const rope *us_group_name(const us_user *u) { return check(u) ? u->group_name : nullptr; }
const rope *us_home_dir(const us_user *u) { return check(u) ? u->home : nullptr; }
const rope *us_shell(const us_user *u) { return check(u) ? u->shell : nullptr; }

bool us_check_password(const us_user *u, const char *password) {
    if (!check(u)) return false;
    const char *stored = rope_cstr(u->password_hash);
    // crypt_data is too large to put on the stack lightly, and crypt_r needs it zeroed before its
    // first use.
    auto *data = static_cast<struct crypt_data *>(calloc(1, sizeof(struct crypt_data)));
    if (data == nullptr) return false;
    const char *result = crypt_r(password, stored, data);
    // crypt_r answers a string starting with '*' on failure.
    bool same = result != nullptr && result[0] != '*' && strcmp(result, stored) == 0;
    // The result may point into this block, so the comparison has to be finished before it is
    // freed.
    free(data);
    return same;
}

bool us_has_password(const us_user *u) {
    if (!check(u)) return false;
    return !rope_equal_cstr(u->password_hash, "*") && !rope_equal_cstr(u->password_hash, "x");
}

bool us_exists(const char *name) {
    us_user *u = us_create(name);
    if (u == nullptr) return false;
    us_destroy(u);
    return true;
}

void us_cur(char *buffer) {
    buffer[0] = '\0';
    // sysconf answers -1 both for an error and for "no fixed limit"; only an error sets errno, so
    // it must be 0 beforehand.
    errno = 0;
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (n < 0) {
        if (errno != 0) ML_FAIL("sysconf(_SC_GETPW_R_SIZE_MAX) failed.");
        n = 16384;
    }
    if (n > 1048576) ML_FAIL("getpwuid_r() requires more than 1MB!");
    char *space = static_cast<char *>(malloc(static_cast<size_t>(n)));
    struct passwd pw, *found = nullptr;
    int rc;
    do {
        rc = getpwuid_r(getuid(), &pw, space, static_cast<size_t>(n), &found);
    } while (rc == EINTR);
    if (rc != 0 || found == nullptr)
        ML_FAIL("us_cur: No passwd entry for current user");
    else
        snprintf(buffer, 257, "%s", pw.pw_name);
    free(space);
}

rope *us_parse_group(const char *text) {
    size_t n = strlen(text);
    if (n < 7 || strncmp(text, "group(", 6) != 0 || text[n - 1] != ')') return nullptr;
    // For "group(staff)" n is 12, so 5 bytes are taken from offset 6. "group()" has the least
    // length, 7, and gives an empty rope.
    return rope_create_bytes(text + 6, n - 7);
}
