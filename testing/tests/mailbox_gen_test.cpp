// The generated mailbox: the same seed and count give the same mailbox, and it holds what
// sync tests rely on (threads whose replies point at earlier messages, every kind of label,
// attachments served as the raw text carries them, encoded-word headers, Sent mail).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "orvel/base/base64.h"
#include "orvel/base/utf8.h"
#include "orvel/testing/mailbox_gen.h"

namespace orvel::testing {
namespace {

using ::testing::Contains;
using ::testing::Gt;
using ::testing::Key;

FakeMailbox generated(std::uint64_t seed, std::size_t count, GeneratedMailbox* made = nullptr) {
  FakeMailbox box;
  // A fixed start: the default one follows the clock and the message count.
  auto summary =
      generate_mailbox(box, {.seed = seed, .messages = count, .first_ms = 1'700'000'000'000});
  if (made) *made = summary;
  return box;
}

std::string header(const std::string& raw, const std::string& name) {
  const auto head = "\r\n" + raw.substr(0, raw.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST(MailboxGenerator, SameSeedSameMailbox) {
  const auto a = generated(7, 400);
  const auto b = generated(7, 400);
  ASSERT_EQ(a.messages.size(), 400u);
  ASSERT_EQ(a.messages.size(), b.messages.size());
  for (const auto& [id, m] : a.messages) {
    const auto it = b.messages.find(id);
    ASSERT_NE(it, b.messages.end()) << id;
    EXPECT_EQ(m.raw, it->second.raw) << id;
    EXPECT_EQ(m.label_ids, it->second.label_ids) << id;
    EXPECT_EQ(m.thread_id, it->second.thread_id) << id;
    EXPECT_EQ(m.internal_date, it->second.internal_date) << id;
  }
  const auto other = generated(8, 400);
  std::size_t same = 0;
  for (const auto& [id, m] : other.messages) {
    const auto it = a.messages.find(id);
    same += it != a.messages.end() && it->second.raw == m.raw ? 1 : 0;
  }
  EXPECT_EQ(same, 0u);
  // A longer mailbox of the same seed starts with the shorter one.
  const auto longer = generated(7, 600);
  std::size_t prefix = 0;
  for (const auto& [id, m] : a.messages) {
    prefix += longer.messages.count(id) && longer.messages.at(id).raw == m.raw ? 1 : 0;
  }
  EXPECT_EQ(prefix, 400u);
}

TEST(MailboxGenerator, Contents) {
  GeneratedMailbox made;
  const auto box = generated(3, 1500, &made);
  EXPECT_EQ(made.messages, 1500u);
  EXPECT_EQ(box.history.size(), 1500u);
  EXPECT_THAT(made.threads, ::testing::AllOf(Gt(300u), ::testing::Lt(1200u)));
  EXPECT_THAT(made.sent, Gt(100u));
  EXPECT_THAT(made.with_attachments, Gt(100u));
  EXPECT_THAT(made.participants, Contains("me@example.com"));
  EXPECT_THAT(made.participants.size(), Gt(15u));
  for (const char* label :
       {"INBOX", "SENT", "UNREAD", "STARRED", "IMPORTANT", "SPAM", "TRASH", "CATEGORY_PERSONAL",
        "CATEGORY_SOCIAL", "CATEGORY_PROMOTIONS", "CATEGORY_UPDATES", "CATEGORY_FORUMS", "Label_1",
        "Label_2", "Label_5"}) {
    EXPECT_THAT(made.label_counts, Contains(Key(std::string(label)))) << label;
  }

  std::map<std::string, std::string> thread_of_message_id;
  std::set<std::string> threads;
  std::size_t sent = 0, files = 0, b_words = 0, q_words = 0, replies = 0;
  std::int64_t last_time = 0;
  // Ids grow with time, so map order is arrival order.
  for (const auto& [id, m] : box.messages) {
    EXPECT_GT(m.internal_date, last_time) << id;
    last_time = m.internal_date;
    threads.insert(m.thread_id);
    EXPECT_TRUE(box.messages.count(m.thread_id)) << "thread id is its first message's id";
    const std::string from = header(m.raw, "From");
    const bool is_sent =
        std::find(m.label_ids.begin(), m.label_ids.end(), "SENT") != m.label_ids.end();
    EXPECT_EQ(is_sent, from.find("<me@example.com>") != std::string::npos) << id;
    sent += is_sent ? 1 : 0;
    const std::string parent = header(m.raw, "In-Reply-To");
    if (!parent.empty()) {
      ++replies;
      ASSERT_TRUE(thread_of_message_id.count(parent)) << id;
      EXPECT_EQ(thread_of_message_id[parent], m.thread_id) << id;
    }
    thread_of_message_id[header(m.raw, "Message-ID")] = m.thread_id;
    b_words += m.raw.find("=?UTF-8?B?") != std::string::npos ? 1 : 0;
    q_words += m.raw.find("=?UTF-8?Q?") != std::string::npos ? 1 : 0;
    for (const auto& a : m.attachments) {
      ++files;
      EXPECT_FALSE(a.data.empty());
    }
    EXPECT_EQ(m.attachments.empty(), m.raw.find("multipart/mixed") == std::string::npos) << id;
  }
  EXPECT_EQ(threads.size(), made.threads);
  EXPECT_EQ(sent, made.sent);
  EXPECT_EQ(files, made.attachments);
  EXPECT_THAT(replies, Gt(400u));
  EXPECT_THAT(b_words, Gt(300u));
  EXPECT_THAT(q_words, Gt(300u));
}

TEST(MailboxGenerator, OwnerNameInBothEncodedWordForms) {
  const auto box = generated(1, 20);
  std::size_t b_form = 0, q_form = 0;
  for (const auto& [id, m] : box.messages) {
    // "Марија Илић" as a B word and as a Q word.
    b_form += m.raw.find("=?UTF-8?B?0JzQsNGA0LjRmNCwINCY0LvQuNGb?= <me@example.com>") !=
              std::string::npos;
    q_form += m.raw.find(
                  "=?UTF-8?Q?=D0=9C=D0=B0=D1=80=D0=B8=D1=98=D0=B0_=D0=98=D0=BB=D0=B8=D1="
                  "9B?= <me@example.com>") != std::string::npos;
  }
  EXPECT_EQ(b_form, 10u);
  EXPECT_EQ(q_form, 10u);
}

FakeMailbox real_shaped(std::uint64_t seed, std::size_t count, GeneratedMailbox* made = nullptr) {
  FakeMailbox box;
  auto summary = generate_mailbox(box, {.seed = seed,
                                        .messages = count,
                                        .first_ms = 1'700'000'000'000,
                                        .bodies = MailboxShape::Bodies::kRealShaped});
  if (made) *made = summary;
  return box;
}

TEST(MailboxGenerator, RealShapedMailIsDeterministicAndHasRealStructure) {
  GeneratedMailbox made;
  const auto box = real_shaped(5, 2000, &made);
  const auto again = real_shaped(5, 2000);
  ASSERT_EQ(box.messages.size(), 2000u);
  std::map<std::string, std::size_t> seen;
  std::size_t largest = 0, bytes = 0, files = 0;
  for (const auto& [id, m] : box.messages) {
    EXPECT_EQ(m.raw, again.messages.at(id).raw) << id;
    bytes += m.raw.size();
    largest = std::max(largest, m.raw.size());
    EXPECT_TRUE(base::is_valid_utf8(m.snippet)) << id;
    EXPECT_FALSE(m.snippet.empty()) << id;
    for (const char* mark : {"multipart/alternative",
                             "multipart/related",
                             "multipart/mixed",
                             "charset=\"KOI8-R\"",
                             "charset=\"windows-1251\"",
                             "charset=\"windows-1250\"",
                             "charset=\"ISO-8859-1\"",
                             "quoted-printable",
                             "Content-Transfer-Encoding: base64",
                             "8bit",
                             "\r\n> ",
                             "gmail_quote",
                             "---------- ",
                             "List-Unsubscribe-Post",
                             "application/pdf",
                             "image/jpeg",
                             "image/png",
                             "spreadsheetml",
                             "filename*=UTF-8''",
                             "<table"}) {
      if (m.raw.find(mark) != std::string::npos) ++seen[mark];
    }
    // Automated senders are never answered.
    const std::string from = header(m.raw, "From");
    if (from.find("news@") != std::string::npos) {
      EXPECT_EQ(header(m.raw, "In-Reply-To"), "") << id;
    }
    // Every file the server hands out is the one the message's text carries.
    for (const auto& a : m.attachments) {
      ++files;
      EXPECT_GE(a.data.size(), 3'000u) << id;
      // 57 bytes make the first 76-character line of the part's base64 text.
      std::string first_line;
      base::append_base64(first_line, std::string_view(a.data).substr(0, 57));
      EXPECT_NE(m.raw.find("\r\n\r\n" + first_line + "\r\n"), std::string::npos) << id;
    }
    // Each boundary that opens is closed.
    for (std::size_t at = 0; (at = m.raw.find("boundary=\"", at)) != std::string::npos;) {
      at += 10;
      const std::string boundary = m.raw.substr(at, m.raw.find('"', at) - at);
      EXPECT_NE(m.raw.find("\r\n--" + boundary + "--\r\n"), std::string::npos) << id;
    }
  }
  for (const char* mark :
       {"multipart/alternative", "multipart/related", "charset=\"KOI8-R\"",
        "charset=\"windows-1251\"", "charset=\"windows-1250\"", "charset=\"ISO-8859-1\"",
        "quoted-printable", "\r\n> ", "---------- ", "List-Unsubscribe-Post", "image/jpeg",
        "image/png", "spreadsheetml", "filename*=UTF-8''"}) {
    EXPECT_THAT(seen[mark], Gt(5u)) << mark;
  }
  EXPECT_EQ(bytes, made.bytes);
  EXPECT_EQ(files, made.attachments);
  // About twelve kilobytes a message, as a personal mailbox holds, and no message of absurd
  // size; newsletters run long.
  EXPECT_THAT(bytes / 2000, ::testing::AllOf(Gt(5'000u), ::testing::Lt(40'000u)));
  EXPECT_THAT(largest, ::testing::AllOf(Gt(150'000u), ::testing::Lt(4'000'000u)));
  EXPECT_THAT(made.sent, Gt(200u));
}

}  // namespace
}  // namespace orvel::testing
