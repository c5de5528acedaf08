// The screener's dossier of one sender: who it is, how much mail it sent since when, how its
// latest mail authenticated, whether it imitates a known sender, why the system already
// knows it, its recent subjects, its contact, and for a sender nobody knows a suggested
// decision with a reason key. Counts and subjects stay within the caller's accounts.
//
//   ORVEL_TRY(auto d, dossier::dossier(conn, accounts, participant));
//   nlohmann::json out = dossier::to_json(d);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/mail/auth.h"
#include "orvel/people/db.h"
#include "orvel/people/policy.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/names.h"

namespace orvel::people::dossier {

struct Suggestion {
  std::string route;  // "block" or a gate route
  std::string why_key;
  std::optional<std::string> why;
  std::optional<std::int64_t> suggestion_id;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

struct SenderDossier {
  store::AddressRef sender;
  std::string domain;
  std::optional<std::int64_t> first_seen;
  std::uint32_t message_count = 0;
  mail::auth::AuthStatus dkim = mail::auth::AuthStatus::kUnknown;
  mail::auth::AuthStatus spf = mail::auth::AuthStatus::kUnknown;
  std::optional<std::string> lookalike_of;
  std::vector<std::string> known_via;
  std::vector<std::string> recent_subjects;
  std::optional<std::int64_t> contact_id;
  std::optional<Suggestion> suggestion;
};

struct Facts {
  bool has_sent_to = false;
  bool vip = false;
  bool has_contact = false;
  bool contact_sent_to = false;
  GateDecision gate_decision = GateDecision::kNone;
  bool blocked = false;
};

// NOT_FOUND "sender not found" when the caller's accounts hold no trace of the sender.
[[nodiscard]] Result<SenderDossier> dossier(const store::Connection& conn,
                                            const store::AccountFilter& accounts,
                                            std::int64_t participant);
[[nodiscard]] Result<std::optional<Facts>> facts(const store::Connection& conn,
                                                 std::int64_t participant);
[[nodiscard]] std::vector<std::string> known_via(const Facts& facts);
[[nodiscard]] Result<std::optional<Suggestion>> suggestion(const store::Connection& conn,
                                                           const store::AccountFilter& accounts,
                                                           std::int64_t participant, bool lookalike,
                                                           mail::auth::AuthStatus dkim,
                                                           mail::auth::AuthStatus spf);
// Reply and forward prefixes removed, white space collapsed, lower case.
[[nodiscard]] std::string subject_key(std::string_view subject);

[[nodiscard]] nlohmann::json to_json(const SenderDossier& dossier);

}  // namespace orvel::people::dossier
