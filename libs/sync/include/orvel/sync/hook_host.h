// Hook events and the host that delivers them. A sync write collects one HookEvent per
// emit; after the closure has finished, still inside the transaction, the host hands the
// events in emit order to every hook in list order. The first hook error stops the run
// and rolls the whole write back.
//
//   HookHost host({reattach, actions_ingest, triage_ingest});
//   store.write_dyn(host.hooks(), body);              // the store runs host.run(...)
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "orvel/kernel/ingest_hooks.h"

namespace orvel::sync {

using HookList = std::vector<std::shared_ptr<kernel::IngestHooks>>;

// One pending call of an IngestHooks operation. The alternatives follow the order of
// the hook operations.
struct HookEvent {
  struct Message {
    kernel::IngestedMessage payload;
    bool operator==(const Message&) const = default;
  };
  struct Draft {
    kernel::IngestedDraft payload;
    bool operator==(const Draft&) const = default;
  };
  struct Participant {
    kernel::ParticipantSeen payload;
    bool operator==(const Participant&) const = default;
  };
  struct ReplyDetected {
    kernel::ReplyDetected payload;
    bool operator==(const ReplyDetected&) const = default;
  };
  struct CalendarChange {
    std::vector<std::int64_t> event_ids;
    bool operator==(const CalendarChange&) const = default;
  };
  struct CalendarChangeFrom {
    std::vector<std::int64_t> event_ids;
    std::vector<kernel::PriorEvent> priors;
    bool operator==(const CalendarChangeFrom&) const = default;
  };
  struct LabelsObserved {
    kernel::LabelsObserved payload;
    bool operator==(const LabelsObserved&) const = default;
  };
  std::variant<Message, Draft, Participant, ReplyDetected, CalendarChange, CalendarChangeFrom,
               LabelsObserved>
      value;
  bool operator==(const HookEvent&) const = default;
};

class HookHost {
 public:
  HookHost() = default;
  explicit HookHost(HookList hooks) : hooks_(std::move(hooks)) {}

  std::span<const std::shared_ptr<kernel::IngestHooks>> hooks() const { return hooks_; }

  // Events outer, hooks inner; the first error is returned unchanged.
  [[nodiscard]] static std::expected<void, kernel::ApiError> run(
      std::span<const std::shared_ptr<kernel::IngestHooks>> hooks, store::WriteTx& tx,
      std::span<const HookEvent> events);
  [[nodiscard]] std::expected<void, kernel::ApiError> run(store::WriteTx& tx,
                                                          std::span<const HookEvent> events) const {
    return run(hooks_, tx, events);
  }

 private:
  HookList hooks_;
};

}  // namespace orvel::sync
