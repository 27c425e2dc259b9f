#pragma once

#include <IOKit/IOKitLib.h>

#include <string>
#include <vector>

//==============================================================================
/**
    The in-memory registry behind the IOKit and CoreFoundation stand-in: entries with a
    class, a parent and typed properties, served to the code under test through the
    stand-in calls.

    Every CoreFoundation object and every registry handle given to the caller is counted,
    and so is every release; a release of something not given out, or given out and
    already released, and any call with an argument the product never passes, is noted
    as a misuse.
*/
class MacRegistryStandIn final
{
public:
    MacRegistryStandIn() = delete;

    using EntryId = int;
    static constexpr EntryId noParent = -1;

    /** Empties the registry and the counters, and ends any failure set earlier. */
    static void reset();

    /** Adds an entry in the IOService plane; entries of the serial port class are
        listed by the matching services in the order they were added.
    */
    static EntryId addEntry (const std::string& serviceClass, EntryId parent = noParent);

    static void setNumber (EntryId entry, const std::string& key, long long value);
    static void setString (EntryId entry, const std::string& key, const std::string& value);

    /** A property that is neither a number nor a string. */
    static void setData (EntryId entry, const std::string& key, const std::string& bytes);

    /** Makes IOServiceMatching return no dictionary. */
    static void failMatchingDictionary();

    /** Makes IOServiceGetMatchingServices fail (it still takes the dictionary over). */
    static void failMatchingServices();

    //==============================================================================
    struct Usage
    {
        int objectsGiven = 0, objectsReleased = 0;
        int handlesGiven = 0, handlesReleased = 0;
        std::vector<std::string> misuses;
    };

    static Usage usage();

    /** How many property look-ups started at the entry. */
    static int propertyLookupsAt (EntryId entry);
};
