/*
 * Turns kernel events into named JSON messages and hands them to an Emitter. One coroutine,
 * started by spawn_forwarder, reads the receiver and passes each event to deliver, which builds
 * the message with ui_event and picks the focused window or all of them. The coroutine and the
 * Forwarder handle share a State: stop() sends the cancellation through it and waits on its
 * future, which the coroutine's completion handler makes ready.
 */
#include "events.h"

#include <algorithm>
#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/enums.h"

namespace orvel::desktop::events {
namespace {

constexpr std::string_view kTarget = "orvel_desktop::events";
using Ordered = nlohmann::ordered_json;

// An absent list becomes JSON null while a present but empty one becomes [], so the front end can
// tell the two apart.
template <class Ids>
Ordered id_list(const std::optional<Ids>& ids) {
  if (!ids) return nullptr;
  Ordered list = Ordered::array();
  for (const auto& id : *ids) list.push_back(id.value());
  return list;
}

template <class Id>
Ordered uuid_or_null(const std::optional<Id>& id) {
  if (!id) return nullptr;
  return id->to_string();
}

// The order of the assignments is the order of the members in the payload, because ordered_json
// keeps insertion order; the other builders rely on this too.
Ordered changed(const kernel::ChangedEvent& e) {
  Ordered topics = Ordered::array();
  for (auto topic : e.topics) topics.push_back(std::string(contract::enums::wire_name(topic)));
  Ordered out = Ordered::object();
  out["rev"] = e.rev.value();
  out["topics"] = std::move(topics);
  out["threadIds"] = id_list(e.thread_ids);
  out["accountIds"] = id_list(e.account_ids);
  out["causeActionId"] = uuid_or_null(e.cause_action_id);
  return out;
}

Ordered progress(const kernel::ProgressEvent& e) {
  Ordered out = Ordered::object();
  out["jobKey"] = e.job_key;
  out["kind"] = std::string(kernel::to_text(e.kind));
  out["accountId"] = e.account_id ? Ordered(e.account_id->value()) : Ordered(nullptr);
  out["phase"] = e.phase;
  out["done"] = e.done;
  out["total"] = e.total;
  return out;
}

Ordered toast(const kernel::ToastEvent& e) {
  Ordered args = Ordered::array();
  for (const auto& arg : e.args) {
    Ordered one = Ordered::object();
    one["name"] = arg.name;
    one["value"] = arg.value;
    args.push_back(std::move(one));
  }
  Ordered out = Ordered::object();
  out["code"] = e.code;
  out["args"] = std::move(args);
  out["actionId"] = uuid_or_null(e.action_id);
  out["undoable"] = e.undoable;
  return out;
}

// The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw, and the
// whole event would be lost over one bad byte in a string.
std::string text(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace

UiEvent ui_event(const kernel::Event& event) {
  if (const auto* e = std::get_if<kernel::ChangedEvent>(&event)) {
    return {"orvel://changed", text(changed(*e))};
  }
  if (const auto* e = std::get_if<kernel::ProgressEvent>(&event)) {
    return {"orvel://progress", text(progress(*e))};
  }
  if (const auto* e = std::get_if<kernel::ToastEvent>(&event)) {
    return {"orvel://toast", text(toast(*e))};
  }
  if (const auto* e = std::get_if<kernel::ActionEvent>(&event)) {
    Ordered out = Ordered::object();
    out["commandId"] = e->command_id;
    return {"orvel://action", text(out)};
  }
  // Whatever is left must be an approval: std::get throws for any other alternative, so a new
  // event type needs its own branch above.
  const auto& e = std::get<kernel::ApprovalEvent>(event);
  Ordered out = Ordered::object();
  out["approvalId"] = e.approval_id.to_string();
  out["kind"] = std::string(kernel::to_text(e.kind));
  return {"orvel://approval", text(out)};
}

// The settings hook runs before the event is emitted and outside the try block, so an exception
// from it would leave deliver and end the forwarder's coroutine; overrides must not throw.
void deliver(Emitter& emitter, const kernel::Event& event) {
  if (const auto* e = std::get_if<kernel::ChangedEvent>(&event)) {
    if (std::find(e->topics.begin(), e->topics.end(), kernel::Topic::kSetting) != e->topics.end()) {
      emitter.settings_changed();
    }
  }
  // A window that refuses one event loses that event only: the forwarder goes on with the next.
  try {
    UiEvent ui = ui_event(event);
    if (std::holds_alternative<kernel::ActionEvent>(event)) {
      emitter.emit_action(ui.payload);
    } else {
      emitter.emit_all(ui.name, ui.payload);
    }
  } catch (const std::exception& e) {
    log::debug(kTarget, "event not delivered", {{"error", std::string(e.what())}});
  }
}

// `done` is initialised from `ended`, so it has to stay declared after it.
struct Forwarder::State {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::promise<void> ended;
  std::shared_future<void> done = ended.get_future().share();
};

void Forwarder::stop() const {
  if (!state_) return;
  // A task that has already ended, for example because the bus closed, needs no signal and no
  // wait.
  if (state_->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  // The signal is emitted on the task's executor, not on the caller's thread, and the posted
  // handler holds the state in case the wait below gives up first. Called from the executor's only
  // thread, stop() would block the very work it waits for.
  asio::post(state_->executor,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  state_->done.wait_for(std::chrono::seconds(1));
}

Forwarder spawn_forwarder(const asio::any_io_executor& executor, kernel::EventReceiver receiver,
                          std::shared_ptr<Emitter> emitter) {
  auto state = std::make_shared<Forwarder::State>();
  state->executor = executor;
  asio::co_spawn(
      executor,
      [receiver = std::move(receiver), emitter]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto read = co_await receiver.recv();
          if (read.status == base::ReceiveStatus::kClosed) co_return;
          if (read.status == base::ReceiveStatus::kLagged) {
            log::warn(kTarget, "event forwarder lagged",
                      {{"dropped", static_cast<std::int64_t>(read.missed)}});
            // After a lag the receiver is still usable, so reading goes on with the next event.
            continue;
          }
          if (!read) continue;
          deliver(*emitter, *read.value);
        }
      },
      asio::bind_cancellation_slot(
          state->signal.slot(), [state](const std::exception_ptr&) { state->ended.set_value(); }));
  // The completion handler holds the state as well, so dropping the Forwarder does not stop the
  // task; it takes stop() or a closed bus.
  return Forwarder(state);
}

}  // namespace orvel::desktop::events
