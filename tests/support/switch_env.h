// Switches set by their environment names, as a test would set the variables; the registry
// reads the environment only once, so tests set its values directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/switches.h"

namespace kv_test {

inline void set_switch(const char* name, const char* value) {
    kv::Switch s{};
    if (!kv::switch_by_name(name, &s)) {
        ADD_FAILURE() << name << " is not a known switch";
        return;
    }
    kv::switch_set(s, value);
}

// A switch set for one scope; its value before comes back after it.
class ScopedSwitch {
public:
    ScopedSwitch(const char* name, const char* value) : name_(name) {
        kv::Switch s{};
        if (kv::switch_by_name(name, &s)) {
            const char* old = kv::switch_text(s);
            had_ = old != nullptr;
            if (had_) old_ = old;
        }
        set_switch(name, value);
    }
    ~ScopedSwitch() { set_switch(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    ScopedSwitch(const ScopedSwitch&) = delete;
    ScopedSwitch& operator=(const ScopedSwitch&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace kv_test
