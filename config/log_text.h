#ifndef HTS_LOG_TEXT_H
#define HTS_LOG_TEXT_H

#include <string>
#include <string_view>

// `text` with every control character written as an escape ("\r", "\n",
// "\t", "\xNN"), so a name taken from a configuration file cannot start a
// forged line in the agent's log.
std::string htsEscapeControl(std::string_view text);

// What every log line prints for a URL: the URL with the password of its
// user information replaced by "***" (`https://user:***@host/`), or, without
// a password, the whole user part (`https://***@host/`), which may be a
// token. A URL without user information comes back unchanged.
std::string htsMaskUrl(std::string_view url);

// `text` with the password of every URL in it masked as htsMaskUrl does; for
// free text such as libcurl's own trace lines, which may quote a URL.
std::string htsMaskUrlsInText(std::string_view text);

// A block of header lines (one or more, each ending in CRLF or LF) with the
// values of the lines that carry credentials ("Authorization",
// "Proxy-Authorization", "Cookie", names in any case) replaced by "***".
std::string htsMaskHeaderLines(std::string_view block);

// The opening of every log line about one channel, "TAG: CHANNEL: URL: ",
// with the channel name escaped as htsEscapeControl does and the URL masked
// as htsMaskUrl does. Every such line starts with it, so none can leak a
// password or be forged by a line break in a name.
std::string htsChannelLinePrefix(std::string_view tag, std::string_view channel, std::string_view url);

// The placeholder printed in place of a secret.
inline constexpr const char *htsMasked = "***";

#endif
