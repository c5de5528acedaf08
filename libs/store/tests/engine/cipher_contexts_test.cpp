// The store keeps its cipher and HMAC contexts per connection instead of the cipher layer's
// own glue building them for every page. Files must stay what that glue writes and reads:
// each side reads what the other wrote, also after a re-key on an open connection, and a
// wrong key is still refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store::detail {
bool use_kept_cipher_contexts(bool kept);
}  // namespace orvel::store::detail

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using testing::test_key;

constexpr int kRows = 60;
constexpr int kSize = 1'500;  // some rows share a page, most pages hold one or two

std::vector<std::uint8_t> payload(int row) {
  std::vector<std::uint8_t> bytes(kSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(row * 31 + static_cast<int>(i) * 17);
  }
  return bytes;
}

struct Glues {
  const char* name;
  bool writer_kept;
  bool reader_kept;
  bool rekey;  // the writer re-keys its open connection before it closes
};

// Restores the store's own choice whatever a case left behind.
struct KeptAgain {
  ~KeptAgain() { (void)detail::use_kept_cipher_contexts(true); }
};

TEST(CipherContexts, EachGlueReadsWhatTheOtherWrote) {
  const KeptAgain restore;
  const Glues cases[] = {
      {"kept writes, the layer's own reads", true, false, false},
      {"the layer's own writes, kept reads", false, true, false},
      {"kept writes and re-keys, the layer's own reads", true, false, true},
      {"the layer's own writes and re-keys, kept reads", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testing::TempDir dir;
    const auto path = dir.path() / "cipher.db";
    const DbKey written_with = test_key(0x21);
    const DbKey read_with = c.rekey ? test_key(0x42) : written_with;
    ASSERT_TRUE(detail::use_kept_cipher_contexts(c.writer_kept));
    {
      auto writer = open_connection(path, written_with, ConnectionRole::kWriter);
      ASSERT_THAT(writer, IsOk());
      ASSERT_THAT(writer->exec("CREATE TABLE t(r INTEGER PRIMARY KEY, v BLOB)"), IsOk());
      for (int r = 0; r < kRows; ++r) {
        auto st = writer->prepare("INSERT INTO t(r, v) VALUES (?1, ?2)");
        ASSERT_THAT(st, IsOk());
        ASSERT_THAT(st->bind(1, std::int64_t{r}), IsOk());
        const auto bytes = payload(r);
        ASSERT_THAT(st->bind(2, std::span<const std::uint8_t>(bytes)), IsOk());
        ASSERT_THAT(st->run(), IsOk());
      }
      if (c.rekey) {
        ASSERT_THAT(exec_key_statement(*writer, read_with, "rekey"), IsOk());
        ASSERT_THAT(writer->exec("PRAGMA wal_checkpoint(TRUNCATE)"), IsOk());
        // Written after the re-key, under the new key only.
        ASSERT_THAT(writer->exec("UPDATE t SET v = v WHERE r % 7 = 0"), IsOk());
      }
      ASSERT_THAT(writer->close(), IsOk());
    }
    ASSERT_TRUE(detail::use_kept_cipher_contexts(c.reader_kept));
    if (c.rekey) {
      EXPECT_FALSE(open_connection(path, written_with, ConnectionRole::kReader).has_value());
    }
    auto reader = open_connection(path, read_with, ConnectionRole::kReader);
    ASSERT_THAT(reader, IsOk());
    auto verdict = reader->query_text("PRAGMA integrity_check");
    ASSERT_THAT(verdict, IsOk());
    EXPECT_EQ(verdict->value_or(""), "ok");
    auto st = reader->prepare("SELECT r, v FROM t ORDER BY r");
    ASSERT_THAT(st, IsOk());
    int seen = 0;
    for (;;) {
      auto row = st->step();
      ASSERT_THAT(row, IsOk());
      if (!*row) break;
      EXPECT_EQ(st->column_blob(1), payload(static_cast<int>(st->column_int64(0))));
      ++seen;
    }
    EXPECT_EQ(seen, kRows);
  }
}

}  // namespace
}  // namespace orvel::store
