// What the write of a fetched batch takes ready: its bodies processed, each message's header
// record and snippet, the digests of its raw copies and the index terms of its full-text rows.
// Made on the thread that fetched the batch, while the writer stores the batch before it, and
// carried with the batch to its write; a write that finds none (or one made for another form
// or choice of bodies) prepares its batch itself first.
//
//   batch.prepared = {engine.prepare_fetched(account, batch.items, batch.format, bodies)};
//   engine.apply_fetched(account, batch.items, ..., bodies, batch.prepared);
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "headers.h"
#include "orvel/kernel/provider.h"
#include "orvel/store/fts.h"
#include "orvel/sync/repo.h"
#include "prepared_bodies.h"

namespace orvel::sync::engine {

// Each message's header record and snippet by its id, the digest of its raw copy by the
// text's address, and the terms of the full-text rows the write makes by their text: a first
// arrival's that keeps its headers only (its subject and snippet, as the metadata step indexes
// them) and a prepared body's whose processor made no stems (its subject and body text). The
// terms are empty when the store computes them only inside the write.
struct PreparedMetadata {
  std::map<std::string, headers::ParsedHeaders, std::less<>> headers;
  std::map<std::string, std::string, std::less<>> terms;
  std::map<std::string, std::string, std::less<>> snippets;
  std::map<const std::string*, Sha256> digests;  // of the raw messages, by their text
  store::fts::TokenSet tokens;                   // of the full-text rows' texts and terms

  // Takes in what `later` holds, as if prepared after this: a later copy of an id wins.
  void absorb(PreparedMetadata&& later);
};

struct PreparedFetch {
  PreparedFetch(const BodyProcessor& processor,
                std::span<const std::shared_ptr<kernel::IngestHooks>> hooks)
      : bodies(processor, hooks) {}

  kernel::provider::MessageFormat form = kernel::provider::MessageFormat::kMinimal;
  // Made under a choice of bodies (only those it expects to take processed).
  bool chose = false;
  // The fetched messages it covers.
  std::size_t messages = 0;
  PreparedBodies bodies;
  PreparedMetadata metadata;

  // Takes in the preparation of the batch's next piece.
  void absorb(PreparedFetch&& later);
};

}  // namespace orvel::sync::engine
