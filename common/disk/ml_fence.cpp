// Fences of stores on disk: the registry of open domains (folders of
// stores) and the first failure that fenced each. See ml_fence.h.
//
// Invariants: a domain is in the registry from its open to its close, but
// while a suspension holds it; its cause and number never change once
// fenced; g_any_fenced counts the fenced domains in the registry, so that a
// check with none fenced takes no lock.
// Lock order: g_mutex alone, never held while calling out.
#include "common/disk/ml_fence.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/runtime/ml_error_stack.h"

struct ml_fence {
    std::string folder;    // as given, ending in '/' (a domain of files: the stem as given)
    std::string lexical;   // absolute and lexically normal, no trailing '/' ("/" for the root)
    std::string resolved;  // its folder resolved at the open (symbolic links followed)
    // A domain of files: the file names it holds in its folder (the stem
    // and each of its names); empty for a domain over a folder.
    std::vector<std::string> names;
    ml_fence_notify notify = nullptr;
    void *context = nullptr;
    bool fenced = false;
    int number = 0;
    std::string cause;
};

namespace {

std::mutex g_mutex;
std::vector<ml_fence *> g_domains;
std::atomic<int> g_any_fenced{0};
std::atomic<ml_fence_observer> g_observer{nullptr};

std::string with_slash(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

bool starts_with(const std::string &path, const std::string &prefix) {
    return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0;
}

// The components of an absolute path: "." and empty ones dropped, ".."
// taking the one before it away (lexically: a symbolic link before it is
// not followed, which the resolved form below covers).
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string c = path.substr(at, end - at);
        at = end + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string joined(const std::vector<std::string> &parts, size_t count) {
    if (count == 0) return "/";
    std::string s;
    for (size_t i = 0; i < count; i++) s += "/" + parts[i];
    return s;
}

// The path made absolute from the working folder; "" when it is empty or
// relative and the working folder is unknown.
std::string absolute(const std::string &path) {
    if (path.empty()) return "";
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return "";
    return std::string(cwd) + "/" + path;
}

std::string lexical_of(const std::string &path) {
    const std::string a = absolute(path);
    if (a.empty()) return "";
    const std::vector<std::string> parts = components(a);
    return joined(parts, parts.size());
}

// The folder resolved by the system (realpath), so that "..", "." and
// repeated slashes and symbolic links are as the kernel takes them; when
// the folder no longer resolves (removed, or a name gone), its longest
// part that does, then the rest lexically.
std::string resolved_folder(const std::string &folder) {
    const std::string a = absolute(folder);
    if (a.empty()) return "";
    char buffer[PATH_MAX];
    if (realpath(a.c_str(), buffer) != nullptr) return buffer;
    const std::vector<std::string> parts = components(a);
    for (size_t n = parts.size(); n-- > 0;) {
        if (realpath(joined(parts, n).c_str(), buffer) == nullptr) continue;
        std::string s = buffer;
        if (s == "/") s.clear();
        for (size_t i = n; i < parts.size(); i++) s += "/" + parts[i];
        return s.empty() ? "/" : s;
    }
    return joined(parts, parts.size());
}

bool under(const std::string &path, const std::string &folder) {
    if (folder.empty() || path.empty()) return false;
    if (folder == "/") return true;
    return path == folder || (starts_with(path, folder) && path[folder.size()] == '/');
}

// A reported or checked path in the forms a domain is matched against: as
// given, lexically normal, and with its folder resolved (the file's own
// name is not followed: a file may be a link to another disk, and a failed
// file's name may be gone).
struct Spelled {
    std::string given;
    std::string lexical;
    std::string folder_lexical, folder_resolved;  // the folder the file is in
    std::string name;                              // the file's name ("" for a folder)
    std::string resolved;                          // folder_resolved + "/" + name
};

Spelled spell(const char *path) {
    Spelled s;
    s.given = path;
    s.lexical = lexical_of(s.given);
    if (s.lexical.empty()) return s;
    // A path ending in '/' (or in "." or "..") names a folder: resolved whole.
    const bool folder = s.given.back() == '/' || s.given == "." || s.given == ".." ||
                        (s.given.size() >= 2 && s.given.compare(s.given.size() - 2, 2, "/.") == 0) ||
                        (s.given.size() >= 3 && s.given.compare(s.given.size() - 3, 3, "/..") == 0);
    if (folder || s.lexical == "/") {
        s.resolved = resolved_folder(s.given);
        return s;
    }
    const size_t slash = s.lexical.rfind('/');
    s.name = s.lexical.substr(slash + 1);
    s.folder_lexical = slash == 0 ? "/" : s.lexical.substr(0, slash);
    // The folder as given (its ".." taken by the kernel, after any link).
    const std::string a = absolute(s.given);
    const size_t given_slash = a.rfind('/');
    s.folder_resolved = resolved_folder(given_slash == 0 ? "/" : a.substr(0, given_slash));
    s.resolved = (s.folder_resolved == "/" ? "" : s.folder_resolved) + "/" + s.name;
    return s;
}

bool holds(const ml_fence *f, const Spelled &p) {
    if (!f->names.empty()) {
        // A domain of files: exactly its own files, in its folder.
        bool named = false;
        for (const std::string &n : f->names) named = named || p.name == n;
        if (!named) return false;
        return p.folder_lexical == f->lexical || p.folder_lexical == f->resolved ||
               p.folder_resolved == f->lexical || p.folder_resolved == f->resolved;
    }
    for (const std::string *path : {&p.lexical, &p.resolved})
        if (under(*path, f->lexical) || under(*path, f->resolved)) return true;
    return false;
}

}  // namespace

std::string ml_fence_describe(const char *path, const char *call, int number) {
    std::string s = call;
    s += " of \"";
    s += path;
    s += "\" failed";
    if (number != 0) {
        s += ": ";
        s += strerror(number);
    }
    return s;
}

#define REFUSAL "the store takes no change until it is opened again: "

bool ml_fence_is_refusal(ml_error_stack *e) {
    if (e == nullptr) return false;
    const char *text = ml_error_stack_text(e, 1);
    return text != nullptr && strstr(text, REFUSAL) != nullptr;
}

ml_error_stack *ml_fence_refusal(const char *cause, int number) {
    const char *text = REFUSAL "%s.";
    return number != 0 ? ml_error_stack_create_os_error(number, text, cause)
                       : ml_error_stack_create(-1, text, cause);
}

static ml_fence *register_domain(ml_fence *f, ml_fence_notify notify, void *context) {
    f->notify = notify;
    f->context = context;
    std::lock_guard<std::mutex> hold(g_mutex);
    g_domains.push_back(f);
    return f;
}

namespace {

// A new domain over folder, its written and its resolved forms set; NULL
// when either cannot be told (a domain over nothing).
ml_fence *over(const std::string &folder) {
    auto *f = new ml_fence;
    f->lexical = lexical_of(folder);
    f->resolved = resolved_folder(folder);
    if (f->lexical.empty() || f->resolved.empty()) {
        delete f;
        return nullptr;
    }
    return f;
}

}  // namespace

ml_fence *ml_fence_open(const char *folder, ml_fence_notify notify, void *context) {
    if (folder == nullptr || folder[0] == '\0') return nullptr;
    ml_fence *f = over(folder);
    if (f == nullptr) return nullptr;
    f->folder = with_slash(folder);
    return register_domain(f, notify, context);
}

ml_fence *ml_fence_open_files(const char *stem, const std::vector<std::string> &names,
                              ml_fence_notify notify, void *context) {
    const std::string p = stem == nullptr ? "" : stem;
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : p.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || names.empty()) return nullptr;
    ml_fence *f = over(folder);
    if (f == nullptr) return nullptr;
    f->folder = p;
    for (const std::string &n : names) f->names.push_back(name + n);
    return register_domain(f, notify, context);
}

void ml_fence_close(ml_fence *fence) {
    if (fence == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        // Only a domain in the registry counts among the fenced ones.
        for (size_t i = 0; i < g_domains.size(); i++) {
            if (g_domains[i] != fence) continue;
            g_domains.erase(g_domains.begin() + static_cast<std::ptrdiff_t>(i));
            if (fence->fenced) g_any_fenced--;
            break;
        }
    }
    delete fence;
}

struct ml_fence_suspension {
    std::vector<ml_fence *> domains;
};

ml_fence_suspension *ml_fence_suspend(const char *folder) {
    if (folder == nullptr || folder[0] == '\0') return nullptr;
    const std::string lexical = lexical_of(folder);
    const std::string resolved = resolved_folder(folder);
    if (lexical.empty()) return nullptr;
    auto *s = new ml_fence_suspension;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        for (size_t i = 0; i < g_domains.size();) {
            ml_fence *f = g_domains[i];
            if (!under(f->lexical, lexical) && !under(f->resolved, resolved)) {
                i++;
                continue;
            }
            s->domains.push_back(f);
            if (f->fenced) g_any_fenced--;
            g_domains.erase(g_domains.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    if (s->domains.empty()) {
        delete s;
        return nullptr;
    }
    return s;
}

void ml_fence_resume(ml_fence_suspension *s) {
    if (s == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        for (ml_fence *f : s->domains) {
            g_domains.push_back(f);
            if (f->fenced) g_any_fenced++;
        }
    }
    delete s;
}

void ml_fence_set_observer(ml_fence_observer fn) { g_observer.store(fn); }

bool ml_fence_failed(const char *path, const char *call, int number) {
    if (ml_fence_observer observe = g_observer.load()) observe(path, call, number);
    const Spelled p = spell(path);
    std::vector<std::pair<ml_fence_notify, void *>> calls;
    std::string cause;
    bool any = false;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        for (ml_fence *f : g_domains) {
            if (!holds(f, p)) continue;
            any = true;
            if (f->fenced) continue;
            if (cause.empty()) cause = ml_fence_describe(path, call, number);
            f->fenced = true;
            f->number = number;
            f->cause = cause;
            g_any_fenced++;
            if (f->notify != nullptr) calls.emplace_back(f->notify, f->context);
        }
    }
    for (auto &c : calls) c.first(c.second, cause.c_str());
    return any;
}

bool ml_fence_changed_nothing(int number, uint64_t written) {
    return written == 0 && (number == ENOSPC || number == EDQUOT);
}

ml_error_stack *ml_fence_check(const char *path) {
    if (g_any_fenced.load() == 0) return nullptr;
    const Spelled p = spell(path);
    std::lock_guard<std::mutex> hold(g_mutex);
    for (ml_fence *f : g_domains)
        if (f->fenced && holds(f, p)) return ml_fence_refusal(f->cause.c_str(), f->number);
    return nullptr;
}

bool ml_fence_is_fenced(const ml_fence *fence) {
    std::lock_guard<std::mutex> hold(g_mutex);
    return fence->fenced;
}

std::string ml_fence_cause(const ml_fence *fence) {
    std::lock_guard<std::mutex> hold(g_mutex);
    return fence->cause;
}
