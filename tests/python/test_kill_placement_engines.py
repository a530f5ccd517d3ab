"""Where a KILL check stands, on every engine: each row or group carries
whether it passes to where the statement's result is formed, and the kill
fires there, exactly when a failing row (or group) reaches the result or is
skipped by its OFFSET; the statement's own conditions (EXISTS, IN, a scalar
subquery, HAVING) choose the rows first and are never read again in a guard.

orders.amount > 100 fails for order 2 alone (customer b, region US);
sum(orders.amount) > 100 for customer b alone. The second database differs
from the first in the failing row's amount only, which leaves every
condition below as it is: the outcome must not change."""

import json
import re

import pytest

from engines import CLICKHOUSE_KILL, is_kill_error
from test_kill_windows_engines import COLUMNS, ENGINES, ROWS, outcome, session_for

veltrane = pytest.importorskip("veltrane")

OTHER = [r if r[0] != 2 else (2, "b", 0, "US") for r in ROWS]
# marks.mid names every order but 2
MARKS = (["mid"], [(1,), (3,), (4,), (5,), (6,)])

ROW_KILL = "orders.amount > 100"
GROUP_KILL = "sum(orders.amount) > 100"
ON_SCAN = ("postgres",)
# ClickHouse's correlated count over no rows is NULL, not 0
NULL_COUNT = ("clickhouse",)

# (name, constraint, query, engines that lack its form, whether a failing
# row or group reaches the result)
CASES = [
    # the statement's own groups: a row is judged in the group it reaches
    ("exists_drops_the_failing_row", ROW_KILL, "SELECT region, count(*) AS n FROM orders WHERE EXISTS "
     "(SELECT 1 FROM marks WHERE marks.mid = orders.id) GROUP BY region", (), False),
    ("not_exists_keeps_the_failing_row", ROW_KILL, "SELECT region, count(*) AS n FROM orders WHERE NOT EXISTS "
     "(SELECT 1 FROM marks WHERE marks.mid = orders.id + 10) GROUP BY region", (), True),
    ("in_drops_the_failing_row", ROW_KILL, "SELECT region, count(*) AS n FROM orders WHERE orders.id IN "
     "(SELECT mid FROM marks) GROUP BY region", (), False),
    ("scalar_subquery_drops_the_failing_row", ROW_KILL, "SELECT customer, sum(amount) AS s FROM orders WHERE "
     "orders.amount > (SELECT min(mid) FROM marks) * 10 GROUP BY customer", (), False),
    ("global_aggregate_over_exists", ROW_KILL, "SELECT count(*) AS n FROM orders WHERE EXISTS (SELECT 1 FROM marks "
     "WHERE marks.mid = orders.id)", (), False),
    ("having_drops_the_failing_rows_group", ROW_KILL, "SELECT region, count(*) AS n FROM orders GROUP BY region "
     "HAVING min(amount) > 100", (), False),
    ("having_keeps_the_failing_rows_group", ROW_KILL, "SELECT region, count(*) AS n FROM orders GROUP BY region "
     "HAVING count(*) > 2", (), True),
    ("limit_leaves_out_the_failing_rows_group", ROW_KILL, "SELECT region, count(*) AS n FROM orders "
     "WHERE EXISTS (SELECT 1 FROM marks WHERE marks.mid = orders.id + 1) GROUP BY region ORDER BY region LIMIT 1",
     (), False),
    ("limit_chooses_the_failing_rows_group", ROW_KILL, "SELECT region, count(*) AS n FROM orders GROUP BY region "
     "ORDER BY region DESC LIMIT 1", (), True),
    ("offset_skips_the_failing_rows_group", ROW_KILL, "SELECT region, count(*) AS n FROM orders GROUP BY region "
     "ORDER BY region DESC LIMIT 1 OFFSET 1", (), True),
    # groups that windows read: each group is judged as it is formed, after
    # the conditions and HAVING that choose it, before the windows read it
    ("windowed_groups_exists_drops_the_failing_row", ROW_KILL, "SELECT region, count(*) AS n, sum(count(*)) "
     "OVER () AS t FROM orders WHERE EXISTS (SELECT 1 FROM marks WHERE marks.mid = orders.id) GROUP BY region",
     (), False),
    ("windowed_groups_keep_the_failing_row", ROW_KILL, "SELECT region, count(*) AS n, rank() OVER "
     "(ORDER BY count(*)) AS r FROM orders GROUP BY region", (), True),
    ("windowed_groups_having_drops_the_failing_rows_group", ROW_KILL, "SELECT region, count(*) AS n, "
     "sum(count(*)) OVER () AS t FROM orders GROUP BY region HAVING min(amount) > 100", (), False),
    ("windowed_groups_scalar_condition_drops_the_failing_row", ROW_KILL, "SELECT customer, sum(amount) AS s, "
     "row_number() OVER (ORDER BY customer) AS r FROM orders WHERE orders.amount > (SELECT min(mid) FROM marks) "
     "* 10 GROUP BY customer", (), False),
    ("windowed_groups_of_a_derived_table_read_by_a_filter", ROW_KILL, "SELECT d.region, d.t FROM (SELECT region, "
     "count(*) AS n, sum(count(*)) OVER () AS t FROM orders GROUP BY region) AS d WHERE d.region = 'EU'", (),
     True),
    # under a limit too: the windows read the groups the limit leaves out
    ("windowed_groups_limit_leaves_out_the_failing_rows_group", ROW_KILL, "SELECT region, count(*) AS n, "
     "sum(count(*)) OVER () AS t FROM orders GROUP BY region ORDER BY region LIMIT 1", (), True),
    ("windowed_groups_limit_exists_drops_the_failing_row", ROW_KILL, "SELECT region, count(*) AS n, rank() OVER "
     "(ORDER BY region) AS r FROM orders WHERE EXISTS (SELECT 1 FROM marks WHERE marks.mid = orders.id) "
     "GROUP BY region ORDER BY region DESC LIMIT 1", (), False),
    ("windowed_groups_offset", ROW_KILL, "SELECT customer, sum(amount) AS s, row_number() OVER (ORDER BY customer) "
     "AS r FROM orders GROUP BY customer ORDER BY customer LIMIT 1 OFFSET 2", (), True),
    ("windowed_groups_limit_having_drops_the_failing_rows_group", ROW_KILL, "SELECT region, count(*) AS n, "
     "sum(count(*)) OVER () AS t FROM orders GROUP BY region HAVING min(amount) > 100 ORDER BY 1 LIMIT 1", (),
     False),
    ("windowed_failing_group", GROUP_KILL, "SELECT customer, sum(amount) AS s, rank() OVER (ORDER BY sum(amount)) "
     "AS r FROM orders GROUP BY customer ORDER BY customer LIMIT 2", (), True),
    ("windowed_groups_having_drops_the_failing_group", GROUP_KILL, "SELECT customer, sum(amount) AS s, rank() "
     "OVER (ORDER BY sum(amount)) AS r FROM orders GROUP BY customer HAVING sum(amount) > 50", (), False),
    # SELECT DISTINCT under a limit: the rows (groups) of the chosen outputs
    ("distinct_limit_leaves_out_the_failing_row", ROW_KILL, "SELECT DISTINCT region FROM orders "
     "WHERE id IN (1, 2, 3) ORDER BY region LIMIT 1", (), False),
    ("distinct_limit_chooses_the_failing_row", ROW_KILL, "SELECT DISTINCT region FROM orders "
     "WHERE id IN (1, 2, 3) ORDER BY region DESC LIMIT 1", (), True),
    ("distinct_limit_chooses_a_passing_twin_of_the_failing_row", ROW_KILL, "SELECT DISTINCT region FROM orders "
     "ORDER BY region DESC LIMIT 1", (), True),
    ("distinct_ordered_by_amount", ROW_KILL, "SELECT DISTINCT id, amount FROM orders WHERE id IN (1, 2, 3) "
     "ORDER BY amount DESC LIMIT 2", (), False),
    ("distinct_offset_skips_the_failing_row", ROW_KILL, "SELECT DISTINCT id, amount FROM orders "
     "WHERE id IN (1, 2, 3) ORDER BY amount DESC LIMIT 1 OFFSET 2", (), True),
    ("distinct_groups_limit_leaves_out_the_failing_group", GROUP_KILL, "SELECT DISTINCT customer, sum(amount) AS s "
     "FROM orders GROUP BY customer ORDER BY 1, 2 LIMIT 1", (), False),
    ("distinct_groups_limit_chooses_the_failing_group", GROUP_KILL, "SELECT DISTINCT customer, sum(amount) AS s "
     "FROM orders GROUP BY customer ORDER BY 1, 2 LIMIT 2", (), True),
    ("distinct_groups_of_a_derived_table", GROUP_KILL, "SELECT DISTINCT d.customer AS k, sum(d.amount) AS s FROM "
     "(SELECT customer, amount FROM orders) AS d GROUP BY d.customer ORDER BY 1, 2 LIMIT 1", (), False),
    ("distinct_groups_of_a_derived_table_chosen", GROUP_KILL, "SELECT DISTINCT d.customer AS k, sum(d.amount) AS s "
     "FROM (SELECT customer, amount FROM orders) AS d GROUP BY d.customer ORDER BY 1, 2 LIMIT 3", (), True),
    ("distinct_rows_of_groups_limit", ROW_KILL, "SELECT DISTINCT region, count(*) AS n FROM orders GROUP BY region "
     "ORDER BY 1 LIMIT 1", (), False),
    # rows checked where they are read, after the conditions over queries
    # that drop them (under a limit, in a CTE's groups)
    ("distinct_limit_scalar_condition_drops_the_failing_row", ROW_KILL, "SELECT DISTINCT region FROM orders WHERE "
     "(SELECT count(*) FROM marks WHERE marks.mid = orders.id) > 0 ORDER BY region LIMIT 5", (), False),
    ("distinct_limit_scalar_condition_keeps_the_failing_row", ROW_KILL, "SELECT DISTINCT region FROM orders WHERE "
     "(SELECT count(*) FROM marks WHERE marks.mid = orders.id) = 0 ORDER BY region LIMIT 5", NULL_COUNT, True),
    ("distinct_limit_exists_drops_the_failing_row", ROW_KILL, "SELECT DISTINCT region FROM orders WHERE EXISTS "
     "(SELECT 1 FROM marks WHERE marks.mid = orders.id) ORDER BY region LIMIT 5", (), False),
    ("distinct_limit_not_exists_keeps_the_failing_row", ROW_KILL, "SELECT DISTINCT region FROM orders WHERE NOT "
     "EXISTS (SELECT 1 FROM marks WHERE marks.mid = orders.id) ORDER BY region LIMIT 5", (), True),
    ("distinct_limit_in_leaves_out_the_failing_rows_output", ROW_KILL, "SELECT DISTINCT region FROM orders WHERE "
     "orders.id IN (SELECT mid + 1 FROM marks) ORDER BY region LIMIT 1", (), False),
    ("distinct_offset_in_skips_the_failing_rows_output", ROW_KILL, "SELECT DISTINCT region FROM orders WHERE "
     "orders.id IN (SELECT mid + 1 FROM marks) ORDER BY region DESC LIMIT 1 OFFSET 1", (), True),
    ("distinct_limit_own_table_counted_again", ROW_KILL, "SELECT DISTINCT o1.customer FROM orders AS o1 WHERE "
     "(SELECT count(*) FROM orders WHERE orders.region = o1.region AND orders.amount > 50) > 2 "
     "ORDER BY o1.customer LIMIT 2", (), False),
    ("distinct_limit_own_table_counted_again_chooses_the_failing_row", ROW_KILL, "SELECT DISTINCT o1.customer "
     "FROM orders AS o1 WHERE (SELECT count(*) FROM orders WHERE orders.region = o1.region AND orders.amount > 50) "
     "> 1 ORDER BY o1.customer LIMIT 2", (), True),
    ("cte_groups_in_drops_the_failing_row", ROW_KILL, "WITH c AS (SELECT customer, sum(amount) AS s FROM orders "
     "WHERE orders.id IN (SELECT mid FROM marks) AND orders.amount > 0 GROUP BY customer) SELECT customer, s FROM c",
     (), False),
    ("cte_groups_not_in_keeps_the_failing_row", ROW_KILL, "WITH c AS (SELECT customer, sum(amount) AS s FROM orders "
     "WHERE orders.id NOT IN (SELECT mid FROM marks) GROUP BY customer) SELECT customer, s FROM c", (), True),
    # a CTE's or derived table's own groups: a row is judged in its group,
    # after the body's conditions and HAVING have chosen the groups
    ("cte_groups_having_drops_the_failing_rows_group", ROW_KILL, "WITH c AS (SELECT customer, sum(amount) AS s "
     "FROM orders GROUP BY customer HAVING sum(amount) > 100) SELECT customer, s FROM c", (), False),
    ("cte_groups_having_keeps_the_failing_rows_group", ROW_KILL, "WITH c AS (SELECT region, count(*) AS n "
     "FROM orders GROUP BY region HAVING count(*) > 2) SELECT region, n FROM c", (), True),
    ("derived_table_groups_scalar_condition_drops_the_failing_row", ROW_KILL, "SELECT d.customer, d.s FROM "
     "(SELECT customer, sum(amount) AS s FROM orders WHERE orders.amount > (SELECT min(mid) FROM marks) * 10 "
     "GROUP BY customer) AS d", (), False),
    ("derived_table_groups_in_keeps_the_failing_row", ROW_KILL, "SELECT d.region, d.n FROM (SELECT region, "
     "count(*) AS n FROM orders WHERE orders.id IN (SELECT mid + 1 FROM marks) GROUP BY region) AS d", (), True),
    ("cte_groups_joined_between_scalars_drop_the_failing_row", ROW_KILL, "WITH c AS (SELECT orders.customer, "
     "sum(orders.amount) AS s FROM orders, marks WHERE marks.mid = orders.id AND orders.amount BETWEEN "
     "(SELECT min(mid) FROM marks) * 20 AND (SELECT max(mid) FROM marks) * 100 GROUP BY orders.customer) "
     "SELECT count(*) AS n FROM c", (), False),
    # the rows a subquery reads: judged where they decide the subquery's
    # result (its WHERE has chosen them), correlated or not. PostgreSQL keeps
    # its semi and anti joins by checking the rows where the subquery's table
    # is scanned, so there a row the scan reads is judged (ON_SCAN below).
    ("correlated_exists_matches_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE EXISTS "
     "(SELECT * FROM orders WHERE orders.id = marks.mid + 1)", (), True),
    ("correlated_exists_passes_over_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE EXISTS "
     "(SELECT * FROM orders WHERE orders.id = marks.mid AND orders.region <> 'x')", ON_SCAN, False),
    ("correlated_not_exists_matches_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE NOT EXISTS "
     "(SELECT orders.id FROM orders WHERE orders.id = marks.mid + 1)", (), True),
    ("correlated_not_exists_passes_over_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE NOT EXISTS "
     "(SELECT 1 FROM orders WHERE orders.id = marks.mid AND orders.region = 'EU')", (), False),
    ("exists_drops_the_failing_row_in_its_where", ROW_KILL, "SELECT mid FROM marks WHERE EXISTS "
     "(SELECT * FROM orders WHERE orders.id > 2)", (), False),
    ("exists_keeps_the_failing_row_in_its_where", ROW_KILL, "SELECT mid FROM marks WHERE NOT EXISTS "
     "(SELECT * FROM orders WHERE orders.id < 3)", ON_SCAN, True),
    ("correlated_in_passes_over_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE mid IN "
     "(SELECT id FROM orders WHERE orders.id = marks.mid)", ("clickhouse",), False),
    ("in_drops_the_failing_row_in_its_where", ROW_KILL, "SELECT mid FROM marks WHERE mid IN "
     "(SELECT id FROM orders WHERE orders.id <> 2)", (), False),
    ("in_reads_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE mid IN (SELECT id FROM orders)", (), True),
    ("correlated_scalar_passes_over_the_failing_row", ROW_KILL, "SELECT mid, (SELECT max(orders.id) FROM orders "
     "WHERE orders.id = marks.mid) AS m FROM marks", (), False),
    ("correlated_scalar_matches_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE mid < "
     "(SELECT count(*) FROM orders WHERE orders.id = marks.mid + 1) + 5", (), True),
    ("scalar_drops_the_failing_row_in_its_where", ROW_KILL, "SELECT mid FROM marks WHERE mid < "
     "(SELECT count(*) FROM orders WHERE orders.id > 2)", (), False),
]

# The table read through a CTE or a derived table whose body reads it alone:
# each row's verdict goes out with it to the statement's SELECT, whose own
# conditions, groups, DISTINCT and LIMIT choose the rows first.
THROUGH_BODIES = [
    ("cte_reader_drops_the_failing_row", "WITH c AS (SELECT * FROM orders) SELECT id FROM c WHERE c.customer <> 'b'",
     False),
    ("cte_reader_keeps_the_failing_row", "WITH c AS (SELECT * FROM orders) SELECT id FROM c WHERE c.region = 'US'",
     True),
    ("derived_table_reader_drops_the_failing_row", "SELECT d.id FROM (SELECT id, customer FROM orders) AS d "
     "WHERE d.customer <> 'b'", False),
    ("derived_table_reader_keeps_the_failing_row", "SELECT d.id FROM (SELECT id, customer FROM orders "
     "WHERE region = 'US') AS d", True),
    ("cte_chain_drops_the_failing_row", "WITH c AS (SELECT * FROM orders), e AS (SELECT id, customer FROM c "
     "WHERE id < 5) SELECT id FROM e WHERE customer <> 'b'", False),
    ("derived_tables_nested_drop_the_failing_row", "SELECT w.id FROM (SELECT d.id FROM (SELECT id, customer "
     "FROM orders) AS d WHERE d.customer <> 'b') AS w", False),
    ("cte_limit_leaves_out_the_failing_row", "WITH c AS (SELECT * FROM orders) SELECT id FROM c "
     "ORDER BY id DESC LIMIT 2", False),
    ("cte_offset_skips_the_failing_row", "WITH c AS (SELECT * FROM orders) SELECT id FROM c "
     "ORDER BY id LIMIT 2 OFFSET 2", True),
    ("cte_distinct_limit_leaves_out_the_failing_row", "WITH c AS (SELECT * FROM orders) SELECT DISTINCT region "
     "FROM c ORDER BY region LIMIT 1", False),
    ("cte_groups_drop_the_failing_row", "WITH c AS (SELECT * FROM orders) SELECT region, count(*) AS n FROM c "
     "WHERE c.id <> 2 GROUP BY region", False),
    ("cte_having_keeps_the_failing_rows_group", "WITH c AS (SELECT * FROM orders) SELECT region, count(*) AS n "
     "FROM c GROUP BY region HAVING count(*) > 2", True),
    ("derived_table_left_joined_drops_the_failing_row", "SELECT d.id, marks.mid FROM (SELECT id FROM orders) AS d "
     "LEFT JOIN marks ON marks.mid = d.id WHERE d.id > 2", False),
    ("cte_under_exists_drops_the_failing_row", "WITH c AS (SELECT * FROM orders) SELECT id FROM c WHERE EXISTS "
     "(SELECT 1 FROM marks WHERE marks.mid = c.id)", False),
]
CASES += [(name, ROW_KILL, sql, (), holds) for name, sql, holds in THROUGH_BODIES]
# wrapped whole in SELECT * FROM (...): the wrapped query's rows are the
# result, its limit, groups and EXISTS choose them as in the flat form
CASES += [(f"{name}_wrapped", ROW_KILL, f"SELECT * FROM ({sql}) AS ww", (), holds)
          for name, sql, holds in THROUGH_BODIES]

# A CTE whose body joins the table to another keeps its check in the body;
# read once, it is on PostgreSQL the derived table it stands for (see
# test_postgres_plans_a_kill_checked_cte_read_once_as_written below).
CTE_BODIES_READ_ONCE = [
    ("cte_read_once_by_a_later_cte_keeps_the_failing_row", "WITH c AS (SELECT DISTINCT orders.customer, "
     "orders.region FROM orders, marks WHERE marks.mid = orders.id + 1), r AS (SELECT c.region, count(*) AS n "
     "FROM c GROUP BY c.region) SELECT region, n FROM r", True),
    ("cte_read_once_by_a_later_cte_drops_the_failing_row", "WITH c AS (SELECT DISTINCT orders.customer, "
     "orders.region FROM orders, marks WHERE orders.id > 2 AND marks.mid = orders.id + 1), r AS (SELECT c.region, "
     "count(*) AS n FROM c GROUP BY c.region) SELECT region, n FROM r", False),
    ("cte_with_column_list_read_once", "WITH c(k, r) AS (SELECT orders.customer, orders.region FROM orders "
     "JOIN marks ON marks.mid = orders.id + 1) SELECT x.r, count(*) AS n FROM c AS x GROUP BY x.r", True),
    ("cte_with_column_list_read_once_drops_the_failing_row", "WITH c(k, r) AS (SELECT orders.customer, "
     "orders.region FROM orders JOIN marks ON marks.mid = orders.id + 1 WHERE orders.region = 'EU') "
     "SELECT x.r, count(*) AS n FROM c AS x GROUP BY x.r", False),
    ("cte_groups_read_once", "WITH c AS (SELECT orders.region, sum(orders.amount) AS s FROM orders, marks "
     "WHERE marks.mid = orders.id + 1 GROUP BY orders.region) SELECT region, s FROM c", True),
    ("cte_groups_read_once_drop_the_failing_row", "WITH c AS (SELECT orders.region, sum(orders.amount) AS s "
     "FROM orders, marks WHERE orders.customer <> 'b' AND marks.mid = orders.id GROUP BY orders.region) "
     "SELECT region, s FROM c", False),
    ("cte_read_once_in_an_in_subquery_keeps_the_failing_row", "WITH c AS (SELECT orders.id FROM orders, marks "
     "WHERE marks.mid = orders.id + 1) SELECT mid FROM marks WHERE mid IN (SELECT id + 1 FROM c)", True),
    ("cte_read_twice_keeps_the_failing_row", "WITH c AS (SELECT orders.id FROM orders, marks "
     "WHERE marks.mid = orders.id + 1) SELECT a.id FROM c AS a JOIN c AS b ON b.id = a.id", True),
]
CASES += [(name, ROW_KILL, sql, (), holds) for name, sql, holds in CTE_BODIES_READ_ONCE]

# The table read a second time, through a derived table (a CTE, in the CTE
# form) beside the SELECT's own read of it: the rows of both reads reach the
# same groups, and the groups judge them there, never one by one where the
# derived table reads them. `{d}` is the derived table's read.
COUNT_KILL = "count(*) >= 3"
SECOND_READS = [
    ("second_read_groups_pass", GROUP_KILL, "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT max(o2.id) AS m FROM {d} JOIN orders AS o2 ON o2.id = d.id", False),
    ("second_read_group_fails", GROUP_KILL, "SELECT id, amount FROM orders",
     "SELECT o2.region, max(o2.id) AS m FROM {d} JOIN orders AS o2 ON o2.id = d.id WHERE d.id <= 3 "
     "GROUP BY o2.region", True),
    ("second_read_counted_rows_pass", COUNT_KILL, "SELECT id FROM orders WHERE region = 'US'",
     "SELECT max(o2.amount) AS m, count(*) AS n FROM {d} CROSS JOIN orders AS o2 WHERE o2.id <= 1", False),
    ("second_read_counted_rows_fail", COUNT_KILL, "SELECT id FROM orders WHERE region = 'US'",
     "SELECT max(o2.amount) AS m FROM {d} CROSS JOIN orders AS o2 WHERE o2.id <= 1 AND d.id <= 4", True),
]

# The table beside an outer join under a LIMIT or DISTINCT: where the join
# pads only the other table, each row's verdict goes with it to the rows the
# limit chooses; where it pads the policed table under DISTINCT, the check
# stays where the table is read, and the padding passes. marks holds every
# id but 2.
OUTER_JOINS = [
    ("left_join_limit_leaves_out_the_failing_row", "SELECT orders.id, marks.mid FROM orders LEFT JOIN marks "
     "ON marks.mid = orders.id ORDER BY 1 DESC LIMIT 2", (), False),
    ("left_join_limit_chooses_the_failing_row", "SELECT orders.id, marks.mid FROM orders LEFT JOIN marks "
     "ON marks.mid = orders.id ORDER BY 1 LIMIT 2", (), True),
    ("left_join_offset_skips_the_failing_row", "SELECT orders.id FROM orders LEFT JOIN marks "
     "ON marks.mid = orders.id ORDER BY 1 LIMIT 2 OFFSET 2", (), True),
    ("left_join_offset_past_the_failing_row", "SELECT orders.id FROM orders LEFT JOIN marks "
     "ON marks.mid = orders.id ORDER BY 1 DESC LIMIT 2 OFFSET 1", (), False),
    ("left_join_distinct_limit_leaves_out_the_failing_row", "SELECT DISTINCT orders.region FROM orders "
     "LEFT JOIN marks ON marks.mid = orders.id ORDER BY 1 LIMIT 1", (), False),
    ("left_join_distinct_limit_chooses_the_failing_row", "SELECT DISTINCT orders.region FROM orders "
     "LEFT JOIN marks ON marks.mid = orders.id ORDER BY 1 DESC LIMIT 1", (), True),
    ("left_join_groups_limit_leave_out_the_failing_rows_group", "SELECT orders.region, count(marks.mid) AS n "
     "FROM orders LEFT JOIN marks ON marks.mid = orders.id GROUP BY orders.region ORDER BY 1 LIMIT 1", (), False),
    ("right_join_limit_leaves_out_the_failing_row", "SELECT orders.id FROM marks RIGHT JOIN orders "
     "ON marks.mid = orders.id ORDER BY 1 DESC LIMIT 2", (), False),
    ("right_join_distinct_limit_chooses_the_failing_row", "SELECT DISTINCT orders.region FROM marks "
     "RIGHT JOIN orders ON marks.mid = orders.id ORDER BY 1 DESC LIMIT 1", (), True),
    ("padded_side_limit_joins_the_failing_row", "SELECT marks.mid, orders.amount FROM marks LEFT JOIN "
     "orders ON orders.id = marks.mid + 1 ORDER BY 1 LIMIT 1", (), True),
]
CASES += [(name, ROW_KILL, sql, lacks, holds) for name, sql, lacks, holds in OUTER_JOINS]
# The policed table on the side an outer join pads, read as a plain table:
# each row's verdict goes with it to the rows the limit chooses, and a
# padded row, which has no row of the table, passes. marks.mid + 1 names
# order 2 for mark 1 and no order for mark 6; FULL JOIN leaves orders 1 and
# 3 without a mark.
PADDED = [
    ("padded_limit_leaves_out_the_failing_row", "SELECT marks.mid, orders.amount FROM marks LEFT JOIN orders "
     "ON orders.id = marks.mid + 1 ORDER BY 1 DESC LIMIT 1", False),
    ("padded_aliased_limit_leaves_out_the_failing_row", "SELECT m.mid, o.region FROM marks AS m LEFT JOIN "
     "orders AS o ON o.id = m.mid + 1 ORDER BY 1 DESC LIMIT 3", False),
    ("padded_quoted_alias_limit_leaves_out_the_failing_row", "SELECT m.mid, \"Ord\".region FROM marks AS m "
     "LEFT JOIN orders AS \"Ord\" ON \"Ord\".id = m.mid + 1 ORDER BY 1 DESC LIMIT 3", False),
    ("padded_offset_skips_the_failing_row", "SELECT m.mid FROM marks AS m LEFT JOIN orders AS o "
     "ON o.id = m.mid + 1 ORDER BY 1 LIMIT 2 OFFSET 1", True),
    ("padded_offset_past_the_failing_row", "SELECT m.mid, o.id FROM marks AS m LEFT JOIN orders AS o "
     "ON o.id = m.mid + 1 ORDER BY 1 DESC LIMIT 2 OFFSET 1", False),
    ("padded_condition_keeps_the_failing_row", "SELECT marks.mid, orders.id FROM marks LEFT JOIN orders "
     "ON orders.id = marks.mid + 1 WHERE orders.region IS NULL OR orders.region = 'US' ORDER BY 1 LIMIT 1", True),
    ("padded_by_right_join_limit_leaves_out_the_failing_row", "SELECT m.mid, o.amount FROM orders AS o "
     "RIGHT JOIN marks AS m ON o.id = m.mid + 1 ORDER BY 1 DESC LIMIT 2", False),
    ("padded_by_right_join_limit_chooses_the_failing_row", "SELECT m.mid, o.amount FROM orders AS o "
     "RIGHT JOIN marks AS m ON o.id = m.mid + 1 ORDER BY 1 LIMIT 1", True),
    ("padded_by_full_join_limit_leaves_out_the_failing_row", "SELECT m.mid, o.id FROM marks AS m FULL JOIN "
     "orders AS o ON o.id = m.mid + 1 ORDER BY coalesce(m.mid, 100 + o.id) DESC LIMIT 3", False),
    ("padded_by_full_join_limit_chooses_the_failing_row", "SELECT m.mid, o.id FROM marks AS m FULL JOIN "
     "orders AS o ON o.id = m.mid + 1 ORDER BY coalesce(m.mid, 100 + o.id) LIMIT 1", True),
]


def padded_read_forms(flat):
    """The statement flat, wrapped, and with its read of orders made a CTE's
    (the CTE form) or a derived table's: each read's rows bring their
    verdicts to the rows the limit chooses alike."""
    def read_through(relation):
        return flat.replace("orders AS ", f"{relation} AS ").replace("orders ON", f"{relation} AS orders ON")
    return [("", flat), ("_wrapped", f"SELECT * FROM ({flat}) AS ww"),
            ("_cte", "WITH r AS (SELECT * FROM orders) " + read_through("r")),
            ("_derived", read_through("(SELECT * FROM orders)"))]


CASES += [(f"{name}{form}", ROW_KILL, sql, (), holds) for name, flat, holds in PADDED
          for form, sql in padded_read_forms(flat)]

# A per-row KILL over a second read: the derived table's rows and the
# SELECT's own read reach the same output rows, and both are judged there.
ROW_SECOND_READS = [
    ("row_second_read_drops_the_failing_row", ROW_KILL, "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT d.id, o2.id AS j FROM {d} JOIN orders AS o2 ON o2.id = d.id WHERE d.id > 2", False),
    ("row_second_read_keeps_the_failing_row", ROW_KILL, "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT d.id FROM {d} JOIN orders AS o2 ON o2.id = d.id + 1", True),
    ("row_second_read_own_read_fails", ROW_KILL, "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT d.id FROM {d} JOIN orders AS o2 ON o2.id = d.id - 2", True),
    ("row_second_read_distinct_limit_leaves_out_the_failing_row", ROW_KILL,
     "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT DISTINCT o2.region FROM {d} CROSS JOIN orders AS o2 WHERE d.id > 2 ORDER BY 1 LIMIT 1", False),
    ("row_second_read_distinct_limit_chooses_the_failing_row", ROW_KILL,
     "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT DISTINCT o2.region FROM {d} CROSS JOIN orders AS o2 WHERE d.id > 2 ORDER BY 1 DESC LIMIT 1", True),
    ("row_second_read_limit_leaves_out_the_failing_rows", ROW_KILL, "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT d.id, o2.id AS j FROM {d} CROSS JOIN orders AS o2 ORDER BY 1 DESC, 2 DESC LIMIT 3", False),
    ("row_second_read_limit_chooses_the_failing_row", ROW_KILL, "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT d.id, o2.id AS j FROM {d} CROSS JOIN orders AS o2 ORDER BY 1 DESC, 2 DESC LIMIT 5", True),
    ("row_second_read_offset_skips_the_failing_row", ROW_KILL, "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT d.id, o2.id AS j FROM {d} CROSS JOIN orders AS o2 ORDER BY 1, 2 LIMIT 2 OFFSET 1", True),
    ("row_second_read_offset_past_the_failing_rows", ROW_KILL, "SELECT id, amount FROM orders WHERE region = 'US'",
     "SELECT d.id, o2.id AS j FROM {d} CROSS JOIN orders AS o2 WHERE o2.id > 2 ORDER BY 1 DESC, 2 LIMIT 2 OFFSET 1",
     False),
]


# The statement's own SELECT, neither grouped nor limited: its rows are the
# result, and each is judged as its columns are computed, after the
# conditions over queries that keep it (which the check does not repeat).
# A scalar subquery judges its rows (its group) in the value it returns,
# after its own conditions and HAVING. Each query stands flat, as a CTE read
# whole and wrapped whole.
RESULT_ROWS = [
    ("rows_in_drops_the_failing_row", ROW_KILL, "SELECT id, region FROM orders WHERE orders.id IN "
     "(SELECT mid FROM marks)", False),
    ("rows_in_keeps_the_failing_row", ROW_KILL, "SELECT id, region FROM orders WHERE orders.id IN "
     "(SELECT mid + 1 FROM marks)", True),
    ("rows_exists_drops_the_failing_row", ROW_KILL, "SELECT id FROM orders WHERE EXISTS (SELECT 1 FROM marks "
     "WHERE marks.mid = orders.id) ORDER BY id", False),
    ("rows_not_exists_keeps_the_failing_row", ROW_KILL, "SELECT id FROM orders WHERE NOT EXISTS (SELECT 1 FROM marks "
     "WHERE marks.mid = orders.id)", True),
    ("rows_scalar_drops_the_failing_row", ROW_KILL, "SELECT customer, amount FROM orders WHERE orders.amount > "
     "(SELECT min(mid) FROM marks) * 10 ORDER BY amount DESC", False),
    ("rows_joined_in_drops_the_failing_row", ROW_KILL, "SELECT orders.id, marks.mid FROM orders, marks WHERE "
     "marks.mid = orders.id + 1 AND orders.region IN (SELECT region FROM orders AS o2 WHERE o2.id = 1)", False),
    ("rows_sorted_by_position_in_keeps_the_failing_row", ROW_KILL, "SELECT id, amount FROM orders WHERE orders.id "
     "IN (SELECT mid + 1 FROM marks) ORDER BY 2 DESC", True),
    ("rows_sorted_by_an_expression_in_drops_the_failing_row", ROW_KILL, "SELECT id, amount FROM orders WHERE "
     "orders.id IN (SELECT mid FROM marks) ORDER BY amount - id", False),
    ("rows_named_apart_in_drops_the_failing_row", ROW_KILL, "SELECT amount AS id, id AS amount FROM orders WHERE "
     "orders.id IN (SELECT mid FROM marks) ORDER BY id", False),
    ("limited_groups_read_whole_in_drops_the_failing_row", ROW_KILL, "SELECT region, count(*) AS n FROM orders "
     "WHERE orders.id IN (SELECT mid FROM marks) GROUP BY region ORDER BY region LIMIT 5", False),
    ("limited_groups_read_whole_in_keeps_the_failing_row", ROW_KILL, "SELECT region, count(*) AS n FROM orders "
     "WHERE orders.id IN (SELECT mid + 1 FROM marks) GROUP BY region ORDER BY n, region LIMIT 5", True),
    ("distinct_rows_in_drops_the_failing_row", ROW_KILL, "SELECT DISTINCT region FROM orders WHERE orders.id IN "
     "(SELECT mid FROM marks)", False),
    ("groups_having_scalar_drops_the_failing_group", GROUP_KILL, "SELECT customer, count(*) AS n FROM orders "
     "GROUP BY customer HAVING sum(amount) > (SELECT min(mid) FROM marks) * 100", False),
    ("scalar_value_where_drops_the_failing_row", ROW_KILL, "SELECT mid, (SELECT count(*) FROM orders "
     "WHERE orders.id > 2) AS n FROM marks", False),
    ("scalar_value_reads_the_failing_row", ROW_KILL, "SELECT mid, (SELECT count(*) FROM orders "
     "WHERE orders.id < 3) AS n FROM marks", True),
    ("scalar_value_in_drops_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE mid < (SELECT count(*) "
     "FROM orders WHERE orders.id IN (SELECT mid FROM marks))", False),
    ("scalar_value_in_keeps_the_failing_row", ROW_KILL, "SELECT mid FROM marks WHERE mid < (SELECT count(*) "
     "FROM orders WHERE orders.id IN (SELECT mid + 1 FROM marks))", True),
    ("scalar_values_of_a_case_drop_the_failing_row", ROW_KILL, "SELECT CASE WHEN (SELECT count(*) FROM orders "
     "WHERE amount BETWEEN 100 AND 1000) > 2 THEN (SELECT avg(amount) FROM orders WHERE amount BETWEEN 100 AND "
     "1000) ELSE 0 END AS b FROM marks WHERE mid = 1", False),
    ("scalar_values_of_a_case_read_the_failing_row", ROW_KILL, "SELECT CASE WHEN (SELECT count(*) FROM orders "
     "WHERE amount BETWEEN 0 AND 1000) > 2 THEN 1 ELSE 0 END AS b FROM marks WHERE mid = 1", True),
    ("scalar_value_having_drops_the_failing_group", GROUP_KILL, "SELECT mid, (SELECT sum(amount) FROM orders "
     "WHERE orders.customer = 'b' GROUP BY customer HAVING count(*) > 1) AS s FROM marks", False),
    ("scalar_value_of_the_failing_group", GROUP_KILL, "SELECT mid, (SELECT sum(amount) FROM orders "
     "WHERE orders.customer = 'b') AS s FROM marks", True),
]
CASES += [(f"{name}_{form}", constraint, sql, (), holds) for name, constraint, query, holds in RESULT_ROWS
          for form, sql in [("flat", query), ("cte", f"WITH q AS ({query}) SELECT * FROM q"),
                            ("wrapped", f"SELECT * FROM ({query}) AS w")]]

def second_read_forms(body, outer):
    """The statement flat, in the CTE form and wrapped."""
    flat = outer.format(d=f"({body}) AS d")
    return [("flat", flat), ("cte", f"WITH d AS ({body}) " + outer.format(d="d")),
            ("wrapped", f"SELECT * FROM ({flat}) AS w")]


CASES += [(f"{name}_{form}", constraint, sql, (), holds) for name, constraint, body, outer, holds in SECOND_READS
          for form, sql in second_read_forms(body, outer)]
CASES += [(f"{name}_{form}", constraint, sql, (), holds) for name, constraint, body, outer, holds in ROW_SECOND_READS
          for form, sql in second_read_forms(body, outer)]
# A derived table (a CTE, in the CTE form) that groups the table: each
# group's verdict goes out with it, and the group is judged where the
# statement's result is formed, after the joins, conditions, groups and
# limit outside have chosen it. `{d}` is the grouping body's read; the body
# groups customer b's failing order alone under (customer, id) and
# (customer, region).
GROUP_BY_CUSTOMER = "SELECT customer, id, count(*) AS cnt FROM orders GROUP BY customer, id"
GROUP_BY_REGION = "SELECT customer, region, sum(amount) AS s FROM orders GROUP BY customer, region"
GROUPING_BODIES = [
    ("grouping_body_join_drops_the_failing_group", GROUP_BY_CUSTOMER,
     "SELECT marks.mid, d.cnt FROM {d}, marks WHERE d.id = marks.mid", (), False),
    ("grouping_body_join_keeps_the_failing_group", GROUP_BY_CUSTOMER,
     "SELECT marks.mid, d.cnt FROM {d} JOIN marks ON d.id = marks.mid + 1", (), True),
    ("grouping_body_filter_drops_the_failing_group", GROUP_BY_REGION,
     "SELECT d.customer, d.s FROM {d} WHERE d.customer <> 'b'", (), False),
    ("grouping_body_regrouped_drops_the_failing_group", GROUP_BY_REGION,
     "SELECT d.region, count(*) AS n FROM {d} WHERE d.customer <> 'b' GROUP BY d.region", (), False),
    ("grouping_body_regrouped_keeps_the_failing_group", GROUP_BY_REGION,
     "SELECT d.region, count(*) AS n FROM {d} GROUP BY d.region HAVING count(*) > 2", (), True),
    ("grouping_body_limit_leaves_out_the_failing_group", GROUP_BY_REGION,
     "SELECT d.customer FROM {d} ORDER BY d.customer DESC LIMIT 2", (), False),
    ("grouping_body_offset_skips_the_failing_group", GROUP_BY_REGION,
     "SELECT d.customer FROM {d} ORDER BY d.customer LIMIT 1 OFFSET 1", (), True),
    ("grouping_body_exists_drops_the_failing_group", GROUP_BY_CUSTOMER,
     "SELECT d.id FROM {d} WHERE EXISTS (SELECT 1 FROM marks WHERE marks.mid = d.id)", (), False),
    ("grouping_body_having_drops_the_failing_group", "SELECT customer, sum(amount) AS s FROM orders "
     "GROUP BY customer HAVING sum(amount) > 100", "SELECT d.customer FROM {d}", (), False),
    ("grouping_body_having_keeps_the_failing_group", "SELECT customer, sum(amount) AS s FROM orders "
     "GROUP BY customer HAVING sum(amount) < 100", "SELECT d.customer FROM {d}", (), True),
    # one group of every row: it holds the failing row, and passes as a group
    ("global_aggregate_body_joined_to_no_row", "SELECT max(amount) AS m FROM orders",
     "SELECT marks.mid FROM {d}, marks WHERE d.m < marks.mid", (), False),
    ("global_aggregate_body_joined", "SELECT max(amount) AS m, count(*) AS n FROM orders",
     "SELECT marks.mid FROM {d}, marks WHERE d.m < marks.mid * 100", (), True),
]
CASES += [(f"{name}_{constraint_name}_{form}", constraint, sql, lacks, holds and (constraint_name == "rows" or
           not name.startswith("global")))
          for name, body, outer, lacks, holds in GROUPING_BODIES
          for constraint_name, constraint in (("rows", ROW_KILL), ("groups", GROUP_KILL))
          for form, sql in second_read_forms(body, outer)]

# A body that joins the table and groups under a HAVING keeps a kill wrap of
# its own, which judges only the groups the HAVING keeps (on DuckDB reading
# the HAVING once, from a column of the body's groups, in place of a copy of
# it). Joined on mid = id + 1, customer b's group holds the failing order 2
# alone (sum 10); the others' sums are 300, 200 and 500.
JOINED_GROUPS = ("SELECT orders.customer, sum(orders.amount) AS s FROM orders JOIN marks ON marks.mid = orders.id + 1 "
                 "GROUP BY orders.customer HAVING ")
HAVING_BODIES = [
    ("joined_groups_having_drops_the_failing_group", "sum(orders.amount) > 100", False),
    ("joined_groups_having_keeps_the_failing_group", "sum(orders.amount) < 100", True),
    ("joined_groups_having_over_a_subquery_drops_the_failing_group",
     "sum(orders.amount) > (SELECT min(mid) FROM marks) * 20", False),
    ("joined_groups_having_over_a_subquery_keeps_the_failing_group",
     "sum(orders.amount) < (SELECT max(mid) FROM marks) * 10", True),
    ("joined_groups_two_havings_drop_the_failing_group", "count(*) = 1 AND sum(orders.amount) > 100", False),
]
CASES += [(f"{name}_{constraint_name}_{'where' if 'WHERE' in outer else 'window'}_{form}", constraint, sql, (),
           holds)
          for name, having, holds in HAVING_BODIES
          for constraint_name, constraint in (("rows", ROW_KILL), ("groups", GROUP_KILL))
          for outer in ("SELECT d.customer, d.s FROM {d} WHERE d.customer <> 'x'",
                        "SELECT d.customer, rank() OVER (ORDER BY d.s) AS r FROM {d}")
          for form, sql in second_read_forms(JOINED_GROUPS + having, outer)]

# A body that joins the table: each row of the body holds one order, whose
# verdict goes out with it to the statement's SELECT, where the body's joins
# and conditions and those outside have chosen the rows (no engine computes
# a returned column before them, where a filter may be moved to the scan of
# orders). JOINING_BODY's join drops the failing order (2 has no mark);
# KEEPING_BODY's keeps it (marks 1..6 + 1 name orders 2..7). (name, body, the
# statement reading it as `{d}`, whether the failing row reaches the result)
JOINING_BODY = "SELECT orders.id, orders.amount FROM orders JOIN marks ON marks.mid = orders.id"
KEEPING_BODY = "SELECT orders.id, orders.amount FROM orders JOIN marks ON marks.mid + 1 = orders.id"
JOINING_BODIES = [
    ("joining_body_join_drops_the_failing_row", JOINING_BODY, "SELECT d.id, m2.mid FROM {d}, marks AS m2", False),
    ("joining_body_read_alone", JOINING_BODY, "SELECT d.id FROM {d}", False),
    ("joining_body_keeps_the_failing_row", KEEPING_BODY, "SELECT d.id FROM {d}", True),
    ("joining_body_read_by_a_later_column", KEEPING_BODY, "SELECT d.amount FROM {d}", True),
    ("joining_body_filter_outside_drops_the_failing_row", KEEPING_BODY, "SELECT d.id FROM {d} WHERE d.amount > 50",
     False),
    ("joining_body_join_outside_drops_the_failing_row", KEEPING_BODY, "SELECT d.id, m2.mid FROM {d} "
     "JOIN marks AS m2 ON m2.mid = d.id", False),
    ("joining_body_exists_outside_drops_the_failing_row", KEEPING_BODY, "SELECT d.id FROM {d} WHERE EXISTS "
     "(SELECT 1 FROM marks AS m2 WHERE m2.mid = d.id)", False),
    ("joining_body_grouped_outside", KEEPING_BODY, "SELECT count(*) AS n FROM {d} WHERE d.id > 1", True),
    ("joining_body_limit_outside_leaves_out_the_failing_row", KEEPING_BODY, "SELECT d.id FROM {d} "
     "ORDER BY d.id DESC LIMIT 2", False),
    ("joining_body_limit_outside_chooses_the_failing_row", KEEPING_BODY, "SELECT d.id FROM {d} ORDER BY d.id LIMIT 1",
     True),
    ("joining_body_comma_join_and_exists_drop_the_failing_row", "SELECT orders.id, orders.region FROM marks, orders "
     "WHERE marks.mid + 1 = orders.id AND EXISTS (SELECT 1 FROM marks AS m3 WHERE m3.mid = orders.id)",
     "SELECT d.region, count(*) AS n FROM {d} GROUP BY d.region", False),
    ("joining_body_of_the_table_on_the_right", "SELECT orders.id, orders.amount FROM marks JOIN orders "
     "ON marks.mid + 1 = orders.id", "SELECT d.id FROM {d} WHERE d.id <> 2", False),
    # a body that reads the table twice: through a join of the table again,
    # beside a derived table over it, in an IN
    ("joining_body_self_join", "SELECT o.id, o.amount FROM orders AS o, orders AS p WHERE p.id = o.id + 1",
     "SELECT d.id FROM {d}", True),
    ("joining_body_self_join_drops_the_failing_rows", "SELECT o.id, o.amount FROM orders AS o, orders AS p "
     "WHERE p.id = o.id AND o.id > 2", "SELECT d.id FROM {d}", False),
    ("joining_body_beside_a_derived_read", "SELECT o.id, o.amount FROM orders AS o JOIN (SELECT id FROM orders "
     "WHERE id <> 5) AS x ON x.id = o.id", "SELECT d.id FROM {d}", True),
    ("joining_body_beside_a_derived_read_reaching_the_failing_row", "SELECT o.id, x.amount FROM orders AS o "
     "JOIN (SELECT id, amount FROM orders) AS x ON x.id + 1 = o.id WHERE o.id <> 2", "SELECT d.id FROM {d}", True),
    ("body_in_over_passing_rows", "SELECT o.id, o.amount FROM orders AS o WHERE o.id IN (SELECT id FROM orders "
     "WHERE amount > 100)", "SELECT d.id FROM {d}, marks", False),
    # an outer join that pads the other table keeps every order as read
    ("joining_body_pads_the_other_table", "SELECT orders.id, marks.mid FROM orders LEFT JOIN marks "
     "ON marks.mid = orders.id", "SELECT d.mid FROM {d}", True),
    ("joining_body_pads_the_other_table_filter_outside_drops_the_failing_row", "SELECT orders.id, marks.mid "
     "FROM orders LEFT JOIN marks ON marks.mid = orders.id", "SELECT d.id FROM {d} WHERE d.mid > 0", False),
]
CASES += [(f"{name}_{form}", ROW_KILL, sql, (), holds) for name, body, outer, holds in JOINING_BODIES
          for form, sql in second_read_forms(body, outer)]

# A statement that returns some columns of a query it wraps: the query's
# rows reach the result through the columns the statement returns, and their
# checks with them, whichever column the query's own SELECT would be judged
# in (an engine computes no column of a derived table that nothing reads).
SOME_COLUMNS_OF = [
    ("wrapper_of_a_later_column", ROW_KILL, "SELECT d.amount FROM (SELECT id, amount FROM orders) AS d", True),
    ("wrapper_of_a_later_column_dropped_inside", ROW_KILL, "SELECT d.amount FROM (SELECT id, amount FROM orders "
     "WHERE id <> 2) AS d", False),
    ("wrapper_of_a_later_column_of_a_join", ROW_KILL, "SELECT d.amount FROM (SELECT orders.id, orders.amount FROM "
     "orders JOIN marks ON marks.mid + 1 = orders.id) AS d", True),
    ("wrapper_of_a_later_column_of_a_join_dropping_the_row", ROW_KILL, "SELECT d.amount FROM (SELECT orders.id, "
     "orders.amount FROM orders JOIN marks ON marks.mid = orders.id) AS d", False),
    ("wrapper_of_later_columns_of_a_union", ROW_KILL, "SELECT u.b FROM (SELECT id AS a, amount AS b FROM orders "
     "UNION ALL SELECT mid, mid FROM marks) AS u", True),
    ("wrapper_of_a_later_column_of_groups", ROW_KILL, "SELECT w.n FROM (SELECT region, count(*) AS n FROM orders "
     "GROUP BY region) AS w", True),
    ("wrapper_of_a_later_column_of_groups_failing", GROUP_KILL, "SELECT w.s FROM (SELECT customer, sum(amount) AS s "
     "FROM orders GROUP BY customer) AS w", True),
    ("wrapper_of_a_later_column_of_limited_rows", ROW_KILL, "SELECT d.amount FROM (SELECT id, amount FROM orders "
     "ORDER BY id LIMIT 2) AS d", True),
    ("wrapper_excluding_the_first_column", ROW_KILL, "SELECT * EXCLUDE (id) FROM (SELECT id, amount FROM orders) AS d",
     True),
]
CASES += [(name, constraint, sql, ("sqlite", "postgres", "clickhouse") if "EXCLUDE" in sql else (), holds)
          for name, constraint, sql, holds in SOME_COLUMNS_OF]

# A limited body (a derived table, a CTE in the CTE form) that reads the
# table alone: the rows its limit chooses bring their verdicts out with them,
# judged where the statement's result is formed, after the conditions, joins,
# groups and limit outside have chosen them. FIRST3 chooses orders 1, 2 and
# 3 (2 fails), LAST3 orders 6, 5 and 4, US2 orders 2 and 4.
FIRST3 = "SELECT id, amount FROM orders ORDER BY id LIMIT 3"
LAST3 = "SELECT id, amount FROM orders ORDER BY id DESC LIMIT 3"
US2 = "SELECT id, region FROM orders WHERE region = 'US' ORDER BY id LIMIT 2"
LIMITED_BODIES = [
    ("limited_body_chooses_no_failing_row", LAST3, "SELECT d.id FROM {d} ORDER BY 1 LIMIT 2", False),
    ("limited_body_limit_outside_chooses_the_failing_row", FIRST3, "SELECT d.id FROM {d} ORDER BY 1 DESC LIMIT 2",
     True),
    ("limited_body_limit_outside_leaves_out_the_failing_row", FIRST3, "SELECT d.id FROM {d} ORDER BY 1 DESC LIMIT 1",
     False),
    ("limited_body_filter_drops_the_failing_row", FIRST3, "SELECT d.id FROM {d} WHERE d.id <> 2", False),
    ("limited_body_read_whole", FIRST3, "SELECT d.id, d.amount FROM {d}", True),
    ("limited_body_counted_after_a_filter", FIRST3, "SELECT count(*) AS n FROM {d} WHERE d.amount > 100", False),
    ("limited_body_counted", FIRST3, "SELECT count(*) AS n FROM {d}", True),
    ("limited_body_join_drops_the_failing_row", FIRST3, "SELECT marks.mid, d.id FROM {d} JOIN marks ON "
     "marks.mid = d.id", False),
    ("limited_body_join_keeps_the_failing_row", FIRST3, "SELECT marks.mid, d.id FROM {d} JOIN marks ON "
     "marks.mid = d.id + 1", True),
    ("limited_body_padded_under_a_limit", FIRST3, "SELECT marks.mid, d.id FROM marks LEFT JOIN {d} ON "
     "d.id = marks.mid ORDER BY 1 LIMIT 3", False),
    ("limited_body_exists_drops_the_failing_row", FIRST3, "SELECT d.id FROM {d} WHERE EXISTS (SELECT 1 FROM marks "
     "WHERE marks.mid = d.id)", False),
    ("limited_body_of_a_condition_chooses_the_failing_row", US2, "SELECT d.id FROM {d}", True),
    ("limited_body_of_a_condition_filter_drops_the_failing_row", US2, "SELECT d.id FROM {d} WHERE d.id > 2", False),
    # sorted by position beside a wildcard: the limit chooses order 2 alone
    ("limited_star_body_sorted_by_position", "SELECT * FROM orders ORDER BY 3 LIMIT 1", "SELECT d.id FROM {d} "
     "WHERE d.id > 0", True),
]
CASES += [(f"{name}_{form}", ROW_KILL, sql, lacks[0] if lacks else (), holds)
          for name, body, outer, holds, *lacks in LIMITED_BODIES for form, sql in second_read_forms(body, outer)]

# A check whose subquery reads the policed row, carried out of a body that
# reads the table under an alias, beside a relation of the statement named
# like the table: the subquery reads the body's row (`o.id`), never the
# other relation's column, which DuckDB would read through the name.
CORRELATED_KILL = "orders.amount > 100 OR EXISTS (SELECT 1 FROM marks WHERE marks.mid = orders.id)"
NAMED_LIKE_THE_TABLE = "SELECT orders.id AS m, d.id FROM (SELECT mid AS id FROM marks) AS orders, {d}"
CORRELATED_BODIES = [
    ("correlated_check_carried_out_of_a_body", "SELECT o.id FROM orders AS o", NAMED_LIKE_THE_TABLE, True),
    ("correlated_check_carried_out_of_a_limited_body", "SELECT o.id FROM orders AS o ORDER BY o.id LIMIT 3",
     NAMED_LIKE_THE_TABLE, True),
    ("correlated_check_carried_out_of_a_limited_body_past_the_failing_row",
     "SELECT o.id FROM orders AS o ORDER BY o.id DESC LIMIT 3", NAMED_LIKE_THE_TABLE, False),
]
CASES += [(f"{name}_{form}", CORRELATED_KILL, sql, (), holds) for name, body, outer, holds in CORRELATED_BODIES
          for form, sql in second_read_forms(body, outer)]

PARAMS = [pytest.param(engine, constraint, sql, holds, id=f"{name}-{engine}")
          for name, constraint, sql, lacks, holds in CASES for engine in ENGINES if engine not in lacks]


def kill_planner(constraint, *also):
    """KILL on orders, and `also` as (table, constraint) KILL policies."""
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS}, "marks": {"columns": ["mid"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": [table], "constraint": check, "on_fail": "KILL"}
                                              for table, check in [("orders", constraint), *also]]))
    return planner


@pytest.mark.parametrize("engine_name,constraint,sql,holds", PARAMS)
def test_the_kill_fires_exactly_when_a_failing_row_reaches_the_result(engine_name, constraint, sql, holds, request):
    engine = session_for(engine_name, request)
    try:
        rewritten = kill_planner(constraint).transform_registered(sql, dialect=engine.dialect)
        first = outcome(engine, rewritten, {"orders": (COLUMNS, ROWS), "marks": MARKS})
        assert first == outcome(engine, rewritten, {"orders": (COLUMNS, OTHER), "marks": MARKS}), rewritten
        expected = "killed" if holds else outcome(engine, sql, {"orders": (COLUMNS, ROWS), "marks": MARKS})
        assert first == expected, rewritten
    finally:
        engine.close()


# Sorted by a column the statement does not return: the SELECT returns it
# under a hidden name, its kill wrap carries it unjudged beside the outputs,
# and the statement sorts by it and returns its own columns, in each form.
# `{d}` reads orders through a derived table (a CTE, in the CTE form); the
# passing policy on marks gives the statement's own SELECT a kill wrap.
MARKS_PASS = ("marks", "marks.mid > 0")
ORDERED_BY_HIDDEN = [
    ("groups_joined_sorted_by_a_hidden_key", ROW_KILL, "SELECT customer, id, count(*) AS cnt FROM orders "
     "WHERE region = 'EU' GROUP BY customer, id",
     "SELECT mid, cnt FROM {d}, marks WHERE d.id = marks.mid AND cnt BETWEEN 1 AND 5 ORDER BY cnt DESC, mid, "
     "d.customer", False),
    ("groups_joined_sorted_by_a_hidden_key_keep_the_failing_group", ROW_KILL, "SELECT customer, id, "
     "count(*) AS cnt FROM orders GROUP BY customer, id",
     "SELECT mid, cnt FROM {d}, marks WHERE d.id = marks.mid + 1 ORDER BY cnt DESC, customer", True),
    ("rows_sorted_by_a_hidden_key", ROW_KILL, "SELECT id, amount, region FROM orders",
     "SELECT d.id FROM {d} CROSS JOIN marks WHERE d.region = 'EU' AND marks.mid = 1 ORDER BY d.amount DESC", False),
    ("rows_sorted_by_hidden_keys_keep_the_failing_row", ROW_KILL, "SELECT id, amount, region FROM orders",
     "SELECT marks.mid FROM {d} JOIN marks ON marks.mid = d.id - 1 ORDER BY d.region, amount * -1", True),
    ("groups_sorted_by_a_hidden_aggregate", GROUP_KILL, "SELECT customer, amount FROM orders",
     "SELECT d.customer FROM {d} CROSS JOIN marks WHERE marks.mid = 1 GROUP BY d.customer "
     "HAVING sum(d.amount) > 100 ORDER BY count(*) DESC, sum(d.amount)", False),
    ("groups_sorted_by_a_hidden_aggregate_keep_the_failing_group", GROUP_KILL, "SELECT customer, amount FROM orders",
     "SELECT d.customer FROM {d} CROSS JOIN marks WHERE marks.mid = 1 GROUP BY d.customer "
     "ORDER BY count(*) DESC, sum(d.amount)", True),
]
ORDERED_PARAMS = [pytest.param(engine, constraint, sql, holds, form != "wrapped", id=f"{name}_{form}-{engine}")
                  for name, constraint, body, outer, holds in ORDERED_BY_HIDDEN
                  for form, sql in second_read_forms(body, outer) for engine in ENGINES]


@pytest.mark.parametrize("engine_name,constraint,sql,holds,in_order", ORDERED_PARAMS)
def test_a_sort_key_the_statement_does_not_return_goes_through_the_kill_wrap(engine_name, constraint, sql, holds,
                                                                            in_order, request):
    """Killed exactly when a failing row or group reaches the result, else
    the statement's rows in its order (a wrapped query's order aside)."""
    engine = session_for(engine_name, request)
    try:
        rewritten = kill_planner(constraint, MARKS_PASS).transform_registered(sql, dialect=engine.dialect)
        tables = {"orders": (COLUMNS, ROWS), "marks": MARKS}
        first = outcome(engine, rewritten, tables, in_order)
        assert first == outcome(engine, rewritten, {"orders": (COLUMNS, OTHER), "marks": MARKS}, in_order), rewritten
        assert first == ("killed" if holds else outcome(engine, sql, tables, in_order)), rewritten
    finally:
        engine.close()


# Two KILL policies, on orders and on marks (mid 6 fails `marks.mid < 6`),
# over groups that windows read: the groups carry both checks, judged as one
# where each group is formed. (join condition, whether a failing row reaches
# a group)
BOTH_KILLS = [
    ("", True),
    (" AND m.mid < 6", False),
    (" AND o.amount > 100", True),
    (" AND o.amount > 100 AND m.mid < 6", False),
]


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("condition,holds", BOTH_KILLS)
@pytest.mark.parametrize("tail", ["", " ORDER BY 1 LIMIT 1"])
def test_windowed_groups_judge_the_checks_of_two_tables(engine_name, condition, holds, tail, request):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"orders": {"columns": COLUMNS}, "marks": {"columns": ["mid"]}}}))
    planner.register_policy_specs(json.dumps([
        {"sources": ["orders"], "constraint": ROW_KILL, "on_fail": "KILL"},
        {"sources": ["marks"], "constraint": "marks.mid < 6", "on_fail": "KILL"}]))
    sql = ("SELECT o.region, count(*) AS n, sum(count(*)) OVER () AS t FROM orders AS o JOIN marks AS m "
           f"ON m.mid = o.id{condition} GROUP BY o.region" + tail)
    engine = session_for(engine_name, request)
    try:
        rewritten = planner.transform_registered(sql, dialect=engine.dialect)
        tables = {"orders": (COLUMNS, ROWS), "marks": MARKS}
        expected = "killed" if holds else outcome(engine, sql, tables)
        assert outcome(engine, rewritten, tables) == expected, rewritten
    finally:
        engine.close()



# Two KILL policies over groups of rows of both tables: one aggregate judges
# both row checks (`max(CASE WHEN <orders check> AND <marks check> THEN 0
# ELSE 1 END)`), which fails exactly where either fails. Joined on
# mid = id + 1, order 2 (failing on orders) meets mark 3 and order 5 mark 6
# (failing on marks). (name, query, whether a failing row reaches a group
# that the result shows or the offset skips)
TWO_TABLES = "SELECT o.{k}, count(*) AS n FROM orders AS o JOIN marks AS m ON m.mid = o.id + 1 WHERE "
GROUPS_OF_TWO_TABLES = [
    ("no_group_holds_a_failing_row", TWO_TABLES.format(k="region") + "o.id IN (3, 4) GROUP BY o.region", False),
    ("a_group_holds_the_failing_order", TWO_TABLES.format(k="region") + "o.id <> 5 GROUP BY o.region", True),
    ("a_group_holds_the_failing_mark", TWO_TABLES.format(k="region") + "o.id <> 2 GROUP BY o.region", True),
    ("having_drops_the_group_of_the_failing_mark", TWO_TABLES.format(k="region") +
     "o.id <> 2 GROUP BY o.region HAVING min(o.id) > 3", False),
    ("having_keeps_the_group_of_the_failing_mark", TWO_TABLES.format(k="region") +
     "o.id <> 2 GROUP BY o.region HAVING max(o.id) = 5", True),
    ("limit_leaves_out_both_failing_groups", TWO_TABLES.format(k="id") + "o.id > 1 GROUP BY o.id "
     "ORDER BY o.id LIMIT 2 OFFSET 1", True),
    ("limit_chooses_passing_groups", TWO_TABLES.format(k="id") + "o.id > 2 GROUP BY o.id ORDER BY o.id LIMIT 2",
     False),
    ("limit_chooses_the_group_of_the_failing_mark", TWO_TABLES.format(k="id") + "o.id > 2 GROUP BY o.id "
     "ORDER BY o.id DESC LIMIT 1", True),
]
# (the failing order and mark with passing values)
OTHER_PASSING = [r if r[0] != 2 else (2, "b", 150, "US") for r in ROWS]
PASSING_MARKS = (["mid"], [(1,), (3,), (4,), (5,), (0,)])


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("form,sql,holds", [
    pytest.param(form, sql, holds, id=f"{name}_{form}") for name, query, holds in GROUPS_OF_TWO_TABLES
    for form, sql in [("flat", query), ("cte", f"WITH q AS ({query}) SELECT * FROM q"),
                      ("wrapped", f"SELECT * FROM ({query}) AS w")]
    # (a limited query in a CTE body still checks the rows where it reads them)
    if form != "cte" or " LIMIT " not in query])
def test_groups_judge_the_row_checks_of_two_tables_in_one_aggregate(engine_name, form, sql, holds, request):
    engine = session_for(engine_name, request)
    try:
        rewritten = kill_planner(ROW_KILL, ("marks", "marks.mid < 6")).transform_registered(sql, dialect=engine.dialect)
        assert rewritten.count("THEN 0 ELSE 1 END") == 1, rewritten
        tables = {"orders": (COLUMNS, ROWS), "marks": MARKS}
        expected = "killed" if holds else outcome(engine, sql, tables)
        assert outcome(engine, rewritten, tables) == expected, rewritten
        # with no failing row the statement's own rows come back
        passing = {"orders": (COLUMNS, OTHER_PASSING), "marks": PASSING_MARKS}
        assert outcome(engine, rewritten, passing) == outcome(engine, sql, passing), rewritten
    finally:
        engine.close()

Q04 = """SELECT o_orderpriority, count(*) AS order_count FROM orders
WHERE o_orderdate >= DATE '1993-07-01' AND o_orderdate < DATE '1993-10-01'
  AND EXISTS (SELECT * FROM lineitem WHERE l_orderkey = o_orderkey AND l_commitdate < l_receiptdate)
GROUP BY o_orderpriority ORDER BY o_orderpriority"""
Q21 = """SELECT s_name, count(*) AS numwait FROM supplier, lineitem l1, orders, nation
WHERE s_suppkey = l1.l_suppkey AND o_orderkey = l1.l_orderkey AND o_orderstatus = 'F'
  AND l1.l_receiptdate > l1.l_commitdate
  AND EXISTS (SELECT * FROM lineitem l2 WHERE l2.l_orderkey = l1.l_orderkey AND l2.l_suppkey <> l1.l_suppkey)
  AND NOT EXISTS (SELECT * FROM lineitem l3 WHERE l3.l_orderkey = l1.l_orderkey AND l3.l_suppkey <> l1.l_suppkey
                  AND l3.l_receiptdate > l3.l_commitdate)
  AND s_nationkey = n_nationkey AND n_name = 'SAUDI ARABIA'
GROUP BY s_name ORDER BY numwait DESC, s_name LIMIT 100"""
TPCH_KILLS = [("lineitem", "lineitem.l_quantity >= 0"), ("orders", "orders.o_totalprice > 0"),
              ("customer", "customer.c_acctbal > -1000"), ("supplier", "supplier.s_acctbal > -1000"),
              ("part", "part.p_size > 0")]


@pytest.mark.parametrize("dialect", ["duckdb", "sqlite", "postgres", "clickhouse"])
@pytest.mark.parametrize("name,sql,reads", [
    ("q04", Q04, r"\bFROM lineitem\b"),
    ("q21", Q21, r"\blineitem (AS )?l[23]\b"),
])
def test_tpch_subqueries_are_not_copied_into_kill_checks(dialect, name, sql, reads):
    """Per-row KILL on five tables: every subquery is read where the query
    reads it, once; q04's groups carry the check of orders into its kill
    wrap, and q21's limited groups those of supplier, lineitem and orders
    to the rows the limit chose."""
    planner = veltrane.PyPlanner()
    planner.register_policy_specs(json.dumps([{"sources": [table], "constraint": constraint, "on_fail": "KILL"}
                                              for table, constraint in TPCH_KILLS]))
    rewritten = planner.transform_registered(sql, dialect=dialect)
    assert "__quorvel_policy_pass" in rewritten or "__quorvel_filter_agg_" in rewritten, rewritten
    assert rewritten.upper().count("EXISTS") == sql.upper().count("EXISTS"), rewritten
    assert len(re.findall(reads, rewritten)) == len(re.findall(reads, sql)), rewritten


# A check that the rule cannot serve soundly is refused alike in every form
# of the statement: a policy over aggregates checked row by row in a derived
# table whose rows the SELECT above groups again, with or without the
# query's ORDER BY and LIMIT.
REGROUPED = ("SELECT min(a9.t) FROM p2 AS a9 CROSS JOIN (p1 AS a14 LEFT JOIN LATERAL "
             "(SELECT a14.k AS c0 FROM p2 AS a15) AS l17 ON TRUE)")


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
@pytest.mark.parametrize("tail", ["", " ORDER BY 1 LIMIT 5", " ORDER BY 1 LIMIT 5 OFFSET 1"])
def test_a_regrouped_row_check_is_refused_in_every_form(dialect, tail):
    planner = veltrane.PyPlanner()
    planner.sync_catalog(json.dumps({"tables": {"p1": {"columns": ["k", "g", "w", "t"]},
                                                "p2": {"columns": ["k", "g", "w", "t"]}}}))
    planner.register_policy_specs(json.dumps([{"sources": ["p2"], "on_fail": "KILL",
                                               "constraint": "avg(p2.w) > 6 AND count(DISTINCT p2.k) >= 2"}]))
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        planner.transform_registered(REGROUPED + tail, dialect=dialect)
    assert "checked row by row in the derived table 'l17', whose rows a SELECT above groups again" in \
        str(refused.value)


@pytest.mark.parametrize("form,sql", second_read_forms(
    "SELECT id FROM orders WHERE region = 'US'", "SELECT max(o2.amount) AS m FROM {d} RIGHT JOIN orders AS o2 ON TRUE"))
@pytest.mark.parametrize("dialect", ["duckdb", "sqlite", "postgres", "clickhouse"])
def test_a_second_read_whose_padding_a_group_counts_is_refused_in_every_form(dialect, form, sql):
    """count(*) of the groups counts the rows an outer join pads the derived
    table's read with, which are none of the table's."""
    with pytest.raises(veltrane.QuorvelRewriteError) as refused:
        kill_planner(COUNT_KILL).transform_registered(sql, dialect=dialect)
    assert "outer join may null-extend" in str(refused.value)


# PostgreSQL plans a CTE read once as the derived table it stands for,
# unless its body calls a volatile function, such as the kill: it then runs
# the body apart and takes it for one row (TPC-DS 54 ran 20 times as long).
# So on PostgreSQL such a CTE is written as that derived table, where
# PostgreSQL itself would have put it; it stays a CTE wherever PostgreSQL
# keeps it one as written, or where the derived table would read another
# table than the CTE does. A body whose rows hand their verdicts out to the
# statement's SELECT ("carried") calls no kill and stays a CTE, which
# PostgreSQL plans inline itself. (name, query, whether it becomes a derived
# table)
JOINED_BODY = "SELECT orders.id, orders.region FROM orders, marks WHERE marks.mid = orders.id + 1"
CTE_FORMS = [
    ("read_once", f"WITH c AS ({JOINED_BODY}) SELECT id FROM c WHERE region = 'US'", "carried"),
    ("not_materialized", f"WITH c AS NOT MATERIALIZED ({JOINED_BODY}) SELECT id FROM c", "carried"),
    ("read_once_by_a_later_cte", f"WITH c AS ({JOINED_BODY}), e AS (SELECT region, count(*) AS n FROM c "
     "GROUP BY region) SELECT * FROM e", True),
    ("read_once_in_a_subquery", f"WITH c AS ({JOINED_BODY}) SELECT mid FROM marks WHERE mid IN (SELECT id FROM c)",
     True),
    ("column_list", f"WITH c(k, r) AS ({JOINED_BODY}) SELECT k FROM c", "carried"),
    ("read_in_a_kill_wrap_beside_the_bodys_own", f"WITH c AS (SELECT DISTINCT id, region FROM ({JOINED_BODY}) "
     "AS j), e AS (SELECT region, count(*) AS n FROM c GROUP BY region) SELECT * FROM e", True),
    ("read_twice", f"WITH c AS ({JOINED_BODY}) SELECT a.id FROM c AS a JOIN c AS b ON b.id = a.id", False),
    ("materialized", f"WITH c AS MATERIALIZED ({JOINED_BODY}) SELECT id FROM c", False),
    ("body_draws_random_values", "WITH c AS (SELECT orders.id FROM orders, marks WHERE marks.mid = orders.id "
     "AND random() < 2) SELECT id FROM c", False),
    ("body_calls_a_user_function", "WITH c AS (SELECT orders.id FROM orders, marks WHERE marks.mid = orders.id "
     "AND my_fn(orders.id) > 0) SELECT id FROM c", False),
    ("read_under_a_with_naming_a_table_of_the_body", f"WITH c AS ({JOINED_BODY}) SELECT w.id FROM "
     "(WITH marks AS (SELECT 1 AS mid) SELECT c.id FROM c, marks) AS w", False),
    ("read_beside_a_later_cte_named_like_a_table_of_the_body", f"WITH c AS ({JOINED_BODY}), marks AS "
     "(SELECT 1 AS mid) SELECT c.id FROM c, marks", False),
    ("read_beside_a_later_cte_named_like_the_policed_table", f"WITH c AS ({JOINED_BODY}), orders AS "
     "(SELECT 1 AS id, 'US' AS region) SELECT c.id FROM c JOIN orders USING (id)", False),
    ("read_by_a_later_cte_beside_one_named_like_a_table_of_the_body", f"WITH c AS ({JOINED_BODY}), marks AS "
     "(SELECT 2 AS mid), e AS (SELECT c.id FROM c, marks WHERE marks.mid = c.id) SELECT * FROM e", False),
    ("recursive", f"WITH RECURSIVE c AS ({JOINED_BODY}) SELECT id FROM c", False),
    ("body_reads_the_table_alone", "WITH c AS (SELECT id, region FROM orders) SELECT id FROM c", False),
]


@pytest.mark.parametrize("dialect", ["postgres", "duckdb"])
@pytest.mark.parametrize("name,sql,inlined", CTE_FORMS, ids=[case[0] for case in CTE_FORMS])
def test_postgres_plans_a_kill_checked_cte_read_once_as_written(dialect, name, sql, inlined):
    rewritten = kill_planner(ROW_KILL).transform_registered(sql, dialect=dialect)
    assert "quorvel_kill()" in rewritten or "__quorvel_policy_pass" in rewritten, rewritten
    if inlined == "carried":
        body = re.search(r"\bWITH c( \(k, r, \w+\))? AS (NOT MATERIALIZED )?\((.*)\) SELECT", rewritten)
        assert body is not None and "quorvel_kill" not in body.group(3) and "__quorvel_filter_policy_" in body.group(3)
        return
    assert (re.search(r"\bWITH (RECURSIVE )?c\b", rewritten) is None) == (inlined and dialect == "postgres"), rewritten


# Two KILL policies, on orders and on marks (mid 6 fails `marks.mid < 6`),
# over a body that joins both tables: each row's two verdicts go out with it,
# judged where the statement's result is formed. (body, the statement reading
# it as `{d}`, whether a failing row reaches the result)
BOTH_TABLES_BODY = "SELECT orders.id, marks.mid FROM orders JOIN marks ON marks.mid = orders.id"
BOTH_TABLES_KEEPING_BODY = "SELECT orders.id, marks.mid FROM orders JOIN marks ON marks.mid + 1 = orders.id"
BOTH_TABLES_BODIES = [
    (BOTH_TABLES_BODY + " WHERE marks.mid < 6", "SELECT d.id FROM {d}", False),
    (BOTH_TABLES_BODY, "SELECT d.id FROM {d} WHERE d.mid < 6", False),
    (BOTH_TABLES_BODY, "SELECT d.id FROM {d}", True),
    (BOTH_TABLES_KEEPING_BODY, "SELECT d.id FROM {d} WHERE d.mid < 6", True),
    (BOTH_TABLES_KEEPING_BODY, "SELECT d.id FROM {d} WHERE d.id > 2 AND d.mid < 6", False),
]


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("form,sql,holds", [(form, sql, holds) for body, outer, holds in BOTH_TABLES_BODIES
                                            for form, sql in second_read_forms(body, outer)])
def test_a_body_joining_two_killed_tables_hands_out_both_verdicts(engine_name, form, sql, holds, request):
    engine = session_for(engine_name, request)
    try:
        rewritten = kill_planner(ROW_KILL, ("marks", "marks.mid < 6")).transform_registered(sql, dialect=engine.dialect)
        tables = {"orders": (COLUMNS, ROWS), "marks": MARKS}
        first = outcome(engine, rewritten, tables)
        assert first == outcome(engine, rewritten, {"orders": (COLUMNS, OTHER), "marks": MARKS}), rewritten
        assert first == ("killed" if holds else outcome(engine, sql, tables)), rewritten
    finally:
        engine.close()


# On ClickHouse the kill wrap judges its first column in a value of that
# column's own type, with no WHERE a filter push-down could move to the scan:
# a column that is LowCardinality, Nullable or both comes out of the rewrite
# as it comes out of the statement (a CASE without ELSE would make it
# Nullable, if() would drop LowCardinality). (query, whether the failing row
# reaches the result)
CLICKHOUSE_ORDERS = ("CREATE TABLE orders (id Int32, customer LowCardinality(String), amount Nullable(Int32), "
                     "region LowCardinality(Nullable(String)))")
CLICKHOUSE_TYPED = [
    ("SELECT customer, count(*) AS n FROM orders GROUP BY customer", True),
    ("SELECT amount, id FROM orders WHERE EXISTS (SELECT 1 FROM marks WHERE marks.mid = orders.id)", False),
    ("SELECT region, id FROM orders JOIN marks ON marks.mid + 1 = orders.id", True),
    ("SELECT orders.customer FROM orders, marks WHERE marks.mid = orders.id", False),
]


@pytest.mark.parametrize("sql,holds", CLICKHOUSE_TYPED)
def test_clickhouse_judges_the_first_column_in_its_own_type(sql, holds, request):
    engine = session_for("clickhouse", request)
    try:
        rewritten = kill_planner(ROW_KILL).transform_registered(sql, dialect="clickhouse")
        assert "tupleElement(tuple(" in rewritten and "WHERE t1." not in rewritten, rewritten
        outcomes, types = [], []
        for rows in (ROWS, OTHER):
            con = engine.connect()
            try:
                con.session.query(CLICKHOUSE_KILL)
                con.execute(CLICKHOUSE_ORDERS)
                con.executemany("INSERT INTO orders VALUES (?)", rows)
                con.execute("CREATE TABLE marks (mid INTEGER)")
                con.executemany("INSERT INTO marks VALUES (?)", MARKS[1])
                types.append([con.execute(f"DESCRIBE TABLE ({query})").fetchall() for query in (sql, rewritten)])
                try:
                    outcomes.append(sorted(con.execute(rewritten).fetchall()))
                except engine.errors as error:
                    assert is_kill_error(error), (rewritten, error)
                    outcomes.append("killed")
                if not holds:
                    assert outcomes[-1] == sorted(con.execute(sql).fetchall()), rewritten
            finally:
                con.close()
        assert types[0][0] == types[0][1], rewritten
        assert outcomes[0] == outcomes[1] and (outcomes[0] == "killed") == holds, rewritten
    finally:
        engine.close()
