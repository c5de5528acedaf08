// AI feature switches, driven by a settings reader over the catalogue defaults with
// per-test overrides.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/contract/ai_features.h"
#include "orvel/contract/settings.h"

namespace {

using nlohmann::json;
using orvel::contract::ai_features::AiFeature;
using orvel::contract::ai_features::auto_track_on;
using orvel::contract::ai_features::calendar_ai_on;
using orvel::contract::ai_features::enabled;
using orvel::contract::ai_features::is_on;
using orvel::contract::ai_features::SettingsReader;
using orvel::contract::ai_features::suggestion_kind_enabled;

// Three tests walk this list: the defaults, the refusals and the master switch. Nothing ties it to
// the enum, so a new enumerator has to be added here by hand or those sweeps pass without trying
// it.
constexpr AiFeature kAllFeatures[] = {
    AiFeature::kCategorize,      AiFeature::kOneLiners,     AiFeature::kTodos,
    AiFeature::kSuggestionKinds, AiFeature::kPrepareDrafts, AiFeature::kReplyOnDemand,
    AiFeature::kProofread,       AiFeature::kTranslate,     AiFeature::kSemanticSearch,
    AiFeature::kContactEnrich,   AiFeature::kKnowledge,     AiFeature::kResearch,
    AiFeature::kWorkflows,       AiFeature::kStyleProfile,  AiFeature::kQuoteFallback,
    AiFeature::kViewsLearning,   AiFeature::kTodosLearning,
};

// Effective values: an override when one is set (a missing key reads as null, as for a
// reader that finds nothing), else the catalogue default. Records every key read.
class Settings {
 public:
  // Setting a key again replaces its earlier value. A null passed here is stored as an override in
  // its own right and does not bring the default back.
  Settings& set(const std::string& key, json value) {
    overrides_[key] = std::move(value);
    return *this;
  }
  // The returned reader holds a pointer to this object, not a copy, so the Settings must outlive
  // it. Readers taken from one object share its overrides and append to the same list of reads.
  SettingsReader reader() {
    return [this](std::string_view key) -> json {
      // Recorded before the lookup, so a key read twice is listed twice, and one found nowhere is
      // listed too. The read order tests rely on both.
      reads_.emplace_back(key);
      if (auto it = overrides_.find(std::string(key)); it != overrides_.end()) return it->second;
      // Reached only when no override exists. A key the catalogue has no default for reads as
      // null.
      return orvel::contract::settings::default_value(key).value_or(json());
    };
  }
  const std::vector<std::string>& reads() const { return reads_; }

 private:
  std::map<std::string, json> overrides_;
  std::vector<std::string> reads_;
};

// Among non-text values, only true itself or an object with true as a direct member counts as on.
// Numbers, arrays and deeper nesting do not: {"a":false,"b":true} is on, {"a":{"b":true}} is off.
// Text is matched exactly against "off", so "Off" and "off " are both on.
TEST(AiFeatures, IsOn) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},
      {"false", false},
      {"null", false},
      {"1", false},
      {"0.5", false},
      {"[true]", false},
      {"{}", false},
      {R"({"a":false,"b":"true","c":1})", false},
      {R"({"a":false,"b":true})", true},
      {R"({"a":{"b":true}})", false},
      {R"({"a":[true]})", false},
      {R"("")", false},
      {R"("off")", false},
      {R"("Off")", true},
      {R"("off ")", true},
      {R"(" ")", true},
      {R"("\u00a0off")", true},
      {R"("weekly")", true},
  };
  for (const auto& [text, on] : cases) EXPECT_EQ(is_on(json::parse(text)), on) << text;
}

// With no override set, what is checked here is the catalogue itself. Changing a default there so
// that a feature starts switched on fails this test.
TEST(AiFeatures, CatalogueDefaults) {
  Settings settings;
  for (AiFeature feature : kAllFeatures) {
    EXPECT_FALSE(enabled(feature, settings.reader())) << static_cast<int>(feature);
  }
  for (const char* kind : {"archive", "snooze", "spam", "trash", "block", "unsubscribe", "rsvp"}) {
    EXPECT_FALSE(suggestion_kind_enabled(kind, settings.reader())) << kind;
  }
  // These two are on by default although the features above are off, because they look for an
  // explicit "off" or false and not for an explicit yes.
  EXPECT_TRUE(auto_track_on(settings.reader()));
  EXPECT_TRUE(calendar_ai_on(settings.reader()));
}

struct FeatureCase {
  const char* name;
  AiFeature feature;
  // Applied in order on top of the defaults. A key not listed keeps its catalogue value, which is
  // how "one-liners without categorize" gets a categorize that is off.
  std::vector<std::pair<std::string, json>> overrides;
  bool expected;
};

// A feature runs when its own switch is on, the feature it needs is on, and the master switch is
// not exactly false. Null or the text "false" in the master switch leaves it on, while a feature's
// own switch set to the number 1 is off.
TEST(AiFeatures, EnabledFollowsOwnSwitchAndRequirements) {
  const FeatureCase cases[] = {
      {"own switch on", AiFeature::kTranslate, {{"ai.translate", true}}, true},
      {"one-liners without categorize", AiFeature::kOneLiners, {{"ai.oneLiners", true}}, false},
      {"one-liners with categorize",
       AiFeature::kOneLiners,
       {{"ai.oneLiners", true}, {"ai.categorize", true}},
       true},
      {"categorize alone does not turn on one-liners",
       AiFeature::kOneLiners,
       {{"ai.categorize", true}},
       false},
      {"todos learning without todos",
       AiFeature::kTodosLearning,
       {{"ai.todosLearning", "weekly"}},
       false},
      {"todos learning with todos",
       AiFeature::kTodosLearning,
       {{"ai.todosLearning", "weekly"}, {"ai.todos", true}},
       true},
      {"views learning monthly",
       AiFeature::kViewsLearning,
       {{"ai.viewsLearning", "monthly"}},
       true},
      {"suggestion kinds with one true entry",
       AiFeature::kSuggestionKinds,
       {{"ai.suggestionKinds", {{"archive", true}, {"snooze", false}}}},
       true},
      {"master switch false",
       AiFeature::kTranslate,
       {{"ai.enabled", false}, {"ai.translate", true}},
       false},
      {"master switch null does not turn off",
       AiFeature::kTranslate,
       {{"ai.enabled", nullptr}, {"ai.translate", true}},
       true},
      {"master switch as text does not turn off",
       AiFeature::kTranslate,
       {{"ai.enabled", "false"}, {"ai.translate", true}},
       true},
      {"own switch as number is off", AiFeature::kResearch, {{"ai.research", 1}}, false},
  };
  for (const FeatureCase& c : cases) {
    // A fresh object for each case keeps the overrides of one row from reaching the next.
    Settings settings;
    for (const auto& [key, value] : c.overrides) settings.set(key, value);
    EXPECT_EQ(enabled(c.feature, settings.reader()), c.expected) << c.name;
  }
}

// A refusal names the one setting a person has to change: the master switch first, then the
// feature's own switch, then the one it needs.
TEST(AiFeatures, ARefusalNamesTheSettingInTheWay) {
  using orvel::contract::ai_features::first_off;
  struct Case {
    AiFeature feature;
    std::vector<std::pair<std::string, json>> overrides;
    const char* in_the_way;
  };
  // The two one-liners rows fix the order. With both switches false the answer is "ai.oneLiners";
  // once that one is true, it moves on to "ai.categorize".
  const Case cases[] = {
      {AiFeature::kSemanticSearch, {}, "ai.semanticSearch"},
      {AiFeature::kTranslate, {{"ai.enabled", false}, {"ai.translate", true}}, "ai.enabled"},
      {AiFeature::kOneLiners, {{"ai.oneLiners", true}, {"ai.categorize", false}}, "ai.categorize"},
      {AiFeature::kOneLiners, {{"ai.oneLiners", false}, {"ai.categorize", false}}, "ai.oneLiners"},
      {AiFeature::kTodosLearning, {{"ai.todosLearning", "weekly"}, {"ai.todos", true}}, ""},
  };
  for (const Case& c : cases) {
    Settings settings;
    for (const auto& [key, value] : c.overrides) settings.set(key, value);
    EXPECT_EQ(first_off(c.feature, settings.reader()), c.in_the_way) << c.in_the_way;
  }
  // Whatever the settings, a feature has a setting in the way exactly when it may not run.
  for (const bool on : {false, true}) {
    Settings settings;
    // The switches are all set before any feature is asked, since a feature may depend on another
    // one's switch.
    for (AiFeature feature : kAllFeatures) {
      settings.set(std::string(orvel::contract::ai_features::setting_key(feature)), on);
    }
    for (AiFeature feature : kAllFeatures) {
      EXPECT_EQ(first_off(feature, settings.reader()).empty(), enabled(feature, settings.reader()))
          << orvel::contract::ai_features::setting_key(feature);
    }
  }
  // Both refusal texts are compared whole, so a change of wording has to be made here as well.
  EXPECT_EQ(orvel::contract::ai_features::off_in_settings(), "this AI feature is off in Settings");
  EXPECT_EQ(orvel::contract::ai_features::account_ai_off(), "ai is disabled for this account");
}

TEST(AiFeatures, EnabledReadsMasterOnceThenTheChain) {
  Settings settings;
  settings.set("ai.todosLearning", "weekly").set("ai.todos", true);
  EXPECT_TRUE(enabled(AiFeature::kTodosLearning, settings.reader()));
  EXPECT_THAT(settings.reads(), testing::ElementsAre("ai.enabled", "ai.todosLearning", "ai.todos"));
}

TEST(AiFeatures, MasterSwitchOffTurnsEverythingOff) {
  Settings settings;
  // Besides the feature switches set below, these overrides would turn on a suggestion kind and
  // both calendar settings, so the master switch is the one thing left to explain a false.
  settings.set("ai.enabled", false)
      .set("ai.suggestionKinds", {{"archive", true}})
      .set("calendar.ai.quickAdd", true)
      .set("calendar.ai.fromMail", "create");
  for (AiFeature feature : kAllFeatures) {
    settings.set(std::string(orvel::contract::ai_features::setting_key(feature)), true);
  }
  for (AiFeature feature : kAllFeatures) EXPECT_FALSE(enabled(feature, settings.reader()));
  EXPECT_FALSE(suggestion_kind_enabled("archive", settings.reader()));
  EXPECT_FALSE(auto_track_on(settings.reader()));
  EXPECT_FALSE(calendar_ai_on(settings.reader()));
}

// The entry must be a boolean true under the exact, case-sensitive kind. A list naming the kind,
// or a bare true for the whole setting, enables nothing.
TEST(AiFeatures, SuggestionKindReadsItsOwnEntry) {
  struct Case {
    const char* kinds;
    const char* kind;
    bool expected;
  };
  const Case cases[] = {
      {R"({"archive":true,"snooze":false})", "archive", true},
      {R"({"archive":true,"snooze":false})", "snooze", false},
      {R"({"archive":true})", "spam", false},
      {R"({"archive":true})", "Archive", false},
      {R"({"archive":"true"})", "archive", false},
      {R"({"archive":1})", "archive", false},
      {R"(["archive"])", "archive", false},
      {R"(true)", "archive", false},
      {R"(null)", "archive", false},
  };
  for (const Case& c : cases) {
    Settings settings;
    // The override replaces the whole object and is not merged with the default, so a kind absent
    // from the row is absent for the reader.
    settings.set("ai.suggestionKinds", json::parse(c.kinds));
    EXPECT_EQ(suggestion_kind_enabled(c.kind, settings.reader()), c.expected)
        << c.kinds << " / " << c.kind;
  }
}

// Tracking stops only when the setting is an object whose "track" is exactly "off". "Off", false,
// or a bare "off" in place of the object leave it on.
TEST(AiFeatures, AutoTrackOffOnlyForExactOff) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"track":"off"})", false},
      {R"({"track":"suggest"})", true},
      {R"({"track":"Off"})", true},
      {R"({"track":false})", true},
      {R"({"archive":"off"})", true},
      {R"({})", true},
      {R"("off")", true},
      {R"(null)", true},
  };
  for (const auto& [autonomy, expected] : cases) {
    Settings settings;
    settings.set("ai.autonomy", json::parse(autonomy));
    EXPECT_EQ(auto_track_on(settings.reader()), expected) << autonomy;
  }
}

// The result is false only when quick add is exactly false and the mail setting is exactly "off".
// Either one holding something else, null included, is enough for true.
TEST(AiFeatures, CalendarAi) {
  struct Case {
    json quick_add;
    json from_mail;
    bool expected;
  };
  const Case cases[] = {
      {true, "off", true},   {false, "suggest", true}, {false, "create", true},
      {false, "off", false}, {nullptr, "off", true},  // only an explicit false turns quick add off
      {false, "OFF", true},  {false, nullptr, true},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.set("calendar.ai.quickAdd", c.quick_add).set("calendar.ai.fromMail", c.from_mail);
    EXPECT_EQ(calendar_ai_on(settings.reader()), c.expected)
        << c.quick_add.dump() << " / " << c.from_mail.dump();
  }
}

TEST(AiFeatures, CalendarAiReadOrder) {
  Settings settings;
  settings.set("calendar.ai.quickAdd", false);
  // The chained set returns the same object, so the reads made through this reader show up in the
  // list checked next.
  EXPECT_FALSE(calendar_ai_on(settings.set("calendar.ai.fromMail", "off").reader()));
  // Each calendar setting is guarded by its own read of the master switch, which gives four reads
  // and not three. The second pair appears because quick add was false.
  EXPECT_THAT(settings.reads(), testing::ElementsAre("ai.enabled", "calendar.ai.quickAdd",
                                                     "ai.enabled", "calendar.ai.fromMail"));

  // With the master switch off neither calendar setting is read.
  Settings master_off;
  master_off.set("ai.enabled", false);
  EXPECT_FALSE(calendar_ai_on(master_off.reader()));
  // Both guards ask the master switch and stop there, hence two reads of the same key.
  EXPECT_THAT(master_off.reads(), testing::ElementsAre("ai.enabled", "ai.enabled"));
}

}  // namespace
