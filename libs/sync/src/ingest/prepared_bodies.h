// The bodies of one batch, processed before its write transaction on every core at once,
// so that the transaction only writes rows. The transaction asks for each body as it does
// today; one prepared for the same bytes and image scope is handed over, any other is
// processed there and then by the processor behind. Given the ingest hooks, each prepared
// body also carries what every hook prepares from its content.
//
//   PreparedBodies prepared(processor, engine.hooks());
//   prepared.prepare({{raw, "17"}});                 // outside any transaction
//   store.write([&](SyncTx& tx) { ... apply_raw(tx, ..., prepared); });
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>
#include <span>

#include "orvel/kernel/ingest_hooks.h"
#include "orvel/sync/body_processor.h"
#include "orvel/sync/probe.h"
#include "prepare_pool.h"

namespace orvel::sync {

class PreparedBodies final : public BodyProcessor {
 public:
  explicit PreparedBodies(const BodyProcessor& inner,
                          std::span<const std::shared_ptr<kernel::IngestHooks>> hooks = {})
      : inner_(inner), hooks_(hooks) {}

  struct Job {
    std::string_view raw;  // must outlive the transaction that takes the body
    std::string scope;
  };
  // Processes every job on up to `workers` threads; returns when all are done.
  void prepare(std::vector<Job> jobs, std::size_t workers = prepare_workers());

  ProcessedBody process(std::string_view raw) const override { return inner_.process(raw); }
  // The prepared body of these very bytes and scope (handed over once), else a fresh one.
  ProcessedBody process_scoped(std::string_view raw, std::string_view scope) const override;
  std::pair<std::uint32_t, std::uint32_t> versions() const override { return inner_.versions(); }

  // Takes over the bodies `other` prepared and has not handed over (with the same processor
  // and hooks).
  void absorb(PreparedBodies&& other);

  std::size_t prepared() const { return ready_.size(); }
  // The body prepared from these very bytes (in any scope) and not handed over yet; null
  // when there is none. Safe from several threads while no body is handed over.
  const ProcessedBody* peek(std::string_view raw) const;

 private:
  struct Ready {
    std::string_view raw;
    std::string scope;
    std::optional<ProcessedBody> body;
  };
  const BodyProcessor& inner_;
  std::span<const std::shared_ptr<kernel::IngestHooks>> hooks_;
  // Taken by the one thread that runs the transaction, after prepare() returned.
  mutable std::vector<Ready> ready_;
};

// Processes a message's stored raw message again, as `ingest::rerender_cached` does, with the
// body prepared from a read before the write; false when there is none to process.
[[nodiscard]] Result<bool> rerender_prepared(engine::StoreAccess& access, MessageId id,
                                             const BodyProcessor& processor);

}  // namespace orvel::sync
