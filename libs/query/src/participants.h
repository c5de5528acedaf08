// The people a thread row shows: the newest senders, or for a conversation of sent mail
// only, the sender followed by the people it was sent to. The messages of every row of a
// page are read together, and each person's name is looked up once per page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "db.h"
#include "orvel/contract/types/common.h"
#include "orvel/store/names.h"

namespace orvel::query::participants {

inline constexpr std::size_t kRowParticipants = 4;

// One live message of a conversation, as its row needs it.
struct MessageFacts {
  std::int64_t id = 0;
  std::int64_t sent_at = 0;
  std::int64_t account_id = 0;
  std::int64_t is_outgoing = 0;
  std::optional<std::int64_t> from;  // the sender's participant, when there is one
  std::string address;
  std::optional<std::string> from_name;
  std::optional<std::string> seen;
  std::optional<std::string> domain;
  bool classified = false;               // has a classification row (read for incoming mail alone)
  std::optional<std::string> one_liner;  // likewise
};

// The live messages of each conversation, newest first (sent time, then id).
using Conversations = std::map<std::int64_t, std::vector<MessageFacts>>;
[[nodiscard]] db::StoreResult<Conversations> messages_of(const store::Connection& conn,
                                                         std::span<const std::int64_t> ids);

// The newest outgoing message when every live message is outgoing.
[[nodiscard]] const MessageFacts* sent_only(const std::vector<MessageFacts>& messages);

// Names of the people of one page: the store's name rules, each asked once.
class Names {
 public:
  explicit Names(const store::Connection& conn) : conn_(conn) {}
  // Learns, in one read, what the name rules need to know of the people about to be asked,
  // so that most of them are answered without one statement per rule.
  [[nodiscard]] db::StoreResult<void> expect(std::span<const std::int64_t> participants);
  // `from` is the message's sender, read by the caller, who skips messages without one.
  [[nodiscard]] db::StoreResult<contract::types::common::AddressRef> sender(
      const MessageFacts& message, std::int64_t from);
  [[nodiscard]] db::StoreResult<contract::types::common::AddressRef> recipient(
      std::int64_t account, std::int64_t participant, std::optional<std::string> given,
      std::string address);

 private:
  using Key = std::tuple<bool, std::int64_t, std::int64_t, std::optional<std::string>>;
  const store::Connection& conn_;
  std::map<Key, std::optional<std::string>> known_;
  std::optional<store::names::PeopleFacts> people_;
};

// One To or Cc recipient of a message, in row order (To before Cc, then position).
struct RecipientFacts {
  std::int64_t participant = 0;
  std::optional<std::string> name;
  std::string address;
};
using Recipients = std::map<std::int64_t, std::vector<RecipientFacts>>;
[[nodiscard]] db::StoreResult<Recipients> recipients_of(const store::Connection& conn,
                                                        std::span<const std::int64_t> messages);

// At most four people, newest first, each once. `recipients` holds those of the sent-only
// message, when the conversation has one.
[[nodiscard]] db::StoreResult<std::vector<contract::types::common::AddressRef>> of_conversation(
    Names& names, const std::vector<MessageFacts>& messages, const Recipients& recipients);

}  // namespace orvel::query::participants
