// LlmStore: everything the LLM service keeps in the database, through one interface. The
// usage ledger (llm_call) with its prompt log (llm_call_log) and message references
// (llm_call_ref), the daily budget rows (budget_day) and the response cache (llm_cache).
// Each operation is one store job in one transaction; the callers hold the logic.
//
//   auto store = std::make_shared<SqlLlmStore>(db);
//   bool granted = *co_await store->reserve("2026-12-18", scopes, 1'500, false);
//   co_await store->record_call(record);   // ledger row, log row and references together
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/llm/config.h"
#include "orvel/llm/records.h"

namespace orvel::store {
class Connection;
class Db;
}  // namespace orvel::store

namespace orvel::llm {

using kernel::AccountId;
using kernel::ApiError;

template <class T>
using StoreResult = std::expected<T, ApiError>;

// The 32-byte key of a cached answer.
using CacheKey = std::array<std::uint8_t, 32>;

enum class Lane : std::uint8_t { kClassify, kCompose };

// "ok", "cached", or a failure named by its error's ledger status.
struct CallStatus {
  enum class Kind : std::uint8_t { kOk, kCached, kFailed };
  Kind kind = Kind::kOk;
  std::string failure;  // the ledger status of kFailed: "rate_limited", ...

  static CallStatus ok() { return {}; }
  static CallStatus cached() { return {Kind::kCached, {}}; }
  static CallStatus failed(const LlmError& error) {
    return {Kind::kFailed, std::string(error.kind_str())};
  }
  std::string_view text() const;
  bool operator==(const CallStatus&) const = default;
};

// The prompt log part of a chat call.
struct CallLog {
  std::optional<std::int64_t> expires_at;
  std::vector<std::int64_t> message_ids;  // first-seen order
  std::optional<std::string> prompt_text;
  std::optional<std::string> response_text;
  bool prompt_log_on = false;
  bool operator==(const CallLog&) const = default;
};

// One ledger row. `task` is absent for an embedding call; `log` is filled by the writer of
// a chat call and always absent in rows read back.
struct CallRecord {
  std::optional<Task> task;
  LlmProvider provider = LlmProvider::kAnthropic;
  std::string model;
  std::optional<AccountId> account_id;
  std::optional<std::int64_t> context_group_id;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cost_micro_usd = 0;
  CallStatus status;
  Lane lane = Lane::kClassify;
  std::int64_t created_at = 0;
  std::optional<CallLog> log;
  bool operator==(const CallRecord&) const = default;
};

struct BudgetRow {
  std::string scope;
  std::string day;
  std::uint64_t limit_micro_usd = 0;
  std::uint64_t reserved_micro_usd = 0;
  std::uint64_t spent_micro_usd = 0;
  std::uint64_t override_micro_usd = 0;
  bool operator==(const BudgetRow&) const = default;
};

class LlmStore {
 public:
  virtual ~LlmStore() = default;
  virtual asio::awaitable<StoreResult<void>> record_call(CallRecord record) = 0;
  // Half-open [from, to); every account's rows when `account` is none.
  virtual asio::awaitable<StoreResult<std::vector<CallRecord>>> calls(
      std::int64_t from, std::int64_t to, std::optional<AccountId> account) = 0;
  // Whether the ledger of [from, to) can be read, found by reading its first row only: the
  // status item polls this where the usage report reads the whole range.
  virtual asio::awaitable<StoreResult<void>> calls_readable(std::int64_t from, std::int64_t to) = 0;
  // All scopes or none: false when the amount does not fit one of them.
  virtual asio::awaitable<StoreResult<bool>> reserve(std::string day, ScopeList scopes,
                                                     std::uint64_t amount, bool interactive) = 0;
  virtual asio::awaitable<StoreResult<std::uint64_t>> clear_reservations() = 0;
  virtual asio::awaitable<StoreResult<void>> settle(std::string day, ScopeList scopes,
                                                    std::uint64_t reserved,
                                                    std::uint64_t charged) = 0;
  virtual asio::awaitable<StoreResult<void>> add_override(std::string day, std::string scope,
                                                          std::uint64_t limit,
                                                          std::uint64_t amount) = 0;
  virtual asio::awaitable<StoreResult<std::optional<BudgetRow>>> budget_row(std::string scope,
                                                                            std::string day) = 0;
  virtual asio::awaitable<StoreResult<std::optional<std::string>>> cache_get(
      CacheKey key, std::int64_t context_group, std::int64_t now) = 0;
  virtual asio::awaitable<StoreResult<void>> cache_put(CacheKey key, std::int64_t context_group,
                                                       std::string text,
                                                       std::optional<std::int64_t> expires_at) = 0;
  virtual asio::awaitable<StoreResult<std::uint64_t>> cache_purge_group(
      std::int64_t context_group) = 0;
  virtual asio::awaitable<StoreResult<std::uint64_t>> cache_sweep(std::int64_t now) = 0;
  virtual asio::awaitable<StoreResult<void>> erase_account(AccountId account) = 0;
};

// LlmStore over the encrypted store: reads on the reader pool, writes on the single writer.
class SqlLlmStore final : public LlmStore {
 public:
  explicit SqlLlmStore(const store::Db& db);
  ~SqlLlmStore() override;

  asio::awaitable<StoreResult<void>> record_call(CallRecord record) override;
  asio::awaitable<StoreResult<std::vector<CallRecord>>> calls(
      std::int64_t from, std::int64_t to, std::optional<AccountId> account) override;
  asio::awaitable<StoreResult<void>> calls_readable(std::int64_t from, std::int64_t to) override;
  asio::awaitable<StoreResult<bool>> reserve(std::string day, ScopeList scopes,
                                             std::uint64_t amount, bool interactive) override;
  asio::awaitable<StoreResult<std::uint64_t>> clear_reservations() override;
  asio::awaitable<StoreResult<void>> settle(std::string day, ScopeList scopes,
                                            std::uint64_t reserved, std::uint64_t charged) override;
  asio::awaitable<StoreResult<void>> add_override(std::string day, std::string scope,
                                                  std::uint64_t limit,
                                                  std::uint64_t amount) override;
  asio::awaitable<StoreResult<std::optional<BudgetRow>>> budget_row(std::string scope,
                                                                    std::string day) override;
  asio::awaitable<StoreResult<std::optional<std::string>>> cache_get(CacheKey key,
                                                                     std::int64_t context_group,
                                                                     std::int64_t now) override;
  asio::awaitable<StoreResult<void>> cache_put(CacheKey key, std::int64_t context_group,
                                               std::string text,
                                               std::optional<std::int64_t> expires_at) override;
  asio::awaitable<StoreResult<std::uint64_t>> cache_purge_group(
      std::int64_t context_group) override;
  asio::awaitable<StoreResult<std::uint64_t>> cache_sweep(std::int64_t now) override;
  asio::awaitable<StoreResult<void>> erase_account(AccountId account) override;

  const store::Db& db() const { return *db_; }

 private:
  std::unique_ptr<const store::Db> db_;
};

// The account's LLM rows in the caller's write transaction: its ledger rows lose their
// account (they stay for cost accounting), its budget scopes of every day, and its prompt-log
// entries with their references. Marks nothing.
StoreResult<void> erase_account_rows(const store::Connection& conn, AccountId account);

}  // namespace orvel::llm
