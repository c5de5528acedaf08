/*
 * Reads messages and kept sources from the database and decides what of a message may reach the
 * model and the knowledge base. snapshot gathers one message with its blocking flags,
 * check_addable turns those into refusals, and extraction_ctx and fact_inputs shape what goes to
 * the model and what comes back. The remaining queries look up kept sources and their live facts,
 * filtered by the accounts or context groups the caller may reach, except find_for_message, whose
 * callers must check visibility themselves. Nothing here writes to the database or keeps state
 * between calls.
 */
#include "orvel/flows/knowledge_source.h"

#include <algorithm>
#include <limits>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/ai_features.h"
#include "orvel/core/classify.h"
#include "orvel/core/time.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "sqlx.h"

namespace orvel::flows::knowledge_source {
namespace {

// Joins ids as decimals, so 3, 8 and 12 become "3,8,12". An empty span gives an empty string; both
// users return before building their query in that case.
std::string source_id_list(std::span<const std::int64_t> ids) {
  std::string out;
  for (const auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// Text other than "in" reads as not, so an unknown stored verdict does not count as a source taken
// in.
KnowledgeVerdict verdict_of(std::string_view text) {
  return text == "in" ? KnowledgeVerdict::kIn : KnowledgeVerdict::kNot;
}

// Text outside the three named states reads as done.
KnowledgeSourceState state_of(std::string_view text) {
  if (text == "extracting") return KnowledgeSourceState::kExtracting;
  if (text == "failed") return KnowledgeSourceState::kFailed;
  if (text == "skipped") return KnowledgeSourceState::kSkipped;
  return KnowledgeSourceState::kDone;
}

bool blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut_on_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back while the byte at the cut is a UTF-8 continuation byte. With a limit of 4 and "abc"
  // followed by a two-byte character, the byte at index 4 is a continuation, so the cut moves to 3
  // and drops the whole character. The early return above guarantees that the index is in range.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  text.resize(end);
  return text;
}

ApiError field_error(std::string field, std::string code) {
  return ApiError::fields({contract::error::FieldError{std::move(field), std::move(code)}});
}

// A missing or unknown kind gives nullopt, and fact_inputs then keeps the fact without an entity.
std::optional<tf::KnowledgeEntityKind> entity_kind_of(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  if (*kind == "person") return tf::KnowledgeEntityKind::kPerson;
  if (*kind == "company") return tf::KnowledgeEntityKind::kCompany;
  if (*kind == "project") return tf::KnowledgeEntityKind::kProject;
  return std::nullopt;
}

}  // namespace

// Shared by check_addable and the item upsert, so a caller sees the same field and code whichever
// of them refused.
ApiError feature_off() { return field_error("ai.knowledge", "feature_off"); }

Result<Snapshot> snapshot(const ::orvel::store::Connection& conn, const kernel::Caller& caller,
                          std::int64_t message) {
  // Sender, blob and body are left joined because a message can lack them; an inner join would
  // drop such a message and report it as not found. The AI block column is true when the sender is
  // marked never_ai or the account has ai_enabled at 0, and missing values count as not blocked.
  ORVEL_TRY(
      auto st,
      sqlx::query(conn,
                  "SELECT m.account_id, a.context_group_id, m.conversation_id, m.remote_id, "
                  "m.rfc_message_id, COALESCE(m.subject, ''), m.from_name, p.value_norm, "
                  "m.sent_at, m.body_state, m.raw_blob_id, COALESCE(b.size, 0), "
                  "mb.text_plain, mb.reply_text, COALESCE(m.snippet, ''), "
                  "(COALESCE((SELECT vs.never_ai FROM v_sender vs WHERE vs.participant_id = "
                  "m.from_participant), 0) <> 0 OR COALESCE(a.ai_enabled, 1) = 0), EXISTS "
                  "(SELECT 1 FROM "
                  "v_extraction e WHERE e.message_id = m.id AND e.kind IN ('otp', "
                  "'magic_link')) FROM v_message m JOIN v_account a ON a.id = m.account_id "
                  "LEFT JOIN v_participant p ON p.id = m.from_participant LEFT JOIN v_blob b ON "
                  "b.id = m.raw_blob_id LEFT JOIN v_message_body mb ON mb.message_id = m.id "
                  "WHERE m.id = ?1",
                  message));
  ORVEL_TRY(bool found, sqlx::step(st));
  // The row test must come first, since the account column can be read only from a row. A message
  // the caller may not touch gives the same error as one that does not exist, so the answer does
  // not reveal it.
  if (!found || !kernel::frame::may_touch(caller, kernel::AccountId(st.column_int64(0)))) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
  }
  Snapshot s;
  s.message_id = message;
  s.account_id = st.column_int64(0);
  s.group = st.column_int64(1);
  s.conversation_id = st.column_int64(2);
  s.remote_id = st.column_text(3);
  s.rfc_id = sqlx::opt_text(st, 4);
  s.subject = st.column_text(5);
  s.from_name = sqlx::opt_text(st, 6);
  s.from_address = sqlx::opt_text(st, 7);
  s.sent_at = st.column_int64(8);
  const std::string body_state = st.column_text(9);
  s.raw_blob_id = sqlx::opt_int(st, 10);
  s.raw_size = st.column_int64(11);
  const auto plain = sqlx::opt_text(st, 12);
  const auto reply = sqlx::opt_text(st, 13);
  // The full plain text wins over the reply part, and the snippet stands in only when body_state
  // is "raw". In other states a message without a usable body keeps an empty text, which
  // check_addable refuses as body_missing.
  if (plain && !blank(*plain)) {
    s.text = *plain;
  } else if (reply && !blank(*reply)) {
    s.text = *reply;
  } else if (body_state == "raw") {
    s.text = st.column_text(14);
  }
  s.text = cut_on_boundary(std::move(s.text), kKeptTextBytes);
  s.never_ai = st.column_int64(15) != 0;
  s.one_time_code = st.column_int64(16) != 0;
  // A stored "ai.enabled" false of the account, else of the whole profile, keeps AI away.
  // Any value the account's scope holds decides, so the profile's is read only without one.
  // A read that fails ends the snapshot: taken as nothing stored, it would let the mail of an
  // account whose AI is off through.
  const auto read_switch = [&](const std::string& scope) -> Result<std::optional<nlohmann::json>> {
    auto value = ::orvel::store::settings::read(conn, scope, "ai.enabled");
    if (!value) return std::unexpected(db::sql(value.error()));
    return std::move(*value);
  };
  ORVEL_TRY(auto enabled, read_switch("account:" + std::to_string(s.account_id)));
  if (!enabled) {
    ORVEL_TRY(enabled, read_switch("global"));
  }
  // The switch can only add a block: a stored true or a value that is not a boolean leaves
  // never_ai as the query set it.
  if (enabled && enabled->is_boolean() && !enabled->get<bool>()) s.never_ai = true;
  return s;
}

// The first refusal wins, so a one-time code from a blocked sender is reported as one_time_code.
// The empty text test comes last, which means body_missing is given only for mail that is
// otherwise allowed.
Result<void> check_addable(const ::orvel::store::Connection& conn, const Snapshot& snap) {
  if (snap.one_time_code) return std::unexpected(field_error("messageId", "one_time_code"));
  if (snap.never_ai) return std::unexpected(field_error("messageId", "never_ai"));
  namespace af = contract::ai_features;
  if (!af::enabled(af::AiFeature::kKnowledge,
                   ::orvel::store::ai_gate::reader(conn, snap.account_id))) {
    return std::unexpected(feature_off());
  }
  if (snap.text.empty()) return std::unexpected(field_error("messageId", "body_missing"));
  return {};
}

// Trims twice: the first pass keeps leading space from using up the character limit, the second
// removes space that the cut may have left at the end. The view points into the local cleaned
// string, so the result must be copied out before returning.
std::optional<std::string> clean_note(std::string_view note) {
  const std::string cleaned = core::classify::sanitize_text(note);
  std::string_view kept = base::trim_unicode_space(cleaned);
  kept = kept.substr(0, base::utf8_prefix_length(kept, kNoteChars));
  kept = base::trim_unicode_space(kept);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

// Asks for 40 letters or digits, with spaces and punctuation not counted, and stops at the
// fortieth. "Thanks, see you at 5!" has 15 and is not worth a model call.
bool worth_reading(std::string_view text) {
  std::size_t alnum = 0;
  for (const char32_t cp : base::lossy_code_points(text)) {
    if (base::is_unicode_alphanumeric(cp) && ++alnum >= 40) return true;
  }
  return false;
}

context::MsgCtx extraction_ctx(const Snapshot& snap) {
  context::MsgCtx msg;
  msg.message_id = snap.message_id;
  msg.account_id = snap.account_id;
  msg.context_group_id = snap.group;
  msg.thread_id = snap.conversation_id;
  msg.sent_at = snap.sent_at;
  msg.subject = snap.subject;
  // The limit is in characters while substr counts bytes; utf8_prefix_length converts one to the
  // other, so the cut does not split a character.
  msg.text = snap.text.substr(0, base::utf8_prefix_length(snap.text, kContextChars));
  // The block travels with the context as well, so it does not depend on check_addable having run
  // first.
  msg.ai_blocked = snap.never_ai || snap.one_time_code;
  return msg;
}

// Keeps the order of the model's facts and drops those that are unusable or already over. Dropped
// facts do not count towards kFactInputs, so later ones can still fill the list.
std::vector<tf::KnowledgeFactInput> fact_inputs(const std::vector<knowledge::ExtractedFact>& facts,
                                                std::int64_t now,
                                                const core::time::TimeZone& zone) {
  std::vector<tf::KnowledgeFactInput> out;
  for (const auto& raw : facts) {
    if (out.size() >= kFactInputs) break;
    const auto fact = knowledge::usable_fact(raw);
    if (!fact) continue;
    tf::KnowledgeFactInput input;
    // Only a tier of "current" gets an end date; any other usable tier is stored as durable
    // without one. The end comes from a stated date if there is one, then from a number of days,
    // then from the default span.
    if (fact->tier == "current") {
      input.tier = tf::KnowledgeTier::kCurrent;
      std::optional<std::int64_t> end;
      if (fact->valid_until) end = knowledge::stated_end(*fact->valid_until, zone);
      std::int64_t until = 0;
      if (end) {
        if (*end <= now) continue;  // it has already ended
        // A far-off stated date is capped at the longest span allowed for a current fact.
        until = std::min(*end, now + knowledge::kCurrentLongestMs);
      } else if (fact->valid_days) {
        // The number of days is held between 30 and 365: 7 becomes 30, 90 stays 90 and 900 becomes
        // 365. The saturating add stops at the limit of the type instead of overflowing.
        until = base::sat_add(
            now, std::clamp<std::int64_t>(*fact->valid_days, 30, 365) * knowledge::kDayMs);
      } else {
        until = base::sat_add(now, knowledge::kCurrentDefaultMs);
      }
      input.valid_until = Ts(until);
    } else {
      input.tier = tf::KnowledgeTier::kDurable;
    }
    const auto kind = entity_kind_of(fact->entity_kind);
    // An entity needs both a known kind and a name that is not blank. Without them the fact is
    // still kept, just not tied to anyone or anything.
    if (kind && fact->entity_name) {
      const auto name = base::trim_unicode_space(*fact->entity_name);
      if (!name.empty()) input.entity = tf::EntityRef(tf::EntityRefNew{*kind, std::string(name)});
    }
    input.text = std::string(base::trim_unicode_space(fact->text));
    out.push_back(std::move(input));
  }
  return out;
}

KnowledgePreviewFact preview_fact(const tf::KnowledgeFactInput& fact) {
  KnowledgePreviewFact out;
  out.tier = fact.tier;
  out.text = fact.text;
  out.valid_until = fact.valid_until;
  if (fact.entity) {
    // Only a new entity reference carries a kind and a name to show; with another form of
    // reference both stay unset.
    if (const auto* fresh = std::get_if<tf::EntityRefNew>(&*fact.entity)) {
      out.entity_kind = fresh->kind;
      out.entity_name = fresh->name;
    }
  }
  return out;
}

// Takes no caller and checks no access, so the id must pass source_visible or sources before
// anything about the source is shown. A match on the message row wins, with the lowest id if there
// are several; the remote id is tried only after that.
Result<std::optional<std::int64_t>> find_for_message(const ::orvel::store::Connection& conn,
                                                     std::int64_t message) {
  ORVEL_TRY(auto by_row, sqlx::one_int(conn,
                                       "SELECT id FROM knowledge_source WHERE message_id = ?1 "
                                       "ORDER BY id LIMIT 1",
                                       message));
  if (by_row) return by_row;
  // A source whose message row was replaced, as a clean resynchronisation does.
  return sqlx::one_int(conn,
                       "SELECT s.id FROM knowledge_source s JOIN v_message m ON m.id = ?1 WHERE "
                       "s.account_id = m.account_id AND s.remote_message_id = m.remote_id LIMIT 1",
                       message);
}

// An id without a row gives false rather than an error, so a missing source and a forbidden one
// look alike.
Result<bool> source_visible(const ::orvel::store::Connection& conn, const kernel::Caller& caller,
                            std::int64_t id) {
  ORVEL_TRY(auto account,
            sqlx::one_int(conn, "SELECT account_id FROM knowledge_source WHERE id = ?1", id));
  return account && kernel::frame::may_touch(caller, kernel::AccountId(*account));
}

// Results come in id order, not in the order of ids. Missing and forbidden sources are left out
// and a repeated id gives one row, so the list can be shorter than the input and must be matched
// by id, not by position.
Result<std::vector<KnowledgeSource>> sources(const ::orvel::store::Connection& conn,
                                             const kernel::Caller& caller,
                                             std::span<const std::int64_t> ids, std::int64_t now) {
  std::vector<KnowledgeSource> out;
  if (ids.empty()) return out;
  // The ids are integers written as decimals; nothing of the input reaches the text otherwise.
  ORVEL_TRY(auto st,
            sqlx::bound(conn,
                        "SELECT s.id, s.account_id, s.context_group_id, s.message_id, "
                        "s.conversation_id, s.verdict, s.state, s.subject, s.from_name, s.sent_at, "
                        "s.note, s.created_at, s.updated_at, (SELECT count(*) FROM knowledge_item "
                        "k WHERE k.source_id = s.id AND NOT (k.tier = 'current' AND "
                        "k.valid_until IS NOT NULL AND k.valid_until <= ?1)), NOT EXISTS (SELECT "
                        "1 FROM v_message m WHERE m.id = s.message_id AND m.deleted_at IS NULL) "
                        "FROM knowledge_source s WHERE s.id IN (" +
                            source_id_list(ids) + ") ORDER BY s.id",
                        sqlx::Cache::kFresh, now));
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) break;
    const std::int64_t account = st.column_int64(1);
    if (!kernel::frame::may_touch(caller, kernel::AccountId(account))) continue;
    KnowledgeSource s;
    s.knowledge_source_id = ids::KnowledgeSourceId(st.column_int64(0));
    s.account_id = ids::AccountId(account);
    s.context_group_id = ids::ContextGroupId(st.column_int64(2));
    if (auto v = sqlx::opt_int(st, 3)) s.message_id = ids::MessageId(*v);
    if (auto v = sqlx::opt_int(st, 4)) s.thread_id = ids::ThreadId(*v);
    s.verdict = verdict_of(st.column_text(5));
    s.state = state_of(st.column_text(6));
    s.subject = st.column_text(7);
    s.from_name = sqlx::opt_text(st, 8);
    if (auto v = sqlx::opt_int(st, 9)) s.sent_at = Ts(*v);
    s.note = sqlx::opt_text(st, 10);
    s.created_at = Ts(st.column_int64(11));
    s.updated_at = Ts(st.column_int64(12));
    // Counts live facts only: a current fact whose valid_until is at or before now is left out, so
    // the figure can fall as time passes without any edit.
    const std::int64_t facts = st.column_int64(13);
    // The range test keeps the narrowing cast from wrapping; a count that does not fit becomes 0.
    s.facts = facts >= 0 && facts <= std::numeric_limits<std::uint32_t>::max()
                  ? static_cast<std::uint32_t>(facts)
                  : 0;
    // True when no undeleted message row matches, which includes a source with no message id,
    // since null equals no row.
    s.deleted_in_gmail = st.column_int64(14) != 0;
    out.push_back(std::move(s));
  }
  return out;
}

Result<KnowledgeSource> source(const ::orvel::store::Connection& conn, const kernel::Caller& caller,
                               std::int64_t id, std::int64_t now) {
  const std::int64_t one[] = {id};
  ORVEL_TRY(auto found, sources(conn, caller, one, now));
  // Forbidden ids were already left out by sources, so this one error covers both a missing source
  // and one the caller may not see.
  if (found.empty()) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "knowledge source not found"));
  }
  return std::move(found.front());
}

// Gathers live facts that came from the message directly or through a kept source. Access goes by
// context group here, not by account. A caller with no groups gets an empty list, which preview
// treats like a message with no facts in the base.
Result<std::vector<KnowledgePreviewFact>> kb_facts(const ::orvel::store::Connection& conn,
                                                   const kernel::Caller& caller,
                                                   std::int64_t message, std::int64_t now) {
  std::vector<KnowledgePreviewFact> out;
  ORVEL_TRY(auto groups, knowledge::allowed_groups(conn, caller));
  if (groups.empty()) return out;
  const std::vector<std::int64_t> group_ids(groups.begin(), groups.end());
  // A current fact with no end is live, and one that ends exactly at now is not, the same boundary
  // that sources and fact_inputs use. Ordering by id before the limit means the earliest facts are
  // the ones kept.
  ORVEL_TRY(auto st,
            sqlx::bound(conn,
                        "SELECT i.tier, i.content, i.valid_until, e.kind, e.name FROM "
                        "knowledge_item i LEFT JOIN knowledge_entity e ON e.id = i.entity_id "
                        "WHERE (i.source_message_id = ?1 OR i.source_id IN (SELECT s.id FROM "
                        "knowledge_source s WHERE s.message_id = ?1)) AND i.context_group_id IN "
                        "(" +
                            source_id_list(group_ids) +
                            ") AND NOT (i.tier = 'current' AND i.valid_until IS NOT NULL AND "
                            "i.valid_until <= ?2) ORDER BY i.id LIMIT " +
                            std::to_string(kKbFacts),
                        sqlx::Cache::kFresh, message, now));
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) break;
    KnowledgePreviewFact f;
    const std::string tier = st.column_text(0);
    // Stored facts can be historical, a tier that fact_inputs does not assign. Unknown text reads
    // as durable.
    f.tier = tier == "current"      ? tf::KnowledgeTier::kCurrent
             : tier == "historical" ? tf::KnowledgeTier::kHistorical
                                    : tf::KnowledgeTier::kDurable;
    f.text = st.column_text(1);
    if (auto v = sqlx::opt_int(st, 2)) f.valid_until = Ts(*v);
    // The kind is null when the left join found no entity. With an entity present the name is set
    // even if its kind is one that entity_kind_of does not know.
    if (!st.is_null(3)) {
      f.entity_kind = entity_kind_of(st.column_text(3));
      f.entity_name = st.column_text(4);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace orvel::flows::knowledge_source
