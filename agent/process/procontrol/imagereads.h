#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/commands/fileinfo/filework.h"
#include "agent/process/processinfo/processstaticinfo.h"
#include "framework/process/iprocopsinterface.h"

namespace Qel::Policy {

// The processes a read may open its image through: each that joined it, with the image
// recorded at its exec. Shared with the read's job, which tries them in turn.
class ImageSources {
public:
    struct Source {
        std::shared_ptr<Framework::HostProcess::IProcessPlatformInfo> info;
        std::string path;
        std::optional<Framework::HostProcess::ImageFileId> recorded;
    };
    void Add(Source source) {
        std::lock_guard lock(mutex_);
        sources_.push_back(std::move(source));
    }
    std::vector<Source> Sources() const {
        std::lock_guard lock(mutex_);
        return sources_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Source> sources_;
};

// The facts reads of process images and the processes that wait on them. The runs of one file
// (the same volume, file and stamp) share one read; each process waits with its own bound.
// A read goes on while anyone waits on it and is stopped (its marks cancelled) once nobody
// does; a read whose job stopped answering is joined by nobody. Decisions only: its owner
// starts the jobs and judges. Not locked: its owner's lock guards it.
class ImageReads {
public:
    using Clock = std::chrono::steady_clock;
    using Record = QelApp::Process::ProcessStaticInfoPtr;
    using Marks = QelApp::FileCache::FileWork::Marks;
    using ReadId = std::uint64_t;  // never 0

    struct Read {
        std::string key;
        std::shared_ptr<Marks> marks;
        std::shared_ptr<ImageSources> sources;  // null when its owner keeps none
        bool givenUp = false;                   // its job stopped answering
        std::set<const QelApp::Process::ProcessStaticInfo*> waiters;
    };
    struct Wait {
        Record process;
        ReadId read = 0;
        std::uint64_t generation = 0;  // the image it waits for
        Clock::time_point due;
        bool ended = false;  // judged on the facts all the same, or at its bound
        // Judged without its facts (at its bound, or as its read stopped answering); judged
        // again on them when they come, but for what that judgement reported.
        bool judged = false;
        std::set<std::string> reported;
    };

    // The read of `key` under way that a process may wait on; 0 when none.
    ReadId Joinable(const std::string& key) const;
    // A new read of `key`, the one a process of it waits on from now on.
    ReadId Open(const std::string& key, std::shared_ptr<Marks> marks,
                std::shared_ptr<ImageSources> sources = nullptr);
    // The process waits on the read for its image `generation`, due at `due`, and on no other.
    Wait& Join(const Record& process, ReadId read, std::uint64_t generation, Clock::time_point due);
    Wait* WaitOf(const QelApp::Process::ProcessStaticInfo& process);
    const Read* ReadOf(ReadId read) const;
    // Judged without its facts; it waits on for them.
    void Judged(const QelApp::Process::ProcessStaticInfo& process);
    // The process waits on nothing; its read stops once nobody waits on it.
    void Leave(const QelApp::Process::ProcessStaticInfo& process);
    // Its job stopped answering: nobody joins it any more.
    void GiveUp(ReadId read);
    // The read ended: the waits on it, which end with it.
    std::vector<Wait> End(ReadId read);
    // The processes whose wait passed its bound at `now` and that were not judged, soonest first.
    std::vector<Record> Due(Clock::time_point now) const;
    std::optional<Clock::time_point> NextDue() const;

    std::size_t Reads() const { return reads_.size(); }
    std::size_t Waits() const { return waits_.size(); }

private:
    using Key = const QelApp::Process::ProcessStaticInfo*;
    void Unlink(Key process, Wait& wait);
    // Nobody joins the read from now on.
    void Unjoinable(ReadId id, const Read& read);

    ReadId next_ = 0;
    std::map<ReadId, Read> reads_;
    std::map<std::string, ReadId> joinable_;
    std::map<Key, Wait> waits_;
    std::set<std::pair<Clock::time_point, Key>> due_;  // waits not judged yet
};

}  // namespace Qel::Policy
