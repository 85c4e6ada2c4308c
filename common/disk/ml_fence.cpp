// Fences of stores on disk: the registry of open domains (folders of
// stores) and the first failure that fenced each. See ml_fence.h.
//
// Invariants: a domain is in the registry from its open to its close; its
// cause and number never change once fenced; g_any_fenced counts the open
// domains that are fenced, so that a check with none fenced takes no lock.
// Lock order: g_mutex alone, never held while calling out.
#include "common/disk/ml_fence.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/runtime/ml_error_stack.h"

struct ml_fence {
    std::string folder;    // as given, ending in '/'
    std::string resolved;  // as resolved at the open, ending in '/'; "" when it did not resolve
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

bool holds(const ml_fence *f, const std::string &path) {
    return starts_with(path, f->folder) || starts_with(path, f->resolved);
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

static ml_fence *register_domain(std::string given, std::string resolved, ml_fence_notify notify, void *context) {
    auto *f = new ml_fence;
    f->folder = std::move(given);
    f->resolved = std::move(resolved);
    f->notify = notify;
    f->context = context;
    std::lock_guard<std::mutex> hold(g_mutex);
    g_domains.push_back(f);
    return f;
}

ml_fence *ml_fence_open(const char *folder, ml_fence_notify notify, void *context) {
    char buffer[PATH_MAX];
    std::string resolved = realpath(folder, buffer) != nullptr ? with_slash(buffer) : "";
    return register_domain(with_slash(folder), resolved, notify, context);
}

ml_fence *ml_fence_open_files(const char *prefix, ml_fence_notify notify, void *context) {
    const std::string p = prefix;
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : p.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    char buffer[PATH_MAX];
    std::string resolved = realpath(folder.c_str(), buffer) != nullptr ? with_slash(buffer) + name : "";
    return register_domain(p, resolved, notify, context);
}

void ml_fence_close(ml_fence *fence) {
    if (fence == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        for (size_t i = 0; i < g_domains.size(); i++) {
            if (g_domains[i] != fence) continue;
            g_domains.erase(g_domains.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        if (fence->fenced) g_any_fenced--;
    }
    delete fence;
}

void ml_fence_set_observer(ml_fence_observer fn) { g_observer.store(fn); }

bool ml_fence_failed(const char *path, const char *call, int number) {
    if (ml_fence_observer observe = g_observer.load()) observe(path, call, number);
    const std::string p = path;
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
    const std::string p = path;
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
