// Field versions: creation at 1, bumps, and the last writer's action id.
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/store/field_version.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOkAndHolds;

// The steps build on each other: the second bump needs the row left by the first, and the last one
// needs that row to exist under a different key.
TEST(FieldVersion, BumpCreatesThenIncrementsAndReplacesTheAction) {
  orvel::testing::TempDir dir;
  auto conn = testing::raw_writer(dir.path() / "fv.db");
  // The table is created here by hand. last_action_id is the one column that may be NULL, which
  // the second bump relies on.
  ASSERT_TRUE(
      conn.exec("CREATE TABLE field_version(entity TEXT NOT NULL, entity_key TEXT NOT NULL, field "
                "TEXT NOT NULL,"
                " last_action_id TEXT, version INTEGER NOT NULL, PRIMARY KEY(entity, entity_key, "
                "field)) STRICT, WITHOUT ROWID"));
  FieldKey key{"conversation_state", "42", "snoozed_until"};
  // Two layers are checked: the read succeeds, and the optional inside is empty because the key
  // has no row yet.
  auto none = field_version::get(conn, key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto first = field_version::bump(conn, key, "0190a1b2-0000-7000-8000-000000000001");
  EXPECT_THAT(first, IsOkAndHolds(1));
  EXPECT_EQ(field_version::get(conn, key)->value(),
            (FieldVersion{"0190a1b2-0000-7000-8000-000000000001", 1}));

  // Bumping without an action clears the stored id instead of keeping the earlier one, while the
  // version goes from 1 to 2.
  auto second = field_version::bump(conn, key, std::nullopt);
  EXPECT_THAT(second, IsOkAndHolds(2));
  EXPECT_EQ(field_version::get(conn, key)->value(), (FieldVersion{std::nullopt, 2}));

  // Differs from the first key in entity_key alone, yet counts from 1 again.
  FieldKey other{"conversation_state", "43", "snoozed_until"};
  EXPECT_EQ(field_version::bump(conn, other, std::nullopt).value_or(0), 1);
}

}  // namespace
}  // namespace orvel::store
