#ifndef HTS_CONNECTION_ROTATION_H
#define HTS_CONNECTION_ROTATION_H

#include <cstdint>
#include <vector>

#include <curl/curl.h>

// Posts carried by each connection, by its socket: counted from the
// socket's creation, so that a number libcurl gives to a new connection
// starts again from nothing.
class htsConnectionUses
{
public:
    // A socket was made for a new connection.
    void Opened(curl_socket_t socket);
    // A post on `socket` ended; true once it has carried `most` posts.
    bool Ended(curl_socket_t socket, uint32_t most);

private:
    std::vector<uint32_t> uses;
};

#endif
