// The notification policy on a real encrypted database, over the recording shell and
// notifier: the rules of decide, the delivery memory, titles, bodies, the routes file and
// what a click or button does.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/runtime/notify.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/recording_shell.h"

namespace orvel::runtime::notify {
namespace {

using kernel::ErrorCode;
using kernel::Notification;
using runtime::testing::RefusalIs;
using runtime::testing::TempDb;
using ::testing::ElementsAre;
using K = NotificationKind;

// Fills in just enough to pass through notify unchanged: "t" is not a known title key, so it is
// shown as it stands, and the non-empty body "b" keeps the thread summary lookup out of play. The
// link stays unset, so tests that need a target set it themselves.
Notification note(K kind, std::string key, std::optional<std::int64_t> account = std::nullopt) {
  Notification n;
  n.kind = kind;
  n.identifier = std::move(key);
  n.account = account;
  n.title = "t";
  n.body = "b";
  return n;
}

// Reads in binary, so comparisons see the exact bytes on disk. A file that cannot be opened gives
// an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shared ground for the tests that need a database: accounts 1 and 2 are ordinary, 3 is already
// being removed. The notifier, shell and clock belong to the fixture, not to a policy, so they
// keep their records and time when a test builds a second policy.
class Policy : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.add_account(1);
    db_.add_account(2);
    db_.add_account(3, 0, "removing");
  }

  // Each call builds a new policy over the same database, routes file and clock, which is how the
  // tests play a restart: the delivery memory starts empty and the routes come from the file. A
  // test that seeds the file must therefore write it before calling this. attach() is what lets
  // notifier_->act reach the policy.
  std::shared_ptr<NotifyPolicy> make() {
    auto made = NotifyPolicy::over_db(notifier_, shell_, clock_, db_.db())
                    ->with_targets_file(db_.dir() / "notification-targets.json");
    made->attach();
    return made;
  }

  // Loads the switches inside a read on the database. A failure of load_prefs marks the test as
  // failed and yields default NotifyPrefs, so the caller still gets a value to go on with.
  NotifyPrefs prefs() {
    auto loaded = db_.db().read([](const store::Connection& conn) {
      auto p = load_prefs(conn);
      EXPECT_TRUE(p.has_value());
      return std::expected<NotifyPrefs, store::StoreError>(p ? *p : NotifyPrefs{});
    });
    return *loaded;
  }

  // Keys in the order they reached the notifier, repeats included. The recorder also lists a
  // notification it was told to refuse, so an entry here means the policy passed it on, not that
  // it was accepted.
  std::vector<std::string> shown_keys() const {
    std::vector<std::string> keys;
    for (const auto& n : notifier_->shown()) keys.push_back(n.identifier);
    return keys;
  }

  TempDb db_;
  std::shared_ptr<orvel::testing::RecordingNotifier> notifier_ =
      std::make_shared<orvel::testing::RecordingNotifier>();
  std::shared_ptr<orvel::testing::RecordingShell> shell_ =
      std::make_shared<orvel::testing::RecordingShell>();
  // Tests that need an absolute moment repeat this starting value, in milliseconds. Time moves
  // only through advance() and set(), so consecutive notify calls happen at the same instant.
  std::shared_ptr<kernel::ManualClock> clock_ =
      std::make_shared<kernel::ManualClock>(1'700'000'000'000);
};

// The switches as the store holds them: the catalogue default, a global override, an
// account's own override and an account whose notifications are off.
TEST_F(Policy, PrefsComeFromTheStoredSwitchesOverTheCatalogue) {
  db_.put("global", "notifications.kinds", R"({"urgent":false,"otp":"yes"})");
  db_.put("account:1", "notifications.kinds", R"({"urgent":true})");
  db_.put("account:2", "notifications.enabled", "false");
  // Settings are stored as JSON text, so the inner quotes make this a valid JSON string. It is the
  // type that is wrong here, not the syntax.
  db_.put("global", "notifications.respectFocus", "\"maybe\"");
  const NotifyPrefs p = prefs();
  EXPECT_FALSE(p.kinds.at("urgent"));
  EXPECT_TRUE(p.kinds.at("otp"));    // a member that is not a boolean is skipped
  EXPECT_FALSE(p.kinds.at("vip"));   // off by default
  EXPECT_TRUE(p.respect_focus);      // a value that is not a boolean counts as on
  ASSERT_EQ(p.accounts.size(), 2u);  // the account being removed is left out
  EXPECT_TRUE(p.accounts.at(1).enabled);
  // The account's map holds only its own overrides, not a merged view: otp and vip are absent.
  // Falling back to the global switches is left to decide.
  EXPECT_EQ(p.accounts.at(1).kinds, (std::map<std::string, bool>{{"urgent", true}}));
  EXPECT_FALSE(p.accounts.at(2).enabled);
  EXPECT_TRUE(p.accounts.at(2).kinds.empty());
}

// Calls decide directly with hand-made memories, so each boundary can be hit to the millisecond
// without a policy or a clock. The order of the rules matters: account 2 has both its
// notifications and vip off, and the answer must be kAccountOff.
TEST_F(Policy, DecideAppliesTheFirstRuleThatMatches) {
  db_.put("global", "notifications.kinds", R"({"urgent":false})");
  db_.put("account:1", "notifications.kinds", R"({"urgent":true})");
  db_.put("account:2", "notifications.enabled", "false");
  const NotifyPrefs p = prefs();
  constexpr TimeMs kNow = 10'000'000;
  // Last delivery by key. The repeat window is 3,600,000 ms with an open end: a gap of 3,599,999
  // is still a duplicate, a gap of exactly 3,600,000 is not.
  const std::map<std::string, TimeMs> recent = {{"seen:1", kNow - 3'599'999},
                                                {"old:1", kNow - 3'600'000}};
  // Last delivery by kind, with a window of 10,000 ms, also open at the end. vip at 9,999 is
  // inside and track_reply at 10,000 is outside. otp at 1 ms is well inside, yet must still be
  // delivered because codes are exempt.
  const std::map<std::string, TimeMs> coalescing = {
      {"vip", kNow - 9'999}, {"track_reply", kNow - 10'000}, {"otp", kNow - 1}};
  struct Case {
    const char* what;
    Notification n;
    bool time_sensitive;
    Verdict want;
  };
  // Account 1 turns urgent on over the global "off". Account 3 is left out of the loaded accounts,
  // so its notification is judged as one without an account and meets the global switch.
  const Case cases[] = {
      {"account off, even with its kind off", note(K::kVip, "a", 2), false, Verdict::kAccountOff},
      {"kind off globally", note(K::kUrgent, "a"), false, Verdict::kKindOff},
      {"kind on by the account's own switch", note(K::kUrgent, "a", 1), false,
       Verdict::kDeliverActive},
      {"an account being removed follows the global switch", note(K::kUrgent, "a", 3), false,
       Verdict::kKindOff},
      {"vip off by default", note(K::kVip, "a"), false, Verdict::kKindOff},
      {"duplicate under an hour", note(K::kSendFailed, "seen:1"), false, Verdict::kDuplicate},
      {"no duplicate at an hour", note(K::kSendFailed, "old:1"), false, Verdict::kDeliverActive},
      {"codes are never coalesced", note(K::kOtp, "otp:5"), false, Verdict::kDeliverActive},
      {"not coalesced at ten seconds", note(K::kTrackReply, "x"), false, Verdict::kDeliverPassive},
      {"send_unknown is active", note(K::kSendUnknown, "x"), false, Verdict::kDeliverActive},
      {"reauth is active", note(K::kReauth, "x"), false, Verdict::kDeliverActive},
      {"sync_error is active", note(K::kSyncError, "x"), false, Verdict::kDeliverActive},
      {"approvals are active", note(K::kApprovalRequested, "x"), false, Verdict::kDeliverActive},
      {"no-reply is passive", note(K::kTrackNoReply, "x"), false, Verdict::kDeliverPassive},
      {"snooze return is passive", note(K::kSnoozeReturn, "x"), false, Verdict::kDeliverPassive},
      {"to-do reminders are passive", note(K::kTodoReminder, "x"), false, Verdict::kDeliverPassive},
      {"urgent respects focus", note(K::kUrgent, "x", 1), true, Verdict::kDeliverActive},
  };
  for (const auto& c : cases) {
    // Comparing the texts makes a failure print the name of the verdict.
    EXPECT_EQ(verdict_text(decide(p, c.n, kNow, recent, coalescing, c.time_sensitive)),
              verdict_text(c.want))
        << c.what;
  }
  // With vip on for the account, a recent vip delivery coalesces the next.
  NotifyPrefs vip_on = p;
  // vip was last delivered 9,999 ms ago, but in the table above the kind switch stopped it first.
  // Only with the kind switched on does the check get as far as the coalescing rule.
  vip_on.accounts.at(1).kinds["vip"] = true;
  EXPECT_EQ(decide(vip_on, note(K::kVip, "x", 1), kNow, recent, coalescing, false),
            Verdict::kCoalesced);
  // Time-sensitive only with the switch on and focus not respected.
  NotifyPrefs unfocused = p;
  unfocused.respect_focus = false;
  // Both conditions are needed: the table's "urgent respects focus" case also passes true for the
  // last argument and gets kDeliverActive, because respect_focus is on there.
  EXPECT_EQ(decide(unfocused, note(K::kUrgent, "x", 1), kNow, recent, coalescing, true),
            Verdict::kDeliverTimeSensitive);
  EXPECT_EQ(verdict_text(Verdict::kDeliverTimeSensitive), "Deliver(TimeSensitive)");
}

// Deliveries remembered at one end of the clock and a notice at the other: the time between
// stops at the end, so a delivery long ago is neither a repeat nor part of a burst.
TEST_F(Policy, DeliveriesAtTheFarEndOfTheClockAreLongAgo) {
  // Nothing is stored here, so these are the catalogue defaults, under which send_failed and
  // track_reply are on.
  const NotifyPrefs p = prefs();
  // The gap from kFirst to kLast does not fit in a TimeMs. A wrapped subtraction would give -1,
  // which is less than an hour and would turn a delivery from the far past into a duplicate.
  constexpr TimeMs kFirst = std::numeric_limits<TimeMs>::min();
  constexpr TimeMs kLast = std::numeric_limits<TimeMs>::max();
  const std::map<std::string, TimeMs> recent = {{"far:1", kFirst}, {"far:2", kFirst + 1}};
  const std::map<std::string, TimeMs> coalescing = {{"track_reply", kFirst}};
  struct Case {
    const char* what;
    Notification n;
    TimeMs now;
    Verdict want;
  };
  // The cases at or near kLast each have a gap too large to represent, so stopping at the largest
  // value must still read as "outside the window". The last case has a gap of 0 and guards the
  // other side: an extreme timestamp is not simply ignored.
  const Case cases[] = {
      {"no duplicate of a delivery at the first moment", note(K::kSendFailed, "far:1"), kLast,
       Verdict::kDeliverActive},
      {"nor just after it", note(K::kSendFailed, "far:2"), kLast, Verdict::kDeliverActive},
      {"nor an hour before the last moment", note(K::kSendFailed, "far:1"), kLast - 3'600'000,
       Verdict::kDeliverActive},
      {"no burst after a delivery at the first moment", note(K::kTrackReply, "x"), kLast,
       Verdict::kDeliverPassive},
      {"a delivery at the same first moment is a repeat", note(K::kSendFailed, "far:1"), kFirst,
       Verdict::kDuplicate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_text(decide(p, c.n, c.now, recent, coalescing, false)), verdict_text(c.want))
        << c.what;
  }
}

// Runs the rules through notify, where the memory is built up by the deliveries themselves. A
// notification that is held back still returns success, so only the list of shown keys tells the
// two outcomes apart.
TEST_F(Policy, RepeatsAndBurstsAreHeldBackAndTheLevelIsSet) {
  auto policy = make();
  ASSERT_TRUE(policy->notify(note(K::kSendFailed, "send_failed:1")).has_value());
  clock_->advance(1'000);
  ASSERT_TRUE(policy->notify(note(K::kSendFailed, "send_failed:1")).has_value());  // repeat
  ASSERT_TRUE(policy->notify(note(K::kOtp, "otp:1")).has_value());
  ASSERT_TRUE(policy->notify(note(K::kOtp, "otp:2")).has_value());  // codes both shown
  ASSERT_TRUE(policy->notify(note(K::kSendFailed, "send_failed:2")).has_value());  // burst
  // Exactly one hour after the first delivery. The repeat held back at 1,000 ms must not have
  // renewed the memory: counted from there the gap would be 3,599,000 ms and this would still be a
  // duplicate.
  clock_->set(1'700'000'000'000 + 3'600'000);
  ASSERT_TRUE(policy->notify(note(K::kSendFailed, "send_failed:1")).has_value());  // an hour on
  EXPECT_THAT(shown_keys(), ElementsAre("send_failed:1", "otp:1", "otp:2", "send_failed:1"));
  // send_failed and otp are both delivered as active, which reaches the shell as level 1.
  for (const auto& n : notifier_->shown()) EXPECT_EQ(n.interruption_level, 1);
}

// The 513th key pushes the oldest out of memory: it may show again at once.
TEST_F(Policy, The513thKeyEvictsTheOldest) {
  auto policy = make();
  // 0 to 512 makes 513 keys, one more than the memory holds, so otp:0 has been dropped when the
  // loop ends. Codes are used because they are not coalesced: any other kind would be held back as
  // a burst while the clock stands still.
  for (int i = 0; i <= 512; ++i) {
    ASSERT_TRUE(policy->notify(note(K::kOtp, "otp:" + std::to_string(i))).has_value());
  }
  // otp:0 shows again and, as the 513th key, pushes otp:1 out; otp:2 is still a repeat.
  ASSERT_TRUE(policy->notify(note(K::kOtp, "otp:0")).has_value());
  ASSERT_TRUE(policy->notify(note(K::kOtp, "otp:2")).has_value());
  const auto keys = shown_keys();
  // 513 from the loop and the second otp:0. The second otp:2 adds nothing.
  ASSERT_EQ(keys.size(), 514u);
  EXPECT_EQ(keys.back(), "otp:0");
  // The routes are bounded by the same 512: otp:2 to otp:512 make 511, and the returning otp:0
  // fills the last place.
  const auto routes = policy->routes();
  EXPECT_EQ(routes.size(), 512u);
  EXPECT_TRUE(routes.contains("otp:0"));
  EXPECT_FALSE(routes.contains("otp:1"));
}

// Only exact keys are translated. An unknown key, or one that differs in letter case, comes back
// unchanged in either language, so a plain title passes through.
TEST(NotifyTitles, KnownKeysAreRenderedInBothLanguages) {
  struct Case {
    const char* key;
    const char* english;
    const char* russian;
  };
  const Case cases[] = {
      {"notify.sendFailed", "Message not sent", "Письмо не отправлено"},
      {"notify.sendUnknown", "Sending status unknown", "Статус отправки неизвестен"},
      {"notify.trackReply", "Reply received", "Пришёл ответ"},
      {"notify.trackNoReply", "Still no reply", "Ответа всё ещё нет"},
      {"notify.snoozeReturn", "Back from snooze", "Вернулось из отложенных"},
      {"notify.remoteUnknown", "Request outcome unknown", "Результат запроса неизвестен"},
      {"notify.other", "notify.other", "notify.other"},
      {"Notify.sendFailed", "Notify.sendFailed", "Notify.sendFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_title(c.key, false), c.english) << c.key;
    EXPECT_EQ(render_title(c.key, true), c.russian) << c.key;
  }
}

// The first of LC_ALL, LC_MESSAGES and LANG that is set, valid UTF-8 and not empty decides.
TEST(NotifyLanguage, TheFirstUsableLocaleVariableDecides) {
  // A null pointer means the variable is unset, "" means it is set but empty. Both are passed
  // over, but they are different states of the environment.
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    bool russian;
  };
  // The first usable value ends the search even when it is not Russian: "C" in LC_ALL wins over a
  // Russian LANG. The invalid byte \xff is skipped instead, so LANG decides there. The test is a
  // prefix "ru" in any letter case, hence "rus" counts, and leading space is not trimmed, hence "
  // ru" does not.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "ru_RU.UTF-8", true},
      {"RU_RU.UTF-8", nullptr, nullptr, true},
      {"C", nullptr, "ru_RU.UTF-8", false},
      {"", "ru", "en_US.UTF-8", true},
      {"\xff", nullptr, "ru_RU.UTF-8", true},
      {nullptr, "en_GB.UTF-8", "ru_RU.UTF-8", false},
      {"rus", nullptr, nullptr, true},
      {" ru", nullptr, nullptr, false},
  };
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  // The environment belongs to the whole process, so it is put back for the tests that run later.
  // The optional keeps "unset" apart from "empty", and the value is copied because a later setenv
  // may invalidate the pointer from getenv.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i) {
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  }
  for (const auto& c : cases) {
    const char* values[] = {c.all, c.messages, c.lang};
    // All three variables are set or cleared for each case, otherwise a value from the case before
    // could decide this one.
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr) {
        ::unsetenv(names[i]);
      } else {
        ::setenv(names[i], values[i], 1);
      }
    }
    EXPECT_EQ(russian_from_environment(), c.russian)
        << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
  // The checks in the loop above are EXPECT, not ASSERT, so a failing case still reaches this
  // restore.
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

// The language is applied when a notification is sent, so switching it between two calls gives one
// title in each. The title comes from the title key and not from the kind: the second notification
// is kSendUnknown but carries "notify.sendFailed". Two different kinds also keep the second from
// being coalesced.
TEST_F(Policy, TheTitleFollowsTheLanguageAndTheBodyIsCappedInCharacters) {
  auto policy = make();
  policy->set_russian(true);
  auto n = note(K::kSendFailed, "send_failed:1");
  n.title = "notify.sendFailed";
  const std::string exact = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ж";  // two bytes each: characters count, not bytes
    return s;
  }();
  // Exactly 200 characters, which is 400 bytes: at the limit the body passes whole. The second
  // body has 201, so its last character is dropped and the ellipsis is added after the 200 that
  // remain.
  n.body = exact;
  ASSERT_TRUE(policy->notify(n).has_value());
  policy->set_russian(false);
  n = note(K::kSendUnknown, "send_unknown:1");
  n.title = "notify.sendFailed";
  n.body = exact + "я";
  ASSERT_TRUE(policy->notify(n).has_value());
  const auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Письмо не отправлено");
  EXPECT_EQ(shown[0].body, exact);
  EXPECT_EQ(shown[1].title, "Message not sent");
  EXPECT_EQ(shown[1].body, exact + "…");
}

// The body is built from the sender and the subject with a dash between, leaving out whichever is
// missing. Thread 41 has both, 42 has a sender without a display name and so gives the address,
// and 43 has neither and stays empty.
TEST_F(Policy, AnEmptyBodyIsFilledFromTheThreadSummary) {
  db_.exec(
      "INSERT INTO participant(id, kind, value_norm, display_name_seen) VALUES "
      "(1, 'email', 'ann@example.com', 'Ann'), (2, 'email', 'bob@example.com', NULL)");
  db_.exec(
      "INSERT INTO conversation(id, account_id, remote_id) VALUES (41, 1, 'c41'), "
      "(42, 1, 'c42'), (43, 1, 'c43'), (44, 1, 'c44')");
  const std::string cols =
      "INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
      "in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, has_attachments, "
      "has_otp, has_invite, has_draft, has_pending_intent, from_participant, subject, "
      "message_count, badges_json, rev) VALUES ";
  // A filled body is capped as any other: "Ann — " and 194 of the subject's 250 characters.
  std::string long_subject;
  for (int i = 0; i < 250; ++i) long_subject += "\u0436";
  // "Ann — " is 6 characters, so 194 of the subject fit before the limit of 200. The ellipsis
  // comes on top of that.
  std::string capped = "Ann \u2014 ";
  for (int i = 0; i < 194; ++i) capped += "\u0436";
  capped += "\u2026";
  db_.exec(cols +
           "(41, 1, 41, 0, 1, 1, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'Lunch', "
           "1, '[]', 0), (42, 1, 42, 0, 1, 1, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, "
           "NULL, 1, '[]', 0), (43, 1, 43, 0, 1, 1, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, 0, "
           "0, NULL, '', 1, '[]', 0), (44, 1, 44, 0, 1, 1, 0, 'primary', 0, 0, 0, 0, 0, 0, 0, "
           "0, 0, 1, '" +
           long_subject + "', 1, '[]', 0)");
  auto policy = make();
  struct Case {
    std::string target;
    std::string body;
  };
  // An id may carry a plus sign: "+42" finds thread 42. A target that is not a number, or names no
  // stored thread, leaves the body empty and the notification is still delivered.
  const Case cases[] = {{"orvel://thread/41", "Ann — Lunch"},
                        {"orvel://thread/+42", "bob@example.com"},
                        {"orvel://thread/43", ""},
                        {"orvel://thread/x1", ""},
                        {"orvel://thread/99", ""},
                        {"orvel://thread/44", capped}};
  int i = 0;
  for (const auto& c : cases) {
    // A new key for each case avoids the repeat rule, and the 10,000 ms step below ends the burst
    // window for the kind. Without both, the notification would be held back and shown().back()
    // would still be the one from the case before.
    auto n = note(K::kReauth, "reauth:" + std::to_string(++i));
    n.body.clear();
    n.link = c.target;
    ASSERT_TRUE(policy->notify(n).has_value());
    clock_->advance(10'000);
    EXPECT_EQ(notifier_->shown().back().body, c.body) << c.target;
  }
}

TEST_F(Policy, TheRoutesFileIsOwnerOnlyAndSurvivesARestart) {
  const auto path = db_.dir() / "notification-targets.json";
  {
    auto policy = make();
    auto n = note(K::kSendFailed, "send_failed:9", 1);
    n.link = "orvel://outbox/9";
    ASSERT_TRUE(policy->notify(n).has_value());
    ASSERT_TRUE(policy->notify(note(K::kOtp, "otp:3", 2)).has_value());
  }
  // The exact text matters: no white space, entries placed by key and not by delivery (otp:3 was
  // sent last), and null for a notification without a link.
  EXPECT_EQ(read_file(path), R"({"otp:3":{"target":null,"account":2},)"
                             R"("send_failed:9":{"target":"orvel://outbox/9","account":1}})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. Only the owner may read or write
  // the file, which holds the keys and targets of the user's notifications.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // After a restart the click still leads to the outbox item.
  auto policy = make();
  ASSERT_TRUE(policy->handle_action("send_failed:9", "default").has_value());
  EXPECT_THAT(shell_->calls(), ElementsAre("focus_main /outbox/9"));

  // Forgetting an account rewrites the file at once and takes out only that account's entries:
  // otp:3 belongs to account 2 and stays.
  policy->forget_account(1);
  EXPECT_EQ(read_file(path), R"({"otp:3":{"target":null,"account":2}})");
}

TEST_F(Policy, AnUnreadableRoutesFileIsIgnoredAsAWhole) {
  const auto path = db_.dir() / "notification-targets.json";
  // Only JSON's own white space may surround the object, as around every stored JSON text;
  // another space after it (ideographic, no-break, line separator, next line) is text after
  // the object. The stored JSON reader's nesting budget holds for the skipped members too.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // One bad part discards the whole file, also when the entry for a:1 is complete and only the
  // text after it is wrong. A target of the wrong type counts as bad, as does a cut-off object or
  // an array at the top.
  for (const std::string& text : std::vector<std::string>{
           R"({"a:1":{"target":"orvel://review","account":1}} x)", "[1]", R"({"a:1":{"target":5}})",
           "{", "{\"a:1\":{\"target\":\"orvel://review\"}}\u3000",
           "{\"a:1\":{\"target\":\"orvel://review\"}}\u00a0\n",
           "{\"a:1\":{\"target\":\"orvel://review\"}}\u2028\u0085",
           "{\"a:1\":{\"target\":\"orvel://review\"}}\f",
           R"({"a:1":{"target":"orvel://review","x":)" + deep + "}}"}) {
    { std::ofstream(path, std::ios::trunc) << text; }
    auto policy = make();
    EXPECT_TRUE(policy->routes().empty()) << text;
  }
  // The counterpart: white space from JSON's own set on both sides, and members the policy does
  // not know, which are skipped as long as their nesting is shallow.
  for (const std::string text : {R"( {"a:1":{"target":"orvel://review","x":2}} )",
                                 "\t\r\n{\"a:1\":{\"target\":\"orvel://review\"}}\n\t \r",
                                 R"({"a:1":{"target":"orvel://review","x":[[[]]]}})"}) {
    { std::ofstream(path, std::ios::trunc) << text; }
    const auto routes = make()->routes();
    ASSERT_TRUE(routes.contains("a:1")) << text;
    // The entry has no "account" member, which reads as no account and does not make the file
    // invalid.
    EXPECT_EQ(routes.at("a:1"), (NotifyTarget{"orvel://review", std::nullopt})) << text;
  }
}

// Message 17 has a live code and 18 one that is already consumed. The calls recorded by the shell
// are compared once at the end, so their order is checked too.
TEST_F(Policy, ButtonsAndClicksBecomeActions) {
  db_.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (7, 1, 'c7')");
  for (int id : {17, 18}) {
    db_.exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
        "internal_at, is_outgoing, body_state) VALUES (" +
        std::to_string(id) + ", 1, 7, 'm" + std::to_string(id) + "', 0, 0, 0, 'raw')");
  }
  db_.exec(
      "INSERT INTO extraction(message_id, kind, data_json, trusted, expires_at, consumed_at) "
      "VALUES (17, 'otp', '{\"code\":\"482913\"}', 1, NULL, NULL), "
      "(18, 'otp', '{\"code\":\"111111\"}', 1, NULL, 5)");
  auto policy = make();
  // The key has a part after the id. Only the number between the first two colons names the
  // message, so copying finds message 17.
  ASSERT_TRUE(policy->notify(note(K::kOtp, "otp:17:a", 1)).has_value());
  ASSERT_TRUE(policy->notify(note(K::kOtp, "otp:18", 1)).has_value());
  auto linked = note(K::kUrgent, "urgent:x", 1);
  // The fragment makes the link unfit for a route. The click is not refused for that: it brings
  // the window forward without moving to a page.
  linked.link = "orvel://thread/41#x";
  ASSERT_TRUE(policy->notify(linked).has_value());

  // The user's button reaches the policy through the shell's notifier.
  ASSERT_TRUE(notifier_->act("otp:17:a", "copy_code"));
  // This notification was shown but its code has been used. otp:99 below was neither shown nor has
  // a stored message, and gets a different text under the same error code.
  EXPECT_THAT(policy->handle_action("otp:18", "copy_code"),
              RefusalIs(ErrorCode::kNotFound, "code expired"));
  EXPECT_THAT(policy->handle_action("otp:99", "copy_code"),
              RefusalIs(ErrorCode::kNotFound, "no code for notification"));
  {
    // Through the notifier nobody waits for the answer, so the failure goes to the log.
    orvel::testing::LogCapture logs;
    // act() still answers true here: it says that the action reached the policy, not that the
    // policy could carry it out.
    ASSERT_TRUE(notifier_->act("otp:99", "copy_code"));
    const auto line = logs.find("notification action failed");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->field("code"), "NotFound");
  }
  // "review" leads to the review page whatever the key is, even one that was never shown.
  ASSERT_TRUE(policy->handle_action("anything", "review").has_value());
  ASSERT_TRUE(policy->handle_action("urgent:x", "default").has_value());
  // This key and the two below were never shown, so the target has to come from the key itself.
  // "approval" gives the review page and send_failed:9 the outbox item. In "9_1" the underscore is
  // not allowed in an id, so there is no target and the window is only brought forward.
  ASSERT_TRUE(policy->handle_action("approval:5", "default").has_value());
  ASSERT_TRUE(policy->handle_action("send_failed:9", "default").has_value());
  ASSERT_TRUE(policy->handle_action("send_failed:9_1", "default").has_value());
  // The two failed copies and the one that went to the log leave no call, so the clipboard is
  // touched only for the live code.
  EXPECT_THAT(shell_->calls(),
              ElementsAre("copy_text 482913", "focus_main /review", "focus_main",
                          "focus_main /review", "focus_main /outbox/9", "focus_main"));
}

// route_of turns the app's own links into page paths by dropping the scheme, keeping a query and
// refusing a fragment or a foreign scheme. target_from_key builds such a link from a notification
// key when no stored one is at hand.
TEST(NotifyRoutes, TargetsAndKeysGiveRoutes) {
  EXPECT_EQ(route_of("orvel://thread/41"), "/thread/41");
  EXPECT_EQ(route_of("orvel://review"), "/review");
  EXPECT_EQ(route_of("orvel://search?q=a&x=_-"), "/search?q=a&x=_-");
  EXPECT_EQ(route_of("orvel://thread/41#x"), std::nullopt);
  EXPECT_EQ(route_of("https://thread/41"), std::nullopt);
  // The prefix chooses the page and the second part is the id, with further parts ignored:
  // snooze:7:later gives thread 7. An id may contain letters and a hyphen.
  EXPECT_EQ(target_from_key("vip:12"), "orvel://message/12");
  EXPECT_EQ(target_from_key("snooze:7:later"), "orvel://thread/7");
  EXPECT_EQ(target_from_key("track_no_reply:ab-3"), "orvel://thread/ab-3");
  EXPECT_EQ(target_from_key("send_unknown:9"), "orvel://outbox/9");
  // The review page takes no id, so what follows "approval:" does not matter.
  EXPECT_EQ(target_from_key("approval:x"), "orvel://review");
  // No target comes from a kind without a page, from an empty or missing id, or from an id with an
  // underscore, although route_of accepts an underscore in a query.
  EXPECT_EQ(target_from_key("reauth:1"), std::nullopt);
  EXPECT_EQ(target_from_key("vip:"), std::nullopt);
  EXPECT_EQ(target_from_key("vip:a_b"), std::nullopt);
  EXPECT_EQ(target_from_key("vip"), std::nullopt);
}

// Forgetting an account drops its shown keys from the repeat memory but keeps the bursts.
TEST_F(Policy, AForgottenAccountIsNoLongerARepeatButStillABurst) {
  auto policy = make();
  ASSERT_TRUE(policy->notify(note(K::kUrgent, "urgent:1", 1)).has_value());
  ASSERT_TRUE(policy->notify(note(K::kSendFailed, "send_failed:2", 2)).has_value());
  policy->forget_account(1);
  // The key is no longer remembered, but the last urgent delivery is 0 ms old, and that memory is
  // by kind and not by account.
  ASSERT_TRUE(policy->notify(note(K::kUrgent, "urgent:1", 1)).has_value());  // coalesced
  // Ten seconds end the burst window but are far short of the hour. From here on only the repeat
  // memory can hold something back, and it still knows account 2's key.
  clock_->advance(10'000);
  ASSERT_TRUE(policy->notify(note(K::kUrgent, "urgent:1", 1)).has_value());
  ASSERT_TRUE(policy->notify(note(K::kSendFailed, "send_failed:2", 2)).has_value());  // repeat
  EXPECT_THAT(shown_keys(), ElementsAre("urgent:1", "send_failed:2", "urgent:1"));
}

// A refused notification leaves no trace: the same key and kind show at once afterwards.
TEST_F(Policy, AFailingShellNotifierRollsTheMemoryBack) {
  auto policy = make();
  notifier_->refuse(kernel::ApiError(ErrorCode::kInternal, "no notification centre"));
  EXPECT_THAT(policy->notify(note(K::kSendFailed, "send_failed:1", 1)),
              RefusalIs(ErrorCode::kInternal, "no notification centre"));
  EXPECT_TRUE(policy->routes().empty());
  notifier_->accept();
  // The clock has not moved, so a leftover by key would make this a duplicate and a leftover by
  // kind would make it a burst.
  ASSERT_TRUE(policy->notify(note(K::kSendFailed, "send_failed:1", 1)).has_value());
  // The first entry is the refused attempt, which the recorder lists as well.
  EXPECT_THAT(shown_keys(), ElementsAre("send_failed:1", "send_failed:1"));
  EXPECT_EQ(policy->routes().size(), 1u);
}

// A refused notification leaves the route table as it was, also when the table is full: the
// oldest route is not pushed out for a notification that was never shown.
TEST_F(Policy, AFailingShellNotifierKeepsTheOldestRouteOfAFullTable) {
  const auto path = db_.dir() / "notification-targets.json";
  std::string text = "{";
  // The 512 entries fill the table exactly. Starting at 1000 gives every key four digits, so the
  // order as text and the order as numbers agree and urgent:1000 comes first in both.
  for (int i = 0; i < 512; ++i) {
    if (i > 0) text += ',';
    text += "\"urgent:" + std::to_string(1000 + i) + R"(":{"target":null,"account":null})";
  }
  text += '}';
  { std::ofstream(path, std::ios::trunc) << text; }
  auto policy = make();
  ASSERT_EQ(policy->routes().size(), 512u);
  notifier_->refuse(kernel::ApiError(ErrorCode::kInternal, "no notification centre"));
  EXPECT_THAT(policy->notify(note(K::kSendFailed, "send_failed:1", 1)),
              RefusalIs(ErrorCode::kInternal, "no notification centre"));
  const auto routes = policy->routes();
  EXPECT_EQ(routes.size(), 512u);
  EXPECT_TRUE(routes.contains("urgent:1000"));
  EXPECT_FALSE(routes.contains("send_failed:1"));
  // Compared as a plain condition, so a mismatch prints the short message and not two texts of 512
  // entries.
  EXPECT_TRUE(read_file(path) == text) << "the routes file was rewritten";
}

// A code is found through the shown notification's target when the key names no message:
// another prefix, or an id after "otp:" that is no integer.
TEST_F(Policy, ACopiedCodeFallsBackToTheShownTarget) {
  db_.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (7, 1, 'c7')");
  db_.exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
      "internal_at, is_outgoing, body_state) VALUES (17, 1, 7, 'm17', 0, 0, 0, 'raw')");
  db_.exec(
      "INSERT INTO extraction(message_id, kind, data_json, trusted, expires_at, consumed_at) "
      "VALUES (17, 'otp', '{\"code\":\"482913\"}', 1, NULL, NULL)");
  auto policy = make();
  struct Case {
    const char* key;
    const char* link;
  };
  // "urgent:5" has a number, but under a prefix that does not name a code's message, so 5 is not
  // taken for an id. In the second case the id in the target has a plus sign and is read as 17.
  const Case cases[] = {{"urgent:5", "orvel://message/17"}, {"otp:abc", "orvel://message/+17"}};
  for (const auto& c : cases) {
    // Both are of kind kOtp, whatever the key says, so the second is not coalesced with the first.
    auto n = note(K::kOtp, c.key, 1);
    n.link = c.link;
    ASSERT_TRUE(policy->notify(n).has_value()) << c.key;
    EXPECT_TRUE(policy->handle_action(c.key, "copy_code").has_value()) << c.key;
  }
  EXPECT_THAT(shell_->calls(), ElementsAre("copy_text 482913", "copy_text 482913"));
}

// Which stored code is still there to copy: not consumed, not yet expired (a code expiring at
// this very moment is gone), of a message not deleted in an account not being removed.
TEST_F(Policy, AStoredCodeIsCopiedOnlyWhileItIsLive) {
  constexpr TimeMs kNow = 1'700'000'000'000;
  db_.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (7, 1, 'c7'), (8, 3, 'c8')");
  // deleted_at is pasted in as SQL text, so "NULL" means a message that is still there and "5" one
  // that was deleted at that time.
  const auto message = [&](int id, int account, int conversation, const char* deleted_at) {
    db_.exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
        "is_outgoing, body_state, deleted_at) VALUES (" +
        std::to_string(id) + ", " + std::to_string(account) + ", " + std::to_string(conversation) +
        ", 'm" + std::to_string(id) + "', 0, 0, 0, 'raw', " + deleted_at + ")");
  };
  message(17, 1, 7, "NULL");
  message(18, 1, 7, "5");
  message(19, 3, 8, "NULL");
  struct Case {
    const char* what;
    std::int64_t message;
    std::string expires_at;
    std::string consumed_at;
    std::optional<std::string> code;
  };
  // A code must expire strictly after the moment asked about: kNow + 1 is live, kNow is not.
  // consumed_at counts as soon as it is not NULL, so a stored 0 also means used.
  const Case cases[] = {
      {"no expiry", 17, "NULL", "NULL", "482913"},
      {"expires a moment from now", 17, std::to_string(kNow + 1), "NULL", "482913"},
      {"expires now", 17, std::to_string(kNow), "NULL", std::nullopt},
      {"expired", 17, std::to_string(kNow - 1), "NULL", std::nullopt},
      {"consumed", 17, "NULL", "0", std::nullopt},
      {"message deleted", 18, "NULL", "NULL", std::nullopt},
      {"account being removed", 19, "NULL", "NULL", std::nullopt},
  };
  for (const auto& c : cases) {
    // Leaves one code in the table per case, so the result cannot come from a row of an earlier
    // case.
    db_.exec("DELETE FROM extraction");
    db_.exec(
        "INSERT INTO extraction(message_id, kind, data_json, trusted, expires_at, consumed_at) "
        "VALUES (" +
        std::to_string(c.message) + ", 'otp', '{\"code\":\"482913\"}', 1, " + c.expires_at + ", " +
        c.consumed_at + ")");
    // A failing otp_code marks the test as failed inside the callback and is then passed on as "no
    // code", so it still shows up in cases that expect none.
    auto read = db_.db().read([&](const store::Connection& conn) {
      auto code = otp_code(conn, c.message, kNow);
      EXPECT_TRUE(code.has_value()) << c.what;
      return std::expected<std::optional<std::string>, store::StoreError>(code ? *code
                                                                               : std::nullopt);
    });
    ASSERT_TRUE(read.has_value()) << c.what;
    EXPECT_EQ(*read, c.code) << c.what;
  }
}

// After a restart only the routes file knows a key: "copy_code" finds the message in an
// "otp:" key; another key's stored target is not asked for one (only a shown one is).
TEST_F(Policy, ACodeAfterARestartComesFromTheKeyAlone) {
  db_.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (7, 1, 'c7')");
  db_.exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
      "internal_at, is_outgoing, body_state) VALUES (17, 1, 7, 'm17', 0, 0, 0, 'raw')");
  db_.exec(
      "INSERT INTO extraction(message_id, kind, data_json, trusted, expires_at, consumed_at) "
      "VALUES (17, 'otp', '{\"code\":\"482913\"}', 1, NULL, NULL)");
  {
    std::ofstream(db_.dir() / "notification-targets.json", std::ios::trunc)
        << R"({"otp:17":{"target":null,"account":1},)"
           R"("urgent:5":{"target":"orvel://message/17","account":1}})";
  }
  auto policy = make();
  ASSERT_TRUE(policy->handle_action("otp:17", "copy_code").has_value());
  // The stored target names message 17, whose code is live, so the refusal can only come from not
  // consulting it. A click on the same key may use that target; copying a code may not.
  EXPECT_THAT(policy->handle_action("urgent:5", "copy_code"),
              RefusalIs(ErrorCode::kNotFound, "no code for notification"));
  EXPECT_THAT(shell_->calls(), ElementsAre("copy_text 482913"));
}

// The stored code is JSON text read as such: JSON's own white space around it, no mark or
// NUL in it, and the shared nesting limit; anything else gives no code to copy.
TEST_F(Policy, AStoredCodeIsReadOnlyFromJsonText) {
  db_.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (7, 1, 'c7')");
  db_.exec(
      "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
      "internal_at, is_outgoing, body_state) VALUES (17, 1, 7, 'm17', 0, 0, 0, 'raw')");
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string sql;  // an SQL expression for data_json
    std::optional<std::string> code;
  };
  // SQLite's char() makes characters that are awkward to write in the statement: 12288 is the
  // ideographic space, 160 the no-break space and 65279 the byte order mark. With char(0) the text
  // goes on after a complete object, so a reader that stopped at the NUL would wrongly find a
  // code.
  const Case cases[] = {
      {"' \t{\"code\":\"482913\"}\r\n'", "482913"},
      {"'{\"code\":\"482913\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}'",
       "482913"},
      {"'{\"code\":\"482913\",\"x\":" + deep + "}'", std::nullopt},
      {"'{\"code\":\"482913\"}' || char(12288)", std::nullopt},
      {"'{\"code\":\"482913\"}' || char(160)", std::nullopt},
      {"char(65279) || '{\"code\":\"482913\"}'", std::nullopt},
      {"'{\"code\":\"482913\"}' || char(0) || 'x'", std::nullopt},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM extraction");
    db_.exec(
        "INSERT INTO extraction(message_id, kind, data_json, trusted, expires_at, consumed_at) "
        "VALUES (17, 'otp', " +
        c.sql + ", 1, NULL, NULL)");
    // The stored code has no expiry, so the moment passed in has no influence and the outcome
    // depends on the JSON text alone.
    auto read = db_.db().read([](const store::Connection& conn) {
      auto code = otp_code(conn, 17, 1'700'000'000'000);
      EXPECT_TRUE(code.has_value());
      return std::expected<std::optional<std::string>, store::StoreError>(code ? *code
                                                                               : std::nullopt);
    });
    ASSERT_TRUE(read.has_value()) << c.sql;
    EXPECT_EQ(*read, c.code) << c.sql;
  }
}

}  // namespace
}  // namespace orvel::runtime::notify
