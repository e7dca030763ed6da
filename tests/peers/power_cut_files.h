// A file system for the daemons' own files (sys::FileSystem) that can lose power: it
// does every operation on the real disk, remembers what a power cut would keep (each
// file's content at its last sync, each folder's names at its last sync), and at the
// chosen step stops, refuses everything after, and puts the disk back to what it kept.
//
// A cut either keeps the names made since the folder's last sync (a journal that wrote
// the metadata but not the data) or drops them: both happen on real disks, and a write is
// sound only if it comes back old or new under both.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "common/sys/files.h"

namespace varnu::testing {

class PowerCutFiles final : public sys::FileSystem {
 public:
  // Everything under `root` now counts as durable.
  explicit PowerCutFiles(const std::string& root, sys::FileSystem& real = sys::Files()) : real_(real) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const int id = ++last_id_;
      content_[id] = ReadAll(e.path().string());
      live_[e.path().string()] = durable_[e.path().string()] = id;
    }
  }

  // The power goes at operation `step` (from 1; 0: never): it and all later ones fail.
  void CutAt(int step) { cut_at_ = step; }
  int steps() const { return steps_; }
  bool cut() const { return cut_; }

  // The disk as the cut left it: files hold what they held at their last sync, and the
  // names are the folders' at their last sync, or (`names_kept`) the latest ones.
  void Restore(bool names_kept) {
    std::lock_guard lock(mu_);
    cut_ = true;
    const std::map<std::string, int>& names = names_kept ? live_ : durable_;
    for (const auto* side : {&live_, &durable_})
      for (const auto& [path, id] : *side)
        if (!names.contains(path)) std::filesystem::remove(path);
    for (const auto& [path, id] : names) std::ofstream(path, std::ios::binary | std::ios::trunc) << content_[id];
  }

  Result<std::unique_ptr<sys::WritableFile>> NewFile(const std::string& path, mode_t mode, bool exact_mode) override {
    std::lock_guard lock(mu_);
    if (Status st = Step(); !st.ok()) return st;
    auto file = real_.NewFile(path, mode, exact_mode);
    if (!file.ok()) return file;
    const int id = ++last_id_;
    content_[id] = "";  // a file never synced comes back empty, if at all
    live_[path] = id;
    return std::unique_ptr<sys::WritableFile>(new File(this, id, std::move(file).value()));
  }
  Status Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mu_);
    if (Status st = Step(); !st.ok()) return st;
    if (Status st = real_.Rename(from, to); !st.ok()) return st;
    live_[to] = live_[from];
    live_.erase(from);
    return Status::Ok();
  }
  Status SyncDir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    if (Status st = Step(); !st.ok()) return st;
    if (Status st = real_.SyncDir(dir); !st.ok()) return st;
    const auto in_dir = [&](const std::string& p) { return std::filesystem::path(p).parent_path() == dir; };
    std::erase_if(durable_, [&](const auto& e) { return in_dir(e.first); });
    for (const auto& [path, id] : live_)
      if (in_dir(path)) durable_[path] = id;
    return Status::Ok();
  }
  Status Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (Status st = Step(); !st.ok()) return st;
    if (Status st = real_.Remove(path); !st.ok()) return st;
    live_.erase(path);
    return Status::Ok();
  }

 private:
  class File final : public sys::WritableFile {
   public:
    File(PowerCutFiles* fs, int id, std::unique_ptr<sys::WritableFile> real) : fs_(fs), id_(id), real_(std::move(real)) {}
    Status Append(std::string_view data) override {
      std::lock_guard lock(fs_->mu_);
      if (Status st = fs_->Step(); !st.ok()) return st;
      if (Status st = real_->Append(data); !st.ok()) return st;
      written_.append(data);
      return Status::Ok();
    }
    Status Sync() override {
      std::lock_guard lock(fs_->mu_);
      if (Status st = fs_->Step(); !st.ok()) return st;
      if (Status st = real_->Sync(); !st.ok()) return st;
      fs_->content_[id_] = written_;
      return Status::Ok();
    }
    Status Close() override {
      std::lock_guard lock(fs_->mu_);
      if (Status st = fs_->Step(); !st.ok()) return st;
      return real_->Close();
    }

   private:
    PowerCutFiles* const fs_;
    const int id_;
    std::unique_ptr<sys::WritableFile> real_;
    std::string written_;
  };

  Status Step() {
    if (cut_) return Status::Error("power cut");
    if (++steps_ == cut_at_) {
      cut_ = true;
      return Status::Error("power cut");
    }
    return Status::Ok();
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  sys::FileSystem& real_;
  std::mutex mu_;
  int steps_ = 0, cut_at_ = 0, last_id_ = 0;
  bool cut_ = false;
  std::map<int, std::string> content_;          // what each file holds durably
  std::map<std::string, int> live_, durable_;  // names now, and as of their folder's last sync
};

}  // namespace varnu::testing
