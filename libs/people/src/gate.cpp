// The screener's side of the people library: the senders held by the gate, the decided
// ones, and the approve and block decisions.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/query.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/people/policy.h"
#include "orvel/people/screener.h"
#include "orvel/people/visibility.h"
#include "orvel/store/rev.h"
#include "sqlx.h"

namespace orvel::people::gate {
namespace {

using nlohmann::json;

// The largest value a 32-bit unsigned count can hold.
constexpr std::uint32_t kCountCap = 4294967295U;

// Clamps instead of wrapping: -1 becomes 0 and 5000000000 becomes 4294967295. The comparison is
// made in 64 bits, before the narrowing cast.
std::uint32_t capped_count(std::int64_t n) {
  if (n < 0) return 0;
  return n > static_cast<std::int64_t>(kCountCap) ? kCountCap : static_cast<std::uint32_t>(n);
}

// A revision that cannot be read becomes 0, so it never fails a page that is otherwise complete.
std::int64_t revision_or_zero(const store::Connection& conn) {
  auto rev = store::rev::current(conn);
  return rev ? rev->value() : 0;
}

// One held sender while a page is put together. The walk in list sets the participant and the time
// of its latest held mail; threads and accounts stay empty until the sender is known to be on the
// page.
struct SenderGroup {
  std::int64_t participant = 0;
  std::int64_t latest = 0;
  std::vector<std::int64_t> threads;
  std::vector<std::int64_t> accounts;
};

// The decision's senders: every mailbox visible to the caller, and at least one sender.
Result<std::vector<std::int64_t>> deciding_senders(store::WriteTx& tx,
                                                   const actions::EffectCtx& ctx,
                                                   const actions::ResolvedTarget& target) {
  // The decision is stored per participant, not per account, so it reaches every mailbox that gets
  // mail from this sender. That is why the caller's view of the mailboxes is checked before any
  // sender is looked up.
  ORVEL_TRY_VOID(policy::require_all_mailboxes(tx.conn(), ctx.caller));
  ORVEL_TRY(auto senders, policy::target_senders(tx.conn(), target));
  if (senders.empty()) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "no sender to decide"));
  }
  return senders;
}

// Reports one decision to the caller's hook as a change from the prior value to the new one. The
// account is that of the sender's newest undeleted message, and is left unset when there is none.
// An empty hook counts as success.
Result<void> send_feedback(store::WriteTx& tx, std::int64_t participant, std::string from,
                           std::string to, const FeedbackForward& forward) {
  ORVEL_TRY(auto account,
            sqlx::one_int(tx.conn(),
                          "SELECT account_id FROM v_message WHERE from_participant=?1 "
                          "AND deleted_at IS NULL ORDER BY sent_at DESC LIMIT 1",
                          participant));
  kernel::FeedbackRecord record;
  if (account) record.account_id = contract::ids::AccountId(*account);
  record.participant_id = contract::ids::ParticipantId(participant);
  record.kind = "gate_decision";
  record.from_value = std::move(from);
  record.to_value = std::move(to);
  if (!forward) return {};
  return forward(tx, record);
}

// An address that cannot be encoded becomes null, so one bad sender does not fail the whole page.
json address_json(const store::AddressRef& ref) {
  auto v = contract::to_value(ref);
  return v ? std::move(*v) : json(nullptr);
}

// Both lists share this envelope; nextCursor is always present and is null on the last page.
json page_json(json items, const std::optional<std::string>& next, std::int64_t rev) {
  return {{"items", std::move(items)},
          {"nextCursor", next ? json(*next) : json(nullptr)},
          {"rev", rev}};
}

}  // namespace

// A key that is not a system view is refused, and so is any system view outside this list. A new
// view therefore does not become a route until it is added here.
bool is_route(std::string_view view_key) {
  auto view = contract::enums::ViewKey(std::string(view_key)).as_system();
  if (!view) return false;
  using V = contract::enums::SystemView;
  switch (*view) {
    case V::kPrimary:
    case V::kNotifications:
    case V::kPaperTrail:
    case V::kBullshit:
    case V::kDeliveries:
    case V::kOther:
      return true;
    default:
      return false;
  }
}

// Builds a page in three steps: walk the held conversations to find the senders, load the threads
// of those on the page, then fill in counts, latest row and address. The order is latest held mail
// first, then the higher participant id, and the cursor holds those two values.
Result<Page<GateEntry>> list(const store::Connection& conn, const store::AccountFilter& accounts,
                             const std::optional<std::string>& cursor, std::uint32_t page_size) {
  std::vector<SenderGroup> groups;
  const std::string in_accounts = accounts.clause("account_id");
  std::optional<std::pair<std::int64_t, std::int64_t>> after;
  // A cursor that does not parse leaves this empty, which gives the first page.
  if (cursor) after = db::parse_cursor(*cursor);
  // A filter that allows no account sees nothing (and the forced index has no plan for it).
  if (in_accounts != "0") {
    // The walk starts at the cursor, newest first; a sender's first row there is its latest
    // unless it has newer held mail, which put it on an earlier page. It stops once the
    // page, one more sender, and every sender tied with that one are known.
    std::unordered_set<std::int64_t> seen;
    // The bound is inclusive because senders tied with the cursor's time may still be due; the
    // loop sorts out which. INDEXED BY makes SQLite fail the statement if it cannot use ci_gated,
    // so a change to that index or to these conditions must keep the two in step.
    const std::string walk_sql =
        "SELECT from_participant, last_message_at FROM conv_index INDEXED BY ci_gated WHERE "
        "placement='gated' AND from_participant IS NOT NULL AND " +
        in_accounts +
        " AND last_message_at <= ?1 ORDER BY last_message_at DESC, "
        "conversation_id DESC";
    ORVEL_TRY(auto st,
              sqlx::query(conn, walk_sql,
                          after ? after->first : std::numeric_limits<std::int64_t>::max()));
    // Asks whether a sender has held mail newer than the cursor, which the walk cannot see because
    // it starts at the cursor.
    const std::string newer_sql =
        "SELECT EXISTS(SELECT 1 FROM v_conv_index WHERE from_participant=?1 AND "
        "placement='gated' AND last_message_at > ?2 AND " +
        in_accounts + ")";
    std::optional<std::int64_t> boundary;
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      const std::int64_t p = st.column_int64(0);
      const std::int64_t at = st.column_int64(1);
      // Rows at the boundary time are still read, since a tied sender with a higher id may belong
      // before the one that set it.
      if (boundary && at < *boundary) break;
      // A sender is judged on its first row only. It is marked as seen before the cursor checks,
      // so one skipped there cannot come back through an older conversation.
      if (!seen.insert(p).second) continue;
      if (after) {
        // At the cursor's own time, ids from the cursor's upwards were already shown, because ties
        // run from high to low.
        if (at == after->first && p >= after->second) continue;
        ORVEL_TRY(auto newer, sqlx::one_int(conn, newer_sql, p, after->first));
        if (newer.value_or(0) != 0) continue;
      }
      groups.push_back({p, at, {}, {}});
      // Set once, by the first sender beyond the page. With a page size of 2 and senders 5 at 90,
      // 3 at 80 and 9 at 80, the third sets the boundary to 80.
      if (!boundary && groups.size() > page_size) boundary = at;
    }
  }
  // The walk orders ties by conversation, the page by participant. In that example the sort gives
  // 5, 9, 3, so the page holds 5 and 9 with cursor (80, 9), and the next page skips 9 and starts
  // with 3.
  std::stable_sort(groups.begin(), groups.end(), [](const SenderGroup& a, const SenderGroup& b) {
    return a.latest != b.latest ? a.latest > b.latest : a.participant > b.participant;
  });
  // One sender past the page is kept, only to show that another page follows.
  if (groups.size() > static_cast<std::size_t>(page_size) + 1) groups.resize(page_size + 1);
  const std::string threads_sql =
      "SELECT conversation_id, account_id FROM v_conv_index WHERE from_participant=?1 AND "
      "placement='gated' AND " +
      in_accounts + " ORDER BY last_message_at DESC, conversation_id DESC";
  // The extra sender gets no threads, as it is never turned into an entry.
  for (std::size_t i = 0; i < groups.size() && i < page_size; ++i) {
    auto& g = groups[i];
    ORVEL_TRY(auto st, sqlx::query(conn, threads_sql, g.participant));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      g.threads.push_back(st.column_int64(0));
      const std::int64_t account = st.column_int64(1);
      if (std::find(g.accounts.begin(), g.accounts.end(), account) == g.accounts.end()) {
        g.accounts.push_back(account);
      }
    }
    // The walk found held mail for this sender, so finding none here means the two reads disagree.
    // It also guards the use of the first thread further down.
    if (g.threads.empty())
      return std::unexpected(ApiError(ErrorCode::kInternal, "gated rows missing"));
  }

  Page<GateEntry> page;
  const std::string counts_sql =
      "SELECT MIN(sent_at), COUNT(*) FROM v_message WHERE from_participant=?1 AND deleted_at IS "
      "NULL AND " +
      accounts.clause("account_id");
  // Reaching the extra sender ends the loop and sets the cursor from the last entry added. If the
  // senders run out first, no cursor is set.
  for (auto& g : groups) {
    if (page.items.size() >= page_size) {
      const auto& last = page.items.back();
      page.next_cursor = db::cursor(last.latest.last_message_at.value(), last.participant_id);
      break;
    }
    GateEntry e;
    e.participant_id = g.participant;
    // Accounts were gathered in order of their newest thread; sorting gives the caller a stable
    // ascending order.
    std::sort(g.accounts.begin(), g.accounts.end());
    e.account_ids = std::move(g.accounts);
    e.thread_ids = std::move(g.threads);
    {
      ORVEL_TRY(auto st, sqlx::query(conn, counts_sql, g.participant));
      ORVEL_TRY(bool row, sqlx::step(st));
      // MIN is NULL when the sender has no undeleted messages; the time of its latest held mail is
      // used then.
      e.first_seen_at = row && !st.is_null(0) ? st.column_int64(0) : g.latest;
      e.message_count = row ? capped_count(st.column_int64(1)) : 0;
    }
    // Threads were read newest first, so the front one is the sender's latest.
    ORVEL_TRY(auto latest, rows::thread_row(conn, e.thread_ids.front()));
    if (!latest) return std::unexpected(ApiError(ErrorCode::kInternal, "projection row missing"));
    e.latest = std::move(*latest);
    ORVEL_TRY(e.sender, detail::sender_ref(conn, g.participant));
    page.items.push_back(std::move(e));
  }
  page.rev = revision_or_zero(conn);
  return page;
}

// Finds the action that last wrote one field of a sender's policy. The entity key is stored as
// text, hence the conversion of the id.
Result<std::optional<contract::ids::ActionId>> last_action(const store::Connection& conn,
                                                           std::int64_t participant, SField field) {
  ORVEL_TRY(auto text, sqlx::one_text(conn,
                                      "SELECT last_action_id FROM v_field_version WHERE "
                                      "entity='sender_policy' AND entity_key=?1 AND field=?2",
                                      std::to_string(participant), column(field)));
  return detail::action_id_of(text);
}

Result<Page<GateHistoryEntry>> history(const store::Connection& conn,
                                       const store::AccountFilter& accounts,
                                       const std::optional<std::string>& cursor,
                                       std::uint32_t page_size) {
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  std::pair<std::int64_t, std::int64_t> after{kTop, kTop};
  if (cursor) {
    if (auto parsed = db::parse_cursor(*cursor)) after = *parsed;
  }
  // The query has no LIMIT because visibility is checked row by row in the loop, and a limit could
  // run out on senders the caller may not see. A decision without its own time is placed by when
  // the row was updated.
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT participant_id, gate_decision, route_view, COALESCE(decided_at, "
                        "updated_at) AS at FROM sender_policy WHERE gate_decision <> 'none' AND "
                        "(at < ?1 OR (at = ?1 AND participant_id < ?2)) "
                        "ORDER BY at DESC, participant_id DESC",
                        after.first, after.second));
  Page<GateHistoryEntry> page;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const std::int64_t p = st.column_int64(0);
    ORVEL_TRY(bool seen, visible(conn, accounts, p));
    // A hidden sender takes no place on the page and does not cause a next cursor.
    if (!seen) continue;
    // Reached only by a visible sender beyond a full page, so a cursor promises at least one more
    // entry at this moment.
    if (page.items.size() >= page_size) {
      const auto& last = page.items.back();
      page.next_cursor = db::cursor(last.decided_at, last.participant_id);
      break;
    }
    GateHistoryEntry e;
    e.participant_id = p;
    e.decision = parse_gate_decision(st.column_text(1)).value_or(GateDecision::kNone);
    e.route = sqlx::opt_text(st, 2);
    e.decided_at = st.column_int64(3);
    ORVEL_TRY(e.sender, detail::sender_ref(conn, p));
    // Approving and blocking both write the decided-at field, so its last writer is the action
    // behind the decision shown.
    ORVEL_TRY(e.action_id, last_action(conn, p, SField::kDecidedAt));
    page.items.push_back(std::move(e));
  }
  page.rev = revision_or_zero(conn);
  return page;
}

// A sender with no policy row counts as "none", the same value that history leaves out.
Result<std::string> current_decision(const store::Connection& conn, std::int64_t participant) {
  ORVEL_TRY(auto text, sqlx::one_text(conn,
                                      "SELECT gate_decision FROM sender_policy WHERE "
                                      "participant_id=?1",
                                      participant));
  return text.value_or("none");
}

// Approves every sender of the target and sends their mail to one route. The route is checked
// before anything is written. An error stops the loop at once, with the writes for earlier senders
// already made in tx.
Result<void> apply_approve(store::WriteTx& tx, const actions::EffectCtx& ctx,
                           const actions::ResolvedTarget& target, std::string_view route,
                           kernel::EffectLog& log, const FeedbackForward& forward) {
  if (!is_route(route)) {
    // The system's own text names five of the six routes; "other" is accepted as well.
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed,
                 "gate route must be primary, notifications, deliveries, paper_trail or bullshit"));
  }
  ORVEL_TRY(auto senders, deciding_senders(tx, ctx, target));
  for (auto p : senders) {
    // Must be read before the writes below, or the feedback would give the new decision as the old
    // one.
    ORVEL_TRY(auto prior, current_decision(tx.conn(), p));
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kGateDecision, "approved", &log));
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kRouteView, std::string(route), &log));
    // Approval lifts an earlier block as well; otherwise the sender would be approved and blocked
    // at once.
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kBlocked, 0, &log));
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kDecidedAt, ctx.now, &log));
    // The route is part of the reported value, as in "approved:primary", so approving again with
    // another route shows up as a change.
    ORVEL_TRY_VOID(
        send_feedback(tx, p, std::move(prior), "approved:" + std::string(route), forward));
  }
  return {};
}

// Mirrors apply_approve, but clears the route and also takes away VIP standing. Approval does not
// touch VIP, so approving the sender later does not bring it back.
Result<void> apply_block(store::WriteTx& tx, const actions::EffectCtx& ctx,
                         const actions::ResolvedTarget& target, kernel::EffectLog& log,
                         const FeedbackForward& forward) {
  ORVEL_TRY(auto senders, deciding_senders(tx, ctx, target));
  for (auto p : senders) {
    ORVEL_TRY(auto prior, current_decision(tx.conn(), p));
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kGateDecision, "blocked", &log));
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kRouteView, nullptr, &log));
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kBlocked, 1, &log));
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kVip, 0, &log));
    ORVEL_TRY_VOID(policy::set_sender(tx, p, SField::kDecidedAt, ctx.now, &log));
    ORVEL_TRY_VOID(send_feedback(tx, p, std::move(prior), "blocked", forward));
  }
  return {};
}

// Returns a Result because encoding a thread row can fail, and one failure fails the page. The
// history version below has no such step and returns plain JSON.
Result<json> to_json(const Page<GateEntry>& page) {
  json items = json::array();
  for (const auto& e : page.items) {
    ORVEL_TRY(auto latest, contract::encode_output(e.latest));
    items.push_back({{"participantId", e.participant_id},
                     {"sender", address_json(e.sender)},
                     {"firstSeenAt", e.first_seen_at},
                     {"messageCount", e.message_count},
                     {"threadIds", e.thread_ids},
                     {"latest", std::move(latest)},
                     {"accountIds", e.account_ids}});
  }
  return page_json(std::move(items), page.next_cursor, page.rev);
}

json to_json(const Page<GateHistoryEntry>& page) {
  json items = json::array();
  for (const auto& e : page.items) {
    items.push_back({{"participantId", e.participant_id},
                     {"sender", address_json(e.sender)},
                     {"decision", gate_decision_text(e.decision)},
                     {"route", e.route ? json(*e.route) : json(nullptr)},
                     {"decidedAt", e.decided_at},
                     {"actionId", e.action_id ? json(e.action_id->to_string()) : json(nullptr)}});
  }
  return page_json(std::move(items), page.next_cursor, page.rev);
}

}  // namespace orvel::people::gate
