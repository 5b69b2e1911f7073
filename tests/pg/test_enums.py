"""OrderDirection, JoinType, AccessMode and IsolationLevel of _pg and mosku."""
import inspect

import pytest

import vorka

MEMBERS = [
    ("OrderDirection", "Asc", "asc", 0, "ASC"),
    ("OrderDirection", "Desc", "desc", 1, "DESC"),
    ("JoinType", "Inner", "inner", 0, "INNER JOIN"),
    ("JoinType", "Left", "left", 1, "LEFT JOIN"),
    ("JoinType", "Right", "right", 2, "RIGHT JOIN"),
    ("JoinType", "Full", "full", 3, "FULL OUTER JOIN"),
    ("AccessMode", "ReadWrite", "read_write", 0, "READ WRITE"),
    ("AccessMode", "ReadOnly", "read_only", 1, "READ ONLY"),
    ("IsolationLevel", "ReadUncommitted", "read_uncommitted", 0, "READ UNCOMMITTED"),
    ("IsolationLevel", "ReadCommitted", "read_committed", 1, "READ COMMITTED"),
    ("IsolationLevel", "RepeatableRead", "repeatable_read", 2, "REPEATABLE READ"),
    ("IsolationLevel", "Serializable", "serializable", 3, "SERIALIZABLE"),
]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class TestMembers:
    @pytest.mark.parametrize("cls, member, ctor, value, keyword", MEMBERS)
    def test_member(self, pg, cls, member, ctor, value, keyword):
        m = getattr(getattr(pg, cls), member)
        assert getattr(getattr(pg, cls), member) is m
        assert (str(m), repr(m), int(m)) == (keyword, f"{cls}.{member}", value)
        made = getattr(getattr(pg, cls), ctor)()
        assert made == m and made is not m and made is not getattr(getattr(pg, cls), ctor)()
        assert repr(made) == f"{cls}.{member}" and str(made) == keyword
        assert m == value and value == m and m == Index(value) and m != value + 1
        assert bool(m) is True

    def test_docstrings(self, pg):
        assert pg.OrderDirection.__doc__ == "Sort order direction (ASC or DESC)."
        assert pg.JoinType.__doc__ == "SQL JOIN types."
        assert pg.AccessMode.__doc__ == "Transaction access modes."
        assert pg.IsolationLevel.__doc__ == "Transaction isolation levels."
        assert pg.OrderDirection.asc.__doc__ == "Create ascending order."
        assert pg.OrderDirection.desc.__doc__ == "Create descending order."
        assert str(inspect.signature(pg.JoinType.inner)) == "()"
        assert pg.JoinType.inner.__doc__ == "Return JoinType.Inner."

    def test_equality_across_classes_and_kinds(self, pg):
        assert pg.OrderDirection.Desc == True  # noqa: E712 (bool has __index__)
        assert pg.JoinType.Left != pg.OrderDirection.Desc
        assert pg.IsolationLevel.Serializable != pg.JoinType.Full
        assert pg.OrderDirection.Desc != 1.0
        assert pg.OrderDirection.Asc != "ASC"
        assert pg.OrderDirection.Asc != 2**80

    def test_no_order_no_hash_no_index(self, pg):
        with pytest.raises(TypeError):
            pg.OrderDirection.Asc < pg.OrderDirection.Desc
        with pytest.raises(TypeError):
            pg.OrderDirection.Asc < 1
        with pytest.raises(TypeError):
            hash(pg.JoinType.Inner)
        with pytest.raises(TypeError):
            {pg.AccessMode.ReadOnly}
        with pytest.raises(TypeError):
            [1, 2][pg.OrderDirection.Desc]

    @pytest.mark.parametrize("cls", ["OrderDirection", "JoinType", "AccessMode", "IsolationLevel"])
    def test_no_constructor_no_subclass(self, pg, cls):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls}$"):
            getattr(pg, cls)()
        with pytest.raises(TypeError):
            type("Sub", (getattr(pg, cls),), {})
        ctor = next(c for k, _, c, _, _ in MEMBERS if k == cls)
        with pytest.raises(TypeError):
            getattr(getattr(pg, cls), ctor)(1)


class TestModule:
    def test_classes_are_shared_with_the_alias(self, pg):
        for name in ["OrderDirection", "JoinType", "IsolationLevel", "AccessMode"]:
            assert getattr(vorka.mosku, name) is getattr(pg, name)
        assert pg.__all__[:4] == ["OrderDirection", "JoinType", "IsolationLevel", "AccessMode"]
        assert vorka.mosku.__all__ == pg.__all__ and vorka.mosku.__all__ is not pg.__all__
        assert pg.__doc__ is None
