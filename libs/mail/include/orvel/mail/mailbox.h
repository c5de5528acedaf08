// Mailbox: an address with an optional display name, as message reading produces it and
// as outgoing message building takes it.
#pragma once

#include <optional>
#include <string>

namespace orvel::mail {

struct Mailbox {
  std::string address;
  std::optional<std::string> name;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

}  // namespace orvel::mail
