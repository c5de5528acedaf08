// The tokens of the message index made ahead of their write, and the scope that hands them
// to the writer's tokenizer (orvel/store/fts.h writes the rows).
//
//   fts::TokenSet tokens;
//   tokens.add(doc.body);
//   fts::TokenScope scope(&tokens);   // the rows this thread writes now use them
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvel::store::fts {

// The tokens the index's own tokenizer makes of texts, made ahead of their write on any
// thread: tokenizing is about a tenth of the writer's time in a first sync, and the write
// then only hands the tokens over. A text is found by its exact content, so a row whose text
// differs from what was prepared is tokenized in the write as before.
class TokenSet {
 public:
  // Adds the tokens of `text`; an empty text, one already held, or a tokenizer the engine
  // cannot give adds nothing.
  void add(std::string_view text);
  // Takes in what `other` holds.
  void absorb(TokenSet&& other);
  // Adds a copy of the tokens `other` holds for `text`, if any: they outlive `other`.
  void copy_from(const TokenSet& other, std::string_view text);
  [[nodiscard]] bool empty() const { return texts_.empty(); }

  struct Token {
    std::uint32_t offset = 0;  // into the token bytes
    std::uint32_t size = 0;
    std::int32_t start = 0;  // the byte range of the text it stands for
    std::int32_t end = 0;
    std::int32_t flags = 0;
  };
  struct Tokens {
    std::string bytes;
    std::vector<Token> tokens;
  };
  // The tokens held for exactly `text`, if any.
  [[nodiscard]] const Tokens* find(std::string_view text) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, Tokens, Hash, std::equal_to<>> texts_;
};

// While it lives, the full-text rows this thread writes take their tokens from `tokens`
// where it holds their texts. Scopes nest; the innermost holds.
class TokenScope {
 public:
  explicit TokenScope(const TokenSet* tokens);
  ~TokenScope();
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;

 private:
  const TokenSet* outer_;
};

// Texts whose prepared tokens a write used, since the process started.
[[nodiscard]] std::uint64_t replayed_texts();

}  // namespace orvel::store::fts
