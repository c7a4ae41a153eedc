#include <algorithm>

#include "policy/connection_rotation.h"

void htsConnectionUses::Opened(curl_socket_t socket)
{
    if (socket < 0) return;
    const size_t index = static_cast<size_t>(socket);
    if (index < uses.size()) uses[index] = 0;
}

bool htsConnectionUses::Ended(curl_socket_t socket, uint32_t most)
{
    if (socket < 0 || most == 0) return false;
    const size_t index = static_cast<size_t>(socket);
    if (index >= uses.size()) uses.resize(std::max<size_t>(index + 1, 64), 0);
    return ++uses[index] >= most;
}
