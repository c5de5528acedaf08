// The runtime's own operations, registered once from one table: settings, the Google
// client, the application's status, jobs and information, diagnostics, data export and
// import, account removal, attachments, message images, meeting reminders, updates, and
// (through shell_ops) the shell, window and menu operations. Each row gives the topics and
// description; callers, scope, kind and flags are the kernel catalogue's. An operation whose
// body is not built yet is the kernel frame's unwired entry: it reads its input and answers
// INTERNAL "service not wired".
//
//   ops::register_operations(registry);     // last of wiring::register_all
//   for (const auto& row : ops::table()) ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/op_spec.h"
#include "orvel/kernel/registry.h"

namespace orvel::runtime::ops {

// Which registration a row belongs to.
enum class Group : std::uint8_t {
  kRuntime,   // registered unconditionally by register_operations
  kShell,     // by shell_ops::register_operations, each only when its name is absent
  kIfAbsent,  // by register_operations, only when its name is absent
};

// An operation's own row (name, topics, description) and how it is registered.
struct OpRow : kernel::catalogue::OwnRow {
  Group group = Group::kRuntime;
  bool live = false;  // false: the body lands later; `add` is frame::unwired of its input
  void (*add)(kernel::Registry&, kernel::OpSpec) = nullptr;
};

// The 48 rows in registration order.
std::span<const OpRow> table();
const OpRow* find_row(std::string_view name);
// The registered spec of a row: the catalogue's values with the row's topics and description.
using kernel::catalogue::spec_of;

// Rows 1 to 20, then shell_ops::register_operations, then rows 34 to 48 (message.copyAs only
// when absent). A name met twice stops start-up ("op <name> registered twice").
void register_operations(kernel::Registry& registry);

}  // namespace orvel::runtime::ops

namespace orvel::runtime::shell_ops {

// Rows 21 to 33, each only when the registry does not hold the name yet, so that the
// desktop shell's own versions, registered first, win.
void register_operations(kernel::Registry& registry);

}  // namespace orvel::runtime::shell_ops
