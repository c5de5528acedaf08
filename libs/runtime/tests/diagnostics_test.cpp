// Diagnostics redaction and the size-rotated diagnostics files.
#include "orvel/runtime/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime::diagnostics {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The piece a thousand times over.
std::string many(const std::string& piece) {
  std::string out;
  for (int i = 0; i < 1000; ++i) out += piece;
  return out;
}

TEST(Redact, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string t39(39, 'a');
  const std::string t40(40, 'b');
  const Case cases[] = {
      {"nothing to hide here", "nothing to hide here"},
      {"from Jane.Doe+tag@Mail.EXAMPLE.com now", "from <redacted> now"},
      {"to a%40b.org and x\\u0040y.net", "to <redacted> and <redacted>"},
      {"user@localhost stays", "user@localhost stays"},
      {" @example.com stays", " @example.com stays"},
      {"see https://x.example/p?q=1,more then words", "see <redacted> then words"},
      {R"({"url":"http://a.b/c"})", R"({"url":"<redacted>"})"},
      {"Authorization: Bearer abc.DEF-123 done", "Authorization: <redacted> done"},
      {"token ya29.a0Af_xyz end", "token <redacted> end"},
      {"short " + t39 + " stays", "short " + t39 + " stays"},
      {"long " + t40 + " goes", "long <redacted> goes"},
      // Neighbouring marks, each hidden alone; marks that are no address stay.
      {"mail a@b.co and c@d.org", "mail <redacted> and <redacted>"},
      {"x%40y%40z stays", "x%40y%40z stays"},
      {"see http://a.b and HTTPS://c.d/e end", "see <redacted> and <redacted> end"},
      {"Bearer a, bearer b", "<redacted>, <redacted>"},
      {many("u@x.org "), many("<redacted> ")},
      {many("http://x.org/ "), many("<redacted> ")},
      // A link ends at any Unicode white space; the marks are found in any ASCII case.
      {"see https://x.example/a\u3000next", "see <redacted>\u3000next"},
      {"see https://x.example/a\u00a0next", "see <redacted>\u00a0next"},
      {"see https://x.example/a\u0085next", "see <redacted>\u0085next"},
      {"see https://x.example/a\u2028next", "see <redacted>\u2028next"},
      {"see https://例え.jp/パス next", "see <redacted> next"},
      {"<http://a.b/c> and 'HTTPS://d.e/f'x", "<<redacted>> and '<redacted>'x"},
      {"to x\\U0040y.net", "to <redacted>"},
      {"token YA29.a0Af_xyz end", "token <redacted> end"},
      {"BEARER abc done", "<redacted> done"},
      // The bearer mark needs its space.
      {"Bearer\tabc done", "Bearer\tabc done"},
      // Addresses go before links, so a link's user part ends it at the "<" of its mark; an
      // at sign right after a redaction has no local part left; a bearer token that is a
      // Google token goes as one.
      {"https://user@host.com/path x", "<redacted><redacted>/path x"},
      {"ann@b.com@c.com", "<redacted>@c.com"},
      {"a\\u0040\\u0040b.com", "a\\<redacted>"},
      {"see https://a.b/c\fnext\tand", "see <redacted>\fnext\tand"},
      {"Bearer ya29.a0Af end", "<redacted> end"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// A text with nothing to hide comes back as the very text handed in, not a copy of it.
TEST(Redact, NothingToHideIsNotCopied) {
  std::string text = many("plain words ");
  const char* bytes = text.data();
  const std::string out = redact(std::move(text));
  EXPECT_EQ(out, many("plain words "));
  EXPECT_EQ(out.data(), bytes);
}

TEST(RotatingWriter, LimitsAreRaisedAndTheFileIsOwnerOnly) {
  orvel::testing::TempDir dir;
  auto writer = RotatingWriter::with_limits(dir.path() / "logs", 10, 0);
  ASSERT_THAT(writer, IsOk());
  EXPECT_EQ(writer->max_bytes(), 1024u);
  EXPECT_EQ(writer->max_files(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(file_path(dir.path() / "logs", 0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RotatingWriter, RotatesBeforeOverflowAndKeepsTheNewestFiles) {
  orvel::testing::TempDir dir;
  auto writer = RotatingWriter::with_limits(dir.path(), 1024, 3);
  ASSERT_THAT(writer, IsOk());
  const std::string big(2 * 1024 * 1024, ' ');
  // One oversized write goes whole into an empty file; the next one rotates.
  EXPECT_THAT(writer->write(big), IsOkAndHolds(big.size()));
  EXPECT_THAT(writer->write("second\n"), IsOkAndHolds(7u));
  EXPECT_EQ(read_all(file_path(dir.path(), 0)), "second\n");
  EXPECT_EQ(read_all(file_path(dir.path(), 1)).size(), big.size());
  EXPECT_THAT(writer->write(std::string(1020, ' ')), IsOk());
  EXPECT_THAT(writer->write("fourth\n"), IsOk());
  EXPECT_EQ(read_all(file_path(dir.path(), 0)), "fourth\n");
  EXPECT_EQ(read_all(file_path(dir.path(), 2)), "second\n");  // the oversized one is gone
  EXPECT_FALSE(std::filesystem::exists(file_path(dir.path(), 3)));
}

// One file starts again from empty; a rename that fails ends the write, and a later write
// rotates once the way is clear.
TEST(RotatingWriter, OneFileStartsAgainAndAFailedRenameEndsTheWrite) {
  orvel::testing::TempDir dir;
  const std::string full(1024, ' ');  // no token: stored as written
  auto single = RotatingWriter::with_limits(dir.path() / "one", 1024, 1);
  ASSERT_THAT(single, IsOk());
  ASSERT_THAT(single->write(full), IsOk());
  ASSERT_THAT(single->write("b\n"), IsOk());
  EXPECT_EQ(read_all(file_path(dir.path() / "one", 0)), "b\n");
  EXPECT_FALSE(std::filesystem::exists(file_path(dir.path() / "one", 1)));

  const auto folder = dir.path() / "two";
  auto writer = RotatingWriter::with_limits(folder, 1024, 2);
  ASSERT_THAT(writer, IsOk());
  ASSERT_THAT(writer->write(full), IsOk());
  // A folder that is not empty where the older file goes: it cannot be deleted or renamed over.
  std::filesystem::create_directories(file_path(folder, 1) / "inside");
  EXPECT_THAT(writer->write("b\n"), ::testing::Not(IsOk()));
  EXPECT_EQ(read_all(file_path(folder, 0)), full);
  std::filesystem::remove_all(file_path(folder, 1));
  EXPECT_THAT(writer->write("c\n"), IsOkAndHolds(2u));
  EXPECT_EQ(read_all(file_path(folder, 0)), "c\n");
  EXPECT_EQ(read_all(file_path(folder, 1)), full);
}

TEST(RotatingWriter, RedactsAndRepairsEveryWrite) {
  orvel::testing::TempDir dir;
  auto writer = RotatingWriter::with_limits(dir.path(), 4096, 2);
  ASSERT_THAT(writer, IsOk());
  ASSERT_THAT(writer->write("mail a@b.co \xff end\n"), IsOk());
  EXPECT_EQ(read_all(file_path(dir.path(), 0)), "mail <redacted> \xEF\xBF\xBD end\n");
  // A restart appends and counts what is there.
  auto again = RotatingWriter::with_limits(dir.path(), 4096, 2);
  ASSERT_THAT(again, IsOk());
  ASSERT_THAT(again->write("more\n"), IsOk());
  EXPECT_EQ(read_all(file_path(dir.path(), 0)), "mail <redacted> \xEF\xBF\xBD end\nmore\n");
}

}  // namespace
}  // namespace orvel::runtime::diagnostics
