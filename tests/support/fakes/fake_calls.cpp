#include "tests/support/fakes/fake_calls.h"

#include <cstring>
#include <deque>
#include <map>


namespace kv_test::fake {
namespace {

struct State {
    std::vector<Call> log;
    std::map<std::string, uint64_t, std::less<>> sticky;
    std::map<std::string, std::deque<uint64_t>, std::less<>> queued;
    std::map<std::string, std::function<void(const Call&)>, std::less<>> hooks;
    bool logging = true;
    std::vector<void (*)()> resetters;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void reset() {
    State& s = state();
    s.log.clear();
    s.sticky.clear();
    s.queued.clear();
    s.hooks.clear();
    s.logging = true;
    for (void (*fn)() : s.resetters) fn();
}

void on_reset(void (*fn)()) { state().resetters.push_back(fn); }

const std::vector<Call>& calls() { return state().log; }

std::vector<Call> calls_named(const char* name) {
    std::vector<Call> out;
    for (const Call& c : state().log)
        if (std::strcmp(c.name, name) == 0) out.push_back(c);
    return out;
}

size_t count(const char* name) {
    size_t n = 0;
    for (const Call& c : state().log)
        if (std::strcmp(c.name, name) == 0) ++n;
    return n;
}

std::vector<std::string> names(std::initializer_list<const char*> only) {
    std::vector<std::string> out;
    for (const Call& c : state().log) {
        bool keep = only.size() == 0;
        for (const char* o : only)
            if (std::strcmp(c.name, o) == 0) keep = true;
        if (keep) out.emplace_back(c.name);
    }
    return out;
}

void set_return(const char* name, uint64_t value) { state().sticky[name] = value; }

void queue_returns(const char* name, std::initializer_list<uint64_t> values) {
    auto& q = state().queued[name];
    for (uint64_t v : values) q.push_back(v);
}

void on_call(const char* name, std::function<void(const Call&)> hook) { state().hooks[name] = std::move(hook); }

void set_logging(bool on) { state().logging = on; }

uint64_t record(const char* name, uint64_t fallback, std::initializer_list<uint64_t> args) {
    State& s = state();
    Call call{name, std::vector<uint64_t>(args)};
    if (s.logging) s.log.push_back(call);
    if (!s.hooks.empty()) {
        auto h = s.hooks.find(name);
        if (h != s.hooks.end() && h->second) h->second(call);
    }
    if (!s.queued.empty()) {
        auto q = s.queued.find(name);
        if (q != s.queued.end() && !q->second.empty()) {
            uint64_t v = q->second.front();
            q->second.pop_front();
            return v;
        }
    }
    if (!s.sticky.empty()) {
        auto r = s.sticky.find(name);
        if (r != s.sticky.end()) return r->second;
    }
    return fallback;
}

}  // namespace kv_test::fake
