#pragma once
// Each project folder's API key lives in the platform's credential store, one entry
// per folder: service = the application identifier, account = "project:" followed by
// the folder key, value = a compact JSON ProjectCredential. Nothing of it touches a
// file of ours.
//
// The store itself sits behind CredentialStore, a small interface of four
// operations with seven failure classes; the Secret Service backend (libsecret)
// implements it on Linux and tests substitute fakes.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace reraduz {

// The failure classes a platform store operation distinguishes.
enum class StoreFailureKind {
  NoEntry,         // no such entry
  NoAccess,        // the store is missing, locked or refused access
  BadEncoding,     // secret data not UTF-8
  TooLong,         // an attribute longer than the platform allows
  Invalid,         // an invalid attribute
  Ambiguous,       // more than one matching entry
  PlatformFailure  // any other platform failure
};

struct StoreFailure {
  StoreFailureKind kind = StoreFailureKind::PlatformFailure;
  // NoAccess, PlatformFailure: the platform's message. TooLong, Invalid: the attribute's name.
  std::string message;
  // Invalid: why the attribute is invalid.
  std::string reason;
  // TooLong: the platform's limit in characters.
  size_t limit = 0;
  // Ambiguous: a description of each matching entry (their number is the count).
  std::vector<std::string> entries;

  static StoreFailure no_entry();
  static StoreFailure no_access(std::string message);
  static StoreFailure bad_encoding();
  static StoreFailure too_long(std::string name, size_t limit);
  static StoreFailure invalid(std::string name, std::string reason);
  static StoreFailure ambiguous(std::vector<std::string> entries);
  static StoreFailure platform(std::string message);

  // The class's description text; for NoAccess the platform's message alone.
  std::string description() const;
};

// An opened entry: the address the other operations act on.
struct CredentialEntry {
  std::string service;
  std::string account;
};

// The platform's credential store. Every operation blocks until the store answers;
// implementations are safe to call from several threads at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Checks the address and makes an entry handle; touches nothing in the store.
  virtual Result<CredentialEntry, StoreFailure> open_entry(std::string_view service,
                                                           std::string_view account) = 0;
  // Creates the entry or replaces its secret.
  virtual Status<StoreFailure> set_secret(const CredentialEntry& entry,
                                          std::string_view secret) = 0;
  virtual Result<std::string, StoreFailure> get_secret(const CredentialEntry& entry) = 0;
  virtual Status<StoreFailure> delete_entry(const CredentialEntry& entry) = 0;
};

// How long the Secret Service may take over one operation, an unlock prompt included
// (long enough for a person to type a password into it), before the operation fails as
// a store that is not available.
inline constexpr std::chrono::milliseconds kStoreAnswerLimit = std::chrono::minutes(2);

// The platform's store: the Secret Service (org.freedesktop.secrets) through
// libsecret; on macOS the user's keychain (where the limit does not apply: the system
// bounds its own prompts). Connecting happens at the first operation, so making the
// store never fails.
std::shared_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds answer_limit = kStoreAnswerLimit);

// What one entry holds.
struct ProjectCredential {
  std::string api_key;  // exactly as the user entered it
  std::optional<std::string> project_identifier;

  friend bool operator==(const ProjectCredential&, const ProjectCredential&) = default;
};

class CredentialError {
 public:
  enum class Kind { Unavailable, Store, Serialize };

  static CredentialError unavailable(std::string description);
  static CredentialError store(std::string description);
  static CredentialError serialize(std::string message);
  // Store failures become errors: no access is Unavailable, every other class Store.
  static CredentialError from_failure(const StoreFailure& failure);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The sentence the user sees.
  std::string sentence() const;

 private:
  CredentialError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Compact JSON: {"api_key":"…"} or {"api_key":"…","project_identifier":"…"}.
// Fails only when the writer refuses the text (ill-formed UTF-8): a Serialize error
// carrying the writer's message.
Result<std::string, CredentialError> serialize_credential(const ProjectCredential& credential);
// An object with a string api_key and an optional (absent or null) string
// project_identifier; anything else is none.
std::optional<ProjectCredential> parse_credential(std::string_view text);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 digest of the path as
// text (ill-formed bytes as U+FFFD), fully lower-cased. Names the folder's entry and
// its profile directory.
std::string folder_key(const std::filesystem::path& path);

// "project:" followed by the folder key: 24 characters.
std::string credential_account(const std::filesystem::path& path);

// All take the project's canonical folder path; the service is the application id.
Status<CredentialError> save_credential(CredentialStore& store, const std::filesystem::path& path,
                                        const ProjectCredential& credential);
// None when there is no entry or its value is not a ProjectCredential.
Result<std::optional<ProjectCredential>, CredentialError> load_credential(
    CredentialStore& store, const std::filesystem::path& path);
// Success also when there was no entry.
Status<CredentialError> remove_credential(CredentialStore& store,
                                          const std::filesystem::path& path);

}  // namespace reraduz
