// Embedder: how search and the background embedding reach an embedding model. The runtime
// implements it over the language-model service, behind the user's AI switches; callers
// name the embedding space the vectors must belong to.
//
//   auto asking = embedder->embed(space, {"quarterly budget"});
//   auto vectors = co_await std::move(asking);   // one vector per text, in input order
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

// The identity of an embedding space: its stored row, the model, the vector length and the
// provider that serves the model.
struct EmbeddingSpace {
  std::int64_t id = 0;
  std::string model;
  std::uint32_t dims = 0;
  contract::enums::LlmProvider provider = contract::enums::LlmProvider::kOpenai;
  friend bool operator==(const EmbeddingSpace&, const EmbeddingSpace&) = default;
};

using Embedding = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // One vector per text, in input order, or why none could be computed.
  virtual asio::awaitable<std::expected<std::vector<Embedding>, ApiError>> embed(
      EmbeddingSpace space, std::vector<std::string> texts) = 0;
};

}  // namespace orvel::kernel
