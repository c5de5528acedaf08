// Fuzz target for the readers of the runtime's and the shell's operation inputs: random JSON
// read as every input record either fails cleanly or gives a record whose written value
// reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/operation.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/contract/types/shell.h"
#include "orvel/contract/wire.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_runtime_inputs {

namespace {

using namespace orvel::contract;
namespace rt = types::runtime;

template <class T>
void read_back(const nlohmann::json& input) {
  auto read = decode_input<T>(input);
  if (!read) return;
  auto written = to_value(*read);
  if (!written) return;  // text that is not UTF-8 cannot come from the reader
  auto again = decode_input<T>(*written);
  if (!again || !(*again == *read)) std::abort();
}

template <class... T>
void read_all(const nlohmann::json& input) {
  (read_back<T>(input), ...);
}

}  // namespace

ORVEL_FUZZ_TARGET(runtime_inputs)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  read_all<wire::Empty, rt::OpenUrlInput, rt::OpenLinkInput, rt::CopyTextInput,
           rt::MessageCopyAsInput, rt::PrintInput, rt::OpenComposeInput, rt::CloseComposeInput,
           rt::DockComposeInput, rt::FocusMainInput, rt::SetAcceleratorsInput,
           rt::SetMenuEnabledInput, rt::ExportImageInput, rt::SettingsGetInput,
           rt::SettingsPatchInput, rt::AccountRemoveInput, rt::DataCleanResyncInput,
           rt::DataBackupInput, rt::DataExportImportantInput, rt::DataImportPreviewInput,
           rt::DataImportInput, rt::DiagnosticsExportInput, rt::AttachmentIdInput,
           rt::AttachmentSaveInput, rt::AttachmentSaveAllInput, rt::DraftAttachmentInput,
           rt::MessageImageInput, rt::MeetingKeyInput>(*parsed);
  return 0;
}

}  // namespace fuzz_runtime_inputs
