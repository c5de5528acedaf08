/*
 * Moves the store's revision between its Rev form and the text kept under 'rev' in the meta table,
 * and turns a finished ChangeSet into the event that announces it. Text that is not a number reads
 * as the default Rev, not as an error.
 */
#include "orvel/store/rev.h"

#include <charconv>

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"

namespace orvel::store {

ChangeEvent ChangeSet::to_event() const {
  ChangeEvent event;
  event.rev = rev;
  event.topics.assign(topics.begin(), topics.end());
  // emplace() creates the list even when there are no threads, so the event carries an empty list
  // instead of none.
  event.thread_ids.emplace().reserve(threads.size());
  for (std::int64_t id : threads) event.thread_ids->emplace_back(id);
  event.account_ids.emplace().reserve(accounts.size());
  for (std::int64_t id : accounts) event.account_ids->emplace_back(id);
  event.cause_action_id = cause;
  return event;
}

Rev rev::parse(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // "+7" gives 7, while "", "-" and "12a" give the default Rev, as does a number beyond 64 bits
  // further down.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Rev();
  }
  // Parse with the sign so that the most negative value is representable.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return Rev();
  return Rev(value);
}

std::expected<Rev, StoreError> rev::current(const Connection& conn) {
  // Read by every list and count: kept compiled.
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT value FROM meta WHERE key='rev'"));
  ORVEL_TRY(bool row, st.step());
  // A missing row and a null value both count as no revision yet.
  if (!row || st.is_null(0)) return Rev();
  return parse(st.column_text(0));
}

std::expected<std::int64_t, StoreError> rev::store(const Connection& conn, Rev revision) {
  ORVEL_TRY(auto st, conn.prepare_cached("INSERT INTO meta(key, value) VALUES('rev', ?1) ON "
                                         "CONFLICT(key) DO UPDATE SET value = excluded.value"));
  ORVEL_TRY_VOID(st.bind(1, std::to_string(revision.value())));
  ORVEL_TRY_VOID(st.run());
  return conn.changes();
}

}  // namespace orvel::store
