"""Policy enforcement on SQL: statements are rewritten so that running them
enforces the registered policies."""

import copyreg as _copyreg

from veltrane import _quorvel
from veltrane._quorvel import *  # noqa: F401,F403

__all__ = list(_quorvel.__all__)


def _rewrite_error(message, kind):
    error = _quorvel.QuorvelRewriteError(message)
    error.kind = kind
    return error


def _reduce_rewrite_error(error):
    # The exception class is named "_quorvel.QuorvelRewriteError", a module that
    # only exists inside this package, so pickle could not find it by name:
    # rebuild it here, with its message and kind, for hosts that pass errors
    # between processes.
    return _rewrite_error, (str(error), getattr(error, "kind", None))


_copyreg.pickle(_quorvel.QuorvelRewriteError, _reduce_rewrite_error)
