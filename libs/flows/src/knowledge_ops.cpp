/*
 * Runs the knowledge operations for a caller: listing, writing and deleting items, rating and
 * removing kept sources, and two coroutines that turn a message into facts. Changes to stored
 * knowledge go as action requests through the service's apply_action port inside a write
 * transaction. add_source and preview read a snapshot first and ask the model only after that read
 * has ended; add_source then opens a write frame of its own. The two share the service's preview
 * cache, which preview fills and add_source consumes under the same key.
 */
#include "knowledge_ops.h"

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/ai_features.h"
#include "orvel/flows/ai.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows::ops::knowledge_bodies {
namespace {

namespace ca = contract::actions;

// COALESCE gives 0 on an empty table, so the first item ever created still compares as higher than
// the value taken before it.
Result<std::int64_t> highest_item(const ::orvel::store::Connection& conn) {
  ORVEL_TRY(auto id, sqlx::one_int(conn, "SELECT COALESCE(MAX(id), 0) FROM knowledge_item"));
  return id.value_or(0);
}

}  // namespace

kernel::ApiResult<KnowledgeListOutput> list(const ::orvel::store::Connection& conn,
                                            const FlowsCall& call, const KnowledgeListInput& in) {
  return knowledge::list(conn, call.caller, in, call.now);
}

// Applies the item through the action port, then works out which row was written: the id in the
// input for an edit, otherwise the highest id after the action. With 41 before and 42 after, item
// 42 is the new one. Both readings use the transaction's own connection, so they see the row
// before it is committed.
kernel::ApiResult<KnowledgeUpsertOutput> upsert(
    ::orvel::store::WriteTx& tx, const FlowsCall& call,
    const contract::types::flows::KnowledgeItemInput& in) {
  const auto& conn = tx.conn();
  // Calls of the UI kind skip this gate, so items can still be edited there while the feature is
  // off. The gate is read with no account, whereas check_addable passes the account of the
  // message.
  if (call.caller.kind != kernel::CallerKind::kUi) {
    namespace af = contract::ai_features;
    if (!af::enabled(af::AiFeature::kKnowledge,
                     ::orvel::store::ai_gate::reader(conn, std::nullopt))) {
      return std::unexpected(knowledge_source::feature_off());
    }
  }
  // A bad item fails with its own words before anything is journaled.
  ORVEL_TRY_VOID(knowledge::validate(conn, call.caller, in));
  // Has to be read before the action runs, because the comparison below is the only sign that a
  // row was created.
  ORVEL_TRY(const auto before, highest_item(conn));
  const ca::ActionRequest request{
      .kind = ca::kind::KnowledgeUpsert{contract::types::flows::KnowledgeEditUpsert{in}},
      .target = ca::target::None{},
      .why = std::nullopt,
      .idempotency_key = std::nullopt,
      .fan_out = std::nullopt,
      .account_ids = std::nullopt};
  ORVEL_TRY(auto action, call.service->ports().apply_action(tx, call.caller, request));
  std::int64_t id = 0;
  if (in.knowledge_item_id) {
    id = in.knowledge_item_id->value();
  } else {
    ORVEL_TRY(const auto after, highest_item(conn));
    // An unchanged maximum means that no row was added. Going on would return some older item as
    // if it were the new one.
    if (after <= before) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "knowledge item not created"));
    }
    id = after;
  }
  // Read back after the action, so the output carries the item as stored rather than as sent.
  ORVEL_TRY(auto stored, knowledge::item(conn, id));
  if (!stored) return std::unexpected(ApiError(ErrorCode::kNotFound, "knowledge item not found"));
  return KnowledgeUpsertOutput{.item = std::move(*stored), .action = std::move(action)};
}

// The request is built from the item's id on the transaction's connection; if that fails, the
// error returns before any action is applied.
kernel::ApiResult<ca::ActionResult> remove(::orvel::store::WriteTx& tx, const FlowsCall& call,
                                           const KnowledgeIdInput& in) {
  ORVEL_TRY(auto request, knowledge::delete_request(tx.conn(), in.knowledge_item_id.value()));
  return call.service->ports().apply_action(tx, call.caller, request);
}

}  // namespace orvel::flows::ops::knowledge_bodies

// ---- kept sources and the Teach AI lane ---------------------------------------------------

namespace orvel::flows::ops::knowledge_bodies {
namespace {

namespace tf = contract::types::flows;
constexpr std::string_view kSourceOpsLog = "orvel_flows::knowledge_source";

// Wraps a source edit in the same KnowledgeUpsert action kind that item writes use. The
// alternative held in the edit is what tells adding, rating and removing apart.
ca::ActionRequest source_request(tf::KnowledgeEdit edit) {
  return ca::ActionRequest{.kind = ca::kind::KnowledgeUpsert{std::move(edit)},
                           .target = ca::target::None{},
                           .why = std::nullopt,
                           .idempotency_key = std::nullopt,
                           .fan_out = std::nullopt,
                           .account_ids = std::nullopt};
}

// The message's source as the caller may see it.
Result<std::optional<KnowledgeSource>> visible_source(const ::orvel::store::Connection& conn,
                                                      const kernel::Caller& caller,
                                                      std::int64_t message, std::int64_t now) {
  ORVEL_TRY(auto id, knowledge_source::find_for_message(conn, message));
  if (!id) return std::optional<KnowledgeSource>();
  // A source the caller may not touch is answered like a missing one. The test must come before
  // source(), which reports such an id as a not found error and would fail the whole operation
  // instead of giving an empty result.
  ORVEL_TRY(const bool visible, knowledge_source::source_visible(conn, caller, *id));
  if (!visible) return std::optional<KnowledgeSource>();
  ORVEL_TRY(auto found, knowledge_source::source(conn, caller, *id, now));
  return std::optional<KnowledgeSource>(std::move(found));
}

// Both preview and add_source build their key here, which is what lets one find the entry of the
// other. The version constant is part of the key, so changing it sets new previews apart from
// earlier ones.
PreviewKey preview_key(const knowledge_source::Snapshot& snap) {
  return PreviewKey{snap.message_id, snap.remote_id, knowledge_source::kPreviewVersion};
}

// The failed flag tells a model call that gave no answer from one that answered with nothing worth
// keeping; both have an empty list of facts.
struct Extraction {
  std::vector<tf::KnowledgeFactInput> facts;
  bool failed = false;
};

// The owner's extraction of the kept text; a model failure is an answer, not an error.
asio::awaitable<Result<Extraction>> extract(const FlowsCall& call,
                                            const knowledge_source::Snapshot& snap,
                                            std::optional<std::string> note,
                                            std::string_view failure_event) {
  auto llm = call.ctx.service<kernel::LlmClient>();
  // A missing client is passed on as an error, unlike a failed answer below, which becomes an
  // Extraction with failed set.
  if (!llm) co_return std::unexpected(std::move(llm.error()));
  const auto zone = flow_edit::zone_of(call.zone);
  auto asking =
      ai::ask_knowledge_manual(**llm, std::move(note), knowledge::day_label(snap.sent_at, zone),
                               knowledge_source::extraction_ctx(snap));
  auto answer = co_await std::move(asking);
  if (!answer) {
    log::info(kSourceOpsLog, failure_event, {{"error", answer.error().message}});
    co_return Extraction{{}, true};
  }
  // Dates stated by the model are resolved in the same zone that labelled the message's day in the
  // question, and lifetimes count from call.now rather than from the day the message was sent.
  co_return Extraction{
      knowledge_source::fact_inputs(
          knowledge::facts_of(answer->tool ? answer->tool.get() : nullptr), call.now, zone),
      false};
}

}  // namespace

// An omitted delete_facts counts as false, so a change of verdict asks for facts to be deleted
// only when the input says so.
kernel::ApiResult<ca::ActionResult> rate(::orvel::store::WriteTx& tx, const FlowsCall& call,
                                         const KnowledgeRateInput& in) {
  return call.service->ports().apply_action(
      tx, call.caller,
      source_request(tf::KnowledgeEditRate{.message_id = in.message_id,
                                           .verdict = in.verdict,
                                           .note = in.note,
                                           .delete_facts = in.delete_facts.value_or(false)}));
}

// An omitted delete_facts counts as true here, the opposite of rate: removing a source asks for
// its facts to go too unless the input says otherwise.
kernel::ApiResult<ca::ActionResult> remove_source(::orvel::store::WriteTx& tx,
                                                  const FlowsCall& call,
                                                  const KnowledgeRemoveSourceInput& in) {
  return call.service->ports().apply_action(tx, call.caller,
                                            source_request(tf::KnowledgeEditRemoveSource{
                                                .knowledge_source_id = in.knowledge_source_id,
                                                .delete_facts = in.delete_facts.value_or(true)}));
}

kernel::ApiResult<contract::wire::Page<KnowledgeCandidate>> candidates(
    const ::orvel::store::Connection& conn, const FlowsCall& call,
    const KnowledgeCandidatesInput& in) {
  return knowledge_source::candidates(conn, call.caller,
                                      in.filter.value_or(KnowledgeCandidateFilter::kUnrated),
                                      in.cursor, in.limit, call.now);
}

// Works in three steps: read the snapshot and any source already kept, settle the state and facts,
// then write them in one transaction. The parameters are taken by value because a coroutine keeps
// its parameters in its frame, where they stay valid across each suspension and can be borrowed by
// the lambdas.
asio::awaitable<kernel::ApiResult<KnowledgeAddSourceOutput>> add_source(
    FlowsCall call, KnowledgeAddSourceInput in) {
  struct Read {
    knowledge_source::Snapshot snap;
    std::optional<KnowledgeSource> existing;
  };
  const std::int64_t message = in.message_id.value();
  auto reading = kernel::frame::read<Read>(
      call.service->db(), [&call, message](const ::orvel::store::Connection& conn) -> Result<Read> {
        ORVEL_TRY(auto snap, knowledge_source::snapshot(conn, call.caller, message));
        // Refused mail ends the operation here, before its text can be sent to the model.
        ORVEL_TRY_VOID(knowledge_source::check_addable(conn, snap));
        ORVEL_TRY(auto existing, visible_source(conn, call.caller, message, call.now));
        return Read{std::move(snap), std::move(existing)};
      });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::optional<std::string> note;
  // A note that is blank after cleaning becomes absent, so the choices below treat it as no note
  // at all.
  if (in.note) note = knowledge_source::clean_note(*in.note);

  auto state = tf::KnowledgeSourceState::kDone;
  std::vector<tf::KnowledgeFactInput> facts;
  // Only a source rated in and fully extracted counts as kept. One that failed, was skipped or was
  // rated out goes through the choices below again.
  const bool kept = read->existing && read->existing->verdict == KnowledgeVerdict::kIn &&
                    read->existing->state == tf::KnowledgeSourceState::kDone;
  std::optional<std::vector<tf::KnowledgeFactInput>> previewed;
  // Previews are extracted without a note, so a cached one would ignore what the note asks for.
  // With a note the cache is left alone and the text goes to the model.
  if (!note && !kept) previewed = call.service->preview_get(preview_key(read->snap));
  // This branch still leads to the write below, with state done and an empty list of facts.
  if (kept && !note) {
    // Kept already and nothing new to follow: no model call.
  } else if (previewed) {
    facts = std::move(*previewed);
  } else if (!knowledge_source::worth_reading(read->snap.text)) {
    state = tf::KnowledgeSourceState::kSkipped;
  } else {
    auto extracting = extract(call, read->snap, note, "knowledge add: extraction failed");
    auto extracted = co_await std::move(extracting);
    if (!extracted) co_return std::unexpected(std::move(extracted.error()));
    // A failed model call does not stop the write: the source is recorded as failed with no facts,
    // and a later add tries again because such a source is not counted as kept.
    if (extracted->failed) state = tf::KnowledgeSourceState::kFailed;
    facts = std::move(extracted->facts);
  }

  const tf::KnowledgeEditAddSource edit{
      .message_id = in.message_id, .note = note, .state = state, .facts = std::move(facts)};
  auto writing = kernel::frame::write<KnowledgeAddSourceOutput>(
      call.service->db(),
      [&call, message, edit](::orvel::store::WriteTx& tx) -> Result<KnowledgeAddSourceOutput> {
        const auto& conn = tx.conn();
        // Looked up again inside the write transaction, since the source may have changed while
        // the model was answering and the count from the first read could be stale.
        ORVEL_TRY(auto earlier, visible_source(conn, call.caller, message, call.now));
        const std::uint32_t before = earlier ? earlier->facts : 0;
        ORVEL_TRY(auto action,
                  call.service->ports().apply_action(tx, call.caller, source_request(edit)));
        ORVEL_TRY(auto stored, visible_source(conn, call.caller, message, call.now));
        if (!stored) {
          return std::unexpected(ApiError(ErrorCode::kInternal, "knowledge source not kept"));
        }
        // The counts are unsigned, so a drop must be caught before subtracting: 2 before and 6
        // after gives 4, while 5 before and 3 after gives 0 instead of wrapping to a huge number.
        // The result is net growth, not the number of facts sent.
        const std::uint32_t added = stored->facts > before ? stored->facts - before : 0;
        log::info(kSourceOpsLog, "knowledge source added",
                  {{"source", stored->knowledge_source_id.value()}, {"facts", added}});
        return KnowledgeAddSourceOutput{
            .source = std::move(*stored), .added = added, .action = std::move(action)};
      });
  co_return co_await std::move(writing);
}

// Tries the cheapest answer first: facts already in the base, then the cache, then the length
// test, and only then the model. The database is only read; the cache is the one thing changed.
asio::awaitable<kernel::ApiResult<KnowledgePreviewOutput>> preview(FlowsCall call,
                                                                   KnowledgePreviewInput in) {
  struct Read {
    knowledge_source::Snapshot snap;
    std::vector<KnowledgePreviewFact> kb;
  };
  const std::int64_t message = in.message_id.value();
  auto reading = kernel::frame::read<Read>(
      call.service->db(), [&call, message](const ::orvel::store::Connection& conn) -> Result<Read> {
        ORVEL_TRY(auto snap, knowledge_source::snapshot(conn, call.caller, message));
        ORVEL_TRY(auto kb, knowledge_source::kb_facts(conn, call.caller, message, call.now));
        // What the base already holds is shown whatever the settings say now.
        if (kb.empty()) ORVEL_TRY_VOID(knowledge_source::check_addable(conn, snap));
        return Read{std::move(snap), std::move(kb)};
      });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!read->kb.empty()) {
    co_return KnowledgePreviewOutput{KnowledgePreviewOrigin::kKb, std::move(read->kb)};
  }
  const auto key = preview_key(read->snap);
  const auto shown = [](const std::vector<tf::KnowledgeFactInput>& facts) {
    std::vector<KnowledgePreviewFact> out;
    out.reserve(facts.size());
    for (const auto& f : facts) out.push_back(knowledge_source::preview_fact(f));
    return out;
  };
  // Reached only when the base holds nothing, so check_addable has passed in this same call. A
  // cached preview is therefore not shown for a message that has since become refused.
  if (auto cached = call.service->preview_get(key)) {
    co_return KnowledgePreviewOutput{KnowledgePreviewOrigin::kPreview, shown(*cached)};
  }
  if (!knowledge_source::worth_reading(read->snap.text)) {
    co_return KnowledgePreviewOutput{KnowledgePreviewOrigin::kSkipped, {}};
  }
  auto extracting = extract(call, read->snap, std::nullopt, "knowledge preview: extraction failed");
  auto extracted = co_await std::move(extracting);
  if (!extracted) co_return std::unexpected(std::move(extracted.error()));
  // Failures are not cached, so the next preview asks the model again.
  if (extracted->failed) co_return KnowledgePreviewOutput{KnowledgePreviewOrigin::kFailed, {}};
  log::info(kSourceOpsLog, "knowledge preview",
            {{"message", message}, {"facts", extracted->facts.size()}});
  // The shown form must be made before the put below, which moves the extracted facts away.
  auto facts = shown(extracted->facts);
  // Cached in the input form rather than the shown one, because add_source writes these facts as
  // they are. An empty list is put as well.
  call.service->preview_put(key, std::move(extracted->facts));
  co_return KnowledgePreviewOutput{KnowledgePreviewOrigin::kPreview, std::move(facts)};
}

}  // namespace orvel::flows::ops::knowledge_bodies
