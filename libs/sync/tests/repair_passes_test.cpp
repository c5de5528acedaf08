// The one-time message repairs over the real store: what each pass selects, what it rewrites
// (subjects, names, previews, languages, the full-text row), and that a finished pass never
// runs again.
#include "orvel/sync/repair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::LogCapture;
using PassFn = std::function<Result<std::uint64_t>(SqlStore&)>;

constexpr AccountId kRepairAccount{1};

// A message as an older ingest may have stored it.
struct Stored {
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  // The default stands for a message with headers only. State and body are independent here: kRaw
  // with no body makes a raw message without a body row, which some cases need.
  BodyState state = BodyState::kMetadata;
  std::optional<std::string> lang;
  std::optional<BodyRow> body;
  std::optional<std::string> from_name;
  std::optional<std::string> recipient_name;
};

class MessageRepairs : public SyncStoreTest {
 protected:
  MessageRepairs() { seed_account(kRepairAccount.value()); }

  // Gives each message its own conversation and remote id, numbered from 1. Messages pile up
  // within a test, so in the table tests a pass also meets those of earlier cases.
  MessageId add(const Stored& s) {
    const int n = ++added_;
    auto id = store().write_dyn({}, [&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(const ThreadId thread, tx.conversation(kRepairAccount, "t" + std::to_string(n)));
      MessageRow row;
      row.account_id = kRepairAccount;
      row.conversation_id = thread;
      row.remote_id = "r" + std::to_string(n);
      row.subject = s.subject;
      row.snippet = s.snippet;
      row.body_state = s.state;
      row.lang = s.lang;
      row.from_name = s.from_name;
      // All messages share one sender address with no name attached; the name under test goes into
      // the message row alone.
      ORVEL_TRY(row.from_participant, tx.sender_participant("ann@example.com", std::nullopt));
      ORVEL_TRY(const MessageId stored, tx.insert_message(row));
      if (s.body) ORVEL_TRY_VOID(tx.put_body(stored, *s.body));
      if (s.recipient_name) {
        ORVEL_TRY(const ParticipantId to, tx.participant("bob@example.com", std::nullopt));
        ORVEL_TRY_VOID(tx.set_recipients(
            stored, std::vector<RecipientRow>{{.participant_id = to, .name = s.recipient_name}}));
      }
      // The callback returns no value, so the id leaves through this member. If the write fails,
      // the failure is recorded and add() returns the id of the message before.
      last_ = stored;
      return {};
    });
    EXPECT_TRUE(id.has_value());
    return last_;
  }
  MessageRow row(MessageId id) {
    std::optional<MessageRow> out;
    auto read = store().read_dyn([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(out, tx.message(id));
      return {};
    });
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a
    // failure the caller goes on with an empty row.
    EXPECT_TRUE(read.has_value() && out.has_value());
    return out.value_or(MessageRow{});
  }
  // Counts over all messages in the store, not just the latest. The words go into the SQL
  // unescaped, so they must not contain a single quote.
  std::int64_t matches(const std::string& words) {
    return count("SELECT count(*) FROM message_fts WHERE message_fts MATCH '" + words + "'");
  }
  // A body whose reply is `lead` followed by two-byte characters, `reply_chars` in all.
  static BodyRow replied(const std::string& text, std::size_t reply_chars,
                         std::string_view lead = "") {
    // text_plain keeps the given text while reply_text is replaced, so length and language can be
    // tested apart: the filler holds no words from which a language could be told.
    BodyRow body = text_body(text);
    body.reply_text.reset();
    body.reply_text.emplace(lead);
    // Starts at the byte length of lead, so the total is right only for an ASCII lead. With none,
    // 1999 characters make 3998 bytes.
    for (std::size_t i = lead.size(); i < reply_chars; ++i) *body.reply_text += "\u00fc";
    return body;
  }
  static BodyRow text_body(std::string text) {
    BodyRow body;
    // Copied before the next line moves from text; in the other order the reply would be lost.
    body.reply_text = text;
    body.text_plain = std::move(text);
    return body;
  }

  int added_ = 0;
  MessageId last_{};
};

TEST_F(MessageRepairs, FinishedPassSelectsNothing) {
  struct Case {
    const char* name;
    PassFn pass;
    std::string_view key;
  };
  const Case cases[] = {
      {"previews", repair::repair_previews, repair::kPreviewsKey},
      {"short languages", repair::repair_short_langs, repair::kShortLangsKey},
      {"markup", repair::repair_preview_markup, repair::kPreviewMarkupKey},
      {"forwards", repair::repair_forward_previews, repair::kForwardPreviewsKey},
      {"signatures", repair::repair_signature_previews, repair::kSignaturePreviewsKey},
  };
  // This one message offers something to each of the five passes: an encoded subject, an escaped
  // snippet, a short reply with a language, a forward prefix and a signature mark. If it stays as
  // it was, the marker alone is the reason.
  BodyRow signed_body = text_body("Fwd: see below\n\n-- \nAnn");
  signed_body.html_sanitized = "<p>Hi</p><div data-signature>Ann</div>";
  const MessageId id = add({.subject = "Fwd: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=",
                            .snippet = "Tom &amp; Jerry [image: x] #1",
                            .state = BodyState::kRaw,
                            .lang = "xx",
                            .body = signed_body});
  const MessageRow before = row(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The presence of the key in meta is what marks a pass as done, so the test can finish a pass
    // by hand.
    exec("INSERT INTO meta(key, value) VALUES ('" + std::string(c.key) + "', '1')");
    // A new capture for each pass, as a finished one must not log anything either.
    LogCapture logs;
    EXPECT_THAT(c.pass(store()), IsOkAndHolds(0u));
    EXPECT_TRUE(logs.records().empty());
  }
  EXPECT_EQ(row(id), before);
}

TEST_F(MessageRepairs, EncodedWordsAreDecodedEverywhere) {
  // The bytes C3 BC and C3 9F are ü and ß. The trailing "=?x" is not a complete encoded word and
  // has to survive as it is.
  const MessageId id = add({.subject = "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus K=?x",
                            .from_name = "=?UTF-8?B?w4RubmE=?=",
                            .recipient_name = "=?UTF-8?Q?J=C3=B6rg?="});
  const MessageId clean = add({.subject = "Plain", .from_name = "Ann"});
  LogCapture logs;

  // Three fields of the first message change, yet the result is 1: it counts messages, not fields,
  // and leaves out the one that had nothing to decode.
  EXPECT_THAT(repair::repair_previews(store()), IsOkAndHolds(1u));

  const MessageRow fixed = row(id);
  EXPECT_EQ(fixed.subject, "Grüße aus K=?x");
  EXPECT_EQ(fixed.from_name, "Änna");
  EXPECT_EQ(count("SELECT count(*) FROM message_recipient WHERE name = 'Jörg'"), 1);
  // The normalized subject of the conversation and the full-text row are derived from these
  // headers, so the pass has to rewrite them along with the message.
  EXPECT_EQ(count("SELECT count(*) FROM conversation WHERE subject_norm = 'grüße aus k=?x'"), 1);
  EXPECT_EQ(matches("jörg"), 1);
  EXPECT_EQ(row(clean).subject, "Plain");
  EXPECT_EQ(logs.line("repaired"),
            "info orvel_sync::repair stored previews and headers repaired messages=1");
  // Marked done: nothing runs a second time.
  EXPECT_THAT(repair::repair_previews(store()), IsOkAndHolds(0u));
}

// A decoded name comes out as ingest stores it: trimmed of any white space, not only ASCII.
TEST_F(MessageRepairs, DecodedNamesAreTrimmedLikeIngest) {
  struct Case {
    const char* stored;
    const char* name;
  };
  // An underscore in a Q-encoded word stands for a space, so the second name decodes to " Jörg "
  // before it is trimmed. The bytes E2 80 83 at the head of the third are the em space.
  const Case cases[] = {
      {"=?UTF-8?Q?=C2=A0=C3=84nna=E3=80=80?=", "Änna"},  // no-break and ideographic spaces
      {"=?UTF-8?Q?_J=C3=B6rg_?=", "Jörg"},
      {"=?UTF-8?B?4oCDQm8=?= ", "Bo"},  // an em space, then a space after the word
  };
  std::vector<MessageId> ids;
  for (const Case& c : cases)
    ids.push_back(add({.from_name = c.stored, .recipient_name = c.stored}));
  EXPECT_THAT(repair::repair_previews(store()), IsOkAndHolds(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].stored);
    EXPECT_EQ(row(ids[i]).from_name, cases[i].name);
    // The message id narrows the search, because every recipient here is the same participant and
    // only the name stored with the message differs.
    EXPECT_EQ(count("SELECT count(*) FROM message_recipient WHERE message_id = " +
                    std::to_string(ids[i].value()) + " AND name = '" + cases[i].name + "'"),
              1);
  }
}

TEST_F(MessageRepairs, PreviewsComeFromTheStoredBodyOrTheUnescapedSnippet) {
  struct Case {
    const char* name;
    Stored stored;
    std::optional<std::string> snippet;
    const char* indexed;  // a word the full-text row holds afterwards, or ""
  };
  // The two raw cases differ only in their text. A body with nothing but quoted lines has an empty
  // preview, which is stored as null and not as an empty string; the other leaves the old snippet
  // alone.
  const Case cases[] = {
      {"escaped snippet without a body", {.snippet = "Tom &amp; Jerry"}, "Tom & Jerry", "jerry"},
      {"raw message whose text needs no list preview keeps its snippet",
       {.snippet = "old", .state = BodyState::kRaw, .body = text_body("Lunch on Friday?")},
       "old",
       ""},
      {"raw message whose text gives an empty preview",
       {.snippet = "old", .state = BodyState::kRaw, .body = text_body("> quoted only\n> more")},
       std::nullopt,
       ""},
      {"nothing to change", {.snippet = "Fine as it is"}, "Fine as it is", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pass of the previous round has set its marker, and without this the next one would do
    // nothing.
    exec("DELETE FROM meta WHERE key = '" + std::string(repair::kPreviewsKey) + "'");
    const MessageId id = add(c.stored);
    ASSERT_THAT(repair::repair_previews(store()), IsOk());
    EXPECT_EQ(row(id).snippet, c.snippet);
    // Tests the first character, so cases with "" skip the full-text check.
    if (*c.indexed) {
      EXPECT_EQ(matches(c.indexed), 1);
    }
  }
}

TEST_F(MessageRepairs, ShortRepliesGetTheirLanguageDecidedAgain) {
  const std::string english =
      "Thank you very much for the update on the project, we will meet again next week to "
      "discuss the remaining questions about the budget and the schedule.";
  struct Case {
    const char* name;
    std::optional<BodyRow> body;
    std::optional<std::string> lang;
  };
  // The limit lies between 1999 and 2000 characters. Counted in bytes, 1999 two-byte characters
  // would be 3998 and wrongly excluded. SQLite's length() stops at the first NUL, so relying on it
  // would make the 2000-character reply look empty and wrongly include it.
  const Case cases[] = {
      {"short reply", text_body(english), "en"},
      {"reply of 2000 characters", text_body(english + std::string(2000, ' ') + "x"), "xx"},
      {"no body row", std::nullopt, "xx"},
      // The reply's length counts characters, not the bytes of its UTF-8.
      {"reply of 1999 two-byte characters", replied(english, 1999), "en"},
      {"reply of 2000 two-byte characters", replied(english, 2000), "xx"},
      // A NUL is a character like any other, wherever it stands.
      {"reply of 2000 characters after a NUL", replied(english, 2000, std::string(1, '\0')), "xx"},
      {"reply of 1999 characters after a NUL", replied(english, 1999, std::string(1, '\0')), "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM meta WHERE key = '" + std::string(repair::kShortLangsKey) + "'");
    const MessageId id = add({.state = BodyState::kRaw, .lang = "xx", .body = c.body});
    ASSERT_THAT(repair::repair_short_langs(store()), IsOk());
    EXPECT_EQ(row(id).lang, c.lang);
  }
  // Only a language once decided is decided again.
  exec("DELETE FROM meta WHERE key = '" + std::string(repair::kShortLangsKey) + "'");
  const MessageId undecided = add({.state = BodyState::kRaw, .body = text_body(english)});
  ASSERT_THAT(repair::repair_short_langs(store()), IsOk());
  EXPECT_EQ(row(undecided).lang, std::nullopt);
}

// The forward and signature passes repair only the raw messages their selection flags.
TEST_F(MessageRepairs, ForwardAndSignaturePassesPickTheirMessages) {
  // A body whose preview is empty: a repair clears the stored snippet.
  const BodyRow quoted = text_body("> quoted only\n> more");
  BodyRow signed_body = quoted;
  // signed_body and plain_html differ only in the data-signature element, which makes it the one
  // thing that can decide the selection.
  signed_body.html_sanitized = "<p>Lunch on Friday?</p><div data-signature>Ann</div>";
  BodyRow plain_html = quoted;
  plain_html.html_sanitized = "<p>Lunch on Friday?</p>";
  struct Case {
    const char* name;
    PassFn pass;
    Stored stored;
    bool repaired;
  };
  // The last case has an escaped snippet that would be unescaped if the message were processed, so
  // its staying the same shows that a missing body row rules the message out. A missing subject
  // likewise counts as no forward.
  const Case cases[] = {
      {"forward",
       repair::repair_forward_previews,
       {.subject = "Fwd: lunch", .snippet = "old", .state = BodyState::kRaw, .body = quoted},
       true},
      {"no forward",
       repair::repair_forward_previews,
       {.subject = "lunch", .snippet = "old", .state = BodyState::kRaw, .body = quoted},
       false},
      {"forward without a subject",
       repair::repair_forward_previews,
       {.snippet = "old", .state = BodyState::kRaw, .body = quoted},
       false},
      {"signature",
       repair::repair_signature_previews,
       {.snippet = "old", .state = BodyState::kRaw, .body = signed_body},
       true},
      {"no signature",
       repair::repair_signature_previews,
       {.snippet = "old", .state = BodyState::kRaw, .body = plain_html},
       false},
      {"signature pass without a body row",
       repair::repair_signature_previews,
       {.snippet = "Tom &amp; Jerry", .state = BodyState::kRaw},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears all markers, since the cases alternate between two passes with different keys.
    exec("DELETE FROM meta");
    const MessageId id = add(c.stored);
    // Messages of earlier cases are still stored, but those already repaired do not change again
    // and so are not counted.
    ASSERT_THAT(c.pass(store()), IsOkAndHolds(c.repaired ? 1u : 0u));
    EXPECT_EQ(row(id).snippet != c.stored.snippet, c.repaired);
  }
}

// Batches hold 200 messages and the pass ends with the first one that comes back short, which
// writes the marker: exactly 200 selected take a second, empty batch.
TEST_F(MessageRepairs, APassEndsWithItsFirstShortBatch) {
  std::atomic<int> writes = 0;
  // 201 messages make batches of 200 and 1, and 400 make 200, 200 and 0. Even with nothing
  // selected one batch runs, because the marker still has to be written. The numbers must rise, as
  // messages are only ever added between cases.
  const struct {
    int selected;
    int batches;
  } cases[] = {{0, 1}, {199, 1}, {200, 2}, {201, 2}, {400, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected);
    while (added_ < c.selected) add({.snippet = "a #1"});  // selected, left as it is
    exec("DELETE FROM meta WHERE key = '" + std::string(repair::kPreviewMarkupKey) + "'");
    // Watching starts after the inserts and the DELETE and stops before the checks, so that only
    // the writes of the pass are counted.
    db().watch_writes([&](std::chrono::nanoseconds) { ++writes; });
    EXPECT_THAT(repair::repair_preview_markup(store()), IsOkAndHolds(0u));
    db().watch_writes({});
    // exchange reads the count and resets it for the next case.
    EXPECT_EQ(writes.exchange(0), c.batches);
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = '" +
                    std::string(repair::kPreviewMarkupKey) + "'"),
              1);
  }
}

TEST_F(MessageRepairs, MarkupPassRunsTheSnippetRuleOnce) {
  // The two line breaks become one space. The second message already reads that way, so it is not
  // counted as repaired.
  const MessageId spaced = add({.snippet = "Total #1\n\nnext line"});
  const MessageId tidy = add({.snippet = "Total #1 next line"});
  // Taken after both inserts, so the difference below belongs to the pass alone: the new snippet
  // and the marker arrive in the same commit, and neither can be stored without the other.
  const auto rev = db().current_rev();
  LogCapture logs;

  EXPECT_THAT(repair::repair_preview_markup(store()), IsOkAndHolds(1u));

  EXPECT_EQ(row(spaced).snippet, "Total #1 next line");
  EXPECT_EQ(row(tidy).snippet, "Total #1 next line");
  EXPECT_EQ(db().current_rev().value(), rev.value() + 1);  // one batch, one commit
  EXPECT_EQ(logs.line("markup"),
            "info orvel_sync::repair stored preview markup cleaned messages=1");
}

}  // namespace
}  // namespace orvel::sync::testing
