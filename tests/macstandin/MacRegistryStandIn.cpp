#include "MacRegistryStandIn.h"

#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <variant>

//==============================================================================
// The objects behind the opaque CoreFoundation types.
struct StandInCFObject
{
    explicit StandInCFObject (CFTypeID id) : typeId (id) {}
    virtual ~StandInCFObject() = default;

    const CFTypeID typeId;
    // Set by CFRelease; the object stays in the registry, so liveObject can report a later use.
    bool released = false;
    // Set only by standInConstantString; CFRelease refuses such objects and notes it.
    bool constant = false;
};

struct StandInCFString final : StandInCFObject
{
    explicit StandInCFString (std::string text);
    const std::string utf8;
};

struct StandInCFNumber final : StandInCFObject
{
    explicit StandInCFNumber (long long v);
    const long long value;
};

// Given for setData properties; its type id matches neither CFNumberGetTypeID nor
// CFStringGetTypeID, so code that tests type ids turns it away.
struct StandInCFData final : StandInCFObject
{
    explicit StandInCFData (std::string b);
    const std::string bytes;
};

// Carries only the class passed to IOServiceMatching, which IOServiceGetMatchingServices reads
// before releasing the dictionary.
struct StandInCFDictionary final : StandInCFObject
{
    explicit StandInCFDictionary (std::string serviceClass);
    const std::string matchedClass;
};

namespace
{
    // Distinct from each other and from the 0 that CFGetTypeID returns for a dead reference, so
    // each kind can be told apart.
    constexpr CFTypeID stringTypeId = 7, numberTypeId = 22, dataTypeId = 20, dictionaryTypeId = 18;
    // Any result other than KERN_SUCCESS counts as failure to the caller.
    constexpr kern_return_t failureResult = 5;

    // Wraps the bytes so that the variant holds a distinct alternative, keeping setData values
    // apart from setString values.
    struct Data
    {
        std::string bytes;
    };

    using PropertyValue = std::variant<long long, std::string, Data>;

    // parent is an index into Registry::entries or noParent; lookups counts the property look-ups
    // started here.
    struct Entry
    {
        std::string serviceClass;
        MacRegistryStandIn::EntryId parent;
        std::map<std::string, PropertyValue> properties;
        int lookups = 0;
    };

    // One record serves both kinds of handle: iterators use services and next, while entry handles
    // use entry.
    struct Handle
    {
        bool isIterator = false;
        MacRegistryStandIn::EntryId entry = MacRegistryStandIn::noParent;
        std::vector<MacRegistryStandIn::EntryId> services;
        size_t next = 0;
        bool released = false;
    };

    struct Registry
    {
        std::vector<Entry> entries;

        // Objects stay allocated until the next reset, so that a use after release is
        // noted instead of crashing the test program.
        std::map<const void*, std::unique_ptr<StandInCFObject>> objects;
        // Keyed by text, so CFSTR with the same text gives back the same pointer until reset.
        std::map<std::string, const StandInCFString*> constants;
        // Released handles stay in the map, so a second release or a use after release is noted.
        std::map<io_object_t, Handle> handles;
        // Starts above zero so that no handle equals IO_OBJECT_NULL, which callers read as the end
        // of an iteration; numbers are not reused before reset.
        io_object_t nextHandle = 0x1000;

        bool matchingDictionaryFails = false, matchingServicesFail = false;
        MacRegistryStandIn::Usage usage;
    };

    Registry& registry()
    {
        static Registry instance;
        return instance;
    }

    void noteMisuse (const std::string& what)
    {
        registry().usage.misuses.push_back (what);
    }

    template <typename ObjectType, typename... Arguments>
    ObjectType* giveObject (Arguments&&... arguments)
    {
        // The registry owns the object, and its address doubles as the reference given out; each
        // object counts once in objectsGiven.
        auto object = std::make_unique<ObjectType> (std::forward<Arguments> (arguments)...);
        auto* raw = object.get();
        registry().objects[static_cast<const void*> (raw)] = std::move (object);
        ++registry().usage.objectsGiven;
        return raw;
    }

    /** The live object behind a reference, or nullptr (noted) when there is none. */
    StandInCFObject* liveObject (CFTypeRef reference, const char* call)
    {
        // A null reference is never a key, so it is noted as never given out; an unknown reference
        // is checked for before a released one.
        const auto found = registry().objects.find (reference);

        if (found == registry().objects.end())
        {
            noteMisuse (std::string (call) + " on an object that was never given out");
            return nullptr;
        }

        if (found->second->released)
        {
            noteMisuse (std::string (call) + " on an object already released");
            return nullptr;
        }

        return found->second.get();
    }

    io_object_t giveHandle (Handle handle)
    {
        const auto number = registry().nextHandle++;
        registry().handles[number] = std::move (handle);
        ++registry().usage.handlesGiven;
        return number;
    }

    Entry* liveEntry (io_registry_entry_t handle, const char* call)
    {
        const auto found = registry().handles.find (handle);

        // Iterator handles are refused as well, because they name no entry.
        if (found == registry().handles.end() || found->second.released || found->second.isIterator)
        {
            noteMisuse (std::string (call) + " on a handle that is not a live registry entry");
            return nullptr;
        }

        return &registry().entries[static_cast<size_t> (found->second.entry)];
    }

    // Each hit makes a new counted object, so the caller must release every result; anything that
    // is neither a number nor a string is Data.
    CFTypeRef giveProperty (const PropertyValue& value)
    {
        if (const auto* number = std::get_if<long long> (&value))
            return giveObject<StandInCFNumber> (*number);

        if (const auto* text = std::get_if<std::string> (&value))
            return giveObject<StandInCFString> (*text);

        return giveObject<StandInCFData> (std::get<Data> (value).bytes);
    }

    const std::string* keyText (CFStringRef key, const char* call)
    {
        const auto* object = liveObject (key, call);

        // CFSTR keys pass, because constants are live objects that are never marked released.
        if (object == nullptr || object->typeId != stringTypeId)
            return nullptr;

        return &static_cast<const StandInCFString*> (object)->utf8;
    }

    Entry& entryAt (MacRegistryStandIn::EntryId id)
    {
        // at() throws std::out_of_range for a bad id, so a wrong id in test setup stops the test
        // rather than reading outside the vector.
        return registry().entries.at (static_cast<size_t> (id));
    }
}

StandInCFString::StandInCFString (std::string text) : StandInCFObject (stringTypeId), utf8 (std::move (text)) {}
StandInCFNumber::StandInCFNumber (long long v) : StandInCFObject (numberTypeId), value (v) {}
StandInCFData::StandInCFData (std::string b) : StandInCFObject (dataTypeId), bytes (std::move (b)) {}
StandInCFDictionary::StandInCFDictionary (std::string serviceClass) : StandInCFObject (dictionaryTypeId), matchedClass (std::move (serviceClass)) {}

//==============================================================================
void MacRegistryStandIn::reset()
{
    // The new Registry frees every object and constant, clears the handles, failure switches and
    // counters, and restarts handle numbers; references from before the reset are then unknown.
    registry() = Registry();
}

MacRegistryStandIn::EntryId MacRegistryStandIn::addEntry (const std::string& serviceClass, EntryId parent)
{
    // The new entry's id is its index; the parent is not checked until a look-up climbs to it
    // through entryAt.
    registry().entries.push_back ({ serviceClass, parent, {}, 0 });
    return static_cast<EntryId> (registry().entries.size() - 1);
}

void MacRegistryStandIn::setNumber (EntryId entry, const std::string& key, long long value)
{
    // Replaces any value already under the key, whatever its kind.
    entryAt (entry).properties[key] = value;
}

void MacRegistryStandIn::setString (EntryId entry, const std::string& key, const std::string& value)
{
    entryAt (entry).properties[key] = value;
}

void MacRegistryStandIn::setData (EntryId entry, const std::string& key, const std::string& bytes)
{
    entryAt (entry).properties[key] = Data { bytes };
}

void MacRegistryStandIn::failMatchingDictionary()
{
    registry().matchingDictionaryFails = true;
}

void MacRegistryStandIn::failMatchingServices()
{
    registry().matchingServicesFail = true;
}

MacRegistryStandIn::Usage MacRegistryStandIn::usage()
{
    // A copy, so later calls do not change what the test already holds.
    return registry().usage;
}

int MacRegistryStandIn::propertyLookupsAt (EntryId entry)
{
    return entryAt (entry).lookups;
}

//==============================================================================
CFTypeID CFGetTypeID (CFTypeRef object)
{
    const auto* live = liveObject (object, "CFGetTypeID");
    // Dead or unknown references give 0, which matches no type id.
    return live != nullptr ? live->typeId : 0;
}

CFTypeID CFNumberGetTypeID()  { return numberTypeId; }
CFTypeID CFStringGetTypeID()  { return stringTypeId; }

Boolean CFNumberGetValue (CFNumberRef number, CFNumberType type, void* value)
{
    const auto* live = liveObject (number, "CFNumberGetValue");

    if (live == nullptr || live->typeId != numberTypeId)
        return false;

    // Only kCFNumberIntType is supported; any other type is noted and nothing is written.
    if (type != kCFNumberIntType)
    {
        noteMisuse ("CFNumberGetValue asked for a type other than a 32-bit int");
        return false;
    }

    // As the real call does, a value that does not fit is stored cut down and reported as lossy.
    const auto full = static_cast<const StandInCFNumber*> (live)->value;
    // For example, 4294967297 becomes 1 and the call returns false.
    const auto cut = static_cast<std::int32_t> (full);
    std::memcpy (value, &cut, sizeof (cut));
    return cut == full;
}

Boolean CFStringGetCString (CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const auto* live = liveObject (string, "CFStringGetCString");

    if (live == nullptr || live->typeId != stringTypeId)
        return false;

    if (encoding != kCFStringEncodingUTF8)
    {
        noteMisuse ("CFStringGetCString asked for an encoding other than UTF-8");
        return false;
    }

    const auto& text = static_cast<const StandInCFString*> (live)->utf8;

    // The buffer needs room for the text and its terminator: "RPI" needs a bufferSize of at least
    // 4, and a smaller buffer gets nothing written.
    if (bufferSize <= 0 || text.size() + 1 > static_cast<size_t> (bufferSize))
        return false;

    std::memcpy (buffer, text.c_str(), text.size() + 1);
    return true;
}

void CFRelease (CFTypeRef object)
{
    // A null reference is noted as its own misuse, separately from one that was never given out.
    if (object == nullptr)
    {
        noteMisuse ("CFRelease of a null reference");
        return;
    }

    auto* live = liveObject (object, "CFRelease");

    if (live == nullptr)
        return;

    if (live->constant)
    {
        noteMisuse ("CFRelease of a string constant");
        return;
    }

    // Only marked, not freed, so liveObject can catch a use after release.
    live->released = true;
    ++registry().usage.objectsReleased;
}

// Constants are cached per text and are not counted in objectsGiven, so they do not upset the
// balance between objects given and objects released.
CFStringRef standInConstantString (const char* text)
{
    auto& constants = registry().constants;
    const auto found = constants.find (text);

    if (found != constants.end())
        return found->second;

    auto object = std::make_unique<StandInCFString> (text);
    object->constant = true;
    auto* raw = object.get();
    registry().objects[static_cast<const void*> (raw)] = std::move (object);
    constants[text] = raw;
    return raw;
}

//==============================================================================
CFMutableDictionaryRef IOServiceMatching (const char* serviceClass)
{
    // Set by failMatchingDictionary; nothing is given out in that case.
    if (registry().matchingDictionaryFails)
        return nullptr;

    return giveObject<StandInCFDictionary> (serviceClass);
}

kern_return_t IOServiceGetMatchingServices (mach_port_t mainPort, CFDictionaryRef matching, io_iterator_t* services)
{
    // Only the default main port, 0, is expected; other ports are noted but still served.
    if (mainPort != 0)
        noteMisuse ("IOServiceGetMatchingServices on a port other than the default main port");

    const auto* live = liveObject (matching, "IOServiceGetMatchingServices");

    // A bad dictionary is not released here, because liveObject has already noted the misuse.
    if (live == nullptr || live->typeId != dictionaryTypeId)
        return failureResult;

    const auto serviceClass = static_cast<const StandInCFDictionary*> (live)->matchedClass;
    CFRelease (matching);

    // The failure comes after the release, so the dictionary is consumed on this path too.
    if (registry().matchingServicesFail)
        return failureResult;

    Handle iterator;
    iterator.isIterator = true;

    // Collects matching entries in the order they were added; an empty list still gives a valid
    // iterator.
    for (size_t index = 0; index < registry().entries.size(); ++index)
    {
        if (registry().entries[index].serviceClass == serviceClass)
            iterator.services.push_back (static_cast<MacRegistryStandIn::EntryId> (index));
    }

    *services = giveHandle (std::move (iterator));
    return KERN_SUCCESS;
}

io_object_t IOIteratorNext (io_iterator_t iterator)
{
    const auto found = registry().handles.find (iterator);

    // Entry handles are refused, as are released or unknown ones.
    if (found == registry().handles.end() || found->second.released || ! found->second.isIterator)
    {
        noteMisuse ("IOIteratorNext on a handle that is not a live iterator");
        return IO_OBJECT_NULL;
    }

    auto& state = found->second;

    // Once exhausted, each further call returns IO_OBJECT_NULL without noting a misuse.
    if (state.next >= state.services.size())
        return IO_OBJECT_NULL;

    // Each entry returned is a new counted handle that the caller must release; the same entry
    // reached twice gives two handles.
    Handle service;
    service.entry = state.services[state.next++];
    return giveHandle (std::move (service));
}

kern_return_t IOObjectRelease (io_object_t object)
{
    const auto found = registry().handles.find (object);

    // Covers both iterator and entry handles; a second release fails and is noted.
    if (found == registry().handles.end() || found->second.released)
    {
        noteMisuse ("IOObjectRelease of a handle that is not live");
        return failureResult;
    }

    found->second.released = true;
    ++registry().usage.handlesReleased;
    return KERN_SUCCESS;
}

CFTypeRef IORegistryEntrySearchCFProperty (io_registry_entry_t entry, const io_name_t plane, CFStringRef key,
                                           CFAllocatorRef allocator, IOOptionBits options)
{
    // Both arguments are checked before returning, so a bad entry and a bad key are each noted.
    auto* start = liveEntry (entry, "IORegistryEntrySearchCFProperty");
    const auto* name = keyText (key, "IORegistryEntrySearchCFProperty");

    if (start == nullptr || name == nullptr)
        return nullptr;

    // Noted, but the look-up still goes ahead.
    if (allocator != kCFAllocatorDefault)
        noteMisuse ("IORegistryEntrySearchCFProperty with an allocator other than the default");

    // Every entry here is in the service plane; no other plane holds anything.
    if (std::strcmp (plane, kIOServicePlane) != 0)
    {
        noteMisuse ("IORegistryEntrySearchCFProperty in a plane other than the service plane");
        return nullptr;
    }

    // Only passed look-ups are counted, and they count at the start entry, never at the parents
    // they climb to.
    ++start->lookups;

    // Parents are searched only when both bits are set; either bit alone searches just the start
    // entry.
    const auto searchesParents = (options & kIORegistryIterateRecursively) != 0
                              && (options & kIORegistryIterateParents) != 0;

    // Example: a key held only by parent P, with both bits set, misses the start entry, moves to P
    // and returns a new object from P's value.
    for (const auto* current = start; current != nullptr;)
    {
        const auto property = current->properties.find (*name);

        if (property != current->properties.end())
            return giveProperty (property->second);

        if (! searchesParents || current->parent == MacRegistryStandIn::noParent)
            break;

        // Throws if a parent id is out of range.
        current = &entryAt (current->parent);
    }

    return nullptr;
}

CFTypeRef IORegistryEntryCreateCFProperty (io_registry_entry_t entry, CFStringRef key,
                                           CFAllocatorRef allocator, IOOptionBits options)
{
    auto* start = liveEntry (entry, "IORegistryEntryCreateCFProperty");
    const auto* name = keyText (key, "IORegistryEntryCreateCFProperty");

    if (start == nullptr || name == nullptr)
        return nullptr;

    // Noted, but the look-up still goes ahead.
    if (allocator != kCFAllocatorDefault || options != 0)
        noteMisuse ("IORegistryEntryCreateCFProperty with an allocator or options the product never passes");

    ++start->lookups;

    // Looks at the entry itself only, never at its parents.
    const auto property = start->properties.find (*name);
    return property != start->properties.end() ? giveProperty (property->second) : nullptr;
}
