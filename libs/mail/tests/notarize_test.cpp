#include "orvel/mail/notarize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::mail::notarize {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

constexpr std::int64_t kMay6 = 1714979289000;  // 2024-05-06T07:08:09Z

TEST(Manifest, PathsDistinctSortedAndDigested) {
  const Manifest m = manifest(kMay6 + 999, "thread-1",
                              {{"z.eml", bytes("abc")},
                               {"a/b.txt", {}},
                               {"a\\b.txt", bytes("x")},
                               {"a/b.txt", bytes("y")},
                               {"a.eml", bytes("")}});
  EXPECT_EQ(m.created_at, "2024-05-06T07:08:09Z");
  ASSERT_EQ(m.files.size(), 5u);
  EXPECT_EQ(m.files[0].path, "a.eml");
  EXPECT_EQ(m.files[1].path, "a/b (1).txt");
  EXPECT_EQ(m.files[2].path, "a/b (2).txt");
  EXPECT_EQ(m.files[3].path, "a/b.txt");
  EXPECT_EQ(m.files[4],
            (ManifestFile{"z.eml", 3,
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
  EXPECT_EQ(m.files[3].digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Numbers already taken, by a repeat or by a file of that name, are passed over; the paths
// come out sorted.
TEST(Manifest, RepeatedPathsTakeTheFirstFreeNumber) {
  std::vector<ExportFile> files;
  // Bytewise order puts a non-ASCII first byte after every ASCII one.
  for (const char* path : {"\xc3\xa9.pdf", "a.pdf", "a.pdf", "a (3).pdf", "a.pdf", "a.pdf",
                           "d/a.pdf", "d/a.pdf", "z.pdf"})
    files.push_back({path, {}});
  std::vector<std::string> paths;
  for (const ManifestFile& f : manifest(kMay6, std::nullopt, files).files) paths.push_back(f.path);
  EXPECT_THAT(paths,
              ::testing::ElementsAre("a (1).pdf", "a (2).pdf", "a (3).pdf", "a (4).pdf", "a.pdf",
                                     "d/a (1).pdf", "d/a.pdf", "z.pdf", "\xc3\xa9.pdf"));
}

TEST(Manifest, JsonText) {
  const Manifest empty = manifest(kMay6, std::nullopt, {});
  EXPECT_EQ(empty.to_json(),
            "{\n  \"version\": 1,\n  \"algorithm\": \"SHA-256\",\n"
            "  \"createdAt\": \"2024-05-06T07:08:09Z\",\n  \"threadRef\": null,\n"
            "  \"files\": []\n}\n");
  Manifest two = manifest(-1, "t\"1", {{"q\"\x01\xc3\xa9\t.txt", bytes("a")}, {"b", {}}});
  EXPECT_EQ(two.created_at, "1969-12-31T23:59:59Z");
  two.files[0].digest = "d1";
  two.files[1].digest = "d2";
  EXPECT_EQ(two.to_json(),
            "{\n  \"version\": 1,\n  \"algorithm\": \"SHA-256\",\n"
            "  \"createdAt\": \"1969-12-31T23:59:59Z\",\n  \"threadRef\": \"t\\\"1\",\n"
            "  \"files\": [\n"
            "    { \"path\": \"b\", \"size\": 0, \"sha256\": \"d1\" },\n"
            "    { \"path\": \"q\\\"\\u0001\xc3\xa9\\t.txt\", \"size\": 1, \"sha256\": \"d2\" }\n"
            "  ]\n}\n");
  // The range's ends are inside it; one millisecond past either is formatted as 0.
  EXPECT_EQ(manifest(253'402'207'200'000, std::nullopt, {}).created_at, "9999-12-30T22:00:00Z");
  EXPECT_EQ(manifest(253'402'207'200'001, std::nullopt, {}).created_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(manifest(-377'705'023'201'000, std::nullopt, {}).created_at, "-9999-01-02T01:59:59Z");
  EXPECT_EQ(manifest(-377'705'023'201'001, std::nullopt, {}).created_at, "1970-01-01T00:00:00Z");
  // Backspace and form feed take the long form: the manifest's bytes never change.
  Manifest controls = manifest(kMay6, "\b\f\r\n", {});
  EXPECT_EQ(controls.to_json(),
            "{\n  \"version\": 1,\n  \"algorithm\": \"SHA-256\",\n"
            "  \"createdAt\": \"2024-05-06T07:08:09Z\",\n"
            "  \"threadRef\": \"\\u0008\\u000c\\r\\n\",\n"
            "  \"files\": []\n}\n");
}

// The name is numbered after the last "/", so a dot in a folder is no extension, and a path
// that starts with "/" keeps it.
TEST(Manifest, RepeatsAreNumberedInTheirLastSegment) {
  std::vector<ExportFile> files;
  for (const char* path :
       {"v1.2/notes", "v1.2\\notes", "/a.txt", "\\a.txt", "x/y/z.eml", "x/y/z.eml"})
    files.push_back({path, {}});
  std::vector<std::string> paths;
  for (const ManifestFile& f : manifest(kMay6, std::nullopt, files).files) paths.push_back(f.path);
  EXPECT_THAT(paths, ::testing::ElementsAre("/a (1).txt", "/a.txt", "v1.2/notes", "v1.2/notes (1)",
                                            "x/y/z (1).eml", "x/y/z.eml"));
}

TEST(Helpers, EmlPathAndHex) {
  EXPECT_EQ(eml_path(7, std::nullopt), "messages/007.eml");
  EXPECT_EQ(eml_path(12, kMay6), "messages/012-20240506T070809Z.eml");
  EXPECT_EQ(eml_path(1234, std::nullopt), "messages/1234.eml");
  EXPECT_EQ(eml_path(1, -377'705'023'201'001), "messages/001-19700101T000000Z.eml");
  // Padding to three digits only; a time before 1970 rounds down to its second.
  EXPECT_EQ(eml_path(0, -1), "messages/000-19691231T235959Z.eml");
  EXPECT_EQ(eml_path(18'446'744'073'709'551'615u, 253'402'207'200'000),
            "messages/18446744073709551615-99991230T220000Z.eml");
  const std::vector<std::uint8_t> b{0x00, 0xab, 0xff};
  EXPECT_EQ(hex(b), "00abff");
  EXPECT_EQ(hex({}), "");
}

}  // namespace
}  // namespace orvel::mail::notarize
