// A generated fixture mailbox for end-to-end sync tests, the development server and the
// benchmark: conversations of one to several messages with replies that quote their
// parents' ids, system, category and user labels, attachments, headers in encoded words
// (Cyrillic and Serbian Latin names and subjects), and Sent mail from the owner. The same
// seed and count always give the same mailbox.
//
//   FakeGoogle google;
//   GeneratedMailbox made;
//   google.mailbox([&](FakeMailbox& box) { made = generate_mailbox(box, {.seed = 7, .messages =
//   500}); }); EXPECT_EQ(stored_messages(), made.messages);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "orvel/testing/fake_google.h"

namespace orvel::testing {

struct MailboxShape {
  std::uint64_t seed = 1;
  std::size_t messages = 500;
  std::string owner = "me@example.com";
  // The internal time of the oldest message; each next one follows up to two hours later,
  // so from one start a longer mailbox of the same seed begins with the shorter one. Zero: recent
  // mail, the start of the current UTC day less about an hour per message, so that a new account's
  // sync depth (a few months) takes in a mailbox of a few hundred messages whole.
  std::int64_t first_ms = 0;
  // The mean time between two messages; zero: about an hour.
  std::int64_t mean_gap_ms = 0;
  // The person shape's now: its mail falls in the 30 days before it (the oldest an hour
  // inside them, so that a sync soon after still finds all of it within the month), spread
  // evenly; `first_ms` and `mean_gap_ms` do not apply. Zero: the clock's.
  std::int64_t now_ms = 0;
  // Short bodies of one to four lines (quick to sync: the tests' mailboxes), or mail shaped
  // like a real mailbox's: letters in several languages and charsets with signatures,
  // quoted reply chains and forwards, HTML alternatives, long newsletters, notifications,
  // receipts and statements, and attachments of real sizes (about 15 KB a message). Or that
  // same mail with a real vocabulary: its words drawn from thousands per language, as Zipf's
  // law has them (a long tail of rare ones), and its letters of hundreds of words. Or a
  // person's mailbox: threads of letters with replies that quote their parents and
  // signatures, every body of 200 to 3,000 words (spread evenly over the logarithm: most
  // letters a few hundred words, a few thousands) drawn from one vocabulary of exactly 8,000
  // words as Zipf's law has them, a fifth of the messages with an HTML alternative, one in
  // twenty with files, all of it from the last 30 days (see `now_ms`). The shares hold exactly
  // in each run of twenty messages.
  enum class Bodies { kShort, kRealShaped, kRealVocabulary, kPerson };
  Bodies bodies = Bodies::kShort;
};

// What went into the mailbox, for checking a synchronised copy against it.
struct GeneratedMailbox {
  std::size_t messages = 0;
  std::size_t threads = 0;
  std::size_t sent = 0;              // from the owner, labelled SENT
  std::size_t with_attachments = 0;  // messages with one or more attached files
  std::size_t attachments = 0;
  std::size_t bytes = 0;                            // the messages' RFC 5322 text, summed
  std::set<std::string> participants;               // lower-case addresses, owner included
  std::map<std::string, std::size_t> label_counts;  // label id -> messages carrying it
};

// Adds the generated labels and messages to `box` (its owner address becomes the shape's)
// and tells what it added. Messages are added oldest first, each with its history record.
GeneratedMailbox generate_mailbox(FakeMailbox& box, const MailboxShape& shape);

}  // namespace orvel::testing
