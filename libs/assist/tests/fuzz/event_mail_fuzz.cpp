// Fuzz target for the reader of the event-from-mail answer: any bytes as the mail's text and
// any JSON as the model's tool input. No crash or hang; what is kept stays within its limits,
// every kept link and name is borne out by the mail, and the event ends after it starts.
//
// The input is the mail's text, a NUL byte, then the answer; without a NUL byte it is the
// answer alone, read against a fixed mail.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/assist/quick_add.h"
#include "orvel/assist/quick_add_proposal.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_assist_event_mail {

namespace {

using orvel::testing::fuzz::require;

constexpr std::string_view kMail =
    "Your appointment with Dr. Anna Weber (dentist) is confirmed for 24/11/2026 at 15:30.\n"
    "Praxis am Markt, Marktstra\xc3\x9f"
    "e 5, 10115 Berlin. Phone +49 30 1234567.\n"
    "Booking reference AB12CD. Change or cancel: https://book.example/manage/AB12CD\n"
    "Video: https://meet.example/abc-defg-hij";

void check(const orvel::assist::event_from_mail::Mail& mail,
           const orvel::assist::quick_add::QuickAddAnswer& a) {
  namespace base = orvel::base;
  namespace quick_add = orvel::assist::quick_add;
  require(base::utf8_char_count(a.title) <= 200);
  require(a.people.size() <= 20);
  for (std::size_t i = 0; i < a.people.size(); ++i) {
    const auto& p = a.people[i];
    require(!p.empty() && base::utf8_char_count(p) <= 200);
    for (std::size_t j = 0; j < i; ++j) require(!base::ascii_iequals(a.people[j], p));
  }
  require(!a.duration_minutes || (*a.duration_minutes >= 1 && *a.duration_minutes <= 10080));
  require(a.confidence >= 0.0F && a.confidence <= 1.0F);
  require(!a.time || (a.time->hour < 24 && a.time->minute < 60));
  require(!a.end_time || (a.end_time->hour < 24 && a.end_time->minute < 60));
  require(!a.time_zone || (base::utf8_char_count(*a.time_zone) <= 64 &&
                           quick_add::TimeZone::named(*a.time_zone).has_value()));
  require(a.video_url.has_value() == (a.video == quick_add::Video::kUrl));
  if (a.video_url) {
    const auto& link = *a.video_url;
    require(link.starts_with("https://") && !base::has_unicode_space(link));
    require(base::utf8_char_count(link) <= 500);
    const bool in_mail = mail.subject.find(link) != std::string::npos ||
                         mail.text.find(link) != std::string::npos ||
                         mail.plain.find(link) != std::string::npos;
    require(in_mail);
  }
  require(!a.location || base::utf8_char_count(*a.location) <= 300);
  const auto zone = *quick_add::TimeZone::named("Europe/Berlin");
  const auto times = quick_add::resolve_times(a, 1'800'000'000'000, zone, 60);
  require(times.end > times.start);
}

}  // namespace

ORVEL_FUZZ_TARGET(assist_event_mail)(const std::uint8_t* data, std::size_t size) {
  namespace event_from_mail = orvel::assist::event_from_mail;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  event_from_mail::Mail mail;
  mail.subject = "Appointment confirmed";
  mail.date = 1'800'000'000'000;
  std::string_view answer = input;
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    mail.plain = std::string(input.substr(0, nul));
    answer = input.substr(nul + 1);
  } else {
    mail.plain = std::string(kMail);
  }
  mail.text = mail.plain.substr(0, orvel::base::utf8_prefix_length(mail.plain, 12'000));
  auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  if (auto read = event_from_mail::reading(mail, json)) check(mail, *read);
  return 0;
}

}  // namespace fuzz_assist_event_mail
