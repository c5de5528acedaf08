// PeopleProvider: the kernel's ContactsProvider over the People API v1: one page at a
// time of the user's contacts or of the contacts Google collected from mail, as a full
// listing or as the changes since a sync token.
//
//   auto asking = people->changes(sync_token, std::nullopt, /*other_contacts=*/false);
//   auto page = co_await std::move(asking);   // temporaries stay out of co_await
//   if (!page && page.error().is<PError::CursorExpired>()) restart_listing();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/type_info.h"
#include "orvel/google/client.h"
#include "orvel/kernel/provider.h"

namespace orvel::google {

namespace people {

struct Metadata {
  bool deleted = false;
};
ORVEL_CONTRACT_TYPE(Metadata);
struct Name {
  std::optional<std::string> display_name{};
};
ORVEL_CONTRACT_TYPE(Name);
struct Email {
  std::optional<std::string> value{};
};
ORVEL_CONTRACT_TYPE(Email);
struct Org {
  std::optional<std::string> name{};
};
ORVEL_CONTRACT_TYPE(Org);
struct Person {
  std::string resource_name{};
  std::optional<Metadata> metadata{};
  std::vector<Name> names{};
  std::vector<Email> email_addresses{};
  std::vector<Org> organizations{};
};
ORVEL_CONTRACT_TYPE(Person);
struct ConnectionsPage {
  std::vector<Person> connections{};
  std::vector<Person> other_contacts{};
  std::optional<std::string> next_page_token{};
  std::optional<std::string> next_sync_token{};
};
ORVEL_CONTRACT_TYPE(ConnectionsPage);

// The kernel's contact record, or none for a person without a resource name.
std::optional<kernel::provider::RemoteContact> into_remote(Person person, bool other_contact);

}  // namespace people

namespace client {

// These records are read where they are described, in the library; elsewhere, even where
// the reading's definition is in sight (sources built together), a call uses that one
// instantiation.
extern template std::expected<people::ConnectionsPage, PError> parse_json(std::string_view);

}  // namespace client

class PeopleProvider final : public kernel::provider::ContactsProvider {
 public:
  explicit PeopleProvider(std::shared_ptr<const GoogleClient> client)
      : client_(std::move(client)) {}

  kernel::provider::Result<kernel::provider::ContactsPage> list(
      std::optional<std::string> page_token, bool other_contacts) override;
  kernel::provider::Result<kernel::provider::ContactsPage> changes(
      std::string sync_token, std::optional<std::string> page_token, bool other_contacts) override;

 private:
  kernel::provider::Result<kernel::provider::ContactsPage> page(
      std::optional<std::string> sync_token, std::optional<std::string> page_token,
      bool other_contacts);
  std::shared_ptr<const GoogleClient> client_{};
  Priority priority_ = Priority::kBackground;
};

}  // namespace orvel::google
