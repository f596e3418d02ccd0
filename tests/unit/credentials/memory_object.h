// The credentials' objects in memory (testsupport::MemoryBucket), with
// switches for store faults (refused writes, an unreachable store) in the
// token list and the key pair handling. Converts to credentials::Files.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "credentials/files.h"
#include "support/memory_bucket.h"

namespace credtest {

class MemoryObject {
 public:
  // Writes fail with "store refused the write".
  std::atomic<bool> failWrites{false};
  // Every call fails as if the store could not be reached.
  std::atomic<bool> unreachable{false};
  std::atomic<int> writes{0};
  // Objects read.
  std::atomic<int> reads{0};
  // Runs at the start of every write (a test may hold the write there).
  std::function<void()> beforeWrite;

  MemoryObject() : bucket_(std::make_shared<testsupport::MemoryBucket>()) {
    bucket_->setFaults([this](std::string_view op, const std::string&) -> base::Error {
      const bool writing = op == "write" || op == "put";
      if (writing && beforeWrite) beforeWrite();
      if (unreachable) return base::Errorf("dial tcp 127.0.0.1:9: connection refused", base::Code::kUnavailable);
      if (writing && failWrites) return base::Errorf("store refused the write", base::Code::kUnavailable);
      if (writing) ++writes;
      if (op == "read" || op == "open") ++reads;
      return {};
    });
  }

  operator credentials::Files() const { return credentials::Files(bucket_, layout::Keys("pre")); }

  void put(const std::string& key, std::string bytes) { bucket_->putRaw(key, std::move(bytes)); }
  void erase(const std::string& key) { (void)bucket_->remove(base::Context::Background(), key); }
  bool has(const std::string& key) { return bucket_->has(key); }
  std::string get(const std::string& key) { return bucket_->bytes(key); }

 private:
  std::shared_ptr<testsupport::MemoryBucket> bucket_;
};

}  // namespace credtest
