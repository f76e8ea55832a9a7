// One of the processes of the two-process save test: adds and removes its own records
// through the production load-change-save sequence, and checks after every load that
// none of the records it added before is lost.
// Usage: registry_save_loop <projects.json> <tag> <cycles>. Exit 0 when every save
// succeeded and nothing was lost; otherwise 1, with the reason on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry/registry.hpp"

namespace {

using reraduz::ProjectRecord;
using reraduz::Registry;

ProjectRecord make(const std::string& id) {
  ProjectRecord r;
  r.id = id;
  r.path = "/projects/" + id;
  r.display_name = id;
  r.key_prefix = "qtx_01234567";
  return r;
}

int fail(const std::string& tag, int cycle, const std::string& what) {
  std::fprintf(stderr, "%s cycle %d: %s\n", tag.c_str(), cycle, what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <projects.json> <tag> <cycles>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const std::string tag = argv[2];
  const int cycles = std::atoi(argv[3]);
  for (int i = 0; i < cycles; ++i) {
    const std::string kept = tag + "-kept-" + std::to_string(i);
    const std::string passing = tag + "-passing-" + std::to_string(i);
    {
      auto lock = reraduz::lock_registry(file);
      if (!lock)
        return fail(tag, i, "locking failed: " + lock.error());
      Registry reg = reraduz::load_registry(file);
      for (int k = 0; k < i; ++k) {
        if (!reraduz::find_by_id(reg, tag + "-kept-" + std::to_string(k)))
          return fail(tag, i, "record " + std::to_string(k) + " was lost");
      }
      reraduz::upsert(reg, make(kept));
      reraduz::upsert(reg, make(passing));
      if (auto saved = reraduz::save_registry(reg, file); !saved)
        return fail(tag, i, "adding failed: " + saved.error());
    }
    {
      auto lock = reraduz::lock_registry(file);
      if (!lock)
        return fail(tag, i, "locking failed: " + lock.error());
      Registry reg = reraduz::load_registry(file);
      auto index = reraduz::find_by_id(reg, passing);
      if (!index)
        return fail(tag, i, "the record just added was lost");
      reraduz::remove_at(reg, *index);
      if (auto saved = reraduz::save_registry(reg, file); !saved)
        return fail(tag, i, "removing failed: " + saved.error());
    }
  }
  return 0;
}
