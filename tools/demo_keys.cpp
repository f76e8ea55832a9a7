/*
 * Builds a fixed table of demo keys once, finds a key by its exact string, and describes each
 * key's account, projects and models. A found key reports which models it may use, narrowed to its
 * forced model when it has one. It also renders itself as the JSON document that a whoami request
 * returns.
 */
#include "demo_keys.hpp"

#include <nlohmann/json.hpp>

namespace reraduz::demo {
namespace {

// Both keys that have models share this list; one model supports thinking and the other does not.
std::vector<DemoModel> standard_models() {
  return {{"ingrove-large", "Ingrove Large", true}, {"ingrove-swift", "Ingrove Swift", false}};
}

// Each block sets only the fields its case needs, and the rest keep the struct defaults. So the
// refused key has no user, organization, environment or models.
std::vector<DemoKey> make_keys() {
  std::vector<DemoKey> keys;
  {
    DemoKey k;
    k.key = "qtx_b0d0000000000000000000000000000000000001";
    k.what = "bound to the project \u201cWeb storefront\u201d: no project to choose";
    k.user = "Robin Demo";
    k.organization = "Acme Demo Ltd";
    k.environment = "production";
    k.bound_project = "prj_web";
    k.projects = {{"prj_web", "Web storefront"}};
    k.models = standard_models();
    keys.push_back(k);
  }
  {
    DemoKey k;
    k.key = "qtx_c0de000000000000000000000000000000000002";
    k.what = "must choose between two projects";
    k.user = "Robin Demo";
    k.organization = "Acme Demo Ltd";
    k.environment = "production";
    k.project_required = true;
    k.projects = {{"prj_mobile", "Mobile app"}, {"prj_data", "Data platform"}};
    k.models = standard_models();
    keys.push_back(k);
  }
  {
    DemoKey k;
    k.key = "qtx_f00d000000000000000000000000000000000003";
    k.what = "an administrator forces the model \u201cingrove-swift\u201d";
    k.user = "Robin Demo";
    k.organization = "Acme Demo Ltd";
    k.environment = "production";
    k.models = standard_models();
    // This narrows usable_models to the one entry with this id, while whoami_json still lists both
    // models.
    k.forced_model = "ingrove-swift";
    keys.push_back(k);
  }
  {
    DemoKey k;
    k.key = "qtx_dev_0e0e000000000000000000000000000000000004";
    k.what = "a key of the \u201cdev\u201d environment (host dev-console.\u2026) with no models: opening fails";
    k.user = "Robin Demo";
    k.organization = "Acme Demo Ltd";
    // With an empty model list, allows_model is false for every id, so each message call with this
    // key is rejected.
    k.environment = "dev";
    keys.push_back(k);
  }
  {
    DemoKey k;
    k.key = "qtx_dead000000000000000000000000000000000005";
    k.what = "refused by the gateway with a message (403)";
    k.refused = true;
    k.refusal = "This key was suspended by your administrator on 1 December.";
    keys.push_back(k);
  }
  return keys;
}

}  // namespace

const std::vector<DemoKey>& demo_keys() {
  // The table is built on the first call and kept for the life of the program, so the pointers
  // that find_demo_key returns stay valid.
  static const std::vector<DemoKey> keys = make_keys();
  return keys;
}

const DemoKey* find_demo_key(std::string_view key) {
  for (const auto& k : demo_keys()) {
    // The match is exact and case-sensitive, and the first equal entry wins; an unknown or empty
    // key gives nullptr.
    if (k.key == key) return &k;
  }
  return nullptr;
}

std::vector<DemoModel> DemoKey::usable_models() const {
  // If the forced id is not among the models, the result is empty and every model is refused.
  if (!forced_model) return models;
  std::vector<DemoModel> out;
  for (const auto& m : models) {
    if (m.id == *forced_model) out.push_back(m);
  }
  return out;
}

bool DemoKey::allows_model(std::string_view id) const {
  for (const auto& m : usable_models()) {
    if (m.id == id) return true;
  }
  return false;
}

std::string DemoKey::whoami_json() const {
  using nlohmann::json;
  json projects_json = json::array();
  for (const auto& p : projects) projects_json.push_back({{"identifier", p.identifier}, {"name", p.name}});
  json models_json = json::array();
  for (const auto& m : models) {
    models_json.push_back(
        {{"id", m.id}, {"displayName", m.display_name}, {"supportsThinking", m.supports_thinking}});
  }
  json doc = {{"user", {{"id", "usr_demo"}, {"name", user}}},
              {"organization", {{"id", "org_demo"}, {"name", organization}}},
              {"key", {{"prefix", key.substr(0, 12)}}},
              {"gateway", {{"environment", environment ? json(*environment) : json(nullptr)}}},
              {"projectRequired", project_required},
              {"projects", projects_json},
              {"models", models_json}};
  if (bound_project) doc["boundProjectId"] = *bound_project;
  if (forced_model) doc["forcedModel"] = *forced_model;
  return doc.dump();
}

}  // namespace reraduz::demo
