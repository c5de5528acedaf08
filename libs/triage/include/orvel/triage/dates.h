// Days named in to-do and mail text (English, Russian, German, Serbo-Croatian in both
// scripts), read against a reference day the caller gives: the reader of the day named at
// one word position, the days a text states or marks as deadlines, and the reasoning that
// corrects the days the model proposed against the mail's own day. Pure functions.
//
//   auto due = todos::stated_due("Send the slides by Friday", mail_day);
//   auto day = dates::fix_day(proposed, subject + "\n" + body, mail_day, today);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/triage.h"
#include "orvel/core/time.h"

namespace orvel::triage {

using Day = core::time::CivilDate;

namespace todos {

// The day named by the words from `position` on (words before `end` only; the words before
// the position may be read too).
[[nodiscard]] std::optional<Day> date_at(std::span<const std::string> words, std::size_t end,
                                         std::size_t position, const Day& reference);
// A day of the month written as digits with an optional ordinal ending ("3rd", "5-го").
[[nodiscard]] std::optional<std::uint8_t> day_number(std::string_view word);
// That month and day in the reference year, or the next year once it lies over a week back.
[[nodiscard]] std::optional<Day> upcoming_date(int month, int day, const Day& reference);

// Lower-cased words of a text split for the date readers ("05.06.2025" stays one word).
[[nodiscard]] std::vector<std::string> date_tokens(std::string_view text);
// The first day the text names.
[[nodiscard]] std::optional<Day> stated_due(std::string_view text, const Day& reference);
// Every day the text names, distinct, in order of first appearance.
[[nodiscard]] std::vector<Day> stated_dues(std::string_view text, const Day& reference);
// The days named within six words after a deadline word ("by", "до", "not later than").
[[nodiscard]] std::vector<Day> marked_dues(std::string_view text, const Day& reference);

}  // namespace todos

namespace dates {

[[nodiscard]] std::vector<std::int64_t> relative_offsets(std::string_view text);
[[nodiscard]] std::vector<std::uint8_t> named_weekdays(std::string_view text);
[[nodiscard]] std::optional<Day> add_days(const Day& day, std::int64_t offset);
// The first of the seven days after `day` that falls on the weekday (1 Monday .. 7 Sunday).
[[nodiscard]] std::optional<Day> weekday_after(const Day& day, std::uint8_t weekday);
// Whether the text writes the day out (numerically, or as a day number beside a month word).
[[nodiscard]] bool states_day(std::string_view text, const Day& day);
// The day a relative word or weekday of an older mail means, counted from the mail's day.
[[nodiscard]] Day fix_day(const Day& proposed, std::string_view text, const Day& mail_day,
                          const Day& today);
// The event a to-do is to be done before ("prepare the slides before the meeting").
[[nodiscard]] std::optional<std::string_view> tied_event(std::string_view text);
[[nodiscard]] bool mentions_event(std::string_view text, std::string_view stem);
[[nodiscard]] bool names_other_event(std::string_view text, std::string_view stem);
[[nodiscard]] std::vector<std::string_view> sentences(std::string_view text);
[[nodiscard]] std::vector<Day> event_days(std::string_view text, std::string_view stem,
                                          const Day& mail_day);
// Whether every day of the tied event lies on or after the mail's day and before today.
[[nodiscard]] bool event_passed(
    std::string_view stem, std::string_view mail_text,
    const std::optional<contract::types::triage::VerdictMeeting>& meeting,
    std::span<const contract::types::triage::VerdictTodo> todos, const Day& mail_day,
    const Day& today, const core::time::TimeZone& zone);
[[nodiscard]] bool sentence_about(std::string_view todo_text, std::string_view sentence);
// The one deadline later than the anchor that the sentences about the to-do set.
[[nodiscard]] std::optional<Day> mail_deadline(std::string_view mail_text,
                                               std::string_view todo_text, const Day& anchor);
[[nodiscard]] bool meeting_signal(std::string_view a, std::string_view b);
[[nodiscard]] bool meeting_needs_signal(std::string_view a, std::string_view b);
// "YYYY-MM-DD"; a year before year 1 as "-YYYY".
[[nodiscard]] std::string iso(const Day& day);

}  // namespace dates

namespace classify {

struct FilledTodo {
  contract::types::triage::VerdictTodo todo;
  bool from_mail = false;
};
// Gives each to-do without a due the one deadline the mail sets for it.
[[nodiscard]] std::vector<FilledTodo> fill_due_from_mail(
    std::span<const contract::types::triage::VerdictTodo> todos, std::string_view mail_text,
    const std::optional<Day>& mail_day, const std::optional<Day>& today);
// The owner's local day of a moment; none outside the supported years.
[[nodiscard]] std::optional<Day> local_day(std::int64_t moment, const core::time::TimeZone& zone);

}  // namespace classify

}  // namespace orvel::triage
