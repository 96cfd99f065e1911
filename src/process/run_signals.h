// SPDX-License-Identifier: Apache-2.0
// How the run meets signals. An interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1,
// SIGUSR2, SIGALRM and the other signals sent from outside whose default is to end the
// process) calls the run's last words (the run removes the outputs still being written, erases
// the progress line and says "stackalign: interrupted") and ends the process by that very signal
// (status 128 + its number to a shell, which then stops too), so that no partial file is left
// under any name. A closed pipe on the console (SIGPIPE) or the file size limit (SIGXFSZ) no
// longer kill the run: the write fails instead and is handled like any other.
#pragma once

#include <csignal>
#include <thread>
#include <vector>

namespace stackalign {

// Holds the signal settings for the life of the run and puts the previous ones back after it.
// Create it before any other thread of the run: threads inherit the blocked interrupts, and
// one thread of its own waits for them.
class RunSignals {
public:
    // beforeExit runs on the watching thread once an interrupt has come, before the process ends.
    explicit RunSignals(void (*beforeExit)());
    ~RunSignals();
    RunSignals(const RunSignals&) = delete;
    RunSignals& operator=(const RunSignals&) = delete;

private:
    std::vector<std::pair<int, struct sigaction>> ignored_;  // with their previous actions
    sigset_t previousMask_{};
    int signalFd_ = -1;
    int stopFd_ = -1;
    std::thread watcher_;
};

}  // namespace stackalign
