// The runtime's housekeeping loop: it keeps derived state in step with the data, each at
// the moment it can change. Setting changes rebuild the LLM configuration; account changes
// purge the cached LLM answers of context groups whose accounts moved or went; an account
// whose first synchronisation finished gets the contact-enrichment backfill queued once;
// a daily tick sweeps expired cache entries and a ten-minute tick queues again the mail
// the day's AI budget stopped. Time comes from the context's clock, so tests drive it.
//
//   tasks.push_back(domains::spawn_maintenance(executor, ctx, db, llm, token));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/task.h"
#include "orvel/store/db.h"

namespace orvel::llm {
class LlmService;
}  // namespace orvel::llm

namespace orvel::runtime::domains {

using GroupMap = std::map<std::int64_t, std::int64_t>;

inline constexpr std::int64_t kDailyTickMs = 86'400'000;
inline constexpr std::int64_t kFrequentTickMs = 600'000;

// The stored form of the group map: [[account,group],...] in account order, no spaces.
std::string groups_json(const GroupMap& groups);
// The map of the stored form; none for any other text (only whitespace may follow).
std::optional<GroupMap> parse_groups(const std::string& text);

// Every account's context group, removing accounts included, in one reader job; none when
// the read fails. An unchanged assignment costs the maintenance this read and no more.
asio::awaitable<std::optional<GroupMap>> current_groups(const store::Db& db);

// Subscribes to the context's bus first, then starts the loop. `llm` may be null: the
// steps that need it then do nothing.
kernel::TaskHandle spawn_maintenance(const asio::any_io_executor& executor, kernel::Ctx ctx,
                                     store::Db db, std::shared_ptr<llm::LlmService> llm,
                                     kernel::CancelToken shutdown);

// Context groups whose cached AI answers may no longer fit after accounts moved groups.
std::set<std::int64_t> moved_groups(const std::map<std::int64_t, std::int64_t>& before,
                                    const std::map<std::int64_t, std::int64_t>& after);

// The milliseconds of the start of the local day of `now` in the clock's zone; in a gap or
// a fold the offset in force before the change applies. Without a zone, or past the
// calendar's span, the UTC midnight, never before the clock's first moment.
std::int64_t local_midnight(std::int64_t now, const kernel::Clock& clock);

}  // namespace orvel::runtime::domains
