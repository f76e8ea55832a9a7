#pragma once
// What the gateway's whoami answer means for the local proxy: the one place where the
// session turns the gateway's document into the proxy's plain settings, so the proxy
// never sees the document's types.
#include <optional>
#include <string>

#include "proxy/proxy.hpp"
#include "whoami/whoami.hpp"

namespace reraduz {

// The proxy's settings for one session: the models in the gateway's order, forcedModel,
// and whether boundProjectId pins the key to one project (the proxy then never sends
// `project_id`, the one stored with the credential).
ProxySettings proxy_settings_from(const WhoAmI& whoami, std::string api_key,
                                  std::string gateway_base, std::optional<std::string> project_id,
                                  std::string local_token);

}  // namespace reraduz
