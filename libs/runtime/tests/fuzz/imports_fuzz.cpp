// Fuzz target for what the runtime reads from outside files and stored values: the first byte
// picks the reader, the rest is the input. An export file read back and planned against a
// store, a passphrase backup, the model choices of the settings, a file attached from disk
// or pasted as base64, and the sync and flows operation inputs: each fails cleanly, and what
// reads keeps its reader's promises.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/compose/attachments.h"
#include "orvel/contract/operation.h"
#include "orvel/flows/records.h"
#include "orvel/llm/config.h"
#include "orvel/runtime/portability_import.h"
#include "orvel/sync/ops_records.h"
#include "orvel/testing/fuzz_store.h"
#include "orvel/testing/fuzz_target.h"
#include "settings/setting_values.h"

namespace fuzz_imports {

namespace {

namespace fs = std::filesystem;
namespace pt = orvel::runtime::portability;
using orvel::testing::fuzz::require;

orvel::testing::fuzz::ScratchStore& scratch() {
  static orvel::testing::fuzz::ScratchStore s("imports");
  return s;
}

std::vector<pt::ImportSection> every_section() {
  std::vector<pt::ImportSection> all;
  for (int i = 0; i <= static_cast<int>(pt::ImportSection::kAiClassifications); ++i)
    all.push_back(static_cast<pt::ImportSection>(i));
  return all;
}

void export_file(std::string_view bytes) {
  const fs::path path = scratch().file("export.json", bytes);
  auto loaded = pt::load(path, std::nullopt, 0, pt::kAppVersion);
  if (!loaded || !loaded->document) return;
  (void)scratch().db->read([&](const orvel::store::Connection& conn) {
    auto preview = pt::preview(conn, path.string(), *loaded);
    auto counts = pt::plan_counts(conn, *loaded->document, every_section());
    if (counts) require(counts->size() == every_section().size());
    return std::expected<bool, orvel::store::StoreError>(preview.has_value());
  });
}

void backup_file(std::string_view bytes) {
  const fs::path path = scratch().file("backup.db", bytes);
  (void)pt::load_backup(path, "correct horse", 0, pt::kAppVersion);
}

void model_choices(std::string_view text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return;
  (void)orvel::llm::read_model_choices(value);
  (void)orvel::runtime::settings::read_model_choices(value);
}

// "name\nmime\nbytes": the bytes as a file of that name on disk, and as pasted base64.
void attachment(std::string_view input) {
  namespace at = orvel::compose::attachments;
  const auto first = input.find('\n');
  std::string_view name = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? "" : input.substr(first + 1);
  const auto second = rest.find('\n');
  const std::string_view mime = rest.substr(0, second);
  const std::string_view bytes = second == std::string_view::npos ? "" : rest.substr(second + 1);
  (void)at::load_bytes(name, mime, bytes);
  (void)at::decode_base64(bytes, 1 << 20);
  (void)at::guess_mime(name);
  const std::string clean = at::clean_name(at::display_name(name));
  // The file lies in the scratch folder whatever the name says.
  if (clean.empty() || clean.find('/') != std::string::npos || clean == "." || clean == ".." ||
      clean.size() > 100) {
    return;
  }
  const fs::path path = scratch().file("file-" + clean, bytes);
  const auto loaded = at::load_path(path.string());
  if (const auto* file = std::get_if<at::LoadedFile>(&loaded)) {
    require(file->bytes.size() == bytes.size());
  }
  std::error_code ec;
  fs::remove(path, ec);
}

template <class T>
void read_back(std::string_view text) {
  auto read = orvel::contract::decode_input_text<T>(text);
  if (!read) return;
  auto written = orvel::contract::to_value(*read);
  if (!written) return;  // text that is not UTF-8 cannot come from the reader
  auto again = orvel::contract::decode_input<T>(*written);
  require(again.has_value());
  auto rewritten = orvel::contract::to_value(*again);
  require(rewritten.has_value() && *rewritten == *written);
}

template <class... T>
void read_all(std::string_view text) {
  (read_back<T>(text), ...);
}

}  // namespace

ORVEL_FUZZ_TARGET(imports)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace sy = orvel::sync::ops;
  namespace fl = orvel::flows;
  switch (data[0] % 6) {
    case 0:
      export_file(rest);
      break;
    case 1:
      // Each backup read stretches its passphrase, which takes a good part of a second: one
      // selector value in 256 reads a backup, the others an export.
      if (data[0] == 1) {
        backup_file(rest);
      } else {
        export_file(rest);
      }
      break;
    case 2:
      model_choices(rest);
      break;
    case 3:
      attachment(rest);
      break;
    case 4:
      read_all<sy::AccountIdInput, sy::OptionalAccountInput, sy::AccountUpdateInput,
               sy::AccountConnectInput, sy::AccountReconnectInput, sy::ContextGroupUpsertInput>(
          rest);
      break;
    default:
      read_all<fl::FlowCreateInput, fl::FlowUpdateInput, fl::FlowDryRunInput, fl::FlowRunsInput,
               fl::FlowRunInput, fl::FlowRunIdInput, fl::McpServerAddInput, fl::McpServerIdInput,
               fl::McpServerApproveInput, fl::ThreadExportInput, fl::NotarizeInput,
               fl::DataExportInput, fl::KnowledgeListInput, fl::KnowledgeAddSourceInput,
               fl::KnowledgePreviewInput, fl::KnowledgeRateInput, fl::KnowledgeRemoveSourceInput,
               fl::KnowledgeCandidatesInput, fl::KnowledgeIdInput>(rest);
      break;
  }
  return 0;
}

}  // namespace fuzz_imports
