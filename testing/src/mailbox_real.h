// Message text shaped like a real mailbox's, for the generator's real-shaped mailboxes:
// letters of a few paragraphs in the sender's language (sometimes in a legacy charset),
// signatures, quoted reply chains and forwards, Gmail-style HTML alternatives, long
// newsletters with layout tables and inline styles, notifications, receipts and
// statements, and attachments (PDF, photos, screenshots, office files) of real sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailbox_text.h"
#include "mailbox_words.h"

namespace orvel::testing::real_shaped {

// Who writes: a person, or one of the automated senders a mailbox fills up with.
enum class Sender { kPerson, kNewsletter, kNotification, kShop, kBank, kAlert };

Sender sender_of(std::string_view address);

// One vocabulary per language of the letters, in the order the writer knows them (English,
// Serbian in Cyrillic, Serbian in Latin, Russian, German, Spanish).
using Vocabularies = std::vector<words::Vocabulary>;
Vocabularies vocabularies(std::uint64_t seed);

// The text of a message, kept on its thread so that the next reply can quote it.
struct Said {
  std::string plain{};
  std::string html{};    // empty: the message had no HTML form
  std::string author{};  // display name or address
  std::string date{};    // the Date header
};

struct Letter {
  std::vector<std::pair<std::string, std::string>> headers{};  // From, To, Subject, Date, ...
  std::string_view from_name{};
  std::string_view from_address{};
  std::string_view to_name{};
  Sender sender = Sender::kPerson;
  std::string subject{};
  std::string date{};
  std::string id{};               // the message's id, for boundaries and tracked links
  const Said* quoting = nullptr;  // the message a reply answers
  bool forward = false;           // forwards an earlier letter instead of writing anew
  // The text's words: none, the few sentences each language has; else drawn from the
  // language's vocabulary, letters of hundreds of words.
  Vocabularies* words = nullptr;
  // A person's mailbox: a plain body of exactly `body_words` words (greeting, the writer's
  // own text from `vocabulary`, closing, signature and the quoted parent together), with an
  // HTML alternative when `html` and files when `files`. Zero: the sender's kind shapes it.
  std::size_t body_words = 0;
  words::Vocabulary* vocabulary = nullptr;
  bool html = false;
  bool files = false;
};

struct Written {
  std::string raw{};
  std::string snippet{};
  std::vector<std::string> files{};  // the attached files' bytes, in their order in `raw`
  Said said{};
};

Written write(mail_text::Rng& rng, const Letter& letter);

}  // namespace orvel::testing::real_shaped
