// Per-key mutual exclusion: at most one holder per key at a time, with the
// table entry dropped when its last user leaves.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace ferrolane {

class KeyedLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    void Unlock() {
      if (owner_ != nullptr) owner_->Unlock(key_);
      owner_ = nullptr;
    }

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedLocks* owner_ = nullptr;
    std::string key_;
  };

  // Blocks until no one else holds key.
  [[nodiscard]] Guard Lock(const std::string& key) {
    std::unique_lock lock(mu_);
    auto& e = entries_[key];
    ++e.users;
    cv_.wait(lock, [&] { return !e.held; });
    e.held = true;
    return Guard(this, key);
  }

 private:
  struct Entry {
    int users = 0;
    bool held = false;
  };

  void Unlock(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      it->second.held = false;
      if (--it->second.users == 0) entries_.erase(it);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // node-based: references stay valid
};

}  // namespace ferrolane
