// A run of a host tool cut short by a signal (see interrupt.h).
#include "interrupt.h"

#include <csignal>
#include <string>

namespace sim {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_signal = 0;

extern "C" void NoteSignal(int sig)
{
    if (g_signal == 0)
        g_signal = sig;
}

}  // namespace

InterruptScope::InterruptScope()
{
    struct sigaction sa {};
    sa.sa_handler = NoteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait for a child returns with EINTR
    for (int i = 0; i < 3; ++i) {
        sigaction(kSignals[i], &sa, &old_[i]);
        // A signal the tool was started to ignore (nohup, a background job
        // of a script) stays ignored.
        if (old_[i].sa_handler == SIG_IGN)
            sigaction(kSignals[i], &old_[i], nullptr);
    }
}

InterruptScope::~InterruptScope()
{
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &old_[i], nullptr);
    if (const int sig = g_signal) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

int InterruptSignal()
{
    return g_signal;
}

void ThrowIfInterrupted()
{
    if (const int sig = g_signal)
        throw Interrupted("interrupted by signal " + std::to_string(sig));
}

}  // namespace sim
