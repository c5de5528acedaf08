/*
 * Binds each triage operation name to the code that runs it and hands the result to the kernel
 * registry. A constant table gives every operation its topics and description, a second list gives
 * the same names an adder function, and register_operations joins the two by name. Most bodies
 * here are thin: they take the accounts, clock and time zone from the call and pass them to a
 * domain function on a read connection or a write transaction. The coroutine bodies open the store
 * themselves and run their own jobs, so they copy what a job needs before starting it. Errors
 * travel back as values through the ORVEL_TRY macros.
 */
#include "orvel/triage/ops.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "ops/ops_bodies.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/core/time.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/db.h"
#include "orvel/triage/digest.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/home.h"
#include "orvel/triage/meeting.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/senders.h"
#include "orvel/triage/todos.h"
#include "stmt.h"

namespace orvel::triage::ops {
namespace {

namespace ct = contract::types::triage;
namespace cx = contract::types::extraction;
using contract::types::common::AccountScope;
using contract::wire::Empty;
using kernel::ApiResult;
using kernel::frame::Call;
using Json = nlohmann::json;

// These aliases keep the rows of kTable short. In a row, the number after a topic list repeats the
// length of that list, so adding or removing a topic means changing the number as well:
// review.acceptMany names eight topics and says 8.
constexpr kernel::Topic kThread = kernel::Topic::kThread;
constexpr kernel::Topic kMessage = kernel::Topic::kMessage;
constexpr kernel::Topic kLabel = kernel::Topic::kLabel;
constexpr kernel::Topic kAccount = kernel::Topic::kAccount;
constexpr kernel::Topic kDraft = kernel::Topic::kDraft;
constexpr kernel::Topic kSuggestion = kernel::Topic::kSuggestion;
constexpr kernel::Topic kView = kernel::Topic::kView;
constexpr kernel::Topic kContact = kernel::Topic::kContact;
constexpr kernel::Topic kSetting = kernel::Topic::kSetting;
constexpr kernel::Topic kLlm = kernel::Topic::kLlm;
constexpr kernel::Topic kKnowledge = kernel::Topic::kKnowledge;
constexpr kernel::Topic kApproval = kernel::Topic::kApproval;

// name, reads, read count, writes, write count, description; in registration order.
constexpr std::array kTable = std::to_array<kernel::catalogue::OwnRow>({
    {"review.list",
     {kSuggestion, kApproval},
     2,
     {},
     0,
     "Review queue (suggestions, workflow approvals, MCP sends), grouped."},
    {"review.acceptMany",
     {},
     0,
     {kSuggestion, kThread, kMessage, kLabel, kContact, kView, kKnowledge, kDraft},
     8,
     "Accept suggestions one by one or in bulk (one `AcceptSuggestion` action each)."},
    {"review.rejectMany", {}, 0, {kSuggestion}, 1, "Reject suggestions (feedback recorded)."},
    {"rule.list", {kView}, 1, {}, 0, "Sender/rule routes incl. learned ones."},
    {"rule.upsert", {}, 0, {kView, kThread}, 2, "Create or update a rule (journaled `RuleEdit`)."},
    {"rule.preview",
     {kView, kThread},
     2,
     {},
     0,
     "How many Inbox conversations a rule would move now; asked before offering to apply it "
     "to past mail."},
    {"rule.delete", {}, 0, {kView}, 1, "Delete a rule (journaled `RuleEdit`)."},
    {"otp.list",
     {kMessage, kThread},
     2,
     {},
     0,
     "The current strip of one-time codes and sign-in links; only codes of conversations in "
     "the Inbox are listed, so marking one done (or undoing that) refreshes the strip."},
    {"home.brief",
     {kThread, kSuggestion, kMessage, kAccount, kDraft, kSetting},
     6,
     {},
     0,
     "Deterministic Home brief (important emails, todos, replies, digest, meetings, tracking, "
     "back today)."},
    {"home.meeting",
     {kThread, kMessage, kAccount},
     3,
     {},
     0,
     "The Home card of one meeting: a calendar event, or the meeting of a conversation."},
    {"todo.list", {kThread}, 1, {}, 0, "AI to-dos."},
    {"todo.update", {}, 0, {kThread}, 1, "Complete/edit a to-do."},
    {"digest.get", {kThread}, 1, {}, 0, "Bullshit digest (latest or by id)."},
    {"digest.markSeen", {}, 0, {kThread}, 1, "Mark a digest seen."},
    {"digest.archive",
     {},
     0,
     {kThread, kMessage},
     2,
     "\"Archive all\" on a digest: one journaled `Archive` of exactly its stored messages "
     "(undoable), the digest marked archived in the same transaction."},
    {"paper.get", {kMessage}, 1, {}, 0, "Paper-trail fields of a message."},
    {"paper.update",
     {},
     0,
     {kMessage},
     1,
     "Edit paper-trail fields (validated: ISO currency, minor units, dates)."},
    {"view.preview",
     {kThread},
     1,
     {kLlm},
     1,
     "Preview a prompt view over ~20 recent Inbox messages, with cost estimate."},
    {"rule.addMany",
     {},
     0,
     {kView, kThread},
     2,
     "Add addresses or domains to one view's sender list, one journaled `RuleEdit` per added "
     "or moved entry; an entry listed for another view moves here (the last list wins)."},
    {"rule.fromDecisions",
     {kView, kThread},
     2,
     {},
     0,
     "The senders whose past view decisions point at a view, to turn into list entries."},
    {"review.acceptAlways",
     {},
     0,
     {kSuggestion, kThread, kMessage, kView},
     4,
     "Accept a \"move to view\" suggestion and route its sender (or List-Id) to that view "
     "from now on."},
    {"sort.queue",
     {kThread, kView},
     2,
     {},
     0,
     "The latest Inbox conversations for a hand-sorting session."},
    {"sort.decide",
     {},
     0,
     {kThread, kMessage, kSuggestion, kView},
     4,
     "Put one conversation into a view (moved when it was elsewhere; the decision is kept)."},
    {"sort.undo",
     {},
     0,
     {kThread, kMessage, kSuggestion, kView},
     4,
     "Take back one sort-session decision and its move."},
    {"learning.decided",
     {kThread, kView, kSuggestion},
     3,
     {},
     0,
     "Teach AI, categories: conversations the AI or a rule placed, newest first, each with "
     "the model's pick and the views it leaned to, the owner's place among the recipients "
     "and his latest decision with its comment; a choice goes through sort.decide with "
     "source \"review\"."},
    {"learning.status",
     {kView, kSuggestion},
     2,
     {},
     0,
     "Decisions, agreement with the model and the last learning run."},
    {"learning.propose",
     {kView},
     1,
     {kLlm, kSuggestion},
     2,
     "Ask the model for new \"What views mean to me\" notes and sender lists, one call per "
     "context group; the answer is a pending views proposal that changes nothing until it "
     "is accepted."},
    {"todoLearning.status",
     {kThread, kSuggestion},
     2,
     {},
     0,
     "Corrections of AI to-dos and the last to-do learning run."},
    {"todoLearning.propose",
     {kThread},
     1,
     {kLlm, kSuggestion},
     2,
     "Ask the model for a new \"What a to-do is for me\", one call per context group; the "
     "answer is a pending to-dos proposal, accepted with learning.accept."},
    {"learning.accept",
     {},
     0,
     {kSetting, kView, kThread, kSuggestion},
     4,
     "Accept a views proposal, edited or not: one `SettingsPatch` and one `RuleEdit` per "
     "sender entry."},
    {"notice.list",
     {kSuggestion},
     1,
     {},
     0,
     "Pending local system items of the Inbox (never synchronised)."},
    {"notice.dismiss", {}, 0, {kSuggestion}, 1, "Dismiss a system item."},
    {"trackLearning.list",
     {kThread, kMessage, kSuggestion, kSetting},
     4,
     {},
     0,
     "Teach AI, Track: the owner's sent mail, newest first, 30 days per page (\"Load more\" "
     "goes further back), each with the AI's tracking decision and the owner's label."},
    {"trackLearning.label",
     {},
     0,
     {kSuggestion},
     1,
     "Label one sent message (track for some days, do not track, or clear) with an optional "
     "comment; a label only teaches and never tracks or untracks the conversation."},
    {"trackLearning.status",
     {kSuggestion, kSetting},
     2,
     {},
     0,
     "Labels, the last date \"Collect rules\" took into account, and the last run."},
    {"trackLearning.collect",
     {kSuggestion},
     1,
     {kLlm, kSetting},
     2,
     "\"Collect rules\": one model call over the labels and their comments writes a short "
     "rules text into \"ai.trackRules\" (one journaled `SettingsPatch` per context-group "
     "scope, undoable)."},
    {"calendar.aiEvents",
     {kThread, kMessage},
     2,
     {},
     0,
     "AI events from mail (one per meeting; none for a meeting already in the calendar) for "
     "Home and the calendar's AI events block; local data only."},
    {"calendar.aiEventDismiss",
     {},
     0,
     {kThread},
     1,
     "Dismiss or restore an AI event; a dismissed event never comes back from the same "
     "letters, and an event already created in the calendar is deleted there only by "
     "calendar.eventDelete."},
    {"feedback.labelForEval",
     {},
     0,
     {kMessage},
     1,
     "Dev: label a message for the eval golden set (writes `feedback`)."},
});

// Turns the zone of the call into the core type by looking its name up again. A call without a
// zone, or with a name the core lookup does not know, gets UTC, so the bodies always have a zone
// to work with and their day boundaries then fall at UTC midnight.
core::time::TimeZone zone_of(const Call<>& call) {
  if (call.zone == nullptr) return core::time::TimeZone::utc();
  return core::time::TimeZone::named(call.zone->name()).value_or(core::time::TimeZone::utc());
}

// Unwraps typed account ids into plain integers for db::narrowed, in the same order and with
// duplicates kept. An absent list stays absent and an empty list stays empty; the two must not be
// merged, because "no accounts were named" and "a list of none was named" are different requests.
// Ids 4 and 7 come out as {4, 7}.
std::optional<std::vector<std::int64_t>> plain_ids(
    const std::optional<std::vector<contract::ids::AccountId>>& ids) {
  if (!ids) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) out.push_back(id.value());
  return out;
}

// ---- rules ---------------------------------------------------------------------------------

ApiResult<ct::RulesOutput> rule_list(const store::Connection& conn, const Call<>& call,
                                     const Empty& /*input*/) {
  // Only enabled rules are fetched, so a disabled rule does not appear in the answer.
  ORVEL_TRY(auto stored, rules::enabled(conn));
  ct::RulesOutput out;
  for (const auto& rule : stored) {
    // A rule without an account list applies to no account in particular and is shown to every
    // caller. Otherwise one shared account is enough: a rule for accounts 3 and 5 is kept for a
    // caller allowed 5 and 9, and skipped for a caller allowed only 9. A rule whose list is
    // present but empty matches nobody here, so only a caller with access to all accounts sees it.
    if (rule.account_ids && !call.accounts.is_all() &&
        std::none_of(rule.account_ids->begin(), rule.account_ids->end(),
                     [&](std::int64_t a) { return call.accounts.allows(a); })) {
      continue;
    }
    // The item is built from the rule alone; the label of a List-Id rule needs the database and is
    // filled in afterwards.
    auto item = senders::rule_item(rule);
    if (rule.kind == RuleKind::kListId) {
      // The matcher of such a rule is a List-Id, so its label is looked up separately, with the
      // caller's accounts passed along. A failed lookup fails the whole listing instead of
      // dropping one rule.
      ORVEL_TRY(item.label, rules::list_label(conn, rule.matcher, call.accounts));
    }
    out.rules.push_back(std::move(item));
  }
  return out;
}

ApiResult<ct::RuleCandidatesOutput> rule_from_decisions(const store::Connection& conn,
                                                        const Call<>& call,
                                                        const ct::RuleCandidatesInput& input) {
  // The requested accounts are combined with the caller's own filter before the query, so the
  // candidates are worked out from the narrowed filter and not from the raw request.
  ORVEL_TRY(auto items,
            senders::candidates(conn, db::narrowed(call.accounts, plain_ids(input.account_ids))));
  return ct::RuleCandidatesOutput{std::move(items)};
}

// ---- one-time codes, to-dos and paper-trail fields -----------------------------------------

ApiResult<cx::OtpListOutput> otp_list(const store::Connection& conn, const Call<>& call,
                                      const AccountScope& input) {
  // The time comes from the call and not from a clock read here, so everything the listing decides
  // by time rests on one instant.
  ORVEL_TRY(auto items,
            extraction::list_otp(conn, db::narrowed(call.accounts, plain_ids(input.account_ids)),
                                 call.now));
  return cx::OtpListOutput{std::move(items)};
}

ApiResult<ct::TodosOutput> todo_list(const store::Connection& conn, const Call<>& call,
                                     const cx::TodoListInput& input) {
  // The input goes on whole, next to the caller's account filter, and the zone goes with it
  // because to-do dates are read in the caller's local days.
  ORVEL_TRY(auto items, todos::list_ordered(conn, call.accounts, input, zone_of(call)));
  return ct::TodosOutput{std::move(items)};
}

ApiResult<cx::TodoItem> todo_update(store::WriteTx& tx, const Call<>& call,
                                    const cx::TodoUpdateInput& input) {
  // Without the actions service the edit still applies; it is only not journaled.
  auto actions = call.ctx.get<kernel::ActionsApi>();
  // The handle stays in a local variable until the update returns, since only its raw pointer is
  // passed on. The caller is passed too, so that a journaled edit can be attributed.
  return todos::update(tx, call.accounts, input, zone_of(call), actions.get(), call.caller);
}

ApiResult<cx::PaperInfo> paper_get(const store::Connection& conn, const Call<>& call,
                                   const ct::PaperGetInput& input) {
  // The account filter goes along with the message id, because an id by itself says nothing about
  // whether the caller may read that message.
  return extraction::get_paper(conn, call.accounts, input.message_id.value());
}

ApiResult<cx::PaperInfo> paper_update(store::WriteTx& tx, const Call<>& call,
                                      const ct::PaperUpdateInput& input) {
  // An update is addressed by extraction id, whereas paper_get looks up by message id; a client
  // has to keep the extraction id from an earlier answer to be able to edit.
  return extraction::update_paper(tx, call.accounts, input.extraction_id, input.fields);
}

// ---- meetings and AI calendar events -------------------------------------------------------

// The digest of the day is built before the brief reads it, as two transactions: the brief's
// read never waits behind the writer.
asio::awaitable<ApiResult<Json>> home_brief(Call<> call, ct::HomeBriefInput input) {
  // The store is fetched as a service, and a missing one is returned as an error before any job
  // starts.
  auto db = call.ctx.service<store::Db>();
  if (!db) co_return std::unexpected(std::move(db.error()));
  const auto zone = zone_of(call);
  // Time and zone are fixed once and captured by both jobs. If each job took its own, a call
  // running across midnight could build the digest of one day and read the brief of the next.
  const std::int64_t now = call.now;
  auto ensuring =
      kernel::frame::run_write(**db, [now, zone](store::WriteTx& tx) -> ApiResult<void> {
        // Only success or failure matters here. What ensure reports about the digest is dropped,
        // because the brief reads the stored state itself.
        ORVEL_TRY(auto built, digest::ensure(tx, now, zone));
        (void)built;
        return {};
      });
  // The write must have finished before the read job is created, otherwise the brief could miss
  // the digest built for it. A failed build ends the call, and no brief is read.
  if (auto ensured = co_await std::move(ensuring); !ensured) {
    co_return std::unexpected(std::move(ensured.error()));
  }
  // Shared with the job, which may outlive a call that goes away.
  auto out = std::make_shared<std::string>();
  auto reading = kernel::frame::run_read(
      **db,
      [out, accounts = call.accounts, input = std::move(input), now,
       zone](const store::Connection& conn) -> ApiResult<void> {
        // The brief is turned into text inside the job, while the connection is at hand, and only
        // the text crosses back to the coroutine.
        ORVEL_TRY(auto brief, home::brief(conn, accounts, input, now, zone));
        *out = home::to_json(brief);
        return {};
      });
  if (auto read = co_await std::move(reading); !read) {
    co_return std::unexpected(std::move(read.error()));
  }
  // This line is reached only after a successful read, so the string has been filled. That matters
  // because Json::parse throws on empty text, while every other failure in this body is a returned
  // error.
  co_return Json::parse(*out);
}

ApiResult<cx::MeetingDetail> home_meeting(const store::Connection& conn, const Call<>& call,
                                          const cx::MeetingGetInput& input) {
  // Both forms of the request, a calendar event or a conversation, are told apart inside
  // meeting::detail; the zone is passed for the local times of the card.
  return meeting::detail(conn, call.accounts, input, zone_of(call));
}

// 24 * 60 * 60 * 1000 milliseconds. It is a fixed length and not a calendar day, so on a day with
// a clock change it differs from the local day by the shift.
inline constexpr std::int64_t kDayMs = 86'400'000;
// 60 * 86'400'000 milliseconds, that is 60 days. The value does not fit into 32 bits, so
// arithmetic with it has to stay in 64-bit integers.
inline constexpr std::int64_t kAiEventsSpanMs = 5'184'000'000;

// The start of the local day of `now`; a day before `now` when the zone cannot tell.
std::int64_t day_start(std::int64_t now, const core::time::TimeZone& zone) {
  // Converts to local civil time, keeps only the date and converts back, which gives local
  // midnight. In UTC, 100'000'000 is 03:46:40 on the second day of the epoch, so the result is
  // 86'400'000.
  auto civil = core::time::to_civil(now, zone);
  // The fallback is exactly 24 hours earlier and not a midnight: for 100'000'000 it gives
  // 13'600'000. The window then starts earlier than needed but still covers the current day so
  // far.
  if (!civil) return base::sat_sub(now, kDayMs);
  auto start = core::time::to_instant(core::time::CivilDateTime{.date = civil->date}, zone);
  // The way back can fail as well, for a local midnight that the zone cannot map to an instant, so
  // it needs the same fallback as the first conversion.
  return start ? *start : base::sat_sub(now, kDayMs);
}

// The settled form of the request, with all defaults filled in, which the read job captures by
// value. The account filter starts as "all", so it has to be replaced with the narrowed one before
// the query is used; ai_events does this before it creates the job.
struct AiEventsQuery {
  store::AccountFilter accounts = store::AccountFilter::all();
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool include_all = false;
};

asio::awaitable<ApiResult<ct::AiEventsOutput>> ai_events(Call<> call, ct::AiEventsInput input) {
  const auto zone = zone_of(call);
  AiEventsQuery q;
  // The default start is local midnight and not the current moment, so events from earlier today
  // are still in the range.
  q.from = input.from.value_or(day_start(call.now, zone));
  // The default end is counted from the start of the range, not from now. A caller who gives only
  // a start in the past gets the 60 days after that start, which may end before today.
  q.to = input.to.value_or(base::sat_add(q.from, kAiEventsSpanMs));
  // Checked after the defaults are in place, so it also catches a given end that lies before the
  // default start. Equal bounds count as empty: a range from 1000 to 1000 is refused.
  if (q.from >= q.to) {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "the range is empty"));
  }
  // A missing scope and a scope without account ids lead to the same result, an absent list, which
  // leaves the choice to the caller's own filter.
  q.accounts =
      db::narrowed(call.accounts, input.scope ? plain_ids(input.scope->account_ids)
                                              : std::optional<std::vector<std::int64_t>>());
  q.include_all = input.include_all.value_or(false);
  ORVEL_CO_TRY(const store::Db* store, kernel::frame::detail::context_db(call.ctx));
  auto reading = kernel::frame::read<ct::AiEventsOutput>(
      *store, [q, zone](const store::Connection& conn) -> ApiResult<ct::AiEventsOutput> {
        // The events and the mode are read in one job on the same connection, so they come back
        // together; a failure in the listing leaves no partial answer.
        ORVEL_TRY(auto items, ai_events::list(conn, q.accounts, q.from, q.to, q.include_all, zone));
        return ct::AiEventsOutput{std::move(items), ai_events::mode(conn)};
      });
  co_return co_await std::move(reading);
}

ApiResult<cx::AiEventDismissOutput> ai_event_dismiss(store::WriteTx& tx, const Call<>& call,
                                                     const ct::AiEventDismissInput& input) {
  // One operation covers both directions: an absent restore flag means dismiss, and only an
  // explicit true brings the event back.
  return ai_events::dismiss(tx, call.accounts, input.ai_event_id.value(),
                            input.restore.value_or(false), zone_of(call));
}

// ---- evaluation labels ---------------------------------------------------------------------

ApiResult<Empty> label_for_eval(store::WriteTx& tx, const Call<>& call,
                                const ct::LabelForEvalInput& input) {
  const std::int64_t message = input.message_id.value();
  // The account is read from the message itself, inside the write transaction, because the request
  // carries only a message id.
  ORVEL_TRY(auto account,
            sqlx::one_int(tx.conn(), "SELECT account_id FROM v_message WHERE id=?1", message));
  // An unknown message and one in an account the caller may not use get the same answer, so the
  // reply does not reveal that the message exists.
  if (!account || !call.accounts.allows(*account)) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
  }
  std::optional<std::string> note;
  // Urgency has no field of its own in the feedback record and is written at the front of the
  // note. Urgent true with the note "late" gives "urgent=true; late", and urgent false alone gives
  // "urgent=false". An absent flag adds nothing, so "not urgent" and "not stated" stay distinct,
  // and with neither input the note stays unset.
  if (input.urgent) {
    note = std::string("urgent=") + (*input.urgent ? "true" : "false");
    if (input.note) *note += "; " + *input.note;
  } else if (input.note) {
    note = input.note;
  }
  // The record is filed under the account found above, so the label always belongs to the account
  // that owns the message.
  ORVEL_TRY_VOID(feedback::record(tx,
                                  {.account_id = *account,
                                   .message_id = message,
                                   .kind = "eval_label",
                                   .to_value = std::string(db::category_name(input.label)),
                                   .note = std::move(note)},
                                  call.now));
  return Empty{};
}

// ---- registration --------------------------------------------------------------------------

struct Registration {
  std::string_view name;
  bool live;
  void (*add)(kernel::Registry&, kernel::OpSpec);
};

// Makes a plain function with the signature of Registration::add out of a body known at compile
// time. Bodies have many different signatures and could not share one pointer type; here the
// body's type is kept as far as frame::add, which can then tell a read body, a write body and a
// coroutine apart.
template <auto Body>
void add_body(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), Body);
}

// Entries of the form add_body name a body directly, while the bodies::add_ functions do their own
// registration in their own sources. The order here has no effect, because entries are looked up
// by name; the order of registration is that of kTable.
constexpr std::array kRegistrations = std::to_array<Registration>({
    {"review.list", true, &bodies::add_review_list},
    {"review.acceptMany", true, &bodies::add_review_accept_many},
    {"review.rejectMany", true, &bodies::add_review_reject_many},
    {"rule.list", true, &add_body<&rule_list>},
    {"rule.upsert", true, &bodies::add_rule_upsert},
    {"rule.preview", true, &bodies::add_rule_preview},
    {"rule.delete", true, &bodies::add_rule_delete},
    {"otp.list", true, &add_body<&otp_list>},
    {"home.brief", true, &add_body<&home_brief>},
    {"home.meeting", true, &add_body<&home_meeting>},
    {"todo.list", true, &add_body<&todo_list>},
    {"todo.update", true, &add_body<&todo_update>},
    {"digest.get", true, &add_body<&bodies::digest_get>},
    {"digest.markSeen", true, &add_body<&bodies::digest_mark_seen>},
    {"digest.archive", true, &add_body<&bodies::digest_archive>},
    {"paper.get", true, &add_body<&paper_get>},
    {"paper.update", true, &add_body<&paper_update>},
    {"view.preview", true, &add_body<&bodies::view_preview>},
    {"rule.addMany", true, &bodies::add_rule_add_many},
    {"rule.fromDecisions", true, &add_body<&rule_from_decisions>},
    {"review.acceptAlways", true, &bodies::add_review_accept_always},
    {"sort.queue", true, &bodies::add_sort_queue},
    {"sort.decide", true, &bodies::add_sort_decide},
    {"sort.undo", true, &bodies::add_sort_undo},
    {"learning.decided", true, &add_body<&bodies::learning_decided>},
    {"learning.status", true, &add_body<&bodies::learning_status>},
    {"learning.propose", true, &add_body<&bodies::learning_propose>},
    {"todoLearning.status", true, &add_body<&bodies::todo_learning_status>},
    {"todoLearning.propose", true, &add_body<&bodies::todo_learning_propose>},
    {"learning.accept", true, &add_body<&bodies::learning_accept>},
    {"notice.list", true, &add_body<&bodies::notice_list>},
    {"notice.dismiss", true, &add_body<&bodies::notice_dismiss>},
    {"trackLearning.list", true, &add_body<&bodies::track_list>},
    {"trackLearning.label", true, &add_body<&bodies::track_label>},
    {"trackLearning.status", true, &add_body<&bodies::track_status>},
    {"trackLearning.collect", true, &add_body<&bodies::track_collect>},
    {"calendar.aiEvents", true, &add_body<&ai_events>},
    {"calendar.aiEventDismiss", true, &add_body<&ai_event_dismiss>},
    {"feedback.labelForEval", true, &add_body<&label_for_eval>},
});

// Stops the build when an operation is added to one list and forgotten in the other. It compares
// only the counts: a misspelt name passes here and is found when register_operations looks for it.
static_assert(kRegistrations.size() == kTable.size());

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const kernel::catalogue::OwnRow> table() { return kTable; }

// A name that is not in the list gives false, the same as an entry whose flag is off.
bool live(std::string_view name) {
  return std::ranges::any_of(kRegistrations,
                             [&](const Registration& r) { return r.live && r.name == name; });
}

// Walks the table, so operations are registered in its order. Each row supplies the specification
// and the matching entry of kRegistrations supplies the body.
void register_operations(kernel::Registry& registry) {
  for (const auto& row : kTable) {
    const auto* found = std::ranges::find(kRegistrations, row.name, &Registration::name);
    // A row without a body is a mistake in the two lists and not a runtime condition, so it is
    // reported as a wiring error with the row's name. The next line dereferences the result of the
    // search and therefore depends on control not coming back from here.
    if (found == kRegistrations.end()) kernel::frame::detail::wiring_error(row.name, "no body");
    found->add(registry, kernel::catalogue::spec_of(row));
  }
}

}  // namespace orvel::triage::ops
