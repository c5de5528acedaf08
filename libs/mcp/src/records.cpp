/*
 * Ties the MCP enums and records to the names they carry in the contract layer. Each definition
 * builds one function-local static TypeInfo on its first call, which C++ makes thread-safe, and
 * returns that same object afterwards. The records whose names end in Input are built with
 * Strictness::kStrict, while the others leave strictness at the builder's default. A field without
 * a Presence argument likewise takes the builder's default presence.
 */
#include "orvel/mcp/records.h"

#include <array>
#include <string_view>

namespace orvel::mcp {

using contract::EnumBuilder;
using contract::Presence;
using contract::RecordBuilder;
using contract::Strictness;
using contract::TypeInfo;

ORVEL_CONTRACT_TYPE(McpClientKind) {
  // The list holds names without enumerator values, so their order matters: keep it in step with
  // the enum. With the size fixed at 4, a fifth name fails to compile, while removing one without
  // changing the size leaves an empty string_view in the last slot.
  static constexpr std::array<std::string_view, 4> kNames = {"claude_desktop", "claude_code",
                                                             "codex", "custom"};
  static const TypeInfo info = EnumBuilder<McpClientKind>("McpClientKind").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(SnippetFormat) {
  // Order and size bind here as they do for McpClientKind: a new format needs its name at the
  // matching place and a larger array size.
  static constexpr std::array<std::string_view, 3> kNames = {"json", "cli", "toml"};
  static const TypeInfo info = EnumBuilder<SnippetFormat>("SnippetFormat").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpClientIdInput) {
  // The string is the outside name and the member pointer the C++ side, so renaming the member
  // leaves callers untouched while changing the string breaks them.
  static const TypeInfo info =
      RecordBuilder<McpClientIdInput>("McpClientIdInput", Strictness::kStrict)
          .field("mcpClientId", &McpClientIdInput::mcp_client_id)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpClientCreateInput) {
  using C = McpClientCreateInput;
  // No field has a patch marker here, unlike in the update record, which shares four of these five
  // names.
  static const TypeInfo info = RecordBuilder<C>("McpClientCreateInput", Strictness::kStrict)
                                   .field("name", &C::name)
                                   .field("kind", &C::kind)
                                   .field("scopes", &C::scopes)
                                   .field("accountIds", &C::account_ids)
                                   .field("sendAllowlist", &C::send_allowlist)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpClientUpdateInput) {
  using U = McpClientUpdateInput;
  // Only mcpClientId lacks kPatchKeep, since it names the client to change. The other four can be
  // kept, so a patch that changes just the name need not restate scopes, accounts or allowlist.
  static const TypeInfo info = RecordBuilder<U>("McpClientUpdateInput", Strictness::kStrict)
                                   .field("mcpClientId", &U::mcp_client_id)
                                   .field("name", &U::name, Presence::kPatchKeep)
                                   .field("scopes", &U::scopes, Presence::kPatchKeep)
                                   .field("accountIds", &U::account_ids, Presence::kPatchKeep)
                                   .field("sendAllowlist", &U::send_allowlist, Presence::kPatchKeep)
                                   // An array gives every patch, a keep included.
                                   .whole_array()
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpClientConfigInput) {
  using C = McpClientConfigInput;
  static const TypeInfo info = RecordBuilder<C>("McpClientConfigInput", Strictness::kStrict)
                                   .field("mcpClientId", &C::mcp_client_id)
                                   .field("kind", &C::kind)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpClientWriteConfigInput) {
  using C = McpClientWriteConfigInput;
  // These are the keys of McpClientConfigInput plus the token. The caller has to bring the token,
  // because McpClientInfo registers no field that would give it back.
  static const TypeInfo info = RecordBuilder<C>("McpClientWriteConfigInput", Strictness::kStrict)
                                   .field("mcpClientId", &C::mcp_client_id)
                                   .field("kind", &C::kind)
                                   .field("token", &C::token)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpCallsInput) {
  using C = McpCallsInput;
  // Each field is optional, so a call that names no client, cursor or limit still fits the record.
  // No bounds for limit are declared here.
  static const TypeInfo info = RecordBuilder<C>("McpCallsInput", Strictness::kStrict)
                                   .field("mcpClientId", &C::mcp_client_id, Presence::kOptional)
                                   .field("cursor", &C::cursor, Presence::kOptional)
                                   .field("limit", &C::limit, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpClientInfo) {
  using I = McpClientInfo;
  // lastUsedAt is the one optional field, which leaves room for a client without a recorded use.
  // Adding a token field here would expose it wherever client details are returned.
  static const TypeInfo info = RecordBuilder<I>("McpClientInfo")
                                   .field("mcpClientId", &I::mcp_client_id)
                                   .field("name", &I::name)
                                   .field("kind", &I::kind)
                                   .field("scopes", &I::scopes)
                                   .field("accountIds", &I::account_ids)
                                   .field("sendAllowlist", &I::send_allowlist)
                                   .field("createdAt", &I::created_at)
                                   .field("lastUsedAt", &I::last_used_at, Presence::kOptional)
                                   .field("revoked", &I::revoked)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpClientList) {
  // The clients sit under a key of an object instead of forming a bare array, so further keys can
  // join them without changing the outer shape.
  static const TypeInfo info = RecordBuilder<McpClientList>("McpClientList")
                                   .field("clients", &McpClientList::clients)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpConfigSnippet) {
  using S = McpConfigSnippet;
  static const TypeInfo info = RecordBuilder<S>("McpConfigSnippet")
                                   .field("kind", &S::kind)
                                   .field("format", &S::format)
                                   .field("text", &S::text)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpClientMinted) {
  using M = McpClientMinted;
  // Among the non-input records here, this is the one that registers a token, next to the client
  // and its snippet.
  static const TypeInfo info = RecordBuilder<M>("McpClientMinted")
                                   .field("client", &M::client)
                                   .field("token", &M::token)
                                   .field("snippet", &M::snippet)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpConfigWriteResult) {
  using W = McpConfigWriteResult;
  // The path and the written flag are separate fields, so a reader must look at the flag and not
  // take a path as proof of a write.
  static const TypeInfo info = RecordBuilder<W>("McpConfigWriteResult")
                                   .field("path", &W::path)
                                   .field("written", &W::written)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AttachmentGetOutput) {
  using A = AttachmentGetOutput;
  // Base64 turns every 3 bytes into 4 characters, so the length of the encoded text is not the
  // byte count of the content: 3000 bytes become 4000 characters.
  static const TypeInfo info = RecordBuilder<A>("AttachmentGetOutput")
                                   .field("attachmentId", &A::attachment_id)
                                   .field("filename", &A::filename)
                                   .field("mime", &A::mime)
                                   .field("size", &A::size)
                                   .field("base64", &A::base64)
                                   .build();
  return info;
}

}  // namespace orvel::mcp
