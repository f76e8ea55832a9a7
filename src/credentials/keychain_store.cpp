// The credential store on macOS: generic-password items in the user's keychain.
#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <string>
#include <vector>

#include "credentials/credentials.hpp"
#include "reraduz_build.hpp"
#include "util/utf8.hpp"

namespace reraduz {
namespace {

// Deleter for CF objects; it skips null because CFRelease must not be given null.
struct CFRelease_ {
  void operator()(CFTypeRef r) const {
    if (r)
      CFRelease(r);
  }
};
// CF<CFStringRef> owns the pointee of the CF typedef, so get() yields the CFStringRef again.
template <class T>
using CF = std::unique_ptr<std::remove_pointer_t<T>, CFRelease_>;

CF<CFStringRef> cf_string(std::string_view s) {
  // Returns null when the bytes are not valid UTF-8; open_entry rejects such text before it
  // reaches here.
  return CF<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()),
                                                 static_cast<CFIndex>(s.size()),
                                                 kCFStringEncodingUTF8, false));
}

std::string from_cf(CFStringRef s) {
  if (!s)
    return {};
  CFIndex length = CFStringGetLength(s);
  // Maximum UTF-8 size for the string's UTF-16 length plus one byte for the terminating NUL; the
  // string is then cut back to the length actually written.
  CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8))
    return {};
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

StoreFailure failure_from(OSStatus status) {
  CF<CFStringRef> text(SecCopyErrorMessageString(status, nullptr));
  // Without a system text for the status, the message falls back to "OSStatus" and the number.
  std::string message = text ? from_cf(text.get()) : "OSStatus " + std::to_string(status);
  // A missing keychain, failed authentication, a cancelled prompt, disallowed interaction and a
  // missing entitlement all read as a store the user cannot reach (NoAccess).
  switch (status) {
    case errSecItemNotFound:
      return StoreFailure::no_entry();
    case errSecAuthFailed:
    case errSecInteractionNotAllowed:
    case errSecNoSuchKeychain:
    case errSecNotAvailable:
    case errSecUserCanceled:
    case errSecMissingEntitlement:
      return StoreFailure::no_access(message);
    default:
      return StoreFailure::platform(message);
  }
}

// The dictionary uses the CFType callbacks, so it retains service and account; releasing the
// locals on return leaves the query valid.
CF<CFMutableDictionaryRef> base_query(const CredentialEntry& entry) {
  CF<CFMutableDictionaryRef> q(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
  auto service = cf_string(entry.service);
  auto account = cf_string(entry.account);
  CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q.get(), kSecAttrService, service.get());
  CFDictionarySetValue(q.get(), kSecAttrAccount, account.get());
  return q;
}

// The matching items' descriptions (label or account), or a failure.
Result<std::vector<std::string>, StoreFailure> matches(const CredentialEntry& entry) {
  auto q = base_query(entry);
  // All matches with their attributes, so duplicates can be counted instead of one being picked
  // silently.
  CFDictionarySetValue(q.get(), kSecMatchLimit, kSecMatchLimitAll);
  CFDictionarySetValue(q.get(), kSecReturnAttributes, kCFBooleanTrue);
  CFTypeRef raw = nullptr;
  OSStatus status = SecItemCopyMatching(q.get(), &raw);
  CF<CFTypeRef> result(raw);
  // Nothing found is an empty list here; each caller decides whether that means NoEntry.
  if (status == errSecItemNotFound)
    return std::vector<std::string>{};
  if (status != errSecSuccess)
    return Err(failure_from(status));
  std::vector<std::string> out;
  if (result && CFGetTypeID(result.get()) == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(result.get());
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      auto item = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
      auto label = static_cast<CFStringRef>(CFDictionaryGetValue(item, kSecAttrLabel));
      // Items without a label are described by service/account.
      out.push_back(label ? from_cf(label) : entry.service + "/" + entry.account);
    }
  }
  return out;
}

class KeychainStore final : public CredentialStore {
 public:
  Result<CredentialEntry, StoreFailure> open_entry(std::string_view service,
                                                   std::string_view account) override {
    // Both parts are checked the same way: empty or non-UTF-8 text becomes an Invalid failure
    // naming the part.
    for (auto [name, value] : {std::pair{"service", service}, std::pair{"account", account}}) {
      if (value.empty())
        return Err(StoreFailure::invalid(name, "it is empty"));
      if (!is_valid_utf8(value))
        return Err(StoreFailure::invalid(name, "it is not UTF-8"));
    }
    return CredentialEntry{std::string(service), std::string(account)};
  }

  Status<StoreFailure> set_secret(const CredentialEntry& entry, std::string_view secret) override {
    auto found = matches(entry);
    if (!found)
      return Err(found.error());
    // More than one match is refused before writing, so an update never touches several items.
    if (found->size() > 1)
      return Err(StoreFailure::ambiguous(found.value()));
    CF<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(secret.data()),
                                    static_cast<CFIndex>(secret.size())));
    OSStatus status;
    // One existing item: only its data is replaced, keeping its label. No item: a new one is
    // added, labelled with the product name, an em dash and the account.
    if (found->size() == 1) {
      auto q = base_query(entry);
      CF<CFMutableDictionaryRef> update(CFDictionaryCreateMutable(
          nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
      CFDictionarySetValue(update.get(), kSecValueData, data.get());
      status = SecItemUpdate(q.get(), update.get());
    } else {
      auto q = base_query(entry);
      auto label = cf_string(std::string(build::kProductName) + " \u2014 " + entry.account);
      CFDictionarySetValue(q.get(), kSecAttrLabel, label.get());
      CFDictionarySetValue(q.get(), kSecValueData, data.get());
      status = SecItemAdd(q.get(), nullptr);
    }
    if (status != errSecSuccess)
      return Err(failure_from(status));
    return Ok();
  }

  Result<std::string, StoreFailure> get_secret(const CredentialEntry& entry) override {
    auto found = matches(entry);
    if (!found)
      return Err(found.error());
    // The count is checked first, so the data fetch with kSecMatchLimitOne below addresses the one
    // item just counted.
    if (found->empty())
      return Err(StoreFailure::no_entry());
    if (found->size() > 1)
      return Err(StoreFailure::ambiguous(found.value()));
    auto q = base_query(entry);
    CFDictionarySetValue(q.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFDictionarySetValue(q.get(), kSecReturnData, kCFBooleanTrue);
    CFTypeRef raw = nullptr;
    OSStatus status = SecItemCopyMatching(q.get(), &raw);
    CF<CFTypeRef> result(raw);
    if (status != errSecSuccess)
      return Err(failure_from(status));
    // A result that is not CFData, or bytes that are not UTF-8, is reported as BadEncoding.
    if (!result || CFGetTypeID(result.get()) != CFDataGetTypeID())
      return Err(StoreFailure::bad_encoding());
    auto data = static_cast<CFDataRef>(result.get());
    std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<size_t>(CFDataGetLength(data)));
    if (!is_valid_utf8(text))
      return Err(StoreFailure::bad_encoding());
    return text;
  }

  Status<StoreFailure> delete_entry(const CredentialEntry& entry) override {
    auto found = matches(entry);
    if (!found)
      return Err(found.error());
    // No match is reported as NoEntry; remove_credential treats that as success.
    if (found->empty())
      return Err(StoreFailure::no_entry());
    if (found->size() > 1)
      return Err(StoreFailure::ambiguous(found.value()));
    auto q = base_query(entry);
    // The base query matches every such item, but the count check above has limited it to one.
    OSStatus status = SecItemDelete(q.get());
    if (status != errSecSuccess)
      return Err(failure_from(status));
    return Ok();
  }
};

}  // namespace

// The answer limit parameter is unnamed and ignored; the keychain bounds its own prompts.
std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds) {
  return std::make_shared<KeychainStore>();
}

}  // namespace reraduz
#endif  // __APPLE__
