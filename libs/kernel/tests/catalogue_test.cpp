// The operation catalogue checked as a whole.
#include <nlohmann/json.hpp>

#include "orvel/kernel/catalogue.h"

#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

// Each row against the rules every operation obeys, so a mistyped row fails here.
TEST(Catalogue, EveryRowFollowsTheRules) {
  // regex_match has to cover the whole string. A name needs at least two dotted parts, each
  // starting with a lower-case letter: thread.loadHistory passes, while Thread.list or a bare
  // thread would not.
  const std::regex op_name(R"([a-z][A-Za-z0-9]*(\.[a-z][A-Za-z0-9]*)+)");
  const std::regex owner(R"(WP-[0-9]{2})");
  // Lower-case words joined by single underscores, without digits: list_threads passes,
  // list__threads does not.
  const std::regex tool_name(R"([a-z]+(_[a-z]+)*)");
  // The union of the known bits. Masking a row with its complement below leaves only bits that
  // have no name here, so a new caller kind or flag must be added to these unions too.
  const std::uint8_t all_callers =
      caller_bits::kUi | caller_bits::kMcp | caller_bits::kWorkflow | caller_bits::kSystem;
  const std::uint8_t all_flags =
      catalogue::kMainOnly | catalogue::kAccountCheck | catalogue::kOutbound;
  std::set<std::string_view> names, tools;
  for (const auto& row : catalogue::rows()) {
    SCOPED_TRACE(std::string(row.name));
    std::string name(row.name);
    EXPECT_TRUE(std::regex_match(name, op_name));
    // insert() reports false in second when the name is already in the set, which is how a
    // duplicate shows.
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name";
    EXPECT_TRUE(std::regex_match(std::string(row.owner), owner)) << row.owner;
    EXPECT_NE(row.callers, 0);
    EXPECT_EQ(row.callers & ~all_callers, 0);
    EXPECT_EQ(row.flags & ~all_flags, 0);
    // kAdmin and kStream serve as upper bounds, so an enumerator placed after either of them fails
    // here until the bound moves.
    EXPECT_LE(static_cast<int>(row.scope), static_cast<int>(Scope::kAdmin));
    EXPECT_LE(static_cast<int>(row.kind), static_cast<int>(OpKind::kStream));
    if (row.mcp_tool.empty()) {
      EXPECT_EQ(row.mcp_kind, 0) << "a tool kind without a tool";
    } else {
      EXPECT_TRUE(std::regex_match(std::string(row.mcp_tool), tool_name)) << row.mcp_tool;
      EXPECT_TRUE(tools.insert(row.mcp_tool).second) << "duplicate tool " << row.mcp_tool;
      // One direction only: a tool needs the MCP caller bit, but a row may carry that bit without
      // naming a tool.
      EXPECT_NE(row.callers & caller_bits::kMcp, 0) << "a tool MCP clients may not call";
    }
    if (row.flags & catalogue::kOutbound) {
      EXPECT_EQ(row.kind, OpKind::kCommand) << "outbound ops are commands";
      EXPECT_EQ(row.scope, Scope::kSend) << "outbound ops need the send scope";
    }
    if (row.flags & catalogue::kMainOnly) {
      EXPECT_EQ(row.callers & (caller_bits::kMcp | caller_bits::kWorkflow), 0)
          << "main-window ops are not for outside callers";
    }
    // Rebuilds the specification from the name and compares it with the row, so the packed flags
    // and the separate booleans cannot drift apart. The ASSERT protects the dereferences after it.
    auto spec = catalogue::spec(row.name);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->streaming, row.kind == OpKind::kStream);
    EXPECT_EQ(spec->outbound, (row.flags & catalogue::kOutbound) != 0);
    EXPECT_EQ(spec->main_only, (row.flags & catalogue::kMainOnly) != 0);
    EXPECT_EQ(spec->account_check, (row.flags & catalogue::kAccountCheck) != 0);
  }
  EXPECT_EQ(catalogue::find("no.such"), nullptr);
}

TEST(Catalogue, RowsSortedByNameBytes) {
  auto rows = catalogue::rows();
  // Strictly less, so equal neighbours fail as well as misplaced ones. Starting at 1 keeps rows[i
  // - 1] in range and skips the loop for an empty or single-row table.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name);
}

// ElementsAre wants exactly these entries, so a second outbound operation or a second tool of kind
// 1 fails. The tool count is fixed too and has to be raised whenever a tool is added.
TEST(Catalogue, OnlyDraftSendIsOutboundAndOnlyItsToolHasKindOne) {
  std::vector<std::string_view> outbound, kind_one, tools;
  for (const auto& row : catalogue::rows()) {
    if (row.flags & catalogue::kOutbound) outbound.push_back(row.name);
    if (row.mcp_kind == 1) kind_one.push_back(row.mcp_tool);
    if (!row.mcp_tool.empty()) tools.push_back(row.mcp_tool);
  }
  EXPECT_THAT(outbound, ::testing::ElementsAre("draft.send"));
  EXPECT_THAT(kind_one, ::testing::ElementsAre("request_send"));
  EXPECT_EQ(tools.size(), 15u);
}

// The eight bytes are compared with literals, so a change in the layout or in one of these rows
// shows up even when the code that packs them still agrees with itself.
TEST(Catalogue, PackedFormsOfTellingRows) {
  using Bytes = std::array<std::uint8_t, 8>;
  EXPECT_EQ(catalogue::spec("approval.list")->packed(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(catalogue::spec("approval.decide")->packed(), (Bytes{1, 3, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(catalogue::spec("draft.send")->packed(), (Bytes{0x0b, 3, 1, 0, 1, 1, 0, 0}));
  auto stream = catalogue::spec("view.preview");
  EXPECT_TRUE(stream->streaming);
  EXPECT_TRUE(stream->main_only);
  // Vector equality includes order, so the topics must come out in this sequence, not merely as
  // the same set.
  EXPECT_EQ(catalogue::spec("approval.decide")->writes,
            (std::vector<Topic>{Topic::kOutbox, Topic::kFlow, Topic::kApproval}));
  EXPECT_EQ(catalogue::spec("approval.list")->reads, (std::vector<Topic>{Topic::kApproval}));
  EXPECT_EQ(catalogue::spec("thread.list")->mcp, (McpTool{"list_threads", 0}));
  EXPECT_FALSE(catalogue::spec("thread.print")->mcp.has_value());
  // Lookup is exact: another letter case or a trailing space finds nothing instead of being
  // normalised.
  EXPECT_FALSE(catalogue::spec("Thread.list").has_value());
  EXPECT_FALSE(catalogue::spec("thread.list ").has_value());
}

// An owner's row gives the description and the exact topics, the catalogue the rest; a name
// missing from the owner's table or from the catalogue stops start-up.
TEST(CatalogueDeathTest, OwnedSpecJoinsTheOwnersRowWithTheCatalogue) {
  // The number after each topic list says how many of its entries count. The last row is there
  // only to have an owner's name that the catalogue does not know.
  constexpr auto kOwnRows = std::to_array<catalogue::OwnRow>({
      {"approval.list", {}, 0, {Topic::kThread}, 1, " Pending approvals."},
      {"approval.decide", {Topic::kApproval, Topic::kFlow}, 2, {}, 0, " Decides one."},
      {"no.such", {}, 0, {}, 0, " Not catalogued."},
  });
  const auto list = catalogue::spec_of(kOwnRows, "approval.list");
  EXPECT_EQ(list.name, "approval.list");
  EXPECT_EQ(list.description, " Pending approvals.");
  EXPECT_TRUE(list.reads.empty()) << "an owner's empty list is exact, not the catalogue's own";
  EXPECT_EQ(list.writes, std::vector<Topic>{Topic::kThread});
  // The topics differ from the catalogue's here (its reads hold kApproval, these are empty) and
  // the packed bytes still match: the topic lists are not part of the packed form.
  EXPECT_EQ(list.packed(), catalogue::spec("approval.list")->packed());
  const auto decide = catalogue::spec_of(kOwnRows, "approval.decide");
  EXPECT_EQ(decide.reads, (std::vector<Topic>{Topic::kApproval, Topic::kFlow}));
  EXPECT_TRUE(decide.writes.empty());
  EXPECT_EQ(decide.packed(), catalogue::spec("approval.decide")->packed());
  EXPECT_EQ(decide.owner, catalogue::find("approval.decide")->owner);
  // Two different gaps: thread.list is catalogued but absent from kOwnRows, no.such is in kOwnRows
  // but not catalogued. The empty pattern accepts whatever is printed, so only the death itself is
  // checked.
  EXPECT_DEATH((void)catalogue::spec_of(kOwnRows, "thread.list"), "");
  EXPECT_DEATH((void)catalogue::spec_of(kOwnRows, "no.such"), "");
}

// An owner's lists are kept whole and in the owner's order, up to every topic there is.
TEST(Catalogue, AnOwnersRowKeepsEveryTopicInItsOwnOrder) {
  constexpr catalogue::OwnRow kRow = {
      "action.apply",
      {Topic::kApproval, Topic::kKnowledge, Topic::kSync, Topic::kMcp, Topic::kFlow, Topic::kLlm,
       Topic::kSetting, Topic::kContact, Topic::kView, Topic::kSuggestion, Topic::kOutbox,
       Topic::kDraft, Topic::kAccount, Topic::kLabel, Topic::kMessage, Topic::kThread},
      16,
      {Topic::kOutbox, Topic::kThread},
      2,
      " Applies one action."};
  const auto spec = catalogue::spec_of(kRow);
  ASSERT_EQ(spec.reads.size(), 16u);
  // Compared one by one so that a failure names the position. The list is deliberately in mixed
  // order, which would expose any sorting on the way.
  for (std::size_t i = 0; i < spec.reads.size(); ++i) {
    EXPECT_EQ(spec.reads[i], kRow.reads[i]) << i;
  }
  EXPECT_EQ(spec.writes, (std::vector<Topic>{Topic::kOutbox, Topic::kThread}));
  EXPECT_EQ(spec.packed(), catalogue::spec("action.apply")->packed());
}

}  // namespace
}  // namespace orvel::kernel
