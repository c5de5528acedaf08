// The settings catalogue: rows, defaults, lookup, the kind check and the base-URL check.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/contract/settings.h"

namespace {

using nlohmann::json;
using orvel::contract::settings::catalogue;
using orvel::contract::settings::default_value;
using orvel::contract::settings::find;
using orvel::contract::settings::orvel_base_url_ok;
using orvel::contract::settings::SettingDef;
using orvel::contract::settings::SettingKind;

// Checks the settings catalogue from four sides: its rows as a whole, single rows found by key,
// the values a row accepts, and the base-URL check. Tests over the whole catalogue derive what
// must hold from each row's own kind and key. The others reach a row through this helper, which
// dereferences what find returns and so must be given a key that exists. Larger sets of
// expectations are tables of input and verdict run by one loop, and no test depends on another
// having run.
const SettingDef& row(std::string_view key) {
  const SettingDef* def = find(key);
  EXPECT_NE(def, nullptr) << key;
  return *def;
}

// Dotted lower camel case: two or more segments, each a lower-case letter followed by
// letters and digits.
bool well_formed_key(std::string_view key) {
  std::size_t segments = 0;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing dot yields one more, empty segment. For "layout."
  // the first segment ends at 6, start becomes 7, which equals the size, and the empty segment is
  // refused. After a last segment without a dot, start is size + 1 and the loop ends.
  while (start <= key.size()) {
    // find returns npos when no dot is left; the minimum turns that into the end of the key.
    const std::size_t end = std::min(key.find('.', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    // The cast is needed because std::islower is undefined for negative char values. A leading
    // digit is refused here too, as in "2fa.enabled".
    if (segment.empty() || !std::islower(static_cast<unsigned char>(segment.front()))) return false;
    for (char c : segment) {
      // Capitals are allowed after the first character, as in "baseUrl"; a hyphen is not.
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    ++segments;
    start = end + 1;
  }
  // A single word such as "layout" passes the loop with one segment and is refused here.
  return segments >= 2;
}

TEST(SettingsCatalogue, HoldsEveryKeyOnceAndFindsIt) {
  std::set<std::string_view> keys;
  for (const SettingDef& def : catalogue()) {
    EXPECT_TRUE(well_formed_key(def.key)) << def.key;
    EXPECT_TRUE(keys.insert(def.key).second) << "duplicate " << def.key;
    // Compares addresses: find must return the catalogue's own row, not a copy.
    EXPECT_EQ(find(def.key), &def) << def.key;
  }
  // Shows that the helper can say no, so its use in the loop above means something. The keys cover
  // a lone segment, empty segments at either end and in the middle, a capital or digit in front,
  // and a hyphen.
  for (std::string_view key : {"layout", "layout.", ".layout", "Layout.theme", "layout.th-eme",
                               "layout..theme", "2fa.enabled"}) {
    EXPECT_FALSE(well_formed_key(key)) << key;
  }
}

// Each row must be internally consistent: its default parses and satisfies its own kind,
// bounds and allowed values, and the flags follow the catalogue's invariants.
TEST(SettingsCatalogue, EveryRowIsConsistent) {
  for (const SettingDef& def : catalogue()) {
    SCOPED_TRACE(std::string(def.key));
    // With exceptions turned off, malformed text yields a discarded value, so the failure is
    // reported under this row's key instead of being thrown.
    const json parsed = json::parse(def.default_json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(def.default_value(), parsed);
    if (def.key == "general.downloadsDir") {
      // No directory chosen until the user picks one.
      EXPECT_TRUE(parsed.is_null());
    } else {
      EXPECT_TRUE(def.accepts(parsed)) << parsed.dump();
    }
    EXPECT_TRUE(def.global);
    // No row may be set per contact, although the row type has a flag for it.
    EXPECT_FALSE(def.contact);
    const bool number = def.kind == SettingKind::kNumber;
    // Equality with number works both ways: a number row without a bound fails, and so does any
    // other row that has one.
    EXPECT_EQ(def.min.has_value(), number);
    EXPECT_EQ(def.max.has_value(), number);
    if (number) {
      // Only this direction is checked; a row of another kind with editor 3 would pass here.
      EXPECT_EQ(def.editor, 3);
    }
    if (def.kind == SettingKind::kBool) {
      EXPECT_EQ(def.editor, 0);
    }
    if (def.kind == SettingKind::kChoice) {
      EXPECT_FALSE(def.allowed.empty());
    }
    // shortcuts.preset is a kString row that nevertheless lists its built-in names, so it is left
    // out of this rule.
    if (def.kind != SettingKind::kChoice && def.key != "shortcuts.preset") {
      EXPECT_TRUE(def.allowed.empty());
    }
    EXPECT_LE(def.editor, 11);
    EXPECT_LE(def.section, 15);
    // Section numbers go up to 15, but a row may not use 5, 7 or 9.
    EXPECT_NE(def.section, 5);
    EXPECT_NE(def.section, 7);
    EXPECT_NE(def.section, 9);
    EXPECT_FALSE(def.consumers.empty());
  }
}

TEST(SettingsCatalogue, DefaultsOfNamedKeys) {
  EXPECT_EQ(row("views.defaultInbox").default_value(), json("primary"));
  EXPECT_TRUE(row("general.downloadsDir").default_value().is_null());
  const json thresholds = row("ai.thresholds").default_value();
  // Stops here if the default is no object, because at() below would throw.
  ASSERT_TRUE(thresholds.is_object());
  EXPECT_EQ(thresholds.size(), 7u);
  EXPECT_DOUBLE_EQ(thresholds.at("spam").get<double>(), 0.85);
  EXPECT_DOUBLE_EQ(thresholds.at("primary").get<double>(), 0.0);
  EXPECT_EQ(row("snooze.presets").default_value().size(), 6u);
  EXPECT_EQ(row("track.presets").default_value(), json::parse("[1,3,7]"));
  EXPECT_EQ(default_value("layout.theme"), json("system"));
  // An unknown key gives no value at all, which differs from general.downloadsDir, whose default
  // exists and is JSON null.
  EXPECT_EQ(default_value("no.such.key"), std::nullopt);
}

TEST(SettingsCatalogue, OutsideEndpointDefaults) {
  const json base = row("orvel.baseUrl").default_value();
  ASSERT_TRUE(base.is_string());
  // Only the form is checked, so the default host can change without touching this test.
  EXPECT_TRUE(orvel_base_url_ok(base.get<std::string>()));
  const std::string tsa = row("notarize.tsaUrl").default_value().get<std::string>();
  EXPECT_TRUE(tsa.starts_with("https://"));
  // This URL carries a path, which orvel_base_url_ok refuses, as the /v1 case below shows. It is
  // therefore checked by its two ends.
  EXPECT_TRUE(tsa.ends_with("/tsr"));
}

TEST(SettingsCatalogue, LookupIsExactAndCaseSensitive) {
  EXPECT_NE(find("layout.theme"), nullptr);
  // Near misses: find must not trim blanks, fold case, or match a prefix or a longer key.
  for (std::string_view key : {"Layout.theme", "layout.Theme", "layout.theme ", " layout.theme",
                               "layout", "", "layout.theme.x"}) {
    EXPECT_EQ(find(key), nullptr) << key;
  }
}

TEST(SettingsCatalogue, Scopes) {
  EXPECT_TRUE(row("account.color").account);
  EXPECT_FALSE(row("layout.theme").account);
  EXPECT_TRUE(row("sync.checkCustomSeconds").account);
  EXPECT_TRUE(row("ai.budget.dailyUsd").account);
  // Its neighbour ai.budget.dailyUsd can be set per account and this one cannot, so the scope
  // belongs to the row and not to the key's prefix.
  EXPECT_FALSE(row("ai.budget.composeShare").account);
  // What lies under "account." describes one account and is always set per account.
  for (const SettingDef& def : catalogue()) {
    // The reverse does not hold: sync.checkCustomSeconds is set per account without this prefix.
    if (def.key.starts_with("account.")) {
      EXPECT_TRUE(def.account) << def.key;
    }
  }
}

TEST(SettingsCatalogue, ChoiceAllowedValuesInOrder) {
  // ElementsAre also fixes the order, so moving a value within the row fails.
  EXPECT_THAT(row("sync.checkMode").allowed, testing::ElementsAre("instant", "1m", "5m", "custom"));
  EXPECT_THAT(row("shortcuts.preset").allowed,
              testing::ElementsAre("orvel", "gmail", "superhuman"));
  EXPECT_EQ(row("shortcuts.preset").kind, SettingKind::kString);
  EXPECT_EQ(row("home.emptyHeadline").default_value(), json("Suspiciously quiet"));
}

struct AcceptCase {
  std::string_view key;
  // JSON text, so a string needs its own quotes inside the literal: "\"1\"" is a string, "1" a
  // number.
  const char* value;
  bool accepted;
};

TEST(SettingsCatalogue, AcceptsByKindBoundsAndAllowedValues) {
  // Numbers are judged by value, not spelling: 14.0, 1e2 and -0.0 are whole, 14.5 is not, and -0.0
  // is not below a minimum of 0. 1e300 is whole but far out of range. 18446744073709551615 is 2^64
  // - 1, which fits an unsigned 64-bit integer but not a signed one, so it must be refused without
  // first wrapping to -1.
  const AcceptCase cases[] = {
      // Bool refuses everything but a boolean.
      {"layout.avatars", "false", true},
      {"layout.avatars", "\"true\"", false},
      {"layout.avatars", "1", false},
      {"layout.avatars", "null", false},
      // String takes any string, the empty one included.
      {"account.color", "\"\"", true},
      {"account.color", "\"#ff0000\"", true},
      {"account.color", "7", false},
      // Number: inclusive bounds, whole numbers unless the key takes fractions.
      {"reading.textSize", "12", true},
      {"reading.textSize", "18", true},
      {"reading.textSize", "11", false},
      {"reading.textSize", "19", false},
      {"reading.textSize", "14.5", false},
      {"reading.textSize", "14.0", true},
      {"reading.textSize", "\"14\"", false},
      {"layout.previewLines", "0", true},
      {"layout.previewLines", "-1", false},
      {"sync.checkCustomSeconds", "86400", true},
      {"sync.checkCustomSeconds", "86401", false},
      {"ai.budget.dailyUsd", "2.5", true},
      {"ai.budget.dailyUsd", "0", true},
      {"ai.budget.dailyUsd", "1000", true},
      {"ai.budget.dailyUsd", "1000.01", false},
      {"ai.budget.dailyUsd", "-0.5", false},
      {"ai.budget.composeShare", "0.25", true},
      {"ai.budget.composeShare", "1.5", false},
      {"ai.budget.composeShare", "1e0", true},
      {"proof.oldThreadDays", "1e300", false},
      {"proof.oldThreadDays", "18446744073709551615", false},
      // A whole number written with an exponent or as negative zero is still whole and in range.
      {"proof.oldThreadDays", "1e2", true},
      {"layout.previewLines", "-0.0", true},
      // Choice: exact, case-sensitive.
      {"layout.theme", "\"dark\"", true},
      {"layout.theme", "\"Dark\"", false},
      {"layout.theme", "\"\"", false},
      {"layout.theme", "[\"dark\"]", false},
      {"home.trackingWindow", "\"3d\"", true},
      // String rows with built-in values still take other strings.
      {"shortcuts.preset", "\"mine\"", true},
      // StringList: an array of non-empty strings.
      {"calendar.timeZones", "[]", true},
      {"calendar.timeZones", "[\"Europe/Berlin\"]", true},
      {"calendar.timeZones", "[\"\"]", false},
      {"calendar.timeZones", "[1]", false},
      {"calendar.timeZones", "\"Europe/Berlin\"", false},
      // NumberList: non-empty, each 1..365.
      {"track.presets", "[1,365]", true},
      {"track.presets", "[]", false},
      {"track.presets", "[0]", false},
      {"track.presets", "[366]", false},
      {"track.presets", "[\"3\"]", false},
      // Map: objects. Record and RecordList: objects (or arrays of objects) that their
      // declared record type reads.
      {"ai.models", "{}", true},
      {"ai.models", "[]", false},
      {"ai.local", "{\"enabled\":true}", true},
      {"ai.local", "{}", false},
      {"ai.local", "{\"enabled\":\"yes\"}", false},
      {"ai.local", "[true,null,null]", false},
      {"ai.local", "true", false},
      {"home.blocks", "[]", true},
      {"home.blocks", "[{\"id\":\"todo\",\"visible\":false}]", true},
      {"home.blocks", "[{\"id\":\"todo\"}]", false},
      {"home.blocks", "[{\"id\":\"todo\",\"visible\":true,\"column\":null,\"width\":2}]", true},
      {"home.blocks", "[{\"id\":\"todo\",\"visible\":true,\"column\":3}]", false},
      {"ai.local", "{\"enabled\":false,\"endpoint\":null,\"model\":\"m\",\"extra\":[]}", true},
      {"snooze.presets",
       "[{\"id\":\"x\",\"label\":null,\"rule\":{\"type\":\"afterDays\",\"days\":2,\"minuteOfDay\":"
       "480}}]",
       true},
      {"snooze.presets", "[{\"id\":\"x\",\"rule\":{\"type\":\"someday\"}}]", false},
      {"shortcuts.customPresets", "[{\"name\":\"mine\",\"bindings\":{\"thread.archive\":[\"e\"]}}]",
       true},
      {"shortcuts.customPresets", "[{\"name\":\"mine\",\"bindings\":{\"thread.archive\":\"e\"}}]",
       false},
      {"home.blocks", "{}", false},
      {"snooze.presets", "[1]", false},
      {"snooze.presets", "[{\"id\":\"x\"}]", false},
      {"toolbar.bulk", "{\"key\":[],\"secondary\":[],\"overflow\":[]}", true},
      {"toolbar.bulk", "{\"key\":\"thread.archive\"}", false},
      {"ai.customSelectionActions", "[{}]", false},
      {"shortcuts.customPresets", "[[]]", false},
      // No record type of its own: only its object shape is checked.
      {"calendar.reminders", "{}", true},
      {"calendar.reminders", "[]", false},
  };
  // Among the record rows, ai.local refuses {} because enabled is missing, yet tolerates the
  // unknown key extra. A record given as an array of its values, [true,null,null], is refused.
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // The verdict is compared, so a value wrongly accepted fails just like one wrongly refused.
    // Unlike the tolerant parse above, this one throws on malformed text.
    EXPECT_EQ(row(c.key).accepts(json::parse(c.value)), c.accepted);
  }
  // Values built in code rather than parsed can be non-finite.
  for (double odd : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    // JSON text has no spelling for these. Each comparison with NaN is false, so a test for "below
    // min or above max" alone would let it through.
    EXPECT_FALSE(row("ai.budget.dailyUsd").accepts(json(odd)));
    EXPECT_FALSE(row("track.presets").accepts(json::array({odd})));
  }
}

TEST(SettingsCatalogue, BaseUrlCheck) {
  // Plain http passes only for localhost and one loopback address, spelled exactly; https takes
  // other hosts too. One closing slash is allowed, but no further path, query or user part. A port
  // has at most five digits and lies in 1 to 65535: 08080 reads as 8080 and passes, 00000 is zero
  // and fails, 123456 is too long. A host label may end with a hyphen but not begin with one, and
  // no label may be empty, which also rules out a trailing dot.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://", false},
      {"http://", false},
      {"https://a", true},
      {"https://api.example.com", true},
      {"https://api.example.com/", true},
      {"https://api.example.com//", false},
      {"https://api.example.com/v1", false},
      {"https://api.example.com?x=1", false},
      {"https://user@api.example.com", false},
      {"https://[::1]", false},
      {"https://[::1]:8080", false},
      {"https://bücher.example", false},
      {"HTTPS://api.example.com", false},
      {"ftp://api.example.com", false},
      {"api.example.com", false},
      {"http://api.example.com", false},
      {"http://localhost", true},
      {"http://localhost:8080/", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.2", false},
      {"http://LOCALHOST", false},
      {"https://localhost:443", true},
      {"https://host:0", false},
      {"https://host:65535/", true},
      {"https://host:65536", false},
      {"https://host:", false},
      {"https://host:123456", false},
      {"https://host:08080", true},
      {"https://host:+80", false},
      {"https://:443", false},
      {"https://-host.example", false},
      {"https://host-.example", true},
      {"https://host.example.", false},
      {"https://.host.example", false},
      {"https://host..example", false},
      {"https://host_name.example", false},
      {"https://host name", false},
      // The port is what follows the last ":"; a colon left in the host is no host character.
      {"https://host:1:2", false},
      {"https://host/:80", false},
      {"https://host:00000", false},
      {"https:///", false},
      {"http://localhost.", false},
      {"http://127.0.0.1:65535/", true},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(orvel_base_url_ok(url), ok) << url;

  const std::string long_label(253, 'a');
  // The host may have 253 characters and no more. It is one single label here, so no shorter limit
  // applies to a label by itself.
  EXPECT_TRUE(orvel_base_url_ok("https://" + long_label));
  EXPECT_FALSE(orvel_base_url_ok("https://" + long_label + "a"));
}

}  // namespace
