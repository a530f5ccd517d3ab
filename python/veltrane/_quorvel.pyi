from typing import Sequence

__all__: list[str]

class QuorvelRewriteError(ValueError):
    kind: str
