// FieldEffect and EffectLog: the changes an action's effect records inside its write
// transaction, so that undo can put each recorded field back with its entity's revert
// writer. Values are the stored texts before and after; none means no row.
//
//   kernel::EffectLog log;
//   log.push({"setting", "global|ai.enabled", "value", "true", "false"});
//   for (const auto& e : log.effects()) journal(e);
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::kernel {

struct FieldEffect {
  std::string entity;
  std::string entity_key;
  std::string field;
  std::optional<std::string> before;
  std::optional<std::string> after;
  friend bool operator==(const FieldEffect&, const FieldEffect&) = default;
};

class EffectLog {
 public:
  void push(FieldEffect effect) { effects_.push_back(std::move(effect)); }
  const std::vector<FieldEffect>& effects() const { return effects_; }
  std::vector<FieldEffect> take() { return std::exchange(effects_, {}); }
  bool empty() const { return effects_.empty(); }

 private:
  std::vector<FieldEffect> effects_;
};

}  // namespace orvel::kernel
