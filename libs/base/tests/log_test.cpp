// The log facade: records keep target, message and fields apart on their way through
// spdlog; levels filter; the capture puts the previous logger back.
#include "orvel/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "orvel/testing/log_capture.h"

namespace orvel::log {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

TEST(Log, FieldsReachTheSinkSeparately) {
  orvel::testing::LogCapture capture;
  warn("orvel_kernel::dispatcher", "slow query operation", {{"op", "thread.list"}, {"ms", 1500}});
  error("orvel_store::db", "tricky \"text\" = {}", {{"a b", "x=1 \"y\"\n"}, {"ok", false}});

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (Record{Level::kWarn,
                                "orvel_kernel::dispatcher",
                                "slow query operation",
                                {{"op", "thread.list"}, {"ms", "1500"}}}));
  EXPECT_EQ(records[1].level, Level::kError);
  EXPECT_EQ(records[1].message, "tricky \"text\" = {}");
  EXPECT_THAT(records[1].fields, ElementsAre(Field{"a b", "x=1 \"y\"\n"}, Field{"ok", "false"}));
  EXPECT_THAT(records[0].field("ms"), Optional(std::string("1500")));
  EXPECT_EQ(capture.line("slow query"),
            "warning orvel_kernel::dispatcher slow query operation op=thread.list ms=1500");
}

TEST(Log, EncodeAndDecodeAreInverse) {
  Record record{Level::kInfo, "t", "m", {{"z", "1"}, {"a", "2"}}};
  auto text = encode(record);
  EXPECT_EQ(text, R"({"target":"t","message":"m","fields":{"z":"1","a":"2"}})");
  EXPECT_THAT(decode(Level::kInfo, text), Optional(record));
  for (const char* foreign :
       {"plain text", "{}", R"({"target":"t","message":"m","fields":[]})",
        R"({"target":1,"message":"m","fields":{}})",
        R"({"target":"t","message":"m","fields":{},"spans":[]})",
        R"({"target":"t","message":"m","fields":{},"spans":{}})",
        R"({"target":"t","message":"m","fields":{},"spans":[{"name":"s","fields":{}}]})",
        R"({"target":"t","message":"m","fields":{},"spans":[{"name":1,"target":"t","fields":{}}]})",
        R"({"target":"t","message":"m","fields":{},"other":[]})"}) {
    EXPECT_FALSE(decode(Level::kInfo, foreign).has_value()) << foreign;
  }
}

TEST(Log, SpansTravelWithTheirRecord) {
  Record record{Level::kInfo, "t", "m", {{"a", 1}}};
  record.spans = {{"outer", "t::o", {{"account", 5}}}, {"inner", "t::i", {{"ok", true}}}};
  auto text = encode(record);
  EXPECT_EQ(text, R"({"target":"t","message":"m","fields":{"a":1},"spans":[)"
                  R"({"name":"outer","target":"t::o","fields":{"account":5}},)"
                  R"({"name":"inner","target":"t::i","fields":{"ok":true}}]})");
  auto back = decode(Level::kInfo, text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);
  EXPECT_EQ(back->spans[0].fields[0].kind, Field::Kind::kInteger);
}

// The spans a record carries are those open on its own thread when it is written.
TEST(LogSpan, RecordsCarryTheSpansOpenAroundThem) {
  orvel::testing::LogCapture capture;
  const SpanRecord outer{"outer", "orvel_test::a", {{"account", 5}}};
  const SpanRecord inner{"inner", "orvel_test::b", {}};
  info("t", "before");
  {
    const Span a(outer.name, outer.target, {{"account", 5}});
    info("t", "in one");
    {
      const Span b(inner.name, inner.target);
      info("t", "in two");
      std::thread([] { info("t", "other thread"); }).join();
    }
    info("t", "back in one");
  }
  info("t", "after");

  struct Case {
    const char* message;
    std::vector<SpanRecord> spans;
  };
  const Case cases[] = {
      {"before", {}},       {"in one", {outer}},      {"in two", {outer, inner}},
      {"other thread", {}}, {"back in one", {outer}}, {"after", {}},
  };
  for (const auto& c : cases) {
    auto record = capture.find(c.message);
    ASSERT_TRUE(record.has_value()) << c.message;
    EXPECT_EQ(record->spans, c.spans) << c.message;
  }
  EXPECT_TRUE(open_spans().empty());
}

TEST(LogSpan, ChainCarriedToAHelperThread) {
  orvel::testing::LogCapture capture;
  EXPECT_TRUE(SpanChain::here().empty());
  std::optional<SpanChain> chain;
  {
    const Span pass("pass", "t", {{"n", 1}});
    chain = SpanChain::here();
  }
  // The chain keeps the span's data after the span itself was left.
  std::thread([&] {
    const SpanChain::Enter enter(*chain);
    const Span step("step", "t");
    info("t", "helper");
  }).join();
  info("t", "here");
  const std::vector<SpanRecord> both = {{"pass", "t", {{"n", 1}}}, {"step", "t", {}}};
  EXPECT_EQ(capture.find("helper")->spans, both);
  EXPECT_TRUE(capture.find("here")->spans.empty());
}

TEST(Log, IntegerAndBooleanFieldsKeepTheirJsonType) {
  Record record{Level::kInfo, "t", "m", {{"n", -12}, {"ok", true}, {"s", "7"}}};
  auto text = encode(record);
  EXPECT_EQ(text, R"({"target":"t","message":"m","fields":{"n":-12,"ok":true,"s":"7"}})");
  auto back = decode(Level::kInfo, text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);
  EXPECT_EQ(back->fields[0].kind, Field::Kind::kInteger);
  EXPECT_EQ(back->fields[1].kind, Field::Kind::kBool);
  EXPECT_EQ(back->fields[2].kind, Field::Kind::kText);
}

TEST(Log, LevelsBelowTheLoggersAreDropped) {
  orvel::testing::LogCapture capture(Level::kWarn);
  EXPECT_FALSE(enabled(Level::kInfo));
  EXPECT_TRUE(enabled(Level::kWarn));
  EXPECT_TRUE(enabled(Level::kError));
  trace("t", "trace");
  debug("t", "debug");
  info("t", "info");
  warn("t", "warn");
  error("t", "error");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "warn");
  EXPECT_EQ(records[1].message, "error");
}

TEST(Log, CaptureRestoresThePreviousLogger) {
  orvel::testing::LogCapture outer;
  {
    orvel::testing::LogCapture inner(Level::kError);
    info("t", "inner");
    std::thread([] { error("t", "from another thread"); }).join();
    EXPECT_EQ(inner.records().size(), 1u);
  }
  info("t", "outer");
  auto records = outer.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "outer");
  EXPECT_TRUE(enabled(Level::kTrace));
}

}  // namespace
}  // namespace orvel::log
