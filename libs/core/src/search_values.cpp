// Operator values: the accepted words of has:, in:, is: and category:, and the date, age
// and size forms. Words are compared after full lower-casing.
#include "search_values.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "orvel/contract/text.h"

namespace orvel::core::search::values {
namespace {

// One accepted spelling and what it stands for; several rows may share a value. The text has to be
// lower-case, because it is compared with lower-cased input.
template <typename Value>
struct Word {
  std::string_view text;
  Value value;
};

constexpr std::array<Word<HasWhat>, 4> kHasWords = {{
    {"attachment", HasWhat::kAttachment},
    {"attachments", HasWhat::kAttachment},
    {"invite", HasWhat::kInvite},
    {"invitation", HasWhat::kInvite},
}};

// The array size has to equal the number of rows. A larger one would compile and add rows with an
// empty word.
constexpr std::array<Word<Folder>, 11> kFolderWords = {{
    {"inbox", Folder::kInbox},
    {"sent", Folder::kSent},
    {"trash", Folder::kTrash},
    {"bin", Folder::kTrash},
    {"spam", Folder::kSpam},
    {"draft", Folder::kDrafts},
    {"drafts", Folder::kDrafts},
    {"snoozed", Folder::kSnoozed},
    {"starred", Folder::kStarred},
    {"anywhere", Folder::kAnywhere},
    {"all", Folder::kAnywhere},
}};

// starred and snoozed are accepted both here and as folders, but they produce different atoms: Is
// from is:, In from in:.
constexpr std::array<Word<State>, 10> kStateWords = {{
    {"unread", State::kUnread},
    {"read", State::kRead},
    {"pinned", State::kPinned},
    {"vip", State::kVip},
    {"priority", State::kVip},
    {"starred", State::kStarred},
    {"snoozed", State::kSnoozed},
    {"urgent", State::kUrgent},
    {"tracked", State::kTracked},
    {"tracking", State::kTracked},
}};

// Spellings here use an underscore, never a dash, since operator_atom turns dashes into
// underscores before the lookup: paper-trail finds paper_trail.
constexpr std::array<Word<Category>, 12> kCategoryWords = {{
    {"primary", Category::kPrimary},
    {"notification", Category::kNotifications},
    {"notifications", Category::kNotifications},
    {"paper", Category::kPaperTrail},
    {"papertrail", Category::kPaperTrail},
    {"paper_trail", Category::kPaperTrail},
    {"bullshit", Category::kBullshit},
    {"spam", Category::kSpam},
    {"delivery", Category::kDeliveries},
    {"deliveries", Category::kDeliveries},
    {"shipping", Category::kDeliveries},
    {"other", Category::kOther},
}};

template <typename Value, std::size_t N>
std::optional<Value> find_word(const std::array<Word<Value>, N>& words, std::string_view text) {
  // Only the whole word matches, so has:attach is unknown. If a word were listed twice, the first
  // row would win.
  for (const auto& word : words) {
    if (word.text == text) return word.value;
  }
  return std::nullopt;
}

// A decimal number with an optional sign, as a whole; leading zeros allowed.
template <typename Int>
std::optional<Int> read_signed(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand. The check after
  // it keeps +-5 from passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: 300 read as int8_t is reported as out of range, while 12a parses as 12
  // and shows only by its early end.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Leading ASCII digits as an unsigned number; the rest of the text is returned in `rest`.
template <typename UInt>
std::optional<UInt> read_digits(std::string_view text, std::string_view& rest) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // The text has to begin with a digit; signs and spaces are refused. `rest` is set only on
  // success, so 10mb returns 10 and leaves mb, while a number too large for UInt leaves it
  // untouched.
  if (n == 0) return std::nullopt;
  UInt value{};
  const char* const first = text.data();
  auto [end, ec] = std::from_chars(first, first + n, value);
  if (ec != std::errc{}) return std::nullopt;
  rest = text.substr(static_cast<std::size_t>(end - first));
  return value;
}

// year-month-day with "-" or "/" in any mix; the year is written with four characters.
std::optional<time::CivilDate> read_date(std::string_view value) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t from = 0;
  // i runs one past the last character so that the end of the text closes the last part.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != '-' && value[i] != '/') continue;
    // A fourth part fails here, before it could be written past the array. This also refuses a
    // leading dash: -2024-1-1 splits into an empty part and three more.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = value.substr(from, i - from);
    from = i + 1;
  }
  // Only the year has a fixed width: 2024-3-5 and 2024/03/05 are the same date, while 24-3-5 is
  // refused.
  if (count != 3 || parts[0].size() != 4) return std::nullopt;
  auto year = read_signed<std::int16_t>(parts[0]);
  auto month = read_signed<std::int8_t>(parts[1]);
  auto day = read_signed<std::int8_t>(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  // The ranges are checked on the signed values, before the casts to unsigned below, and the month
  // is known to be 1 to 12 when days_in_month is asked.
  if (*year < time::kMinYear || *year > time::kMaxYear || *month < 1 || *month > 12 || *day < 1) {
    return std::nullopt;
  }
  time::CivilDate date{*year, static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
  // Depends on the year as well: 2024-02-29 passes and 2023-02-29 does not.
  if (date.day > time::days_in_month(date.year, date.month)) return std::nullopt;
  return date;
}

std::optional<Atom::Age> read_age(Key key, std::string_view lower) {
  std::string_view rest;
  auto count = read_digits<std::uint32_t>(lower, rest);
  // Exactly one unit letter has to follow the count, so 2w passes while 10, 2 w and 2wk fail. The
  // size test also makes rest.front() valid below.
  if (!count || *count < 1 || *count > 10000 || rest.size() != 1) return std::nullopt;
  AgeUnit unit{};
  switch (rest.front()) {
    case 'd':
      unit = AgeUnit::kDay;
      break;
    case 'w':
      unit = AgeUnit::kWeek;
      break;
    case 'm':
      unit = AgeUnit::kMonth;
      break;
    case 'y':
      unit = AgeUnit::kYear;
      break;
    default:
      return std::nullopt;
  }
  return Atom::Age{key, *count, unit};
}

// Bytes with an optional unit of powers of 1024.
std::optional<std::uint64_t> read_size(std::string_view lower) {
  std::string_view unit;
  auto count = read_digits<std::uint64_t>(lower, unit);
  if (!count) return std::nullopt;
  std::uint64_t factor = 0;
  if (unit.empty() || unit == "b") {
    factor = 1;
  } else if (unit == "k" || unit == "kb") {
    factor = 1024;
  } else if (unit == "m" || unit == "mb") {
    factor = 1048576;
  } else if (unit == "g" || unit == "gb") {
    factor = 1073741824;
  } else {
    return std::nullopt;
  }
  // Dividing first finds an overflow before the product could wrap. With kb the largest count is
  // 18014398509481983. The factor is never zero here, since unknown units have already returned.
  // In range, 10mb gives 10 * 1048576 = 10485760.
  if (*count > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
  return *count * factor;
}

}  // namespace

// Builds the atom for one operator, or returns a reason code that the parser records with the span
// of the term. The parser trims the value and rejects an empty one before calling.
std::expected<Atom, const char*> operator_atom(Key key, std::string_view value) {
  switch (key) {
    case Key::kFrom:
    case Key::kTo:
    case Key::kCc:
    case Key::kWith:
    case Key::kSubject:
    case Key::kFilename:
    case Key::kLabel:
    case Key::kAccount:
      // Free-text values leave before the lower-casing, so the atom keeps the user's own capitals.
      return Atom{Atom::Value{key, std::string(value)}};
    default:
      break;
  }
  // read_age and read_size work on views into this string; the atoms they lead to hold only
  // numbers and enum values, so nothing refers to it after the return.
  const std::string lower = contract::text::lower(value);
  switch (key) {
    case Key::kHas:
      if (auto what = find_word(kHasWords, lower)) return Atom{Atom::Has{*what}};
      return std::unexpected("unknown_has");
    case Key::kIn:
      if (auto folder = find_word(kFolderWords, lower)) return Atom{Atom::In{*folder}};
      return std::unexpected("unknown_in");
    case Key::kIs:
      if (auto state = find_word(kStateWords, lower)) return Atom{Atom::Is{*state}};
      return std::unexpected("unknown_is");
    case Key::kCategory: {
      std::string word = lower;
      for (char& c : word) {
        if (c == '-') c = '_';
      }
      if (auto category = find_word(kCategoryWords, word)) return Atom{Atom::InCategory{*category}};
      return std::unexpected("unknown_category");
    }
    case Key::kBefore:
    case Key::kAfter:
      // The key is stored with the date, so before: and after: share one atom type and are told
      // apart by it later. Ages and sizes work the same way.
      if (auto date = read_date(value)) return Atom{Atom::Date{key, *date}};
      return std::unexpected("bad_date");
    case Key::kOlderThan:
    case Key::kNewerThan:
      if (auto age = read_age(key, lower)) return Atom{*age};
      return std::unexpected("bad_age");
    case Key::kLarger:
    case Key::kSmaller:
      if (auto bytes = read_size(lower)) return Atom{Atom::Size{key, *bytes}};
      return std::unexpected("bad_size");
    default:
      return Atom{Atom::Value{key, std::string(value)}};
  }
}

}  // namespace orvel::core::search::values
