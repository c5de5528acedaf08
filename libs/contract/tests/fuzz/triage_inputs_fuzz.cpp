// Fuzz target for the readers of the triage operation inputs, which come from the front end
// and from outside MCP clients, and for the reader of the learning proposal a notice keeps
// as text: random input read as every record either fails cleanly or gives a record whose
// written form reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/operation.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_triage_inputs {

namespace {

using namespace orvel::contract;
namespace tt = types::triage;
namespace tx = types::extraction;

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

// The stored notice text: what the writer makes of a payload that read must read back.
void notice_text(std::string_view text) {
  auto read = from_text<tt::NoticePayload>(text);
  if (!read) return;
  auto written = to_text(*read);
  if (!written) return;
  auto again = from_text<tt::NoticePayload>(*written);
  if (!again || !(*again == *read)) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(triage_inputs)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  notice_text(text);
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  read_all<wire::Empty, types::common::AccountScope, tt::ReviewListInput, tt::SuggestionIdsInput,
           tt::RejectManyInput, tt::AcceptAlwaysInput, tt::RuleInput, tt::RuleIdInput,
           tt::RuleAddManyInput, tt::RuleCandidatesInput, tt::HomeBriefInput, tx::TodoListInput,
           tx::TodoUpdateInput, tx::MeetingGetInput, tt::SortQueueInput, tt::SortDecideInput,
           tt::SortUndoInput, tt::LearningAcceptInput, tt::LearningDecidedInput,
           tt::LearningProposeInput, tt::TodoLearningProposeInput, tt::NoticeListInput,
           tt::NoticeIdInput, tt::AiEventsInput, tt::AiEventDismissInput, tt::TrackTeachInput,
           tt::TrackLabelInput, tt::TrackCollectInput, tt::DigestGetInput, tt::DigestIdInput,
           tt::PaperGetInput, tt::PaperUpdateInput, tt::ViewPreviewInput, tt::LabelForEvalInput>(
      *parsed);
  return 0;
}

}  // namespace fuzz_triage_inputs
