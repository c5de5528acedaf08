// The full-text rows a shared background transaction holds back until its COMMIT. The index
// keeps the rows a transaction adds in memory and writes them out as a segment of their own
// whenever a savepoint opens or ends over them: each step of the shared transaction, a
// savepoint, wrote its rows as one small segment, which merging then copied again. Held here
// and written just before the COMMIT, outside every step, a commit's rows make one segment.
//
//   queue.put(id, doc, /*known_new=*/true);   // a step's row (fts::insert in a background step)
//   queue.keep_step();                        // the step's savepoint was released
//   queue.write(tx);                          // before COMMIT
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>

#include "orvel/store/error.h"
#include "orvel/store/fts_doc.h"
#include "orvel/store/fts_tokens.h"

namespace orvel::store {

namespace detail {

class TextQueue {
 public:
  // Holds the row of the step running, with the tokens the thread's scope holds for its
  // texts. `known_new`: the index holds no row of the message (one inserted in this
  // transaction), so no delete goes first. A row held already for the message is replaced;
  // whether the index holds one is what the first of them said, since none reached it.
  void put(std::int64_t message_id, FtsDoc doc, bool known_new);

  // The step's savepoint was released: its rows join those of the steps before it.
  void keep_step();
  // The step's savepoint was rolled back: its rows go, and the rows of earlier steps that it
  // wrote to the index (and so rolled back with it) are held again.
  void drop_step();
  // Drops every row (the whole transaction rolled back or committed).
  void clear();

  // Writes every row held, lowest message id first, and holds none after. Inside a step the
  // earlier steps' rows are remembered until the step ends (see drop_step).
  // `row` writes one: the message id, its row, the tokens held for its texts and whether the
  // index holds none of the message yet.
  using RowWriter = std::function<std::expected<void, StoreError>(std::int64_t, const FtsDoc&,
                                                                  const fts::TokenSet&, bool)>;
  [[nodiscard]] std::expected<void, StoreError> write(const RowWriter& row);

  [[nodiscard]] bool empty() const { return earlier_.empty() && step_.empty(); }
  // The job whose steps held the rows of earlier steps; 0 when none are held.
  [[nodiscard]] std::uint64_t owner() const { return owner_; }
  void set_step_owner(std::uint64_t job) { step_owner_ = job; }

 private:
  struct Row {
    FtsDoc doc;
    bool known_new = false;
    fts::TokenSet tokens;
  };
  using Rows = std::map<std::int64_t, Row>;
  static void merge_into(Rows& into, Rows&& from);

  Rows earlier_;
  Rows step_;
  Rows written_in_step_;
  std::uint64_t owner_ = 0;
  std::uint64_t step_owner_ = 0;
};

}  // namespace detail
}  // namespace orvel::store
