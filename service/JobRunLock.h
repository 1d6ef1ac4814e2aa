// Job-in-progress bookkeeping: two runs of one job never overlap (they would write the same
// backup file and history key). A second road of a running job waits for the first to end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

class JobRunLock {
public:
    // Blocks until no other road of job id is in progress, then marks it as running.
    explicit JobRunLock(int id);
    ~JobRunLock();
    JobRunLock(const JobRunLock &) = delete;
    JobRunLock &operator=(const JobRunLock &) = delete;

private:
    int id_;
};
