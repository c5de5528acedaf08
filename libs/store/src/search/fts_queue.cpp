#include "search/fts_queue.h"

#include <utility>

#include "orvel/base/expected.h"
#include "search/fts_tokens.h"

namespace orvel::store::detail {

void TextQueue::put(std::int64_t message_id, FtsDoc doc, bool known_new) {
  Row row{.doc = std::move(doc), .known_new = known_new};
  if (const fts::TokenSet* scoped = fts::scoped_tokens()) {
    const FtsDoc& d = row.doc;
    for (const std::string* text : {&d.subject, &d.people, &d.body, &d.attachments})
      row.tokens.copy_from(*scoped, *text);
    if (d.stems) row.tokens.copy_from(*scoped, *d.stems);
  }
  Rows one;
  one.emplace(message_id, std::move(row));
  merge_into(step_, std::move(one));
}

void TextQueue::merge_into(Rows& into, Rows&& from) {
  for (auto& [id, row] : from) {
    const auto [at, added] = into.try_emplace(id, std::move(row));
    if (added) continue;
    const bool known_new = at->second.known_new;
    at->second = std::move(row);
    at->second.known_new = known_new;
  }
  from.clear();
}

void TextQueue::keep_step() {
  written_in_step_.clear();
  if (!step_.empty()) {
    merge_into(earlier_, std::move(step_));
    owner_ = step_owner_;
  }
  if (earlier_.empty()) owner_ = 0;
}

void TextQueue::drop_step() {
  step_.clear();
  merge_into(written_in_step_, std::move(earlier_));
  earlier_ = std::exchange(written_in_step_, {});
  if (earlier_.empty()) owner_ = 0;
}

void TextQueue::clear() {
  earlier_.clear();
  step_.clear();
  written_in_step_.clear();
  owner_ = 0;
}

std::expected<void, StoreError> TextQueue::write(const RowWriter& row_writer) {
  // The two sets in one pass by message id: the index keeps a write's rows in memory only
  // while each comes in above the one before it. Of a message in both, the step's row is the
  // later one, and the earlier says whether the index holds one.
  const auto write_row = [&](std::int64_t id, const Row& row, bool known_new) {
    return row_writer(id, row.doc, row.tokens, known_new);
  };
  auto e = earlier_.begin();
  auto s = step_.begin();
  while (e != earlier_.end() || s != step_.end()) {
    if (s == step_.end() || (e != earlier_.end() && e->first < s->first)) {
      ORVEL_TRY_VOID(write_row(e->first, e->second, e->second.known_new));
      ++e;
    } else if (e == earlier_.end() || s->first < e->first) {
      ORVEL_TRY_VOID(write_row(s->first, s->second, s->second.known_new));
      ++s;
    } else {
      ORVEL_TRY_VOID(write_row(s->first, s->second, e->second.known_new));
      ++e;
      ++s;
    }
  }
  merge_into(written_in_step_, std::move(earlier_));
  step_.clear();
  owner_ = 0;
  return {};
}

}  // namespace orvel::store::detail
