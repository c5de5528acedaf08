// The catalogue of every operation of the system with the values the kernel enforces for
// it: callers, scope, kind, flags, MCP tool and owning work package. Owners build their
// registered spec from it, so the enforced values live in one table.
//
//   auto spec = catalogue::spec("thread.list", "Lists threads.", {Topic::kThread}, {});
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvel/kernel/op_spec.h"

namespace orvel::kernel::catalogue {

struct Row {
  std::string_view name;
  std::string_view owner;
  std::uint8_t callers;
  Scope scope;
  OpKind kind;
  std::uint8_t flags;         // kMainOnly | kAccountCheck | kOutbound
  std::string_view mcp_tool;  // empty: no tool
  std::uint8_t mcp_kind;
  std::uint16_t reads;  // topic bits, where the catalogue fixes them
  std::uint16_t writes;
};

inline constexpr std::uint8_t kMainOnly = 1;
inline constexpr std::uint8_t kAccountCheck = 2;
inline constexpr std::uint8_t kOutbound = 4;

// Every row, in ascending byte order of the name.
std::span<const Row> rows();
const Row* find(std::string_view name);

// A catalogued operation's spec; none for a name the catalogue lacks. The
// topics given replace the catalogue's own where the owner passes any.
std::optional<OpSpec> spec(std::string_view name, std::string_view description = {},
                           std::vector<Topic> reads = {}, std::vector<Topic> writes = {});

// The one row shape of an owner's table of its operations: what the catalogue leaves to the
// owner. The topic lists are exact (a row with none reads or writes nothing) and hold up to
// every topic there is.
//
//   constexpr auto kOps = std::to_array<catalogue::OwnRow>({
//       {"thread.list", {Topic::kThread}, 1, {}, 0, " Conversation rows."},
//   });
//   frame::add(registry, catalogue::spec_of(kOps, "thread.list"), &thread_list);
inline constexpr std::size_t kTopicCount = 16;

struct OwnRow {
  std::string_view name;
  std::array<Topic, kTopicCount> reads;
  std::uint8_t read_count;
  std::array<Topic, kTopicCount> writes;
  std::uint8_t write_count;
  std::string_view description;
};

// The registered OpSpec of an owner's operation: its row joined with the catalogue's. A name
// missing from the table or the catalogue is a wiring error: it is logged, then the process
// aborts, as no registration can go on without it.
[[nodiscard]] OpSpec spec_of(const OwnRow& row);
[[nodiscard]] OpSpec spec_of(std::span<const OwnRow> table, std::string_view name);

// The catalogue's own OpSpec of an operation the kernel registers, with the kernel's
// description of it; a missing name is the same wiring error.
[[nodiscard]] OpSpec catalogued_spec(std::string_view name, std::string_view description);

}  // namespace orvel::kernel::catalogue
