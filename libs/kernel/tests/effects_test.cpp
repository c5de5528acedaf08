// The effect registry (hook order, kinds left without an effect, revert writers) and the
// outcome hook fan-out, run inside real write transactions.
#include "test_support.h"

#include "orvel/kernel/effects.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

#include <set>

namespace orvel::kernel {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using testing_support::ApiErrorIs;
using Tag = ActionKindTag;

// Each test builds a fresh registry, fills it under chosen registrar names and compares what it
// reports with an exact list. The effect tests never run a hook or a revert writer; they look at
// stored names, kinds and function pointers. The outcome tests do run their hooks: recording hooks
// append to one list of calls shared through the fixture, so that list shows both the order of the
// fan-out and the point where it stopped.
std::vector<std::string> registrars(std::span<const EffectHook> hooks) {
  std::vector<std::string> out;
  for (const auto& hook : hooks) out.push_back(hook.registrar);
  return out;
}

// The body never runs in these tests. Hooks are told apart by registrar name, so one do-nothing
// function serves for all of them.
EffectFn no_op_effect() {
  return [](store::WriteTx&, const actions::EffectCtx&, const actions::ResolvedTarget&,
            const ActionKind&, kernel::EffectLog&) { return std::expected<void, ApiError>(); };
}

// Shares its signature with revert_view but is a separate function, so the lookup test can tell by
// address which writer it got back.
std::expected<void, ApiError> revert_setting(store::WriteTx&, std::string_view, std::string_view,
                                             std::optional<std::string_view>) {
  return {};
}
std::expected<void, ApiError> revert_view(store::WriteTx&, std::string_view, std::string_view,
                                          std::optional<std::string_view>) {
  return {};
}

TEST(EffectRegistry, HooksKeepRegistrationOrderPerKind) {
  EffectRegistry registry;
  registry.add_hook(Tag::kSavedSearchEdit, "orvel-query", no_op_effect());
  registry.add_hook(Tag::kKnowledgeUpsert, "flows", no_op_effect());
  registry.add_hook(Tag::kSavedSearchEdit, "runtime", no_op_effect());
  registry.add_hook(Tag::kSavedSearchEdit, "orvel-query", no_op_effect());  // again: kept

  // The "flows" hook was added between these but belongs to another kind, so it must not appear
  // here or shift the order.
  EXPECT_EQ(registrars(registry.hooks(Tag::kSavedSearchEdit)),
            (std::vector<std::string>{"orvel-query", "runtime", "orvel-query"}));
  EXPECT_EQ(registrars(registry.hooks(Tag::kKnowledgeUpsert)), std::vector<std::string>{"flows"});
  // A kind that was never hooked gives an empty span, not an error.
  EXPECT_TRUE(registry.hooks(Tag::kArchive).empty());
}

TEST(EffectRegistry, UnhandledListsKindsWithNeitherAMarkNorAHook) {
  EffectRegistry registry;
  // The literal pins the size of the list: adding or removing a kind fails here until the number
  // is changed, which the comparison with kActionKindCount alone would not catch.
  EXPECT_EQ(registry.unhandled().size(), 53u) << "every kind of the shared list, none handled";
  EXPECT_EQ(registry.unhandled().size(), kActionKindCount);

  // Every kind handled one way or the other, except three.
  const std::set<Tag> left = {Tag::kArchive, Tag::kRsvp, Tag::kDeleteForever};
  // The cast relies on the tags being numbered from 0 to kActionKindCount - 1 without gaps.
  for (std::size_t i = 0; i < kActionKindCount; ++i) {
    const auto kind = static_cast<Tag>(i);
    if (left.contains(kind)) continue;
    // Parity only splits the kinds between the two ways of being handled, so both are exercised
    // across the list.
    if (i % 2 == 0) {
      registry.mark_no_effect(kind);
    } else {
      registry.add_hook(kind, "runtime", no_op_effect());
    }
  }
  registry.mark_no_effect(Tag::kTrash);  // marked in the loop already: twice is harmless
  registry.mark_no_effect(Tag::kStar);
  registry.add_hook(Tag::kStar, "triage", no_op_effect());  // marked and hooked: handled
  // Compared as a vector, so the order of the result is checked as well as its contents.
  EXPECT_EQ(registry.unhandled(),
            (std::vector<Tag>{Tag::kArchive, Tag::kRsvp, Tag::kDeleteForever}));

  // One leftover gets a hook and another a mark. Either is enough to take a kind off the list,
  // which shrinks from three entries to one.
  registry.add_hook(Tag::kRsvp, "runtime", no_op_effect());
  registry.mark_no_effect(Tag::kDeleteForever);
  EXPECT_EQ(registry.unhandled(), std::vector<Tag>{Tag::kArchive});
}

TEST(EffectRegistry, RevertWritersAreFoundByEntityAndListedInByteOrder) {
  EffectRegistry registry;
  // Registered out of order on purpose, so the sorted result below cannot come from insertion
  // order.
  registry.register_revert("view_def", "orvel-query", revert_view);
  registry.register_revert("setting", "runtime", revert_setting);
  registry.register_revert("\xC3\xA9tat", "flows", revert_setting);  // "état": after every ASCII
  registry.register_revert("Setting", "people", revert_setting);
  registry.register_revert("saved_search", "orvel-query", revert_setting);

  // Upper case sorts before lower case ('S' is 0x53, 's' is 0x73), and "saved_search" precedes
  // "setting" because 'a' is below 'e'. The lead byte 0xC3 comes last only if bytes compare as
  // unsigned.
  EXPECT_EQ(
      registry.revert_entities(),
      (std::vector<std::string>{"Setting", "saved_search", "setting", "view_def", "\xC3\xA9tat"}));
  using Writer = std::expected<void, ApiError> (*)(
      store::WriteTx&, std::string_view, std::string_view, std::optional<std::string_view>);
  const RevertFn* view = registry.revert_writer("view_def");
  ASSERT_NE(view, nullptr);
  // target() gives null unless the stored callable has exactly the type Writer, so this must hold
  // before the dereference below.
  ASSERT_NE(view->target<Writer>(), nullptr);
  EXPECT_EQ(*view->target<Writer>(), &revert_view);
  // A prefix of a registered name finds nothing: the match is on the whole entity.
  EXPECT_EQ(registry.revert_writer("view"), nullptr);
  // Case counts: "Setting" and "setting" were registered as two entities without a clash.
  EXPECT_NE(registry.revert_writer("Setting"), nullptr);
}

TEST(EffectRegistryDeathTest, SecondRevertWriterForAnEntityStopsStartUp) {
  // This style runs the death test in a newly executed process instead of carrying on in a plain
  // fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The registry lives inside the statement, so only the child process sees it. The pattern is a
  // regular expression, hence the escaped parentheses, and expects the first registrar before the
  // second.
  EXPECT_DEATH(
      {
        EffectRegistry registry;
        registry.register_revert("setting", "runtime", revert_setting);
        registry.register_revert("setting", "flows", revert_view);
      },
      "revert writer for setting registered twice \\(runtime, flows\\)");
}

// Records every call under its name; fails the calls named in `fail`.
struct RecordingHooks final : OutcomeHooks {
  RecordingHooks(std::string name, std::vector<std::string>* calls, std::set<std::string> fail)
      : name_(std::move(name)), calls_(calls), fail_(std::move(fail)) {}

  std::expected<void, ApiError> on_classified(store::WriteTx&, MessageId,
                                              const ClassificationOutcome&) override {
    return record("classified");
  }
  std::expected<void, ApiError> on_sent(store::WriteTx&, OutboxId,
                                        std::optional<MessageId>) override {
    return record("sent");
  }
  std::expected<void, ApiError> on_track_expired(store::WriteTx&, ThreadId) override {
    return record("track_expired");
  }

 private:
  std::expected<void, ApiError> record(const std::string& call) {
    // Recorded before the failure check, so a failing call still shows up in the list.
    calls_->push_back(name_ + "." + call);
    // The hook's own name is the message, which lets a test see whose failure came back.
    if (fail_.contains(call)) return std::unexpected(ApiError(ErrorCode::kConflict, name_));
    return {};
  }
  std::string name_;
  // Borrowed, not owned: the list must outlive the hooks.
  std::vector<std::string>* calls_;
  std::set<std::string> fail_;
};

// Overrides nothing: every call succeeds by default.
struct SilentHooks final : OutcomeHooks {};

struct OutcomeHooksTest : testing_support::KernelFixture {
  std::vector<std::string> calls;
  // Declared after the list so that it is destroyed first, while the pointers its hooks hold are
  // still valid.
  OutcomeHookRegistry registry;

  // The name serves both as registrar and as prefix of the recorded calls. Entries of fail must be
  // "classified", "sent" or "track_expired" to have an effect.
  void add(const std::string& name, std::set<std::string> fail = {}) {
    registry.add(name, std::make_shared<RecordingHooks>(name, &calls, std::move(fail)));
  }
  // Fires all three outcomes in one real write transaction; the first failure ends it.
  std::expected<void, ApiError> fire_all() {
    return tx<void>([&](store::WriteTx& t) -> std::expected<void, ApiError> {
      ORVEL_TRY_VOID(registry.on_classified(t, MessageId(7), ClassificationOutcome{}));
      ORVEL_TRY_VOID(registry.on_sent(t, OutboxId(), MessageId(8)));
      return registry.on_track_expired(t, ThreadId(9));
    });
  }
};

TEST_F(OutcomeHooksTest, EmptyRegistryAndSilentHooksSucceed) {
  EXPECT_THAT(fire_all(), IsOk());
  registry.add("assist", std::make_shared<SilentHooks>());
  EXPECT_THAT(fire_all(), IsOk());
}

TEST_F(OutcomeHooksTest, EachCallReachesEveryHookInRegistrationOrder) {
  add("compose");
  registry.add("silent", std::make_shared<SilentHooks>());
  add("flows");
  ASSERT_THAT(fire_all(), IsOk());
  // One outcome reaches all hooks before the next is fired. The silent hook in the middle leaves
  // no entry and does not break the chain.
  EXPECT_EQ(calls, (std::vector<std::string>{"compose.classified", "flows.classified",
                                             "compose.sent", "flows.sent", "compose.track_expired",
                                             "flows.track_expired"}));
}

TEST_F(OutcomeHooksTest, FanOutStopsAtTheFirstFailure) {
  add("compose");
  add("flows", {"sent"});
  add("assist");
  EXPECT_THAT(fire_all(), ErrorIs(ApiErrorIs(ErrorCode::kConflict, "flows")));
  // All three hooks see the first outcome. On the second, "flows" fails after "compose", so
  // "assist" is not called for it and the third outcome is never fired: 3 + 2 = 5 entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"compose.classified", "flows.classified",
                                             "assist.classified", "compose.sent", "flows.sent"}));
}

}  // namespace
}  // namespace orvel::kernel
