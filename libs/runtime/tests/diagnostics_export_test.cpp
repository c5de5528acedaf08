// The diagnostics archive, read back with libzip: its entries in order, every text
// redacted, unreadable or missing log files left out.
#include <zip.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/runtime/diagnostics.h"
#include "orvel/testing/expected.h"

namespace orvel::runtime::diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Entry names and contents in archive order.
std::vector<std::pair<std::string, std::string>> unzip(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer owned by the caller, so `bytes` must outlive the archive, which reads
  // from it until it is closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS makes the open fail on an archive whose headers disagree with each other, so a
  // malformed export shows up here and not as odd contents later.
  zip_t* archive =
      source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (archive == nullptr) {
    // A successful open takes over the source and zip_close releases it; after a failed open it
    // still belongs to the caller.
    if (source) zip_source_free(source);
    ADD_FAILURE() << "not a readable zip";
    return out;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // Sized to the uncompressed length. An entry that cannot be opened keeps its NUL bytes, so a
    // comparison with the expected text fails.
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file) {
      zip_fread(file, content.data(), content.size());
      zip_fclose(file);
    }
    // The name is copied into the pair here because `st.name` points into the archive, which is
    // closed below.
    out.emplace_back(st.name, std::move(content));
  }
  zip_close(archive);
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before an
  // export reads it. It creates no folders.
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

TEST(DiagnosticsExport, InfoAndExistingLogsInIndexOrderAllRedacted) {
  orvel::testing::TempDir dir;
  const auto folder = dir.path() / "logs";
  std::filesystem::create_directories(folder);
  write_file(file_path(folder, 0), "sent to ann@example.com\n");
  // Index 1 is never written, so the gap must be skipped without ending the list: 0 and 2 are
  // exported, with the info record making three entries.
  write_file(file_path(folder, 2), "Authorization: Bearer abc.DEF-123 ok\nbad \xff byte\n");
  write_file(file_path(folder, 5), "never exported");       // beyond the five files
  std::filesystem::create_directory(file_path(folder, 3));  // not a regular file

  const nlohmann::json info = {{"version", "orvel 0.1.0"},
                               {"account", "Bob.Smith+x@Example.ORG"},
                               {"link", "https://example.com/reset?token=1"}};
  auto zip = export_zip(folder, info);
  ASSERT_TRUE(zip.has_value()) << zip.error().message;
  auto entries = unzip(*zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "info.json");
  // Keys come out sorted, not in the order given above, and indented by two spaces.
  EXPECT_EQ(entries[0].second,
            "{\n  \"account\": \"<redacted>\",\n  \"link\": \"<redacted>\",\n  \"version\": "
            "\"orvel 0.1.0\"\n}");
  EXPECT_THAT(entries[1], Pair("logs/diagnostics.log", "sent to <redacted>\n"));
  // The lone 0xFF is not valid UTF-8 and comes back as U+FFFD, bytes EF BF BD.
  EXPECT_THAT(entries[2], Pair("logs/diagnostics.2.log",
                               "Authorization: <redacted> ok\nbad \xef\xbf\xbd byte\n"));
  for (const auto& [name, content] : entries) {
    EXPECT_THAT(content, Not(HasSubstr("example.com"))) << name;
    EXPECT_THAT(content, Not(HasSubstr("abc.DEF"))) << name;
  }
}

TEST(DiagnosticsExport, NoLogsYetGivesOnlyTheInfoRecord) {
  orvel::testing::TempDir dir;
  auto zip = export_zip(dir.path() / "missing", nlohmann::json::object());
  ASSERT_TRUE(zip.has_value());
  EXPECT_THAT(unzip(*zip), ElementsAre(Pair("info.json", "{}")));
}

TEST(DiagnosticsExport, InfoThatCannotBeEncodedIsAnInternalError) {
  orvel::testing::TempDir dir;
  // The same byte that is replaced in a log is an error in the info record: strict JSON encoding
  // refuses it, and the export returns that as an error value.
  auto zip = export_zip(dir.path(), nlohmann::json{{"bad", "\xff"}});
  ASSERT_FALSE(zip.has_value());
  EXPECT_EQ(zip.error().code, contract::error::ErrorCode::kInternal);
  EXPECT_EQ(zip.error().message, "info encoding");
  EXPECT_FALSE(zip.error().retryable);
}

}  // namespace
}  // namespace orvel::runtime::diagnostics
