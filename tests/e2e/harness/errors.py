"""Errors raised by the end-to-end harness."""


class HarnessError(RuntimeError):
    """The test world could not be set up (a missing program, a daemon that died)."""
