#pragma once
// The two documents the crash-safety writer alternates between; large enough that a
// save takes several write calls' worth of time.
#include <string>

#include "registry/registry.hpp"

namespace reraduz::testing {

inline Registry crash_document(int which) {
  Registry r;
  const int count = which == 0 ? 120 : 80;
  for (int i = 0; i < count; ++i) {
    ProjectRecord p;
    p.id = std::string(which == 0 ? "a" : "b") + "-" + std::to_string(i);
    p.path = "/projects/" + std::to_string(which) + "/folder-" + std::to_string(i);
    p.display_name = std::string(100, which == 0 ? 'x' : 'y');
    p.project_identifier = which == 0 ? std::optional<std::string>("proj") : std::nullopt;
    p.key_prefix = "qtx_01234567";
    p.last_opened_at = 1700000000000 + i;
    r.projects.push_back(std::move(p));
  }
  return r;
}

}  // namespace reraduz::testing
