// What the AI calendar event tests share: moments around one meeting day, and a fixture
// with calendar AI from mail switched on and plain statement helpers.
#pragma once

#include <cstdint>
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

class AiTest : public TriageTest {
 protected:
  AiTest() {
    add_account(1);
    add_account(2);
    set("calendar.ai.fromMail", "suggest");
  }

  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    ASSERT_THAT(writing([&](store::WriteTx& tx) { return sqlx::run(tx.conn(), sql, args...); }),
                IsOk());
  }
};

}  // namespace orvel::triage::testing
