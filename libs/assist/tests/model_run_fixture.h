// The fixture of the assist runs that call the model: the real encrypted database, the LLM
// service over the fake model server on loopback, the Assist component and an operation
// context over them, and a driver for the bodies' tasks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assist_fixture.h"
#include "orvel/assist/assist.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/llm/service.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::assist::testing {

class ModelRunTest : public AssistTest {
 protected:
  ModelRunTest()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    llm_ = orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_));
    assist_ = std::make_shared<Assist>(nullptr, llm_, nullptr);
    rebuild_ctx();
    add_account(1);
  }

  void rebuild_ctx() {
    ctx_ = kernel::Ctx::builder()
               .clock(clock_)
               .provide(std::make_shared<store::Db>(db()))
               .provide(assist_)
               .build();
  }

  void exec(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto n = db().read([&](const store::Connection& c) { return c.query_int64(sql); });
    return n && *n ? **n : -1;
  }

  kernel::frame::Call<Assist> call(kernel::Caller caller = kernel::Caller::ui("main")) {
    return {kernel::frame::open_call(ctx_, std::move(caller)), assist_};
  }
  template <class T>
  T drive(asio::awaitable<T> task) {
    auto outcome = orvel::testing::spawn_on(io_, std::move(task));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  }
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : model_.requests()) out.push_back(r.json());
    return out;
  }
  // The text of the request's user turn: its untrusted parts and the instruction.
  static std::string user_text(const nlohmann::json& body) {
    std::string out;
    for (const auto& block : body.at("messages").at(0).at("content")) {
      if (block.value("type", "") == "text") out += block.at("text").get<std::string>() + "\n";
    }
    return out;
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<llm::LlmService> llm_;
  std::shared_ptr<Assist> assist_;
  kernel::Ctx ctx_ = kernel::Ctx::builder().build();
};

}  // namespace orvel::assist::testing
