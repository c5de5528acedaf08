// A parsed search as a view predicate for the local database, and stored rule texts.
#include <algorithm>
#include <limits>

#include "orvel/core/search.h"

namespace orvel::core::search {
namespace {

using view::Pred;
using view::ThreadFlag;

// Stands in for a moment that cannot be computed. No int64 is below it, so a "<" comparison
// matches no time and a ">=" comparison matches every time.
constexpr std::int64_t kImpossibleInstant = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kWeekMs = 604800000;

Pred flag(ThreadFlag f) { return Pred::Flag{f}; }
Pred placement(view::Placement p) { return Pred::placement(p); }

// The first moment of the date in the zone.
std::int64_t start_of_day(const time::CivilDate& date, const TimeContext& time) {
  auto instant = time::to_instant(time::CivilDateTime{date}, time.zone);
  return instant ? *instant : kImpossibleInstant;
}

// Now moved back by count units: fixed lengths for days and weeks, calendar months and
// years on the zone's clock (the day clamped to the target month's end).
std::int64_t now_minus(const Atom::Age& age, const TimeContext& time) {
  // Days and weeks are exact multiples of 24 hours, so across a clock change the result shows a
  // different wall-clock hour than now.
  if (age.unit == AgeUnit::kDay || age.unit == AgeUnit::kWeek) {
    const std::int64_t unit = age.unit == AgeUnit::kDay ? kDayMs : kWeekMs;
    std::int64_t result = 0;
    // `result` first holds the length and then the moment, so the multiplication has to come
    // first; if it overflows, the subtraction is skipped. Two weeks take 2 * 604800000 =
    // 1209600000 off now.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(age.count), unit, &result) ||
        __builtin_sub_overflow(time.now, result, &result) || result < time::kMinMoment ||
        result > time::kMaxMoment) {
      return kImpossibleInstant;
    }
    return result;
  }
  auto civil = time::to_civil(time.now, time.zone);
  if (!civil) return kImpossibleInstant;
  // Widened before multiplying, so that a large count of years cannot overflow a narrower type; 3
  // years are 36 months.
  const std::int64_t months =
      static_cast<std::int64_t>(age.count) * (age.unit == AgeUnit::kYear ? 12 : 1);
  auto date = time::add_months(civil->date, -months);
  if (!date) return kImpossibleInstant;
  // Only the date changes and the time of day stays. One month before 31 March is the last day of
  // February at the same hour, which to_instant then places using the zone's rules for that date.
  civil->date = *date;
  auto instant = time::to_instant(*civil, time.zone);
  return instant ? *instant : kImpossibleInstant;
}

Pred folder_pred(Folder folder) {
  switch (folder) {
    case Folder::kInbox:
      return flag(ThreadFlag::kInInbox);
    case Folder::kSent:
      return Pred::HasOutgoing{};
    case Folder::kTrash:
      return placement(view::Placement::kTrash);
    case Folder::kSpam:
      return placement(view::Placement::kSpam);
    case Folder::kDrafts:
      return flag(ThreadFlag::kHasDraft);
    case Folder::kSnoozed:
      return placement(view::Placement::kSnoozed);
    case Folder::kStarred:
      return flag(ThreadFlag::kStarred);
    case Folder::kAnywhere:
      // Adds no condition of its own; its effect comes from names_hidden_folder, which sees the
      // atom in the tree and lifts the trash and spam exclusion.
      return Pred::True{};
  }
  return Pred::True{};
}

Pred state_pred(State state) {
  switch (state) {
    case State::kUnread:
      return flag(ThreadFlag::kUnread);
    case State::kRead:
      // There is no flag for read: it is the negation of unread, so the two split all threads
      // between them.
      return Pred::Not{flag(ThreadFlag::kUnread)};
    case State::kPinned:
      return flag(ThreadFlag::kPinned);
    case State::kVip:
      return flag(ThreadFlag::kVip);
    case State::kStarred:
      return flag(ThreadFlag::kStarred);
    case State::kSnoozed:
      return placement(view::Placement::kSnoozed);
    case State::kUrgent:
      return flag(ThreadFlag::kUrgent);
    case State::kTracked:
      return flag(ThreadFlag::kTracked);
  }
  return Pred::True{};
}

Pred category_pred(Category category) {
  switch (category) {
    case Category::kPrimary:
      return placement(view::Placement::kPrimary);
    case Category::kNotifications:
      return placement(view::Placement::kNotifications);
    case Category::kPaperTrail:
      return placement(view::Placement::kPaperTrail);
    case Category::kBullshit:
      return placement(view::Placement::kBullshit);
    // The AI's spam verdict, not the provider's spam folder (that is in:spam).
    case Category::kSpam:
      return placement(view::Placement::kAiSpam);
    case Category::kDeliveries:
      return placement(view::Placement::kDeliveries);
    case Category::kOther:
      return placement(view::Placement::kOther);
  }
  return Pred::True{};
}

Pred value_pred(const Atom::Value& atom) {
  switch (atom.key) {
    case Key::kFrom:
      return Pred::Address{view::AddressRole::kFrom, atom.value};
    case Key::kTo:
      return Pred::Address{view::AddressRole::kTo, atom.value};
    case Key::kCc:
      return Pred::Address{view::AddressRole::kCc, atom.value};
    case Key::kWith:
      return Pred::Address{view::AddressRole::kPerson, atom.value};
    case Key::kSubject:
      return Pred::Subject{atom.value};
    case Key::kFilename:
      return Pred::Filename{atom.value};
    case Key::kLabel:
      return Pred::Label{atom.value};
    default:
      // Every key without a case above ends up here as an account filter, so a new key for value
      // atoms needs its own case.
      return Pred::AccountAddress{atom.value};
  }
}

// One overload for each kind of atom, picked by std::visit. It holds the time context by reference
// and is meant to live only for that call.
struct AtomConverter {
  const TimeContext& time;
  // Quoted so that the user's words are searched as literal text and not read as full-text query
  // syntax.
  Pred operator()(const Atom::Text& a) const { return Pred::Fts{fts_quote(a.text)}; }
  Pred operator()(const Atom::Value& a) const { return value_pred(a); }
  Pred operator()(const Atom::Has& a) const {
    return flag(a.what == HasWhat::kAttachment ? ThreadFlag::kHasAttachments
                                               : ThreadFlag::kHasInvite);
  }
  Pred operator()(const Atom::In& a) const { return folder_pred(a.folder); }
  Pred operator()(const Atom::Is& a) const { return state_pred(a.state); }
  Pred operator()(const Atom::InCategory& a) const { return category_pred(a.category); }
  Pred operator()(const Atom::Date& a) const {
    // Both keys compare with the start of the day: "before" leaves the named date out and the
    // other key includes it, so for one date they never overlap.
    const auto cmp = a.key == Key::kBefore ? view::Cmp::kLt : view::Cmp::kGe;
    return Pred::LastMessageAt{cmp, start_of_day(a.date, time)};
  }
  Pred operator()(const Atom::Age& a) const {
    // Older means strictly before the computed moment; a message exactly at it counts as newer.
    const auto cmp = a.key == Key::kOlderThan ? view::Cmp::kLt : view::Cmp::kGe;
    return Pred::LastMessageAt{cmp, now_minus(a, time)};
  }
  Pred operator()(const Atom::Size& a) const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Sizes are unsigned in the atom and signed in the predicate. Clamping keeps a huge size from
    // turning negative, which would make "larger" match everything. Both comparisons are strict,
    // so an equal size matches neither.
    const auto bytes = static_cast<std::int64_t>(std::min(a.bytes, kMax));
    return Pred::Size{a.key == Key::kLarger ? view::Cmp::kGt : view::Cmp::kLt, bytes};
  }
};

// Works from the leaves up: members are converted, and simplified where they are groups, before
// the And or Or around them is simplified.
Pred convert(const Node& node, const TimeContext& time) {
  switch (node.kind) {
    case Node::Kind::kAtom:
      return std::visit(AtomConverter{time}, node.atom.kind);
    case Node::Kind::kNot:
      // A not node must have a member; only the first is read.
      return Pred::not_(convert(node.members.front(), time));
    case Node::Kind::kAllOf:
    case Node::Kind::kAnyOf: {
      std::vector<Pred> members;
      members.reserve(node.members.size());
      for (const auto& member : node.members) members.push_back(convert(member, time));
      if (node.kind == Node::Kind::kAllOf) return Pred::simplify(Pred::And{std::move(members)});
      return Pred::simplify(Pred::Or{std::move(members)});
    }
  }
  return Pred::True{};
}

// Naming trash, spam or anywhere (even negated) lifts the default trash/spam exclusion.
bool names_hidden_folder(const Node& tree) {
  // One such atom lifts the exclusion for the whole search, even if it sits in just one branch of
  // an any-of group. Only folder atoms count: the spam category does not lift it.
  for (const Atom* atom : atoms(tree)) {
    const auto* in = std::get_if<Atom::In>(&atom->kind);
    if (in != nullptr && (in->folder == Folder::kTrash || in->folder == Folder::kSpam ||
                          in->folder == Folder::kAnywhere)) {
      return true;
    }
  }
  return false;
}

// Depth first, members in order. The pointers lead into the tree itself, so they hold only while
// it lives unchanged.
void collect_atoms(const Node& node, std::vector<const Atom*>& out) {
  if (node.kind == Node::Kind::kAtom) {
    out.push_back(&node.atom);
    return;
  }
  for (const auto& member : node.members) collect_atoms(member, out);
}

}  // namespace

std::string fts_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // A quote inside the text is doubled so that it does not end the phrase: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::vector<const Atom*> atoms(const Node& tree) {
  std::vector<const Atom*> out;
  collect_atoms(tree, out);
  return out;
}

Pred to_predicate(const std::optional<Node>& tree, const TimeContext& time) {
  Pred converted = tree ? convert(*tree, time) : Pred(Pred::True{});
  // Asks the tree and not the predicate, because a search for anywhere converts to a plain True
  // that no longer shows what was named.
  if (tree && names_hidden_folder(*tree)) return converted;
  // Lists two placements and is negated below, so a thread in either one is left out. Without a
  // tree this exclusion is the only condition that remains.
  Pred hidden = Pred::Placement{{view::Placement::kTrash, view::Placement::kSpam}};
  std::vector<Pred> both;
  both.push_back(std::move(converted));
  both.push_back(Pred::not_(std::move(hidden)));
  return Pred::simplify(Pred::And{std::move(both)});
}

// Ages are turned into fixed moments from time.now here, so a predicate that is kept does not move
// with the clock; the rule has to be compiled again for that.
std::expected<Pred, std::vector<SearchParseError>> compile_rule(std::string_view query,
                                                                const TimeContext& time) {
  ParseResult parsed = parse(query);
  if (!parsed.errors.empty()) return std::unexpected(std::move(parsed.errors));
  // An empty query is an error for a rule, although to_predicate accepts a missing tree: the rule
  // would otherwise match everything outside trash and spam.
  if (!parsed.tree) {
    return std::unexpected(std::vector<SearchParseError>{{0, 0, "empty_value"}});
  }
  return to_predicate(parsed.tree, time);
}

}  // namespace orvel::core::search
