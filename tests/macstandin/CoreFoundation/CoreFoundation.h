#pragma once

// Test stand-in for the few CoreFoundation types and calls that the product's macOS code
// uses, declared from how that code calls them. The objects live in MacRegistryStandIn,
// which counts every one handed out and every release.

#include <cstdint>

using Boolean = unsigned char;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = std::uint32_t;
using CFNumberType = CFIndex;

// Distinct types, so that code mixing them up fails to build here as it would on a Mac.
struct StandInCFString;
struct StandInCFNumber;
struct StandInCFDictionary;
struct StandInCFAllocator;

using CFTypeRef = const void*;
using CFStringRef = const StandInCFString*;
using CFNumberRef = const StandInCFNumber*;
using CFDictionaryRef = const StandInCFDictionary*;
using CFMutableDictionaryRef = StandInCFDictionary*;
using CFAllocatorRef = const StandInCFAllocator*;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFNumberType kCFNumberIntType = 9;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

CFTypeID CFGetTypeID (CFTypeRef object);
CFTypeID CFNumberGetTypeID();
CFTypeID CFStringGetTypeID();

Boolean CFNumberGetValue (CFNumberRef number, CFNumberType type, void* value);
Boolean CFStringGetCString (CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

void CFRelease (CFTypeRef object);

/** A string constant that lives as long as the program; it must never be released. */
CFStringRef standInConstantString (const char* text);

#define CFSTR(text) standInConstantString (text)
