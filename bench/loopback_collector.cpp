/*
 * An HTTP/1.1 server on the loopback interface, run by one thread around epoll. Run waits on the
 * listening socket, the stop eventfd and the client sockets, with a timeout set by the earliest
 * due answer. Accept registers new connections. Serve reads each connection into its buffer.
 * TakeRequests cuts whole requests off that buffer and decides whether each is answered now,
 * queued behind busy servers, or answered after the delay. AnswerDue sends answers whose time has
 * come and moves waiting requests onto free servers. Counters are atomics and the id tallies sit
 * behind accepted_lock, so other threads read them while the loop runs.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "loopback_collector.h"

namespace vxbench {

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
    int fd = -1;
    // Bumped when the descriptor closes, so an answer due on a connection
    // that is gone (and whose number was reused) is not sent.
    uint64_t generation = 0;
    // Bytes received and not yet taken as whole requests.
    std::string in;
};

// One answer owed: when it is due, which connection and generation it goes to, and whether it is a
// 503.
struct DueAnswer {
    Clock::time_point due;
    int fd;
    uint64_t generation;
    bool fail;
    // The body's "seq=N", or none.
    bool has_id;
    uint64_t id;
};

// The body length a request head announces (0 without one).
size_t ContentLength(const std::string &in, size_t head_end)
{
    // Walks the header lines, each starting after a CRLF, so the request line is skipped.
    // "Content-Length: 512" matches in any case, and strtoul skips the blank to read 512. A
    // request with no such header is taken as having an empty body.
    for (size_t at = in.find("\r\n"); at != std::string::npos && at < head_end; at = in.find("\r\n", at + 2)) {
        static const char name[] = "content-length:";
        if (at + 2 + sizeof(name) - 1 > head_end) break;
        if (strncasecmp(in.c_str() + at + 2, name, sizeof(name) - 1) == 0)
            return std::strtoul(in.c_str() + at + 2 + sizeof(name) - 1, nullptr, 10);
    }
    return 0;
}

// Both answers carry an empty body with Content-Length 0, so a keep-alive client knows where each
// answer ends.
const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const char unavailable[] = "HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n";

} // namespace

LoopbackCollector::LoopbackCollector(std::chrono::microseconds delay, bool never_answer)
    : delay(delay), never_answer(never_answer)
{
    // Non-blocking, so the accept loop in Accept ends on EAGAIN instead of blocking the thread.
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error("collector: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port left at 0, so the kernel picks a free one; getsockname reads it back into addr.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listen_fd, 256) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(listen_fd);
        throw std::runtime_error("collector: cannot listen on the loopback interface");
    }
    port = ntohs(addr.sin_port);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    // Level-triggered; Accept and Serve still drain their sockets until EAGAIN on each wake.
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
    ev.data.fd = stop_fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd, &ev);
    // Started only after every descriptor is registered, so the first epoll_wait sees them all.
    thread = std::thread([this] { Run(); });
}

LoopbackCollector::~LoopbackCollector()
{
    // Stops the thread before closing the epoll and stop descriptors it waits on.
    Kill();
    close(stop_fd);
    close(epoll_fd);
}

void LoopbackCollector::Kill()
{
    // After the first Kill the thread is no longer joinable, so a later call, such as the one in
    // the destructor, does nothing and the counts stay readable.
    if (!thread.joinable()) return;
    uint64_t one = 1;
    if (write(stop_fd, &one, sizeof(one)) != sizeof(one)) perror("collector stop");
    thread.join();
    // Closed only after the join; from then on the port refuses new connections.
    close(listen_fd);
    listen_fd = -1;
}

std::string LoopbackCollector::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

bool LoopbackCollector::WaitAnswered(uint64_t count, std::chrono::milliseconds timeout) const
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // Polls every 200 µs instead of waiting on a condition.
    while (answered.load() < count) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct LoopbackCollector::Loop {
    std::map<int, Connection> conns;
    std::deque<DueAnswer> due; // in due order: the delay is the same for all
    // Requests beyond the servers, in arrival order.
    std::deque<DueAnswer> waiting;
    uint64_t generations = 0;
    // Fixed seed: the same order of requests gives the same random failures on every run.
    std::minstd_rand random{ 12345 };
    char chunk[65536];
};

void LoopbackCollector::Run()
{
    Loop loop;
    epoll_event events[64];
    for (;;) {
        int timeout = -1;
        if (!loop.due.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(loop.due.front().due - Clock::now());
            // Rounded up to whole milliseconds so the loop does not wake early and spin. For
            // example, 1500 µs left gives 2 ms, and an answer already due gives 0.
            timeout = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
        }
        int n = epoll_wait(epoll_fd, events, 64, timeout);
        for (int i = 0; i < n; i++) {
            const int fd = events[i].data.fd;
            if (fd == stop_fd) {
                // Client sockets are closed here; the listening socket is closed by Kill after the
                // join.
                for (auto &[cfd, c] : loop.conns) close(cfd);
                return;
            }
            if (fd == listen_fd)
                Accept(loop);
            else
                Serve(loop, fd);
        }
        // Runs after every wake, whether from an event or from the timeout.
        AnswerDue(loop);
    }
}

void LoopbackCollector::Accept(Loop &loop)
{
    for (;;) {
        int cfd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) break;
        int one = 1;
        // Sends each small answer at once instead of holding it back under Nagle's algorithm.
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = cfd;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, cfd, &ev);
        // Every accept gets a fresh generation, so a reused descriptor number never matches an
        // answer owed to its predecessor.
        loop.conns[cfd] = Connection{ cfd, ++loop.generations, {} };
        connections.fetch_add(1);
    }
}

void LoopbackCollector::Serve(Loop &loop, int fd)
{
    auto it = loop.conns.find(fd);
    if (it == loop.conns.end()) return;
    Connection &c = it->second;
    bool closed = false;
    for (;;) {
        ssize_t got = recv(fd, loop.chunk, sizeof(loop.chunk), 0);
        if (got > 0) {
            // A hung collector still reads, so senders never block
            // on a full socket: only the answer is missing.
            if (!never_answer) c.in.append(loop.chunk, static_cast<size_t>(got));
            continue;
        }
        // A return of 0 means the peer closed; any error other than EAGAIN closes the connection
        // as well.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        break;
    }
    // Requests that arrived whole before the close are still taken and counted.
    TakeRequests(loop, fd, c.in, c.generation);
    if (closed) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        loop.conns.erase(fd);
    }
}

void LoopbackCollector::TakeRequests(Loop &loop, int fd, std::string &in, uint64_t generation)
{
    for (;;) {
        size_t head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        // With the head ending at offset 100 and Content-Length 512, total is 616; a buffer
        // shorter than that waits for more bytes.
        size_t total = head_end + 4 + ContentLength(in, head_end);
        if (in.size() < total) break;
        const uint32_t share = fail_per_million.load();
        const size_t refuse = refuse_above.load();
        // A share of 200000 per million fails about 20% of posts. With refuse_above 8 and 8
        // requests already due or waiting, the next one fails.
        const bool fail = down.load() || (share > 0 && loop.random() % 1000000 < share) ||
            (refuse > 0 && loop.due.size() + loop.waiting.size() >= refuse);
        // Failed requests never get an id, so they never reach the tallies.
        const bool has_id = !fail && in.compare(head_end + 4, 4, "seq=") == 0;
        const uint64_t id = has_id ? std::strtoull(in.c_str() + head_end + 8, nullptr, 10) : 0;
        if (record_arrivals.load()) {
            // Rechecked here because arrivals are kept for failed requests too, whose has_id is
            // false.
            const bool numbered = in.compare(head_end + 4, 4, "seq=") == 0;
            std::lock_guard<std::mutex> guard(accepted_lock);
            arrivals.push_back({ Clock::now(), total - head_end - 4, numbered,
                numbered ? std::strtoull(in.c_str() + head_end + 8, nullptr, 10) : 0 });
        }
        in.erase(0, total);
        received.fetch_add(1);
        const size_t most = servers.load();
        // No delay, or a failure while a refuse limit is set: the answer goes out at once.
        if (delay.count() == 0 || (fail && refuse > 0))
            SendAnswer(fd, fail, has_id, id);
        else if (most > 0 && loop.due.size() >= most)
            loop.waiting.push_back({ Clock::time_point{}, fd, generation, fail, has_id, id });
        else
            loop.due.push_back({ Clock::now() + delay, fd, generation, fail, has_id, id });
    }
}

void LoopbackCollector::SendAnswer(int fd, bool fail, bool has_id, uint64_t id)
{
    // A few dozen bytes to a client that reads its answers: the socket
    // buffer always has room.
    const char *text = fail ? unavailable : answer;
    const size_t length = fail ? sizeof(unavailable) - 1 : sizeof(answer) - 1;
    // A short or failed send counts nothing.
    if (send(fd, text, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return;
    if (fail) {
        failed.fetch_add(1);
        return;
    }
    if (has_id) {
        std::lock_guard<std::mutex> guard(accepted_lock);
        if (id < dense_ids_max) {
            // Grows to at least double its size: id 5 on an empty vector gives size 6, then id 6
            // gives size 12.
            if (id >= accepted.size()) accepted.resize(std::max<uint64_t>(id + 1, accepted.size() * 2));
            accepted[id]++;
        }
        else
            accepted_far[id]++;
    }
    answered.fetch_add(1);
}

void LoopbackCollector::AnswerDue(Loop &loop)
{
    const Clock::time_point now = Clock::now();
    while (!loop.due.empty() && loop.due.front().due <= now) {
        const DueAnswer &a = loop.due.front();
        auto it = loop.conns.find(a.fd);
        // Skipped when the connection has closed, including when its descriptor number now belongs
        // to a newer connection.
        if (it != loop.conns.end() && it->second.generation == a.generation)
            SendAnswer(it->first, a.fail, a.has_id, a.id);
        loop.due.pop_front();
    }
    // A server that came free takes the next waiting request.
    while (!loop.waiting.empty() && loop.due.size() < servers.load()) {
        DueAnswer next = loop.waiting.front();
        loop.waiting.pop_front();
        // The delay counts from when a server takes the request. A request that waited 5 ms under
        // a 10 ms delay is answered 15 ms after it arrived.
        next.due = now + delay;
        loop.due.push_back(next);
    }
}

} // namespace vxbench
