"""The path router: patterns, captures, priority and refusals."""
import pytest

CONFLICT = "insertion failed due to conflict with previously registered route: {}"


def match(t, patterns, path):
    refusals, found = t.route(patterns, path)
    assert refusals == [None] * len(patterns), refusals
    return found


class TestMatching:
    @pytest.mark.parametrize(
        "patterns, path, found",
        [
            (["/items/:id"], "/items/42", (0, {"id": "42"})),
            (["/items/:id"], "/items/a%20b", (0, {"id": "a%20b"})),
            (["/items/:id"], "/items/42/", None),
            (["/items/:id"], "/items/", None),
            (["/items/:id"], "/items", None),
            (["/files/*path"], "/files/a/b.txt", (0, {"path": "a/b.txt"})),
            (["/files/*path"], "/files/", None),
            (["/"], "/", (0, {})),
            (["/"], "", None),
            (["/a//b"], "/a//b", (0, {})),
            (["/v:version/x"], "/v2/x", (0, {"version": "2"})),
            (["/u/:a/p/:b"], "/u/1/p/2", (0, {"a": "1", "b": "2"})),
        ],
    )
    def test_single(self, t, patterns, path, found):
        assert match(t, patterns, path) == found

    @pytest.mark.parametrize(
        "path, found",
        [
            ("/users/new", (1, {})),
            ("/users/7", (0, {"id": "7"})),
            ("/users/new/posts", (2, {"id": "new"})),
            ("/users/7/x/y", (3, {"rest": "7/x/y"})),
            ("/users/v3", (4, {"v": "3"})),
        ],
    )
    def test_priority_with_backtracking(self, t, path, found):
        patterns = ["/users/:id", "/users/new", "/users/:id/posts", "/users/*rest", "/users/v:v"]
        assert match(t, patterns, path) == found

    def test_deep_path_costs_only_the_trie(self, t):
        assert match(t, ["/a/:x/b"], "/a" + "/x" * 100_000) is None


class TestRefusals:
    @pytest.mark.parametrize(
        "patterns, refusal",
        [
            (["/a/:id", "/a/:id"], CONFLICT.format("/a/:id")),
            (["/a/:id/x", "/a/:name"], CONFLICT.format("/a/:id/x")),
            (["/f/*p", "/f/*q"], CONFLICT.format("/f/*p")),
            (["/a", "/:"], "parameters must be registered with a name"),
            (["/a", "/x:a:b"], "only one parameter is allowed per path segment"),
            (["/a", "/x:a*b"], "only one parameter is allowed per path segment"),
            (["/a", "/*rest/x"], "catch-all parameters are only allowed at the end of a route"),
        ],
    )
    def test_texts(self, t, patterns, refusal):
        refusals, _ = t.route(patterns, "/")
        assert refusals == [None, refusal]

    def test_refused_pattern_leaves_no_trace(self, t):
        refusals, found = t.route(["/a/:id", "/a/:name/deeper", "/a/x"], "/a/x")
        assert refusals[1] is not None and found == (2, {})
