#include "FirmwareUsbWriter.h"
#include "device/PicobootFlashWriter.h"
#include "device/PicobootInterface.h"

namespace
{
    // A report for each page would be thousands: the bar moves by at most this much between two.
    constexpr double progressStep = 1.0 / 200.0;
}

FirmwareUsbWriter::Outcome FirmwareUsbWriter::write (const juce::MemoryBlock& image, const std::string& usbPort, const UpdateHost& host)
{
    PicobootInterface usb;
    const auto opened = usb.open (usbPort);

    if (opened == PicobootInterface::OpenResult::noAccess)
        return Outcome::noAccess;

    if (opened != PicobootInterface::OpenResult::opened)
        return Outcome::unavailable;

    host.reportStage (UpdateTexts::Stage::copyingImage, 0.0);

    auto reported = 0.0;
    PicobootFlashWriter writer (usb);
    const auto written = writer.write (static_cast<const uint8_t*> (image.getData()), image.getSize(),
                                       [&] (double fraction)
                                       {
                                           if (fraction < 1.0 && fraction - reported < progressStep)
                                               return;

                                           reported = fraction;
                                           host.reportStage (UpdateTexts::Stage::copyingImage, fraction);
                                       });

    // Whatever else went wrong, the device stays in its boot loader, its first sector erased.
    return written == PicobootFlashWriter::Outcome::rebooted      ? Outcome::rebooted
         : written == PicobootFlashWriter::Outcome::notWritable   ? Outcome::imageNotWritable
                                                                  : Outcome::stoppedShort;
}
