// Key/value parameters: one process-wide map from "section.name" keys to
// text values, loaded from an INI file, with change notification to
// subscribers, a printable documentation list of the known keys, and an
// optional Seer (an extension library asked for keys the map lacks).
//
// The object face throws ml::ErrorStack; the procedural face (ml_kvparam_*)
// never lets an exception out. Lock order: subscribers mutex, then
// parameters mutex; the store never takes both itself, but a notification
// that reads values does, so a notification must not (un)subscribe.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

struct ml_error_stack;
struct ml_dll;
struct o_stream;
struct rope;

constexpr uint32_t ML_KVPARAM_MAGIC1 = 0xC8F5DA28;
constexpr uint32_t ML_KVPARAM_MAGIC2 = 0x926C4E83;
constexpr uint32_t ML_KVPARAM_DEAD1 = 0x370A25D7;
constexpr uint32_t ML_KVPARAM_DEAD2 = 0x6D93B17C;
constexpr uint32_t ML_SEER_MAGIC1 = 0xBA331DC5;
constexpr uint32_t ML_SEER_MAGIC2 = 0x81594AD2;
constexpr uint32_t ML_SEER_DEAD1 = 0x45CCE23A;

// The extension library a Seer loads and its two entry points.
constexpr const char *ML_SEER_LIBRARY = "libbpwExt.so.0";

namespace ml {

class Seer;

namespace kvparam {

// Subscribers derive from this; the notification reads the current values.
class INotify {
public:
    INotify() = default;
    INotify(const INotify &) = delete;
    INotify &operator=(const INotify &) = delete;
    virtual void notify() = 0;
    virtual ~INotify() = default;
};

typedef void (*PrintFunction)(o_stream *out);

// A documentation record: a static object of the module owning some keys.
struct Documentation {
    PrintFunction print = nullptr;
    Documentation *next = nullptr;
};

void initialise();
void finalise();
bool is_initialised();
void load_file(const char *path);
std::string get_string(const char *key);
int64_t get_integer(const char *key, int64_t min, int64_t max);
void subscribe(INotify *subscriber);
void unsubscribe(INotify *subscriber);
// Hands a Seer to the store (replacing and destroying any earlier one).
void attach_seer(std::unique_ptr<Seer, void (*)(Seer *)> seer);
void register_documentation(Documentation *record, PrintFunction print);
void unregister_documentation(Documentation *record);
void print_documentation(o_stream *out);

}  // namespace kvparam

class Seer {
public:
    using Owner = std::unique_ptr<Seer, void (*)(Seer *)>;
    // Loads the extension library and runs its start; failures throw under
    // "Unable to initialize Seer.".
    static Owner create();
    static void destroy(Seer *seer);
    std::string get_string(const char *name);

    // Entry points of the extension library.
    typedef int (*InitialiseFunction)();
    typedef int (*GetStringFunction)(const char *name, int size, char *buffer);

private:
    Seer() = default;
    static void check(const Seer *seer);
    uint32_t magic1_ = ML_SEER_MAGIC1;
    ml_dll *dll_ = nullptr;
    GetStringFunction get_string_ = nullptr;
    uint32_t magic2_ = 0;
};

}  // namespace ml

// Procedural face.
void ml_kvparam_init();
void ml_kvparam_fini();
// NULL on success; else the caller owns the error stack.
ml_error_stack *ml_kvparam_load(const char *path);
// A new rope with the value, or NULL on any failure (the error is dropped).
rope *ml_kvparam_get_rope(const char *key);
void ml_kvparam_print_doc(o_stream *out);
