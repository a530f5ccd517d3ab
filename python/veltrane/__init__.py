"""Policy enforcement on SQL: statements are rewritten so that running them
enforces the registered policies."""

from veltrane import _quorvel
from veltrane._quorvel import *  # noqa: F401,F403

__all__ = list(_quorvel.__all__)
