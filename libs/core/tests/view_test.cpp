// The view predicate: simplification rules and the JSON form (writing and reading back).
#include "orvel/core/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvel/testing/expected.h"

namespace orvel::core::view {
// Readable failure output: print predicates in their JSON form.
void PrintTo(const Pred& pred, std::ostream* os) { *os << to_json_text(pred); }
}  // namespace orvel::core::view

namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;

using orvel::core::view::AddressRole;
using orvel::core::view::Cmp;
using orvel::core::view::Placement;
using orvel::core::view::Pred;
using orvel::core::view::ThreadFlag;

// Three leaves of different alternatives, so that a lost, swapped or repeated member shows up in a
// comparison.
Pred x() { return Pred::Flag{ThreadFlag::kUnread}; }
Pred y() { return Pred::Subject{"y"}; }
Pred z() { return Pred::Label{"z"}; }
// Wraps without simplifying, unlike Pred::not_, so the inputs below can hold double negations and
// negated constants.
Pred not_of(Pred p) { return Pred::Not{std::move(p)}; }

struct SimplifyCase {
  const char* name;
  Pred input;
  Pred expected;
};

TEST(PredSimplify, FoldsConstantsFlattensAndKeepsEverythingElse) {
  // Both columns are built by hand, and the expected one is compared as it stands. Members have to
  // be folded before their group: in And{x, Or{And{y, z}}} the one-member Or first becomes And{y,
  // z}, and just then can it be merged into the outer And, giving And{x, y, z}. Likewise
  // Not{And{True, Not{x}}} loses the True, then the one-member group, then the double negation,
  // leaving x. Order and duplicates stay, and a negation is not pushed into a group.
  const std::vector<SimplifyCase> cases = {
      {"empty and", Pred::And{}, Pred::True{}},
      {"empty or", Pred::Or{}, Pred::False{}},
      {"single and", Pred::And{{x()}}, x()},
      {"single or", Pred::Or{{y()}}, y()},
      {"double negation", not_of(not_of(x())), x()},
      {"triple negation", not_of(not_of(not_of(x()))), not_of(x())},
      {"not true", not_of(Pred::True{}), Pred::False{}},
      {"not false", not_of(Pred::False{}), Pred::True{}},
      {"and drops true and flattens", Pred::And{{Pred::True{}, x(), Pred::And{{y(), z()}}}},
       Pred::And{{x(), y(), z()}}},
      {"false ends and", Pred::And{{x(), Pred::False{}, y()}}, Pred::False{}},
      {"true ends or", Pred::Or{{x(), Pred::True{}}}, Pred::True{}},
      {"or drops false and flattens", Pred::Or{{Pred::False{}, Pred::Or{{x(), y()}}, z()}},
       Pred::Or{{x(), y(), z()}}},
      {"not of and unchanged", not_of(Pred::And{{x(), y()}}), not_of(Pred::And{{x(), y()}})},
      {"no dedup, no reorder", Pred::And{{y(), x(), y()}}, Pred::And{{y(), x(), y()}}},
      {"or nested in and is not flattened", Pred::And{{x(), Pred::Or{{y(), z()}}}},
       Pred::And{{x(), Pred::Or{{y(), z()}}}}},
      {"inner folding first", Pred::And{{Pred::Or{{Pred::True{}, x()}}, y()}}, y()},
      {"and collapsing to one inside or", Pred::Or{{Pred::And{{Pred::True{}, x()}}, y()}},
       Pred::Or{{x(), y()}}},
      {"not over folded group", not_of(Pred::And{{Pred::True{}, not_of(x())}}), x()},
      {"and member that folds to and is flattened",
       Pred::And{{x(), Pred::Or{{Pred::And{{y(), z()}}}}}}, Pred::And{{x(), y(), z()}}},
      {"leaf unchanged", Pred::Placement{{Placement::kTrash, Placement::kTrash}},
       Pred::Placement{{Placement::kTrash, Placement::kTrash}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pred::simplify(c.input), c.expected) << c.name;
  }
}

TEST(PredSimplify, NotAndPlacementHelpers) {
  EXPECT_EQ(Pred::not_(not_of(x())), x());
  // The argument is simplified too: the empty And becomes True, and its negation False.
  EXPECT_EQ(Pred::not_(Pred::And{}), Pred::False{});
  // With nothing to fold, the helper's result equals the plain wrapper.
  EXPECT_EQ(Pred::not_(y()), not_of(y()));
  EXPECT_EQ(Pred::placement(Placement::kSpam), Pred::Placement{{Placement::kSpam}});
}

TEST(PredValue, CopiesAreDeepAndIndependent) {
  Pred original = not_of(Pred::And{{x(), y()}});
  Pred copy = original;
  // The change is made two levels down, through the child of the Not into the member list of the
  // And. If a copy shared its child with the source, the original would gain the extra member too.
  std::get<Pred::And>(std::get<Pred::Not>(copy.node).child().node).all.push_back(z());
  EXPECT_EQ(original, not_of(Pred::And{{x(), y()}}));
  // Shows that the change did reach the copy; without it the check above would also pass if
  // nothing had been modified.
  EXPECT_NE(copy, original);
}

// The text serves both ways: as the exact output expected from writing and as the input that must
// read back to the same predicate.
struct JsonCase {
  Pred pred;
  const char* text;
};

// Every alternative, with the tag first and payload keys in declaration order.
TEST(PredJson, WritesEveryAlternativeInDeclarationOrder) {
  const std::vector<JsonCase> cases = {
      {Pred::True{}, R"({"op":"true"})"},
      {Pred::False{}, R"({"op":"false"})"},
      {Pred::And{{x(), Pred::True{}}},
       R"({"op":"and","all":[{"op":"flag","flag":"unread"},{"op":"true"}]})"},
      {Pred::Or{}, R"({"op":"or","any":[]})"},
      {not_of(Pred::HasOutgoing{}), R"({"op":"not","not":{"op":"has_outgoing"}})"},
      {Pred::Flag{ThreadFlag::kHasPendingIntent}, R"({"op":"flag","flag":"has_pending_intent"})"},
      {Pred::Placement{{Placement::kPaperTrail, Placement::kAiSpam}},
       R"({"op":"placement","placements":["paper_trail","ai_spam"]})"},
      {Pred::Accounts{{3, -1}}, R"({"op":"accounts","account_ids":[3,-1]})"},
      {Pred::AccountAddress{"work"}, R"({"op":"account_address","text":"work"})"},
      {Pred::LastMessageAt{Cmp::kGe, -5}, R"({"op":"last_message_at","cmp":"ge","at":-5})"},
      {Pred::FromParticipants{{7}}, R"({"op":"from_participants","participant_ids":[7]})"},
      {Pred::Address{AddressRole::kPerson, "Bo"},
       R"({"op":"address","role":"person","text":"Bo"})"},
      {Pred::Subject{"s\"q"}, R"({"op":"subject","text":"s\"q"})"},
      {Pred::Fts{"\"a\""}, R"({"op":"fts","query":"\"a\""})"},
      {Pred::Filename{"a.pdf"}, R"({"op":"filename","text":"a.pdf"})"},
      {Pred::Label{"Work"}, R"({"op":"label","name":"Work"})"},
      {Pred::HasOutgoing{}, R"({"op":"has_outgoing"})"},
      {Pred::Size{Cmp::kGt, 9223372036854775807},
       R"({"op":"size","cmp":"gt","bytes":9223372036854775807})"},
      {Pred::ViewMember{12}, R"({"op":"view_member","view_id":12})"},
      {Pred::SnoozedUntilSet{}, R"({"op":"snoozed_until_set"})"},
      {Pred::LabelId{4}, R"({"op":"label_id","label_id":4})"},
      {Pred::Contact{9}, R"({"op":"contact","contact_id":9})"},
  };
  // Ties the table to the variant: an alternative added to Pred::Node without a row here stops the
  // test. It compares counts, so each alternative should have exactly one row.
  ASSERT_EQ(cases.size(), std::variant_size_v<Pred::Node>);
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.pred), c.text);
    // A plain json object sorts its keys by name, so its dump could not match the text; the
    // comparison is made on parsed values instead.
    nlohmann::json value = c.pred;
    EXPECT_EQ(value, nlohmann::json::parse(c.text)) << c.text;
    // The ordered type keeps keys in the order of insertion, so here the dump itself has to match,
    // "op" first.
    const nlohmann::ordered_json ordered = c.pred;
    EXPECT_EQ(ordered.dump(), c.text);
    // Reading starts from a plain json value whose keys have been sorted, so the reader cannot
    // rely on "op" coming first.
    EXPECT_THAT(orvel::core::view::pred_from_json(nlohmann::json::parse(c.text)),
                IsOkAndHolds(c.pred))
        << c.text;
  }
}

TEST(PredJson, TextFormReplacesInvalidUtf8InsteadOfFailing) {
  EXPECT_EQ(to_json_text(Pred::Subject{"a\xff"}), "{\"op\":\"subject\",\"text\":\"a\uFFFD\"}");
}

TEST(PredJson, ReadingRefusesMalformedDocuments) {
  // Each text is valid JSON, since a syntax error would already throw in parse and never reach the
  // reader. The message names the innermost predicate at fault: an unknown op inside an "and" is
  // reported as "nope", not as "and". Numbers are not bent to fit: 1.5 is refused as an id, and
  // 18446744073709551615, which fits just an unsigned 64-bit integer, is refused as a size instead
  // of turning negative.
  const std::pair<const char*, const char*> refused[] = {
      {R"([])", "predicate must be an object"},
      {R"({"all":[]})", R"(predicate without "op")"},
      {R"({"op":"maybe"})", R"(predicate "maybe": unknown op)"},
      {R"({"op":5})", R"(predicate without "op")"},
      {R"({"op":"and"})", R"(predicate "and": "all" must be an array)"},
      {R"({"op":"and","all":[{"op":"nope"}]})", R"(predicate "nope": unknown op)"},
      {R"({"op":"not","not":{"op":0}})", R"(predicate without "op")"},
      {R"({"op":"not"})", R"(predicate "not": "not" is missing)"},
      {R"({"op":"flag","flag":"deleted"})", R"(predicate "flag": missing or malformed payload)"},
      {R"({"op":"flag","flag":{"unread":null}})",
       R"(predicate "flag": missing or malformed payload)"},
      {R"({"op":"placement","placements":["inbox"]})",
       R"(predicate "placement": unknown placement)"},
      {R"({"op":"placement","placements":"trash"})",
       R"(predicate "placement": "placements" must be an array)"},
      {R"({"op":"accounts","account_ids":["1"]})",
       R"(predicate "accounts": missing or malformed payload)"},
      {R"({"op":"accounts","account_ids":[1.5]})",
       R"(predicate "accounts": missing or malformed payload)"},
      {R"({"op":"last_message_at","cmp":"le","at":1})",
       R"(predicate "last_message_at": missing or malformed payload)"},
      {R"({"op":"last_message_at","cmp":"lt"})",
       R"(predicate "last_message_at": missing or malformed payload)"},
      {R"({"op":"size","cmp":"gt","bytes":18446744073709551615})",
       R"(predicate "size": missing or malformed payload)"},
      {R"({"op":"address","role":"bcc","text":"a"})",
       R"(predicate "address": missing or malformed payload)"},
      {R"({"op":"subject","text":null})", R"(predicate "subject": missing or malformed payload)"},
      {R"({"op":"label_id","label_id":"4"})",
       R"(predicate "label_id": missing or malformed payload)"},
      {R"(["subject","a"])", "predicate must be an object"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_THAT(orvel::core::view::pred_from_json(nlohmann::json::parse(text)), ErrorIs(error))
        << text;
  }
}

TEST(PredJson, ReadingIgnoresUnknownKeysAndBoundsNesting) {
  EXPECT_THAT(orvel::core::view::pred_from_json(
                  nlohmann::json::parse(R"({"extra":1,"op":"subject","text":"a"})")),
              IsOkAndHolds(Pred{Pred::Subject{"a"}}));

  // The document is built from the inside out: the innermost predicate comes first, and each round
  // wraps what exists so far in one more "not". Moving the inner value avoids copying the whole
  // nested document in every round.
  nlohmann::json deep = {{"op", "true"}};
  for (int i = 0; i < 2000; ++i) {
    nlohmann::json outer = nlohmann::json::object();
    outer["op"] = "not";
    outer["not"] = std::move(deep);
    deep = std::move(outer);
  }
  // The reader has to report excessive depth as an ordinary error, before its recursion could use
  // up the stack.
  EXPECT_THAT(orvel::core::view::pred_from_json(deep),
              ErrorIs(::testing::HasSubstr("nested too deeply")));

  // The budget counts predicates, not JSON containers: 128 levels of "and" below the top
  // read, one more does not.
  const auto and_chain = [](int levels) {
    nlohmann::json chain = {{"op", "true"}};
    for (int i = 0; i < levels; ++i) {
      nlohmann::json outer = {{"op", "and"}};
      // The array is asked for by name because braces around a single json value may be taken as
      // that value itself. Each level thus adds two JSON containers, an object and an array, but
      // one predicate.
      outer["all"] = nlohmann::json::array({std::move(chain)});
      chain = std::move(outer);
    }
    return chain;
  };
  // The limit is checked from both sides: with 128 levels the "true" sits at the deepest place
  // allowed, and with 129 it is one step too deep. Counting containers would give about 256 here
  // and refuse a document that has to be read.
  EXPECT_THAT(orvel::core::view::pred_from_json(and_chain(128)), IsOk());
  EXPECT_THAT(orvel::core::view::pred_from_json(and_chain(129)),
              ErrorIs(std::string("predicate nested too deeply")));
}

}  // namespace
