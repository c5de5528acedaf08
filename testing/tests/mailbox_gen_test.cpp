// The generated mailbox: the same seed and count give the same mailbox, and it holds what
// sync tests rely on (threads whose replies point at earlier messages, every kind of label,
// attachments served as the raw text carries them, encoded-word headers, Sent mail).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/base64.h"
#include "orvel/base/utf8.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/maildir.h"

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

// The words of the plain parts a message carries unencoded, lower-case ASCII and Cyrillic
// letters alike (a word is a run of bytes that are not space or punctuation).
std::vector<std::string> plain_words(const std::string& raw) {
  std::vector<std::string> out;
  for (const char* mark :
       {"Content-Transfer-Encoding: 7bit\r\n\r\n", "Content-Transfer-Encoding: 8bit\r\n\r\n"}) {
    for (std::size_t at = 0; (at = raw.find(mark, at)) != std::string::npos;) {
      const std::size_t start = at + std::string_view(mark).size();
      const std::size_t end = std::min(raw.find("\r\n--", start), raw.size());
      // Only plain parts: their head is just before.
      const bool plain = raw.rfind("text/plain", at) != std::string::npos &&
                         raw.rfind("text/plain", at) > raw.rfind("\r\n\r\n", at);
      std::string word;
      for (std::size_t k = start; plain && k <= end; ++k) {
        const auto byte = static_cast<unsigned char>(k < end ? raw[k] : ' ');
        if (byte >= 0x80 || std::islower(byte)) {
          word += static_cast<char>(byte);
        } else if (!word.empty()) {
          out.push_back(std::move(word));
          word.clear();
        }
      }
      at = end;
    }
  }
  return out;
}

TEST(MailboxGenerator, RealVocabularyMailHasZipfWordsAndLettersOfHundredsOfWords) {
  FakeMailbox box, again;
  const MailboxShape shape{.seed = 5,
                           .messages = 2000,
                           .first_ms = 1'700'000'000'000,
                           .bodies = MailboxShape::Bodies::kRealVocabulary};
  const GeneratedMailbox made = generate_mailbox(box, shape);
  generate_mailbox(again, shape);
  std::map<std::string, std::size_t> counts;
  std::vector<std::size_t> letter_words;
  std::size_t total = 0;
  for (const auto& [id, m] : box.messages) {
    ASSERT_EQ(m.raw, again.messages.at(id).raw) << id;
    const auto words = plain_words(m.raw);
    for (const auto& w : words) ++counts[w];
    total += words.size();
    const std::string from = header(m.raw, "From");
    if (!words.empty() && header(m.raw, "In-Reply-To").empty() &&
        from.find('@') != std::string::npos && from.find("news@") == std::string::npos &&
        from.find("notifications@") == std::string::npos &&
        from.find("noreply@") == std::string::npos && from.find("alerts@") == std::string::npos &&
        from.find("statements@") == std::string::npos) {
      letter_words.push_back(words.size());
    }
  }
  ASSERT_GT(total, 100'000u);
  std::vector<std::size_t> ranked;
  std::size_t once = 0;
  for (const auto& [w, n] : counts) {
    ranked.push_back(n);
    once += n == 1 ? 1 : 0;
  }
  std::sort(ranked.rbegin(), ranked.rend());
  // Zipf: the commonest word a few per cent of all, the tenth a fraction of that, and
  // thousands of distinct words with a long tail of words met once (twelve sentences a
  // language give a few hundred).
  const double top = static_cast<double>(ranked[0]) / static_cast<double>(total);
  EXPECT_THAT(top, ::testing::AllOf(::testing::Gt(0.02), ::testing::Lt(0.2)));
  EXPECT_THAT(static_cast<double>(ranked[9]) / static_cast<double>(ranked[0]),
              ::testing::AllOf(::testing::Gt(0.05), ::testing::Lt(0.5)));
  EXPECT_GT(counts.size(), 12'000u);
  EXPECT_GT(once, 5'000u);
  // Fresh letters of hundreds of words.
  ASSERT_GT(letter_words.size(), 100u);
  std::sort(letter_words.begin(), letter_words.end());
  EXPECT_THAT(letter_words[letter_words.size() / 2],
              ::testing::AllOf(::testing::Gt(200u), ::testing::Lt(1'500u)));
  // Still mail of real size: about 10 to 40 KB a message, files included.
  EXPECT_THAT(made.bytes / made.messages, ::testing::AllOf(Gt(10'000u), ::testing::Lt(40'000u)));
}

// The decoded text/plain part of a message (UTF-8 in 7bit, 8bit, quoted-printable or base64),
// or "" when it has none.
std::string plain_text(const std::string& raw) {
  constexpr std::string_view kType = "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
  const auto at = raw.find(kType);
  if (at == std::string::npos) return "";
  const auto body = raw.find("\r\n\r\n", at) + 4;
  const std::string head = raw.substr(at, body - at);
  std::string text = raw.substr(body, std::min(raw.find("\r\n--b-", body), raw.size()) - body);
  if (head.find("quoted-printable") != std::string::npos) {
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] != '=') {
        out += text[k];
      } else if (text.compare(k + 1, 2, "\r\n") == 0) {
        k += 2;  // a soft line break
      } else {
        out += static_cast<char>(std::stoi(text.substr(k + 1, 2), nullptr, 16));
        k += 2;
      }
    }
    return out;
  }
  if (head.find("base64") != std::string::npos) {
    std::string out;
    std::uint32_t bits = 0;
    int have = 0;
    for (const char c : text) {
      const auto v =
          std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
              .find(c);
      if (v == std::string_view::npos) continue;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
      if ((have += 6) >= 8) out += static_cast<char>(bits >> (have -= 8) & 0xFF);
    }
    return out;
  }
  return text;
}

// Runs between white space that hold a letter or a digit: ">" and "--" are no words.
std::size_t count_words(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find_first_of(" \t\r\n", at), text.size());
    const auto word = text.substr(at, end - at);
    n += std::any_of(word.begin(), word.end(),
                     [](char c) {
                       return static_cast<unsigned char>(c) >= 0x80 ||
                              std::isalnum(static_cast<unsigned char>(c));
                     })
             ? 1
             : 0;
    at = end + 1;
  }
  return n;
}

TEST(MailboxGenerator, PersonShapeHoldsItsWordsHtmlFilesAndDates) {
  constexpr std::int64_t kNow = 1'800'000'000'000;
  constexpr std::int64_t kMonthMs = 30LL * 86'400'000;
  const MailboxShape shape{
      .seed = 11, .messages = 400, .now_ms = kNow, .bodies = MailboxShape::Bodies::kPerson};
  FakeMailbox box, again;
  const GeneratedMailbox made = generate_mailbox(box, shape);
  generate_mailbox(again, shape);
  ASSERT_EQ(box.messages.size(), 400u);
  std::map<std::string, std::size_t> counts;
  std::vector<std::size_t> lengths;
  std::size_t html = 0, with_files = 0, replies = 0, quoting = 0, total = 0;
  for (const auto& [id, m] : box.messages) {
    ASSERT_EQ(m.raw, again.messages.at(id).raw) << id;
    EXPECT_GT(m.internal_date, kNow - kMonthMs) << id;
    EXPECT_LE(m.internal_date, kNow) << id;
    EXPECT_EQ(rfc5322_date_ms(header(m.raw, "Date")), m.internal_date / 1000 * 1000) << id;
    const std::string plain = plain_text(m.raw);
    ASSERT_FALSE(plain.empty()) << id;
    lengths.push_back(count_words(plain));
    EXPECT_THAT(lengths.back(), ::testing::AllOf(::testing::Ge(200u), ::testing::Le(3000u))) << id;
    html += m.raw.find("Content-Type: text/html") != std::string::npos ? 1 : 0;
    with_files += m.attachments.empty() ? 0 : 1;
    EXPECT_EQ(m.attachments.empty(), m.raw.find("multipart/mixed") == std::string::npos) << id;
    if (!header(m.raw, "In-Reply-To").empty()) {
      ++replies;
      quoting += plain.find("\r\n> ") != std::string::npos ? 1 : 0;
    }
    std::string word;
    for (const char c : plain + " ") {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80 || std::isalpha(byte)) {
        word += static_cast<char>(std::tolower(byte));
      } else if (!word.empty()) {
        ++counts[word];
        ++total;
        word.clear();
      }
    }
  }
  // The shares hold exactly in every run of twenty messages.
  EXPECT_EQ(html, 400u / 5);
  EXPECT_EQ(with_files, 400u / 20);
  EXPECT_EQ(made.with_attachments, with_files);
  // Threads whose replies quote their parents.
  EXPECT_THAT(replies, Gt(80u));
  EXPECT_EQ(quoting, replies);
  // Spread over the logarithm of 200..3,000: a median near 775, letters at both ends.
  std::sort(lengths.begin(), lengths.end());
  EXPECT_LT(lengths.front(), 260u);
  EXPECT_GT(lengths.back(), 2'300u);
  EXPECT_THAT(lengths[lengths.size() / 2], ::testing::AllOf(Gt(550u), ::testing::Lt(1'100u)));
  // The 8,000 words of the vocabulary (400 messages show nearly all of them) and the few
  // dozen of greetings, closings, names, signatures and quoted dates; Zipf's law spreads them.
  EXPECT_THAT(counts.size(), ::testing::AllOf(Gt(7'800u), ::testing::Le(8'150u)));
  std::vector<std::size_t> ranked;
  for (const auto& [w, n] : counts) ranked.push_back(n);
  std::sort(ranked.rbegin(), ranked.rend());
  const double top = static_cast<double>(ranked[0]) / static_cast<double>(total);
  EXPECT_THAT(top, ::testing::AllOf(::testing::Gt(0.08), ::testing::Lt(0.2)));
  EXPECT_THAT(static_cast<double>(ranked[9]) / static_cast<double>(ranked[0]),
              ::testing::AllOf(::testing::Gt(0.04), ::testing::Lt(0.2)));
}

}  // namespace
}  // namespace orvel::testing
