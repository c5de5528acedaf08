// The state of one interactive AI draft job, which the job table of the assist component
// holds and the job's task, draft sink and attach calls share.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "orvel/assist/marker.h"
#include "orvel/assist/records.h"
#include "orvel/kernel/cancel.h"

namespace orvel::assist {

// One AI draft job: shared by its task, its draft sink and attach calls. Everything below
// the mutex is read and written only under it.
struct JobState {
  JobState(std::int64_t account, contract::ids::DraftId draft, kernel::CancelToken token)
      : account(account), draft_id(draft), token(std::move(token)) {}

  const std::int64_t account;
  const contract::ids::DraftId draft_id;
  const kernel::CancelToken token;

  std::mutex mutex;
  MarkerFilter marker;
  contract::docv1::DocV1 tail;  // nodes kept below the generated text
  std::string sources;          // the thread's text, for the link guard
  std::uint64_t last_seq = 0;   // number of the job's newest frame
  std::uint32_t rev = 0;        // the draft revision the job last wrote or read
  AiJobStatus status = AiJobStatus::kQueued;
};

}  // namespace orvel::assist
