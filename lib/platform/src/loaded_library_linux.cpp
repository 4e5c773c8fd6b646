/*
 * Opens a shared library at construction and resolves symbols from it, recording failures instead
 * of throwing so problem() can report them once.
 */
#include "platform/loaded_library.h"

#include <dlfcn.h>

#include <utility>

namespace platform {

LoadedLibrary::LoadedLibrary(std::string name) : name_(std::move(name)) {
  ::dlerror();
  handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    load_error_ = why != nullptr ? std::string(why) : name_ + ": unknown error";
  }
}

void* LoadedLibrary::find(const char* symbol) {
  void* address = handle_ != nullptr ? ::dlsym(handle_, symbol) : nullptr;
  if (address == nullptr && missing_.empty()) missing_ = symbol;
  return address;
}

std::optional<std::string> LoadedLibrary::problem() const {
  if (!loaded()) return load_error_;
  if (!missing_.empty()) return name_ + " has no entry point " + missing_;
  return std::nullopt;
}

}  // namespace platform
