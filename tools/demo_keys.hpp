#pragma once
// The fixed demo keys the stand-in gateway knows, shared by the stand-in, the demo
// runner's printout and the end-to-end test.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reraduz::demo {

struct DemoModel {
  std::string id;
  std::string display_name;
  bool supports_thinking = true;
};

struct DemoProject {
  std::string identifier;
  std::string name;
};

struct DemoKey {
  std::string key;
  std::string what;  // one line for the demo printout
  std::string user;
  std::string organization;
  std::optional<std::string> environment;
  std::optional<std::string> bound_project;
  bool project_required = false;
  std::vector<DemoProject> projects;
  std::vector<DemoModel> models;
  std::optional<std::string> forced_model;
  bool refused = false;
  std::string refusal;

  std::string whoami_json() const;
  std::vector<DemoModel> usable_models() const;
  bool allows_model(std::string_view id) const;
};

const std::vector<DemoKey>& demo_keys();
const DemoKey* find_demo_key(std::string_view key);

}  // namespace reraduz::demo
