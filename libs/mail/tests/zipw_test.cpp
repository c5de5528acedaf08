// Archives are checked with the system's unzip, which reads them independently.
#include "orvel/mail/zipw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/testing/child_process.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::mail::zipw {
namespace {

using ::testing::HasSubstr;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Runs a shell command as a child process and gives what it wrote (output and errors) and its
// exit status; each run writes to a file of its own in `dir`.
std::pair<std::string, std::optional<int>> run(const std::filesystem::path& dir,
                                               const std::string& command) {
  static int runs = 0;
  orvel::testing::ChildProcess child("/bin/sh", {"-c", command}, {},
                                     dir / ("run-" + std::to_string(++runs) + ".log"));
  if (!child.started()) return {"", std::nullopt};
  const auto status = child.wait(std::chrono::minutes(2));
  return {child.output(), status};
}

std::vector<ZipFile> sample_files() {
  std::vector<std::uint8_t> noise(200'000);
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  return {{"logs/app.log", bytes(std::string(50'000, 'x') + "end")},
          {"caf\xc3\xa9.txt", bytes("accents")},
          {"cafe.txt", {}},
          {"data/noise.bin", noise}};
}

TEST(WriteZip, UnzipAcceptsAndListsFixedMetadata) {
  const auto zip = write_zip(sample_files());
  ASSERT_TRUE(zip);
  orvel::testing::TempDir dir;
  const auto path = dir.path() / "out.zip";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(zip->data()), static_cast<std::streamsize>(zip->size()));
  const auto [test_out, test_status] = run(dir.path(), "unzip -t '" + path.string() + "'");
  EXPECT_EQ(test_status, 0) << test_out;
  EXPECT_THAT(test_out, HasSubstr("No errors detected"));
  const auto [info, info_status] = run(dir.path(), "unzip -Z -T '" + path.string() + "'");
  EXPECT_EQ(info_status, 0) << info;
  // Mode, made by Unix, deflated, 1980-01-01 00:00:00 for every entry.
  std::size_t rows = 0;
  for (std::size_t pos = info.find("-rw-------"); pos != std::string::npos;
       pos = info.find("-rw-------", pos + 1)) {
    ++rows;
    const std::string line = info.substr(pos, info.find('\n', pos) - pos);
    EXPECT_THAT(line, HasSubstr("unx"));
    EXPECT_THAT(line, HasSubstr("19800101.000000"));
  }
  EXPECT_EQ(rows, 4u) << info;
}

TEST(WriteZip, ReproducibleAndFlagged) {
  const auto first = write_zip(sample_files());
  const auto second = write_zip(sample_files());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // General-purpose flags at offset 6 of each local header: UTF-8 only for "café.txt".
  const auto flags_of = [&](std::string_view name) {
    const std::string_view all(reinterpret_cast<const char*>(first->data()), first->size());
    const std::size_t at = all.find(std::string("PK\x03\x04", 4));
    for (std::size_t pos = at; pos != std::string_view::npos;
         pos = all.find(std::string("PK\x03\x04", 4), pos + 4)) {
      if (all.substr(pos + 30, name.size()) == name) {
        return static_cast<int>(static_cast<unsigned char>(all[pos + 6]) |
                                static_cast<unsigned char>(all[pos + 7]) << 8);
      }
    }
    return -1;
  };
  EXPECT_EQ(flags_of("caf\xc3\xa9.txt"), 0x0800);
  EXPECT_EQ(flags_of("cafe.txt"), 0);
}

TEST(WriteZip, Failures) {
  EXPECT_FALSE(write_zip({{"a.txt", bytes("1")}, {"a.txt", bytes("2")}}));
  EXPECT_TRUE(write_zip({{"a.txt", bytes("1")}, {"A.txt", bytes("2")}}));
  EXPECT_FALSE(write_zip({{std::string(65'505, 'n'), {}}}));
  EXPECT_TRUE(write_zip({{std::string(65'504, 'n'), {}}}));
  const auto empty = write_zip({});
  ASSERT_TRUE(empty);
  const std::vector<std::uint8_t> end_record{0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0,
                                             0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*empty, end_record);
}

}  // namespace
}  // namespace orvel::mail::zipw
