#include "style/style_memo.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace orvel::html::style::memo {
namespace {

struct Hash {
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct Entry {
  std::shared_ptr<const css::TokenList> tokens;
  std::shared_ptr<const Declarations> declarations;
  std::shared_ptr<const Declarations> effective;
  std::shared_ptr<const std::optional<base::url::Url>> url;
  std::array<std::optional<std::optional<std::string>>, 3> answers;
  std::array<std::optional<bool>, 5> facts;
  std::shared_ptr<const TextEffects> text_effects;
};

}  // namespace

struct Cache {
  using Node = std::pair<const std::string_view, Entry>;
  // The keys view texts copied into these chunks, one allocation for many texts; declared
  // first, they go after the map.
  std::vector<std::unique_ptr<char[]>> keys;
  char* key_free = nullptr;
  std::size_t key_left = 0;
  std::unordered_map<std::string_view, Entry, Hash> entries;
  std::size_t key_bytes = 0;
  // The entry asked for last: the stages ask about one element's style several times in a row,
  // and comparing the text is cheaper than hashing it. Map nodes never move.
  Node* last = nullptr;
  // Entries found lately, by where their text was asked from: a stage reads the style texts of
  // its tree in place, and the same bytes are asked about again by later stages. The text is
  // still compared, since that memory may hold other text by now; only the hash is saved.
  struct Seen {
    const char* data = nullptr;
    std::size_t size = 0;
    Node* node = nullptr;
  };
  std::array<Seen, 512> seen{};
};

namespace {

// Hostile mail may hold any number of distinct style texts; past these bounds the rest is
// computed every time instead of kept.
constexpr std::size_t kMaxEntries = 65'536;
constexpr std::size_t kMaxKeyBytes = 16 * 1024 * 1024;

thread_local Cache* tl_cache = nullptr;

Cache::Seen& seen_slot(Cache& cache, std::string_view text) {
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  return cache.seen[((at >> 3) ^ (at >> 12) ^ text.size()) % cache.seen.size()];
}

// The kept entry of `text`, if any.
Entry* find(std::string_view text) {
  Cache& cache = *tl_cache;
  if (cache.last != nullptr && cache.last->first == text) return &cache.last->second;
  Cache::Seen& seen = seen_slot(cache, text);
  if (seen.node != nullptr && seen.data == text.data() && seen.size == text.size() &&
      seen.node->first == text) {
    cache.last = seen.node;
    return &seen.node->second;
  }
  const auto it = cache.entries.find(text);
  if (it == cache.entries.end()) return nullptr;
  cache.last = &*it;
  seen = {text.data(), text.size(), &*it};
  return &it->second;
}

constexpr std::size_t kKeyChunk = 16 * 1024;

// A copy of `text` that lives as long as the cache.
std::string_view keep_key(Cache& cache, std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kKeyChunk / 4) {
    cache.keys.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(cache.keys.back().get(), text.data(), text.size());
    return {cache.keys.back().get(), text.size()};
  }
  if (cache.key_left < text.size()) {
    cache.keys.push_back(std::make_unique_for_overwrite<char[]>(kKeyChunk));
    cache.key_free = cache.keys.back().get();
    cache.key_left = kKeyChunk;
  }
  char* at = cache.key_free;
  std::memcpy(at, text.data(), text.size());
  cache.key_free += text.size();
  cache.key_left -= text.size();
  return {at, text.size()};
}

Entry* entry(std::string_view text) {
  if (tl_cache == nullptr) return nullptr;
  if (Entry* kept = find(text)) return kept;
  if (tl_cache->entries.size() >= kMaxEntries || tl_cache->key_bytes + text.size() > kMaxKeyBytes)
    return nullptr;
  tl_cache->key_bytes += text.size();
  auto& added = *tl_cache->entries.emplace(keep_key(*tl_cache, text), Entry{}).first;
  tl_cache->last = &added;
  seen_slot(*tl_cache, text) = {text.data(), text.size(), &added};
  return &added.second;
}

template <typename T, typename Make>
std::shared_ptr<const T> cached(std::string_view text, std::shared_ptr<const T> Entry::*slot,
                                Make make) {
  Entry* e = entry(text);
  if (e == nullptr) return std::make_shared<const T>(make());
  auto& held = e->*slot;
  if (!held) held = std::make_shared<const T>(make());
  return held;
}

}  // namespace

Scope::Scope() {
  if (tl_cache != nullptr) return;
  cache_ = std::make_unique<Cache>();
  tl_cache = cache_.get();
}

Scope::~Scope() {
  if (cache_) tl_cache = nullptr;
}

std::shared_ptr<const css::TokenList> tokens(std::string_view text) {
  return cached(text, &Entry::tokens, [&] { return css::tokenize(text); });
}

std::shared_ptr<const Declarations> list(List which, std::string_view text,
                                         Declarations (*read)(std::string_view)) {
  return cached(text, which == List::kDeclarations ? &Entry::declarations : &Entry::effective,
                [&] { return read(text); });
}

std::shared_ptr<const std::optional<base::url::Url>> url(std::string_view text) {
  return cached(text, &Entry::url, [&] { return base::url::parse(text); });
}

const std::optional<std::string>* answer(Answer which, std::string_view text) {
  if (tl_cache == nullptr) return nullptr;
  const Entry* kept = find(text);
  if (kept == nullptr) return nullptr;
  const auto& held = kept->answers.at(static_cast<std::size_t>(which));
  return held ? &*held : nullptr;
}

void keep(Answer which, std::string_view text, std::optional<std::string> value) {
  if (Entry* e = entry(text)) e->answers.at(static_cast<std::size_t>(which)) = std::move(value);
}

std::optional<bool> fact(Fact which, std::string_view text) {
  if (tl_cache == nullptr) return std::nullopt;
  const Entry* kept = find(text);
  if (kept == nullptr) return std::nullopt;
  return kept->facts.at(static_cast<std::size_t>(which));
}

void keep(Fact which, std::string_view text, bool value) {
  if (Entry* e = entry(text)) e->facts.at(static_cast<std::size_t>(which)) = value;
}

std::shared_ptr<const TextEffects> text_effects(std::string_view text) {
  if (tl_cache == nullptr) return nullptr;
  const Entry* kept = find(text);
  return kept == nullptr ? nullptr : kept->text_effects;
}

void keep(std::string_view text, std::shared_ptr<const TextEffects> effects) {
  if (Entry* e = entry(text)) e->text_effects = std::move(effects);
}

}  // namespace orvel::html::style::memo
