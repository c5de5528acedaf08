// The generated mailbox: the same seed and count give the same mailbox, and it holds what
// sync tests rely on (threads whose replies point at earlier messages, every kind of label,
// attachments served as the raw text carries them, encoded-word headers, Sent mail).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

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

}  // namespace
}  // namespace orvel::testing
