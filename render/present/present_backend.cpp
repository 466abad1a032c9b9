/*
 * Stores back-end table pointers without copying them, so a table must outlive its registration;
 * slot 0 stays null.
 */
#include "render/present/present_backend.h"

namespace {
const PresentBackendOps* s_tables[3] = {nullptr, nullptr, nullptr};
}

extern "C" {

void present_register_backend(int n, const PresentBackendOps* ops) {
    if (n >= 1 && n <= 2) s_tables[n] = ops;
}

const PresentBackendOps* present_backend(int n) { return n >= 1 && n <= 2 ? s_tables[n] : nullptr; }

}  // extern "C"
