// Declarations of the shell operation records.
// The full JSON header first: the codec templates need the complete type.
#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/shell.h"
#include "type_registration.h"

namespace orvel::contract::types::runtime {
namespace {

// Describes the requests and answers of the shell operations, such as clipboard, printing, compose
// windows, menus and image export, and registers them. The two arrays hold the JSON spellings for
// the two enums, and the other declarations each build the TypeInfo of one record on first use.
// Records that ask for something are kStrict, while those that report something back are kLenient.
// register_shell_types adds all fifteen types to the catalogue, enums first.
constexpr std::array<std::string_view, 3> kComposeModes = {"widget", "pane", "window"};
// The array size is written out, so a fourth action needs the 3 changed to 4 before it compiles.
// Removing a string without lowering the size does compile, and leaves an empty string_view as the
// last value.
constexpr std::array<std::string_view, 3> kImageExportActions = {"copy", "save", "share"};

}  // namespace

ORVEL_CONTRACT_TYPE(ComposeMode) {
  // values receives just the strings, with no enumerator beside them, so nothing here would show
  // that their order or number differs from the ComposeMode type in the header. The views point to
  // string literals, which live as long as the program.
  static const TypeInfo info =
      EnumBuilder<ComposeMode>("ComposeMode").values(kComposeModes).build();
  return info;
}

ORVEL_CONTRACT_TYPE(ImageExportAction) {
  static const TypeInfo info =
      EnumBuilder<ImageExportAction>("ImageExportAction").values(kImageExportActions).build();
  return info;
}

ORVEL_CONTRACT_TYPE(CopyTextInput) {
  using R = CopyTextInput;
  // The local static is built on the first call: C++ lets one thread run the builder while others
  // wait, and later calls skip it. If building throws, the static stays unset and the next call
  // tries again.
  static const TypeInfo info = RecordBuilder<R>("CopyTextInput", Strictness::kStrict)
                                   .field("text", &R::text)
                                   .describe("Text to put on the clipboard.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(PrintInput) {
  using R = PrintInput;
  static const TypeInfo info = RecordBuilder<R>("PrintInput", Strictness::kStrict)
                                   .field("threadId", &R::thread_id)
                                   .describe("The thread to print.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OpenComposeInput) {
  using R = OpenComposeInput;
  static const TypeInfo info = RecordBuilder<R>("OpenComposeInput", Strictness::kStrict)
                                   .field("draftId", &R::draft_id)
                                   .describe("The draft whose compose window opens.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CloseComposeInput) {
  using R = CloseComposeInput;
  // R has to name the same type as the macro line. The open, close and dock inputs all have a
  // draft_id member, so an alias left over from a copied block would still find the member and
  // compile.
  static const TypeInfo info = RecordBuilder<R>("CloseComposeInput", Strictness::kStrict)
                                   .field("draftId", &R::draft_id)
                                   .describe("The draft whose compose window closes.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DockComposeInput) {
  using R = DockComposeInput;
  // Unlike the open and close inputs, docking also takes a mode, and it is not optional: the
  // request has to say where the window goes.
  static const TypeInfo info = RecordBuilder<R>("DockComposeInput", Strictness::kStrict)
                                   .field("draftId", &R::draft_id)
                                   .field("mode", &R::mode)
                                   .describe("The draft whose window docks, and where.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(FocusMainInput) {
  using R = FocusMainInput;
  // The one field is optional, so an empty JSON object is a complete request.
  static const TypeInfo info = RecordBuilder<R>("FocusMainInput", Strictness::kStrict)
                                   .field("route", &R::route, Presence::kOptional)
                                   .describe("The route the main window shows, if any.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SetAcceleratorsInput) {
  using R = SetAcceleratorsInput;
  // A null entry is a legal value in this map, so code that reads it has to handle null beside
  // real accelerator texts.
  static const TypeInfo info = RecordBuilder<R>("SetAcceleratorsInput", Strictness::kStrict)
                                   .field("accelerators", &R::accelerators)
                                   .describe("Menu command id to accelerator text; null for none.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SetMenuEnabledInput) {
  using R = SetMenuEnabledInput;
  static const TypeInfo info = RecordBuilder<R>("SetMenuEnabledInput", Strictness::kStrict)
                                   .field("enabled", &R::enabled)
                                   .describe("Menu command id to whether its item is enabled.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ExportImageInput) {
  using R = ExportImageInput;
  // The image travels as text because JSON has no binary type. Base64 turns every 3 bytes into 4
  // characters, so a PNG of 300,000 bytes arrives as 400,000 characters. fileName is not optional,
  // so it is given even when the action is copy; text alone may be left out.
  static const TypeInfo info =
      RecordBuilder<R>("ExportImageInput", Strictness::kStrict)
          .field("action", &R::action)
          .field("pngBase64", &R::png_base64)
          .field("fileName", &R::file_name)
          .field("text", &R::text, Presence::kOptional)
          .describe("A PNG image the front end drew, Base64-encoded, and what to do with it.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ExportImageOutput) {
  using R = ExportImageOutput;
  // The answer can say that the export was not done, but it has no field for the reason.
  static const TypeInfo info = RecordBuilder<R>("ExportImageOutput", Strictness::kLenient)
                                   .field("done", &R::done)
                                   .describe("Whether the image export was carried out.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SystemFormats) {
  using R = SystemFormats;
  // The three fields are optional one by one, since a system may report its region but not its
  // clock. A missing hour24 is not the same as false: it means unknown, so readers must not take
  // it for a 12-hour clock.
  static const TypeInfo info = RecordBuilder<R>("SystemFormats", Strictness::kLenient)
                                   .field("hour24", &R::hour24, Presence::kOptional)
                                   .field("region", &R::region, Presence::kOptional)
                                   .field("dayFirst", &R::day_first, Presence::kOptional)
                                   .describe(
                                       "The system clock and region behind the automatic formats; "
                                       "null where the system does not say.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(PickFolderOutput) {
  using R = PickFolderOutput;
  // A missing path is the only sign that no folder was chosen; there is no separate flag, so
  // callers have to check for it before using the path.
  static const TypeInfo info = RecordBuilder<R>("PickFolderOutput", Strictness::kLenient)
                                   .field("path", &R::path, Presence::kOptional)
                                   .describe("The chosen folder, or null when none was chosen.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DefaultMailStatus) {
  using R = DefaultMailStatus;
  // isDefault is given in every answer, while currentHandler may be missing. Code that reads the
  // status has to allow for isDefault being false with no handler named.
  static const TypeInfo info =
      RecordBuilder<R>("DefaultMailStatus", Strictness::kLenient)
          .field("isDefault", &R::is_default)
          .field("currentHandler", &R::current_handler, Presence::kOptional)
          .describe(
              "Whether this application opens mailto links, and the identifier of the one that "
              "does.")
          .build();
  return info;
}

}  // namespace orvel::contract::types::runtime

namespace orvel::contract {

// A new shell type needs both a declaration above and an add line here. The lines follow the order
// of the declarations, which makes a missing one easy to spot.
void register_shell_types(Catalogue& catalogue) {
  namespace runtime = types::runtime;
  catalogue.add<runtime::ComposeMode>();
  catalogue.add<runtime::ImageExportAction>();
  catalogue.add<runtime::CopyTextInput>();
  catalogue.add<runtime::PrintInput>();
  catalogue.add<runtime::OpenComposeInput>();
  catalogue.add<runtime::CloseComposeInput>();
  catalogue.add<runtime::DockComposeInput>();
  catalogue.add<runtime::FocusMainInput>();
  catalogue.add<runtime::SetAcceleratorsInput>();
  catalogue.add<runtime::SetMenuEnabledInput>();
  catalogue.add<runtime::ExportImageInput>();
  catalogue.add<runtime::ExportImageOutput>();
  catalogue.add<runtime::SystemFormats>();
  catalogue.add<runtime::PickFolderOutput>();
  catalogue.add<runtime::DefaultMailStatus>();
}

}  // namespace orvel::contract
