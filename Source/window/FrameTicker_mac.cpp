/*
 * Runs a callback repeatedly at a fixed interval on macOS by holding a juce::TimedCallback behind
 * a pimpl. The callback is moved into that timer once, at construction, and start, stop and
 * isRunning pass straight through to it.
 */
#include "window/FrameTicker.h"

//==============================================================================
class FrameTicker::Pimpl
{
public:
    explicit Pimpl (std::function<void()> onTick) : ticks (std::move (onTick)) {}

    juce::TimedCallback ticks;
};

//==============================================================================
FrameTicker::FrameTicker (std::function<void()> onTick)
    : pimpl (std::make_unique<Pimpl> (std::move (onTick)))
{
}

FrameTicker::~FrameTicker() = default;

void FrameTicker::start (int intervalMs)
{
    pimpl->ticks.startTimer (intervalMs);
}

void FrameTicker::stop()
{
    pimpl->ticks.stopTimer();
}

bool FrameTicker::isRunning() const noexcept
{
    return pimpl->ticks.isTimerRunning();
}
