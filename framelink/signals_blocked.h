// signals_blocked.h -- every signal blocked in the calling thread for a
// scope, and the mask from before put back at its end.
//
// A thread started inside the scope inherits the full mask from its first
// instruction, so it never takes a signal: the process's signals go to the
// program's own threads, whichever thread starts one of framelink's.
// The guard belongs to the thread that made it; no lock, no interpreter
// lock, nothing at a fork.
#ifndef FRAMELINK_SIGNALS_BLOCKED_H
#define FRAMELINK_SIGNALS_BLOCKED_H

#include <pthread.h>
#include <signal.h>

class signals_blocked {
public:
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t before_;
};

#endif // FRAMELINK_SIGNALS_BLOCKED_H
