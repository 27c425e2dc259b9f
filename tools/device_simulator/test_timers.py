#!/usr/bin/python3
"""The simulator's timers: every action that falls due runs once, however the clock moves while
the due ones are picked out."""

import os
import sys
import threading
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_simulator  # noqa: E402


def simulator_with_timers(deadlines):
    simulator = device_simulator.DeviceSimulator.__new__(device_simulator.DeviceSimulator)
    simulator.lock = threading.RLock()
    simulator.timers = [(when, name) for name, when in deadlines.items()]
    return simulator


class Timers(unittest.TestCase):
    def test_each_action_is_taken_once_while_the_clock_moves_on(self):
        # The clock moves on by 1 ms at every reading, and the deadlines lie 0.3 ms apart, so that
        # one of them falls between any two readings: each must still come out once, in order.
        deadlines = {"timer %d" % n: 10.0005 + n * 0.0003 for n in range(40)}
        deadlines["later"] = 99.0
        simulator = simulator_with_timers(deadlines)
        readings = (10.0 + n * 0.001 for n in range(100000))
        taken = []
        with mock.patch.object(device_simulator.time, "monotonic", lambda: next(readings)):
            for _ in range(40):
                taken += simulator.take_due_timers()
        self.assertEqual(taken, ["timer %d" % n for n in range(40)])
        self.assertEqual([action for _, action in simulator.timers], ["later"])

if __name__ == "__main__":
    unittest.main()
