#ifndef HTS_CONNECTION_ROTATION_H
#define HTS_CONNECTION_ROTATION_H

#include <chrono>
#include <cstdint>
#include <vector>

#include <curl/curl.h>

// Posts carried by each connection, and when it was opened, by its socket:
// counted from the socket's creation, so that a number libcurl gives to a
// new connection starts again from nothing.
class htsConnectionUses
{
public:
    using Clock = std::chrono::steady_clock;

    // A socket was made for a new connection at `now`.
    void Opened(curl_socket_t socket, Clock::time_point now);
    // A post on `socket` ended; true once it has carried `most` posts.
    bool Ended(curl_socket_t socket, uint32_t most);
    // Whether the connection on `socket` is `max_age_ms` old or older at
    // `now`; false for a socket never seen opened.
    bool Aged(curl_socket_t socket, uint64_t max_age_ms, Clock::time_point now) const;

private:
    std::vector<uint32_t> uses;
    std::vector<Clock::time_point> opened;
};

#endif
