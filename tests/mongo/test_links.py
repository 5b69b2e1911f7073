# tests/mongo/test_links.py: LinkType, LinkField, extract_object_id and fetch_links_batched
# (checks at the call, queries over the fake, resolution on the server).
import pytest
from bson import ObjectId

from vorka import _zardin as zardin
from fake_server import cursor_reply
from zardin_support import run

LT, LF = zardin.LinkType, zardin.LinkField
fetch = zardin.fetch_links_batched


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class Index:
    def __index__(self):
        return 1


class TestLinkType:
    @pytest.mark.parametrize(
        "left, right, equal",
        [
            (LT.Link, 0, True), (LT.BackLink, 1, True), (LT.BackLink, True, True), (LT.BackLink, Index(), True),
            (LT.Link, 0.0, False), (LT.Link, "Link", False), (LT.Link, LT.BackLink, False), (LT.Link, 2**70, False),
            (LT.Link, LF.link("a", "b").link_type, True),
        ],
    )
    def test_equality(self, left, right, equal):
        assert (left == right) is equal and (left != right) is (not equal)
        assert (right == left) is equal

    @pytest.mark.parametrize(
        "use",
        [lambda: LT.Link < LT.BackLink, lambda: hash(LT.Link), lambda: {LT.Link}, lambda: [1, 2][LT.BackLink], LT],
    )
    def test_no_order_hash_index_or_constructor(self, use):
        with pytest.raises(TypeError):
            use()

    def test_values_and_texts(self):
        assert (int(LT.Link), int(LT.BackLink)) == (0, 1)
        assert (repr(LT.BackLink), str(LT.BackLink)) == ("LinkType.BackLink", "LinkType.BackLink")
        assert bool(LT.Link) is True
        assert LT.Link is LT.Link
        f = LF.link("a", "b")
        assert f.link_type == LT.Link and f.link_type is not LT.Link and f.link_type is not f.link_type
        with pytest.raises(TypeError, match="No constructor defined for LinkType"):
            LT()


class TestLinkField:
    def test_factories_and_repr(self):
        assert repr(LF.link_list("tags", "tag")) == \
            "LinkField(field_name='tags', link_type=Link, target_collection='tag', is_list=true)"
        back = LF.back_link(field_name="posts", target_collection="post")
        assert (back.link_type == LT.BackLink, back.is_list) == (True, True)
        single = LF.link("a'b", "")
        assert repr(single) == "LinkField(field_name='a'b', link_type=Link, target_collection='', is_list=false)"
        made = LF("f", LT.BackLink, "t")
        assert (made.field_name, made.target_collection, made.is_list) == ("f", "t", False)
        assert LF("f", LT.Link, "t") != LF("f", LT.Link, "t")

    @pytest.mark.parametrize(
        "args, name",
        [((1, LT.Link, "t"), "field_name"), (("f", 0, "t"), "link_type"), (("f", LT.Link, None), "target_collection"),
         (("f", LT.Link, "t", 1), "is_list"), (("f", LT.Link, "t", None), "is_list")],
    )
    def test_constructor_types(self, args, name):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            LF(*args)

    def test_read_only(self):
        f = LF.link("a", "b")
        for attr in ("is_list", "field_name", "other"):
            with pytest.raises(AttributeError):
                setattr(f, attr, True)


# Fixed ids: test ids must be the same in every collecting process (pytest -n).
A, B, C = ObjectId("6b1f38b83fba9ef5056ef7a5"), ObjectId("6b1f38b83fba9ef5056ef7a6"), ObjectId("6b1f38b83fba9ef5056ef7a7")


class TestExtractObjectId:
    @pytest.mark.parametrize(
        "value, expected",
        [
            (A, str(A)), (str(A).upper(), str(A)), ("xyz", None), ({"$id": A, "_id": B}, str(A)),
            ({"_id": B, "x": 1}, str(B)), ({"_id": str(B)}, None), ({"$id": str(A), "_id": B}, str(B)),
            (42, None), (None, None), ({1, 2}, None), ([A], None),
        ],
    )
    def test_values(self, value, expected):
        assert zardin.extract_object_id(value) == expected

    @pytest.mark.parametrize("value, message", [
        (BadStr(), "Cannot convert Python type to BSON: BadStr"),
        ({"$id": A, "x": BadStr()}, "Cannot convert Python type to BSON: BadStr (field 'x')"),
    ])
    def test_unconvertible(self, value, message):
        with pytest.raises(TypeError) as info:
            zardin.extract_object_id(value)
        assert str(info.value) == message

    def test_the_id_is_an_object_id_equal_to_its_text(self):
        got = zardin.extract_object_id({"$id": A})
        assert type(got) is zardin.ObjectId and got == str(A)


class TestChecksAtTheCall:
    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda: fetch([], [], 0), ValueError, "max_depth must be at least 1"),
            (lambda: fetch([], [], 6), ValueError, "max_depth cannot exceed 5"),
            (lambda: fetch([], [], -1), OverflowError, None),
            (lambda: fetch([], [], 2**32), OverflowError, None),
            (lambda: fetch([], [], None), TypeError, "argument 'max_depth'"),
            (lambda: fetch(({},), []), TypeError, "argument 'docs'"),
            (lambda: fetch([{}, 1], []), ValueError, "docs must be a list of dicts"),
            (lambda: fetch([], "ab"), TypeError, "argument 'link_fields'"),
            (lambda: fetch([], [LF.link("a", "b"), 1]), TypeError,
             "argument 'link_fields': 'int' object cannot be converted to 'LinkField'"),
            (lambda: fetch([{"a": BadStr()}], []), TypeError, "Cannot convert Python type to BSON: BadStr (field 'a')"),
            (lambda: fetch([{"_id": A, "a": B}], [LF.link("a", "u"), LF.back_link("posts", "post")]), ValueError,
             "link field 'posts' is a back link: fetch_links_batched follows forward links only"),
            (lambda: fetch([], [LF("x", LT.BackLink, "t")]), ValueError,
             "link field 'x' is a back link: fetch_links_batched follows forward links only"),
        ],
    )
    def test_errors(self, connected_fake, call, error, message):
        with pytest.raises(error) as info:
            call()
        if message:
            assert str(info.value).startswith(message)
        assert connected_fake.named("find") == []

    def test_no_client(self):
        with pytest.raises(RuntimeError, match="MongoDB not initialized"):
            fetch([], [])


def find_in(cmd):
    return cmd.body["find"], cmd.body["filter"]["_id"]["$in"]


class TestQueriesSent:
    def test_one_query_per_collection_ids_sorted_and_unique(self, connected_fake):
        ids = sorted([ObjectId() for _ in range(3)], reverse=True)
        docs = [{"_id": ObjectId(), "a": ids[0], "b": [ids[1], ids[0]], "p": ids[2]},
                {"_id": ObjectId(), "a": ids[1], "p": ids[2]}]
        fields = [LF.link("a", "users"), LF.link_list("b", "users"), LF.link("p", "posts")]
        out = run(lambda: fetch(docs, fields))
        assert [o["a"] for o in out] == [str(ids[0]), str(ids[1])]  # nothing found: left as they were
        sent = sorted(find_in(c) for c in connected_fake.named("find"))
        assert sent == [("posts", [ids[2]]), ("users", sorted(ids[:2]))]

    def test_missing_targets_are_asked_again_each_pass(self, connected_fake):
        run(lambda: fetch([{"_id": A, "a": B}], [LF.link("a", "u")], max_depth=3))
        assert len(connected_fake.named("find")) == 3

    def test_found_targets_are_not_asked_again(self, connected_fake):
        connected_fake.script("find", lambda cmd: cursor_reply(
            [{"_id": i, "n": 1} for i in cmd.body["filter"]["_id"]["$in"] if i == B], "fake.u"))
        out = run(lambda: fetch([{"_id": A, "a": B, "c": C}], [LF.link("a", "u"), LF.link("c", "u")], max_depth=5))
        assert out == [{"_id": str(A), "a": {"_id": str(B), "n": 1}, "c": str(C)}]
        ins = [find_in(c)[1] for c in connected_fake.named("find")]
        assert ins == [sorted([B, C])] + [[C]] * 4

    @pytest.mark.parametrize(
        "docs, fields",
        [
            ([], [LF.link("a", "u")]),
            ([{"_id": A, "a": B}], []),
            ([{"_id": A, "a": [B]}], [LF.link("a", "u")]),
            ([{"_id": A, "a": B}], [LF.link_list("a", "u")]),
            ([{"_id": A, "a": {"_id": str(B)}}], [LF.link("a", "u")]),
        ],
    )
    def test_nothing_to_ask(self, connected_fake, docs, fields):
        out = run(lambda: fetch(docs, fields))
        assert out == [zardin.Document("x", d).to_dict() for d in docs]
        assert connected_fake.named("find") == []

    def test_inputs_of_every_id_kind_ask_for_their_links(self, connected_fake):
        docs = [{"_id": "post-slug", "a": B}, {"_id": 7, "a": C}, {"a": A}, {"_id": {"k": 1}, "a": [B]}]
        run(lambda: fetch(docs, [LF.link("a", "u")]))
        assert [find_in(c) for c in connected_fake.named("find")] == [("u", sorted([A, B, C]))]

    def test_bad_target_collection_fails_the_call(self, connected_fake):
        with pytest.raises(ValueError, match="^Collection name cannot start with 'system.'$"):
            run(lambda: fetch([{"_id": A, "a": B}], [LF.link("a", "system.users")]))

    def test_query_errors_are_redacted(self, connected_fake):
        connected_fake.script("find", {"ok": 0.0, "errmsg": "no mongodb://u:secret@10.1.2.3:27017/x", "code": 2})
        with pytest.raises(RuntimeError) as info:
            run(lambda: fetch([{"_id": A, "a": B}], [LF.link("a", "u")]))
        assert str(info.value).startswith("Kind: Command failed: Error code 2: ")
        assert "secret" not in str(info.value) and "10.1.2.3" not in str(info.value)


class TestOnTheServer:
    def test_single_list_and_reference_forms(self, connected, oracle):
        oracle["users"].insert_many([{"_id": B, "name": "B"}, {"_id": C, "name": "C"}])
        missing = ObjectId()
        docs = [
            {"_id": A, "first": 1, "author": B, "last": 2},
            {"_id": ObjectId(), "author": str(C).upper()},
            {"_id": ObjectId(), "author": {"$id": B, "ref": "users"}},
            {"_id": ObjectId(), "tags": [B, "x", missing, C]},
        ]
        fields = [LF.link("author", "users"), LF.link_list("tags", "users")]
        out = run(lambda: fetch(docs, fields))
        b, c = {"_id": str(B), "name": "B"}, {"_id": str(C), "name": "C"}
        assert out[0] == {"_id": str(A), "first": 1, "author": b, "last": 2}
        assert list(out[0]) == ["_id", "first", "author", "last"]
        assert out[1]["author"] == c and out[2]["author"] == b
        assert out[3]["tags"] == [b, "x", str(missing), c]
        assert isinstance(docs[0]["author"], ObjectId)  # the caller's dicts are left alone

    def test_each_reference_gets_its_own_copy_and_inputs_of_one_id_are_each_filled(self, connected, oracle):
        oracle["users"].insert_many([{"_id": B, "n": 1}, {"_id": C, "n": 2}])
        out = run(lambda: fetch([{"_id": ObjectId(), "a": B} for _ in range(3)]
                                + [{"_id": A, "a": B}, {"_id": A, "a": C, "l": [C, B]}],
                                [LF.link("a", "users"), LF.link_list("l", "users")]))
        b, c = {"_id": str(B), "n": 1}, {"_id": str(C), "n": 2}
        assert [o["a"] for o in out[:3]] == [b] * 3
        # Two inputs of one _id: each filled by position from its own links.
        assert out[3] == {"_id": str(A), "a": b}
        assert out[4] == {"_id": str(A), "a": c, "l": [c, b]}

    # Each reference is looked up in its own target collection: collections may hold documents
    # of the same _id (a profile keyed by its user's id). pymongo reads each target as the oracle.
    def test_collections_sharing_ids_each_give_their_own(self, connected, oracle):
        shared, only_users = ObjectId(), ObjectId()
        oracle["users"].insert_many([{"_id": shared, "kind": "user"}, {"_id": only_users, "kind": "user 2"}])
        oracle["profiles"].insert_many([{"_id": shared, "kind": "profile"}, {"_id": C, "kind": "profile 2"}])
        oracle["teams"].insert_one({"_id": shared, "kind": "team"})
        docs = [
            {"_id": A, "author": shared, "profile": shared, "teams": [shared, C], "also": [only_users, shared]},
            {"_id": ObjectId(), "profile": only_users, "author": C, "teams": [only_users]},
            {"_id": ObjectId(), "author": only_users, "profile": C},
        ]
        fields = [LF.link("author", "users"), LF.link("profile", "profiles"), LF.link_list("teams", "teams"),
                  LF.link_list("also", "users")]
        out = run(lambda: fetch(docs, fields, max_depth=2))

        def resolved(value, target):
            found = oracle[target].find_one({"_id": value})
            return zardin.Document("x", found).to_dict() if found else str(value)

        want = [{k: (resolved(v, f.target_collection) if not f.is_list else [resolved(i, f.target_collection) for i in v])
                 if (f := next((f for f in fields if f.field_name == k), None)) else str(v) for k, v in d.items()}
                for d in docs]
        assert out == want
        assert out[0]["author"]["kind"] == "user" and out[0]["profile"]["kind"] == "profile"
        assert [t["kind"] if isinstance(t, dict) else t for t in out[0]["teams"]] == ["team", str(C)]

    # The links of every input are resolved whatever its own _id, or none.
    @pytest.mark.parametrize("own_id", ["post-slug", 7, 2.5, {"k": 1}, str(A), str(A).upper(), A, None, "absent"])
    def test_links_of_inputs_of_every_id_kind_are_resolved(self, connected, oracle, own_id):
        oracle["users"].insert_many([{"_id": B, "name": "B"}, {"_id": C, "name": "C"}])
        doc = {"title": "t", "author": B, "readers": [C, "x", B]}
        if own_id != "absent":
            doc = {"_id": own_id, **doc}
        out = run(lambda: fetch([doc, dict(doc, author=C)], [LF.link("author", "users"), LF.link_list("readers", "users")]))
        b, c = {"_id": str(B), "name": "B"}, {"_id": str(C), "name": "C"}
        base = zardin.Document("x", doc).to_dict()
        assert out == [dict(base, author=b, readers=[c, "x", b]), dict(base, author=c, readers=[c, "x", b])]
        assert list(out[0]) == list(base)

    def test_fetched_documents_links_are_not_followed(self, connected, oracle):
        oracle["users"].insert_many([{"_id": B, "a": C}, {"_id": C}])
        out = run(lambda: fetch([{"_id": A, "a": B}], [LF.link("a", "users")], max_depth=5))
        assert out[0]["a"] == {"_id": str(B), "a": str(C)}

    @pytest.mark.parametrize("read", [
        lambda: zardin.QueryBuilder("posts").to_list(),
        lambda: zardin.Document.find_one("posts", {}),
    ])
    def test_the_modules_own_reads_resolve(self, connected, oracle, read):
        oracle["users"].insert_one({"_id": B, "name": "B"})
        oracle["posts"].insert_one({"_id": A, "author": B})
        got = run(read)
        docs = got if isinstance(got, list) else [got]
        assert docs == [{"_id": str(A), "author": str(B)}]  # ids equal their 24-hex text
        assert type(docs[0]["_id"]) is zardin.ObjectId and type(docs[0]["author"]) is zardin.ObjectId
        out = run(lambda: fetch(docs, [LF.link("author", "users")]))
        assert out == [{"_id": str(A), "author": {"_id": str(B), "name": "B"}}]
        assert type(out[0]["author"]["_id"]) is zardin.ObjectId


def test_the_docstring_says_what_max_depth_does():
    doc = fetch.__doc__
    assert doc.splitlines()[0] == "Fetch linked documents in batches."
    assert "max_depth: the most passes (1 to 5). Each pass reads the link fields of the\n" \
           "        documents in docs only, never those of the documents it fetched" in doc
    assert "a back link raises ValueError" in doc
