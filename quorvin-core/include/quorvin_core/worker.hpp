// Worker: a unit of long-running work that the supervisor runs on a thread of its own.
//
// run() loops for the life of the process. Its only way out is an exception, which the
// supervisor turns into a process exit with status 1. A worker owns everything it uses;
// once running it belongs to its thread, so its state needs no lock.
#pragma once

namespace quorvin_core {

class Worker {
public:
    virtual ~Worker() = default;
    [[noreturn]] virtual void run() = 0;
};

}  // namespace quorvin_core
