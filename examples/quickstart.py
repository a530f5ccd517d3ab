"""A first look at veltrane: errors carry a machine-readable kind."""

import veltrane._quorvel as quorvel

print("module:", quorvel.__name__)
print("names:", ", ".join(quorvel.__all__))
print("QuorvelRewriteError is a ValueError:", issubclass(quorvel.QuorvelRewriteError, ValueError))
