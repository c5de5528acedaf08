// What the user must learn about the database's health: a damaged page met at run time is
// reported once, at ERROR and in the status, and one integrity check then runs in the
// background; its result is logged and shown too, while the backups still hold a sound copy.
//
//   auto health = std::make_shared<DbHealth>();
//   health->watch(options);                 // before Db::open
//   health->attach(db, executor);           // once the store is open
//   if (health->status().damaged_page) show(health->status());
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/kernel/context_alive.h"
#include "orvel/store/db.h"

namespace orvel::runtime {

struct DbHealthStatus {
  bool damaged_page = false;  // a damaged page was met since start
  bool checking = false;      // the integrity check runs now
  // "ok", the problems the check listed (one a line), or why it could not finish.
  std::optional<std::string> check_result;
  bool operator==(const DbHealthStatus&) const = default;
};

class DbHealth : public std::enable_shared_from_this<DbHealth> {
 public:
  // Lines of the check's answer kept at most.
  static constexpr int kCheckLines = 20;

  // Makes the store report damaged pages to this object (while it lives).
  void watch(store::DbOptions& options);
  // Where the check runs; a damaged page met before this is checked now. Once the
  // executor's context is destroyed, a check's answer is dropped.
  void attach(store::Db db, asio::any_io_executor executor);
  // From any store thread: the first call logs at ERROR, marks the status and starts the
  // check; later calls change nothing.
  void damaged_page_met();
  DbHealthStatus status() const;

 private:
  void start_check();
  void finish_check(const std::expected<std::vector<std::string>, store::StoreError>& lines);

  mutable std::mutex mutex_;
  DbHealthStatus status_;
  std::optional<store::Db> db_;
  std::optional<asio::any_io_executor> executor_;
  std::optional<kernel::ContextAlive> alive_;  // executor_'s context
  bool check_due_ = false;
};

}  // namespace orvel::runtime
