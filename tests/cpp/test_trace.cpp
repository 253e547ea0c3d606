// Tests of the process's trace writer thread.
#include "trace.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

// The signal mask of this process's thread named name, from /proc.
std::optional<uint64_t> blocked_signals_of(const std::string &name)
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return std::nullopt;
    std::optional<uint64_t> mask;
    while (const dirent *entry = readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        if (!std::getline(std::ifstream(dir + "/comm"), comm) || comm != name)
            continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0)
                mask = std::stoull(line.substr(7), nullptr, 16);
    }
    closedir(tasks);
    return mask;
}

TEST(TraceWriter, BlocksEverySignalWhicheverThreadStartsIt)
{
    // The first line comes from a thread with every signal open, as a
    // Python thread waiting in receive() has them.
    std::thread first([] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        trace_submit("the writer's first line\n");
    });
    first.join();
    ASSERT_TRUE(trace_drain(10000));

    const std::optional<uint64_t> mask = blocked_signals_of(trace_thread_name);
    ASSERT_TRUE(mask.has_value()) << "no thread named " << trace_thread_name;
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGWINCH}) {
        SCOPED_TRACE(signo);
        EXPECT_TRUE(*mask & (uint64_t{1} << (signo - 1)));
    }
}

} // namespace
