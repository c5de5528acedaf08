// WriteTx: what a write job's closure receives. It carries the transaction's time stamp,
// the writer connection, the write context and the change record that decides whether
// the commit advances the revision and what its change set names.
//
//   db.write([](WriteTx& tx) -> std::expected<int, StoreError> {
//     ... tx.conn().prepare(...) ...;
//     tx.touch_conversation(conversation_id);  // re-projected before commit
//     tx.changed(Topic::kMessage);
//     return 1;
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "orvel/store/rev.h"

namespace orvel::store {

class Connection;
namespace detail {
class TextQueue;
}  // namespace detail

// Shared by every write transaction of one store.
struct WriteContext {
  // Turns text into space-separated full-text index terms; empty when not installed.
  std::function<std::string(std::string_view)> index_terms;
  bool vector_ready = false;
  // The schema holds the thread index (conv_index): touched conversations are projected.
  bool thread_index = false;
};

class WriteTx {
 public:
  // `steps`: the writer calls the closure again when it asks (a background job).
  WriteTx(std::int64_t now, const Connection& conn, const WriteContext& context, bool steps = false)
      : now_(now), conn_(conn), context_(context), steps_(steps) {}
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;

  // Epoch milliseconds, read once before the transaction began.
  std::int64_t now() const { return now_; }
  const Connection& conn() const { return conn_; }
  const WriteContext& context() const { return context_; }

  void touch_conversation(std::int64_t conversation_id) {
    record_.touched_conversations.insert(conversation_id);
  }
  void touch_sender(std::int64_t participant_id) { record_.touched_senders.insert(participant_id); }
  void touch_account(std::int64_t account_id) { record_.touched_accounts.insert(account_id); }
  void changed(Topic topic) { record_.topics.insert(topic); }
  // Names an account this write concerns; alone it makes no change set.
  void changed_account(std::int64_t account_id) { record_.accounts.insert(account_id); }
  // Records an entity id under its topic (and the topic itself).
  void changed_id(Topic topic, std::string id) {
    record_.topics.insert(topic);
    record_.ids[topic].insert(std::move(id));
  }
  void set_cause(const ActionId& action) { record_.cause = action; }
  // Forces a change set (and a new revision) even when nothing else was recorded.
  void mark_changed() { record_.changed = true; }
  void add_blob_bytes(std::uint64_t bytes) { record_.blob_bytes += bytes; }
  // Asks for the closure to be called once more after this call succeeds, with a fresh
  // WriteTx; true when it will be (a background job), false when it is not called again.
  // Each call is a step with its own change set; the job answers once a step asks nothing
  // more and the steps are committed. The writer commits between steps when other work
  // waits, so a long job holds the writer one step at a time.
  bool run_again() {
    again_ = steps_;
    return again_;
  }
  bool runs_again() const { return again_; }

  // Where a background step's full-text rows wait for the commit of the transaction it
  // shares (orvel/store/fts.h); none: they are written at once.
  detail::TextQueue* text_queue() const { return text_queue_; }
  void hold_text(detail::TextQueue* queue) { text_queue_ = queue; }

  const ChangeRecord& record() const { return record_; }
  ChangeRecord take_record() { return std::exchange(record_, ChangeRecord{}); }

 private:
  std::int64_t now_;
  const Connection& conn_;
  const WriteContext& context_;
  ChangeRecord record_;
  bool steps_ = false;
  bool again_ = false;
  detail::TextQueue* text_queue_ = nullptr;
};

}  // namespace orvel::store
