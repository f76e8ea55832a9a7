// The whoami answer → the proxy's settings.
#include "session/proxy_settings.hpp"

#include <utility>

namespace reraduz {

// Copies the whoami fields into the result and leaves whoami untouched; the key, gateway base,
// project id and token passed by value are moved in.
ProxySettings proxy_settings_from(const WhoAmI& whoami, std::string api_key,
                                  std::string gateway_base, std::optional<std::string> project_id,
                                  std::string local_token) {
  ProxySettings settings;
  settings.api_key = std::move(api_key);
  settings.gateway_base = std::move(gateway_base);
  settings.models = whoami.models;
  settings.forced_model = whoami.forced_model;
  // Only whether whoami names a bound project counts here, not which project it names; the
  // credential's project_id is stored either way.
  settings.bound = whoami.bound_project_id.has_value();
  settings.project_id = std::move(project_id);
  settings.local_token = std::move(local_token);
  return settings;
}

}  // namespace reraduz
