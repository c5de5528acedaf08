// Setting validation: one table row per change, with the reason word expected (or none).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/testing/expected.h"
#include "orvel/testing/strings.h"
#include "settings/settings_validation.h"

namespace orvel::runtime::settings {
namespace {

using contract::error::ErrorCode;
using contract::error::FieldError;
using contract::types::runtime::SettingChange;
using contract::types::runtime::SettingsScope;
using nlohmann::json;
using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
namespace scope = contract::types::runtime::scope;

// Feeds settings changes to the validators and compares the answer with an expected reason word. A
// table row passes through scope_of and change_of into a patch with one change, and
// validate_change judges it; no reason and an empty expected word mean the same. Further tests
// call validate_patch with several changes at once, is_plain_address with bare text, and
// validate_value with the catalogue's own defaults. The helpers keep no state and the inputs are
// built inside the tests or held in a const table, so the order of the tests does not matter.
enum class At { kGlobal, kAccount, kContact };

// Turns the row's short scope name into the variant the validator reads. validate_change is handed
// a patch and a change but no store, so 7 and 9 need not belong to a stored account or contact.
SettingsScope scope_of(At at) {
  switch (at) {
    case At::kAccount:
      return scope::Account{contract::ids::AccountId(7)};
    case At::kContact:
      return scope::Contact{contract::ids::ContactId(9)};
    case At::kGlobal:
      break;
  }
  return scope::Global{};
}

// An empty text leaves value unset, while the text null is parsed and assigned, so a row can ask
// for either form. The row "contact scope clear" uses the first and "colour cleared globally" the
// second.
SettingChange change_of(const std::string& key, const std::string& value_json) {
  SettingChange change{key, std::nullopt};
  // json::parse throws on malformed text, so a mistyped row ends in an exception and not in a
  // reason word. A text value needs its own quotation marks inside the row: without them 12 is a
  // number.
  if (!value_json.empty()) change.value = json::parse(value_json);
  return change;
}

using orvel::testing::repeated;

// dump adds the quotation marks and escapes what needs it, so the result can be spliced into
// larger JSON text. The limits apply to the parsed text: 20001 letters give 20003 bytes here and
// 20001 again after parsing. The parentheses matter, since json{text} may build a one-element
// array. The text must be valid UTF-8, or dump throws.
std::string quoted(const std::string& text) { return json(text).dump(); }

// Builds a list that can break one rule at a time. With same_id the blocks share the id "b", so
// blocks(2, true) is short enough and fails on the repeat alone; without it the ids run b0, b1,
// b2, and blocks(33, false) fails on its length alone.
std::string blocks(int n, bool same_id) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    // Braced pairs that begin with a string become a JSON object, so this pushes one block and not
    // a pair of arrays.
    list.push_back({{"id", same_id ? "b" : "b" + std::to_string(i)}, {"visible", true}});
  }
  return list.dump();
}

// Ids and labels both carry the index because a repeat in either is refused: actions(13) runs from
// a0 and L0 to a12 and L12 and can fail only on its count, and actions(12) shows that the same
// shape passes with one entry fewer.
std::string actions(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", "a" + std::to_string(i)},
                    {"label", "L" + std::to_string(i)},
                    {"instruction", "do"}});
  }
  return list.dump();
}

// Rows fill the members by position, so their order here is the order in the table. The name
// doubles as the test's name and must stay unique once spaces and punctuation have become
// underscores.
struct Case {
  const char* name;
  At at;
  std::string key;
  std::string value;   // JSON text; empty: absent
  std::string reason;  // empty: accepted
};

class ValidateChange : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateChange, GivesTheReasonWord) {
  const Case& c = GetParam();
  contract::types::runtime::SettingsPatchInput patch{scope_of(c.at), {change_of(c.key, c.value)}};
  auto reason = validate_change(patch, patch.changes[0]);
  // An accepted change gives no reason, which value_or turns into the empty word of the row.
  // Comparing the exact word also tells apart refusals with different causes: a text size of 14.5
  // must give not_a_whole_number, not out_of_range.
  EXPECT_EQ(reason.value_or(""), c.reason) << c.key << " = " << c.value;
}

// Limits are pinned from both sides where the unit is easy to confuse. account.purpose counts
// characters, so 300 two-byte letters pass although they fill 600 bytes; a views.sidebarOrder item
// counts bytes, so 32 of those letters pass with 64 bytes and 33 fail with 66. The
// translate.target rows add 3 bytes for "en-", 6 times 9 and then 7 or 8, which makes 64 or 65. An
// acceptable value does not excuse a wrong scope: an empty account.extraAddresses list still
// counts as setting and is refused globally, while null clears account.color there and passes.
const Case kChangeCases[] = {
    {"unknown key", At::kGlobal, "no.such", "1", "unknown_key"},
    {"contact scope", At::kContact, "ai.enabled", "true", "scope_not_allowed"},
    {"contact scope clear", At::kContact, "ai.enabled", "", "scope_not_allowed"},
    {"provider per account", At::kAccount, "ai.provider", "\"anthropic\"", "scope_not_allowed"},
    {"ai per account", At::kAccount, "ai.enabled", "false", ""},
    {"colour set globally", At::kGlobal, "account.color", "\"12\"", "scope_not_allowed"},
    {"colour cleared globally", At::kGlobal, "account.color", "null", ""},
    {"purpose set globally", At::kGlobal, "account.purpose", "\"x\"", "scope_not_allowed"},
    {"colour 359", At::kAccount, "account.color", "\"359\"", ""},
    {"colour 360", At::kAccount, "account.color", "\"360\"", "invalid_option"},
    {"colour empty", At::kAccount, "account.color", "\"\"", ""},
    {"colour hex", At::kAccount, "account.color", "\"#fff\"", "invalid_option"},
    {"bool as text", At::kGlobal, "ai.enabled", "\"true\"", "not_a_bool"},
    {"text size 11", At::kGlobal, "reading.textSize", "11", "out_of_range"},
    {"text size 14.5", At::kGlobal, "reading.textSize", "14.5", "not_a_whole_number"},
    {"text size 14.0", At::kGlobal, "reading.textSize", "14.0", ""},
    {"text size as text", At::kGlobal, "reading.textSize", "\"14\"", "not_a_number"},
    {"budget 2.5", At::kGlobal, "ai.budget.dailyUsd", "2.5", ""},
    {"compose share 1.5", At::kGlobal, "ai.budget.composeShare", "1.5", "out_of_range"},
    {"text 20001 bytes", At::kGlobal, "ai.userDetails", quoted(repeated("a", 20001)), "too_long"},
    {"text 20000 bytes", At::kGlobal, "ai.userDetails", quoted(repeated("a", 20000)), ""},
    {"text as number", At::kGlobal, "ai.userDetails", "3", "not_a_string"},
    {"purpose 301 chars", At::kAccount, "account.purpose", quoted(repeated("é", 301)), "too_long"},
    {"purpose 300 chars", At::kAccount, "account.purpose", quoted(repeated("é", 300)), ""},
    {"target region tag", At::kGlobal, "translate.target", "\"en-GB\"", ""},
    {"target seven letters", At::kGlobal, "translate.target", "\"english\"", "invalid_item"},
    {"target auto", At::kGlobal, "translate.target", "\"auto\"", ""},
    {"languages script tag", At::kGlobal, "ai.myLanguages", "[\"sr-Latn\"]", ""},
    {"languages one letter", At::kGlobal, "ai.myLanguages", "[\"e\"]", "invalid_item"},
    {"languages trailing dash", At::kGlobal, "ai.myLanguages", "[\"en-\"]", "invalid_item"},
    {"languages not a list", At::kGlobal, "ai.myLanguages", "\"en\"", "not_a_list"},
    {"languages empty", At::kGlobal, "ai.myLanguages", "[]", ""},
    {"list item empty", At::kGlobal, "views.sidebarOrder", "[\"\"]", "invalid_item"},
    {"list item 65 bytes", At::kGlobal, "views.sidebarOrder", "[" + quoted(repeated("v", 65)) + "]",
     "invalid_item"},
    {"addresses 101", At::kAccount, "account.extraAddresses",
     "[" + repeated("\"a@b.co\",", 100) + "\"a@b.co\"]", "too_many"},
    {"address double dot local", At::kAccount, "account.extraAddresses", "[\"a..b@x.org\"]", ""},
    {"address double dot domain", At::kAccount, "account.extraAddresses", "[\"ab@x..org\"]",
     "invalid_item"},
    {"address space", At::kAccount, "account.extraAddresses", "[\"a b@x.org\"]", "invalid_item"},
    {"address local 65", At::kAccount, "account.extraAddresses",
     "[" + quoted(repeated("a", 65) + "@x.org") + "]", "invalid_item"},
    {"address unicode domain", At::kAccount, "account.extraAddresses", "[\"a@bücher.de\"]", ""},
    {"track presets empty", At::kGlobal, "track.presets", "[]", "empty"},
    {"track presets 0", At::kGlobal, "track.presets", "[0]", "invalid_item"},
    {"track presets 366", At::kGlobal, "track.presets", "[366]", "invalid_item"},
    {"track presets 1.5", At::kGlobal, "track.presets", "[1.5]", ""},
    {"preset custom alone", At::kGlobal, "shortcuts.preset", "\"custom:\"", "invalid_option"},
    {"preset custom one", At::kGlobal, "shortcuts.preset", "\"custom:x\"", ""},
    {"preset custom 65", At::kGlobal, "shortcuts.preset", quoted("custom:" + repeated("x", 65)),
     "invalid_option"},
    {"preset named", At::kGlobal, "shortcuts.preset", "\"gmail\"", ""},
    {"downloads empty", At::kGlobal, "general.downloadsDir", "\"\"", "not_absolute"},
    {"downloads absolute", At::kGlobal, "general.downloadsDir", "\"/tmp/x\"", ""},
    {"downloads cleared", At::kGlobal, "general.downloadsDir", "null", ""},
    {"calendar 18 digits", At::kGlobal, "calendar.defaultCalendar", quoted(repeated("1", 18)), ""},
    {"calendar 19 digits", At::kGlobal, "calendar.defaultCalendar", quoted(repeated("1", 19)),
     "invalid_option"},
    {"base url", At::kGlobal, "orvel.baseUrl", "\"ftp://x\"", "invalid_url"},
    {"tsa url", At::kGlobal, "notarize.tsaUrl", "\"tsa.example\"", "invalid_url"},
    {"option outside", At::kGlobal, "notifications.badge", "\"all\"", "invalid_option"},
    {"option as number", At::kGlobal, "notifications.badge", "1", "not_a_string"},
    {"autonomy track off", At::kGlobal, "ai.autonomy", "{\"track\":\"off\"}", ""},
    {"autonomy reply off", At::kGlobal, "ai.autonomy", "{\"reply\":\"off\"}", "invalid_item"},
    {"suggestion kind unknown", At::kGlobal, "ai.suggestionKinds", "{\"reply\":true}",
     "invalid_item"},
    {"suggestion kind known", At::kGlobal, "ai.suggestionKinds", "{\"archive\":true}", ""},
    {"threshold 1.2", At::kGlobal, "ai.thresholds", "{\"spam\":1.2}", "out_of_range"},
    {"threshold any name", At::kGlobal, "ai.thresholds", "{\"anything\":0.5}", ""},
    {"map not an object", At::kGlobal, "proof.checks", "[]", "not_a_map"},
    {"notification kind unknown", At::kGlobal, "notifications.kinds", "{\"mail\":true}",
     "invalid_item"},
    {"notification kind", At::kAccount, "notifications.kinds", "{\"vip\":true}", ""},
    {"models bad provider", At::kGlobal, "ai.models",
     "{\"draft\":{\"provider\":\"x\",\"model\":\"m\"}}", "invalid_shape"},
    {"overrides unknown command", At::kGlobal, "shortcuts.overrides", "{\"no.such\":[\"E\"]}",
     "unknown_command"},
    {"overrides bad key", At::kGlobal, "shortcuts.overrides", "{\"thread.archive\":[\"Ctrl\"]}",
     "invalid_shortcut"},
    {"overrides text entry", At::kGlobal, "shortcuts.overrides", "{\"thread.archive\":\"E\"}",
     "invalid_shape"},
    {"snooze empty", At::kGlobal, "snooze.presets", "[]", "invalid_item"},
    {"snooze unreadable", At::kGlobal, "snooze.presets", "[{\"id\":\"x\"}]", "invalid_shape"},
    {"snooze out of range", At::kGlobal, "snooze.presets",
     "[{\"id\":\"x\",\"label\":\"X\",\"rule\":{\"type\":\"afterMinutes\",\"minutes\":0}}]",
     "invalid_item"},
    {"snooze fine", At::kGlobal, "snooze.presets",
     "[{\"id\":\"x\",\"label\":\"X\",\"rule\":{\"type\":\"afterMinutes\",\"minutes\":5}}]", ""},
    {"home blocks same id", At::kGlobal, "home.blocks", blocks(2, true), "invalid_item"},
    {"home blocks 33", At::kGlobal, "home.blocks", blocks(33, false), "invalid_item"},
    {"home blocks 32", At::kGlobal, "home.blocks", blocks(32, false), ""},
    {"home blocks text", At::kGlobal, "home.blocks", "\"x\"", "invalid_shape"},
    {"actions 13", At::kGlobal, "ai.customSelectionActions", actions(13), "invalid_item"},
    {"actions 12", At::kGlobal, "ai.customSelectionActions", actions(12), ""},
    {"actions labels by case", At::kGlobal, "ai.customSelectionActions",
     R"([{"id":"a","label":"Tone","instruction":"x"},{"id":"b","label":"TONE","instruction":"y"}])",
     "invalid_item"},
    {"actions instruction 501", At::kGlobal, "ai.customSelectionActions",
     "[{\"id\":\"a\",\"label\":\"A\",\"instruction\":" + quoted(repeated("i", 501)) + "}]",
     "invalid_item"},
    {"actions blank id", At::kGlobal, "ai.customSelectionActions",
     R"([{"id":"  ","label":"A","instruction":"x"}])", "invalid_item"},
    // Labels compare after Unicode trimming and Unicode lower-casing.
    {"actions labels by Unicode case", At::kGlobal, "ai.customSelectionActions",
     R"([{"id":"a","label":"ΣΟΦΊΑ Ärger","instruction":"x"},)"
     R"({"id":"b","label":"\u00a0σοφία ärger\u3000","instruction":"y"}])",
     "invalid_item"},
    {"actions label 40 chars after trimming", At::kGlobal, "ai.customSelectionActions",
     "[{\"id\":\"a\",\"label\":\"\\u2003" + repeated("ж", 40) + "\\u2028\",\"instruction\":\"x\"}]",
     ""},
    {"actions label 41 chars", At::kGlobal, "ai.customSelectionActions",
     "[{\"id\":\"a\",\"label\":" + quoted(repeated("ж", 41)) + ",\"instruction\":\"x\"}]",
     "invalid_item"},
    {"home block id with a wide space", At::kGlobal, "home.blocks",
     R"([{"id":"b\u3000c","visible":true}])", "invalid_item"},
    {"home block column with a no-break space", At::kGlobal, "home.blocks",
     R"([{"id":"b","column":"left\u00a0","visible":true}])", "invalid_item"},
    {"home block column 16 bytes", At::kGlobal, "home.blocks",
     "[{\"id\":\"b\",\"column\":" + quoted(repeated("c", 16)) + ",\"visible\":true}]", ""},
    {"home block column 17 bytes", At::kGlobal, "home.blocks",
     "[{\"id\":\"b\",\"column\":" + quoted(repeated("c", 17)) + ",\"visible\":true}]",
     "invalid_item"},
    {"address local no-break space", At::kAccount, "account.extraAddresses",
     R"(["a\u00a0b@x.org"])", "invalid_item"},
    {"address local next line", At::kAccount, "account.extraAddresses", R"(["a\u0085b@x.org"])",
     "invalid_item"},
    {"address local line separator", At::kAccount, "account.extraAddresses",
     R"(["a\u2028b@x.org"])", "invalid_item"},
    {"address local unicode", At::kAccount, "account.extraAddresses", R"(["jörg@x.org"])", ""},
    {"address domain arabic digits", At::kAccount, "account.extraAddresses",
     R"(["a@\u0661\u0662.org"])", ""},
    {"address domain symbol", At::kAccount, "account.extraAddresses", R"(["a@x\u2603.org"])",
     "invalid_item"},
    {"colour leading zero", At::kAccount, "account.color", "\"0359\"", ""},
    {"colour huge", At::kAccount, "account.color", quoted(repeated("9", 30)), "invalid_option"},
    {"colour signed", At::kAccount, "account.color", "\"+1\"", "invalid_option"},
    {"text size past 2^64", At::kGlobal, "reading.textSize", "18446744073709551616",
     "out_of_range"},
    {"text size negative", At::kGlobal, "reading.textSize", "-14", "out_of_range"},
    {"target four-letter language", At::kGlobal, "translate.target", "\"engl\"", "invalid_item"},
    {"target 65 bytes", At::kGlobal, "translate.target",
     quoted("en-" + repeated("abcdefgh-", 6) + "abcdefgh"), "invalid_item"},
    {"target 64 bytes", At::kGlobal, "translate.target",
     quoted("en-" + repeated("abcdefgh-", 6) + "abcdefg"), ""},
    {"languages empty middle part", At::kGlobal, "ai.myLanguages", "[\"en--GB\"]", "invalid_item"},
    {"calendar empty", At::kGlobal, "calendar.defaultCalendar", "\"\"", ""},
    {"local model shape", At::kGlobal, "ai.local", "{\"endpoint\":\"x\"}", "invalid_shape"},
    {"toolbar shape", At::kGlobal, "toolbar.thread", "{\"key\":[]}", "invalid_shape"},
    {"reminders not object", At::kGlobal, "calendar.reminders", "[]", "not_an_object"},
    {"address of 254 bytes", At::kAccount, "account.extraAddresses",
     "[" + quoted(repeated("a", 60) + "@" + repeated("b", 189) + ".com") + "]", ""},
    {"address of 255 bytes", At::kAccount, "account.extraAddresses",
     "[" + quoted(repeated("a", 60) + "@" + repeated("b", 190) + ".com") + "]", "invalid_item"},
    {"address local 64 bytes of two-byte letters", At::kAccount, "account.extraAddresses",
     "[" + quoted(repeated("é", 32) + "@x.org") + "]", ""},
    {"address local 66 bytes of two-byte letters", At::kAccount, "account.extraAddresses",
     "[" + quoted(repeated("é", 33) + "@x.org") + "]", "invalid_item"},
    {"address local C1 control", At::kAccount, "account.extraAddresses", R"(["a\u009fb@x.org"])",
     "invalid_item"},
    {"addresses set globally even empty", At::kGlobal, "account.extraAddresses", "[]",
     "scope_not_allowed"},
    {"colour arabic digit", At::kAccount, "account.color", "\"\u0661\"", "invalid_option"},
    {"list item 64 bytes of two-byte letters", At::kGlobal, "views.sidebarOrder",
     "[" + quoted(repeated("é", 32)) + "]", ""},
    {"list item 66 bytes of two-byte letters", At::kGlobal, "views.sidebarOrder",
     "[" + quoted(repeated("é", 33)) + "]", "invalid_item"},
    {"threshold not a number", At::kGlobal, "ai.thresholds", "{\"x\":true}", "out_of_range"},
    {"global-only key cleared per account", At::kAccount, "layout.railExpanded", "",
     "scope_not_allowed"},
    {"actions ids equal after trimming", At::kGlobal, "ai.customSelectionActions",
     R"([{"id":"a","label":"A","instruction":"x"},{"id":" a\u3000","label":"B","instruction":"y"}])",
     "invalid_item"},
    {"home block column empty", At::kGlobal, "home.blocks",
     R"([{"id":"b","column":"","visible":true}])", "invalid_item"},
    {"home block id with a next line", At::kGlobal, "home.blocks",
     R"([{"id":"b\u0085","visible":true}])", "invalid_item"},
    {"home block id with a zero-width space", At::kGlobal, "home.blocks",
     R"([{"id":"b\u200b","visible":true}])", ""},
    {"custom presets shape", At::kGlobal, "shortcuts.customPresets", "[{\"name\":\"x\"}]",
     "invalid_shape"},
};

// Registers a separate test for each row, so one failing row does not hide the others. Without the
// lambda the tests would be numbered by position, and an inserted row would rename those after it.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateChange, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             // GoogleTest takes only ASCII letters, digits and underscores in a
                             // parameter name, and refuses two equal ones. "text size 14.5"
                             // becomes text_size_14_5, so a second row called "text size 14 5"
                             // would collide with it. The cast keeps bytes above 127 from reaching
                             // isalnum as negative numbers, which would be undefined behaviour.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Checking goes on after a failure, and positions are those in the patch, not in the list of
// failures: the good change in the middle leaves no entry, yet the third one is still changes[2].
TEST(ValidatePatch, ReportsEveryBadChangeByPosition) {
  contract::types::runtime::SettingsPatchInput patch{
      scope::Global{},
      {change_of("reading.textSize", "99"), change_of("ai.enabled", "true"),
       change_of("no.such", "1")}};
  // Builds a matcher for the whole error, so a check below needs to give only its list of fields,
  // in patch order.
  auto fields = [](std::vector<FieldError> list) {
    // details may be absent and is a variant, hence Optional around VariantWith. The innermost
    // comparison is equality of the lists, so a missing, extra or reordered entry fails the match.
    return ::testing::AllOf(
        ::testing::Field(&ApiError::code, ErrorCode::kValidationFailed),
        ::testing::Field(&ApiError::message, "validation failed"),
        ::testing::Field(
            &ApiError::details,
            ::testing::Optional(::testing::VariantWith<contract::error::details::Fields>(
                contract::error::details::Fields{std::move(list)}))));
  };
  EXPECT_THAT(validate_patch(patch),
              ErrorIs(fields({{"changes[0]", "out_of_range"}, {"changes[2]", "unknown_key"}})));
  // A patch without changes is refused as a whole. There is no element to point at, so the field
  // is plain "changes" without an index.
  EXPECT_THAT(validate_patch({scope::Global{}, {}}), ErrorIs(fields({{"changes", "required"}})));
  EXPECT_THAT(validate_patch({scope::Global{}, {change_of("ai.enabled", "false")}}), IsOk());
}

TEST(PlainAddress, FollowsTheAddressRules) {
  EXPECT_TRUE(is_plain_address("me@example.com"));
  EXPECT_FALSE(is_plain_address("@example.com"));
  EXPECT_FALSE(is_plain_address("me@example"));
  // A dot at the start of the domain leaves an empty part before it, as the closing dot does after
  // it in the next line; the table refuses ab@x..org for an empty part in the middle.
  EXPECT_FALSE(is_plain_address("me@.example.com"));
  EXPECT_FALSE(is_plain_address("me@example.com."));
  EXPECT_FALSE(is_plain_address("m<e@example.com"));
  EXPECT_FALSE(is_plain_address("me@exa_mple.com"));
  EXPECT_FALSE(is_plain_address("me@a@example.com"));
  // The literal is split because a hex escape takes in all the hex digits that follow: in one
  // piece, \x01 and the e after it would be read as the single byte 0x1e, and the address would
  // lose its e.
  EXPECT_FALSE(is_plain_address(std::string("m\x01") + "e@example.com"));
  // 60 letters, the @, 190 letters and .com make 255 bytes, one more than the 254 the table
  // accepts. The local part stays below its own limit of 64, so the whole length decides.
  EXPECT_FALSE(is_plain_address(repeated("a", 60) + "@" + repeated("b", 190) + ".com"));
}

// Walks the catalogue itself, so a setting added there is checked without a change here.
// validate_value receives a definition and a value but no scope, so only the value is judged.
TEST(CatalogueDefaults, PassTheirOwnValidation) {
  for (const auto& def : contract::settings::catalogue()) {
    const json value = def.default_value();
    // A null default carries no value to judge, so such settings are passed over.
    if (value.is_null()) continue;
    EXPECT_EQ(validate_value(def, value).value_or(""), "") << def.key;
  }
}

}  // namespace
}  // namespace orvel::runtime::settings
