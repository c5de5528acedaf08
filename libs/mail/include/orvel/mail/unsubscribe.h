// unsubscribe: the targets a list message offers in its List-Unsubscribe header (RFC 2369)
// and whether it allows one-click unsubscribing (RFC 8058). Strict about what it accepts;
// at most 16 candidates are looked at.
//
//   auto targets = unsubscribe::parse(*headers.list_unsubscribe, headers.list_unsubscribe_post);
//   if (targets.one_click && !targets.https.empty()) post_one_click(targets.https.front());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::mail::unsubscribe {

struct MailtoTarget {
  std::string to;  // decoded and trimmed
  std::optional<std::string> subject;
  std::optional<std::string> body;

  friend bool operator==(const MailtoTarget&, const MailtoTarget&) = default;
};

struct UnsubscribeTargets {
  std::vector<std::string> https;  // as written in the header, in header order
  std::vector<std::string> http;
  std::optional<MailtoTarget> mailto;
  bool one_click = false;

  friend bool operator==(const UnsubscribeTargets&, const UnsubscribeTargets&) = default;
};

// Never fails: a header without usable targets gives empty lists.
[[nodiscard]] UnsubscribeTargets parse(std::string_view list_unsubscribe,
                                       std::optional<std::string_view> post);

}  // namespace orvel::mail::unsubscribe
