#pragma once

// Test stand-in: the names under which the registry lists serial ports and their device nodes.

#define kIOSerialBSDServiceValue "IOSerialBSDClient"
#define kIOCalloutDeviceKey "IOCalloutDevice"
