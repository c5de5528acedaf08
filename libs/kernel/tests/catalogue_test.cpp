// The operation catalogue checked as a whole.
#include <nlohmann/json.hpp>

#include "orvel/kernel/catalogue.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

TEST(Catalogue, CountsPerOwnerAddUp) {
  std::map<std::string, int> per_owner;
  std::set<std::string_view> names;
  for (const auto& row : catalogue::rows()) {
    ++per_owner[std::string(row.owner)];
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
  const std::map<std::string, int> expected = {
      {"WP-07", 2},  {"WP-09", 10}, {"WP-10", 31}, {"WP-11", 13}, {"WP-12", 13},
      {"WP-13", 19}, {"WP-14", 39}, {"WP-15", 17}, {"WP-16", 21}, {"WP-17", 25},
      {"WP-18", 9},  {"WP-19", 31}, {"WP-20", 14}};
  EXPECT_EQ(per_owner, expected);
  EXPECT_EQ(catalogue::rows().size(), 244u);
}

TEST(Catalogue, RowsSortedByNameBytes) {
  auto rows = catalogue::rows();
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name);
}

TEST(Catalogue, OnlyDraftSendIsOutboundAndOnlyItsToolHasKindOne) {
  std::vector<std::string_view> outbound, kind_one, tools;
  for (const auto& row : catalogue::rows()) {
    if (row.flags & catalogue::kOutbound) outbound.push_back(row.name);
    if (row.mcp_kind == 1) kind_one.push_back(row.mcp_tool);
    if (!row.mcp_tool.empty()) tools.push_back(row.mcp_tool);
  }
  EXPECT_THAT(outbound, testing::ElementsAre("draft.send"));
  EXPECT_THAT(kind_one, testing::ElementsAre("request_send"));
  EXPECT_EQ(tools.size(), 15u);
}

TEST(Catalogue, PackedFormsOfTellingRows) {
  using Bytes = std::array<std::uint8_t, 8>;
  EXPECT_EQ(catalogue::spec("approval.list")->packed(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(catalogue::spec("approval.decide")->packed(), (Bytes{1, 3, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(catalogue::spec("draft.send")->packed(), (Bytes{0x0b, 3, 1, 0, 1, 1, 0, 0}));
  auto stream = catalogue::spec("view.preview");
  EXPECT_TRUE(stream->streaming);
  EXPECT_TRUE(stream->main_only);
  EXPECT_EQ(catalogue::spec("approval.decide")->writes,
            (std::vector<Topic>{Topic::kOutbox, Topic::kFlow, Topic::kApproval}));
  EXPECT_EQ(catalogue::spec("approval.list")->reads, (std::vector<Topic>{Topic::kApproval}));
  EXPECT_EQ(catalogue::spec("thread.list")->mcp, (McpTool{"list_threads", 0}));
  EXPECT_FALSE(catalogue::spec("thread.print")->mcp.has_value());
  EXPECT_FALSE(catalogue::spec("Thread.list").has_value());
  EXPECT_FALSE(catalogue::spec("thread.list ").has_value());
}

}  // namespace
}  // namespace orvel::kernel
