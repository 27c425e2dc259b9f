#pragma once

//==============================================================================
/**
    What tells a VELMIR TW38 apart in its normal mode, the name it goes by in every text, and
    the name of the file that an update writes onto its boot drive.
*/
struct DeviceIdentity
{
    static constexpr int vendorId = 0x16D0;
    static constexpr int productId = 0x13A1;
    static constexpr const char* name = "VELMIR TW38";

    /** The name of the file written into the boot drive's root. */
    static constexpr const char* firmwareFileName = "VelmirTW38.uf2";
};
