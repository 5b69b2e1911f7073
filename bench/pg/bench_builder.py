"""vorka._pg.PgQueryBuilder against SQLAlchemy Core (compiled for postgresql) and pypika.

1. one query: select, left_join, two where_clause, order_by_desc, limit, offset, made and
   built N times; each peer makes the same statement and renders its text and parameters
   (SQLAlchemy: select() compiled with the postgresql dialect, params read from the compiled
   object; pypika: PostgreSQLQuery with Parameter placeholders and the values in a list).
   Goal: 5x SQLAlchemy, 2x pypika.
2. where chains: 10, 50 and 200 where_clause calls then build; the cost per call at 200 should
   stay within 3x of that at 10 (each call shares the earlier conditions instead of copying).

Prints microseconds per query (best of REPEAT runs) and the ratios.
"""
import time

import sqlalchemy as sa
from sqlalchemy.dialects import postgresql
from pypika import Order, Parameter, PostgreSQLQuery, Table

import vorka

pg = vorka._pg
N = 100_000
REPEAT = 3


def best_us(count, fn):
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn(count)
        best = min(best, time.perf_counter() - start)
    return best / count * 1e6


def ours(n):
    B = pg.PgQueryBuilder
    for i in range(n):
        (B("users").select(["id", "name", "email"]).left_join("orders", "id", "user_id")
         .where_clause("age", ">", 18).where_clause("status", "=", "active")
         .order_by_desc("created").limit(20).offset(40).build())


meta = sa.MetaData()
users = sa.Table("users", meta, sa.Column("id", sa.Integer), sa.Column("name", sa.Text), sa.Column("email", sa.Text),
                 sa.Column("age", sa.Integer), sa.Column("status", sa.Text), sa.Column("created", sa.DateTime))
orders = sa.Table("orders", meta, sa.Column("id", sa.Integer), sa.Column("user_id", sa.Integer))
dialect = postgresql.dialect()


def sqlalchemy_core(n):
    for i in range(n):
        q = (sa.select(users.c.id, users.c.name, users.c.email)
             .select_from(users.outerjoin(orders, users.c.id == orders.c.user_id))
             .where(users.c.age > 18).where(users.c.status == "active")
             .order_by(users.c.created.desc()).limit(20).offset(40))
        c = q.compile(dialect=dialect)
        str(c), c.params


def pypika_query(n):
    u, o = Table("users"), Table("orders")
    for i in range(n):
        params = [18, "active", 20, 40]
        q = (PostgreSQLQuery.from_(u).select(u.id, u.name, u.email)
             .left_join(o).on(u.id == o.user_id)
             .where(u.age > Parameter("$1")).where(u.status == Parameter("$2"))
             .orderby(u.created, order=Order.desc).limit(20).offset(40))
        q.get_sql(), params


def chain(calls):
    def run(n):
        for i in range(n):
            b = pg.PgQueryBuilder("t")
            for k in range(calls):
                b = b.where_clause("c", "=", k)
            b.build()
    return run


def main():
    us = best_us(N, ours)
    sa_us = best_us(N // 10, sqlalchemy_core)
    pk_us = best_us(N // 10, pypika_query)
    print(f"one query: vorka {us:.2f} us, SQLAlchemy Core {sa_us:.2f} us ({sa_us / us:.1f}x, goal 5x), "
          f"pypika {pk_us:.2f} us ({pk_us / us:.1f}x, goal 2x)")
    per_call = {}
    for calls in (10, 50, 200):
        per_call[calls] = best_us(max(1, 20_000 // calls), chain(calls)) / calls
        print(f"where chain of {calls}: {per_call[calls]:.3f} us per call")
    print(f"per-call cost at 200 / at 10: {per_call[200] / per_call[10]:.2f}x (goal <= 3x)")


if __name__ == "__main__":
    main()
