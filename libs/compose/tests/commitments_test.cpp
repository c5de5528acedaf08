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

}  // namespace
}  // namespace orvel::compose
