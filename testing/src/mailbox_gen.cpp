// The mailbox generator: a small deterministic generator (splitmix64, so the mailbox does
// not depend on the standard library's distributions) walks forward in time, opening new
// conversations or answering open ones, and writes each message as RFC 5322 text.
#include "orvel/testing/mailbox_gen.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base64.h"
#include "mailbox_real.h"
#include "mailbox_text.h"
#include "mailbox_words.h"
#include "orvel/base/civil.h"

namespace orvel::testing {
namespace {

using mail_text::header_text;
using mail_text::Rng;

struct Person {
  std::string_view name;  // empty: a bare address
  std::string_view address;
};

constexpr std::array<Person, 20> kPeople = {{
    {"Ана Петровић", "ana.petrovic@example.rs"},
    {"Đorđe Jovanović", "djordje@example.rs"},
    {"Јелена Николић", "jelena.nikolic@example.org"},
    {"Miloš Đukić", "milos.djukic@example.com"},
    {"Жељко Стојановић", "zeljko@example.rs"},
    {"Ivana Čolić", "ivana.colic@example.net"},
    {"Dmitri Ivanov", "dmitri@example.ru"},
    {"Анна Смирнова", "anna.smirnova@example.ru"},
    {"Jürgen Müller", "juergen@example.de"},
    {"Zoë Ashford", "zoe@example.co.uk"},
    {"Grace Hopper", "grace@example.com"},
    {"Alan Turing", "alan@example.com"},
    {"", "noreply@shop.example.com"},
    {"Newsletter", "news@example.org"},
    {"GitHub", "notifications@example.dev"},
    {"Bank Statements", "statements@bank.example"},
    {"Марко Марковић", "marko@example.rs"},
    {"Siobhán O'Brien", "siobhan@example.ie"},
    {"", "alerts@example.net"},
    {"Tomás Ñúñez", "tomas@example.es"},
}};

constexpr std::array<std::string_view, 16> kSubjects = {
    "Quarterly report",     "Састанак у петак",   "Lunch on Thursday?",   "Putovanje u Beograd",
    "Invoice #2291",        "Ваша поруџбина",     "Build failed on main", "Planning the offsite",
    "Фотографије",          "Re-check the draft", "Čestitka za rođendan", "Your weekly digest",
    "Contract v3 attached", "Встреча завтра",     "Tickets & itinerary",  "Ideas for the garden"};

constexpr std::array<std::string_view, 10> kLines = {
    "Thanks for the update, see my notes below.",
    "Хвала на поруци, јавићу се сутра.",
    "Can we move this to next week?",
    "Šaljem ti dokumente u prilogu.",
    "The numbers look good overall.",
    "Спасибо, всё получил.",
    "Let me know if anything is missing.",
    "Vidimo se u subotu ujutru.",
    "Please find the attached file.",
    "Ово је важно, молим одговори.",
};

struct Label {
  std::string_view id, name, type;
};

constexpr std::array<Label, 17> kLabels = {{
    {"INBOX", "INBOX", "system"},
    {"SENT", "SENT", "system"},
    {"UNREAD", "UNREAD", "system"},
    {"STARRED", "STARRED", "system"},
    {"IMPORTANT", "IMPORTANT", "system"},
    {"SPAM", "SPAM", "system"},
    {"TRASH", "TRASH", "system"},
    {"CATEGORY_PERSONAL", "CATEGORY_PERSONAL", "system"},
    {"CATEGORY_SOCIAL", "CATEGORY_SOCIAL", "system"},
    {"CATEGORY_PROMOTIONS", "CATEGORY_PROMOTIONS", "system"},
    {"CATEGORY_UPDATES", "CATEGORY_UPDATES", "system"},
    {"CATEGORY_FORUMS", "CATEGORY_FORUMS", "system"},
    {"Label_1", "Work", "user"},
    {"Label_2", "Путовања", "user"},
    {"Label_3", "Family/Kids", "user"},
    {"Label_4", "Receipts", "user"},
    {"Label_5", "Ђаци и родитељи", "user"},
}};

// Categories by weight: personal 50, updates 20, promotions 15, social 10, forums 5.
constexpr std::array<std::pair<std::string_view, unsigned>, 5> kCategories = {{
    {"CATEGORY_PERSONAL", 50},
    {"CATEGORY_UPDATES", 70},
    {"CATEGORY_PROMOTIONS", 85},
    {"CATEGORY_SOCIAL", 95},
    {"CATEGORY_FORUMS", 100},
}};

constexpr std::string_view kOwnerName = "Марија Илић";
constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string mailbox_text(std::string_view name, std::string_view address, bool q_form) {
  if (name.empty()) return std::string(address);
  return header_text(name, q_form) + " <" + std::string(address) + ">";
}

std::string rfc5322_date(std::int64_t ms) {
  const std::int64_t secs = ms / 1000;
  const std::int64_t days = secs / 86'400;
  const std::int64_t rest = secs % 86'400;
  const auto civil = base::civil_from_days(days);
  char out[64];
  const std::string_view day = kDays[static_cast<std::size_t>(days % 7)];
  const std::string_view month = kMonths[civil.month - 1];
  std::snprintf(out, sizeof out, "%.*s, %02u %.*s %04lld %02lld:%02lld:%02lld +0000",
                static_cast<int>(day.size()), day.data(), civil.day, static_cast<int>(month.size()),
                month.data(), static_cast<long long>(civil.year),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return out;
}

struct Thread {
  std::string id{};
  std::string subject{};
  std::size_t person = 0;
  std::vector<std::string> references{};  // Message-IDs, oldest first
  std::string user_label{};               // empty: none
  std::string category{};
  real_shaped::Said said{};  // the last message's text, for the next reply to quote
  bool automated = false;    // newsletters and notifications get no replies
};

struct Attachment {
  std::string filename;
  std::string mime;
  std::string data;
};

std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `count` of `N` places, chosen evenly.
template <std::size_t N>
std::array<bool, N> chosen(Rng& rng, std::size_t count) {
  std::array<std::size_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = i;
  std::array<bool, N> out{};
  for (std::size_t i = 0; i < count && i < N; ++i) {
    std::swap(order[i], order[i + rng.below(N - i)]);
    out[order[i]] = true;
  }
  return out;
}

Attachment make_attachment(Rng& rng, std::size_t n) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKinds = {{
      {"Извештај.pdf", "application/pdf"},
      {"photo.png", "image/png"},
      {"notes.txt", "text/plain"},
      {"Račun-2291.pdf", "application/pdf"},
  }};
  const auto& [name, mime] = kKinds[rng.below(kKinds.size())];
  std::string data = "attachment " + std::to_string(n) + " ";
  const std::size_t size = 200 + rng.below(3000);
  while (data.size() < size) data += static_cast<char>('a' + rng.below(26));
  return {std::string(name), std::string(mime), std::move(data)};
}

std::string body_text(Rng& rng) {
  std::string body;
  const std::size_t lines = 1 + rng.below(4);
  for (std::size_t i = 0; i < lines; ++i) {
    body += kLines[rng.below(kLines.size())];
    body += "\r\n";
  }
  return body;
}

std::string raw_message(const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body, const std::vector<Attachment>& files,
                        const std::string& boundary) {
  std::string raw;
  for (const auto& [k, v] : headers) raw.append(k).append(": ").append(v).append("\r\n");
  raw += "MIME-Version: 1.0\r\n";
  if (files.empty()) {
    raw += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    return raw + body;
  }
  raw += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  raw += "--" + boundary + "\r\nContent-Type: text/plain; charset=UTF-8\r\n";
  raw += "Content-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n";
  for (const auto& file : files) {
    const std::string name = header_text(file.filename, false);
    raw.append("--").append(boundary).append("\r\nContent-Type: ").append(file.mime);
    raw.append("; name=\"").append(name).append("\"\r\n");
    raw += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
    raw += "Content-Transfer-Encoding: base64\r\n\r\n" + b64(file.data, true);
  }
  return raw + "--" + boundary + "--\r\n";
}

std::string category_of(Rng& rng) {
  const auto roll = static_cast<unsigned>(rng.below(100));
  for (const auto& [id, upto] : kCategories) {
    if (roll < upto) return std::string(id);
  }
  return std::string(kCategories.front().first);
}

// The labels of one message of the thread.
std::vector<std::string> labels_of(Rng& rng, const Thread& thread, bool sent) {
  std::vector<std::string> labels;
  if (sent) {
    labels.emplace_back("SENT");
  } else if (rng.percent(2)) {
    labels.emplace_back("SPAM");
  } else if (rng.percent(2)) {
    labels.emplace_back("TRASH");
  } else {
    if (rng.percent(85)) labels.emplace_back("INBOX");
    if (rng.percent(30)) labels.emplace_back("UNREAD");
    if (rng.percent(20)) labels.emplace_back("IMPORTANT");
    labels.emplace_back(thread.category);
  }
  if (rng.percent(5)) labels.emplace_back("STARRED");
  if (!thread.user_label.empty()) labels.emplace_back(thread.user_label);
  return labels;
}

}  // namespace

GeneratedMailbox generate_mailbox(FakeMailbox& box, const MailboxShape& shape) {
  Rng rng(shape.seed);
  GeneratedMailbox made;
  box.email = shape.owner;
  for (const auto& label : kLabels) {
    box.add_label({.id = std::string(label.id),
                   .name = std::string(label.name),
                   .type = std::string(label.type)});
  }
  made.participants.insert(shape.owner);
  std::vector<Thread> open;
  const bool real = shape.bodies != MailboxShape::Bodies::kShort;
  real_shaped::Vocabularies vocabularies;
  if (shape.bodies == MailboxShape::Bodies::kRealVocabulary) {
    vocabularies = real_shaped::vocabularies(shape.seed);
  }
  const bool person = shape.bodies == MailboxShape::Bodies::kPerson;
  std::optional<words::Vocabulary> person_words;
  if (person) person_words.emplace(shape.seed, words::Script::kLatin, 8000, 0, true);
  constexpr std::int64_t kHourMs = 3'600'000;
  const std::int64_t person_now = shape.now_ms != 0 ? shape.now_ms : clock_ms();
  const std::int64_t person_from = person_now - 30 * 24 * kHourMs + kHourMs;
  const std::int64_t person_slot = std::max<std::int64_t>(
      1, (person_now - 60'000 - person_from) /
             static_cast<std::int64_t>(std::max<std::size_t>(shape.messages, 1)));
  // Which messages of the current run of twenty have an HTML form, and which carry files.
  constexpr std::size_t kRun = 20;
  std::array<bool, kRun> html_in_run{}, files_in_run{};
  std::int64_t at = shape.first_ms;
  if (at == 0) {
    constexpr std::int64_t kDayMs = 86'400'000;
    const std::int64_t now_ms = clock_ms();
    const std::int64_t gap = shape.mean_gap_ms > 0 ? shape.mean_gap_ms : 3'660'000;
    at = now_ms / kDayMs * kDayMs - static_cast<std::int64_t>(shape.messages) * gap;
  }
  for (std::size_t n = 0; n < shape.messages; ++n) {
    if (person) {
      // One message in each slot of the window, so that they stay in order.
      at = person_from + static_cast<std::int64_t>(n) * person_slot +
           static_cast<std::int64_t>(rng.below(static_cast<std::size_t>(person_slot)));
      if (n % kRun == 0) {
        html_in_run = chosen<kRun>(rng, kRun / 5);
        files_in_run = chosen<kRun>(rng, kRun / 20);
      }
    } else if (n > 0) {
      const std::int64_t step = 60'000 + static_cast<std::int64_t>(rng.below(7'200'000));
      at += shape.mean_gap_ms > 0 ? step * shape.mean_gap_ms / 3'660'000 : step;
    }
    char id_text[24];
    std::snprintf(id_text, sizeof id_text, "18%014llx",
                  static_cast<unsigned long long>(shape.seed % 4096 * 0x10000000000ULL + n));
    const std::string id = id_text;
    // Answer one of the few most recent conversations, or open a new one.
    bool reply = !open.empty() && rng.percent(45);
    std::size_t answered = 0;
    if (real && reply) {
      answered = open.size() - 1 - rng.below(std::min<std::size_t>(open.size(), 4));
      reply = !open[answered].automated;
    }
    if (!reply) {
      Thread thread{.id = id,
                    .subject = std::string(kSubjects[rng.below(kSubjects.size())]),
                    .person = rng.below(kPeople.size()),
                    .category = category_of(rng)};
      if (rng.percent(30)) thread.user_label = std::string(kLabels[12 + rng.below(5)].id);
      if (real) {
        const auto sender = real_shaped::sender_of(kPeople[thread.person].address);
        thread.automated = sender != real_shaped::Sender::kPerson;
        if (sender == real_shaped::Sender::kNewsletter) thread.category = "CATEGORY_PROMOTIONS";
        if (thread.automated && sender != real_shaped::Sender::kNewsletter) {
          thread.category = "CATEGORY_UPDATES";
        }
      }
      open.push_back(std::move(thread));
      if (open.size() > 8) open.erase(open.begin());
      ++made.threads;
    }
    Thread& thread =
        reply ? open[real ? answered
                          : open.size() - 1 - rng.below(std::min<std::size_t>(open.size(), 4))]
              : open.back();
    const bool sent = (reply ? rng.percent(35) : rng.percent(8)) && !thread.automated;
    const Person& other = kPeople[thread.person];
    const bool q_form = n % 2 == 0;
    const std::string owner = mailbox_text(kOwnerName, shape.owner, q_form);
    const std::string them = mailbox_text(other.name, other.address, q_form);
    const std::string message_id =
        "<gen-" + std::to_string(shape.seed) + "-" + std::to_string(n) + "@mail.example.net>";
    std::vector<std::pair<std::string, std::string>> headers = {
        {"From", sent ? owner : them},
        {"To", sent ? them : owner},
        {"Subject", header_text(reply ? "Re: " + thread.subject : thread.subject, q_form)},
        {"Date", rfc5322_date(at)},
        {"Message-ID", message_id},
    };
    if (rng.percent(15)) {
      const Person& cc = kPeople[rng.below(kPeople.size())];
      headers.emplace_back("Cc", mailbox_text(cc.name, cc.address, !q_form));
      made.participants.insert(std::string(cc.address));
    }
    if (!thread.references.empty()) {
      headers.emplace_back("In-Reply-To", thread.references.back());
      std::string refs;
      for (const auto& r : thread.references) refs += (refs.empty() ? "" : " ") + r;
      headers.emplace_back("References", refs);
    }
    thread.references.push_back(message_id);

    if (real) {
      const Person& from = sent ? Person{kOwnerName, shape.owner} : other;
      real_shaped::Letter letter{
          .headers = std::move(headers),
          .from_name = from.name,
          .from_address = from.address,
          .to_name = sent ? other.name : kOwnerName,
          .sender = sent ? real_shaped::Sender::kPerson : real_shaped::sender_of(other.address),
          .subject = thread.subject,
          .date = rfc5322_date(at),
          .id = id,
          .quoting = reply ? &thread.said : nullptr,
          .forward = !person && !reply && !thread.automated && rng.percent(6),
          .words = vocabularies.empty() ? nullptr : &vocabularies,
          .body_words = person ? static_cast<std::size_t>(200.0 * std::pow(15.0, rng.unit())) : 0,
          .vocabulary = person ? &*person_words : nullptr,
          .html = person && html_in_run[n % kRun],
          .files = person && files_in_run[n % kRun]};
      auto written = real_shaped::write(rng, letter);
      FakeMessage message{.id = id,
                          .thread_id = thread.id,
                          .label_ids = labels_of(rng, thread, sent),
                          .raw = std::move(written.raw),
                          .internal_date = at,
                          .snippet = std::move(written.snippet)};
      for (std::size_t i = 0; i < written.files.size(); ++i) {
        message.attachments.push_back({"att-" + id + "-" + std::to_string(i), written.files[i]});
      }
      thread.said = std::move(written.said);
      for (const auto& label : message.label_ids) ++made.label_counts[label];
      made.participants.insert(std::string(other.address));
      made.sent += sent ? 1 : 0;
      made.with_attachments += written.files.empty() ? 0 : 1;
      made.attachments += written.files.size();
      made.bytes += message.raw.size();
      box.add_message(std::move(message));
      ++made.messages;
      continue;
    }
    std::vector<Attachment> files;
    if (rng.percent(15)) {
      const std::size_t count = 1 + rng.below(2);
      for (std::size_t i = 0; i < count; ++i)
        files.push_back(make_attachment(rng, made.attachments + i));
    }
    const std::string body = body_text(rng);
    FakeMessage message{.id = id,
                        .thread_id = thread.id,
                        .label_ids = labels_of(rng, thread, sent),
                        .raw = raw_message(headers, body, files, "b-" + id),
                        .internal_date = at,
                        .snippet = body.substr(0, body.find('\r'))};
    for (std::size_t i = 0; i < files.size(); ++i) {
      message.attachments.push_back({"att-" + id + "-" + std::to_string(i), files[i].data});
    }
    for (const auto& label : message.label_ids) ++made.label_counts[label];
    made.participants.insert(std::string(other.address));
    made.sent += sent ? 1 : 0;
    made.with_attachments += files.empty() ? 0 : 1;
    made.attachments += files.size();
    made.bytes += message.raw.size();
    box.add_message(std::move(message));
    ++made.messages;
  }
  return made;
}

}  // namespace orvel::testing
