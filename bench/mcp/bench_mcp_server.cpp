// One outside client's tool call through the real socket: the MCP session, the tool-call
// pipeline (client re-read, switch read, dispatcher, filter) and the call's journal row on
// the single writer (written before the answer, rows of calls that end together in one job),
// over an encrypted store filled through the sync store.
//   BM_ToolCallRoundTrip: a list_threads call whose arguments the input reader refuses, so
//     the operation is left out: the server's own cost per call, 1 and 8 sessions at once.
//   BM_ListThreadsWhileSyncCommits/1/8: 8 sessions calling list_threads for the 50 newest
//     threads at once while a sync writer commits batches of messages as the sync engine
//     does (background writes in the engine's slices); p50/p99 per call (target p99 at most
//     20 ms; agents call in bursts), calls per second and the sync transactions' p50/p99/max
//     (start to commit's answer). /2/8: each batch as one 20 ms foreground transaction.
//     /0/8 and /0/1: without the writer, 8 sessions and one.
//   BM_GetAttachment5MiB: get_attachment of a stored 5 MiB attachment; extra_ratio is the
//     resident growth of the process over the attachment's size (target: at most 5), the
//     first repetition with the store's caches and the allocator's heap still to grow
//     (kept_mb is what stays resident), the later ones with them grown.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp_bench.h"
#include "orvel/base/log.h"
#include "orvel/bench/stats.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/mcp/ops.h"
#include "orvel/mcp/server.h"
#include "orvel/mcp/service.h"
#include "orvel/query/ops.h"
#include "orvel/query/service.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace orvel;  // NOLINT(google-build-using-namespace)

constexpr std::size_t kAttachmentBytes = std::size_t{5} << 20;
constexpr int kThreads = 5000;

// Writes through the sync store, as synchronisation does.
template <class F>
void sync_write(sync::SqlStore& rows, F&& body) {
  auto r = rows.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> { return body(tx); });
  if (!r) throw std::runtime_error(sync::to_text(r.error()));
}

// Messages [from, to) in Inbox, one thread for every two.
sync::Result<void> put_messages(sync::SyncTx& tx, sync::LabelId inbox, int from, int to) {
  for (int i = from; i < to; ++i) {
    ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t" + std::to_string(i / 2)));
    sync::MessageRow row;
    row.account_id = sync::AccountId(1);
    row.conversation_id = thread;
    row.remote_id = "m" + std::to_string(i);
    row.body_state = sync::BodyState::kMetadata;
    row.sent_at = 1'700'000'000'000 + std::int64_t{i} * 60'000;
    row.internal_at = row.sent_at;
    row.subject = "Subject of thread " + std::to_string(i / 2);
    row.snippet = "A short preview of message " + std::to_string(i);
    ORVEL_TRY(
        row.from_participant,
        tx.sender_participant("person" + std::to_string(i % 500) + "@example.org", std::nullopt));
    ORVEL_TRY(auto id, tx.insert_message(row));
    const std::vector<sync::LabelId> on = {inbox};
    ORVEL_TRY_VOID(tx.set_message_labels(id, on));
    tx.touch_conversation(thread);
  }
  return {};
}

struct Server {
  testing::TempDir dir;
  asio::io_context io;
  std::optional<store::Db> db;
  std::optional<sync::SqlStore> rows;
  sync::LabelId inbox;
  std::int64_t attachment = 0;
  // The number of the next message a sync writer adds (messages are numbered from 0).
  int next_message = 2 * kThreads;
  std::shared_ptr<mcp::McpService> service;
  std::optional<kernel::Dispatcher> dispatcher;
  std::string token;
  kernel::CancelToken shutdown;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  Server() {
    // The logger is made first, so that it outlives this server, whose sessions still log
    // their end while it goes at exit.
    (void)log::enabled(log::Level::kInfo);
    db.emplace(mcp::bench::open_enabled_store(dir));
    rows.emplace(*db);
    fill();
    auto clock = std::make_shared<kernel::ManualClock>(1'800'000'000'000);
    service = mcp::bench::make_service(*db, dir, clock);
    token = *mcp::tokens::mint();
    mcp::ClientRecord row;
    row.id = mcp::McpClientId(1);
    row.token_hash = mcp::tokens::hash(token);
    row.scopes = {mcp::Scope::kRead};
    row.accounts = {mcp::AccountId(1)};
    service->replace_clients({row});
    auto ctx = kernel::Ctx::builder()
                   .clock(clock)
                   .provide<mcp::McpService>(service)
                   .provide<query::QueryService>(std::make_shared<query::QueryService>(*db))
                   .build();
    kernel::Registry registry;
    query::ops::register_thread_operations(registry);
    mcp::ops::register_operations(registry);
    dispatcher.emplace(std::move(registry), ctx, io.get_executor());
    service->set_dispatcher(&*dispatcher);
    auto listener = mcp::server::bind(io.get_executor(), socket());
    asio::co_spawn(io,
                   mcp::server::accept_loop(std::move(*listener), service, ctx, shutdown, socket()),
                   asio::detached);
    work.emplace(io.get_executor());
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    shutdown.cancel();
    work.reset();
    for (auto& t : threads) t.join();
  }
  std::filesystem::path socket() const { return dir.path() / "run" / "mcp.sock"; }

  // An account with kThreads Inbox threads and one message with a 5 MiB attachment.
  void fill() {
    sync_write(*rows, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(sync::testing::put_account(tx, {}));
      ORVEL_TRY(auto labels, sync::testing::label_ids(tx, sync::AccountId(1), {"INBOX"}));
      inbox = labels.at(0);
      return {};
    });
    for (int from = 0; from < 2 * kThreads; from += 1000) {
      sync_write(*rows,
                 [&](sync::SyncTx& tx) { return put_messages(tx, inbox, from, from + 1000); });
    }
    sync::MessageId id;
    sync_write(*rows, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "scan"));
      sync::MessageRow row;
      row.account_id = sync::AccountId(1);
      row.conversation_id = thread;
      row.remote_id = "scan";
      row.body_state = sync::BodyState::kMetadata;
      ORVEL_TRY(id, tx.insert_message(row));
      sync::AttachmentRow a;
      a.part_id = "2";
      a.filename_safe = "scan.pdf";
      a.mime_declared = "application/pdf";
      const std::vector<sync::AttachmentRow> parts = {a};
      return tx.put_attachments(id, parts);
    });
    std::vector<std::uint8_t> bytes(kAttachmentBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    // Large bytes are written outside the transaction first, as sync does.
    if (auto staged = rows->stage_blob(bytes); !staged) {
      throw std::runtime_error(sync::to_text(staged.error()));
    }
    sync_write(*rows, [&](sync::SyncTx& tx) { return tx.put_attachment_blob(id, "2", bytes); });
    auto found = db->read([](const store::Connection& c) {
      return c.query_int64(
          "SELECT a.id FROM attachment a JOIN message m ON m.id = a.message_id WHERE "
          "m.remote_id = 'scan'");
    });
    attachment = found && *found ? **found : 0;
  }
};

Server& server() {
  static Server s;
  return s;
}

struct Peer {
  int fd = -1;
  std::string buffer;
  explicit Peer(Server& s) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, s.socket().c_str(), sizeof addr.sun_path - 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    send(R"({"orvelHello":1,"client":"bench","token":")" + s.token + "\"}\n");
    (void)line();
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
        "\n");
    (void)line();
  }
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void send(const std::string& text) const {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  std::string line() {
    for (;;) {
      const auto at = buffer.find('\n');
      if (at != std::string::npos) {
        std::string out = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        return out;
      }
      char chunk[8192];
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next line's length, its first `keep` bytes kept: a large answer read without being
  // held, so that the reader's memory stays out of the server's figure.
  std::size_t skip_line(std::string& head, std::size_t keep) {
    std::size_t size = 0;
    char chunk[65536];
    for (;;) {
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return size;
      const std::string_view got(chunk, static_cast<std::size_t>(n));
      const auto end = got.find('\n');
      const auto part = got.substr(0, end);
      if (head.size() < keep) head.append(part.substr(0, keep - head.size()));
      size += part.size();
      if (end != std::string_view::npos) return size;
    }
  }
};

void BM_ToolCallRoundTrip(benchmark::State& state) {
  Peer peer(server());
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_threads","arguments":{}}})"
      "\n";
  for (auto _ : state) {
    peer.send(call);
    benchmark::DoNotOptimize(peer.line());
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToolCallRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

// Resident and peak resident size in MiB, from the kernel's own accounting.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}
// Starts a new peak: the kernel sets the peak back to the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How a sync writer commits its batches of new messages.
enum class SyncLoad {
  kNone = 0,
  // As the sync engine writes bulk work: background writes, each ending once it has applied
  // messages for the engine's slice, the next slice right after the commit.
  kSlices = 1,
  // The whole batch in one foreground transaction (about 20 ms of writer per batch here).
  kWholeBatch = 2,
};

// A sync writer committing a batch of 200 new Inbox messages every 20 ms until stopped;
// records how long each transaction took from its start to its commit's answer.
class SyncWriter {
 public:
  SyncWriter(Server& s, SyncLoad load)
      : thread_([this, &s, load] {
          int& next = s.next_message;
          for (; !stop_; std::this_thread::sleep_for(kSyncPause)) {
            const int end = next + 200;
            while (next < end) {
              std::chrono::steady_clock::time_point began;
              auto body = [&](sync::SyncTx& tx) -> sync::Result<void> {
                began = std::chrono::steady_clock::now();
                if (load == SyncLoad::kWholeBatch) {
                  ORVEL_TRY_VOID(put_messages(tx, s.inbox, next, end));
                  next = end;
                  return {};
                }
                while (next < end &&
                       std::chrono::steady_clock::now() - began < sync::ingest::kBulkWriteSlice) {
                  ORVEL_TRY_VOID(put_messages(tx, s.inbox, next, next + 1));
                  ++next;
                }
                return {};
              };
              auto r = load == SyncLoad::kWholeBatch ? s.rows->write_dyn({}, body)
                                                     : s.rows->write_background_dyn({}, body);
              if (!r) throw std::runtime_error(sync::to_text(r.error()));
              holds_.push_back(orvel::bench::ms_since(began));
            }
            ++batches_;
          }
        }) {}
  ~SyncWriter() { stop(); }
  SyncWriter(const SyncWriter&) = delete;
  SyncWriter& operator=(const SyncWriter&) = delete;
  // Ends the writer; its figures are complete afterwards.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int batches() const { return batches_; }
  const std::vector<double>& holds() const { return holds_; }

 private:
  static constexpr auto kSyncPause = std::chrono::milliseconds(20);
  std::atomic<bool> stop_{false};
  std::atomic<int> batches_{0};
  std::vector<double> holds_;
  std::thread thread_;
};

void BM_ListThreadsWhileSyncCommits(benchmark::State& state) {
  const int kSessions = static_cast<int>(state.range(1));
  constexpr int kCalls = 250;
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_threads",)"
      R"("arguments":{"scope":{"type":"view","view":"all"},"limit":50}}})"
      "\n";
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kSessions; ++i) peers.push_back(std::make_unique<Peer>(server()));
  peers[0]->send(call);
  const auto first = nlohmann::json::parse(peers[0]->line(), nullptr, false);
  if (!first.is_object() || first["result"].value("isError", true) ||
      first["result"]["structuredContent"]["items"].size() != 50) {
    state.SkipWithError("list_threads did not answer a page");
    return;
  }
  for (auto _ : state) {
    std::optional<SyncWriter> writer;
    const auto load = static_cast<SyncLoad>(state.range(0));
    if (load != SyncLoad::kNone) writer.emplace(server(), load);
    std::vector<std::vector<double>> samples(kSessions);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    for (int i = 0; i < kSessions; ++i) {
      callers.emplace_back([&, i] {
        for (int n = 0; n < kCalls; ++n) {
          const auto sent = std::chrono::steady_clock::now();
          peers[i]->send(call);
          benchmark::DoNotOptimize(peers[i]->line());
          samples[i].push_back(orvel::bench::ms_since(sent));
        }
      });
    }
    for (auto& c : callers) c.join();
    const double seconds = orvel::bench::ms_since(start) / 1000.0;
    std::vector<double> all;
    for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    state.SetIterationTime(seconds);
    state.counters["p50_ms"] = orvel::bench::percentile(all, 0.5);
    state.counters["p99_ms"] = orvel::bench::percentile(all, 0.99);
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / seconds;
    if (writer) {
      writer->stop();
      state.counters["sync_batches"] = writer->batches();
      state.counters["sync_tx_p50_ms"] = orvel::bench::percentile(writer->holds(), 0.5);
      state.counters["sync_tx_p99_ms"] = orvel::bench::percentile(writer->holds(), 0.99);
      state.counters["sync_tx_max_ms"] = orvel::bench::percentile(writer->holds(), 1.0);
    }
  }
}
BENCHMARK(BM_ListThreadsWhileSyncCommits)
    ->Args({1, 8})
    ->Args({2, 8})
    ->Args({0, 8})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetAttachment5MiB(benchmark::State& state) {
  Peer peer(server());
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_attachment",)"
      R"("arguments":{"attachmentId":)" +
      std::to_string(server().attachment) + "}}}\n";
  for (auto _ : state) {
    reset_peak();
    const double before = status_mb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    peer.send(call);
    std::string head;
    const std::size_t size = peer.skip_line(head, 200);
    state.SetIterationTime(orvel::bench::ms_since(start) / 1000.0);
    if (head.find("\"isError\":true") != std::string::npos || size < kAttachmentBytes) {
      state.SkipWithError(("get_attachment failed: " + head).c_str());
      return;
    }
    const double extra = status_mb("VmHWM") - before;
    // What stays resident after the answer (caches warmed, heap kept by the allocator).
    state.counters["kept_mb"] = status_mb("VmRSS") - before;
    state.counters["answer_mb"] = static_cast<double>(size) / (1024.0 * 1024.0);
    state.counters["extra_peak_mb"] = extra;
    state.counters["extra_ratio"] = extra / (static_cast<double>(kAttachmentBytes) / (1 << 20));
  }
}
BENCHMARK(BM_GetAttachment5MiB)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
