// The JSON forms of approval records: the stored summary text, its accepted reading forms,
// and the inputs of the approval operations.
#include "test_support.h"

#include "orvel/kernel/approval.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using nlohmann::json;

// The whole text is compared, so a change in key order, spacing or the form of an empty list fails
// here, even where the JSON would still mean the same.
TEST(ApprovalRecords, StoredSummaryTextIsCompactAndOrdered) {
  const auto draft =
      contract::ids::DraftId(contract::Uuid::parse("0190a0b0-0000-7000-8000-000000000001").value());
  ApprovalSummary empty_send = SendSummary{draft, 3, AccountId(9), {}, "Hi"};
  EXPECT_EQ(
      contract::to_text(empty_send).value(),
      R"({"type":"send","draftId":"0190a0b0-0000-7000-8000-000000000001","rev":3,"accountId":9,"to":[],"subject":"Hi"})");
  // A recipient's unset name and participant id are written as explicit nulls, not left out.
  ApprovalSummary with_recipient =
      SendSummary{draft, 3, AccountId(9), {{std::nullopt, "a@example.com", std::nullopt}}, "Hi"};
  EXPECT_NE(contract::to_text(with_recipient)
                .value()
                .find(R"("to":[{"name":null,"address":"a@example.com","participantId":null}])"),
            std::string::npos);
}

TEST(ApprovalRecords, SummaryReadingForms) {
  // Every row below marked as readable must yield exactly this value, so a new accepted row needs
  // ids 4 and 5 and the queries "one" and "two".
  const ApprovalSummary research =
      ResearchQueriesSummary{contract::ids::ResearchId(4), ThreadId(5), {"one", "two"}};
  struct Case {
    const char* text;
    bool reads;
  };
  // Objects take their keys in any order and ignore unknown ones, but a repeated key fails, be it
  // the type or a field. The array form puts the type first and needs the exact number of
  // elements. Ids must be integers that fit 64 signed bits: 4.0 fails, and so does
  // 9223372036854775808, one above the maximum. Around the value only JSON's own white space may
  // stand: tabs and line ends pass, while a trailing U+3000 does not.
  const Case cases[] = {
      {R"({"researchId":4,"threadId":5,"queries":["one","two"],"type":"researchQueries"})", true},
      {R"( {"type":"researchQueries","extra":1,"researchId":4,"threadId":5,"queries":["one","two"]} )",
       true},
      {R"(["researchQueries",4,5,["one","two"]])", true},
      {R"(["researchQueries",4,5,["one","two"],6])", false},
      {R"({"type":"research_queries","researchId":4,"threadId":5,"queries":[]})", false},
      {R"({"researchId":4,"threadId":5,"queries":[]})", false},
      {R"({"type":"researchQueries","type":"researchQueries","researchId":4,"threadId":5,"queries":[]})",
       false},
      {R"({"type":"researchQueries","researchId":4,"threadId":5,"queries":["one","two"]} x)",
       false},
      {R"("researchQueries")", false},
      {R"(["researchQueries",4,5])", false},
      {R"([])", false},
      {R"({"type":"researchQueries","researchId":4,"researchId":4,"threadId":5,"queries":["one","two"]})",
       false},
      {R"({"type":null,"researchId":4,"threadId":5,"queries":["one","two"]})", false},
      {R"({"type":"researchQueries","researchId":4.0,"threadId":5,"queries":["one","two"]})",
       false},
      {R"({"type":"researchQueries","researchId":9223372036854775808,"threadId":5,"queries":[]})",
       false},
      {R"({"type":"researchQueries","researchId":4,"threadId":5,"queries":["one","two"]})"
       "\u3000",
       false},
      {"\t\n{\"type\":\"researchQueries\",\"researchId\":4,\"threadId\":5,"
       "\"queries\":[\"one\",\"two\"]}\r\n",
       true},
  };
  for (const auto& c : cases) {
    auto read = contract::from_text<ApprovalSummary>(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
    // A row that wrongly fails to read is already reported above; the second condition keeps it
    // from being dereferenced, so the remaining rows still run.
    if (c.reads && read) {
      EXPECT_EQ(*read, research) << c.text;
    }
  }
  // Each string is spliced into the JSON unquoted, so "\"3\"" arrives as a JSON string and the
  // others as numbers. 4294967296 is 2^32, one more than an unsigned 32-bit revision can hold.
  for (const char* rev : {"-1", "4294967296", "1.5", "\"3\""}) {
    const std::string text =
        std::string(R"({"type":"send","draftId":"0190a0b0-0000-7000-8000-000000000001","rev":)") +
        rev + R"(,"accountId":9,"to":[],"subject":"Hi"})";
    EXPECT_FALSE(contract::from_text<ApprovalSummary>(text)) << rev;
  }
  EXPECT_FALSE(contract::from_text<ApprovalSummary>(
      R"({"type":"send","draftId":"0190a0b0-0000-7000-8000-000000000001","rev":1,"accountId":9,"to":[]})"))
      << "a send summary without a subject";
}

TEST(ApprovalRecords, OperationInputs) {
  auto list = [](const json& input) { return contract::from_value<ApprovalListInput>(input); };
  EXPECT_TRUE(list(json::object()));
  // A choice without data may be written as its bare name or, as here, as an object with that name
  // as its one key and null as the value.
  EXPECT_EQ(list(json{{"status", {{"all", nullptr}}}})->status, ApprovalListStatus::kAll);
  // The array form is positional: status first, then kinds.
  EXPECT_EQ(list(json::array({"all", json::array({"mcp_send"})}))->kinds,
            (std::vector<ApprovalKind>{ApprovalKind::kMcpSend}));
  EXPECT_FALSE(list(json::array({"all"}))) << "arrays give every field";
  EXPECT_FALSE(list(json{{"status", "Pending"}}));
  EXPECT_FALSE(list(json{{"state", "all"}}));
  EXPECT_FALSE(list(json(nullptr)));
  // Null stands for a field not given, in arrays as in objects, but an array must still have both
  // places: two nulls read, an empty array does not. Null is no valid element inside the kinds
  // list. In the object form of a choice, a value other than null or a second key fails.
  const std::pair<json, bool> list_forms[] = {
      {json::array({nullptr, nullptr}), true},
      {json::array({"all", json::array(), 1}), false},
      {json{{"kinds", nullptr}, {"status", nullptr}}, true},
      {json{{"kinds", json::array({{{"external_write", nullptr}}})}}, true},
      {json{{"status", {{"all", 1}}}}, false},
      {json{{"status", {{"all", nullptr}, {"pending", nullptr}}}}, false},
      {json{{"kinds", json::array({"mcpSend"})}}, false},
      {json("pending"), false},
      {json{{"kinds", json::array({nullptr})}}, false},
      {json{{"status", {{"pending", nullptr}}}, {"kinds", json::array()}}, true},
      {json::array(), false},
  };
  for (const auto& [input, reads] : list_forms) {
    EXPECT_EQ(list(input).has_value(), reads) << input.dump();
  }

  auto decide = [](const json& input) { return contract::from_value<ApprovalDecideInput>(input); };
  const std::string id = ApprovalId::generate().to_string();
  EXPECT_TRUE(decide(json{{"approvalId", id}, {"decision", "reject"}, {"edit", nullptr}}));
  EXPECT_FALSE(decide(json{{"approvalId", id}}));
  EXPECT_FALSE(decide(json{{"approvalId", nullptr}, {"decision", "approve"}}));
  // The inner braces around "q" build a JSON array of one string, not a plain string, which the
  // comparison below relies on.
  auto with_edit = decide(json{{"approvalId", id},
                               {"decision", "approve"},
                               {"edit", {{"type", "researchQueries"}, {"queries", {"q"}}}}});
  // Stops the test here on failure, since the next check dereferences both the result and its
  // edit.
  ASSERT_TRUE(with_edit);
  EXPECT_EQ(std::get<ResearchQueriesEdit>(*with_edit->edit).queries,
            (std::vector<std::string>{"q"}));
}

// Nesting in stored text is bounded, counted from the summary object itself, even where the
// deep part is a key the variant ignores.
TEST(ApprovalRecords, StoredSummaryNestingLimit) {
  // The object is the first level and the brackets supply the others: nested(127) is one object
  // around 126 arrays. The brackets balance, so a refusal comes from depth and not from broken
  // syntax. Levels must be at least 1, because the count less one becomes an unsigned string
  // length.
  auto nested = [](int levels) {
    return std::string(
               R"({"type":"externalWrite","serverName":"s","tool":"t","argsPreview":"a","x":)") +
           std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(contract::from_text<ApprovalSummary>(nested(127)));
  EXPECT_FALSE(contract::from_text<ApprovalSummary>(nested(129)));
}

TEST(ApprovalRecords, RecipientsAndDecideForms) {
  // This takes reading to its edges: upper-case hex in the draft id, revision 0, the smallest
  // signed 64-bit account id and an empty subject are all accepted. The first recipient leaves out
  // its name and participant id, the second gives a null name.
  auto send = contract::from_text<ApprovalSummary>(
      R"({"type":"send","draftId":"0190A0B0-0000-7000-8000-000000000001","rev":0,)"
      R"("accountId":-9223372036854775808,"to":[{"address":"a@example.com"},)"
      R"({"address":"b@example.com","name":null,"participantId":7}],"subject":""})");
  ASSERT_TRUE(send) << send.error().message;
  const auto& to = std::get<SendSummary>(*send).to;
  // The size must hold before the elements are indexed, so this check ends the test when it fails.
  ASSERT_EQ(to.size(), 2U);
  // A key left out reads as an unset value, the same as a null.
  EXPECT_EQ(to[0].name, std::nullopt);
  EXPECT_EQ(to[0].participant_id, std::nullopt);
  EXPECT_EQ(to[1].participant_id, contract::ids::ParticipantId(7));
  EXPECT_FALSE(contract::from_text<ApprovalSummary>(
      R"({"type":"send","draftId":"0190a0b0-0000-7000-8000-000000000001","rev":0,)"
      R"("accountId":1,"to":[{"name":"A"}],"subject":""})"))
      << "a recipient without an address";

  const std::string id = ApprovalId::generate().to_string();
  // The array form is id, decision, edit, and the edit's place must be filled even when it is
  // null. Unknown keys are judged by where they stand: "note" beside the decision makes the input
  // fail, while "why" inside the edit is ignored. An edit in array form gives its type and then
  // its queries. A decision written as an object needs null as its value, so an empty object there
  // fails.
  const std::pair<json, bool> cases[] = {
      {json::array({id, "approve", nullptr}), true},
      {json::array({id, "approve"}), false},
      {json::array({id, "approve", nullptr, nullptr}), false},
      {json::array({id, {{"reject", nullptr}}, json::array({"researchQueries", {"q"}})}), true},
      {json{{"approvalId", id}, {"decision", "approved"}}, false},
      {json{{"approvalId", id}, {"decision", "approve"}, {"note", 1}}, false},
      {json{{"approvalId", id},
            {"decision", "approve"},
            {"edit", {{"queries", {"q"}}, {"type", "researchQueries"}, {"why", 1}}}},
       true},
      {json{{"approvalId", id}, {"decision", "approve"}, {"edit", {{"type", "ResearchQueries"}}}},
       false},
      {json("approve"), false},
      {json{{"approvalId", id}, {"decision", nullptr}}, false},
      {json::array({nullptr, "approve", nullptr}), false},
      {json{{"approvalId", id}, {"decision", "approve"}, {"edit", {{"type", "researchQueries"}}}},
       false},
      {json{{"approvalId", id}, {"decision", "approve"}, {"edit", json::array()}}, false},
      {json{{"approvalId", id}, {"decision", {{"approve", json::object()}}}}, false},
  };
  for (const auto& [input, reads] : cases) {
    EXPECT_EQ(contract::from_value<ApprovalDecideInput>(input).has_value(), reads) << input.dump();
  }
}

TEST(ApprovalRecords, InfoJsonWritesNullsAndEmptyLists) {
  // Only the id, caller and summary are set, so the first round of checks shows how the defaults
  // of a row are written.
  ApprovalRow row;
  row.id = ApprovalId::generate();
  row.caller = "system";
  row.summary = ExternalWriteSummary{"s", "t", "a"};
  auto shown = contract::to_value(approval::info(row));
  ASSERT_TRUE(shown);
  EXPECT_TRUE((*shown)["decidedAt"].is_null());
  // The row holds at most one account id but is shown with a list: empty when unset, one element
  // once it is set below.
  EXPECT_EQ((*shown)["accountIds"], json::array());
  EXPECT_EQ((*shown)["requester"],
            (json{{"origin", "system"}, {"name", nullptr}, {"mcpClientId", nullptr}}));
  EXPECT_EQ((*shown)["payloadHash"], std::string(64, '0'));
  EXPECT_EQ((*shown)["status"], "pending");

  // These bytes check that each one gives two lower-case digits with its leading zero kept: 0x0f
  // becomes "0f". Indexes 2 to 30 stay zero, 29 bytes or 58 digits, and with "0fa0" and "ff" that
  // makes 64.
  row.payload_hash[0] = 0x0f;
  row.payload_hash[1] = 0xa0;
  row.payload_hash[31] = 0xff;
  row.account_id = AccountId(4);
  row.decided_at = 9;
  shown = contract::to_value(approval::info(row));
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["payloadHash"], "0fa0" + std::string(58, '0') + "ff");
  EXPECT_EQ((*shown)["accountIds"], json::array({4}));
  EXPECT_EQ((*shown)["decidedAt"], 9);
  EXPECT_EQ(
      (*shown)["summary"],
      (json{{"type", "externalWrite"}, {"serverName", "s"}, {"tool", "t"}, {"argsPreview", "a"}}));
}

// Damaged bytes in a query read as everywhere else: each maximal ill-formed sequence is one
// character and none is white space, so an overlong-encoded space is not blank and a lead
// byte never swallows the bytes after it into one character.
TEST(ApprovalRecords, QueryLimitsReadDamagedBytesAsOtherTextReaders) {
  // After the lead byte E0, UTF-8 allows only A0 to BF, so 80 cannot continue it and each pair
  // counts as two characters. Counted as one per pair, 101 pairs would come out below the 200
  // characters accepted in the next string, and the refusal expected here would not happen.
  std::string lone_leads;
  for (int i = 0; i < 101; ++i) lone_leads += "\xE0\x80";  // 202 characters, not 101
  std::string short_leads;
  for (int i = 0; i < 100; ++i) short_leads += "\xE0\x80";  // 200 characters
  // C0 A0 and E0 80 A0 would both decode to U+0020 if overlong forms were allowed. The third row
  // is a plain space followed by a well-formed U+2003, which is real white space, so that query is
  // blank and refused.
  const std::pair<std::string, bool> cases[] = {
      {"\xC0\xA0", true},      // an overlong space is a damaged byte pair, not blank
      {"\xE0\x80\xA0", true},  // the same in three bytes
      {" \xE2\x80\x83", false}, {short_leads, true}, {lone_leads, false},
  };
  for (const auto& [query, valid] : cases) {
    // The query is printed through PrintToString because its raw bytes may not be valid text in a
    // failure message.
    EXPECT_EQ(approval::research_queries_valid({query}), valid) << ::testing::PrintToString(query);
  }
}

}  // namespace
}  // namespace orvel::kernel
