/*
 * Keeps two tables indexed by socket number, each grown to at least 64 entries when first needed.
 * Opened stamps the open time and clears the use count, so a reused number starts fresh. Ended
 * counts posts against a maximum, and Aged compares the stamp with a maximum age; zero turns
 * either check off.
 */
#include <algorithm>

#include "policy/connection_rotation.h"

void htsConnectionUses::Opened(curl_socket_t socket, Clock::time_point now)
{
    if (socket < 0) return;
    const size_t index = static_cast<size_t>(socket);
    if (index < uses.size()) uses[index] = 0;
    if (index >= opened.size()) opened.resize(std::max<size_t>(index + 1, 64), Clock::time_point{});
    opened[index] = now;
}

bool htsConnectionUses::Ended(curl_socket_t socket, uint32_t most)
{
    if (socket < 0 || most == 0) return false;
    const size_t index = static_cast<size_t>(socket);
    if (index >= uses.size()) uses.resize(std::max<size_t>(index + 1, 64), 0);
    return ++uses[index] >= most;
}

bool htsConnectionUses::Aged(curl_socket_t socket, uint64_t max_age_ms, Clock::time_point now) const
{
    if (socket < 0 || max_age_ms == 0) return false;
    const size_t index = static_cast<size_t>(socket);
    if (index >= opened.size() || opened[index] == Clock::time_point{}) return false;
    return now - opened[index] >= std::chrono::milliseconds(max_age_ms);
}
