// The exports' tests: a real encrypted store filled through the sync store, the fake Google
// server behind the real on-demand ingest (for messages and attachments not fetched yet),
// the kernel with the real actions service and the notarize effect, a recording shell for
// the folder picker, and the workflow operations called through the dispatcher.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/flows/notarize.h"
#include "orvel/flows/notarize_tsa.h"
#include "orvel/flows/ops.h"
#include "orvel/flows/ports.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/connection.h"
#include "orvel/sync/on_demand.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/recording_shell.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::flows::testing {

namespace fs = std::filesystem;

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below `root` by its relative path, with its content.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = file_text(e.path());
  }
  return out;
}

// One attachment of a fixture message.
struct Part {
  std::string name;
  std::string mime = "application/pdf";
  std::string content;
  bool is_inline = false;
  bool stored = true;  // else only at the provider
};

class ExportTest : public sync::testing::BodyEngineTest {
 protected:
  ExportTest() {
    kernel_ = kernel::Kernel::sqlite(db(), clock_, bus_, io_.get_executor());
    effects_ = std::make_shared<kernel::EffectRegistry>();
    notarize::register_effects(*effects_);
    actions_ = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = effects_, .timers = kernel_.due, .clock = clock_});
    ingest_ = std::make_shared<sync::SyncIngest>(engine_);
    ports_ = std::make_shared<ports::KernelPorts>(base_builder().build());
    flows_ = std::make_shared<Flows>(db(), ports_);
    ops::register_operations(registry_);
    rewire();
  }

  kernel::CtxBuilder base_builder() {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder.bus(bus_);
    builder = kernel_.provide(std::move(builder));
    builder.provide<kernel::ActionsApi>(actions_);
    builder.provide<::orvel::store::Db>(
        std::shared_ptr<::orvel::store::Db>(std::shared_ptr<void>(), &db()));
    return builder;
  }

  // The dispatcher over a context with the services a test keeps (a null one is left out).
  void rewire() {
    auto builder = base_builder();
    if (ingest_) builder.provide<kernel::MailIngestApi>(ingest_);
    if (shell_) builder.provide<kernel::ShellHost>(shell_);
    if (tsa_) builder.provide(tsa_);
    builder.provide(flows_);
    ctx_.emplace(builder.build());
    dispatcher_.emplace(registry_, *ctx_, io_.get_executor());
  }

  kernel::OpResult call(const std::string& name, nlohmann::json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    return orvel::testing::run(io_, dispatcher_->call(name, std::move(caller), std::move(input)));
  }
  template <class T>
  T run_task(asio::awaitable<T> task) {
    return orvel::testing::run(io_, std::move(task));
  }

  // A message of the provider's thread synced in with its metadata; its raw MIME is stored
  // only when `stored` (fetching it later lists the attachments its MIME holds, none), its
  // attachments as their parts say.
  contract::ids::MessageId add_mail(const std::string& id, std::int64_t sent_at, bool stored,
                                    const std::vector<Part>& parts = {},
                                    const std::string& thread = "t1") {
    const std::string raw = ::orvel::testing::FakeMailbox::make_raw(
        {{"Subject", "Contract " + id}, {"From", "ann@example.com"}}, "body of " + id);
    std::vector<::orvel::testing::FakeAttachment> remote;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      remote.push_back({.id = "att-" + std::to_string(i), .data = parts[i].content});
    }
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = thread,
                       .label_ids = {"INBOX"},
                       .raw = raw,
                       .internal_date = sent_at,
                       .attachments = remote});
    });
    sync_in({id}, kernel::provider::MessageFormat::kMetadata);
    const auto message_id = message(id)->id;
    exec("UPDATE message SET sent_at = " + std::to_string(sent_at) +
         " WHERE id = " + std::to_string(message_id.value()));
    std::vector<sync::AttachmentRow> rows;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      sync::AttachmentRow row;
      row.part_id = std::to_string(i + 2);
      row.remote_attachment_id = "att-" + std::to_string(i);
      row.filename_safe = parts[i].name;
      row.mime_declared = parts[i].mime;
      row.size = static_cast<std::int64_t>(parts[i].content.size());
      row.is_inline = parts[i].is_inline;
      rows.push_back(row);
    }
    auto written = access().write([&](sync::SyncTx& tx) -> sync::Result<void> {
      if (stored) ORVEL_TRY_VOID(tx.put_raw(message_id, bytes_of(raw)));
      if (!rows.empty()) ORVEL_TRY_VOID(tx.put_attachments(message_id, rows));
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].stored) continue;
        ORVEL_TRY_VOID(
            tx.put_attachment_blob(message_id, rows[i].part_id, bytes_of(parts[i].content)));
      }
      return {};
    });
    EXPECT_TRUE(written.has_value()) << sync::to_text(written.error());
    raws_[id] = raw;
    return message_id;
  }
  static std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
  }
  std::int64_t thread_of(contract::ids::MessageId id) {
    return count("SELECT conversation_id FROM message WHERE id = " + std::to_string(id.value()));
  }

  // Formatted as export folders are: 2027-01-15T08:00:00Z.
  static constexpr const char* kStamp = "20270115T080000Z";

  asio::io_context io_;
  kernel::EventBus bus_;
  kernel::Kernel kernel_;
  std::shared_ptr<kernel::EffectRegistry> effects_;
  std::shared_ptr<actions::Actions> actions_;
  std::shared_ptr<sync::SyncIngest> ingest_;
  std::shared_ptr<::orvel::testing::RecordingShell> shell_ =
      std::make_shared<::orvel::testing::RecordingShell>();
  std::shared_ptr<notarize::TsaAccess> tsa_;
  std::shared_ptr<ports::KernelPorts> ports_;
  std::shared_ptr<Flows> flows_;
  kernel::Registry registry_;
  std::optional<kernel::Ctx> ctx_;
  std::optional<kernel::Dispatcher> dispatcher_;
  std::map<std::string, std::string> raws_;
  ::orvel::testing::TempDir out_;
};

}  // namespace orvel::flows::testing
