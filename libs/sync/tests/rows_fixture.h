// Helpers for the row-operation tests: writes and reads through the sync store (so the
// forwarding transaction runs), and a message seeded with its conversation.
#pragma once

#include <string>
#include <utility>

#include "fixture.h"
#include "orvel/base/expected.h"

namespace orvel::sync::testing {

class SyncRowsTest : public SyncStoreTest {
 protected:
  using SyncStoreTest::SyncStoreTest;

  template <class F>
  Result<void> write(F&& body) {
    return store().write_dyn({}, [&](SyncTx& tx) -> Result<void> { return body(tx); });
  }
  template <class F>
  Result<void> read(F&& body) {
    return store().read_dyn([&](SyncTx& tx) -> Result<void> { return body(tx); });
  }

  static MessageRow message_row(AccountId account, ThreadId thread, std::string remote_id) {
    MessageRow row;
    row.account_id = account;
    row.conversation_id = thread;
    row.remote_id = std::move(remote_id);
    row.body_state = BodyState::kMetadata;
    return row;
  }

  // A metadata message in the account's conversation `thread`, created when missing.
  MessageId add_message(std::int64_t account, const std::string& remote_id,
                        const std::string& thread = "thread", Ts internal_at = 0) {
    MessageId id;
    auto r = write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto conversation, tx.conversation(AccountId(account), thread));
      auto row = message_row(AccountId(account), conversation, remote_id);
      row.internal_at = internal_at;
      row.sent_at = internal_at;
      ORVEL_TRY(id, tx.insert_message(row));
      return {};
    });
    EXPECT_TRUE(r.has_value()) << to_text(r.error());
    return id;
  }

  std::int64_t refcount(std::int64_t blob) {
    return count("SELECT refcount FROM blob WHERE id = " + std::to_string(blob));
  }
};

// A result without its value, for tables of operations.
template <class T>
Result<void> done(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace orvel::sync::testing
