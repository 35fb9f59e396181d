/*
 * Wraps dlopen and dlsym and keeps the last failure as text in error_. open gives 0, or -1 for a
 * path that is not absolute, or -2 when loading fails.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace platform {

int DynamicLibrary::open(const std::string& absolutePath) {
    // Any earlier library is closed first, even when the new path is then rejected.
    close();
    if (absolutePath.empty() || absolutePath.front() != '/') {
        error_ = "not an absolute path: " + absolutePath;
        return -1;
    }
    // Clearing dlerror first makes the message read after a failure belong to this call.
    dlerror();
    // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_NODELETE keeps the
    // code mapped after dlclose.
    handle_ = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
        const char* e = dlerror();
        error_ = e ? e : "dlopen failed";
        return -2;
    }
    error_.clear();
    return 0;
}

void DynamicLibrary::close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

void* DynamicLibrary::symbol(const char* name) {
    if (!handle_) {
        error_ = "library not loaded";
        return nullptr;
    }
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p) {
        const char* e = dlerror();
        error_ = e ? e : std::string("symbol not found: ") + name;
    }
    return p;
}

}  // namespace platform
