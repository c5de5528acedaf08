// Predicates of the built-in lists, the custom views and the thread-list scopes. Every
// result passes through Pred::simplify, so constant members fold away before compilation.
#include <utility>

#include "orvel/base/ascii.h"
#include "orvel/core/view_lists.h"

namespace orvel::core::view {
namespace {

using contract::enums::SystemView;
using contract::ids::ViewId;
using contract::types::common::ListSection;
namespace common = contract::types::common;

Pred flag(ThreadFlag f) { return Pred::Flag{f}; }
Pred one_of(std::vector<view::Placement> placements) {
  return Pred::Placement{std::move(placements)};
}
// Simplifies the whole tree, not just the top level, so callers may pass raw Pred::Or and
// Pred::Not members that still contain constants or empty groups.
Pred all_of(std::vector<Pred> members) { return Pred::simplify(Pred::And{std::move(members)}); }

// Everything outside trash and spam: the base of the sections.
Pred section_base() { return Pred::not_(one_of({Placement::kTrash, Placement::kSpam})); }

// Left unsimplified; its users put it inside a Not that goes through all_of.
Pred vip_or_urgent() { return Pred::Or{{flag(ThreadFlag::kVip), flag(ThreadFlag::kUrgent)}}; }

// The category views, which lose the threads custom views claim.
bool is_category_view(SystemView v) {
  // Keep these six in step with category_placement. A category listed only there would get its
  // inbox predicate but would not lose the claimed threads in CustomViews::system.
  switch (v) {
    case SystemView::kPrimary:
    case SystemView::kNotifications:
    case SystemView::kPaperTrail:
    case SystemView::kBullshit:
    case SystemView::kDeliveries:
    case SystemView::kOther:
      return true;
    default:
      return false;
  }
}

std::optional<view::Placement> category_placement(SystemView v) {
  // nullopt means "not a category" and sends system_view on to its own switch.
  switch (v) {
    case SystemView::kPrimary:
      return Placement::kPrimary;
    case SystemView::kNotifications:
      return Placement::kNotifications;
    case SystemView::kPaperTrail:
      return Placement::kPaperTrail;
    case SystemView::kBullshit:
      return Placement::kBullshit;
    case SystemView::kDeliveries:
      return Placement::kDeliveries;
    case SystemView::kOther:
      return Placement::kOther;
    default:
      return std::nullopt;
  }
}

// Predicates of the claiming views (visible, with predicate) among the first `count` views.
std::vector<Pred> claiming(const std::vector<CustomView>& views, std::size_t count) {
  // Order is kept, and `count` decides whose claims are included. With views A, B (hidden) and C,
  // a count of 3 gives A and C, while C's own position, 2, gives only A.
  std::vector<Pred> out;
  for (std::size_t i = 0; i < count && i < views.size(); ++i) {
    const CustomView& view = views[i];
    if (view.visible && view.pred) out.push_back(*view.pred);
  }
  return out;
}

// Accepts a system view, "all", or "v:" with a decimal id, tried in that order: "v:7" looks up the
// view with id 7. A bare "v:", an unreadable number, an id without a view and other text all give
// nullopt.
std::optional<Pred> view_key_predicate(const contract::enums::ViewKey& key,
                                       const CustomViews& views) {
  if (const auto system = key.as_system()) return views.system(*system);
  const std::string& text = key.value();
  if (text == "all") return inbox_all();
  if (text.size() > 2 && text.starts_with("v:")) {
    const auto number = base::parse_decimal_i64(std::string_view(text).substr(2));
    if (!number) return std::nullopt;
    return views.view(ViewId{*number});
  }
  return std::nullopt;
}

using ScopeResult = std::expected<std::optional<Pred>, std::vector<search::SearchParseError>>;

ScopeResult search_predicate(const common::ScopeSearch& scope, const search::TimeContext& time,
                             bool strict) {
  // In strict mode a single parse error fails the scope. Otherwise errors are dropped and the part
  // that did parse is used, so a half-typed query can still list something.
  search::ParseResult parsed = search::parse(scope.query);
  if (!parsed.errors.empty()) {
    if (strict) return std::unexpected(std::move(parsed.errors));
    // Nothing readable: the list is empty, and stays empty whatever the accounts.
    if (!parsed.tree) return Pred{Pred::False{}};
  }
  return restrict_accounts(search::to_predicate(parsed.tree, time), scope.account_ids);
}

// A missing predicate stays missing; adding the accounts to it would turn "no such list" into
// "everything in these accounts".
std::optional<Pred> restricted(std::optional<Pred> pred, const std::optional<AccountIds>& ids) {
  if (!pred) return std::nullopt;
  return restrict_accounts(std::move(*pred), ids);
}

}  // namespace

Pred inbox_all() {
  // This is also the base that CustomViews::view and claimed build on, so a placement added to the
  // exclusions disappears from the custom views and from their claims as well.
  return all_of({flag(ThreadFlag::kInInbox),
                 Pred::not_(one_of({Placement::kAside, Placement::kGated, Placement::kBlocked,
                                    Placement::kSnoozed, Placement::kAiSpam, Placement::kSpam,
                                    Placement::kTrash}))});
}

Pred home_priority() {
  // The Or stays a member of its own, since simplify only splices groups of the same kind; the
  // result is an And of three.
  return all_of({flag(ThreadFlag::kInInbox), one_of({Placement::kPrimary}),
                 Pred::Or{{flag(ThreadFlag::kUrgent), flag(ThreadFlag::kVip)}}});
}

// The plain list, before custom views take their share. CustomViews::system subtracts the claims
// and calls this for the rest.
Pred system_view(SystemView v) {
  if (const auto category = category_placement(v)) {
    return all_of({flag(ThreadFlag::kInInbox), one_of({*category})});
  }
  switch (v) {
    case SystemView::kUrgent:
      return all_of(
          {flag(ThreadFlag::kInInbox), one_of({Placement::kPrimary}), flag(ThreadFlag::kUrgent)});
    case SystemView::kAside:
      return one_of({Placement::kAside});
    case SystemView::kGated:
      return one_of({Placement::kGated});
    case SystemView::kBlocked:
      return one_of({Placement::kBlocked});
    case SystemView::kSpam:
    // Shares its branch with the default, so a value not handled above gets the spam list. Threads
    // placed as kAiSpam need the inbox flag to be in it; those placed as kSpam do not.
    default:
      return Pred::simplify(
          Pred::Or{{all_of({flag(ThreadFlag::kInInbox), one_of({Placement::kAiSpam})}),
                    one_of({Placement::kSpam})}});
  }
}

std::optional<Pred> section(ListSection s) {
  switch (s) {
    case ListSection::kPinned:
      return all_of({flag(ThreadFlag::kPinned), section_base()});
    case ListSection::kSent:
      return all_of({Pred::HasOutgoing{}, section_base()});
    case ListSection::kSnoozed:
      return one_of({Placement::kSnoozed});
    case ListSection::kStarred:
      return all_of({flag(ThreadFlag::kStarred), section_base()});
    case ListSection::kAll:
      return section_base();
    case ListSection::kTrash:
      return one_of({Placement::kTrash});
    case ListSection::kSpam:
      return one_of({Placement::kSpam});
    case ListSection::kTracking:
      return flag(ThreadFlag::kTracked);
    // These sections have no thread predicate. The nullopt travels through restricted and out of
    // scope_predicate as a success without a value, not as an error.
    case ListSection::kDrafts:
    case ListSection::kOutbox:
    default:
      return std::nullopt;
  }
}

Pred restrict_accounts(Pred pred, const std::optional<AccountIds>& account_ids) {
  // No list means no restriction, and the predicate comes back untouched. A list that is present
  // but empty still adds an Accounts leaf without ids, which simplify does not remove. A False
  // predicate stays False whatever the accounts, because And folds on it.
  if (!account_ids) return pred;
  Pred::Accounts accounts;
  for (const auto& id : *account_ids) accounts.account_ids.push_back(id.value());
  return all_of({std::move(pred), std::move(accounts)});
}

std::optional<CustomView> CustomView::from_def(ViewId id, std::string_view kind,
                                               const std::optional<std::string>& rule,
                                               const std::optional<AccountIds>& account_scope,
                                               bool activated, bool visible,
                                               const search::TimeContext& time) {
  // Three outcomes to keep apart: an unknown kind gives no view at all, a rule that is absent or
  // does not compile gives a view without a predicate, and a prompt view that is not activated
  // gives one whose predicate is False.
  CustomView out{std::nullopt, id, visible};
  if (kind == "rule") {
    if (rule) {
      // Parse errors are dropped here: the view stays, listing and claiming nothing.
      auto compiled = search::compile_rule(*rule, time);
      if (compiled) out.pred = std::move(*compiled);
    }
  } else if (kind == "prompt") {
    out.pred = activated ? Pred{Pred::ViewMember{id.value()}} : Pred{Pred::False{}};
  } else {
    return std::nullopt;
  }
  // The restriction is stored in the view itself, so it limits both what the view lists and what
  // it claims from the category views.
  if (out.pred && account_scope) out.pred = restrict_accounts(std::move(*out.pred), account_scope);
  return out;
}

Pred CustomViews::claimed() const {
  std::vector<Pred> claims = claiming(views_, views_.size());
  if (claims.empty()) return Pred::False{};
  // VIP and urgent threads are never claimed, so they remain in their category view even when a
  // custom view's predicate fits them.
  return all_of({inbox_all(), Pred::Or{std::move(claims)}, Pred::Not{vip_or_urgent()}});
}

std::optional<Pred> CustomViews::view(ViewId id) const {
  for (std::size_t i = 0; i < views_.size(); ++i) {
    const CustomView& found = views_[i];
    if (found.id != id) continue;
    if (!found.pred) return std::nullopt;
    // Earlier views win: for views A and B, B gets its own predicate minus A's, while A loses
    // nothing, because its empty Or folds to False and the Not around it to True, which And drops.
    // A hidden view can still be listed here, but claiming skips it, so it takes nothing from
    // later views.
    return all_of({inbox_all(), *found.pred, Pred::Not{vip_or_urgent()},
                   Pred::Not{Pred::Or{claiming(views_, i)}}});
  }
  return std::nullopt;
}

Pred CustomViews::system(SystemView v) const {
  if (!is_category_view(v)) return system_view(v);
  // Without claims, Not{False} folds to True and drops out, leaving exactly system_view(v).
  return all_of({system_view(v), Pred::Not{claimed()}});
}

std::expected<std::optional<Pred>, std::vector<search::SearchParseError>> scope_predicate(
    const common::ThreadListScope& scope, const search::TimeContext& time, const CustomViews& views,
    bool strict) {
  using Result = std::expected<std::optional<Pred>, std::vector<search::SearchParseError>>;
  // The final else takes the scope types not named before it and gives them home_priority, so a
  // new scope that has account_ids would land there without a compile error. Only the search scope
  // can produce an error. The folder scope brings its own account, and the contact scope is not
  // restricted to accounts.
  return std::visit(
      [&](const auto& s) -> Result {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, common::ScopeView>) {
          return restricted(view_key_predicate(s.view, views), s.account_ids);
        } else if constexpr (std::is_same_v<S, common::ScopeSystem>) {
          return restrict_accounts(views.system(s.view), s.account_ids);
        } else if constexpr (std::is_same_v<S, common::ScopeSection>) {
          return restricted(section(s.section), s.account_ids);
        } else if constexpr (std::is_same_v<S, common::ScopeFolder>) {
          return all_of(
              {Pred::Accounts{{s.account_id.value()}}, Pred::LabelId{s.label_id.value()}});
        } else if constexpr (std::is_same_v<S, common::ScopeSearch>) {
          return search_predicate(s, time, strict);
        } else if constexpr (std::is_same_v<S, common::ScopeContact>) {
          return Pred{Pred::Contact{s.contact_id.value()}};
        } else {
          return restrict_accounts(home_priority(), s.account_ids);
        }
      },
      scope);
}

}  // namespace orvel::core::view
