// The bench mailbox of the assist benchmarks: a real encrypted store of 100,000 messages in
// 20,000 conversations of five, from 500 people, with their full-text rows.
#pragma once

#include <expected>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvel/bench/store_db.h"
#include "orvel/store/db.h"
#include "orvel/store/fts.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::bench::assist {

// Fills a temporary mail store with generated text that repeats from run to run of the same
// binary, since both random generators have fixed seeds. The word list is built first; the
// constructor of Store then draws subjects, bodies, names and addresses from it. One write job
// inserts the account, people, conversations, messages and index rows in that order, so the rows
// an id refers to exist before it is used. The first failure ends the job and lands in `filled`,
// which a benchmark has to check before it measures on `db`.
inline std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    const int n = 4 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(std::move(w));
  }
  return words;
}

struct Store {
  static constexpr int kMessages = 100'000;
  orvel::testing::TempDir dir;
  // Declared after `dir`, so it is destroyed first, before the directory that holds its file.
  std::optional<orvel::store::Db> db;
  std::vector<std::string> words = vocabulary();
  std::expected<void, orvel::store::StoreError> filled;

  Store() {
    db.emplace(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
    std::mt19937 rng(5);
    // Every draw comes from one sequence, the senders' too: one draw more or less changes all the
    // data after it.
    auto pick = [&] { return words[rng() % words.size()]; };
    filled = db->write([&](orvel::store::WriteTx& tx)
                           -> std::expected<void, orvel::store::StoreError> {
      auto ok = tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'g');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
          "'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);");
      if (!ok) return ok;
      for (int p = 1; p <= 500; ++p) {
        // The words hold only the letters a to z, so they can be joined into the SQL unescaped.
        // The number after the word keeps addresses distinct when a word is drawn twice.
        ok = tx.conn().exec(
            "INSERT INTO participant(id, kind, value_norm, display_name_seen) "
            "VALUES (" +
            std::to_string(p) + ", 'email', '" + pick() + std::to_string(p) + "@example.com', '" +
            pick() + "')");
        if (!ok) return ok;
      }
      for (int c = 1; c <= kMessages / 5; ++c) {
        ok = tx.conn().exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (" +
                            std::to_string(c) + ", 1, 't" + std::to_string(c) + "')");
        if (!ok) return ok;
      }
      auto insert = tx.conn().prepare(
          "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
          "is_outgoing, body_state, subject, snippet, from_participant, from_name) VALUES (?1, 1, "
          "?2, ?3, ?4, ?4, 0, 'metadata', ?5, ?6, ?7, NULL)");
      if (!insert) return std::unexpected(insert.error());
      // Integer division puts five messages in a conversation: 1 to 5 go to 1, 6 goes to 2 and
      // 100,000 to 20,000.
      for (int m = 1; m <= kMessages; ++m) {
        std::string subject = pick() + " " + pick() + " " + pick();
        std::string body;
        // Thirty words of at least four letters, each with a space, make 150 characters or more,
        // so the snippet is a full 120. The whole body goes only to the index.
        for (int k = 0; k < 30; ++k) body += pick() + " ";
        (void)insert->reset();
        (void)insert->bind(1, static_cast<std::int64_t>(m));
        (void)insert->bind(2, static_cast<std::int64_t>(1 + (m - 1) / 5));
        (void)insert->bind(3, "m" + std::to_string(m));
        (void)insert->bind(4, static_cast<std::int64_t>(1'700'000'000'000LL + m * 60'000LL));
        (void)insert->bind(5, subject);
        (void)insert->bind(6, body.substr(0, 120));
        (void)insert->bind(7, static_cast<std::int64_t>(1 + rng() % 500));
        auto done = insert->run();
        if (!done) return done;
        auto indexed = orvel::store::fts::upsert(tx, m, {.subject = subject, .body = body});
        if (!indexed) return indexed;
      }
      return {};
    });
  }
};

}  // namespace orvel::bench::assist
