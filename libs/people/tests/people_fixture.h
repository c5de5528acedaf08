// The people tests' fixture: a real encrypted database filled through the sync store
// (accounts, participants, messages with their senders and recipients, remote contacts), the
// actions service with this library's effects and revert writers registered, and the fake
// Google server whose People listings feed the contacts import.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"  // the actions tests' fixture
#include "orvel/google/people.h"
#include "orvel/people/contacts.h"
#include "orvel/people/hooks.h"
#include "orvel/store/api_error.h"
#include "orvel/sync/contacts.h"

namespace orvel::people::testing {

using actions::testing::ApiErrorIs;
using contract::error::ErrorCode;
using nlohmann::json;
using ::orvel::testing::IsOk;

// A result holding the operation error with this code and message.
inline auto Fails(ErrorCode code, std::string message) {
  return ::orvel::testing::ErrorIs(ApiErrorIs(code, std::move(message)));
}

struct To {
  std::string address;
  std::optional<std::string> name;
  sync::RecipientRole role = sync::RecipientRole::kTo;
};

// One message as a people test writes it.
struct Mail {
  std::int64_t account = 1;
  std::string from = "ann@example.com";
  std::optional<std::string> from_name;
  std::vector<To> to = {};
  std::int64_t at = 1000;
  bool outgoing = false;
  std::string thread = "t";
  std::optional<std::string> subject = std::nullopt;
};

// Google People "Person" objects for the fake server's listings.
inline json person(const std::string& id, const std::string& name,
                   const std::vector<std::string>& emails, const std::string& org = "") {
  json p = {{"resourceName", id}};
  if (!name.empty()) p["names"] = {{{"displayName", name}}};
  for (const auto& e : emails) p["emailAddresses"].push_back({{"value", e}});
  if (!org.empty()) p["organizations"] = {{{"name", org}}};
  return p;
}

class PeopleTest : public actions::testing::ActionsTest {
 protected:
  PeopleTest() {
    hooks::register_effects(*registry_);
    sync::testing::point_at_fake(*client_, google_, tokens_, gate_);
  }

  // Work inside one write job; rolled back when it fails.
  template <class F>
  auto tx(F&& work) {
    return actions::write_job(db(), std::forward<F>(work));
  }
  // Work inside one read job.
  template <class F>
  auto look(F&& work) -> std::invoke_result_t<F&, const store::Connection&> {
    using R = std::invoke_result_t<F&, const store::Connection&>;
    std::optional<R> out;
    auto r = db().read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      out.emplace(work(c));
      return {};
    });
    if (!r) return std::unexpected(store::to_api_error(r.error()));
    return std::move(*out);
  }

  // An action on senders, as the screener and the people settings send them.
  static contract::actions::ActionRequest on_senders(contract::actions::ActionKind k,
                                                     const std::vector<std::int64_t>& senders) {
    contract::actions::ActionRequest r;
    r.kind = std::move(k);
    contract::actions::target::Senders t;
    for (auto id : senders) t.participant_ids.emplace_back(id);
    r.target = std::move(t);
    return r;
  }

  std::int64_t participant(const std::string& address,
                           std::optional<std::string> name = std::nullopt) {
    std::int64_t id = 0;
    auto r = write([&](sync::SyncTx& t) -> sync::Result<void> {
      std::optional<std::string_view> n;
      if (name) n = *name;
      ORVEL_TRY(auto p, t.participant(address, n));
      id = p.value();
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return id;
  }

  // The message id.
  std::int64_t letter(const Mail& m) {
    std::int64_t id = 0;
    auto r = write([&](sync::SyncTx& t) -> sync::Result<void> {
      ORVEL_TRY(auto thread, t.conversation(sync::AccountId(m.account), m.thread));
      auto row = message_row(sync::AccountId(m.account), thread,
                             m.thread + "/" + std::to_string(m.at) + "/" + std::to_string(++seq_));
      row.sent_at = m.at;
      row.internal_at = m.at;
      row.is_outgoing = m.outgoing;
      row.from_name = m.from_name;
      row.subject = m.subject;
      std::optional<std::string_view> n;
      if (m.from_name) n = *m.from_name;
      ORVEL_TRY(row.from_participant, t.sender_participant(m.from, n));
      ORVEL_TRY(auto made, t.insert_message(row));
      std::vector<sync::RecipientRow> rows;
      std::int64_t ord = 0;
      for (const auto& to : m.to) {
        std::optional<std::string_view> rn;
        if (to.name) rn = *to.name;
        ORVEL_TRY(auto p, t.participant(to.address, rn));
        rows.push_back({to.role, ord++, p, to.name});
      }
      ORVEL_TRY_VOID(t.set_recipients(made, rows));
      t.touch_conversation(thread);
      id = made.value();
      return {};
    });
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return id;
  }

  void remote(std::int64_t account, const std::string& remote_id, const std::string& payload) {
    auto r = write([&](sync::SyncTx& t) {
      return t.put_remote_contact(sync::AccountId(account), remote_id, "connections", payload);
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  // Both People listings of the fake server into the sync store, as the contacts import
  // writes them, with the contacts no longer listed deleted.
  void import_google(std::int64_t account) {
    std::set<std::string> seen;
    for (const bool other : {false, true}) {
      std::optional<std::string> token;
      for (;;) {
        auto page = ::orvel::testing::run(people_->list(token, other));
        ASSERT_TRUE(page.has_value());
        auto w = write([&](sync::SyncTx& t) {
          return sync::contacts::write_page(t, sync::AccountId(account), *page);
        });
        ASSERT_TRUE(w.has_value()) << sync::to_text(w.error());
        for (const auto& c : page->contacts) seen.insert(c.resource_name);
        if (!page->next_page_token) break;
        token = page->next_page_token;
      }
    }
    auto kept = write([&](sync::SyncTx& t) -> sync::Result<void> {
      ORVEL_TRY_VOID(t.retain_remote_contacts(sync::AccountId(account), seen));
      return {};
    });
    ASSERT_TRUE(kept.has_value());
  }

  std::int64_t contact_of(std::int64_t participant_id) {
    auto c = look([&](const store::Connection& conn) {
      return contacts::contact_for_participant_in(conn, store::AccountFilter::all(),
                                                  participant_id);
    });
    EXPECT_TRUE(c.has_value());
    return c && *c ? **c : -1;
  }

  std::int64_t n(const std::string& sql) { return count(sql); }
  std::string text(const std::string& sql) {
    auto v = db().read([&](const store::Connection& c) { return c.query_text(sql); });
    return v && *v ? **v : std::string("<none>");
  }

  ::orvel::testing::FakeGoogle google_;
  std::shared_ptr<sync::testing::FetchTokens> tokens_ =
      std::make_shared<sync::testing::FetchTokens>();
  std::shared_ptr<sync::testing::FetchGate> gate_ = std::make_shared<sync::testing::FetchGate>();
  std::shared_ptr<google::GoogleClient> client_ = std::make_shared<google::GoogleClient>();
  std::shared_ptr<google::PeopleProvider> people_ =
      std::make_shared<google::PeopleProvider>(client_);

 private:
  int seq_ = 0;
};

}  // namespace orvel::people::testing
