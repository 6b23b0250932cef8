#pragma once

#include <initializer_list>
#include <string>

// Libraries that only some runs need (the mDNS daemon's client, the D-Bus
// binding, the font engine) are opened at their first use instead of by the
// loader at every start of the program: a widget launch then maps only what
// its first rows need, and the rest is loaded when, and if, it is used.
//
// A table of a library's functions is declared from an X-macro list of their
// names; each member has the function's own type:
//
//     #define FONT_FUNCTIONS(X) X(FT_Init_FreeType) X(FT_New_Face)
//     OMBRIK_LIBRARY_TABLE(FontApi, FONT_FUNCTIONS)
//
//     const FontApi* api = platform::libraryTable<FontApi>({"libfreetype.so.6"});
//     if (api) api->FT_Init_FreeType(&library);
namespace platform {

class SharedLibrary {
public:
    // The first of the names that loads (each a file name the dynamic
    // loader looks up, a soname best); none when none does. A library once
    // opened stays for the life of the process.
    static const SharedLibrary* open(std::initializer_list<const char*> names);
    // The address of a symbol of the library or of one it loaded with it;
    // null when there is none.
    void* symbol(const char* name) const;
    // The path of the loaded file that holds the address (a function of a
    // library, say); empty when none does.
    static std::string fileContaining(const void* address);
    const std::string& name() const { return name_; }

private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void* handle_;
    std::string name_;
};

// The table of a library's functions, bound at the first call from the first
// of the names that loads, and kept for the life of the process, as the
// library is: every function is found or the table is none (the library is
// then as good as missing, and the log says why once). Each table type is
// bound once; later calls answer what the first one found.
template <typename Table>
const Table* libraryTable(std::initializer_list<const char*> names) {
    static const Table* const table = [names]() -> const Table* {
        const SharedLibrary* library = SharedLibrary::open(names);
        if (!library) return nullptr;
        auto* bound = new Table;
        if (bound->bind(*library)) return bound;
        delete bound;
        return nullptr;
    }();
    return table;
}

namespace detail {
bool reportMissingSymbol(const SharedLibrary& library, const char* symbol);
}  // namespace detail

}  // namespace platform

#define OMBRIK_LIBRARY_MEMBER_(name) decltype(&::name) name = nullptr;
#define OMBRIK_LIBRARY_BIND_(name)                                                         \
    name = reinterpret_cast<decltype(&::name)>(library.symbol(#name));                     \
    if (!name) return ::platform::detail::reportMissingSymbol(library, #name);

#define OMBRIK_LIBRARY_TABLE(Table, LIST)                       \
    struct Table {                                              \
        LIST(OMBRIK_LIBRARY_MEMBER_)                            \
        bool bind(const ::platform::SharedLibrary& library) {   \
            LIST(OMBRIK_LIBRARY_BIND_)                          \
            return true;                                        \
        }                                                       \
    };
