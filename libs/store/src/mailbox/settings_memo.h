// Setting rows remembered through one write transaction. The projection, the AI gate and
// the hooks on the writer ask for the same few keys for every conversation and message a
// transaction touches; each (scope, key) is read from the table once per transaction.
// A write to the setting table (through any statement, triggers included) ends the memo
// for the rest of that transaction, so a value written, or rolled back to a savepoint, is
// always read afresh.
#pragma once

namespace orvel::store {

class Connection;

namespace settings::detail {

// While alive, setting reads on `conn` made on this thread are remembered. One at a time
// per thread; the writer opens it around each transaction's closure and commit.
class TxMemoScope {
 public:
  explicit TxMemoScope(const Connection& conn);
  ~TxMemoScope();
  TxMemoScope(const TxMemoScope&) = delete;
  TxMemoScope& operator=(const TxMemoScope&) = delete;
};

}  // namespace settings::detail

}  // namespace orvel::store
