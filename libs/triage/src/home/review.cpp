/*
 * Builds the list of pending things that wait for the user's decision. list() reads the newest
 * pending suggestion ids in the chosen accounts, loads each row, drops those that visible() finds
 * switched off and turns the rest into review items gathered by group. Pending approvals come from
 * a second table and join the same groups after the suggestions. One VisibilityMemo serves a whole
 * call, so settings are looked up once per account and question. The total is worked out beside
 * the groups, because a full page does not show how many rows lie behind it.
 */
#include "orvel/triage/review.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/saturating.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/triage/db.h"
#include "stmt.h"

namespace orvel::triage::suggestions {

namespace {

namespace act = contract::actions;
namespace ct = contract::types::triage;
using contract::ai_features::AiFeature;
using contract::enums::Origin;
using Tag = act::ActionKindTag;

// visible() compares a stored reason with this text exactly, so a new wording, even another dash,
// would stop matching rows already written with it.
constexpr std::string_view kDeliveredWhy = "Delivered \u2014 nothing left to wait for";
// The limit handed to short_text for an approval's reason, equal to the 140 that propose_marked
// uses for a suggestion's.
constexpr std::size_t kReviewWhy = 140;

// The names of ai.suggestionKinds; an action named outside it always shows.
constexpr std::string_view kSwitchedKinds[] = {"archive", "snooze",      "spam", "trash",
                                               "block",   "unsubscribe", "rsvp"};

// Maps an action to the name of its switch. The three block variants share one switch, and nullopt
// means there is none, so visible() shows the row. Recategorize gives "category", which is not in
// kSwitchedKinds and therefore shows as well.
std::optional<std::string_view> switch_name(Tag tag) {
  switch (tag) {
    case Tag::kArchive:
      return "archive";
    case Tag::kTrash:
      return "trash";
    case Tag::kSpam:
      return "spam";
    case Tag::kSpamBlock:
    case Tag::kBlock:
    case Tag::kGateBlock:
      return "block";
    case Tag::kSnooze:
      return "snooze";
    case Tag::kUnsubscribe:
      return "unsubscribe";
    case Tag::kRsvp:
      return "rsvp";
    case Tag::kRecategorize:
      return "category";
    default:
      return std::nullopt;
  }
}

// The switch has no default so that a compiler can warn about a new kind; the return below it
// catches a value outside the enum.
ct::ReviewGroupKind group_of(SuggestionKind kind) {
  switch (kind) {
    case SuggestionKind::kRecategorize:
      return ct::ReviewGroupKind::kRecategorize;
    case SuggestionKind::kCreateSenderRule:
      return ct::ReviewGroupKind::kSenderRules;
    case SuggestionKind::kContactMerge:
      return ct::ReviewGroupKind::kContacts;
    case SuggestionKind::kKnowledge:
      return ct::ReviewGroupKind::kKnowledge;
    case SuggestionKind::kWorkflowApproval:
      return ct::ReviewGroupKind::kWorkflowApprovals;
    case SuggestionKind::kMcpSend:
      return ct::ReviewGroupKind::kMcpSends;
    case SuggestionKind::kAction:
    case SuggestionKind::kReply:
      return ct::ReviewGroupKind::kSuggestions;
  }
  return ct::ReviewGroupKind::kSuggestions;
}

// JSON has no number for NaN or infinity, so such a confidence is left out of the item.
std::optional<float> finite(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t capped(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The open draft a reply suggestion offers; none once it is sent, discarded or gone.
Result<std::optional<contract::ids::DraftId>> open_draft(const store::Connection& conn,
                                                         const std::optional<std::string>& id) {
  using Out = std::optional<contract::ids::DraftId>;
  if (!id) return Out{};
  ORVEL_TRY(auto state, sqlx::one_text(conn, "SELECT state FROM v_draft WHERE id = ?1", *id));
  if (!state || (*state != "editing" && *state != "ai_proposed" && *state != "conflict_copy")) {
    return Out{};
  }
  // An id that is not a UUID gives no draft rather than an error, so one odd row does not fail the
  // whole list.
  auto uuid = contract::Uuid::parse(*id);
  if (!uuid) return Out{};
  return Out(contract::ids::DraftId(*uuid));
}

// Why the contacts of a merge suggestion look like one person, as contact enrichment
// recorded it for each of them.
Result<std::optional<ct::ContactMergeProposal>> merge_of(const store::Connection& conn,
                                                         const StoredSuggestion& row) {
  using Out = std::optional<ct::ContactMergeProposal>;
  // The target is kept in a local because get_if returns a pointer into it. A row without a
  // contacts target or without a merge action gives no proposal and no error.
  const auto target = row.target();
  const auto* contacts = target ? std::get_if<act::target::Contacts>(&*target) : nullptr;
  const auto* merge = row.params ? std::get_if<act::kind::ContactMerge>(&*row.params) : nullptr;
  if (contacts == nullptr || merge == nullptr) return Out{};
  ct::ContactMergeProposal out;
  out.from = contacts->contact_ids;
  out.into = merge->into;
  // JSON object keys are text, so a merge into contact 42 looks for its reasons under "42".
  const std::string into = std::to_string(merge->into.value());
  for (const auto& contact : contacts->contact_ids) {
    ORVEL_TRY(auto stored,
              sqlx::one_text(conn, "SELECT provenance_json FROM v_contact WHERE id = ?1",
                             contact.value()));
    // From here on, a contact whose record is missing or has an unexpected shape is skipped, and
    // the other contacts still contribute their reasons.
    if (!stored) continue;
    // The shared reader, not SQLite's: a copy SQLite would still take (a NUL after the text,
    // nesting past the budget) is not JSON and vouches for no reason.
    const auto provenance = contract::parse_json(*stored);
    if (!provenance || !provenance->is_object()) continue;
    const auto why = provenance->find("merge_why");
    if (why == provenance->end() || !why->is_object()) continue;
    const auto found = why->find(into);
    if (found == why->end()) continue;
    // A list kept as text or as the list itself, as a path lookup hands either back.
    const std::string text = found->is_string() ? found->get<std::string>() : found->dump();
    auto reasons = contract::from_text<std::vector<ct::MergeReason>>(text);
    if (!reasons) continue;
    // Each reason is kept once, in the order first met: two contacts that share a reason add it a
    // single time.
    for (auto reason : *reasons) {
      if (std::ranges::find(out.reasons, reason) == out.reasons.end())
        out.reasons.push_back(reason);
    }
  }
  // The fallback applies when no contact gave a reason: a row whose text starts with "AI:" then
  // gets kAi alone. Recorded reasons win over the text.
  if (out.reasons.empty() && row.why.size() >= 3 && row.why.starts_with("AI:")) {
    out.reasons.push_back(ct::MergeReason::kAi);
  }
  return Out(std::move(out));
}

// The account's settings as it sees them: the global value with the account's laid over.
contract::ai_features::SettingsReader settings_of(const store::Connection& conn,
                                                  std::int64_t account) {
  // The reader holds the connection by reference and the account by copy, so it must not outlive
  // the connection.
  return [&conn, account](std::string_view key) { return db::setting_for(conn, account, key); };
}

// The two enums are matched by number and must list the same kinds in the same order; a kind
// inserted in one of them would relabel those after it.
ct::SuggestionKind item_kind(SuggestionKind kind) {
  return static_cast<ct::SuggestionKind>(static_cast<std::uint8_t>(kind));
}

Result<ct::ReviewItem> suggestion_item(const store::Connection& conn,
                                       const store::AccountFilter& filter,
                                       const StoredSuggestion& row) {
  ct::ReviewItem item;
  item.suggestion_id = contract::ids::SuggestionId(row.id);
  item.kind = item_kind(row.kind);
  if (row.conversation_id) {
    ORVEL_TRY(item.thread, db::thread_row(conn, *row.conversation_id));
  }
  // A reply's stored action is not offered, since resolve() refuses replies and sends the user to
  // the draft instead.
  if (row.kind != SuggestionKind::kReply) item.proposed = row.params;
  ORVEL_TRY(item.draft_id, open_draft(conn, row.draft_id));
  item.why = row.why;
  item.confidence = finite(row.confidence);
  // Workflow approvals and MCP sends did not come from a model proposal, so they get their own
  // origins; the other kinds are marked as AI.
  item.origin = row.kind == SuggestionKind::kWorkflowApproval ? Origin::kWorkflow
                : row.kind == SuggestionKind::kMcpSend        ? Origin::kSystem
                                                              : Origin::kAi;
  item.created_at = contract::wire::Ts(row.created_at);
  item.account_id = contract::ids::AccountId(row.account_id);
  if (row.kind == SuggestionKind::kContactMerge) {
    ORVEL_TRY(item.contact_merge, merge_of(conn, row));
  }
  // The filter goes along so that the counts and examples of a rule cover the caller's accounts
  // alone.
  ORVEL_TRY(item.detail, suggestion_detail::detail(conn, filter, row));
  return item;
}

// The pending approvals of the caller's accounts and those tied to none, newest first.
Result<std::vector<ct::ReviewItem>> approval_items(const store::Connection& conn,
                                                   const store::AccountFilter& filter) {
  // The parentheses around the account test matter: AND binds tighter than OR, so without them a
  // row in the caller's accounts would pass whatever its state or kind.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, kind, account_id, created_at, summary_json FROM "
                                 "v_approval WHERE state = 'pending' AND kind IN ('mcp_send', "
                                 "'workflow_step', 'external_write') AND (account_id IS NULL OR " +
                                     filter.clause("account_id") +
                                     ") ORDER BY created_at DESC, id DESC LIMIT ?1",
                                 kListedApprovals));
  std::vector<ct::ReviewItem> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    ct::ReviewItem item;
    const bool mcp = st.column_text(1) == "mcp_send";
    // Both workflow_step and external_write end up as workflow approvals; mcp_send is the one kind
    // set apart.
    item.kind = mcp ? ct::SuggestionKind::kMcpSend : ct::SuggestionKind::kWorkflowApproval;
    item.origin = mcp ? Origin::kSystem : Origin::kWorkflow;
    // Approvals have no score in the row, so they get full confidence.
    item.confidence = 1.0F;
    item.created_at = contract::wire::Ts(st.column_int64(3));
    if (auto uuid = contract::Uuid::parse(st.column_text(0))) {
      item.approval_id = contract::ids::ApprovalId(*uuid);
    }
    if (auto account = sqlx::opt_int(st, 2)) item.account_id = contract::ids::AccountId(*account);
    // A summary that does not parse becomes a JSON null, which costs the item its reason and
    // thread but keeps it in the list.
    const auto summary = contract::parse_json(st.column_text(4)).value_or(nlohmann::json());
    if (summary.is_object()) {
      // "summary" is read when the "title" key is absent. A title that is present but not a string
      // therefore leaves the reason empty.
      auto text = summary.find("title");
      if (text == summary.end()) text = summary.find("summary");
      if (text != summary.end() && text->is_string()) {
        item.why = db::short_text(text->get<std::string>(), kReviewWhy);
      }
      auto thread = summary.find("threadId");
      if (thread != summary.end()) {
        if (const auto id = contract::json_i64(*thread)) {
          ORVEL_TRY(item.thread, db::thread_row(conn, *id));
        }
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Adds the item to its group and creates the group on first use, so no group is empty. Items keep
// the order in which they arrive.
void place(std::vector<ct::ReviewGroup>& groups, ct::ReviewGroupKind kind, ct::ReviewItem item) {
  auto found = std::ranges::find(groups, kind, &ct::ReviewGroup::kind);
  if (found == groups.end()) {
    groups.push_back({kind, {}});
    // push_back may move the groups to new storage, so the iterator is taken again.
    found = std::prev(groups.end());
  }
  found->items.push_back(std::move(item));
}

}  // namespace

// The answer is kept for the life of the memo, and a setting changed meanwhile is not seen. The
// "feature:" prefix keeps these keys apart from the "kind:" and "track" keys in the same map.
bool VisibilityMemo::feature(const store::Connection& conn, std::int64_t account,
                             AiFeature feature) {
  auto key = std::pair(account, "feature:" + std::to_string(static_cast<int>(feature)));
  auto found = answers_.find(key);
  if (found != answers_.end()) return found->second;
  const bool on = contract::ai_features::enabled(feature, settings_of(conn, account));
  answers_.emplace(std::move(key), on);
  return on;
}

bool VisibilityMemo::kind(const store::Connection& conn, std::int64_t account,
                          std::string_view name) {
  auto key = std::pair(account, "kind:" + std::string(name));
  auto found = answers_.find(key);
  if (found != answers_.end()) return found->second;
  const bool on = contract::ai_features::suggestion_kind_enabled(name, settings_of(conn, account));
  answers_.emplace(std::move(key), on);
  return on;
}

// There is one tracking answer per account, so the key needs no further part.
bool VisibilityMemo::tracking(const store::Connection& conn, std::int64_t account) {
  auto key = std::pair(account, std::string("track"));
  auto found = answers_.find(key);
  if (found != answers_.end()) return found->second;
  const bool on = contract::ai_features::auto_track_on(settings_of(conn, account));
  answers_.emplace(std::move(key), on);
  return on;
}

// Decides whether a pending row is shown under its account's settings. It changes nothing in the
// row: a hidden suggestion stays pending and shows again once its switch is on.
bool visible(const store::Connection& conn, const StoredSuggestion& row, VisibilityMemo& memo) {
  const std::int64_t account = row.account_id;
  switch (row.kind) {
    case SuggestionKind::kRecategorize:
      return memo.feature(conn, account, AiFeature::kCategorize);
    case SuggestionKind::kKnowledge:
      return memo.feature(conn, account, AiFeature::kKnowledge);
    case SuggestionKind::kReply:
      return memo.feature(conn, account, AiFeature::kPrepareDrafts);
    // No switch is consulted for these kinds, so they always show.
    case SuggestionKind::kCreateSenderRule:
    case SuggestionKind::kContactMerge:
    case SuggestionKind::kWorkflowApproval:
    case SuggestionKind::kMcpSend:
      return true;
    case SuggestionKind::kAction:
      break;
  }
  // Tested before the action is looked at, so a delivery row follows the categorize feature
  // whatever action it carries, even none.
  if (row.why == kDeliveredWhy) return memo.feature(conn, account, AiFeature::kCategorize);
  // Without a readable action there is no switch to ask about, and the row stays visible.
  if (!row.params) return true;
  const Tag tag = act::tag_of(*row.params);
  if (tag == Tag::kTrack) return memo.tracking(conn, account);
  const auto name = switch_name(tag);
  if (!name || std::ranges::find(kSwitchedKinds, *name) == std::end(kSwitchedKinds)) return true;
  return memo.kind(conn, account, *name);
}

Result<ct::ReviewList> list(const store::Connection& conn, const store::AccountFilter& filter,
                            const ct::ReviewListInput& input) {
  std::optional<std::vector<std::int64_t>> requested;
  // An absent account list stays nullopt, which keeps it distinct from a list that is present but
  // empty.
  if (input.account_ids) {
    requested.emplace();
    for (const auto& a : *input.account_ids) requested->push_back(a.value());
  }
  const auto accounts = db::narrowed(filter, requested);
  const std::string scope = accounts.clause("account_id");
  // The limit counts pending rows before visible() is asked, so a full page may show fewer items
  // than it read.
  ORVEL_TRY(auto ids, sqlx::ints(conn,
                                 "SELECT id FROM suggestion WHERE status = 'pending' AND " + scope +
                                     " ORDER BY created_at DESC, id DESC LIMIT ?1",
                                 kListedSuggestions));
  VisibilityMemo memo;
  std::vector<ct::ReviewGroup> groups;
  std::uint64_t shown = 0;
  for (const std::int64_t id : ids) {
    ORVEL_TRY(auto row, get(conn, id));
    if (!row || !visible(conn, *row, memo)) continue;
    ++shown;
    ORVEL_TRY(auto item, suggestion_item(conn, accounts, *row));
    place(groups, group_of(row->kind), std::move(item));
  }
  // Below the limit the page holds every pending row, so the visible ones are the count: 3 ids
  // with 1 hidden give 2. At the limit the rows beyond the page are unknown, and count(*) over the
  // same scope takes over without a visibility test.
  std::uint64_t suggested = shown;
  if (static_cast<std::int64_t>(ids.size()) >= kListedSuggestions) {
    ORVEL_TRY(auto all, sqlx::one_int(conn,
                                      "SELECT count(*) FROM suggestion WHERE status = 'pending' "
                                      "AND " +
                                          scope));
    suggested = static_cast<std::uint64_t>(std::max<std::int64_t>(all.value_or(0), 0));
  }
  ORVEL_TRY(auto approvals, approval_items(conn, accounts));
  // The suggestions of the two approval kinds sit in the same groups and are counted already:
  // the approvals are what the total adds.
  std::uint64_t total = base::sat_add(suggested, static_cast<std::uint64_t>(approvals.size()));
  for (auto& item : approvals) {
    const auto kind = item.kind == ct::SuggestionKind::kMcpSend
                          ? ct::ReviewGroupKind::kMcpSends
                          : ct::ReviewGroupKind::kWorkflowApprovals;
    place(groups, kind, std::move(item));
  }
  // With a group filter the total is counted again from the items that remain, so it covers listed
  // items only. An empty filter list removes every group and gives 0.
  if (input.groups) {
    std::erase_if(groups, [&](const ct::ReviewGroup& g) {
      return std::ranges::find(*input.groups, g.kind) == input.groups->end();
    });
    total = 0;
    for (const auto& g : groups) total += g.items.size();
  }
  // Groups were created in order of first arrival; sorting by the enum's value gives them a fixed
  // order and leaves the items inside untouched.
  std::ranges::stable_sort(groups, {}, &ct::ReviewGroup::kind);
  ct::ReviewList out;
  out.groups = std::move(groups);
  out.total = capped(total);
  out.rev = contract::wire::Rev(db::rev(conn));
  return out;
}

}  // namespace orvel::triage::suggestions
