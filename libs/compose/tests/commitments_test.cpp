// A draft's effective commitments on a real database: the spans assist keeps for an AI
// draft, in the shape assist writes them, merged with the draft's own spans and settled by
// the decision markers left in the body.
#include <string>

#include "fixture.h"
#include "orvel/compose/drafts.h"

namespace orvel::compose {
namespace {

using contract::docv1::DocNode;
using testing::doc_of;
namespace node = contract::docv1::node;

class Commitments : public testing::ComposeTest {
 protected:
  Commitments() { add_account(1); }

  void store_assist(const DraftRow& row, const std::string& commitments_json) {
    exec(
        "INSERT INTO assist_draft(draft_id, account_id, conversation_id, commitments_json, "
        "created_at, updated_at) VALUES ('" +
        row.id.to_string() + "', 1, 10, '" + commitments_json + "', 0, 0)");
  }

  std::vector<CommitmentSpan> effective(const DraftRow& row) {
    auto spans =
        read([&](const store::Connection& c) { return drafts::effective_commitments(c, row); });
    EXPECT_TRUE(spans.has_value()) << spans.error().message;
    return spans ? *spans : std::vector<CommitmentSpan>{};
  }
};

DocNode marker(const ids::CommitmentId& id, const std::string& text) {
  return node::Decision{{id}, {DocNode(node::Text{text, {}})}};
}

TEST_F(Commitments, AssistsStoredSpansKeepTheirKindAndTextAndMergeWithTheDraftsOwn) {
  const auto meeting = ids::CommitmentId::generate();
  const auto labelled = ids::CommitmentId::generate();
  const auto settled = ids::CommitmentId::generate();
  const auto gone = ids::CommitmentId::generate();
  auto row = new_row();
  row.doc = doc_of({"Hello"});
  row.doc.content.push_back(marker(meeting, "Tuesday at 10"));
  row.doc.content.push_back(marker(labelled, "soon"));
  row.doc.content.push_back(marker(settled, "50 euros"));
  row.commitments = {{labelled, CommitmentKind::kOther, "soon", true}};
  insert(row);
  // Assist writes three members; a kind word outside the five (a label the model chose)
  // stands as "other", and a span that says it is resolved stays so.
  store_assist(row, R"([{"commitmentId":")" + meeting.to_string() +
                        R"(","kind":"meeting","text":"Tuesday at 10"},{"commitmentId":")" +
                        labelled.to_string() + R"(","kind":" date","text":"soon"},)" +
                        R"({"commitmentId":")" + settled.to_string() +
                        R"(","kind":"money","text":"50 euros","resolved":true},)" +
                        R"({"commitmentId":")" + gone.to_string() +
                        R"(","kind":"agreement","text":"Yes"}])");
  EXPECT_EQ(effective(row), (std::vector<CommitmentSpan>{
                                {meeting, CommitmentKind::kMeeting, "Tuesday at 10", false},
                                {labelled, CommitmentKind::kOther, "soon", true},
                                {settled, CommitmentKind::kMoney, "50 euros", true},
                                {gone, CommitmentKind::kAgreement, "Yes", true},
                            }));
}

TEST_F(Commitments, AnUnreadableStoredListLeavesTheDraftsOwnSpans) {
  const auto own = ids::CommitmentId::generate();
  auto row = new_row();
  row.doc = doc_of({"Hello"});
  row.doc.content.push_back(marker(own, "Friday"));
  row.commitments = {{own, CommitmentKind::kOther, "Friday", false}};
  insert(row);
  // One element without its kind spoils the whole list, as assist's own reader has it.
  store_assist(row, R"([{"commitmentId":")" + ids::CommitmentId::generate().to_string() +
                        R"(","kind":"date","text":"a"},{"commitmentId":")" +
                        ids::CommitmentId::generate().to_string() + R"(","text":"b"}])");
  EXPECT_EQ(effective(row), row.commitments);
}

// A body with no marker left settles every span, assist's and the draft's own alike.
TEST_F(Commitments, NoMarkerLeftSettlesEverySpan) {
  const auto theirs = ids::CommitmentId::generate();
  const auto own = ids::CommitmentId::generate();
  auto row = new_row();
  row.doc = doc_of({"Hello"});
  row.commitments = {{own, CommitmentKind::kDate, "Friday", false}};
  insert(row);
  store_assist(
      row, R"([{"commitmentId":")" + theirs.to_string() + R"(","kind":"money","text":"5 euros"}])");
  EXPECT_EQ(effective(row), (std::vector<CommitmentSpan>{
                                {theirs, CommitmentKind::kMoney, "5 euros", true},
                                {own, CommitmentKind::kDate, "Friday", true},
                            }));
}

// The draft's own time wins; otherwise assist's, and none when assist has no row or no value.
TEST_F(Commitments, FactsChangedPrefersTheDraftsOwnTime) {
  struct Case {
    std::optional<std::int64_t> own;
    std::optional<std::string> assist;  // the stored value as SQL; none: no assist row
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {5, "9", 5},
      {std::nullopt, "9", 9},
      {std::nullopt, "NULL", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = new_row();
    row.facts_changed_at = c.own;
    insert(row);
    if (c.assist) {
      exec(
          "INSERT INTO assist_draft(draft_id, account_id, conversation_id, facts_changed_at, "
          "created_at, updated_at) VALUES ('" +
          row.id.to_string() + "', 1, 10, " + *c.assist + ", 0, 0)");
    }
    auto got = read(
        [&](const store::Connection& conn) { return drafts::effective_facts_changed(conn, row); });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want) << c.assist.value_or("no row");
  }
}

// Markers are found through lists, quotes of text and signatures but not in code; nested
// markers come after the one around them; a new marker's text is cut in characters.
TEST(DecisionMarkers, FoundInOrderAndTrackedOnce) {
  const auto outer = ids::CommitmentId::generate();
  const auto inner = ids::CommitmentId::generate();
  const auto listed = ids::CommitmentId::generate();
  const auto coded = ids::CommitmentId::generate();
  const auto known = ids::CommitmentId::generate();
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00E9";
  DraftRow row;
  row.doc.content = {
      DocNode(node::Paragraph{{DocNode(
          node::Decision{{outer}, {DocNode(node::Text{wide, {}}), marker(inner, "inside")}})}}),
      DocNode(node::BulletList{{DocNode(node::ListItem{
          {DocNode(node::Paragraph{{marker(listed, "listed"), marker(listed, "again")}})}})}}),
      DocNode(node::CodeBlock{{marker(coded, "code")}}),
      DocNode(node::Paragraph{{marker(known, "known")}}),
  };
  EXPECT_EQ(drafts::decision_ids(row.doc),
            (std::vector<ids::CommitmentId>{outer, inner, listed, listed, known}));
  row.commitments = {{known, CommitmentKind::kDate, "old", false}};
  drafts::track_new_decisions(row);
  EXPECT_EQ(row.commitments, (std::vector<CommitmentSpan>{
                                 {known, CommitmentKind::kDate, "old", false},
                                 {outer, CommitmentKind::kOther, wide.substr(0, 400), false},
                                 {listed, CommitmentKind::kOther, "listed", false},
                             }));
  const auto unknown = ids::CommitmentId::generate();
  drafts::resolve_commitments(row, {known, unknown});
  EXPECT_TRUE(row.commitments.front().resolved);
  EXPECT_EQ(row.commitments.back(), (CommitmentSpan{unknown, CommitmentKind::kOther, "", true}));
}

// Markers are looked for in headings, block quotes and the signature as well; a new span's
// text is cut at 200 characters whatever their width in bytes.
TEST(DecisionMarkers, EveryContainerAndTheCutInCharacters) {
  const auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string emoji = "\U0001F600";
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {repeat("a", 200), repeat("a", 200)},
      {repeat("a", 201), repeat("a", 200)},
      {repeat(emoji, 199), repeat(emoji, 199)},
      {repeat(emoji, 201), repeat(emoji, 200)},
      {"a" + repeat("\u00DF", 200), "a" + repeat("\u00DF", 199)},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto in_heading = ids::CommitmentId::generate();
    const auto in_quote = ids::CommitmentId::generate();
    const auto in_signature = ids::CommitmentId::generate();
    DraftRow row;
    row.doc.content = {
        DocNode(node::Heading{{2}, {marker(in_heading, c.text)}}),
        DocNode(node::Blockquote{{DocNode(node::Paragraph{{marker(in_quote, "quoted")}})}}),
        DocNode(node::Signature{{std::nullopt, "me@example.com", false},
                                {DocNode(node::Paragraph{{marker(in_signature, "signed")}})}}),
    };
    EXPECT_EQ(drafts::decision_ids(row.doc),
              (std::vector<ids::CommitmentId>{in_heading, in_quote, in_signature}));
    drafts::track_new_decisions(row);
    EXPECT_EQ(row.commitments, (std::vector<CommitmentSpan>{
                                   {in_heading, CommitmentKind::kOther, c.want, false},
                                   {in_quote, CommitmentKind::kOther, "quoted", false},
                                   {in_signature, CommitmentKind::kOther, "signed", false},
                               }))
        << c.text.size();
  }
}

// The one signature node: put above the quote (or its header line), replaced where it stands
// with the edited mark cleared, or taken out; only the first top-level one is touched.
TEST(SignatureNode, PutReplacedOrRemoved) {
  const auto text = [](const std::string& t) {
    return DocNode(node::Paragraph{{DocNode(node::Text{t, {}})}});
  };
  const auto sig = [](const std::string& t, bool edited) {
    return DocNode(node::Signature{{std::nullopt, "old@example.com", edited},
                                   {DocNode(node::Paragraph{{DocNode(node::Text{t, {}})}})}});
  };
  const auto quote = DocNode(node::Quote{{ids::MessageId(3), false}});
  const auto header = text("On Monday Ann wrote:");
  const auto forwarded = text("---------- Forwarded message ---------");
  // Each node drawn as a letter: p paragraph, h quote header, q quote, s old signature,
  // S the signature put in.
  const auto draw = [](const DocV1& doc) {
    std::string out;
    for (const auto& n : doc.content) {
      if (const auto* s = std::get_if<node::Signature>(&n)) {
        out += s->attrs.from_address == "me@example.com" && !s->attrs.edited ? 'S' : 's';
      } else if (std::holds_alternative<node::Quote>(n)) {
        out += 'q';
      } else if (drafts::is_quote_header(n)) {
        out += 'h';
      } else {
        out += 'p';
      }
    }
    return out;
  };
  struct Case {
    std::vector<DocNode> nodes;
    bool give;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{text("Hi"), header, quote}, true, "pShq"},
      {{text("Hi"), forwarded, text("body")}, true, "pShp"},
      {{text("Hi"), quote}, true, "pSq"},
      {{text("Hi"), text("there")}, true, "ppS"},
      {{}, true, "S"},
      {{text("Hi"), sig("x", true), text("after"), sig("y", false), header, quote}, true, "pSpshq"},
      {{text("Hi"), sig("x", true), text("after"), sig("y", false)}, false, "pps"},
      {{text("Hi"), header, quote}, false, "phq"},
      // A header line is a top-level paragraph; one inside a list is the author's own text.
      {{DocNode(node::BulletList{{DocNode(node::ListItem{{header}})}}), quote}, true, "pSq"},
  };
  for (const auto& c : cases) {
    DocV1 doc;
    doc.content = c.nodes;
    std::optional<drafts::SignatureContent> given;
    if (c.give) given = drafts::SignatureContent{7, {text("Ann")}};
    drafts::set_signature_node(doc, given, "me@example.com");
    EXPECT_EQ(draw(doc), c.want) << draw(DocV1{.content = c.nodes});
    if (const auto* s = drafts::signature_node(doc); c.give && s != nullptr) {
      EXPECT_EQ(s->attrs.signature_id, ids::SignatureId(7));
    }
  }
}

}  // namespace
}  // namespace orvel::compose
