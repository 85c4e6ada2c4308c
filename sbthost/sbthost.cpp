// SBT host: a small program that plays RMAN against the plug-in library.
//
// It loads the library with dlopen, calls sbtinit with init items, checks the
// output items and takes the entry table, allocates a zero-filled context of
// the announced size, and runs the operations named on its command line in
// order (sbtinit2 first unless told otherwise). Every result is printed as
// one line; a failed operation prints sbterror's code and text and the
// program exits non-zero (after the remaining operations with --keep-going).
// The command line is checked whole before the library is loaded: an unknown
// option or operation, a missing argument, a block size that is not a number
// up to kMaxBlockSize or no operation at all prints the usage line and exits
// 2 without calling the library.
//
//   sbthost [OPTION...] OPERATION...    (sbthost --help prints the options and
//                                         operations: kUsage below)
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/rman/sbt.h"

namespace {

// The largest block size taken: far above any block RMAN hands over, and a
// block this size is held twice at most (the buffer and the bytes read ahead).
constexpr uint64_t kMaxBlockSize = uint64_t(256) << 20;

// A block size: a number (decimal, a leading zero included, or 0x hex) up
// to kMaxBlockSize; 0 is passed on (the library refuses it).
bool parse_block_size(const std::string &text, uint64_t *out) {
    // A bare "0x" is too short to count as hex; it goes on as decimal and is refused below,
    // because strtoull stops at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // strtoull itself would skip leading blanks and take a sign, turning "-1" into a huge number,
    // so the first character has to be a digit.
    if (digits.empty() || !(hex ? isxdigit(static_cast<unsigned char>(digits[0]))
                                : isdigit(static_cast<unsigned char>(digits[0]))))
        return false;
    char *end = nullptr;
    // strtoull reports overflow only through errno, and a stale value from an earlier call would
    // look like one.
    errno = 0;
    // The base is given outright, so "010" means 10. The flags and counts parsed elsewhere with
    // base 0 would read it as octal 8.
    const unsigned long long v = strtoull(digits.c_str(), &end, hex ? 16 : 10);
    // *end catches trailing text such as "64k". *out is written only on success, so a refused text
    // leaves the caller's value as it was.
    if (errno != 0 || *end != '\0' || v > kMaxBlockSize) return false;
    *out = v;
    return true;
}

// State shared by the operations of one run. main fills the options and the library pointers,
// print_init_items sets table and ctx_size, and each operation gets the same Host by reference.
// The session items carry pointers into it.
struct Host {
    void *lib = nullptr;
    sbtinit_fn init = nullptr;
    // sbtinit's output list, owned by the library. op_reinit compares a new list's address with
    // this one.
    sbt_item *init_out = nullptr;
    // Taken from the output list by print_init_items and never freed here. Every operation that
    // calls the library, apart from sbtinit, goes through it.
    const sbt_entry_table *table = nullptr;
    // Zero means that no size has been announced, which print_init_items treats as a failure.
    uint64_t ctx_size = 0;
    // Allocated with calloc by main, replaced by op_session, and freed at the end of main.
    void *ctx = nullptr;
    // session items
    bool have_level = false;
    // sbtinit2 receives the address of this field, not a copy; have_level tells a level of 0 from
    // no level item at all.
    uint64_t level = 0;
    std::vector<std::string> env;
    // Empty means that init2 sends no trace file item.
    std::string trace;
    bool shared_buffers = false;
    bool keep_going = false;
    bool scribble = false;  // --scribble
    // Kept as text; op_sbtbackup parses it afresh for each piece.
    std::string objects;        // --objects
    // Set when sbtbackup or sbtrestore succeeds and cleared by op_session. Closing a piece does
    // not reset it; op_write and op_read use 1 while it is 0.
    uint64_t block_size = 0;    // of the open piece
    // Kept here so that op_session can repeat sbtinit with the same items. The path values point
    // into main's init_traces, which must stay unchanged for the whole run.
    std::vector<sbt_item> init_in;  // sbtinit's input items
};

// sbterror returning 0 means that it delivered a recorded error; any other result means there is
// none to print. A null text is printed as an empty string.
void report_error(Host &h, const char *op) {
    uint64_t code = 0;
    char *text = nullptr;
    int rc = h.table->sbterror(h.ctx, 0, &code, &text);
    if (rc == 0)
        printf("FAILED %s: code %llu: %s\n", op, static_cast<unsigned long long>(code),
               text ? text : "");
    else
        printf("FAILED %s: no error recorded\n", op);
}

// Turns a library result into the one printed line and the operation's success value. Call it
// before any further library call, so that sbterror still speaks of the operation that failed.
bool check(Host &h, const char *op, int rc) {
    if (rc == 0) {
        printf("OK %s\n", op);
        return true;
    }
    report_error(h, op);
    return false;
}

// Builds the session list from the options in a fixed order: level, every --env in command-line
// order, trace file, shared buffers. The list itself is gone when this returns, while the values
// it points to live in Host.
bool op_init2(Host &h, const std::vector<std::string> &) {
    std::vector<sbt_item> items;
    if (h.have_level) items.push_back({SBT_SESS_TRACE_LEVEL, reinterpret_cast<uint64_t>(&h.level)});
    for (const std::string &e : h.env) items.push_back({SBT_SESS_ENV, reinterpret_cast<uint64_t>(e.c_str())});
    if (!h.trace.empty())
        items.push_back({SBT_SESS_TRACE_FILE, reinterpret_cast<uint64_t>(h.trace.c_str())});
    if (h.shared_buffers) items.push_back({SBT_SESS_SHARED_BUF, 0});
    // This list ends with 9999, not with the 1 that ends the sbtinit lists; 1 here would be read
    // as a trace level item.
    items.push_back({SBT_END, 0});
    sbt_item *out = nullptr;
    int rc = h.table->sbtinit2(h.ctx, 0, items.data(), &out);
    // A successful sbtinit2 must hand back a list whose first item is already the end item; a null
    // or non-empty list counts as a failure even though rc is 0.
    if (rc == 0 && (!out || out->type != SBT_END)) {
        printf("FAILED init2: output list does not hold the end item\n");
        return false;
    }
    return check(h, "init2", rc);
}

bool op_command(Host &h, const std::vector<std::string> &args) {
    return check(h, "command", h.table->sbtcommand(h.ctx, 0, args[0].c_str()));
}

// Prints whatever sbterror answers and always succeeds, so a run can ask for the last error
// without failing by it.
bool op_error(Host &h, const std::vector<std::string> &) {
    // A recognisable start value: if the line shows 12345 after a non-zero rc, the library left
    // the code untouched.
    uint64_t code = 12345;
    char *text = nullptr;
    int rc = h.table->sbterror(h.ctx, 0, &code, &text);
    if (rc == 0)
        printf("sbterror rc 0 code %llu text %s\n", static_cast<unsigned long long>(code), text);
    else
        printf("sbterror rc %d code %llu\n", rc, static_cast<unsigned long long>(code));
    return true;
}

// Without an argument the flags are 0. Base 0 lets them be written in decimal, octal or 0x hex.
bool op_end(Host &h, const std::vector<std::string> &args) {
    uint64_t flags = args.empty() ? 0 : strtoull(args[0].c_str(), nullptr, 0);
    return check(h, "end", h.table->sbtend(h.ctx, flags));
}

// Calls sbtinit with nothing but the end item and keeps its output in a local, so Host's list,
// table and context stay those of the current session.
bool op_reinit(Host &h, const std::vector<std::string> &) {
    sbt_item in[] = {{SBT_INIT_END, 0}};
    sbt_item *out = nullptr;
    uint64_t code = 0;
    int rc = h.init(&code, in, &out);
    printf("reinit rc %d same-list %s\n", rc, out == h.init_out ? "yes" : "no");
    return rc == 0;
}

bool print_init_items(Host &h);

// Starts over inside the same process: sbtinit with the original items, then a new context. The
// sbtinit2 call is left to a following init2 operation.
bool op_session(Host &h, const std::vector<std::string> &) {
    uint64_t code = 0;
    int rc = h.init(&code, h.init_in.data(), &h.init_out);
    if (rc != 0) {
        printf("FAILED session: sbtinit rc %d code %llu\n", rc, static_cast<unsigned long long>(code));
        return false;
    }
    // Both are cleared so that print_init_items can pass only on values from the new list, not on
    // those left by the previous session.
    h.ctx_size = 0;
    h.table = nullptr;
    if (!print_init_items(h)) return false;
    void *fresh = calloc(1, h.ctx_size);
    if (!fresh) {
        printf("FAILED session: no memory for the context\n");
        return false;
    }
    // The old context is released only once its replacement exists, so a failed calloc leaves
    // h.ctx pointing at valid memory.
    free(h.ctx);
    h.ctx = fresh;
    // The size belonged to a piece of the previous session.
    h.block_size = 0;
    printf("OK session\n");
    return true;
}

// Reads the table as a plain array of pointers and prints one digit per slot. Eleven operations
// followed by null slots give 11111111111000000000.
bool op_table(Host &h, const std::vector<std::string> &) {
    const void *const *slots = reinterpret_cast<const void *const *>(h.table);
    std::string set;
    for (int i = 0; i < SBT_ENTRY_SLOTS; i++) set += slots[i] ? '1' : '0';
    printf("entry slots %s\n", set.c_str());
    return true;
}


// ---- backup pieces ----

using Clock = std::chrono::steady_clock;

// File-information objects from "TYPE=VALUE,..." (the storage lives in
// texts and numbers).
struct Objects {
    // The values point into the two vectors below, so an Objects must not be copied: the copy's
    // items would still point at the original's storage.
    std::vector<sbt_item> items;
    std::vector<std::string> texts;
    std::vector<uint64_t> numbers;
    // Parses in two passes: first splitting into pairs, then building items once the count is
    // known. "2=db,3=0x10" becomes {2, "db"}, {3, pointer to 16}, {32, 0}. An empty spec gives
    // just the end item, and a word without '=' is skipped.
    explicit Objects(const std::string &spec) {
        std::vector<std::pair<uint64_t, std::string>> parsed;
        size_t at = 0;
        while (at < spec.size()) {
            size_t comma = spec.find(',', at);
            if (comma == std::string::npos) comma = spec.size();
            std::string word = spec.substr(at, comma - at);
            // The first '=' splits the word, so a text may contain further ones; it cannot contain
            // a comma.
            size_t eq = word.find('=');
            if (eq != std::string::npos)
                parsed.push_back({strtoull(word.substr(0, eq).c_str(), nullptr, 0), word.substr(eq + 1)});
            // For the last word comma equals the length, so at moves past the end and the loop
            // stops.
            at = comma + 1;
        }
        // The items keep addresses of elements, so neither vector may reallocate while it is
        // filled. The number of parsed pairs is enough room for both, however the types are mixed.
        texts.reserve(parsed.size());
        numbers.reserve(parsed.size());
        for (auto &p : parsed) {
            if (p.first == SBT_OBJ_TEXT) {
                texts.push_back(p.second);
                items.push_back({p.first, reinterpret_cast<uint64_t>(texts.back().c_str())});
            } else {
                numbers.push_back(strtoull(p.second.c_str(), nullptr, 0));
                items.push_back({p.first, reinterpret_cast<uint64_t>(&numbers.back())});
            }
        }
        items.push_back({SBT_OBJ_END, 0});
    }
};

// args holds NAME and BSIZE. The objects live until this function returns, which covers the
// sbtbackup call; the maximum size is passed as 0.
bool op_sbtbackup(Host &h, const std::vector<std::string> &args) {
    Objects objects(h.objects);
    uint64_t bsize = 0;
    parse_block_size(args[1], &bsize);  // checked with the command line
    int rc = h.table->sbtbackup(h.ctx, 0, args[0].c_str(), objects.items.data(), bsize, 0);
    // Recorded only on success, so a refused open does not change the size used by later writes
    // and reads.
    if (rc == 0) h.block_size = bsize;
    return check(h, "sbtbackup", rc);
}

// Opens a piece for reading; like op_sbtbackup it sets h.block_size, from which op_restore and
// op_read size their buffers.
bool op_sbtrestore(Host &h, const std::vector<std::string> &args) {
    uint64_t bsize = 0;
    parse_block_size(args[1], &bsize);  // checked with the command line
    int rc = h.table->sbtrestore(h.ctx, 0, args[0].c_str(), bsize);
    if (rc == 0) h.block_size = bsize;
    return check(h, "sbtrestore", rc);
}

bool op_close(Host &h, const std::vector<std::string> &) {
    return check(h, "close", h.table->sbtclose2(h.ctx, 0));
}

// A regular file mapped into memory (its pages loaded), as RMAN's buffers
// are in memory when it hands them over; other files are read.
struct Input {
    // f owns the open file. fd is its descriptor, used with read() directly so that the data does
    // not pass through stdio's buffer.
    FILE *f = nullptr;
    int fd = -1;
    std::vector<unsigned char> stage;  // bytes read ahead, whole blocks
    // stage_at is the next byte to hand out and stage_fill the end of the valid bytes; when they
    // are equal, the next call refills.
    size_t stage_at = 0, stage_fill = 0;
    bool open(const std::string &path) {
        f = fopen(path.c_str(), "rb");
        if (f) fd = fileno(f);
        return f != nullptr;
    }
    // Reads up to n bytes into buf; fewer only at the end of the file.
    size_t read_full(unsigned char *buf, size_t n) {
        // One read() may deliver less than asked, as a pipe does, so it is repeated until n bytes
        // are there or the input ends. Without that, next() would take a short read for the last
        // block and pad it.
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd, buf + got, n - got);
            // A signal that interrupts read() before any data arrives is not the end of the file.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
        }
        return got;
    }
    // The next block: RMAN's buffer, which RMAN fills with large reads and
    // hands over a block at a time (a pointer into the bytes read ahead, at
    // least 1 MiB a read), or buf zero-filled past the end of the file; *n
    // the bytes of the file in it. No mapping of the file: the first touch
    // of mapped pages would be charged to the process as if the plug-in
    // spent it.
    unsigned char *next(unsigned char *buf, size_t bsize, size_t *n) {
        if (stage_at == stage_fill) {
            // A whole number of blocks, so that no block straddles two refills: 262144 gives 4
            // blocks (1 MiB), 300000 gives 3 blocks (900000 bytes). Blocks above 1 MiB divide to
            // 0, which max raises to one block. bsize must not be 0.
            const size_t want = std::max<size_t>(1, (1u << 20) / bsize) * bsize;
            if (stage.size() != want) stage.resize(want);
            stage_fill = read_full(stage.data(), want);
            stage_at = 0;
        }
        *n = std::min(bsize, stage_fill - stage_at);
        // At the end of the file the refill yields 0 bytes, so *n is 0 and the caller stops.
        unsigned char *p = stage.data() + stage_at;
        stage_at += *n;
        // A full block is handed out in place, without copying. The pointer holds until the next
        // refill, and the caller may overwrite the block because these bytes are not read again.
        if (*n == bsize) return p;
        // The tail goes into the caller's buffer of bsize bytes. A 600000-byte file in blocks of
        // 262144 ends with 75712 bytes of data and 186432 zeros.
        memcpy(buf, p, *n);
        memset(buf + *n, 0, bsize - *n);
        return buf;
    }
    ~Input() {
        // fclose also closes fd, so fd must not be closed separately.
        if (f) fclose(f);
    }
};

// Writes the file in blocks of the open piece's size; the bytes written.
bool write_file(Host &h, const std::string &path, uint64_t *bytes, Input *given = nullptr) {
    // Used when the caller passes no Input. op_backup passes its own, because it opens the file
    // before the piece.
    Input own;
    Input *in = given;
    if (in == nullptr) {
        if (!own.open(path)) {
            printf("FAILED write: cannot open %s\n", path.c_str());
            return false;
        }
        in = &own;
    }
    // With no piece opened yet the size is 1, which keeps next() from dividing by zero and still
    // lets the write reach the library.
    size_t bsize = h.block_size ? h.block_size : 1;
    std::vector<unsigned char> block(bsize);
    uint64_t blocks = 0;
    *bytes = 0;
    // An empty file makes no sbtwrite2 call at all. A file that is an exact multiple of the block
    // size ends at n == 0, any other at its short last block.
    for (;;) {
        size_t n = 0;
        unsigned char *data = in->next(block.data(), bsize, &n);
        if (n == 0) break;
        if (h.table->sbtwrite2(h.ctx, 0, data) != 0) {
            // blocks counts the completed writes, which is also the zero-based index of the block
            // that failed.
            printf("write failed at block %llu\n", static_cast<unsigned long long>(blocks));
            report_error(h, "write");
            return false;
        }
        // RMAN may fill its buffer again as soon as the call returns.
        if (h.scribble) memset(data, 0xA5, bsize);
        blocks++;
        *bytes += n;
        // Only the end of the file gives a short block, so another round would find nothing.
        if (n < bsize) break;
    }
    return true;
}

// The number printed counts bytes of the file, without the zeros that pad the last block.
bool op_write(Host &h, const std::vector<std::string> &args) {
    uint64_t bytes = 0;
    if (!write_file(h, args[0], &bytes)) return false;
    printf("OK write %llu bytes\n", static_cast<unsigned long long>(bytes));
    return true;
}

// Reads exactly N blocks into one reused buffer and drops the data. Reaching the end of the piece
// earlier is a failure here, while op_restore takes it as the normal finish.
bool op_read(Host &h, const std::vector<std::string> &args) {
    uint64_t want = strtoull(args[0].c_str(), nullptr, 0);
    std::vector<unsigned char> block(h.block_size ? h.block_size : 1);
    for (uint64_t i = 0; i < want; i++) {
        if (h.table->sbtread2(h.ctx, 0, block.data()) != 0) {
            // i is the number of blocks read before the failing call.
            printf("read %llu blocks\n", static_cast<unsigned long long>(i));
            report_error(h, "read");
            return false;
        }
    }
    printf("OK read %llu blocks\n", static_cast<unsigned long long>(want));
    return true;
}

// Uses decimal megabytes: 524288000 bytes in 2 s give 262.1. A duration of zero yields 0 instead
// of a division by zero.
double mb_per_s(uint64_t bytes, Clock::duration d) {
    double s = std::chrono::duration<double>(d).count();
    return s > 0 ? bytes / 1e6 / s : 0;
}

void print_rate(const char *op, const std::string &name, uint64_t bytes, Clock::duration d) {
    printf("OK %s %s bytes %llu seconds %.3f MB/s %.1f\n", op, name.c_str(),
           static_cast<unsigned long long>(bytes), std::chrono::duration<double>(d).count(),
           mb_per_s(bytes, d));
}

bool op_backup(Host &h, const std::vector<std::string> &args) {
    // The input is opened first, so a missing file fails before any piece is created.
    Input in;
    if (!in.open(args[1])) {
        printf("FAILED write: cannot open %s\n", args[1].c_str());
        return false;
    }
    // The time runs from before sbtbackup until after sbtclose2, so work the library leaves for
    // the close is counted in the rate.
    auto start = Clock::now();
    // op_sbtbackup expects NAME and BSIZE next to each other, so FILE is left out of the list.
    if (!op_sbtbackup(h, {args[0], args[2]})) return false;
    uint64_t bytes = 0;
    if (!write_file(h, args[1], &bytes, &in)) {
        // write_file has already printed the error; the close comes after that so that it cannot
        // change what sbterror reports. Its own result is ignored.
        h.table->sbtclose2(h.ctx, 0);
        return false;
    }
    if (!op_close(h, {})) return false;
    print_rate("backup", args[0], bytes, Clock::now() - start);
    return true;
}

bool op_restore(Host &h, const std::vector<std::string> &args) {
    auto start = Clock::now();
    // The piece is opened before the output file is created, so a failed sbtrestore does not
    // truncate an existing FILE.
    if (!op_sbtrestore(h, {args[0], args[2]})) return false;
    FILE *f = fopen(args[1].c_str(), "wb");
    if (!f) {
        printf("FAILED restore: cannot create %s\n", args[1].c_str());
        h.table->sbtclose2(h.ctx, 0);
        return false;
    }
    std::vector<unsigned char> block(h.block_size);
    uint64_t bytes = 0;
    bool ok = true;
    for (;;) {
        // A non-zero result stands both for the end of the piece and for a real failure; only
        // sbterror's code tells them apart.
        if (h.table->sbtread2(h.ctx, 0, block.data()) != 0) {
            uint64_t code = 0;
            char *text = nullptr;
            h.table->sbterror(h.ctx, 0, &code, &text);
            // 7504 is the normal end of the loop. code starts at 0, so an sbterror that fills
            // nothing in counts as a failure.
            if (code != SBT_ERROR_EOF) {
                report_error(h, "restore");
                ok = false;
            }
            break;
        }
        // Each successful read counts as a full block, padding included: three reads of 262144
        // bytes make a file of 786432.
        if (fwrite(block.data(), 1, block.size(), f) != block.size()) {
            printf("FAILED restore: cannot write %s\n", args[1].c_str());
            ok = false;
            break;
        }
        bytes += block.size();
    }
    // fclose writes out what stdio still buffers, so a full disk may show only here.
    if (fclose(f) != 0) ok = false;
    // The piece is closed after a failed read or write too, and a failing close fails the
    // operation even if all data arrived.
    if (!op_close(h, {})) return false;
    if (ok) print_rate("restore", args[0], bytes, Clock::now() - start);
    return ok;
}

// NAMES: comma-separated; "-" is the empty list.
std::vector<std::string> split_names(const std::string &text) {
    // "p1,p2" gives two names. Empty parts are kept: "a,,b" gives three names, and an empty text
    // gives one empty name, which is why the empty list needs "-".
    std::vector<std::string> names;
    if (text == "-") return names;
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        names.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return names;
}

// Builds the null-terminated array that sbtinfo2 and sbtremove2 take. The pointers go into names,
// which must outlive the array and not change; an empty list gives only the null.
std::vector<char *> name_array(std::vector<std::string> &names) {
    std::vector<char *> out;
    for (std::string &n : names) out.push_back(n.data());
    out.push_back(nullptr);
    return out;
}

bool op_list(Host &h, const std::vector<std::string> &args) {
    std::vector<std::string> names = split_names(args[0]);
    std::vector<char *> arr = name_array(names);
    sbt_item *info = nullptr;
    if (!check(h, "list", h.table->sbtinfo2(h.ctx, 0, arr.data(), &info))) return false;
    // The list carries no count; only the end item stops the walk.
    for (sbt_item *it = info;; it++) {
        const void *v = reinterpret_cast<const void *>(it->value);
        // The type decides how the value is read: text for 1 and 5, a pointer to a number for 2, 3
        // and 6. For other types only the type is printed and the value is not dereferenced.
        switch (it->type) {
        case 1:
        case 5: printf("info %llu %s\n", static_cast<unsigned long long>(it->type), static_cast<const char *>(v)); break;
        case 2:
        case 3:
        case 6:
            printf("info %llu %llu\n", static_cast<unsigned long long>(it->type),
                   static_cast<unsigned long long>(*static_cast<const uint64_t *>(v)));
            break;
        case SBT_END: printf("info end\n"); break;
        default: printf("info %llu\n", static_cast<unsigned long long>(it->type)); break;
        }
        // The break inside the switch leaves only the switch, so the loop needs its own test.
        if (it->type == SBT_END) break;
    }
    return true;
}

bool op_remove(Host &h, const std::vector<std::string> &args) {
    std::vector<std::string> names = split_names(args[0]);
    std::vector<char *> arr = name_array(names);
    return check(h, "remove", h.table->sbtremove2(h.ctx, 0, arr.data()));
}

// Runs sbtend in a forked child, on the child's copy of the context; the parent's memory is
// untouched and its session can go on afterwards.
bool op_forkend(Host &h, const std::vector<std::string> &args) {
    uint64_t flags = strtoull(args[0].c_str(), nullptr, 0);
    // Lines still buffered would be copied into the child and printed twice.
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        printf("FAILED forkend: fork\n");
        return false;
    }
    if (child == 0) {
        int rc = h.table->sbtend(h.ctx, flags);
        printf("forkend child rc %d\n", rc);
        // _exit does not flush stdio, so the child's line would be lost without this. It also
        // skips the exit handlers inherited from the parent.
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The child exits with 0 whatever sbtend returned; that result is only printed. The operation
    // fails when the child dies otherwise, for instance by a signal.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf(ok ? "OK forkend\n" : "FAILED forkend: child status %d\n", status);
    return ok;
}

// Waits until the file exists (for at most 300 s), so that processes hold
// their sessions at once until a test lets them go on. The lines so far are
// flushed first: the test reads them while this one waits.
bool op_await(Host &, const std::vector<std::string> &args) {
    fflush(stdout);
    struct stat st;
    // 6000 polls with 50 ms between them make the 300 seconds; the time spent in stat comes on
    // top.
    for (int i = 0; i < 300 * 20; ++i) {
        if (stat(args[0].c_str(), &st) == 0) {
            printf("OK await\n");
            return true;
        }
        usleep(50000);
    }
    printf("FAILED await: no %s\n", args[0].c_str());
    return false;
}

// One row of the command table. main checks the argument counts and the block size from it, so run
// can index its required arguments without testing.
struct Operation {
    const char *name;
    size_t nargs;      // required arguments
    size_t optional;   // optional arguments after them
    std::function<bool(Host &, const std::vector<std::string> &)> run;
    // Counts from 0 within the operation's own arguments: 2 for backup, whose arguments are NAME
    // FILE BSIZE.
    int block_size_at = -1;  // the argument that is a block size (-1: none)
};

// A new operation needs a row here and an entry in kUsage. nargs must cover every index that its
// function reads unconditionally.
const Operation kOperations[] = {
    {"init2", 0, 0, op_init2},  {"command", 1, 0, op_command}, {"error", 0, 0, op_error},
    {"session", 0, 0, op_session},
    {"end", 0, 1, op_end},      {"reinit", 0, 0, op_reinit},   {"table", 0, 0, op_table},
    {"backup", 3, 0, op_backup, 2},    {"restore", 3, 0, op_restore, 2},
    {"sbtbackup", 2, 0, op_sbtbackup, 1}, {"sbtrestore", 2, 0, op_sbtrestore, 1},
    {"write", 1, 0, op_write},         {"read", 1, 0, op_read},
    {"close", 0, 0, op_close},         {"list", 1, 0, op_list},
    {"remove", 1, 0, op_remove},       {"forkend", 1, 0, op_forkend},
    {"await", 1, 0, op_await},
};

// Exact match on the name. The result points into the static table, so it stays valid for the
// steps that keep it.
const Operation *find_operation(const char *name) {
    for (const Operation &o : kOperations)
        if (strcmp(o.name, name) == 0) return &o;
    return nullptr;
}

// The full usage, printed by --help: every option and every operation.
const char kUsage[] =
    "usage: sbthost [OPTION...] OPERATION...\n"
    "Plays RMAN against the SBT plug-in library: loads it, calls sbtinit, then runs the\n"
    "operations in order (start with init2). Each result is one line (OK ... or\n"
    "FAILED ...); the exit status is 0 when every operation succeeded, 1 when one\n"
    "failed, 2 for a usage error. The library reads its settings from its base\n"
    "directory (CORVANE_BASE_DIR) and the BACKUP_* environment variables.\n"
    "\n"
    "options:\n"
    "  --help               print this text and exit\n"
    "  --lib PATH           the library to load (default: libcorvanesbt.so)\n"
    "  --init-trace PATH    sbtinit's trace file item (repeatable; the last counts)\n"
    "  --init-null-items    call sbtinit without an input list\n"
    "  --init-null-out      call sbtinit without an output pointer\n"
    "  --level N            init2's trace level item\n"
    "  --env TEXT           init2's environment settings item (repeatable)\n"
    "  --trace PATH         init2's trace file item\n"
    "  --shared-buffers     init2's shared buffers item\n"
    "  --keep-going         run every operation even after one failed\n"
    "  --scribble           overwrite the block buffer as soon as each sbtwrite2 returns\n"
    "  --objects LIST       sbtbackup's file-information objects, \"TYPE=VALUE,...\"\n"
    "                       (type 2 takes a text, the others numbers; default none)\n"
    "\n"
    "operations:\n"
    "  init2                    sbtinit2 with the items of the options above\n"
    "  session                  a new SBT session in this process: sbtinit again and a\n"
    "                           new zero-filled context (as RMAN starts each channel);\n"
    "                           init2 follows\n"
    "  reinit                   sbtinit again; tells whether it returned the same list\n"
    "  table                    which slots of the entry table are set\n"
    "  command TEXT             sbtcommand\n"
    "  error                    sbterror: the last error's code and text\n"
    "  end [FLAGS]              sbtend\n"
    "  forkend FLAGS            a forked child calls sbtend with FLAGS\n"
    "  backup NAME FILE BSIZE   sbtbackup, FILE in blocks of BSIZE bytes (the last one\n"
    "                           padded with zeros), sbtclose2; prints MB/s. BSIZE, here\n"
    "                           and below: a number (decimal or 0x hex) up to 268435456\n"
    "                           (256 MiB)\n"
    "  restore NAME FILE BSIZE  sbtrestore, blocks into FILE up to the end of the\n"
    "                           piece, sbtclose2; prints MB/s\n"
    "  sbtbackup NAME BSIZE     sbtbackup alone\n"
    "  sbtrestore NAME BSIZE    sbtrestore alone\n"
    "  write FILE               FILE through sbtwrite2 into the open piece\n"
    "  read N                   N blocks through sbtread2 from the open piece\n"
    "  close                    sbtclose2\n"
    "  list NAMES               sbtinfo2 (NAMES: comma-separated, \"-\" for none)\n"
    "  remove NAMES             sbtremove2 (NAMES as for list)\n"
    "  await PATH               wait (300 s at most) until PATH exists\n"
    "\n"
    "example:\n"
    "  CORVANE_BASE_DIR=/tmp/corvane BACKUP_HOST=127.0.0.1 BACKUP_SHARE=rman \\\n"
    "  BACKUP_USERNAME=rman BACKUP_PASSWORD=... sbthost --lib libcorvanesbt.so \\\n"
    "    init2 backup p1 data.bin 262144 list p1 restore p1 out.bin 262144 end\n";

// A usage error: what was wrong is printed already; exit status 2.
int usage_error() {
    fprintf(stderr, "usage: sbthost [OPTION...] OPERATION... (sbthost --help lists them)\n");
    return 2;
}

// Walks h.init_out, prints each item and stores the table and the context size in h. main and
// op_session both rely on it before they allocate a context.
bool print_init_items(Host &h) {
    bool ok = true;
    for (sbt_item *it = h.init_out;; it++) {
        switch (it->type) {
        case SBT_INITO_MMS_NAME:
            printf("init item 5 %s\n", reinterpret_cast<const char *>(it->value));
            break;
        case SBT_INITO_MMS_VERSION:
        case SBT_INITO_MAX_BLOCK:
        case SBT_INITO_CTX_SIZE:
            printf("init item %llu %#llx\n", static_cast<unsigned long long>(it->type),
                   static_cast<unsigned long long>(*reinterpret_cast<uint64_t *>(it->value)));
            // The size is copied out of the library's memory, since the item holds only a pointer
            // to it.
            if (it->type == SBT_INITO_CTX_SIZE) h.ctx_size = *reinterpret_cast<uint64_t *>(it->value);
            break;
        case SBT_INITO_ENTRY_TABLE:
            printf("init item 6 table\n");
            h.table = reinterpret_cast<const sbt_entry_table *>(it->value);
            break;
        case SBT_INITO_END: printf("init item 1\n"); break;
        default:
            printf("init item %llu unexpected\n", static_cast<unsigned long long>(it->type));
            // An unknown item fails the check, but the walk goes on so that the whole list is
            // printed.
            ok = false;
            break;
        }
        if (it->type == SBT_INITO_END) break;
    }
    // Without a table no operation can run, and without a size no context can be allocated, so
    // these fail even when every item was known.
    if (!h.table || h.ctx_size == 0) {
        printf("FAILED init: no entry table or context size\n");
        return false;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Host h;
    std::string lib = "libcorvanesbt.so";
    std::vector<std::string> init_traces;
    bool null_items = false, null_out = false;
    int i = 1;
    // Options end at the first argument that does not start with "--"; everything from there on is
    // operations.
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        std::string opt = argv[i];
        // Takes the next argument by moving i forward. At the end of the line it returns null, the
        // option's branch then does not match, and the chain falls through to the error below.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (opt == "--lib" && (v = value())) lib = v;
        else if (opt == "--init-trace" && (v = value())) init_traces.push_back(v);
        else if (opt == "--init-null-items") null_items = true;
        else if (opt == "--init-null-out") null_out = true;
        else if (opt == "--level" && (v = value())) { h.have_level = true; h.level = strtoull(v, nullptr, 0); }
        else if (opt == "--env" && (v = value())) h.env.push_back(v);
        else if (opt == "--trace" && (v = value())) h.trace = v;
        else if (opt == "--shared-buffers") h.shared_buffers = true;
        else if (opt == "--keep-going") h.keep_going = true;
        else if (opt == "--scribble") h.scribble = true;
        else if (opt == "--objects" && (v = value())) h.objects = v;
        else if (opt == "--help") {
            // Acts at once, so arguments after --help are not checked.
            fputs(kUsage, stdout);
            return 0;
        } else {
            fprintf(stderr, "sbthost: unknown option or missing value: %s\n", opt.c_str());
            return usage_error();
        }
    }

    // The whole command line is checked before the library is loaded: a
    // usage error runs nothing.
    struct Step {
        const Operation *op;
        std::vector<std::string> args;
    };
    std::vector<Step> steps;
    while (i < argc) {
        const Operation *op = find_operation(argv[i]);
        if (!op) {
            fprintf(stderr, "sbthost: unknown operation %s\n", argv[i]);
            return usage_error();
        }
        i++;
        Step step{op, {}};
        // Required arguments are taken as they stand, even if one equals an operation's name:
        // "command end" sends the text "end".
        for (size_t k = 0; k < op->nargs; k++) {
            if (i >= argc) {
                fprintf(stderr, "sbthost: %s needs %zu argument(s)\n", op->name, op->nargs);
                return usage_error();
            }
            step.args.push_back(argv[i++]);
        }
        // An optional argument is taken only if it is not an operation's name: "end table" is two
        // operations, while "end 1 table" passes 1 as the flags.
        for (size_t k = 0; k < op->optional && i < argc && !find_operation(argv[i]); k++)
            step.args.push_back(argv[i++]);
        // The parsed value is thrown away; the operation parses the same text again and can then
        // rely on success.
        uint64_t bsize = 0;
        if (op->block_size_at >= 0 && !parse_block_size(step.args[size_t(op->block_size_at)], &bsize)) {
            fprintf(stderr, "sbthost: %s: block size %s is not a number up to %llu\n", op->name,
                    step.args[size_t(op->block_size_at)].c_str(), static_cast<unsigned long long>(kMaxBlockSize));
            return usage_error();
        }
        steps.push_back(std::move(step));
    }
    if (steps.empty()) {
        fprintf(stderr, "sbthost: no operation given\n");
        return usage_error();
    }

    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of an operation, and
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    h.lib = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h.lib) {
        fprintf(stderr, "sbthost: cannot load %s: %s\n", lib.c_str(), dlerror());
        return 1;
    }
    // sbtinit is the only function looked up by name; all others come from the entry table it
    // returns.
    h.init = reinterpret_cast<sbtinit_fn>(dlsym(h.lib, "sbtinit"));
    if (!h.init) {
        fprintf(stderr, "sbthost: no sbtinit in %s\n", lib.c_str());
        return 1;
    }
    // Filled inside Host and not in a local, because op_session hands the same list to sbtinit
    // again.
    std::vector<sbt_item> &in = h.init_in;
    for (const std::string &t : init_traces)
        in.push_back({SBT_INIT_TRACE_FILE, reinterpret_cast<uint64_t>(t.c_str())});
    in.push_back({SBT_INIT_END, 0});
    uint64_t code = 0;
    int rc = h.init(&code, null_items ? nullptr : in.data(), null_out ? nullptr : &h.init_out);
    if (rc != 0) {
        printf("FAILED sbtinit: rc %d code %llu\n", rc, static_cast<unsigned long long>(code));
        return 1;
    }
    printf("OK sbtinit\n");
    if (!print_init_items(h)) return 1;
    // Zero-filled, as a new context has to be before the first sbtinit2; op_session allocates its
    // own in the same way.
    h.ctx = calloc(1, h.ctx_size);
    if (!h.ctx) return 1;

    bool all_ok = true;
    for (const Step &step : steps) {
        if (!step.op->run(h, step.args)) {
            all_ok = false;
            // With --keep-going the remaining steps still run, but all_ok stays false and the exit
            // status is 1.
            if (!h.keep_going) break;
        }
    }
    fflush(stdout);
    free(h.ctx);
    return all_ok ? 0 : 1;
}
