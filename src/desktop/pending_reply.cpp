// A pending answer to one bridge message: holds the reply and its script context.
#include "desktop/pending_reply.hpp"

namespace reraduz::desktop {

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(context ? static_cast<JSCContext*>(g_object_ref(context)) : nullptr) {}

PendingReply::~PendingReply() {
  webkit_script_message_reply_unref(reply_);
  if (context_)
    g_object_unref(context_);
}

// Above this size an answer crosses to the page as its JSON text, which the page
// parses itself: building the object here and copying it into the web process
// field by field took about a second for a list of 5,000 projects.
constexpr std::size_t kLargeEnvelope = 64 * 1024;

void PendingReply::send(const std::string& envelope) {
  JSCValue* value = nullptr;
  if (context_ && envelope.size() <= kLargeEnvelope)
    value = jsc_value_new_from_json(context_, envelope.c_str());
  if (!value || jsc_value_is_undefined(value)) {
    if (value)
      g_object_unref(value);
    value = jsc_value_new_string(context_, envelope.c_str());
  }
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

}  // namespace reraduz::desktop
