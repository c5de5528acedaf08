#include "orvel/base/secret.h"

#include <algorithm>
#include <cstring>

namespace orvel::base {

void wipe(std::string& text) noexcept {
  // Within its capacity a resize never allocates, and it makes the whole buffer the
  // string's own text. explicit_bzero is never optimised away, unlike a plain memset
  // before a free.
  text.resize(text.capacity());
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

std::string bearer(std::string_view token) {
  static constexpr std::string_view kScheme = "Bearer ";
  std::string value;
  value.reserve(kScheme.size() + token.size());
  value.append(kScheme).append(token);
  return value;
}

void append_wiping(std::string& text, std::string_view more, std::size_t room_limit) {
  if (more.size() > text.capacity() - text.size()) {
    const std::size_t needed = text.size() + more.size();
    std::string grown;
    grown.reserve(std::max(needed, std::min(2 * text.capacity(), room_limit)));
    grown.append(text);
    wipe(text);
    text = std::move(grown);
  }
  text.append(more);
}

void Secret::wipe() noexcept { base::wipe(value_); }

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

}  // namespace orvel::base
