// Mailbox keys and the addressing classification. Keys fold only what the provider itself
// folds: the "+tag" and case everywhere, and for Gmail the dots and the older domain.
#include "orvel/core/addressing.h"

#include <algorithm>
#include <array>

#include "address_text.h"
#include "gate_headers.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/text.h"
#include "orvel/core/gate.h"
#include "orvel/core/relay.h"
#include "text_scan.h"

namespace orvel::core::addressing {
namespace {

// Consumer mail domains; the first two are Gmail's current and older domain.
constexpr std::array<std::string_view, 42> kFreeMailDomains = {
    "gmail.com", "googlemail.com", "outlook.com", "hotmail.com", "live.com", "msn.com",
    "yahoo.com", "ymail.com",      "icloud.com",  "me.com",      "mac.com",  "aol.com",
    "proton.me", "protonmail.com", "pm.me",       "gmx.de",      "gmx.net",  "gmx.com",
    "web.de",    "t-online.de",    "mail.ru",     "inbox.ru",    "list.ru",  "bk.ru",
    "yandex.ru", "yandex.com",     "ya.ru",       "rambler.ru",  "zoho.com", "fastmail.com",
    "hey.com",   "tutanota.com",   "seznam.cz",   "wp.pl",       "o2.pl",    "libero.it",
    "orange.fr", "free.fr",        "laposte.net", "qq.com",      "163.com",  "naver.com",
};

// More distinct other recipients than this make a message group mail.
constexpr std::size_t kCrowdLimit = 9;
// This many other To recipients beside the user make a large To list.
constexpr std::size_t kLargeToList = 7;

// Counts list entries, not distinct mailboxes: an address written twice counts twice, unlike in
// crowd_size.
std::size_t count_others(std::span<const std::string> addresses, std::span<const std::string> own) {
  return static_cast<std::size_t>(std::count_if(addresses.begin(), addresses.end(),
                                                [&](const auto& a) { return !is_own(a, own); }));
}

std::size_t crowd_size(const AddressingFacts& facts) {
  std::vector<std::string> keys;
  for (const auto* list : {&facts.to, &facts.cc}) {
    for (const std::string& address : *list) {
      if (!is_own(address, facts.own)) keys.push_back(mailbox_key(address));
    }
  }
  // std::unique drops only neighbouring duplicates, so the keys must be sorted first. Its result
  // marks the end of the distinct keys, and the distance to it is the count.
  std::sort(keys.begin(), keys.end());
  return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

bool any_own(std::span<const std::string> addresses, std::span<const std::string> own) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const auto& a) { return is_own(a, own); });
}

// The whole label must match once "-" and "_" are gone: "no-reply" and "Do_Not_Reply" do,
// "noreply2" does not.
bool is_noreply_label(std::string_view label) {
  std::string bare;
  for (char c : label) {
    if (c != '-' && c != '_') bare.push_back(c);
  }
  return base::ascii_iequals(bare, "noreply") || base::ascii_iequals(bare, "donotreply");
}

}  // namespace

std::string mailbox_key(std::string_view address) {
  const auto parts = address_text::split(address);
  if (!parts.has_at) return parts.local;
  std::string local(address_text::cut_at(parts.local, '+'));
  // Both domains are taken by their index, so the first two rows of the table must keep their
  // places.
  if (parts.domain == kFreeMailDomains[0] || parts.domain == kFreeMailDomains[1]) {
    std::erase(local, '.');
    return local + "@" + std::string(kFreeMailDomains[0]);
  }
  return local + "@" + parts.domain;
}

// Both sides go through mailbox_key, so the entries of `own` may be written with any case, tag or
// brackets.
bool is_own(std::string_view address, std::span<const std::string> own) {
  const std::string key = mailbox_key(address);
  // Without this a blank address would match a blank entry of `own`.
  if (key.empty()) return false;
  return std::any_of(own.begin(), own.end(),
                     [&](const std::string& mine) { return mailbox_key(mine) == key; });
}

// Compares the whole domain, so a subdomain of a listed one is not free mail.
bool is_free_mail_domain(std::string_view domain) {
  const std::string d = base::ascii_lower(base::trim_unicode_space(domain));
  return std::find(kFreeMailDomains.begin(), kFreeMailDomains.end(), d) != kFreeMailDomains.end();
}

bool drops_mail(std::string_view address) {
  const std::string_view text = address_text::unwrap(address);
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return relay::is_relay_address(text);
  const std::string_view domain = text.substr(at + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      if (is_noreply_label(domain.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return relay::is_relay_address(text);
}

// The first rule that matches names the reason, so their order is visible in the result: a
// no-reply sender with a list id is "automated", not "mailing list". The header rules come before
// any recipient is counted.
Addressing addressing(const AddressingFacts& facts) {
  if (facts.auto_submitted && gate::is_auto_submitted(*facts.auto_submitted)) {
    return Skip{"automated"};
  }
  if (facts.precedence && gate::is_bulk_precedence(*facts.precedence)) return Skip{"automated"};
  if (gate::is_noreply_address(facts.from)) return Skip{"automated"};
  if (gate::is_set(facts.list_id)) return Skip{"mailing list"};
  if (gate::is_set(facts.list_unsubscribe)) return Skip{"bulk mail"};
  const std::size_t crowd = crowd_size(facts);
  if (any_own(facts.to, facts.own)) {
    // Six others in To pass this test, but with four more distinct ones in Cc the crowd is 10,
    // over the limit of 9, and the message is group mail.
    if (count_others(facts.to, facts.own) >= kLargeToList) return Skip{"large to list"};
    if (crowd > kCrowdLimit) return Skip{"group mail"};
    return Direct{};
  }
  if (crowd > kCrowdLimit) return Skip{"group mail"};
  // kNotListed means that neither To nor Cc holds one of the user's addresses.
  return Indirect{any_own(facts.cc, facts.own) ? Indirect::Place::kCc
                                               : Indirect::Place::kNotListed};
}

}  // namespace orvel::core::addressing
