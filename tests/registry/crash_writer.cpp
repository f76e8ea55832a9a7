// Saves the two crash-test documents in turn to the file named by argv[1]: forever, or
// (with a count in argv[2]) that many times, after which it waits to be killed.
// Prints "ready" once the first save has finished.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "crash_documents.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <projects.json> [saves]\n", argv[0]);
    return 2;
  }
  const unsigned long saves = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 0;
  const reraduz::Registry docs[2] = {reraduz::testing::crash_document(0),
                                     reraduz::testing::crash_document(1)};
  for (unsigned long n = 0; saves == 0 || n < saves; ++n) {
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
  for (;;)
    ::pause();
}
