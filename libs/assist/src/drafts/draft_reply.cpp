/*
 * Prepares an AI reply to one incoming message: it decides in a write transaction whether to
 * draft, calls the model outside it, and stores the draft in another. DraftReplyWorker::run reads
 * the message id from the job's subject and calls run_for_message, which leads from plan through
 * loading and the model to store_draft. The single checks run in both plan and store_draft,
 * because the mailbox may change while the model works. Runs share the assist_draft_attempt table,
 * one row per message, whose outcome and attempt count prevent repeats and let resume_deferred
 * pick up replies held back by the daily cap.
 */
#include "orvel/assist/draft_reply.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/availability.h"
#include "orvel/assist/context.h"
#include "orvel/assist/draft_check.h"
#include "orvel/assist/markdown.h"
#include "orvel/assist/proposed.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/reply.h"
#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/ai_features.h"
#include "orvel/core/time.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist::draft_reply {
namespace {

namespace docv1 = contract::docv1;
using plan_result::Generate;
using plan_result::ProposeExisting;
using plan_result::Skip;

constexpr std::string_view kReplyLog = "orvel_assist::draft_reply";
constexpr std::int64_t kDayMs = 86'400'000;

// The characters a body may hold and still say nothing.
bool blank_char(char32_t cp) {
  // U+200B and U+FEFF are listed because they are not Unicode white space, so an ordinary trim
  // would leave them and an invisible body would pass for text.
  return cp == U' ' || cp == U'\t' || cp == U'\n' || cp == U'\r' || cp == 0xA0 || cp == 0x200B ||
         cp == 0xFEFF;
}

// An empty text is blank too. The scan ends at the first character outside the set.
bool blank_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    i += c.length;
    if (!blank_char(c.cp)) return false;
  }
  return true;
}

// Closes the deferred rows of the conversation's other messages, so that resume_deferred later
// queues a reply to `message` alone and not one for each message that waited.
Result<void> mark_superseded(store::WriteTx& tx, std::int64_t conversation, std::int64_t message) {
  return sqlx::run(tx.conn(),
                   "UPDATE assist_draft_attempt SET outcome = 'skipped', reason = 'superseded', "
                   "updated_at = ?3 WHERE conversation_id = ?1 AND message_id <> ?2 AND "
                   "outcome = 'deferred'",
                   conversation, message, tx.now());
}

// The owner's UTC offset at `now`, from the clock's zone.
std::int32_t owner_offset(const kernel::Ctx& ctx, std::int64_t now) {
  // The offset is taken for `now` because a zone can have different ones in summer and winter.
  // With no zone, or a name that cannot be resolved, it falls back to 0, which is UTC.
  const auto* zone = ctx.clock().tz();
  if (zone == nullptr) return 0;
  auto named = core::time::TimeZone::named(zone->name());
  return named ? availability::offset_minutes(*named, now) : 0;
}

}  // namespace

// Reads "msg:42" as 42, the form that resume_deferred writes when it queues a job. A key with
// another prefix gives nullopt.
std::optional<std::int64_t> message_subject(std::string_view key) {
  constexpr std::string_view kPrefix = "msg:";
  if (key.size() < kPrefix.size() || !key.starts_with(kPrefix)) return std::nullopt;
  return base::parse_decimal_i64(key.substr(kPrefix.size()));
}

// ---- the single checks -----------------------------------------------------------------------

Result<bool> answered_after(const store::Connection& conn, std::int64_t message) {
  // Looks for a later outgoing message or a later sent draft in the same conversation. Equal send
  // times are settled by id: of two messages sent at 1000, id 9 comes after id 7. Messages
  // labelled as drafts are left out, since they can be marked outgoing without having been sent.
  // The v_draft branch also finds a sent reply that has no row in v_message.
  return sqlx::exists(conn, R"(
    SELECT 1 FROM v_message m
     WHERE m.id = ?1 AND (
       EXISTS(SELECT 1 FROM v_message o
               WHERE o.conversation_id = m.conversation_id AND o.is_outgoing = 1
                 AND o.deleted_at IS NULL
                 AND (o.sent_at > m.sent_at OR (o.sent_at = m.sent_at AND o.id > m.id))
                 AND NOT EXISTS(SELECT 1 FROM v_message_label ml JOIN v_label l ON l.id = ml.label_id
                                 WHERE ml.message_id = o.id AND l.role = 'draft'))
       OR EXISTS(SELECT 1 FROM v_draft d
                  WHERE d.conversation_id = m.conversation_id AND d.state = 'sent'
                    AND d.updated_at > m.sent_at)))",
                      message);
}

// True only if a body is known and says nothing. A missing body row, or one with both texts null,
// gives false, so the run goes on and can fetch the body later.
Result<bool> no_new_text(const store::Connection& conn, std::int64_t message) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT reply_text, text_plain FROM v_message_body "
                                 "WHERE message_id = ?1",
                                 message));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return false;
  auto reply = sqlx::opt_text(st, 0);
  auto plain = sqlx::opt_text(st, 1);
  if (!reply && !plain) return false;
  // reply_text wins whenever it is not null, even if blank. A message with a blank reply_text
  // therefore has no new text, however much text_plain holds.
  if (!blank_text(reply ? *reply : *plain)) return false;
  // A blank message with a real attachment still deserves a look; inline parts, such as embedded
  // images, do not count.
  ORVEL_TRY(bool attached, sqlx::exists(conn,
                                        "SELECT 1 FROM v_attachment WHERE message_id = ?1 AND "
                                        "is_inline = 0",
                                        message));
  return !attached;
}

Result<std::optional<std::string>> not_for_a_reply(const store::Connection& conn,
                                                   std::int64_t message) {
  auto gate = store::ai_gate::addressing(conn, message);
  if (!gate) return std::unexpected(db::sql(gate.error()));
  // No addressing result is not a reason to skip; only a Skip class is, and its reason is passed
  // on.
  if (!*gate) return std::optional<std::string>{};
  if (const auto* skip = std::get_if<core::addressing::Skip>(&(*gate)->cls)) {
    return std::optional<std::string>(skip->reason);
  }
  return std::optional<std::string>{};
}

// One rejected reply suggestion stops automatic replies in the whole conversation, whichever
// message it was for; the query sets no time limit.
Result<bool> automatic_reply_declined(const store::Connection& conn, std::int64_t conversation) {
  return sqlx::exists(
      conn,
      "SELECT 1 FROM v_suggestion WHERE conversation_id = ?1 AND kind = 'reply' AND "
      "status = 'rejected'",
      conversation);
}

// Returns the first reason that applies, or nullopt to go ahead. The message row comes first
// because the account and conversation used by the later checks are read from it. A database error
// is returned as an error and does not become a reason.
Result<std::optional<std::string>> skip_reason(const store::Connection& conn,
                                               std::int64_t message) {
  using Reason = std::optional<std::string>;
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT account_id, conversation_id, is_outgoing FROM v_message "
                                 "WHERE id = ?1 AND deleted_at IS NULL",
                                 message));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return Reason("message gone");
  const auto account = st.column_int64(0);
  const auto conversation = st.column_int64(1);
  if (st.column_int64(2) != 0) return Reason("outgoing");
  ORVEL_TRY(bool answered, answered_after(conn, message));
  if (answered) return Reason("already answered");
  ORVEL_TRY(bool empty, no_new_text(conn, message));
  if (empty) return Reason("no new text");
  ORVEL_TRY(auto addressing, not_for_a_reply(conn, message));
  if (addressing) return addressing;
  const auto read = store::ai_gate::reader(conn, account);
  if (!contract::ai_features::enabled(contract::ai_features::AiFeature::kPrepareDrafts, read)) {
    return Reason("prepare drafts off");
  }
  if (!store::ai_gate::current_conversation(conn, conversation)) return Reason("not in inbox");
  ORVEL_TRY(auto writable,
            sqlx::one_int(conn, "SELECT can_write FROM v_account WHERE id = ?1", account));
  // An account without a row is treated like one that cannot be written to.
  if (!writable || *writable == 0) return Reason("read-only mailbox");
  ORVEL_TRY(auto loaded, context::account(conn, account));
  // A refusal skips the message; a failed read is the error it is.
  if (auto draftable = reply::ensure_draftable(conn, loaded, conversation); !draftable) {
    if (draftable.error().code != ErrorCode::kPermissionDenied) {
      return std::unexpected(std::move(draftable.error()));
    }
    return Reason("ai not allowed");
  }
  ORVEL_TRY(bool declined, automatic_reply_declined(conn, conversation));
  if (declined) return Reason("ai reply discarded here");
  return Reason{};
}

// Finds the newest AI draft of the conversation that is still proposed or being edited, whichever
// message it answers. A draft in another state, such as sent, does not count as open.
Result<std::optional<OpenAiDraft>> open_ai_draft(const store::Connection& conn,
                                                 std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn, R"(
    SELECT a.draft_id, a.reply_to_message_id, a.status, d.local_rev
      FROM assist_draft a JOIN v_draft d ON d.id = a.draft_id
     WHERE a.conversation_id = ?1 AND d.state IN ('ai_proposed', 'editing')
     ORDER BY a.created_at DESC LIMIT 1)",
                                 conversation));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<OpenAiDraft>{};
  return std::optional(
      OpenAiDraft{st.column_text(0), sqlx::opt_int(st, 1), st.column_text(2), st.column_int64(3)});
}

// Looks in two places: local drafts, including locked ones and conflict copies, and mailbox
// messages labelled as drafts. Either way, an AI draft made for this same message is exempt, so it
// does not block itself; its mailbox copy is recognised by account and remote id. An AI draft for
// another message does block.
Result<bool> other_draft_exists(const store::Connection& conn, std::int64_t conversation,
                                std::int64_t message) {
  return sqlx::exists(conn, R"(
    SELECT 1 WHERE EXISTS(
        SELECT 1 FROM v_draft d
         WHERE d.conversation_id = ?1
           AND d.state IN ('editing', 'ai_proposed', 'locked', 'conflict_copy')
           AND NOT EXISTS(SELECT 1 FROM assist_draft a
                           WHERE a.draft_id = d.id AND a.reply_to_message_id = ?2))
     OR EXISTS(
        SELECT 1 FROM v_message m
          JOIN v_message_label ml ON ml.message_id = m.id
          JOIN v_label l ON l.id = ml.label_id AND l.role = 'draft'
         WHERE m.conversation_id = ?1 AND m.deleted_at IS NULL
           AND NOT EXISTS(SELECT 1 FROM v_draft d JOIN assist_draft a ON a.draft_id = d.id
                           WHERE d.account_id = m.account_id
                             AND d.remote_message_id = m.remote_id
                             AND a.reply_to_message_id = ?2)))",
                      conversation, message);
}

Result<void> record_attempt(store::WriteTx& tx, std::int64_t message, std::int64_t account,
                            std::int64_t conversation, std::string_view outcome,
                            std::optional<std::string_view> reason) {
  // Without a reason this binds null, which also clears the reason left by an earlier outcome.
  std::optional<std::string> why;
  if (reason) why = std::string(*reason);
  // Only while the message exists: a message erased or deleted meanwhile leaves no row.
  return sqlx::run(tx.conn(), R"(
    INSERT INTO assist_draft_attempt(message_id, account_id, conversation_id, outcome, reason,
                                     attempts, prompt_version, created_at, updated_at)
    SELECT ?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?7 WHERE EXISTS(SELECT 1 FROM v_message WHERE id = ?1)
    ON CONFLICT(message_id) DO UPDATE SET outcome = excluded.outcome, reason = excluded.reason,
       prompt_version = excluded.prompt_version, updated_at = excluded.updated_at)",
                   message, account, conversation, outcome, why, kPromptVersion, tx.now());
}

// ---- planning --------------------------------------------------------------------------------

Result<ReplyPlan> plan(store::WriteTx& tx, std::int64_t message, std::int64_t account,
                       std::int64_t conversation) {
  // Decides what to do and, for Generate, books the attempt before the model is called, so a run
  // that breaks off halfway still counts. The checks go from the message to existing drafts, then
  // earlier attempts, then the daily cap; the last two can write to the attempt row.
  const auto& conn = tx.conn();
  ORVEL_TRY(auto reason, skip_reason(conn, message));
  if (reason) return ReplyPlan(Skip{*reason});

  ORVEL_TRY(auto open, open_ai_draft(conn, conversation));
  if (open) {
    // An open draft can be offered only if it answers this message, is finished and has no reply
    // suggestion yet. A draft with no reply_to also ends here, since an empty optional differs
    // from any id.
    if (open->reply_to != message || open->status != "done") {
      return ReplyPlan(Skip{"draft exists"});
    }
    ORVEL_TRY(bool suggested, sqlx::exists(conn,
                                           "SELECT 1 FROM v_suggestion WHERE draft_id = ?1 AND "
                                           "kind = 'reply'",
                                           open->draft_id));
    if (suggested) return ReplyPlan(Skip{"draft exists"});
    auto id = contract::Uuid::parse(open->draft_id);
    if (!id) return ReplyPlan(Skip{"draft exists"});
    // The stored revision has 64 bits and the proposal takes 32. A value outside that range
    // becomes 0 and does not wrap: 4294967301 would otherwise turn into 5.
    const auto rev = open->local_rev < 0 || open->local_rev > 0xFFFF'FFFFLL
                         ? 0U
                         : static_cast<std::uint32_t>(open->local_rev);
    return ReplyPlan(ProposeExisting{contract::ids::DraftId(*id), rev});
  }
  ORVEL_TRY(bool occupied, other_draft_exists(conn, conversation, message));
  if (occupied) return ReplyPlan(Skip{"draft exists"});

  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT outcome, attempts FROM assist_draft_attempt "
                                 "WHERE message_id = ?1",
                                 message));
  ORVEL_TRY(bool tried, sqlx::step(st));
  if (tried) {
    const auto outcome = st.column_text(0);
    const auto attempts = st.column_int64(1);
    // These three outcomes may be tried again. "running" is among them because resume_deferred
    // sets it before queueing, and because a run that broke off leaves it behind. Others, such as
    // "drafted", "no_reply" or "failed", are final.
    if (outcome != "error" && outcome != "running" && outcome != "deferred") {
      return ReplyPlan(Skip{"already attempted"});
    }
    // The first generation raises the count to 1 and a second to 2; the next plan finds 2 and
    // closes the message as failed. A deferral adds nothing, so a resumed message still has the
    // tries it had.
    if (attempts >= 2) {
      ORVEL_TRY_VOID(record_attempt(tx, message, account, conversation, "failed",
                                    std::string_view("attempts_used")));
      return ReplyPlan(Skip{"already attempted"});
    }
  }

  ORVEL_TRY(bool capped, refresh::auto_drafts_capped(conn, conversation, tx.now()));
  if (capped) {
    // The other waiting messages are closed before this one is deferred, which leaves one deferred
    // row in the conversation.
    ORVEL_TRY_VOID(mark_superseded(tx, conversation, message));
    ORVEL_TRY_VOID(record_attempt(tx, message, account, conversation, "deferred",
                                  std::string_view("daily_cap")));
    return ReplyPlan(Skip{"daily draft cap"});
  }
  ORVEL_TRY_VOID(refresh::record_auto_draft(tx, account, conversation, "reply"));
  // Has to come before the update below, which needs the row. A new row starts with 0 attempts and
  // an existing one keeps its count, so the increment gives the right number either way.
  ORVEL_TRY_VOID(record_attempt(tx, message, account, conversation, "running", std::nullopt));
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE assist_draft_attempt SET attempts = attempts + 1 "
                           "WHERE message_id = ?1",
                           message));
  return ReplyPlan(Generate{});
}

// Queues deferred messages again, longest waiting first and at most kResumeBatch per call, and
// returns how many were queued. A conversation still over its cap is passed over with its row
// untouched, so it keeps its place.
Result<std::int64_t> resume_deferred(store::WriteTx& tx, AssistPorts& ports) {
  // "+?1": with a bare bound LIMIT the engine compiles the statement again at every bind.
  ORVEL_TRY(auto st, sqlx::query(tx.conn(),
                                 "SELECT message_id, conversation_id FROM assist_draft_attempt "
                                 "WHERE outcome = 'deferred' ORDER BY updated_at LIMIT +?1",
                                 kResumeBatch));
  // Collected before the loop below, because that loop changes the very outcome the query filters
  // on.
  std::vector<std::pair<std::int64_t, std::int64_t>> deferred;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    deferred.emplace_back(st.column_int64(0), st.column_int64(1));
  }
  std::int64_t queued = 0;
  for (const auto& [message, conversation] : deferred) {
    ORVEL_TRY(bool capped, refresh::auto_drafts_capped(tx.conn(), conversation, tx.now()));
    if (capped) continue;
    // Taking the row out of "deferred" keeps the next call from queueing it again, and plan
    // accepts "running" as an outcome to go on from.
    ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                             "UPDATE assist_draft_attempt SET outcome = 'running', reason = NULL, "
                             "updated_at = ?2 WHERE message_id = ?1",
                             message, tx.now()));
    // The key must keep the form that message_subject parses, or the worker would end the job
    // without doing anything.
    ORVEL_TRY_VOID(ports.enqueue(tx, kernel::JobKind::kDraftReply, "msg:" + std::to_string(message),
                                 2, message));
    ++queued;
  }
  return queued;
}

Result<void> propose(AssistPorts& ports, store::WriteTx& tx, std::int64_t account,
                     std::int64_t conversation, const contract::ids::DraftId& draft,
                     std::uint32_t rev) {
  // The Send action names one revision of the draft, so `rev` has to be the one the owner is meant
  // to send. store_draft passes the revision returned by its checkpoint, and an existing draft
  // brings its stored one.
  kernel::SuggestionProposal proposal{
      kernel::AccountId(account),
      "reply",
      contract::actions::kind::Send{draft, rev},
      contract::actions::target::Threads{{contract::ids::ThreadId(conversation)}},
      "Reply drafted",
      0.8F,
      kPromptVersion,
      draft.to_string()};
  ORVEL_TRY_VOID(ports.propose(tx, proposal));
  return {};
}

// ---- the run -----------------------------------------------------------------------------------

namespace {

using Drafted = std::optional<contract::ids::DraftId>;

// Read once at the start of a run and carried through the later transactions, since the job names
// just the message.
struct Located {
  std::int64_t account = 0;
  std::int64_t conversation = 0;
};

// What the final write is given.
struct Reply {
  std::string text;
  // Positions in `text` as it stands here; changing the text afterwards would put them out of
  // place.
  std::vector<MarkedSpan> spans;
  std::string sources;
  bool used_calendar = false;
  // Some message bodies were still missing when the request was built.
  bool previews = false;
};

// Repeats the checks of plan first, as the owner may have answered or begun a draft while the
// model was working. If one applies, the generated text is dropped and the message is recorded as
// skipped. Otherwise the draft, its text, its status and its suggestion are written through the
// same transaction.
Result<Drafted> store_draft(store::WriteTx& tx, AssistPorts& ports, std::int64_t message,
                            const Located& at, const Reply& reply) {
  const auto& conn = tx.conn();
  std::optional<std::string> late;
  ORVEL_TRY(auto reason, skip_reason(conn, message));
  if (reason) late = *reason;
  if (!late) {
    ORVEL_TRY(auto open, open_ai_draft(conn, at.conversation));
    // Stricter than plan: an open AI draft ends the write here even if it is finished and answers
    // this message, because a new text is waiting to be stored and there must not be two.
    if (open) late = "draft exists";
  }
  if (!late) {
    ORVEL_TRY(bool occupied, other_draft_exists(conn, at.conversation, message));
    if (occupied) late = "draft exists";
  }
  if (late) {
    // Stored reasons are written with underscores: "already answered" becomes "already_answered".
    std::replace(late->begin(), late->end(), ' ', '_');
    ORVEL_TRY_VOID(record_attempt(tx, message, at.account, at.conversation, "skipped", *late));
    return Drafted{};
  }
  // Created without nodes; the text follows with the checkpoint below.
  ORVEL_TRY(auto draft, ports.create_ai_draft(
                            tx, kernel::NewAiDraft{at.account, at.conversation, message, {}}));
  ORVEL_TRY_VOID(refresh::insert(tx, draft, at.account, at.conversation, message, std::nullopt));
  // Read back for its local_rev, which the checkpoint needs as the revision it builds on.
  ORVEL_TRY(auto row, context::draft(conn, draft));
  if (!row) return std::unexpected(error(ErrorCode::kNotFound, "draft not found"));
  // Worked out on the plain reply text, before the conversion to nodes, because the spans are
  // positions in that text.
  ORVEL_TRY(auto commitments, ai_draft::commitment_spans(draft, 1, reply.text, reply.spans));
  // Compose keeps the prefilled quote and signature below the nodes it is given.
  auto nodes = markdown::markdown_with_decisions(reply.text, commitments.ranges, reply.sources);
  ORVEL_TRY(auto rev, ports.checkpoint_text(tx, draft, row->local_rev, std::move(nodes)));
  ORVEL_TRY_VOID(refresh::set_commitments(tx, draft, commitments.records));
  // "done" is the status plan asks for before it offers an existing draft. The revision stored
  // with it is the one after the checkpoint, and the suggestion below uses the same one.
  ORVEL_TRY_VOID(refresh::set_status(tx, draft, "done", rev));
  if (reply.used_calendar) {
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE assist_draft SET used_calendar = 1 WHERE draft_id = ?1",
                             draft.to_string()));
  }
  ORVEL_TRY_VOID(refresh::set_preview_flag(tx, draft, reply.previews));
  ORVEL_TRY_VOID(propose(ports, tx, at.account, at.conversation, draft, rev));
  ORVEL_TRY_VOID(record_attempt(tx, message, at.account, at.conversation, "drafted", std::nullopt));
  return Drafted(draft);
}

}  // namespace

// Gives the draft's id if one was written or offered, and nullopt if there was nothing to do or
// the failure is final. An error comes back for a retryable failure or a failed database step,
// which lets the job fail.
asio::awaitable<Result<Drafted>> run_for_message(std::int64_t message, kernel::Ctx ctx,
                                                 std::shared_ptr<Assist> assist,
                                                 const store::Db& db) {
  kernel::frame::ReadFn<std::optional<Located>> locate =
      [message](const store::Connection& conn) -> Result<std::optional<Located>> {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT account_id, conversation_id FROM v_message "
                                   "WHERE id = ?1 AND deleted_at IS NULL",
                                   message));
    ORVEL_TRY(bool row, sqlx::step(st));
    // A message deleted since the job was queued ends the run quietly, with no attempt recorded.
    if (!row) return std::optional<Located>{};
    return std::optional(Located{st.column_int64(0), st.column_int64(1)});
  };
  ORVEL_CO_TRY(auto found,
               co_await kernel::frame::read<std::optional<Located>>(db, std::move(locate)));
  if (!found) co_return Drafted{};
  const auto at = *found;

  kernel::frame::WriteFn<ReplyPlan> planning = [message, at](store::WriteTx& tx) {
    return plan(tx, message, at.account, at.conversation);
  };
  ORVEL_CO_TRY(auto decided, co_await kernel::frame::write<ReplyPlan>(db, std::move(planning)));
  if (const auto* skip = std::get_if<Skip>(&decided)) {
    log::debug(kReplyLog, "draft reply skipped", {{"message", message}, {"reason", skip->reason}});
    co_return Drafted{};
  }
  auto ports = assist->ports();
  // The finished draft needs just its suggestion, so the model is not called and no attempt is
  // booked.
  if (const auto* existing = std::get_if<ProposeExisting>(&decided)) {
    kernel::frame::WriteFn<bool> offer =
        [ports, at, existing = *existing](store::WriteTx& tx) -> Result<bool> {
      ORVEL_TRY_VOID(
          propose(*ports, tx, at.account, at.conversation, existing.draft, existing.rev));
      return true;
    };
    ORVEL_CO_TRY_VOID(co_await kernel::frame::write<bool>(db, std::move(offer)));
    co_return Drafted(existing->draft);
  }

  // A failed load or model call is recorded; only a retryable one fails the job.
  auto failed = [&](ApiError e) -> asio::awaitable<Result<Drafted>> {
    const auto name = contract::error::camel_name(e.code);
    // Chooses what plan will do next time: "error" may be tried again until the attempts are used
    // up, "failed" is final.
    const auto* outcome = e.retryable ? "error" : "failed";
    // The result of this write is ignored on purpose, so that the caller hears of the original
    // failure and not of a problem in noting it.
    kernel::frame::WriteFn<bool> note = [message, at, outcome,
                                         name](store::WriteTx& tx) -> Result<bool> {
      ORVEL_TRY_VOID(record_attempt(tx, message, at.account, at.conversation, outcome, name));
      return true;
    };
    (void)co_await kernel::frame::write<bool>(db, std::move(note));
    log::debug(kReplyLog, "draft reply: generation failed", {{"message", message}, {"code", name}});
    if (e.retryable) co_return std::unexpected(std::move(e));
    co_return Drafted{};
  };
  auto nothing = [&](std::string verdict) -> asio::awaitable<Result<Drafted>> {
    // A verdict starting with "no_reply" means that no answer is wanted; any other one means the
    // text was not usable. plan treats both as final, and the full verdict is kept as the reason.
    const std::string outcome = verdict.starts_with("no_reply") ? "no_reply" : "invalid";
    log::debug(kReplyLog, "draft reply: nothing drafted",
               {{"message", message}, {"outcome", outcome}});
    kernel::frame::WriteFn<bool> note = [message, at, outcome,
                                         verdict](store::WriteTx& tx) -> Result<bool> {
      ORVEL_TRY_VOID(record_attempt(tx, message, at.account, at.conversation, outcome, verdict));
      return true;
    };
    ORVEL_CO_TRY_VOID(co_await kernel::frame::write<bool>(db, std::move(note)));
    co_return Drafted{};
  };

  // Taken once, so that both loads, the UTC offset and the free/busy query refer to the same
  // moment.
  const auto now = ctx.clock().now();
  reply::ReplyInput input;
  input.account = at.account;
  input.thread = at.conversation;
  input.reply_to = message;
  input.prepared = true;
  const auto load = [input, now](const store::Connection& conn) {
    return reply::load_input(conn, input, now);
  };
  auto loaded = co_await kernel::frame::read<reply::ReplyContext>(db, load);
  if (!loaded) co_return co_await failed(std::move(loaded.error()));
  // The context in hand was loaded without the fetched bodies, so it is read again, but only if at
  // least one arrived.
  if (co_await ai_draft::fetch_missing_bodies(ctx, db, *loaded) > 0) {
    loaded = co_await kernel::frame::read<reply::ReplyContext>(db, load);
    if (!loaded) co_return co_await failed(std::move(loaded.error()));
  }
  auto& context = *loaded;
  // Settles the cases that need no model before the calendar and the model are asked.
  if (auto verdict = ai_draft::declined_before_model(context)) {
    co_return co_await nothing(*verdict);
  }
  // Comes after the second load, so it reports just the bodies that could not be fetched.
  const bool previews = !reply::missing_bodies(context).empty();
  const auto offset = owner_offset(ctx, now);
  std::optional<reply::FreeBusy> free_busy;
  // The calendar is queried only for messages that ask about time. Whether this optional holds a
  // value later becomes used_calendar on the draft.
  if (ai_draft::asks_about_time(context.messages)) {
    auto [busy, fresh] = co_await availability::free_busy(
        context.local_busy, context.availability_calendars, context.group_busy, assist->hub(),
        context.account.id, now, ai_draft::free_busy_days(context.messages, now));
    free_busy = reply::FreeBusy{std::move(busy), fresh};
  }
  // Checked this late so that a message declined above is still recorded where no model is set up.
  // Going through `failed` also gives this case an attempt outcome.
  if (!assist->llm()) co_return co_await failed(kernel::Ctx::not_wired());
  auto request = reply::build_request(context, free_busy, offset);
  request.job = kernel::jobs::current_job(ctx);
  auto answer = co_await assist->llm()->run(std::move(request), nullptr, kernel::CancelToken());
  if (!answer) co_return co_await failed(kernel::to_api_error(answer.error()));

  // The filter gets the whole answer in one push, and its text, spans and flags are read after
  // finish. An answer without text goes in as an empty string and is left for judge_reply to
  // decide.
  MarkerFilter filter;
  (void)filter.push(answer->text.value_or(""));
  (void)filter.finish();
  // Trimmed at the end alone: removing leading space would shift the text against the filter's
  // spans.
  std::string text(base::trim_unicode_space_end(filter.text()));
  // Tidying comes before the verdict, so the reply is judged on the text that would be stored,
  // without its signature.
  auto [tidied, kept] = ai_draft::tidy_reply(text, filter.spans(), context);
  if (auto verdict =
          ai_draft::judge_reply(tidied, filter.no_reply(), filter.addressed_to_owner(), context)) {
    co_return co_await nothing(*verdict);
  }
  Reply reply{std::move(tidied), std::move(kept), reply::link_sources(context),
              free_busy.has_value(), previews};
  kernel::frame::WriteFn<Drafted> write = [ports, message, at,
                                           reply = std::move(reply)](store::WriteTx& tx) {
    return store_draft(tx, *ports, message, at, reply);
  };
  co_return co_await kernel::frame::write<Drafted>(db, std::move(write));
}

}  // namespace orvel::assist::draft_reply

namespace orvel::assist {

// Turns the job's subject into a message id and reports just success or error; the draft's id is
// not passed on.
asio::awaitable<std::expected<void, ApiError>> DraftReplyWorker::run(kernel::Ctx ctx,
                                                                     kernel::JobLease lease) {
  const auto message = draft_reply::message_subject(lease.subject_key);
  // A key that names no message ends the job as done, since a retry would read the same key again.
  if (!message) co_return std::expected<void, ApiError>{};
  auto assist = ctx.get<Assist>();
  auto db = ctx.get<store::Db>();
  if (!assist || !db) co_return std::unexpected(kernel::Ctx::not_wired());
  auto done = co_await draft_reply::run_for_message(*message, ctx, assist, *db);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, ApiError>{};
}

}  // namespace orvel::assist
