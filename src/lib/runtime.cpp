/*
 * Starts every loop's threads in the constructor. shutdown() drops the work guards, stops all
 * three loops and joins their threads. The destructor calls it again, which does nothing more,
 * since threads_ is cleared and joined threads are no longer joinable.
 */
#include "lib/runtime.hpp"

namespace reraduz {

namespace {

// Enough for two credential prompts left open and a registry save beside them.
constexpr std::size_t kBlockingThreads = 3;

}  // namespace

Runtime::Runtime(unsigned threads)
    : relay_work_(relay_ctx_.get_executor()),
      ctx_(static_cast<int>(threads)),
      work_(ctx_.get_executor()),
      blocking_(kBlockingThreads) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { ctx_.run(); });
  relay_thread_ = std::thread([this] { relay_ctx_.run(); });
}

Runtime::~Runtime() {
  shutdown();
}

bool Runtime::on_own_thread() {
  return ctx_.get_executor().running_in_this_thread() ||
         relay_ctx_.get_executor().running_in_this_thread() ||
         blocking_.get_executor().running_in_this_thread();
}

void Runtime::shutdown() {
  // Releasing the guards lets each run() return once it runs out of work; stop() then ends them
  // even when work is still queued.
  work_.reset();
  relay_work_.reset();
  ctx_.stop();
  relay_ctx_.stop();
  blocking_.stop();
  blocking_.join();
  for (auto& t : threads_) {
    if (t.joinable())
      t.join();
  }
  threads_.clear();
  if (relay_thread_.joinable())
    relay_thread_.join();
}

}  // namespace reraduz
