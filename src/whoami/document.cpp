// The gateway's documents, the error sentences and the usable-models rule; pure (no
// network), so the fuzz target links them alone.
#include "util/json.hpp"
#include "whoami/whoami.hpp"

namespace reraduz {

namespace {

using nlohmann::json;

// Member readers. Each returns false when the document is unreadable.
// required: present and of the type; optional: absent, null or of the type;
// defaulted: absent or of the type (null refused).
bool required_string(const json& o, const char* key, std::string& out) {
  // An absent member and one of another type fail alike, so a caller cannot tell which it was.
  auto it = o.find(key);
  if (it == o.end() || !it->is_string())
    return false;
  out = it->get<std::string>();
  return true;
}

bool optional_string(const json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  // Absent and null both return true without touching out, which keeps what it held: none for a
  // fresh WhoAmI.
  if (it == o.end() || it->is_null())
    return true;
  if (!it->is_string())
    return false;
  out = it->get<std::string>();
  return true;
}

bool required_object(const json& o, const char* key, const json*& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_object())
    return false;
  // The pointer points into o, so it stays valid only while the parsed document lives; read_whoami
  // uses it within the same call.
  out = &*it;
  return true;
}

// Reads an array member with a default of empty; each element by `read`.
template <class T, class F>
bool defaulted_array(const json& o, const char* key, std::vector<T>& out, F read) {
  auto it = o.find(key);
  // An absent member leaves out as it was (empty for a fresh WhoAmI). Null is not an array and
  // fails.
  if (it == o.end())
    return true;
  if (!it->is_array())
    return false;
  for (const auto& e : *it) {
    // One element that is not an object, or that its reader refuses, fails the whole document, not
    // just that element.
    if (!e.is_object())
      return false;
    // A fresh T for each element, so defaults such as supports_thinking = true hold for elements
    // that omit the member.
    T item;
    if (!read(e, item))
      return false;
    out.push_back(std::move(item));
  }
  return true;
}

bool read_whoami(const json& doc, WhoAmI& w) {
  // Any failing member fails the whole reading. w may then hold some fields already, and
  // parse_whoami discards it.
  if (!doc.is_object())
    return false;
  const json* user = nullptr;
  const json* org = nullptr;
  const json* key = nullptr;
  const json* gateway = nullptr;
  if (!required_object(doc, "user", user) || !required_string(*user, "id", w.user.id) ||
      !optional_string(*user, "name", w.user.name))
    return false;
  if (!required_object(doc, "organization", org) ||
      !required_string(*org, "id", w.organization.id) ||
      !optional_string(*org, "name", w.organization.name))
    return false;
  if (!required_object(doc, "key", key) || !required_string(*key, "prefix", w.key.prefix) ||
      !optional_string(*key, "upstream", w.key.upstream))
    return false;
  if (!required_object(doc, "gateway", gateway) ||
      !optional_string(*gateway, "environment", w.gateway.environment) ||
      !optional_string(*gateway, "url", w.gateway.url))
    return false;
  if (!optional_string(doc, "boundProjectId", w.bound_project_id))
    return false;
  auto pr = doc.find("projectRequired");
  // projectRequired has no default: an absent, null or non-boolean value makes the document
  // unreadable.
  if (pr == doc.end() || !pr->is_boolean())
    return false;
  w.project_required = pr->get<bool>();
  if (!defaulted_array(doc, "projects", w.projects, [](const json& e, Project& p) {
        return required_string(e, "identifier", p.identifier) && required_string(e, "name", p.name);
      }))
    return false;
  if (!defaulted_array(doc, "models", w.models, [](const json& e, Model& m) {
        if (!required_string(e, "id", m.id) || !optional_string(e, "displayName", m.display_name))
          return false;
        // The id goes into the harness's environment, which would end it at a NUL.
        if (m.id.find('\0') != std::string::npos)
          return false;
        // An absent member keeps the default true. When present it must be a boolean, so null
        // fails here, unlike the optional strings.
        auto st = e.find("supportsThinking");
        if (st == e.end())
          return true;
        if (!st->is_boolean())
          return false;
        m.supports_thinking = st->get<bool>();
        return true;
      }))
    return false;
  // forcedModel is not checked against the model list here. usable_models returns an empty list
  // when no model matches it.
  return optional_string(doc, "forcedModel", w.forced_model);
}

}  // namespace

std::optional<WhoAmI> parse_whoami(std::string_view text) {
  // The strict parser has already refused duplicate keys, trailing text, NUL bytes and deep
  // nesting, so read_whoami checks only members and types.
  auto doc = parse_json_strict(text);
  if (!doc)
    return std::nullopt;
  WhoAmI w;
  if (!read_whoami(doc.value(), w))
    return std::nullopt;
  return w;
}

std::optional<ErrorEnvelope> parse_error_envelope(std::string_view text) {
  auto doc = parse_json_strict(text);
  // Text that is JSON but not an object, or that lacks an object-valued error member, is no
  // envelope. A non-string message also refuses it, while an absent or null message yields an
  // envelope with none.
  if (!doc || !doc->is_object())
    return std::nullopt;
  const json* error = nullptr;
  if (!required_object(doc.value(), "error", error))
    return std::nullopt;
  ErrorEnvelope e;
  if (!optional_string(*error, "message", e.message))
    return std::nullopt;
  return e;
}

std::string WhoamiError::sentence() const {
  switch (kind_) {
    case Kind::NotAKey:
      return "That does not look like an Ingrove API key. It should start with \"qtx_\".";
    case Kind::Unreachable:
      // Unreachable names the URL held in detail_.
      return "Could not reach Ingrove at " + detail_ +
             ". Check your internet connection and try again.";
    case Kind::KeyNotRecognised:
      return "That key was not recognised. Check it with whoever gave it to you.";
    case Kind::AccessDenied:
      // The gateway's own message, or kAccessNotActive chosen by the fetch, shown as it is.
      return detail_;
    case Kind::GatewayTrouble:
      return "Ingrove is having trouble right now. Please try again in a moment.";
    case Kind::UnexpectedResponse:
      return "Ingrove returned an unexpected response. The app may need updating.";
  }
  // Reached only for a Kind value outside the enumerators, and gives an empty sentence.
  return {};
}

std::string whoami_url(std::string_view gateway_base) {
  while (!gateway_base.empty() && gateway_base.back() == '/')
    gateway_base.remove_suffix(1);
  std::string url(gateway_base);
  url += "/v1/whoami";
  return url;
}

std::vector<Model> usable_models(const WhoAmI& who) {
  // Without forcedModel every listed model is usable, in the document's order.
  if (!who.forced_model)
    return who.models;
  std::vector<Model> out;
  for (const auto& m : who.models) {
    // Every model whose id matches is kept, a repeated id included. A forced id absent from the
    // list gives an empty vector.
    if (m.id == *who.forced_model)
      out.push_back(m);
  }
  return out;
}

}  // namespace reraduz
