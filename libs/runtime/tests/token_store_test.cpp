// Token records and named secrets in the credential items: the record's JSON form and its
// checks, the identity check against the account's address, and the owner-only files.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using kernel::ErrorCode;
using kernel::OAuthClientRef;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using testing::AuthWorld;
using testing::RefusalIs;

using namespace std::string_view_literals;

struct ParseCase {
  const char* name;
  // A string_view keeps its length, so the rows written with the sv suffix can carry a NUL byte
  // and what follows it. A plain literal would end at the first NUL and the row would test a
  // well-formed record.
  std::string_view text;
  std::optional<ErrorCode> error;  // none: reads
  std::string message = {};
};

// A record needs an email with an at sign, a refresh token and a known profile in its exact
// spelling. Every refusal has the same code and message, so a caller cannot tell from them which
// check failed.
TEST(TokenFile, ReadsOnlyWellFormedRecords) {
  // Known members must have the right type, while members the record does not know may hold
  // anything. A repeated key is refused as a whole, so there is no question of which of the two
  // addresses counts.
  const ParseCase cases[] = {
      {"minimal", R"({"email":"a@b.c","refresh_token":"r","profile":"full"})", std::nullopt},
      {"no profile", R"({"email":"a@b.c","refresh_token":"r"})", ErrorCode::kInternal,
       "token record unreadable"},
      {"email without at sign", R"({"email":"ab.c","refresh_token":"r","profile":"full"})",
       ErrorCode::kInternal, "token record unreadable"},
      {"profile in capitals", R"({"email":"a@b.c","refresh_token":"r","profile":"READONLY"})",
       ErrorCode::kInternal, "token record unreadable"},
      {"repeated key", R"({"email":"a@b.c","email":"d@e.f","refresh_token":"r","profile":"full"})",
       ErrorCode::kInternal, "token record unreadable"},
      {"trailing text", R"({"email":"a@b.c","refresh_token":"r","profile":"full"} x)",
       ErrorCode::kInternal, "token record unreadable"},
      {"trailing white space",
       "{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"} \n\t", std::nullopt},
      // Only JSON's own white space may surround a stored record, as for every stored JSON
      // text: another space, a form feed or a leading byte order mark is text.
      {"leading JSON white space",
       " \r\n\t{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}", std::nullopt},
      {"trailing no-break space",
       "{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}\u00a0",
       ErrorCode::kInternal, "token record unreadable"},
      {"trailing ideographic space",
       "{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}\u3000",
       ErrorCode::kInternal, "token record unreadable"},
      {"trailing line separator and next line",
       "{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}\u2028\u0085",
       ErrorCode::kInternal, "token record unreadable"},
      {"trailing form feed", "{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}\f",
       ErrorCode::kInternal, "token record unreadable"},
      {"leading byte order mark",
       "\ufeff{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}",
       ErrorCode::kInternal, "token record unreadable"},
      {"text after Unicode white space",
       "{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}\u00a0x",
       ErrorCode::kInternal, "token record unreadable"},
      {"email of wrong type", R"({"email":["a@b.c"],"refresh_token":"r","profile":"full"})",
       ErrorCode::kInternal, "token record unreadable"},
      {"no refresh token", R"({"email":"a@b.c","profile":"full"})", ErrorCode::kInternal,
       "token record unreadable"},
      {"scope of wrong type", R"({"email":"a@b.c","refresh_token":"r","profile":"full","scope":1})",
       ErrorCode::kInternal, "token record unreadable"},
      {"other members of any type",
       R"({"email":"a@b.c","refresh_token":"r","profile":"full","x":{"y":[1,null]},"z":2.5})",
       std::nullopt},
      {"profile with a space", R"({"email":"a@b.c","refresh_token":"r","profile":"full "})",
       ErrorCode::kInternal, "token record unreadable"},
      {"not an object", R"(["a@b.c"])", ErrorCode::kInternal, "token record unreadable"},
      {"empty", "", ErrorCode::kInternal, "token record unreadable"},
      {"text after a NUL byte",
       "{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}\0x"sv,
       ErrorCode::kInternal, "token record unreadable"},
      {"NUL byte alone after the record",
       "{\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"profile\":\"full\"}\0"sv,
       ErrorCode::kInternal, "token record unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = TokenFile::parse(c.text);
    if (!c.error) {
      EXPECT_THAT(file, IsOk());
    } else {
      EXPECT_THAT(file, RefusalIs(*c.error, c.message));
    }
  }
}

// The record is level 1; a member nesting arrays to level 127 is kept, level 128 is refused,
// and so is one nested far deeper than any stack would carry.
TEST(TokenFile, NestingStopsAtTheBudget) {
  const auto nested = [](std::size_t levels) {
    // Puts the given number of nested arrays into the unknown member "x". The record's own object
    // is one level more, so 126 arrays reach level 127 and 127 arrays reach level 128.
    return std::string(R"({"email":"a@b.c","refresh_token":"r","profile":"full","x":)") +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const struct {
    const char* name;
    std::size_t levels;  // of the member's value
    bool reads;
  } cases[] = {
      {"level 127", 126, true},
      {"level 128", 127, false},
      {"far deeper", 300'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = TokenFile::parse(nested(c.levels));
    if (c.reads) {
      EXPECT_THAT(file, IsOk());
    } else {
      EXPECT_THAT(file, RefusalIs(ErrorCode::kInternal, "token record unreadable"));
    }
  }
}

struct ClientCase {
  const char* name;
  const char* extra;  // members after the required ones
  // None means that the record parses but its client cannot be told, so to_token_set() has to
  // refuse it.
  std::optional<OAuthClientRef> client;
};

TEST(TokenFile, IssuingClientComesFromTheExtraMembers) {
  const OAuthClientRef embedded{OAuthClientRef::Embedded{}};
  // A missing kind, or one that is not a string, counts as embedded, and a client_id beside the
  // embedded kind is ignored. A kind that is a string must match exactly: "other" and "Orvel" are
  // refused. The byo kind also needs a client_id that is a non-empty string.
  const ClientCase cases[] = {
      {"absent", "", embedded},
      {"embedded", R"(,"oauth_client":"embedded")", embedded},
      {"a number", R"(,"oauth_client":7)", embedded},
      {"orvel", R"(,"oauth_client":"orvel")", OAuthClientRef{OAuthClientRef::Orvel{}}},
      {"byo", R"(,"oauth_client":"byo","client_id":"x.apps.googleusercontent.com")",
       OAuthClientRef{OAuthClientRef::Byo{"x.apps.googleusercontent.com"}}},
      {"byo without id", R"(,"oauth_client":"byo")", std::nullopt},
      {"byo with empty id", R"(,"oauth_client":"byo","client_id":"")", std::nullopt},
      {"unknown kind", R"(,"oauth_client":"other")", std::nullopt},
      {"byo with a numeric id", R"(,"oauth_client":"byo","client_id":7)", std::nullopt},
      {"embedded beside an id", R"(,"client_id":"x","oauth_client":"embedded")", embedded},
      {"kind in capitals", R"(,"oauth_client":"Orvel")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each extra text brings its own leading comma, so the empty one still leaves valid JSON.
    const std::string text =
        std::string(R"({"email":"a@b.c","refresh_token":"r","profile":"readonly")") + c.extra + "}";
    auto file = TokenFile::parse(text);
    // Parsing accepts every row, the unknown kinds included. The client is judged only in the next
    // step, to_token_set(), and a refusal there asks for a new sign-in instead of calling the
    // record unreadable.
    ASSERT_THAT(file, IsOk());
    auto set = file->to_token_set();
    if (c.client) {
      ASSERT_THAT(set, IsOk());
      EXPECT_EQ(set->client, *c.client);
      // Follows from the "readonly" profile in the text above. The record has no scope member, and
      // that reads as an empty scope, not as an error.
      EXPECT_TRUE(set->read_only);
      EXPECT_EQ(set->scope, "");
    } else {
      EXPECT_THAT(set, RefusalIs(ErrorCode::kAuthReauthRequired, "token client unknown"));
    }
  }
}

TEST(KeychainTokenStore, ReplaceWritesExactlyTheRecordKeysInOrder) {
  AuthWorld w;
  w.add_account(3, "Ann@Example.com");
  // The old record spells the address in small letters and has an extra member "zzz". Both must be
  // gone after the replace, which writes a new record instead of editing the old one.
  ASSERT_THAT(w.items->set_password("org.orvel.test", "token:3",
                                    R"({"email":"ann@example.com","refresh_token":"old",)"
                                    R"("profile":"full","zzz":1})"),
              IsOk());
  ASSERT_THAT(
      w.tokens->replace(
          3,
          {"s1 s2", {OAuthClientRef::Byo{"id.apps.googleusercontent.com"}}, Secret("1//r"), true}),
      IsOk());
  auto stored = w.items->get_password("org.orvel.test", "token:3");
  ASSERT_THAT(stored, IsOk());
  // Comparing the raw text pins the order of the keys as well as their values. The email is the
  // account row's address with its capitals, the read-only flag becomes the "readonly" profile,
  // and client_id is written because the client is a byo one.
  EXPECT_EQ((*stored)->view(),
            R"({"email":"Ann@Example.com","refresh_token":"1//r","profile":"readonly",)"
            R"("scope":"s1 s2","client_id":"id.apps.googleusercontent.com","oauth_client":"byo"})");

  // Now a client without an id: the client_id of the record before must not stay behind. An empty
  // scope is still written, as "".
  ASSERT_THAT(w.tokens->replace(3, {"", {OAuthClientRef::Orvel{}}, Secret("2"), false}), IsOk());
  stored = w.items->get_password("org.orvel.test", "token:3");
  EXPECT_EQ((*stored)->view(),
            R"({"email":"Ann@Example.com","refresh_token":"2","profile":"full","scope":"",)"
            R"("oauth_client":"orvel"})");
  // Closes the circle: what replace() wrote has to pass the checks of load() and give back the
  // same client and token.
  auto loaded = w.tokens->load(3);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->client, OAuthClientRef{OAuthClientRef::Orvel{}});
  EXPECT_EQ((*loaded)->refresh_token.view(), "2");
}

TEST(KeychainTokenStore, ReplaceThatCannotWriteTheRecordKeepsTheOldOne) {
  AuthWorld w;
  w.add_account(3, "ann@example.com");
  const std::string before =
      R"({"email":"ann@example.com","refresh_token":"old","profile":"full"})";
  ASSERT_THAT(w.items->set_password("org.orvel.test", "token:3", before), IsOk());
  // Bytes that are no UTF-8 cannot be written as JSON text.
  struct Case {
    const char* scope;
    const char* token;
    OAuthClientRef client;
  };
  // One row for each text that comes from the caller: the scope, the token and the client id. FF
  // and FE never occur in UTF-8, and C3 opens a two-byte character whose second byte is missing
  // here.
  const Case cases[] = {
      {"s\xFF", "r", {OAuthClientRef::Embedded{}}},
      {"", "r\xC3", {OAuthClientRef::Embedded{}}},
      {"", "r", {OAuthClientRef::Byo{"\xFE.apps.googleusercontent.com"}}},
  };
  // All three attempts run against the same stored item, so the comparison at the end shows that
  // none of them touched it. Losing the old record to a failed write would leave the account
  // without its token.
  for (const auto& c : cases) {
    EXPECT_THAT(w.tokens->replace(3, {c.scope, c.client, Secret(c.token), false}),
                RefusalIs(ErrorCode::kInternal, "token record unreadable"));
  }
  auto stored = w.items->get_password("org.orvel.test", "token:3");
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ((*stored)->view(), before);
}

TEST(KeychainTokenStore, IdentityCheckRefusesAnotherMailbox) {
  AuthWorld w;
  w.add_account(4, "ann@example.com");
  auto put = [&](const char* email) {
    return w.items->set_password(
        "org.orvel.test", "token:4",
        std::string(R"({"email":")") + email + R"(","refresh_token":"r","profile":"full"})");
  };
  // White space around the address and the case of its letters do not count. The second spelling
  // starts with a no-break space and a tab and ends with an ideographic space; the tab is written
  // as a JSON escape, since a raw one inside a JSON string would be invalid.
  for (const char* spelled : {"  ANN@Example.COM ", "\xC2\xA0\\tANN@Example.COM\xE3\x80\x80"}) {
    ASSERT_THAT(put(spelled), IsOk());
    EXPECT_THAT(w.tokens->load(4), IsOk()) << spelled;
  }
  // Capitals outside ASCII fold too, as the account row's address was folded.
  w.add_account(5, "\xC3\xA4nne@\xC3\xBC.example");  // änne@ü.example
  // The record holds C3 84 and C3 9C, the capital forms of the C3 A4 and C3 BC in the account's
  // address. Folding only the ASCII letters would leave them different and refuse the account's
  // own token.
  ASSERT_THAT(w.items->set_password("org.orvel.test", "token:5",
                                    "{\"email\":\"\xC3\x84NNE@\xC3\x9C.example\",\"refresh_token\":"
                                    "\"r\",\"profile\":\"full\"}"),
              IsOk());
  EXPECT_THAT(w.tokens->load(5), IsOk());
  // A dotted capital I lowers to i and a combining dot; next-line and line-separator marks
  // around the record's address are white space.
  w.add_account(6, "i\u0307x@example.com");
  ASSERT_THAT(w.items->set_password("org.orvel.test", "token:6",
                                    "{\"email\":\"\u0085\u0130X@EXAMPLE.COM\u2028\","
                                    "\"refresh_token\":\"r\",\"profile\":\"full\"}"),
              IsOk());
  EXPECT_THAT(w.tokens->load(6), IsOk());
  ASSERT_THAT(put("bob@example.com"), IsOk());
  // Starts only now, after the loads that succeed, so the captured warning can only come from the
  // refused one.
  orvel::testing::LogCapture logs;
  EXPECT_THAT(w.tokens->load(4),
              RefusalIs(ErrorCode::kAuthReauthRequired, "token belongs to another mailbox"));
  EXPECT_EQ(logs.line("token record identity mismatch"),
            "warning orvel_runtime::tokens token record identity mismatch");
  // No account row and no erase record: no address to check against.
  ASSERT_THAT(w.items->set_password("org.orvel.test", "token:9",
                                    R"({"email":"x@y.z","refresh_token":"r","profile":"full"})"),
              IsOk());
  EXPECT_THAT(w.tokens->load(9), IsOk());
  auto unknown = w.tokens->replace(9, {"", {OAuthClientRef::Embedded{}}, Secret("r"), false});
  EXPECT_THAT(unknown, RefusalIs(ErrorCode::kNotFound, "account not found"));
}

TEST(KeychainSecretStore, ItemsAreOwnerOnlyFilesWithEscapedNames) {
  AuthWorld w;
  ASSERT_THAT(w.secrets->set("mcp:../evil/x", Secret("bearer")), IsOk());
  // The name holds slashes and a parent-directory step. The file still has to lie directly in the
  // keys directory, so the name must be escaped and never used as a path.
  const auto path = w.items->item_path("org.orvel.test", "mcp:../evil/x");
  EXPECT_EQ(path.parent_path(), w.dir.path() / "keys");
  // The keyword struct is needed, since stat also names the function called on the next line.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = w.secrets->get("mcp:../evil/x");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)->view(), "bearer");
  EXPECT_THAT(w.secrets->remove("mcp:../evil/x"), IsOk());
  EXPECT_THAT(w.secrets->remove("mcp:../evil/x"), IsOk());  // missing counts as removed
  // A missing secret is a successful read with an empty optional, not an error, so callers have to
  // test both layers.
  auto gone = w.secrets->get("mcp:../evil/x");
  ASSERT_THAT(gone, IsOk());
  EXPECT_FALSE(gone->has_value());
}

TEST(DbAccountDirectory, ErasedKeysAreNeverGivenOutAgain) {
  AuthWorld w;
  for (AccountKey id : {1, 2, 3}) w.add_account(id, "a" + std::to_string(id) + "@x.org");
  // Account 7 exists only as an erase record. The accounts in use end at 3, so the gap shows
  // whether erased keys are counted too.
  ASSERT_THAT(w.db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    return tx.conn().exec(
        "INSERT INTO erase_job(account_id, address, token_ref, inventory_json, step, created_at, "
        "updated_at) VALUES(7, 'gone@x.org', 'token:7', '{}', 'done', 0, 0)");
  }),
              IsOk());
  EXPECT_THAT(w.directory->reserve(" New@X.org "), IsOkAndHolds(8));
  EXPECT_THAT(w.directory->find("new@x.org"), IsOkAndHolds(::testing::Optional(8)));
  EXPECT_THAT(w.directory->reserve("next@x.org"), IsOkAndHolds(9));
  // The address of an erased account is still known as long as its erase record exists.
  EXPECT_THAT(w.directory->address(7),
              IsOkAndHolds(::testing::Optional(std::string("gone@x.org"))));

  // The erase finishes and its journal row is cleared; a new process still skips 1 to 9.
  ASSERT_THAT(w.db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // Empties both tables that could show which keys were used, so the highest key must be
    // remembered somewhere else.
    return tx.conn().exec("DELETE FROM erase_job; DELETE FROM account;");
  }),
              IsOk());
  // A new directory object brings no memory of the keys the first one gave out. Starting again at
  // 1 would give a new account a key that old items, such as a stored token, may still be filed
  // under.
  DbAccountDirectory later(w.db);
  EXPECT_THAT(later.reserve("again@x.org"), IsOkAndHolds(10));
}

}  // namespace
}  // namespace orvel::runtime
