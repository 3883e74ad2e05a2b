/*
 * Keeps the books on shared image reads and the processes that wait on them, in four maps that
 * must agree. reads_ holds reads by id, and joinable_ maps a key to the newest read that may still
 * be joined. waits_ holds waits by process address, and due_ orders the unjudged waits by bound.
 * Open starts a read, Join ties a process to one and sets its bound, and Judged and Due drive the
 * bound. Leave, GiveUp and End undo the links, and Unlink stops and drops a read once its last
 * waiter has left.
 */
#include "agent/process/procontrol/imagereads.h"

namespace Qel::Policy {

ImageReads::ReadId ImageReads::Joinable(const std::string& key) const {
    const auto read = joinable_.find(key);
    // 0 never names a read, since Open pre-increments next_ from 0.
    return read == joinable_.end() ? 0 : read->second;
}

ImageReads::ReadId ImageReads::Open(const std::string& key, std::shared_ptr<Marks> marks,
                                    std::shared_ptr<ImageSources> sources) {
    const ReadId id = ++next_;
    reads_.emplace(id, Read{key, std::move(marks), std::move(sources), false, {}});
    // The new read replaces any earlier read of the key as the joinable one. The earlier read
    // keeps its waiters, but nobody new joins it.
    joinable_[key] = id;
    return id;
}

// A process waits on at most one read. Moving it to another read unlinks it from the old one,
// which may stop and erase that read. The bound is always replaced by due. read must be in reads_,
// or at throws std::out_of_range. The returned reference stays valid until the wait is erased.
ImageReads::Wait& ImageReads::Join(const Record& process, ReadId read, std::uint64_t generation,
                                   Clock::time_point due) {
    const Key key = process.get();
    const auto [entry, added] = waits_.try_emplace(key);
    Wait& wait = entry->second;
    if (!added && wait.read != read) Unlink(key, wait);
    // Erasing a pair that is absent, as for a new wait, does nothing.
    due_.erase({wait.due, key});
    // Another image of the process, of the same file: a wait of its own.
    if (added || wait.read != read || wait.generation != generation) {
        wait.generation = generation;
        wait.judged = false;
        wait.ended = false;
        wait.reported.clear();
    }
    wait.process = process;
    wait.read = read;
    wait.due = due;
    // A judged wait keeps its flag across a new bound, so Due does not return it again.
    if (!wait.judged) due_.emplace(due, key);
    reads_.at(read).waiters.insert(key);
    return wait;
}

ImageReads::Wait* ImageReads::WaitOf(const QelApp::Process::ProcessStaticInfo& process) {
    const auto wait = waits_.find(&process);
    return wait == waits_.end() ? nullptr : &wait->second;
}

const ImageReads::Read* ImageReads::ReadOf(ReadId read) const {
    const auto entry = reads_.find(read);
    return entry == reads_.end() ? nullptr : &entry->second;
}

void ImageReads::Judged(const QelApp::Process::ProcessStaticInfo& process) {
    const auto wait = waits_.find(&process);
    if (wait == waits_.end()) return;
    // Dropped from due_ so Due no longer returns it; the wait and its read stay.
    wait->second.judged = true;
    due_.erase({wait->second.due, wait->first});
}

void ImageReads::Leave(const QelApp::Process::ProcessStaticInfo& process) {
    const auto wait = waits_.find(&process);
    if (wait == waits_.end()) return;
    Unlink(wait->first, wait->second);
    waits_.erase(wait);
}

void ImageReads::GiveUp(ReadId read) {
    const auto entry = reads_.find(read);
    if (entry == reads_.end()) return;
    // The read keeps its waiters, so End can still hand them the result; only new joins go
    // elsewhere.
    entry->second.givenUp = true;
    Unjoinable(read, entry->second);
}

std::vector<ImageReads::Wait> ImageReads::End(ReadId read) {
    std::vector<Wait> ended;
    const auto entry = reads_.find(read);
    if (entry == reads_.end()) return ended;
    // Relies on each waiter having its wait in waits_, which Join, Unlink and End keep true.
    for (const Key key : entry->second.waiters) {
        const auto wait = waits_.find(key);
        due_.erase({wait->second.due, key});
        ended.push_back(std::move(wait->second));
        waits_.erase(wait);
    }
    Unjoinable(read, entry->second);
    reads_.erase(entry);
    return ended;
}

std::vector<ImageReads::Record> ImageReads::Due(Clock::time_point now) const {
    std::vector<Record> due;
    // due_ is sorted by time, then by address, so the walk stops at the first wait after now; a
    // wait due exactly at now is included.
    for (const auto& [at, key] : due_) {
        if (at > now) break;
        due.push_back(waits_.at(key).process);
    }
    return due;
}

std::optional<ImageReads::Clock::time_point> ImageReads::NextDue() const {
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first;
}

void ImageReads::Unlink(Key process, Wait& wait) {
    due_.erase({wait.due, process});
    const auto entry = reads_.find(wait.read);
    if (entry == reads_.end()) return;
    Read& read = entry->second;
    read.waiters.erase(process);
    if (!read.waiters.empty()) return;
    // Nobody waits: it stops at its next piece, and its answer is dropped.
    read.marks->cancelled = true;
    // The read is erased here, so a later End of its id finds nothing and returns no waits.
    Unjoinable(wait.read, read);
    reads_.erase(entry);
}

// Clears the key only when it still names this read. For example, after Open gave key k the ids 1
// and then 2, GiveUp(1) leaves k joinable as read 2.
void ImageReads::Unjoinable(ReadId id, const Read& read) {
    const auto joinable = joinable_.find(read.key);
    if (joinable != joinable_.end() && joinable->second == id) joinable_.erase(joinable);
}

}  // namespace Qel::Policy
