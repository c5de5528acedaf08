// The contact card: the read-only summary of one person within the caller's accounts (the
// answer of contact.get and of a contact edit), and the visibility tests other readers share.
// Everything shown is limited by the caller's AccountFilter before it is counted or chosen;
// names, subjects and snippets come from mail and are untrusted data.
//
//   ORVEL_TRY(auto id, card::resolve(conn, accounts, input));
//   ORVEL_TRY(auto built, card::build(conn, accounts, id));
//   ORVEL_TRY(auto out, card::to_json(built));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/people/db.h"
#include "orvel/store/account_filter.h"

namespace orvel::contract::types::people {
struct ContactGetInput;
}

namespace orvel::people::card {

struct ParticipantInfo {
  std::int64_t participant_id = 0;
  std::string address;
  std::optional<std::string> name;
  friend bool operator==(const ParticipantInfo&, const ParticipantInfo&) = default;
};

struct Stats {
  std::uint32_t sent_count = 0;
  std::uint32_t received_count = 0;
  std::optional<std::int64_t> first_seen;
  std::optional<std::int64_t> last_seen;
  friend bool operator==(const Stats&, const Stats&) = default;
};

struct ContactCard {
  std::int64_t contact_id = 0;
  std::string display_name;
  std::vector<ParticipantInfo> participants;
  std::optional<std::string> company;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::int64_t> usual_identity_id;
  bool vip = false;
  bool blocked = false;
  bool never_ai = false;
  std::optional<std::string> image_policy;  // "always", "primary_only", "never"
  std::string gate_decision = "none";       // "none", "approved", "blocked"
  std::string source;                       // "google", "local", "merged", "mail"
  Stats stats;
  std::vector<store::ThreadRow> recent_threads;
  std::vector<std::int64_t> account_ids;
  bool no_reply = false;  // written only when true
  std::optional<std::string> write_to;
  std::optional<std::int64_t> write_account_id;
};

// The contact of the input (a contact id wins over a participant id).
[[nodiscard]] Result<std::int64_t> resolve(const store::Connection& conn,
                                           const store::AccountFilter& accounts,
                                           const contract::types::people::ContactGetInput& in);
[[nodiscard]] Result<ContactCard> build(const store::Connection& conn,
                                        const store::AccountFilter& accounts, std::int64_t contact);
// Whether any address of the contact has a trace in an allowed account.
[[nodiscard]] Result<bool> visible_contact(const store::Connection& conn,
                                           const store::AccountFilter& accounts,
                                           std::int64_t contact);
// Whether the stored name, company, title and notes may be shown: always for contacts not
// from Google, else when the contact or one merged into it is a Google contact of an
// allowed account.
[[nodiscard]] Result<bool> meta_visible(const store::Connection& conn,
                                        const store::AccountFilter& accounts, std::int64_t contact);
// The same test as SQL on the contact row named by `alias` (a plain identifier).
[[nodiscard]] std::string meta_visible_sql(const store::AccountFilter& accounts,
                                           std::string_view alias);

// The card as the operation answers it; a thread row that cannot be written as JSON fails it.
[[nodiscard]] Result<nlohmann::json> to_json(const ContactCard& card);

}  // namespace orvel::people::card
