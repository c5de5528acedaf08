// Automatic tracking of sent mail: the model decides whether a reply is awaited and for how
// many days. This part holds the tracking level, the test for automatic and bulk mail, the
// text of a sent message as the model sees it, the "decide_track" request and its answer,
// and the attachment round (readable text or the PDF file of the attachments the model asks
// for).
//
//   auto request = auto_track::request(prepared);
//   auto decision = auto_track::interpret(prepared, response.tool.get());   // or kInvalid
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ids.h"
#include "orvel/core/time.h"
#include "orvel/triage/db.h"

namespace orvel::kernel {
struct LlmRequest;
}
namespace orvel::contract::actions {
struct ActionRequest;
struct ActionResult;
}  // namespace orvel::contract::actions
namespace orvel::store {
class WriteTx;
}

namespace orvel::triage::auto_track {

enum class Level : std::uint8_t { kOff, kSuggest, kApply };
// "ai.enabled" false gives off; "ai.autonomy".track "off", "apply"/"silent", else suggest.
[[nodiscard]] Level level(const store::Connection& conn, std::int64_t account);

struct Recipient {
  std::string role;  // "to", "cc" or "bcc"
  std::string address;
  std::optional<std::string> name;
  std::int64_t participant = 0;
  friend bool operator==(const Recipient&, const Recipient&) = default;
};
struct AttachmentEntry {
  std::int64_t id = 0;
  std::string file_name;
  std::string mime_type;  // empty when unknown
  std::int64_t size = 0;
  friend bool operator==(const AttachmentEntry&, const AttachmentEntry&) = default;
};

// The input of one decision.
struct Prepared {
  std::string subject;
  std::string sent_on;  // "Mon 2027-01-15"
  std::vector<Recipient> recipients;
  std::string body;
  std::vector<AttachmentEntry> attachments;
  std::vector<std::string> thread;
  std::string notes;
  std::string rules;
  std::int64_t message = 0;
  std::int64_t account = 0;
  std::int64_t conversation = 0;
  std::optional<std::int64_t> context_group;
  bool body_expected = false;
  bool from_outbox = false;
  Level level = Level::kSuggest;
};

struct Decision {
  bool track = false;
  std::uint16_t days = 1;
  std::string why;
  std::vector<std::string> needs;  // stored file names of the message's attachments
  friend bool operator==(const Decision&, const Decision&) = default;
};
// An answer that cannot be used.
struct Invalid {
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

inline constexpr std::string_view kDecideTool = "decide_track";

[[nodiscard]] bool is_auto_reply(const std::optional<std::string>& auto_submitted,
                                 const std::optional<std::string>& precedence,
                                 std::string_view subject);
// "Sent on", subject, recipients by role, attachments, then the body.
[[nodiscard]] std::string message_text(const Prepared& prepared);
// "3 KB", "1.5 MB".
[[nodiscard]] std::string size_text(std::int64_t bytes);
[[nodiscard]] nlohmann::json schema();
[[nodiscard]] kernel::LlmRequest request(const Prepared& prepared);
[[nodiscard]] std::variant<Decision, Invalid> interpret(const Prepared& prepared,
                                                        const nlohmann::json* tool_input);

// "Mon 2027-01-15" in the zone; empty outside the supported years.
[[nodiscard]] std::string date_label(std::int64_t at, const core::time::TimeZone& zone);

// ---- which sent mail is checked -----------------------------------------------------------

// Why a sent message is not decided; only the reasons from kBeforeSince on are recorded.
enum class Skip : std::uint8_t {
  kMissing,
  kAlreadyChecked,
  kDraft,
  kLevelOff,
  kBeforeSince,
  kOutsideWindow,
  kTracked,
  kAutoReply,
  kNoRecipients,
  kOwnOnly,
  kNotEligible,
};
// "before_since", "outside_window", ...; empty for the reasons that are not recorded.
[[nodiscard]] std::string_view skip_text(Skip skip);

[[nodiscard]] Result<bool> checked(const store::Connection& conn, std::int64_t message);
// The conversation waits for a reply under Track.
[[nodiscard]] Result<bool> tracked(const store::Connection& conn, std::int64_t conversation);
[[nodiscard]] Result<bool> is_draft(const store::Connection& conn, std::int64_t message);
// The account's date mark: mail sent before it is never decided.
[[nodiscard]] Result<std::optional<std::int64_t>> since(const store::Connection& conn,
                                                        std::int64_t account);
[[nodiscard]] Result<void> stamp_since(const store::Connection& conn, std::int64_t account,
                                       std::int64_t now);
// Takes the account's checks, its Track labels and its date mark away.
[[nodiscard]] Result<void> erase_account(const store::Connection& conn, std::int64_t account);
// Marks every live account that has none; how many were marked.
[[nodiscard]] Result<std::int64_t> stamp_missing(const store::Connection& conn, std::int64_t now);
// Whether a stored sent message is to be decided; an account without a mark gets one and
// its message is passed over.
[[nodiscard]] Result<bool> wanted(store::WriteTx& tx, std::int64_t account, std::int64_t message,
                                  std::int64_t message_time);
// The account and internal time of an outgoing message that one of the labels made sent.
[[nodiscard]] Result<std::optional<std::pair<std::int64_t, std::int64_t>>> became_sent(
    const store::Connection& conn, std::int64_t message, std::span<const std::int64_t> labels);
// The input of one decision, or why the message is not decided; one read transaction.
[[nodiscard]] Result<std::variant<Prepared, Skip>> prepare(const store::Connection& conn,
                                                           std::int64_t message, std::int64_t now,
                                                           const core::time::TimeZone& zone);
// Records a skip once; nothing for an unrecorded reason or a message that is gone.
[[nodiscard]] Result<void> record_skip(store::WriteTx& tx, std::int64_t message, Skip skip,
                                       std::int64_t now);

// ---- the decision's commit -----------------------------------------------------------------

// Applies one Track action inside the caller's transaction (the actions service's apply-with
// as the system caller).
using ApplyTrack = std::function<Result<contract::actions::ActionResult>(
    store::WriteTx&, const contract::actions::ActionRequest&)>;

enum class CommitResult : std::uint8_t {
  kAlreadyChecked,  // nothing written
  kSkipped,         // the conversation was tracked meanwhile
  kWritten,         // the outcome row of a decision not made, not to track, or level off
  kRecorded,        // a Track action applied
  kSuggested,       // a pending Track suggestion
};
struct Committed {
  CommitResult result = CommitResult::kAlreadyChecked;
  bool from_outbox = false;  // with kRecorded: the toast is due
  std::uint16_t days = 0;
  std::optional<contract::ids::ActionId> action;  // with kRecorded: the applied action
};

// Writes the message's one check row: the decision (or, without one, the run's outcome
// "off", "budget", "invalid" or "failed") by the level read now.
[[nodiscard]] Result<Committed> commit(store::WriteTx& tx, const Prepared& prepared,
                                       const std::variant<Decision, std::string>& answer,
                                       std::int64_t attachments, std::int64_t now,
                                       const ApplyTrack& apply);

// ---- the attachment round ------------------------------------------------------------------

inline constexpr std::size_t kPdfLimit = 2'097'152;
inline constexpr std::size_t kAttachmentTextChars = 8'000;

struct AttachmentText {
  std::string file_name;
  std::string text;
  friend bool operator==(const AttachmentText&, const AttachmentText&) = default;
};
struct AttachmentDocument {
  std::string file_name;
  std::string bytes;
  std::int64_t attachment = 0;
  friend bool operator==(const AttachmentDocument&, const AttachmentDocument&) = default;
};
using AttachmentContent = std::variant<AttachmentText, AttachmentDocument>;

// Readable content of one attachment: PDF files as they are, Word, HTML and text as text.
[[nodiscard]] std::optional<AttachmentContent> extract(const AttachmentEntry& entry,
                                                       std::span<const std::uint8_t> bytes);
// The texts cut to 8,000 characters in all, white space collapsed; documents unchanged.
[[nodiscard]] std::vector<AttachmentContent> cap_texts(std::vector<AttachmentContent> items);
[[nodiscard]] kernel::LlmRequest request_with_attachments(
    const Prepared& prepared, const std::vector<AttachmentContent>& items);

}  // namespace orvel::triage::auto_track
