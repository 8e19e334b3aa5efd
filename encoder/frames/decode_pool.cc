/*
 * Each job sits in two queues: workers take it from queue_ in any free thread, while order_ keeps
 * the caller's order for Next. Both share the job, and its result appears under mu_.
 */
#include "encoder/frames/decode_pool.h"

#include <utility>

#include "platform/guarded.h"

namespace tavrel::encoder::frames {

using platform::Result;

DecodePool::DecodePool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back(platform::Guarded([this] { work(); }));
}

DecodePool::~DecodePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  // Wakes the idle workers; without it the join below would wait forever.
  changed_.notify_all();
  threads_.clear();  // joins them
}

void DecodePool::Decode(std::string png, uint32_t width, uint32_t height) {
  auto job = std::make_shared<Job>();
  job->png = std::move(png);
  job->width = width;
  job->height = height;
  order_.push_back(job);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  // Workers and Next wait on the same condition variable, so waking just one thread could pick the
  // wrong one.
  changed_.notify_all();
}

Result<I420Frame> DecodePool::Next() {
  std::shared_ptr<Job> job = std::move(order_.front());
  order_.pop_front();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return job->result.has_value(); });
  return std::move(*job->result);
}

void DecodePool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Result<I420Frame> frame = DecodeI420(job->png, job->width, job->height);
    // Frees the PNG now, since the job may wait long in order_.
    job->png = std::string();
    lock.lock();
    job->result.emplace(std::move(frame));
    changed_.notify_all();
  }
}

}  // namespace tavrel::encoder::frames
