// Label-write batching and confirmation.
#include "orvel/actions/batching.h"

#include <algorithm>
#include <map>
#include <utility>

#include "orvel/base/saturating.h"

namespace orvel::actions::batching {
namespace {

struct MessageGroup {
  std::string remote_id;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::vector<IntentKey> keys;
};

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::vector<std::vector<std::string>> chunks_of(const std::vector<std::string>& list) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < list.size(); i += kMaxLabels) {
    const auto end = std::min(list.size(), i + kMaxLabels);
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                     list.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace

std::vector<Batch> group(const std::vector<DueIntent>& claimed) {
  std::map<std::int64_t, MessageGroup> messages;
  for (const auto& i : claimed) {
    auto [it, fresh] = messages.try_emplace(i.message_id);
    if (fresh) it->second.remote_id = i.message_remote_id;
    (i.desired ? it->second.add : it->second.remove).push_back(i.label_remote_id);
    it->second.keys.push_back({i.message_id, i.label_id, i.version});
  }
  using LabelPair = std::pair<std::vector<std::string>, std::vector<std::string>>;
  std::map<LabelPair, std::vector<MessageGroup*>> by_labels;
  for (auto& [id, g] : messages) {
    sort_unique(g.add);
    sort_unique(g.remove);
    by_labels[{g.add, g.remove}].push_back(&g);
  }
  // The label of a key, as its first claimed intent names it; only needed when a label
  // list has to be cut.
  auto label_of = [&](const IntentKey& key) -> const std::string* {
    for (const auto& i : claimed) {
      if (i.message_id == key.message_id && i.label_id == key.label_id) {
        return &i.label_remote_id;
      }
    }
    return nullptr;
  };
  std::vector<Batch> out;
  for (const auto& [labels, groups] : by_labels) {
    auto adds = chunks_of(labels.first);
    auto removes = chunks_of(labels.second);
    const std::size_t pairs = std::max<std::size_t>({adds.size(), removes.size(), 1});
    for (std::size_t start = 0; start < groups.size(); start += kMaxIds) {
      const std::size_t end = std::min(groups.size(), start + kMaxIds);
      for (std::size_t p = 0; p < pairs; ++p) {
        Batch b;
        if (p < adds.size()) b.add = adds[p];
        if (p < removes.size()) b.remove = removes[p];
        for (std::size_t g = start; g < end; ++g) {
          b.ids.push_back(groups[g]->remote_id);
          for (const auto& key : groups[g]->keys) {
            if (pairs == 1) {
              b.keys.push_back(key);
              continue;
            }
            const std::string* label = label_of(key);
            if (label == nullptr) continue;
            if (std::find(b.add.begin(), b.add.end(), *label) != b.add.end() ||
                std::find(b.remove.begin(), b.remove.end(), *label) != b.remove.end()) {
              b.keys.push_back(key);
            }
          }
        }
        out.push_back(std::move(b));
      }
    }
  }
  return out;
}

int compare_decimal(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Confirmation confirm(std::optional<std::string_view> observed,
                     std::optional<std::string_view> baseline, bool desired, bool present,
                     std::int64_t delivered_at, std::uint32_t waits, std::int64_t now) {
  const bool advanced = observed && (!baseline || compare_decimal(*observed, *baseline) > 0);
  if (advanced) return desired == present ? Confirmation::kConfirmed : Confirmation::kOverridden;
  // Saturating: a delivery time at the clock's far end must not wrap into "just now".
  if (base::sat_sub(now, delivered_at) < kConfirmWaitMs && waits < kConfirmWaitPasses) {
    return Confirmation::kWait;
  }
  return Confirmation::kUnconfirmed;
}

}  // namespace orvel::actions::batching
