// The classify plan: from the prepared facts alone, leave the message, place it without
// the model, or ask the model with an optional preset placement; and the model's lifting of
// a rule placement into Primary.
#include <cmath>
#include <optional>
#include <string>

#include "orvel/core/gate.h"
#include "orvel/triage/classify.h"

namespace orvel::triage::classify {
namespace {

// Turns one message's prepared facts into Skip, Place or Ask, and later decides whether a model
// verdict may move a rule's placement to Primary. plan tests the cases in order of precedence and
// passes placements through place_gate and questions through ask_gate, either of which may still
// answer Skip when an earlier pass has settled the message. rule_placement marks the presets that
// may be lifted, and lifted reads that mark back together with the verdict. No function here takes
// a connection or keeps state between calls.
Placement plan_fixed(Category category, std::string why, DecidedBy by) {
  Placement p;
  p.category = category;
  p.why = std::move(why);
  p.decided_by = by;
  return p;
}

Placement rule_placement(const Prep& p, const StoredRule& rule) {
  Placement out;
  if (auto view = rules::route_view(rule.route)) {
    out.view = *view;
  } else {
    // A route that names neither a view nor a known category lands in Primary.
    out.category = rules::route_category(rule.route).value_or(Category::kPrimary);
  }
  out.why = db::short_text("Rule: " + rule.matcher, 140);
  out.archive = rule.archive;
  out.decided_by = DecidedBy::kRule;
  const bool liftable_category =
      !out.view && (out.category == Category::kNotifications ||
                    out.category == Category::kPaperTrail || out.category == Category::kBullshit ||
                    out.category == Category::kDeliveries || out.category == Category::kOther);
  // Lifting needs the model's category verdict, so it is off without categorize. A rule that
  // routes to a view or to Primary gets no lift either.
  out.lift = rule.ai_may_lift && liftable_category && p.settings.categorize;
  return out;
}

Plan place_gate(const Prep& p, Placement placement) {
  // Missing outputs mean an earlier pass exists, so a placement made without the model must not
  // run over its result.
  if (p.missing_outputs) return Skip{};
  // A fallback does not replace a stored classification that something else decided.
  if (placement.decided_by == DecidedBy::kFallback && p.has_classification) return Skip{};
  return Place{std::move(placement)};
}

Plan ask_gate(const Prep& p, std::optional<Placement> preset) {
  if (!p.current_conversation) return Skip{};
  if (p.passed_before && !p.missing_outputs) return Skip{};
  if (p.automated && p.newer_inbound) return Skip{};
  return Ask{std::move(preset)};
}

}  // namespace

Plan plan(const Prep& p) {
  if (p.outgoing || p.blocked) return Skip{};
  std::optional<Placement> rule;
  if (p.rule) rule = rule_placement(p, *p.rule);
  const Placement vip = plan_fixed(Category::kPrimary, "Priority sender", DecidedBy::kVip);
  // Codes are settled before the AI switches are read, so plan does not ask the model about them.
  // VIP still wins over Notifications here.
  if (p.has_code) {
    return place_gate(
        p, p.vip ? vip : plan_fixed(Category::kNotifications, "One-time code", DecidedBy::kRule));
  }
  if (p.ai_off) {
    // With AI off a matching rule beats VIP; further down, where the model is asked, VIP beats the
    // rule.
    if (rule) return place_gate(p, *rule);
    if (p.vip) return place_gate(p, vip);
    return place_gate(
        p, plan_fixed(Category::kPrimary, "AI is off for this sender", DecidedBy::kFallback));
  }
  const auto& s = p.settings;
  const bool any_output =
      s.categorize || s.todos || s.prepare_drafts || !s.suggestion_kinds.empty();
  if (!any_output) {
    if (rule) return place_gate(p, *rule);
    if (p.vip) return place_gate(p, vip);
    return place_gate(p, plan_fixed(Category::kPrimary, "AI sorting is off", DecidedBy::kFallback));
  }
  if (p.vip) return ask_gate(p, vip);
  if (rule) {
    if (s.rules_are_final && !rule->lift) return place_gate(p, *rule);
    // The model has already lifted this message; placing the rule again would undo that.
    if (rule->lift && p.lifted_before) return Skip{};
    if (rule->lift && s.rules_are_final) {
      // Much like ask_gate's tests, made in advance: there a failed test skips the message, here
      // the final rule is still placed.
      if (p.current_conversation && !p.passed_before && !(p.automated && p.newer_inbound)) {
        return ask_gate(p, *rule);
      }
      Placement kept = *rule;
      // No verdict follows this placement, so nothing is left to lift it.
      kept.lift = false;
      return place_gate(p, kept);
    }
    return ask_gate(p, *rule);
  }
  if (!s.categorize) {
    return ask_gate(p, plan_fixed(Category::kPrimary, "AI sorting is off", DecidedBy::kFallback));
  }
  if (!p.known_sender && is_policy_update_notice(p.subject)) {
    return place_gate(
        p, plan_fixed(Category::kBullshit, "Terms or privacy policy update", DecidedBy::kRule));
  }
  if (is_github_notification(p)) {
    return ask_gate(p,
                    plan_fixed(Category::kNotifications, "GitHub notification", DecidedBy::kRule));
  }
  return ask_gate(p, std::nullopt);
}

std::optional<Placement> lifted(const Prep& p, const Placement& preset, const LlmVerdict& v) {
  if (preset.decided_by != DecidedBy::kRule || !preset.lift || p.moderation) return std::nullopt;
  const bool personal =
      p.outgoing || p.reply_to_person || !core::gate::is_noreply_address(p.sender_address);
  if (!personal) return std::nullopt;
  const bool asked = v.needs_reply.yes || owner_asked_by_name(p);
  // Only a threshold that is no number falls back to the floor: an endless one is the owner's
  // way of never letting the model lift, and an endless confidence meets any finite one.
  float threshold = p.settings.thresholds[0];
  if (std::isnan(threshold)) threshold = 0.8F;
  threshold = std::max(threshold, 0.8F);
  const float conf = v.categories.primary.confidence;
  // With a setting of 0.5 the bar is 0.8, and a confidence of exactly 0.8 passes. NaN is tested
  // apart because NaN < threshold is false.
  if (!v.categories.primary.yes || std::isnan(conf) || conf < threshold || !asked) {
    return std::nullopt;
  }
  const std::string matcher = p.rule ? p.rule->matcher : std::string();
  Placement out;
  out.category = Category::kPrimary;
  // prepare looks for this prefix at the start of the stored why to set lifted_before, so it must
  // come first.
  out.why = db::short_text(std::string(kLiftedPrefix) + " " + matcher, 140);
  out.decided_by = DecidedBy::kLlm;
  return out;
}

}  // namespace orvel::triage::classify
