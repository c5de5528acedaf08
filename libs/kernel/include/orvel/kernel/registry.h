// Registry: every operation of the process, by exact name, with its spec and its
// handler. Filled once at start-up, then read-only. Operations are registered through the
// operation frame (op_frame.h), which builds the handler around a typed body:
//
//   frame::add(registry, spec, &draft_get);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/kernel/caller.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/op_spec.h"
#include "orvel/kernel/stream.h"

namespace orvel::contract {
struct TypeInfo;
}

namespace orvel::kernel {

using UnaryFn = std::function<asio::awaitable<OpResult>(Ctx, Caller, nlohmann::json)>;
using StreamFn =
    std::function<asio::awaitable<OpResult>(Ctx, Caller, nlohmann::json, FrameSender, CancelToken)>;

struct OpHandler {
  std::variant<std::shared_ptr<const UnaryFn>, std::shared_ptr<const StreamFn>> fn;
  bool is_stream() const { return fn.index() == 1; }
};

struct OpEntry {
  OpHandler handler;
  OpSpec spec;
  // The contract type the handler reads its input as (none for a handler that reads the JSON
  // itself): what the front end's console shows as the input's schema.
  const contract::TypeInfo* input = nullptr;
};

class Registry {
 public:
  // Adds one operation. A name registered twice is a wiring error: the process stops with
  // "op <name> registered twice".
  void insert(OpSpec spec, OpHandler handler, const contract::TypeInfo* input = nullptr);
  // Inserts only when the name is still absent; true when it did.
  bool insert_if_absent(OpSpec spec, OpHandler handler, const contract::TypeInfo* input = nullptr);

  // Exact, case-sensitive lookup.
  const OpEntry* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  const std::map<std::string, OpEntry, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, OpEntry, std::less<>> entries_;
};

}  // namespace orvel::kernel
