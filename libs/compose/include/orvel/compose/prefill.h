// What a new draft starts with when it answers or passes on a stored message: the source
// message, the sending identity, the recipients, the subject and the first body nodes; and
// the From mailbox a draft's identity gives. Reads only, on the caller's connection.
//
//   auto from = prefill::from_mailbox(conn, account, row.identity_id);
//   auto subject = prefill::subject_for(source.subject, ReplyMode::kReply);  // "Re: ..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/compose/db.h"
#include "orvel/contract/docv1.h"
#include "orvel/contract/types/compose.h"
#include "orvel/mail/mailbox.h"

namespace date {
class time_zone;
}  // namespace date

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::compose::prefill {

using contract::types::compose::ReplyMode;
using mail::Mailbox;

struct IdentityRow {
  std::int64_t id = 0;
  std::string address;
  std::optional<std::string> name;
  bool is_default = false;
  bool verified = false;
  friend bool operator==(const IdentityRow&, const IdentityRow&) = default;
};

struct AccountRow {
  std::string address;
  std::optional<std::string> name;  // the sender name, else the display name
  std::optional<std::int64_t> default_identity_id;
  bool can_write = false;
  friend bool operator==(const AccountRow&, const AccountRow&) = default;
};

struct SourceMessage {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t conversation_id = 0;
  std::string subject;
  std::optional<Mailbox> from;
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  std::vector<Mailbox> reply_to;
  std::optional<std::string> rfc_message_id;  // without angle brackets
  std::int64_t sent_at = 0;
  bool is_outgoing = false;
  std::vector<Mailbox> thread_received;  // outgoing sources only
  friend bool operator==(const SourceMessage&, const SourceMessage&) = default;
};

struct RecipientPlan {
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  friend bool operator==(const RecipientPlan&, const RecipientPlan&) = default;
};

[[nodiscard]] ApiResult<std::vector<IdentityRow>> identities(const store::Connection& conn,
                                                             std::int64_t account);
// NOT_FOUND "account not found" when there is no such account.
[[nodiscard]] ApiResult<AccountRow> account(const store::Connection& conn, std::int64_t account);
// NOT_FOUND "message not found" for a missing or deleted message.
[[nodiscard]] ApiResult<SourceMessage> load_source(const store::Connection& conn,
                                                   std::int64_t message);
[[nodiscard]] ApiResult<std::optional<std::int64_t>> reply_target(
    const store::Connection& conn, std::int64_t message, std::optional<std::int64_t> conversation);
[[nodiscard]] ApiResult<std::optional<std::int64_t>> latest_message(const store::Connection& conn,
                                                                    std::int64_t conversation);
[[nodiscard]] ApiResult<std::vector<Mailbox>> thread_received(const store::Connection& conn,
                                                              std::int64_t conversation,
                                                              std::int64_t at);
[[nodiscard]] std::string subject_for(std::string_view subject, ReplyMode mode);
[[nodiscard]] ApiResult<std::vector<std::string>> my_addresses(const store::Connection& conn,
                                                               std::int64_t account);
[[nodiscard]] RecipientPlan plan_recipients(const SourceMessage& source, ReplyMode mode,
                                            const std::vector<std::string>& own);
[[nodiscard]] std::optional<std::int64_t> choose_identity_with(
    const std::vector<IdentityRow>& identities, const SourceMessage* source,
    std::optional<std::int64_t> account_default, bool use_default);
[[nodiscard]] contract::docv1::DocContent body_for_with(const SourceMessage* source, ReplyMode mode,
                                                        const date::time_zone* zone,
                                                        bool twelve_hour);
// Empty for a time outside what the calendar can show.
[[nodiscard]] std::string format_date_with(std::int64_t at_ms, const date::time_zone* zone,
                                           bool twelve_hour);
[[nodiscard]] ApiResult<Mailbox> from_mailbox(const store::Connection& conn, std::int64_t account,
                                              std::optional<std::int64_t> identity);
[[nodiscard]] ApiResult<std::string> from_address(const store::Connection& conn,
                                                  std::int64_t account,
                                                  std::optional<std::int64_t> identity);
[[nodiscard]] ApiResult<ReplyMode> ai_reply_mode(const store::Connection& conn,
                                                 std::int64_t account, std::int64_t conversation,
                                                 std::optional<std::int64_t> message);

}  // namespace orvel::compose::prefill
