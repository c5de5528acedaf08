// Field versions: creation at 1, bumps, the last writer's action id, and the removal of
// an erased account's keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "../fixture.h"
#include "orvel/store/field_version.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOkAndHolds;

constexpr const char* kTable =
    "CREATE TABLE field_version(entity TEXT NOT NULL, entity_key TEXT NOT NULL, field "
    "TEXT NOT NULL,"
    " last_action_id TEXT, version INTEGER NOT NULL, PRIMARY KEY(entity, entity_key, "
    "field)) STRICT, WITHOUT ROWID";

TEST(FieldVersion, BumpCreatesThenIncrementsAndReplacesTheAction) {
  orvel::testing::TempDir dir;
  auto conn = testing::raw_writer(dir.path() / "fv.db");
  ASSERT_TRUE(conn.exec(kTable));
  FieldKey key{"conversation_state", "42", "snoozed_until"};
  auto none = field_version::get(conn, key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto first = field_version::bump(conn, key, "0190a1b2-0000-7000-8000-000000000001");
  EXPECT_THAT(first, IsOkAndHolds(1));
  EXPECT_EQ(field_version::get(conn, key)->value(),
            (FieldVersion{"0190a1b2-0000-7000-8000-000000000001", 1}));

  auto second = field_version::bump(conn, key, std::nullopt);
  EXPECT_THAT(second, IsOkAndHolds(2));
  EXPECT_EQ(field_version::get(conn, key)->value(), (FieldVersion{std::nullopt, 2}));

  FieldKey other{"conversation_state", "43", "snoozed_until"};
  EXPECT_EQ(field_version::bump(conn, other, std::nullopt).value_or(0), 1);
}

// A version at the top of the signed 64-bit range has no next one: the bump fails as the
// engine's own arithmetic does and the row keeps its version and its last writer.
TEST(FieldVersion, BumpPastTheLargestVersionFailsAndKeepsTheRow) {
  orvel::testing::TempDir dir;
  auto conn = testing::raw_writer(dir.path() / "fv.db");
  ASSERT_TRUE(conn.exec(kTable));
  ASSERT_TRUE(
      conn.exec("INSERT INTO field_version VALUES('conversation_state', '42', 'pinned_at', "
                "'0190a1b2-0000-7000-8000-000000000001', 9223372036854775807)"));
  FieldKey key{"conversation_state", "42", "pinned_at"};
  EXPECT_THAT(field_version::bump(conn, key, std::nullopt),
              orvel::testing::ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  EXPECT_EQ(field_version::get(conn, key)->value(),
            (FieldVersion{"0190a1b2-0000-7000-8000-000000000001", INT64_MAX}));
}

// Only the named keys of the one entity go: a key that merely begins with a named id (12
// beside 1) and the same key under another entity stay.
TEST(FieldVersion, DropKeysRemovesTheNamedKeysOfTheEntityAlone) {
  using field_version::KeyForm;
  const std::set<std::string> all = {
      "message_label 1:5",     "message_label 12:5", "rsvp 1",     "conversation_state 1",
      "conversation_state 12", "outbox a1",          "outbox a12", "outbox 1"};
  struct Case {
    const char* entity;
    KeyForm form;
    const char* keys_json;
    std::set<std::string> gone;
  };
  const Case cases[] = {
      {"message_label", KeyForm::kIdBeforeColon, "[1]", {"message_label 1:5"}},
      {"message_label", KeyForm::kIdBeforeColon, "[5]", {}},
      {"conversation_state", KeyForm::kId, "[1,7]", {"conversation_state 1"}},
      {"rsvp", KeyForm::kId, "[12]", {}},
      {"outbox", KeyForm::kText, R"(["a1"])", {"outbox a1"}},
      {"outbox", KeyForm::kText, "[]", {}},
  };
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto conn = testing::raw_writer(dir.path() / "fv.db");
    ASSERT_TRUE(conn.exec(kTable));
    for (const auto& row : all) {
      const auto space = row.find(' ');
      FieldKey key{row.substr(0, space), row.substr(space + 1), "f"};
      ASSERT_TRUE(field_version::bump(conn, key, std::nullopt));
    }
    ASSERT_TRUE(field_version::drop_keys(conn, c.entity, c.form, c.keys_json)) << c.keys_json;
    auto st = conn.prepare("SELECT entity || ' ' || entity_key FROM field_version");
    ASSERT_TRUE(st);
    std::set<std::string> left;
    while (st->step().value_or(false)) left.insert(st->column_text(0));
    std::set<std::string> want;
    for (const auto& row : all) {
      if (!c.gone.contains(row)) want.insert(row);
    }
    EXPECT_EQ(left, want) << c.entity << " " << c.keys_json;
  }
}

// Bumps amid the full-text writes of one transaction leave the index as the writes alone
// leave it: a bump that made the index flush would add a segment for each.
TEST(FieldVersion, BumpsAmidTextWritesLeaveTheTextIndexOneSegment) {
  auto text_records = [](bool bumps) -> std::int64_t {
    orvel::testing::TempDir dir;
    auto conn = testing::raw_writer(dir.path() / "fv.db");
    EXPECT_TRUE(conn.exec(kTable));
    EXPECT_TRUE(conn.exec("CREATE VIRTUAL TABLE doc USING fts5(body)"));
    EXPECT_TRUE(conn.exec("BEGIN"));
    for (int i = 1; i <= 4; ++i) {
      EXPECT_TRUE(conn.exec("INSERT INTO doc(rowid, body) VALUES(" + std::to_string(i) +
                            ", 'words of message " + std::to_string(i) + "')"));
      if (!bumps) continue;
      // Two fields, each created and then bumped again.
      FieldKey key{"conversation_state", std::to_string(i % 2), "pinned_at"};
      EXPECT_TRUE(field_version::bump(conn, key, std::nullopt));
    }
    EXPECT_TRUE(conn.exec("COMMIT"));
    return testing::count(conn, "SELECT COUNT(*) FROM doc_data");
  };
  EXPECT_EQ(text_records(true), text_records(false));
}

}  // namespace
}  // namespace orvel::store
