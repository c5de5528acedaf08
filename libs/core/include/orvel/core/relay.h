// Senders behind relay and automated addresses: whether an address is such a relay, the
// name of the service behind it, and the name a list shows for a sender, so that a
// person's name on a robot's address reads "Jane Doe via GitHub".
//
//   relay::sender_display("Jane Doe", std::nullopt, "notifications@github.com", "github.com");
//   // "Jane Doe via GitHub"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::core::relay {

// Whether the address belongs to a service that sends on someone's behalf or to a
// no-reply or notification mailbox.
[[nodiscard]] bool is_relay_address(std::string_view address);

// Whether a token of the local part (split at "-", "_", ".") marks an automated sender:
// "no-reply", "do_not_reply", "alerts", "team.notifications" do; "noah.replyson" does not.
[[nodiscard]] bool has_automated_token(std::string_view local_part);

// Whether a display name reads like a person's name: two to four words of letters,
// apostrophes, hyphens and full stops, each beginning with a letter.
[[nodiscard]] bool looks_like_person(std::string_view display_name);

// "Jane Doe via Acme", "Jane Doe (via Acme)" or "Jane Doe (Slack)" split into the person
// and the service. Both parts are slices of the trimmed input; the person part may be
// empty for "(via Acme)".
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> split_via(
    std::string_view display_name);

// The name of the service behind the sender, when the display name names one or the
// address is a relay address. `registrable_domain` is the caller's registrable domain of
// the address, used for services no table row names.
[[nodiscard]] std::optional<std::string> relay_name(
    std::string_view address, std::optional<std::string_view> registrable_domain,
    std::optional<std::string_view> display_name);

// The text shown for a relay sender ("Jane Doe via GitHub", "GitHub"); none when the
// sender is not relayed.
[[nodiscard]] std::optional<std::string> relay_display(
    std::optional<std::string_view> display_name, std::string_view address,
    std::optional<std::string_view> registrable_domain);

// The text shown for any sender: the relay display, else the cleaned display name, else
// the trimmed fallback name (the name last seen for the sender); none when all are empty.
[[nodiscard]] std::optional<std::string> sender_display(
    std::optional<std::string_view> display_name, std::optional<std::string_view> fallback_name,
    std::string_view address, std::optional<std::string_view> registrable_domain);

}  // namespace orvel::core::relay
