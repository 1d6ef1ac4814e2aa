/*
 * Runs the parallel deflate and CRC-32 machinery. The caller fills `current_`, and `submit` puts
 * each full block on two queues: `inFlight_` in stream order and `queue_` for the workers. A
 * worker compresses the block with the 32 KiB before it as dictionary, sums its CRC and marks it
 * done. The writer thread takes blocks only from the front of `inFlight_`, so output stays in
 * order even when later blocks finish first, then recycles their buffers into `spare_`. One mutex
 * guards the shared queues and flags, and three condition variables signal new work, finished
 * blocks and free slots.
 */
#include "rtl/ParallelDeflate.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <sched.h>

namespace rtl {

int AvailableCores()
{
    // `hardware_concurrency` may return 0 when unknown; the affinity count then stands alone, and
    // otherwise the smaller wins (16 reported, 4 allowed gives 4).
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        if (allowed > 0) cores = cores > 0 ? std::min(cores, allowed) : allowed;
    }
    return std::max(cores, 1);
}

std::unique_ptr<TStream> NewDeflateStream(TStream &dest, std::int64_t plainSize, int level)
{
    const int cores = AvailableCores();
    // Both conditions are needed: a large entry on one core, or a small entry on many, is deflated
    // on the calling thread.
    if (plainSize >= ParallelDeflateMinSize && cores > 1)
        return std::make_unique<TParallelDeflateStream>(dest, cores, level);
    return std::make_unique<TZCompressionStream>(dest, level, ZRawWindowBits);
}

// --- TParallelDeflateStream -----------------------------------------------------------------

TParallelDeflateStream::TParallelDeflateStream(TStream &dest, int workers, int level, std::size_t blockSize)
    : dest_(dest), blockSize_(std::max<std::size_t>(blockSize, 1))
{
    const int count = workers < 1 ? AvailableCores() : workers;
    // Two blocks per worker keep every worker busy while the writer empties the front.
    maxInFlight_ = static_cast<std::size_t>(count) * 2 + 2;
    // The first block has no previous block, hence no dictionary.
    current_ = newBlock(nullptr);
    try {
        for (int i = 0; i < count; ++i) workers_.emplace_back([this, level] { work(level); });
        writer_ = std::thread([this] { writeOut(); });
    } catch (...) {
        stopThreads();
        throw;
    }
}

TParallelDeflateStream::~TParallelDeflateStream()
{
    stopThreads();
}

// Can run a second time from the destructor after `Finish`: joined threads are no longer joinable
// and `workers_` is then empty.
void TParallelDeflateStream::stopThreads()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    workReady_.notify_all();
    blockDone_.notify_all();
    for (std::thread &t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    if (writer_.joinable()) writer_.join();
}

void TParallelDeflateStream::work(int level)
{
    // A compressor that cannot be made does not end the thread; its error is attached to each
    // block this worker takes, so the writer raises it in stream order.
    std::unique_ptr<TDeflateBlockCompressor> compressor;
    std::exception_ptr startError;
    try {
        compressor = std::make_unique<TDeflateBlockCompressor>(level);
    } catch (...) {
        startError = std::current_exception();
    }
    for (;;) {
        Block *block = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock_);
            workReady_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // Stopping wins over queued blocks, which are then left uncompressed.
            if (stopping_) return;
            block = queue_.front();
            queue_.pop_front();
        }
        try {
            if (startError) std::rethrow_exception(startError);
            const char *data = block->input.data() + block->dictionaryLength;
            // Each block's CRC starts from 0; the writer joins them with `Crc32Combine`, which
            // needs each block's length.
            block->crc = rtl::Crc32(0, data, block->length);
            compressor->Compress(block->input.data(), block->dictionaryLength, data, block->length, block->last,
                                 block->output);
        } catch (...) {
            block->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Set under the lock so the writer's wait predicate cannot miss it between its check
            // and its sleep.
            block->done = true;
        }
        blockDone_.notify_all();
    }
}

// The writer thread: the finished blocks in stream order into dest_, which nobody else
// touches until Finish() has joined this thread. The traditional encryption, when dest_ is
// the encryptor, runs here, beside the workers.
void TParallelDeflateStream::writeOut()
{
    for (;;) {
        std::unique_ptr<Block> block;
        {
            std::unique_lock<std::mutex> guard(lock_);
            blockDone_.wait(guard, [this] {
                // Wakes for a finished front block, or once `Finish` has set `ending_` and every
                // block has been written.
                return stopping_ || (!inFlight_.empty() && inFlight_.front()->done) || (ending_ && inFlight_.empty());
            });
            // After a wake by `ending_`, an empty queue means the last block is out and the thread
            // ends.
            if (stopping_ || inFlight_.empty()) return;
            block = std::move(inFlight_.front());
            inFlight_.pop_front();
        }
        try {
            // A worker's failure becomes the writer's, so no block after a failed one reaches
            // `dest_`.
            if (block->error) std::rethrow_exception(block->error);
            dest_.WriteBuffer(block->output.data(), static_cast<std::int64_t>(block->output.size()));
            crc_ = Crc32Combine(crc_, block->crc, static_cast<std::int64_t>(block->length));
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock_);
            // `error_` makes the next `submit` raise and `Finish` rethrow; the writer stops, so
            // the remaining blocks are never written.
            error_ = std::current_exception();
            slotFree_.notify_all();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Returned blocks keep their sized input buffer, so `newBlock` can reuse them without
            // allocating.
            spare_.push_back(std::move(block));
        }
        slotFree_.notify_all();
    }
}

std::unique_ptr<TParallelDeflateStream::Block> TParallelDeflateStream::newBlock(const Block *previous)
{
    std::unique_ptr<Block> block;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (!block) {
        block = std::make_unique<Block>();
        // Sized once for a full dictionary plus a full block; `Write` never grows it.
        block->input.resize(DictionarySize + blockSize_);
    }
    // The dictionary: the last 32 KiB of the data before this block (from the previous
    // block's own dictionary too when the previous block is shorter than that).
    std::size_t dictionary = 0;
    if (previous) {
        // With an 8 KiB block size: `fromPrevious` is 8 KiB and `fromBefore` is min(24 KiB, 32
        // KiB) = 24 KiB, giving a full 32 KiB taken partly from the previous block's own
        // dictionary.
        const std::size_t fromPrevious = std::min(previous->length, DictionarySize);
        const std::size_t fromBefore = std::min(DictionarySize - fromPrevious, previous->dictionaryLength);
        dictionary = fromBefore + fromPrevious;
        const char *before = previous->input.data() + previous->dictionaryLength;
        std::memcpy(block->input.data(), before - fromBefore, fromBefore);
        std::memcpy(block->input.data() + fromBefore, before + previous->length - fromPrevious, fromPrevious);
    }
    block->dictionaryLength = dictionary;
    block->length = 0;
    block->last = false;
    block->done = false;
    block->output.clear();
    block->crc = 0;
    block->error = nullptr;
    return block;
}

void TParallelDeflateStream::submit(bool last)
{
    std::unique_ptr<Block> block = std::move(current_);
    block->last = last;
    // The next block copies its dictionary before this one is queued, while the writer cannot yet
    // have recycled it.
    if (!last) current_ = newBlock(block.get());
    Block *raw = block.get();
    {
        std::unique_lock<std::mutex> guard(lock_);
        // Bounded memory: wait for the writer to take a block off the front.
        slotFree_.wait(guard, [this] { return error_ || inFlight_.size() < maxInFlight_; });
        // On a writer failure the block is dropped unsent and the error is raised to the caller of
        // `Write` or `Finish`.
        if (error_) std::rethrow_exception(error_);
        inFlight_.push_back(std::move(block));
        queue_.push_back(raw);
    }
    workReady_.notify_one();
}

std::int64_t TParallelDeflateStream::Read(void *, std::int64_t)
{
    throw EZCompressionError("a compression stream cannot be read");
}

std::int64_t TParallelDeflateStream::Write(const void *buffer, std::int64_t count)
{
    if (finished_) throw EZCompressionError("a finished compression stream cannot be written");
    if (!current_) throw EZCompressionError("the compression stream failed before");
    const auto *p = static_cast<const char *>(buffer);
    std::int64_t left = count;
    while (left > 0) {
        // A full block is sent only once more data shows that it is not the last one.
        if (current_->length == blockSize_) submit(false);
        const std::size_t n = std::min<std::size_t>(blockSize_ - current_->length, static_cast<std::size_t>(left));
        std::memcpy(current_->input.data() + current_->dictionaryLength + current_->length, p, n);
        current_->length += n;
        p += n;
        left -= static_cast<std::int64_t>(n);
    }
    written_ += count;
    return count;
}

std::int64_t TParallelDeflateStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    if (offset == 0 && origin == soCurrent) return written_;
    throw EZCompressionError("a compression stream cannot seek");
}

void TParallelDeflateStream::Finish()
{
    if (finished_) return;
    if (!current_) throw EZCompressionError("the compression stream failed before");
    // Sends the last block even when it is empty, so a stream with no data still ends with a final
    // deflate block.
    submit(true);
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    blockDone_.notify_all();
    // Once the writer is joined, `crc_`, `error_` and `dest_` are no longer touched by another
    // thread.
    writer_.join();
    if (error_) std::rethrow_exception(error_);
    finished_ = true;
    // The workers are idle by now; this only wakes and joins them.
    stopThreads();
}

// --- ParallelCrc32 --------------------------------------------------------------------------

std::uint32_t ParallelCrc32(TStream &source, std::int64_t count)
{
    // Up to `cores` chunks of 1 MiB are held at once.
    constexpr std::int64_t ChunkSize = 1 << 20;
    const int cores = AvailableCores();
    struct Chunk {
        std::vector<char> data;
        std::int64_t length = 0;
        std::future<std::uint32_t> crc;
    };
    std::deque<Chunk> inFlight;
    std::vector<std::vector<char>> spare;
    std::uint32_t crc = 0;
    auto collectFront = [&] {
        Chunk &front = inFlight.front();
        // Starting from crc 0, combining the first chunk gives that chunk's own CRC; each later
        // chunk is appended by its length.
        crc = Crc32Combine(crc, front.crc.get(), front.length);
        spare.push_back(std::move(front.data));
        inFlight.pop_front();
    };
    for (std::int64_t left = count; left > 0;) {
        // Collects the oldest chunk before reading a new one once `cores` chunks are pending,
        // which frees a buffer for reuse.
        if (static_cast<int>(inFlight.size()) >= cores) collectFront();
        Chunk chunk;
        if (!spare.empty()) {
            chunk.data = std::move(spare.back());
            spare.pop_back();
        }
        chunk.length = std::min(left, ChunkSize);
        chunk.data.resize(static_cast<std::size_t>(chunk.length));
        // Reads stay on the calling thread and in order; only the summing runs elsewhere.
        source.ReadBuffer(chunk.data.data(), chunk.length);
        // The pointer survives the move into `inFlight`, since moving a `std::vector` hands over
        // its buffer.
        const char *data = chunk.data.data();
        const auto length = static_cast<std::size_t>(chunk.length);
        // With one core the sum is deferred and runs inside `get()` in `collectFront`. A count of
        // 0 reads nothing and returns 0.
        chunk.crc = cores > 1 ? std::async(std::launch::async, [data, length] { return rtl::Crc32(0, data, length); })
                              : std::async(std::launch::deferred, [data, length] { return rtl::Crc32(0, data, length); });
        inFlight.push_back(std::move(chunk));
        left -= static_cast<std::int64_t>(length);
    }
    while (!inFlight.empty()) collectFront();
    return crc;
}

} // namespace rtl
