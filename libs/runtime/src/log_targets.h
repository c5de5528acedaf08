// The log targets of the runtime's parts, one name each wherever a part logs from.
#pragma once

#include <string_view>

namespace orvel::runtime::log_target {

// Being inline, these constants can sit in a header included by many sources and still be one
// object each across the program. The text is what appears in the log, and it does not always
// follow the constant's name: kBroker logs as orvel_broker and kSyncModule as sync. Changing a
// string therefore changes log output for whoever filters on it.
inline constexpr std::string_view kAppOps = "orvel_runtime::app_ops";
inline constexpr std::string_view kAuthHost = "orvel_runtime::auth_host";
inline constexpr std::string_view kBroker = "orvel_runtime::orvel_broker";
inline constexpr std::string_view kBuilder = "orvel_runtime::builder";
inline constexpr std::string_view kDataOps = "orvel_runtime::data_ops";
inline constexpr std::string_view kDbHealth = "orvel_runtime::db_health";
inline constexpr std::string_view kDomains = "orvel_runtime::domains";
inline constexpr std::string_view kErase = "orvel_runtime::erase";
inline constexpr std::string_view kGoogleClient = "orvel_runtime::google_client";
inline constexpr std::string_view kKeychain = "orvel_runtime::keychain";
inline constexpr std::string_view kProviderHub = "orvel_runtime::provider_hub";
inline constexpr std::string_view kRecovery = "orvel_runtime::recovery";
inline constexpr std::string_view kSupervisor = "orvel_runtime::supervisor";
inline constexpr std::string_view kSyncModule = "orvel_runtime::sync";

}  // namespace orvel::runtime::log_target
