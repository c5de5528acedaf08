// The sync store of the test fixture behind a front that can misbehave the ways the engine's
// store access must survive: report success without running the closure, run it twice, fail
// every read, fail one staging, or claim not to publish its own change notices. Every
// transaction that does run is a real one on the fixture's database; writes, reads and
// stagings are counted and recorded in order.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::testing {

class MisbehavingStore final : public SyncStore {
 public:
  explicit MisbehavingStore(SyncStore& real) : real_(real) {}

  bool publishes = false;
  bool skip_body = false;   // report success without running the closure
  bool run_twice = false;   // run the closure a second time, in a second transaction
  bool fail_reads = false;  // every read transaction fails
  int fail_stage_at = -1;   // index of the staging that fails
  int writes = 0;
  int reads = 0;
  std::vector<std::string> staging;  // "stage:<bytes>" and "unstage:<bytes>" in order

  Result<void> write_dyn(HookSpan hooks, TxBody body) override {
    ++writes;
    if (skip_body) return {};
    if (!run_twice) return real_.write_dyn(hooks, std::move(body));
    auto shared = std::make_shared<TxBody>(std::move(body));
    ORVEL_TRY_VOID(real_.write_dyn(hooks, [shared](SyncTx& tx) { return (*shared)(tx); }));
    return real_.write_dyn(hooks, [shared](SyncTx& tx) { return (*shared)(tx); });
  }
  Result<void> read_dyn(TxBody body) override {
    ++reads;
    if (fail_reads) return std::unexpected(SyncError::store(kDatabaseClosed));
    if (skip_body) return {};
    if (!run_twice) return real_.read_dyn(std::move(body));
    auto shared = std::make_shared<TxBody>(std::move(body));
    ORVEL_TRY_VOID(real_.read_dyn([shared](SyncTx& tx) { return (*shared)(tx); }));
    return real_.read_dyn([shared](SyncTx& tx) { return (*shared)(tx); });
  }
  Result<void> write_background_dyn(HookSpan hooks, TxBody body) override {
    return write_dyn(hooks, std::move(body));
  }
  Result<void> stage_blob(ByteView bytes) override {
    const int index = stages_++;
    if (index == fail_stage_at) return std::unexpected(SyncError::store(kBlobTooLarge));
    ORVEL_TRY_VOID(real_.stage_blob(bytes));
    staging.push_back("stage:" + text_of(bytes));
    return {};
  }
  void unstage_blob(ByteView bytes) override {
    real_.unstage_blob(bytes);
    staging.push_back("unstage:" + text_of(bytes));
  }
  bool publishes_changes() const override { return publishes; }

 private:
  static std::string text_of(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
  SyncStore& real_;
  int stages_ = 0;
};

}  // namespace orvel::sync::testing
