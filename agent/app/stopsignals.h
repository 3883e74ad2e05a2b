#pragma once

#include <signal.h>

#include <functional>
#include <thread>
#include <vector>

// SIGTERM, SIGINT, SIGHUP, SIGQUIT and SIGABRT end a console run, and all but SIGTERM a
// service run (the service takes SIGTERM as its stop control), by the signal as before, but
// with the install let go of first. They are taken on a thread of their own: a thread held
// in a file system that does not answer never runs a handler, and keeps the process, with
// its descriptors, past its end. An abort (an uncaught exception too) and the faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL) come on the thread that causes them: their handler lets
// go of the install there, then the signal comes again with the action it had.
// What a stop does once the install is let go of and before the process ends (process
// control posts the alerts it decided): set by each run; bounded by what it does. A stop by
// SIGTERM, SIGINT, SIGHUP or SIGQUIT runs it on the signal's thread, and every other end of a
// run on its way out. The work set waits for a run of it under way on another thread (a
// signal during the service's stop): the signal ends the process only once that is through.
void SetStopWork(std::function<void()> work);
void RunStopWork();

class StopSignals {
public:
    // Blocks the signals in the calling thread, which every thread started later inherits:
    // made before any other thread starts. A signal the process was started ignoring stays
    // ignored (a shell's background job ignores SIGINT).
    explicit StopSignals(bool console);
    // Stops taking them, gives the calling thread its signal mask and the fatal signals
    // their actions back.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    sigset_t previous_{};
    int signals_ = -1;
    int wake_ = -1;
    std::thread taker_;
    std::vector<int> fatal_;
};
