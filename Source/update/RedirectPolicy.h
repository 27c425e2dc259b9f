#pragma once

#include <juce_core/juce_core.h>

//==============================================================================
/**
    Which addresses the firmware download may request, and where a redirect leads.

    The download is the one way in which data from outside reaches the device, so the
    channel stays authenticated from the first request to the last: the product's own
    address is https, and a redirect from an https address may only lead to another
    https address. A plain http address is accepted only as the first address (the
    tests' loopback server comes in that way); a redirect from it may then lead to http
    or https. Every other scheme (file, ftp, ...) is refused everywhere, so that such an
    address never reaches the framework's stream factory, which would open a file:
    address from the local disk.
*/
class RedirectPolicy final
{
public:
    RedirectPolicy() = delete;

    /** True when a download may start at this address: https or http. */
    static bool isAllowedFirstAddress (const juce::String& address)
    {
        return isHttps (address) || isHttp (address);
    }

    /** True when a download that started at firstAddress may follow a redirect to next:
        https always, http only when the first address was http itself.
    */
    static bool isAllowedRedirect (const juce::String& firstAddress, const juce::String& next)
    {
        return isHttps (next) || (isHttp (next) && isHttp (firstAddress));
    }

    /** The absolute address that a Location header value names, resolved against the
        address of the response that carried it, as a browser would. An absolute Location
        is returned unchanged, whatever its scheme (judge it with isAllowedRedirect).
    */
    static juce::String resolveLocation (const juce::String& baseAddress, const juce::String& location)
    {
        const auto reference = location.trim();

        if (hasScheme (reference))
            return reference;

        const auto base = splitAddress (baseAddress);

        if (reference.startsWith ("//"))
            return base.scheme + ":" + reference;

        const auto origin = base.scheme + "://" + base.authority;

        if (reference.isEmpty() || reference.startsWithChar ('#'))
            return origin + base.path + base.query + reference;

        if (reference.startsWithChar ('?'))
            return origin + base.path + reference;

        const auto pathEnd = reference.indexOfAnyOf ("?#");
        const auto referencePath = pathEnd < 0 ? reference : reference.substring (0, pathEnd);
        const auto queryAndFragment = pathEnd < 0 ? juce::String() : reference.substring (pathEnd);

        if (referencePath.startsWithChar ('/'))
            return origin + removeDotSegments (referencePath) + queryAndFragment;

        const auto directory = base.path.isEmpty() ? juce::String ("/")
                                                   : base.path.upToLastOccurrenceOf ("/", true, false);

        return origin + removeDotSegments (directory + referencePath) + queryAndFragment;
    }

private:
    //==============================================================================
    static bool isHttps (const juce::String& address)  { return address.startsWithIgnoreCase ("https://"); }
    static bool isHttp (const juce::String& address)   { return address.startsWithIgnoreCase ("http://"); }

    // "scheme:" at the start, before any '/', '?' or '#'; otherwise the reference is relative.
    static bool hasScheme (const juce::String& reference)
    {
        if (reference.isEmpty() || ! juce::CharacterFunctions::isLetter (reference[0]))
            return false;

        for (auto character : reference)
        {
            if (character == ':')
                return true;

            if (! (juce::CharacterFunctions::isLetterOrDigit (character)
                   || character == '+' || character == '-' || character == '.'))
                return false;
        }

        return false;
    }

    struct AddressParts
    {
        juce::String scheme, authority, path, query;   // query with its '?', or empty
    };

    // The base is always an allowed address: scheme://authority[path][?query][#fragment].
    static AddressParts splitAddress (const juce::String& address)
    {
        AddressParts parts;
        parts.scheme = address.upToFirstOccurrenceOf ("://", false, false);

        const auto afterScheme = address.fromFirstOccurrenceOf ("://", false, false)
                                        .upToFirstOccurrenceOf ("#", false, false);
        const auto authorityEnd = afterScheme.indexOfAnyOf ("/?");

        parts.authority = authorityEnd < 0 ? afterScheme : afterScheme.substring (0, authorityEnd);

        const auto pathAndQuery = authorityEnd < 0 ? juce::String() : afterScheme.substring (authorityEnd);
        const auto queryStart = pathAndQuery.indexOfChar ('?');

        parts.path  = queryStart < 0 ? pathAndQuery : pathAndQuery.substring (0, queryStart);
        parts.query = queryStart < 0 ? juce::String() : pathAndQuery.substring (queryStart);
        return parts;
    }

    static juce::String withoutLastSegment (const juce::String& path)
    {
        return path.substring (0, juce::jmax (0, path.lastIndexOfChar ('/')));
    }

    // Removes "." and ".." segments the way a browser does before it sends a path.
    static juce::String removeDotSegments (juce::String input)
    {
        juce::String output;

        while (input.isNotEmpty())
        {
            if (input.startsWith ("../"))
            {
                input = input.substring (3);
            }
            else if (input.startsWith ("./"))
            {
                input = input.substring (2);
            }
            else if (input.startsWith ("/./"))
            {
                input = input.substring (2);
            }
            else if (input == "/.")
            {
                input = "/";
            }
            else if (input.startsWith ("/../"))
            {
                input = input.substring (3);
                output = withoutLastSegment (output);
            }
            else if (input == "/..")
            {
                input = "/";
                output = withoutLastSegment (output);
            }
            else if (input == "." || input == "..")
            {
                input = {};
            }
            else
            {
                const auto nextSlash = input.indexOfChar (1, '/');
                const auto segmentLength = nextSlash < 0 ? input.length() : nextSlash;
                output += input.substring (0, segmentLength);
                input = input.substring (segmentLength);
            }
        }

        return output;
    }
};
