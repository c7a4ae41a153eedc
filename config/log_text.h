#ifndef HTS_LOG_TEXT_H
#define HTS_LOG_TEXT_H

#include <string>
#include <string_view>

// `text` with every control character written as an escape ("\r", "\n",
// "\t", "\xNN"), so a name taken from a configuration file cannot start a
// forged line in the agent's log.
std::string htsEscapeControl(std::string_view text);

// What every log line prints for a URL: the URL with the password of its
// user information replaced by "***" (`https://user:***@host/`). A URL
// without a password comes back unchanged.
std::string htsMaskUrl(std::string_view url);

// `text` with the password of every URL in it masked as htsMaskUrl does; for
// free text such as libcurl's own trace lines, which may quote a URL.
std::string htsMaskUrlsInText(std::string_view text);

// A block of header lines (one or more, each ending in CRLF or LF) with the
// values of the lines that carry credentials ("Authorization",
// "Proxy-Authorization", "Cookie", names in any case) replaced by "***".
std::string htsMaskHeaderLines(std::string_view block);

// The placeholder printed in place of a secret.
inline constexpr const char *htsMasked = "***";

#endif
