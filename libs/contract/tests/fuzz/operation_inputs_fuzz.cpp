// Fuzz target for the readers of the operation inputs an outside client can send to compose,
// query, sync, people, flows, knowledge, MCP and the view editors. The first byte picks the
// group, the rest is the input's text: read by the strict text reader of the bridge and MCP,
// and as a parsed value, it either fails cleanly or gives a record whose written value reads
// back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/operation.h"
#include "orvel/contract/types/compose.h"
#include "orvel/contract/types/flows.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/mcp.h"
#include "orvel/contract/types/people.h"
#include "orvel/contract/types/query.h"
#include "orvel/contract/types/sync.h"
#include "orvel/contract/types/view_edits.h"
#include "orvel/contract/wire.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_operation_inputs {

namespace {

using namespace orvel::contract;
using orvel::testing::fuzz::require;
namespace cc = types::compose;
namespace cq = types::query;
namespace cs = types::sync;
namespace cp = types::people;
namespace cf = types::flows;
namespace cm = types::mcp;

template <class T>
void read_back(std::string_view text, const std::optional<nlohmann::json>& value) {
  const auto check = [](const T& read) {
    auto written = to_value(read);
    if (!written) return;  // text that is not UTF-8 cannot come from the reader
    auto again = decode_input<T>(*written);
    require(again.has_value());
    auto rewritten = to_value(*again);
    require(rewritten.has_value() && *rewritten == *written);
  };
  if (auto read = decode_input_text<T>(text)) check(*read);
  if (value) {
    if (auto read = decode_input<T>(*value)) check(*read);
  }
}

template <class... T>
void read_all(std::string_view text) {
  auto parsed = parse_json(text);
  std::optional<nlohmann::json> value;
  if (parsed) value = std::move(*parsed);
  (read_back<T>(text, value), ...);
}

}  // namespace

ORVEL_FUZZ_TARGET(operation_inputs)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      read_all<cc::DraftListInput, cc::DraftCreateInput, cc::DraftPatch, cc::DraftUpdateInput,
               cc::DraftSendInput, cc::DraftIdInput, cc::DraftAttachPathsInput,
               cc::DraftAttachFromMessagesInput, cc::DraftAttachBytesInput,
               cc::DraftFromMailtoInput, cc::LeaseAcquireInput, cc::ResolveConflictInput,
               cc::SignatureListInput, cc::SignatureUpsertInput, cc::SignatureIdInput>(text);
      break;
    case 1:
      read_all<cq::SearchQueryInput, cq::ThreadListInput, cq::ThreadIdInput, cq::ViewCountsInput,
               cq::ViewIdInput, cq::ViewReorderInput, cq::ViewActivateInput, cq::SearchParseInput,
               cq::SearchSuggestInput, cq::SearchRemoteInput, cq::ListRemoteInput,
               cq::ThreadGetManyInput, cq::SavedSearchIdInput, cq::CalendarEventsInput>(text);
      break;
    case 2:
      read_all<cs::EventAttendeeInput, cs::ConferenceInput, cs::CalendarEventDraft,
               cs::CalendarEventPatch, cs::CalendarEventUpdateInput, cs::CalendarEventDeleteInput,
               cs::CalendarRsvpInput, cs::CalendarEventRetryInput, cs::MessageIdInput,
               cs::CalendarEventGetInput>(text);
      break;
    case 3:
      read_all<cp::AttachmentListInput, cp::ContactGetInput, cp::ContactUpdateInput,
               cp::ContactMergeInput, cp::ContactMergePreviewInput, cp::ContactSuggestInput,
               cp::GateListInput, cp::CursorInput, cp::ParticipantIdInput>(text);
      break;
    case 4:
      read_all<cf::FlowEdit, cf::FlowParamValue>(text);
      break;
    case 5:
      read_all<cf::KnowledgeItemInput, cf::KnowledgeFactInput, cf::KnowledgeEdit, cf::EntityRef>(
          text);
      break;
    case 6:
      read_all<cm::AttachmentGetInput, wire::Empty>(text);
      break;
    default:
      read_all<cq::ViewDefInput, cq::SavedSearchUpsertInput, cq::ViewEdit, cq::SavedSearchEdit>(
          text);
      break;
  }
  return 0;
}

}  // namespace fuzz_operation_inputs
