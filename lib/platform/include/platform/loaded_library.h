// A shared library loaded at run time and a table of its entry points bound by name. The
// executable then has no link-time dependency on it: a process maps the library (and
// whatever that pulls in) only once something calls for it, and a machine without it
// still runs everything else. Used for libarchive, the secret store's libsecret and the
// tray's desktop libraries.
//
// A library loaded here is never unloaded, as if it were linked: the tables that point
// into it live as long as the process, and some of these libraries cannot be unloaded
// safely anyway.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "base/text_error.h"

namespace platform {

// Why a table of a library loaded at run time cannot be had: the loader's reason (which
// names the file), or the entry point the library lacks.
using LibraryError = base::TextError<struct LibraryErrorTag>;

class LoadedLibrary {
 public:
  // Loads `name`, a soname that the dynamic loader looks up as for a linked library, or a
  // path. Every symbol is resolved at once and none is made visible to other libraries.
  explicit LoadedLibrary(std::string name);

  bool loaded() const { return handle_ != nullptr; }
  const std::string& name() const { return name_; }
  // The dynamic loader's reason when the library did not load; it names the file.
  const std::string& load_error() const { return load_error_; }

  // Points `fn` at the entry point `symbol` (null when the library lacks it or did not
  // load). Symbols of the libraries it depends on are found too.
  template <class Fn>
  void bind(Fn& fn, const char* symbol) {
    void* address = find(symbol);
    static_assert(sizeof(fn) == sizeof(address));
    std::memcpy(&fn, &address, sizeof(fn));
  }

  // The first entry point that bind() did not find; empty when all were there.
  const std::string& missing() const { return missing_; }

  // Why the table cannot be used: the loader's reason, or "<name> has no entry point
  // <missing>"; none when the library loaded with every entry point bound so far.
  std::optional<std::string> problem() const;

 private:
  void* find(const char* symbol);

  std::string name_;
  void* handle_ = nullptr;
  std::string load_error_;
  std::string missing_;
};

}  // namespace platform
