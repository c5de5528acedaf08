// The Sent scan: the account's sent mail read page by page, so that whom the user writes to
// is known before the full mail sync gets there. One call takes in at most one page: it
// lists the page with the window's search, fetches the listed messages not stored yet in
// batches and hands them to the Sent page write, which counts their recipients and moves
// the scan's position in the cursor. A page that fails part way keeps what it fetched in
// memory, so the retry only fetches what is still missing.
//
//   phases::SentScan scan;
//   ORVEL_CO_TRY(const bool took_page, co_await scan.step(engine, account));
//   phases::sent_scan_query(cursor);   // "in:sent after:1700000000"
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/engine.h"

namespace orvel::sync::phases {

using engine::SyncEngine;

inline constexpr std::string_view kSentTokenStuck = "non-advancing sent page token";
inline constexpr std::string_view kSentItemFailed = "sent scan item failed";
// Page size of the listing that counts a windowed search's matches.
inline constexpr std::uint32_t kSentCountPage = 500;

// "in:sent", then " after:" and " before:" with the window's bounds in epoch seconds.
[[nodiscard]] std::string sent_scan_query(const CursorRow& cursor);

class SentScan {
 public:
  // One page; true when a page was taken in. False when the scan is complete or stopped.
  asio::awaitable<Result<bool>> step(SyncEngine& engine, AccountId account);

 private:
  // The page a failure interrupted: what was fetched, and every id already dealt with
  // (fetched, missing or failing for good at the provider, or given up on).
  struct PageRecord {
    std::optional<std::string> token;
    std::vector<kernel::provider::RemoteMessage> items;
    std::set<std::string> dealt_with;
  };
  struct Count {
    bool exact = false;
    std::uint64_t count = 0;
  };

  asio::awaitable<std::optional<std::int64_t>> total(SyncEngine& engine, AccountId account,
                                                     const CursorRow& cursor,
                                                     const kernel::provider::MessagePage& page);
  asio::awaitable<Count> count_matches(kernel::provider::MailProvider& mail, std::string query);
  PageRecord take_record(AccountId account, const std::optional<std::string>& token);
  void keep_record(AccountId account, PageRecord record);

  std::mutex mu_;
  std::map<std::pair<AccountId, std::string>, Count> totals_;
  std::map<AccountId, std::optional<std::uint64_t>> label_totals_;
  std::map<AccountId, PageRecord> records_;
};

}  // namespace orvel::sync::phases
