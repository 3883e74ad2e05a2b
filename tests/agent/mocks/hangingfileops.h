#pragma once

// A file system that stops answering: calls that reach a held gate block until the test
// opens it. The gate opens when it is destroyed and waits (bounded) for every blocked
// call to leave, so that no call is left inside it whatever path the test takes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/file/fileprogress.h"
#include "framework/file/ifileopsinterface.h"

namespace Testing {

class Gate {
public:
    Gate() = default;
    ~Gate() {
        Open();
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ == 0; });
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Blocks while the gate is shut; a test that forgets to open it is freed after a minute.
    void Pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        ++passes_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
        --waiting_;
        cv_.notify_all();
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Until count calls have reached the gate (in all), at most bound.
    bool WaitForPasses(int count, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return passes_ >= count; });
    }
    int Waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // Calls that have reached the gate, in all.
    int Passes() {
        std::lock_guard lock(mutex_);
        return passes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
    int passes_ = 0;
};

// Opens the gate when the test leaves, whatever way, and waits (bounded) until the work
// that passed it has returned, so that nothing runs on into the test's freed objects.
template <typename Work>
class OpenOnExit {
public:
    OpenOnExit(Gate& gate, Work& work) : gate_(gate), work_(work) {}
    ~OpenOnExit() {
        gate_.Open();
        work_.WaitIdle(std::chrono::seconds(30));
    }
    OpenOnExit(const OpenOnExit&) = delete;
    OpenOnExit& operator=(const OpenOnExit&) = delete;

private:
    Gate& gate_;
    Work& work_;
};

// File operations over another set whose calls on paths that start with the held prefix
// pass the gate first (the prefix is compared as plain text).
class HangingFileOps : public Framework::HostFile::IFileOpsInterface {
public:
    HangingFileOps(std::shared_ptr<Framework::HostFile::IFileOpsInterface> inner,
                   std::string heldPrefix, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), prefix_(std::move(heldPrefix)), gate_(std::move(gate)) {}

    // Calls on paths that start with prefix pass the gate too.
    void HoldAlso(std::string prefix) {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(prefix));
    }
    // Calls on paths that start with prefix read slowly: they report progress every few
    // milliseconds until `release` is set (or a minute has passed).
    void SlowDown(std::string prefix, std::shared_ptr<std::atomic<bool>> release) {
        std::lock_guard lock(mutex_);
        slow_.emplace_back(std::move(prefix), std::move(release));
    }

    std::string ReadTextFile(const std::string& path) override {
        Hold(path);
        return inner_->ReadTextFile(path);
    }
    std::string ReadFileHead(const std::string& path, std::uint64_t maxBytes) override {
        Hold(path);
        return inner_->ReadFileHead(path, maxBytes);
    }
    void WriteTextFile(const std::string& path, const std::string& content) override {
        Hold(path);
        inner_->WriteTextFile(path, content);
    }
    bool CheckFileExists(const std::string& path) override {
        Hold(path);
        return inner_->CheckFileExists(path);
    }
    bool CheckDirectoryExists(const std::string& path) override {
        Hold(path);
        return inner_->CheckDirectoryExists(path);
    }
    bool CreateDir(const std::string& path) override { return inner_->CreateDir(path); }
    bool RemovePath(const std::string& path) override { return inner_->RemovePath(path); }
    std::uint64_t RemoveAllPaths(const std::string& path) override {
        return inner_->RemoveAllPaths(path);
    }
    bool CreateDirectories(const std::string& path) override {
        return inner_->CreateDirectories(path);
    }
    void RenamePath(const std::string& source, const std::string& target) override {
        inner_->RenamePath(source, target);
    }
    Framework::HostFile::FileTimes GetFileTimes(const std::string& path) override {
        Hold(path);
        return inner_->GetFileTimes(path);
    }
    std::int64_t GetFileSizeBytes(const std::string& path) override {
        Hold(path);
        return inner_->GetFileSizeBytes(path);
    }
    bool ReadFileStamp(const std::string& path, Framework::HostFile::FileStamp& stamp) override {
        Hold(path);
        return inner_->ReadFileStamp(path, stamp);
    }
    std::uint64_t GetFileAttributeFlags(const std::string& path) override {
        Hold(path);
        return inner_->GetFileAttributeFlags(path);
    }
    bool GetFileVersionDetails(const std::string& path,
                               Framework::HostFile::FileVersionDetails& details) override {
        Hold(path);
        return inner_->GetFileVersionDetails(path, details);
    }
    Framework::HostFile::SignatureStatus VerifyFileSignature(const std::string& path) override {
        Hold(path);
        return inner_->VerifyFileSignature(path);
    }
    Framework::HostFile::FileSignerInfo GetFileSignerInfo(const std::string& path) override {
        Hold(path);
        return inner_->GetFileSignerInfo(path);
    }
    Framework::Platfrom::UserInfo GetFileOwner(const std::string& path) override {
        Hold(path);
        return inner_->GetFileOwner(path);
    }
    void NormalizeSeparators(std::string& path) override { inner_->NormalizeSeparators(path); }
    std::string GetTempFolder() override { return inner_->GetTempFolder(); }
    std::string GetTempFilePath(const std::string& fileName) override {
        return inner_->GetTempFilePath(fileName);
    }

private:
    void Hold(const std::string& path) {
        const auto starts = [&](const std::string& prefix) {
            return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0;
        };
        bool held = starts(prefix_);
        std::shared_ptr<std::atomic<bool>> slow;
        {
            std::lock_guard lock(mutex_);
            for (const auto& prefix : held_) held = held || starts(prefix);
            for (const auto& [prefix, release] : slow_) {
                if (starts(prefix)) slow = release;
            }
        }
        if (held) gate_->Pass();
        if (slow) {
            const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!slow->load() && std::chrono::steady_clock::now() < bound) {
                Framework::HostFile::NoteFileProgress();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    std::shared_ptr<Framework::HostFile::IFileOpsInterface> inner_;
    std::string prefix_;
    std::shared_ptr<Gate> gate_;
    std::mutex mutex_;
    std::vector<std::string> held_;
    std::vector<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> slow_;
};

}  // namespace Testing
