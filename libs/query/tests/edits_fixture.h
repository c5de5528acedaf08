// The fixture of the view and saved-search edit tests: the query fixture's mailbox with a
// real actions service whose effect registry holds this library's effects, so that edits
// are journaled and undone the way the running system does it, a prompt view's answers
// dropped by the classifier's own rows as the runtime wires them.
#pragma once

#include <asio/io_context.hpp>

#include "fixture.h"
#include "orvel/actions/actions.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/query/effects.h"
#include "orvel/store/error.h"
#include "orvel/triage/sorting.h"

namespace orvel::query::testing {

class EditsTest : public QueryTest {
 protected:
  EditsTest() : EditsTest(std::make_shared<kernel::ManualClock>(kNow)) {}
  explicit EditsTest(std::shared_ptr<kernel::ManualClock> clock)
      : QueryTest(false, store::kDefaultBusyTimeout, [clock] { return clock->now(); }),
        clock_(std::move(clock)) {
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    effects::register_effects(*registry_, answers_);
    actions::ActionsDeps deps;
    deps.effects = registry_;
    deps.timers = kernel_.due;
    deps.clock = clock_;
    actions_ = std::make_shared<actions::Actions>(deps);
  }

  // One write transaction running `f`; an error rolls it back.
  template <class F>
  auto in_tx(F&& f) {
    using R = std::invoke_result_t<F&, store::WriteTx&>;
    std::optional<R> out;
    auto done = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      out.emplace(f(tx));
      if (!out->has_value()) return std::unexpected(store::StoreError::query("rolled back"));
      return {};
    });
    EXPECT_TRUE(out.has_value());
    if (!done && out && out->has_value()) ADD_FAILURE() << done.error().display();
    return std::move(*out);
  }

  ApiResult<contract::actions::ActionResult> apply(contract::actions::ActionKind kind,
                                                   const kernel::Caller& caller) {
    contract::actions::ActionRequest request;
    request.kind = std::move(kind);
    request.target = contract::actions::target::None{};
    return in_tx([&](store::WriteTx& tx) { return actions_->apply(tx, caller, request); });
  }
  ApiResult<contract::actions::ActionResult> edit_view(contract::types::query::ViewEdit edit) {
    return apply(contract::actions::kind::ViewEdit{std::move(edit)}, kernel::Caller::ui("main"));
  }
  ApiResult<contract::actions::ActionResult> edit_saved(
      contract::types::query::SavedSearchEdit edit,
      const kernel::Caller& caller = kernel::Caller::ui("main")) {
    return apply(contract::actions::kind::SavedSearchEdit{std::move(edit)}, caller);
  }
  ApiResult<contract::actions::UndoResult> undo(const contract::ids::ActionId& action) {
    return in_tx(
        [&](store::WriteTx& tx) { return actions_->undo(tx, kernel::Caller::ui("main"), action); });
  }

  std::int64_t journal_rows() { return count("SELECT COUNT(*) FROM action"); }
  std::int64_t effects_of(const contract::ids::ActionId& action) {
    return count("SELECT COUNT(*) FROM action_effect WHERE action_id = '" + action.to_string() +
                 "'");
  }

  std::shared_ptr<kernel::ManualClock> clock_;
  std::shared_ptr<kernel::EffectRegistry> registry_ = std::make_shared<kernel::EffectRegistry>();
  std::shared_ptr<kernel::ViewAnswers> answers_ =
      std::make_shared<triage::sorting::ViewAnswerRows>();
  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;
  std::shared_ptr<actions::Actions> actions_;
};

}  // namespace orvel::query::testing
