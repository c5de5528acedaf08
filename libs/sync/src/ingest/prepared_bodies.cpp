/*
 * Runs the body processor over a batch in parallel and keeps each result in `ready_` until the
 * write asks for it. A request is matched by the address and length of its raw bytes and by its
 * scope, so the buffers given to prepare must stay in place until then. Each result is moved out
 * once, and a request without a match goes to the inner processor. rerender_prepared takes one
 * stored message along the same path, with a read before and a write after.
 */
#include "prepared_bodies.h"

#include <utility>

#include "orvel/base/expected.h"
#include "orvel/sync/ingest.h"

namespace orvel::sync {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// What each hook prepares from the body as it will be stored.
kernel::PreparedContents hook_content(std::span<const std::shared_ptr<kernel::IngestHooks>> hooks,
                                      const ProcessedBody& body) {
  kernel::PreparedContents out;
  const kernel::MessageContent content{view_of(body.text_plain), view_of(body.reply_text),
                                       view_of(body.html_sanitized), view_of(body.links_json)};
  for (const auto& hook : hooks) {
    if (!hook) continue;
    // A hook that returns nothing adds no entry, so positions in the result need not match those
    // in `hooks`.
    if (auto prepared = hook->prepare_content(content)) out.push_back(std::move(prepared));
  }
  return out;
}

}  // namespace

void PreparedBodies::prepare(std::vector<Job> jobs, std::size_t workers) {
  ready_.clear();
  ready_.reserve(jobs.size());
  // All slots exist before the workers start, so the vector does not grow under them and each call
  // writes just its own index.
  for (Job& job : jobs) ready_.push_back({job.raw, std::move(job.scope), std::nullopt});
  prepare_each(
      ready_.size(),
      [&](std::size_t i) {
        ProcessedBody body = inner_.process_scoped(ready_[i].raw, ready_[i].scope);
        if (!hooks_.empty()) body.hook_content = hook_content(hooks_, body);
        ready_[i].body = std::move(body);
      },
      workers);
}

ProcessedBody PreparedBodies::process_scoped(std::string_view raw, std::string_view scope) const {
  for (Ready& ready : ready_) {
    if (ready.body && ready.raw.data() == raw.data() && ready.raw.size() == raw.size() &&
        ready.scope == scope) {
      ProcessedBody body = std::move(*ready.body);
      // Moving out of an optional leaves it engaged, so without the reset a repeated request would
      // be given the moved-from body.
      ready.body.reset();
      return body;
    }
  }
  return inner_.process_scoped(raw, scope);
}

void PreparedBodies::absorb(PreparedBodies&& other) {
  for (Ready& ready : other.ready_) {
    if (ready.body) ready_.push_back(std::move(ready));
  }
  // The moved entries still have an engaged `body`, so they are dropped here before a lookup in
  // `other` could match them.
  other.ready_.clear();
}

const ProcessedBody* PreparedBodies::peek(std::string_view raw) const {
  for (const Ready& ready : ready_) {
    if (ready.body && ready.raw.data() == raw.data() && ready.raw.size() == raw.size()) {
      return &*ready.body;
    }
  }
  return nullptr;
}

Result<bool> rerender_prepared(engine::StoreAccess& access, MessageId id,
                               const BodyProcessor& processor) {
  ORVEL_TRY(auto raw, access.read([&](SyncTx& tx) -> Result<std::optional<Bytes>> {
    ORVEL_TRY(auto stored, tx.message(id));
    if (!stored || stored->deleted_at || stored->body_state != BodyState::kRaw) {
      return std::optional<Bytes>();
    }
    return tx.raw(id);
  }));
  PreparedBodies prepared(processor);
  // Stays empty when the read gave no bytes, and the write then runs with nothing prepared.
  // Otherwise it views `raw`, which has to live until the write returns.
  std::optional<std::string_view> read_before;
  if (raw) {
    read_before = std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size());
    prepared.prepare({{*read_before, std::to_string(id.value())}});
  }
  // The write checks the row again and takes the prepared body only for unchanged bytes.
  return access.write(
      [&](SyncTx& tx) { return ingest::rerender_cached(tx, id, prepared, read_before); });
}

}  // namespace orvel::sync
