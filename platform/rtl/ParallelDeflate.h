// Deflate on every core: the data is cut into blocks of about 128 KiB that worker threads
// compress apart, each with the 32 KiB before it as its dictionary, and that are joined in
// order into one standard raw deflate stream (the scheme of pigz). The CRC-32 of the data is
// summed per block on the workers and combined. Memory stays bounded: only a few blocks per
// worker are in flight, whatever the size of the data.
#pragma once

#include "rtl/Zip.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rtl {

// Threads available to this process: std::thread::hardware_concurrency bounded by the CPU
// affinity mask (taskset, cgroup cpusets); at least 1.
int AvailableCores();

// Entries smaller than this are deflated on the calling thread alone.
constexpr std::int64_t ParallelDeflateMinSize = 1 << 20;

// The deflate stream for an entry of plainSize bytes written into dest: parallel when the
// entry is large enough and more than one core is available, else a TZCompressionStream.
std::unique_ptr<TStream> NewDeflateStream(TStream &dest, std::int64_t plainSize, int level = ZDefaultLevel);

class TParallelDeflateStream : public TCrcSummingStream {
public:
    static constexpr std::size_t DefaultBlockSize = 128 * 1024;
    static constexpr std::size_t DictionarySize = 32 * 1024;

    // Writes the compressed stream to dest (not owned), in order, from a writer thread of its
    // own; dest is not touched by anyone else until Finish() returns. workers < 1 means
    // AvailableCores().
    explicit TParallelDeflateStream(TStream &dest, int workers = 0, int level = ZDefaultLevel,
                                    std::size_t blockSize = DefaultBlockSize);
    // Stops the threads; without Finish() the output is incomplete.
    ~TParallelDeflateStream() override;

    std::int64_t Read(void *buffer, std::int64_t count) override;        // raises
    // A failure of a worker or of dest raises here (on a later write) or in Finish().
    std::int64_t Write(const void *buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override; // position query only
    std::int64_t GetSize() override { return -1; }
    void Finish() override;

    bool SumsCrc32() const override { return true; }
    // CRC-32 of everything written; complete after Finish().
    std::uint32_t Crc32() const override { return crc_; }

private:
    struct Block {
        std::vector<char> input;  // the dictionary, then the block's data
        std::size_t dictionaryLength = 0;
        std::size_t length = 0;   // of the data
        bool last = false;
        bool done = false;
        std::string output;
        std::uint32_t crc = 0;
        std::exception_ptr error;
    };

    void work(int level);
    void writeOut();
    std::unique_ptr<Block> newBlock(const Block *previous);
    void submit(bool last);
    void stopThreads();

    TStream &dest_;
    const std::size_t blockSize_;
    std::size_t maxInFlight_;
    std::unique_ptr<Block> current_;               // being filled by the caller
    std::mutex lock_;                              // guards everything below but crc_
    std::condition_variable workReady_, blockDone_, slotFree_;
    std::vector<std::unique_ptr<Block>> spare_;
    std::deque<Block *> queue_;                    // waiting for a worker
    std::deque<std::unique_ptr<Block>> inFlight_;  // in stream order
    bool stopping_ = false;
    bool ending_ = false;                          // the last block is in flight
    std::exception_ptr error_;                     // the writer's failure
    std::vector<std::thread> workers_;
    std::thread writer_;
    std::uint32_t crc_ = 0;                        // the writer's until it is joined
    std::int64_t written_ = 0;
    bool finished_ = false;
};

// CRC-32 of the next count bytes of source (read in order on the calling thread), summed on
// the available cores; the source is left after them.
std::uint32_t ParallelCrc32(TStream &source, std::int64_t count);

} // namespace rtl
