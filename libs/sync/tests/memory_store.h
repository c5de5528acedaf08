// A sync store over one MemoryTx for the engine's access tests: it can decline to publish
// its own change notices, skip or repeat the closure, fail a staging or the revision read,
// and records staging in order.
#pragma once

#include <string>
#include <vector>

#include "memory_tx.h"

namespace orvel::sync::testing {

class MemoryStore final : public SyncStore {
 public:
  MemoryTx tx;
  bool publishes = false;
  bool skip_body = false;   // report success without running the closure
  bool run_twice = false;   // run the closure a second time
  bool fail_reads = false;  // every read transaction fails
  int fail_stage_at = -1;   // index of the staging that fails
  int writes = 0;
  int reads = 0;
  std::vector<std::string> staging;  // "stage:<bytes>" and "unstage:<bytes>" in order

  Result<void> write_dyn(HookSpan /*hooks*/, TxBody body) override {
    ++writes;
    return run(body);
  }
  Result<void> read_dyn(TxBody body) override {
    ++reads;
    if (fail_reads) return std::unexpected(SyncError::store(kDatabaseClosed));
    return run(body);
  }
  Result<void> write_background_dyn(HookSpan hooks, TxBody body) override {
    return write_dyn(hooks, std::move(body));
  }
  Result<void> stage_blob(ByteView bytes) override {
    const int index = stages_++;
    if (index == fail_stage_at) return std::unexpected(SyncError::store(kBlobTooLarge));
    staging.push_back("stage:" + text_of(bytes));
    return {};
  }
  void unstage_blob(ByteView bytes) override { staging.push_back("unstage:" + text_of(bytes)); }
  bool publishes_changes() const override { return publishes; }

 private:
  Result<void> run(TxBody& body) {
    if (skip_body) return {};
    auto first = body(tx);
    if (run_twice) return body(tx);
    return first;
  }
  static std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
  int stages_ = 0;
};

}  // namespace orvel::sync::testing
