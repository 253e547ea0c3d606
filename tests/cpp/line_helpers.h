// line_helpers.h -- for the tests that need a line between two ends: a
// socat null-modem cable of two pseudo-terminals, a raw open of either end,
// and a wait for a condition.
//
// Thread rules: none of these is shared between threads.  A cable's socat
// runs as a child process, ended by stop() or the destructor.
#ifndef FRAMELINK_TESTS_LINE_HELPERS_H
#define FRAMELINK_TESTS_LINE_HELPERS_H

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace line_helpers {

using namespace std::chrono_literals;

// Polls pred every millisecond until it holds or timeout has passed.
inline bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A socat null-modem cable between two link names; restarting it with the
// same names stands in for an adapter unplugged and plugged back in.
struct socat_cable {
    std::string dir, a, b;
    pid_t pid = -1;

    socat_cable()
    {
        char tmpl[] = "/tmp/test_cable_XXXXXX";
        dir = mkdtemp(tmpl);
        a = dir + "/a";
        b = dir + "/b";
    }
    ~socat_cable()
    {
        stop();
        unlink(a.c_str());
        unlink(b.c_str());
        rmdir(dir.c_str());
    }
    socat_cable(const socat_cable &) = delete;
    socat_cable &operator=(const socat_cable &) = delete;

    bool start()
    {
        pid = fork();
        if (pid == 0) {
            const std::string ea = "pty,raw,echo=0,link=" + a, eb = "pty,raw,echo=0,link=" + b;
            execlp("socat", "socat", ea.c_str(), eb.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return wait_until([&] { return access(a.c_str(), F_OK) == 0 && access(b.c_str(), F_OK) == 0; }, 5s);
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        wait_until([&] { return access(a.c_str(), F_OK) != 0; }, 2s);
    }
};

// True when a program of that name is on PATH.
inline bool have_program(const char *name)
{
    return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A pseudo-terminal pair with its slave side raw: true with the two
// descriptors and the slave's path (what a link opens), false when none can
// be had.
inline bool open_raw_pty(int *master, int *slave, std::string *path)
{
    char name[128];
    if (openpty(master, slave, name, nullptr, nullptr) != 0)
        return false;
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    *path = name;
    return true;
}

// Opens path raw, or -1.
inline int open_raw(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

} // namespace line_helpers

#endif // FRAMELINK_TESTS_LINE_HELPERS_H
