// The memory that request bodies may hold at once, all connections together:
// buffered bodies, the text fields of forms and the read buffers of forms
// being received. Each request takes its share before it reads (or as its
// fields grow) and gives it back when it is answered; a request whose share
// does not fit is refused at once (503) rather than queued, so that a flood
// of large bodies costs the flooder its answers, never the server its memory.
// Shared by the network threads: lock-free, one atomic counter.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace ombrix::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Bytes held by one request, given back when it is destroyed.
  class Share {
   public:
    Share() = default;
    explicit Share(BodyBudget& budget) : budget_(&budget) {}
    Share(Share&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Share() { release(); }

    // Takes `n` more bytes; false (and nothing taken) when they do not fit.
    // A share without a budget always grows.
    bool grow(std::size_t n) {
      if (!budget_ || budget_->take(n)) {
        bytes_ += n;
        return true;
      }
      return false;
    }
    std::size_t bytes() const { return bytes_; }

   private:
    void release() noexcept {
      if (budget_ && bytes_) budget_->give_back(bytes_);
      bytes_ = 0;
    }
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > capacity_ || used > capacity_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }

  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace ombrix::http
