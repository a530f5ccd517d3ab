from typing import Sequence, final

__all__ = [
    "PyPlanner",
    "PyRewriteStatsTimings",
    "PyRewriteStats",
    "PyStatementRewriteSummary",
    "QuorvelRewriteError",
    "parse_policy_to_json",
    "validate_constraint_expression_py",
    "normalize_policy_sources_py",
    "normalize_policy_source_aliases_py",
    "normalize_policy_dimensions_py",
    "normalize_policy_dimension_aliases_py",
    "normalize_policy_dimension_queries_py",
    "resolution_to_python_py",
]

@final
class PyPlanner:
    """A policy planner: registered policies and a catalog snapshot, and the transforms that rewrite one
    SQL statement so that running it enforces the policies.

    A planner may be shared by threads: the state-changing methods (sync_catalog, register_policy_specs,
    register_aggregate_function_name, delete_policy) borrow it exclusively, the others share it, and a
    call that finds it borrowed the other way raises RuntimeError. Every call holds the interpreter lock for its
    whole duration, so threads do not transform in parallel: run planners in several processes for that.
    """

    def __init__(self) -> None: ...
    def transform_query(self, query: str) -> str:
        """Rewrites one statement under the registered policies, with the planner's dialect and default
        options. Returns the text unchanged when no policy is registered. Raises QuorvelRewriteError when
        the statement does not parse or cannot be rewritten soundly."""
    def register_policy_specs(self, policies_json: str) -> None:
        """Registers a JSON list of policies (keys: sources, required_sources, dimensions,
        dimension_aliases, dimension_queries, sink, sink_alias, source_aliases, constraint, on_fail,
        description; other keys are ignored). Raises ValueError for malformed JSON or a bad ON FAIL text
        (nothing registered) and QuorvelRewriteError for a policy that fails to compile or to validate
        against the synced catalog (the policies before it stay registered)."""
    def sync_catalog(self, catalog_json: str) -> None:
        """Replaces the catalog snapshot, the planner's default dialect and the aggregate registry.

        Keys read: dialect, default_schema, search_path, tables (each: columns, types, row_count),
        unique_columns, aggregate_functions; other keys are ignored. Dialect names: duckdb, postgres,
        postgresql, sqlite, clickhouse, datafusion, umbra, ansi, generic, generic_ansi (any case); any
        other name, or none, means DuckDB. Raises ValueError for malformed JSON."""
    def register_aggregate_function_name(
        self, name: str, schema: str | None = None, classification: str | None = None
    ) -> None:
        """Registers one aggregate function name of the host's engine (until the next sync_catalog)."""
    def delete_policy(
        self,
        sources: Sequence[str] | None = None,
        sink: str | None = None,
        constraint: str | None = None,
        on_fail: str | None = None,
        description: str | None = None,
    ) -> bool:
        """Deactivates the first active policy that matches every given field; returns whether one did."""
    def transform_registered(
        self,
        query: str,
        use_partial_push: bool = False,
        collect_stats: bool = False,
        dialect: str | None = None,
        ui_stream_endpoint: str | None = None,
        ui_update_mode: str | None = None,
    ) -> str:
        """Rewrites one statement under the registered policies with these options.

        dialect: duckdb, postgres, postgresql, sqlite, clickhouse, datafusion, umbra, ansi, generic or
        generic_ansi (any case); None or any other name means the planner's dialect (that of the synced
        catalog, DuckDB without one): a misspelt name such as 'pg' is read in that dialect, not as
        PostgreSQL. ui_update_mode: approval_only (default) or edited_rows. Raises ValueError for a bad
        ui_update_mode and QuorvelRewriteError when the statement cannot be rewritten soundly."""
    def last_rewrite_stats(self) -> PyRewriteStats:
        """The statistics and timings of the last transform run with collect_stats=True."""
    def last_ui_followup_sql(self) -> str | None:
        """Takes the follow-up UPDATE of the last edited-rows UI transform out of the planner (then None)."""
    def last_statement_rewrite_summary(self) -> PyStatementRewriteSummary:
        """The policy plans of the last transform that reached the planner, summed over its scopes."""
    # JSON reports of how a statement would be rewritten; they change nothing.
    def explain_rewrite_registered(self, query: str) -> str:
        """A JSON report of how the registered policies would rewrite the statement (read with the DuckDB
        grammar); a rewrite error is reported inside the JSON. Raises ValueError when it does not parse."""
    def policies_json(self) -> str:
        """The active policies as a JSON array of normalised records, in registration order."""
    def has_registered_policies(self) -> bool:
        """Whether any active policy is registered."""
    def explain_rewrite(self, query: str) -> str:
        """A JSON report describing the statement alone, without any policy (read with the DuckDB grammar)."""

@final
class PyRewriteStatsTimings:
    """Millisecond timings of the last transform that collected statistics."""

    @property
    def elapsed_parse_ms(self) -> float: ...
    @property
    def elapsed_analysis_ms(self) -> float: ...
    @property
    def elapsed_statement_tables_ms(self) -> float: ...
    @property
    def elapsed_scope_analysis_ms(self) -> float: ...
    @property
    def elapsed_candidate_lookup_ms(self) -> float: ...
    @property
    def elapsed_planning_ms(self) -> float: ...
    @property
    def elapsed_rewrite_ms(self) -> float: ...
    @property
    def elapsed_format_ms(self) -> float: ...
    @property
    def elapsed_total_ms(self) -> float: ...

@final
class PyRewriteStats:
    """Counters of the last transform that collected statistics."""

    @property
    def total_policies(self) -> int: ...
    @property
    def candidate_policies(self) -> int: ...
    @property
    def applicable_policies(self) -> int: ...
    @property
    def dominated_policies(self) -> int: ...
    @property
    def query_nodes(self) -> int: ...
    @property
    def select_scopes_analyzed(self) -> int: ...
    @property
    def ast_nodes_visited_analysis(self) -> int: ...
    @property
    def ast_nodes_visited_rewrite(self) -> int: ...
    @property
    def policy_constraints_parsed_during_rewrite(self) -> int: ...
    @property
    def timings(self) -> PyRewriteStatsTimings: ...

@final
class PyStatementRewriteSummary:
    """The policy plans of the last transform: scopes, policy counts and warnings."""

    @property
    def scope_count(self) -> int: ...
    @property
    def candidate_policies(self) -> int: ...
    @property
    def applicable_policies(self) -> int: ...
    @property
    def dominated_policies(self) -> int: ...
    @property
    def warnings(self) -> list[str]: ...

class QuorvelRewriteError(ValueError):
    """A statement or policy the planner refuses; kind names the class of error."""

    kind: str

def parse_policy_to_json(policy_text: str) -> str:
    """Parses policy text (SOURCES ... CONSTRAINT ... ON FAIL ...) into its normalised JSON record."""
def validate_constraint_expression_py(sql: str, label: str) -> None:
    """Raises QuorvelRewriteError when the text is not a valid policy constraint; label names it."""
def normalize_policy_sources_py(sources: Sequence[str]) -> list[str]:
    """The normalised source table names of a policy's source list."""
def normalize_policy_source_aliases_py(sources: Sequence[str]) -> dict[str, str]:
    """The alias-to-table map of a policy's source list."""
def normalize_policy_dimensions_py(dimensions: Sequence[str]) -> list[str]:
    """The normalised dimension table names of a policy's dimension list."""
def normalize_policy_dimension_aliases_py(dimensions: Sequence[str]) -> dict[str, str]:
    """The alias-to-table map of a policy's dimension list."""
def normalize_policy_dimension_queries_py(dimensions: Sequence[str]) -> dict[str, str]:
    """The alias-to-subquery map of a policy's dimension subqueries."""
def resolution_to_python_py(value: str) -> str:
    """The normalised text of an ON FAIL action (REMOVE, KILL, UDF f, RELATION UDF f, UI)."""
