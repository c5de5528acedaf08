// The records of the operations that reach the native shell: printing, the clipboard, the
// folder dialog, compose windows, the main window, the native menu, image export, the
// system's time and date formats and the default mail client. The desktop shell and the
// runtime's fallbacks read and write the same records.
//
//   auto in = contract::decode_input<types::runtime::DockComposeInput>(op_input);
//   shell->dock_compose(in->draft_id, in->mode);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "orvel/contract/codec.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::types::runtime {

// Where a compose window docks: "widget", "pane", "window".
enum class ComposeMode : std::uint8_t { kWidget, kPane, kWindow };
ORVEL_CONTRACT_TYPE(ComposeMode);

// What happens to an image the front end drew: "copy", "save", "share".
enum class ImageExportAction : std::uint8_t { kCopy, kSave, kShare };
ORVEL_CONTRACT_TYPE(ImageExportAction);

struct CopyTextInput {
  std::string text;
  friend bool operator==(const CopyTextInput&, const CopyTextInput&) = default;
};
ORVEL_CONTRACT_TYPE(CopyTextInput);

struct PrintInput {
  ids::ThreadId thread_id;
  friend bool operator==(const PrintInput&, const PrintInput&) = default;
};
ORVEL_CONTRACT_TYPE(PrintInput);

struct OpenComposeInput {
  ids::DraftId draft_id;
  friend bool operator==(const OpenComposeInput&, const OpenComposeInput&) = default;
};
ORVEL_CONTRACT_TYPE(OpenComposeInput);

struct CloseComposeInput {
  ids::DraftId draft_id;
  friend bool operator==(const CloseComposeInput&, const CloseComposeInput&) = default;
};
ORVEL_CONTRACT_TYPE(CloseComposeInput);

struct DockComposeInput {
  ids::DraftId draft_id;
  ComposeMode mode = ComposeMode::kWidget;
  friend bool operator==(const DockComposeInput&, const DockComposeInput&) = default;
};
ORVEL_CONTRACT_TYPE(DockComposeInput);

struct FocusMainInput {
  std::optional<std::string> route;
  friend bool operator==(const FocusMainInput&, const FocusMainInput&) = default;
};
ORVEL_CONTRACT_TYPE(FocusMainInput);

// Menu command id to its accelerator; none: the command has no accelerator.
struct SetAcceleratorsInput {
  std::map<std::string, std::optional<std::string>> accelerators;
  friend bool operator==(const SetAcceleratorsInput&, const SetAcceleratorsInput&) = default;
};
ORVEL_CONTRACT_TYPE(SetAcceleratorsInput);

// Menu command id to whether its item is enabled.
struct SetMenuEnabledInput {
  std::map<std::string, bool> enabled;
  friend bool operator==(const SetMenuEnabledInput&, const SetMenuEnabledInput&) = default;
};
ORVEL_CONTRACT_TYPE(SetMenuEnabledInput);

// The PNG stays Base64 text here; the operation decodes it.
struct ExportImageInput {
  ImageExportAction action = ImageExportAction::kCopy;
  std::string png_base64;
  std::string file_name;
  std::optional<std::string> text;
  friend bool operator==(const ExportImageInput&, const ExportImageInput&) = default;
};
ORVEL_CONTRACT_TYPE(ExportImageInput);

struct ExportImageOutput {
  bool done = false;
  friend bool operator==(const ExportImageOutput&, const ExportImageOutput&) = default;
};
ORVEL_CONTRACT_TYPE(ExportImageOutput);

// The system's clock and region behind the automatic formats; none: the system did not say.
struct SystemFormats {
  std::optional<bool> hour24;
  std::optional<std::string> region;
  std::optional<bool> day_first;
  friend bool operator==(const SystemFormats&, const SystemFormats&) = default;
};
ORVEL_CONTRACT_TYPE(SystemFormats);

struct PickFolderOutput {
  std::optional<std::string> path;
  friend bool operator==(const PickFolderOutput&, const PickFolderOutput&) = default;
};
ORVEL_CONTRACT_TYPE(PickFolderOutput);

// Whether this application opens "mailto" links, and the identifier of the one that does.
struct DefaultMailStatus {
  bool is_default = false;
  std::optional<std::string> current_handler;
  friend bool operator==(const DefaultMailStatus&, const DefaultMailStatus&) = default;
};
ORVEL_CONTRACT_TYPE(DefaultMailStatus);

}  // namespace orvel::contract::types::runtime
