// Event details that an AI model proposes from a mail survive only where the mail bears
// them out: a grounding index of the mail's words, digits and text, the checks of the place
// and the other details, the notes text of the event, and the reader of add-to-calendar
// template links, which give title, place and times without the model.
//
//   const mail_event::Source source({subject, body});
//   auto place = mail_event::checked_place(source, answer.place, answer.place_tidy);
//   auto notes = mail_event::notes_text(mail_event::checked_details(source, answer));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvel/contract/wire.h"

namespace orvel::core::mail_event {

using contract::wire::Ts;

// The grounding index of one mail, built once and read-only afterwards (shareable between
// threads).
class Source {
 public:
  // The texts of one mail (subject, body, ...).
  explicit Source(std::span<const std::string> texts);

  // Whether every word of `text` is a word of the mail (or, when allowed, a country word);
  // false for a text without words.
  [[nodiscard]] bool grounded(std::string_view text, bool countries_allowed) const;
  // As grounded, but a name word of at least 4 characters may also begin a longer word of
  // the mail ("Alex" is borne out by "Alexander").
  [[nodiscard]] bool grounded_name(std::string_view name) const;
  // Whether some run of number characters of the mail holds these digits in a row (+34 912
  // 345 678 holds 912345678); false for an empty digit string.
  [[nodiscard]] bool has_number(std::string_view digits) const;

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::unordered_set<std::string>& words() const { return words_; }

 private:
  std::string text_;
  std::unordered_set<std::string> words_;
};

// The pieces of a word, split between letters and digits and before an upper-case letter
// that follows a lower-case one: "ConfRoom12B" gives Conf, Room, 12, B.
[[nodiscard]] std::vector<std::string> word_pieces(std::string_view word);

// A value as one line: lines joined with ", ", white space collapsed, stray separators gone.
[[nodiscard]] std::string clean_line(std::string_view text);
// A place as one line; parentheses and brackets become separators.
[[nodiscard]] std::string place_line(std::string_view text);
// Drops each comma-separated part whose words all appeared in earlier parts.
[[nodiscard]] std::string drop_repeated_parts(std::string_view text);

// The model's reading of one mail, as the callers decode it from the model's answer. Only
// the seven detail texts are read here.
struct Answer {
  std::string title;
  std::optional<std::string> day;
  std::optional<std::string> time;
  std::optional<std::string> end_time;
  std::optional<std::int64_t> duration_minutes;
  bool all_day = false;
  std::optional<std::string> time_zone;
  std::vector<std::string> people;
  std::string video = "unspecified";  // "meet", "url", "none" or "unspecified"
  std::optional<std::string> video_url;
  std::optional<std::string> place;
  std::optional<std::string> place_tidy;
  std::optional<std::string> phone;
  std::optional<std::string> with;
  std::optional<std::string> reference;
  std::optional<std::string> manage_url;
  std::optional<std::string> notes;
  double confidence = 0.0;
};

// The details of one event that passed their checks.
struct Details {
  std::optional<std::string> phone;
  std::optional<std::string> with;
  std::optional<std::string> reference;
  std::optional<std::string> manage_url;
  std::optional<std::string> notes;
  bool operator==(const Details&) const = default;
};

// The place line to keep: the model's tidied place when the mail bears it out without a
// number added or lost, else the plain place when the mail bears it out; at most 300
// characters.
[[nodiscard]] std::optional<std::string> checked_place(const Source& source,
                                                       std::optional<std::string_view> place,
                                                       std::optional<std::string_view> place_tidy);

// Each detail kept only when it passes its own check against the mail.
[[nodiscard]] Details checked_details(const Source& source, const Answer& answer);

// The event's notes: "With: ...", "Phone: ...", "Reference: ...", "Change or cancel: ..."
// and the notes, one line each; none without any.
[[nodiscard]] std::optional<std::string> notes_text(const Details& details);

// What an add-to-calendar link gives.
struct TemplateLink {
  std::optional<Ts> starts_at;
  std::optional<Ts> ends_at;
  std::optional<std::string> location;
  std::optional<std::string> title;
  bool operator==(const TemplateLink&) const = default;
};

// The first Google Calendar template link of the mail's text that yields anything.
[[nodiscard]] std::optional<TemplateLink> template_link(std::string_view text);

}  // namespace orvel::core::mail_event
