// The parallel engine's socket watch: the epoll set kept in step with the
// sockets libcurl wants watched, the wait on them and the wake-up.
#include <strings.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "config/log_text.h"
#include "transfer/curl_ptr.h"
#include "engine/parallel_delivery.h"
#include "transfer/post_result.h"
#include "transfer/post_setup.h"
#include "policy/retry_policy.h"
#include "spool/spool.h"
#include "transfer/transfer_callbacks.h"
#include "transfer/transfer_options.h"
#include "vxconfig.h"
#include "vxexception.h"
#include "vxlog.h"

#include "engine/parallel_channel.h"

void htsParallelDelivery::CloseDescriptors() noexcept
{
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
    epoll_fd = wake_fd = -1;
}

htsParallelDelivery::SocketWatch *htsParallelDelivery::WatchOf(curl_socket_t socket) noexcept
{
    if (socket < 0) return nullptr;
    const size_t index = static_cast<size_t>(socket);
    try {
        if (index >= watches.size()) watches.resize(std::max<size_t>(index + 1, 64));
    }
    catch (...) {
        return nullptr;
    }
    return &watches[index];
}

int htsParallelDelivery::WatchSocket(CURL *, curl_socket_t socket, int what, void *self, void *) noexcept
{
    auto *engine = static_cast<htsParallelDelivery *>(self);
    const int epoll_fd = engine->epoll_fd;
    SocketWatch *watch = engine->WatchOf(socket);
    if (what == CURL_POLL_REMOVE) {
        if (watch != nullptr) {
            // Left in the set: see SocketWatch.
            watch->wanted = false;
            return 0;
        }
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = socket;
    if (watch == nullptr) {
        if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT)
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &ev);
        return 0;
    }
    const bool was_wanted = watch->wanted;
    watch->wanted = true;
    if (watch->in_set) {
        // Unchanged while libcurl watched it all along, or a connection
        // taken up again for the next post: nothing to do. Any other socket
        // it picks up again may be a new one under the same number, whose
        // predecessor left the set when it closed: always told.
        if ((was_wanted || watch->connection) && watch->events == ev.events) return 0;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &ev) == 0) {
            watch->events = ev.events;
            return 0;
        }
        if (errno != ENOENT) return 0;
    }
    watch->in_set = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, socket, &ev) == 0 ||
        (errno == EEXIST && epoll_ctl(epoll_fd, EPOLL_CTL_MOD, socket, &ev) == 0);
    // Unwatched, a transfer still ends at its time limit.
    watch->events = watch->in_set ? ev.events : 0;
    return 0;
}

void htsParallelDelivery::SocketOpened(curl_socket_t socket) noexcept
{
    // Whatever the set held under this number left it when its socket
    // closed.
    if (SocketWatch *watch = WatchOf(socket)) *watch = SocketWatch{ .connection = true };
}

int htsParallelDelivery::CloseSocket(void *self, curl_socket_t socket) noexcept
{
    auto *engine = static_cast<htsParallelDelivery *>(self);
    if (engine->connection_sockets > 0) engine->connection_sockets--;
    // The close takes the socket out of the set; the number is free for
    // any socket now.
    if (socket >= 0 && static_cast<size_t>(socket) < engine->watches.size())
        engine->watches[static_cast<size_t>(socket)] = SocketWatch{};
    return close(socket);
}

namespace {

// Descriptors the engine leaves to the rest of the process: the spool's
// files, the agent's, and those a library needs for a moment. A process
// left with none fails in places that cannot wait for one, the
// sanitizers' own checks among them (they make a pipe to see whether an
// object's memory can be read, and report a sound object as a broken one
// when they cannot).
constexpr rlim_t descriptor_reserve = 16;

// Numbers looked at per system call while counting free ones.
constexpr rlim_t free_count_step = 256;

// Whether fewer than the reserve are free once `socket` is made.
// Descriptors are handed out lowest first, so every number below `socket`
// is taken; those above may be too (the agent's files opened while lower
// numbers were in use, say), so they are counted, a few hundred per call,
// until the reserve is found free.
bool WithinReserve(curl_socket_t socket) noexcept
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    const rlim_t top = std::min<rlim_t>(limit.rlim_cur, INT_MAX);
    rlim_t number = static_cast<rlim_t>(socket) + 1;
    if (number + descriptor_reserve > top) return true;
    pollfd fds[free_count_step];
    rlim_t free = 0;
    while (number < top && free < descriptor_reserve) {
        const rlim_t count = std::min(free_count_step, top - number);
        for (rlim_t i = 0; i < count; i++) fds[i] = pollfd{ static_cast<int>(number + i), 0, 0 };
        // A number that is not open comes back as POLLNVAL; without events
        // asked for, an open one comes back with none, or a hang-up.
        if (poll(fds, static_cast<nfds_t>(count), 0) < 0) return false;
        for (rlim_t i = 0; i < count; i++)
            if (fds[i].revents & POLLNVAL) free++;
        number += count;
    }
    return free < descriptor_reserve;
}

} // namespace

curl_socket_t htsParallelDelivery::OpenSocket(void *data, curlsocktype, curl_sockaddr *address) noexcept
{
    SocketNote &note = *static_cast<SocketNote *>(data);
    // Made as libcurl makes it; libcurl sets its options afterwards.
    curl_socket_t made = socket(address->family, address->socktype, address->protocol);
    note.error = made == CURL_SOCKET_BAD ? errno : 0;
    // Into the reserve only for a first connection: a process held to a
    // very low limit still delivers, one post at a time.
    if (made != CURL_SOCKET_BAD && note.engine->connection_sockets > 0 && WithinReserve(made)) {
        close(made);
        made = CURL_SOCKET_BAD;
        note.error = EMFILE;
    }
    if (made != CURL_SOCKET_BAD) note.engine->connection_sockets++;
    return made;
}

htsParallelDelivery::SocketNote *htsParallelDelivery::SocketNoteOf(const Transfer &transfer)
{
    // Transfers come and go with reloads: once the notes of those gone
    // outnumber the others, they go too. libcurl calls back only for a
    // handle that is alive.
    size_t live = 0;
    for (const auto &[name, channel] : channels) live += channel->transfers.size();
    if (socket_notes.size() > 2 * live + 16) {
        std::set<const Transfer *> alive;
        for (const auto &[name, channel] : channels)
            for (const auto &t : channel->transfers) alive.insert(t.get());
        std::erase_if(socket_notes, [&alive](const auto &note) { return alive.count(note.first) == 0; });
    }
    SocketNote &note = socket_notes[&transfer];
    note = SocketNote{ this, 0 };
    return &note;
}

void htsParallelDelivery::WaitForDescriptor(Channel &channel, Transfer &transfer)
{
    // Descriptors come free as posts end and connections close; whether one
    // has is only learnt by trying, which costs a system call, not a post.
    constexpr auto descriptor_wait = std::chrono::milliseconds(50);
    channel.PushRetry({ transfer.payload, transfer.bodies, transfer.attempt,
        std::chrono::steady_clock::now() + descriptor_wait });
    descriptor_waiters.insert(transfer.payload.get());
}

void htsParallelDelivery::DescriptorFound(const Transfer &transfer)
{
    if (!descriptor_waiters.empty()) {
        descriptor_waiters.erase(transfer.payload.get());
        // Those that went another way meanwhile (spooled at a stop, say)
        // wait no more either.
        std::set<const vxPluginSinkPayload *> waiting;
        for (const auto &[name, channel] : channels) {
            for (const Channel::Retry &r : channel->Retrying()) waiting.insert(r.payload.get());
            for (const auto &t : channel->transfers)
                if (t->payload) waiting.insert(t->payload.get());
        }
        std::erase_if(descriptor_waiters, [&waiting](const auto *p) { return waiting.count(p) == 0; });
        if (!descriptor_waiters.empty()) return;
    }
    if (unsigned long long short_of = 0; descriptors_short.End(short_of))
        vx_printf("%sfile descriptors available again, %llu posts waited for one\n",
            htsChannelLinePrefix(tag, transfer.record->channel, transfer.record->url).c_str(), short_of);
}

void htsParallelDelivery::Arm() noexcept { armed.store(true); }

void htsParallelDelivery::Disarm() noexcept { armed.store(false); }

void htsParallelDelivery::Wait(int timeout_ms)
{
    long due = -1;
    curl_multi_timeout(multi.get(), &due);
    if (due >= 0 && due < timeout_ms) timeout_ms = static_cast<int>(due);
    // A retry's back-off ends the wait like a transfer's time limit does.
    const long retry_due = NextRetryMs();
    if (retry_due >= 0 && retry_due < timeout_ms) timeout_ms = static_cast<int>(retry_due);
    const long drain_due = NextDrainMs();
    if (drain_due >= 0 && drain_due < timeout_ms) timeout_ms = static_cast<int>(drain_due);
    // So does the time a channel held back by a rate cap may go on.
    const long rate_due = NextRateMs();
    if (rate_due >= 0 && rate_due < timeout_ms) timeout_ms = static_cast<int>(rate_due);

    epoll_event events[64];
    const int ready = epoll_wait(epoll_fd, events, 64, timeout_ms);
    armed.store(false);
    for (int i = 0; i < ready; i++) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd) {
            uint64_t count = 0;
            if (read(wake_fd, &count, sizeof(count)) < 0) { } // drained either way
            continue;
        }
        if (fd >= 0 && static_cast<size_t>(fd) < watches.size() && !watches[fd].wanted) {
            // A socket libcurl let go of has something to say (its peer
            // closed it, say): out of the set until libcurl wants it again.
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
            watches[fd].in_set = false;
            continue;
        }
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        int running = 0;
        curl_multi_socket_action(multi.get(), fd, mask, &running);
    }
}

void htsParallelDelivery::Wake() noexcept
{
    // Only a sleeping (or about to sleep) worker needs the system call; the
    // exchange lets one waker pay it.
    if (armed.exchange(false)) {
        const uint64_t one = 1;
        if (write(wake_fd, &one, sizeof(one)) < 0) { } // a full counter wakes as well
    }
}
