/*
 * Builds the complete view of one message from its row, a series of small queries on one
 * connection, and the facts about its thread held in the context. build runs the helpers in turn;
 * some fill parts of the shared view and others return a value that build stores. Order matters,
 * because later steps read earlier results: sender and reply addresses feed the security checks,
 * the classification feeds the AI bar, and extractions and attachments feed the badges and the
 * pending flag. A store error in a helper ends the build and is returned, while a missing optional
 * row just leaves defaults.
 */
#include "message_view.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/core/relay.h"
#include "orvel/extract/quote.h"
#include "orvel/query/views.h"
#include "orvel/store/names.h"
#include "suggestion.h"
#include "thread_attachments.h"

namespace orvel::query::message_view {

namespace {

using contract::enums::Category;
using contract::types::query::ThreadRowPlacement;
using db::StoreResult;
namespace badge = contract::enums::badge;
namespace ids = contract::ids;

struct Sender {
  AddressRef ref;
  std::optional<std::string> registrable_domain;
};

// A missing id, a missing row and a NULL column all give no domain. The result is lowercased, so
// callers can compare two of them as plain strings.
StoreResult<std::optional<std::string>> registrable_domain(const store::Connection& conn,
                                                           std::optional<std::int64_t> id) {
  if (!id) return std::nullopt;
  ORVEL_TRY(auto st,
            db::bound(conn, "SELECT registrable_domain FROM v_participant WHERE id = ?1", {*id}));
  ORVEL_TRY(bool row, st.step());
  if (!row || st.is_null(0)) return std::nullopt;
  return base::ascii_lower(st.column_text(0));
}

// Without a participant the address stays empty and the relay display name is final. With one,
// that display name is only one of the facts from which the names store picks the name.
StoreResult<AddressRef> sender_of(const store::Connection& conn, const MessageRow& m) {
  std::string address;
  std::optional<std::string> seen;
  std::optional<std::string> domain;
  if (m.from_participant) {
    ORVEL_TRY(auto st, db::bound(conn,
                                 "SELECT value_norm, display_name_seen, registrable_domain FROM "
                                 "v_participant WHERE id = ?1",
                                 {*m.from_participant}));
    ORVEL_TRY(bool row, st.step());
    if (row) {
      address = st.column_text(0);
      seen = db::opt_text(st, 1);
      domain = db::opt_text(st, 2);
    }
  }
  auto display = core::relay::sender_display(m.from_name, seen, address, domain);
  if (!m.from_participant) return AddressRef{std::move(display), "", std::nullopt};
  store::names::SenderFacts facts{display, address, m.from_name, domain};
  ORVEL_TRY(auto name, store::names::sender_name(conn, m.account_id, *m.from_participant, facts));
  // The address is moved only here, after the name lookup that used it.
  return AddressRef{std::move(name), std::move(address), ids::ParticipantId(*m.from_participant)};
}

StoreResult<void> recipients_into(const store::Connection& conn, const MessageRow& m,
                                  MessageView& view) {
  // Sorting by role and then ord keeps each list in its stored order. The join leaves out a
  // recipient whose participant is not found.
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT r.role, r.name, p.value_norm, p.id FROM v_message_recipient "
                               "r JOIN v_participant p ON p.id = r.participant_id WHERE "
                               "r.message_id = ?1 ORDER BY r.role, r.ord",
                               {m.id}));
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    const std::string role = st.column_text(0);
    std::vector<AddressRef>* list = role == "to"         ? &view.to
                                    : role == "cc"       ? &view.cc
                                    : role == "bcc"      ? &view.bcc
                                    : role == "reply_to" ? &view.reply_to
                                                         : nullptr;
    // A role outside the four known ones is skipped, so it cannot land in a wrong list.
    if (list == nullptr) continue;
    const std::int64_t participant = st.column_int64(3);
    ORVEL_TRY(auto name,
              store::names::recipient_name(conn, m.account_id, participant, db::opt_text(st, 1)));
    list->push_back(
        AddressRef{std::move(name), st.column_text(2), ids::ParticipantId(participant)});
  }
  return {};
}

StoreResult<void> labels_into(const store::Connection& conn, std::int64_t message,
                              MessageView& view) {
  ORVEL_TRY(auto st,
            db::bound(conn,
                      "SELECT l.id, l.role FROM v_message_labels_effective el JOIN v_label "
                      "l ON l.id = el.label_id WHERE el.message_id = ?1 ORDER BY l.id",
                      {message}));
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    view.label_ids.emplace_back(st.column_int64(0));
    const std::string role = st.column_text(1);
    // Each flag is combined with its earlier value, since the labels come one per row and a later
    // row must not clear what an earlier one set.
    view.unread = view.unread || role == "unread";
    view.starred = view.starred || role == "starred";
    view.is_draft = view.is_draft || role == "draft";
  }
  return {};
}

// Absent and unreadable JSON both give a default summary, so for such a message the AuthFail test
// in build rests on the default value of ok.
AuthSummary auth_of(const std::optional<std::string>& json) {
  if (!json) return {};
  return mail::auth::read_summary(*json).value_or(AuthSummary{});
}

StoreResult<void> attachments_into(const store::Connection& conn, std::int64_t message,
                                   MessageView& view) {
  // The sniffed type wins over the declared one, and a generic binary type stands in when both are
  // NULL. A row counts as cached when it has a blob.
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT id, filename_safe, COALESCE(mime_sniffed, mime_declared, "
                               "'application/octet-stream'), COALESCE(size, 0), danger, blob_id "
                               "IS NOT NULL, is_inline FROM v_attachment WHERE message_id = ?1 "
                               "ORDER BY id",
                               {message}));
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    AttachmentItem item;
    item.attachment_id = ids::AttachmentId(st.column_int64(0));
    item.message_id = ids::MessageId(message);
    item.filename = st.column_text(1);
    item.mime = st.column_text(2);
    // A negative size is raised to 0 before the cast; -1 would otherwise turn into
    // 18446744073709551615.
    item.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.column_int64(3)));
    auto verdict = attachments::judge(st.column_text(4), item.filename, item.mime);
    item.danger = verdict.danger;
    item.needs_inspection = verdict.needs_inspection;
    item.cached = st.column_int64(5) != 0;
    item.is_inline = st.column_int64(6) != 0;
    view.attachments.push_back(std::move(item));
  }
  return {};
}

StoreResult<void> extractions_into(const store::Connection& conn, std::int64_t message,
                                   MessageView& view) {
  // Extractions already consumed are left out, so an invite that was dealt with no longer brings
  // the Invite badge in build.
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT id, data_json FROM v_extraction WHERE message_id = ?1 AND "
                               "consumed_at IS NULL ORDER BY kind",
                               {message}));
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    // A row whose text no longer reads as an extraction is left out, not an error.
    auto data = contract::from_text<contract::types::extraction::Extraction>(st.column_text(1));
    if (!data) continue;
    view.extractions.push_back(
        ExtractionItem{st.column_int64(0), ids::MessageId(message), std::move(*data)});
  }
  return {};
}

// The words spam and ai_spam lead to the same pair. An unknown word is placed in primary but has
// no category, which keeps it distinct from a message really classified as primary.
std::pair<ThreadRowPlacement, std::optional<Category>> category_of(std::string_view word) {
  static constexpr std::array<std::tuple<std::string_view, ThreadRowPlacement, Category>, 8>
      kWords = {{
          {"primary", ThreadRowPlacement::kPrimary, Category::kPrimary},
          {"notifications", ThreadRowPlacement::kNotifications, Category::kNotifications},
          {"paper_trail", ThreadRowPlacement::kPaperTrail, Category::kPaperTrail},
          {"bullshit", ThreadRowPlacement::kBullshit, Category::kBullshit},
          {"spam", ThreadRowPlacement::kAiSpam, Category::kSpam},
          {"ai_spam", ThreadRowPlacement::kAiSpam, Category::kSpam},
          {"deliveries", ThreadRowPlacement::kDeliveries, Category::kDeliveries},
          {"other", ThreadRowPlacement::kOther, Category::kOther},
      }};
  for (const auto& [name, placement, category] : kWords) {
    if (name == word) return {placement, category};
  }
  return {ThreadRowPlacement::kPrimary, std::nullopt};
}

// Both ai and llm mean the model decided. Any other word, the empty one included, falls to
// kFallback.
DecidedBy decided_by_of(std::string_view word) {
  if (word == "rule") return DecidedBy::kRule;
  if (word == "ai" || word == "llm") return DecidedBy::kLlm;
  if (word == "user") return DecidedBy::kUser;
  if (word == "gate") return DecidedBy::kGate;
  if (word == "vip") return DecidedBy::kVip;
  return DecidedBy::kFallback;
}

StoreResult<std::optional<ClassificationView>> classification_of(const store::Connection& conn,
                                                                 std::int64_t message) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT category, urgent, why, confidence, decided_by FROM "
                               "v_classification WHERE message_id = ?1",
                               {message}));
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::nullopt;
  ClassificationView out;
  std::tie(out.placement, out.category) = category_of(st.column_text(0));
  out.urgent = st.column_int64(1) != 0;
  if (auto why = db::opt_text(st, 2)) {
    // Cleaning can leave nothing of the text; why then stays unset instead of holding an empty
    // string.
    auto cleaned = sql::clean_why(*why);
    if (!cleaned.empty()) out.why = std::move(cleaned);
  }
  out.confidence = db::opt_real(st, 3);
  out.decided_by = decided_by_of(st.column_text(4));
  return out;
}

StoreResult<std::optional<AiBar>> ai_bar_of(const store::Connection& conn, std::int64_t message,
                                            std::optional<std::int64_t> chip_suggestion,
                                            const std::optional<ClassificationView>& classified,
                                            const Context& context) {
  // Takes at most one pending suggestion. The message's own suggestions sort ahead of the thread's
  // chip, newest first, and the chip qualifies only while its row names no message. If message 7
  // has a pending suggestion and the chip is suggestion 12 without a message, the one for message
  // 7 is shown.
  ORVEL_TRY(auto st,
            conn.prepare_cached(
                "SELECT id, kind, params_json, why, confidence, draft_id FROM v_suggestion "
                "WHERE status = 'pending' AND (message_id = ?1 OR (id = ?2 AND "
                "message_id IS NULL)) ORDER BY (message_id IS NOT NULL) DESC, "
                "created_at DESC, id DESC LIMIT 1"));
  ORVEL_TRY_VOID(st.bind(1, message));
  // With no chip, NULL is bound: id = NULL is never true in SQL, so only the message's own
  // suggestions can match.
  ORVEL_TRY_VOID(chip_suggestion ? st.bind(2, *chip_suggestion) : st.bind_null(2));
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::nullopt;
  const auto params = db::opt_text(st, 2);
  const auto action = suggestion::action_object(params);
  const auto draft = suggestion::draft_id(db::opt_text(st, 5));
  const auto kind = suggestion::chip_kind(st.column_text(1), action, draft.has_value());
  // The query returned a single row, so when its kind maps to no chip there is no bar, even if an
  // older suggestion would have one.
  if (!kind) return std::nullopt;
  AiBar bar;
  bar.suggestion_id = ids::SuggestionId(st.column_int64(0));
  bar.kind = *kind;
  bar.why = sql::clean_why(db::opt_text(st, 3).value_or(""));
  bar.confidence = static_cast<float>(db::opt_real(st, 4).value_or(0));
  bar.draft_id = draft;
  using contract::types::query::AiChipKind;
  std::optional<Category> named;
  // A recategorize suggestion names its target view in its parameters. For other kinds, or when no
  // view can be read there, the bar takes the message's current category.
  if (*kind == AiChipKind::kRecategorize && params) named = views::suggested_view(*params);
  bar.category = named ? named : (classified ? classified->category : std::nullopt);
  bar.decided_by = DecidedBy::kLlm;
  if (*kind == AiChipKind::kSnooze) {
    bar.snooze_until = suggestion::snooze_until(conn, action, context.tz, context.now);
  }
  return bar;
}

bool has_badge_new_sender(const ThreadRow& row) {
  return std::any_of(row.badges.begin(), row.badges.end(),
                     [](const auto& b) { return std::holds_alternative<badge::NewSender>(b); });
}

bool has_badge_lookalike(const ThreadRow& row) {
  return std::any_of(row.badges.begin(), row.badges.end(),
                     [](const auto& b) { return std::holds_alternative<badge::Lookalike>(b); });
}

// Asks whether a different participant of the same domain has an incoming, undeleted message in
// this account. A NULL domain or participant makes its comparison NULL, so the answer is false.
// NOCASE is needed because the argument is lowercased while the stored column may not be.
StoreResult<bool> known_domain(const store::Connection& conn,
                               const std::optional<std::string>& domain,
                               std::optional<std::int64_t> participant, std::int64_t account) {
  ORVEL_TRY(auto st, conn.prepare_cached(
                         "SELECT EXISTS(SELECT 1 FROM v_participant p JOIN v_message x ON "
                         "x.from_participant = p.id WHERE p.registrable_domain = ?1 COLLATE "
                         "NOCASE AND p.id <> ?2 AND x.account_id = ?3 AND x.is_outgoing = 0 AND "
                         "x.deleted_at IS NULL)"));
  ORVEL_TRY_VOID(domain ? st.bind(1, *domain) : st.bind_null(1));
  ORVEL_TRY_VOID(participant ? st.bind(2, *participant) : st.bind_null(2));
  ORVEL_TRY_VOID(st.bind(3, account));
  ORVEL_TRY(bool row, st.step());
  return row && st.column_int64(0) != 0;
}

// The last @ decides, since a quoted local part may hold one too: "a@b"@example.org gives
// example.org. Text without an @ gives an empty string, which related treats as matching nothing.
std::string domain_after_at(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return base::ascii_lower(address.substr(at + 1));
}

bool display_name_spoof(const AddressRef& from) {
  if (!from.name) return false;
  const std::string address = base::ascii_lower(from.address);
  const std::string& name = *from.name;
  std::string token;
  auto check = [&]() {
    const bool spoof = token.find('@') != std::string::npos && base::ascii_lower(token) != address;
    // The token is emptied on each check, so the next one starts fresh after a separator. Runs of
    // separators give empty tokens, which hold no @ and pass.
    token.clear();
    return spoof;
  };
  for (std::size_t pos = 0; pos < name.size();) {
    const auto ch = base::decode_utf8_lossy(name, pos);
    const bool cut = base::is_unicode_space(ch.cp) || ch.cp == '"' || ch.cp == '(' ||
                     ch.cp == ')' || ch.cp == '<' || ch.cp == '>';
    if (cut) {
      if (check()) return true;
    } else {
      token.append(name, pos, ch.length);
    }
    pos += ch.length;
  }
  // A name seldom ends in a separator, so the last token is checked here.
  return check();
}

// Trailing dots are dropped, so Example.org. and example.org compare equal.
std::string bare_domain(std::string_view domain) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return base::ascii_lower(domain);
}

// The added dot makes the suffix test stop at a label boundary: mail.example.org is related to
// example.org, but badexample.org is not. Siblings such as a.example.org and b.example.org are not
// related here; reply_to_mismatch accepts them through their shared registrable domain.
bool related(std::string_view a_text, std::string_view b_text) {
  const std::string a = bare_domain(a_text);
  const std::string b = bare_domain(b_text);
  if (a.empty() || b.empty()) return false;
  return a == b || a.ends_with("." + b) || b.ends_with("." + a);
}

// One reply address that fails both tests is enough for true. The view's is_outgoing, from and
// reply_to must be filled before this call.
StoreResult<bool> reply_to_mismatch(const store::Connection& conn, const MessageView& view,
                                    const std::optional<std::string>& sender_domain) {
  if (view.is_outgoing || view.reply_to.empty()) return false;
  const std::string from_domain = domain_after_at(view.from.address);
  for (const auto& entry : view.reply_to) {
    if (entry.address.find('@') == std::string::npos) continue;
    // The text comparison comes first, so the participant lookup below runs only for domains that
    // it cannot relate.
    if (related(domain_after_at(entry.address), from_domain)) continue;
    std::optional<std::int64_t> id;
    if (entry.participant_id) id = entry.participant_id->value();
    ORVEL_TRY(auto domain, registrable_domain(conn, id));
    // A registrable domain missing on either side counts as a mismatch, because nothing then ties
    // the two addresses together.
    if (!domain || !sender_domain || *domain != *sender_domain) return true;
  }
  return false;
}

StoreResult<void> body_into(const store::Connection& conn, const MessageRow& m, MessageView& view) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT hidden_text_flag, links_json FROM v_message_body WHERE "
                               "message_id = ?1",
                               {m.id}));
  ORVEL_TRY(bool row, st.step());
  // Without a body row the two security flags and body_cached keep their defaults, whatever
  // body_state says.
  if (!row) return {};
  view.security.hidden_text = st.column_int64(0) != 0;
  // Links in the user's own outgoing mail are never reported as mismatched.
  view.security.link_mismatch = !m.is_outgoing && threads::links_mismatch(db::opt_text(st, 1));
  view.body_cached = m.body_state == "raw";
  return {};
}

}  // namespace

// The anchor flag decides whether this message may show the thread's own chip. The context
// supplies the thread row, whose badges are reused here, and the time and zone for a snooze.
StoreResult<MessageView> build(const store::Connection& conn, const MessageRow& m, bool anchor,
                               const Context& context) {
  MessageView view;
  view.message_id = ids::MessageId(m.id);
  view.thread_id = context.thread.thread_id;
  view.account_id = ids::AccountId(m.account_id);
  view.date = m.sent_at;
  view.subject = m.subject.value_or("");
  view.snippet = sql::snippet_line(m.snippet.value_or(""), m.subject.value_or(""));
  view.is_outgoing = m.is_outgoing;
  view.lang = m.lang;
  ORVEL_TRY(view.from, sender_of(conn, m));
  ORVEL_TRY_VOID(recipients_into(conn, m, view));
  ORVEL_TRY_VOID(labels_into(conn, m.id, view));
  ORVEL_TRY_VOID(body_into(conn, m, view));
  view.auth = auth_of(m.auth_json);
  ORVEL_TRY_VOID(attachments_into(conn, m.id, view));
  ORVEL_TRY_VOID(extractions_into(conn, m.id, view));
  ORVEL_TRY(view.classification, classification_of(conn, m.id));
  // Stays empty for a message that is not the anchor, so a suggestion tied to no message cannot
  // appear under it.
  std::optional<std::int64_t> chip;
  if (anchor && context.thread.ai_chip && context.thread.ai_chip->suggestion_id) {
    chip = context.thread.ai_chip->suggestion_id->value();
  }
  ORVEL_TRY(view.ai_bar, ai_bar_of(conn, m.id, chip, view.classification, context));
  ORVEL_TRY(auto sender_domain, registrable_domain(conn, m.from_participant));
  view.security.lookalike = has_badge_lookalike(context.thread);
  if (!m.is_outgoing && has_badge_new_sender(context.thread)) {
    ORVEL_TRY(bool known, known_domain(conn, sender_domain, m.from_participant, m.account_id));
    view.security.new_sender = !known;
  }
  // The name tested is the one sender_of settled on, which can differ from the name in the message
  // row.
  view.security.display_name_spoof = display_name_spoof(view.from);
  ORVEL_TRY(view.security.reply_to_mismatch, reply_to_mismatch(conn, view, sender_domain));
  if (!m.is_outgoing && !view.auth.ok) view.badges.emplace_back(badge::AuthFail{});
  const bool invite =
      std::any_of(view.extractions.begin(), view.extractions.end(), [](const auto& e) {
        return std::holds_alternative<contract::types::extraction::InviteVariant>(e.data);
      });
  if (invite) view.badges.emplace_back(badge::Invite{});
  if (view.classification && view.classification->urgent) view.badges.emplace_back(badge::Urgent{});
  view.forwarded = m.subject && extract::quote::is_forward_subject(*m.subject);
  // An empty list also gives true, so a message whose attachments have no rows yet passes this
  // test.
  const bool images_only =
      std::all_of(view.attachments.begin(), view.attachments.end(),
                  [](const auto& a) { return a.is_inline && a.mime.starts_with("image/"); });
  // The row says there are attachments, but the body has not been fetched and at most inline
  // images are listed. A stub message listing only an inline logo is pending; once a PDF is
  // listed, it is not.
  if (m.has_attachments && (m.body_state == "metadata" || m.body_state == "stub") && images_only) {
    view.attachments_pending = true;
  }
  view.unsubscribe = threads::unsub_info(m.list_unsubscribe, m.list_unsubscribe_post, m.list_id);
  return view;
}

}  // namespace orvel::query::message_view
