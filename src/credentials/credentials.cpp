/*
 * Builds and interprets credential entries. StoreFailure and CredentialError carry store failures
 * up as user sentences, serialize_credential and parse_credential convert a ProjectCredential to
 * and from JSON text, and folder_key derives the entry's account from a digest of the lower-cased
 * path. save_credential, load_credential and remove_credential all go through open_for, which
 * opens the entry under the build's application id and maps an open failure through from_failure
 * before any secret is read or written.
 */
#include "credentials/credentials.hpp"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "reraduz_build.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace reraduz {

StoreFailure StoreFailure::no_entry() {
  // Aggregate order is kind, message, reason, limit, entries; each factory fills only the fields
  // its kind uses.
  return StoreFailure{StoreFailureKind::NoEntry, {}, {}, 0, {}};
}

StoreFailure StoreFailure::no_access(std::string message) {
  return StoreFailure{StoreFailureKind::NoAccess, std::move(message), {}, 0, {}};
}

StoreFailure StoreFailure::bad_encoding() {
  return StoreFailure{StoreFailureKind::BadEncoding, {}, {}, 0, {}};
}

StoreFailure StoreFailure::too_long(std::string name, size_t limit) {
  return StoreFailure{StoreFailureKind::TooLong, std::move(name), {}, limit, {}};
}

StoreFailure StoreFailure::invalid(std::string name, std::string reason) {
  return StoreFailure{StoreFailureKind::Invalid, std::move(name), std::move(reason), 0, {}};
}

StoreFailure StoreFailure::ambiguous(std::vector<std::string> entries) {
  return StoreFailure{StoreFailureKind::Ambiguous, {}, {}, 0, std::move(entries)};
}

StoreFailure StoreFailure::platform(std::string message) {
  return StoreFailure{StoreFailureKind::PlatformFailure, std::move(message), {}, 0, {}};
}

std::string StoreFailure::description() const {
  switch (kind) {
    case StoreFailureKind::NoEntry:
      return "No matching entry found in secure storage";
    case StoreFailureKind::NoAccess:
      // The platform's message is returned bare, so the Unavailable sentence carries it without a
      // second prefix.
      return message;
    case StoreFailureKind::BadEncoding:
      return "Data is not UTF-8 encoded";
    case StoreFailureKind::TooLong:
      return "Attribute '" + message + "' is longer than platform limit of " +
             std::to_string(limit) + " chars";
    case StoreFailureKind::Invalid:
      return "Attribute " + message + " is invalid: " + reason;
    case StoreFailureKind::Ambiguous: {
      std::string list;
      for (const auto& e : entries) {
        if (!list.empty())
          list += ", ";
        list += e;
      }
      // Example: entries {"a", "b"} give "Entry is matched by 2 credentials: a, b".
      return "Entry is matched by " + std::to_string(entries.size()) + " credentials: " + list;
    }
    case StoreFailureKind::PlatformFailure:
      return "Platform secure storage failure: " + message;
  }
  // Reached only for a kind value outside the enumerators; worded as a PlatformFailure.
  return "Platform secure storage failure: " + message;
}

Result<std::string, CredentialError> serialize_credential(const ProjectCredential& credential) {
  // ordered_json keeps api_key before project_identifier in the output; an absent identifier is
  // left out rather than written as null.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["api_key"] = credential.api_key;
  if (credential.project_identifier)
    doc["project_identifier"] = *credential.project_identifier;
  try {
    // dump throws a type_error for strings that are not valid UTF-8; that becomes a Serialize
    // error.
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return Err(CredentialError::serialize(e.what()));
  }
}

std::optional<ProjectCredential> parse_credential(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed)
    return std::nullopt;
  const nlohmann::json& doc = parsed.value();
  if (!doc.is_object())
    return std::nullopt;
  auto key = doc.find("api_key");
  if (key == doc.end() || !key->is_string())
    return std::nullopt;
  ProjectCredential out;
  out.api_key = key->get<std::string>();
  auto project = doc.find("project_identifier");
  // A null project_identifier reads as absent; any other non-string value rejects the whole
  // credential.
  if (project != doc.end() && !project->is_null()) {
    if (!project->is_string())
      return std::nullopt;
    out.project_identifier = project->get<std::string>();
  }
  return out;
}

CredentialError CredentialError::unavailable(std::string description) {
  return CredentialError(Kind::Unavailable, std::move(description));
}

CredentialError CredentialError::store(std::string description) {
  return CredentialError(Kind::Store, std::move(description));
}

CredentialError CredentialError::serialize(std::string message) {
  return CredentialError(Kind::Serialize, std::move(message));
}

CredentialError CredentialError::from_failure(const StoreFailure& failure) {
  // Only NoAccess maps to Unavailable; every other kind, NoEntry included, becomes a Store error.
  if (failure.kind == StoreFailureKind::NoAccess)
    return unavailable(failure.description());
  return store(failure.description());
}

std::string CredentialError::sentence() const {
  switch (kind_) {
    case Kind::Unavailable:
      return "this system has no available credential store: " + detail_;
    case Kind::Store:
      return "credential store error: " + detail_;
    case Kind::Serialize:
      return "could not serialize the credential: " + detail_;
  }
  return "credential store error: " + detail_;
}

std::string folder_key(const std::filesystem::path& path) {
  const std::string text = path_to_text(path);
  // Full case mapping in the root locale: final capital sigma becomes final small sigma.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the lowering independent of the user's locale, so the same folder yields
  // the same key.
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // digest_len < 8 guards the 8-byte read below.
  if (EVP_Digest(lowered.data(), lowered.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len < 8) {
    // SHA-256 is always available in OpenSSL's default provider; failing here is a broken
    // installation.
    std::abort();
  }
  // 8 bytes become 16 hex digits, so the account is 8 + 16 = 24 characters.
  return to_hex(digest, 8);
}

std::string credential_account(const std::filesystem::path& path) {
  return "project:" + folder_key(path);
}

namespace {

Result<CredentialEntry, CredentialError> open_for(CredentialStore& store,
                                                  const std::filesystem::path& path) {
  // The account depends only on the lower-cased path, so paths that differ only in case share one
  // entry.
  auto entry = store.open_entry(build::kAppId, credential_account(path));
  if (!entry)
    return Err(CredentialError::from_failure(entry.error()));
  return std::move(entry).value();
}

}  // namespace

Status<CredentialError> save_credential(CredentialStore& store, const std::filesystem::path& path,
                                        const ProjectCredential& credential) {
  // Serializing first means a Serialize failure returns before the store is opened.
  auto text = serialize_credential(credential);
  if (!text)
    return Err(text.error());
  auto entry = open_for(store, path);
  if (!entry)
    return Err(entry.error());
  auto set = store.set_secret(entry.value(), text.value());
  if (!set)
    return Err(CredentialError::from_failure(set.error()));
  return Ok();
}

Result<std::optional<ProjectCredential>, CredentialError> load_credential(
    CredentialStore& store, const std::filesystem::path& path) {
  auto entry = open_for(store, path);
  if (!entry)
    return Err(entry.error());
  auto secret = store.get_secret(entry.value());
  if (!secret) {
    // A missing entry is a successful empty result, not an error; a stored value that does not
    // parse also comes back as none.
    if (secret.error().kind == StoreFailureKind::NoEntry)
      return std::optional<ProjectCredential>{};
    return Err(CredentialError::from_failure(secret.error()));
  }
  return parse_credential(secret.value());
}

Status<CredentialError> remove_credential(CredentialStore& store,
                                          const std::filesystem::path& path) {
  auto entry = open_for(store, path);
  if (!entry)
    return Err(entry.error());
  auto deleted = store.delete_entry(entry.value());
  // NoEntry is tolerated so removal can be repeated; every other failure is reported.
  if (!deleted && deleted.error().kind != StoreFailureKind::NoEntry) {
    return Err(CredentialError::from_failure(deleted.error()));
  }
  return Ok();
}

}  // namespace reraduz
