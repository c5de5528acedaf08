// Contacts pages from the People API.
#include "orvel/google/people.h"

#include "answer.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"

namespace orvel::google {
namespace people {

using namespace answer;  // NOLINT: the vocabulary of the descriptions below

// These descriptions tie JSON field names to struct members. Each is a function-local static,
// built on first use and shared afterwards. A new member needs a line here as well, or the
// description does not mention it.
ORVEL_CONTRACT_TYPE(Metadata) {
  static const TypeInfo info =
      answer::record<Metadata>("Metadata").field("deleted", &Metadata::deleted, kDefaulted).build();
  return info;
}
ORVEL_CONTRACT_TYPE(Name) {
  static const TypeInfo info =
      answer::record<Name>("Name").field("displayName", &Name::display_name, kOptional).build();
  return info;
}
ORVEL_CONTRACT_TYPE(Email) {
  static const TypeInfo info =
      answer::record<Email>("Email").field("value", &Email::value, kOptional).build();
  return info;
}
ORVEL_CONTRACT_TYPE(Org) {
  static const TypeInfo info =
      answer::record<Org>("Org").field("name", &Org::name, kOptional).build();
  return info;
}
ORVEL_CONTRACT_TYPE(Person) {
  static const TypeInfo info = answer::record<Person>("Person")
                                   .field("resourceName", &Person::resource_name, kDefaulted)
                                   .field("metadata", &Person::metadata, kOptional)
                                   .field("names", &Person::names, kDefaulted)
                                   .field("emailAddresses", &Person::email_addresses, kDefaulted)
                                   .field("organizations", &Person::organizations, kDefaulted)
                                   .build();
  return info;
}
// One type serves both listings: each fills its own array, and `page` reads the one that belongs
// to the request it made.
ORVEL_CONTRACT_TYPE(ConnectionsPage) {
  static const TypeInfo info =
      answer::record<ConnectionsPage>("ConnectionsPage")
          .field("connections", &ConnectionsPage::connections, kDefaulted)
          .field("otherContacts", &ConnectionsPage::other_contacts, kDefaulted)
          .field("nextPageToken", &ConnectionsPage::next_page_token, kOptional)
          .field("nextSyncToken", &ConnectionsPage::next_sync_token, kOptional)
          .build();
  return info;
}

}  // namespace people

template std::expected<people::ConnectionsPage, PError> client::parse_json(std::string_view);

namespace people {

// Gives nothing for a person without a resource name, as there would be no key to store the
// contact under.
std::optional<kernel::provider::RemoteContact> into_remote(Person person, bool other_contact) {
  if (person.resource_name.empty()) return std::nullopt;
  kernel::provider::RemoteContact out;
  out.resource_name = std::move(person.resource_name);
  out.other_contact = other_contact;
  // A deleted person is still returned, carrying only its resource name and the `other_contact`
  // flag, so that the deletion can reach the caller instead of vanishing from the page.
  if (person.metadata && person.metadata->deleted) return out;
  for (auto& n : person.names) {
    // Blank names are skipped, but a kept name retains its outer spaces. Email addresses below are
    // stored trimmed: " a@b " becomes "a@b".
    if (n.display_name && !base::trim_unicode_space(*n.display_name).empty()) {
      out.names.push_back(std::move(*n.display_name));
    }
  }
  for (auto& e : person.email_addresses) {
    if (e.value && !base::trim_unicode_space(*e.value).empty())
      out.emails.emplace_back(base::trim_unicode_space(*e.value));
  }
  // The first organization that has a name field decides, even if that name is blank. A list of
  // (no name, "Acme") gives "Acme", while (blank, "Acme") gives none.
  for (auto& o : person.organizations) {
    if (!o.name) continue;
    if (!base::trim_unicode_space(*o.name).empty()) out.organization = std::move(o.name);
    break;
  }
  return out;
}

}  // namespace people

// Full listing: without a sync token, `page` asks for all contacts and not just the changes.
kernel::provider::Result<kernel::provider::ContactsPage> PeopleProvider::list(
    std::optional<std::string> page_token, bool other_contacts) {
  // Named first: temporaries of a co_await expression are not safe with g++ 12.
  auto paging = page(std::nullopt, std::move(page_token), other_contacts);
  co_return co_await std::move(paging);
}

// Lists what changed since `sync_token` was issued. Further pages take the same sync token
// together with the page token.
kernel::provider::Result<kernel::provider::ContactsPage> PeopleProvider::changes(
    std::string sync_token, std::optional<std::string> page_token, bool other_contacts) {
  co_return co_await page(std::move(sync_token), std::move(page_token), other_contacts);
}

// Both listings end here. The tokens choose between full and incremental and between first and
// later pages; `other_contacts` chooses the endpoint, the field parameter and the array read from
// the answer.
kernel::provider::Result<kernel::provider::ContactsPage> PeopleProvider::page(
    std::optional<std::string> sync_token, std::optional<std::string> page_token,
    bool other_contacts) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The two endpoints name their field parameter differently. Organizations are not requested for
  // other contacts, so those come back without one.
  if (other_contacts) {
    pairs.emplace_back("readMask", "names,emailAddresses,metadata");
  } else {
    pairs.emplace_back("personFields", "names,emailAddresses,organizations,metadata");
  }
  pairs.emplace_back("pageSize", "1000");
  // Sent with every request, so that a full listing also yields the sync token that `changes`
  // needs later.
  pairs.emplace_back("requestSyncToken", "true");
  if (sync_token) pairs.emplace_back("syncToken", *sync_token);
  if (page_token) pairs.emplace_back("pageToken", *page_token);
  const std::string path = other_contacts ? "otherContacts" : "people/me/connections";
  Call call = Call::get(
      client_->endpoints.people + "/v1/" + path + client::query(pairs),
      other_contacts ? ApiMethod::kPeopleOtherContactsList : ApiMethod::kPeopleConnectionsList,
      priority_);
  // Set only when a sync token was sent, so an error about that token can be told from an ordinary
  // failure. The caller's remedy differs: a rejected token calls for a new full listing.
  if (sync_token) call.error_context = ErrorContext::kPeopleSyncToken;
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<people::ConnectionsPage>(std::move(call)));
  kernel::provider::ContactsPage out;
  auto& persons = other_contacts ? answer.other_contacts : answer.connections;
  for (auto& p : persons) {
    // Persons without a resource name drop out here, so a page may hold fewer contacts than the
    // server sent.
    if (auto c = people::into_remote(std::move(p), other_contacts)) {
      out.contacts.push_back(std::move(*c));
    }
  }
  // Empty tokens are treated as missing, so the caller neither requests another page nor stores a
  // sync token that is blank.
  if (answer.next_page_token && !answer.next_page_token->empty()) {
    out.next_page_token = std::move(answer.next_page_token);
  }
  if (answer.next_sync_token && !answer.next_sync_token->empty()) {
    out.next_sync_token = std::move(answer.next_sync_token);
  }
  co_return out;
}

}  // namespace orvel::google
