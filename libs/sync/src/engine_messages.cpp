// The engine's message operations: fetched batches into the store, one write transaction
// per batch, and the reader-side lookups and re-rendering around it.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ingest/headers.h"
#include "ingest/prepare_pool.h"
#include "ingest/prepared_bodies.h"
#include "ingest/prepared_fetch.h"
#include "orvel/base/crash_guard.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/error.h"
#include "orvel/html/text.h"
#include "orvel/kernel/task.h"
#include "orvel/store/blob.h"
#include "orvel/sync/body_processor.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/phase_steps.h"
#include "orvel/sync/phases.h"
#include "steps/cursor_jobs.h"

namespace orvel::sync::engine {
namespace {

using kernel::provider::FetchedMessage;
using kernel::provider::FetchFailure;
using kernel::provider::MessageFormat;
using kernel::provider::RemoteMessage;

constexpr std::string_view kMessagesLog = "orvel_sync::engine";

ByteView bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A failed fetch: a message gone at the provider is tombstoned (a stub first, so that the
// deletion is remembered), one that fails for good is given up on.
Result<void> settle_failure(SyncTx& tx, AccountId account, const FetchFailure& failure,
                            std::int64_t generation, Ts now) {
  ORVEL_TRY(std::int64_t current, phases::read_generation(tx, account));
  if (current != generation) return {};
  const auto& kind = failure.error.value;
  if (std::holds_alternative<kernel::PError::NotFound>(kind)) {
    ORVEL_TRY(auto stub, ingest::ensure_stub(tx, account, failure.id, std::nullopt));
    return ingest::tombstone(tx, stub.row, std::nullopt, now);
  }
  if (!std::holds_alternative<kernel::PError::Permanent>(kind)) return {};
  ORVEL_TRY(auto row, tx.message_by_remote(account, failure.id));
  if (!row || row->deleted_at) return {};
  row->body_state = BodyState::kFailed;
  return tx.update_message(*row);
}

// Processes the batch's raw bodies ahead of its write, each in the image scope of the row
// its message will have: the row it has now, or for a message without one the id its insert
// will take, counted in the order the write inserts rows (each new message of the batch once,
// a stub for each unknown message reported gone). Deleted and raw rows are left alone, and so
// are messages a choice of bodies does not expect to take. A guess that misses (another write
// took ids meanwhile) only leaves that body to the write.
Result<void> prepare_bodies(SyncEngine& engine, AccountId account,
                            std::span<const FetchedMessage> items, const ingest::BodyChoice* bodies,
                            PreparedBodies& prepared) {
  const auto wanted = [&](const RemoteMessage& message) {
    return message.raw && (!bodies || bodies->likely(message));
  };
  const bool any = std::ranges::any_of(items, [&](const FetchedMessage& item) {
    const auto* message = std::get_if<RemoteMessage>(&item);
    return message && wanted(*message);
  });
  if (!any) return {};
  std::vector<PreparedBodies::Job> jobs;
  ORVEL_TRY_VOID(engine.access().read([&](SyncTx& tx) -> Result<void> {
    ORVEL_TRY(std::optional<MessageId> next, tx.next_message_id());
    std::set<std::string_view> inserted;
    for (const FetchedMessage& item : items) {
      const auto* failure = std::get_if<FetchFailure>(&item);
      const std::string_view remote = failure ? failure->id : std::get<RemoteMessage>(item).id;
      const bool gone =
          failure && std::holds_alternative<kernel::PError::NotFound>(failure->error.value);
      const auto* message = std::get_if<RemoteMessage>(&item);
      if ((failure && !gone) || inserted.contains(remote)) continue;
      ORVEL_TRY(auto row, tx.message_by_remote(account, remote));
      if (!row) {
        inserted.insert(remote);
        const std::optional<MessageId> id = next;
        if (next) next = MessageId(next->value() + 1);
        if (id && message && wanted(*message)) {
          jobs.push_back({*message->raw, std::to_string(id->value())});
        }
        continue;
      }
      if (!message || !wanted(*message) || row->deleted_at || row->body_state == BodyState::kRaw)
        continue;
      jobs.push_back({*message->raw, std::to_string(row->id.value())});
    }
    return {};
  }));
  prepared.prepare(std::move(jobs));
  return {};
}

// One message's share of PreparedMetadata, made on the preparation pool.
struct PreparedOne {
  const RemoteMessage* message = nullptr;
  bool with_terms = false;
  headers::ParsedHeaders headers;
  std::string snippet;
  std::optional<Sha256> digest;
  // The texts of its full-text rows and their terms: [0] of its snippet, [1] of its body.
  std::array<std::pair<std::string, std::optional<std::string>>, 2> texts;
  // The tokens of those rows' largest columns (the text and its terms).
  store::fts::TokenSet tokens;
};

void prepare_one(const SyncStore& store, const PreparedBodies& bodies, PreparedOne& one) {
  const RemoteMessage& message = *one.message;
  one.headers = headers::parse(message.headers);
  one.snippet = html::text::snippet(message.snippet, html::text::kNoLimit);
  const std::string_view subject =
      one.headers.subject ? std::string_view(*one.headers.subject) : std::string_view();
  const auto terms_of = [&](std::pair<std::string, std::optional<std::string>>& text,
                            std::string_view body) {
    text.first.reserve(subject.size() + 1 + body.size());
    text.first.append(subject).append("\n").append(body);
    text.second = store.index_terms(text.first);
  };
  if (one.with_terms) {
    const std::string text = body::normalise_text(one.snippet);
    terms_of(one.texts[0], text);
    one.tokens.add(text);
    if (one.texts[0].second) one.tokens.add(*one.texts[0].second);
  }
  if (!message.raw) return;
  one.digest = store::blob::digest_of(bytes_of(*message.raw));
  const ProcessedBody* body = bodies.peek(*message.raw);
  if (!body) return;
  if (body->stems.empty()) {
    const base::crash_guard::Scope indexing(base::crash_guard::Step::kIndex,
                                            base::crash_guard::key_of(*message.raw),
                                            "Gmail message " + message.id);
    terms_of(one.texts[1], body->fts_body);
  }
  one.tokens.add(body->fts_body);
  if (!body->stems.empty()) {
    one.tokens.add(body->stems);
  } else if (one.texts[1].second) {
    one.tokens.add(*one.texts[1].second);
  }
}

PreparedMetadata prepare_metadata(const SyncStore& store, std::span<const FetchedMessage> items,
                                  const std::function<bool(const RemoteMessage&)>& with_terms,
                                  const PreparedBodies& bodies) {
  // Each message is prepared on its own, on the preparation pool; the maps are filled after,
  // in the batch's order, so a later copy of an id wins as it would one by one.
  std::vector<PreparedOne> ones;
  for (const FetchedMessage& item : items) {
    if (const auto* message = std::get_if<RemoteMessage>(&item))
      ones.push_back({.message = message, .with_terms = with_terms && with_terms(*message)});
  }
  prepare_each(ones.size(), [&](std::size_t i) { prepare_one(store, bodies, ones[i]); });
  PreparedMetadata out;
  // Terms that cannot all be computed here are all computed inside the write.
  bool all_terms = true;
  for (PreparedOne& one : ones) {
    for (auto& [text, terms] : one.texts) {
      if (text.empty()) continue;
      if (!terms) all_terms = false;
      if (all_terms && !out.terms.contains(text)) out.terms.emplace(std::move(text), *terms);
    }
    out.tokens.absorb(std::move(one.tokens));
    out.headers.insert_or_assign(one.message->id, std::move(one.headers));
    out.snippets.insert_or_assign(one.message->id, std::move(one.snippet));
    if (one.digest) out.digests.emplace(one.message->raw.get(), *one.digest);
  }
  if (!all_terms) out.terms.clear();
  return out;
}

std::size_t messages_in(std::span<const FetchedMessage> items) {
  return static_cast<std::size_t>(std::ranges::count_if(items, [](const FetchedMessage& item) {
    return std::holds_alternative<RemoteMessage>(item);
  }));
}

// The batch's preparation for a write in `form`; with `bodies`, only the bodies that choice
// expects to take are processed, and the others' snippet rows take their terms.
Result<std::shared_ptr<PreparedFetch>> prepare_batch(SyncEngine& engine, AccountId account,
                                                     std::span<const FetchedMessage> items,
                                                     MessageFormat form,
                                                     const ingest::BodyChoice* bodies) {
  auto out = std::make_shared<PreparedFetch>(engine.body_processor(), engine.hooks());
  out->form = form;
  out->chose = bodies != nullptr;
  out->messages = messages_in(items);
  if (form == MessageFormat::kMetadata) {
    out->metadata = prepare_metadata(
        engine.store(), items, [](const RemoteMessage&) { return true; }, out->bodies);
  } else if (form == MessageFormat::kRaw) {
    ORVEL_TRY_VOID(prepare_bodies(engine, account, items, bodies, out->bodies));
    // The messages a choice of bodies expects to pass over take their snippet's row.
    std::function<bool(const RemoteMessage&)> headers_only;
    if (bodies) headers_only = [bodies](const RemoteMessage& m) { return !bodies->likely(m); };
    out->metadata = prepare_metadata(engine.store(), items, headers_only, out->bodies);
  }
  return out;
}

// The preparations made where the batch's pieces came, as one: none unless each was made
// for this form and choice and together they cover every fetched message of the batch.
std::shared_ptr<PreparedFetch> prepared_ahead(std::span<const std::shared_ptr<PreparedFetch>> ahead,
                                              MessageFormat form, bool chose,
                                              std::size_t messages) {
  std::size_t covered = 0;
  for (const auto& piece : ahead) {
    if (!piece || piece->form != form || piece->chose != chose) return nullptr;
    covered += piece->messages;
  }
  if (ahead.empty() || covered != messages) return nullptr;
  for (const auto& piece : ahead.subspan(1)) ahead.front()->absorb(std::move(*piece));
  return ahead.front();
}

}  // namespace

void PreparedMetadata::absorb(PreparedMetadata&& later) {
  for (auto& [id, parsed] : later.headers) headers.insert_or_assign(id, std::move(parsed));
  for (auto& [id, snippet] : later.snippets) snippets.insert_or_assign(id, std::move(snippet));
  terms.merge(later.terms);
  digests.merge(later.digests);
  tokens.absorb(std::move(later.tokens));
  later = {};
}

void PreparedFetch::absorb(PreparedFetch&& later) {
  messages += later.messages;
  later.messages = 0;
  bodies.absorb(std::move(later.bodies));
  metadata.absorb(std::move(later.metadata));
}

std::shared_ptr<PreparedFetch> SyncEngine::prepare_fetched(AccountId account,
                                                           std::span<const FetchedMessage> items,
                                                           MessageFormat form,
                                                           const ingest::BodyChoice* bodies) {
  auto prepared = prepare_batch(*this, account, items, form, bodies);
  if (!prepared) {
    // Its write prepares the batch again, and meets the failure there if it lasts.
    log::debug(kMessagesLog, "batch not prepared ahead of its write",
               {{"account", account.value()},
                {"code", contract::error::wire_name(classify(prepared.error()).code)}});
    return nullptr;
  }
  return std::move(*prepared);
}

Result<FetchApplied> SyncEngine::apply_fetched(
    AccountId account, std::span<const FetchedMessage> items, std::int64_t generation,
    MessageFormat form, std::string_view source, const ingest::BodyChoice* bodies,
    std::span<const std::shared_ptr<PreparedFetch>> ahead) {
  const Ts started = now();
  ORVEL_TRY(const std::optional<Ts> depth_cutoff, phases::depth_start(*this, account, started));
  const std::optional<Ts> sent_from =
      phases::sent_window_bound(now(), settings(account).sent_scan_months);

  std::vector<StagedBytes> staged;
  for (const FetchedMessage& item : items) {
    const auto* message = std::get_if<RemoteMessage>(&item);
    if (!message || !message->raw) continue;
    ORVEL_TRY(auto one, StagedBytes::stage(store(), bytes_of(*message->raw)));
    staged.push_back(std::move(one));
  }
  // Bodies are processed before the write, for the rows the messages have now or will take;
  // a row that changed, or an id taken by another write, by the time the write runs gets
  // its body processed there as before. A batch usually comes prepared from where it was
  // fetched.
  std::shared_ptr<PreparedFetch> ready =
      prepared_ahead(ahead, form, bodies != nullptr, messages_in(items));
  if (!ready) {
    ORVEL_TRY(ready, prepare_batch(*this, account, items, form, bodies));
  }
  const PreparedBodies& prepared = ready->bodies;
  const PreparedMetadata& metadata = ready->metadata;
  // Bulk work is written in slices of about kBulkWriteSlice, each a step of its own that the
  // writer commits as soon as a user's write waits, so that such a write waits for one slice,
  // not for the batch, while the slices share their commits when nothing waits; every item is
  // still applied once and in order, and a failing slice rolls back only itself (those before
  // it stay, as the items of a failed pass do). Other writes keep the batch in one transaction.
  const bool bulk = ingest::is_bulk_source(source);
  FetchApplied out;
  std::size_t next = 0;
  // Set by a slice that asked for the next one: it is called only once that slice succeeded.
  bool continued = false;
  do {
    std::size_t end = next;
    FetchApplied part;
    auto body = [&](SyncTx& tx) -> Result<void> {
      if (std::exchange(continued, false)) {
        std::move(part.begin(), part.end(), std::back_inserter(out));
        next = end;
      }
      // The full-text rows of this slice take the tokens prepared with the batch.
      const store::fts::TokenScope tokens(&metadata.tokens);
      end = next;
      part.clear();
      ORVEL_TRY(auto ctx, ingest::AccountCtx::load(tx, account));
      ctx.depth_cutoff = depth_cutoff;
      ctx.sent_cutoff = sent_from;
      ctx.prepared_terms = &metadata.terms;
      ctx.prepared_headers = &metadata.headers;
      ctx.prepared_snippets = &metadata.snippets;
      ctx.prepared_digests = &metadata.digests;
      ingest::TextRows text_rows;
      ctx.text_rows = &text_rows;
      ctx.body_choice = bodies;
      const auto began = std::chrono::steady_clock::now();
      while (end < items.size()) {
        const FetchedMessage& item = items[end++];
        if (const auto* failure = std::get_if<FetchFailure>(&item)) {
          // A tombstone deletes the full-text row: the rows held so far go first.
          ORVEL_TRY_VOID(text_rows.write(tx));
          ORVEL_TRY_VOID(settle_failure(tx, account, *failure, generation, started));
          part.emplace_back(failure->id, ingest::Applied::skipped());
        } else {
          const auto& message = std::get<RemoteMessage>(item);
          const std::string item_source = std::string(source) + ":" + message.id;
          ingest::Applied applied;
          if (form == MessageFormat::kMinimal) {
            ORVEL_TRY(applied, phases::apply_label_refresh(tx, account, message, generation));
          } else if (form == MessageFormat::kRaw && message.raw) {
            ORVEL_TRY(applied,
                      ingest::apply_raw(tx, ctx, message, generation, item_source, prepared));
          } else {
            ORVEL_TRY(applied, ingest::apply_metadata(tx, ctx, message, generation, item_source));
          }
          part.emplace_back(message.id, applied);
        }
        if (bulk && (std::chrono::steady_clock::now() - began >= ingest::kBulkWriteSlice ||
                     text_rows.bytes() >= ingest::kBulkSliceText)) {
          break;
        }
      }
      ORVEL_TRY_VOID(text_rows.write(tx));
      if (end < items.size() && tx.run_again()) continued = true;
      return {};
    };
    ORVEL_TRY_VOID(bulk ? access().write_background(body) : access().write(body));
    continued = false;
    std::move(part.begin(), part.end(), std::back_inserter(out));
    next = end;
  } while (next < items.size());
  return out;
}

Result<std::optional<std::string>> SyncEngine::depth_query(AccountId account) {
  ORVEL_TRY(const std::optional<Ts> start, phases::depth_start(*this, account, now()));
  if (!start) return std::nullopt;
  return phases::depth_search(*start);
}

Result<bool> SyncEngine::repair_due(AccountId account) {
  const Ts at = now();
  ORVEL_TRY(auto cursor, access().read([&](SyncTx& tx) { return tx.cursor(account); }));
  if (!cursor) return false;
  // A stamp far in the past or the future must not wrap the time since it.
  if (cursor->last_reconcile_at) {
    return base::sat_sub(at, *cursor->last_reconcile_at) >= phases::kRepairIntervalMs;
  }
  // Written on the cursor as it stands inside the write, not on the copy read above.
  ORVEL_TRY_VOID(
      access().write([&](SyncTx& tx) { return phases::start_repair_clock(tx, account, at); }));
  return false;
}

Result<MessageRow> SyncEngine::message_checked(MessageId id, const AccountScope& scope) {
  ORVEL_TRY(auto row, access().read([&](SyncTx& tx) { return tx.message(id); }));
  if (!row || row->deleted_at) return std::unexpected(SyncError::not_found());
  if (scope && std::ranges::find(*scope, row->account_id) == scope->end()) {
    return std::unexpected(SyncError::not_found());
  }
  return std::move(*row);
}

Result<bool> SyncEngine::rerender_body(MessageId id) {
  if (!begin_rerender(id)) return false;
  struct Done {
    SyncEngine& engine;
    MessageId id;
    ~Done() { engine.end_rerender(id); }
  } done{*this, id};
  const auto [sanitizer, extractor] = body_processor().versions();
  ORVEL_TRY(auto stored, access().read([&](SyncTx& tx) { return tx.body(id); }));
  if (!stored) return false;
  if (stored->sanitizer_version == sanitizer && stored->extractor_version == extractor) {
    return false;
  }
  return rerender_prepared(access(), id, body_processor());
}

std::size_t SyncEngine::prefetch_reader_bodies(const std::string& reader,
                                               std::span<const MessageId> ids,
                                               const AccountScope& scope,
                                               const PrefetchStart& start) {
  if (auto running = take_prefetch(reader)) running->abort();
  std::vector<PrefetchItem> items;
  for (MessageId id : ids.first(std::min(ids.size(), kPrefetchLimit))) {
    auto row = message_checked(id, scope);
    if (!row) continue;
    if (row->body_state == BodyState::kStub || row->body_state == BodyState::kMetadata) {
      items.push_back({row->account_id, std::move(row->remote_id)});
    }
  }
  const std::size_t queued = items.size();
  if (queued == 0) return 0;
  // A request of the same window recorded while this one looked its messages up is
  // replaced too: a task dropped from the registry unstopped could never be stopped again.
  if (auto displaced = put_prefetch(reader, start(std::move(items)))) displaced->abort();
  return queued;
}

}  // namespace orvel::sync::engine
