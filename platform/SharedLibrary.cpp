#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/Log.h"

namespace platform {

namespace {

constexpr const char* kLogTag = "library";

}  // namespace

const SharedLibrary* SharedLibrary::open(std::initializer_list<const char*> names) {
    static std::mutex mutex;
    // Never destroyed: the libraries stay loaded until the process ends.
    static auto* const opened = new std::map<std::string, std::unique_ptr<const SharedLibrary>>();
    std::lock_guard lock(mutex);
    std::string tried;
    for (const char* name : names) {
        if (auto known = opened->find(name); known != opened->end()) return known->second.get();
        // Its functions bound at their first call, as the loader binds those
        // of the libraries it loads at the start (the table's are found
        // here, and the rest are mostly never called); kept to itself, so
        // that its symbols never stand in for anyone else's.
        if (void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
            auto& library = (*opened)[name];
            library.reset(new SharedLibrary(handle, name));
            return library.get();
        }
        const char* error = ::dlerror();
        if (!tried.empty()) tried += "; ";
        tried += error ? error : name;
    }
    log::warning(kLogTag, "can't load " + tried);
    return nullptr;
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

std::string SharedLibrary::fileContaining(const void* address) {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

namespace detail {

bool reportMissingSymbol(const SharedLibrary& library, const char* symbol) {
    log::warning(kLogTag, library.name() + " has no " + symbol);
    return false;
}

}  // namespace detail

}  // namespace platform
