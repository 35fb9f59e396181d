#pragma once
// Plug-in libraries loaded by absolute path. The library stays mapped for the life of the process
// (RTLD_NODELETE), so code it left running can never jump into unmapped memory.

#include <string>

namespace platform {

class DynamicLibrary {
  public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { close(); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // 0 on success; -1 for a relative path; -2 when loading fails (see error()).
    int open(const std::string& absolutePath);
    void close();
    bool isOpen() const { return handle_ != nullptr; }
    // The exported symbol, or null (see error()).
    void* symbol(const char* name);
    template <class F>
    F function(const char* name) {
        return reinterpret_cast<F>(symbol(name));
    }
    const std::string& error() const { return error_; }

  private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace platform
