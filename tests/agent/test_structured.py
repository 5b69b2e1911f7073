"""The structured-output validator against jsonschema (draft 7) on the agents' three schemas."""
import pytest
from _vorka_agent_test import schema_check
from answer_schemas import CONTEXT, CONTRADICTION, ENTRY, ISSUE, REFERENCE_CONTEXT, RESTRUCTURE, VERDICT
from jsonschema import Draft7Validator

QUESTION = {"id": "q1", "question": "Which DB?", "why": "Storage", "suggestions": ["pg", "sqlite"]}
NEW_ISSUE = {"title": "Add login", "description": "d", "issue_type": "feature", "priority": "P1", "labels": ["auth"],
             "acceptance_criteria": ["works"], "depends_on": [], "scope": "small"}


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


ANSWERS = [
    # verdicts
    (VERDICT, {"verdict": "approved"}),
    (VERDICT, {"verdict": "approved", "issues": [ISSUE], "extra": [1, {"x": None}]}),
    (VERDICT, {"verdict": "needs_revision", "issues": []}),
    (VERDICT, {"verdict": "needs_revision", "issues": [ISSUE, without(ISSUE, "location")]}),
    (VERDICT, {"verdict": "needs_revision"}),
    (VERDICT, {"verdict": "rejected", "reason": "no"}),
    (VERDICT, {"verdict": "rejected", "reason": None}),
    (VERDICT, {"verdict": "Approved"}),
    (VERDICT, {"verdict": "approved "}),
    (VERDICT, {"verdict": None}),
    (VERDICT, {"verdict": True}),
    (VERDICT, {"verdict": 1}),
    (VERDICT, {"Verdict": "approved"}),
    (VERDICT, {}),
    (VERDICT, []),
    (VERDICT, ["approved"]),
    (VERDICT, "approved"),
    (VERDICT, None),
    (VERDICT, 3.5),
    (VERDICT, {"verdict": "needs_revision", "issues": {}}),
    (VERDICT, {"verdict": "needs_revision", "issues": [None]}),
    (VERDICT, {"verdict": "needs_revision", "issues": [[ "high", "d", "s"]]}),
    (VERDICT, {"verdict": "needs_revision", "issues": [without(ISSUE, "suggestion")]}),
    (VERDICT, {"verdict": "needs_revision", "issues": [{**ISSUE, "severity": "HIGH"}]}),
    (VERDICT, {"verdict": "needs_revision", "issues": [{**ISSUE, "severity": "critical"}]}),
    (VERDICT, {"verdict": "needs_revision", "issues": [{**ISSUE, "location": 12}]}),
    (VERDICT, {"verdict": "needs_revision", "issues": [{**ISSUE, "location": None}]}),
    (VERDICT, {"verdict": "needs_revision", "issues": [{**ISSUE, "line": 3}]}),
    (VERDICT, {"verdict": "needs_revision", "issues": [{**ISSUE, "description": "é \u2028 \U0001F600"}]}),
    (VERDICT, {"verdict": "rejected", "reason": ["a"]}),
    (VERDICT, {"verdict": "approved", "reason": 1}),
    # reference contexts
    (REFERENCE_CONTEXT, CONTEXT),
    (REFERENCE_CONTEXT, {"specs": [], "contradictions": []}),
    (REFERENCE_CONTEXT, {"contradictions": [], "specs": [ENTRY, {**ENTRY, "relevance": "low"}]}),
    (REFERENCE_CONTEXT, {"specs": []}),
    (REFERENCE_CONTEXT, {"specs": [], "contradictions": [], "notes": "x"}),
    (REFERENCE_CONTEXT, {"specs": [{**ENTRY, "relevance": "critical"}], "contradictions": []}),
    (REFERENCE_CONTEXT, {"specs": [{**ENTRY, "relevance": {"high": None}}], "contradictions": []}),
    (REFERENCE_CONTEXT, {"specs": [{**ENTRY, "key_requirements": ["a", 1]}], "contradictions": []}),
    (REFERENCE_CONTEXT, {"specs": [{**ENTRY, "key_requirements": "a"}], "contradictions": []}),
    (REFERENCE_CONTEXT, {"specs": [{**ENTRY, "score": 0.8}], "contradictions": []}),
    (REFERENCE_CONTEXT, {"specs": [without(ENTRY, "spec_group")], "contradictions": []}),
    (REFERENCE_CONTEXT, {"specs": [list(ENTRY.values())], "contradictions": []}),
    (REFERENCE_CONTEXT, {"specs": [], "contradictions": [without(CONTRADICTION, "resolution")]}),
    (REFERENCE_CONTEXT, {"specs": [], "contradictions": [{**CONTRADICTION, "conflict": None}]}),
    (REFERENCE_CONTEXT, {"specs": None, "contradictions": []}),
    (REFERENCE_CONTEXT, [[], []]),
    # restructure outputs
    (RESTRUCTURE, {"type": "need_clarification", "questions": [QUESTION]}),
    (RESTRUCTURE, {"type": "create_issues", "issues": [NEW_ISSUE], "summary": "one"}),
    (RESTRUCTURE, {"type": "create_issues"}),
    (RESTRUCTURE, {"type": "create_issues", "anything": {"else": [1]}}),
    (RESTRUCTURE, {"type": "create_issue"}),
    (RESTRUCTURE, {"questions": [QUESTION]}),
    (RESTRUCTURE, {"type": "need_clarification", "questions": [without(QUESTION, "why")]}),
    (RESTRUCTURE, {"type": "need_clarification", "questions": [{**QUESTION, "suggestions": [None]}]}),
    (RESTRUCTURE, {"type": "need_clarification", "questions": [{**QUESTION, "extra": ""}]}),
    (RESTRUCTURE, {"type": "create_issues", "issues": [{**NEW_ISSUE, "priority": "P4"}]}),
    (RESTRUCTURE, {"type": "create_issues", "issues": [{**NEW_ISSUE, "priority": 1}]}),
    (RESTRUCTURE, {"type": "create_issues", "issues": [{**NEW_ISSUE, "scope": "huge"}]}),
    (RESTRUCTURE, {"type": "create_issues", "issues": [without(NEW_ISSUE, "depends_on")]}),
    (RESTRUCTURE, {"type": "create_issues", "issues": [{**NEW_ISSUE, "labels": "auth"}]}),
    (RESTRUCTURE, {"type": "create_issues", "summary": 5}),
    (RESTRUCTURE, {"type": "create_issues", "summary": -0.0}),
]


@pytest.mark.parametrize("schema, answer", ANSWERS)
def test_accepts_exactly_what_jsonschema_accepts(schema, answer):
    Draft7Validator.check_schema(schema)
    oracle = Draft7Validator(schema).is_valid(answer)
    ours = schema_check(answer, schema)
    assert (ours is None) == oracle, ours
    if ours is not None:
        assert ours and not ours.startswith("Invalid schema")


@pytest.mark.parametrize("schema", [{"type": 5}, {"type": "object", "required": "x"}, {"$ref": "http://example.com/s"},
                                    {"properties": {"a": {"minimum": "zero"}}}])
def test_a_schema_the_validator_refuses_is_reported_as_such(schema):
    assert schema_check({"a": 1}, schema).startswith("Invalid schema: ")
