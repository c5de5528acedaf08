// A mailbox read from a folder of message files: a Maildir with its flags, or a folder of
// ".eml" files; bytes and dates kept, replies threaded, non-messages skipped. Served over
// the loopback Gmail API as the sync reads it.
#include "orvel/testing/maildir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::testing {
namespace {

using ::testing::UnorderedElementsAre;

// Missing parent folders are made first, so callers can name "cur" or "new" without creating them.
// Binary mode keeps each CRLF as given, which the byte-for-byte checks on raw need. The stream is
// a temporary, so the file is flushed and closed when the statement ends, before a loader reads
// it.
void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Finds a message by its text because the tests don't choose the ids. The trailing CRLF makes the
// whole subject count: "First" does not match "First one". The result points into box, so box must
// outlive it, and it is null when nothing matches.
const FakeMessage* by_subject(const FakeMailbox& box, const std::string& subject) {
  for (const auto& [id, m] : box.messages) {
    if (m.raw.find("Subject: " + subject + "\r\n") != std::string::npos) return &m;
  }
  return nullptr;
}

// The Inbox as the Gmail API serves it: each message's metadata, in listing order.
std::vector<nlohmann::json> inbox_metadata(const FakeGoogle& google) {
  httplib::Client client(google.base_url());
  const httplib::Headers auth = {{"Authorization", "Bearer t"}};
  auto listed = client.Get("/gmail/v1/users/me/messages?labelIds=INBOX", auth);
  // A result that tests false means no HTTP response arrived, so it is checked before status is
  // read.
  if (!listed || listed->status != 200) {
    ADD_FAILURE() << "listing failed";
    return {};
  }
  // A listing without "messages" yields a JSON null here, which iterates as empty, so an empty
  // Inbox gives an empty vector.
  const auto ids = nlohmann::json::parse(listed->body)["messages"];
  std::vector<nlohmann::json> out;
  for (const auto& id : ids) {
    auto got = client.Get(
        "/gmail/v1/users/me/messages/" + id["id"].get<std::string>() + "?format=metadata", auth);
    if (!got || got->status != 200) {
      // A failed get is recorded and the loop goes on, so one run reports each message that could
      // not be served. The returned vector is then shorter than the listing.
      ADD_FAILURE() << "get failed: " << (got ? got->body : "no answer");
      continue;
    }
    out.push_back(nlohmann::json::parse(got->body));
  }
  return out;
}

TEST(Rfc5322Date, ReadsTheForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // The first three are one instant, 08:52:37 UTC: 10:52:37 less two hours, the same time at
  // +0000, and 04:52:37 plus the four hours of EDT. The fourth has a two-digit year and no
  // seconds, so it lands 37 seconds earlier. The fifth is before 1970 and therefore negative. The
  // rest lack a time, a date, a known month or a four-digit zone, and give nullopt.
  const std::vector<Case> cases = {
      {"Tue, 1 Jul 2003 10:52:37 +0200", 1'057'049'557'000},
      {"1 Jul 2003 08:52:37 +0000", 1'057'049'557'000},
      {"Tue, 01 Jul 2003 04:52:37 EDT (Eastern)", 1'057'049'557'000},
      {"Tue, 1 Jul 03 08:52 GMT", 1'057'049'520'000},
      {"Thu, 13 Feb 1969 23:32:54 -0330", -27'723'426'000},
      {"Tue, 1 Jul 2003", std::nullopt},
      {"someday", std::nullopt},
      {"Tue, 1 Foo 2003 10:52:37 +0200", std::nullopt},
      {"Tue, 1 Jul 2003 10:52:37 +02", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc5322_date_ms(c.text), c.ms) << c.text;
}

TEST(Maildir, FlagsThreadsDatesAndBytesAsTheyAre) {
  TempDir dir;
  const std::string first =
      "Message-ID: <a@x>\r\nFrom: Ann <ann@example.org>\r\nSubject: First\r\n"
      "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n\r\nHello   there,\r\n  world.\r\n";
  const std::string reply =
      "Message-ID: <b@x>\r\nIn-Reply-To: <a@x>\r\nReferences: <a@x>\r\n"
      "From: Me <ME@example.com>\r\nSubject: Reply\r\nDate: Wed, 2 Jul 2003 09:00:00 +0000\r\n"
      "\r\nThanks.\r\n";
  // Has no Date, so the loader must fall back on the file, and no Message-ID or references, so it
  // must start a thread of its own.
  const std::string undated =
      "From: bob@example.org\r\nSubject: Undated\r\nContent-Type: multipart/mixed; "
      "boundary=x\r\n\r\n--x\r\n\r\nbody\r\n--x--\r\n";
  write(dir.path() / "cur" / "1.host:2,S", first);
  write(dir.path() / "cur" / "2.host:2,FS", reply);
  write(dir.path() / "new" / "3.host", undated);
  // Text without a header block is counted as skipped. The file in tmp is not counted at all,
  // which is why skipped is 1 and not 2.
  write(dir.path() / "new" / "4.host", "not a message at all");
  write(dir.path() / "tmp" / "5.host", first);  // still being delivered

  FakeMailbox box;
  box.email = "me@example.com";
  auto loaded = load_maildir(box, dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->messages, 3U);
  EXPECT_EQ(loaded->threads, 2U);
  EXPECT_EQ(loaded->skipped, 1U);

  const FakeMessage* a = by_subject(box, "First");
  const FakeMessage* b = by_subject(box, "Reply");
  const FakeMessage* c = by_subject(box, "Undated");
  // Stops here if a lookup returned null, since the lines below dereference all three.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->raw, first);
  EXPECT_EQ(a->internal_date, 1'057'049'557'000);
  EXPECT_EQ(b->internal_date, 1'057'136'400'000);
  // The exact file time can't be known in advance, so only a lower bound is checked, one far later
  // than the 2003 dates of the other two.
  EXPECT_GT(c->internal_date, 1'700'000'000'000);  // the file's own time
  EXPECT_THAT(a->label_ids, UnorderedElementsAre("INBOX"));
  EXPECT_THAT(b->label_ids, UnorderedElementsAre("SENT", "STARRED"));
  // A file in new has no flag suffix and so no S, which makes it unread.
  EXPECT_THAT(c->label_ids, UnorderedElementsAre("INBOX", "UNREAD"));
  EXPECT_EQ(a->thread_id, b->thread_id);
  EXPECT_NE(a->thread_id, c->thread_id);
  // Runs of spaces and line breaks collapse to one space: three spaces after "Hello", and a CRLF
  // with two spaces before "world.".
  EXPECT_EQ(a->snippet, "Hello there, world.");
  EXPECT_EQ(c->snippet, "body");
}

// The preview is what Gmail shows: the decoded text of the first text part, HTML as its words;
// and a header block with a line that is no field is served like any other message.
TEST(Maildir, SnippetsAreTheDecodedTextOfTheFirstTextPart) {
  struct Case {
    std::string name;
    std::string raw;
    std::string snippet;
  };
  const std::string head = "From: ann@example.org\r\nSubject: S\r\nMIME-Version: 1.0\r\n";
  // Each case adds one step between raw bytes and preview: a charset to convert, a soft line break
  // that joins "Soft" to " line", markup to strip along with the style sheet's text, nested
  // multiparts with base64, and a text attachment to pass over in favour of the HTML note after
  // it.
  const std::vector<Case> cases = {
      {"latin1", head + "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nCaf\xe9 cr\xe8me\r\n",
       "Caf\u00e9 cr\u00e8me"},
      {"quoted-printable",
       head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
              "quoted-printable\r\n\r\nSoft=\r\n line =C3=BC\r\n",
       "Soft line \u00fc"},
      {"html",
       head + "Content-Type: text/html; charset=utf-8\r\n\r\n<html><head><style>p{color:red}"
              "</style></head><body><p>Soup <b>today</b>&amp;</p><p>tea&#33;</p></body></html>\r\n",
       "Soup today& tea!"},
      {"multipart",
       head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
              "multipart/alternative; boundary=c\r\n\r\n--c\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8gd29ybGQ=\r\n"
              "--c\r\nContent-Type: text/html\r\n\r\n<p>other</p>\r\n--c--\r\n--b--\r\n",
       "Hello world"},
      {"attachment first",
       head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
              "text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nfile\r\n"
              "--b\r\nContent-Type: text/html\r\n\r\n<div>the note</div>\r\n--b--\r\n",
       "the note"},
      {"line without a colon",
       "From: ann@example.org\r\nthis line is no field\r\nSubject: S\r\n\r\nStill here.\r\n",
       "Still here."},
  };
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write(dir.path() / "cur" / (std::to_string(i) + ".host:2,S"), cases[i].raw);
  }
  FakeMailbox box;
  auto loaded = load_maildir(box, dir.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->messages, cases.size());
  EXPECT_EQ(loaded->skipped, 0U);
  for (const Case& c : cases) {
    const auto it = std::find_if(box.messages.begin(), box.messages.end(),
                                 [&](const auto& entry) { return entry.second.raw == c.raw; });
    ASSERT_NE(it, box.messages.end()) << c.name;
    EXPECT_EQ(it->second.snippet, c.snippet) << c.name;
  }
}

TEST(Maildir, EmlFolderServedOverGmail) {
  TempDir dir;
  write(dir.path() / "one.eml",
        "From: ann@example.org\r\nSubject: One\r\nDate: 1 Jul 2003 08:52:37 +0000\r\n\r\nx\r\n");
  write(dir.path() / "two.EML", "From: bob@example.org\r\nSubject: Two\r\n\r\ny\r\n");
  // A well-formed message that is left out for its extension alone, while "two.EML" shows that the
  // extension's case does not matter.
  write(dir.path() / "notes.txt", "From: c@example.org\r\nSubject: Three\r\n\r\nz\r\n");

  FakeGoogle google;
  std::expected<LoadedMaildir, std::string> loaded;
  // Loads straight into the server's own mailbox. The result is carried out through the captured
  // variable, so the callback has to have run before the next line reads it.
  google.mailbox([&](FakeMailbox& box) { loaded = load_maildir(box, dir.path()); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->messages, 2U);

  const auto messages = inbox_metadata(google);
  ASSERT_EQ(messages.size(), 2U);
  std::vector<std::string> dates;
  for (const auto& message : messages) dates.push_back(message["internalDate"].get<std::string>());
  // Only one date can be named: "two.EML" has no Date and takes its file's time. The API sends
  // internalDate as a string, hence the quotes.
  EXPECT_THAT(dates, ::testing::Contains("1057049557000"));
}

// A snippet is cut at a character boundary and carries no damaged bytes, so the server
// can answer with it: a cut inside a UTF-8 sequence made every get of that message fail.
TEST(Maildir, SnippetsAreWholeCharactersOverGmail) {
  struct Case {
    const char* name;
    std::string body;
    std::string snippet;
  };
  const std::string a119(119, 'a');
  const std::string a118(118, 'a');
  // The cut falls at 120 bytes. 119 letters plus a two-byte character make 121, so the character
  // is dropped whole; 118 plus two make exactly 120, so it stays; 118 plus four make 122, so 118
  // letters remain. The last case is short, and its stray byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {"two-byte character across the cut", a119 + "\xC3\xA9tail\r\n", a119},
      {"two-byte character ending at the cut", a118 + "\xC3\xA9tail\r\n", a118 + "\xC3\xA9"},
      {"four-byte character across the cut", a118 + "\xF0\x9F\x98\x80\r\n", a118},
      {"Latin-1 byte", "caf\xE9 au lait\r\n", "caf\xEF\xBF\xBD au lait"},
  };
  TempDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The numbered subject ties a served message back to its case, so the check does not depend on
    // listing order.
    write(dir.path() / (std::to_string(i) + ".eml"),
          "From: ann@example.org\r\nSubject: S" + std::to_string(i) +
              "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + cases[i].body);
  }
  FakeGoogle google;
  std::expected<LoadedMaildir, std::string> loaded;
  google.mailbox([&](FakeMailbox& box) { loaded = load_maildir(box, dir.path()); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->messages, cases.size());

  const auto messages = inbox_metadata(google);
  ASSERT_EQ(messages.size(), cases.size());
  std::map<std::string, std::string> snippets;  // subject -> snippet served
  for (const auto& message : messages) {
    for (const auto& header : message["payload"]["headers"]) {
      if (header["name"] == "Subject") snippets[header["value"]] = message["snippet"];
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A subject that was not served reads as an empty string from the map, so it shows up as a
    // mismatch under its case's name.
    EXPECT_EQ(snippets["S" + std::to_string(i)], cases[i].snippet) << cases[i].name;
  }
}

// Header values go out as text too: a Latin-1 byte in a header reads as U+FFFD rather than
// failing every get of the message.
TEST(Maildir, HeaderBytesThatAreNotUtf8AreServed) {
  TempDir dir;
  write(dir.path() / "one.eml", "From: ann@example.org\r\nSubject: caf\xE9\r\n\r\nx\r\n");
  FakeGoogle google;
  std::expected<LoadedMaildir, std::string> loaded;
  google.mailbox([&](FakeMailbox& box) { loaded = load_maildir(box, dir.path()); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto messages = inbox_metadata(google);
  ASSERT_EQ(messages.size(), 1U);
  std::vector<std::string> subjects;
  for (const auto& header : messages[0]["payload"]["headers"]) {
    if (header["name"] == "Subject") subjects.push_back(header["value"]);
  }
  // Exactly one Subject must be served, with the bad byte replaced by the three bytes of U+FFFD
  // and the letters before it kept.
  EXPECT_THAT(subjects, ::testing::ElementsAre("caf\xEF\xBF\xBD"));
}

TEST(Maildir, AFolderThatCannotBeListedIsAnError) {
  FakeMailbox box;
  auto loaded = load_maildir(box, "/nonexistent/orvel-maildir");
  ASSERT_FALSE(loaded.has_value());
  // The error has to name the folder, so that a mistyped path can be seen from the message.
  EXPECT_THAT(loaded.error(), ::testing::HasSubstr("/nonexistent/orvel-maildir"));
}

// A generated mailbox written as a Maildir reads back whole: the same bytes in the same
// order, each message's Date its internal date, its threads, and its flags as labels (the
// reader knows only Sent and the Inbox, so everything not Sent comes back in the Inbox).
TEST(Maildir, GeneratedMailboxWrittenReadsBackWhole) {
  FakeMailbox made;
  const auto summary = generate_mailbox(made, {.seed = 4,
                                               .messages = 120,
                                               .now_ms = 1'800'000'000'000,
                                               .bodies = MailboxShape::Bodies::kPerson});
  TempDir dir;
  const auto written = write_maildir(made, dir.path() / "Maildir");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 120u);
  FakeMailbox back;
  // The reader tells sent mail by comparing From with this address, so it must be the generated
  // mailbox's own for the SENT checks below to hold.
  back.email = made.email;
  const auto loaded = load_maildir(back, dir.path() / "Maildir");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->messages, 120u);
  EXPECT_EQ(loaded->skipped, 0u);
  EXPECT_EQ(loaded->threads, summary.threads);
  ASSERT_EQ(back.messages.size(), made.messages.size());
  auto has = [](const FakeMessage& m, const char* label) {
    return std::find(m.label_ids.begin(), m.label_ids.end(), label) != m.label_ids.end();
  };
  std::size_t unread = 0, starred = 0;
  // The two mailboxes are walked in step, pairing messages by position and not by id. The size
  // assertion above keeps this iterator from running past the end.
  auto it = back.messages.begin();
  for (const auto& [id, m] : made.messages) {
    const FakeMessage& read = (it++)->second;
    EXPECT_EQ(read.raw, m.raw) << id;
    // A Date header carries whole seconds, so the milliseconds are lost: a time ending in 750 ms
    // reads back ending in 000.
    EXPECT_EQ(read.internal_date, m.internal_date / 1000 * 1000) << id;
    const bool sent = has(m, "SENT");
    EXPECT_EQ(has(read, "SENT"), sent) << id;
    EXPECT_EQ(has(read, "INBOX"), !sent) << id;
    // Sent mail comes back as read even where the generator marked it unread.
    EXPECT_EQ(has(read, "UNREAD"), has(m, "UNREAD") && !sent) << id;
    EXPECT_EQ(has(read, "STARRED"), has(m, "STARRED")) << id;
    unread += has(read, "UNREAD") ? 1 : 0;
    starred += has(read, "STARRED") ? 1 : 0;
  }
  // Without at least one unread and one starred message, the label comparisons above could pass
  // while testing nothing but absence.
  EXPECT_GT(unread, 0u);
  EXPECT_GT(starred, 0u);
  // Writing again over the same folder replaces the files instead of adding to them.
  ASSERT_TRUE(write_maildir(made, dir.path() / "Maildir"));
  FakeMailbox twice;
  // Files added beside the old ones would make this 240.
  EXPECT_EQ(load_maildir(twice, dir.path() / "Maildir")->messages, 120u);
}

TEST(Maildir, WritingIntoAFolderThatCannotBeMadeSaysWhich) {
  TempDir dir;
  // A plain file stands where the path needs a folder, so creating "Maildir" beneath it must fail.
  write(dir.path() / "file", "not a folder");
  FakeMailbox box;
  box.add_message({.id = "m1", .raw = "Subject: x\r\n\r\ny\r\n"});
  const auto written = write_maildir(box, dir.path() / "file" / "Maildir");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), ::testing::HasSubstr("file/Maildir"));
}

}  // namespace
}  // namespace orvel::testing
