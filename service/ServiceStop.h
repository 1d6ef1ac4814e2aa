// What a stop of the service waits for. A run inside its server backup has switched the
// backed-up database's channel-manager option off; the process ends only once the option is
// back on (or the bound is over). Runs in any other step end with the process at once.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

// Raised inside a server backup once the service is stopping.
class EServiceStopping : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Held by a run for as long as it may have the option switched off.
class ServerBackupStep {
public:
    // restore switches the option back on through a connection of its own; the stop runs it
    // for a run that has not left its step within the bound. Raises EServiceStopping when a
    // stop has begun: the run then switches nothing off.
    explicit ServerBackupStep(std::function<void()> restore);
    ~ServerBackupStep();
    ServerBackupStep(const ServerBackupStep &) = delete;
    ServerBackupStep &operator=(const ServerBackupStep &) = delete;

    // Whether a stop has begun.
    static bool Stopping();

private:
    long id_;
};

// The stop's side: from now on no run enters its server backup; waits up to `limit` for the
// runs inside one to leave it, then runs the restore of each still inside. The number of runs
// the stop restored itself.
int stopServerBackups(std::chrono::milliseconds limit);
