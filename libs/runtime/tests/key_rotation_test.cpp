// Opening the database after a key rotation was cut short at each of its recorded steps,
// rotating on request, and the refusal to rotate a shared development key.
#include <fstream>

#include "fixture.h"
#include "orvel/store/backup.h"
#include "orvel/store/key_store.h"
#include "orvel/store/rotation.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using store::RotationStep;
using testing::home_builder;
using testing::TempHome;

// The double quotes are part of the value: value_json holds JSON text and marker() returns the
// column as stored, so the comparisons need the quoted form.
constexpr std::string_view kMarker = "\"kept across the rotation\"";

// Creates the database with its first key and one setting row to find again.
void first_start(const RuntimeBuilder& builder) {
  ASSERT_THAT(builder.paths.ensure_dirs(), IsOk());
  // The handle is local, so it is gone when this helper returns and the tests work on the file
  // without it. An ASSERT needs a function returning void, and a failing one leaves this helper,
  // not the test that called it.
  auto db = builder.open_db();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  testing::exec_sql(*db,
                    "INSERT INTO setting(scope, key, value_json, updated_at) VALUES("
                    "'global', 'marker', '" +
                        std::string(kMarker) + "', 0)");
}

std::optional<std::string> marker(const store::Db& db) {
  auto value = db.read([](const store::Connection& conn) {
    return conn.query_text("SELECT value_json FROM setting WHERE key = 'marker'");
  });
  // A failed read and a missing row both come out as nullopt. Neither equals kMarker, so the
  // callers' one comparison covers both.
  return value ? *value : std::nullopt;
}

store::DbKey fresh_key(std::uint8_t fill) {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  bytes.fill(fill);
  return store::DbKey(bytes);
}

TEST(KeyRotationAtOpen, InterruptedRotationIsFinishedOrUndoneAtEachStep) {
  struct Case {
    RotationStep stop_after;
    std::string outcome;
    std::uint32_t generation;
  };
  // The outcome turns on whether the file was rekeyed. Up to kCandidateSaved the opening goes back
  // to generation 1; from kRekeyed on it completes the change to generation 2.
  const Case cases[] = {
      {RotationStep::kBegin, "rolled_back", 1},
      {RotationStep::kBackupWritten, "rolled_back", 1},
      {RotationStep::kCandidateSaved, "rolled_back", 1},
      {RotationStep::kRekeyed, "rolled_forward", 2},
      {RotationStep::kVerified, "rolled_forward", 2},
      {RotationStep::kSwitched, "rolled_forward", 2},
      {RotationStep::kBackupDeleted, "rolled_forward", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(store::to_text(c.stop_after)));
    TempHome home;
    const RuntimeBuilder builder = home_builder();
    first_start(builder);
    store::DirKeyStore keys(home.key_dir(), "orvel");
    // stop_after makes the rotation return an error after that step, which leaves the disk as a
    // crash would. The two asserts check that the rotation did stop and that its journal is there;
    // without a journal the opening would have nothing to finish.
    auto crashed = store::rotation::rotate_with_backups(builder.paths.db_path, keys, fresh_key(9),
                                                        {}, c.stop_after);
    ASSERT_FALSE(crashed.has_value());
    ASSERT_TRUE(std::filesystem::exists(store::rotation::journal_path(builder.paths.db_path)));

    orvel::testing::LogCapture logs;
    auto db = builder.open_db();
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(marker(*db), kMarker);
    EXPECT_THAT(keys.active(), IsOkAndHolds(c.generation));
    EXPECT_FALSE(std::filesystem::exists(store::rotation::journal_path(builder.paths.db_path)));
    // The generation that lost: 2 after a roll back, 1 after a roll forward. Its load must succeed
    // and hold nothing, so a key that was left behind fails the test, and so does a store error.
    const std::uint32_t other = c.generation == 1 ? 2 : 1;
    EXPECT_THAT(keys.load(other), IsOkAndHolds(std::nullopt));
    auto line = logs.find("interrupted database key rotation finished");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field("outcome"), c.outcome);
  }
}

TEST(KeyRotationAtOpen, UnreadableDatabaseIsRestoredFromTheRotationCopy) {
  TempHome home;
  const RuntimeBuilder builder = home_builder();
  first_start(builder);
  store::DirKeyStore keys(home.key_dir(), "orvel");
  // Stopped at kRekeyed, an intact file would be rolled forward to generation 2, as in the table
  // above. With the file overwritten the copy is used instead, and since that was taken under the
  // first key, generation 1 is active again.
  ASSERT_FALSE(store::rotation::rotate_with_backups(builder.paths.db_path, keys, fresh_key(9), {},
                                                    RotationStep::kRekeyed)
                   .has_value());
  // Neither key opens the file any more: only the copy taken at the start can help.
  {
    // Opening with in and out but no trunc overwrites the first 8192 bytes in place and leaves
    // whatever follows them. The block closes the stream, and so writes out its buffer, before
    // open_db reads the file.
    std::fstream file(builder.paths.db_path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(8192, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  orvel::testing::LogCapture logs;
  auto db = builder.open_db();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(marker(*db), kMarker);
  EXPECT_THAT(keys.active(), IsOkAndHolds(1u));
  auto line = logs.find("interrupted database key rotation finished");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->field("outcome"), "restored");
}

TEST(KeyRotationAtOpen, RotationOnRequestRekeysTheDatabaseAndItsBackups) {
  TempHome home;
  RuntimeBuilder builder = home_builder();
  first_start(builder);
  store::DirKeyStore keys(home.key_dir(), "orvel");
  // Read before the rotation because load(1) holds nothing afterwards, and the last check on the
  // copy needs the old key.
  auto old_key = keys.load(1);
  ASSERT_TRUE(old_key && *old_key);
  // A managed copy in the backups folder follows the database to the new key.
  {
    auto db = builder.open_db();
    ASSERT_TRUE(db.has_value());
    ASSERT_THAT(db->pre_upgrade_backup(builder.paths.backups_dir, 1000), IsOk());
  }
  // The path is listed before the rotation and opened after it, so the copy has to be rekeyed
  // under the same name.
  const auto copies = store::backup::list_pre_migration(builder.paths.backups_dir);
  ASSERT_EQ(copies.size(), 1u);

  // Set only now: the openings above have to run under generation 1, so that there is a database
  // and a copy for this one to move to generation 2.
  builder.rotate_key_at_open = true;
  orvel::testing::LogCapture logs;
  auto db = builder.open_db();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(marker(*db), kMarker);
  EXPECT_THAT(keys.active(), IsOkAndHolds(2u));
  EXPECT_THAT(keys.load(1), IsOkAndHolds(std::nullopt));
  auto new_key = keys.load(2);
  ASSERT_TRUE(new_key && *new_key);
  EXPECT_TRUE(store::rotation::opens_with(copies[0].path, **new_key));
  EXPECT_FALSE(store::rotation::opens_with(copies[0].path, **old_key));
  auto line = logs.find("database key rotated");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->field("generation"), "2");
  EXPECT_EQ(line->field("backups"), "1");
}

TEST(KeyRotationAtOpen, SharedDevelopmentKeyIsNotRotated) {
  struct Case {
    std::string secrets;  // under the temporary folder
    bool allowed;
    std::string data = "profile";
  };
  const Case cases[] = {
      {"profile/secrets", false},  // inside the data folder
      {"secrets", true},           // next to it
      // Folders are compared as written: "other" may be a link that leads anywhere, so a
      // ".." after it does not make the secrets folder a neighbour of the data folder.
      {"other/../home/secrets", false, "home/profile"},
      // A trailing "/" or a "." names the same folder.
      {"secrets/", true},
      {"./secrets", true},
      {"secrets", true, "./profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secrets);
    orvel::testing::TempDir dir;
    PathEnv env;
    env.home = dir.path().string();
    env.release = false;
    env.data_dir = (dir.path() / c.data).string();
    env.dev_secrets_dir = (dir.path() / c.secrets).string();
    auto paths = Paths::resolve(env);
    ASSERT_TRUE(paths.has_value());
    RuntimeBuilder builder(*paths);
    // Opened once without the flag, so that a refused rotation has a database and a generation 1
    // to leave as they were.
    first_start(builder);
    builder.rotate_key_at_open = true;
    auto db = builder.open_db();
    store::DirKeyStore keys(dir.path() / c.secrets / "db", "dev");
    if (c.allowed) {
      ASSERT_TRUE(db.has_value()) << db.error().display();
      EXPECT_THAT(keys.active(), IsOkAndHolds(2u));
      continue;
    }
    ASSERT_FALSE(db.has_value());
    // startup() gives a pointer that may be null, so it is checked before the code and the message
    // are read through it.
    ASSERT_NE(db.error().startup(), nullptr) << db.error().display();
    EXPECT_EQ(db.error().startup()->code, kernel::ErrorCode::kUnsupported);
    EXPECT_EQ(db.error().startup()->message,
              "the dev database key is shared by every dev profile; rotate a self-contained "
              "profile");
    EXPECT_THAT(keys.active(), IsOkAndHolds(1u));
  }
}

}  // namespace
}  // namespace orvel::runtime
