#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "vxsink_input.h"

namespace vxsink {

bool TakeSignals(std::initializer_list<int> signals, FileDescriptor &fd)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
        sigaddset(&set, s);
        signal(s, SIG_DFL);
    }
    signal(SIGPIPE, SIG_IGN);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        Error("cannot block signals");
        return false;
    }
    fd.Reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (fd.Get() < 0) {
        Error(std::string("signalfd: ") + strerror(errno));
        return false;
    }
    return true;
}

Wait EventLoop::Poll(int input, bool *input_ready, int timeout_ms)
{
    if (input_ready) *input_ready = false;
    pollfd fds[3] = {
        { signal_fd, POLLIN, 0 },
        { tracker.WakeFd(), POLLIN, 0 },
        { input, POLLIN, 0 },
    };
    int count = input >= 0 ? 3 : 2;
    int ready = poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return Wait::Ready;
        Error(std::string("poll: ") + strerror(errno));
        return Wait::Failed;
    }
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        while (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
            if (info.ssi_signo == SIGHUP)
                plugin.DispatchEvent(vxPlugin::EVENT_RELOAD);
            else if (info.ssi_signo == SIGUSR1) {
                // Read here, on this thread, while the plug-in's posts
                // go on: the agent asks the same way.
                nlohmann::json status;
                plugin.GetStatus(status);
                plugin.DisplayStatus(status);
            }
            else {
                stop_signal = static_cast<int>(info.ssi_signo);
                return Wait::Stop;
            }
        }
    }
    if (fds[1].revents & POLLIN) tracker.Drain();
    if (count == 3 && input_ready && (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
        *input_ready = true;
    return Wait::Ready;
}

Wait EventLoop::WaitBelow(size_t payloads, size_t bytes)
{
    for (;;) {
        if (!tracker.WakeAt(payloads, bytes)) return Check();
        if (Wait w = Poll(-1, nullptr); w != Wait::Ready) return w;
    }
}

bool EventLoop::LookAtQueue()
{
    const vxPluginSink::QueueLevel level = plugin.Queued();
    if (level.payloads >= max_outstanding || level.bytes >= max_outstanding_bytes) {
        room_payloads = room_bytes = 0;
        return false;
    }
    room_payloads = max_outstanding - level.payloads;
    room_bytes = max_outstanding_bytes - level.bytes;
    return true;
}

bool EventLoop::Room(size_t length)
{
    if (tracker.Outstanding() < max_outstanding && tracker.OutstandingBytes() < max_outstanding_bytes) {
        room_payloads = room_bytes = 0;
        return true;
    }
    // As before, a body is let in while the queue is below the byte limit,
    // however large the body.
    if ((room_payloads == 0 || room_bytes < length) && !LookAtQueue()) return false;
    room_payloads--;
    room_bytes -= std::min(room_bytes, length);
    return true;
}

Wait EventLoop::Throttle(size_t length)
{
    if (Room(length)) return Check();
    // Released payloads wake this, as in serial delivery, where the queue
    // and what is unreleased differ by the one payload being posted. A
    // payload a channel keeps waiting is not released however soon it left
    // the queue, so the queue is also looked at again on a timer, from 1 ms
    // up to 16 ms while it stays above half.
    constexpr int longest_ms = 16;
    int timeout_ms = 1;
    for (;;) {
        Wait w = tracker.WakeAt(max_outstanding / 2, max_outstanding_bytes / 2) ? Poll(-1, nullptr, timeout_ms)
                                                                                 : Check();
        if (w != Wait::Ready) return w;
        const vxPluginSink::QueueLevel level = plugin.Queued();
        if (level.payloads <= max_outstanding / 2 && level.bytes <= max_outstanding_bytes / 2) {
            room_payloads = max_outstanding - level.payloads - 1;
            room_bytes = max_outstanding_bytes - level.bytes;
            room_bytes -= std::min(room_bytes, length);
            return Wait::Ready;
        }
        timeout_ms = std::min(timeout_ms * 2, longest_ms);
    }
}

Wait EventLoop::Drained() { return WaitBelow(0, 0); }

} // namespace vxsink
