#pragma once

//==============================================================================
/**
    Descriptors 0, 1 and 2 of a program that its starter left closed (a cron line, a
    service, a script that closes its output with `>&-`).

    The next file that such a program opens gets the missing number: the firmware file on
    the boot drive would become standard output, and the progress text would be written into
    the image. Each program calls openMissing() first thing in main, before it opens anything.
*/
class StandardDescriptors final
{
public:
    /** Opens /dev/null onto each of descriptors 0, 1 and 2 that is not open. False when one
        stays closed (no /dev/null): the program must then end before it opens any file.
    */
    static bool openMissing();

    /** The exit status of a program that could not open them (EX_OSERR). */
    static constexpr int cannotOpenStatus = 71;

    StandardDescriptors() = delete;
};
