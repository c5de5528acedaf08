// Automated senders and bulk tabs: the tests that keep machine mail away from the sender
// gate and the personal inbox.
//
//   gate::is_noreply_address("shipping-updates@shop.example");   // true
//   gate::is_automated({.list_unsubscribe = "<mailto:u@x>"});     // true
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::core::gate {

// Whether a provider tab or category name is one of the bulk tabs (social, forums,
// promotions, updates), trimmed and ASCII case-insensitive.
[[nodiscard]] bool is_bulk_tab(std::string_view name);

// Whether the address's local part names a machine: no-reply and bounce mailboxes,
// automated tokens, or only role words such as "order-confirmation" or "billing".
[[nodiscard]] bool is_noreply_address(std::string_view address);

// The header values of one message that mark automated mail.
struct AutomationHeaders {
  std::optional<std::string> list_id{};
  std::optional<std::string> list_unsubscribe{};
  std::optional<std::string> auto_submitted{};
  std::optional<std::string> precedence{};
  std::optional<std::string> from{};  // the sender's address
};

[[nodiscard]] bool is_automated(const AutomationHeaders& headers);

}  // namespace orvel::core::gate
