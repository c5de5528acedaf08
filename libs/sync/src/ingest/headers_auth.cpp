// The trusted authentication evidence of a message and its stored JSON form. Only the
// first Authentication-Results field of the provider's own receiving servers is believed;
// anything a sender can write itself is never evidence.
#include <nlohmann/json.hpp>

#include "headers.h"
#include "orvel/base/ascii.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/text.h"
#include "orvel/mail/auth.h"
#include "text_util.h"

namespace orvel::sync::headers {
namespace {

namespace auth = mail::auth;
using auth::AuthStatus;

constexpr int kAuthFormVersion = 2;

const std::vector<std::string>& values_of(const HeaderMap& map, std::string_view name) {
  // Static, because the function returns a reference and the empty list must outlive the call. A
  // list that is found belongs to the map and lives only as long as it does.
  static const std::vector<std::string> kNone;
  const auto it = map.find(std::string(name));
  return it == map.end() ? kNone : it->second;
}

// Keeps the rule of AuthEvidence that an unknown result is absent, never a word.
std::optional<std::string> held(AuthStatus status) {
  if (status == AuthStatus::kUnknown) return std::nullopt;
  return std::string(auth::to_text(status));
}

// A stored result text; "permerror" counts as fail, every other word as unknown.
AuthStatus status_of(const std::optional<std::string>& text) {
  if (!text) return AuthStatus::kUnknown;
  if (*text == "permerror") return AuthStatus::kFail;
  const auto status = auth::auth_status_from_text(*text);
  return status.value_or(AuthStatus::kUnknown);
}

// Prefers the first passing signature: with a fail for a.org and then a pass for b.org, the answer
// is b.org. Otherwise it falls back to the first result whatever its status, so the domain means
// something only together with a DKIM result of "pass", which key() and authenticates_sender()
// check.
std::optional<std::string> dkim_domain_of(const auth::AuthResults& results) {
  for (const auth::MethodResult& r : results.dkim) {
    if (r.status != AuthStatus::kPass) continue;
    if (auto domain = r.dkim_domain()) return domain;
    break;
  }
  if (!results.dkim.empty()) return results.dkim.front().dkim_domain();
  return std::nullopt;
}

bool covers_unsubscribe(const auth::AuthResults& results, const HeaderMap& map) {
  for (const std::string& value : values_of(map, "dkim-signature")) {
    const auto signature = auth::parse_dkim_signature(value);
    if (!signature) continue;
    // One signature must cover both header names; two signatures covering one each do not add up.
    bool header = false;
    bool post = false;
    for (const std::string& name : signature->h) {
      header = header || base::ascii_iequals(name, "list-unsubscribe");
      post = post || base::ascii_iequals(name, "list-unsubscribe-post");
    }
    if (!header || !post) continue;
    bool matched = false;
    bool all_pass = true;
    // The signature needs at least one matching result, and all matching results must pass. A pass
    // and a fail for the same signature do not count as covered.
    for (const auth::MethodResult& r : results.dkim) {
      if (!auth::matches_signature(r, *signature)) continue;
      matched = true;
      all_pass = all_pass && r.status == AuthStatus::kPass;
    }
    if (matched && all_pass) return true;
  }
  return false;
}

}  // namespace

AuthEvidence trusted_auth(const HeaderMap& map) {
  AuthEvidence evidence;
  const auto results =
      auth::trusted_results(values_of(map, "authentication-results"), auth::kTrustedAuthservId);
  // Without a trusted result the evidence stays empty, which key() turns into "none".
  if (!results) return evidence;
  const auth::AuthSummary summary = auth::summarize(results);
  evidence.spf = held(summary.spf);
  evidence.dkim = held(summary.dkim);
  // The DMARC value comes from its own verdict, which also takes the ARC seals into account, and
  // not from the summary.
  evidence.dmarc = held(auth::dmarc_verdict(*results, values_of(map, "arc-seal")));
  evidence.dkim_domain = dkim_domain_of(*results);
  evidence.list_unsubscribe_covered = covers_unsubscribe(*results, map);
  return evidence;
}

std::optional<std::string> AuthEvidence::to_json() const {
  if (!dkim && !dkim_domain && !spf && !dmarc && !list_unsubscribe_covered) return std::nullopt;
  const AuthStatus d = status_of(dkim);
  const AuthStatus s = status_of(spf);
  const AuthStatus m = status_of(dmarc);
  // A DMARC fail alone clears the flag; a DKIM fail does so only together with an SPF fail or
  // softfail. DKIM fail with SPF pass and no DMARC result is still ok.
  const bool ok =
      m != AuthStatus::kFail &&
      !(d == AuthStatus::kFail && (s == AuthStatus::kFail || s == AuthStatus::kSoftfail));
  // The ordered type keeps keys in insertion order, so equal evidence gives the same text.
  nlohmann::ordered_json out;
  out["authV"] = kAuthFormVersion;
  out["dkim"] = auth::to_text(d);
  out["dmarc"] = auth::to_text(m);
  out["listUnsubscribeCovered"] = list_unsubscribe_covered;
  out["ok"] = ok;
  out["spf"] = auth::to_text(s);
  return out.dump();
}

// The domain is passed in separately because the JSON form does not hold it. It is set only after
// the record was read, so an unreadable record drops the domain as well.
AuthEvidence AuthEvidence::from_json(const std::optional<std::string>& json,
                                     std::optional<std::string> dkim_domain) {
  AuthEvidence evidence;
  if (!json) return evidence;
  // A key given twice, at any depth, or text after the value leaves the record unread: no
  // reader of the column takes one of two meanings.
  auto read = contract::from_outside_text<contract::AnyValue>(*json);
  if (!read) return evidence;
  const nlohmann::json& doc = read->json();
  // Read as every other reader of the column reads it: an unknown word leaves it unread.
  const auto summary = auth::read_summary(*json);
  if (!summary) return evidence;
  evidence.spf = held(summary->spf);
  evidence.dkim = held(summary->dkim);
  evidence.dmarc = held(summary->dmarc);
  // An array form has no place for this flag, and a value that is not a boolean counts as false.
  if (doc.is_object()) {
    const auto it = doc.find("listUnsubscribeCovered");
    evidence.list_unsubscribe_covered = it != doc.end() && it->is_boolean() && it->get<bool>();
  }
  evidence.dkim_domain = std::move(dkim_domain);
  return evidence;
}

// A pass without a domain gives "fail:pass", so such copies are never linked by dedup.
std::string AuthEvidence::key() const {
  if (!dkim || *dkim == "none") return "none";
  if (*dkim == "pass" && dkim_domain) return "dkim:" + *dkim_domain;
  return "fail:" + *dkim;
}

bool authenticates_sender(const AuthEvidence& evidence, std::string_view address) {
  if (evidence.dmarc == "pass") return true;
  // The last at sign is used, as a quoted local part may contain one.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || evidence.dkim != "pass" || !evidence.dkim_domain) {
    return false;
  }
  // The domains must be equal: a signature of mail.x.org does not vouch for an address at x.org.
  return contract::text::lower(address.substr(at + 1)) == *evidence.dkim_domain;
}

bool is_outgoing(bool sent_label, const std::optional<ParsedAddress>& from,
                 std::span<const std::string> own_addresses, const AuthEvidence& evidence) {
  if (sent_label) return true;
  if (!from) return false;
  for (const std::string& own : own_addresses) {
    // Own addresses may carry brackets, spaces or capitals, while from->email is already cleaned
    // and in lower case, so only this side is normalized.
    const std::string_view bare = text::trim(text::strip_all(text::trim(own), '<'));
    const std::string normal = contract::text::lower(text::trim(text::strip_all(bare, '>')));
    // A matching address alone is not enough, as a From header can name anyone. The first match
    // settles the answer, because the check depends only on the sender and the evidence.
    if (normal == from->email) return authenticates_sender(evidence, from->email);
  }
  return false;
}

}  // namespace orvel::sync::headers
