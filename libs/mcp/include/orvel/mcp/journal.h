// The call journal: one mcp_call row for every tool call of an outside client and one for
// the end of each send request. Rows are only appended; the front end pages through them
// newest first. The arguments themselves are never stored, only their digest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"
#include "orvel/mcp/records.h"
#include "orvel/mcp/tokens.h"

namespace orvel::store {
class Connection;
class Db;
}  // namespace orvel::store

namespace orvel::mcp {

// One journal entry as the front end lists it.
struct McpCall {
  std::int64_t mcp_call_id = 0;
  McpClientId mcp_client_id;
  std::string tool;
  std::vector<AccountId> account_ids;
  std::string args_digest;  // lower-case hexadecimal
  bool ok = false;
  std::optional<std::string> result_code;  // the ErrorCode name; none exactly when ok
  std::optional<std::string> action_id;
  std::int64_t duration_ms = 0;
  Ts at;
  friend bool operator==(const McpCall&, const McpCall&) = default;
};
ORVEL_CONTRACT_TYPE(McpCall);

namespace journal {

inline constexpr std::string_view kOk = "ok";
inline constexpr std::uint32_t kMaxPage = 200;

struct McpCallRecord {
  std::string tool;
  std::vector<AccountId> account_ids;
  std::string result_code;
  McpClientId client;
  Digest digest{};
  std::uint64_t duration_ms = 0;
  std::int64_t created_at = 0;
  std::optional<contract::ids::ActionId> action_id;
};

// Appends one row in the caller's transaction; the accounts are sorted, deduplicated and cut
// to those that exist. The new row's id.
[[nodiscard]] Result<std::int64_t> insert(const store::Connection& conn, const McpCallRecord& row);
// Rows of calls appended in shared write jobs: at most one job waits for the writer at a
// time, and it takes the rows that are ready when the writer reaches it, so calls that end
// at the same time take the single writer once instead of one commit each. Every row is
// still its own insert with its own outcome. While the writer keeps jobs waiting, a call
// reserves its place when it starts: its operation then runs while the job waits behind
// other writers, instead of the job joining the writer's queue only once the answer is known.
// One queue per store; its jobs run on the executor of the call that finds none waiting.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  static std::shared_ptr<Queue> make();
  // Has a job wait for the writer, unless one waits already or the last job found the writer
  // free (a job sent early would then run before any row is ready); returns at once.
  asio::awaitable<void> reserve(const store::Db& db);
  // Ends once the job holding the row has committed: the row's own error, or the job's.
  asio::awaitable<Result<void>> append(const store::Db& db, McpCallRecord row);

  struct Entry;
  Queue();
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

 private:
  // Starts a waiting job; called with `mutex_` held and no job waiting.
  template <class Executor>
  void submit(const store::Db& db, const Executor& executor);
  asio::awaitable<void> write_job(store::Db db);

  std::mutex mutex_;
  std::vector<Entry> pending_;
  // A job has been handed to the writer and has not taken its rows yet.
  bool waiting_ = false;
  // The writer's finished jobs when the waiting job was handed to it.
  std::uint64_t submitted_after_ = 0;
  // The last job waited behind other writer jobs before it started.
  bool contended_ = false;
};

// Newest first below `cursor`; `limit` 0 serves one row, more than 200 serves 200.
[[nodiscard]] Result<contract::wire::Page<McpCall>> page(const store::Connection& conn,
                                                         std::optional<McpClientId> client,
                                                         std::optional<std::int64_t> cursor,
                                                         std::uint32_t limit,
                                                         contract::wire::Rev rev);
// SHA-256 of the value's compact text (object members in key order).
[[nodiscard]] Digest digest(const nlohmann::json& value);
// "NOT_FOUND", ...; "INTERNAL" for a code without a name.
[[nodiscard]] std::string code_text(ErrorCode code);
// A cursor is decimal integer text with an optional sign; none for anything else.
[[nodiscard]] std::optional<std::int64_t> read_cursor(std::string_view text);

}  // namespace journal
}  // namespace orvel::mcp
