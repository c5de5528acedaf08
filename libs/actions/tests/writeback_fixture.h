// The write-back tests' fixture: the outbox fixture's store, fake Google server and provider
// hub, with helpers that put one message both in the store and in the fake mailbox under
// the same provider id, read intents and remote jobs, run passes of the actions worker and
// collect the toasts raised.
#pragma once

#include <string>
#include <vector>

#include "orvel/actions/batching.h"
#include "orvel/actions/flusher.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/actions/worker.h"
#include "orvel/google/calendar.h"
#include "orvel/net/safe_http.h"
#include "outbox_fixture.h"

namespace orvel::actions::testing {

// Names of the test's one-click peers resolve to loopback, and only those may.
class LoopbackDns final : public net::DnsLookup {
 public:
  std::expected<std::vector<net::IpAddress>, std::error_code> lookup(
      std::string_view host) const override {
    if (host != "list.test")
      return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    return std::vector<net::IpAddress>{*net::IpAddress::parse("127.0.0.1")};
  }
};

class WritebackTest : public OutboxTest {
 protected:
  WritebackTest() {
    rx_.emplace(bus_.subscribe());
    hub_->set_calendar(std::make_shared<google::GoogleCalendar>(client_));
    net::safe_http::SafeHttpConfig config;
    config.timeout = std::chrono::milliseconds(700);
    config.dns = std::make_shared<LoopbackDns>();
    config.one_click_https_only = false;
    config.loopback_hosts = {"list.test"};
    http_ = std::make_shared<net::NetSafeHttp>(*net::safe_http::SafeHttp::create(config));
  }

  kernel::Ctx& ctx() {
    if (!ctx_) {
      actions();
      ctx_ = kernel::Ctx::builder()
                 .clock(clock_)
                 .bus(bus_)
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .provide<Actions>(actions_)
                 .provide<kernel::ProviderHub>(hub_)
                 .provide<kernel::Notifier>(notifier_)
                 .provide<kernel::SafeHttp>(http_)
                 .build();
    }
    return *ctx_;
  }
  // One pass of the actions worker.
  Result<void> pass() { return run(worker::pass(ctx())); }
  std::string job(std::int64_t id, const std::string& column) {
    return text("SELECT CAST(" + column +
                " AS TEXT) FROM remote_job WHERE id = " + std::to_string(id));
  }
  std::int64_t last_job() { return count("SELECT ifnull(max(id), 0) FROM remote_job"); }
  // A job queued as a planner would.
  std::int64_t queue_job(const std::string& kind, const nlohmann::json& payload,
                         const std::string& action, std::int64_t account = 1) {
    exec(
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES(" +
        std::to_string(account) + ", '" + kind + "', '" + payload.dump() + "', '" + action +
        "', 'pending', 0)");
    return last_job();
  }

  // The message in the store and at the fake server with the same labels.
  std::pair<std::int64_t, std::int64_t> both(const Letter& letter) {
    auto [message, conversation] = mail(letter);
    // A provider id that stays one path segment in a request address.
    const std::string remote = "r" + std::to_string(message);
    exec("UPDATE message SET remote_id = '" + remote + "' WHERE id = " + std::to_string(message));
    google_.mailbox([&](::orvel::testing::FakeMailbox& m) {
      m.add_message({.id = remote,
                     .thread_id = letter.thread,
                     .label_ids = letter.labels,
                     .raw = "Subject: s\r\n\r\nx"});
    });
    return {message, conversation};
  }
  std::string remote_of(std::int64_t message) {
    return text("SELECT remote_id FROM message WHERE id = " + std::to_string(message));
  }
  std::vector<std::string> fake_labels(const std::string& remote) {
    return google_.read_mailbox<std::vector<std::string>>(
        [&](const ::orvel::testing::FakeMailbox& m) {
          auto it = m.messages.find(remote);
          return it == m.messages.end() ? std::vector<std::string>{} : it->second.label_ids;
        });
  }
  bool fake_has(std::int64_t message, const std::string& label) {
    auto labels = fake_labels(remote_of(message));
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
  // A column of the message's intent for the label ("-" when there is none).
  std::string intent(std::int64_t message, const std::string& remote, const std::string& column) {
    return text("SELECT CAST(i." + column +
                " AS TEXT) FROM label_intent i JOIN label l ON l.id = i.label_id WHERE "
                "i.message_id = " +
                std::to_string(message) + " AND l.remote_id = '" + remote + "'");
  }
  std::string action_status(const contract::ids::ActionId& id) {
    return text("SELECT status || '/' || ifnull(error_code, '') FROM action WHERE id = '" +
                id.to_string() + "'");
  }
  // What synchronisation records when it observes the message at the provider.
  void synced(std::int64_t message, const std::vector<std::string>& labels,
              const std::string& history_id, std::int64_t account = 1) {
    observe_labels(message, account, labels);
    exec("UPDATE message SET labels_history_id = '" + history_id +
         "' WHERE id = " + std::to_string(message));
  }

  Result<flusher::TickReport> tick(std::int64_t account = 1) {
    return run(flusher::tick_account(ctx(), account));
  }
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    for (auto e = rx_->try_recv(); e; e = rx_->try_recv()) {
      if (auto* t = std::get_if<kernel::ToastEvent>(&*e.value)) out.push_back(t->code);
    }
    return out;
  }
  // Label calls made: single-message modifies and batch modifies.
  int modify_calls() {
    int n = 0;
    for (const auto& r : google_.requests()) {
      const auto& p = r.path;
      if (r.method == "POST" && (p.ends_with("/modify") || p.ends_with("/batchModify"))) ++n;
    }
    return n;
  }

  std::optional<kernel::EventReceiver> rx_;
  std::shared_ptr<net::NetSafeHttp> http_;
};

}  // namespace orvel::actions::testing
