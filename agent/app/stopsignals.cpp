#include "agent/app/stopsignals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "agent/app/installlock.h"

namespace {

std::mutex stopWorkMutex;
std::function<void()> stopWork;

// Ends the process by `signal`, as its default action does.
[[noreturn]] void EndBy(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

void Take(int signals, int wake) {
    ::pthread_setname_np(::pthread_self(), "qel-stop-signal");
    pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        // Before anything of the stop but the writes and kills under way may wait.
        ReleaseInstall();
        // An abort sent from outside ends the process at once.
        if (info.ssi_signo != SIGABRT) RunStopWork();
        EndBy(static_cast<int>(info.ssi_signo));
    }
}

bool Ignored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The ends that come on the thread that causes them: an abort (an uncaught exception too)
// and the faults. Each lets go of the install, then comes again with the action it had.
constexpr int kFatal[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction fatalBefore[NSIG];

void OnFatal(int signal, siginfo_t* info, void*) {
    const int error = errno;
    ReleaseInstall();
    ::sigaction(signal, &fatalBefore[signal], nullptr);
    errno = error;
    // A fault comes again as its instruction runs again; a signal sent (an abort's) is sent
    // again, blocked until this handler returns.
    if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

}  // namespace

void SetStopWork(std::function<void()> work) {
    std::lock_guard lock(stopWorkMutex);
    stopWork = std::move(work);
}

void RunStopWork() {
    std::function<void()> work;
    {
        std::lock_guard lock(stopWorkMutex);
        work = stopWork;
    }
    if (!work) return;
    try {
        work();
    } catch (...) {
        // The stop goes on.
    }
}

StopSignals::StopSignals(bool console) {
    for (const int signal : kFatal) {
        if (Ignored(signal)) continue;
        struct sigaction action {};
        action.sa_sigaction = OnFatal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, &fatalBefore[signal]) == 0) fatal_.push_back(signal);
    }
    sigset_t taken;
    ::sigemptyset(&taken);
    for (const int signal : {SIGINT, SIGHUP, SIGQUIT, SIGABRT}) {
        if (!Ignored(signal)) ::sigaddset(&taken, signal);
    }
    if (console && !Ignored(SIGTERM)) ::sigaddset(&taken, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &taken, &previous_);
    signals_ = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signals_ >= 0 && wake_ >= 0) {
        // The taker blocks every signal: none meant for the process may end it by the default
        // action (the service's dispatcher takes SIGTERM on the thread that starts it).
        sigset_t all;
        sigset_t mine;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &mine);
        try {
            taker_ = std::thread(Take, signals_, wake_);
        } catch (...) {
        }
        ::pthread_sigmask(SIG_SETMASK, &mine, nullptr);
    }
    // Without a taker the signals keep their default action.
    if (!taker_.joinable()) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

StopSignals::~StopSignals() {
    if (taker_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        taker_.join();
    }
    if (signals_ >= 0) ::close(signals_);
    if (wake_ >= 0) ::close(wake_);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    for (const int signal : fatal_) ::sigaction(signal, &fatalBefore[signal], nullptr);
}
