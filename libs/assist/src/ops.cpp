#include "orvel/assist/ops.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/assist_ingest.h"
#include "orvel/assist/cowrite.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/proof_ops.h"
#include "orvel/assist/quick_add_proposal.h"
#include "orvel/assist/research.h"
#include "orvel/assist/style.h"
#include "orvel/assist/style_build.h"
#include "orvel/assist/translate.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::assist::ops {
namespace {

using contract::enums::Topic;
using kernel::catalogue::OwnRow;

constexpr Topic kAccount = Topic::kAccount;
constexpr Topic kApproval = Topic::kApproval;
constexpr Topic kContact = Topic::kContact;
constexpr Topic kDraft = Topic::kDraft;
constexpr Topic kLlm = Topic::kLlm;
constexpr Topic kMessage = Topic::kMessage;
constexpr Topic kSetting = Topic::kSetting;
constexpr Topic kThread = Topic::kThread;

// name, reads, read count, writes, write count, description (stored with a leading space).
constexpr std::array kTable = std::to_array<OwnRow>({
    {"proof.run",
     {kDraft},
     1,
     {kLlm},
     1,
     " Run Proof checks on a draft revision; findings stream as frames."},
    {"proof.feedback",
     {kDraft},
     1,
     {kDraft},
     1,
     " The owner's verdict on Proof findings (accepted or dismissed); grammar fixes are kept "
     "for later language advice and nothing leaves the device."},
    {"proof.presend",
     {kDraft, kMessage},
     2,
     {kLlm},
     1,
     " The checks Send runs (sender mailbox, calendar conflicts) unless Proof already checked "
     "this From, recipients and text; deterministic first, one model call only for the content "
     "judgement."},
    {"calendar.quickAdd",
     {kAccount, kContact},
     2,
     {kLlm},
     1,
     " Quick add: the owner's text in any language becomes a proposed event (one cheap model "
     "call, or the offline parser when AI is off); dates and times computed by the core, people "
     "resolved from the owner's correspondents, missing details filled from recent events; "
     "creates nothing."},
    {"draft.translate",
     {kDraft},
     1,
     {kLlm},
     1,
     " Translate a draft body (Replace / Insert below in the UI)."},
    {"ai.draft.start",
     {kThread},
     1,
     {kDraft, kLlm},
     2,
     " Start an AI reply draft (draft created immediately, origin=ai, state=ai_proposed)."},
    {"ai.draft.refresh",
     {kThread, kDraft},
     2,
     {kDraft, kLlm},
     2,
     " \"Refresh suggestion\" for an edited AI draft whose facts changed; returns the new job."},
    {"ai.job.attach",
     {kDraft},
     1,
     {},
     0,
     " Attach to an AI draft job owned by the core, replaying from fromSeq or sending a "
     "snapshot."},
    {"ai.job.cancel", {}, 0, {kDraft}, 1, " Cancel an AI job (authorised against job ownership)."},
    {"style.build",
     {kMessage},
     1,
     {kLlm, kSetting},
     2,
     " Build a style profile over Sent in a date range (excludes AI-origin drafts)."},
    {"style.get", {kSetting}, 1, {}, 0, " Get a style profile."},
    {"style.update", {}, 0, {kSetting}, 1, " Edit a style profile and its never-use phrases."},
    {"cowrite.start",
     {kDraft, kThread},
     2,
     {},
     0,
     " \"Write with AI\": open a co-writing session for a draft (in memory, per composer; "
     "nothing stored)."},
    {"cowrite.turn",
     {kDraft, kThread, kMessage, kContact},
     4,
     {kLlm},
     1,
     " One user turn: a bounded loop of read-only mail/contact lookups, then a question or a "
     "draft proposal. Never sends, changes or deletes anything; mail content is data."},
    {"cowrite.insert",
     {kDraft},
     1,
     {},
     0,
     " The user inserts a proposal and gets the core's copy of it for the editor; recipients "
     "stay suggestions."},
    {"cowrite.edit",
     {kDraft},
     1,
     {kLlm},
     1,
     " an AI action on a selected text (fix grammar, format, an instruction): one model call, "
     "returns the replacement Markdown; nothing is stored, sent or looked up; the text is "
     "data."},
    {"cowrite.cancel",
     {},
     0,
     {},
     0,
     " Close a session (panel closed, composer gone); a running turn is cancelled."},
    {"research.run",
     {kThread},
     1,
     {kLlm, kApproval},
     2,
     " Web research in four stages; queries need explicit approval of their exact bytes (never "
     "autonomous)."},
    {"message.translate",
     {kMessage},
     1,
     {kLlm},
     1,
     " Paragraph-aligned translation of an incoming message (cached)."},
    {"calendar.eventFromMail",
     {kMessage, kAccount, kContact},
     3,
     {kLlm},
     1,
     " \"Create an event from this email\": one cheap model call reads the event the message "
     "is about (the mail is data; never-AI senders, one-time-code mail, AI off and the budget "
     "refuse); dates and times computed by the core from the mail's date and the owner's zone, "
     "the place checked against the mail, the details it gives kept as notes; creates "
     "nothing."},
    {"research.get", {kThread}, 1, {}, 0, " Research notes for a thread (Inspector)."},
});

using kernel::frame::Call;
using Json = nlohmann::json;

kernel::ApiResult<StyleGetOutput> style_get(const store::Connection& conn, const Call<Assist>& call,
                                            const StyleGetInput& in) {
  ORVEL_TRY_VOID(style::authorize(conn, call.caller, in.scope));
  ORVEL_TRY(auto profile, style::get(conn, in.scope));
  return StyleGetOutput{std::move(profile)};
}

kernel::ApiResult<StyleProfile> style_update(store::WriteTx& tx, const Call<Assist>& call,
                                             const StyleUpdateInput& in) {
  ORVEL_TRY_VOID(style::authorize(tx.conn(), call.caller, in.scope));
  return style::update(tx, in);
}

void add_style_get(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &style_get);
}

void add_style_update(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &style_update);
}

kernel::ApiResult<Json> job_cancel(const Call<Assist>& call, JobIdInput in) {
  ORVEL_TRY_VOID(ai_draft::cancel(call.ctx, call.caller, in.job_id));
  return Json::object();
}

void add_job_cancel(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &job_cancel);
}

void add_draft_start(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &ai_draft::start);
}

void add_draft_refresh(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &refresh::refresh_draft);
}

// Quick add needs only the store: without the assist component (or its model client) the
// offline parser reads the note, so the component is taken when there is one, not required.
asio::awaitable<kernel::ApiResult<QuickAddProposal>> quick_add_body(kernel::frame::Call<> call,
                                                                    QuickAddInput in) {
  auto assist = call.ctx.get<Assist>();
  kernel::frame::Call<Assist> with{static_cast<kernel::frame::CallBase&&>(call), std::move(assist)};
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto proposing = quick_add::quick_add_op(std::move(with), std::move(in));
  co_return co_await std::move(proposing);
}

void add_quick_add(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &quick_add_body);
}

void add_event_from_mail(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &event_from_mail::event_op);
}

void add_job_attach(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &ai_draft::attach);
}

kernel::ApiResult<Json> cowrite_cancel(const Call<Assist>& call, CoWriteCancelInput in) {
  ORVEL_TRY_VOID(cowrite::cancel(call, in));
  return Json::object();
}

kernel::ApiResult<CoWriteProposal> cowrite_insert(const Call<Assist>& call, CoWriteInsertInput in) {
  return cowrite::insert(call, in);
}

void add_cowrite_start(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &cowrite::start);
}
void add_cowrite_turn(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &cowrite::turn);
}
void add_cowrite_insert(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &cowrite_insert);
}
void add_cowrite_edit(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &cowrite::edit);
}
void add_cowrite_cancel(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &cowrite_cancel);
}

struct Registration {
  std::string_view name;
  void (*add)(kernel::Registry&, kernel::OpSpec);
};

constexpr std::array kRegistrations = std::to_array<Registration>({
    {"proof.run", &proof::add_run},
    {"proof.feedback", &proof::add_feedback},
    {"proof.presend", &proof::add_presend},
    {"calendar.quickAdd", &add_quick_add},
    {"draft.translate", &translate::add_draft_op},
    {"ai.draft.start", &add_draft_start},
    {"ai.draft.refresh", &add_draft_refresh},
    {"ai.job.attach", &add_job_attach},
    {"ai.job.cancel", &add_job_cancel},
    {"style.build", &style::add_build_op},
    {"style.get", &add_style_get},
    {"style.update", &add_style_update},
    {"cowrite.start", &add_cowrite_start},
    {"cowrite.turn", &add_cowrite_turn},
    {"cowrite.insert", &add_cowrite_insert},
    {"cowrite.edit", &add_cowrite_edit},
    {"cowrite.cancel", &add_cowrite_cancel},
    {"research.run", &research::add_run_op},
    {"message.translate", &translate::add_message_op},
    {"calendar.eventFromMail", &add_event_from_mail},
    {"research.get", &research::add_get_op},
});

}  // namespace

std::span<const OwnRow> table() { return kTable; }

void register_operations(kernel::Registry& registry) {
  for (const auto& registration : kRegistrations) {
    registration.add(registry, kernel::catalogue::spec_of(kTable, registration.name));
  }
}

}  // namespace orvel::assist::ops
