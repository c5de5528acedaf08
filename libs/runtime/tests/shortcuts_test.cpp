// Keyboard shortcuts: the command table, key text parsing, override checks and clashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/runtime/shortcuts.h"

namespace orvel::runtime::shortcuts {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(CommandTable, HoldsEveryCommand) {
  const auto& commands = registry();
  EXPECT_EQ(commands.size(), 250u);
  int shadowing = 0;
  for (const auto& [id, command] : commands) {
    shadowing += command.shadows ? 1 : 0;
    for (const auto& shared : command.shares_keys_with) {
      EXPECT_TRUE(commands.contains(shared)) << id << " shares with " << shared;
    }
    for (const auto& [preset, keys] : command.keys) {
      for (const auto& key : keys) EXPECT_TRUE(parse_shortcut(key)) << id << " " << key;
    }
  }
  EXPECT_EQ(shadowing, 49);
  EXPECT_EQ(commands.at("go.inbox").keys.at("gmail"), (std::vector<std::string>{"Mod+2", "G I"}));
  EXPECT_EQ(commands.at("thread.reply").keys.at("orvel"), (std::vector<std::string>{"Shift+R"}));
}

std::optional<KeyChord> chord(const std::string& text) {
  auto parsed = parse_shortcut(text);
  if (!parsed || parsed->size() != 1) return std::nullopt;
  return parsed->front();
}

struct SameCase {
  const char* a;
  const char* b;
  bool same;
};

class SameChord : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameChord, ComparesAsPressed) {
  auto a = chord(GetParam().a);
  auto b = chord(GetParam().b);
  ASSERT_TRUE(a && b) << GetParam().a << " / " << GetParam().b;
  EXPECT_EQ(same_chord(*a, *b), GetParam().same) << GetParam().a << " / " << GetParam().b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameChord,
    ::testing::Values(SameCase{"Cmd+K", "Ctrl+K", true}, SameCase{"Cmd+Ctrl+K", "Cmd+K", true},
                      SameCase{"Alt+K", "K", false}, SameCase{"Shift+/", "/", true},
                      SameCase{"Shift+1", "!", true}, SameCase{"1", "!", false},
                      SameCase{"?", "/", false}, SameCase{"f5", "F5", true},
                      SameCase{"Shift+K", "K", false}, SameCase{"esc", "Escape", true},
                      SameCase{"option+up", "Alt+ArrowUp", true},
                      SameCase{"Ctrl+Shift+1", "Meta+!", true}, SameCase{"Shift++", "+", true},
                      SameCase{"Shift+=", "+", false}));

TEST(ParseShortcut, AcceptsAndRefuses) {
  for (const char* valid :
       {"E", "Mod+Shift+Enter", "G I", "* A", "Ctrl++", "+", "Mod+\\", "F12", "a b c", "Mod+,"}) {
    EXPECT_TRUE(parse_shortcut(valid)) << valid;
  }
  for (const char* invalid :
       {"", "Ctrl + K", "F13", "F0", "F01", "Ctrl", "Ctrl+", "Hyper+K", "Shift+Shift+K",
        "Cmd+Meta+K", "a b c d", "é", "++", "PgUp", "Ctrl+++", "Mod+Cmd+K"}) {
    EXPECT_FALSE(parse_shortcut(invalid)) << invalid;
  }
  auto plus = chord("Ctrl++");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->character, '+');
  EXPECT_TRUE(plus->ctrl);
}

// Key names are lower-cased by Unicode rules (the Kelvin sign is a capital K), modifiers by
// ASCII only; chords part at any Unicode white space.
TEST(ParseShortcut, KeyNamesLowerUnicodeAndChordsSplitAtAnySpace) {
  struct Case {
    const char* text;
    std::vector<std::string> codes;  // empty: invalid
  };
  const Case cases[] = {
      {"Bac\u212Aspace", {"Backspace"}},
      {"Mod+PAGEDOWN", {"PageDown"}},
      {"\u212A", {}},
      {"Shift+\u212A", {}},
      {"G\u00a0I", {"KeyG", "KeyI"}},
      {"G\u3000I", {"KeyG", "KeyI"}},
      {"G\u2028I\u0085S", {"KeyG", "KeyI", "KeyS"}},
      {"\tE\f", {"KeyE"}},
      {"G\u200bI", {}},
      {"G\u1680I\u202fS", {"KeyG", "KeyI", "KeyS"}},
      {"G\x1fI", {}},
      {"SHIFT+e", {"KeyE"}},
      {"\u017Fhift+E", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    std::vector<std::string> codes;
    if (parsed) {
      for (const auto& one : *parsed) codes.push_back(one.code);
    }
    EXPECT_EQ(codes, c.codes) << c.text;
  }
}

TEST(ValidateOverrides, GivesTheFirstProblem) {
  auto check = [](const char* text) { return validate_overrides(json::parse(text)).value_or(""); };
  EXPECT_EQ(check(R"({"thread.archive":[]})"), "");
  EXPECT_EQ(check(R"({"thread.archive":"Mod+E"})"), "");
  EXPECT_EQ(check(R"({"no.such":5})"), "unknown_command");
  EXPECT_EQ(check(R"({"thread.archive":[1]})"), "invalid_shortcut");
  EXPECT_EQ(check(R"({"thread.archive":["A","B","C","D","E","F","G","H","I"]})"),
            "invalid_shortcut");
  const std::string long_key = "Ctrl+K" + std::string(54, ' ') + "Alt+K";  // 65 bytes
  EXPECT_EQ(validate_overrides(json{{"thread.archive", {long_key}}}).value_or(""),
            "invalid_shortcut");
  EXPECT_EQ(check(R"({"thread.archive":["F13"]})"), "invalid_shortcut");
  const std::string longest = "Ctrl+K" + std::string(53, ' ') + "Alt+K";  // 64 bytes
  EXPECT_EQ(validate_overrides(json{{"thread.archive", {longest}}}).value_or(""), "");
  // Members are judged in key order; the first that fails decides.
  EXPECT_EQ(check(R"({"thread.archive":[1],"a.unknown":["E"]})"), "unknown_command");
  EXPECT_EQ(check(R"({"thread.archive":[1],"z.unknown":["E"]})"), "invalid_shortcut");
}

ShortcutConflict dup(const char* a, const char* b) { return {a, b, ConflictKind::kDuplicate}; }
ShortcutConflict prefix(const char* a, const char* b) { return {a, b, ConflictKind::kPrefix}; }

TEST(Conflicts, OnlyThoseAnOverrideCauses) {
  EXPECT_THAT(conflicts("orvel", json::object()), IsEmpty());
  EXPECT_THAT(conflicts("orvel", json{{"thread.archive", {"Mod+K"}}}),
              Contains(dup("app.palette", "thread.archive")));
  EXPECT_THAT(conflicts("orvel", json{{"sort.assign1", {"2"}}}),
              Contains(dup("sort.assign1", "sort.assign2")));
  EXPECT_THAT(conflicts("orvel", json{{"gate.approve1", {"X"}}}),
              Contains(dup("gate.approve1", "gate.block")));
  EXPECT_THAT(conflicts("orvel", json{{"gate.approve1", {"E"}}}),
              Not(Contains(dup("gate.approve1", "thread.archive"))));
  EXPECT_THAT(conflicts("orvel", json{{"thread.archive", "Mod+K"}}),
              Contains(dup("app.palette", "thread.archive")));  // one key text, no array
  EXPECT_THAT(conflicts("orvel", json{{"thread.spam", {"!"}}}), IsEmpty());
  // An override that is no list of key texts leaves its command without keys.
  EXPECT_THAT(conflicts("orvel", json{{"thread.archive", {"Mod+K"}}, {"app.palette", {1}}}),
              IsEmpty());
  EXPECT_THAT(conflicts("orvel", json{{"thread.archive", {"Mod+K"}}, {"app.palette", 7}}),
              IsEmpty());
  EXPECT_THAT(conflicts("orvel", json{{"thread.close", {"Escape"}}}),
              Not(Contains(dup("list.clearSelection", "thread.close"))));
  // The more specific command's shadowing excuses a duplicate whichever side is overridden;
  // a prefix is never excused.
  EXPECT_EQ(conflicts("orvel", json{{"thread.archive", {"X"}}}),
            (std::set<ShortcutConflict>{dup("list.toggleSelect", "thread.archive")}));
  EXPECT_THAT(conflicts("orvel", json{{"gate.block", {"E I"}}}),
              Contains(prefix("gate.block", "thread.archive")));
}

// Which scopes are compared, which side's shadowing counts, and that a shared key must be
// listed on both sides: one override each, with every clash it causes.
TEST(Conflicts, ScopesShadowsAndSharedKeysDecideWhatIsReported) {
  struct Case {
    const char* preset;
    const char* command;
    const char* keys;
    std::set<ShortcutConflict> found;
  };
  const Case cases[] = {
      // review is compared with list but not with gated (gate.block is also X).
      {"orvel", "review.acceptMany", "X", {dup("list.toggleSelect", "review.acceptMany")}},
      {"orvel", "gate.block", "Shift+Y", {}},
      // A scope without shadowing clashes with the global key it takes.
      {"orvel", "onboarding.next", "Space", {dup("attachment.quickLook", "onboarding.next")}},
      // calendar shadows the global Escape, never its own scope's.
      {"orvel", "calendar.today", "Escape", {dup("calendar.closePanel", "calendar.today")}},
      // Each names the draft commands, not the other: only a pair listed both ways is excused.
      {"orvel", "ai.sendReply", "Mod+Shift+Enter", {dup("ai.sendReply", "ai.sendReplyArchive")}},
      // Shadowing never excuses a prefix.
      {"gmail",
       "calendar.today",
       "G",
       {prefix("calendar.today", "go.allMail"), prefix("calendar.today", "go.calendar"),
        prefix("calendar.today", "go.drafts"), prefix("calendar.today", "go.inbox"),
        prefix("calendar.today", "go.pinned"), prefix("calendar.today", "go.sent")}},
      // Shift+8 is pressed as "*".
      {"gmail",
       "thread.archive",
       "Shift+8",
       {prefix("list.clearSelection", "thread.archive"),
        prefix("list.selectAll", "thread.archive")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflicts(c.preset, json{{c.command, {c.keys}}}), c.found)
        << c.preset << " " << c.command << " " << c.keys;
  }
}

TEST(Conflicts, PrefixesUnderThePreset) {
  auto found = conflicts("gmail", json{{"go.back", {"G"}}});
  EXPECT_THAT(found, Contains(prefix("go.back", "go.inbox")));
  EXPECT_THAT(found, Contains(prefix("go.allMail", "go.back")));
  // Under "orvel" nothing starts with G.
  EXPECT_THAT(conflicts("orvel", json{{"go.back", {"G"}}}), IsEmpty());
  // An unknown preset counts as "orvel".
  EXPECT_EQ(conflicts("mine", json{{"go.back", {"G"}}}),
            conflicts("orvel", json{{"go.back", {"G"}}}));
}

}  // namespace
}  // namespace orvel::runtime::shortcuts
