// Reading a provider's rule into the editable record. Lenient by design: once an RRULE line
// exists the reader never fails; whatever the record cannot show marks it unsupported, so
// the editor can refuse to rewrite a rule it would lose parts of.
#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/core/rrule.h"
#include "rrule_text.h"
#include "text_scan.h"

namespace orvel::core::rrule {
namespace {

using contract::types::sync::RecurrenceDay;
using contract::types::sync::RecurrenceFreq;

bool is_rdate_line(std::string_view line) {
  return base::ascii_istarts_with(line, "RDATE:") || base::ascii_istarts_with(line, "RDATE;");
}

// One BYDAY item ("MO", "2TH", "-1FR"); none when it does not read.
std::optional<RecurrenceDay> day_item(std::string_view item) {
  const std::string upper = base::ascii_upper(item);
  if (upper.size() <= 2) {
    const auto day = text::weekday_code(upper);
    if (!day) return std::nullopt;
    return RecurrenceDay{*day, std::nullopt};
  }
  const auto day = text::weekday_code(std::string_view(upper).substr(upper.size() - 2));
  if (!day) return std::nullopt;
  std::string_view prefix = std::string_view(upper).substr(0, upper.size() - 2);
  while (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
  const auto ordinal = text::signed_number(prefix, INT32_MIN, INT32_MAX);
  if (!ordinal || *ordinal == 0) return std::nullopt;
  return RecurrenceDay{*day, static_cast<std::int32_t>(*ordinal)};
}

void read_by_day(std::string_view value, Recurrence& out) {
  for (std::string_view item : text::split_items(value, ',')) {
    const auto day = base::is_ascii(item) ? day_item(item) : std::nullopt;
    if (day) {
      out.by_day.push_back(*day);
    } else {
      out.unsupported = true;
    }
  }
}

void read_by_month_day(std::string_view value, Recurrence& out) {
  for (std::string_view item : text::split_items(value, ',')) {
    const auto day = text::signed_number(item, -31, 31);
    if (day && *day != 0) {
      out.by_month_day.push_back(static_cast<std::int32_t>(*day));
    } else {
      out.unsupported = true;
    }
  }
}

// Applies one part; freq is kept apart because a bad FREQ unsets it again.
void read_part(const text::Part& part, Recurrence& out, std::optional<RecurrenceFreq>& freq) {
  const std::string& name = part.name;
  if (name == "FREQ") {
    freq = text::freq_of(part.value);
  } else if (name == "WKST") {
    // The record has no week start; weekly days are the same whatever it is.
  } else if (name == "COUNT") {
    if (auto count = text::unsigned_number(part.value, 1)) {
      out.count = count;
    } else {
      out.unsupported = true;
    }
  } else if (name == "INTERVAL") {
    if (auto interval = text::unsigned_number(part.value, 1)) {
      out.interval = *interval;
    } else {
      out.unsupported = true;
    }
  } else if (name == "UNTIL") {
    if (auto until = text::read_until(part.value)) {
      out.until = Ts{until->moment};
    } else {
      out.unsupported = true;
    }
  } else if (name == "BYDAY") {
    read_by_day(part.value, out);
  } else if (name == "BYMONTH") {
    // A single month is the start's month anyway; several cannot be shown.
    if (part.value.find(',') != std::string_view::npos) out.unsupported = true;
  } else if (name == "BYMONTHDAY") {
    read_by_month_day(part.value, out);
  } else {
    out.unsupported = true;
  }
}

}  // namespace

std::optional<Recurrence> parse(std::span<const std::string> lines) {
  const auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return text::is_rrule_line(l); });
  if (first == lines.end()) return std::nullopt;
  Recurrence out;
  out.rule = *first;
  out.unsupported = std::any_of(first + 1, lines.end(),
                                [](const std::string& l) { return text::is_rrule_line(l); }) ||
                    std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return is_rdate_line(l); });
  std::optional<RecurrenceFreq> freq;
  const auto parts = text::split_parts(std::string_view(*first).substr(6));
  for (const text::Part& part : parts) read_part(part, out, freq);
  out.freq = freq.value_or(RecurrenceFreq::kDaily);
  if (!freq || (out.until && out.count)) out.unsupported = true;
  return out;
}

}  // namespace orvel::core::rrule
