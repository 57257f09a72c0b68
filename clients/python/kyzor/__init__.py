"""kyzor: call the functions that a VELTRA session serves through
libkyzor_in_veltra, with numpy arrays in and out.

    import kyzor, numpy as np
    client = kyzor.Client("http://127.0.0.1:9910", format="protobuf")
    square, = client.call("demo", "magic", 4)
    total, = client.call("demo", "add", square, np.ones((4, 4)))

See Client for the call, and the README for how Python values map to host
arrays.
"""

from ._client import Client
from ._errors import Busy, HostError, ProtocolError, Refused, StackFrame
from ._values import Cell, InexactWarning, Sparse, StructArray, squeeze

__version__ = "1.0.0"
__all__ = ["Client", "HostError", "Refused", "Busy", "ProtocolError", "StackFrame",
           "Cell", "StructArray", "Sparse", "squeeze", "InexactWarning"]
