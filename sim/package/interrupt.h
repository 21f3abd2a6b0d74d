// Ctrl-C, SIGTERM and SIGHUP for the host tools: varnpkg while it builds a
// package, devsim for its whole run (the device's waits ask
// InterruptSignal() through sim::SetInterruptCheck). A run cut short by the
// signal removes its temporary files, any half-written package and its
// device on the way out, and then ends by the signal.
//
//   {
//       sim::InterruptScope scope;       // SIGINT, SIGTERM, SIGHUP only noted
//       sim::BuildPackage(spec, dir);    // stops at its next piece, cleans up
//   }                                    // a noted signal is raised again here
//
// The work checks the note between bounded pieces and while it waits for a
// program it runs (the handler restarts no system call, so the wait
// returns), and throws Interrupted; its owners of temporary files remove
// them while the exception unwinds the stack.
#ifndef SIM_PACKAGE_INTERRUPT_H
#define SIM_PACKAGE_INTERRUPT_H

#include <signal.h>

#include "package.h"

namespace sim {

class Interrupted : public PackageError {
public:
    using PackageError::PackageError;
};

class InterruptScope {
public:
    InterruptScope();
    // Puts the earlier handlers back; a signal noted meanwhile is then
    // raised again with its default action, which ends the process.
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

private:
    struct sigaction old_[3];
};

// The signal noted in an InterruptScope, 0 while none.
int InterruptSignal();
// Throws Interrupted when a signal was noted.
void ThrowIfInterrupted();

}  // namespace sim

#endif
