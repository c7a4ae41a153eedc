// What the log shows of credentials: passwords in URLs, URLs quoted in
// text, and the values of credential headers, masked.
#include <gtest/gtest.h>

#include "config/log_text.h"

namespace {

TEST(LogText, MasksThePasswordOfAUrl)
{
    const struct {
        const char *url;
        const char *logged;
    } cases[] = {
        { "https://user:secret@collector.example/ingest", "https://user:***@collector.example/ingest" },
        { "http://user:secret@127.0.0.1:8080", "http://user:***@127.0.0.1:8080" },
        { "https://u:@h/", "https://u:***@h/" },
        // Without a password the user part may itself be the token.
        { "https://user@h/path", "https://***@h/path" },
        { "https://TOKEN@h/", "https://***@h/" },
        { "TOKEN@h", "***@h" },
        { "https://h:8443/a:b@c?x=u:p@q#f", "https://h:8443/a:b@c?x=u:p@q#f" },
        // A raw "@" in the password: everything up to the last one goes.
        { "https://user:p@ss@h/", "https://user:***@h/" },
        { "https://user:secret@h?q", "https://user:***@h?q" },
        { "user:secret@h/x", "user:***@h/x" },
        { "HTTPS://a:b@h", "HTTPS://a:***@h" },
        { "http://127.0.0.1:8080/ingest?site=lab", "http://127.0.0.1:8080/ingest?site=lab" },
        { "", "" },
        { "http://", "http://" },
    };
    for (const auto &c : cases) EXPECT_EQ(htsMaskUrl(c.url), c.logged) << c.url;
}

TEST(LogText, MasksUrlsQuotedInText)
{
    const struct {
        const char *text;
        const char *logged;
    } cases[] = {
        { "Uses proxy env variable https_proxy == 'http://pu:pp@127.0.0.1:3128'\n",
            "Uses proxy env variable https_proxy == 'http://pu:***@127.0.0.1:3128'\n" },
        { "Issue another request to this URL: 'https://a:b@h/x?y' and http://c:d@e\n",
            "Issue another request to this URL: 'https://a:***@h/x?y' and http://c:***@e\n" },
        { "Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n", "Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n" },
        { "no url: a:b@c", "no url: a:b@c" },
        { "://:x@y", "://:***@y" },
        { "Trying 'http://t0ken@h/x'\n", "Trying 'http://***@h/x'\n" },
    };
    for (const auto &c : cases) EXPECT_EQ(htsMaskUrlsInText(c.text), c.logged) << c.text;
}

TEST(LogText, MasksCredentialHeaderValues)
{
    const struct {
        const char *block;
        const char *logged;
    } cases[] = {
        { "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\nCookie: s=1\r\nX-A: b\r\n\r\n",
            "POST /x HTTP/1.1\r\nHost: h\r\nAuthorization: ***\r\nCookie: ***\r\nX-A: b\r\n\r\n" },
        { "CONNECT h:443 HTTP/1.1\r\nproxy-authorization: Basic dTpw\r\n\r\n",
            "CONNECT h:443 HTTP/1.1\r\nproxy-authorization: ***\r\n\r\n" },
        { "AUTHORIZATION:x\n", "AUTHORIZATION: ***\n" },
        { "Authorization : x", "Authorization : ***" },
        // A folded continuation belongs to the line above.
        { "Authorization: Basic\r\n dTpw\r\nX: y\r\n", "Authorization: ***\r\n ***\r\nX: y\r\n" },
        { "X-Authorization: keep\r\nSet-Cookie-Policy: keep\r\n", "X-Authorization: keep\r\nSet-Cookie-Policy: keep\r\n" },
        { "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n" },
        { "", "" },
    };
    for (const auto &c : cases) EXPECT_EQ(htsMaskHeaderLines(c.block), c.logged) << c.block;
}

} // namespace
