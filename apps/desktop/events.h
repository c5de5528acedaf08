// Event delivery to the front end: each bus event becomes one named event with its JSON
// payload ("orvel://changed", "orvel://progress", "orvel://toast", "orvel://approval" to
// every window, "orvel://action" to the focused one), delivered in bus order by one
// forwarder task. Events the bus dropped before the forwarder read them are counted in a
// warning and not replayed.
//
//   auto [name, payload] = events::ui_event(kernel::ToastEvent{.code = "sent"});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "orvel/kernel/event.h"
#include "orvel/kernel/event_bus.h"

namespace orvel::desktop::events {

// Where the forwarder hands events; called from the forwarder's task, in bus order.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // To every window.
  virtual void emit_all(const std::string& name, const std::string& payload) = 0;
  // "orvel://action": to the focused window, or to every window when none has focus.
  virtual void emit_action(const std::string& payload) = 0;
  // A change of the `setting` topic: the shortcut and language refreshes.
  virtual void settings_changed() {}
};

struct UiEvent {
  std::string name;
  std::string payload;  // compact JSON, members in their fixed order
};

UiEvent ui_event(const kernel::Event& event);

// Hands one event to the emitter with the mapping above.
void deliver(Emitter& emitter, const kernel::Event& event);

// The running forwarder; stop() ends it (before its executor stops).
class Forwarder {
 public:
  struct State;
  explicit Forwarder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Ends the task and waits for it, at most a second.
  void stop() const;

 private:
  std::shared_ptr<State> state_;
};

// Runs until the bus closes or stop(): reads `receiver` and delivers each event in order.
Forwarder spawn_forwarder(const asio::any_io_executor& executor, kernel::EventReceiver receiver,
                          std::shared_ptr<Emitter> emitter);

}  // namespace orvel::desktop::events
