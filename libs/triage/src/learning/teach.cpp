/*
 * Builds pages of the view decisions made on conversations' latest inbound messages, newest first,
 * with the reason, the rival views and the user's own latest decision attached. decided() walks
 * the conversation index in batches with the SQL from decided_sql(), hands each row to
 * decided_item() for the finer checks, and joins the thread row to what it keeps. The state
 * carried along is a position, made of the last inbound time and the conversation id: it continues
 * the walk between batches and, written as a cursor, between calls.
 */
#include "orvel/triage/teach.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/store/ai_gate.h"
#include "orvel/triage/sort.h"
#include "stmt.h"

namespace orvel::triage::teach {

namespace {

namespace ct = contract::types::triage;

constexpr std::size_t kBatch = 200;
// Bounds the rows one call looks at, kept or not. Filters that pass over nearly everything would
// otherwise let a single call walk the whole index; it stops after 1000 rows, which is five full
// batches.
constexpr std::size_t kExamined = 1000;

// Both parts are needed, because several conversations can share one time. Time 1500 and
// conversation 42 give "1500:42", which decided() splits again at the first colon.
std::string cursor_of(std::int64_t at, std::int64_t conversation) {
  return std::to_string(at) + ":" + std::to_string(conversation);
}

ct::DecidedBy decided_by(std::string_view by) {
  if (by == "rule") return ct::DecidedBy::kRule;
  // Two stored spellings mean the same decider, so the SQL filter in decided_sql() has to list
  // both as well.
  if (by == "llm" || by == "ai") return ct::DecidedBy::kLlm;
  if (by == "user") return ct::DecidedBy::kUser;
  if (by == "gate") return ct::DecidedBy::kGate;
  if (by == "vip") return ct::DecidedBy::kVip;
  return ct::DecidedBy::kFallback;
}

}  // namespace

// Lists the scored categories other than `picked`, highest confidence first. Absent or undecodable
// JSON gives an empty list, not an error, so a bad stored answer does not stop the page.
std::vector<ct::ViewScore> alternatives(const std::optional<std::string>& scores_json,
                                        std::string_view picked) {
  std::vector<ct::ViewScore> out;
  if (!scores_json) return out;
  auto scores = contract::from_text<ct::VerdictCategories>(*scores_json);
  if (!scores) return out;
  // A category an older answer did not carry reads as the default verdict: no score.
  const auto add = [&](std::string_view name, const ct::VerdictCategory& c) {
    if (c == ct::VerdictCategory{} || name == picked || !std::isfinite(c.confidence)) return;
    // A negative zero passes the clamp unchanged, since it compares equal to the lower bound. The
    // sort below therefore still has to order it.
    out.push_back({std::string(name), std::clamp(c.confidence, 0.0F, 1.0F)});
  };
  add("primary", scores->primary);
  add("other", scores->other);
  add("notifications", scores->notifications);
  add("deliveries", scores->deliveries);
  add("paper_trail", scores->paper_trail);
  add("bullshit", scores->bullshit);
  add("spam", scores->spam);
  // The total order of floats, so that a negative zero sorts below zero; ties keep the
  // fixed order.
  std::ranges::stable_sort(out, [](const ct::ViewScore& a, const ct::ViewScore& b) {
    // "Greater" puts the highest score first. Non-finite scores were dropped above, so no NaN
    // takes part.
    return std::is_gt(std::strong_order(a.confidence.value_or(0), b.confidence.value_or(0)));
  });
  return out;
}

namespace {

// The conversations whose latest inbound message may be listed, newest first, one batch
// after the position bound to ?1 and ?2, or from the newest before any position (a stand-in
// position would pass over a conversation at the largest time and id).
std::string decided_sql(const store::AccountFilter& filter, ct::DecidedFilter by, bool cc_only,
                        bool positioned) {
  // The latest inbound message of the conversation `ci`.
  const std::string latest =
      "(SELECT m.id FROM v_message m WHERE m.conversation_id = ci.conversation_id AND "
      "m.is_outgoing = 0 AND m.deleted_at IS NULL ORDER BY m.sent_at DESC, m.id DESC LIMIT 1)";
  // The unpositioned form still mentions ?1 and ?2, in a test that holds for the integers
  // decided() binds, so both forms take the same two bindings.
  std::string sql =
      "SELECT ci.conversation_id, ci.last_inbound_at, " + latest +
      " FROM v_conv_index ci WHERE ci.placement IN ('primary', 'other', 'notifications', "
      "'deliveries', 'paper_trail', 'bullshit', 'ai_spam') AND ci.last_inbound_at IS NOT NULL "
      "AND " +
      filter.clause("ci.account_id") +
      (positioned ? " AND (ci.last_inbound_at < ?1 OR (ci.last_inbound_at = ?1 AND "
                    "ci.conversation_id < ?2))"
                  : " AND ?1 IS NOT NULL AND ?2 IS NOT NULL");
  // Narrowing by decider here keeps rows that cannot match from using up the batch and the
  // examined limit. decided_item() repeats the test on the row it reads, so a change to either
  // list of names must be made in both places.
  if (by == ct::DecidedFilter::kAi) {
    sql += " AND (SELECT c.decided_by FROM classification c WHERE c.message_id = " + latest +
           ") IN ('llm', 'ai')";
  } else if (by == ct::DecidedFilter::kRule) {
    sql += " AND (SELECT c.decided_by FROM classification c WHERE c.message_id = " + latest +
           ") IN ('rule', 'vip')";
  }
  // A first sieve only: being a cc recipient in the table is necessary, but decided_item() also
  // asks that the owner's role is cc and that the mail is not of a bulk kind.
  if (cc_only) {
    sql += " AND EXISTS (SELECT 1 FROM v_message_recipient r WHERE r.message_id = " + latest +
           " AND r.role = 'cc')";
  }
  // The sort keys must stay the same pair, in the same direction, as the position test above.
  // Otherwise a batch would skip or repeat conversations.
  sql +=
      " ORDER BY ci.last_inbound_at DESC, ci.conversation_id DESC LIMIT " + std::to_string(kBatch);
  return sql;
}

// The user's latest decision on the message's view, with the note they left on it.
Result<std::optional<ct::ViewDecision>> latest_review(const store::Connection& conn,
                                                      std::int64_t message) {
  // Decisions made at the same time are settled by the higher id, so the result is the same on
  // every read.
  ORVEL_TRY(auto d, sqlx::query(conn,
                                "SELECT id, user_view, source, created_at FROM view_decision "
                                "WHERE message_id = ?1 ORDER BY created_at DESC, id DESC "
                                "LIMIT 1",
                                message));
  ORVEL_TRY(bool decision, sqlx::step(d));
  if (!decision) return std::optional<ct::ViewDecision>{};
  ct::ViewDecision review;
  review.decision_id = d.column_int64(0);
  review.view = d.column_text(1);
  const std::string source = d.column_text(2);
  // Any source other than "review" and "sort" is reported as a move.
  review.source = source == "review" ? ct::DecisionSource::kReview
                  : source == "sort" ? ct::DecisionSource::kSort
                                     : ct::DecisionSource::kMove;
  review.at = contract::wire::Ts(d.column_int64(3));
  // Notes are tied to a decision by text, not by a key column: decision 42 looks for from_value
  // "decision:42". If several notes exist, the one with the highest id is taken.
  ORVEL_TRY(review.note, sqlx::one_text(conn,
                                        "SELECT note FROM feedback WHERE kind = "
                                        "'teach_note' AND from_value = ?1 ORDER BY id "
                                        "DESC LIMIT 1",
                                        "decision:" + std::to_string(review.decision_id)));
  return std::optional<ct::ViewDecision>(std::move(review));
}

// The decision on a conversation's latest inbound message as listed, or none when the
// message has no decision or the filters pass over it.
Result<std::optional<ct::DecidedItem>> decided_item(const store::Connection& conn,
                                                    std::int64_t conversation, std::int64_t message,
                                                    ct::DecidedFilter by, bool cc_only) {
  ORVEL_TRY(auto c, sqlx::query(conn,
                                "SELECT category, decided_by, confidence, why, scores_json, "
                                "urgent FROM classification WHERE message_id = ?1",
                                message));
  ORVEL_TRY(bool has, sqlx::step(c));
  if (!has) return std::optional<ct::DecidedItem>{};
  ct::DecidedItem item;
  item.message_id = contract::ids::MessageId(message);
  std::string category = c.column_text(0);
  item.decided_by = decided_by(c.column_text(1));
  // Checked on the mapped value, so "llm" and "ai" both pass here.
  if (by == ct::DecidedFilter::kAi && item.decided_by != ct::DecidedBy::kLlm) {
    return std::optional<ct::DecidedItem>{};
  }
  if (by == ct::DecidedFilter::kRule && item.decided_by != ct::DecidedBy::kRule &&
      item.decided_by != ct::DecidedBy::kVip) {
    return std::optional<ct::DecidedItem>{};
  }
  const auto confidence =
      c.is_null(2) ? std::optional<double>() : std::optional<double>(c.column_double(2));
  const auto why = sqlx::opt_text(c, 3);
  const auto scores = sqlx::opt_text(c, 4);
  const bool urgent = c.column_int64(5) != 0;
  auto addressing = store::ai_gate::addressing(conn, message);
  if (!addressing) return std::unexpected(db::sql(addressing.error()));
  bool personal = true;
  item.owner_role = ct::OwnerRole::kOther;
  // Without addressing the role stays kOther, so a cc-only listing passes over the message.
  if (*addressing) {
    static constexpr std::array kRoles = {ct::OwnerRole::kTo, ct::OwnerRole::kCc,
                                          ct::OwnerRole::kOther};
    // Position 0 is To and 1 is Cc; 2 and above are folded into kOther, which also keeps the index
    // inside the array.
    item.owner_role = kRoles.at(std::min<std::uint8_t>((*addressing)->position, 2));
    if (const auto* skip = std::get_if<core::addressing::Skip>(&(*addressing)->cls)) {
      // Just these three skip reasons mark mail as not personal. A message skipped for another
      // reason can still appear in a cc-only listing.
      personal = skip->reason != "automated" && skip->reason != "bulk mail" &&
                 skip->reason != "mailing list";
    }
  }
  if (cc_only && (item.owner_role != ct::OwnerRole::kCc || !personal)) {
    return std::optional<ct::DecidedItem>{};
  }
  ORVEL_TRY(auto current, sort::current_view(conn, conversation));
  if (!current) return std::optional<ct::DecidedItem>{};
  item.current = *current;
  // Must come before the call to alternatives(), which knows the category as "spam". With
  // "ai_spam" as the picked name, the chosen category would be listed as its own alternative.
  if (category == "ai_spam") category = "spam";
  if (item.decided_by == ct::DecidedBy::kLlm) {
    // Urgency is shown as a view of its own, and only on top of primary. An urgent primary message
    // gets ai_view "urgent", while alternatives() is still given "primary" and so leaves that
    // score out.
    item.ai_view = category == "primary" && urgent ? std::string("urgent") : category;
    if (confidence) item.confidence = std::clamp(static_cast<float>(*confidence), 0.0F, 1.0F);
    item.alternatives = alternatives(scores, category);
  }
  if (why && !base::trim_unicode_space(*why).empty()) item.why = db::short_text(*why, 140);
  ORVEL_TRY(item.review, latest_review(conn, message));
  return std::optional<ct::DecidedItem>(std::move(item));
}

}  // namespace

Result<DecidedPage> decided(const store::Connection& conn, const store::AccountFilter& filter,
                            const ct::LearningDecidedInput& in) {
  // The lower bound of 1 matters further down: a page can only become full with at least one kept
  // item, so kept.back() exists when the cursor is written.
  const std::size_t limit =
      in.limit ? std::clamp<std::size_t>(*in.limit, 1, 200) : static_cast<std::size_t>(100);
  const auto by = in.by.value_or(ct::DecidedFilter::kAll);
  const bool cc_only = in.cc_only.value_or(false);
  std::optional<std::pair<std::int64_t, std::int64_t>> after;
  if (in.cursor) {
    const auto colon = in.cursor->find(':');
    std::optional<std::int64_t> at;
    std::optional<std::int64_t> id;
    if (colon != std::string::npos) {
      at = base::parse_decimal_i64(std::string_view(*in.cursor).substr(0, colon));
      id = base::parse_decimal_i64(std::string_view(*in.cursor).substr(colon + 1));
    }
    if (!at || !id) return std::unexpected(ApiError{ErrorCode::kValidationFailed, "bad cursor"});
    after = {*at, *id};
  }
  const std::string first_sql = decided_sql(filter, by, cc_only, false);
  const std::string next_sql = decided_sql(filter, by, cc_only, true);

  struct Kept {
    ct::DecidedItem item;
    std::int64_t conversation = 0;
    std::int64_t at = 0;
  };
  std::vector<Kept> kept;
  DecidedPage page;
  std::pair<std::int64_t, std::int64_t> from =
      after.value_or(std::pair<std::int64_t, std::int64_t>{});
  bool positioned = after.has_value();
  std::size_t examined = 0;
  bool full = false;
  bool more = true;
  while (more && !full && examined < kExamined) {
    ORVEL_TRY(auto st,
              sqlx::query(conn, positioned ? next_sql : first_sql, from.first, from.second));
    std::vector<std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>> rows;
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      rows.emplace_back(st.column_int64(0), st.column_int64(1), sqlx::opt_int(st, 2));
    }
    // A short batch proves the end of the index. A full one may also be the last, in which case
    // the next query returns no rows and ends the loop.
    more = rows.size() == kBatch;
    for (const auto& [conversation, at, message] : rows) {
      if (examined >= kExamined) break;
      ++examined;
      // Moved for every examined row, before any test can skip it, so the next batch starts after
      // this row even when nothing in the batch was kept.
      from = {at, conversation};
      positioned = true;
      // The index can carry an inbound time while no undeleted inbound message is left to show.
      if (!message) continue;
      ORVEL_TRY(auto found, decided_item(conn, conversation, *message, by, cc_only));
      if (!found) continue;
      ct::DecidedItem& item = *found;
      // Fullness is noticed only when one more match turns up, so a page that ends exactly at the
      // limit with nothing after it gets no cursor.
      if (kept.size() >= limit) {
        full = true;
        break;
      }
      kept.push_back({std::move(item), conversation, at});
    }
  }
  if (full) {
    // Points at the last kept item, not at the extra match. With a limit of 2 and matches A, B and
    // C, the cursor names B and the next page begins with C.
    page.next_cursor = cursor_of(kept.back().at, kept.back().conversation);
  } else if (examined >= kExamined) {
    // Stopped by the examined limit, so the walk resumes after the last row looked at. Such a page
    // may be short or even empty and still have a cursor; the missing cursor marks the end, not
    // the item count.
    page.next_cursor = cursor_of(from.first, from.second);
  }
  for (auto& k : kept) {
    ORVEL_TRY(auto row, db::thread_row(conn, k.conversation));
    // A conversation without a thread row is left out after the limit was applied, so a page can
    // hold fewer items than were kept.
    if (!row) continue;
    k.item.thread = std::move(*row);
    page.items.push_back(std::move(k.item));
  }
  page.rev = contract::wire::Rev(db::rev(conn));
  return page;
}

}  // namespace orvel::triage::teach
