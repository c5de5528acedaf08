/*
 * Keeps AI reply drafts in step with the mail and calendar facts they were written from. The
 * ingest hooks run inside the caller's write transaction, pick the open drafts that a message or
 * event affects, and withdraw them, flag them as stale or queue a background job. The worker later
 * takes that job, checks that it is still current, and regenerates the draft. A generation number
 * ties the two halves together: it is bumped before each job is queued and compared when the job
 * runs. The user's own refresh request bumps the same number, then starts a generation directly.
 */
#include "orvel/assist/assist_ingest.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/context.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/assist/inputs.h"
#include "orvel/assist/refresh.h"
#include "orvel/assist/reply.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/context.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/meta.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist {
namespace refresh {
namespace {

constexpr std::string_view kRefreshLog = "orvel_assist::refresh";

void draft_changed(store::WriteTx& tx, const contract::ids::DraftId& draft) {
  tx.changed_id(store::Topic::kDraft, draft.to_string());
}

// Marks the draft's facts as changed and leaves its text alone. Moving updated_at to now also
// matters to AssistIngest::message, which compares that column with a message's time to decide
// whether the draft is already newer than the message.
Result<void> flag(store::WriteTx& tx, const contract::ids::DraftId& draft) {
  ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                           "UPDATE assist_draft SET facts_changed_at = ?2, updated_at = ?2 "
                           "WHERE draft_id = ?1",
                           draft.to_string(), tx.now()));
  draft_changed(tx, draft);
  return {};
}

// Tests for the presence of a per-draft meta key; the stored value is not looked at.
Result<bool> preview_flagged(const store::Connection& conn, const contract::ids::DraftId& draft) {
  ORVEL_TRY_MAP(bool flagged, store::meta::has(conn, "assist.previewDraft:" + draft.to_string()),
                db::sql);
  return flagged;
}

}  // namespace

Result<std::optional<std::int64_t>> conversation_of(const store::Connection& conn,
                                                    const contract::ids::DraftId& draft) {
  return sqlx::one_int(conn, "SELECT conversation_id FROM assist_draft WHERE draft_id = ?1",
                       draft.to_string());
}

// Returns the open AI drafts of one conversation, oldest first. The inner join leaves out drafts
// that have no assist_draft row, and a row whose id does not parse as a UUID is skipped rather
// than failing the whole call.
Result<std::vector<OpenDraft>> conversation_ai_drafts(const store::Connection& conn,
                                                      std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn, R"(
    SELECT a.draft_id, d.untouched_by_user, a.updated_at
      FROM assist_draft a JOIN v_draft d ON d.id = a.draft_id
     WHERE a.conversation_id = ?1 AND d.origin = 'ai' AND d.state IN ('ai_proposed', 'editing')
     ORDER BY a.created_at, a.draft_id)",
                                 conversation));
  // Rows are copied out before returning, so callers can update assist_draft without a half-read
  // cursor over the same table.
  std::vector<OpenDraft> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    auto id = contract::Uuid::parse(st.column_text(0));
    if (!id) continue;
    out.push_back({contract::ids::DraftId(*id), st.column_int64(1) != 0, st.column_int64(2)});
  }
  return out;
}

// Chooses between regenerating and flagging for each draft. Text the user has touched is flagged,
// never queued, so an automatic run cannot overwrite it; an untouched draft is queued unless its
// conversation has reached the automatic cap.
Result<void> refresh_or_flag(store::WriteTx& tx, AssistPorts& ports,
                             const std::vector<OpenDraft>& drafts) {
  for (const auto& d : drafts) {
    if (!d.untouched) {
      ORVEL_TRY_VOID(flag(tx, d.draft));
      continue;
    }
    ORVEL_TRY(auto conversation, conversation_of(tx.conn(), d.draft));
    // A draft without a conversation skips the cap check and is still queued. The worker looks the
    // conversation up again and ends the job there if it is still absent.
    if (conversation) {
      ORVEL_TRY(bool capped, auto_drafts_capped(tx.conn(), *conversation, tx.now()));
      if (capped) {
        ORVEL_TRY_VOID(flag(tx, d.draft));
        continue;
      }
    }
    // The bump must come before the enqueue, because the job carries the new number. If a job is
    // queued with generation 4 and another change moves the draft to 5, the first job finds 5 in
    // the database, sees the mismatch and ends without generating.
    ORVEL_TRY(auto generation, bump_generation(tx, d.draft, true));
    ORVEL_TRY_VOID(ports.enqueue(tx, kernel::JobKind::kFactRefresh, "draft:" + d.draft.to_string(),
                                 3, generation));
  }
  return {};
}

// Withdraws untouched AI proposals once the owner has replied in the thread, and returns how many
// went. It is limited to the account that sent the message, so proposals of another account in the
// same conversation stay.
Result<std::int64_t> withdraw_answered(store::WriteTx& tx, AssistPorts& ports,
                                       const kernel::IngestedMessage& message) {
  const auto& conn = tx.conn();
  const auto id = message.message.value();
  ORVEL_TRY(bool provider_draft, sqlx::exists(conn,
                                              "SELECT 1 FROM v_message_label ml JOIN v_label l ON "
                                              "l.id = ml.label_id WHERE ml.message_id = ?1 AND "
                                              "l.role = 'draft'",
                                              id));
  // An outgoing message labelled as a draft has not been sent, so it does not count as an answer.
  if (provider_draft) return std::int64_t{0};
  // A proposal is out of date when the message it replies to is older than the outgoing one. With
  // a reply target at 1000, an outgoing message at 1500 withdraws the proposal, while one at 900
  // or exactly 1000 leaves it. If the target is missing or deleted, the draft's creation time is
  // used instead. The left join keeps proposals that have no assist_draft row.
  ORVEL_TRY(auto st, sqlx::query(conn, R"(
    SELECT d.id FROM v_draft d LEFT JOIN assist_draft a ON a.draft_id = d.id
     WHERE d.conversation_id = ?1 AND d.account_id = ?2 AND d.origin = 'ai'
       AND d.state = 'ai_proposed' AND d.untouched_by_user = 1
       AND COALESCE((SELECT r.internal_at FROM v_message r
                      WHERE r.id = COALESCE(a.reply_to_message_id, d.reply_to_message_id)
                        AND r.deleted_at IS NULL), d.created_at) < ?3
     ORDER BY d.created_at, d.id)",
                                 message.conversation.value(), message.account.value(),
                                 message.internal_at));
  // Ids are collected first because withdrawing may change the very columns this query filters on.
  std::vector<contract::ids::DraftId> drafts;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    auto parsed = contract::Uuid::parse(st.column_text(0));
    if (parsed) drafts.emplace_back(*parsed);
  }
  std::int64_t count = 0;
  for (const auto& draft : drafts) {
    ORVEL_TRY(bool withdrawn, ports.withdraw_ai_draft(tx, draft));
    // A draft the port did not withdraw keeps its status and is left out of the count.
    if (!withdrawn) continue;
    ORVEL_TRY_VOID(set_status(tx, draft, "withdrawn:replied", std::nullopt));
    ++count;
  }
  if (count > 0) {
    tx.touch_conversation(message.conversation.value());
    log::info(kRefreshLog, "assist: AI drafts withdrawn, the owner answered the thread",
              {{"count", count}});
  }
  return count;
}

}  // namespace refresh

// ---- the hooks ---------------------------------------------------------------------------------

Result<void> AssistIngest::message(store::WriteTx& tx, const kernel::IngestedMessage& message) {
  // Fresh means newly arrived mail with metadata, as opposed to content filled in later under a
  // "hydrate:" source. Deferred replies resume and answered proposals are withdrawn only for fresh
  // messages, so a late body load does not trigger either.
  const bool fresh = message.metadata && !message.source.starts_with("hydrate:");
  if (fresh) {
    ORVEL_TRY_VOID(draft_reply::resume_deferred(tx, *ports_));
  }
  // Outgoing mail ends here: it can withdraw proposals but does not cause a refresh.
  if (message.is_outgoing) {
    if (fresh) {
      ORVEL_TRY_VOID(refresh::withdraw_answered(tx, *ports_, message));
    }
    return {};
  }
  const auto& conn = tx.conn();
  const auto conversation = message.conversation.value();
  bool relevant = false;
  // A body matters if this message is the reply target of a draft in the conversation, or is the
  // latest incoming message that is not deleted, with ties on time broken by the higher id.
  // Without a body, relevant stays false.
  if (message.with_body) {
    ORVEL_TRY(relevant, sqlx::exists(conn, R"(
      SELECT 1 WHERE EXISTS(SELECT 1 FROM assist_draft WHERE conversation_id = ?1
                                                        AND reply_to_message_id = ?2)
          OR ?2 = (SELECT id FROM v_message WHERE conversation_id = ?1 AND is_outgoing = 0
                     AND deleted_at IS NULL ORDER BY internal_at DESC, id DESC LIMIT 1))",
                                     conversation, message.message.value()));
  }
  if (!message.metadata && !relevant) return {};
  ORVEL_TRY(auto drafts, refresh::conversation_ai_drafts(conn, conversation));
  std::vector<refresh::OpenDraft> selected;
  for (const auto& d : drafts) {
    bool pick = false;
    if (fresh) {
      // A draft last updated at 1000 is picked for a message at 1200 but not for one at 800, which
      // is older than the draft. In that second case a relevant body can still pick it if the
      // draft carries the preview key.
      pick = d.updated_at < message.internal_at;
      if (!pick && relevant) {
        ORVEL_TRY(pick, refresh::preview_flagged(conn, d.draft));
      }
    } else if (relevant) {
      ORVEL_TRY(pick, refresh::preview_flagged(conn, d.draft));
    }
    if (pick) selected.push_back(d);
  }
  return refresh::refresh_or_flag(tx, *ports_, selected);
}

// Refreshes drafts affected by calendar changes. The priors describe events as they were before
// the change, so an event that was deleted or moved out of the window still reaches the drafts
// that relied on it.
Result<void> AssistIngest::calendar_from(store::WriteTx& tx,
                                         std::span<const std::int64_t> event_ids,
                                         std::span<const kernel::PriorEvent> priors) {
  const auto& conn = tx.conn();
  const auto now = tx.now();
  // The saturating add clamps at the integer limit instead of overflowing.
  const auto window_end = base::sat_add(now, refresh::kBusyWindowMs);
  std::vector<std::int64_t> conversations;
  for (const auto event : event_ids) {
    const kernel::PriorEvent* prior = nullptr;
    for (const auto& p : priors) {
      if (p.id.value() == event) prior = &p;
    }
    // An event is busy when it overlaps the window from now to window_end, both ends exclusive.
    // With a window of 1000 to 5000, an event from 900 to 1000 is out, and so is one starting at
    // 5000, but one starting at 4999 is in. A missing end falls back to the start, and a missing
    // transparency counts as opaque.
    ORVEL_TRY(auto st, sqlx::query(conn, R"(
      SELECT e.ical_uid, c.account_id,
             (c.selected_availability = 1 AND e.all_day = 0 AND e.starts_at IS NOT NULL
              AND COALESCE(e.ends_at, e.starts_at) > ?2 AND e.starts_at < ?3
              AND COALESCE(e.transparency, 'opaque') <> 'transparent'
              AND e.event_type <> 'workingLocation')
        FROM v_calendar_event e JOIN v_calendar c ON c.id = e.calendar_id WHERE e.id = ?1)",
                                   event, now, window_end));
    ORVEL_TRY(bool row, sqlx::step(st));
    std::int64_t account = 0;
    std::optional<std::string> uid;
    bool busy = false;
    if (row) {
      uid = sqlx::opt_text(st, 0);
      account = st.column_int64(1);
      busy = st.column_int64(2) != 0;
    } else if (prior == nullptr) {
      // With neither a current row nor a prior state there is no account or UID to search by.
      continue;
    } else {
      account = prior->account.value();
      uid = prior->ical_uid;
    }
    // The old state can turn busy on but not off, so freeing a slot triggers a refresh just as
    // filling one does.
    if (prior != nullptr && prior->busy && prior->starts_at && *prior->starts_at < window_end &&
        prior->ends_at.value_or(*prior->starts_at) > now) {
      busy = true;
    }
    // An empty UID counts as unknown: every extraction's text contains it.
    ORVEL_TRY(auto found, sqlx::query(conn, R"(
      SELECT DISTINCT a.conversation_id FROM assist_draft a JOIN v_account x ON x.id = a.account_id
       WHERE (a.account_id = ?1
              OR (?2 AND a.used_calendar = 1 AND x.context_group_id =
                    (SELECT context_group_id FROM v_account WHERE id = ?1)))
         AND ((?2 AND a.used_calendar = 1)
              OR (?3 IS NOT NULL AND ?3 <> '' AND EXISTS(
                    SELECT 1 FROM v_message m JOIN v_extraction t ON t.message_id = m.id
                     WHERE m.conversation_id = a.conversation_id
                       AND t.kind IN ('invite', 'meeting') AND instr(t.data_json, ?3) > 0)))
       ORDER BY a.conversation_id)",
                                      account, busy ? 1 : 0, uid));
    for (;;) {
      ORVEL_TRY(bool more, sqlx::step(found));
      if (!more) break;
      const auto conversation = found.column_int64(0);
      // Several events can lead to one conversation; keeping it once avoids bumping the generation
      // and queueing a job for every event.
      if (std::find(conversations.begin(), conversations.end(), conversation) ==
          conversations.end()) {
        conversations.push_back(conversation);
      }
    }
  }
  for (const auto conversation : conversations) {
    ORVEL_TRY(auto drafts, refresh::conversation_ai_drafts(conn, conversation));
    ORVEL_TRY_VOID(refresh::refresh_or_flag(tx, *ports_, drafts));
  }
  return {};
}

// ---- the worker --------------------------------------------------------------------------------

namespace {

// Reverses the "draft:" key built in refresh_or_flag. Any other prefix or a malformed id gives
// nullopt, which the worker treats as a finished job rather than an error.
std::optional<contract::ids::DraftId> draft_subject(std::string_view key) {
  constexpr std::string_view kPrefix = "draft:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  auto id = contract::Uuid::parse(key.substr(kPrefix.size()));
  if (!id) return std::nullopt;
  return contract::ids::DraftId(*id);
}

}  // namespace

asio::awaitable<std::expected<void, ApiError>> FactRefreshWorker::run(kernel::Ctx ctx,
                                                                      kernel::JobLease lease) {
  using Done = std::expected<void, ApiError>;
  const auto draft = draft_subject(lease.subject_key);
  if (!draft) co_return Done{};
  auto assist = ctx.get<Assist>();
  auto db = ctx.get<store::Db>();
  if (!assist || !db) co_return std::unexpected(kernel::Ctx::not_wired());
  kernel::frame::ReadFn<std::optional<std::int64_t>> current =
      [draft = *draft](const store::Connection& conn) {
        return refresh::current_generation(conn, draft);
      };
  ORVEL_CO_TRY(auto generation,
               co_await kernel::frame::read<std::optional<std::int64_t>>(*db, std::move(current)));
  // A missing generation or a different one means the draft is gone or a newer request has
  // replaced this job, so it completes quietly.
  if (!generation || *generation != lease.input_version) co_return Done{};
  // The cap is checked again because other automatic drafts may have run since this job was
  // queued. Check and record share one write transaction, which leaves no gap between them for
  // another writer.
  kernel::frame::WriteFn<bool> gate = [draft = *draft](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY(auto conversation, refresh::conversation_of(tx.conn(), draft));
    if (!conversation) return false;
    ORVEL_TRY(bool capped, refresh::auto_drafts_capped(tx.conn(), *conversation, tx.now()));
    if (capped) {
      ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                               "UPDATE assist_draft SET facts_changed_at = ?2, status = 'done', "
                               "updated_at = ?2 WHERE draft_id = ?1",
                               draft.to_string(), tx.now()));
      tx.changed_id(store::Topic::kDraft, draft.to_string());
      return false;
    }
    ORVEL_TRY(auto account,
              sqlx::one_int(tx.conn(), "SELECT account_id FROM assist_draft WHERE draft_id = ?1",
                            draft.to_string()));
    // The run is recorded before generation starts, so a generation that later fails has still
    // been recorded.
    ORVEL_TRY_VOID(refresh::record_auto_draft(tx, account.value_or(0), *conversation, "refresh"));
    return true;
  };
  ORVEL_CO_TRY(bool go, co_await kernel::frame::write<bool>(*db, std::move(gate)));
  if (!go) co_return Done{};
  kernel::CancelToken token;
  auto state = std::make_shared<JobState>(0, *draft, token);
  ai_draft::RunInputs in{ctx,
                         assist,
                         db.get(),
                         state,
                         token,
                         *draft,
                         static_cast<std::uint64_t>(lease.input_version),
                         nullptr,
                         false};
  ORVEL_CO_TRY_VOID(co_await ai_draft::generate(std::move(in)));
  co_return Done{};
}

// ---- "ai.draft.refresh" ------------------------------------------------------------------------

namespace refresh {

// Validates a user's refresh request and bumps the generation as its last step, so a refused
// request changes nothing. Unlike the background path, it does not consult the automatic cap. The
// bump also makes background jobs already queued for this draft outdated.
Result<Refreshed> refresh_step(store::WriteTx& tx, const kernel::Caller& caller,
                               const contract::ids::DraftId& draft, std::uint32_t base_rev) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, context::draft(conn, draft));
  // A draft the caller may not touch gives the same error as one that does not exist, so the reply
  // does not reveal which it was.
  if (!row || !kernel::frame::may_touch(caller, kernel::AccountId(row->account_id))) {
    return std::unexpected(error(ErrorCode::kNotFound, "draft not found"));
  }
  if (row->origin != "ai")
    return std::unexpected(error(ErrorCode::kValidationFailed, "not an AI draft"));
  ORVEL_TRY(auto record, get(conn, draft));
  if (!record) return std::unexpected(error(ErrorCode::kValidationFailed, "not an AI draft"));
  if (row->state != "editing" && row->state != "ai_proposed") {
    return std::unexpected(error(ErrorCode::kConflict, "draft is not editable"));
  }
  // The caller must name the revision it last saw. If it sends 7 and an edit has already moved the
  // draft to 8, the request is refused instead of replacing text the caller has not seen.
  if (row->local_rev != base_rev) {
    return std::unexpected(error(ErrorCode::kConflict, "draft revision changed"));
  }
  ORVEL_TRY(auto account, context::account(conn, row->account_id));
  if (!row->conversation_id) {
    return std::unexpected(error(ErrorCode::kValidationFailed, "draft has no thread"));
  }
  ORVEL_TRY_VOID(reply::ensure_draftable_strict(conn, account, *row->conversation_id));
  ORVEL_TRY(auto generation, bump_generation(tx, draft, false));
  // The last field becomes replace_text, which is true when the user has edited the draft: here
  // the refresh was asked for explicitly, whereas refresh_or_flag would just flag such a draft.
  return Refreshed{row->account_id, generation, !row->untouched_by_user};
}

asio::awaitable<Result<AiJobStarted>> refresh_draft(kernel::frame::Call<Assist> call,
                                                    AiDraftRefreshInput input) {
  auto db = call.ctx.get<store::Db>();
  if (!db) co_return std::unexpected(kernel::Ctx::not_wired());
  kernel::frame::WriteFn<Refreshed> step = [caller = call.caller,
                                            input](store::WriteTx& tx) -> Result<Refreshed> {
    return refresh_step(tx, caller, input.draft_id, input.base_rev);
  };
  // The checks and the bump finish in their own write before the job is spawned, so the job is
  // given a generation that is already stored.
  ORVEL_CO_TRY(auto refreshed, co_await kernel::frame::write<Refreshed>(*db, std::move(step)));
  ORVEL_CO_TRY(auto spawned,
               ai_draft::spawn_job(call.ctx, call.service, call.caller, refreshed.account,
                                   input.draft_id, static_cast<std::uint64_t>(refreshed.generation),
                                   refreshed.replace_text));
  // The job id is returned only after this wait completes.
  co_await spawned.second.wait();
  co_return AiJobStarted{spawned.first, input.draft_id};
}

}  // namespace refresh
}  // namespace orvel::assist
