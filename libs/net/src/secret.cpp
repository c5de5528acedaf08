/*
 * Cleanses the characters of a string before dropping them, and both assignments do so to the old
 * value before taking the new.
 */
#include "orvel/net/secret.h"

#include <openssl/crypto.h>

namespace orvel::net {

void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void Secret::wipe() noexcept { net::wipe(value_); }

Secret& Secret::operator=(const Secret& other) {
  // Self-assignment must skip the wipe, which would destroy its own source.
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

}  // namespace orvel::net
