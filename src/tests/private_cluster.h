// A private single-node Slurm cluster for a test: munged with a key made here, slurmctld and slurmd
// with a generated configuration, every file they keep (state, spool, logs, sockets, PID files) under
// the test's scratch folder and found through SLURM_CONF, ports that were free. Needs root, as a real
// slurmd does to run jobs. The daemons run in the foreground as the test's children: they end with
// the cluster, or with the test process however it dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace ostrel::testing {

class PrivateCluster {
public:
    explicit PrivateCluster(std::filesystem::path scratch);
    ~PrivateCluster();
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    // Starts the daemons and waits (bounded) until the node is idle. Empty, or one line saying why
    // the cluster could not run here (with the end of the log that tells).
    std::string start();

    // A Slurm command (squeue, scontrol, ...) against this cluster, to its end.
    ProgramOutcome command(std::vector<std::string> args) const;

    // The state scontrol gives a job or an array task ("PENDING", "RUNNING", "COMPLETED"...); for an
    // array job, its tasks' states joined by spaces. Empty when scontrol does not know it.
    std::string state(const std::string& job) const;

    // Polls `state` until every word of it is one of `states` (space-separated), for at most `limit`.
    bool wait_for(const std::string& job, const std::string& states,
                  std::chrono::seconds limit = std::chrono::seconds(300)) const;

    const std::filesystem::path& configuration() const { return conf_; }

private:
    std::filesystem::path scratch_;
    std::filesystem::path conf_;
    EnvironmentGuard environment_;
    pid_t munged_ = -1;
    pid_t controller_ = -1;
    pid_t node_ = -1;
};

}  // namespace ostrel::testing
