// Settings patches, snooze presets and the records held by structured settings: round
// trips, the forms each reader refuses, the published schema, and the catalogue defaults
// read through these records.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/catalogue.h"
#include "orvel/contract/schema.h"
#include "orvel/contract/settings.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/contract/types/settings_values.h"

// A one-variant stand-in for the action kind that carries a settings patch, so that the
// patch is read from buffered union content as it is inside a journaled action.
namespace settings_test {
struct CarriesPatch {
  orvel::contract::types::runtime::SettingsPatchInput patch;
  friend bool operator==(const CarriesPatch&, const CarriesPatch&) = default;
};
using Carrier = std::variant<CarriesPatch>;
ORVEL_CONTRACT_TYPE(Carrier) {
  using namespace orvel::contract;
  static const TypeInfo info = UnionBuilder<Carrier>("Carrier", "kind")
                                   .variant<CarriesPatch>("settingsPatch", "SettingsPatch")
                                   .field("patch", &CarriesPatch::patch)
                                   .unpublished()
                                   .build();
  return info;
}
}  // namespace settings_test

namespace {

using ::orvel::contract::testing::IsOk;

using nlohmann::json;
using orvel::contract::DecodeErrorKind;
using orvel::contract::from_text;
using orvel::contract::from_value;
using orvel::contract::testing::expect_reads;
using orvel::contract::testing::expect_round_trip;
using orvel::contract::testing::RoundTripCase;
using orvel::contract::types::runtime::SettingChange;
using orvel::contract::types::runtime::SettingsPatchInput;
using orvel::contract::types::runtime::SettingsScope;
namespace scope = orvel::contract::types::runtime::scope;
namespace settings = orvel::contract::settings;
namespace rule = orvel::contract::settings::snooze_rule;

TEST(SettingsPatchRecords, RoundTrip) {
  const RoundTripCase patches[] = {
      {R"({"scope":{"type":"global"},"changes":[]})",
       R"({"scope":{"type":"global"},"changes":[]})"},
      {R"({"changes":[{"value":[],"key":"snooze.presets"}],"scope":{"accountId":3,"type":"account"}})",
       R"({"scope":{"type":"account","accountId":3},"changes":[{"key":"snooze.presets","value":[]}]})"},
      {R"({"scope":{"type":"contact","contactId":-9223372036854775808},"changes":[{"key":"x"}]})",
       R"({"scope":{"type":"contact","contactId":-9223372036854775808},"changes":[{"key":"x","value":null}]})"},
      {R"([["global"],[["layout.theme","dark"],{"key":"ai.enabled","value":false}]])",
       R"({"scope":{"type":"global"},"changes":[{"key":"layout.theme","value":"dark"},{"key":"ai.enabled","value":false}]})"},
      // A value is taken whole: nested objects, numbers and strings unchanged.
      {R"({"scope":{"type":"global"},"changes":[{"key":"ai.thresholds","value":{"spam":0.85,"other":0.7}}]})",
       R"({"scope":{"type":"global"},"changes":[{"key":"ai.thresholds","value":{"other":0.7,"spam":0.85}}]})"},
  };
  for (const auto& c : patches) expect_round_trip<SettingsPatchInput>(c);

  const RoundTripCase changes[] = {
      {R"({"key":"snooze.presets"})", R"({"key":"snooze.presets","value":null})"},
      {R"({"key":"snooze.presets","value":null})", R"({"key":"snooze.presets","value":null})"},
      {R"({"key":"snooze.presets","value":[]})", R"({"key":"snooze.presets","value":[]})"},
      {R"(["snooze.presets",null])", R"({"key":"snooze.presets","value":null})"},
      {R"({"key":"track.presets","value":[1,3,7]})", R"({"key":"track.presets","value":[1,3,7]})"},
      // Any value is written unchanged: the integer edges, a fraction, text beyond ASCII.
      {R"({"key":"k","value":18446744073709551615})",
       R"({"key":"k","value":18446744073709551615})"},
      {R"({"key":"k","value":-9223372036854775808})",
       R"({"key":"k","value":-9223372036854775808})"},
      {R"({"key":"k","value":[0.5,-2.25,{"b":null,"a":[]}]})",
       R"({"key":"k","value":[0.5,-2.25,{"a":[],"b":null}]})"},
      {R"({"key":"k","value":"Ö\u2028ß\t"})", R"({"key":"k","value":"Ö ß\t"})"},
      {R"({"key":"k","value":{}})", R"({"key":"k","value":{}})"},
  };
  for (const auto& c : changes) expect_round_trip<SettingChange>(c);

  const RoundTripCase scopes[] = {
      {R"({"type":"global"})", R"({"type":"global"})"},
      {R"({"type":"global","accountId":3})", R"({"type":"global"})"},
      {R"(["global"])", R"({"type":"global"})"},
      {R"({"accountId":3,"type":"account"})", R"({"type":"account","accountId":3})"},
      {R"(["account",3])", R"({"type":"account","accountId":3})"},
      {R"({"type":"contact","contactId":5,"note":"x"})", R"({"type":"contact","contactId":5})"},
  };
  for (const auto& c : scopes) expect_round_trip<SettingsScope>(c);
}

TEST(SettingsPatchRecords, ClearingForms) {
  // Absent and null values are the same change: both clear the override.
  auto absent = from_value<SettingChange>(json::parse(R"({"key":"calendar.video"})"));
  auto null = from_value<SettingChange>(json::parse(R"({"key":"calendar.video","value":null})"));
  ASSERT_TRUE(absent && null);
  EXPECT_FALSE(absent->value.has_value());
  EXPECT_EQ(*absent, *null);

  auto set = from_value<SettingChange>(json::parse(R"({"key":"calendar.video","value":"meet"})"));
  ASSERT_TRUE(set && set->value);
  EXPECT_EQ(set->value->json(), json("meet"));
  auto falsy = from_value<SettingChange>(json::parse(R"({"key":"ai.enabled","value":false})"));
  ASSERT_TRUE(falsy && falsy->value);
  EXPECT_EQ(falsy->value->json(), json(false));

  auto scope_read = from_value<SettingsScope>(json::parse(R"({"type":"account","accountId":3})"));
  ASSERT_TRUE(scope_read);
  ASSERT_TRUE(std::holds_alternative<scope::Account>(*scope_read));
  EXPECT_EQ(std::get<scope::Account>(*scope_read).account_id.value(), 3);
}

TEST(SettingsPatchRecords, Refusals) {
  expect_reads<SettingsPatchInput>({
      {R"({"scope":{"type":"global"}})", DecodeErrorKind::kMissingField, "missing field `changes`"},
      {R"({"changes":[]})", DecodeErrorKind::kMissingField, "`scope`"},
      {R"({"scope":{"type":"global"},"changes":[],"note":"x"})", DecodeErrorKind::kUnknownField,
       "unknown field `note`, expected `scope` or `changes`"},
      {R"({"Scope":{"type":"global"},"changes":[]})", DecodeErrorKind::kUnknownField, "`Scope`"},
      {R"({"scope":{"type":"global"},"changes":null})", DecodeErrorKind::kInvalidType,
       "a sequence"},
      {R"({"scope":{"type":"global"},"changes":{}})", DecodeErrorKind::kInvalidType, "a sequence"},
      {R"({"scope":{"type":"global"},"changes":[{"key":"a"},{"value":1}]})",
       DecodeErrorKind::kMissingField, "`key`"},
      {R"([{"type":"global"}])", DecodeErrorKind::kInvalidLength,
       "struct SettingsPatchInput with 2 elements"},
      {R"("global")", DecodeErrorKind::kInvalidType, "struct SettingsPatchInput"},
      {R"({"scope":null,"changes":[]})", DecodeErrorKind::kInvalidType},
      {R"({"scope":{"type":"global"},"changes":[null]})", DecodeErrorKind::kInvalidType},
  });
  expect_reads<SettingChange>({
      {R"({"key":"x","value":1,"extra":true})", DecodeErrorKind::kUnknownField,
       "unknown field `extra`, expected `key` or `value`"},
      {R"({"value":1})", DecodeErrorKind::kMissingField, "missing field `key`"},
      {R"({"key":null})", DecodeErrorKind::kInvalidType, "a string"},
      {R"({"key":7})", DecodeErrorKind::kInvalidType, "a string"},
      {R"(["snooze.presets"])", DecodeErrorKind::kInvalidLength,
       "invalid length 1, expected struct SettingChange with 2 elements"},
      {R"(["a",1,2])", DecodeErrorKind::kInvalidLength},
      {R"("a")", DecodeErrorKind::kInvalidType, "expected struct SettingChange"},
  });
  expect_reads<SettingsScope>({
      {R"({"type":"account"})", DecodeErrorKind::kMissingField, "missing field `accountId`"},
      {R"({"type":"account","accountId":"3"})", DecodeErrorKind::kInvalidType, "i64"},
      {R"({"type":"account","accountId":3.0})", DecodeErrorKind::kInvalidType, "i64"},
      {R"({"type":"account","accountId":9223372036854775808})", DecodeErrorKind::kInvalidValue,
       "i64"},
      {R"({"type":"account","accountId":18446744073709551616})", DecodeErrorKind::kInvalidType,
       "floating point"},
      {R"({"type":"contact"})", DecodeErrorKind::kMissingField, "`contactId`"},
      {R"({"accountId":3})", DecodeErrorKind::kMissingField, "missing field `type`"},
      {R"([])", DecodeErrorKind::kMissingField, "`type`"},
      {R"({"type":"Global"})", DecodeErrorKind::kUnknownVariant,
       "expected one of `global`, `account`, `contact`"},
      {R"(["global",1])", DecodeErrorKind::kInvalidLength, "invalid length 1"},
      {R"(["account"])", DecodeErrorKind::kInvalidLength,
       "struct variant SettingsScope::Account with 1 element"},
      {R"(["contact"])", DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct variant SettingsScope::Contact with 1 element"},
      {R"(null)", DecodeErrorKind::kInvalidType, "internally tagged enum SettingsScope"},
      // At the top of an input a tag is a name, never an index.
      {R"({"type":1,"accountId":3})", DecodeErrorKind::kInvalidType, "variant identifier"},
      // A variant ignores the keys it does not list; the tag is compared exactly.
      {R"({"type":"global","accountId":3,"note":"x"})", std::nullopt},
      {R"({"type":"account","accountId":3,"contactId":4})", std::nullopt},
      {R"({"type":"account ","accountId":3})", DecodeErrorKind::kUnknownVariant},
      {R"({"type":"ACCOUNT","accountId":3})", DecodeErrorKind::kUnknownVariant},
      // A required key given as null is as missing as one left out.
      {R"({"type":"account","accountId":null})", DecodeErrorKind::kInvalidType, "i64"},
      {R"({"type":"contact","contactId":null})", DecodeErrorKind::kInvalidType, "i64"},
      {R"({"type":null})", DecodeErrorKind::kInvalidType},
      {"{\"type\":\"global\u00a0\"}", DecodeErrorKind::kUnknownVariant},
  });
}

TEST(SettingsPatchRecords, InsideAnActionTheScopeTagMayBeAnIndex) {
  using settings_test::Carrier;
  expect_reads<Carrier>({
      // contact by index
      {R"({"kind":"settingsPatch","patch":{"scope":{"type":2,"contactId":5},"changes":[]}})",
       std::nullopt},
      // index out of range
      {R"({"kind":"settingsPatch","patch":{"scope":{"type":3},"changes":[]}})",
       DecodeErrorKind::kInvalidValue, "variant index 0 <= i < 3"},
      // strict inside the action too
      {R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[],"x":1}})",
       DecodeErrorKind::kUnknownField, "`x`"},
      // too many values from buffered content
      {R"({"kind":"settingsPatch","patch":{"scope":{"type":"global"},"changes":[["k",1,2]]}})",
       DecodeErrorKind::kInvalidLength, "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"settingsPatch","patch":[["global"],[],1]})", DecodeErrorKind::kInvalidLength,
       "invalid length 3"},
      {R"({"kind":"settingsPatch","patch":{"scope":["account",3,4],"changes":[]}})",
       DecodeErrorKind::kInvalidLength, "invalid length 2"},
      {R"({"kind":"settingsPatch","patch":{"scope":["global",1],"changes":[]}})",
       DecodeErrorKind::kInvalidLength, "invalid length 1"},
      {R"({"kind":"settingsPatch","patch":{"scope":[1,3],"changes":[]}})", std::nullopt},
      {R"({"kind":"settingsPatch","patch":{"scope":{"type":-1},"changes":[]}})",
       DecodeErrorKind::kInvalidType},
      {R"({"kind":"settingsPatch","patch":{"scope":{"type":0,"accountId":1},"changes":[]}})",
       std::nullopt},
  });

  auto read = from_value<Carrier>(json::parse(
      R"({"kind":"settingsPatch","patch":{"scope":{"type":2,"contactId":5},"changes":[]}})"));
  ASSERT_THAT(read, IsOk());
  const auto& scope_read = std::get<settings_test::CarriesPatch>(*read).patch.scope;
  ASSERT_TRUE(std::holds_alternative<scope::Contact>(scope_read));
  EXPECT_EQ(std::get<scope::Contact>(scope_read).contact_id.value(), 5);
}

TEST(SettingsPatchRecords, PublishedSchema) {
  const json schema = json::parse(orvel::contract::root_schema<SettingsPatchInput>().dump());
  EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema.at("title"), "SettingsPatchInput");
  EXPECT_EQ(schema.at("additionalProperties"), false);
  EXPECT_EQ(schema.at("required"), json::parse(R"(["scope","changes"])"));
  EXPECT_FALSE(schema.value("description", "").empty());
  EXPECT_EQ(schema.at("properties").at("scope"),
            json::parse(R"({"$ref":"#/$defs/SettingsScope"})"));
  EXPECT_EQ(schema.at("properties").at("changes"),
            json::parse(R"({"type":"array","items":{"$ref":"#/$defs/SettingChange"}})"));

  const json& defs = schema.at("$defs");
  const json& change = defs.at("SettingChange");
  EXPECT_EQ(change.at("additionalProperties"), false);
  EXPECT_EQ(change.at("required"), json::parse(R"(["key"])"));
  EXPECT_EQ(change.at("properties").at("key"), json::parse(R"({"type":"string"})"));
  EXPECT_EQ(change.at("properties").at("value"), json(true));
  EXPECT_FALSE(change.value("description", "").empty());

  const json& scope_schema = defs.at("SettingsScope");
  EXPECT_FALSE(scope_schema.contains("description"));
  ASSERT_EQ(scope_schema.at("oneOf").size(), 3u);
  const char* tags[] = {"global", "account", "contact"};
  for (std::size_t i = 0; i < 3; ++i) {
    const json& branch = scope_schema.at("oneOf")[i];
    EXPECT_EQ(branch.at("type"), "object");
    EXPECT_EQ(branch.at("properties").at("type"), json({{"type", "string"}, {"const", tags[i]}}));
    EXPECT_THAT(branch.at("required").get<std::vector<std::string>>(), testing::Contains("type"));
  }
  EXPECT_EQ(scope_schema.at("oneOf")[1].at("properties").at("accountId"),
            json::parse(R"({"$ref":"#/$defs/AccountId"})"));
  EXPECT_THAT(scope_schema.at("oneOf")[1].at("required").get<std::vector<std::string>>(),
              testing::Contains("accountId"));
  EXPECT_TRUE(defs.contains("AccountId"));
  EXPECT_TRUE(defs.contains("ContactId"));
}

TEST(SettingsPatchRecords, EveryTypeIsPublishedUnderItsOwnName) {
  const json document = json::parse(orvel::contract::catalogue().schema_document().dump());
  const json& defs = document.at("$defs");
  for (const char* name :
       {"SettingsScope", "SettingChange", "SettingsPatchInput", "SnoozeRule", "SnoozePreset",
        "SnoozePresetsInput", "ToolbarLayout", "ModelChoice", "ShortcutPreset", "SelectionAction",
        "HomeBlockPref", "LocalModelSettings"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
    EXPECT_FALSE(defs.contains(std::string(name) + "2")) << name;
    const auto* type = orvel::contract::catalogue().find(name);
    ASSERT_NE(type, nullptr) << name;
    EXPECT_EQ(type->name, name);
  }
  EXPECT_EQ(defs.at("SnoozePresetsInput").at("additionalProperties"), false);
  EXPECT_FALSE(defs.at("SnoozePreset").contains("additionalProperties"));
  EXPECT_EQ(defs.at("SnoozePreset").at("required"), json::parse(R"(["id","rule"])"));
}

TEST(SnoozeRecords, RoundTrip) {
  const RoundTripCase rules[] = {
      {R"({"type":"afterMinutes","minutes":240})", R"({"type":"afterMinutes","minutes":240})"},
      {R"({"minutes":4294967295,"type":"afterMinutes"})",
       R"({"type":"afterMinutes","minutes":4294967295})"},
      {R"({"type":"todayAt","minuteOfDay":1080})", R"({"type":"todayAt","minuteOfDay":1080})"},
      {R"({"type":"tomorrowAt","minuteOfDay":65535})",
       R"({"type":"tomorrowAt","minuteOfDay":65535})"},
      {R"({"type":"afterDays","days":2})", R"({"type":"afterDays","days":2,"minuteOfDay":null})"},
      {R"(["afterDays",2,null])", R"({"type":"afterDays","days":2,"minuteOfDay":null})"},
      {R"({"type":"afterDays","days":3,"minuteOfDay":null})",
       R"({"type":"afterDays","days":3,"minuteOfDay":null})"},
      {R"({"type":"afterDays","days":3,"minuteOfDay":540})",
       R"({"type":"afterDays","days":3,"minuteOfDay":540})"},
      {R"({"type":"thisWeek","note":1})", R"({"type":"thisWeek"})"},
      // A key of another variant's table is skipped too, whatever its value.
      {R"({"type":"afterMinutes","minutes":30,"minuteOfDay":"x","day":-1})",
       R"({"type":"afterMinutes","minutes":30})"},
      {R"({"day":-1,"minutes":30,"note":[{"a":1}],"type":"afterMinutes"})",
       R"({"type":"afterMinutes","minutes":30})"},
      {R"({"type":"nextWeekday","weekday":1,"minuteOfDay":480})",
       R"({"type":"nextWeekday","weekday":1,"minuteOfDay":480})"},
      {R"({"type":"nextMonthDay","day":1,"minuteOfDay":480})",
       R"({"type":"nextMonthDay","day":1,"minuteOfDay":480})"},
      // Widths only: ranges that make a rule meaningful are checked elsewhere.
      {R"({"type":"nextMonthDay","day":40,"minuteOfDay":0})",
       R"({"type":"nextMonthDay","day":40,"minuteOfDay":0})"},
      {R"({"type":"afterMinutes","minutes":0})", R"({"type":"afterMinutes","minutes":0})"},
      {R"({"type":"todayAt","minuteOfDay":1500})", R"({"type":"todayAt","minuteOfDay":1500})"},
      {R"(["thisWeek"])", R"({"type":"thisWeek"})"},
      {R"(["nextWeekday",0,0])", R"({"type":"nextWeekday","weekday":0,"minuteOfDay":0})"},
      // The top of each width reads.
      {R"({"type":"nextMonthDay","day":255,"minuteOfDay":65535})",
       R"({"type":"nextMonthDay","day":255,"minuteOfDay":65535})"},
      {R"(["afterDays",65535,65535])", R"({"type":"afterDays","days":65535,"minuteOfDay":65535})"},
  };
  for (const auto& c : rules) expect_round_trip<settings::SnoozeRule>(c);

  const RoundTripCase presets[] = {
      {R"({"id":"later","labelKey":"snooze.later","rule":{"type":"afterMinutes","minutes":240}})",
       R"({"id":"later","label":null,"labelKey":"snooze.later","rule":{"type":"afterMinutes","minutes":240}})"},
      {R"({"id":"later","label":null,"labelKey":null,"rule":{"type":"thisWeek"},"icon":{"x":[1]}})",
       R"({"id":"later","label":null,"labelKey":null,"rule":{"type":"thisWeek"}})"},
      {R"(["later",null,null,{"type":"thisWeek"}])",
       R"({"id":"later","label":null,"labelKey":null,"rule":{"type":"thisWeek"}})"},
      {R"(["x","In a bit",null,["afterMinutes",30]])",
       R"({"id":"x","label":"In a bit","labelKey":null,"rule":{"type":"afterMinutes","minutes":30}})"},
  };
  for (const auto& c : presets) expect_round_trip<settings::SnoozePreset>(c);

  const RoundTripCase inputs[] = {
      {R"({})", R"({"presetIds":null})"},
      {R"({"presetIds":null})", R"({"presetIds":null})"},
      {R"({"presetIds":[]})", R"({"presetIds":[]})"},
      {R"({"presetIds":["later","evening"]})", R"({"presetIds":["later","evening"]})"},
      {R"([["later"]])", R"({"presetIds":["later"]})"},
  };
  for (const auto& c : inputs) expect_round_trip<settings::SnoozePresetsInput>(c);
}

TEST(SnoozeRecords, Refusals) {
  expect_reads<settings::SnoozeRule>({
      {R"({"type":"afterMinutes","minutes":-1})", DecodeErrorKind::kInvalidValue, "u32"},
      {R"({"type":"afterMinutes","minutes":4294967296})", DecodeErrorKind::kInvalidValue, "u32"},
      // Beyond the 64-bit range JSON text gives a floating-point number.
      {R"({"type":"afterMinutes","minutes":18446744073709551616})", DecodeErrorKind::kInvalidType,
       "floating point"},
      {R"({"type":"afterMinutes","minutes":240.5})", DecodeErrorKind::kInvalidType, "u32"},
      {R"({"type":"afterMinutes","minutes":240.0})", DecodeErrorKind::kInvalidType, "u32"},
      {R"({"type":"afterMinutes","minutes":"240"})", DecodeErrorKind::kInvalidType, "u32"},
      {R"({"type":"todayAt","minuteOfDay":65536})", DecodeErrorKind::kInvalidValue, "u16"},
      {R"({"type":"nextWeekday","weekday":256,"minuteOfDay":480})", DecodeErrorKind::kInvalidValue,
       "u8"},
      {R"({"type":"nextWeekday","weekday":1})", DecodeErrorKind::kMissingField, "`minuteOfDay`"},
      {R"({"type":"afterDays","minuteOfDay":5})", DecodeErrorKind::kMissingField, "`days`"},
      {R"(["afterDays",2])", DecodeErrorKind::kInvalidLength,
       "invalid length 1, expected struct variant SnoozeRule::AfterDays with 2 elements"},
      {R"(["thisWeek",1])", DecodeErrorKind::kInvalidLength},
      {R"({"type":0,"minutes":5})", DecodeErrorKind::kInvalidType, "variant identifier"},
      {R"({"type":"AfterMinutes","minutes":5})", DecodeErrorKind::kUnknownVariant,
       "unknown variant `AfterMinutes`, expected one of `afterMinutes`, `todayAt`, "
       "`tomorrowAt`, `afterDays`, `thisWeek`, `nextWeekday`, `nextMonthDay`"},
      {R"({"type":"later"})", DecodeErrorKind::kUnknownVariant, "`later`"},
      {R"({"type":"thisweek"})", DecodeErrorKind::kUnknownVariant, "`thisweek`"},
      {R"({"type":"todayAt"})", DecodeErrorKind::kMissingField, "`minuteOfDay`"},
      {R"({"type":"nextMonthDay","day":256,"minuteOfDay":540})", DecodeErrorKind::kInvalidValue,
       "u8"},
      {R"({"type":"afterDays","days":2,"minuteOfDay":-1})", DecodeErrorKind::kInvalidValue, "u16"},
      {R"({"type":"afterDays","days":65536})", DecodeErrorKind::kInvalidValue, "u16"},
      {R"({"minuteOfDay":"x","type":"todayAt"})", DecodeErrorKind::kInvalidType, "u16"},
      {R"({"type":"nextWeekday","weekday":-1,"minuteOfDay":0})", DecodeErrorKind::kInvalidValue,
       "u8"},
      {R"({"type":"nextMonthDay","day":1.5,"minuteOfDay":0})", DecodeErrorKind::kInvalidType, "u8"},
      {R"(["afterDays",2,1.5])", DecodeErrorKind::kInvalidType, "u16"},
      {R"(["afterDays",2,null,1])", DecodeErrorKind::kInvalidLength, "invalid length 3"},
      {R"(["afterMinutes",1,2])", DecodeErrorKind::kInvalidLength, "invalid length 2"},
      {R"([])", DecodeErrorKind::kMissingField, "missing field `type`"},
      {R"({"minutes":30})", DecodeErrorKind::kMissingField, "`type`"},
      {R"("thisWeek")", DecodeErrorKind::kInvalidType, "internally tagged enum SnoozeRule"},
      {R"({"type":null})", DecodeErrorKind::kInvalidType},
      {R"({"type":"thisWeek ","minutes":5})", DecodeErrorKind::kUnknownVariant},
      {R"(["nextMonthDay",1])", DecodeErrorKind::kInvalidLength,
       "invalid length 1, expected struct variant SnoozeRule::NextMonthDay with 2 elements"},
      {R"(["nextWeekday",1])", DecodeErrorKind::kInvalidLength,
       "invalid length 1, expected struct variant SnoozeRule::NextWeekday with 2 elements"},
      {R"(["afterMinutes"])", DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct variant SnoozeRule::AfterMinutes with 1 element"},
      {R"(["todayAt"])", DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct variant SnoozeRule::TodayAt with 1 element"},
      {R"(["tomorrowAt"])", DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct variant SnoozeRule::TomorrowAt with 1 element"},
      {R"(["afterDays"])", DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct variant SnoozeRule::AfterDays with 2 elements"},
      {R"(["nextWeekday",1,2,3,4])", DecodeErrorKind::kInvalidLength, "invalid length 4"},
      // In the array form too the tag is a name, never a position.
      {R"([0,5])", DecodeErrorKind::kInvalidType, "variant identifier"},
      {R"([null])", DecodeErrorKind::kInvalidType, "variant identifier"},
      {R"(["AfterMinutes",5])", DecodeErrorKind::kUnknownVariant, "`AfterMinutes`"},
  });
  expect_reads<settings::SnoozePreset>({
      {R"({"rule":{"type":"thisWeek"}})", DecodeErrorKind::kMissingField, "missing field `id`"},
      {R"({})", DecodeErrorKind::kMissingField, "missing field `id`"},
      {R"({"id":"later"})", DecodeErrorKind::kMissingField, "missing field `rule`"},
      {R"({"id":null,"rule":{"type":"thisWeek"}})", DecodeErrorKind::kInvalidType, "a string"},
      {R"({"id":"x","label":5,"rule":{"type":"thisWeek"}})", DecodeErrorKind::kInvalidType,
       "a string"},
      {R"(["later",null,null])", DecodeErrorKind::kInvalidLength,
       "invalid length 3, expected struct SnoozePreset with 4 elements"},
      {R"(["later"])", DecodeErrorKind::kInvalidLength,
       "invalid length 1, expected struct SnoozePreset with 4 elements"},
      {R"([null,null,null,{"type":"thisWeek"}])", DecodeErrorKind::kInvalidType, "a string"},
      {R"(["later",5,null,{"type":"thisWeek"}])", DecodeErrorKind::kInvalidType, "a string"},
      {R"(["later",null,null,null])", DecodeErrorKind::kInvalidType},
      {R"({"id":"x","rule":null})", DecodeErrorKind::kInvalidType},
      {R"({"label":"L","labelKey":"k"})", DecodeErrorKind::kMissingField, "missing field `id`"},
      {R"("later")", DecodeErrorKind::kInvalidType, "struct SnoozePreset"},
      // Without the null label the rule object lands where the label key belongs.
      {R"(["later","snooze.later",{"type":"thisWeek"}])", DecodeErrorKind::kInvalidType,
       "a string"},
      {R"(["later",null,"snooze.later",{"type":"thisWeek"}])", std::nullopt},
      {R"(["later",null,null,{"type":"thisWeek"},1])", DecodeErrorKind::kInvalidLength,
       "invalid length 5, expected fewer elements in array"},
      {R"(7)", DecodeErrorKind::kInvalidType, "struct SnoozePreset"},
      {R"({"id":"later","icon":{"a":[1]},"labelKey":"snooze.later","rule":{"type":"thisWeek"}})",
       std::nullopt},
      {R"({"id":"later","label":null,"labelKey":null,"rule":{"type":"thisWeek"}})", std::nullopt},
      {R"({"id":"x","labelKey":5,"rule":{"type":"thisWeek"}})", DecodeErrorKind::kInvalidType,
       "a string"},
      {R"({"id":5,"rule":{"type":"thisWeek"}})", DecodeErrorKind::kInvalidType, "a string"},
      {R"({"rule":{"type":"soon"},"id":"x"})", DecodeErrorKind::kUnknownVariant, "`soon`"},
      {R"([])", DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct SnoozePreset with 4 elements"},
      {R"(null)", DecodeErrorKind::kInvalidType, "struct SnoozePreset"},
  });
  expect_reads<std::vector<settings::SnoozePreset>>({
      // One bad preset makes the whole list unreadable.
      {R"([{"id":"a","rule":{"type":"thisWeek"}},{"id":"b","rule":{"type":"thisWeek"}},{"id":"c","rule":{"type":"soon"}}])",
       DecodeErrorKind::kUnknownVariant, "`soon`"},
      {R"({"id":"a","rule":{"type":"thisWeek"}})", DecodeErrorKind::kInvalidType, "a sequence"},
      {R"([])", std::nullopt},
  });
  expect_reads<settings::SnoozePresetsInput>({
      {R"({"presetIds":["later"],"all":true})", DecodeErrorKind::kUnknownField,
       "unknown field `all`, expected `presetIds`"},
      {R"({"presetIds":"later"})", DecodeErrorKind::kInvalidType, "a sequence"},
      {R"({"presetIds":["later",1]})", DecodeErrorKind::kInvalidType, "a string"},
      {R"([])", DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct SnoozePresetsInput with 1 element"},
      {R"([null,null])", DecodeErrorKind::kInvalidLength,
       "invalid length 2, expected fewer elements in array"},
      {R"(7)", DecodeErrorKind::kInvalidType, "expected struct SnoozePresetsInput"},
  });
}

TEST(SnoozeRecords, TextReaderOfStoredPresets) {
  auto twice =
      from_text<settings::SnoozePreset>(R"({"id":"a","id":"b","rule":{"type":"thisWeek"}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, DecodeErrorKind::kDuplicateField);
  EXPECT_THAT(twice.error().message, testing::HasSubstr("duplicate field `id`"));

  auto trailing = from_text<settings::SnoozePreset>(R"({"id":"a","rule":{"type":"thisWeek"}} x)");
  EXPECT_FALSE(trailing);
}

// A draft keeps its recipients as JSON text; the acted-on check reads them back.
TEST(StoredRecipientList, ReadFromText) {
  using orvel::contract::types::common::AddressInput;
  using Recipients = std::vector<AddressInput>;
  struct Case {
    const char* text;
    std::optional<DecodeErrorKind> error;
  };
  const Case cases[] = {
      {R"([])", std::nullopt},
      {" \n[ ]\t ", std::nullopt},
      {R"([{"address":"a@x.org","name":null}])", std::nullopt},
      {R"([["Ann","ann@x.org"],{"name":"Bo","address":"bo@x.org"}])", std::nullopt},
      {R"([{"name":"Ann"}])", DecodeErrorKind::kMissingField},
      {R"([{"address":"a@x.org","name":"Ann","x":1}])", DecodeErrorKind::kUnknownField},
      {R"([{"address":"a@x.org","address":"b@x.org"}])", DecodeErrorKind::kDuplicateField},
      {R"([["a@x.org"]])", DecodeErrorKind::kInvalidLength},
      {R"([["Ann","a@x.org","x"]])", DecodeErrorKind::kTrailingCharacters},
      {R"({"address":"a@x.org"})", DecodeErrorKind::kInvalidType},
      {R"([] [])", DecodeErrorKind::kTrailingCharacters},
      {R"([{"address":"a@x.org"},])", DecodeErrorKind::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = from_text<Recipients>(c.text);
    if (!c.error) {
      EXPECT_THAT(read, IsOk());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.error) << read.error().message;
    }
  }
  // The texts that name what the reader expected.
  const std::pair<const char*, const char*> texts[] = {
      {R"([["a@x.org"]])", "invalid length 1, expected struct AddressInput with 2 elements"},
      {"[7]", "expected struct AddressInput"},
      {R"([{"address":"a@x.org","x":1}])", "unknown field `x`, expected `name` or `address`"},
  };
  for (const auto& [text, mentions] : texts) {
    auto read = from_text<Recipients>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error().message, testing::HasSubstr(mentions)) << text;
  }
  auto two = from_text<Recipients>(R"([["Ann","ann@x.org"],{"address":"bo@x.org","name":null}])");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Recipients{{"Ann", "ann@x.org"}, {std::nullopt, "bo@x.org"}}));
}

// The defaults of the structured settings read as the records their keys hold.
TEST(StructuredSettingDefaults, ReadAsTheirRecords) {
  const auto value = [](std::string_view key) {
    auto def = settings::default_value(key);
    EXPECT_TRUE(def.has_value()) << key;
    return def.value_or(json());
  };

  auto presets = from_value<std::vector<settings::SnoozePreset>>(value("snooze.presets"));
  ASSERT_THAT(presets, IsOk());
  ASSERT_EQ(presets->size(), 6u);
  EXPECT_EQ((*presets)[0], (settings::SnoozePreset{"later", std::nullopt, "snooze.later",
                                                   rule::AfterMinutes{240}}));
  EXPECT_EQ((*presets)[1].rule, settings::SnoozeRule(rule::TodayAt{1080}));
  EXPECT_EQ((*presets)[2].rule, settings::SnoozeRule(rule::TomorrowAt{480}));
  EXPECT_EQ((*presets)[3].rule, settings::SnoozeRule(rule::ThisWeek{}));
  EXPECT_EQ((*presets)[4].rule, settings::SnoozeRule(rule::NextWeekday{1, 480}));
  EXPECT_EQ((*presets)[5].rule, settings::SnoozeRule(rule::NextMonthDay{1, 480}));
  for (const auto& p : *presets) EXPECT_FALSE(p.label.has_value()) << p.id;

  for (const char* key : {"toolbar.thread", "toolbar.compose", "toolbar.bulk"}) {
    auto layout = from_value<settings::ToolbarLayout>(value(key));
    EXPECT_TRUE(layout) << key << ": " << layout.error().message;
  }
  auto thread = from_value<settings::ToolbarLayout>(value("toolbar.thread"));
  ASSERT_TRUE(thread);
  ASSERT_FALSE(thread->key.empty());
  EXPECT_EQ(thread->key.front().value(), "thread.archive");
  EXPECT_EQ(thread->overflow.size(), 13u);

  auto models = from_value<std::map<std::string, settings::ModelChoice>>(value("ai.models"));
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->empty());
  auto overrides =
      from_value<std::map<std::string, std::vector<std::string>>>(value("shortcuts.overrides"));
  EXPECT_TRUE(overrides);
  EXPECT_TRUE(from_value<std::vector<settings::ShortcutPreset>>(value("shortcuts.customPresets")));
  EXPECT_TRUE(
      from_value<std::vector<settings::SelectionAction>>(value("ai.customSelectionActions")));

  auto blocks = from_value<std::vector<settings::HomeBlockPref>>(value("home.blocks"));
  ASSERT_THAT(blocks, IsOk());
  ASSERT_EQ(blocks->size(), 7u);
  EXPECT_EQ((*blocks)[0], (settings::HomeBlockPref{"urgent", true, std::nullopt}));
  EXPECT_EQ(blocks->back().id, "backToday");

  auto local = from_value<settings::LocalModelSettings>(value("ai.local"));
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (settings::LocalModelSettings{false, std::nullopt, std::nullopt}));
}

TEST(StructuredSettingValues, RoundTrip) {
  const RoundTripCase layouts[] = {
      {R"({"key":["thread.archive"],"secondary":[],"overflow":["thread.print"],"more":1})",
       R"({"key":["thread.archive"],"secondary":[],"overflow":["thread.print"]})"},
      {R"([[],[],[]])", R"({"key":[],"secondary":[],"overflow":[]})"},
  };
  for (const auto& c : layouts) expect_round_trip<settings::ToolbarLayout>(c);

  const RoundTripCase models[] = {
      {R"({"provider":"openrouter","model":"m","extra":true})",
       R"({"provider":"openrouter","model":"m"})"},
      {R"({"provider":{"ollama":null},"model":"llama"})",
       R"({"provider":"ollama","model":"llama"})"},
  };
  for (const auto& c : models) expect_round_trip<settings::ModelChoice>(c);

  expect_round_trip<settings::ShortcutPreset>(
      {R"({"name":"Mine","bindings":{"thread.archive":["e","y"],"compose.send":[]}})",
       R"({"name":"Mine","bindings":{"compose.send":[],"thread.archive":["e","y"]}})"});
  expect_round_trip<settings::SelectionAction>(
      {R"({"id":"tldr","label":"TL;DR","instruction":"Summarise \"this\"."})",
       R"({"id":"tldr","label":"TL;DR","instruction":"Summarise \"this\"."})"});
  expect_round_trip<settings::HomeBlockPref>({R"({"id":"todo","visible":false,"column":"right"})",
                                              R"({"id":"todo","visible":false,"column":"right"})"});
  expect_round_trip<settings::LocalModelSettings>(
      {R"({"enabled":true,"endpoint":"http://localhost:11434"})",
       R"({"enabled":true,"endpoint":"http://localhost:11434","model":null})"});
}

TEST(StructuredSettingValues, Refusals) {
  expect_reads<settings::HomeBlockPref>({
      {R"({"id":"todo","visible":"true"})", DecodeErrorKind::kInvalidType, "a boolean"},
      {R"({"id":"todo"})", DecodeErrorKind::kMissingField, "`visible`"},
  });
  expect_reads<settings::ModelChoice>({
      {R"({"provider":"gemini","model":"m"})", DecodeErrorKind::kUnknownVariant, "`gemini`"},
      {R"({"provider":{"openai":1},"model":"m"})", DecodeErrorKind::kInvalidType},
      {R"({"provider":{"openai":null,"ollama":null},"model":"m"})", DecodeErrorKind::kInvalidValue,
       "a single key"},
      {R"({"provider":{},"model":"m"})", DecodeErrorKind::kInvalidValue, "a single key"},
      {R"({"provider":7,"model":"m"})", DecodeErrorKind::kInvalidType},
      {R"(["openai","m",1])", DecodeErrorKind::kInvalidLength},
      {R"({"provider":"openai"})", DecodeErrorKind::kMissingField, "`model`"},
  });
  expect_reads<std::map<std::string, settings::ModelChoice>>({
      // model map
      {R"({"classify":{"provider":"openai","model":"m"},"proof":{"provider":"x","model":"m"}})",
       DecodeErrorKind::kUnknownVariant, "`x`"},
  });
  expect_reads<std::map<std::string, std::vector<std::string>>>({
      // overrides
      {R"({"thread.archive":["e"],"thread.trash":"#"})", DecodeErrorKind::kInvalidType,
       "a sequence"},
  });
  expect_reads<settings::ToolbarLayout>({
      {R"({"key":[],"secondary":[]})", DecodeErrorKind::kMissingField, "`overflow`"},
      {R"({"key":[1],"secondary":[],"overflow":[]})", DecodeErrorKind::kInvalidType},
  });
  expect_reads<settings::SelectionAction>({
      // selection action
      {R"({"id":"a","label":"b"})", DecodeErrorKind::kMissingField, "`instruction`"},
  });
  expect_reads<settings::ShortcutPreset>({
      // shortcut preset
      {R"({"name":"n","bindings":[]})", DecodeErrorKind::kInvalidType},
  });
  expect_reads<settings::LocalModelSettings>({
      {R"({"endpoint":"x"})", DecodeErrorKind::kMissingField, "`enabled`"},
      {R"({"enabled":1})", DecodeErrorKind::kInvalidType},
      {R"([true])", DecodeErrorKind::kInvalidLength},
      {R"([true,null,"m"])", std::nullopt},
      {R"("on")", DecodeErrorKind::kInvalidType},
      {R"({"enabled":true})", std::nullopt},
  });
}

}  // namespace
