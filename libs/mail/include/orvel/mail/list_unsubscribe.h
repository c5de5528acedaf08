// list_unsubscribe: the simple List-Unsubscribe reader that answers with the one action it
// prefers (one-click POST, browser, mail), and the web-address reading it needs.
//
//   auto action = list_unsubscribe::parse_with_post(value, post_value);
//   if (auto* one = std::get_if<list_unsubscribe::OneClick>(&action)) post(one->url.href);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::mail::list_unsubscribe {

// A web address read the way browsers read it (WHATWG URL Standard) for the http and
// https schemes.
struct Url {
  std::string href;  // serialised
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;                   // ASCII form; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  friend bool operator==(const Url&, const Url&) = default;
};

// Nothing when the text is no valid http or https URL.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

struct OneClick {
  Url url;
  friend bool operator==(const OneClick&, const OneClick&) = default;
};
struct Browser {
  Url url;
  friend bool operator==(const Browser&, const Browser&) = default;
};
struct Mailto {
  std::string address;  // as written, not decoded
  std::optional<std::string> subject;
  friend bool operator==(const Mailto&, const Mailto&) = default;
};
using UnsubscribeAction = std::variant<std::monostate, OneClick, Browser, Mailto>;

[[nodiscard]] UnsubscribeAction parse_with_post(std::string_view list_unsubscribe,
                                                std::optional<std::string_view> post);

}  // namespace orvel::mail::list_unsubscribe
