#pragma once

// Test stand-in for the IOKit registry calls that the product's macOS code uses, declared
// from how that code calls them and served by MacRegistryStandIn's in-memory registry.

#include <CoreFoundation/CoreFoundation.h>

using kern_return_t = int;
using mach_port_t = unsigned int;
using io_object_t = mach_port_t;
using io_iterator_t = io_object_t;
using io_registry_entry_t = io_object_t;
using io_service_t = io_object_t;
using IOOptionBits = std::uint32_t;
using io_name_t = char[128];

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr io_object_t IO_OBJECT_NULL = 0;

inline constexpr IOOptionBits kIORegistryIterateRecursively = 1;
inline constexpr IOOptionBits kIORegistryIterateParents = 2;

#define kIOServicePlane "IOService"

CFMutableDictionaryRef IOServiceMatching (const char* serviceClass);
kern_return_t IOServiceGetMatchingServices (mach_port_t mainPort, CFDictionaryRef matching, io_iterator_t* services);
io_object_t IOIteratorNext (io_iterator_t iterator);
kern_return_t IOObjectRelease (io_object_t object);

CFTypeRef IORegistryEntrySearchCFProperty (io_registry_entry_t entry, const io_name_t plane, CFStringRef key,
                                           CFAllocatorRef allocator, IOOptionBits options);
CFTypeRef IORegistryEntryCreateCFProperty (io_registry_entry_t entry, CFStringRef key,
                                           CFAllocatorRef allocator, IOOptionBits options);
