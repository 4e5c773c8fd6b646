/*
 * Checks container references against the engine's name/ID grammar, and turns a failed check into
 * an invalid-argument ProviderError quoting the reference.
 */
#include "execution/containers/container_reference.h"

#include <fmt/format.h>

#include "base/quoted.h"

namespace provider::execution {

namespace {

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_container_reference(std::string_view reference) {
  // Only one leading slash is dropped: "//a" still fails because the next character is '/', and an
  // empty string or a lone "/" fails at the next check.
  if (!reference.empty() && reference.front() == '/') reference.remove_prefix(1);
  if (reference.empty() || !is_alnum(reference.front())) return false;
  for (char c : reference) {
    if (!is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

base::Result<void, ProviderError> check_container_reference(std::string_view reference) {
  if (is_valid_container_reference(reference)) return {};
  return ProviderError::invalid_argument(
      fmt::format("Invalid container reference {}", base::quoted(reference)));
}

}  // namespace provider::execution
