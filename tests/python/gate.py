"""A user element that holds a run inside its lattice until the test opens it: the tests of
what other threads may do while a run is under way."""
import threading

import Halvetra as hlv


class Gate(hlv.UserElement):
    def __init__(self):
        super().__init__(0.0)
        self.entered = threading.Event()
        self.open = threading.Event()

    def track(self, bunch):
        self.entered.set()
        self.open.wait(30)
