// The small reads every assist feature prompts from: who the owner is, which account a
// thread belongs to, the readable messages of a thread (each marked when it must not reach a
// model), a draft with its recipients, and which addresses are barred from AI. Each runs on
// the connection of the caller's store job and neither begins nor ends a transaction; a
// failed statement is the assist database error.
//
//   ORVEL_TRY(auto messages, context::thread_messages(conn, thread));
//   for (const auto& m : messages) if (!m.excluded) prompt += m.text;
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/assist/db.h"
#include "orvel/contract/docv1.h"
#include "orvel/contract/types/common.h"
#include "orvel/kernel/caller.h"

namespace orvel::store {
class Connection;
}

namespace orvel::assist::context {

struct Account {
  std::string address;  // as stored
  std::int64_t id = 0;
  std::int64_t context_group_id = 0;
  bool ai_enabled = false;
};

struct ThreadMessage {
  std::int64_t id = 0;
  std::optional<std::int64_t> from_participant;
  std::string from_address;  // normalised; "" without a sender
  std::optional<std::string> from_name;
  std::int64_t sent_at = 0;
  bool from_me = false;
  std::string subject;
  std::string text;  // reply text, else plain text, else the cleaned snippet
  std::optional<std::string> lang;
  bool excluded = false;  // never to be shown to a model
  bool preview_only = false;
  std::vector<std::string> to;
  std::vector<std::string> cc;
};

struct DraftRow {
  contract::ids::DraftId id;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> identity_id;
  std::optional<std::int64_t> conversation_id;
  std::optional<std::int64_t> reply_to_message_id;
  std::string kind;
  std::string subject;
  std::vector<contract::types::common::AddressRef> to;
  std::vector<contract::types::common::AddressRef> cc;
  std::vector<contract::types::common::AddressRef> bcc;
  contract::docv1::DocV1 doc;
  std::uint32_t local_rev = 0;
  std::string origin;
  std::string state;
  bool untouched_by_user = false;
  std::size_t attachment_count = 0;
  std::vector<std::string> resolved_commitments;
};

// A trusted instruction block of a model request: the owner's own words, labelled.
struct TrustedBlock {
  std::string text;
  std::string label;
  friend bool operator==(const TrustedBlock&, const TrustedBlock&) = default;
};

// How the owner signs: the account's sender name, else an identity's name (the default
// first), else its display name; none when it holds "@"; at most 80 characters.
[[nodiscard]] Result<std::optional<std::string>> owner_name(const store::Connection& conn,
                                                            std::int64_t account);
// NOT_FOUND "thread not found".
[[nodiscard]] Result<std::int64_t> thread_account(const store::Connection& conn,
                                                  std::int64_t thread);
// NOT_FOUND "account not found".
[[nodiscard]] Result<Account> account(const store::Connection& conn, std::int64_t account);
[[nodiscard]] Result<std::optional<std::string>> identity_address(const store::Connection& conn,
                                                                  std::int64_t identity);
// The account's own address and its identities' addresses, lower-cased, without repeats.
[[nodiscard]] Result<std::vector<std::string>> sendable_addresses(const store::Connection& conn,
                                                                  std::int64_t account);
// "ai.userDetails" and "ai.generalInstruction" as trusted blocks, when not blank.
[[nodiscard]] Result<std::vector<TrustedBlock>> personalization(const store::Connection& conn,
                                                                std::int64_t account);
// The live, non-draft messages of the thread, oldest first (ties by id).
[[nodiscard]] Result<std::vector<ThreadMessage>> thread_messages(const store::Connection& conn,
                                                                 std::int64_t thread);
// The normalised addresses of the message's recipients of `role` ("to", "cc"), in order.
[[nodiscard]] Result<std::vector<std::string>> recipients_by_role(const store::Connection& conn,
                                                                  std::int64_t message,
                                                                  std::string_view role);
// How a prompt names the sender: name, else address, else "me" or "unknown sender".
[[nodiscard]] std::string sender_label(const ThreadMessage& message);
// The message as a model reads it in an email block: sender, date and subject lines, the
// preview note when only a preview is known, an empty line and the text; at most
// `max_chars` characters (24,000 unless a caller cuts shorter).
[[nodiscard]] std::string email_block(const ThreadMessage& message, std::size_t max_chars = 24'000);
// None without a row; INTERNAL "stored json is invalid" for an unreadable document.
[[nodiscard]] Result<std::optional<DraftRow>> draft(const store::Connection& conn,
                                                    const contract::ids::DraftId& id);
// The account ids a caller is limited to, as the readers take them; none for every account.
[[nodiscard]] std::optional<std::vector<std::int64_t>> account_limit(const kernel::Caller& caller);
// NOT_FOUND "draft not found" also for a draft outside the caller's accounts.
[[nodiscard]] Result<DraftRow> draft_for(const store::Connection& conn,
                                         const kernel::Caller& caller,
                                         const contract::ids::DraftId& id);
// Whether any address (trimmed, ASCII lower-cased) is marked never-AI: by its sender
// policy, or by the domain policy of its domain or of a parent domain.
[[nodiscard]] Result<bool> never_ai_addresses(const store::Connection& conn,
                                              const std::vector<std::string>& addresses);
// Whether any sender or recipient of any message of the thread (deleted ones too) is
// marked never-AI.
[[nodiscard]] Result<bool> never_ai_participant(const store::Connection& conn, std::int64_t thread);
// False when a recipient or the draft's thread is barred from AI.
[[nodiscard]] Result<bool> draft_ai_allowed(const store::Connection& conn, const DraftRow& draft);

// A stored recipient list read leniently: address objects, else strings and objects with
// "address" or "email" one by one; anything else gives an empty list.
[[nodiscard]] std::vector<contract::types::common::AddressRef> parse_addresses(
    std::string_view json);
// The first `max` characters (Unicode scalar values) of the text.
[[nodiscard]] std::string clip(std::string_view text, std::size_t max);
// A stored snippet as one clean line: invisible fillers dropped, white space collapsed, and
// only the reply's own part kept.
[[nodiscard]] std::string clean_preview(std::string_view text);
// Whether the mail looks like a one-time-code or sign-in-link mail.
[[nodiscard]] bool otp_like(std::string_view subject, std::string_view text);

}  // namespace orvel::assist::context
