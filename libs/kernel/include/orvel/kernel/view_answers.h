// ViewAnswers: the classifier's answers to a prompt view's question (which messages belong to
// the view) as the views' own library reaches them. The views library sits below the
// classifier that owns the answers; the runtime hands it the classifier's implementation.
//
//   ORVEL_TRY_VOID(answers.forget(tx, view_id));  // a new question starts with no answers
#pragma once

#include <cstdint>
#include <expected>

#include "orvel/kernel/contract_types.h"
#include "orvel/store/write_tx.h"

namespace orvel::kernel {

class ViewAnswers {
 public:
  virtual ~ViewAnswers() = default;
  // Deletes every answer given for `view_id`, inside `tx`.
  [[nodiscard]] virtual std::expected<void, ApiError> forget(store::WriteTx& tx,
                                                             std::int64_t view_id) const = 0;
};

}  // namespace orvel::kernel
