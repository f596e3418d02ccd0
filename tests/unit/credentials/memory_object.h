// An object service over a map in memory, for injecting store faults
// (refused writes, an unreachable store) into the token list and the key
// pair handling. Only the whole-object operations the credentials use work.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/io.h"
#include "interfaces/interfaces.h"

namespace credtest {

class MemoryObject : public interfaces::ServiceObject {
 public:
  // Writes fail with "store refused the write".
  std::atomic<bool> failWrites{false};
  // Every call fails as if the store could not be reached: Exists and
  // DoesNotExist are both false, reads fail.
  std::atomic<bool> unreachable{false};
  std::atomic<int> writes{0};
  // Objects opened for reading.
  std::atomic<int> reads{0};
  // Runs at the start of every write (a test may hold the write there).
  std::function<void()> beforeWrite;

  std::string prefix = "pre/";

  void put(const std::string& key, std::string bytes) {
    std::lock_guard l(mu_);
    objects_[key] = std::move(bytes);
  }
  void erase(const std::string& key) {
    std::lock_guard l(mu_);
    objects_.erase(key);
  }
  bool has(const std::string& key) {
    std::lock_guard l(mu_);
    return objects_.count(key) > 0;
  }
  std::string get(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = objects_.find(key);
    return it == objects_.end() ? std::string() : it->second;
  }

  std::string KeyWithPrefix(const std::string& key) const override { return prefix + key; }
  bool Exists(const std::string& key) override { return !unreachable && has(key); }
  bool DoesNotExist(const std::string& key) override { return !unreachable && !has(key); }

  // The ETag of stored bytes: a hash of them, as a store's MD5 would be.
  static std::string etagOf(const std::string& bytes) { return std::to_string(std::hash<std::string>{}(bytes)); }

  base::Result<s3::ObjectInfo> StatFile(const std::string& key) override {
    if (unreachable) return base::Fail(base::Errorf("dial tcp 127.0.0.1:9: connection refused"));
    if (!has(key)) return base::Fail(base::Errorf("Not Found", base::Code::kNotFound));
    s3::ObjectInfo info;
    auto bytes = get(key);
    info.Key = key;
    info.Size = static_cast<int64_t>(bytes.size());
    info.ETag = etagOf(bytes);
    return info;
  }

  base::Result<std::unique_ptr<s3::Object>> GetFileFromVelmo(const std::string& key) override {
    ++reads;
    // Like the real service, opening fetches nothing; the first read fails.
    base::Error err;
    std::string bytes;
    if (unreachable) err = base::Errorf("dial tcp 127.0.0.1:9: connection refused");
    else if (!has(key)) err = base::Errorf("The specified key does not exist.");
    else bytes = get(key);
    return std::unique_ptr<s3::Object>(new Obj(std::move(bytes), err));
  }

  base::Error UploadFileContentToVelmo(const std::string& key, base::Reader& stream, int64_t size,
                                       const std::map<std::string, std::string>&) override {
    if (beforeWrite) beforeWrite();
    if (unreachable) return base::Errorf("dial tcp 127.0.0.1:9: connection refused");
    if (failWrites) return base::Errorf("store refused the write");
    auto bytes = base::readAll(stream);
    if (!bytes) return bytes.error();
    if (static_cast<int64_t>(bytes->size()) != size) return base::Errorf("size mismatch");
    put(key, std::move(*bytes));
    ++writes;
    return {};
  }

  // Not used by the credentials.
  base::Error DeleteFileFromVelmo(const std::string&) override { return base::Errorf("unsupported"); }
  base::Error DeleteUploadInfo(const std::string&, const std::string&, const std::string&) override {
    return base::Errorf("unsupported");
  }
  base::Result<entities::UploadInfo> GetUploadInfo(const std::string&, const std::string&,
                                                   const std::string&) override {
    return base::Fail(base::Errorf("unsupported"));
  }

 private:
  class Obj : public s3::Object {
   public:
    Obj(std::string bytes, base::Error err) : etag_(etagOf(bytes)), data_(std::move(bytes)), err_(std::move(err)) {}
    base::Result<size_t> read(char* buf, size_t n) override {
      if (err_) return base::Fail(err_);
      return data_.read(buf, n);
    }
    void close() override {}
    base::Error seek(int64_t off) override { return err_ ? err_ : data_.seek(off); }
    base::Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
      if (err_) return base::Fail(err_);
      return data_.readAt(buf, n, off);
    }
    base::Result<s3::ObjectInfo> stat() override {
      if (err_) return base::Fail(err_);
      s3::ObjectInfo info;
      info.Size = static_cast<int64_t>(data_.size());
      info.ETag = etag_;
      return info;
    }

   private:
    std::string etag_;
    base::StringReader data_;
    base::Error err_;
  };

  std::mutex mu_;
  std::map<std::string, std::string> objects_;
};

}  // namespace credtest
