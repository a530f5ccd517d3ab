from typing import Sequence

__all__: list[str]

class QuorvelRewriteError(ValueError):
    kind: str

def resolution_to_python_py(value: str) -> str: ...

