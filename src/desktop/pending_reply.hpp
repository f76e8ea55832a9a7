#pragma once
// A pending answer to one bridge message. Kept (with a reference) until the answer is
// known, which for the asynchronous commands and operations is after the call returned.
#include <webkit2/webkit2.h>

#include <string>

namespace reraduz::desktop {

class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The envelope goes back as a JSON value (the page also accepts its text).
  void send(const std::string& envelope);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace reraduz::desktop
