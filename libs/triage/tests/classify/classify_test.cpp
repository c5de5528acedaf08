// The classify pass: the plan and the verdict resolution as tables over prepared facts, the
// request the model receives, the commit's rows on a real database, and whole job runs
// through the kernel's job host against the fake Anthropic server on loopback.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "../ai_fixture.h"
#include "orvel/contract/codec.h"
#include "orvel/extract/quote.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/write_batch.h"
#include "orvel/llm/service.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/hooks.h"
#include "orvel/triage/moderation.h"
#include "orvel/triage/one_liner.h"
#include "orvel/triage/requeue.h"

namespace orvel::triage::testing {
namespace {

using classify::Ask;
using classify::Category;
using classify::DecidedBy;
using classify::Place;
using classify::Plan;
using classify::Prep;
using classify::Skip;
using contract::types::triage::LlmVerdict;

// The facts of an ordinary incoming message with categorisation on.
Prep plain_prep() {
  // The starting point for the table tests: unedited, this plan is "ask". categorize and
  // current_conversation must both be true for that, since clearing the first gives a fallback
  // placement and clearing the second gives a skip.
  Prep p;
  p.message_id = 7;
  p.account_id = 1;
  p.conversation_id = 3;
  p.subject = "Lunch?";
  p.sender_address = "ann@example.com";
  p.owner_name = "Mia Owner";
  p.settings.categorize = true;
  p.current_conversation = true;
  return p;
}

// Says yes to exactly one category with the given confidence and no to the other six at 0.1.
// verdict_for(kNotifications, 0.9F) is therefore a clear notification. The reason text is the same
// whatever the category, which is why rows placed as bullshit later also read "Looks like a store
// newsletter".
LlmVerdict verdict_for(Category cat, float confidence) {
  LlmVerdict v;
  auto set = [&](contract::types::triage::VerdictCategory& c, Category which) {
    c.yes = which == cat;
    c.confidence = which == cat ? confidence : 0.1F;
    c.why = which == cat ? "Looks like a store newsletter" : "";
  };
  set(v.categories.primary, Category::kPrimary);
  set(v.categories.notifications, Category::kNotifications);
  set(v.categories.paper_trail, Category::kPaperTrail);
  set(v.categories.bullshit, Category::kBullshit);
  set(v.categories.spam, Category::kSpam);
  set(v.categories.deliveries, Category::kDeliveries);
  set(v.categories.other, Category::kOther);
  return v;
}

// Flattens the three plan alternatives into one string so the table can compare them: "skip",
// "place:" with the reason, or "ask" with the reason of the preset, if there is one. A preset is
// the placement the plan holds ready beside the question to the model.
std::string plan_text(const Plan& plan) {
  if (std::holds_alternative<Skip>(plan)) return "skip";
  if (const auto* place = std::get_if<Place>(&plan)) return "place:" + place->placement.why;
  const auto& ask = std::get<Ask>(plan);
  return ask.preset ? "ask:" + ask.preset->why : "ask";
}

// Walks the order in which the prepared facts are weighed. Cases that set two facts at once show
// which one wins, so a reordering of the checks shows up here even where each fact alone would
// still give the right plan.
TEST(ClassifyPlan, DecidesFromThePreparedFacts) {
  StoredRule rule;
  rule.matcher = "news@shop.example";
  rule.route = "notifications";
  struct Case {
    const char* name;
    std::function<void(Prep&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain mail asks the model", [](Prep&) {}, "ask"},
      {"outgoing", [](Prep& p) { p.outgoing = true; }, "skip"},
      {"blocked even with a rule",
       [&](Prep& p) {
         p.blocked = true;
         p.rule = rule;
       },
       "skip"},
      {"code from a priority sender",
       [](Prep& p) {
         // A priority sender alone gives "ask:Priority sender". The code turns that into a
         // placement, so the mail is settled without a model request, and the reason still names
         // the sender rather than the code.
         p.has_code = true;
         p.vip = true;
       },
       "place:Priority sender"},
      {"code beats a rule",
       [&](Prep& p) {
         // Without the code this rule leads to a question to the model. With it the mail is placed
         // at once and the reason names the code, so the rule's route is not used.
         p.has_code = true;
         p.rule = rule;
       },
       "place:One-time code"},
      {"AI off", [](Prep& p) { p.ai_off = true; }, "place:AI is off for this sender"},
      {"AI off never overwrites a real decision",
       [](Prep& p) {
         // AI off by itself places a fallback. Here a real decision is already stored and the
         // fallback would overwrite it, so the plan becomes a skip.
         p.ai_off = true;
         p.has_classification = true;
       },
       "skip"},
      {"no output on", [](Prep& p) { p.settings.categorize = false; }, "place:AI sorting is off"},
      {"priority sender still asks", [](Prep& p) { p.vip = true; }, "ask:Priority sender"},
      {"final rule without lift",
       [&](Prep& p) {
         // The unedited rule is liftable, as the case after this one shows by asking. Clearing
         // ai_may_lift takes away the reason to ask, and the rule is placed directly.
         p.rule = rule;
         p.rule->ai_may_lift = false;
       },
       "place:Rule: news@shop.example"},
      {"liftable final rule asks with the rule", [&](Prep& p) { p.rule = rule; },
       "ask:Rule: news@shop.example"},
      {"an earlier lift stands",
       [&](Prep& p) {
         // An earlier pass already moved this mail out of the rule's category. Placing the rule
         // again would undo that move, and asking again would repeat a settled question, so
         // nothing happens.
         p.rule = rule;
         p.lifted_before = true;
       },
       "skip"},
      {"liftable rule off screen is placed",
       [&](Prep& p) {
         // current_conversation false alone gives a skip. A rule costs no model request, so it is
         // still placed; only the question that could lift it falls away.
         p.rule = rule;
         p.current_conversation = false;
       },
       "place:Rule: news@shop.example"},
      {"policy update from a stranger",
       [](Prep& p) { p.subject = "We're updating our Privacy Policy"; },
       "place:Terms or privacy policy update"},
      {"policy update from a known sender asks",
       [](Prep& p) {
         // The subject is the same as in the case before, where it was enough for a placement.
         // Knowing the sender withdraws the shortcut and leaves the decision to the model.
         p.subject = "We're updating our Privacy Policy";
         p.known_sender = true;
       },
       "ask"},
      {"GitHub notification asks with a preset",
       [](Prep& p) {
         // The shortcut supplies a preset, not a placement: the mail still goes to the model, with
         // Notifications held ready.
         p.automated = true;
         p.sender_address = "notifications@github.com";
       },
       "ask:GitHub notification"},
      {"automated mail with newer inbound",
       [](Prep& p) {
         // Automated mail that a newer incoming message has overtaken is not worth a request, so
         // the model is not asked about the older one.
         p.automated = true;
         p.newer_inbound = true;
       },
       "skip"},
      {"left the inbox", [](Prep& p) { p.current_conversation = false; }, "skip"},
      {"passed with nothing new", [](Prep& p) { p.passed_before = true; }, "skip"},
      {"switched-on outputs never place without the model",
       [](Prep& p) {
         // AI off alone yields "place:AI is off for this sender". missing_outputs marks a pass for
         // outputs switched on later, which must leave the stored placement alone, and without the
         // model such a pass has nothing to do.
         p.ai_off = true;
         p.missing_outputs = std::set<std::string>{"todos"};
       },
       "skip"},
      {"AI off keeps a rule",
       [&](Prep& p) {
         // All three facts compete here and the rule wins over the priority sender. With AI on the
         // order is the other way round, as the case with a priority sender's rule further down
         // shows.
         p.ai_off = true;
         p.vip = true;
         p.rule = rule;
       },
       "place:Rule: news@shop.example"},
      {"AI off for a priority sender",
       [](Prep& p) {
         // The reason must name the sender, not the switch: being a priority sender is the
         // stronger fact, and it also gives the placement its own decider instead of the fallback.
         p.ai_off = true;
         p.vip = true;
       },
       "place:Priority sender"},
      {"no output on keeps a rule",
       [&](Prep& p) {
         // Sorting off behaves like AI off here: the rule needs no model, so it is placed under
         // its own reason and not under "AI sorting is off".
         p.settings.categorize = false;
         p.rule = rule;
       },
       "place:Rule: news@shop.example"},
      {"no output on for a priority sender",
       [](Prep& p) {
         // With no output to ask for, the sender's priority turns from a preset into a placement;
         // compare the case where priority alone still asks.
         p.settings.categorize = false;
         p.vip = true;
       },
       "place:Priority sender"},
      {"to-dos alone still ask, with the sorting-off preset",
       [](Prep& p) {
         // To-dos need the model even when its category is not wanted. The request therefore goes
         // out, and the preset keeps the mail in place under the sorting-off reason.
         p.settings.categorize = false;
         p.settings.todos = true;
       },
       "ask:AI sorting is off"},
      {"suggestions alone still ask",
       [](Prep& p) {
         // One enabled suggestion kind is enough to make the request worthwhile, just as to-dos
         // are in the case above.
         p.settings.categorize = false;
         p.settings.suggestion_kinds = {"archive"};
       },
       "ask:AI sorting is off"},
      {"a policy update is not placed when sorting is off",
       [](Prep& p) {
         // With sorting on, this subject from a stranger is placed without the model. With sorting
         // off the shortcut is passed over, and prepared drafts are the output that keeps the
         // request alive.
         p.settings.categorize = false;
         p.settings.prepare_drafts = true;
         p.subject = "We're updating our Privacy Policy";
       },
       "ask:AI sorting is off"},
      {"a priority sender's rule still asks with the priority preset",
       [&](Prep& p) {
         // With AI on, the priority sender supplies the preset although a rule matches too, so the
         // rule's reason does not appear.
         p.vip = true;
         p.rule = rule;
       },
       "ask:Priority sender"},
      {"rules not final ask with the rule",
       [&](Prep& p) {
         // Clearing ai_may_lift would normally make the rule final. rules_are_final false
         // overrides that: the rule is then merely the preset of a question.
         p.rule = rule;
         p.rule->ai_may_lift = false;
         p.settings.rules_are_final = false;
       },
       "ask:Rule: news@shop.example"},
      {"an earlier lift stands with rules not final",
       [&](Prep& p) {
         // The earlier lift is respected in both modes. Without it this edit would ask with the
         // rule, as the case above does.
         p.rule = rule;
         p.settings.rules_are_final = false;
         p.lifted_before = true;
       },
       "skip"},
      {"liftable rule passed before is placed",
       [&](Prep& p) {
         // passed_before alone is a skip. With a rule the mail is placed by the rule instead of
         // being sent to the model a second time.
         p.rule = rule;
         p.passed_before = true;
       },
       "place:Rule: news@shop.example"},
      {"liftable rule on automated mail with newer inbound is placed",
       [&](Prep& p) {
         // Automated and overtaken mail would be skipped without a rule. The rule still applies,
         // but the request that might lift it is saved.
         p.rule = rule;
         p.automated = true;
         p.newer_inbound = true;
       },
       "place:Rule: news@shop.example"},
      {"a liftable rule is not liftable with sorting off",
       [&](Prep& p) {
         // A lift depends on the model's category, which is not wanted while sorting is off. The
         // rule is therefore final, and the to-dos that are on do not turn the plan back into a
         // question.
         p.rule = rule;
         p.settings.categorize = false;
         p.settings.todos = true;
       },
       "place:Rule: news@shop.example"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so no fact leaks from one row of the table into the next. The
    // name is printed on failure because many rows share the same expected text.
    Prep p = plain_prep();
    c.edit(p);
    EXPECT_EQ(plan_text(classify::plan(p)), c.expected) << c.name;
  }
}

// Each placement the plan builds carries its category, its decider and the lift flag: a
// liftable rule keeps the lift only where the model is asked.
TEST(ClassifyPlan, PlacementsCarryTheirCategoryDeciderAndLift) {
  StoredRule rule;
  rule.matcher = "news@shop.example";
  rule.route = "notifications";
  rule.ai_may_lift = true;
  // Archive is set on the rule to prove that it travels with the placement both when the model is
  // asked and when the rule is placed outright, while the lift flag does not.
  rule.archive = true;
  struct Case {
    const char* name;
    // edit works as in the table above. The remaining fields are compared one by one with the
    // placement, which is taken either from the plan itself or from the preset of a question.
    std::function<void(Prep&)> edit;
    Category category;
    DecidedBy by;
    bool lift;
    bool archive;
  };
  const std::vector<Case> cases = {
      {"a code", [](Prep& p) { p.has_code = true; }, Category::kNotifications, DecidedBy::kRule,
       false, false},
      {"AI off", [](Prep& p) { p.ai_off = true; }, Category::kPrimary, DecidedBy::kFallback, false,
       false},
      {"a priority sender", [](Prep& p) { p.vip = true; }, Category::kPrimary, DecidedBy::kVip,
       false, false},
      {"a liftable rule asked", [&](Prep& p) { p.rule = rule; }, Category::kNotifications,
       DecidedBy::kRule, true, true},
      {"a liftable rule placed off screen",
       [&](Prep& p) {
         // Off screen the model is not asked, so there is no one to lift the placement and the
         // flag is dropped. The archive wish stays, since it belongs to the rule.
         p.rule = rule;
         p.current_conversation = false;
       },
       Category::kNotifications, DecidedBy::kRule, false, true},
      {"a policy update", [](Prep& p) { p.subject = "We're updating our Privacy Policy"; },
       Category::kBullshit, DecidedBy::kRule, false, false},
      {"a GitHub notification",
       [](Prep& p) {
         p.automated = true;
         p.sender_address = "notifications@github.com";
       },
       Category::kNotifications, DecidedBy::kRule, false, false},
      {"sorting off with to-dos on",
       [](Prep& p) {
         // The preset of a pass that asks for to-dos alone is a fallback in Primary: it must not
         // pass for a decision of the model or of a rule.
         p.settings.categorize = false;
         p.settings.todos = true;
       },
       Category::kPrimary, DecidedBy::kFallback, false, false},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    c.edit(p);
    const auto plan = classify::plan(p);
    // A placement can sit in two alternatives of the plan. Reading both into one optional lets the
    // checks below ignore which path was taken; a skip leaves it empty and fails the assertion.
    std::optional<classify::Placement> got;
    if (const auto* place = std::get_if<Place>(&plan)) got = place->placement;
    if (const auto* ask = std::get_if<Ask>(&plan)) got = ask->preset;
    // Stops here when the plan carries no placement, since the lines below dereference it. The
    // plan's text in the message shows what came instead.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << plan_text(plan);
    // No case in this table routes into a custom view, so the view must stay empty; view routes
    // have a test of their own below.
    EXPECT_EQ(got->view, std::nullopt) << c.name;
    EXPECT_EQ(got->category, c.category) << c.name;
    EXPECT_EQ(got->decided_by, c.by) << c.name;
    EXPECT_EQ(got->lift, c.lift) << c.name;
    EXPECT_EQ(got->archive, c.archive) << c.name;
  }
}

// A rule routing into a custom view places there with the Primary category; only the
// categories below Primary may be lifted, so a view or spam route never is.
TEST(ClassifyPlan, ARuleIntoACustomViewOrSpamIsNeverLiftable) {
  struct Case {
    std::string route;
    std::optional<std::int64_t> view;
    Category category;
  };
  // A route "v:" plus a number names a custom view, so "v:12" must be read as view 12 while the
  // category falls back to Primary.
  const Case cases[] = {
      {"v:12", 12, Category::kPrimary},
      {"spam", std::nullopt, Category::kSpam},
      // A route that names no category places in Primary, which is not liftable either.
      {"nowhere", std::nullopt, Category::kPrimary},
  };
  for (const auto& c : cases) {
    StoredRule rule;
    rule.matcher = "news@shop.example";
    rule.route = c.route;
    // Set to true on purpose: a lift flag of false further down can then only come from the
    // category of the route, not from the rule's own setting.
    rule.ai_may_lift = true;
    Prep p = plain_prep();
    p.rule = rule;
    // Makes a rule that cannot be lifted end in a placement. With rules not final it would become
    // a preset, and the check for a placement would not hold.
    p.settings.rules_are_final = true;
    const auto plan = classify::plan(p);
    ASSERT_TRUE(std::holds_alternative<Place>(plan)) << c.route << ": " << plan_text(plan);
    const auto& placed = std::get<Place>(plan).placement;
    EXPECT_EQ(placed.view, c.view) << c.route;
    EXPECT_EQ(placed.category, c.category) << c.route;
    EXPECT_FALSE(placed.lift) << c.route;
    EXPECT_EQ(placed.decided_by, DecidedBy::kRule) << c.route;
  }
}

// The model lifts a rule placement into Primary only at a confidence of at least the larger
// of the owner's primary threshold and 0.8; only a threshold that is no number counts as 0.8.
TEST(ClassifyLift, TheConfidenceMeetsTheLargerOfThePrimaryThresholdAndTheFloor) {
  // Both values are needed because comparisons treat them differently: infinity compares like a
  // very large number, while any ordered comparison with a NaN is false.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float threshold;
    float confidence;
    bool lifts;
  };
  // The bar is the larger of the threshold and 0.8. A threshold of 0.0 gives a bar of 0.8, so 0.79
  // fails and 0.8 passes. A threshold of 0.9 gives 0.9, so 0.85 fails though it clears the floor.
  // Meeting the bar exactly is enough.
  const Case cases[] = {
      {"below the floor", 0.0F, 0.79F, false},
      {"at the floor", 0.0F, 0.8F, true},
      {"below a higher threshold", 0.9F, 0.85F, false},
      {"at a higher threshold", 0.9F, 0.9F, true},
      {"a threshold that is no number", kNan, 0.8F, true},
      {"an endless threshold is never met", kInf, 0.99F, false},
      {"a confidence that is no number", 0.0F, kNan, false},
      {"an endless confidence meets any finite threshold", 0.9F, kInf, true},
  };
  // This preset meets the other conditions of a lift, so only the confidence and the threshold
  // decide in this test.
  classify::Placement rule;
  rule.decided_by = DecidedBy::kRule;
  rule.lift = true;
  rule.category = Category::kNotifications;
  for (const auto& c : cases) {
    Prep p = plain_prep();
    // Slot 0 of the thresholds belongs to Primary, the category a lift leads to.
    p.settings.thresholds[0] = c.threshold;
    LlmVerdict asks = verdict_for(Category::kPrimary, c.confidence);
    // A question to the owner is a condition of its own; without it no case would lift, whatever
    // the confidence.
    asks.needs_reply.yes = true;
    EXPECT_EQ(classify::lifted(p, rule, asks).has_value(), c.lifts) << c.name;
  }
}

// The lift needs a liftable rule preset, no moderation notice, a personal sender and a
// question to the owner; its reason names the rule, cut to 140 characters.
TEST(ClassifyLift, OnlyAPersonalQuestionLiftsALiftableRulePlacement) {
  // The preset that satisfies the lift. Each case below takes a copy and spoils at most one
  // condition, so a failing row points at the condition it names.
  classify::Placement liftable;
  liftable.decided_by = DecidedBy::kRule;
  liftable.lift = true;
  liftable.category = Category::kNotifications;
  struct Case {
    const char* name;
    std::function<void(Prep&, classify::Placement&, LlmVerdict&)> edit;
    bool lifts;
  };
  const std::vector<Case> cases = {
      {"a personal question", [](Prep&, classify::Placement&, LlmVerdict&) {}, true},
      {"not liftable", [](Prep&, classify::Placement& r, LlmVerdict&) { r.lift = false; }, false},
      {"not a rule preset",
       [](Prep&, classify::Placement& r, LlmVerdict&) { r.decided_by = DecidedBy::kVip; }, false},
      {"a moderation notice",
       [](Prep& p, classify::Placement&, LlmVerdict&) {
         // An empty notice is enough: its presence alone rules out the lift, whatever it holds.
         p.moderation = moderation::ModerationNotice{};
       },
       false},
      {"a no-reply sender",
       [](Prep& p, classify::Placement&, LlmVerdict&) {
         // The address reads as automatic, which makes the question impersonal. The next case
         // shows the one thing here that outweighs it.
         p.sender_address = "noreply@shop.example";
       },
       false},
      {"a no-reply sender whose Reply-To is a person",
       [](Prep& p, classify::Placement&, LlmVerdict&) {
         // Replies would reach a person in spite of the no-reply sender, so the question counts as
         // personal again.
         p.sender_address = "noreply@shop.example";
         p.reply_to_person = true;
       },
       true},
      {"not asked", [](Prep&, classify::Placement&, LlmVerdict& v) { v.needs_reply.yes = false; },
       false},
      {"not primary",
       [](Prep&, classify::Placement&, LlmVerdict& v) { v.categories.primary.yes = false; }, false},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    StoredRule rule;
    rule.matcher = std::string(150, 'm');
    p.rule = rule;
    classify::Placement preset = liftable;
    // 0.95 clears the 0.8 floor with room to spare, so the confidence cannot be what stops a case.
    LlmVerdict v = verdict_for(Category::kPrimary, 0.95F);
    v.needs_reply.yes = true;
    c.edit(p, preset, v);
    const auto got = classify::lifted(p, preset, v);
    ASSERT_EQ(got.has_value(), c.lifts) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->category, Category::kPrimary) << c.name;
    EXPECT_EQ(got->decided_by, DecidedBy::kLlm) << c.name;
    // A lifted placement starts clean: it is a plain Primary decision of the model and takes over
    // neither the rule's archive nor a view, and it cannot be lifted again.
    EXPECT_FALSE(got->lift || got->archive || got->view) << c.name;
    EXPECT_EQ(got->why,
              "Asks you directly \u2014 lifted from rule " + std::string(102, 'm') + "\u2026")
        << c.name;
  }
}

TEST(ClassifyResolve, CorrectionsOfTheModelsCategory) {
  struct Case {
    const char* name;
    // edit may change the facts or the model's answer. The table shows how the category said by
    // the model turns into the category stored when the two do not fit together.
    std::function<void(Prep&, LlmVerdict&)> edit;
    Category category;
    DecidedBy by;
  };
  const std::vector<Case> cases = {
      {"a clear notification", [](Prep&, LlmVerdict&) {}, Category::kNotifications,
       DecidedBy::kLlm},
      {"below threshold falls back to primary",
       [](Prep&, LlmVerdict& v) { v.categories.notifications.confidence = 0.5F; },
       Category::kPrimary, DecidedBy::kFallback},
      {"other for automated mail is primary",
       [](Prep& p, LlmVerdict& v) {
         // The edit replaces the whole verdict, since the loop starts each case from a
         // notification. "Other" is not kept for automated mail, and the decision still counts as
         // the model's.
         v = verdict_for(Category::kOther, 0.9F);
         p.automated = true;
       },
       Category::kPrimary, DecidedBy::kLlm},
      {"impersonal primary is demoted",
       [](Prep& p, LlmVerdict& v) {
         // The model said Primary at 0.9, which would stand for a person. A no-reply address moves
         // it down to Notifications without turning it into a fallback.
         v = verdict_for(Category::kPrimary, 0.9F);
         p.sender_address = "no-reply@bank.example";
       },
       Category::kNotifications, DecidedBy::kLlm},
      {"known sender keeps primary",
       [](Prep& p, LlmVerdict& v) {
         // The same verdict and address as in the case above. The earlier contact with the sender
         // is the only difference, and it is enough to keep Primary.
         v = verdict_for(Category::kPrimary, 0.9F);
         p.sender_address = "no-reply@bank.example";
         p.known_sender = true;
       },
       Category::kPrimary, DecidedBy::kLlm},
      {"all no with a delivery status",
       [](Prep& p, LlmVerdict& v) {
         // With the notification answer withdrawn all categories say no. The delivery status the
         // model also filled in then picks Deliveries instead of the Primary fallback.
         v.categories.notifications.yes = false;
         v.delivery_status = contract::types::triage::DeliveryStatus::kShipped;
         p.automated = true;
       },
       Category::kDeliveries, DecidedBy::kLlm},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    LlmVerdict v = verdict_for(Category::kNotifications, 0.9F);
    c.edit(p, v);
    // Works on the facts and the verdict alone, without a database, so corrections can be tested
    // apart from what the commit does with them.
    const auto r = classify::resolve_verdict(p, v);
    EXPECT_EQ(r.category, c.category) << c.name;
    EXPECT_EQ(r.decided_by, c.by) << c.name;
  }
}

// A line that opens with the owner's first name asks him when its first sentence ends in a
// question mark; any white space may follow the mark (mail from HTML often has a no-break
// space there).
TEST(ClassifyResolve, TheOwnerIsAskedByNameWhenTheFirstSentenceIsAQuestion) {
  struct Case {
    const char* owner;
    const char* body;
    // Whether the mail puts a question to the owner by name, judged from the body text alone and
    // without the model.
    bool asked;
  };
  const std::vector<Case> cases = {
      {"Mia Owner", "Mia, can you come?", true},
      {"Mia Owner", "Mia: can you come? Thanks", true},
      {"Mia Owner", "Mia, can you come?\u00a0Thanks", true},
      {"Mia Owner", "Mia, can you come?\u3000Thanks", true},
      {"Mia Owner", "Mia, I'm here. Can you come?", false},
      {"Mia Owner", "Mia, see https://x.example/?a=1 first.", false},
      {"Мария Иванова", "МАРИЯ, ты придёшь?", true},
      {"mia@example.com", "mia@example.com, can you come?", false},
      {"\u3000Mia\tOwner", "Mia, can you come?", true},
      // A byte that is not UTF-8 belongs to the first word and is no letter.
      {"Mi\xff Owner", "Mi, can you come?", false},
      {"Mia Owner", "Mia!Can you come?", true},
      {"Mia Owner", "Mia", false},
      {"Mia Owner", "Mia, what?!", false},
      {"Mia Owner", "Mia. Can you come?", false},
      {"Mia Owner", "Miami, can you come?", false},
      {"Mia Owner", "Mia, thanks.\nMia, can you come?", true},
      {"Mia Owner", "Hello\r\nMIA, can you come?\r\n", true},
      {"M Owner", "M, can you come?", false},
      {"Mia Owner", "Mia, can you come?\u0085Thanks", true},
      {"Mia Owner", "Mia, can you come?\u2028Thanks", true},
      {"Mia Owner", "Mia, I'm here.\u2007Can you come?", false},
      {"Mia Owner", "Mia, I'm here.\fCan you come?", false},
      {"\u00d6mer Ak", "\u00f6MER, kommst du?", true},
      {"\u0130lker Ak", "\u0130LKER, can you?", true},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    // The first word of this name is what a line must open with. "Miami" fails because the name
    // has to end where the word ends, and a first name of one letter is not used at all.
    p.owner_name = c.owner;
    p.body = c.body;
    EXPECT_EQ(classify::owner_asked_by_name(p), c.asked) << c.body;
  }
}

// Subjects are read lower-cased in full and trimmed of any white space; a reply or forward
// is never the announcement itself.
TEST(ClassifyDetectors, PolicyUpdateNoticesBySubject) {
  // A notice needs a word of change beside the name of the document: "Updates to our Privacy
  // Policy" counts, "Our privacy policy" does not. The prefixes RE, Fwd and Sv rule out a subject
  // that would match without them.
  const std::pair<const char*, bool> cases[] = {
      {"Updates to our Privacy Policy", true},
      {"RE: Updates to our Privacy Policy", false},
      {"\u3000Fwd: changes to our terms of use", false},
      {"Sv: Privacy policy updated", false},
      {"Our privacy policy", false},
      {"\u00c4NDERUNG DER NUTZUNGSBEDINGUNGEN", true},
      {"\u041e\u0411\u041d\u041e\u0412\u041b\u0415\u041d\u0418\u0415 \u0423\u0421\u041b\u041e"
       "\u0412\u0418\u0419 \u0418\u0421\u041f\u041e\u041b\u042c\u0417\u041e\u0412\u0410\u041d"
       "\u0418\u042f",
       true},
  };
  // Judges the subject alone. Whether the sender is known is weighed by the plan, which is why the
  // known-sender case lives in the plan table and not here.
  for (const auto& [subject, want] : cases) {
    EXPECT_EQ(classify::is_policy_update_notice(subject), want) << subject;
  }
}

TEST(ClassifyDetectors, GithubNotificationsByAddressOrList) {
  struct Case {
    const char* address;
    // The list id counts beside the address, so mail sent from a person's address through a
    // repository's list is recognised too.
    std::optional<std::string> list;
    bool automated;
    bool want;
  };
  const Case cases[] = {
      {"Notifications@GitHub.com", std::nullopt, true, true},
      {"NOTIFICATIONS@GITHUB.COM\u3000", std::nullopt, true, true},
      {"noreply@mail.github.io.", std::nullopt, true, true},
      {"noreply@github", std::nullopt, true, false},
      {"noreply@github.example.org", std::nullopt, true, false},
      {"builds@github.com", std::nullopt, true, false},
      {"ann@example.com", "Repo <repo.org.github.com>", true, true},
      {"ann@example.com", "repo.github.com", true, true},
      {"ann@example.com", "<repo.example.com>", true, false},
      {"notifications@github.com", std::nullopt, false, false},
      {"no-reply@github.com>", std::nullopt, true, true},
      {"ann@example.com", "x <github.com..>", true, true},
      {"notifications@github.com.evil", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    p.sender_address = c.address;
    p.list_id = c.list;
    // Set from the table because it is a precondition: the same address with automated false is
    // refused.
    p.automated = c.automated;
    EXPECT_EQ(classify::is_github_notification(p), c.want) << c.address;
  }
}

// Letters beyond ASCII count as letters; a why of fewer than four gives way to the action's.
TEST(ClassifyPlacementWhy, TheCategoryWhyThenTheActionsThenTheFixedText) {
  // The two reasons are tried in order: the category's own, then that of the suggested action. A
  // fixed sentence closes the gap when neither says enough.
  struct Case {
    const char* why;
    Category category;
    contract::types::triage::SuggestedActionKind action;
    const char* action_why;
    std::string want;
  };
  using K = contract::types::triage::SuggestedActionKind;
  // Letters are counted, not characters: "ok!" has two and "a b c" has three, so both are too
  // short. An action's reason is used only when there is an action, so "Old newsletter" beside
  // kNone is ignored. A reason that is blank from the start, with no action beside it, stays empty
  // instead of becoming the fixed sentence.
  const Case cases[] = {
      {"Looks fine", Category::kNotifications, K::kNone, "", "Looks fine"},
      {"\u00c4\u00d6\u00dc\u00df", Category::kNotifications, K::kNone, "",
       "\u00c4\u00d6\u00dc\u00df"},
      {"ok!", Category::kNotifications, K::kNone, "Old newsletter",
       "Sorted by the AI's other signals"},
      {"ok", Category::kNotifications, K::kArchive, "\u3000Old newsletter\u00a0", "Old newsletter"},
      {"ok", Category::kNotifications, K::kArchive, "a b c", "Sorted by the AI's other signals"},
      {"", Category::kPrimary, K::kNone, "", ""},
      {" \u3000", Category::kPrimary, K::kNone, "", ""},
      {"ok", Category::kPrimary, K::kNone, "", "Sorted by the AI's other signals"},
  };
  for (const auto& c : cases) {
    LlmVerdict v = verdict_for(c.category, 0.9F);
    // Both whys are set because the table varies the category between these two; the function must
    // read the one that belongs to the category it is given.
    v.categories.primary.why = c.why;
    v.categories.notifications.why = c.why;
    v.suggested_action.kind = c.action;
    v.suggested_action.why = c.action_why;
    EXPECT_EQ(classify::placement_why(v, c.category), c.want) << c.why;
  }
  LlmVerdict v = verdict_for(Category::kNotifications, 0.9F);
  // 200 characters come back as 139 and the ellipsis, which makes 140 in all, the same limit as
  // for the reason of a lift.
  v.categories.notifications.why = std::string(200, 'w');
  EXPECT_EQ(classify::placement_why(v, Category::kNotifications), std::string(139, 'w') + "\u2026");
}

// A meeting whose day is over, or whose time was earlier today, goes; one the model dated in
// a way that cannot be read stays as it gave it.
TEST(ClassifyMeeting, PassedMeetingsGoAndUnreadableOnesStay) {
  constexpr std::int64_t kFriday = 1'800'000'000'000;  // 15 January 2027, 08:00 UTC
  using Meeting = contract::types::triage::VerdictMeeting;
  struct Case {
    std::optional<std::string> when;
    bool kept;
  };
  // Now is Friday 15 January at 08:00. 07:00 that day has passed and goes; 09:30 is still ahead
  // and stays. The bare date of the same day stays too, because a day without a time is over only
  // at its end. The 14th is over. "soonish" and an absent time cannot be compared, so they stay.
  const Case cases[] = {
      {"2027-01-19", true},          {"2027-01-14", false}, {"2027-01-15T07:00:00", false},
      {"2027-01-15T09:30:00", true}, {"2027-01-15", true},  {"soonish", true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    p.subject = "Call";
    // The text names no weekday, so neither the day correction nor the rule for bare weekdays
    // touches these cases, and the time alone decides.
    p.body = "Let's talk about the plan.";
    const Meeting meeting{c.when, "Plan"};
    const auto got = classify::checked_meeting(p, meeting, kFriday, core::time::TimeZone::utc());
    EXPECT_EQ(got.has_value(), c.kept) << c.when.value_or("(none)");
    if (got && c.kept) {
      // A kept meeting is handed back exactly as the model gave it, including a time that could
      // not be read.
      EXPECT_EQ(*got, meeting) << c.when.value_or("(none)");
    }
  }
}

// A weekday of Monday's mail, read on Thursday as next week's: the day moves back and the
// model's local time of day stays; a date alone stays a date; a time that is now past goes.
TEST(ClassifyMeeting, ADayTheMailMeantIsWrittenInTheModelsForm) {
  constexpr std::int64_t kThursday = 1'749'715'200'000;  // 12 June 2025, 08:00 UTC
  constexpr std::int64_t kMonday = 1'749'463'200'000;    // 9 June 2025, 10:00 UTC
  // Two hours east of UTC. The zone matters twice below: for turning a time with a Z into local
  // time and for deciding whether the corrected moment has passed.
  const auto zone = core::time::TimeZone::fixed(2 * 3600);
  using Meeting = contract::types::triage::VerdictMeeting;
  struct Case {
    const char* when;
    std::optional<std::string> want;  // absent: the meeting is dropped
  };
  // The mail of Monday the 9th means Thursday the 12th, so the model's 19th moves back a week.
  // 15:30Z is 17:30 in this zone, and the result is written as local time without the Z. 09:00 on
  // the 12th has passed, as it is 10:00 local now, so that meeting is dropped.
  const Case cases[] = {
      {"2025-06-19", "2025-06-12"},
      {"\u30002025-06-19 ", "2025-06-12"},
      {"2025-06-19T15:30:00", "2025-06-12T15:30:00"},
      {"2025-06-19T15:30:00Z", "2025-06-12T17:30:00"},
      {"2025-06-19T09:00:00", std::nullopt},
      {"2025-06-12T15:30:00", "2025-06-12T15:30:00"},
      {"2025-06-19T23:30:00Z", "2025-06-19T23:30:00Z"},  // Friday there: not the weekday named
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Prep p = plain_prep();
    p.subject = "Plan";
    // The weekday in this sentence is what the model's date is held against. The word "call" keeps
    // the meeting from being dropped as a bare weekday.
    p.body = "Can we have a call on Thursday?";
    // Sets the day the weekday is counted from. Counted from now, a Thursday itself, the mail's
    // "Thursday" could not be told from the model's.
    p.sent_at = kMonday;
    const auto got = classify::checked_meeting(p, Meeting{c.when, "Plan"}, kThursday, zone);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->when, c.want);
      EXPECT_EQ(got->what, "Plan");
    }
  }
}

// A meeting that rests only on a weekday goes unless the mail speaks of a meeting; the text
// read is the body, or the snippet when the body is blank in any white space.
TEST(ClassifyMeeting, AWeekdayAloneNeedsAMeetingWord) {
  constexpr std::int64_t kThursday = 1'749'715'200'000;  // 12 June 2025, 08:00 UTC
  using Meeting = contract::types::triage::VerdictMeeting;
  struct Case {
    const char* subject;
    const char* body;
    const char* snippet;
    std::optional<std::string> when;
    bool kept;
  };
  // "It comes on Friday." speaks of a parcel, so the meeting goes even without a date from the
  // model. "A call on Friday?" or a subject of "Meeting" keeps it. The fourth case has its weekday
  // in the snippet only, and since the body is not blank the snippet is not read, so the rule for
  // weekdays does not apply.
  const Case cases[] = {
      {"Parcel", "It comes on Friday.", "", "2025-06-13", false},
      {"Parcel", "It comes on Friday.", "", std::nullopt, false},
      {"Parcel", "\u3000\n", "It comes on Friday.", "2025-06-13", false},
      {"Parcel", "It comes soon.", "It comes on Friday.", "2025-06-13", true},
      {"Parcel", "A call on Friday?", "", "2025-06-13", true},
      {"Meeting", "It comes on Friday.", "", "2025-06-13", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Prep p = plain_prep();
    p.subject = c.subject;
    p.body = c.body;
    // The snippet is filled in for each case, so that a body of white space has something to fall
    // back on and a real body can be shown to win over it.
    p.snippet = c.snippet;
    const auto got = classify::checked_meeting(p, Meeting{c.when, "Parcel"}, kThursday,
                                               core::time::TimeZone::utc());
    EXPECT_EQ(got.has_value(), c.kept);
  }
}

TEST(ClassifyRequest, CarriesTheFixedPromptTheToolAndTheMailApart) {
  Prep p = plain_prep();
  p.body = "Shall we meet at noon?";
  // The label is handed in ready made; the request copies it into the instruction and does not
  // look at the clock itself.
  p.today_label = "2027-01-15 (Friday)";
  const auto r = classify::request(p);
  // The length catches an unnoticed change of the prompt at a glance. The golden file test below
  // compares the text itself, so a wanted change has to update both.
  EXPECT_EQ(r.system.size(), 5732U);
  EXPECT_TRUE(r.system.starts_with("You triage one email for its owner. "));
  EXPECT_TRUE(r.system.ends_with("Answer only by calling the tool."));
  ASSERT_TRUE(r.output.has_value());
  EXPECT_EQ(r.output->tool, "classify_email");
  // Stored with each decision, as the test with synced mail checks: its row carries prompt_version
  // 10.
  EXPECT_EQ(r.prompt_version, 10U);
  EXPECT_EQ(r.max_output, 1400U);
  // The block about the owner's account goes out as trusted text, while the mail's content goes
  // out apart from it as untrusted. Mixing them would let a sender's words read like the owner's.
  ASSERT_EQ(r.trusted.size(), 1U);
  EXPECT_EQ(r.trusted[0].label, "account");
  EXPECT_EQ(r.trusted[0].text, "Mailbox owner: Mia Owner");
  ASSERT_EQ(r.untrusted.size(), 1U);
  // The block's name is "msg" plus the message id, here 7, and the instruction refers to the mail
  // by that same name. If the two drifted apart the model would be sent to a block that does not
  // exist.
  EXPECT_EQ(r.untrusted[0].id, "msg7");
  EXPECT_TRUE(r.untrusted[0].text.ends_with("\n\nShall we meet at noon?"));
  // The header is one line of JSON, so the first line feed marks its end; a blank line and the
  // body follow.
  const auto header =
      nlohmann::json::parse(r.untrusted[0].text.substr(0, r.untrusted[0].text.find('\n')));
  EXPECT_EQ(header["from"], "ann@example.com");
  // The key is present with a null rather than left out when the sender gave no display name.
  EXPECT_TRUE(header["fromName"].is_null());
  EXPECT_EQ(r.instruction,
            "Classify the email in block msg7. Past corrections (sender | list | subject : from "
            "-> to) show how the owner wants similar mail routed. Today is 2027-01-15 (Friday). "
            "The owner's load (open to-dos, meetings) per day: nothing planned yet");
  const auto& schema = *r.output->schema;
  const auto& required = schema["required"];
  // The field may be absent in the record the answer is read into, but the schema shown to the
  // model demands it, so the model has to answer with at least a null.
  EXPECT_NE(std::find(required.begin(), required.end(), "delivery_status"), required.end());
  const auto& cat_required = schema["$defs"]["VerdictCategories"]["required"];
  EXPECT_NE(std::find(cat_required.begin(), cat_required.end(), "other"), cat_required.end());

  // The spaces around the text are there to show that it is trimmed and closed with a line feed in
  // the block about the owner.
  p.settings.user_details = "  Runs a bakery ";
  // The last value places the owner among the recipients: 0 in To, 1 in Cc, 2 in neither. The
  // table further down covers the combinations.
  p.addressing = classify::AddressingFact{std::nullopt, true, 1};
  // A retry repeats the whole request and adds why the last answer was refused, so the model need
  // not have seen the first exchange.
  const auto retry = classify::retry_request(p, "it listed too many items");
  // A retry may write more than the 1400 of the first request, which leaves room for an answer
  // that was cut off.
  EXPECT_EQ(retry.max_output, 2000U);
  ASSERT_EQ(retry.trusted.size(), 2U);
  EXPECT_EQ(retry.trusted[1].text, "About the owner: Runs a bakery\n");
  EXPECT_NE(retry.instruction.find(" The owner is only in Cc of this email."), std::string::npos);
  EXPECT_TRUE(retry.instruction.ends_with(
      " Your previous answer was rejected: it listed too many items. Answer again by calling the "
      "tool once with every required field and its declared type, each why under 140 "
      "characters, the one-liner under 100, at most 5 to-dos and no links."));
  // Without a reason the retry names the usual one.
  EXPECT_TRUE(classify::retry_request(p, std::nullopt)
                  .instruction.ends_with(" Your previous answer was rejected: it was cut off or "
                                         "did not match the tool schema. Answer again by calling "
                                         "the tool once with every required field and its "
                                         "declared type, each why under 140 characters, the "
                                         "one-liner under 100, at most 5 to-dos and no links."));
}

// The owner's definitions: blank means blank in any white space, notes in the byte order of
// their keys, only text notes count, and a primary note alone asks for no to the others.
TEST(ClassifyRequest, DefinitionsTakeOnlyTextThatIsNotBlank) {
  struct Case {
    const char* primary;
    const char* notes;
    std::optional<std::string> definitions;  // none: no block
  };
  // This closing line follows a definition or a note for Primary. A note on spam alone does not
  // bring it in, as the sixth case shows.
  const std::string kOthersNo =
      "When the owner's definition of primary covers this email, answer no for every other "
      "category.\n";
  const Case cases[] = {
      {"\u3000\u00a0", R"({"primary":"\u2028\t"})", std::nullopt},
      {"", R"({"spam":3,"other":{"a":1},"primary":null})", std::nullopt},
      {"", R"(["not an object"])", std::nullopt},
      {"", "not json", std::nullopt},
      {"", R"({"primary":" mine \u3000"})", "Owner's note on primary: mine\n" + kOthersNo},
      {"", R"({"primary":"\u0085\u2007","spam":"x"})", "Owner's note on spam: x\n"},
      {"", R"({"\u00e9t\u00e9":"b","Z":"a","a":"c"})",
       "Owner's note on Z: a\nOwner's note on a: c\nOwner's note on \u00e9t\u00e9: b\n"},
      {"\u00a0people I know\u3000", "{}",
       "Owner's definition of primary: people I know\n" + kOthersNo},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    p.settings.primary_definition = c.primary;
    p.settings.category_notes = c.notes;
    const auto r = classify::request(p);
    // Without usable text the whole block is left out, so only the account block remains. An empty
    // block would be a heading with nothing under it.
    if (!c.definitions) {
      EXPECT_EQ(r.trusted.size(), 1U) << c.notes;
      continue;
    }
    ASSERT_EQ(r.trusted.size(), 2U) << c.notes;
    EXPECT_EQ(r.trusted[1].label, "definitions");
    EXPECT_EQ(r.trusted[1].text, *c.definitions) << c.notes;
  }
  const auto schema = classify::verdict_schema();
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  // The owner's line stands even for an empty name.
  Prep unnamed = plain_prep();
  unnamed.owner_name.clear();
  EXPECT_EQ(classify::request(unnamed).trusted.at(0).text, "Mailbox owner: ");
}

// The owner's place among the recipients picks the sentence after the load: only Cc and
// "other" always speak, To only with a label that says many people got it.
TEST(ClassifyRequest, TheRecipientsSentenceFollowsTheOwnersPlace) {
  // The two blanks that start the sentences belong to the expected text, because the sentences are
  // appended directly to the load without a separator of their own.
  const std::string kPersonally =
      " needs_reply, urgent and owner (me) to-dos only for what it plainly asks of the owner "
      "personally (by name or directly).";
  const std::string kCc =
      " The owner is only in Cc of this email. Requests in it are for its addressees:" +
      kPersonally;
  const std::string kOther =
      " The owner is not in To or Cc of this email (Bcc, a list, an alias or group address). "
      "Requests in it are for its addressees:" +
      kPersonally;
  const std::string kMany =
      " This email went to many recipients. Requests to everyone are not personal:" + kPersonally;
  struct Case {
    std::optional<classify::AddressingFact> addressing;
    std::string tail;  // what follows the load
  };
  // To with the label "alias" adds nothing, while "large to list" and "group mail" do. Cc and
  // "other" win over the label: "group mail" with place 1 gives the Cc sentence, not the one about
  // many recipients.
  const Case cases[] = {
      {std::nullopt, ""},
      {classify::AddressingFact{std::nullopt, false, 0}, ""},
      {classify::AddressingFact{"alias", true, 0}, ""},
      {classify::AddressingFact{"large to list", true, 0}, kMany},
      {classify::AddressingFact{"group mail", true, 0}, kMany},
      {classify::AddressingFact{"group mail", true, 1}, kCc},
      {classify::AddressingFact{std::nullopt, false, 1}, kCc},
      {classify::AddressingFact{"large to list", true, 2}, kOther},
      {classify::AddressingFact{std::nullopt, true, 2}, kOther},
  };
  // Ends with this test's load. Whatever follows it in the instruction is the recipients'
  // sentence, so comparing the tail also proves that nothing else was added.
  const std::string kHead = "The owner's load (open to-dos, meetings) per day: 2027-01-15: 1";
  for (const auto& c : cases) {
    Prep p = plain_prep();
    p.owner_load = "2027-01-15: 1";
    p.addressing = c.addressing;
    const std::string got = classify::request(p).instruction;
    const auto at = got.find(kHead);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got.substr(at + kHead.size()), c.tail)
        << (c.addressing ? c.addressing->indirect_label.value_or("(no label)") : "(none)");
  }
}

// Every block the mail feeds, with the header object byte for byte (keys in byte order, the
// thread facts among them, no owner role without addressing), the views with their trimmed
// prompts, and the instruction's sent day and the dismissal notes with their quotes turned.
TEST(ClassifyRequest, TheMailsFactsFillTheirBlocksAndTheInstruction) {
  Prep p = plain_prep();
  p.subject = "Caf\u00e9 \"today\"";
  p.from_name = "Ann";
  p.body = "Shall we?";
  p.auth_ok = false;
  p.has_invite = true;
  // The header tells the model only that an unsubscribe address exists, as "unsubscribeAvailable":
  // true; the address itself is not sent.
  p.list_unsubscribe = "<mailto:u@example.com>";
  p.reply_hours = 5;
  p.inbox_today = 4;
  p.events_today = 2;
  ThreadFacts facts;
  facts.to_count = 2;
  facts.cc_count = 1;
  facts.thread_messages = 3;
  facts.owner_messages = 1;
  facts.owner_replied_last = true;
  facts.quoted_authors = {{true}};
  p.thread_facts = facts;
  // Each entry holds the view's id, its prompt and a version. The model sees the first as the key
  // "v:12" and answers with it, which is how the answer finds its way back to the view.
  p.prompt_views = {{12, "\u00a0Conference mail\u3000", 1}, {4, "Invoices", 2}};
  p.recent_subjects = {"First", "Second"};
  p.sender_history = "notifications 3";
  p.today_label = "2027-01-15 (Friday)";
  p.sent_label = "2027-01-14 (Thursday) 08:00";
  // Double quotes inside a note become single ones and the notes are joined with a semicolon, so a
  // note cannot look like the end of the quoted part of the instruction.
  p.dismissal_notes = {"not \"urgent\"", "keep"};
  const auto r = classify::request(p);

  ASSERT_TRUE(r.account.has_value());
  EXPECT_EQ(r.account->value(), 1);
  EXPECT_TRUE(r.documents.empty());
  // A minute is the limit of a background request; interactive is false because no one is waiting
  // in front of it.
  EXPECT_EQ(r.timeout, std::chrono::seconds(60));
  EXPECT_FALSE(r.interactive);
  ASSERT_EQ(r.trusted.size(), 2U);
  EXPECT_EQ(r.trusted[1].label, "views");
  EXPECT_EQ(r.trusted[1].text,
            "Custom views (answer custom_views with these keys):\nv:12: Conference mail\nv:4: "
            "Invoices\n");
  ASSERT_EQ(r.untrusted.size(), 3U);
  // Whatever derives from mail is marked as mail: the message, the earlier subjects and the
  // sender's history alike.
  for (const auto& block : r.untrusted) {
    EXPECT_EQ(block.kind, kernel::UntrustedKind::kEmail) << block.id;
  }
  // The exact bytes are compared because the object's keys come out sorted, which keeps the
  // request the same for the same facts. ownerRole is null as no addressing was set, and the
  // thread facts stand among the other keys instead of in a group.
  EXPECT_EQ(r.untrusted[0].text,
            "{\"auth\":false,\"automated\":false,\"ccCount\":1,\"from\":\"ann@example.com\","
            "\"fromName\":\"Ann\",\"hasAttachment\":false,\"hasInvite\":true,\"inboxToday\":4,"
            "\"list\":null,\"meetingsToday\":2,\"myReplyLatencyHours\":5,"
            "\"ownerMessagesInThread\":1,\"ownerRepliedLast\":true,\"ownerRepliedToSender\":false,"
            "\"ownerRole\":null,\"quotedAuthors\":[{\"isOwner\":true}],\"senderKnown\":false,"
            "\"subject\":\"Caf\u00e9 \\\"today\\\"\",\"threadMessages\":3,\"toCount\":2,"
            "\"unsubscribeAvailable\":true}\n\nShall we?");
  // Blocks without content are left out, so the indexes 1 and 2 hold here because both the
  // subjects and the history were filled in.
  EXPECT_EQ(r.untrusted[1].id, "recent_subjects");
  EXPECT_EQ(r.untrusted[1].text, "First\nSecond");
  EXPECT_EQ(r.untrusted[2].id, "sender_history");
  EXPECT_EQ(r.untrusted[2].text, "notifications 3");
  EXPECT_EQ(r.instruction,
            "Classify the email in block msg7. Past corrections (sender | list | subject : from "
            "-> to) show how the owner wants similar mail routed. Today is 2027-01-15 (Friday). "
            "The email was sent on 2027-01-14 (Thursday) 08:00 (the owner's time): count "
            "relative dates in it from that day. The owner's load (open to-dos, meetings) per "
            "day: nothing planned yet When the owner dismissed earlier suggestions for this "
            "sender or list he wrote: not 'urgent'; keep. Follow it; do not suggest what he "
            "dismissed.");
}

// The corrections block is one line per correction, a dash for a mail without a list; the
// answer's schema makes the three later fields required where the record lets them be absent.
TEST(ClassifyRequest, CorrectionsLinesAndTheFieldsTheSchemaMakesRequired) {
  Prep p = plain_prep();
  // Each example holds sender, list, subject, the old view and the new one. The second has an
  // empty subject, which leaves two blanks before the colon in the expected line.
  p.few_shots = {{"ann@example.com", std::nullopt, "Lunch", "other", "primary"},
                 {"shop.example", "deals.shop.example", "", "primary", "bullshit"}};
  const auto r = classify::request(p);
  ASSERT_EQ(r.untrusted.size(), 2U);
  EXPECT_EQ(r.untrusted[1].id, "corrections");
  EXPECT_EQ(r.untrusted[1].kind, kernel::UntrustedKind::kEmail);
  EXPECT_EQ(r.untrusted[1].text,
            "ann@example.com | - | Lunch : other -> primary\n"
            "shop.example | deals.shop.example |  : primary -> bullshit");

  const auto schema = classify::verdict_schema();
  const auto has = [](const nlohmann::json& list, std::string_view name) {
    // Counting to exactly one also catches a name that was added to the required list twice, which
    // a plain search would let through.
    return std::count(list.begin(), list.end(), name) == 1;
  };
  EXPECT_TRUE(schema["properties"].contains("delivery_status"));
  EXPECT_TRUE(has(schema["required"], "delivery_status"));
  // The category record sits under the schema's definitions, so its required list has to be
  // checked apart from the top level's.
  const auto& cats = schema["$defs"]["VerdictCategories"];
  for (const char* name : {"primary", "deliveries", "other"}) {
    EXPECT_TRUE(has(cats["required"], name)) << name;
  }
}

// The system text byte for byte (tests/golden/classify_system.txt; one line, a trailing line
// feed ignored). ORVEL_UPDATE_GOLDEN=1 rewrites the file from the code.
TEST(ClassifyRequest, TheSystemTextMatchesItsGoldenFile) {
  // The path is relative, so the test has to run from the directory that holds tests/golden.
  const std::string path = "tests/golden/classify_system.txt";
  if (std::getenv("ORVEL_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary and is destroyed at the end of the statement, so the file is
    // written and closed before it is read again just below.
    std::ofstream(path, std::ios::binary) << classify::system_prompt() << '\n';
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Takes off one line feed only, matching the one written above. A prompt that ends in a line
  // feed of its own would still be seen as a difference.
  if (golden.ends_with('\n')) golden.pop_back();
  EXPECT_EQ(classify::system_prompt(), golden);
  // The full request and the retry must carry the same text as the bare prompt, since both are
  // built through functions of their own.
  EXPECT_EQ(classify::request(plain_prep()).system, golden);
  EXPECT_EQ(classify::retry_request(plain_prep(), std::nullopt).system, golden);
}

// Dating the model's to-dos: days are counted from the mail's own day, a time part survives
// a corrected day, and without a sending day nothing is dropped or moved.
TEST(ClassifyDatedTodos, DaysCountFromTheMailAndPassedOnesGo) {
  using contract::types::triage::TodoOwner;
  using contract::types::triage::VerdictTodo;
  constexpr std::int64_t kFriday = 1'800'000'000'000;  // 15 January 2027, 08:00 UTC
  constexpr std::int64_t kDayMs = 86'400'000;
  struct Case {
    const char* name;
    std::optional<std::int64_t> sent;
    std::string body;
    VerdictTodo todo;
    std::optional<std::string> want_due;  // none: dropped
    std::int64_t now = kFriday;
    std::int32_t offset = 0;  // the zone, seconds east of UTC
  };
  // 11 and 15 January of the year -5 (6 BC), 08:00 UTC.
  constexpr std::int64_t kBcSent = -62'324'092'800'000;
  // Four days after the mail, as in the cases around Friday; the distance is kept so that only the
  // year differs.
  constexpr std::int64_t kBcNow = kBcSent + 4 * kDayMs;
  // In the first case the mail left on Thursday the 14th, so the day after tomorrow is the 16th;
  // the model's 17th is corrected and T10:00 is kept. In the second the mail is from Monday the
  // 11th and the to-do itself says 12 January, which had passed by the 15th, so it is dropped.
  const Case cases[] = {
      {"a corrected day keeps its time",
       kFriday - kDayMs,
       "Can you send it the day after tomorrow at 10?",
       {"Send it", "2027-01-17T10:00", TodoOwner::kMe, true},
       "2027-01-16T10:00"},
      {"a date stated in the to-do that passed",
       kFriday - 4 * kDayMs,
       "Hello",
       {"Submit the form by 12 January", std::nullopt, TodoOwner::kMe, std::nullopt},
       std::nullopt},
      {"an invisible due is filled from the mail",
       kFriday - 4 * kDayMs,
       "Please send the report by 20 January.",
       {"Send the report", "\u200b", TodoOwner::kMe, false},
       "2027-01-20"},
      {"no sending day moves nothing",
       std::nullopt,
       "Can you send it the day after tomorrow?",
       {"Send it", "2027-01-12", TodoOwner::kMe, true},
       "2027-01-12"},
      {"a model date passed since a Monday mail goes",
       kFriday - 4 * kDayMs,
       "Hello",
       {"Pay the invoice", "2027-01-12", TodoOwner::kMe, true},
       std::nullopt},
      {"a past date the mail already carried stays",
       kFriday - 2 * kDayMs,
       "Hello",
       {"Pay the invoice", "2027-01-12", TodoOwner::kMe, true},
       "2027-01-12"},
      {"a sending time past the range dates from today and drops nothing",
       core::time::kMaxMoment + 1,
       "Please send the report by 20 January.",
       {"Send the report", "\u3000", TodoOwner::kMe, std::nullopt},
       "2027-01-20"},
      {"a sending time past the range keeps a passed model date",
       core::time::kMaxMoment + 1,
       "Hello",
       {"Pay the invoice", "2027-01-12", TodoOwner::kMe, true},
       "2027-01-12"},
      {"a deadline before year 1 keeps four digits after its sign",
       kBcSent,
       "Please send the report by 20 January.",
       {"Send the report", std::nullopt, TodoOwner::kMe, std::nullopt},
       "-0005-01-20",
       kBcNow},
      // 15 January 2027 begins at 09:00 UTC here: a date alone is that day of the zone.
      {"a model date of today in a zone behind UTC stays",
       kFriday - 4 * kDayMs,
       "Hello",
       {"Pay the invoice", "2027-01-15", TodoOwner::kMe, true},
       "2027-01-15",
       kFriday + 3 * 3'600'000,
       -9 * 3600},
      {"a time part after a space beyond ASCII survives a corrected day",
       kFriday - kDayMs,
       "Can you send it the day after tomorrow at 10?",
       {"Send it", "2027-01-17\u00a010:00", TodoOwner::kMe, true},
       "2027-01-16\u00a010:00"},
      // The date is read after white space that leads the due text; the time part is the
      // rest after that date, not the text from its eleventh byte.
      {"a corrected day keeps its time after a leading space",
       kFriday - kDayMs,
       "Can you send it the day after tomorrow at 10?",
       {"Send it", " 2027-01-17T10:00", TodoOwner::kMe, true},
       "2027-01-16T10:00"},
      {"a corrected day keeps its time after a leading ideographic space",
       kFriday - kDayMs,
       "Can you send it the day after tomorrow at 10?",
       {"Send it", "\u30002027-01-17T10:00", TodoOwner::kMe, true},
       "2027-01-16T10:00"},
      {"a corrected day alone after a leading tab",
       kFriday - kDayMs,
       "Can you send it the day after tomorrow?",
       {"Send it", "\t2027-01-17", TodoOwner::kMe, true},
       "2027-01-16"},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    p.subject = "Note";
    p.body = c.body;
    p.sent_at = c.sent;
    const std::vector<VerdictTodo> todos{c.todo};
    const auto dated =
        classify::dated_todos(p, todos, std::nullopt, c.now, core::time::TimeZone::fixed(c.offset));
    if (!c.want_due) {
      // Dropping means the list comes back empty; a to-do with its date cleared would fail here.
      EXPECT_TRUE(dated.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(dated.size(), 1U) << c.name;
    // Compares the whole text of the date, so the separator before the time and the form of the
    // year are covered as well as the day.
    EXPECT_EQ(dated[0].due, c.want_due) << c.name;
  }
}

// The owner's day and the mail's sending time as the model reads them, and nothing for a
// moment the calendar cannot hold.
TEST(ClassifyDayLabels, DateWeekdayAndTimeInTheZone) {
  constexpr std::int64_t kFriday = 1'800'000'000'000;  // 15 January 2027, 08:00 UTC
  const auto at = [](core::time::CivilDate date, std::uint8_t hour, std::uint8_t minute) {
    // Builds the moment from a calendar date because the years around 1 are awkward to write in
    // milliseconds. value() throws for a date that cannot be held, so a wrong table entry shows at
    // once.
    return core::time::to_instant({date, hour, minute, 0, 0}, core::time::TimeZone::utc()).value();
  };
  struct Case {
    const char* name;
    std::int64_t moment;
    std::int32_t offset;  // seconds east of UTC
    const char* today;
    const char* sent;
  };
  // 17 hours after Friday 08:00 is 01:00 UTC on Saturday, and one hour east makes it 02:00. Nine
  // hours west of Friday 08:00 is 23:00 on Thursday. One step past either end of the clock's range
  // gives two empty labels instead of a wrong date.
  const Case cases[] = {
      {"utc", kFriday, 0, "2027-01-15 (Friday)", "2027-01-15 (Friday) 08:00"},
      {"a zone already in the next day", kFriday + 17 * 3'600'000, 3600, "2027-01-16 (Saturday)",
       "2027-01-16 (Saturday) 02:00"},
      {"a zone still in the day before", kFriday, -9 * 3600, "2027-01-14 (Thursday)",
       "2027-01-14 (Thursday) 23:00"},
      {"a year of one digit", at({5, 3, 1}, 7, 5), 0, "0005-03-01 (Tuesday)",
       "0005-03-01 (Tuesday) 07:05"},
      {"a year before year 1", at({-5, 3, 1}, 7, 5), 0, "-0005-03-01 (Wednesday)",
       "-0005-03-01 (Wednesday) 07:05"},
      {"the last moment", core::time::kMaxMoment, 0, "9999-12-30 (Thursday)",
       "9999-12-30 (Thursday) 22:00"},
      {"past the last moment", core::time::kMaxMoment + 1, 0, "", ""},
      {"before the first moment", core::time::kMinMoment - 1, 0, "", ""},
      {"the far end of the signed range", std::numeric_limits<std::int64_t>::min(), 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto zone = core::time::TimeZone::fixed(c.offset);
    EXPECT_EQ(classify::today_label(c.moment, zone), c.today) << c.name;
    EXPECT_EQ(classify::sent_label(c.moment, zone), c.sent) << c.name;
    // The day is absent in exactly the cases where the label is empty, so the expected label
    // doubles as the expected presence.
    EXPECT_EQ(classify::local_day(c.moment, zone).has_value(), *c.today != '\0') << c.name;
  }
}

TEST(ClassifyInterpret, UnusableAnswersGiveTheirReasons) {
  using Outcome = std::expected<kernel::LlmResponse, kernel::LlmError>;
  // Turns each kind of outcome into a word, and an unusable answer into its reason. That reason
  // later goes into the retry's instruction, which is why its wording is pinned here.
  const auto reason = [](const Outcome& o) {
    const auto i = classify::interpret_why(o);
    if (const auto* bad = std::get_if<classify::Invalid>(&i)) return bad->reason;
    if (std::holds_alternative<classify::BudgetStop>(i)) return std::string("budget");
    if (std::holds_alternative<classify::Failed>(i)) return std::string("failed");
    return std::string("verdict");
  };
  // A spent budget is told apart from other failures because the commit reports it and stores its
  // own reason for it.
  EXPECT_EQ(reason(std::unexpected(kernel::LlmError::budget_exceeded())), "budget");
  EXPECT_EQ(reason(std::unexpected(kernel::LlmError::rate_limited(0))), "failed");
  // The service's texts are matched exactly: "Tool json" with a capital T is not recognised and
  // gets the general reason, like an empty text.
  const std::pair<const char*, const char*> reported[] = {
      {"schema mismatch",
       "it did not match the tool schema (a missing field, a wrong type or an unknown value)"},
      {"tool json", "its tool input was not valid JSON"},
      {"wrong tool", "it did not call the tool"},
      {"no tool call", "it did not call the tool"},
      {"output truncated", "it was cut off at the output limit, so keep every text short"},
      {"Tool json", "it could not be read"},
      {"", "it could not be read"},
  };
  for (const auto& [text, want] : reported) {
    EXPECT_EQ(reason(std::unexpected(kernel::LlmError::invalid_output(text))), want) << text;
  }
  // The call succeeded but the response holds no tool input, which counts as an unusable answer
  // and not as a failure.
  kernel::LlmResponse response;
  EXPECT_EQ(reason(response), "it did not call the tool");
  // The input is valid JSON of the wrong shape: categories should be an object and is a number.
  response.tool = std::make_shared<const nlohmann::json>(nlohmann::json{{"categories", 3}});
  EXPECT_EQ(reason(response), "a field was missing or had the wrong type");
  auto good = verdict_for(Category::kNotifications, 0.9F);
  response.tool = std::make_shared<const nlohmann::json>(*contract::to_value(good));
  EXPECT_EQ(reason(response), "verdict");
  // 1.5 is outside the range of a confidence but still a number, so the answer stays usable;
  // refusing it would waste the paid request.
  good.categories.primary.confidence = 1.5F;
  response.tool = std::make_shared<const nlohmann::json>(*contract::to_value(good));
  EXPECT_EQ(reason(response), "verdict");  // cleaning clamps it into 0..1
}

// ---- the commit on a real database ---------------------------------------------------------

class ClassifyCommitTest : public AiTest {
 protected:
  // Sorting must be on, otherwise the plan for this mail would not be a question. The one message
  // lies an hour before kNow, and stored_ points all helpers at it; a test may set stored_ to
  // another message to redirect them.
  ClassifyCommitTest() {
    set("ai.categorize", true);
    stored_ = mail({.thread = "c",
                    .at = kNow - kHour,
                    .subject = "Weekly deals",
                    .text = "Big sale this week."});
  }

  // Reads the facts afresh on each call. Settings and rows changed by a test take effect only in a
  // Prep prepared afterwards, so several tests call this again after a change.
  Prep prepared() {
    auto p = reading([&](const store::Connection& c) {
      return classify::prepare(c, stored_.message, kNow, core::time::TimeZone::utc());
    });
    EXPECT_TRUE(p.has_value() && p->has_value());
    return **p;
  }

  Result<classify::Committed> commit_with(const Prep& p, const classify::Plan& plan,
                                          std::optional<classify::Interpretation> answer,
                                          bool on_screen = false) {
    // on_screen is the single port filled in, with a constant answer. As there is no port to apply
    // actions, a commit that has to apply one ends with "actions not wired"; several tests below
    // rely on that.
    classify::CommitPorts ports;
    ports.on_screen = [on_screen](std::int64_t) { return on_screen; };
    return writing([&](store::WriteTx& tx) {
      return classify::commit(tx, p, plan, answer, kNow, core::time::TimeZone::utc(), ports);
    });
  }

  std::string row() {
    return reading([&](const store::Connection& c) -> std::string {
      auto st = sqlx::query(c,
                            "SELECT category || '/' || decided_by || '/' || COALESCE(why, '') "
                            "FROM classification WHERE message_id = ?1",
                            stored_.message);
      // No row reads as "none", which differs from a stored empty reason: that one ends in a
      // slash, as in "paper_trail/llm/".
      if (!st || !*sqlx::step(*st)) return "none";
      return st->column_text(0);
    });
  }
  // Counts moves between categories only. Suggestions of the kind 'action' are counted by the
  // tests that expect them.
  std::int64_t suggestions(const std::string& status) {
    return exec_id("SELECT count(*) FROM suggestion WHERE status = ?1 AND kind = 'recategorize'",
                   status);
  }

  Stored stored_;
};

TEST_F(ClassifyCommitTest, TheVerdictIsPlacedAsTheCategoryAutonomyAllows) {
  const Prep p = prepared();
  EXPECT_EQ(plan_text(classify::plan(p)), "ask");
  // The confidence of 0.9 is above the threshold for Notifications, so the three commits below
  // differ only in the screen and the autonomy.
  const classify::Interpretation answer =
      classify::VerdictAnswer{"claude-test", verdict_for(Category::kNotifications, 0.9F)};

  // Default autonomy of the category is silent: the move is written at once.
  auto done = commit_with(p, Ask{}, answer);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->category, Category::kNotifications);
  EXPECT_EQ(row(), "notifications/llm/Looks like a store newsletter");
  // The mark under this key records that a pass was made for the message, and later preparations
  // read it back as passed_before.
  EXPECT_EQ(exec_id("SELECT count(*) FROM meta WHERE key = 'ai.pass:1:' || ?1", stored_.message),
            1);

  // While the conversation is on screen the move waits as a deferred suggestion.
  done = commit_with(p, Ask{}, answer, true);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->deferred, 1U);
  // Until the move is made the row says Primary by fallback, not Notifications: the stored
  // placement has to match what the owner still sees. The model's reason is kept with it.
  EXPECT_EQ(row(), "primary/fallback/Looks like a store newsletter");
  EXPECT_EQ(suggestions("deferred"), 1);

  // With the category on "suggest" the owner is asked; the older deferred one expires.
  set("ai.autonomy", nlohmann::json{{"category", "suggest"}});
  // Prepared again after the setting changed. The suggestion deferred by the commit above belongs
  // to the same move and must not wait beside the new one.
  done = commit_with(prepared(), Ask{}, answer);
  ASSERT_THAT(done, IsOk());
  // One suggestion is reported by the commit and one pending row is stored, so nothing was written
  // twice.
  EXPECT_EQ(done->suggestions.size(), 1U);
  EXPECT_EQ(suggestions("pending"), 1);
}

// The commit hands every accepted meeting to intake whatever the calendar AI mode: with the
// mode "off" or AI switched off the letter and its event are still stored.
TEST_F(ClassifyCommitTest, AMeetingIsTakenInWhateverTheCalendarAiMode) {
  struct Case {
    const char* mode;
    bool ai;
  };
  const Case cases[] = {{"off", true}, {"suggest", false}, {"create", true}};
  // The two tables are emptied for each case, the letters before the events, so the counts below
  // speak of this case's commit alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    exec("DELETE FROM calendar_ai_event_source");
    exec("DELETE FROM calendar_ai_event");
    set("calendar.ai.fromMail", c.mode);
    set("ai.enabled", c.ai);
    LlmVerdict v = verdict_for(Category::kPrimary, 0.95F);
    // The 19th lies four days after the fixture's now, so the meeting is not dropped as passed.
    v.meeting = contract::types::triage::VerdictMeeting{"2027-01-19T10:00:00", "Plan"};
    ASSERT_THAT(commit_with(prepared(), Ask{}, classify::VerdictAnswer{"claude-test", v}), IsOk());
    EXPECT_EQ(exec_id("SELECT count(*) FROM calendar_ai_event_source WHERE message_id = ?1",
                      stored_.message),
              1);
    // The new event stands as proposed in each of the modes: the mode does not decide whether the
    // meeting is taken in.
    EXPECT_EQ(exec_id("SELECT count(*) FROM calendar_ai_event WHERE status = 'proposed'"), 1);
  }
}

// A database failure inside intake fails the commit: the meeting fact, the letter and the
// placement it wrote before are all rolled back.
TEST_F(ClassifyCommitTest, AnIntakeFailureRollsTheWholeCommitBack) {
  // The trigger stands in for a failing disk. It fires on the insert of the event, which comes
  // after the placement and the meeting were already written in the same transaction.
  exec(
      "CREATE TRIGGER refuse_ai_event BEFORE INSERT ON calendar_ai_event BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  LlmVerdict v = verdict_for(Category::kPrimary, 0.95F);
  v.meeting = contract::types::triage::VerdictMeeting{"2027-01-19T10:00:00", "Plan"};
  auto done = commit_with(prepared(), Ask{}, classify::VerdictAnswer{"claude-test", v});
  // The message handed out is the general "database error"; the trigger's own word "refused" does
  // not get through.
  EXPECT_THAT(done, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "database error")));
  EXPECT_EQ(exec_id("SELECT count(*) FROM extraction WHERE message_id = ?1", stored_.message), 0);
  EXPECT_EQ(exec_id("SELECT count(*) FROM calendar_ai_event_source"), 0);
  // The placement was written before the failure, so "none" proves that it was rolled back and not
  // merely skipped.
  EXPECT_EQ(row(), "none");
}

// When no category reaches its threshold the mail stays in Primary and the model's best guess
// waits for the owner, with that category's own reason and confidence.
TEST_F(ClassifyCommitTest, AnUnsureModelLeavesItsGuessAsAPendingSuggestion) {
  LlmVerdict v = verdict_for(Category::kPrimary, 0.0F);
  // The no for Primary is surer than the yes for "other". Only a yes can become the guess, so 0.99
  // must not win over 0.5.
  v.categories.primary = {false, 0.99F, ""};
  // 0.5 is below the category's threshold, so "other" does not qualify as a placement and is left
  // as the guess.
  v.categories.other = {true, 0.5F, std::string(150, 'w')};
  auto done =
      commit_with(prepared(), Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", v}});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->category, Category::kPrimary);
  // The decider is the fallback although the model answered, because its answer was not sure
  // enough to be used.
  EXPECT_EQ(done->decided_by, DecidedBy::kFallback);
  ASSERT_EQ(done->suggestions.size(), 1U);
  // The confidence is compared with a tolerance, as it passes through a 32-bit float on its way to
  // the database. The reason of 150 characters is expected as 139 and an ellipsis.
  EXPECT_EQ(exec_id("SELECT count(*) FROM suggestion WHERE kind = 'recategorize' AND status = "
                    "'pending' AND abs(confidence - 0.5) < 1e-6 AND why = ?1 AND params_json "
                    "LIKE '%other%'",
                    std::string(139, 'w') + "\u2026"),
            1);
}

// Without the actions service an action the autonomy would apply fails the whole commit; an
// action that only waits for the owner needs no service.
TEST_F(ClassifyCommitTest, AnActionToApplyNeedsTheActionsService) {
  LlmVerdict v = verdict_for(Category::kNotifications, 0.9F);
  v.suggested_action = {contract::types::triage::SuggestedActionKind::kArchive, std::nullopt,
                        "Old deals"};
  const classify::Interpretation answer = classify::VerdictAnswer{"claude-test", v};
  // The kind must be among the wanted suggestions, otherwise the archive would not be proposed at
  // all and neither commit below would test anything.
  const auto with_archive = [&] {
    Prep p = prepared();
    p.settings.suggestion_kinds.insert("archive");
    return p;
  };
  set("ai.autonomy", nlohmann::json{{"archive", "apply"}});
  EXPECT_THAT(commit_with(with_archive(), Ask{}, answer),
              ErrorIs(ApiErrorIs(ErrorCode::kInternal, "actions not wired")));
  // The category move would have gone through by itself. The failed action takes it down too, so a
  // mail is never left half processed.
  EXPECT_EQ(row(), "none");
  set("ai.autonomy", nlohmann::json{{"archive", "suggest"}});
  auto done = commit_with(with_archive(), Ask{}, answer);
  ASSERT_THAT(done, IsOk());
  // No applied action, but a pending suggestion: waiting for the owner needs a row in the store
  // and no service.
  EXPECT_TRUE(done->actions.empty());
  EXPECT_EQ(exec_id("SELECT count(*) FROM suggestion WHERE status = 'pending' AND kind = 'action'"),
            1);
}

TEST_F(ClassifyCommitTest, FallbacksKeepARealDecisionAndRulesPlaceWithoutTheModel) {
  // Stores a decision of the model before the preparation, so that the unusable answer that
  // follows has something worth keeping.
  classify(stored_.message, "paper_trail", "llm");
  const Prep p = prepared();
  EXPECT_TRUE(p.has_classification);
  // An unusable answer would place a mail without a decision in Primary by fallback. Here the
  // stored category is reported and the row stays untouched, even its empty reason.
  auto done = commit_with(p, Ask{}, classify::Interpretation{classify::Invalid{"x"}});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->category, Category::kPaperTrail);
  EXPECT_EQ(row(), "paper_trail/llm/");
  // A stored category that does not read keeps the computed one; decider and urgency are kept.
  classify(stored_.message, "bogus", "ai", std::nullopt, true);
  done = commit_with(prepared(), Ask{}, classify::Interpretation{classify::Invalid{"x"}});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->category, Category::kPrimary);
  // The stored decider 'ai' is the older name and is reported as the model; the row itself keeps
  // the old word.
  EXPECT_EQ(done->decided_by, DecidedBy::kLlm);
  EXPECT_TRUE(done->urgent);
  EXPECT_EQ(row(), "bogus/ai/");
  classify(stored_.message, "paper_trail", "llm");

  classify::Placement rule;
  rule.category = Category::kBullshit;
  rule.why = "Rule: deals@shop.example";
  rule.decided_by = DecidedBy::kRule;
  // The budget is spent, but a rule needs no model. The preset therefore replaces the stored
  // decision of the model, where a fallback would have left it alone.
  done = commit_with(p, Ask{rule}, classify::Interpretation{classify::BudgetStop{}});
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->budget_hit);
  EXPECT_EQ(row(), "bullshit/rule/Rule: deals@shop.example");

  // A skip succeeds and writes nothing, so the rule's row from the commit above is still there.
  EXPECT_THAT(commit_with(p, Skip{}, std::nullopt), IsOk());
  EXPECT_EQ(row(), "bullshit/rule/Rule: deals@shop.example");
}

// Without a usable answer the model alone would have placed the mail by rule, and the row says
// why the model did not decide.
TEST_F(ClassifyCommitTest, AnAnswerThatDidNotComeIsPlacedByRuleWithItsReason) {
  struct Case {
    std::optional<classify::Interpretation> answer;
    bool automated;
    std::string row;
    bool budget;
  };
  // The same automated mail lands in different places: an unusable answer sorts it to
  // Notifications, while a spent budget or an outage leaves it in Primary. No answer at all is
  // treated like an outage.
  const std::vector<Case> cases = {
      {classify::BudgetStop{}, true, "primary/fallback/AI budget reached", true},
      {classify::Invalid{"x"}, false,
       "primary/fallback/AI answer unusable twice: kept in Primary by rule", false},
      {classify::Invalid{"x"}, true,
       "notifications/fallback/AI answer unusable twice: automated mail, sorted to "
       "Notifications by rule",
       false},
      {classify::Failed{kernel::LlmError::offline()}, true, "primary/fallback/AI unavailable",
       false},
      {std::nullopt, false, "primary/fallback/AI unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // None of these mails has a stored decision the first time; later rounds find a fallback,
    // which does not count as one, so each case overwrites the row of the one before.
    Prep p = prepared();
    p.automated = c.automated;
    auto done = commit_with(p, Ask{}, c.answer);
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(row(), c.row);
    EXPECT_EQ(done->budget_hit, c.budget);
    EXPECT_EQ(done->decided_by, DecidedBy::kFallback);
  }
}

// The row keeps the model's urgent and needs-reply flags only where they apply, and a rule's
// archive waits for the conversation's newest incoming message.
TEST_F(ClassifyCommitTest, TheRowKeepsTheVerdictsFlagsOnlyWhereTheyApply) {
  // Read once, before the newer message below exists. The last part of the test depends on the
  // commit noticing that message all the same.
  const Prep base = prepared();
  classify::Placement archiving;
  archiving.category = Category::kBullshit;
  archiving.why = "Rule: deals@shop.example";
  archiving.archive = true;
  archiving.decided_by = DecidedBy::kRule;
  struct Case {
    const char* name;
    Category category;
    std::function<void(Prep&)> change;
    std::string want;  // urgent/needs_reply as stored
  };
  // Urgent holds only in Primary, so Deliveries loses it and keeps needs_reply. needs_reply falls
  // for a no-reply sender and for the labels "mailing list" and "automated". A person in Reply-To
  // brings it back, and mail the owner sent himself is not judged by its sender.
  const std::vector<Case> cases = {
      {"urgent primary", Category::kPrimary, [](Prep&) {}, "1/1"},
      {"urgent deliveries", Category::kDeliveries, [](Prep&) {}, "0/1"},
      {"no-reply sender", Category::kPrimary,
       [](Prep& p) { p.sender_address = "noreply@shop.example"; }, "1/0"},
      {"no-reply sender, person in Reply-To", Category::kPrimary,
       [](Prep& p) {
         p.sender_address = "noreply@shop.example";
         p.reply_to_person = true;
       },
       "1/1"},
      {"no-reply sender, outgoing", Category::kPrimary,
       [](Prep& p) {
         p.sender_address = "noreply@shop.example";
         p.outgoing = true;
       },
       "1/1"},
      {"mailing list", Category::kPrimary,
       [](Prep& p) {
         p.addressing = classify::AddressingFact{"mailing list", true, 2};
       },
       "1/0"},
      {"automated", Category::kPrimary,
       [](Prep& p) {
         p.addressing = classify::AddressingFact{"automated", true, 2};
       },
       "1/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prep p = base;
    c.change(p);
    LlmVerdict v = verdict_for(c.category, 0.9F);
    // Both flags are set for each case, so a 0 in the expected text is a flag the commit took away
    // and not one the model left out.
    v.urgent.yes = true;
    v.needs_reply.yes = true;
    ASSERT_THAT(commit_with(p, Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", v}}),
                IsOk());
    EXPECT_EQ(reading([&](const store::Connection& conn) -> std::string {
                auto st = sqlx::query(conn,
                                      "SELECT urgent || '/' || needs_reply FROM classification "
                                      "WHERE message_id = ?1",
                                      stored_.message);
                if (!st || !*sqlx::step(*st)) return "none";
                return st->column_text(0);
              }),
              c.want);
  }

  // Without the actions service a rule archive fails the pass, so a pass that succeeds applied
  // none: that is so once a newer incoming message joined the conversation.
  EXPECT_THAT(commit_with(base, Place{archiving}, std::nullopt),
              ErrorIs(ApiErrorIs(ErrorCode::kInternal, "actions not wired")));
  // The newer incoming message is the sole change between the two commits. With it the archive is
  // no longer wanted, so the lack of an actions service no longer matters.
  mail({.thread = "c", .at = kNow - kHour / 2, .subject = "More deals"});
  // base still describes the conversation as it was before, so the check for a newer message has
  // to be made in the commit's own transaction.
  auto done = commit_with(base, Place{archiving}, std::nullopt);
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->actions.empty());
  // Only the archive is held back; the rule's category is written as usual.
  EXPECT_EQ(row(), "bullshit/rule/Rule: deals@shop.example");
}

// A prompt view's answer counts only under a key that names a listed view exactly, and only
// while the view is still the one the model was asked about.
TEST_F(ClassifyCommitTest, PromptViewAnswersNeedTheirExactKeyAndAnUnchangedView) {
  const std::int64_t view = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, activated_at, created_at) "
      "VALUES ('prompt', 'v-trips', 'Trips', 1, 1, 'Travel plans', 500, 0) RETURNING id");
  // The Prep keeps the view with its activation time of 500. The commits below compare that with
  // the view as it is when they run.
  const Prep p = prepared();
  ASSERT_EQ(p.prompt_views.size(), 1U);
  const std::string id = std::to_string(view);
  LlmVerdict v = verdict_for(Category::kPrimary, 0.9F);
  const auto members = [&](const std::vector<contract::types::triage::VerdictCustomView>& keys) {
    v.custom_views = keys;
    EXPECT_THAT(commit_with(p, Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", v}}),
                IsOk());
    const auto got = reading([&](const store::Connection& c) -> std::string {
      auto st = sqlx::query(c,
                            "SELECT group_concat(yes || '/' || confidence || '/' || "
                            "source_version) FROM view_membership WHERE view_id = ?1",
                            view);
      // group_concat over no rows still returns one row that holds NULL, so the null check is what
      // tells an empty table from a membership.
      if (!st || !*sqlx::step(*st) || st->is_null(0)) return "none";
      return st->column_text(0);
    });
    // Clears the table for the next call. RETURNING 0 is there because exec_id reads a value; with
    // no rows deleted it falls back to 0 in any case.
    exec_id("DELETE FROM view_membership WHERE view_id = ?1 RETURNING 0", view);
    return got;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A key without a number, with letters in or after it, with a capital V or with a blank after
  // the colon names no view. These answers are dropped while the commit itself succeeds.
  EXPECT_EQ(members({{"v:", true, 0.5F},
                     {"v:abc", true, 0.5F},
                     {"v:" + id + "x", true, 0.5F},
                     {"V:" + id, true, 0.5F},
                     {"v: " + id, true, 0.5F}}),
            "none");
  // The number after the colon may carry a plus sign, so "v:+1" still names view 1.
  EXPECT_EQ(members({{"v:+" + id, true, 0.5F}}), "1/0.5/500");
  // A confidence that is no number is stored as 0 and one of 7 as 1, so what is stored stays
  // within 0 to 1.
  EXPECT_EQ(members({{"v:" + id, false, nan}}), "0/0.0/500");
  EXPECT_EQ(members({{"v:" + id, true, 7.0F}}), "1/1.0/500");
  // A new activation means the prompt may have changed. The Prep still says 500, the view now says
  // 600, and the answer for the old definition is thrown away.
  exec_id("UPDATE view_def SET activated_at = 600 WHERE id = ?1 RETURNING 0", view);
  EXPECT_EQ(members({{"v:" + id, true, 0.5F}}), "none");
}

// A pass for outputs switched on later leaves the placement alone and reports none.
TEST_F(ClassifyCommitTest, APassForLaterOutputsKeepsThePlacement) {
  classify(stored_.message, "notifications", "llm");
  Prep p = prepared();
  // Marks the pass as one for an output switched on later, as preparation does when an earlier
  // pass lacks some outputs.
  p.missing_outputs = std::set<std::string>{"todos"};
  // The answer is a sure and urgent bullshit verdict, as different as possible from the stored
  // row, so that any trace of it in the placement would be seen.
  LlmVerdict v = verdict_for(Category::kBullshit, 0.9F);
  v.urgent.yes = true;
  auto done = commit_with(p, Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", v}});
  ASSERT_THAT(done, IsOk());
  // Empty, and not the stored category: a caller must not take this pass for a new placement and
  // tell the owner about it.
  EXPECT_EQ(done->category, std::nullopt);
  EXPECT_EQ(done->decided_by, std::nullopt);
  EXPECT_FALSE(done->urgent);
  EXPECT_TRUE(done->notifications.empty());
  EXPECT_EQ(row(), "notifications/llm/");
  EXPECT_EQ(exec_id("SELECT count(*) FROM meta WHERE key = 'ai.pass:1:' || ?1", stored_.message),
            1);
  // A pass that could not ask the model still reports the spent budget, but writes no fallback
  // over the stored row.
  done = commit_with(p, Ask{}, classify::Interpretation{classify::BudgetStop{}});
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->budget_hit);
  EXPECT_EQ(row(), "notifications/llm/");
}

// A pass for a one-liner switched on later writes only the line, by the stored category: a
// line the glanceable rule rejects clears the old one; the placement stays as stored.
TEST_F(ClassifyCommitTest, ALaterOneLinerPassWritesOnlyTheLineByTheStoredCategory) {
  struct Case {
    const char* stored;
    bool on;
    std::optional<std::string> model_line;
    std::string want;  // category/decided_by/urgent/one_liner as stored after the pass
  };
  // A blank line from the model clears the old one, while no line at all leaves it. The setting
  // being off, a category that is not glanceable and a stored category that does not read leave it
  // as well.
  const std::vector<Case> cases = {
      {"notifications", true, "Sale ends soon", "notifications/llm/1/Sale ends soon"},
      {"notifications", true, "\u00a0\u3000 ", "notifications/llm/1/null"},
      {"notifications", true, std::nullopt, "notifications/llm/1/old"},
      {"notifications", false, "Sale ends soon", "notifications/llm/1/old"},
      {"primary", true, "Sale ends soon", "primary/llm/1/old"},
      {"bogus", true, "Sale ends soon", "bogus/llm/1/old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " " + c.model_line.value_or("none"));
    // Stores the line "old" and the urgent flag, so the expected text shows both that the line
    // changed or stayed and that the flag was not touched.
    classify(stored_.message, c.stored, "llm", "old", true);
    Prep p = prepared();
    p.missing_outputs = std::set<std::string>{"one_liners"};
    p.settings.one_liners = c.on;
    // The verdict says bullshit on purpose: the line must be judged by the stored category and not
    // by the one in this answer.
    LlmVerdict v = verdict_for(Category::kBullshit, 0.9F);
    v.one_liner = c.model_line;
    auto done = commit_with(p, Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", v}});
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(done->category, std::nullopt);
    EXPECT_EQ(reading([&](const store::Connection& conn) -> std::string {
                auto st = sqlx::query(conn,
                                      "SELECT category || '/' || decided_by || '/' || urgent || "
                                      "'/' || COALESCE(one_liner, 'null') FROM classification "
                                      "WHERE message_id = ?1",
                                      stored_.message);
                if (!st || !*sqlx::step(*st)) return "none";
                return st->column_text(0);
              }),
              c.want);
  }
}

// A new pass over a message expires only what earlier mail of its conversation left waiting
// (pending or deferred, actions and moves); the message's own and later suggestions, other
// kinds, decided ones and other conversations stay. The pass also hands the route back.
TEST_F(ClassifyCommitTest, APassExpiresTheConversationsOlderWaitingSuggestionsAndFreesTheRoute) {
  // A conversation of its own; a suggestion waiting there must outlive a pass over another
  // conversation.
  const Stored elsewhere = mail({.thread = "d", .at = kNow - kHour, .subject = "Other"});
  struct Case {
    const char* kind;
    const char* status;
    // Suggestions are told apart by the message they came from. An offset of -1 means earlier
    // mail, 0 the classified message itself and 1 a later one, so only the first can expire.
    std::int64_t source_offset;  // from the classified message's id
    bool other_conversation;
    const char* want;
  };
  // The first two rows are the ones that expire, one move and one action, one pending and one
  // deferred. Each row after them breaks one condition and keeps its status.
  const std::vector<Case> cases = {
      {"recategorize", "pending", -1, false, "expired"},
      {"action", "deferred", -1, false, "expired"},
      {"action", "pending", 0, false, "pending"},
      {"action", "pending", 1, false, "pending"},
      // Not a reply: the conversation's projection expires a reply without a draft itself.
      {"knowledge", "pending", -1, false, "pending"},
      {"action", "accepted", -1, false, "accepted"},
      {"action", "superseded", -1, false, "superseded"},
      {"recategorize", "pending", -1, true, "pending"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(exec_id(
        "INSERT INTO suggestion(account_id, conversation_id, message_id, kind, source_version, "
        "status, created_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, 0) RETURNING id",
        c.other_conversation ? elsewhere.conversation : stored_.conversation, stored_.message,
        std::string(c.kind), stored_.message + c.source_offset, std::string(c.status)));
  }
  // Stands for a route the owner once changed by an action. The pass must clear the link to that
  // action and raise the version from 4 to 5, so that the route no longer counts as held by it.
  exec_id(
      "INSERT INTO field_version(entity, entity_key, field, last_action_id, version) VALUES "
      "('triage.classification', ?1, 'route', 'a-1', 4) RETURNING 0",
      std::to_string(stored_.message));
  // A rule without an archive: the pass then needs neither the model nor the actions service.
  classify::Placement rule;
  rule.category = Category::kBullshit;
  rule.why = "Rule: deals@shop.example";
  rule.decided_by = DecidedBy::kRule;
  ASSERT_THAT(commit_with(prepared(), Place{rule}, std::nullopt), IsOk());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string got = reading([&](const store::Connection& conn) -> std::string {
      auto st = sqlx::query(conn,
                            "SELECT status || '/' || COALESCE(decided_at, 'none') FROM suggestion "
                            "WHERE id = ?1",
                            ids[i]);
      if (!st || !*sqlx::step(*st)) return "gone";
      return st->column_text(0);
    });
    // An expired suggestion carries the time of the pass as its decision time. The others must
    // still have none, which shows that they were not even touched.
    const std::string want =
        std::string(c.want) + "/" +
        (std::string_view(c.want) == "expired" ? std::to_string(kNow) : std::string("none"));
    EXPECT_EQ(got, want) << c.kind << " " << c.status << " " << c.source_offset << " "
                         << c.other_conversation;
  }
  EXPECT_EQ(exec_id("SELECT count(*) FROM field_version WHERE entity = 'triage.classification' "
                    "AND entity_key = ?1 AND field = 'route' AND last_action_id IS NULL AND "
                    "version = 5",
                    std::to_string(stored_.message)),
            1);
}

// The owner's day is counted in full also at the ends of the clock's range, where the day's
// end does not fit.
TEST_F(ClassifyCommitTest, TheOwnersDayAtTheClocksEndsDoesNotWrap) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Inside this test kMin is the smallest 64-bit value and hides the fixture's constant of the
  // same name, which is one minute.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The two events sit ten milliseconds from either end of the range. For each now just one of
  // them falls on the owner's day; an end of day that wrapped around would give 0 or 2.
  event({.at = kMax - 10});
  event({.at = kMin + 10});
  for (const std::int64_t now : {kMax - 5, kMin + 20}) {
    auto p = reading([&](const store::Connection& c) {
      return classify::prepare(c, stored_.message, now, core::time::TimeZone::utc());
    });
    ASSERT_TRUE(p.has_value() && p->has_value()) << now;
    EXPECT_EQ((*p)->events_today, 1) << now;
  }
}

// São Paulo's clocks went from 00:00 to 01:00 on 4 November 2018: that day began at 01:00
// local (03:00 UTC), and its events are the 24 hours from then, past the next local midnight.
TEST_F(ClassifyCommitTest, TheOwnersDayStartsAfterAMidnightTheClocksSkipped) {
  const auto zone = core::time::TimeZone::named("America/Sao_Paulo");
  ASSERT_TRUE(zone.has_value());
  // The day starts here, at 03:00 UTC, as midnight did not exist. The events lie one millisecond
  // before it, on it, 23.5 hours after it and exactly 24 hours after it. The first and the last
  // are outside, so two are counted.
  constexpr std::int64_t kDayStart = 1541300400000;  // 2018-11-04T03:00Z
  event({.at = kDayStart - 1});
  event({.at = kDayStart});
  event({.at = kDayStart + 23 * kHour + 30 * kMin});  // 00:30 local on the 5th
  event({.at = kDayStart + 24 * kHour});
  auto p = reading([&](const store::Connection& c) {
    // Now is the middle of that day, away from both edges, so only the computed start and length
    // decide the count.
    return classify::prepare(c, stored_.message, kDayStart + 12 * kHour, *zone);
  });
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->events_today, 2);
  // A message that is gone, or never was, gives nothing and no error.
  exec("UPDATE message SET deleted_at = 1 WHERE id = ?1", stored_.message);
  // The first id still has its row, marked as deleted; the second never had one. A failed
  // preparation would be an error instead, and a job would be tried again for nothing.
  for (const std::int64_t id : {stored_.message, stored_.message + 1000}) {
    auto none = reading([&](const store::Connection& c) {
      return classify::prepare(c, id, kNow, core::time::TimeZone::utc());
    });
    ASSERT_TRUE(none.has_value()) << id;
    EXPECT_FALSE(none->has_value()) << id;
  }
}

// A body is blank when it shows nothing: white space, controls and invisible formatting of
// every kind; the body handed on is cut after 4000 characters, not bytes.
TEST_F(ClassifyCommitTest, BlankBodiesShowNothingAndBodiesAreCutByCharacters) {
  struct Case {
    std::string text;
    bool blank;
  };
  // The second row holds different kinds of white space and the third invisible formatting and
  // controls. A full stop between two no-break spaces is enough to make a body not blank.
  const std::vector<Case> cases = {
      {"", true},
      {" \t\f\r\n\u0085\u00a0\u1680\u2007\u2028\u2029\u202f\u205f\u3000", true},
      {"\u00ad\u061c\u200b\u200f\u202a\u202e\u2060\u2064\u2066\u2069\ufeff\u0001\u009f", true},
      {"\u00a0.\u00a0", false},
      {"\u180e", false},
      {"\u2070", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A thread per case, so that no message becomes part of the conversation of another.
    const Stored s =
        mail({.thread = "b" + std::to_string(++n), .at = kNow - kHour, .text = c.text});
    auto p = reading([&](const store::Connection& conn) {
      return classify::prepare(conn, s.message, kNow, core::time::TimeZone::utc());
    });
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_EQ((*p)->body_blank, c.blank) << n;
  }
  std::string long_text;
  for (int i = 0; i < 4001; ++i) long_text += "\u00e9";
  const Stored s = mail({.thread = "long", .at = kNow - kHour, .text = long_text});
  auto p = reading([&](const store::Connection& conn) {
    return classify::prepare(conn, s.message, kNow, core::time::TimeZone::utc());
  });
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->body, long_text.substr(0, 8000));
}

// A glanceable category keeps the one-liner with its day words counted from the day the mail
// was sent; other categories and a switched-off setting keep none.
TEST_F(ClassifyCommitTest, OneLinersCountTheirDaysFromTheMailsDay) {
  const Stored old = mail({.thread = "o", .at = kNow - 3 * kDay, .subject = "Parcel"});
  // Redirects prepared and the queries to this mail, which was sent three days before now, on 12
  // January.
  stored_ = old;
  std::string model_line = "Your parcel arrives tomorrow";
  const auto line = [&](Category category, bool on) {
    Prep p = prepared();
    // The setting is changed on the Prep itself, so the stored settings stay the same for each
    // call.
    p.settings.one_liners = on;
    LlmVerdict v = verdict_for(category, 0.9F);
    v.one_liner = model_line;
    EXPECT_THAT(commit_with(p, Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", v}}),
                IsOk());
    return reading([&](const store::Connection& c) -> std::string {
      auto st = sqlx::query(c, "SELECT one_liner FROM classification WHERE message_id = ?1",
                            stored_.message);
      if (!st || !*sqlx::step(*st) || st->is_null(0)) return "null";
      return st->column_text(0);
    });
  };
  const auto sent_day = classify::local_day(kNow - 3 * kDay, core::time::TimeZone::utc());
  ASSERT_TRUE(sent_day.has_value());
  // The expected line is built from the same two steps the commit uses. The check after it makes
  // sure that the steps really changed the text, so the comparison cannot pass on an untouched
  // line.
  const std::string want =
      one_liner::absolute_days(one_liner::glanceable("Your parcel arrives tomorrow"), *sent_day);
  EXPECT_NE(want, "Your parcel arrives tomorrow");
  EXPECT_EQ(line(Category::kDeliveries, true), want);
  EXPECT_EQ(line(Category::kDeliveries, false), "null");
  EXPECT_EQ(line(Category::kPaperTrail, true), "null");

  // The line is made glanceable before its days are written out: a line of exactly 100
  // characters stays whole, though its date makes it one character longer.
  const std::string full =
      "Your parcel left the big depot in the north soon and after the last sorting step it "
      "arrives tomorrow";
  // Guards the test's own premise: with a shorter line the order of the two steps would make no
  // difference.
  ASSERT_EQ(full.size(), 100U);
  model_line = full;
  // "tomorrow" has 8 characters and "on 13 Jan" has 9, so the stored line has 101. Writing the
  // date first and limiting the line to 100 afterwards would have cut it.
  EXPECT_EQ(line(Category::kDeliveries, true),
            "Your parcel left the big depot in the north soon and after the last sorting step it "
            "arrives on 13 Jan");
}

// How fast the owner answers the sender: the upper middle of the answered delays, in whole
// hours; and the authentication results only when they hold a boolean "ok".
TEST_F(ClassifyCommitTest, ReplyHoursAndAuthenticationAreReadAsTheyAre) {
  const std::int64_t t = kNow - 10 * kDay;
  // The delays are 1, 3, 5.5 and 10 hours. With three of them the middle one is 3. With four the
  // upper of the two middle ones is 5.5, which is given as 5 whole hours.
  const std::int64_t delays[] = {kHour, 3 * kHour, 11 * kHour / 2, 10 * kHour};
  int n = 0;
  for (const std::int64_t d : delays) {
    const std::string thread = "r" + std::to_string(++n);
    mail({.thread = thread, .at = t});
    // An answer by the owner in the same thread closes the delay; each pair has a thread of its
    // own, so the delays do not mix.
    mail({.thread = thread, .at = t + d, .outgoing = true, .from = "me@example.com"});
    if (n == 3) {
      EXPECT_EQ(prepared().reply_hours, std::optional<std::int64_t>(3));
    }
  }
  EXPECT_EQ(prepared().reply_hours, std::optional<std::int64_t>(5));

  // Only a real boolean counts: "yes" and 1 look like consent but leave the result unknown, which
  // is not the same as failed.
  const std::vector<std::pair<const char*, std::optional<bool>>> auth = {
      {"{\"ok\":true}", true},  {"{\"ok\":false}", false},  {"{\"ok\":\"yes\"}", std::nullopt},
      {"[true]", std::nullopt}, {"not json", std::nullopt}, {"{\"ok\":1}", std::nullopt},
  };
  for (const auto& [json_text, want] : auth) {
    exec("UPDATE message SET auth_json = '" + std::string(json_text) +
         "' WHERE id = " + std::to_string(stored_.message));
    EXPECT_EQ(prepared().auth_ok, want) << json_text;
  }
  // The results are JSON text: JSON's own white space about them reads; a mark, a NUL or
  // other white space about them, or nesting past the shared limit, does not.
  const std::vector<std::pair<std::string, std::optional<bool>>> texts = {
      {"' \t\r\n{\"ok\":false}\r\n'", false},
      {"'{\"ok\":false,\"x\":" + std::string(100, '[') + std::string(100, ']') + "}'", false},
      {"'{\"ok\":false,\"x\":" + std::string(200, '[') + std::string(200, ']') + "}'",
       std::nullopt},
      {"'{\"ok\":false}' || char(12288)", std::nullopt},
      {"'{\"ok\":false}' || char(160)", std::nullopt},
      {"char(65279) || '{\"ok\":false}'", std::nullopt},
      {"'{\"ok\":false}' || char(0) || 'x'", std::nullopt},
  };
  for (const auto& [sql, want] : texts) {
    exec("UPDATE message SET auth_json = " + sql +
         " WHERE id = " + std::to_string(stored_.message));
    EXPECT_EQ(prepared().auth_ok, want) << sql;
  }
}

// A send time of 0 is no send time, and a sender whose domain is not stored has the part of
// the address after its last at sign.
TEST_F(ClassifyCommitTest, PrepWithoutSendTimeOrStoredDomain) {
  const std::string id = std::to_string(stored_.message);
  exec("UPDATE message SET sent_at = 0 WHERE id = " + id);
  // Leaves the sender without a stored domain, so preparation has to take it from the address.
  exec(
      "UPDATE participant SET domain = NULL WHERE id = (SELECT from_participant FROM message "
      "WHERE id = " +
      id + ")");
  const Prep p = prepared();
  EXPECT_FALSE(p.sent_at.has_value());
  EXPECT_EQ(p.sent_label, "");
  // The expectation is taken from the address as prepared, so the test does not depend on the
  // sender the fixture uses.
  const auto at = p.sender_address.rfind('@');
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(p.sender_domain, p.sender_address.substr(at + 1));
  EXPECT_FALSE(p.sender_domain.empty());
  // Negative times are treated like 0, down to the smallest value of the column, so none of them
  // reaches the date arithmetic.
  for (const char* sent : {"-1", "-9223372036854775808"}) {
    exec("UPDATE message SET sent_at = " + std::string(sent) + " WHERE id = " + id);
    EXPECT_FALSE(prepared().sent_at.has_value()) << sent;
  }
  // A conversation without an index row counts as in the Inbox.
  exec(
      "DELETE FROM conv_index WHERE conversation_id = (SELECT conversation_id FROM message "
      "WHERE id = " +
      id + ")");
  EXPECT_TRUE(prepared().in_inbox);
}

// Each switch that keeps the model away is read from its own row: the account's column, the
// sender's and the domain's policies (the domain matched exactly) and the setting; beside
// them the sender's marks and the facts read from the conversation and earlier decisions.
TEST_F(ClassifyCommitTest, TheSwitchesAndMarksAreReadFromTheirRows) {
  const std::string id = std::to_string(stored_.message);
  // A subquery for the sender's id, written into the statements below, so that each policy lands
  // on the participant who wrote the prepared message.
  const std::string sender = "(SELECT from_participant FROM message WHERE id = " + id + ")";
  // Run before each case and once after the last: a policy or a switch left over from one case
  // would turn up in the next.
  const auto reset = [&] {
    for (const char* sql : {"DELETE FROM sender_policy", "DELETE FROM domain_policy",
                            "DELETE FROM classification", "UPDATE account SET ai_enabled = 1"}) {
      exec(sql);
    }
  };
  // An unfinished statement: each case appends the values for vip, blocked, gate_decision and
  // never_ai. "1, 0, 'none', 0" makes a priority sender and nothing else.
  const std::string policy =
      "INSERT INTO sender_policy(participant_id, device_id, updated_at, vip, blocked, "
      "gate_decision, never_ai) SELECT " +
      sender + ", 'd', 0, ";
  const std::string placed =
      "INSERT INTO classification(message_id, category, urgent, decided_by, why, created_at) "
      "VALUES (" +
      id + ", 'primary', 0, ";
  struct Case {
    std::string what;
    std::string sql;
    bool ai_off = false;
    bool vip = false;
    bool blocked = false;
    bool lifted = false;
    bool classified = false;
  };
  // A lift is recognised by the stored reason and the decider together: the same words from a rule
  // do not count. The fallback row counts neither as a lift nor as a classification. Being
  // screened out reads as blocked although the blocked column is 0, and "Example.com" does not
  // switch off mail from "example.com".
  const std::vector<Case> cases = {
      {"nothing stored", ""},
      {"account switch off", "UPDATE account SET ai_enabled = 0", true},
      {"never-AI domain", "INSERT INTO domain_policy(domain, never_ai) VALUES ('example.com', 1)",
       true},
      {"a domain differing in case",
       "INSERT INTO domain_policy(domain, never_ai) VALUES "
       "('Example.com', 1)"},
      {"never-AI sender", policy + "0, 0, 'none', 1", true},
      {"vip", policy + "1, 0, 'none', 0", false, true},
      {"blocked", policy + "0, 1, 'none', 0", false, false, true},
      {"screened out", policy + "0, 0, 'blocked', 0", false, false, true},
      {"lifted by the model",
       placed + "'llm', 'Asks you directly \u2014 lifted from rule \"x\"', 0)", false, false, false,
       true, true},
      {"the lift's words from a rule",
       placed + "'rule', 'Asks you directly \u2014 lifted from rule', 0)", false, false, false,
       false, true},
      {"a fallback is no decision", placed + "'fallback', NULL, 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // The first case has no statement: it proves that each of these facts is false when nothing is
    // stored.
    if (!c.sql.empty()) exec(c.sql);
    const Prep p = prepared();
    EXPECT_EQ(p.ai_off, c.ai_off);
    EXPECT_EQ(p.vip, c.vip);
    EXPECT_EQ(p.blocked, c.blocked);
    EXPECT_EQ(p.lifted_before, c.lifted);
    EXPECT_EQ(p.has_classification, c.classified);
  }
  reset();
  set("ai.enabled", false, 1);
  EXPECT_TRUE(prepared().ai_off);
}

// Newer inbound mail is another incoming, not deleted message of the conversation received
// later, or at the same moment with a larger id.
TEST_F(ClassifyCommitTest, NewerInboundMailIsLaterIncomingMailOfTheConversation) {
  EXPECT_FALSE(prepared().newer_inbound);
  // The owner's own answer is later than the mail but outgoing, so it does not count as newer
  // incoming mail.
  const auto own = mail({.thread = "c", .at = kNow, .outgoing = true, .from = "me@example.com"});
  EXPECT_FALSE(prepared().newer_inbound);
  const auto later = mail({.thread = "c", .at = kNow});
  EXPECT_TRUE(prepared().newer_inbound);
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(later.message));
  EXPECT_FALSE(prepared().newer_inbound);
  // Received at the same moment as the prepared message, so the larger id has to decide; the
  // assertion below makes sure that it is larger.
  const auto same = mail({.thread = "c", .at = kNow - kHour});
  ASSERT_GT(same.message, stored_.message);
  EXPECT_TRUE(prepared().newer_inbound);
  // One millisecond earlier is enough: the time is compared first, and the larger id no longer
  // helps.
  exec("UPDATE message SET internal_at = internal_at - 1 WHERE id = " +
       std::to_string(same.message));
  EXPECT_FALSE(prepared().newer_inbound);
  mail({.thread = "elsewhere", .at = kNow});
  EXPECT_FALSE(prepared().newer_inbound);
  (void)own;
}

// The sender's recent subjects: the newest five of the group's mail the model may see, an
// account with AI off passed over, each clipped to 120 characters.
TEST_F(ClassifyCommitTest, RecentSubjectsAreTheNewestFiveTheModelMaySee) {
  exec("UPDATE account SET context_group_id = 1 WHERE id = 2");
  set("ai.enabled", false, 2);
  const std::string long_subject(130, 'L');
  std::vector<Letter> earlier;
  for (int i = 0; i < 20; ++i) {
    earlier.push_back({.thread = "e" + std::to_string(i),
                       .at = kNow - (30 - i) * kHour,
                       .subject = i == 16 ? long_subject : "s" + std::to_string(i)});
  }
  // This letter is only two hours old and would head the list if its account counted.
  earlier.push_back({.account = 2, .thread = "off", .at = kNow - 2 * kHour, .subject = "off"});
  mails(earlier);
  // The long subject takes the place of number 16. "Weekly deals", the prepared message's own
  // subject, is not in the list although it is the newest mail of the account.
  const std::vector<std::string> want = {"s19", "s18", "s17", db::short_text(long_subject, 120),
                                         "s15"};
  EXPECT_EQ(prepared().recent_subjects, want);
  // Makes sure that the 130 characters were really shortened, since the expected value comes from
  // a helper.
  EXPECT_NE(want[3], long_subject);
}

// Facts read from rows beside the message: stored code extractions and their trust, and
// whether a Reply-To address is a person's.
TEST_F(ClassifyCommitTest, CodesAndReplyToAreReadFromTheirRows) {
  const std::string id = std::to_string(stored_.message);
  Prep p = prepared();
  EXPECT_FALSE(p.has_code);
  EXPECT_FALSE(p.reply_to_person);
  // Trust starts at 0 to show that the code's presence and its trust are two facts: the first is
  // enough for the placement, the second decides about a notification outside the Inbox.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (" + id +
       ", 'otp', '{}', 0)");
  p = prepared();
  EXPECT_TRUE(p.has_code);
  EXPECT_FALSE(p.code_trusted);
  exec("UPDATE extraction SET trusted = 1 WHERE message_id = " + id);
  EXPECT_TRUE(prepared().code_trusted);

  const auto reply_to = [&](const std::string& address, int pos) {
    // A participant that exists already is left as it is, and the second statement then finds it
    // by its address, so an address may be used before or after it was stored.
    exec("INSERT INTO participant(kind, value_norm, domain) VALUES ('email', '" + address +
         "', 'example.com') ON CONFLICT DO NOTHING");
    exec("INSERT INTO message_recipient(message_id, role, ord, participant_id) SELECT " + id +
         ", 'reply_to', " + std::to_string(pos) +
         ", id FROM participant WHERE kind = 'email' AND value_norm = '" + address + "'");
  };
  // The first Reply-To is a no-reply address and proves nothing. The person added after it must be
  // found even though the other one stays in place.
  reply_to("noreply@example.com", 10);
  EXPECT_FALSE(prepared().reply_to_person);
  reply_to("bob@example.com", 11);
  EXPECT_TRUE(prepared().reply_to_person);
}

// Only an output that is on now and was off when the pass was prepared calls for another
// pass; one switched off, or the same set, does not.
TEST_F(ClassifyCommitTest, OnlyAnOutputSwitchedOnSinceThePreparationCallsForAnotherPass) {
  set("ai.todos", true);
  const Prep p = prepared();
  ASSERT_TRUE(p.outputs.contains("todos"));
  struct Case {
    const char* key;
    bool on;
    bool again;
  };
  // The cases build on each other, since settings are not put back. After the one-liners are on
  // the answer is yes, and the last case switches AI off altogether, which takes back all outputs
  // and with them the reason for another pass.
  const Case cases[] = {
      {"ai.todos", true, false},
      {"ai.todos", false, false},
      {"ai.oneLiners", true, true},
      {"ai.enabled", false, false},
  };
  for (const auto& c : cases) {
    set(c.key, c.on);
    const bool again = reading(
        [&](const store::Connection& conn) { return classify::switched_on_since(conn, p); });
    EXPECT_EQ(again, c.again) << c.key << " " << c.on;
  }
}

// An earlier pass that made only some of today's outputs: the pass is narrowed to the
// missing ones, and a pass that made them all asks for nothing.
TEST_F(ClassifyCommitTest, AnEarlierPassNarrowsTheSettingsToTheMissingOutputs) {
  set("ai.todos", true);
  set("ai.oneLiners", true);
  set("ai.prepareDrafts", true);
  // Writes the record an earlier pass would leave, so that no pass has to be run for this test.
  const auto record = [&](const std::set<std::string>& names) {
    EXPECT_THAT(writing([&](store::WriteTx& tx) {
                  return classify::record_outputs(tx, 1, stored_.message, names);
                }),
                IsOk());
  };
  // The full set for today's settings, before any record exists. The sets expected below are
  // derived from it and not written out by hand.
  const Prep loaded = prepared();
  ASSERT_TRUE(loaded.settings.todos && loaded.settings.one_liners);
  record({"categorize", "todos"});
  Prep p = prepared();
  EXPECT_TRUE(p.passed_before);
  // outputs still names everything that is on, while the settings were narrowed. The two serve
  // different ends: what the record will say afterwards, and what this pass asks for.
  EXPECT_EQ(p.outputs, loaded.outputs);
  std::set<std::string> missing = loaded.outputs;
  missing.erase("categorize");
  missing.erase("todos");
  EXPECT_EQ(p.missing_outputs, missing);
  EXPECT_FALSE(p.settings.todos);
  EXPECT_TRUE(p.settings.one_liners);
  // Sorting stays on in the narrowed settings although it was already made; the placement is
  // protected by missing_outputs and not by this flag.
  EXPECT_TRUE(p.settings.categorize);
  EXPECT_FALSE(p.settings.archive_delivered);
  EXPECT_EQ(p.settings.prepare_drafts, missing.contains("prepare_drafts"));

  record(loaded.outputs);
  p = prepared();
  EXPECT_TRUE(p.passed_before);
  // No missing set, rather than an empty one: nothing is asked for, and the settings are left as
  // they were loaded.
  EXPECT_FALSE(p.missing_outputs.has_value());
  EXPECT_EQ(p.settings.todos, loaded.settings.todos);
  EXPECT_EQ(p.pass_outputs, loaded.outputs);
}

// At most one notification per placed message: a trusted code wins even outside the Inbox,
// a priority sender needs the Inbox; the title is the sender's name only when it shows
// something, else the address, and any code turns the body into a fixed text.
TEST_F(ClassifyCommitTest, PlacedMailRaisesAtMostOneNotificationNamedAsItShows) {
  const Prep base = prepared();
  // A Primary placement by the sender's priority. It goes through without the model, so the facts
  // alone decide what is notified.
  classify::Placement placed;
  placed.category = Category::kPrimary;
  placed.why = "Priority sender";
  placed.decided_by = DecidedBy::kVip;
  struct Case {
    const char* name;
    std::function<void(Prep&)> change;
    // Kind, title and body in one string. An urgent mail from a priority sender is expected as
    // "urgent", which shows that urgency wins over priority.
    std::string want;     // kind|title|body, or "" for none
    bool urgent = false;  // the model answers urgent Primary instead of the fixed placement
  };
  const std::string address = base.sender_address;
  const Case cases[] = {
      {"priority sender in the Inbox",
       [](Prep& p) {
         p.vip = true;
         p.from_name = "  Ann  ";
       },
       "vip|Ann|Weekly deals"},
      {"priority sender outside the Inbox",
       [](Prep& p) {
         p.vip = true;
         p.in_inbox = false;
       },
       ""},
      {"trusted code outside the Inbox",
       [](Prep& p) {
         // A code is worth something only for minutes, so it is notified although the mail is not
         // in the Inbox. The body is the fixed text and not the subject, which may hold the code.
         p.has_code = true;
         p.code_trusted = true;
         p.in_inbox = false;
         p.from_name = "Bank";
       },
       "otp|Bank|One-time code"},
      {"untrusted code from a priority sender",
       [](Prep& p) {
         // The code is not trusted and does not make a code notification, but it still hides the
         // subject of the one for the priority sender.
         p.vip = true;
         p.has_code = true;
         p.from_name = "Bank";
       },
       "vip|Bank|One-time code"},
      {"name of invisible characters only",
       [](Prep& p) {
         // The name is not empty, yet it would show as nothing. The address takes its place, or
         // the notification would have no visible title.
         p.vip = true;
         p.from_name = "\u200b\u00ad\u2060";
       },
       "vip|" + address + "|Weekly deals"},
      {"name of white space outside ASCII only",
       [](Prep& p) {
         p.vip = true;
         p.from_name = "\u3000\u00a0\u2003";
       },
       "vip|" + address + "|Weekly deals"},
      {"name of line breaks and controls only",
       [](Prep& p) {
         p.vip = true;
         p.from_name = "\u2028\u0085\t\f\u2007";
       },
       "vip|" + address + "|Weekly deals"},
      {"no name", [](Prep& p) { p.vip = true; }, "vip|" + address + "|Weekly deals"},
      {"name over 80 characters",
       [](Prep& p) {
         p.vip = true;
         std::string name;
         // 81 characters of two bytes each. The expected title has 79 of them and the ellipsis, so
         // the limit is 80 characters and not 80 bytes.
         for (int i = 0; i < 81; ++i) name += "\u00e9";
         p.from_name = name;
       },
       [] {
         std::string want = "vip|";
         for (int i = 0; i < 79; ++i) want += "\u00e9";
         return want + "\u2026|Weekly deals";
       }()},
      {"urgent with an untrusted code",
       [](Prep& p) {
         p.has_code = true;
         p.from_name = "Bank";
       },
       "urgent|Bank|One-time code", true},
      {"urgent from a priority sender", [](Prep& p) { p.vip = true; },
       "urgent|" + address + "|Weekly deals", true},
      {"urgent outside the Inbox", [](Prep& p) { p.in_inbox = false; }, "", true},
      {"urgent with a code phrase in the subject",
       [](Prep& p) { p.subject = "Your verification code"; },
       "urgent|" + address + "|One-time code", true},
      {"urgent with a long subject", [](Prep& p) { p.subject = std::string(130, 's'); },
       "urgent|" + address + "|" + std::string(119, 's') + "\u2026", true},
  };
  for (const auto& c : cases) {
    Prep p = base;
    // Clears the name the fixture's mail brings, so each case states its own or has none.
    p.from_name.reset();
    c.change(p);
    LlmVerdict urgent = verdict_for(Category::kPrimary, 0.9F);
    urgent.urgent = {true, "Due today"};
    // Urgency needs the model's answer, while the other cases place without it. Both ways end in
    // the same commit and the same rule for notifications.
    auto done =
        c.urgent
            ? commit_with(p, Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", urgent}})
            : commit_with(p, classify::Place{placed}, std::nullopt);
    ASSERT_THAT(done, IsOk()) << c.name;
    std::string got;
    // Checked before the loop, which keeps only the last entry it sees and would hide a second
    // one.
    ASSERT_LE(done->notifications.size(), 1U) << c.name;
    for (const auto& n : done->notifications) {
      const char* kind = n.kind == classify::NotificationKind::kOtp      ? "otp"
                         : n.kind == classify::NotificationKind::kUrgent ? "urgent"
                                                                         : "vip";
      got = std::string(kind) + "|" + n.sender + "|" + n.subject;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A message that is no longer the newest of its conversation is notified all the same.
TEST_F(ClassifyCommitTest, AnOlderMessageOfTheConversationIsNotifiedToo) {
  (void)mail({.thread = "c", .at = kNow, .subject = "Later deals", .text = "Even more."});
  Prep p = prepared();
  p.vip = true;
  p.from_name = "Ann";
  classify::Placement placed;
  placed.category = Category::kPrimary;
  placed.why = "Priority sender";
  placed.decided_by = DecidedBy::kVip;
  auto done = commit_with(p, classify::Place{placed}, std::nullopt);
  ASSERT_THAT(done, IsOk());
  ASSERT_EQ(done->notifications.size(), 1U);
  // The notification names the older message and its subject, not the later mail that arrived in
  // the same conversation.
  EXPECT_EQ(done->notifications[0].kind, classify::NotificationKind::kVip);
  EXPECT_EQ(done->notifications[0].message_id, stored_.message);
  EXPECT_EQ(done->notifications[0].subject, "Weekly deals");
}

// Each chosen notification reaches the shell in order as the record it shows: a code offers
// to copy it, anything else opens the message; a refused one is logged and the next follows.
TEST(NotifyEmit, HandsEachEntryOverAsItsRecordAndGoesOnAfterARefusal) {
  // Stands in for the desktop: it keeps what it is given and refuses the first call only, after
  // recording it.
  class Shell final : public kernel::Notifier {
   public:
    std::expected<void, ApiError> notify(const kernel::Notification& n) override {
      seen.push_back(n);
      if (seen.size() == 1) return std::unexpected(ApiError(ErrorCode::kInternal, "busy"));
      return {};
    }
    std::vector<kernel::Notification> seen;
  };
  using K = classify::NotificationKind;
  const auto entry = [](K kind, std::int64_t message) {
    // Account, sender and text are the same for each entry, so the kinds and the message ids are
    // what tell the records apart.
    classify::PendingNotification n;
    n.sender = "Ann";
    n.subject = "Hello";
    n.account_id = 3;
    n.message_id = message;
    n.conversation_id = 9;
    n.kind = kind;
    return n;
  };
  struct Case {
    K kind;
    std::int64_t message;
    const char* key;
    kernel::NotificationAction action;
    int level;
  };
  // The identifier joins the kind and the message, so a second notification about the same message
  // and kind can be recognised. Urgent mail gets the higher interruption level.
  const Case cases[] = {
      {K::kOtp, 41, "otp:41", {"copy_code", "notify.copyCode"}, 1},
      {K::kUrgent, 42, "urgent:42", {"open", "notify.open"}, 2},
      {K::kVip, 43, "vip:43", {"open", "notify.open"}, 1},
  };
  std::vector<classify::PendingNotification> pending;
  for (const auto& c : cases) pending.push_back(entry(c.kind, c.message));
  Shell shell;
  ::orvel::testing::LogCapture logs;
  notify::emit(&shell, pending);
  // All three arrive although the first was refused: a failure must not swallow the notifications
  // behind it.
  ASSERT_EQ(shell.seen.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& got = shell.seen[i];
    EXPECT_EQ(got.identifier, c.key);
    EXPECT_EQ(got.account, 3);
    EXPECT_EQ(got.title, "Ann");
    EXPECT_EQ(got.body, "Hello");
    EXPECT_THAT(got.actions, ElementsAre(c.action)) << c.key;
    EXPECT_EQ(got.link, "orvel://message/" + std::to_string(c.message));
    EXPECT_EQ(got.interruption_level, c.level) << c.key;
    EXPECT_EQ(got.kind, c.kind);
  }
  const auto warned = logs.find("triage notification failed");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, log::Level::kWarn);
  EXPECT_EQ(warned->target, "orvel_triage::notify");
  // The log line carries no fields, so neither the sender nor the subject of a mail ends up in the
  // log.
  EXPECT_TRUE(warned->fields.empty());
  notify::emit(nullptr, pending);  // no shell: nothing to hand over, nothing fails
}

// The model's to-dos are dated against the mail before they are stored: a deadline the mail
// states fills a missing due, an explicit date that passed between sending and today drops
// the to-do, and a past date the mail itself carried over stays.
TEST_F(ClassifyCommitTest, ToDosAreDatedAgainstTheMailBeforeTheyAreStored) {
  // Sent on Monday 11 January 2027; today is Friday the 15th.
  const auto sent = mail({.thread = "dated",
                          .at = kNow - 4 * kDay,
                          .subject = "Report",
                          .text = "Hi. Please send the report by 20 January. Thanks."});
  // prepared reads stored_, so this mail, sent four days before now, is prepared directly.
  auto p = reading([&](const store::Connection& c) {
    return classify::prepare(c, sent.message, kNow, core::time::TimeZone::utc());
  });
  ASSERT_TRUE(p.has_value() && p->has_value());
  Prep prep = **p;
  // Switched on in the Prep; the commit stores to-dos only when the pass asked for them.
  prep.settings.todos = true;
  auto v = verdict_for(Category::kPrimary, 0.9F);
  using contract::types::triage::TodoOwner;
  // The first gets its date from the mail's sentence. The 12th lay ahead when the mail was sent on
  // the 11th and has passed by the 15th, so that one is dropped. The 8th had already passed when
  // the mail was written, so it was meant as it stands and stays.
  v.todos = {{"Send the report", std::nullopt, TodoOwner::kMe, std::nullopt},
             {"Call Bob", "2027-01-12", TodoOwner::kMe, true},
             {"Pay the old invoice", "2027-01-08", TodoOwner::kMe, true}};
  ASSERT_THAT(commit_with(prep, Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", v}}),
              IsOk());
  const auto rows = reading([&](const store::Connection& c) {
    std::vector<std::string> out;
    auto st = sqlx::query(c,
                          "SELECT text || '@' || COALESCE(due_at, -1) FROM todo "
                          "WHERE message_id = ?1 ORDER BY id",
                          sent.message);
    while (st && sqlx::step(*st).value_or(false)) out.push_back(st->column_text(0));
    return out;
  });
  // 20 January at midnight; the carried-over date is raised to today.
  EXPECT_EQ(rows, (std::vector<std::string>{"Send the report@1800403200000",
                                            "Pay the old invoice@1799971200000"}))
      << ::testing::PrintToString(rows);
}

// "Inbox today": the account's Inbox threads with incoming mail since local midnight, each
// once, whatever else the store holds.
TEST_F(ClassifyCommitTest, InboxTodayCountsTheAccountsInboxThreadsWithMailSinceMidnight) {
  const std::int64_t midnight = kNow - 8 * kHour;  // kNow is 08:00 UTC
  (void)mails({
      {.thread = "since", .at = midnight},
      {.thread = "since", .at = midnight + kHour},
      {.thread = "yesterday", .at = midnight - 1},
      {.thread = "archived", .at = kNow - kMin, .labels = {}},
      {.thread = "mine",
       .at = kNow - kMin,
       .outgoing = true,
       .from = "owner1@example.com",
       .to = {"ann@example.com"}},
      {.account = 2, .thread = "elsewhere", .at = kNow - kMin},
  });
  // Left out are the mail from a millisecond before midnight, the one without the Inbox label, the
  // one the owner sent and the one in the other account. Two messages in "since" count once.
  EXPECT_EQ(prepared().inbox_today, 2);  // "c" and "since"
  // The same rows with another zone: the count must follow the owner's day and not the day in UTC.
  auto shifted = reading([&](const store::Connection& c) {
    return classify::prepare(c, stored_.message, kNow, core::time::TimeZone::fixed(-10 * 3600));
  });
  ASSERT_TRUE(shifted.has_value() && shifted->has_value());
  // At UTC-10 the day began at 10:00 UTC the day before: "yesterday" falls within it.
  EXPECT_EQ((*shifted)->inbox_today, 3);
}

// Every statement preparation runs, with its plan: none reads the message table row by row
// (it grows with the mailbox; each lookup goes through a key or an index).
TEST_F(ClassifyCommitTest, PreparationNeverScansTheMessageTable) {
  // Enough of everything that each step runs its statements: a sender with history, a
  // reply and a correction.
  for (int i = 0; i < 3; ++i) {
    (void)mail({.thread = "h" + std::to_string(i),
                .at = kNow - (i + 2) * kHour,
                .subject = "Earlier " + std::to_string(i),
                .text = "hi"});
  }
  (void)mail({.thread = "c",
              .at = kNow - kMin,
              .outgoing = true,
              .from = "owner1@example.com",
              .to = {"ann@example.com"}});
  // A correction by the owner, so that the lookup of few-shot examples has a row to follow.
  exec(
      "INSERT INTO feedback(account_id, message_id, kind, from_value, to_value, created_at) "
      "VALUES (1, ?1, 'recategorize', 'primary', 'bullshit', 1)",
      stored_.message);

  // Handed to the trace callback as its context pointer, since a C callback cannot capture
  // anything.
  struct Trace {
    std::vector<std::string> sql;
  } trace;
  const auto plans = reading([&](const store::Connection& c) {
    sqlite3_trace_v2(
        c.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
          // The statement's text with its placeholders, not with the bound values. That is enough
          // for a query plan and can be prepared again below.
          const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (text != nullptr) static_cast<Trace*>(ctx)->sql.emplace_back(text);
          return 0;
        },
        &trace);
    auto p = classify::prepare(c, stored_.message, kNow, core::time::TimeZone::utc());
    // Tracing has to stop before the loop: its own EXPLAIN statements would otherwise be appended
    // to the list that is being walked.
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    EXPECT_TRUE(p.has_value() && p->has_value());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& sql : trace.sql) {
      auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
      EXPECT_TRUE(st.has_value()) << sql;
      if (!st) continue;
      while (st->step().value_or(false)) out.emplace_back(sql, st->column_text(3));
    }
    return out;
  });
  // A lower bound on the statements seen, so the test cannot pass because the trace stayed empty
  // or most steps were skipped.
  EXPECT_GE(trace.sql.size(), 20U);
  // The plans name the message rows by their aliases, as the check below reads them.
  EXPECT_TRUE(std::ranges::any_of(plans, [](const auto& p) {
    return p.second.starts_with("SEARCH m ") || p.second.starts_with("SEARCH x ");
  }));
  for (const auto& [sql, detail] : plans) {
    // "SCAN m" or "SCAN m USING COVERING INDEX ...": a pass over every row of the table or of
    // one of its indexes.
    const bool scan = detail.starts_with("SCAN ");
    // Takes the word after "SCAN ". In "SCAN m USING COVERING INDEX" that is m. In a plain "SCAN
    // m" there is no second blank, the length becomes huge and substr stops at the end of the
    // text.
    const std::string table = scan ? detail.substr(5, detail.find(' ', 5) - 5) : "";
    // Checks the names the message table goes by in these statements, its own and the aliases.
    // Scans of small tables are not objected to.
    EXPECT_FALSE(scan && (table == "message" || table == "m" || table == "x" || table == "o"))
        << detail << "\n  in: " << sql;
    // The day's count reads the conversations with mail since midnight, not all of the
    // account's.
    if (sql.find("FROM conv_index WHERE in_inbox=1") != std::string::npos) {
      // The index must be entered by the time of the last incoming mail; a search by account alone
      // would satisfy the check above and still walk through the whole account.
      EXPECT_NE(detail.find("last_inbound_at>?"), std::string::npos) << detail;
    }
  }
}

// ---- group moderation notices and the owner's corrections ---------------------------------

moderation::ModerationNotice held_notice() {
  // A notice with one held message from a known sender. pending_approval true makes it a request
  // for approval; the moderation tests change single fields from here.
  moderation::ModerationNotice n;
  n.group_name = "Team";
  n.group_address = "team@example.com";
  n.held = {
      {"Sales Desk <sales@buyer.example>", "sales@buyer.example", "Order", "", "40 units", true}};
  n.held_count = 1;
  n.pending_approval = true;
  return n;
}

TEST(ClassifyModeration, TheNoticeReplacesTheMailTextAndAddsItsParagraph) {
  Prep p = plain_prep();
  // The notice's own text tells the model nothing about the held message. It is set to a word that
  // can be searched for, to prove that it is left out.
  p.body = "boilerplate of the notice";
  p.moderation = held_notice();
  p.few_shots = {{"shop.example", "deals.shop.example", "Weekly deals", "primary", "bullshit"},
                 {"ann@example.com", std::nullopt, "Lunch", "other", "primary"}};
  const auto r = classify::request(p);
  ASSERT_EQ(r.untrusted.size(), 2U);
  const std::string& msg = r.untrusted[0].text;
  // The body's place is taken by the notice's model text, behind the same header line and blank
  // line as for ordinary mail.
  EXPECT_TRUE(msg.ends_with("\n\n" + p.moderation->model_text()));
  EXPECT_EQ(msg.find("boilerplate"), std::string::npos);
  const auto header = nlohmann::json::parse(msg.substr(0, msg.find('\n')));
  // The header gains two keys for a notice: which of the two kinds it is and how many messages are
  // held.
  EXPECT_EQ(header["moderationNotice"], "pending_approval");
  EXPECT_EQ(header["heldCount"], 1);
  EXPECT_EQ(r.untrusted[1].id, "corrections");
  EXPECT_EQ(r.untrusted[1].text,
            "shop.example | deals.shop.example | Weekly deals : primary -> bullshit\n"
            "ann@example.com | - | Lunch : other -> primary");
  EXPECT_NE(r.instruction.find(" This email is a Google Groups moderation notice for a group the "
                               "owner moderates;"),
            std::string::npos);
  EXPECT_TRUE(r.instruction.ends_with(
      " The held sender is not verified. The notice needs no reply: needs_reply no, suggest no "
      "reply, unsubscribe or spam action; approving is the owner's own action in Google Groups. "
      "one_liner: the most important held message's sender and gist."));

  // The same notice turned into a report of suspected spam with three messages held. held still
  // lists one, so the count in the header comes from held_count and not from the list's length.
  p.moderation->pending_approval = false;
  p.moderation->held_count = 3;
  const std::string again = classify::request(p).untrusted[0].text;
  const auto report = nlohmann::json::parse(again.substr(0, again.find('\n')));
  EXPECT_EQ(report["moderationNotice"], "spam_report");
  EXPECT_EQ(report["heldCount"], 3);
}

// The corrections at their edges: ties keep the earlier category, a demoted Primary keeps its
// confidence where no lower category answers, the fallback's guess, and the moderation floor
// that stands in for a primary threshold that is not a number.
// Only the model's own verdict of the same mail, in another account of the same group, is
// reused; a category the store no longer knows is none.
TEST_F(ClassifyCommitTest, ASharedVerdictIsTheModelsInAnotherAccountOfTheGroup) {
  exec("INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (77, 'deals@shop', 0)");
  // Both messages point at logical message 77, which is how the same mail is recognised in two
  // accounts.
  exec("UPDATE message SET logical_id = 77 WHERE id = ?1", stored_.message);
  const Stored copy = mail({.account = 2, .thread = "copy", .subject = "Weekly deals"});
  exec("UPDATE message SET logical_id = 77 WHERE id = ?1", copy.message);
  const auto own_group = [&] { exec("UPDATE account SET context_group_id = 1 WHERE id = 2"); };
  // OR IGNORE lets this be called for more than one case, since group 9 may exist already.
  const auto other_group = [&] {
    exec("INSERT OR IGNORE INTO context_group(id, name, policy_json) VALUES (9, 'g9', '{}')");
    exec("UPDATE account SET context_group_id = 9 WHERE id = 2");
  };
  struct Case {
    const char* name;
    std::function<void()> group;
    std::int64_t on;  // the message holding the classification
    const char* category;
    const char* decided_by;
    std::optional<std::string> want;  // category/urgent/why
  };
  // Only a decision of the model is worth sharing: a rule or the owner decided for one account.
  // The older names "ai_spam" and "ai" are read as spam and the model. The row on the prepared
  // message itself is no other account's verdict.
  const Case cases[] = {
      {"the model's", own_group, copy.message, "spam", "llm", "spam/1/seen"},
      {"the legacy name", own_group, copy.message, "ai_spam", "ai", "spam/1/seen"},
      {"a rule's", own_group, copy.message, "spam", "rule", std::nullopt},
      {"the owner's", own_group, copy.message, "spam", "user", std::nullopt},
      {"an unknown category", own_group, copy.message, "promotions", "llm", std::nullopt},
      {"another group", other_group, copy.message, "spam", "llm", std::nullopt},
      {"the message itself", own_group, stored_.message, "spam", "llm", std::nullopt},
  };
  // Read once, before the accounts are moved between groups. The lookup therefore has to read the
  // group anew, or the case with another group would still find the copy.
  const Prep p = prepared();
  ASSERT_TRUE(p.logical_id.has_value());
  for (const auto& c : cases) {
    // Removes the row of the case before, so exactly one classification exists when the lookup
    // runs.
    exec("DELETE FROM classification");
    c.group();
    exec(
        "INSERT INTO classification(message_id, category, urgent, why, decided_by, created_at) "
        "VALUES (?1, ?2, 1, 'seen', ?3, 1)",
        c.on, std::string(c.category), std::string(c.decided_by));
    auto got = reading([&](const store::Connection& conn) -> Result<std::optional<std::string>> {
      ORVEL_TRY(auto shared, classify::shared_verdict(conn, p));
      if (!shared) return std::optional<std::string>{};
      return std::optional<std::string>(std::string(db::category_name(shared->category)) + "/" +
                                        (shared->urgent ? "1" : "0") + "/" + shared->why);
    });
    EXPECT_THAT(got, ::orvel::testing::IsOkAndHolds(c.want)) << c.name;
  }
  // Without a logical id there is nothing to recognise the copy by, and the answer is none, not an
  // error.
  Prep alone = p;
  alone.logical_id.reset();
  auto none =
      reading([&](const store::Connection& conn) { return classify::shared_verdict(conn, alone); });
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
}

TEST(ClassifyResolve, CorrectionsAtTheirEdges) {
  {  // automated personal sender: equal confidences keep deliveries over notifications
    Prep p = plain_prep();
    p.automated = true;
    LlmVerdict v = verdict_for(Category::kPrimary, 0.9F);
    // The model also said yes to both lower categories at 0.8. The automated mail is demoted from
    // Primary, the two tie, and the one that is earlier in the order of categories stays; its
    // confidence comes with it.
    v.categories.notifications = {true, 0.8F, "n"};
    v.categories.deliveries = {true, 0.8F, "d"};
    const auto r = classify::resolve_verdict(p, v);
    EXPECT_EQ(r.category, Category::kDeliveries);
    EXPECT_FLOAT_EQ(r.confidence, 0.8F);
  }
  {  // impersonal sender: deliveries below its threshold, no notifications yes
    Prep p = plain_prep();
    p.sender_address = "noreply@x.example";
    LlmVerdict v = verdict_for(Category::kPrimary, 0.9F);
    // 0.6 does not reach the threshold of Deliveries, so the demotion ends in Notifications, which
    // said no. Its 0.1 would be misleading, so the 0.9 of the Primary answer is carried over.
    v.categories.deliveries = {true, 0.6F, "d"};
    const auto r = classify::resolve_verdict(p, v);
    EXPECT_EQ(r.category, Category::kNotifications);
    EXPECT_FLOAT_EQ(r.confidence, 0.9F);
  }
  {  // "other" where the owner wrote last is Primary with the model's urgent flag
    Prep p = plain_prep();
    p.thread_facts.emplace();
    // The model found no fitting category, but the owner is in the middle of a conversation here,
    // and that makes the mail Primary. Being Primary, it may also be urgent.
    p.thread_facts->owner_replied_last = true;
    LlmVerdict v = verdict_for(Category::kOther, 0.9F);
    v.urgent.yes = true;
    const auto r = classify::resolve_verdict(p, v);
    EXPECT_EQ(r.category, Category::kPrimary);
    EXPECT_TRUE(r.urgent);
  }
  {  // nothing qualifies: the guess is the surest yes besides Primary, ties to the earlier
    Prep p = plain_prep();
    LlmVerdict v = verdict_for(Category::kPrimary, 0.0F);
    // A no at 0.99 is no answer in favour of Primary and cannot be the guess. Between spam and
    // "other", both at 0.5, "other" is the earlier one.
    v.categories.primary = {false, 0.99F, ""};
    v.categories.spam = {true, 0.5F, ""};
    v.categories.other = {true, 0.5F, ""};
    v.urgent.yes = true;
    const auto r = classify::resolve_verdict(p, v);
    EXPECT_EQ(r.category, Category::kPrimary);
    EXPECT_EQ(r.decided_by, DecidedBy::kFallback);
    EXPECT_EQ(r.guess, std::optional<Category>(Category::kOther));
    EXPECT_TRUE(r.urgent);
    // The fallback reports no confidence at all, since none of the model's values speaks for the
    // place the mail ends up in.
    EXPECT_FLOAT_EQ(r.confidence, 0.0F);
  }
  {  // a held notice: a primary threshold that is not a number counts as 0.5
    Prep p = plain_prep();
    p.settings.thresholds[0] = std::numeric_limits<float>::quiet_NaN();
    p.moderation = held_notice();
    LlmVerdict v = verdict_for(Category::kNotifications, 0.9F);
    v.categories.primary = {true, 0.5F, "asks"};
    EXPECT_EQ(classify::resolve_verdict(p, v).category, Category::kPrimary);
    v.categories.primary = {true, 0.49F, "asks"};
    EXPECT_EQ(classify::resolve_verdict(p, v).category, Category::kNotifications);
  }
  {  // all seven no from an impersonal sender with an unsubscribe suggestion and header
    Prep p = plain_prep();
    p.sender_address = "noreply@x.example";
    p.list_unsubscribe = "<mailto:u@x.example>";
    // verdict_for cannot say no to all seven, so its single yes is withdrawn by hand.
    LlmVerdict v = verdict_for(Category::kPrimary, 0.9F);
    v.categories.primary.yes = false;
    // The suggestion to unsubscribe, together with the header that makes it possible, is read as a
    // sign of bulk mail. No category said yes, so the confidence is a fixed 0.5.
    v.suggested_action.kind = contract::types::triage::SuggestedActionKind::kUnsubscribe;
    const auto r = classify::resolve_verdict(p, v);
    EXPECT_EQ(r.category, Category::kBullshit);
    EXPECT_FLOAT_EQ(r.confidence, 0.5F);
  }
}

TEST(ClassifyModeration, TheVerdictIsJudgedByTheHeldMessagesAndNarrowed) {
  struct Case {
    const char* name;
    Category said;
    float confidence;
    float primary_beside;  // a second yes for primary beside the category said
    // Pairs of cases share the model's answer and differ in this flag alone, which shows what the
    // notice changes by itself.
    bool notice;
    Category category;
    bool urgent;
  };
  // The sender is the group's no-reply-like address: without a notice an impersonal Primary
  // would be demoted to Notifications.
  const std::vector<Case> cases = {
      {"a real request held is primary", Category::kPrimary, 0.9F, 0.0F, true, Category::kPrimary,
       true},
      {"the same without a notice is demoted", Category::kPrimary, 0.9F, 0.0F, false,
       Category::kNotifications, false},
      {"a primary yes of 0.5 wins over a surer notification", Category::kNotifications, 0.9F, 0.5F,
       true, Category::kPrimary, true},
      {"below 0.5 the surer notification stays", Category::kNotifications, 0.9F, 0.45F, true,
       Category::kNotifications, false},
      {"held spam is bullshit", Category::kSpam, 0.95F, 0.0F, true, Category::kBullshit, false},
      {"spam without a notice stays spam", Category::kSpam, 0.95F, 0.0F, false, Category::kSpam,
       false},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    // Without a notice this address would count against Primary. With one, the held messages are
    // what is judged, and the group's own address is no argument.
    p.sender_address = "noreply@example.com";
    if (c.notice) p.moderation = held_notice();
    LlmVerdict v = verdict_for(c.said, c.confidence);
    // Adds a yes for Primary beside the category the case names; 0.0 stands for none.
    if (c.primary_beside > 0.0F) v.categories.primary = {true, c.primary_beside, "asks"};
    v.urgent.yes = c.urgent;
    const auto r = classify::resolve_verdict(p, v);
    EXPECT_EQ(r.category, c.category) << c.name;
    // The flag survives only when the result is Primary, even if the model set it.
    EXPECT_EQ(r.urgent, c.urgent && c.category == Category::kPrimary) << c.name;
  }

  // A verdict with something in each field that a notice has to lose, so the checks below would
  // notice a field that was forgotten.
  LlmVerdict v = verdict_for(Category::kPrimary, 0.9F);
  v.needs_reply = {true, "asks to approve"};
  v.suggested_action = {contract::types::triage::SuggestedActionKind::kReply, "p1", "answer"};
  v.commitments_requested = {"approve"};
  v.paper = contract::types::triage::VerdictPaper{};
  v.meeting = contract::types::triage::VerdictMeeting{"2027-01-16", "call"};
  v.delivery_status = contract::types::triage::DeliveryStatus::kShipped;
  v.one_liner = "Sales Desk asks about an order";
  using contract::types::triage::TodoOwner;
  // The second entry is the owner's earliest. The first belongs to someone else, so its text and
  // date do not matter.
  v.todos = {{"Check the list", "2027-01-17", TodoOwner::kThem, true},
             {"Approve", "2027-01-16", TodoOwner::kMe, true},
             {"Answer", "2027-01-18", TodoOwner::kMe, true}};
  const auto notice = held_notice();
  const auto narrowed = classify::moderation_verdict(notice, v);
  EXPECT_FALSE(narrowed.needs_reply.yes);
  // The reason stays although the answer was turned into a no; only the decision is taken from the
  // model here.
  EXPECT_EQ(narrowed.needs_reply.why, "asks to approve");
  EXPECT_EQ(narrowed.suggested_action.kind, contract::types::triage::SuggestedActionKind::kNone);
  EXPECT_FALSE(narrowed.suggested_action.preset_id);
  EXPECT_TRUE(narrowed.commitments_requested.empty());
  EXPECT_FALSE(narrowed.paper || narrowed.meeting || narrowed.delivery_status);
  EXPECT_EQ(narrowed.one_liner, v.one_liner);
  // Categories and one-liner pass through untouched; choosing the category is left to
  // resolve_verdict.
  EXPECT_EQ(narrowed.categories, v.categories);
  ASSERT_EQ(narrowed.todos.size(), 1U);
  // The owner's two to-dos become one with the notice's own wording. It takes the earlier date,
  // the 16th, and the date no longer counts as stated by the mail.
  EXPECT_EQ(narrowed.todos[0], (contract::types::triage::VerdictTodo{
                                   notice.review_task(), "2027-01-16", TodoOwner::kMe, false}));
  // With no to-do for the owner none is made up, so the review task depends on the model having
  // seen one.
  v.todos = {{"Check the list", "2027-01-17", TodoOwner::kThem, true}};
  v.suggested_action = {contract::types::triage::SuggestedActionKind::kArchive, "p2", "done"};
  const auto no_me = classify::moderation_verdict(notice, v);
  EXPECT_TRUE(no_me.todos.empty());
  // Archiving a notice is harmless to the held message, so unlike a reply it is kept along with
  // its preset.
  EXPECT_EQ(no_me.suggested_action.kind, contract::types::triage::SuggestedActionKind::kArchive);
  EXPECT_EQ(no_me.suggested_action.preset_id, "p2");

  // A rule's placement of a notice is never lifted by the model.
  Prep p = plain_prep();
  // First a setup that does lift, with a personal sender and a sure answer. The notice is then the
  // single change, so the second result can be put down to it alone.
  p.sender_address = "sales@buyer.example";
  p.owner_name = "Mia";
  p.body = "Mia, can you approve this?";
  classify::Placement rule;
  rule.decided_by = DecidedBy::kRule;
  rule.lift = true;
  rule.category = Category::kNotifications;
  LlmVerdict asks = verdict_for(Category::kPrimary, 0.95F);
  asks.needs_reply.yes = true;
  EXPECT_TRUE(classify::lifted(p, rule, asks).has_value());
  p.moderation = held_notice();
  EXPECT_FALSE(classify::lifted(p, rule, asks).has_value());
}

// An approval request from a group on the owner's own domain, as the groups service sends it.
class ClassifyNoticeTest : public ClassifyCommitTest {
 protected:
  ClassifyNoticeTest() {
    // The held sender wrote before and the owner answered.
    (void)mail({.thread = "e", .at = kNow - kDay, .from = "sales@buyer.example"});
    // One sent mail to the held sender makes that sender known, which is what the notice reports
    // in the held entry's known field.
    exec(
        "INSERT INTO sent_recipient(account_id, participant_id, count) SELECT 1, id, 1 FROM "
        "participant WHERE value_norm = 'sales@buyer.example'");
    // The "+msgappr" in the address and the shape of the body are what mark an approval request;
    // the group's address is read from it without the suffix.
    notice_ = mail({.thread = "n",
                    .at = kNow - kMin,
                    .from = "team+msgappr@example.com",
                    .from_name = "Team",
                    .subject = "Message pending approval",
                    .text = "A message needs approval.\n\nFrom: Sales Desk <sales@buyer.example>\n"
                            "Subject: Order\n\nWe'd like 40 units.\n\n"
                            "Approve: https://groups.google.com/g/team/pending\n"});
    // The signature's domain has to match the group's. The fixture's mail carries none, so it is
    // set by hand.
    exec("UPDATE message SET dkim_domain = 'example.com' WHERE id = ?1", notice_.message);
    // From here on the inherited helpers work on the notice and not on the weekly deals.
    stored_ = notice_;
  }
  Stored notice_;
};

TEST_F(ClassifyNoticeTest, PreparationReadsTheNoticeAndTheCommitKeepsOneReviewTodo) {
  Prep p = prepared();
  ASSERT_TRUE(p.moderation.has_value());
  EXPECT_TRUE(p.moderation->pending_approval);
  EXPECT_EQ(p.moderation->group_address, "team@example.com");
  ASSERT_EQ(p.moderation->held.size(), 1U);
  EXPECT_TRUE(p.moderation->held[0].known);
  // The excerpt holds the held message's words alone: the headers before it and the approval link
  // after it are left out.
  EXPECT_EQ(p.moderation->held[0].excerpt, "We'd like 40 units.");

  // Without the signature nothing is trusted.
  exec("UPDATE message SET dkim_domain = 'elsewhere.example' WHERE id = ?1", notice_.message);
  // The same mail with another signing domain is treated as ordinary mail, so a sender who copies
  // the text of a notice gains nothing.
  EXPECT_FALSE(prepared().moderation.has_value());
  exec("UPDATE message SET dkim_domain = 'example.com' WHERE id = ?1", notice_.message);

  LlmVerdict v = verdict_for(Category::kPrimary, 0.9F);
  v.needs_reply.yes = true;
  v.suggested_action = {contract::types::triage::SuggestedActionKind::kReply, std::nullopt,
                        "Reply to the buyer"};
  using contract::types::triage::TodoOwner;
  // Two to-dos for the owner in the model's words. Neither text may be stored, and the two must
  // not become two rows.
  v.todos = {{"Approve the order mail", "2027-01-16", TodoOwner::kMe, true},
             {"Call Sales Desk", "2027-01-17", TodoOwner::kMe, true}};
  set("ai.todos", true);
  // Prepared again because the to-dos were switched on after the first preparation.
  p = prepared();
  auto done = commit_with(p, Ask{}, classify::Interpretation{classify::VerdictAnswer{"m", v}});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->category, Category::kPrimary);
  EXPECT_EQ(exec_id("SELECT count(*) FROM todo WHERE message_id = ?1", notice_.message), 1);
  EXPECT_EQ(exec_id("SELECT count(*) FROM todo WHERE message_id = ?1 AND owner = 'me' AND text = "
                    "?2",
                    notice_.message,
                    std::string("Review the message held for Team: Sales Desk \u2014 Order")),
            1);
  // The model suggested a reply, but it would go to the groups service and not to the buyer, so no
  // such suggestion may remain.
  EXPECT_EQ(exec_id("SELECT count(*) FROM suggestion WHERE conversation_id = ?1 AND params_json "
                    "LIKE '%reply%'",
                    notice_.conversation),
            0);
}

TEST_F(ClassifyCommitTest, FewShotsAreTheNewestCorrectionsOfMailTheModelMaySee) {
  // Account 2 lives in a context group of its own.
  const Stored other_group = mail({.account = 2, .thread = "o", .subject = "Other group"});
  // The subject speaks of a verification code, which keeps the mail out of the examples no matter
  // what the owner corrected.
  const Stored code = mail({.thread = "k", .subject = "Your verification code"});
  const Stored blocked = mail({.thread = "b", .from = "quiet@private.example", .subject = "Q"});
  const Stored gone = mail({.thread = "g", .subject = "Deleted"});
  exec("UPDATE message SET deleted_at = 1 WHERE id = ?1", gone.message);
  exec(
      "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT id, 1, "
      "'d', 0 FROM participant WHERE value_norm = 'quiet@private.example'");
  exec("UPDATE message SET list_id = 'deals.shop.example' WHERE id = ?1", stored_.message);
  // Counts up with each row, so the order in which rows are added is their order in time and the
  // newest is the one added last.
  std::int64_t at = 0;
  const auto add = [&](std::optional<std::int64_t> account, std::optional<std::int64_t> message,
                       const char* kind, const char* from, const char* to) {
    exec(
        "INSERT INTO feedback(account_id, message_id, kind, from_value, to_value, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        account, message, kind, from, to, ++at);
  };
  // Three of the rows added here are meant to survive for account 1: this one, the label without a
  // message and the last label. The others fall to the group, the code, the sender's policy, the
  // deletion or a kind that is no correction.
  add(1, stored_.message, "recategorize", "primary", "bullshit");
  add(1, other_group.message, "recategorize", "primary", "other");
  add(1, code.message, "recategorize", "primary", "notifications");
  add(1, blocked.message, "recategorize", "primary", "spam");
  add(1, gone.message, "recategorize", "primary", "spam");
  add(1, stored_.message, "undo_ai", "archive", "");
  // A label without account and message still counts; it is shown with an empty sender and
  // subject.
  add(std::nullopt, std::nullopt, "eval_label", "", "paper_trail");
  add(2, other_group.message, "eval_label", "", "deliveries");
  add(1, stored_.message, "eval_label", "", "notifications");

  const auto shots = [&](std::optional<std::int64_t> account, std::size_t n) {
    auto r =
        reading([&](const store::Connection& c) { return feedback::few_shots(c, account, n); });
    EXPECT_THAT(r, IsOk());
    std::vector<std::string> out;
    // A failed lookup would also give an empty list, but the check above has reported it by then.
    for (const auto& s : r.value_or(std::vector<feedback::FewShot>{})) {
      // The list id is shown as a dash when there is none, the same sign the request uses in its
      // corrections block.
      out.push_back(s.sender + "|" + s.list_id.value_or("-") + "|" + s.subject + "|" + s.from_view +
                    ">" + s.to_view);
    }
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(
      shots(1, 20),
      ElementsAre("example.com|deals.shop.example|Weekly deals|>notifications", "|-||>paper_trail",
                  "example.com|deals.shop.example|Weekly deals|primary>bullshit"));
  EXPECT_THAT(shots(1, 1),
              ElementsAre("example.com|deals.shop.example|Weekly deals|>notifications"));
  // Any account: the other group's labels count too, unless AI is off for that account.
  EXPECT_EQ(shots(std::nullopt, 20).size(), 5U);
  set("ai.enabled", false, 2);
  EXPECT_EQ(shots(std::nullopt, 20).size(), 3U);

  // Preparation hands the account's examples to the request.
  const Prep p = prepared();
  EXPECT_EQ(p.few_shots.size(), 3U);
  const auto r = classify::request(p);
  ASSERT_FALSE(r.untrusted.empty());
  EXPECT_EQ(r.untrusted.back().id, "corrections");
  // The newest example leads the block. It is a label and not a move, so the view before the arrow
  // is empty.
  EXPECT_TRUE(r.untrusted.back().text.starts_with(
      "example.com | deals.shop.example | Weekly deals :  -> notifications\n"));
}

// ---- job runs against the fake model server -------------------------------------------------

// The real LLM service over the fake Anthropic and OpenAI servers on loopback.
std::shared_ptr<llm::LlmService> classify_llm(const orvel::testing::TlsFiles& tls_,
                                              const orvel::testing::FakeLlmServer& anthropic_,
                                              const orvel::testing::FakeLlmServer& openai_,
                                              const store::Db& db,
                                              std::shared_ptr<const kernel::Clock> clock_) {
  // Both servers are given as peers but only the Anthropic key is named, and the tests expect
  // their requests on the Anthropic server.
  auto peers = orvel::testing::llm_peers(anthropic_, tls_, &openai_);
  peers.keys = {"llm:anthropic"};
  return orvel::testing::fake_llm_service(db, std::move(clock_), std::move(peers));
}

// Runs whole jobs: queue puts the job into the store, start_lanes lets the kernel's lanes pick it
// up, the worker asks the fake server through the real service, and row and job_state show what
// was left behind. Some tests call the worker's function directly instead, with a lease of their
// own.
class ClassifyJobTest : public ClassifyCommitTest {
 protected:
  ClassifyJobTest()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        anthropic_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_),
        openai_(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls_) {
    service_ = classify_llm(tls_, anthropic_, openai_, db(), clock_);
    kernel_.jobs->register_worker(kernel::JobKind::kClassify, std::make_shared<ClassifyWorker>());
    // Marks the body as present. With it still on its way the first attempts would end in a wait
    // and no request would be sent.
    exec("UPDATE message SET body_state = 'raw'");
  }
  // The lanes run on io_ and use the members below, so they have to be told to stop and then be
  // given time to finish before anything is destroyed.
  ~ClassifyJobTest() override {
    shutdown_.cancel();
    (void)orvel::testing::run_until(io_, [&] {
      return std::ranges::all_of(tasks_, [](const auto& t) { return t.finished(); });
    });
  }

  // The input version says which state of the message the job is for. A run whose lease names an
  // older version finds that out at its commit.
  void queue(std::int64_t input_version = 1) {
    EXPECT_THAT(writing([&](store::WriteTx& tx) {
                  return kernel_.jobs->enqueue(tx, kernel::JobKind::kClassify,
                                               hooks::subject_key(stored_.message), 1,
                                               input_version);
                }),
                IsOk());
  }
  kernel::Ctx job_ctx() {
    // Adds the store and the model client to what the kernel provides. Tests that want a run
    // without the job host or without the model build a smaller context themselves.
    return kernel_.provide(kernel::Ctx::builder().clock(clock_).bus(bus_))
        .provide<store::Db>(std::make_shared<store::Db>(db()))
        .provide<kernel::LlmClient>(service_)
        .build();
  }
  void start_lanes() {
    // Starting twice would put a second set of lanes on the same queue, so later calls do nothing.
    if (tasks_.empty()) tasks_ = kernel_.start(io_.get_executor(), job_ctx(), shutdown_);
  }
  // Runs the lanes until the job row is gone ("done") or failed.
  std::string finished_state() {
    std::string state;
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] {
      // The state is read inside the wait and kept, so the value returned is the one that ended
      // it.
      state = job_state();
      return state == "done" || state == "failed";
    }));
    return state;
  }
  // Queues the message's job and runs the lanes until it is no longer queued or running.
  std::string run_job() {
    queue();
    start_lanes();
    std::string state;
    (void)orvel::testing::run_until(io_, [&] {
      state = job_state();
      // Also stops at states other than done, such as failed, so the caller's comparison shows
      // which one it was.
      return state != "queued" && state != "running";
    });
    return state;
  }
  std::string job_state() {
    return reading([&](const store::Connection& c) -> std::string {
      auto st = sqlx::query(c,
                            "SELECT state FROM ai_job WHERE "
                            "kind = 'classify'");
      // A job that succeeded is removed from the table, so no row means done. That is equally true
      // before the job is queued, hence the order in run_job.
      if (!st || !*sqlx::step(*st)) return "done";
      return st->column_text(0);
    });
  }

  // Two more Inbox messages; the store refuses the classification row of the first, as it
  // would on a full disk (a fault on the writer's own connection).
  std::pair<Stored, Stored> two_more_the_store_refuses_the_first() {
    const Stored second = mail({.thread = "d", .at = kNow - kHour, .subject = "Invoice 12"});
    const Stored third = mail({.thread = "e", .at = kNow - kHour, .subject = "Lunch on Friday"});
    exec("UPDATE message SET body_state = 'raw'");
    // The condition names one message, so commits for the others go through the same table
    // undisturbed.
    exec("CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON classification WHEN NEW.message_id = " +
         std::to_string(second.message) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    return {second, third};
  }

  static std::string verdict_json(Category cat) {
    // Turns the verdict into the JSON the tool would send, by way of the contract's own encoding,
    // so the fake answer has the shape the job expects.
    return contract::to_value(verdict_for(cat, 0.9F))->dump();
  }

  // The order follows the dependencies: directory, certificate, servers, service. The task handles
  // come last and are destroyed first.
  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer anthropic_;
  orvel::testing::FakeLlmServer openai_;
  std::shared_ptr<llm::LlmService> service_;
  kernel::CancelToken shutdown_;
  std::vector<kernel::TaskHandle> tasks_;
};

TEST_F(ClassifyJobTest, TheFirstTwoAttemptsWaitForABodyOnItsWay) {
  exec("UPDATE message SET body_state = 'metadata'");
  auto ctx = kernel::Ctx::builder()
                 .clock(clock_)
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .provide<kernel::LlmClient>(service_)
                 .build();
  // Two attempts in a row end in the same retryable conflict. It is the wait for the body and not
  // a failure of the message, so no placement may be written.
  for (std::uint32_t attempt : {1U, 2U}) {
    const kernel::JobLease lease{hooks::subject_key(stored_.message), 1, 1, attempt,
                                 kernel::JobKind::kClassify};
    auto r = orvel::testing::run(io_, hooks::run_classify(ctx, lease));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), ApiErrorIs(ErrorCode::kConflict, "waiting for the message body"));
    EXPECT_TRUE(r.error().retryable);
  }
  // Nothing was sent while waiting: a request without the body would have been paid for and then
  // repeated.
  EXPECT_TRUE(anthropic_.requests().empty());
  // The third attempt goes ahead without the body (no job host here: nothing to re-check).
  anthropic_.answer({.tool = "classify_email", .tool_input = {verdict_json(Category::kBullshit)}});
  // The fourth value is the attempt. At 3 the run stops waiting and classifies with what it has,
  // so mail whose body never comes is not left unsorted.
  const kernel::JobLease third{hooks::subject_key(stored_.message), 1, 1, 3,
                               kernel::JobKind::kClassify};
  EXPECT_THAT(orvel::testing::run(io_, hooks::run_classify(ctx, third)), IsOk());
  EXPECT_EQ(row(), "bullshit/llm/Looks like a store newsletter");
}

// The commit marks as changed the conversations whose codes expired in the last hour; at the
// clock's first moments that hour reaches back to the clock's start instead of wrapping to
// its far end, where no code would fall in it.
TEST_F(ClassifyJobTest, TheSweptHourAtTheClocksStartDoesNotWrap) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t expired;
    bool touched;
  };
  // In the last case now is 1000 ms after the clock's start and the code expired at 500 ms. An
  // hour back would lie before the smallest value; wrapped around, the lower bound would be a huge
  // number and the code would fall outside.
  const Case cases[] = {
      {"within the hour", kNow, kNow - 30 * 60'000, true},
      {"before the hour", kNow, kNow - 2 * kHour, false},
      {"at the clock's start", kLow + 1000, kLow + 500, true},
  };
  // Without a model client the run places the message without asking, which is enough to reach the
  // commit that sweeps the codes.
  const auto no_model = kernel::Ctx::builder()
                            .clock(clock_)
                            .provide<store::Db>(std::make_shared<store::Db>(db()))
                            .build();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = std::to_string(n++);
    // Its own sender, so that nothing but its code ties it to the classified message.
    const Stored coded = mail({.thread = "code" + k,
                               .at = kNow - kHour,
                               .from = "codes" + k + "@bank.example",
                               .subject = "Your code"});
    exec("INSERT INTO extraction(message_id, kind, data_json, trusted, expires_at) VALUES (" +
         std::to_string(coded.message) + ", 'otp', '{}', 1, " + std::to_string(c.expired) + ")");
    clock_->set(c.now);
    // Subscribed before the run, since changes published earlier are not delivered. The mail
    // stored above is therefore not mistaken for the sweep.
    auto changes = db().subscribe();
    const kernel::JobLease lease{hooks::subject_key(stored_.message), 0, 1, 3,
                                 kernel::JobKind::kClassify};
    EXPECT_THAT(orvel::testing::run(io_, hooks::run_classify(no_model, lease)), IsOk());
    // An io_context that has run out of work stays stopped until it is restarted, and the next
    // round uses the same one.
    io_.restart();
    bool touched = false;
    for (auto got = changes.try_recv(); got.has_value(); got = changes.try_recv()) {
      // Changes may come in several batches, so the conversation is looked for in each of them.
      touched = touched || (*got)->threads.contains(coded.conversation);
    }
    EXPECT_EQ(touched, c.touched);
  }
}

TEST_F(ClassifyJobTest, ARunWhoseJobIsNoLongerCurrentWritesNothing) {
  // The lease names attempt 1 of version 1, but the stored job was queued again meanwhile.
  queue(5);
  anthropic_.answer({.tool = "classify_email", .tool_input = {verdict_json(Category::kBullshit)}});
  // This context holds the job host, which is what allows the run to compare its lease with the
  // stored job.
  auto ctx = job_ctx();
  const kernel::JobLease stale{hooks::subject_key(stored_.message), 1, 1, 1,
                               kernel::JobKind::kClassify};
  EXPECT_THAT(orvel::testing::run(io_, hooks::run_classify(ctx, stale)), IsOk());
  // The request went out before the mismatch could be seen; the answer is dropped and the run
  // still ends in success, as the newer job will do the work.
  EXPECT_EQ(anthropic_.requests().size(), 1U);
  EXPECT_EQ(row(), "none");
}

// Commits that reach the writer together share one transaction, each in its own savepoint:
// the one the store refuses leaves nothing behind and the others still commit.
TEST_F(ClassifyJobTest, CommitsThatWaitTogetherShareATransactionAndFailAlone) {
  const auto more = two_more_the_store_refuses_the_first();
  const Stored second = more.first;
  const Stored third = more.second;

  // The writer is held by another write while the three runs reach it.
  std::promise<void> entered;
  std::promise<void> release;
  std::thread holder([&, released = release.get_future()] {
    (void)db().write([&](store::WriteTx&) -> std::expected<void, store::StoreError> {
      entered.set_value();
      released.wait();
      return {};
    });
  });
  // Without this wait the runs could reach the writer before the holder does, and they would not
  // share a transaction.
  entered.get_future().wait();

  kernel::WriteBatch batch;
  // No model and no job host in this context: each run places its message by rule.
  const auto no_model = kernel::Ctx::builder()
                            .clock(clock_)
                            .provide<store::Db>(std::make_shared<store::Db>(db()))
                            .build();
  std::vector<std::shared_ptr<orvel::testing::Outcome<std::expected<void, ApiError>>>> runs;
  for (const std::int64_t message : {stored_.message, second.message, third.message}) {
    // Attempt 3, so that none of the runs turns back to wait for a body.
    const kernel::JobLease lease{hooks::subject_key(message), 0, 1, 3, kernel::JobKind::kClassify};
    runs.push_back(orvel::testing::spawn_on(io_, hooks::run_classify(no_model, lease, &batch)));
  }
  // The result is kept and checked later: an assertion at this point would leave the test with the
  // holder still blocked and its thread not joined.
  const bool gathered = orvel::testing::run_until(io_, [&] { return batch.waiting() == 3; });
  // Released and joined before any assertion, whatever the wait above brought.
  release.set_value();
  holder.join();
  ASSERT_TRUE(gathered);
  ASSERT_TRUE(orvel::testing::run_until(
      io_, [&] { return std::ranges::all_of(runs, [](const auto& r) { return r->done; }); }));

  EXPECT_THAT(runs[0]->get(), IsOk());
  EXPECT_FALSE(runs[1]->get().has_value());
  EXPECT_THAT(runs[2]->get(), IsOk());
  // One transaction for three commits, with two writes counted: the refused one does not count
  // although it was part of it.
  EXPECT_EQ(batch.counts().transactions, 1U);
  EXPECT_EQ(batch.counts().writes, 2U);
  const auto placed = [&](std::int64_t message) {
    return exec_id("SELECT count(*) FROM classification WHERE message_id = ?1", message);
  };
  EXPECT_EQ(placed(stored_.message), 1);
  EXPECT_EQ(placed(second.message), 0);
  EXPECT_EQ(placed(third.message), 1);
  // Nothing of the refused run stayed: no pass mark either.
  EXPECT_EQ(exec_id("SELECT count(*) FROM meta WHERE key = 'ai.pass:1:' || ?1", second.message), 0);
}

// Through the lanes and the model: every job's outcome and its finish are its own, whether
// or not its commit shared a transaction; the refused one is left to the job queue's rules.
TEST_F(ClassifyJobTest, ARefusedCommitLeavesTheOtherJobsDone) {
  const auto more = two_more_the_store_refuses_the_first();
  const Stored second = more.first;
  const Stored third = more.second;
  // The three answers are the same, so it does not matter in which order the lanes pick up the
  // jobs.
  for (int i = 0; i < 3; ++i) {
    anthropic_.answer(
        {.tool = "classify_email", .tool_input = {verdict_json(Category::kBullshit)}});
  }
  // Queued in one transaction, so the lanes see all three at once and their commits have a chance
  // to meet.
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                for (const std::int64_t m : {stored_.message, second.message, third.message}) {
                  ORVEL_TRY_VOID(kernel_.jobs->enqueue(tx, kernel::JobKind::kClassify,
                                                       hooks::subject_key(m), 3, 1));
                }
                return {};
              }),
              IsOk());
  start_lanes();
  // Looks up a job by its subject, since job_state would read any of the three.
  const auto state = [&](std::int64_t message) {
    return reading([&](const store::Connection& c) -> std::string {
      auto st = sqlx::query(c, "SELECT state FROM ai_job WHERE subject_key = ?1",
                            hooks::subject_key(message));
      if (!st || !*sqlx::step(*st)) return "done";
      return st->column_text(0);
    });
  };
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] {
    return state(stored_.message) == "done" && state(third.message) == "done" &&
           state(second.message) != "running" && anthropic_.requests().size() >= 3;
  }));
  EXPECT_EQ(row(), "bullshit/llm/Looks like a store newsletter");
  EXPECT_EQ(exec_id("SELECT count(*) FROM classification WHERE message_id = ?1", third.message), 1);
  EXPECT_EQ(exec_id("SELECT count(*) FROM classification WHERE message_id = ?1", second.message),
            0);
  // Its row is still there: a commit that was refused must not be counted as finished, or the
  // message would stay unsorted.
  EXPECT_NE(state(second.message), "done");
}

TEST_F(ClassifyJobTest, AVerdictOverTheWireIsCommitted) {
  anthropic_.answer({.tool = "classify_email", .tool_input = {verdict_json(Category::kBullshit)}});
  EXPECT_EQ(run_job(), "done");
  EXPECT_EQ(row(), "bullshit/llm/Looks like a store newsletter");
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  // The request as the server received it, so the check covers the service's own translation and
  // not just the request built by the job.
  const auto sent = anthropic_.requests()[0].json();
  EXPECT_EQ(sent["tool_choice"]["name"], "classify_email");
  EXPECT_NE(sent.dump().find("Weekly deals"), std::string::npos);
}

// The same mail already classified by the model in another account of the group is placed
// as there, without asking the model again.
TEST_F(ClassifyJobTest, AVerdictSharedInTheGroupIsTakenWithoutAModelCall) {
  // Puts both accounts into one group; verdicts are not shared beyond it.
  exec("UPDATE account SET context_group_id = 1 WHERE id = 2");
  const Stored copy = mail({.account = 2, .thread = "copy", .subject = "Weekly deals"});
  exec("INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (77, 'deals@shop', 0)");
  exec("UPDATE message SET logical_id = 77 WHERE id IN (?1, ?2)", stored_.message, copy.message);
  // The copy's decision has a reason that differs from the one in verdict_for, so the row below
  // shows where the verdict came from.
  exec(
      "INSERT INTO classification(message_id, category, urgent, why, decided_by, created_at) "
      "VALUES (?1, 'bullshit', 0, 'Seen in the other account', 'llm', 1)",
      copy.message);
  EXPECT_EQ(run_job(), "done");
  EXPECT_EQ(row(), "bullshit/llm/Seen in the other account");
  EXPECT_TRUE(anthropic_.requests().empty());
}

// A subject key that names no message ends the run in success with nothing written.
TEST_F(ClassifyJobTest, ASubjectThatNamesNoMessageEndsTheRunDone) {
  auto ctx = job_ctx();
  // The forms that must not be read as a message: no number, letters in or after it, the subject
  // of another job kind, an empty text and another case.
  for (const char* subject : {"msg:", "msg:abc", "msg:12x", "view:1:msg:2", "", "MSG:1"}) {
    SCOPED_TRACE(subject);
    const kernel::JobLease lease{subject, 1, 1, 1, kernel::JobKind::kClassify};
    EXPECT_THAT(orvel::testing::run(io_, hooks::run_classify(ctx, lease)), IsOk());
    io_.restart();
  }
  EXPECT_EQ(row(), "none");
  EXPECT_TRUE(anthropic_.requests().empty());
  // Without a store the run cannot start: an internal error the queue does not retry.
  const auto bare = kernel::Ctx::builder().clock(clock_).build();
  const kernel::JobLease lease{hooks::subject_key(stored_.message), 1, 1, 1,
                               kernel::JobKind::kClassify};
  auto r = orvel::testing::run(io_, hooks::run_classify(bare, lease));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ApiErrorIs(ErrorCode::kInternal, "service not wired"));
  // Trying again would not help, since the context will be the same, so the queue must not repeat
  // it.
  EXPECT_FALSE(r.error().retryable);
}

// Outputs switched on while the model answers: the pass commits and raises its job's input
// version, so the job is queued again when the run ends and the new outputs get a pass.
TEST_F(ClassifyJobTest, OutputsSwitchedOnDuringTheCallGetAPassOfTheirOwn) {
  set("ai.todos", false);
  ASSERT_FALSE(prepared().outputs.contains("todos"));
  bool switched = false;
  anthropic_.respond([&](const nlohmann::json&) {
    // The setting changes while the first request is open, after the preparation and before the
    // commit. The flag keeps the second request from writing it again.
    if (!switched) set("ai.todos", true);
    switched = true;
    return orvel::testing::FakeAnswer{.tool = "classify_email",
                                      .tool_input = {verdict_json(Category::kBullshit)}};
  });
  EXPECT_EQ(run_job(), "done");
  EXPECT_EQ(row(), "bullshit/llm/Looks like a store newsletter");
  // Two runs for one queued job: the first commits its verdict, the second makes the to-dos that
  // were switched on in between.
  EXPECT_EQ(kernel_.jobs->counts().runs[static_cast<std::size_t>(kernel::JobKind::kClassify)], 2U);
}

TEST_F(ClassifyJobTest, AnUnusableAnswerIsAskedOnceMore) {
  orvel::testing::LogCapture logs(log::Level::kInfo);
  // Valid JSON, but the categories are empty, so the schema's required fields are absent and the
  // answer cannot be used.
  anthropic_.answer({.tool = "classify_email", .tool_input = {R"({"categories": {}})"}});
  anthropic_.answer({.tool = "classify_email", .tool_input = {verdict_json(Category::kBullshit)}});
  EXPECT_EQ(run_job(), "done");
  EXPECT_EQ(logs.line("invalid output, asked once more"),
            "info orvel_diag::ai invalid output, asked once more task=classify");
  // This line belongs to the case where the second answer is bad too; logging it here would report
  // a failure that did not happen.
  EXPECT_EQ(logs.line("invalid output twice"), "");
  EXPECT_EQ(row(), "bullshit/llm/Looks like a store newsletter");
  ASSERT_EQ(anthropic_.requests().size(), 2U);
  // The second request carries the reason for the refusal, which shows that it is the retry and
  // not the same request sent once more.
  EXPECT_NE(anthropic_.requests()[1].json().dump().find("Your previous answer was rejected"),
            std::string::npos);
}

TEST_F(ClassifyJobTest, TwoUnusableAnswersArePlacedByRule) {
  orvel::testing::LogCapture logs(log::Level::kInfo);
  anthropic_.answer({.tool = "classify_email", .tool_input = {R"({"categories": {}})"}});
  // Unusable for another reason than the first: a number stands where an object belongs. Two bad
  // answers count together, whatever was wrong with each.
  anthropic_.answer({.tool = "classify_email", .tool_input = {R"({"urgent": 3})"}});
  EXPECT_EQ(run_job(), "done");
  EXPECT_EQ(logs.line("invalid output, asked once more"),
            "info orvel_diag::ai invalid output, asked once more task=classify");
  EXPECT_EQ(logs.line("invalid output twice"),
            "info orvel_diag::ai invalid output twice, placed by rule task=classify");
  EXPECT_EQ(row(), "primary/fallback/AI answer unusable twice: kept in Primary by rule");
  // No third request is sent: after the second bad answer the rule decides.
  EXPECT_EQ(anthropic_.requests().size(), 2U);
}

// A rate limit places the message without the model and the run ends retryable after the
// commit; the kernel's retry asks the model again and its verdict replaces the placement.
TEST_F(ClassifyJobTest, ARateLimitIsCommittedThenRetriedByTheJobQueue) {
  // The server's refusal is temporary, so the mail gets a place for now and the job is kept for
  // another try.
  anthropic_.answer({.status = 429,
                     .error_body = R"({"type":"error","error":{"type":"rate_limit_error",)"
                                   R"("message":"slow down"}})",
                     .retry_after = "1"});
  anthropic_.answer({.tool = "classify_email", .tool_input = {verdict_json(Category::kBullshit)}});
  queue();
  start_lanes();
  EXPECT_TRUE(orvel::testing::run_until(
      io_, [&] { return !anthropic_.requests().empty() && job_state() == "queued"; }));
  EXPECT_EQ(row(), "primary/fallback/AI unavailable");
  EXPECT_EQ(exec_id("SELECT attempts FROM ai_job WHERE kind = 'classify'"), 1);
  EXPECT_EQ(anthropic_.requests().size(), 1U);

  // Moves the job's clock past the delay after the first attempt, with a second to spare, and then
  // wakes the lanes, which do not notice the change of the clock by themselves.
  clock_->advance(kernel::JobsHost::retry_delay(1) + 1000);
  kernel_.jobs->wake();
  EXPECT_EQ(finished_state(), "done");
  // The placement from the first attempt was a fallback and gives way to a real verdict; a stored
  // decision would have been kept.
  EXPECT_EQ(row(), "bullshit/llm/Looks like a store newsletter");
  EXPECT_EQ(anthropic_.requests().size(), 2U);
}

// An input the service already answered for this job and could not keep (a cut-off answer
// is never cached) is refused by its repeat guard on the next attempt, before the provider:
// the message is placed without the model and the job is left failed.
TEST_F(ClassifyJobTest, TheRepeatGuardLeavesTheJobFailedAfterTheCommit) {
  // The text breaks off inside a value and the stop reason is the length limit, so this is a
  // cut-off answer and not merely a malformed one.
  anthropic_.answer({.tool = "classify_email",
                     .tool_input = {R"({"categories": {"primary": {"yes": tr)"},
                     .stop = "length"});
  anthropic_.answer({.status = 429,
                     .error_body = R"({"type":"error","error":{"type":"rate_limit_error",)"
                                   R"("message":"slow down"}})",
                     .retry_after = "1"});
  // Stays unused: the guard stops the next attempt first. If it did not, the row would say spam
  // and the test would fail.
  anthropic_.answer({.tool = "classify_email", .tool_input = {verdict_json(Category::kSpam)}});
  queue();
  start_lanes();
  EXPECT_TRUE(orvel::testing::run_until(
      io_, [&] { return anthropic_.requests().size() == 2 && job_state() == "queued"; }));
  EXPECT_EQ(row(), "primary/fallback/AI unavailable");

  clock_->advance(kernel::JobsHost::retry_delay(1) + 1000);
  kernel_.jobs->wake();
  EXPECT_EQ(finished_state(), "failed");
  // Still two, so the last attempt was turned away before anything was sent.
  EXPECT_EQ(anthropic_.requests().size(), 2U);
  EXPECT_EQ(row(), "primary/fallback/AI unavailable");
}

// The questions the classify job asks after its commit are counted as that job's, by its kind
// and key: with the calendar task's cap already reached for the job, the event match is refused
// before the provider.
TEST_F(ClassifyJobTest, TheRepeatGuardCountsTheEventMatchAsTheClassifyJob) {
  // Gives the event stored below a possible match at the same time, without which the job would
  // have no match question to ask.
  event({.title = "Board", .at = kTwo, .attendees = R"([{"email":"x@y.z"}])"});
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<std::optional<std::int64_t>> {
                ORVEL_TRY_VOID(extraction::upsert(
                    tx, stored_.message, extraction::Kind::kMeeting,
                    contract::types::extraction::MeetingVariant{{kTwo, "Review"}}, nullptr, true,
                    std::nullopt));
                // Stores the letter's event ahead of the run, so the question is already waiting
                // when the classify pass has committed.
                return ai_events::absorb(tx, stored_.message, core::time::TimeZone::utc());
              }),
              IsOk());
  orvel::testing::LogCapture logs(log::Level::kDebug);
  const std::string key = hooks::subject_key(stored_.message);
  for (int i = 0; i < 6; ++i) {
    anthropic_.answer({.text = {"Earlier answer"}});
    // The number in the text makes each question different, so none of them can be answered from
    // the service's cache and all six are counted.
    kernel::LlmRequest earlier{.account = kernel::AccountId(1),
                               .instruction = "Earlier question " + std::to_string(i),
                               .max_output = 50,
                               .task = kernel::Task::kCalendarAi};
    // Names the job that is about to run. The cap is kept per job, so calls counted for another
    // subject would not bring it near its limit.
    earlier.job = kernel::CurrentJob{key, kernel::JobKind::kClassify};
    ASSERT_TRUE(orvel::testing::run(service_->run(std::move(earlier), nullptr, {})));
  }
  // The requests made so far are left out of the checks below by starting from this position.
  const auto asked = anthropic_.requests().size();
  anthropic_.answer({.tool = "classify_email", .tool_input = {verdict_json(Category::kBullshit)}});
  anthropic_.answer({.tool = "match_event", .tool_input = {R"({"same_as": null})"}});
  EXPECT_EQ(run_job(), "done");
  const auto requests = anthropic_.requests();
  ASSERT_GT(requests.size(), asked);
  EXPECT_EQ(requests[asked].json()["tool_choice"]["name"], "classify_email");
  const auto matches =
      std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end(),
                    [](const auto& r) { return r.json()["tool_choice"]["name"] == "match_event"; });
  // The classify request went through, as the cap belongs to the calendar task and not to the job
  // as a whole.
  EXPECT_EQ(matches, 0);
  EXPECT_EQ(logs.line("llm repeat guard tripped"),
            "warning orvel_llm::service llm repeat guard tripped task=CalendarAi "
            "rule=subject_cap job=classify subject=" +
                key + " count=6");
}

// A slow answer outlives the 120 s lease on the job's clock: the lane renews the lease while
// the worker runs, so no other lane takes the job and the one paid answer is committed.
TEST_F(ClassifyJobTest, ALeaseIsRenewedAcrossASlowAnswer) {
  // Renewal runs on real time and is set to 20 ms, so several renewals fit into the slow answer of
  // this test.
  kernel_.jobs->set_renew_every(std::chrono::milliseconds(20));
  anthropic_.answer({.tool = "classify_email",
                     .tool_input = {verdict_json(Category::kBullshit)},
                     .gap = std::chrono::milliseconds(150)});
  queue();
  start_lanes();
  // The run must be waiting for the model before the clock is moved, otherwise the lease might not
  // have been taken yet.
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return !anthropic_.requests().empty(); }));
  const auto lease_end = [&] {
    return exec_id("SELECT lease_until FROM ai_job WHERE kind = 'classify'");
  };
  // Three steps of a minute make 180 s, more than one lease of 120 s. Without renewal the job
  // would be free for another lane from the third step on.
  for (int step = 0; step < 3; ++step) {
    // A minute passes on the job's clock; the lane's renewal moves the lease end past it.
    clock_->advance(60'000);
    // A lease renewed now ends 120 s from now. The check asks for 30 s less, so it accepts a
    // renewal made just before but not the one from the step before, which ends 60 s from now.
    const std::int64_t target = clock_->now() + kernel::JobsHost::kLeaseMs - 30'000;
    EXPECT_TRUE(orvel::testing::run_until(
        io_, [&] { return job_state() != "running" || lease_end() >= target; }));
    // Gives the other lanes a chance to take the job at each step; the single request at the end
    // shows that none did.
    kernel_.jobs->wake();
  }
  EXPECT_EQ(finished_state(), "done");
  EXPECT_EQ(row(), "bullshit/llm/Looks like a store newsletter");
  EXPECT_EQ(anthropic_.requests().size(), 1U);
}

TEST(PromptViews, SubjectsAndAnswersAreReadStrictly) {
  using Ids = std::optional<std::pair<std::int64_t, std::int64_t>>;
  // A subject carries the view's id and the message's id, in this order.
  EXPECT_EQ(prompt_views::parse_subject("view:12:msg:3456"), Ids(std::pair{12, 3456}));
  EXPECT_EQ(prompt_views::parse_subject("view:+12:msg:-3"), Ids(std::pair{12, -3}));
  EXPECT_EQ(prompt_views::parse_subject("view:12:msg:"), Ids{});
  EXPECT_EQ(prompt_views::parse_subject("view:ab:msg:3"), Ids{});
  const auto parse = [](const char* text) {
    // parse takes a pointer to the JSON value, which is also how the tool input of an answer
    // arrives.
    const auto j = nlohmann::json::parse(text);
    return prompt_views::parse(&j);
  };
  EXPECT_TRUE(parse(R"({"yes": true, "confidence": 1, "why": "A trip"})").has_value());
  EXPECT_FALSE(parse(R"({"yes": "true", "confidence": 0.5})").has_value());
  EXPECT_FALSE(parse(R"({"yes": true, "confidence": 1.2})").has_value());
  // A reason that holds a link spoils the whole answer. A reason of another type is merely
  // emptied, as the lines below show.
  EXPECT_FALSE(parse(R"({"yes": true, "confidence": 0.5, "why": "see https://x.example"})"));
  EXPECT_EQ(parse(R"({"yes": false, "confidence": 0})")->why, "");
  EXPECT_EQ(parse(R"({"yes": false, "confidence": 0, "why": 7})")->why, "");
  // The confidence is judged as the 32-bit float it is kept as.
  EXPECT_FALSE(parse(R"({"yes": true, "confidence": 1e300})").has_value());
  // 1.00000001 is more than 1 as a double but rounds to exactly 1 as a 32-bit float, so it is
  // accepted; 1e300 is beyond what a float can hold.
  EXPECT_EQ(parse(R"({"yes": true, "confidence": 1.00000001})")->confidence, 1.0F);
  const std::string long_why = std::string(200, 'w');
  const auto cut =
      parse((R"({"yes": true, "confidence": 0.5, "why": ")" + long_why + "\"}").c_str());
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->why, std::string(139, 'w') + "\u2026");
  // Each of these reads almost like a subject: a second message part, a view id one past the
  // 64-bit range, a capital letter, a blank before the number and no view id at all.
  for (const char* subject : {"view:1:msg:2:msg:3", "view:9223372036854775808:msg:1",
                              "View:1:msg:2", "view:1:msg: 2", "view::msg:2"}) {
    EXPECT_EQ(prompt_views::parse_subject(subject), Ids{}) << subject;
  }
  // No stored scope means that no account is left out, while an empty list allows none.
  EXPECT_TRUE(prompt_views::scope_allows(std::nullopt, 3));
  EXPECT_TRUE(prompt_views::scope_allows("[3, 5]", 5));
  EXPECT_FALSE(prompt_views::scope_allows("[]", 3));
  EXPECT_FALSE(prompt_views::scope_allows("[3] x", 3));
  // White space around the stored list is JSON's four; other white space is trailing text.
  EXPECT_TRUE(prompt_views::scope_allows(" \t\r\n[3] \t\r\n", 3));
  for (const char* around : {"\u00A0[3]", "[3]\u3000", "\u2028[3]\u0085", "\t[3]\f"}) {
    EXPECT_FALSE(prompt_views::scope_allows(std::string(around), 3)) << around;
  }
  // Texts that resemble the list but are not JSON in the strict sense; a lenient reader would
  // accept some of them.
  for (const auto& d : ::orvel::testing::not_json_copies("[3]")) {
    EXPECT_FALSE(prompt_views::scope_allows(d.text, 3)) << d.what;
  }
  EXPECT_FALSE(prompt_views::scope_allows("\u00A0[3] x", 3));
  // A byte order mark is no white space: such a text is no list.
  EXPECT_FALSE(prompt_views::scope_allows("\uFEFF[3]", 3));
  EXPECT_FALSE(prompt_views::scope_allows(" \uFEFF[3]", 3));
  // One number past the 64-bit range spoils the whole list, also when another one matches.
  EXPECT_FALSE(prompt_views::scope_allows("[3, 9223372036854775808]", 3));
  EXPECT_FALSE(prompt_views::scope_allows("[18446744073709551615, 3]", 3));
  EXPECT_TRUE(prompt_views::scope_allows("[-9223372036854775808, 3]", 3));
  // Only integers make the list: a number with a fraction part or another value spoils it.
  for (const char* scope : {"[3.0]", "[3, true]", "[3, \"5\"]", "[[3]]", "{\"a\": 3}"}) {
    EXPECT_FALSE(prompt_views::scope_allows(std::string(scope), 3)) << scope;
  }
  // Inputs that are refused as a whole: a number far past 1, a negative one, a confidence given as
  // text and a list instead of an object.
  EXPECT_FALSE(parse(R"({"yes": true, "confidence": 18446744073709551615})").has_value());
  EXPECT_FALSE(parse(R"({"yes": true, "confidence": -0.5})").has_value());
  EXPECT_FALSE(parse(R"({"yes": true, "confidence": "0.5"})").has_value());
  EXPECT_FALSE(parse(R"([true, 0.5, "x"])").has_value());
  // White space of any kind becomes single blanks, the control character is removed and the ends
  // are trimmed.
  EXPECT_EQ(parse(R"({"yes": true, "confidence": 0.5, "why": " a\tb\u0007 \r\n c "})")->why,
            "a b c");
}

// A re-check sends the body's text cut after 4000 characters, or the reply part of the snippet
// when there is no body, under the view's definition cut after 1000 characters; a view that
// was never activated has no definition.
TEST_F(ClassifyCommitTest, AReCheckCutsTheBodyAndTheDefinitionByCharacters) {
  // 4001 characters of two bytes each; the expected body is the first 8000 bytes, which are 4000
  // characters.
  std::string long_text;
  for (int i = 0; i < 4001; ++i) long_text += "\u00e9";
  std::string long_prompt;
  // 1500 characters of two bytes each. The definition is cut after 1000 characters, so 2000 bytes
  // are expected.
  for (int i = 0; i < 1500; ++i) long_prompt += "\u00fc";
  const std::int64_t view = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, activated_at, created_at) "
      "VALUES ('prompt', 'v-long', 'Long', 1, 1, ?1, 500, 0) RETURNING id",
      long_prompt);
  // Its activated_at is left NULL: the view exists and is visible but has not been activated.
  const std::int64_t idle = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, created_at) "
      "VALUES ('prompt', 'v-idle', 'Idle', 2, 1, 'Trips', 0) RETURNING id");
  const Stored with_body = mail({.thread = "long", .at = kNow - kHour, .text = long_text});
  // There is no body, so the snippet is used, and from it just the reply in front of the quoted
  // mail.
  const Stored snippet_only = mail(
      {.thread = "short", .at = kNow - kHour, .snippet = "Sounds good On Mon, Ann wrote: earlier"});
  struct Case {
    std::int64_t message;
    std::string body;
  };
  const std::vector<Case> cases = {
      {with_body.message, long_text.substr(0, 8000)},
      {snippet_only.message,
       std::string(extract::quote::snippet_reply("Sounds good On Mon, Ann wrote: earlier"))},
  };
  for (const auto& c : cases) {
    // Goes through the same function the re-check uses, so the cuts are tested where they matter
    // and not in a helper.
    auto got = reading([&](const store::Connection& conn) {
      return prompt_views::reclassify_input(conn, view, c.message);
    });
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.message;
    EXPECT_EQ((*got)->first.prompt, long_prompt.substr(0, 2000));
    EXPECT_EQ((*got)->second.body, c.body);
  }
  auto active =
      reading([&](const store::Connection& conn) { return prompt_views::active(conn, 1); });
  ASSERT_TRUE(active.has_value());
  // Only one of the two views is listed, as the idle one has no activation.
  ASSERT_EQ(active->size(), 1U);
  EXPECT_EQ(active->front().prompt, long_prompt.substr(0, 2000));
  auto none = reading(
      [&](const store::Connection& conn) { return prompt_views::current_for(conn, idle, 1); });
  ASSERT_TRUE(none.has_value());
  // Asking for the idle view directly gives no definition and no error.
  EXPECT_FALSE(none->has_value());
}

// Mail that speaks of a one-time code, wherever it says so, has no re-check input; the same
// mail without the code has one.
TEST_F(ClassifyCommitTest, AReCheckNeverTakesOneTimeCodeMail) {
  const std::int64_t view = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, activated_at, created_at) "
      "VALUES ('prompt', 'v-trips', 'Trips', 1, 1, 'Trips', 500, 0) RETURNING id");
  // Put into one field at a time below, so that each place the code can hide in is tested by
  // itself.
  const std::string code = "Your verification code is 492011";
  struct Case {
    const char* name;
    Letter letter;
    bool taken;
  };
  // Third and fourth case differ in the body: a harmless body must not hide the code that the
  // snippet shows.
  const Case cases[] = {
      {"plain", {.thread = "a", .at = kNow - kHour, .subject = "Trip", .text = "See you"}, true},
      {"subject", {.thread = "b", .at = kNow - kHour, .subject = code, .text = "See you"}, false},
      {"snippet",
       {.thread = "c2", .at = kNow - kHour, .subject = "Trip", .snippet = code, .text = "See you"},
       false},
      {"snippet, no body",
       {.thread = "d", .at = kNow - kHour, .subject = "Trip", .snippet = code},
       false},
      {"body", {.thread = "e", .at = kNow - kHour, .subject = "Trip", .text = code}, false},
  };
  for (const auto& c : cases) {
    const Stored m = mail(c.letter);
    auto got = reading([&](const store::Connection& conn) {
      return prompt_views::reclassify_input(conn, view, m.message);
    });
    ASSERT_TRUE(got.has_value()) << c.name;
    // An absent input is a plain result and not an error; the caller then ends the job without
    // asking the model.
    EXPECT_EQ(got->has_value(), c.taken) << c.name;
  }
}

TEST_F(ClassifyJobTest, TheReclassifyJobAnswersAPromptViewForExistingMail) {
  const std::int64_t view = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, activated_at, created_at) "
      "VALUES ('prompt', 'v-trips', 'Trips', 1, 1, ' Travel plans ', 500, 0) RETURNING id");
  kernel_.jobs->register_worker(kernel::JobKind::kReclassify, std::make_shared<ReclassifyWorker>());
  anthropic_.answer({.tool = "match_view",
                     .tool_input = {R"({"yes": true, "confidence": 0.8, "why": "A trip"})"}});
  // A context without the job host, as the worker is called directly and there is no job row to
  // compare with.
  auto ctx = kernel::Ctx::builder()
                 .clock(clock_)
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .provide<kernel::LlmClient>(service_)
                 .build();
  // The job's subject names the view and the message, since the same mail can be checked against
  // several views.
  const std::string key =
      "view:" + std::to_string(view) + ":msg:" + std::to_string(stored_.message);
  const kernel::JobLease lease{key, 1, 1, 1, kernel::JobKind::kReclassify};
  ReclassifyWorker worker;
  EXPECT_THAT(orvel::testing::run(io_, worker.run(ctx, lease)), IsOk());
  // source_version must be the view's activation time, so that a later activation can tell which
  // answers are out of date.
  EXPECT_EQ(exec_id("SELECT count(*) FROM view_membership WHERE view_id = ?1 AND message_id = ?2 "
                    "AND yes = 1 AND source_version = 500 AND why = 'A trip'",
                    view, stored_.message),
            1);
  const auto sent = anthropic_.requests().back().json();
  EXPECT_EQ(sent["tool_choice"]["name"], "match_view");
  EXPECT_NE(sent.dump().find("View definition: Travel plans"), std::string::npos);
  // With categorisation off the model is not asked.
  set("ai.categorize", false);
  // The job ends in success although nothing was asked: a switch that is off is no failure.
  EXPECT_THAT(orvel::testing::run(io_, worker.run(ctx, lease)), IsOk());
  EXPECT_EQ(anthropic_.requests().size(), 1U);
}

// Each run ends in success; only a usable answer for the unchanged view replaces the row, and
// mail that is gone or a subject that does not read never reaches the model.
TEST_F(ClassifyJobTest, AReclassifyRunWritesOnlyAUsableAnswerForTheViewItAsked) {
  const std::int64_t view = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, activated_at, created_at) "
      "VALUES ('prompt', 'v-trips', 'Trips', 1, 1, 'Travel plans', 500, 0) RETURNING id");
  auto ctx = kernel::Ctx::builder()
                 .clock(clock_)
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .provide<kernel::LlmClient>(service_)
                 .build();
  const std::string key =
      "view:" + std::to_string(view) + ":msg:" + std::to_string(stored_.message);
  const auto member = [&] {
    // The row as "1/reason" for a yes and "0/reason" for a no, or "none" when there is none.
    return reading([&](const store::Connection& c) -> std::string {
      auto st = sqlx::query(c,
                            "SELECT yes || '/' || why FROM view_membership WHERE view_id = ?1 "
                            "AND message_id = ?2",
                            view, stored_.message);
      if (!st || !*sqlx::step(*st)) return "none";
      return st->column_text(0);
    });
  };
  struct Case {
    const char* name;
    std::string subject;
    const char* answer;         // the model's tool input; null: the model is not asked
    bool edit_while_answering;  // the owner edits the prompt while the model answers
    bool delete_first;          // the mail is deleted before the run
    const char* member;         // the row afterwards
  };
  // The cases share one membership row. The second leaves "0/Work", and each case after it must
  // leave exactly that, so an unwanted write would show as another text.
  const Case cases[] = {
      {"a yes", key, R"({"yes": true, "confidence": 0.8, "why": "A trip"})", false, false,
       "1/A trip"},
      {"a no replaces it", key, R"({"yes": false, "confidence": 0.6, "why": "Work"})", false, false,
       "0/Work"},
      {"a why with a link", key, R"({"yes": true, "confidence": 0.8, "why": "see www.x.example"})",
       false, false, "0/Work"},
      {"confidence past one", key, R"({"yes": true, "confidence": 1.5, "why": "Sure"})", false,
       false, "0/Work"},
      {"the prompt changed meanwhile", key, R"({"yes": true, "confidence": 0.9, "why": "Trip"})",
       true, false, "0/Work"},
      {"a message part that is no number", "view:" + std::to_string(view) + ":msg:4x2", nullptr,
       false, false, "0/Work"},
      {"deleted mail", key, nullptr, false, true, "0/Work"},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    // The deleted mail comes last, because the mail stays deleted from then on.
    if (c.delete_first) exec("UPDATE message SET deleted_at = 1 WHERE id = ?1", stored_.message);
    if (c.answer != nullptr) {
      // A new subject each time, so that no answer comes from the model layer's cache.
      exec("UPDATE message SET subject = ?2 WHERE id = ?1", stored_.message,
           std::string("Plans ") + c.name);
      const std::string input = c.answer;
      const bool edit = c.edit_while_answering;
      // The answer and the flag are captured by value, since the server may call this after the
      // loop's own variables have gone.
      anthropic_.respond([this, input, edit, view](const nlohmann::json&) {
        // Only the prompt changes here, not the activation, so comparing activation times alone
        // would not notice that the answer belongs to another definition.
        if (edit) exec("UPDATE view_def SET prompt = 'Holidays' WHERE id = ?1", view);
        return orvel::testing::FakeAnswer{.tool = "match_view", .tool_input = {input}};
      });
      // Counts the cases that are expected to reach the model; comparing it with the server's
      // count shows both a request too many and one too few.
      ++asked;
    }
    const kernel::JobLease lease{c.subject, 1, 1, 1, kernel::JobKind::kReclassify};
    ReclassifyWorker worker;
    EXPECT_THAT(orvel::testing::run(io_, worker.run(ctx, lease)), IsOk()) << c.name;
    EXPECT_EQ(member(), c.member) << c.name;
    EXPECT_EQ(anthropic_.requests().size(), asked) << c.name;
  }
}

// What goes stale while the model answers (the view's activation, the view itself, the job
// row) writes nothing and ends in success; a model outage fails the run for a retry, and a
// spent budget fails it for good before the model is asked.
TEST_F(ClassifyJobTest, AReclassifyRunWritesNothingStaleAndFailsOnlyForTheModel) {
  const std::int64_t view = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, activated_at, created_at) "
      "VALUES ('prompt', 'v-trips', 'Trips', 1, 1, 'Travel plans', 500, 0) RETURNING id");
  const std::string key =
      "view:" + std::to_string(view) + ":msg:" + std::to_string(stored_.message);
  // A first attempt with a made-up lease; no row is stored for it, which the case with the job
  // host relies on.
  const kernel::JobLease lease{key, 1, 1, 1, kernel::JobKind::kReclassify};
  // Without the job host a run has no job row to look for, so in these cases only the view can
  // have gone stale.
  auto plain = kernel::Ctx::builder()
                   .clock(clock_)
                   .provide<store::Db>(std::make_shared<store::Db>(db()))
                   .provide<kernel::LlmClient>(service_)
                   .build();
  struct Case {
    const char* name;
    const char* meanwhile;  // SQL run while the model answers; null: none
    bool with_jobs_host;    // the lanes' host knows no row for this run
    std::optional<orvel::testing::FakeAnswer> failure;  // the model's answer instead of a yes
    std::optional<ErrorCode> fails;                     // none: the run succeeds
    bool retryable;
  };
  // The same refusal in each use, with one second given as the time to wait.
  const orvel::testing::FakeAnswer limited{
      .status = 429,
      .error_body = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})",
      .retry_after = "1"};
  // The first three change the view while the model answers: its activation, its being active at
  // all, and the accounts it covers. The fourth finds no job row. In all four the answer was paid
  // for but may not be stored.
  const Case cases[] = {
      {"re-activated meanwhile", "UPDATE view_def SET activated_at = 600", false, std::nullopt,
       std::nullopt, false},
      {"switched off meanwhile", "UPDATE view_def SET activated_at = NULL", false, std::nullopt,
       std::nullopt, false},
      {"limited to another account meanwhile", "UPDATE view_def SET account_scope_json = '[999]'",
       false, std::nullopt, std::nullopt, false},
      {"the job row is gone", nullptr, true, std::nullopt, std::nullopt, false},
      {"rate limited", nullptr, false, limited, ErrorCode::kRateLimited, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Puts back what the case before may have changed, so each one starts from an active view
    // without a scope.
    exec("UPDATE view_def SET activated_at = 500, account_scope_json = NULL WHERE id = ?1", view);
    // A new subject makes a new request, so the model is really asked and the change in between
    // has a chance to happen.
    exec("UPDATE message SET subject = ?2 WHERE id = ?1", stored_.message,
         "Plans " + std::to_string(n++));
    const std::string meanwhile = c.meanwhile != nullptr ? c.meanwhile : "";
    if (c.failure) {
      anthropic_.answer(*c.failure);
    } else {
      anthropic_.respond([this, meanwhile](const nlohmann::json&) {
        if (!meanwhile.empty()) exec(meanwhile);
        return orvel::testing::FakeAnswer{
            .tool = "match_view",
            .tool_input = {R"({"yes": true, "confidence": 0.8, "why": "Trip"})"}};
      });
    }
    const auto before = anthropic_.requests().size();
    ReclassifyWorker worker;
    // The full context for the case about the job row, the small one for the rest.
    auto r = orvel::testing::run(io_, worker.run(c.with_jobs_host ? job_ctx() : plain, lease));
    // Proves that the run got as far as the model: an empty table could otherwise come from a run
    // that stopped early.
    EXPECT_GT(anthropic_.requests().size(), before) << c.name;
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code, *c.fails) << c.name;
      EXPECT_EQ(r.error().retryable, c.retryable) << c.name;
    } else {
      EXPECT_THAT(r, IsOk()) << c.name;
    }
    EXPECT_EQ(exec_id("SELECT count(*) FROM view_membership"), 0) << c.name;
  }
  // An answer billed far past the day's budget is stored; the next run is refused admission.
  exec("UPDATE message SET subject = 'Plans spent' WHERE id = ?1", stored_.message);
  anthropic_.answer({.tool = "match_view",
                     .tool_input = {R"({"yes": true, "confidence": 0.8, "why": "Trip"})"},
                     .output_tokens = 500'000'000});
  ReclassifyWorker worker;
  ASSERT_THAT(orvel::testing::run(io_, worker.run(plain, lease)), IsOk());
  EXPECT_EQ(exec_id("SELECT count(*) FROM view_membership"), 1);
  const auto asked = anthropic_.requests().size();
  // Another subject again, so the second run cannot be served from the cache and has to ask for
  // admission.
  exec("UPDATE message SET subject = 'Plans over' WHERE id = ?1", stored_.message);
  auto over = orvel::testing::run(io_, worker.run(plain, lease));
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error(), ApiErrorIs(ErrorCode::kLlmBudgetExceeded, "llm budget exceeded"));
  // Waiting a moment will not bring the budget back, so the job is not to be repeated at once,
  // unlike after a rate limit.
  EXPECT_FALSE(over.error().retryable);
  EXPECT_EQ(anthropic_.requests().size(), asked);
}

// The store is needed first and the model client only once the gate is open; a long reason
// is shortened, one of another type is empty.
TEST_F(ClassifyJobTest, AReclassifyRunNeedsTheModelOnlyPastAnOpenGate) {
  const std::int64_t view = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, activated_at, created_at) "
      "VALUES ('prompt', 'v-trips', 'Trips', 1, 1, 'Travel plans', 500, 0) RETURNING id");
  // A store but no model client.
  auto ctx = kernel::Ctx::builder()
                 .clock(clock_)
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .build();
  const std::string key =
      "view:" + std::to_string(view) + ":msg:" + std::to_string(stored_.message);
  const kernel::JobLease lease{key, 1, 1, 1, kernel::JobKind::kReclassify};
  ReclassifyWorker worker;
  set("ai.categorize", true);
  // Sorting is on, so the run gets as far as needing the model and fails there.
  auto r = orvel::testing::run(io_, worker.run(ctx, lease));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "service not wired");
  set("ai.enabled", false);
  // The same context succeeds once AI is off: the gate is checked before the client is asked for.
  EXPECT_THAT(orvel::testing::run(io_, worker.run(ctx, lease)), IsOk());
  auto none = kernel::Ctx::builder().clock(clock_).build();
  // Without a store not even the gate can be read, so this fails although AI is off.
  auto r2 = orvel::testing::run(io_, worker.run(none, lease));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message, "service not wired");
  // A subject that cannot be read would end in success with a store. It fails here, which shows
  // that the store is asked for before the subject is looked at.
  EXPECT_THAT(
      orvel::testing::run(io_, worker.run(none, {"x", 1, 1, 1, kernel::JobKind::kReclassify})),
      ::testing::Not(IsOk()));
  const auto parse = [](const char* text) {
    const auto j = nlohmann::json::parse(text);
    return prompt_views::parse(&j);
  };
  const std::string long_why(141, 'a');
  // 141 characters, one more than allowed, come back as 139 and the ellipsis. At this length the
  // cut removes two characters to gain one.
  auto m = parse((R"({"yes": true, "confidence": 1, "why": ")" + long_why + "\"}").c_str());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->why, std::string(139, 'a') + "\u2026");
  EXPECT_EQ(parse(R"({"yes": true, "confidence": 0.5, "why": 5})")->why, "");
}

// Through the kernel's lanes, the reclassify run's write also records the job's outcome; a
// write that rolls back leaves the outcome to the lane, which records the failure.
TEST_F(ClassifyJobTest, TheReclassifyWriteFinishesTheJobAndARollBackLeavesItToTheLane) {
  const std::int64_t view = exec_id(
      "INSERT INTO view_def(kind, key, name, ord, visible, prompt, activated_at, created_at) "
      "VALUES ('prompt', 'v-trips', 'Trips', 1, 1, 'Travel plans', 500, 0) RETURNING id");
  kernel_.jobs->register_worker(kernel::JobKind::kReclassify, std::make_shared<ReclassifyWorker>());
  // The lanes are started once and stay up through both cases; each job is queued while they are
  // already running.
  start_lanes();
  struct Case {
    const char* name;
    bool rolls_back;
    std::int64_t members;  // membership rows afterwards
    const char* job;
    std::uint64_t in_worker;
    std::uint64_t by_lane;
  };
  // The job's end is recorded by exactly one side: in the worker's own transaction when its write
  // goes through, or by the lane when it does not.
  const Case cases[] = {
      {"answered", false, 1, "done", 1, 0},
      {"rolled back", true, 0, "failed", 0, 1},
  };
  const std::string key =
      "view:" + std::to_string(view) + ":msg:" + std::to_string(stored_.message);
  const auto kind = static_cast<std::size_t>(kernel::JobKind::kReclassify);
  for (const auto& c : cases) {
    exec("DELETE FROM view_membership");
    anthropic_.answer({.tool = "match_view",
                       .tool_input = {R"({"yes": true, "confidence": 0.8, "why": "A trip"})"}});
    if (c.rolls_back) {
      // The trigger refuses the membership row, so the transaction that would also have finished
      // the job is rolled back as a whole.
      exec(
          "CREATE TRIGGER refuse_member BEFORE INSERT ON view_membership BEGIN "
          "SELECT RAISE(ABORT, 'refused'); END");
    }
    // The counters run on through the whole test, so each case is measured as a difference to this
    // point.
    const auto before = kernel_.jobs->counts();
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return kernel_.jobs->enqueue(tx, kernel::JobKind::kReclassify, key, 1, 1);
                }),
                IsOk());
    std::string job;
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] {
      job = reading([&](const store::Connection& conn) -> std::string {
        auto st = sqlx::query(conn, "SELECT state FROM ai_job WHERE kind = 'reclassify'");
        if (!st || !*sqlx::step(*st)) return "done";
        return st->column_text(0);
      });
      // The row is gone at the commit; the finish is counted just after it, on the lanes' side.
      const auto now = kernel_.jobs->counts();
      // Both parts are needed: the state alone may already read "done" while the counter is still
      // one behind, and the comparisons below would then fail.
      return job != "queued" && job != "running" &&
             now.worker_finished[kind] + now.lane_finished[kind] >
                 before.worker_finished[kind] + before.lane_finished[kind];
    })) << c.name;
    const auto after = kernel_.jobs->counts();
    EXPECT_EQ(job, c.job) << c.name;
    EXPECT_EQ(exec_id("SELECT count(*) FROM view_membership"), c.members) << c.name;
    EXPECT_EQ(after.worker_finished[kind] - before.worker_finished[kind], c.in_worker) << c.name;
    EXPECT_EQ(after.lane_finished[kind] - before.lane_finished[kind], c.by_lane) << c.name;
    // Dropped only where it was created, so that the case before it is not disturbed.
    if (c.rolls_back) exec("DROP TRIGGER refuse_member");
    // The failed job keeps its row. Removing it lets the next wait start from an empty table.
    exec("DELETE FROM ai_job");
  }
}

// Mail synced from the fake Google server is classified through the real LLM service.
class SyncedClassify : public sync::testing::BodyEngineTest {
 protected:
  SyncedClassify()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        anthropic_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_),
        openai_(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls_) {
    // The sync fixture's database gets a kernel of its own. It has to exist before the engine,
    // because the engine's hook is given the kernel's job host.
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    engine_ = sync::engine::SyncEngine::builder(shared_store(), hub_, clock_)
                  .body_processor(std::make_shared<sync::PipelineBodyProcessor>())
                  .settings(settings_)
                  .hooks({std::make_shared<TriageIngest>(kernel_.jobs)})
                  .build();
    service_ = classify_llm(tls_, anthropic_, openai_, db(), clock_);
    kernel_.jobs->register_worker(kernel::JobKind::kClassify, std::make_shared<ClassifyWorker>());
    for (const char* setting : {"('ai.windowDays', '3650')", "('ai.categorize', 'true')"}) {
      // The values are JSON texts, so they are inserted as strings. SQLite names the columns of a
      // VALUES list column1 and column2.
      exec(std::string("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) "
                       "SELECT 'global', column1, column2, 0 FROM (VALUES ") +
           setting + ")");
    }
  }
  // As in the other job fixture the lanes have to end before the io_context and the store they use
  // are destroyed.
  ~SyncedClassify() override {
    shutdown_.cancel();
    (void)orvel::testing::run_until(io_, [&] {
      return std::ranges::all_of(tasks_, [](const auto& t) { return t.finished(); });
    });
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer anthropic_;
  orvel::testing::FakeLlmServer openai_;
  asio::io_context io_;
  kernel::EventBus bus_;
  // Filled in the constructor's body and not in its list, as it needs the sync fixture's store and
  // the members declared before it.
  kernel::Kernel kernel_;
  std::shared_ptr<llm::LlmService> service_;
  kernel::CancelToken shutdown_;
  std::vector<kernel::TaskHandle> tasks_;
};

TEST_F(SyncedClassify, SyncedInboxMailIsClassifiedByTheModelAndCommitted) {
  // The mail carries the Inbox label and its raw text, so the path from the provider's message to
  // the request is tested as a whole.
  google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
    box.add_message({.id = "deal",
                     .thread_id = "t-deal",
                     .label_ids = {"INBOX", "UNREAD"},
                     .raw = ::orvel::testing::FakeMailbox::make_raw(
                         {{"From", "Shop <deals@shop.example>"}, {"Subject", "Weekly deals"}},
                         "Big sale this week."),
                     .internal_date = 1'700'000'000'000});
  });
  // The same message is synced twice, first its metadata and then the full text. One job is
  // expected afterwards, not one per step.
  sync_in({"deal"}, kernel::provider::MessageFormat::kMetadata);
  sync_in({"deal"}, kernel::provider::MessageFormat::kRaw);
  ASSERT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'classify'"), 1);

  LlmVerdict v = verdict_for(Category::kBullshit, 0.95F);
  v.one_liner = "Weekly sale on everything";
  anthropic_.answer({.tool = "classify_email", .tool_input = {contract::to_value(v)->dump()}});
  auto ctx = kernel_.provide(kernel::Ctx::builder().clock(clock_).bus(bus_))
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .provide<kernel::LlmClient>(service_)
                 .build();
  tasks_ = kernel_.start(io_.get_executor(), ctx, shutdown_);
  EXPECT_TRUE(orvel::testing::run_until(
      io_, [&] { return count("SELECT count(*) FROM ai_job WHERE kind = 'classify'") == 0; }));

  const auto row = message("deal");
  ASSERT_TRUE(row.has_value());
  const std::string id = std::to_string(row->id.value());
  // The prompt's version is stored beside the verdict. A new version of the prompt changes this
  // number together with the one in the request test.
  EXPECT_EQ(count("SELECT count(*) FROM classification WHERE message_id = " + id +
                  " AND category = 'bullshit' AND decided_by = 'llm' AND prompt_version = 10"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'ai.pass:1:" + id + "'"), 1);
  ASSERT_EQ(anthropic_.requests().size(), 1U);
  const auto sent = anthropic_.requests()[0].json().dump();
  // The sender comes from the headers and the sentence after it from the body, so both parts of
  // the synced mail reached the model.
  EXPECT_NE(sent.find("deals@shop.example"), std::string::npos);
  EXPECT_NE(sent.find("Big sale this week."), std::string::npos);
  // The call went through the service's ledger, which the daily budget counts.
  EXPECT_EQ(count("SELECT count(*) FROM llm_call"), 1);
}

}  // namespace
}  // namespace orvel::triage::testing

#include "../actions_fixture.h"

namespace orvel::triage::testing {
namespace {

// The commit's suggested action through the real actions service: what waits for the owner,
// what waits for the conversation to leave the screen and what is applied at once.
class ClassifyActionsTest : public EffectsTest {
 protected:
  // A message of a conversation of its own, so that one case's action leaves the next alone.
  void fresh_mail(std::vector<std::string> to) {
    // No recipient is filled in here; a case passes the owner's address for direct mail or a
    // group's address for mail that came through a list.
    stored_ = mail({.thread = "c" + std::to_string(++threads_),
                    .at = kNow - kHour,
                    .subject = "Your parcel",
                    .to = std::move(to),
                    .text = "It was delivered today."});
  }
  classify::Prep prepared() {
    auto p = reading([&](const store::Connection& c) {
      return classify::prepare(c, stored_.message, kNow, core::time::TimeZone::utc());
    });
    EXPECT_TRUE(p.has_value() && p->has_value());
    return **p;
  }
  Result<classify::Committed> commit_with(const classify::Prep& p, const LlmVerdict& v,
                                          bool on_screen, const classify::Ask& plan = {}) {
    classify::CommitPorts ports;
    ports.on_screen = [on_screen](std::int64_t) { return on_screen; };
    // Wires the real service into the commit as the system caller. The origin is passed on from
    // the commit, so the stored action tells who wanted it.
    ports.apply = [this](store::WriteTx& tx, const act::ActionRequest& r,
                         contract::enums::Origin origin) {
      kernel::ApplyOptions options;
      options.origin = origin;
      return actions_->apply_with(tx, kernel::Caller::system(), r, options);
    };
    // Each commit in this class has a usable answer from the model; what happens without one is
    // covered by the fixture that has no actions.
    const classify::Interpretation answer = classify::VerdictAnswer{"claude-test", v};
    return writing([&](store::WriteTx& tx) {
      return classify::commit(tx, p, plan, answer, kNow, core::time::TimeZone::utc(), ports);
    });
  }
  Stored stored_;
  int threads_ = 0;
};

// The Inbox fact is the preparation's: urgent mail whose conversation a rule archives in the
// same commit is still notified.
TEST_F(ClassifyActionsTest, UrgentMailThatARuleArchivesIsStillNotified) {
  fresh_mail({});
  const Prep p = prepared();
  // Guards the premise: without the Inbox at preparation no notification would be expected.
  ASSERT_TRUE(p.in_inbox);
  classify::Placement rule;
  rule.category = Category::kPrimary;
  rule.why = "Rule";
  // The rule keeps the mail in Primary but takes it out of the Inbox in the same commit.
  rule.archive = true;
  rule.decided_by = DecidedBy::kRule;
  LlmVerdict v = verdict_for(Category::kPrimary, 0.9F);
  v.urgent = {true, "Due today"};
  // Asks with the rule as preset, so the model's urgency and the rule's archive meet in one
  // commit.
  auto done = commit_with(p, v, false, Ask{rule});
  ASSERT_THAT(done, IsOk());
  // The archive really was applied, so the notification cannot be explained by the conversation
  // still being in the Inbox.
  EXPECT_EQ(done->actions.size(), 1U);
  EXPECT_TRUE(done->urgent);
  ASSERT_EQ(done->notifications.size(), 1U);
  EXPECT_EQ(done->notifications[0].kind, classify::NotificationKind::kUrgent);
}

TEST_F(ClassifyActionsTest, EachProposalIsPendingDeferredOrAppliedAsTheRuleSays) {
  using contract::types::triage::DeliveryStatus;
  using contract::types::triage::SuggestedActionKind;
  // Beside the model's suggestion each case gives the autonomy setting, the sender's priority and
  // the screen. The table covers how these together choose between asking, waiting and acting.
  const struct {
    const char* name;
    Category category;
    SuggestedActionKind kind;
    std::optional<DeliveryStatus> delivery;
    nlohmann::json autonomy;
    bool vip;
    bool on_screen;
    std::string want;  // "status kind": the suggestion written, "-" for none
    // Direct mail to the owner unless a case says otherwise. Mail through a group cannot be
    // unsubscribed for the group, so archiving takes the place of that suggestion.
    std::vector<std::string> to = {"owner1@example.com"};
    bool reply_queued = false;
    bool in_inbox = true;
  } cases[] = {
      {"archive applied",
       Category::kNotifications,
       SuggestedActionKind::kArchive,
       std::nullopt,
       {{"archive", "apply"}},
       false,
       false,
       "auto_applied archive"},
      {"archive on screen",
       Category::kNotifications,
       SuggestedActionKind::kArchive,
       std::nullopt,
       {{"archive", "apply"}},
       false,
       true,
       "deferred archive"},
      {"archive from a priority sender",
       Category::kNotifications,
       SuggestedActionKind::kArchive,
       std::nullopt,
       {{"archive", "silent"}},
       true,
       false,
       "pending archive"},
      {"archive left to the owner", Category::kNotifications, SuggestedActionKind::kArchive,
       std::nullopt, nlohmann::json::object(), false, false, "pending archive"},
      {"trash never without the owner",
       Category::kNotifications,
       SuggestedActionKind::kTrash,
       std::nullopt,
       {{"trash", "apply"}},
       false,
       false,
       "pending trash"},
      {"spam silent",
       Category::kSpam,
       SuggestedActionKind::kSpam,
       std::nullopt,
       {{"spam", "silent"}},
       false,
       false,
       "auto_applied spam"},
      {"block never without the owner",
       Category::kSpam,
       SuggestedActionKind::kSpamBlock,
       std::nullopt,
       {{"block", "apply"}},
       false,
       false,
       "pending spamBlock"},
      {"delivered parcel",
       Category::kDeliveries,
       SuggestedActionKind::kTrash,
       DeliveryStatus::kDelivered,
       {{"archiveDelivered", "apply"}},
       false,
       false,
       "auto_applied archive"},
      {"delivered parcel of a priority sender",
       Category::kDeliveries,
       SuggestedActionKind::kNone,
       DeliveryStatus::kPickedUp,
       {{"archiveDelivered", "apply"}},
       true,
       false,
       "pending archive"},
      {"parcel on its way",
       Category::kDeliveries,
       SuggestedActionKind::kNone,
       DeliveryStatus::kInTransit,
       {{"archiveDelivered", "apply"}},
       false,
       false,
       "-"},
      {"unsubscribe asked of the owner",
       Category::kBullshit,
       SuggestedActionKind::kUnsubscribe,
       std::nullopt,
       {{"unsubscribe", "apply"}},
       false,
       false,
       "pending unsubscribe"},
      {"unsubscribe from mail through a group",
       Category::kBullshit,
       SuggestedActionKind::kUnsubscribe,
       std::nullopt,
       {{"archive", "apply"}},
       false,
       false,
       "auto_applied archive",
       {"team@example.org"}},
      {"unsubscribe through a group, out of the inbox",
       Category::kBullshit,
       SuggestedActionKind::kUnsubscribe,
       std::nullopt,
       {{"archive", "apply"}},
       false,
       false,
       "-",
       {"team@example.org"},
       false,
       false},
      {"an invitation is answered only by the owner",
       Category::kPrimary,
       SuggestedActionKind::kAcceptInvite,
       std::nullopt,
       {{"rsvp", "apply"}},
       false,
       false,
       "pending rsvp"},
      {"snooze switched off",
       Category::kNotifications,
       SuggestedActionKind::kSnooze,
       std::nullopt,
       {{"snooze", "apply"}},
       false,
       false,
       "-"},
      {"reply to primary mail",
       Category::kPrimary,
       SuggestedActionKind::kReply,
       std::nullopt,
       nlohmann::json::object(),
       false,
       false,
       "-",
       {"owner1@example.com"},
       true},
      {"reply to a notification", Category::kNotifications, SuggestedActionKind::kReply,
       std::nullopt, nlohmann::json::object(), false, false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM suggestion");
    fresh_mail(c.to);
    set("ai.autonomy", c.autonomy);
    classify::Prep p = prepared();
    // Snooze is left out on purpose: the case "snooze switched off" then yields nothing although
    // its autonomy says apply.
    p.settings.suggestion_kinds = {"archive", "trash", "spam", "block", "unsubscribe", "rsvp"};
    // These four facts make unsubscribing, answering an invitation, archiving parcels and drafting
    // replies possible at all, so that each case depends on the rule and not on a fact that is
    // absent.
    p.list_unsubscribe = "<mailto:leave@list.example>";
    p.has_invite = true;
    p.settings.archive_delivered = true;
    p.settings.prepare_drafts = true;
    p.vip = c.vip;
    // Set after the preparation, as the fresh mail itself is in the Inbox. Outside of it an
    // archive has nothing left to do, and no suggestion is made.
    p.in_inbox = c.in_inbox;
    LlmVerdict v = verdict_for(c.category, 0.9F);
    v.suggested_action = {c.kind, std::nullopt, "Done with it"};
    // A delivered parcel replaces the model's suggestion: it said trash, and archive is what is
    // stored.
    v.delivery_status = c.delivery;
    auto done = commit_with(p, v, c.on_screen);
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(done->reply_queued, c.reply_queued);
    const auto rows = texts(
        "SELECT status || ' ' || json_extract(params_json, '$.kind') || ' ' || "
        "(action_id IS NOT NULL AND action_id NOT LIKE 'target:%') FROM suggestion WHERE "
        "kind = 'action'");
    if (c.want == "-") {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1U);
    const bool applied = c.want.starts_with("auto_applied");
    // Only applied suggestions carry an action, so pending and deferred rows must end in 0.
    EXPECT_EQ(rows[0], c.want + (applied ? " 1" : " 0"));
    EXPECT_EQ(done->actions.size(), applied ? 1U : 0U);
    if (applied) {
      std::string tag = c.want.substr(c.want.find(' ') + 1);
      // Turns the first letter into a capital, "archive" into "Archive", which is the form used in
      // the action's key.
      tag[0] = static_cast<char>(tag[0] - 'a' + 'A');
      // The key joins the message and the kind, as in "triage:7:Archive", so applying the same
      // suggestion again can be recognised. The reason for a parcel is a fixed sentence, not the
      // model's.
      EXPECT_EQ(texts("SELECT origin || ' ' || idempotency_key || ' ' || why FROM action WHERE "
                      "id = '" +
                      done->actions[0] + "'"),
                std::vector<std::string>{
                    "ai triage:" + std::to_string(stored_.message) + ":" + tag + " " +
                    (c.delivery ? "Delivered \u2014 nothing left to wait for" : "Done with it")});
    }
  }
}

// Ports bound to a context holding only the actions service: with no screen presence an
// allowed move is applied at once, and with no job queue a wanted reply draft is skipped
// without failing the commit.
TEST_F(ClassifyActionsTest, PortsWithoutScreenOrJobQueue) {
  using SuggestedKind = contract::types::triage::SuggestedActionKind;
  // Everything but the actions service is left empty, like a context without a window and without
  // a job host.
  const KernelPorts only_actions{.actions = actions_};
  const auto ports = only_actions.commit_ports();
  // An absent port stays an empty function. The commit has to check for it, since calling one
  // would throw.
  ASSERT_FALSE(ports.on_screen || ports.enqueue || ports.classified);
  const auto commit = [&](SuggestedKind kind, Category category) {
    fresh_mail({"owner1@example.com"});
    // Prepared with archive wanted and drafts on, so each of the two calls below can use the one
    // it needs.
    classify::Prep p = prepared();
    p.settings.suggestion_kinds = {"archive"};
    p.settings.prepare_drafts = true;
    LlmVerdict v = verdict_for(category, 0.9F);
    v.suggested_action = {kind, std::nullopt, "Done with it"};
    const classify::Interpretation answer = classify::VerdictAnswer{"claude-test", v};
    return writing([&](store::WriteTx& tx) {
      return classify::commit(tx, p, Ask{}, answer, kNow, core::time::TimeZone::utc(), ports);
    });
  };
  set("ai.autonomy", nlohmann::json{{"archive", "apply"}});
  // No port can say that the conversation is on screen, and that is taken as not shown: the
  // archive is applied and not deferred.
  auto archived = commit(SuggestedKind::kArchive, Category::kNotifications);
  ASSERT_THAT(archived, IsOk());
  ASSERT_EQ(archived->actions.size(), 1U);
  EXPECT_EQ(texts("SELECT origin FROM action WHERE id = '" + archived->actions[0] + "'"),
            std::vector<std::string>{"ai"});
  EXPECT_EQ(texts("SELECT status FROM suggestion WHERE kind = 'action'"),
            std::vector<std::string>{"auto_applied"});
  auto replied = commit(SuggestedKind::kReply, Category::kPrimary);
  ASSERT_THAT(replied, IsOk());
  // The result says that a reply is wanted even though there was no queue to put it in. Mail that
  // is Primary also needs no action, so none is recorded.
  EXPECT_TRUE(replied->reply_queued);
  EXPECT_TRUE(replied->actions.empty());
}

// A move held while the conversation is shown leaves the message in Primary, urgent as the
// model said; when the move is made the message leaves Primary and its urgent flag with it.
TEST_F(ClassifyActionsTest, ADeferredMoveOutOfPrimaryClearsUrgent) {
  fresh_mail({"owner1@example.com"});
  set("ai.autonomy", nlohmann::json{{"category", "apply"}});
  // A sure notification that the model also calls urgent. Urgency has no place outside Primary,
  // but the move has not been made yet.
  LlmVerdict v = verdict_for(Category::kNotifications, 0.9F);
  v.urgent = {true, "Due today"};
  // Shown on screen, so the move waits although the setting says apply.
  auto done = commit_with(prepared(), v, true);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->deferred, 1U);
  const std::string row =
      "SELECT category || '/' || urgent || '/' || decided_by FROM classification WHERE "
      "message_id = " +
      std::to_string(stored_.message);
  EXPECT_EQ(texts(row), std::vector<std::string>{"primary/1/fallback"});
  const KernelPorts ports{.actions = actions_};
  // Makes the waiting moves of this conversation, as happens once it has left the screen.
  auto flushed = writing([&](store::WriteTx& tx) {
    return classify::flush_deferred(tx, stored_.conversation, kNow, ports.commit_ports());
  });
  ASSERT_THAT(flushed, IsOk());
  EXPECT_EQ(texts(row), std::vector<std::string>{"notifications/0/llm"});
}

// A snooze may be applied like an archive; the model's reason is cut to 140 characters (not
// bytes) on the suggestion and the action alike; a reply draft is queued only for mail that
// reached the owner directly and has a body to answer.
TEST_F(ClassifyActionsTest, SnoozesReasonsAndRepliesAtTheirEdges) {
  using contract::types::triage::SuggestedActionKind;
  // 150 characters of two bytes each. Counting bytes would cut the text after 70 characters or in
  // the middle of one.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\u00e9";
  // 139 characters take 278 bytes; the ellipsis is the 140th character.
  const std::string cut = accented.substr(0, 139 * 2) + "\u2026";
  const struct {
    const char* name;
    Category category;
    SuggestedActionKind kind;
    nlohmann::json autonomy;
    bool on_screen;
    std::string why;
    // Indirect mail is made by placing the owner in Cc. Together with a blank body these are the
    // two reasons here for not drafting a reply.
    bool indirect = false;
    bool body_blank = false;
    std::string want;  // "status kind", "-" for none
    std::string want_why = "Done with it";
    std::uint32_t deferred = 0;
    bool reply_queued = false;
  } cases[] = {
      {"snooze applied",
       Category::kNotifications,
       SuggestedActionKind::kSnooze,
       {{"snooze", "apply"}},
       false,
       "Done with it",
       false,
       false,
       "auto_applied snooze"},
      // Primary: no move of the message waits beside the snooze.
      {"snooze on screen",
       Category::kPrimary,
       SuggestedActionKind::kSnooze,
       {{"snooze", "silent"}},
       true,
       "Done with it",
       false,
       false,
       "deferred snooze",
       "Done with it",
       1},
      {"a long reason",
       Category::kNotifications,
       SuggestedActionKind::kArchive,
       {{"archive", "apply"}},
       false,
       accented,
       false,
       false,
       "auto_applied archive",
       cut},
      {"a long reason left to the owner", Category::kNotifications, SuggestedActionKind::kArchive,
       nlohmann::json::object(), false, accented, false, false, "pending archive", cut},
      {"reply to mail that came indirectly", Category::kPrimary, SuggestedActionKind::kReply,
       nlohmann::json::object(), false, "Answer", true, false, "-"},
      {"reply to a blank body", Category::kPrimary, SuggestedActionKind::kReply,
       nlohmann::json::object(), false, "Answer", false, true, "-"},
      {"reply to direct mail", Category::kPrimary, SuggestedActionKind::kReply,
       nlohmann::json::object(), false, "Answer", false, false, "-", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM suggestion");
    fresh_mail({"owner1@example.com"});
    set("ai.autonomy", c.autonomy);
    classify::Prep p = prepared();
    // Here snooze is among the wanted kinds, unlike in the table above, so its autonomy takes
    // effect.
    p.settings.suggestion_kinds = {"archive", "snooze"};
    p.settings.prepare_drafts = true;
    p.body_blank = c.body_blank;
    if (c.indirect) p.addressing = classify::AddressingFact{"cc", true, 1};
    LlmVerdict v = verdict_for(c.category, 0.9F);
    v.suggested_action = {c.kind, std::nullopt, c.why};
    auto done = commit_with(p, v, c.on_screen);
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(done->reply_queued, c.reply_queued);
    // The number of waiting changes must fit the case: a move of the message itself would add to
    // it, which is why the snooze case uses Primary.
    EXPECT_EQ(done->deferred, c.deferred);
    const auto rows = texts(
        "SELECT status || ' ' || json_extract(params_json, '$.kind') FROM suggestion WHERE "
        "kind = 'action'");
    if (c.want == "-") {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    EXPECT_EQ(rows, std::vector<std::string>{c.want});
    // The reason on the suggestion is cut in the same way whether it waits for the owner or was
    // applied.
    EXPECT_EQ(texts("SELECT why FROM suggestion WHERE kind = 'action'"),
              std::vector<std::string>{c.want_why});
    if (c.want.starts_with("auto_applied")) {
      ASSERT_EQ(done->actions.size(), 1U);
      std::string tag = c.want.substr(c.want.find(' ') + 1);
      tag[0] = static_cast<char>(tag[0] - 'a' + 'A');
      // The same cut text must stand on the action, so the history shows what the suggestion
      // showed.
      EXPECT_EQ(texts("SELECT idempotency_key || ' ' || why FROM action WHERE id = '" +
                      done->actions[0] + "'"),
                std::vector<std::string>{"triage:" + std::to_string(stored_.message) + ":" + tag +
                                         " " + c.want_why});
    }
  }
}

// The reply draft is queued as a job of its own for the message, and a delivered parcel's
// archive carries the delivered marker and the proposals' fixed confidence.
TEST_F(ClassifyActionsTest, TheReplyJobAndTheDeliveredProposalAsStored) {
  using contract::types::triage::DeliveryStatus;
  using contract::types::triage::SuggestedActionKind;
  // With the job host wired in, a wanted reply becomes a job in the store and not merely a flag in
  // the result.
  const KernelPorts ports{.actions = actions_, .jobs = kernel_.jobs};
  const auto commit = [&](const Prep& p, const LlmVerdict& v) {
    const classify::Interpretation answer = classify::VerdictAnswer{"claude-test", v};
    return writing([&](store::WriteTx& tx) {
      return classify::commit(tx, p, Ask{}, answer, kNow, core::time::TimeZone::utc(),
                              ports.commit_ports());
    });
  };
  fresh_mail({"owner1@example.com"});
  Prep p = prepared();
  p.settings.prepare_drafts = true;
  LlmVerdict v = verdict_for(Category::kPrimary, 0.9F);
  v.suggested_action = {SuggestedActionKind::kReply, std::nullopt, "Answer"};
  auto replied = commit(p, v);
  ASSERT_THAT(replied, IsOk());
  EXPECT_TRUE(replied->reply_queued);
  const std::string id = std::to_string(stored_.message);
  // The subject is the message, the priority is 2, and the input version is the message's id, so a
  // reply to a newer message counts as newer input.
  EXPECT_EQ(texts("SELECT subject_key || ' ' || priority || ' ' || input_version FROM ai_job "
                  "WHERE kind = 'draft_reply'"),
            std::vector<std::string>{"msg:" + id + " 2 " + id});

  fresh_mail({"owner1@example.com"});
  p = prepared();
  p.settings.archive_delivered = true;
  // An archive needs the Inbox; set here so that the case does not depend on the labels of the
  // fresh mail.
  p.in_inbox = true;
  v = verdict_for(Category::kDeliveries, 0.9F);
  v.delivery_status = DeliveryStatus::kPickedUp;
  // The model would trash the mail. The picked-up parcel wins, and neither the kind nor the reason
  // of this suggestion is used.
  v.suggested_action = {SuggestedActionKind::kTrash, std::nullopt, "Bin it"};
  auto delivered = commit(p, v);
  ASSERT_THAT(delivered, IsOk());
  // One suggestion and no action: without a setting that allows it the archive waits for the
  // owner.
  EXPECT_EQ(delivered->suggestions.size(), 1U);
  // The marker in the parameters tells an archive that came from the parcel's state from one the
  // model proposed. The confidence is 0.8, not the verdict's 0.9, and is rounded because it was a
  // 32-bit float.
  EXPECT_EQ(
      texts("SELECT status || ' ' || json_extract(params_json, '$.kind') || ' ' || "
            "json_extract(params_json, '$.orvelOrigin') || ' ' || round(confidence, 3) || "
            "' ' || source_version || ' ' || why FROM suggestion WHERE kind = 'action'"),
      std::vector<std::string>{"pending archive delivered 0.8 " + std::to_string(stored_.message) +
                               " Delivered \u2014 nothing left to wait for"});
}

// A notice is lifted to Primary only at 0.5 or more, whatever the primary threshold; one
// that is not finite counts as 0.5, and a notice that is not lifted and was spam is bullshit.
TEST(ClassifyModeration, TheLiftNeedsHalfAndANonFiniteThresholdCountsAsHalf) {
  struct Case {
    float threshold;
    float confidence;
    Category want;
  };
  // The bar is the larger of the threshold and 0.5. A threshold of 0.7 refuses 0.6. One of 0.2
  // still refuses 0.4 and lets 0.5 through. Infinity counts as 0.5 here, so 0.6 passes, whereas
  // for lifting a rule it is never met.
  const Case cases[] = {
      {std::numeric_limits<float>::infinity(), 0.6F, Category::kPrimary},
      {std::numeric_limits<float>::quiet_NaN(), 0.6F, Category::kPrimary},
      {0.7F, 0.6F, Category::kBullshit},
      {0.2F, 0.4F, Category::kBullshit},
      {0.2F, 0.5F, Category::kPrimary},
  };
  for (const auto& c : cases) {
    Prep p = plain_prep();
    p.moderation = held_notice();
    p.settings.thresholds[0] = c.threshold;
    // Spam at 0.95 is far surer than the yes for Primary in any row, so a Primary result shows
    // that the held request is preferred and not merely surer.
    LlmVerdict v = verdict_for(Category::kSpam, 0.95F);
    v.categories.primary.yes = true;
    v.categories.primary.confidence = c.confidence;
    EXPECT_EQ(classify::resolve_verdict(p, v).category, c.want)
        << c.threshold << " " << c.confidence;
  }
}

// The stored decider: the legacy 'ai' reads as the model and is never written; a text other
// than the six names (in any other case or spacing) is no decider, which readers take as
// fallback.
TEST(StoredDecider, ReadsLegacyAiAndNothingElseBeyondTheSixNames) {
  // Writing and reading must be each other's inverse for all six, or a stored decision would
  // change its author when it is read back.
  for (const auto by : {DecidedBy::kRule, DecidedBy::kLlm, DecidedBy::kUser, DecidedBy::kFallback,
                        DecidedBy::kGate, DecidedBy::kVip}) {
    EXPECT_NE(classify::decided_by_name(by), "ai");
    EXPECT_EQ(classify::parse_decided_by(classify::decided_by_name(by)), by);
  }
  EXPECT_EQ(classify::parse_decided_by("ai"), DecidedBy::kLlm);
  // Names are compared exactly: a capital, a blank or a no-break space makes the text unreadable.
  // The fallback it is then taken for can be overwritten by a later pass.
  for (const char* text : {"", "AI", "Llm", " rule", "rule ", "model", "user\u00a0"}) {
    EXPECT_EQ(classify::parse_decided_by(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace orvel::triage::testing
