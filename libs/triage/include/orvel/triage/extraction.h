// Facts read out of one message and kept per message and kind in `extraction`: one-time
// codes and sign-in links found when the message arrives (before any model is asked),
// calendar invitations, paper-trail fields and meetings from the verdict. Also the code
// strip, the journaled consumption of codes with its undo, the expiry sweep, the Home list of
// invitations, the one-time recheck of code mail, and the one reader of dates and times the
// model writes. Everything runs inside the caller's transaction but the search of a body
// ahead of its write (`scan_content`); nothing reads a clock.
//
//   ORVEL_TRY(bool code, extraction::extract_on_ingest(tx, message, tx.now(), zone));
//   ORVEL_TRY(auto strip, extraction::list_otp(conn, filter, now));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/types/extraction.h"
#include "orvel/core/time.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/triage/db.h"

namespace orvel::store {
class WriteTx;
}
namespace orvel::kernel {
class EffectLog;
class EffectRegistry;
}  // namespace orvel::kernel

namespace orvel::triage::extraction {

using contract::types::extraction::Extraction;
using contract::types::extraction::InviteExtraction;
using contract::types::extraction::OtpExtraction;
using contract::types::extraction::OtpItem;
using contract::types::extraction::PaperFields;
using contract::types::extraction::PaperInfo;

// The kind of a row; the id of a row is message id * 8 + position + 1.
enum class Kind : std::uint8_t { kOtp, kMagicLink, kPaper, kInvite, kMeeting };
inline constexpr std::int64_t kCodeLifetimeMs = 900'000;

[[nodiscard]] std::string_view kind_word(Kind kind);
[[nodiscard]] constexpr std::int64_t id_of(std::int64_t message, Kind kind) {
  return message * 8 + static_cast<std::int64_t>(kind) + 1;
}

// ---- rows --------------------------------------------------------------------------------

// Inserts or rewrites the message's row of that kind; a rewrite keeps the id and
// `consumed_at`. `extras` (a JSON object, or null) become top-level keys beside the record.
[[nodiscard]] Result<std::int64_t> upsert(store::WriteTx& tx, std::int64_t message, Kind kind,
                                          const Extraction& value, const nlohmann::json& extras,
                                          bool trusted, std::optional<std::int64_t> expires_at);
// Marks the message's conversation changed; nothing for a missing message.
[[nodiscard]] Result<void> touch_message(store::WriteTx& tx, std::int64_t message);
// Marks every unused code and link of the conversations used at `now`; the number of rows.
[[nodiscard]] Result<std::int64_t> consume(store::WriteTx& tx,
                                           const std::vector<std::int64_t>& conversations,
                                           std::int64_t now, kernel::EffectLog& log);
// The undo writer of "triage.extraction" rows.
[[nodiscard]] Result<void> revert(store::WriteTx& tx, std::string_view entity_key,
                                  std::string_view field, std::optional<std::string_view> before);
// Marks changed the conversations whose codes expired in (lower, upper]; their number.
[[nodiscard]] Result<std::int64_t> sweep_expired(store::WriteTx& tx, std::int64_t lower,
                                                 std::int64_t upper);
// The otpConsume effect and the "triage.extraction" undo writer, under "orvel-triage".
void register_effects(kernel::EffectRegistry& registry);

// One message's stored facts for the detectors.
struct MailFacts {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t conversation_id = 0;
  std::string subject;
  std::string body_text;
  std::optional<std::string> html_sanitized;
  std::optional<std::string> links_json;
  std::string from_address;
  std::string from_domain;
  std::optional<std::string> auth_json;
  std::optional<std::string> dkim_domain;
  std::optional<std::int64_t> raw_blob_id;
  std::int64_t internal_at = 0;
  std::optional<std::string> from_name;
  std::optional<std::string> list_id;
  std::optional<std::string> reply_to_domain;
};
// Without `with_markup`, `html_sanitized` and `links_json` stay empty; `load_markup` reads
// them afterwards for the few messages that need them.
[[nodiscard]] Result<std::optional<MailFacts>> facts(const store::Connection& conn,
                                                     std::int64_t message, bool with_markup = true);
// The facts without the body: `body_text`, `html_sanitized` and `links_json` stay empty.
[[nodiscard]] Result<std::optional<MailFacts>> header_facts(const store::Connection& conn,
                                                            std::int64_t message);
[[nodiscard]] Result<void> load_markup(const store::Connection& conn, MailFacts& facts);

// The code strip: trusted, unused, unexpired codes and links of live inbox conversations in
// an ordinary placement, newest first, at most 20.
[[nodiscard]] Result<std::vector<OtpItem>> list_otp(const store::Connection& conn,
                                                    const store::AccountFilter& accounts,
                                                    std::int64_t now);

// Whether a one-time pass already left its mark, and the mark itself.
[[nodiscard]] Result<bool> meta_marked(const store::Connection& conn, std::string_view key);
[[nodiscard]] Result<void> set_meta_mark(const store::Connection& conn, std::string_view key);

// ---- extraction when mail arrives ----------------------------------------------------------

struct LinkRef {
  std::string text;
  std::string url;
};
struct MagicLink {
  std::string url;
  std::string host;
  std::size_t index = 0;
};

// What the detectors take from a message's own body, worked out before its write: the text
// they search, as `facts` reads it back, and what that text decides without the subject.
struct ContentScan final : kernel::PreparedContent {
  using PreparedContent::PreparedContent;
  std::string text;
  bool text_trigger = false;     // the text's start mentions a one-time code
  bool text_conference = false;  // the text reads as a conference invitation
  // With `text_trigger`: the HTML's emphasised texts that weigh the code candidates.
  std::optional<std::vector<std::string>> emphasized;
};
// The scan of a body as sync will store it, for `hook`; null when the stored text would come
// from elsewhere than the body (neither a plain nor a reply text).
[[nodiscard]] std::shared_ptr<const ContentScan> scan_content(const kernel::IngestHooks* hook,
                                                              const kernel::MessageContent& body);

// Codes, the first qualifying sign-in link and the first invitation of a new message; true
// when a code or link row was written.
[[nodiscard]] Result<bool> extract_on_ingest(store::WriteTx& tx, std::int64_t message,
                                             std::int64_t now, const core::time::TimeZone& zone);
// The same with the message's text/calendar parts read before the write (as sync hands them
// over), so that the raw message is neither read nor parsed inside the transaction; null
// reads and parses it as above.
[[nodiscard]] Result<bool> extract_on_ingest(store::WriteTx& tx, std::int64_t message,
                                             std::int64_t now, const core::time::TimeZone& zone,
                                             const std::vector<std::string>* calendar_parts);
// The same with the scan of the stored body made before the write, so that the body is not
// read back and searched inside it; null reads and searches it as above. The rows written
// are the same either way.
[[nodiscard]] Result<bool> extract_on_ingest(store::WriteTx& tx, std::int64_t message,
                                             std::int64_t now, const core::time::TimeZone& zone,
                                             const std::vector<std::string>* calendar_parts,
                                             const ContentScan* scan);
// Passed DMARC, or DKIM aligned with the sender's registrable domain.
[[nodiscard]] bool trusted(const MailFacts& facts);
// The Reply-To domain of a list relay whose display name names that origin.
[[nodiscard]] std::optional<std::string> relayed_origin(const MailFacts& facts);
// The text of the anchors of the sanitised HTML, by link index.
[[nodiscard]] std::map<std::uint32_t, std::string> anchor_texts(std::string_view html);
// The links of a plain text, each with the lines around it.
[[nodiscard]] std::vector<LinkRef> text_links(std::string_view text);
// The sign-in links among the references, in order.
[[nodiscard]] std::vector<MagicLink> magic_links(const std::vector<LinkRef>& links,
                                                 std::string_view from_domain, bool trusted,
                                                 const std::optional<std::string>& relay_origin);
// The late code row of a message a rule filed as code mail and that has no row yet.
[[nodiscard]] Result<void> ensure_otp_row(store::WriteTx& tx, std::int64_t message,
                                          std::string_view subject, std::string_view body,
                                          std::int64_t now);
[[nodiscard]] Result<std::int64_t> write_otp(store::WriteTx& tx, std::int64_t message,
                                             std::string_view code, bool trusted,
                                             std::int64_t base);
// The account's address first, then its send-as identities; lower case, no repeats.
[[nodiscard]] Result<std::vector<std::string>> my_addresses(const store::Connection& conn,
                                                            std::int64_t account);

// ---- paper-trail and meeting facts ---------------------------------------------------------

[[nodiscard]] std::optional<std::string> currency_code(std::string_view text);
[[nodiscard]] std::optional<std::string> iso_date(std::string_view text);
[[nodiscard]] PaperFields paper_fields(const contract::types::triage::VerdictPaper& paper);
[[nodiscard]] Result<PaperFields> validate_fields(const PaperFields& fields);
[[nodiscard]] Result<void> write_paper(store::WriteTx& tx, std::int64_t message,
                                       const contract::types::triage::VerdictPaper& paper,
                                       bool trusted);
[[nodiscard]] Result<PaperInfo> update_paper(store::WriteTx& tx,
                                             const store::AccountFilter& accounts,
                                             std::int64_t extraction_id, const PaperFields& fields);
[[nodiscard]] Result<PaperInfo> get_paper(const store::Connection& conn,
                                          const store::AccountFilter& accounts,
                                          std::int64_t message);
[[nodiscard]] Result<void> write_meeting(store::WriteTx& tx, std::int64_t message,
                                         const contract::types::triage::VerdictMeeting& meeting,
                                         const core::time::TimeZone& zone);

// ---- invitations for Home and the code recheck ---------------------------------------------

struct InviteEntry {
  InviteExtraction invite;
  std::int64_t conversation_id = 0;
  std::int64_t account_id = 0;
  std::optional<std::string> uid;
  friend bool operator==(const InviteEntry&, const InviteEntry&) = default;
};
// The latest version of each invitation and the plausible mail meetings starting in
// [from, to), oldest mail first.
[[nodiscard]] Result<std::vector<InviteEntry>> invites(const store::Connection& conn,
                                                       const store::AccountFilter& accounts,
                                                       std::int64_t from, std::int64_t to,
                                                       const core::time::TimeZone& zone);
[[nodiscard]] Result<bool> meeting_plausible(const store::Connection& conn, std::int64_t message,
                                             std::int64_t sent_at, std::int64_t start,
                                             const core::time::TimeZone& zone);
inline constexpr std::string_view kOtpRecheckMark = "triage.otpRuleRecheck.r10_08";
// Once per database: mail a rule filed as code mail without a code row is extracted again.
[[nodiscard]] Result<std::int64_t> recheck_otp_rule(store::WriteTx& tx,
                                                    const core::time::TimeZone& zone);

// ---- dates and times the model writes -------------------------------------------------------

// An RFC 3339 / RFC 9557 date-time with offset, else a civil date(-time) in the zone, else
// the date at the start of the text; nothing for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_when(std::string_view text,
                                                     const core::time::TimeZone& zone);

}  // namespace orvel::triage::extraction
