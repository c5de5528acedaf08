// Structured setting values: which JSON forms read as their records and which do not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "orvel/contract/settings.h"
#include "settings/setting_values.h"

namespace orvel::runtime::settings {
namespace {

using nlohmann::json;
namespace rule = contract::settings::snooze_rule;

// One row of the table: a setting key, the JSON text given for it, and whether that text must
// read. Both texts are borrowed pointers, so what they point at has to live until the tests have
// run; string literals and the namespace-scope strings below do.
struct ValueCase {
  const char* key;
  // Kept as text and parsed in the test, because the spelling matters: the JSON library holds 240
  // as an integer but 240.0 and 2e2 as floating-point numbers.
  const char* value;
  // True means only that no error came back. A key without a structured form passes too, as the
  // row for "not.structured" with 42 shows.
  bool reads;
};

class StructuredValue : public ::testing::TestWithParam<ValueCase> {};

// Checks acceptance alone; the content of a record is compared in ReadsTheVariantAndItsFields.
// Text that is not JSON at all makes json::parse throw, so such a row fails instead of counting as
// a refusal.
TEST_P(StructuredValue, ReadsOrNot) {
  const auto& c = GetParam();
  EXPECT_EQ(read_structured(c.key, json::parse(c.value)).has_value(), c.reads)
      << c.key << " " << c.value;
}

// Wraps a rule in a one-element preset list whose other fields are valid, so the outcome depends
// on the rule alone: {"type":"later"} becomes [{"id":"p","labelKey":"k","rule":{"type":"later"}}].
std::string preset(const std::string& rule_json) {
  return R"([{"id":"p","labelKey":"k","rule":)" + rule_json + "}]";
}

// These strings must stay above kValueCases: the table takes their c_str() while it is
// initialised, and these objects are initialised in the order they are defined. This one leaves
// out minuteOfDay, which afterDays allows and nextWeekday does not.
const std::string kAfterDays = preset(R"({"type":"afterDays","days":2})");
const std::string kWeekdayNoMinute = preset(R"({"type":"nextWeekday","weekday":3})");
// 4294967296 is 2^32, one more than 32 bits hold; a row near the end of the table reads
// 4294967295.
const std::string kMinutesTooWide = preset(R"({"type":"afterMinutes","minutes":4294967296})");
// Reading checks kind and width, not sense, so a wait of zero minutes reads.
const std::string kMinutesZero = preset(R"({"type":"afterMinutes","minutes":0})");
// A whole number in value, but floating-point to the JSON library, and it is refused, not rounded.
const std::string kMinutesFraction = preset(R"({"type":"todayAt","minuteOfDay":240.0})");
const std::string kMinutesExponent = preset(R"({"type":"todayAt","minuteOfDay":2e2})");
// Must not wrap: -1 taken as an unsigned 32-bit number would be 4294967295, which is accepted.
const std::string kMinutesNegative = preset(R"({"type":"afterMinutes","minutes":-1})");
// One past the 8-bit range; cut to 8 bits it would become day 0.
const std::string kDay256 = preset(R"({"type":"nextMonthDay","day":256,"minuteOfDay":1})");
// No month has a day 40, but the number fits 8 bits and the calendar range is not checked by this
// reading.
const std::string kDay40 = preset(R"({"type":"nextMonthDay","day":40,"minuteOfDay":1})");
const std::string kThisWeekExtra = preset(R"({"type":"thisWeek","minutes":30})");
const std::string kLater = preset(R"({"type":"later"})");
const std::string kNoType = preset(R"({"minutes":30})");
const std::string kTypeNumber = preset(R"({"type":3})");
const std::string kTypeNull = preset(R"({"type":null,"minutes":30})");
// The largest 64-bit unsigned number. The width has to be checked before narrowing, since its low
// 32 bits alone are 4294967295, which would pass.
const std::string kMinutesU64 = preset(R"({"type":"afterMinutes","minutes":18446744073709551615})");
// Both fields stand at the top of their widths, 8 bits for weekday and 16 for minuteOfDay.
const std::string kWidestWeekday =
    preset(R"({"type":"nextWeekday","weekday":255,"minuteOfDay":65535})");
const std::string kMinuteOfDayTooWide = preset(R"({"type":"todayAt","minuteOfDay":65536})");
// Null in an optional field counts as absent, so this reads like kAfterDays.
const std::string kAfterDaysNullMinute =
    preset(R"({"type":"afterDays","days":2,"minuteOfDay":null})");

// Array forms list the fields in order and need each place filled, with null for an absent
// optional: ["p",null,"k",{"type":"thisWeek"}] reads, while the same list without the null, or
// with a fifth element, fails. Object forms may leave out optional fields and carry unknown ones.
const ValueCase kValueCases[] = {
    {"snooze.presets", kAfterDays.c_str(), true},
    {"snooze.presets", kWeekdayNoMinute.c_str(), false},
    {"snooze.presets", kMinutesTooWide.c_str(), false},
    {"snooze.presets", kMinutesZero.c_str(), true},
    {"snooze.presets", kMinutesFraction.c_str(), false},
    {"snooze.presets", kMinutesExponent.c_str(), false},
    {"snooze.presets", kMinutesNegative.c_str(), false},
    {"snooze.presets", kDay256.c_str(), false},
    {"snooze.presets", kDay40.c_str(), true},
    {"snooze.presets", kThisWeekExtra.c_str(), true},
    {"snooze.presets", kLater.c_str(), false},
    {"snooze.presets", kNoType.c_str(), false},
    {"snooze.presets", kTypeNumber.c_str(), false},
    {"snooze.presets", kTypeNull.c_str(), false},
    {"snooze.presets", kMinutesU64.c_str(), false},
    {"snooze.presets", kWidestWeekday.c_str(), true},
    {"snooze.presets", kMinuteOfDayTooWide.c_str(), false},
    {"snooze.presets", kAfterDaysNullMinute.c_str(), true},
    {"snooze.presets", R"([{"id":"p","label":5,"rule":{"type":"thisWeek"}}])", false},
    {"snooze.presets", R"([{"id":"","label":"","rule":{"type":"thisWeek"}}])", true},
    {"snooze.presets", R"([{"id":"p","label":null,"rule":{"type":"thisWeek"}}])", true},
    {"snooze.presets", R"([{"id":null,"rule":{"type":"thisWeek"}}])", false},
    {"snooze.presets", R"([["p",null,"k",{"type":"thisWeek"}]])", true},
    {"snooze.presets", R"([["p","k",{"type":"thisWeek"}]])", false},
    {"snooze.presets",
     R"([{"id":"a","rule":{"type":"thisWeek"}},{"id":"b","rule":{"type":"thisWeek"}},{"id":"c"}])",
     false},
    {"snooze.presets", R"({})", false},
    {"home.blocks", R"([{"id":"x","visible":"true"}])", false},
    {"home.blocks", R"([{"id":"x","visible":true}])", true},
    {"home.blocks", R"([{"id":"x","visible":1}])", false},
    {"home.blocks", R"([{"id":"x","visible":true,"column":null,"extra":[1]}])", true},
    {"ai.models", R"({"draft":{"provider":"nobody","model":"m"}})", false},
    {"ai.models", R"({"draft":{"provider":"openai","model":"m","temperature":1}})", true},
    {"ai.models", R"({"draft":{"provider":{"ollama":null},"model":"m"}})", true},
    {"ai.models", R"({"draft":{"provider":{"ollama":1},"model":"m"}})", false},
    {"ai.models", R"({"draft":{"provider":7,"model":"m"}})", false},
    {"ai.models", R"({"draft":{"provider":{"ollama":null,"openai":null},"model":"m"}})", false},
    {"ai.models", R"({"draft":{"provider":"openai"}})", false},
    {"ai.models", R"({"draft":{"provider":{},"model":"m"}})", false},
    {"ai.models", R"({"draft":{"provider":"OpenAI","model":"m"}})", false},
    {"ai.models", R"({"draft":{"provider":null,"model":"m"}})", false},
    {"ai.models", R"({})", true},
    {"ai.local", R"({"enabled":true})", true},
    {"ai.local", R"({"enabled":"yes"})", false},
    {"ai.local", R"(true)", false},
    {"ai.local", R"({"enabled":false,"endpoint":null,"model":""})", true},
    {"ai.local", R"([true,null,null])", true},
    {"ai.local", R"([true])", false},
    {"shortcuts.overrides", R"({"thread.archive":["E"],"thread.star":"S"})", false},
    {"shortcuts.overrides", R"({"thread.archive":[]})", true},
    {"shortcuts.overrides", R"({"thread.archive":[1]})", false},
    {"shortcuts.customPresets", R"([{"name":"mine","bindings":{"thread.archive":["E"]}}])", true},
    {"shortcuts.customPresets", R"([{"name":"mine","bindings":{"thread.archive":"E"}}])", false},
    {"shortcuts.customPresets", R"([{"name":"mine"}])", false},
    {"toolbar.bulk", R"({"key":["a"],"secondary":[],"overflow":[]})", true},
    {"toolbar.bulk", R"([["a"],[],[]])", true},
    {"toolbar.bulk", R"({"key":["a"],"secondary":[],"overflow":[2]})", false},
    {"toolbar.bulk", R"({"key":[""],"secondary":[],"overflow":[]})", true},
    {"toolbar.bulk", R"([["a"],[],[],[]])", false},
    {"toolbar.bulk", R"({"key":["a"],"secondary":[]})", false},
    {"ai.customSelectionActions", R"([{"id":"a","label":"b"}])", false},
    {"ai.customSelectionActions", R"([{"id":"","label":"","instruction":""}])", true},
    // A rule reads only the fields of its own variant, wherever "type" stands.
    {"snooze.presets", R"([{"id":"p","rule":{"type":"afterMinutes","minutes":5,"days":"x"}}])",
     true},
    {"snooze.presets", R"([{"id":"p","rule":{"minutes":5,"type":"afterMinutes"}}])", true},
    {"snooze.presets", R"([{"id":"p","rule":{"type":"AfterMinutes","minutes":5}}])", false},
    {"snooze.presets", R"([{"id":"p","rule":{"type":"afterDays","days":2,"minuteOfDay":240.0}}])",
     false},
    {"snooze.presets", R"([{"id":"p","rule":{"type":"todayAt","minuteOfDay":null}}])", false},
    {"snooze.presets",
     R"([{"id":"p","rule":{"type":"afterMinutes","minutes":18446744073709551616}}])", false},
    // A rule is an object tagged inside; it has no array form of its own.
    {"snooze.presets", R"([{"id":"p","rule":["thisWeek"]}])", false},
    {"snooze.presets", R"([["p",null,"k",["thisWeek"]]])", false},
    {"snooze.presets", R"([["p",null,"k",{"type":"thisWeek"}]])", true},
    {"snooze.presets", R"([[null,null,"k",{"type":"thisWeek"}]])", false},
    {"snooze.presets", R"([["p",null,"k",{"type":"thisWeek"},null]])", false},
    // Optional fields of another kind, and required ones given null, fail.
    {"home.blocks", R"([{"id":"x","visible":true,"column":5}])", false},
    {"ai.local", R"({"enabled":true,"endpoint":5})", false},
    {"ai.models", R"({"draft":{"provider":"openai","model":null}})", false},
    {"ai.models", R"({"draft":[{"ollama":null},"m"]})", true},
    {"ai.customSelectionActions", R"([{"id":"a","label":"b","instruction":null}])", false},
    // Lists and maps take only their own JSON kind.
    {"shortcuts.customPresets", R"([{"name":"n","bindings":[]}])", false},
    {"shortcuts.overrides", R"([])", false},
    {"home.blocks", R"({})", false},
    {"not.structured", R"(42)", true},
    {"home.blocks", R"([["x",true]])", false},
    {"home.blocks", R"([["x",true,"left"]])", true},
    {"snooze.presets",
     R"([{"id":"p","rule":{"type":"nextWeekday","weekday":256,"minuteOfDay":1}}])", false},
    {"snooze.presets", R"([{"id":"p","rule":{"type":"thisWeek"},"x":{"y":[null,{"z":1.5}]}}])",
     true},
    {"snooze.presets", R"([{"id":"p","rule":"thisWeek"}])", false},
    {"ai.models", R"({"":{"provider":"openai","model":""}})", true},
    {"shortcuts.customPresets", R"([["n",{"a":["K"]}]])", true},
    {"ai.local", R"({"enabled":null})", false},
    // Each width at its top reads; an exponent in either letter case fails.
    {"snooze.presets", R"([{"id":"p","rule":{"type":"afterMinutes","minutes":4294967295}}])", true},
    {"snooze.presets", R"([{"id":"p","rule":{"type":"afterDays","days":65535}}])", true},
    {"snooze.presets", R"([{"id":"p","rule":{"type":"afterDays","days":65536}}])", false},
    {"snooze.presets", R"([{"id":"p","rule":{"type":"afterMinutes","minutes":1E2}}])", false},
};

// ValuesIn makes one test for each row, named by its position, so a row put in the middle
// renumbers those after it. It copies the rows but not the texts their pointers name.
INSTANTIATE_TEST_SUITE_P(Cases, StructuredValue, ::testing::ValuesIn(kValueCases));

// Runs the catalogue's own defaults through the reader that the table above tests, so a default
// which that reader refuses is caught here.
TEST(StructuredDefaults, CatalogueDefaultsRead) {
  int structured = 0;
  for (const auto& def : contract::settings::catalogue()) {
    if (!is_structured(def.key)) continue;
    ++structured;
    EXPECT_TRUE(read_structured(def.key, def.default_value()).has_value()) << def.key;
  }
  // Without this count the loop could pass by finding no structured key at all. It has to change
  // along with the number of structured keys in the catalogue.
  EXPECT_EQ(structured, 10);
  auto presets = read_snooze_presets(*contract::settings::default_value("snooze.presets"));
  ASSERT_TRUE(presets.has_value());
  EXPECT_EQ(presets->size(), 6u);
  // The default presets carry a label key and no label text of their own.
  for (const auto& p : *presets) {
    EXPECT_FALSE(p.label.has_value()) << p.id;
    EXPECT_TRUE(p.label_key.has_value()) << p.id;
  }
}

TEST(StructuredDefaults, ReadsTheVariantAndItsFields) {
  auto presets = read_snooze_presets(json::parse(kAfterDays));
  ASSERT_TRUE(presets.has_value());
  // The missing minuteOfDay comes back as nullopt and not as 0, which would be a minute of its
  // own.
  EXPECT_EQ(presets->at(0).rule, contract::settings::SnoozeRule(rule::AfterDays{2, std::nullopt}));
  auto local = read_local_model(json::parse(R"({"enabled":true})"));
  ASSERT_TRUE(local.has_value());
  // Absent endpoint and model read as nullopt, which is distinct from the empty model string that
  // the table also accepts.
  EXPECT_EQ(*local, (LocalModelSettings{true, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace orvel::runtime::settings
