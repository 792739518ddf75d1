// What callbacks on other threads reported, in arrival order, for a test
// thread to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace hvp::test {

template <typename T>
class SyncLog {
 public:
  void add(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::vector<T> get() {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    v_.clear();
  }
  // Waits until n entries are in; all of them.
  std::vector<T> wait_size(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return v_.size() >= n; });
    return v_;
  }
  // The first entry `match` accepts, waiting for it.
  template <typename M>
  std::optional<T> wait_first(M match, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<T> found;
    cv_.wait_for(lk, timeout, [&] {
      for (const T& e : v_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  template <typename M>
  size_t count_if(M match) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const T& e : v_) n += match(e) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> v_;
};

}  // namespace hvp::test
