#include "lib/runtime.hpp"

namespace reraduz {

Runtime::Runtime(unsigned threads) : ctx_(static_cast<int>(threads)), work_(ctx_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace reraduz
