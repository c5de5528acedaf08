// Helpers of the ingest tests: fetched messages made from real RFC 5322 bytes, a hook that
// records every event, and writes through the store with that hook attached.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/kernel/ingest_hooks.h"
#include "orvel/mail/build.h"
#include "orvel/sync/ingest.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {

// Every callback wraps its argument in a HookEvent and passes it to add(), which appends it to one
// shared list and reports success, so this hook never makes a write fail. Tests read the list back
// by kind through of(), or use events directly when the order across kinds matters.
class RecordingHooks final : public kernel::IngestHooks {
 public:
  std::vector<HookEvent> events;

  std::expected<void, ApiError> on_message(store::WriteTx&,
                                           const kernel::IngestedMessage& m) override {
    return add({HookEvent::Message{m}});
  }
  std::expected<void, ApiError> on_draft(store::WriteTx&, const kernel::IngestedDraft& d) override {
    return add({HookEvent::Draft{d}});
  }
  std::expected<void, ApiError> on_participant(store::WriteTx&,
                                               const kernel::ParticipantSeen& p) override {
    return add({HookEvent::Participant{p}});
  }
  std::expected<void, ApiError> on_reply_detected(store::WriteTx&,
                                                  const kernel::ReplyDetected& r) override {
    return add({HookEvent::ReplyDetected{r}});
  }
  std::expected<void, ApiError> on_labels_observed(store::WriteTx&,
                                                   const kernel::LabelsObserved& l) override {
    return add({HookEvent::LabelsObserved{l}});
  }

  template <class Kind>
  std::vector<Kind> of() const {
    std::vector<Kind> out;
    for (const HookEvent& e : events) {
      if (const auto* k = std::get_if<Kind>(&e.value)) out.push_back(*k);
    }
    return out;
  }

 private:
  std::expected<void, ApiError> add(HookEvent e) {
    events.push_back(std::move(e));
    return {};
  }
};

// The header section of raw bytes as the provider lists it: names lower-cased, folded
// lines joined, values in message order and left encoded.
inline kernel::provider::HeaderMap header_map_of(std::string_view raw) {
  kernel::provider::HeaderMap map;
  // Without a blank line find() gives npos, and substr() then takes the whole input as the header
  // section.
  const std::string_view head = raw.substr(0, raw.find("\r\n\r\n"));
  // Owned strings rather than views, because continuation lines are appended to them.
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    // A folded line keeps its leading blank when joined: "Subject: a" followed by " b" becomes
    // "Subject: a b". The check for an empty list keeps back() valid if the very first line starts
    // with a blank.
    if (!fields.empty() && (line.starts_with(' ') || line.starts_with('\t'))) {
      fields.back() += line;
    } else {
      fields.emplace_back(line);
    }
    // Skips the CRLF. After the last line, which has none, pos ends up past the size and the loop
    // stops.
    pos = end + 2;
  }
  for (const std::string& field : fields) {
    const std::size_t colon = field.find(':');
    // A line without a colon has no name to file it under and is dropped.
    if (colon == std::string::npos) continue;
    std::string name = field.substr(0, colon);
    // tolower() is undefined for negative values, which a plain char above 127 may have, hence the
    // cast to unsigned char first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = field.substr(colon + 1);
    // For a value that is all blanks, find_first_not_of() gives npos and erase() empties the
    // string, so the header stays in the map with an empty value.
    value.erase(0, value.find_first_not_of(" \t"));
    // A repeated header adds to the list under its name, so earlier occurrences are kept.
    map[name].push_back(std::move(value));
  }
  return map;
}

// A fetched message built from an outgoing message record.
inline kernel::provider::RemoteMessage fetched(const mail::build::OutgoingMessage& out,
                                               std::string id, std::string thread,
                                               std::vector<std::string> labels,
                                               std::string history_id = "100") {
  auto bytes = mail::build::build(out);
  EXPECT_TRUE(bytes.has_value());
  kernel::provider::RemoteMessage m;
  m.id = std::move(id);
  m.thread_id = std::move(thread);
  m.label_ids = std::move(labels);
  m.history_id = std::move(history_id);
  m.snippet = out.text.value_or("").substr(0, 60);
  m.headers = header_map_of(*bytes);
  // One second after the message's own date, so a test can tell which of the two times was used.
  m.internal_date = out.date_ms + 1000;
  m.size_estimate = bytes->size();
  // The bytes are moved out here, so the headers and the size have to be taken from them before
  // this line.
  m.raw = std::make_shared<const std::string>(std::move(*bytes));
  return m;
}

// The same message fetched in metadata form.
inline kernel::provider::RemoteMessage without_raw(kernel::provider::RemoteMessage m) {
  // Drops only this copy's hold on the bytes; m was passed by value, so the caller's message keeps
  // its raw form. The null pointer is what makes apply() choose the metadata path.
  m.raw.reset();
  return m;
}

// Base for tests that run the ingest on a store with account 1 seeded. write_hooked() attaches
// hooks_ to a write, apply() sends messages through it, and message() and fts_hits() look at what
// was stored. hooks_ lives as long as the test, so its events pile up over several writes until
// the test clears them.
class IngestTest : public SyncRowsTest {
 protected:
  void SetUp() override { seed_account(1); }

  // One write with the recording hook attached.
  template <class F>
  Result<void> write_hooked(F&& body) {
    const std::vector<std::shared_ptr<kernel::IngestHooks>> hooks = {hooks_};
    return store().write_dyn(hooks, [&](SyncTx& tx) -> Result<void> { return body(tx); });
  }

  ingest::AccountCtx context() {
    ingest::AccountCtx ctx;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(ctx, ingest::AccountCtx::load(tx, AccountId(1)));
                  return {};
                }),
                IsOk());
    return ctx;
  }

  // Applies each message (raw form when it has bytes) in one hooked write.
  Result<std::vector<ingest::Applied>> apply(std::vector<kernel::provider::RemoteMessage> batch,
                                             std::string source = "history",
                                             std::optional<ingest::AccountCtx> ctx = {},
                                             std::int64_t generation = 0) {
    // Loaded before the write starts, in a read of its own. A test that passes a context gets
    // exactly that one used for the whole batch.
    if (!ctx) ctx = context();
    std::vector<ingest::Applied> out;
    // The whole batch shares one write. The first message that fails ends the loop, and the caller
    // gets the error instead of a partial list.
    ORVEL_TRY_VOID(write_hooked([&](SyncTx& tx) -> Result<void> {
      for (const auto& m : batch) {
        // Gives every message its own source text, for example "history:m" for id "m" with the
        // default source.
        const std::string src = source + ":" + m.id;
        ORVEL_TRY(auto applied, m.raw ? ingest::apply_raw(tx, *ctx, m, generation, src, bodies_)
                                      : ingest::apply_metadata(tx, *ctx, m, generation, src));
        out.push_back(applied);
      }
      return {};
    }));
    return out;
  }

  MessageRow message(std::string_view remote_id) {
    std::optional<MessageRow> row;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(row, tx.message_by_remote(AccountId(1), remote_id));
                  return {};
                }),
                IsOk());
    // A missing row fails the test but still returns a default row, so the caller's remaining
    // checks run.
    EXPECT_TRUE(row.has_value()) << remote_id;
    return row.value_or(MessageRow{});
  }

  std::int64_t fts_hits(const std::string& query) {
    return count("SELECT count(*) FROM message_fts WHERE message_fts MATCH '" + query + "'");
  }

  // Shared ownership, because write_dyn() takes hooks as shared pointers while the test keeps
  // reading the events.
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  PlainBodyProcessor bodies_;
};

}  // namespace orvel::sync::testing
