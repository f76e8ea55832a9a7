#pragma once
// One model a key may use, as the gateway lists it: the record that the gateway's
// answer, the local proxy's choice and the harness's model list all share.
#include <optional>
#include <string>

namespace reraduz {

struct Model {
  std::string id;
  std::optional<std::string> display_name;  // "displayName"; none when absent
  bool supports_thinking = true;            // "supportsThinking"; false: "thinking" is dropped
};

}  // namespace reraduz
