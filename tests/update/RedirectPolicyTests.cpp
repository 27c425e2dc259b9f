/*
 * Checks the redirect rules for firmware downloads. resolveLocation turns a redirect's target into
 * a full address, measured against the address that sent it. isAllowedRedirect decides by scheme
 * whether a hop may be followed, and isAllowedFirstAddress does the same for the address a
 * download starts from. Resolving and permitting are tested apart, so a resolved address may still
 * be refused.
 */
#include "update/RedirectPolicy.h"

#include <gtest/gtest.h>

//==============================================================================
struct LocationCase
{
    const char* location;
    const char* expected;
};

class RedirectLocation : public testing::TestWithParam<LocationCase> {};

TEST_P (RedirectLocation, ResolvesAgainstTheAddressThatAnsweredWithIt)
{
    // The base has a port, a query and a fragment, so each case shows which of them survive: an
    // absolute path keeps the port, a query-only reference keeps the path, and the fragment #top
    // is never carried over.
    const juce::String base ("https://files.example:8443/products/46/files/image.bin?v=1#top");
    EXPECT_EQ (RedirectPolicy::resolveLocation (base, GetParam().location), juce::String (GetParam().expected));
}

// Absolute references come back unchanged, scheme case and all, even for file and ftp, because
// resolving does not judge the scheme. Dot segments are removed, and surplus .. stops at the root:
// five levels up from /products/46/files/ ends at /b.bin. Surrounding whitespace is trimmed. The
// last two cases show that a colon makes a scheme only when it comes before any slash.
INSTANTIATE_TEST_SUITE_P (References, RedirectLocation, testing::Values (
    LocationCase { "https://mirror.example/a/b.bin",    "https://mirror.example/a/b.bin" },
    LocationCase { "HTTP://mirror.example/a",           "HTTP://mirror.example/a" },
    LocationCase { "file:///etc/passwd",                "file:///etc/passwd" },
    LocationCase { "ftp://mirror.example/b.bin",        "ftp://mirror.example/b.bin" },
    LocationCase { "//mirror.example/b.bin",            "https://mirror.example/b.bin" },
    LocationCase { "/other/b.bin",                      "https://files.example:8443/other/b.bin" },
    LocationCase { "b.bin",                             "https://files.example:8443/products/46/files/b.bin" },
    LocationCase { "./b.bin?x=2#frag",                  "https://files.example:8443/products/46/files/b.bin?x=2#frag" },
    LocationCase { "../b.bin",                          "https://files.example:8443/products/46/b.bin" },
    LocationCase { "../../../../../b.bin",              "https://files.example:8443/b.bin" },
    LocationCase { "/a/./b/../c.bin",                   "https://files.example:8443/a/c.bin" },
    LocationCase { "?v=2",                              "https://files.example:8443/products/46/files/image.bin?v=2" },
    LocationCase { "#elsewhere",                        "https://files.example:8443/products/46/files/image.bin?v=1#elsewhere" },
    LocationCase { "",                                  "https://files.example:8443/products/46/files/image.bin?v=1" },
    LocationCase { "  /padded.bin \t",                  "https://files.example:8443/padded.bin" },
    LocationCase { "a:b/c",                             "a:b/c" },
    LocationCase { "a/b:c",                             "https://files.example:8443/products/46/files/a/b:c" }));

TEST (RedirectLocationWithoutPath, StartsAtTheRoot)
{
    // With no path in the base, a relative reference starts at /. The base's query is dropped
    // here, as it is for any path reference.
    EXPECT_EQ (RedirectPolicy::resolveLocation ("https://files.example", "b.bin"), juce::String ("https://files.example/b.bin"));
    EXPECT_EQ (RedirectPolicy::resolveLocation ("https://files.example?q", "b.bin"), juce::String ("https://files.example/b.bin"));
}

//==============================================================================
struct HopCase
{
    const char* firstAddress;
    const char* next;
    bool allowed;
};

class RedirectHop : public testing::TestWithParam<HopCase> {};

TEST_P (RedirectHop, KeepsTheChannelAuthenticated)
{
    EXPECT_EQ (RedirectPolicy::isAllowedRedirect (GetParam().firstAddress, GetParam().next), GetParam().allowed);
}

// From https only https is allowed, with the scheme matched without regard to case. An http start,
// here a loopback address, may go on to http or https. A scheme counts only when followed by //,
// and a reference without a scheme is refused, so a hop must already be resolved before it is
// checked.
INSTANTIATE_TEST_SUITE_P (Schemes, RedirectHop, testing::Values (
    HopCase { "https://a.example/x", "https://b.example/y",  true },
    HopCase { "https://a.example/x", "HTTPS://b.example/y",  true },
    HopCase { "https://a.example/x", "http://b.example/y",   false },
    HopCase { "https://a.example/x", "file:///etc/passwd",   false },
    HopCase { "https://a.example/x", "ftp://b.example/y",    false },
    HopCase { "https://a.example/x", "https:b.example/y",    false },
    HopCase { "https://a.example/x", "b.example/y",          false },
    HopCase { "http://127.0.0.1/x",  "http://127.0.0.1/y",   true },
    HopCase { "http://127.0.0.1/x",  "https://b.example/y",  true },
    HopCase { "http://127.0.0.1/x",  "file:///etc/passwd",   false },
    HopCase { "http://127.0.0.1/x",  "ftp://127.0.0.1/y",    false }));

TEST (RedirectFirstAddress, IsHttpsOrHttpOnly)
{
    EXPECT_TRUE (RedirectPolicy::isAllowedFirstAddress ("https://www.example/x"));
    EXPECT_TRUE (RedirectPolicy::isAllowedFirstAddress ("http://127.0.0.1:8080/x"));
    EXPECT_FALSE (RedirectPolicy::isAllowedFirstAddress ("file:///etc/passwd"));
    EXPECT_FALSE (RedirectPolicy::isAllowedFirstAddress ("ftp://127.0.0.1/x"));
    // A path alone has no scheme and is refused, so a first address must be absolute; the empty
    // string is refused too.
    EXPECT_FALSE (RedirectPolicy::isAllowedFirstAddress ("/products/46/files/VelmirTW38.uf2.bin"));
    EXPECT_FALSE (RedirectPolicy::isAllowedFirstAddress ("ftp.example/x"));
    EXPECT_FALSE (RedirectPolicy::isAllowedFirstAddress (""));
}
