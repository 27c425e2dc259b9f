#pragma once

#include <csignal>

#include <sys/resource.h>

//==============================================================================
/**
    A drive that fills up, for copies onto a plain directory: while it lives, no file of
    this process grows past the size given to fillAt(), and a write beyond that fails
    (EFBIG) instead of raising a signal. The limit is the process's own, so keep the
    other threads from writing large files meanwhile.
*/
class FillingDrive final
{
public:
    FillingDrive()
    {
        getrlimit (RLIMIT_FSIZE, &original);
        previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    }

    ~FillingDrive()
    {
        setrlimit (RLIMIT_FSIZE, &original);
        std::signal (SIGXFSZ, previousHandler);
    }

    void fillAt (rlim_t bytes)
    {
        auto limit = original;
        limit.rlim_cur = bytes;
        setrlimit (RLIMIT_FSIZE, &limit);
    }

    FillingDrive (const FillingDrive&) = delete;
    FillingDrive& operator= (const FillingDrive&) = delete;

private:
    rlimit original {};
    void (*previousHandler) (int) = nullptr;
};
