// A pids cgroup of the test's own (cgroup v1 "pids" hierarchy, else the v2 root), to hold a
// process to a few tasks; not Usable() where the machine allows none (no controller, not root).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace testing_support {

class PidsCgroup {
public:
    explicit PidsCgroup(const std::string &prefix)
    {
        const std::string name = "/" + prefix + "-" + std::to_string(getpid());
        for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            std::error_code ec;
            if (!std::filesystem::create_directory(root + name, ec)) continue;
            if (std::filesystem::exists(root + name + "/pids.max")) {
                root_ = root;
                path_ = root + name;
                return;
            }
            std::filesystem::remove(root + name, ec);
        }
    }
    ~PidsCgroup()
    {
        if (path_.empty()) return;
        // This process goes back to the root; another one put here has ended by now. Only an
        // empty group can be removed.
        if (holdsSelf_) write(root_ + "/cgroup.procs", std::to_string(getpid()));
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    PidsCgroup(const PidsCgroup &) = delete;
    PidsCgroup &operator=(const PidsCgroup &) = delete;

    bool Usable() const { return !path_.empty(); }
    // Moves the process into the group.
    bool Join(pid_t pid)
    {
        const bool joined = write(path_ + "/cgroup.procs", std::to_string(pid));
        if (joined && pid == getpid()) holdsSelf_ = true;
        return joined;
    }
    // The tasks in the group now.
    long Current() const
    {
        std::ifstream in(path_ + "/pids.current");
        long n = -1;
        in >> n;
        return n;
    }
    // Allows `spare` tasks more than the group holds now; the tasks it held, or -1.
    long Limit(long spare) const
    {
        const long tasks = Current();
        return tasks > 0 && write(path_ + "/pids.max", std::to_string(tasks + spare)) ? tasks : -1;
    }

private:
    static bool write(const std::string &file, const std::string &value)
    {
        std::ofstream out(file);
        out << value << std::flush;
        return static_cast<bool>(out);
    }
    std::string root_, path_;
    bool holdsSelf_ = false;
};

} // namespace testing_support
