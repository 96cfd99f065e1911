// SPDX-License-Identifier: Apache-2.0
#include "run_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace stackalign {

namespace {

// Every signal that another process, the terminal or a limit sends and whose default action
// ends the process: Ctrl-C, Ctrl-\, kill, a closed terminal, batch schedulers' notices
// (SIGUSR1/2, SIGXCPU at the processor time limit, SIGTERM), timers and the real-time signals.
// Signals that report a fault of the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP, SIGSYS) are not among them: they come from the faulting thread and cannot wait.
constexpr int kInterrupts[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                               SIGPROF, SIGPOLL,
#ifdef SIGPWR
                               SIGPWR,
#endif
#ifdef SIGSTKFLT
                               SIGSTKFLT,
#endif
};
constexpr int kIgnoredDuringRun[] = {SIGPIPE, SIGXFSZ};
constexpr int kSignalExitBase = 128;

// Only a signal left at its default action is taken over: one that the caller chose to ignore (a
// job started in the background, nohup) stays ignored, and one that something in the process
// handles (a profiler's SIGPROF, say) keeps its handler.
bool hasDefaultAction(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_DFL;
}

sigset_t interruptsToWatch() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int signal : kInterrupts)
        if (hasDefaultAction(signal)) sigaddset(&interrupts, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        if (hasDefaultAction(signal)) sigaddset(&interrupts, signal);
    return interrupts;
}

// Ends the process by the signal itself, as if it had not been caught, so that a calling shell
// sees the interrupt (a loop over several runs stops at Ctrl-C) and the status is 128 + its
// number all the same.
[[noreturn]] void endBySignal(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(kSignalExitBase + signal);
}

// Waits for an interrupt or for the stop event, whichever comes first.
void watch(int signalFd, int stopFd, void (*beforeExit)()) {
    pollfd waits[] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0) {
    }
    if (!(waits[0].revents & POLLIN)) return;
    signalfd_siginfo received {};
    if (::read(signalFd, &received, sizeof received) != sizeof received) return;
    beforeExit();
    endBySignal(static_cast<int>(received.ssi_signo));
}

}  // namespace

RunSignals::RunSignals(void (*beforeExit)()) {
    for (int signal : kIgnoredDuringRun) {
        struct sigaction ignore {}, previous {};
        ignore.sa_handler = SIG_IGN;
        if (::sigaction(signal, &ignore, &previous) == 0) ignored_.emplace_back(signal, previous);
    }
    sigset_t interrupts = interruptsToWatch();
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &previousMask_);
    signalFd_ = ::signalfd(-1, &interrupts, SFD_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    try {
        if (signalFd_ >= 0 && stopFd_ >= 0) watcher_ = std::thread(watch, signalFd_, stopFd_, beforeExit);
    } catch (const std::system_error&) {
    }
    // Without a watcher, interrupts keep their usual effect.
    if (!watcher_.joinable()) ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

RunSignals::~RunSignals() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(stopFd_, &one, sizeof one) != sizeof one) {
        }
        watcher_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    for (const auto& [signal, previous] : ignored_) ::sigaction(signal, &previous, nullptr);
}

}  // namespace stackalign
