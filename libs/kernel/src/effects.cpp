/*
 * Holds what should follow each action kind: hooks in the order they were added, a mark for kinds
 * that need none, and one revert writer per entity. Wiring calls abort the process on an invalid
 * kind or a duplicate entity, while lookups answer with an empty span or null.
 */
#include "orvel/kernel/effects.h"

#include <cstdio>
#include <cstdlib>

namespace orvel::kernel {

std::size_t EffectRegistry::slot(ActionKindTag kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kActionKindCount) {
    // Only a cast of a number that names no kind gets here: a wiring error.
    std::fprintf(stderr, "action kind %zu out of range\n", index);
    std::abort();
  }
  return index;
}

void EffectRegistry::add_hook(ActionKindTag kind, std::string registrar, EffectFn fn) {
  hooks_[slot(kind)].push_back({std::move(registrar), std::move(fn)});
}

void EffectRegistry::mark_no_effect(ActionKindTag kind) { no_effect_[slot(kind)] = true; }

void EffectRegistry::register_revert(std::string entity, std::string registrar, RevertFn writer) {
  if (const auto found = reverts_.find(entity); found != reverts_.end()) {
    // Only start-up wiring can get here, never user input.
    std::fprintf(stderr, "revert writer for %s registered twice (%s, %s)\n", entity.c_str(),
                 found->second.registrar.c_str(), registrar.c_str());
    std::abort();
  }
  reverts_.emplace(std::move(entity), RevertEntry{std::move(registrar), std::move(writer)});
}

// The span views the stored list without copying it; adding a hook of the same kind afterwards can
// leave it dangling.
std::span<const EffectHook> EffectRegistry::hooks(ActionKindTag kind) const {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kActionKindCount) return {};
  return hooks_[index];
}

// The pointer is borrowed from the registry; null means the entity has no revert writer.
const RevertFn* EffectRegistry::revert_writer(std::string_view entity) const {
  const auto found = reverts_.find(entity);
  return found == reverts_.end() ? nullptr : &found->second.writer;
}

std::vector<std::string> EffectRegistry::revert_entities() const {
  std::vector<std::string> out;
  out.reserve(reverts_.size());
  for (const auto& [entity, entry] : reverts_) out.push_back(entity);
  return out;
}

std::vector<ActionKindTag> EffectRegistry::unhandled() const {
  std::vector<ActionKindTag> out;
  for (std::size_t index = 0; index < kActionKindCount; ++index) {
    // One hook or the no-effect mark is enough to count as handled.
    if (!no_effect_[index] && hooks_[index].empty()) {
      out.push_back(static_cast<ActionKindTag>(index));
    }
  }
  return out;
}

}  // namespace orvel::kernel
