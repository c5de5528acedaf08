// Fuzz target for the tokens made ahead of a full-text write: any text, tokenized on its own
// and handed to the writer, must give the index the write makes when it tokenizes the text
// itself, and be handed over exactly when tokens were made for it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/store/connection.h"
#include "orvel/store/fts.h"
#include "orvel/store/key.h"
#include "orvel/testing/fuzz_target.h"
#include "orvel/testing/temp_dir.h"

namespace fuzz_store_tokens {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// One writer connection for the whole run, with two tables of the message index's tokenizer.
orvel::store::Connection& writer() {
  static orvel::testing::TempDir dir;
  static std::optional<orvel::store::Connection> conn = [] {
    std::array<std::uint8_t, orvel::store::DbKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    auto opened =
        orvel::store::open_connection(dir.path() / "tokens.db", orvel::store::DbKey(bytes),
                                      orvel::store::ConnectionRole::kWriter);
    require(opened.has_value());
    return std::optional<orvel::store::Connection>(std::move(*opened));
  }();
  return *conn;
}

std::string index_of(orvel::store::Connection& conn, const std::string& table,
                     std::string_view text) {
  require(conn.exec("DROP TABLE IF EXISTS temp." + table + "; CREATE VIRTUAL TABLE temp." + table +
                    " USING fts5(x, tokenize='unicode61 remove_diacritics 2')")
              .has_value());
  auto ins = conn.prepare("INSERT INTO temp." + table + "(rowid, x) VALUES(1, ?1)");
  require(ins.has_value() && ins->bind(1, text).has_value() && ins->run().has_value());
  auto rows = conn.prepare("SELECT id, hex(block) FROM temp." + table + "_data ORDER BY id");
  require(rows.has_value());
  std::string out;
  while (rows->step().value_or(false)) {
    out += std::to_string(rows->column_int64(0)) + ":" + rows->column_text(1) + "\n";
  }
  return out;
}

}  // namespace

ORVEL_FUZZ_TARGET(store_tokens)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvel::store::Connection& conn = writer();
  orvel::store::fts::TokenSet prepared;
  prepared.add(text);
  const bool held = prepared.find(text) != nullptr;
  require(held == !text.empty());
  const std::string own = index_of(conn, "own", text);
  const std::uint64_t before = orvel::store::fts::replayed_texts();
  std::string handed;
  {
    const orvel::store::fts::TokenScope scope(&prepared);
    handed = index_of(conn, "handed", text);
  }
  require(orvel::store::fts::replayed_texts() - before == (held ? 1u : 0u));
  require(handed == own);
  return 0;
}

}  // namespace fuzz_store_tokens
