// The native services' pure rules: which links open in the browser, the badge text, picked
// items as paths, the origin mark, the desktop operations' input checks, the system formats
// and the preferred language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop_ops.h"
#include "language.h"
#include "orvel/base/base64.h"
#include "orvel/testing/temp_dir.h"
#include "scoped_env.h"
#include "shell_host.h"
#include "system_formats.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using contract::types::runtime::ExportImageInput;
using contract::types::runtime::ImageExportAction;

TEST(BrowserLinks, OnlyHttpAndHttpsWithAHostOpen) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/a/b?c=1", true},
      {"HTTP://EXAMPLE.COM/", true},
      {"http://10.0.0.1:8080/x", true},
      {"https://", false},
      {"http://", false},
      {"https:///path", true},                // special schemes skip the extra slash: host "path"
      {"https:example.com/x", true},          // and take a host without any slash
      {" https://example.com/ \n", true},     // outer spaces and controls are stripped
      {"ht\ttps://exa\nmple.com/", true},     // tabs and line feeds inside are removed
      {"\f\x01https://example.com/", true},   // C0 controls lead too
      {"\u00a0https://example.com/", false},  // other white space is no part of the syntax
      {"\u3000https://example.com/", false},
      {"https://example.com/\u00a0", true},
      {"https://\u00a0/", false},
      {"https://exa mple.com/", false},
      {"HTTPS://[::1]/x", true},
      {"mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"example.com", false},
      {"/relative/path", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(shell_host::browser_url_allowed(url), allowed) << url;
  }
}

// The label is optional text: zero gives none at all rather than "0". From 1000 on it stays at
// "999+", so 999 and 1000 stand on either side of the cap.
TEST(Badge, LabelsCapAtThreeDigits) {
  EXPECT_EQ(shell_host::badge_label(0), std::nullopt);
  EXPECT_EQ(shell_host::badge_label(7), "7");
  EXPECT_EQ(shell_host::badge_label(999), "999");
  EXPECT_EQ(shell_host::badge_label(1000), "999+");
  EXPECT_EQ(shell_host::badge_label(123456), "999+");
}

// A plain absolute path comes back unchanged. From a URL the path is taken when the host is empty
// or localhost, with its percent escapes decoded byte by byte: "%20" becomes a space and "%D1%84"
// the two bytes d1 84.
TEST(PickedItems, BecomeLocalPathsOrNothing) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/tmp/a.png", "/tmp/a.png"},
      {"file:///tmp/a.png", "/tmp/a.png"},
      {"file://localhost/tmp/a.png", "/tmp/a.png"},
      {"file:///tmp/with%20space/%D1%84.txt", "/tmp/with space/\xd1\x84.txt"},
      {"file://otherhost/tmp/a.png", std::nullopt},
      {"file://10.0.0.1/tmp/a.png", std::nullopt},
      {"https://localhost/x", "/x"},  // the scheme is not examined, only host and path
      {"https://example.com/x", std::nullopt},
      {"mailto:a@b", std::nullopt},
      {"file:///tmp/a%00b.png", std::nullopt},  // the file named would be /tmp/a
  };
  for (const auto& [item, path] : cases) EXPECT_EQ(shell_host::file_path(item), path) << item;
}

// The second field is the time in lower-case hex, padded with zeros to eight digits: 255 becomes
// 000000ff. The padding is a minimum width, so a time that needs nine digits keeps them, and a
// negative time counts as zero.
TEST(OriginMark, CarriesTheSavingTimeInHex) {
  EXPECT_EQ(shell_host::quarantine_value(1700000000), "0081;6553f100;orvel;");
  EXPECT_EQ(shell_host::quarantine_value(255), "0081;000000ff;orvel;");
  EXPECT_EQ(shell_host::quarantine_value(-5), "0081;00000000;orvel;");
  EXPECT_EQ(shell_host::quarantine_value(0x100000000), "0081;100000000;orvel;");  // at least 8

  orvel::testing::TempDir dir;
  const fs::path file = dir.path() / "saved.pdf";
  std::ofstream(file) << "x";
  ASSERT_TRUE(shell_host::set_quarantine(file.string(), 1700000000));
  char value[64] = {};
  const ssize_t got = getxattr(file.c_str(), shell_host::kOriginAttribute, value, sizeof(value));
  if (got < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes on this file system";
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(got)), "0081;6553f100;orvel;");

  // No file is named by a path with a NUL in it, not even the one before the NUL.
  const fs::path other = dir.path() / "other.pdf";
  std::ofstream(other) << "x";
  // The second path is a std::string that goes on past a NUL. A C call given its c_str() would
  // stop there and mark other.pdf, so the full length has to be looked at first. The getxattr
  // after the loop shows that other.pdf got no mark.
  for (const std::string& path : {(dir.path() / "gone").string(), other.string() + '\0' + "x"}) {
    auto refused = shell_host::set_quarantine(path, 1);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message, "quarantine attribute could not be set");
  }
  EXPECT_LT(getxattr(other.c_str(), shell_host::kOriginAttribute, value, sizeof(value)), 0);
}

// share_dir reads XDG_RUNTIME_DIR when it is called, so the test moves the folder by changing the
// variable between calls. The variable belongs to the whole process, which is why its old state is
// saved first and put back at the end.
TEST(ShareFolder, IsPrivateRefusesAPlantedLinkAndMakesMissingParents) {
  orvel::testing::TempDir dir;
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = before ? before : "";
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto made = shell_host::share_dir();
  ASSERT_TRUE(made) << made.error().message;
  struct stat info {};
  // lstat does not follow a link, so the mode read is that of the entry itself. The mask leaves
  // the permission bits and drops the file type.
  ASSERT_EQ(lstat(made->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A later share with the same name replaces the file; a link in its place is not followed.
  ASSERT_FALSE(shell_host::write_file(*made / "a.png", "first"));
  // write_file's result is true on failure, so ASSERT_FALSE means that the write worked and the
  // EXPECT_TRUE for the link below means that it was refused. The text read back must be "second"
  // alone, with nothing left of "first".
  ASSERT_FALSE(shell_host::write_file(*made / "a.png", "second"));
  std::ifstream in(*made / "a.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
  // The link leads to a file that does not exist. A write that followed it would create
  // "elsewhere", so its absence afterwards shows that nothing went through the link.
  fs::create_symlink(dir.path() / "elsewhere", *made / "b.png");
  EXPECT_TRUE(shell_host::write_file(*made / "b.png", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  // The folder itself replaced by a link, or a file in its way, is refused.
  fs::remove_all(*made);
  // The name "orvel-share" is taken first by a link to a real folder and then by a plain file. An
  // existing entry of the right name is not enough for share_dir in either case.
  fs::create_directory(dir.path() / "planted");
  fs::create_directory_symlink(dir.path() / "planted", dir.path() / "orvel-share");
  auto linked = shell_host::share_dir();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "share folder not created");
  fs::remove(dir.path() / "orvel-share");
  std::ofstream(dir.path() / "orvel-share") << "in the way";
  EXPECT_FALSE(shell_host::share_dir());
  // A base folder that is not there yet is made with its parents.
  const fs::path missing = dir.path() / "not" / "yet";
  setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
  auto fresh = shell_host::share_dir();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(*fresh, missing / "orvel-share");
  EXPECT_TRUE(fs::is_directory(*fresh));
  // A variable that was unset is unset again, not set to an empty string, since a reader may treat
  // the two differently.
  if (before) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

// The limit counts decoded bytes and is inclusive: with a limit of 3, "YWJj" gives its three bytes
// and "YWJjZA==", which holds four, is refused. Padding may be left out. A last group of two
// characters carries one byte and one of three carries two, but a single character holds just six
// bits, so "Y" and "YWJjZ" are refused.
TEST(DecodeBase64, PaddingAlphabetAndLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    // Optional, so that empty text, which decodes to an empty string, differs from a refusal.
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"YWJj", 100, "abc"},
      {"YWI=", 100, "ab"},
      {"YWI", 100, "ab"},
      {"YQ==", 100, "a"},
      {"YQ", 100, "a"},
      {"YQ===", 100, std::nullopt},  // three "="
      {"Y", 100, std::nullopt},      // one dangling character
      {"YWJjZ", 100, std::nullopt},
      {"YW Jj", 100, std::nullopt},
      {"YW-j", 100, std::nullopt},  // the URL alphabet is not this one
      {"", 100, ""},
      {"YWJj", 3, "abc"},
      {"YWJjZA==", 3, std::nullopt},
      {"YR==", 100, "a"},  // low bits of a partial group are ignored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ops::decode_base64(c.text, c.limit), c.decoded) << c.text;
  }
}

TEST(DecodeBase64, ThirtyTwoMebibytesIsTheLimit) {
  // Base64 text is a third longer than the bytes it stands for, so a limit compared with the
  // text's length would refuse this string although its bytes fit.
  const std::string at_limit = base::base64(std::string(ops::kMaxImageBytes, 'x'));
  auto decoded = ops::decode_base64(at_limit, ops::kMaxImageBytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), ops::kMaxImageBytes);
  // With the 32 MiB of the test's name, 33554432 bytes leave two in the last group of three. One
  // byte more fills that group, so both texts have the same length and differ in the closing "=".
  // The padding has to be counted to tell them apart.
  const std::string over = base::base64(std::string(ops::kMaxImageBytes + 1, 'x'));
  EXPECT_FALSE(ops::decode_base64(over, ops::kMaxImageBytes));
}

std::string message_of(const std::expected<void, kernel::ApiError>& result) {
  return result ? "ok" : result.error().message;
}

TEST(MenuChecks, EntriesAndIds) {
  ops::SetMenuEnabledInput enabled;
  EXPECT_EQ(message_of(ops::check_enabled(enabled)), "ok");
  for (int i = 0; i < 512; ++i) enabled.enabled["cmd." + std::to_string(i)] = true;
  EXPECT_EQ(message_of(ops::check_enabled(enabled)), "ok");
  enabled.enabled[std::string(65, 'x')] = true;  // the 513th, and too long
  // The last entry breaks two rules and the answer names the count, so the number of entries is
  // checked before the ids.
  EXPECT_EQ(message_of(ops::check_enabled(enabled)), "too many menu items");
  // An empty id gets the message of one that is too long. 64 characters is the longest id
  // accepted.
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "menu item id too long"},
           {std::string(65, 'x'), "menu item id too long"},
           {std::string(64, 'x'), "ok"}}) {
    ops::SetMenuEnabledInput one;
    one.enabled[id] = false;
    EXPECT_EQ(message_of(ops::check_enabled(one)), want) << id.size();
  }

  ops::SetAcceleratorsInput accelerators;
  accelerators.accelerators["compose.new"] = std::nullopt;
  accelerators.accelerators["thread.archive"] = std::string(64, 'a');
  EXPECT_EQ(message_of(ops::check_accelerators(accelerators)), "ok");
  accelerators.accelerators["thread.archive"] = std::string(65, 'a');
  EXPECT_EQ(message_of(ops::check_accelerators(accelerators)), "accelerator entry too long");
  ops::SetAcceleratorsInput empty_id;
  empty_id.accelerators[""] = "Ctrl+N";
  EXPECT_EQ(message_of(ops::check_accelerators(empty_id)), "accelerator entry too long");
  ops::SetAcceleratorsInput many;
  // The keys run from c0 to c512, 513 different ones. A repeated key would replace its entry in
  // the map and leave the count at the limit.
  for (int i = 0; i < 513; ++i) many.accelerators["c" + std::to_string(i)] = std::nullopt;
  EXPECT_EQ(message_of(ops::check_accelerators(many)), "too many accelerators");
}

// The length is given because the bytes include NULs, where a string made from the bare literal
// would end. This is the PNG signature and the start of the first chunk, not a whole picture, so
// the check accepts an image by its head without drawing it.
const std::string kPngHead("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Each row breaks one rule at most, so the order in which check_export applies its rules is left
// open here.
TEST(ExportCheck, ImageNameAndText) {
  struct Case {
    std::string png_base64;
    std::string file_name;
    std::optional<std::string> text;
    std::string want;
  };
  const std::string png = base::base64(kPngHead);
  // Sixteen bytes leave one over in the last group of three, so the encoded text ends in "==", and
  // both signs are removed.
  std::string unpadded = png;
  while (unpadded.ends_with("=")) unpadded.pop_back();
  // 124 letters and ".png" make 128 characters, the longest name accepted. Control characters are
  // looked for in decoded text, not in single bytes: c2 85 is the control character U+0085 and is
  // refused, while d1 84 is a letter and passes although its second byte lies in the same range.
  const std::vector<Case> cases = {
      {png, "a.png", std::nullopt, "ok"},
      {unpadded, "share-image.png", std::string(512, 't'), "ok"},
      {png + "===", "a.png", std::nullopt, "image is not base64 or too large"},
      {"not base64!", "a.png", std::nullopt, "image is not base64 or too large"},
      {base::base64(std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10)), "a.png", std::nullopt,
       "image is not a PNG"},
      {base::base64(std::string("\x89PNG", 4)), "a.png", std::nullopt, "image is not a PNG"},
      {png, ".png", std::nullopt, "bad image file name"},
      {png, "x.PNG", std::nullopt, "bad image file name"},
      {png, ".hidden.png", std::nullopt, "bad image file name"},
      {png, "a/b.png", std::nullopt, "bad image file name"},
      {png, "a:b.png", std::nullopt, "bad image file name"},
      {png, "a\\b.png", std::nullopt, "bad image file name"},
      {png, "a\nb.png", std::nullopt, "bad image file name"},
      {png, "a\x7f.png", std::nullopt, "bad image file name"},
      {png, "a\xc2\x85.png", std::nullopt, "bad image file name"},
      {png, "\xd1\x84.png", std::nullopt, "ok"},
      {png, std::string(124, 'n') + ".png", std::nullopt, "ok"},
      {png, std::string(125, 'n') + ".png", std::nullopt, "bad image file name"},
      {png, "a.png", std::string(513, 't'), "share text too long"},
  };
  for (const auto& c : cases) {
    ExportImageInput in;
    in.action = ImageExportAction::kShare;
    in.png_base64 = c.png_base64;
    in.file_name = c.file_name;
    in.text = c.text;
    auto checked = ops::check_export(in);
    EXPECT_EQ(checked ? "ok" : checked.error().message, c.want) << c.file_name;
    if (checked) {
      EXPECT_EQ(checked->png, kPngHead);
      EXPECT_EQ(checked->action, ImageExportAction::kShare);
      EXPECT_EQ(checked->text, c.text);
    } else {
      EXPECT_EQ(checked.error().code, kernel::ErrorCode::kValidationFailed);
    }
  }
}

// The three answers are independent: the time pattern gives the clock, the locale the region and
// the date pattern the day order. What cannot be told stays nullopt. force24 outranks force12, and
// both outrank the pattern. In the pattern, an unquoted H or k means 24 hours and h or K means 12.
TEST(SystemFormats, ResolveClockRegionAndDayOrder) {
  using system_formats::Prefs;
  struct Case {
    Prefs prefs;
    std::optional<bool> hour24;
    // An "rg=" keyword with two or more characters decides before the locale's own subtags:
    // "en_US@rg=dezzzz" takes "de" and gives DE. With one character the keyword is passed over and
    // US stands, while "1b" still settles the matter and leaves the region unknown.
    std::optional<std::string> region;
    // True when an unquoted d comes before the month letter M or L, false when it comes after.
    // Both must be there: "'d' MM y" has its d in quotes and stays unknown.
    std::optional<bool> day_first;
  };
  const std::vector<Case> cases = {
      {{.time_pattern = "HH:mm"}, true, std::nullopt, std::nullopt},
      {{.time_pattern = "h:mm a"}, false, std::nullopt, std::nullopt},
      {{.time_pattern = "k:mm"}, true, std::nullopt, std::nullopt},
      {{.time_pattern = "K:mm a"}, false, std::nullopt, std::nullopt},
      {{.time_pattern = "'h' mm"}, std::nullopt, std::nullopt, std::nullopt},
      {{.time_pattern = "HH:mm", .force12 = true}, false, std::nullopt, std::nullopt},
      {{.time_pattern = "h:mm a", .force24 = true, .force12 = true},
       true,
       std::nullopt,
       std::nullopt},
      {{.force12 = true}, false, std::nullopt, std::nullopt},
      {{.locale = "en_GB"}, std::nullopt, "GB", std::nullopt},
      {{.locale = "de-AT"}, std::nullopt, "AT", std::nullopt},
      {{.locale = "zh_Hans_CN"}, std::nullopt, "CN", std::nullopt},
      {{.locale = "en_US@rg=dezzzz"}, std::nullopt, "DE", std::nullopt},
      {{.locale = "en_US@calendar=gregorian;rg=atzzzz"}, std::nullopt, "AT", std::nullopt},
      {{.locale = "en_US@rg=d"}, std::nullopt, "US", std::nullopt},
      // One character after "=", though two bytes: the keyword does not count.
      {{.locale = "en_US@rg=\u00e9"}, std::nullopt, "US", std::nullopt},
      {{.locale = "en_US@rg=\u20ac"}, std::nullopt, "US", std::nullopt},
      {{.locale = "en_US@rg=\u00e9z"}, std::nullopt, std::nullopt, std::nullopt},
      {{.locale = "en"}, std::nullopt, std::nullopt, std::nullopt},
      {{.locale = "en_1A"}, std::nullopt, std::nullopt, std::nullopt},
      {{.locale = "en_us"}, std::nullopt, "US", std::nullopt},
      // The first keyword that names a region decides, even when its letters are no region.
      {{.locale = "en_US@rg=gbzzzz;rg=dezzzz"}, std::nullopt, "GB", std::nullopt},
      {{.locale = "en_US@rg=1bzzzz"}, std::nullopt, std::nullopt, std::nullopt},
      // A subtag of two bytes that is one letter outside ASCII is taken, and names none.
      {{.locale = "en_\u00e9_US"}, std::nullopt, std::nullopt, std::nullopt},
      {{.locale = "en_Latn_US@rg="}, std::nullopt, "US", std::nullopt},
      // The keyword must begin with "rg=", in that case; the first part is the language even
      // when empty.
      {{.locale = "en_US@ rg=dezzzz"}, std::nullopt, "US", std::nullopt},
      {{.locale = "de_AT@RG=chzzzz"}, std::nullopt, "AT", std::nullopt},
      {{.locale = "en_US@calendar=gregorian;rg=de"}, std::nullopt, "DE", std::nullopt},
      {{.locale = "_GB"}, std::nullopt, "GB", std::nullopt},
      {{.locale = "en_GBR"}, std::nullopt, std::nullopt, std::nullopt},
      {{.locale = "en-Latn-GB-oxendict"}, std::nullopt, "GB", std::nullopt},
      {{.locale = ""}, std::nullopt, std::nullopt, std::nullopt},
      // Two quotes toggle the literal state twice: the letter between them is outside.
      {{.time_pattern = "''h:mm"}, false, std::nullopt, std::nullopt},
      {{.time_pattern = "HH 'Uhr'"}, true, std::nullopt, std::nullopt},
      {{.time_pattern = "'H' h:mm"}, false, std::nullopt, std::nullopt},
      {{.time_pattern = ""}, std::nullopt, std::nullopt, std::nullopt},
      {{.date_pattern = "'Month' d MM"}, std::nullopt, std::nullopt, true},
      {{.date_pattern = "y 'd' LLL d"}, std::nullopt, std::nullopt, false},
      {{.date_pattern = "dd.MM.y"}, std::nullopt, std::nullopt, true},
      {{.date_pattern = "M/d/yy"}, std::nullopt, std::nullopt, false},
      {{.date_pattern = "y-LL-dd"}, std::nullopt, std::nullopt, false},
      {{.date_pattern = "y-MM"}, std::nullopt, std::nullopt, std::nullopt},
      {{.date_pattern = "'d' MM y"}, std::nullopt, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = system_formats::resolve(c.prefs);
    const std::string what = c.prefs.time_pattern.value_or("") + "|" + c.prefs.locale.value_or("") +
                             "|" + c.prefs.date_pattern.value_or("");
    EXPECT_EQ(got.hour24, c.hour24) << what;
    EXPECT_EQ(got.region, c.region) << what;
    EXPECT_EQ(got.day_first, c.day_first) << what;
  }
}

// pattern_of produces the letters that resolve reads. The combined forms %T and %r are spelt out
// as their parts, and the "-" flag is dropped, so "%-d" gives dd like "%d". Literal letters are
// quoted because a bare h would read as a 12-hour field.
TEST(SystemFormats, StrftimeFormatsBecomePatternLetters) {
  EXPECT_EQ(system_formats::pattern_of("%H:%M:%S"), "HH:mm:ss");
  EXPECT_EQ(system_formats::pattern_of("%T"), "HH:mm:ss");
  EXPECT_EQ(system_formats::pattern_of("%I:%M:%S %p"), "hh:mm:ss a");
  EXPECT_EQ(system_formats::pattern_of("%r"), "hh:mm:ss a");
  EXPECT_EQ(system_formats::pattern_of("%d/%m/%y"), "dd/MM/yy");
  EXPECT_EQ(system_formats::pattern_of("%m/%d/%Y"), "MM/dd/y");
  EXPECT_EQ(system_formats::pattern_of("%Y-%m-%d"), "y-MM-dd");
  EXPECT_EQ(system_formats::pattern_of("%-d.%-m.%Y"), "dd.MM.y");
  // Literal letters stay literal ("%H h %M" in some locales).
  EXPECT_EQ(system_formats::pattern_of("%Hh%M"), "HH'h'mm");
}

TEST(SystemFormats, CurrentFollowsTheTimeLocale) {
  struct Case {
    std::string locale;
    bool hour24;
    std::string region;
    bool day_first;
  };
  const std::vector<Case> cases = {
      {"en_GB.UTF-8", true, "GB", true},
      {"de_AT.UTF-8", true, "AT", false},
      {"en_US.UTF-8", false, "US", false},
  };
  for (const auto& c : cases) {
    // LC_ALL outranks the other locale variables, and the memory backend keeps the user's stored
    // GSettings out of the answer. The day order expected is that of the installed locale's date
    // format.
    Env env({{"LC_ALL", c.locale}, {"LC_TIME", std::nullopt}, {"GSETTINGS_BACKEND", "memory"}});
    const auto prefs = system_formats::read();
    if (!prefs.time_pattern) GTEST_SKIP() << c.locale << " is not installed (locales-all)";
    const auto got = system_formats::current();
    EXPECT_EQ(got.hour24, c.hour24) << c.locale << " " << *prefs.time_pattern;
    EXPECT_EQ(got.region, c.region) << c.locale;
    EXPECT_EQ(got.day_first, c.day_first) << c.locale << " " << prefs.date_pattern.value_or("");
  }
}

// LANGUAGE is a list separated by colons, and its first piece that is not empty decides. LANG is
// asked when the list has no such piece, as with ":". The language part is compared without regard
// to case, and the region does not count, so "en-RU" is not Russian.
TEST(PreferredLanguage, FirstEntryDecides) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> lang;
    bool russian;
  };
  const std::vector<Case> cases = {
      {"ru-RU", std::nullopt, true},
      {"RU", std::nullopt, true},
      {"ru_RU:en_US", "en_US.UTF-8", true},
      {"en-RU", "ru_RU.UTF-8", false},
      {"uk", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "ru_RU.UTF-8", true},
      {"", "ru_RU.UTF-8", true},
      {"r", std::nullopt, false},
      // Empty pieces of the list are no entries: the first named language decides.
      {":ru", "en_US.UTF-8", true},
      {"::RU_ru:en", "en_US.UTF-8", true},
      {":en:ru", "ru_RU.UTF-8", false},
      {":", "ru_RU.UTF-8", true},
  };
  for (const auto& c : cases) {
    Env env({{"LANGUAGE", c.language},
             {"LC_ALL", std::nullopt},
             {"LC_MESSAGES", std::nullopt},
             {"LANG", c.lang}});
    EXPECT_EQ(language::prefers_russian(), c.russian)
        << c.language.value_or("-") << " " << c.lang.value_or("-");
    // A stored "ru" or "en" wins over the environment, while "system" and a missing setting fall
    // back to what the environment says.
    EXPECT_TRUE(language::decide(std::string("ru")));
    EXPECT_FALSE(language::decide(std::string("en")));
    EXPECT_EQ(language::decide(std::string("system")), c.russian);
    EXPECT_EQ(language::decide(std::nullopt), c.russian);
  }
}

}  // namespace
}  // namespace orvel::desktop
