// Secret: a text whose bytes are wiped when it is dropped or replaced, for client secrets,
// PKCE verifiers, authorization codes, tokens and API keys. It never prints itself.
//
//   Secret code("4/0Ab...");
//   send(code.view());          // the text, for the one place that needs it
#pragma once

#include <string>
#include <string_view>

namespace orvel::base {

// Overwrites the bytes of a temporary copy of a secret, its whole buffer included: a
// moved-from or shortened string keeps old bytes past its size (inside the string object
// itself for short texts).
void wipe(std::string& text) noexcept;

// "Bearer <token>", written once into a buffer of its final size: a concatenation may grow
// its buffer and free a copy of the token that nothing wipes.
std::string bearer(std::string_view token);

// Appends `more` to `text`; when the room runs out, the buffer it outgrows is wiped before
// it is freed (a text read piece by piece may hold a token). The new room doubles, but is
// never made larger than `room_limit` beyond what the text needs.
void append_wiping(std::string& text, std::string_view more,
                   std::size_t room_limit = static_cast<std::size_t>(-1));

class Secret {
 public:
  Secret() = default;
  // Taking a text over wipes what the moved-from string still holds.
  explicit Secret(std::string&& value) : value_(std::move(value)) { base::wipe(value); }
  explicit Secret(const std::string& value) : value_(value) {}
  Secret(const Secret& other) = default;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  std::string_view view() const { return value_; }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret& other) const { return value_ == other.value_; }

 private:
  void wipe() noexcept;
  std::string value_;
};

}  // namespace orvel::base
