// What the AI calendar event tests share: moments around one meeting day, and a fixture
// with calendar AI from mail switched on and plain statement helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fixture.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::triage::testing {

using sqlx = store::Sqlx<&db::sql>;  // NOLINT(readability-identifier-naming)

inline constexpr std::int64_t kMin = 60'000;
inline constexpr std::int64_t kHour = 3'600'000;
// 2027-01-15 14:00 UTC, six hours after the fixture's now.
inline constexpr std::int64_t kTwo = 1'800'000'000'000 + 6 * kHour;

// Adds to the triage fixture two accounts, the mail-to-calendar mode "suggest" and helpers that
// run one statement each in its own write transaction.
class AiTest : public TriageTest {
 protected:
  AiTest() {
    add_account(1);
    add_account(2);
    set("calendar.ai.fromMail", "suggest");
  }

  // The DO UPDATE changes nothing, but it makes RETURNING yield the id for a row that already
  // existed; DO NOTHING would return no row on the second call for an account.
  std::int64_t calendar(std::int64_t account) {
    return exec_id(
        "INSERT INTO calendar(account_id, remote_id) VALUES (?1, 'cal' || ?1) "
        "ON CONFLICT(account_id, remote_id) DO UPDATE SET name = name RETURNING id",
        account);
  }

  // A calendar event row; a test sets any other column with exec.
  struct Event {
    std::int64_t account = 1;
    std::string title = "Unrelated";
    std::int64_t at = kTwo;
    std::optional<std::int64_t> ends_at;
    std::optional<std::string> attendees;
    std::optional<std::string> organizer;
    std::optional<std::string> status;
    std::optional<std::int64_t> ai_event;
    std::optional<std::string> orvel_thread;
    bool all_day = false;
  };
  // The remote id is "ev" plus the number of events stored so far, so successive inserts get ev0,
  // ev1 and so on without the test naming them. Optional fields left empty are stored as NULL.
  std::int64_t event(const Event& e) {
    const std::int64_t cal_id = calendar(e.account);
    return writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
             ORVEL_TRY(
                 auto id,
                 sqlx::one_int(tx.conn(),
                               "INSERT INTO calendar_event(calendar_id, remote_id, title, "
                               "starts_at, ends_at, all_day, attendees_json, "
                               "organizer_email, status, ai_event_id, orvel_thread) VALUES "
                               "(?1, 'ev' || (SELECT count(*) FROM calendar_event), ?2, ?3, "
                               "?4, ?5, ?6, ?7, ?8, ?9, ?10) RETURNING id",
                               cal_id, e.title, e.at, e.ends_at, e.all_day ? 1 : 0, e.attendees,
                               e.organizer, e.status, e.ai_event, e.orvel_thread));
             return *id;
           })
        .value_or(0);
  }

  // Returns the first integer of the first row, and 0 both for no row and for a failed statement.
  // Counting queries and INSERT ... RETURNING id go through here.
  template <class... A>
  std::int64_t exec_id(std::string_view sql, const A&... args) {
    return writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
             ORVEL_TRY(auto id, sqlx::one_int(tx.conn(), sql, args...));
             return id.value_or(0);
           })
        .value_or(0);
  }

  // This template hides the base fixture's exec and adds bound parameters; a statement that fails
  // marks the test failed but leaves only this helper.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    ASSERT_THAT(writing([&](store::WriteTx& tx) { return sqlx::run(tx.conn(), sql, args...); }),
                IsOk());
  }
};

}  // namespace orvel::triage::testing
