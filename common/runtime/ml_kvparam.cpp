// Key/value parameters and the Seer. The store is one heap record reached
// through a process-wide pointer, valid between initialise and finalise and
// checked by its magic words on every operation. Keys compare byte-wise.
// Files are parsed by inih line by line through our own reader, which turns
// a line too long for the parser into a line the parser rejects, so the
// tail of a long line is never read as a line of its own.
#include "common/runtime/ml_kvparam.h"

#include <errno.h>
#include <ini.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <unordered_set>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_dll.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_exception.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

// Holds string parameters loaded from a file and falls back to a dynamically loaded library, the
// Seer, for keys the file lacks. A load replaces the whole map and then notifies the subscribers,
// who read the new values back through get_string; get_integer adds parsing and a range check on
// top. The C functions at the end wrap these calls and turn exceptions into error stacks or NULL.
// The documentation list is separate from the store and needs no initialise.
struct Store {
    uint32_t magic1 = ML_KVPARAM_MAGIC1;
    std::unordered_set<ml::kvparam::INotify *> subscribers;
    // Held while subscribers are notified. It is separate from the parameters mutex so that a
    // notify call can read values without blocking on its own thread.
    ml_mutex *subscribers_mutex = nullptr;
    // Guards the map and also the seer, which get_string uses as its fallback.
    ml_mutex *parameters_mutex = nullptr;
    std::map<std::string, std::string> parameters;
    ml::Seer::Owner seer{nullptr, ml::Seer::destroy};
    uint32_t magic2 = ML_KVPARAM_MAGIC2;
};

Store *g_store = nullptr;
ml::kvparam::Documentation *g_documentation = nullptr;

// Still returns the pointer after a failed assertion, so the result can be NULL if the assertion
// handler returns; finalise and initialise both allow for that.
Store *store() {
    ML_ASSERT(g_store != nullptr, "Key/value store must be initialised.");
    if (g_store != nullptr) {
        ML_ASSERT(g_store->magic1 == ML_KVPARAM_MAGIC1, "Key/value store mag1.");
        ML_ASSERT(g_store->magic2 == ML_KVPARAM_MAGIC2, "Key/value store mag2.");
    }
    return g_store;
}

// inih reader: one line per call without its '\n', at most num - 1 bytes. A longer line is
// consumed whole and handed over as "[", which the parser reports as an
// error of that line.
char *read_line(char *buffer, int num, void *stream) {
    FILE *f = static_cast<FILE *>(stream);
    int used = 0;
    bool too_long = false;
    int c = EOF;
    // Tells an empty line, handed over as "", from the end of the file, which must give NULL to
    // stop the parser.
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        // Keeps one byte for the terminator: with num = 8 a line of 7 bytes fits, while one of 8
        // sets too_long and the loop reads on to its '\n'.
        if (used < num - 1)
            buffer[used++] = static_cast<char>(c);
        else
            too_long = true;
    }
    if (!any) return nullptr;
    if (too_long) {
        // The line, without its '\n', did not fit.
        buffer[0] = '[';
        used = 1;
    }
    buffer[used] = '\0';
    return buffer;
}

// Called by inih for each pair. Under [db], port = 5 is stored as "db.port"; before the first
// section the key is just "port". A repeated key keeps its last value.
int on_pair(void *user, const char *section, const char *name, const char *value) {
    auto *map = static_cast<std::map<std::string, std::string> *>(user);
    std::string key;
    if (section[0] != '\0') {
        key = section;
        key += '.';
    }
    key += name;
    (*map)[key] = value;
    // inih takes a nonzero return as success; 0 would mark the line as an error.
    return 1;
}

}  // namespace

namespace ml {
namespace kvparam {

void initialise() {
    ML_ASSERT(g_store == nullptr, "Must not already be initialised.");
    if (g_store != nullptr) return;
    Store *s = new Store;
    s->subscribers_mutex =
        ml_mutex_create("kvparam subscribers mutex", false, ML_MUTEX_NO_ORDER);
    s->parameters_mutex = ml_mutex_create("kvparam parameters mutex", false, ML_MUTEX_NO_ORDER);
    // Published last, so the pointer never leads to a record without its mutexes.
    g_store = s;
}

void finalise() {
    Store *s = store();
    if (s == nullptr) return;
    s->magic1 = ML_KVPARAM_DEAD1;
    s->magic2 = ML_KVPARAM_DEAD2;
    // Releases the Seer's library while the rest of the record still exists.
    s->seer.reset();
    s->parameters.clear();
    ml_mutex_destroy(s->subscribers_mutex);
    ml_mutex_destroy(s->parameters_mutex);
    s->subscribers.clear();
    delete s;
    g_store = nullptr;
}

bool is_initialised() { return g_store != nullptr; }

void load_file(const char *path) {
    Store *s = store();
    FILE *f = fopen(path, "rb");
    // Thrown before the map is touched, so a path that cannot be opened leaves the current
    // parameters in place.
    if (f == nullptr) throw ErrorStack(ErrorStack::FromErrno{}, "Unable to open \"%s\".", path);
    int result;
    {
        // The scope releases this mutex before the subscribers run; otherwise a notify that calls
        // get_string would wait on it.
        ml_mutex_hold lock(s->parameters_mutex);
        s->parameters.clear();
        result = ini_parse_stream(read_line, f, on_pair, &s->parameters);
    }
    fclose(f);
    // For a parse error inih returns the number of the first bad line, which becomes the part
    // after the colon. Subscribers are not notified on this path.
    if (result != 0) throw ErrorStack(ML_ERROR_INVALID, "Error parsing %s:%d.", path, result);
    ml_mutex_hold lock(s->subscribers_mutex);
    for (INotify *n : s->subscribers) n->notify();
}

std::string get_string(const char *key) {
    Store *s = store();
    // Held through the Seer call as well, so attach_seer cannot replace the seer while it is
    // answering.
    ml_mutex_hold lock(s->parameters_mutex);
    auto it = s->parameters.find(key);
    // A value from the file wins over the Seer's, even when it is empty.
    if (it != s->parameters.end()) return it->second;
    if (s->seer) return s->seer->get_string(key);
    throw ErrorStack(ML_ERROR_NOT_FOUND, "No value found for \"%s\".", key);
}

int64_t get_integer(const char *key, int64_t min, int64_t max) {
    ML_ASSERT(min <= max, "min (%ld) must be <= max (%ld).", static_cast<long>(min),
              static_cast<long>(max));
    // A missing key leaves here as get_string's own exception, without the parsing context added
    // below.
    std::string text = get_string(key);
    int64_t value = 0;
    const char *complaint = ml_string_parse_i64(text.c_str(), &value);
    ml_error_stack *e = nullptr;
    // Both bounds are allowed: with min 1 and max 10, "10" passes and "11" gives "Value must be
    // between 1 and 10, not 11."
    if (complaint != nullptr)
        e = ml_error_stack_create(ML_ERROR_INVALID, "%s", complaint);
    else if (value < min || value > max)
        e = ml_error_stack_create(ML_ERROR_INVALID, "Value must be between %ld and %ld, not %ld.",
                                  static_cast<long>(min), static_cast<long>(max),
                                  static_cast<long>(value));
    if (e != nullptr) {
        ml_error_stack_push(e, "Error parsing an integer value for %s. String value is \"%s\".",
                            key, text.c_str());
        throw ErrorStack(e);
    }
    return value;
}

void subscribe(INotify *subscriber) {
    Store *s = store();
    ml_mutex_hold lock(s->subscribers_mutex);
    s->subscribers.insert(subscriber);
    // Notifies at once, so a late subscriber picks up values loaded before it joined. Subscribing
    // twice keeps one entry but notifies again.
    subscriber->notify();
}

void unsubscribe(INotify *subscriber) {
    Store *s = store();
    // Waits for a notification round running on another thread, so once this returns that round no
    // longer uses the subscriber.
    ml_mutex_hold lock(s->subscribers_mutex);
    s->subscribers.erase(subscriber);
}

void attach_seer(Seer::Owner seer) {
    Store *s = store();
    ml_mutex_hold lock(s->parameters_mutex);
    // An empty owner is accepted and leaves get_string with the file's values alone.
    s->seer = std::move(seer);
}

// Links the caller's record itself, without a copy, so it must stay alive until it is
// unregistered. New records go to the front, so printing runs from latest to earliest. No lock is
// taken.
void register_documentation(Documentation *record, PrintFunction print) {
    record->print = print;
    record->next = g_documentation;
    g_documentation = record;
}

void unregister_documentation(Documentation *record) {
    // Walks the links rather than the records, so removing the head needs no separate case.
    for (Documentation **p = &g_documentation; *p != nullptr; p = &(*p)->next) {
        if (*p == record) {
            *p = record->next;
            record->next = nullptr;
            return;
        }
    }
    ML_FAIL("Couldn't find this doco struct in central list.");
}

void print_documentation(o_stream *out) {
    if (g_documentation == nullptr) {
        os_printf(out, "This build of %s does not have any kvparams documented.\n",
                  param_program_name());
        return;
    }
    for (Documentation *d = g_documentation; d != nullptr; d = d->next) {
        if (d != g_documentation) os_write_str(out, "\n\n");
        d->print(out);
    }
}

}  // namespace kvparam

void Seer::check(const Seer *seer) {
    ML_ASSERT(seer != nullptr, "Seer is nullptr.");
    if (seer == nullptr) return;
    ML_ASSERT(seer->magic1_ == ML_SEER_MAGIC1, "Seer MAG1.");
    ML_ASSERT(seer->magic2_ == ML_SEER_MAGIC2, "Seer MAG2.");
}

// Opens the library, runs its initialiser, then looks up the query function; each step runs only
// if the ones before it succeeded, and the first error is the one thrown.
Seer::Owner Seer::create() {
    Seer *seer = new Seer;
    ml_error_stack *e = ml_dll_open(ML_SEER_LIBRARY, &seer->dll_);
    if (e == nullptr) {
        ml_dll_function f = nullptr;
        e = ml_dll_symbol(seer->dll_, "bw_ext_initialize", &f);
        if (e == nullptr) {
            // The initialiser reports success with 0. The symbol is tested as well because a
            // lookup can succeed and still yield NULL.
            if (f == nullptr || reinterpret_cast<InitialiseFunction>(f)() != 0)
                e = ml_error_stack_create(ML_ERROR_OS, "Failed to initialise %s.",
                                          ML_SEER_LIBRARY);
        }
        if (e == nullptr) {
            e = ml_dll_symbol(seer->dll_, "bw_ext_get_string", &f);
            if (e == nullptr && f == nullptr)
                e = ml_error_stack_create(ML_ERROR_DLL, "bw_ext_get_string is NULL.");
            if (e == nullptr) seer->get_string_ = reinterpret_cast<GetStringFunction>(f);
        }
        if (e != nullptr) {
            // The close error is dropped so that the original failure reaches the caller.
            if (ml_error_stack *c = ml_dll_close(seer->dll_)) ml_error_stack_destroy(c);
        }
    }
    if (e != nullptr) {
        // Deleted directly rather than through destroy, which would check magic words not yet
        // complete and close the library again.
        seer->magic1_ = ML_SEER_DEAD1;
        delete seer;
        ml_error_stack_push(e, "Unable to initialize Seer.");
        throw ErrorStack(e);
    }
    // Set only after every step has succeeded, so check accepts none but a fully built Seer.
    seer->magic2_ = ML_SEER_MAGIC2;
    return Owner(seer, destroy);
}

void Seer::destroy(Seer *seer) {
    if (seer == nullptr) return;
    check(seer);
    seer->magic1_ = ML_SEER_DEAD1;
    // A deleter has no way to return an error, so one from closing is discarded.
    if (ml_error_stack *c = ml_dll_close(seer->dll_)) ml_error_stack_destroy(c);
    delete seer;
}

std::string Seer::get_string(const char *name) {
    check(this);
    char buffer[1024];
    int n = get_string_(name, static_cast<int>(sizeof(buffer)), buffer);
    // The library answers -1 for an unknown name, kept apart from other failures so callers can
    // see ML_ERROR_NOT_FOUND.
    if (n == -1) throw ErrorStack(ML_ERROR_NOT_FOUND, "Unable to find \"%s\" in the Seer.", name);
    if (n <= 0 || n > static_cast<int>(sizeof(buffer)))
        throw ErrorStack(ML_ERROR_OS, "bw_ext_get_string() failed to get \"%s\" with %d.", name, n);
    // The count includes the terminator: 6 for "value" gives 5 bytes, and 1 gives an empty string.
    return std::string(buffer, static_cast<size_t>(n - 1));
}

}  // namespace ml

void ml_kvparam_init() { ml::kvparam::initialise(); }

void ml_kvparam_fini() { ml::kvparam::finalise(); }

// Lets no exception out to C-style callers. NULL means success; otherwise the returned stack
// passes to the caller.
ml_error_stack *ml_kvparam_load(const char *path) {
    try {
        ml::kvparam::load_file(path);
    } catch (ml::ErrorStack &e) {
        return e.take();
    } catch (...) {
        return ml_error_stack_create(ML_ERROR_OS, "Unexpected failure loading \"%s\".", path);
    }
    return nullptr;
}

// A missing key, a Seer failure and any other exception all come back as NULL, so the reason is
// lost here.
rope *ml_kvparam_get_rope(const char *key) {
    try {
        std::string value = ml::kvparam::get_string(key);
        return rope_create_bytes(value.data(), value.size());
    } catch (...) {
        return nullptr;
    }
}

void ml_kvparam_print_doc(o_stream *out) { ml::kvparam::print_documentation(out); }
