// A RocksDB file system that can lose power, as the fault-injection environments of
// LevelDB and RocksDB do: it writes through to the real disk, counts for every file how
// much was synced, and for every folder which names were made since its last sync. Cut()
// makes every later operation fail (the power is gone; RocksDB's threads may go on
// trying); Restore() then leaves the disk as a power cut would: each file truncated to
// what was synced, files created (or renamed into place) since their folder's last sync
// gone, and a file replaced by such a rename back to what it was.
#pragma once

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace varnu::testing {

// Passes RocksDB's file operations through to the default file system and keeps a model beside it
// of what would outlast a power cut. Opening a file wraps its handle in File, whose writes only
// raise a private size until a sync reports that size to the shared maps; a Directory handle
// reports folder syncs, which make the names made in that folder lasting. Renames and deletions
// edit the same maps directly. Once the cut flag is set, writes, syncs, renames and deletions are
// refused, and Restore() replays the model onto the real disk. File and Directory hold a plain
// pointer to this object, so it has to outlive them.
class PowerCutRocksDb : public rocksdb::FileSystemWrapper {
 public:
  PowerCutRocksDb() : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()) {}
  const char* Name() const override { return "PowerCutRocksDb"; }

  // An Env for rocksdb::Options::env that uses this file system.
  static std::pair<std::shared_ptr<PowerCutRocksDb>, std::unique_ptr<rocksdb::Env>> Make() {
    auto fs = std::make_shared<PowerCutRocksDb>();
    // The composite Env shares ownership of the file system, while the other pointer in the pair
    // lets the caller reach Cut() and Restore() on the same object.
    auto env = rocksdb::NewCompositeEnv(fs);
    return {fs, std::move(env)};
  }

  void Cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
  }
  bool cut() const {
    std::lock_guard lock(mu_);
    return cut_;
  }

  // Works from the maps alone and sets the cut flag itself, so a call without an earlier Cut()
  // also stops further writes. For example, a file in a synced folder with 60 bytes synced and 40
  // appended since is 100 bytes long on the disk and is cut back to 60 here.
  void Restore() {
    std::lock_guard lock(mu_);
    cut_ = true;
    for (const auto& [path, synced] : synced_) {
      // A name not yet lasting is left to the second loop, which removes it; its synced bytes do
      // not matter when the folder would have lost the name.
      if (NewSinceDirSync(path)) continue;
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) std::filesystem::resize_file(path, synced, ec);
    }
    for (const auto& [dir, names] : new_names_) {
      for (const std::string& path : names) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        // The removal comes first for both cases: a newly created name stays gone, while a name
        // that a rename had taken over gets its earlier content written back.
        if (auto old = replaced_.find(path); old != replaced_.end())
          std::ofstream(path, std::ios::binary | std::ios::trunc) << old->second;
      }
    }
  }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* dbg) override {
    if (auto st = Refuse(); !st.ok()) return st;
    auto s = target()->NewWritableFile(f, o, r, dbg);
    if (s.ok()) Track(f, 0, r);
    return s;
  }
  // Bytes found in the file before reopening count as synced. A file that is absent or empty gives
  // 0, which makes Track() treat its name as new.
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* dbg) override {
    if (auto st = Refuse(); !st.ok()) return st;
    std::error_code ec;
    const uint64_t had = std::filesystem::exists(f, ec) ? std::filesystem::file_size(f, ec) : 0;
    auto s = target()->ReopenWritableFile(f, o, r, dbg);
    if (s.ok()) Track(f, had, r);
    return s;
  }
  // The file starts with no synced bytes, whatever the reused one held, and its name counts as new
  // until the folder is synced.
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* dbg) override {
    if (auto st = Refuse(); !st.ok()) return st;
    auto s = target()->ReuseWritableFile(f, old, o, r, dbg);
    if (s.ok()) Track(f, 0, r);
    return s;
  }
  // The cut is checked when the handle is synced, not when it is opened. The wrapper is what lets
  // a folder sync reach DirSynced().
  rocksdb::IOStatus NewDirectory(const std::string& name, const rocksdb::IOOptions& io,
                                 std::unique_ptr<rocksdb::FSDirectory>* r, rocksdb::IODebugContext* dbg) override {
    auto s = target()->NewDirectory(name, io, r, dbg);
    if (s.ok()) *r = std::make_unique<Directory>(this, name, std::move(*r));
    return s;
  }
  rocksdb::IOStatus RenameFile(const std::string& src, const std::string& dst, const rocksdb::IOOptions& io,
                               rocksdb::IODebugContext* dbg) override {
    if (auto st = Refuse(); !st.ok()) return st;
    std::optional<std::string> before;
    {
      std::lock_guard lock(mu_);
      std::error_code ec;
      // The old content has to be read before the rename destroys it. If the destination is itself
      // new since the last folder sync, its present content is not what a cut would bring back, so
      // it is not saved.
      if (!NewSinceDirSync(dst) && std::filesystem::exists(dst, ec)) before = ReadAll(dst);
    }
    auto s = target()->RenameFile(src, dst, io, dbg);
    if (!s.ok()) return s;
    std::lock_guard lock(mu_);
    // The source name no longer exists, so Restore() must not act on it; its synced size moves to
    // the destination below.
    Forget(src);
    if (auto it = synced_.find(src); it != synced_.end()) {
      synced_[dst] = it->second;
      synced_.erase(it);
    } else {
      synced_[dst] = ReadAll(dst).size();  // an untracked file: all of it is the disk's
    }
    // A renamed name is new in its folder whatever the source was.
    new_names_[Dir(dst)].insert(dst);
    // The first saved content wins. With A lasting, then B and C renamed over it before a folder
    // sync, Restore() has to bring back A, not B.
    if (before && !replaced_.contains(dst)) replaced_[dst] = *before;
    return s;
  }
  // A deletion counts as lasting at once: the file leaves the maps, so Restore() neither truncates
  // it nor brings it back.
  rocksdb::IOStatus DeleteFile(const std::string& f, const rocksdb::IOOptions& io, rocksdb::IODebugContext* dbg) override {
    if (auto st = Refuse(); !st.ok()) return st;
    auto s = target()->DeleteFile(f, io, dbg);
    if (s.ok()) {
      std::lock_guard lock(mu_);
      Forget(f);
      synced_.erase(f);
    }
    return s;
  }

 private:
  // Tracks the length written through this handle in size_, which becomes the durable length only
  // when a sync succeeds. Each override asks Refuse() first, except Close().
  class File : public rocksdb::FSWritableFileOwnerWrapper {
   public:
    File(PowerCutRocksDb* fs, std::string path, uint64_t size, std::unique_ptr<rocksdb::FSWritableFile> t)
        : rocksdb::FSWritableFileOwnerWrapper(std::move(t)), fs_(fs), path_(std::move(path)), size_(size) {}
    rocksdb::IOStatus Append(const rocksdb::Slice& d, const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      size_ += d.size();
      return target()->Append(d, o, g);
    }
    rocksdb::IOStatus Append(const rocksdb::Slice& d, const rocksdb::IOOptions& o,
                             const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      size_ += d.size();
      return target()->Append(d, o, v, g);
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& d, uint64_t off, const rocksdb::IOOptions& o,
                                       rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      // A positioned write may land inside what is already there, so the size grows only if the
      // write ends past it: at size 4096, 100 bytes at offset 4000 give 4100, and at offset 0
      // leave 4096.
      size_ = std::max<uint64_t>(size_, off + d.size());
      return target()->PositionedAppend(d, off, o, g);
    }
    rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& d, uint64_t off, const rocksdb::IOOptions& o,
                                       const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      size_ = std::max<uint64_t>(size_, off + d.size());
      return target()->PositionedAppend(d, off, o, v, g);
    }
    rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      size_ = size;
      // Shortening can only lower the durable length, so the size goes in as an upper bound and
      // not as a synced size.
      fs_->Synced(path_, std::nullopt, size);
      return target()->Truncate(size, o, g);
    }
    // A flush does not raise the synced size: flushed data may still sit in the operating system's
    // cache, which a power cut loses.
    rocksdb::IOStatus Flush(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      return target()->Flush(o, g);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      auto s = target()->Sync(o, g);
      // Recorded only after the real sync succeeded; a failed one leaves the earlier durable
      // length in force.
      if (s.ok()) fs_->Synced(path_, size_, std::nullopt);
      return s;
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      auto s = target()->Fsync(o, g);
      if (s.ok()) fs_->Synced(path_, size_, std::nullopt);
      return s;
    }
    rocksdb::IOStatus Close(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      // Closing writes nothing of its own (RocksDB flushes first); it is allowed after the
      // cut so that the database can be let go of.
      return target()->Close(o, g);
    }

   private:
    PowerCutRocksDb* const fs_;
    const std::string path_;
    uint64_t size_;
  };

  class Directory : public rocksdb::FSDirectoryWrapper {
   public:
    Directory(PowerCutRocksDb* fs, std::string name, std::unique_ptr<rocksdb::FSDirectory> t)
        : rocksdb::FSDirectoryWrapper(std::move(t)), fs_(fs), name_(std::move(name)) {}
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      auto s = FSDirectoryWrapper::Fsync(o, g);
      if (s.ok()) fs_->DirSynced(name_);
      return s;
    }
    // Overridden beside Fsync() because the base wrapper forwards this call straight to its
    // target, which would bypass DirSynced().
    rocksdb::IOStatus FsyncWithDirOptions(const rocksdb::IOOptions& o, rocksdb::IODebugContext* g,
                                          const rocksdb::DirFsyncOptions& d) override {
      if (auto st = fs_->Refuse(); !st.ok()) return st;
      auto s = FSDirectoryWrapper::FsyncWithDirOptions(o, g, d);
      if (s.ok()) fs_->DirSynced(name_);
      return s;
    }

   private:
    PowerCutRocksDb* const fs_;
    const std::string name_;
  };

  // Takes mu_ itself, so it must not be called with the lock held.
  rocksdb::IOStatus Refuse() const {
    std::lock_guard lock(mu_);
    return cut_ ? rocksdb::IOStatus::IOError("power cut") : rocksdb::IOStatus::OK();
  }
  // Called after the real open succeeded; replaces the caller's handle with a File that owns it. A
  // size of 0 marks the name as new in its folder, while a file reopened with content keeps its
  // name as lasting.
  void Track(const std::string& f, uint64_t size, std::unique_ptr<rocksdb::FSWritableFile>* r) {
    {
      std::lock_guard lock(mu_);
      synced_[f] = size;
      if (size == 0) new_names_[Dir(f)].insert(f);
    }
    *r = std::make_unique<File>(this, f, size, std::move(*r));
  }
  // `size` sets the durable length, `at_most` only lowers it: with 60 bytes synced, truncating to
  // 80 leaves 60 and truncating to 40 gives 40.
  void Synced(const std::string& f, std::optional<uint64_t> size, std::optional<uint64_t> at_most) {
    std::lock_guard lock(mu_);
    if (!synced_.contains(f)) return;  // deleted meanwhile
    if (size) synced_[f] = *size;
    if (at_most) synced_[f] = std::min(synced_[f], *at_most);
  }
  void DirSynced(const std::string& dir) {
    std::lock_guard lock(mu_);
    const std::string d = Normal(dir);
    if (auto it = new_names_.find(d); it != new_names_.end()) {
      // With the folder synced the rename itself is lasting, so the content it replaced can no
      // longer come back.
      for (const std::string& p : it->second) replaced_.erase(p);
      new_names_.erase(it);
    }
  }
  // This and Forget() take no lock; the caller must hold mu_.
  bool NewSinceDirSync(const std::string& path) const {
    auto it = new_names_.find(Dir(path));
    return it != new_names_.end() && it->second.contains(path);
  }
  void Forget(const std::string& path) {
    if (auto it = new_names_.find(Dir(path)); it != new_names_.end()) it->second.erase(path);
  }
  // Gives every spelling of a folder one map key, so that a sync of "/db/" finds names filed under
  // "/db". The length check keeps the root "/" from becoming empty.
  static std::string Normal(const std::string& dir) {
    std::string d = std::filesystem::path(dir).lexically_normal().string();
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  }
  static std::string Dir(const std::string& path) { return Normal(std::filesystem::path(path).parent_path().string()); }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Guards the cut flag and the three maps. It is not recursive, and it is released before each
  // call to the wrapped file system.
  mutable std::mutex mu_;
  bool cut_ = false;
  std::map<std::string, uint64_t> synced_;                 // bytes of each file that are on the disk
  std::map<std::string, std::set<std::string>> new_names_;  // by folder: names made since its last sync
  std::map<std::string, std::string> replaced_;            // what a name held before a rename replaced it
};

}  // namespace varnu::testing
