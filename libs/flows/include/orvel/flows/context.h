// One message as a workflow sees it, read in one go on the caller's open connection: its
// identity and header fields, a bounded text for prompts, whether AI may look at it, the
// paper data triage extracted and its attachments; the source paths of template steps
// ("message.subject", "paper.amount") resolved against it; and the SQL condition that admits
// another message as context for a workflow.
//
//   ORVEL_TRY(auto msg, context::load(conn, message_id));   // none: missing or deleted
//   auto amount = context::source_value(*msg, "paper.amount");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/flows/db.h"

namespace orvel::store {
class Connection;
}

namespace orvel::flows::context {

// The longest message text a prompt gets, in bytes.
inline constexpr std::size_t kTextLimit = 12000;

struct AttachmentRef {
  std::int64_t id = 0;
  std::string filename;  // the sanitised name
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::int64_t> blob_id;  // none while the content is not stored
  std::optional<std::string> sha256;    // lower-case hexadecimal
  bool inline_part = false;
  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

struct MsgCtx {
  std::int64_t message_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t account_id = 0;
  std::int64_t context_group_id = 0;
  std::optional<std::int64_t> from_participant;
  std::optional<std::string> from_address;
  std::string subject;
  std::int64_t sent_at = 0;
  bool outgoing = false;
  std::string text;
  std::optional<std::string> category;
  bool ai_blocked = false;
  bool body_final = false;  // the raw message is stored, or its fetch failed
  std::shared_ptr<const nlohmann::json> paper;
  std::vector<AttachmentRef> attachments;
};

[[nodiscard]] Result<std::optional<MsgCtx>> load(const ::orvel::store::Connection& conn,
                                                 std::int64_t message_id);
// Every attachment row of the message (inline ones too), by id.
[[nodiscard]] Result<std::vector<AttachmentRef>> attachments(const ::orvel::store::Connection& conn,
                                                             std::int64_t message_id);
// The "ai.enabled" setting of the scope ("global", "account:<id>") when it is a JSON boolean;
// a read that fails is the store's error.
[[nodiscard]] Result<std::optional<bool>> ai_enabled_json(const ::orvel::store::Connection& conn,
                                                          std::string_view scope);

// The flattened paper data of an extraction record; anything not in the nested form as is.
[[nodiscard]] nlohmann::json paper_fields(const nlohmann::json& stored);
// An amount in major units: minor units over the currency's ISO 4217 divisor.
[[nodiscard]] nlohmann::json money_value(std::int64_t minor, std::string_view currency);
// The value a template's source path names; null for any path it does not know.
[[nodiscard]] nlohmann::json source_value(const MsgCtx& msg, std::string_view path);
// The message "m" (sender participant "p", left-joined by the caller) may serve as context:
// no never-AI sender or domain, no one-time code or sign-in link, AI on for its account, and
// not junk, trash or blocked.
[[nodiscard]] std::string context_mail_ok_sql();

// "Subject: <subject>\n\n<text>": the email as the prompts carry it.
[[nodiscard]] std::string email_text(const MsgCtx& msg);

}  // namespace orvel::flows::context
