// The send worker: one attempt of a due outbox row, from the claim through the provider call
// (outside any transaction) to the recorded outcome, its toast and notifications; and the
// two follow-ups of a send that went out: fetching the sent message and removing the
// provider's copy of the sent draft.
//
//   auto done = co_await outbox::dispatch(ctx, id);   // from the outbox_dispatch timer
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "orvel/actions/outbox.h"
#include "orvel/kernel/context.h"

namespace orvel::actions::outbox {

[[nodiscard]] asio::awaitable<Result<void>> dispatch(kernel::Ctx ctx, OutboxId id);
// Never fails: a message not fetched now comes with the next synchronisation.
asio::awaitable<void> ingest_sent(kernel::Ctx ctx, std::int64_t account, std::string remote_id);
// Provider failures become retries; only a missing service or a store error fails.
[[nodiscard]] asio::awaitable<Result<void>> cleanup_remote_draft(kernel::Ctx ctx, OutboxId id);

}  // namespace orvel::actions::outbox
