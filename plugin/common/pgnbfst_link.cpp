// The link secrets of the Tessel path (see pgnbfst_link.h).
#include "plugin/common/pgnbfst_link.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plugin/common/com_util.h"
#include "plugin/common/pgnconfig.h"

namespace {

// A file this size is not a settings file.
constexpr off_t kMaxFile = 16 * 1024;

// Matches the whole value and its exact length: "abcdefg" (7) and "abcdefghi" (9) both fail the
// password rule. A key other than these two is refused whatever its value, so a new secret needs a
// branch here.
bool well_formed(const char *key, const char *v, size_t n) {
    if (strcmp(key, PGN_LINK_PASSWORD) == 0) {
        if (n != 8) return false;
        for (size_t i = 0; i < n; i++)
            if (v[i] < 'a' || v[i] > 'z') return false;
        return true;
    }
    if (strcmp(key, PGN_LINK_CREDENTIAL) == 0) {
        if (n != 32) return false;
        for (size_t i = 0; i < n; i++)
            if (!((v[i] >= '0' && v[i] <= '9') || (v[i] >= 'A' && v[i] <= 'F'))) return false;
        return true;
    }
    return false;
}

// Counting '\r' as blank lets a file with CRLF line ends work: "abcdefgh\r" is trimmed to its 8
// letters.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Finds key in the text; sets *value/*len to its value (last one wins).
bool find_key(const char *text, size_t size, const char *key, const char **value, size_t *len) {
    bool found = false;
    const size_t klen = strlen(key);
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n') end++;
        size_t a = pos;
        while (a < end && blank(text[a])) a++;
        // The length test comes before memcmp so that the comparison stays inside the line and at
        // least one byte is left for the '='.
        if (a < end && text[a] != '#' && end - a > klen && memcmp(text + a, key, klen) == 0) {
            size_t e = a + klen;
            while (e < end && blank(text[e])) e++;
            // A longer name that merely begins with key stops here: after BFST_LINK_PASSWORD, the
            // line "BFST_LINK_PASSWORDX=..." has 'X' where '=' must be.
            if (e < end && text[e] == '=') {
                size_t v = e + 1;
                while (v < end && blank(text[v])) v++;
                size_t ve = end;
                while (ve > v && blank(text[ve - 1])) ve--;
                *value = text + v;
                *len = ve - v;
                // The scan goes on after a match, so a later empty assignment also replaces an
                // earlier good value and is then refused as ill-shaped.
                found = true;
            }
        }
        pos = end + 1;
    }
    return found;
}

}  // namespace

void pgnbfst_link_wipe(void *buf, size_t n) { explicit_bzero(buf, n); }

std::string pgnbfst_link_path() { return pgnconfig_base_dir() + "/" PGN_LINK_FILE; }

std::string pgnbfst_link_read(const std::string &path, const char *key, char buf[PGN_LINK_BUF]) {
    memset(buf, 0, PGN_LINK_BUF);
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses;
    // O_NOFOLLOW fails on a symbolic link in the last path component.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return com_format("%s is not set: cannot open %s: %s", key, path.c_str(), strerror(errno));
    struct stat st;
    std::string problem;
    // The checks use the open descriptor, not the path, so they describe the same file that is
    // read below even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        problem = com_format("%s is not set: cannot read %s: %s", key, path.c_str(), strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        problem = com_format("%s is not set: %s is not a regular file", key, path.c_str());
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        // Mode 0640 leaves 040 after the mask and is refused; 0600 and 0400 leave 0.
        problem = com_format("%s is exposed: %s has group or other permissions (mode %04o)", key,
                             path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        problem = com_format("%s is exposed: %s is owned by another user (uid %u)", key,
                             path.c_str(), static_cast<unsigned>(st.st_uid));
    } else if (st.st_size > kMaxFile) {
        problem = com_format("%s is not set: %s is too large", key, path.c_str());
    }
    if (!problem.empty()) {
        close(fd);
        return problem;
    }
    char text[kMaxFile];
    size_t size = 0;
    // A read may return fewer bytes than asked for, so this repeats until end of file or a full
    // buffer. The buffer bound also holds if the file grows after fstat.
    while (size < sizeof text) {
        ssize_t n = read(fd, text + size, sizeof text - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = com_format("%s is not set: cannot read %s: %s", key, path.c_str(), strerror(errno));
            break;
        }
        if (n == 0) break;
        size += static_cast<size_t>(n);
    }
    close(fd);
    if (problem.empty()) problem = pgnbfst_link_parse(text, size, key, buf, path);
    // Must follow the parse, which works on pointers into text, and runs after a failed read too.
    pgnbfst_link_wipe(text, sizeof text);
    return problem;
}

std::string pgnbfst_link_parse(const char *text, size_t size, const char *key,
                               char buf[PGN_LINK_BUF], const std::string &where) {
    memset(buf, 0, PGN_LINK_BUF);
    const char *value = nullptr;
    size_t len = 0;
    if (!find_key(text, size, key, &value, &len))
        return com_format("%s is not set in %s", key, where.c_str());
    if (!well_formed(key, value, len)) return com_format("%s in %s is ill-shaped", key, where.c_str());
    // Copies no terminator: the longest accepted value is 32 bytes, so the zero fill above ends
    // the string.
    memcpy(buf, value, len);
    return "";
}

// Goes through the full read, so a good value in an exposed file also counts as "not set".
const char *pgnbfst_link_state(const std::string &path, const char *key) {
    char buf[PGN_LINK_BUF];
    const bool ok = pgnbfst_link_read(path, key, buf).empty();
    pgnbfst_link_wipe(buf, sizeof buf);
    return ok ? "set" : "not set";
}
