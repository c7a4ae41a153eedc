#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vxsink_input.h"

namespace vxsink {

std::string Where::Text() const
{
    return file != nullptr ? *file : "line " + std::to_string(line);
}

namespace {

// zlib's stream, ended on every path out.
class Deflater
{
public:
    Deflater() { memset(&stream, 0, sizeof(stream)); }
    ~Deflater()
    {
        if (ready) deflateEnd(&stream);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // gzip format: the window bits plus 16 ask zlib for the gzip wrapper.
    bool Gzip(const uint8_t *in, size_t length, std::vector<uint8_t> &out)
    {
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        ready = true;
        out.resize(deflateBound(&stream, static_cast<uLong>(length)));
        stream.next_in = const_cast<Bytef *>(in);
        stream.avail_in = static_cast<uInt>(length);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return false;
        out.resize(stream.total_out);
        return true;
    }

private:
    z_stream stream;
    bool ready = false;
};

// A whole file in a buffer of its own, read straight into it. False with
// errno set when it cannot be read.
bool ReadFile(const std::string &path, Body &body)
{
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return false;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // One byte more than the size, so that the end shows without a second
    // buffer; a file that grows, or one whose size says nothing (/proc),
    // gets a larger one.
    size_t capacity = static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1;
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    size_t length = 0;
    for (;;) {
        if (length == capacity) {
            auto larger = std::make_unique_for_overwrite<uint8_t[]>(capacity * 2);
            memcpy(larger.get(), buffer.get(), length);
            buffer = std::move(larger);
            capacity *= 2;
        }
        ssize_t n = read(fd.Get(), buffer.get() + length, capacity - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    body = Body::Own(std::move(buffer), length);
    return true;
}

bool Blank(const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        const uint8_t c = data[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
}

// A buffer filled by read().
// Buffers of the standard size, kept for the next block once every payload
// in theirs is gone. A fresh buffer costs a page fault for every page on its
// first write, which on some machines costs more than reading into it.
class BlockPool
{
public:
    static constexpr size_t block_size = 1u << 20;

    std::unique_ptr<uint8_t[]> Take()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!kept.empty()) {
                std::unique_ptr<uint8_t[]> buffer = std::move(kept.back());
                kept.pop_back();
                return buffer;
            }
        }
        return std::make_unique_for_overwrite<uint8_t[]>(block_size);
    }

    void Give(std::unique_ptr<uint8_t[]> buffer)
    {
        // As many as reading may run ahead, and some room.
        constexpr size_t most = max_outstanding_bytes / block_size + 4;
        std::lock_guard<std::mutex> guard(lock);
        if (kept.size() < most) kept.push_back(std::move(buffer));
    }

private:
    std::mutex lock;
    std::vector<std::unique_ptr<uint8_t[]>> kept;
};

// A buffer filled by read(): of the pool's size, or larger for a line that
// does not fit one.
class ReadBlock : public InputBlock
{
public:
    ReadBlock(const std::shared_ptr<BlockPool> &pool, size_t capacity)
        : pool(capacity == BlockPool::block_size ? pool : nullptr),
          bytes(this->pool ? pool->Take() : std::make_unique_for_overwrite<uint8_t[]>(capacity))
    {
        data = bytes.get();
        size = capacity;
    }
    ~ReadBlock() override
    {
        if (pool) pool->Give(std::move(bytes));
    }
    ReadBlock(const ReadBlock &) = delete;
    ReadBlock &operator=(const ReadBlock &) = delete;

    uint8_t *Writable() { return bytes.get(); }

private:
    std::shared_ptr<BlockPool> pool;
    std::unique_ptr<uint8_t[]> bytes;
};

// Cuts input into lines and queues each non-blank one. Lines point into the
// block they were read into: nothing is copied on the way to the plug-in.
class LineFeeder
{
public:
    LineFeeder(Sink &sink, EventLoop &loop, ReleaseTracker &tracker) : sink(sink), loop(loop), tracker(tracker) { }

    // Queues every whole line of block[start, end), the first newline being
    // at or after `search`. Returns the start of the unfinished line after
    // the last newline; f.end tells whether to go on.
    size_t Lines(const std::shared_ptr<const InputBlock> &block, size_t start, size_t search, size_t end)
    {
        const uint8_t *data = block->Data();
        while (search < end) {
            const void *newline = memchr(data + search, '\n', end - search);
            if (newline == nullptr) break;
            const size_t stop = static_cast<size_t>(static_cast<const uint8_t *>(newline) - data);
            if (!Line(block, data + start, stop - start)) return stop + 1;
            start = search = stop + 1;
        }
        return start;
    }

    // Queues one line (without its newline). False when reading must stop.
    bool Line(const std::shared_ptr<const InputBlock> &block, const uint8_t *text, size_t length)
    {
        line_number++;
        if (length > 0 && text[length - 1] == '\r') length--;
        if (Blank(text, length)) return true;
        if (!loop.Room(length) && (f.end = loop.Throttle(length)) != Wait::Ready) return false;
        Body body;
        body.block = block;
        body.data = text;
        body.length = length;
        if (!sink.Queue(std::move(body), Where{ nullptr, line_number })) f.bad_input = true;
        return true;
    }

    Feed f;

private:
    Sink &sink;
    EventLoop &loop;
    ReleaseTracker &tracker;
    size_t line_number = 0;
};

} // namespace

bool Sink::Queue(Body body, const Where &where)
{
    vxFlags<vxPlugin::DispatchFlags> flags;
    if (options.msgpack) {
        try {
            nlohmann::json value = nlohmann::json::parse(body.data, body.data + body.length);
            body = Body::Own(nlohmann::json::to_msgpack(value));
        }
        catch (const nlohmann::json::exception &e) {
            Error(where.Text() + ": not JSON, skipped: " + e.what());
            return false;
        }
        flags.Set(vxPlugin::FORMAT_MSGPACK);
    }
    else
        flags.Set(vxPlugin::FORMAT_JSON);

    if (options.gzip) {
        std::vector<uint8_t> compressed;
        Deflater deflater;
        if (body.length > UINT32_MAX || !deflater.Gzip(body.data, body.length, compressed)) {
            Error(where.Text() + ": cannot compress, skipped");
            return false;
        }
        body = Body::Own(compressed);
        flags.Set(vxPlugin::COMPRESS_GZIP);
    }

    plugin.QueuePayload(tracker.Make(std::move(body), options.channels, flags));
    return true;
}

Feed FeedFiles(const Options &options, Sink &sink, EventLoop &loop)
{
    Feed f;
    for (const std::string &path : options.files) {
        Body body;
        if (!ReadFile(path, body)) {
            Error(path + ": cannot read: " + strerror(errno));
            f.bad_input = true;
            if ((f.end = loop.Check()) != Wait::Ready) return f;
            continue;
        }
        // Read first, so that its size counts against the queue's bytes.
        if ((f.end = loop.Throttle(body.length)) != Wait::Ready) return f;
        if (!sink.Queue(std::move(body), Where{ &path, 0 })) f.bad_input = true;
    }
    return f;
}

Feed FeedLines(Sink &sink, EventLoop &loop, ReleaseTracker &tracker)
{
    LineFeeder feeder(sink, loop, tracker);

    // Reads fill a block; lines point into it. The unfinished line at the
    // end of a full block is the only text ever copied, to the start of the
    // next one. Reading a file costs less than mapping it: a page fault for
    // every page of a mapping costs more than read()'s copy.
    constexpr size_t block_size = BlockPool::block_size;
    // Read in parts of a block, so that cutting lines follows the copy while
    // it is still in the processor's cache.
    constexpr size_t read_size = 256u << 10;
    auto pool = std::make_shared<BlockPool>();
    auto block = std::make_shared<ReadBlock>(pool, block_size);
    size_t capacity = block_size, start = 0, filled = 0;
    for (;;) {
        if (filled == capacity) {
            const size_t carry = filled - start;
            capacity = std::max(block_size, carry * 2);
            auto next = std::make_shared<ReadBlock>(pool, capacity);
            memcpy(next->Writable(), block->Data() + start, carry);
            block = std::move(next);
            start = 0;
            filled = carry;
        }
        bool ready = false;
        if ((feeder.f.end = loop.Poll(STDIN_FILENO, &ready)) != Wait::Ready) return feeder.f;
        if (!ready) continue;

        ssize_t n = read(STDIN_FILENO, block->Writable() + filled, std::min(read_size, capacity - filled));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Error(std::string("standard input: ") + strerror(errno));
            feeder.f.bad_input = true;
            break;
        }
        if (n == 0) break;
        const size_t search = filled;
        filled += static_cast<size_t>(n);
        start = feeder.Lines(block, start, search, filled);
        if (feeder.f.end != Wait::Ready) return feeder.f;
    }
    if (start < filled) feeder.Line(block, block->Data() + start, filled - start);
    return feeder.f;
}

} // namespace vxsink
