// Saves the two crash-test documents in turn, forever, to the file named by argv[1].
// Prints "ready" once the first save has finished.
#include <cstdio>

#include "crash_documents.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <projects.json>\n", argv[0]);
    return 2;
  }
  const reraduz::Registry docs[2] = {reraduz::testing::crash_document(0),
                                     reraduz::testing::crash_document(1)};
  for (unsigned long n = 0;; ++n) {
    auto saved = reraduz::save_registry(docs[n % 2], argv[1]);
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
      return 1;
    }
    if (n == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
